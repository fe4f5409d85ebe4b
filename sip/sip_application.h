// SIPApplication: turns the MPEG-PS over RTP of one catalog channel into a
// live stream of the hub. It takes an RTP/RTCP port pair for the program
// stream and a second pair for audio a device sends beside it (G.711 or
// RFC 3640 AAC), receives on both, and its own "swap:in" thread moves the
// queued packets through the demuxer into an internal publisher of
// "rtmp://<server host>/live/<channel id>".
//
// Threads: start and on_answer run under the manager lock on "sip:server"
// or "thread:manager"; stop runs without it. Datagrams are queued by the
// "us:select:work" threads of the two UDP servers; only the "swap:in"
// thread takes them and feeds the hub.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "rtp/rtp_udp_server.h"
#include "rtp/sdp_parse.h"
#include "rtmp/swap_task.h"
#include "sip/ps_demux.h"
#include "srt/es_hub_bridge.h"

class RTMPBridgeSession;

class SIPApplication : public es_hub_bridge::sink {
 public:
  SIPApplication();
  ~SIPApplication() override;
  SIPApplication(const SIPApplication&) = delete;
  SIPApplication& operator=(const SIPApplication&) = delete;

  // Failures are logged; the application then runs without a publisher or
  // without ports.
  void start(const std::string& url);
  void stop(const std::string& url);
  bool on_answer(const std::string& sdp, const std::string& server_host);
  bool start_rtp();
  void stop_rtp();

  uint16_t rtp_port() const { return rtp_port_; }
  // The port offered for audio sent apart from the program stream: a pair
  // of its own, or the video port when none could be had.
  uint16_t audio_rtp_port() const { return audio_rtp_port_ != 0 ? audio_rtp_port_ : rtp_port_; }
  // The SDP of the device's answer, as it came.
  const std::string& answer_sdp() const { return answer_sdp_; }
  const std::string& name() const { return name_; }
  bool has_publisher() const { return publisher_ != nullptr; }
  // The tick of the publisher's last frame; false without a publisher.
  bool publisher_tick(uint32_t& tick) const;

  // The dialog of its INVITE, written by the manager when the call is answered.
  int32_t call_id = 0;
  int32_t dialog_id = 0;
  std::string route_target;

  static constexpr uint16_t kVideoPayloadType = 96;  // MPEG-PS
  static constexpr uint16_t kAudioPayloadType = 0;   // G.711 mu-law
  static constexpr int kPortAttempts = 300;
  static constexpr uint16_t kAlawPayloadType = 8;
  static constexpr uint16_t kAacPayloadType = 102;  // mpeg4-generic, as offered
  // Out-of-order packets waited for before the missing one counts as lost.
  static constexpr size_t kReorderDepth = 32;

  // One RTP datagram of the channel (header in network order), as the
  // feeding thread hands it over; public for tests.
  void on_rtp(const uint8_t* data, size_t length);

 protected:
  // The RTP port pool (the hub's); replaceable in tests.
  virtual uint16_t alloc_port();
  virtual void free_port(uint16_t port);

  // ---- es_hub_bridge::sink: the internal publisher ----
  bool hub_ready() override;
  void hub_set_audio_codec(int32_t codec) override;
  void hub_set_video_codec(int32_t codec) override;
  void hub_put_audio(const uint8_t* data, uint32_t length, const rtmp_audio_hdr& header) override;
  void hub_put_video(const uint8_t* data, uint32_t length, const rtmp_video_hdr& header) override;

 private:
  int feed(task_args* args);
  int drain();
  // A fresh RTP/RTCP pair from the pool bound to the two servers; 0 when
  // none could be had. Pairs that failed to bind go back to the pool.
  uint16_t bind_pair(RTPUdpServer& rtp, RTPUdpServer& rtcp);
  void on_ps_payload(uint16_t sequence, const uint8_t* data, size_t length);
  void on_frame(const ps_frame& frame);
  // Audio RTP beside the program stream: placed on the video clock from
  // its first packet on, which waits for the first video frame.
  bool audio_clock(uint32_t timestamp, uint32_t rate, int64_t& pts);
  void on_aac_rtp(bool last_of_frame, uint32_t timestamp, const uint8_t* data, size_t length);
  void put_aac_unit(const uint8_t* data, size_t length, int64_t pts);

  uint8_t started_ = 0;
  std::atomic<uint8_t> feeding_{0};
  uint16_t rtp_port_ = 0;
  std::string name_;
  std::string publisher_url_;
  SdpParse sdp_;
  std::string answer_sdp_;
  // The feeding thread's media path: RTP order, the program stream, the hub.
  ps_demux demux_{[this](const ps_frame& frame) { on_frame(frame); }};
  es_hub_bridge converter_{*this};
  bool sequence_started_ = false;
  uint16_t next_sequence_ = 0;
  std::map<uint16_t, std::string> reorder_;  // keyed by distance from next_sequence_
  int64_t last_video_dts_ = 0;
  bool audio_started_ = false;
  uint32_t audio_first_timestamp_ = 0;
  int64_t audio_base_ = 0;
  // AAC over RTP as the answer describes it: sample rate, channels, object
  // type (written under the manager lock, read by the feeding thread).
  std::atomic<uint32_t> aac_rate_{44100};
  std::atomic<uint32_t> aac_channels_{2};
  std::atomic<uint32_t> aac_object_type_{2};
  std::string aac_fragment_;  // an access unit split over packets
  size_t aac_fragment_size_ = 0;
  std::string adts_;
  SwapInTask swap_;
  bool swap_started_ = false;
  RTPUdpServer rtp_server_{false};
  RTPUdpServer rtcp_server_{false};
  uint16_t audio_rtp_port_ = 0;
  RTPUdpServer audio_rtp_server_{false};
  RTPUdpServer audio_rtcp_server_{false};
  RTMPBridgeSession* publisher_ = nullptr;
};
