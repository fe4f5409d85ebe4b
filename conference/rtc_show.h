// RtcShow: one media stream a member publishes into a conference room. The
// publisher's peer connection answers the member's offer; every watcher gets
// a peer connection of its own (offered by the server, or answering the
// watcher's offer), and the publisher's decrypted RTP goes to all of them,
// unchanged but for SSRC and payload type.
//
// Lock order: the signalling manager's room lock, then the show lock. The
// relay runs on the UDP (or RTP-over-TCP) worker of the publisher's packets
// and takes only the show lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "foundation/jmutex.h"
#include "rtc/rtc_transport.h"
#include "rtp/sdp_parse.h"

class RtcShow {
 public:
  // Result of has_watcher when the watcher has a peer connection here.
  static constexpr int kWatching = 2021;

  // Null when memory runs out. The room fills owner, type and publisher.
  static std::unique_ptr<RtcShow> create();
  RtcShow();
  ~RtcShow();
  RtcShow(const RtcShow&) = delete;
  RtcShow& operator=(const RtcShow&) = delete;

  // Keeps the publisher's offer; false when the SDP model refuses it (the
  // offer then stays empty and the answer has no media sections).
  bool set_offer(const std::string& sdp);
  // The SDP answer for the publisher; empty without a publisher transport.
  std::string answer_offer();
  // Takes a started watcher transport, named with the watcher's id: its
  // codecs follow the publisher's offer and it joins the watchers. The
  // server's SDP offer for it.
  std::string offer_to_watcher(std::unique_ptr<RtcTransport> transport);
  // 0 or -1.
  int set_watcher_answer(uint32_t watcher, const std::string& sdp);
  // 0 with the answer in sdp, or -1.
  int answer_watcher_offer(uint32_t watcher, std::string& sdp);
  int has_watcher(uint32_t watcher);
  void remove_watcher(uint32_t watcher);
  size_t watcher_count();
  // Ends the show's media: every peer connection leaves the room's socket
  // and is deleted.
  void close();

  uint32_t owner = 0;
  int type = 0;
  SdpLine audio_fmtp;
  SdpLine video_fmtp;
  SdpLine audio_rtpmap;
  SdpLine video_rtpmap;
  SdpParse offer;
  std::unique_ptr<RtcTransport> publisher;

 private:
  void relay(const uint8_t* packet, size_t length);
  // The publisher's codec lines of the configured codecs.
  void choose_codecs(SdpLine& audio, SdpLine& video) const;

  std::string offer_text_;
  bool relaying_ = false;
  // The relay reads it instead of the publisher, which close() deletes
  // while an RTP-over-TCP delivery may still be running.
  std::atomic<int> audio_payload_type_{-1};
  JMutex lock_;
  // Guarded by lock_.
  std::deque<std::unique_ptr<RtcTransport>> watchers_;
};
