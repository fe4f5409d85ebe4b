// The RTMP-to-RTSP bridge: a stream published into the hub is offered to RTSP
// players through an internal RTSPSession (no socket) registered as the
// publisher of the stream's RTSP key. RTSPHubOutput is that session as the
// hub sees it: a bridge (status, viewer count) and a target of the stream's
// bridge delivery, which hands it the sequence headers (track set-up, see
// RTSPSession::init_pcm/init_aac/init_video) and every audio and video
// message (packetized by the stream's RTSPApplication).
//
// Threads: the header calls run on the hub fan-out thread, the message calls
// on the delivery's own swap:out thread; both reach the RTSP application
// through its lock. Registration and removal take RTSPManager's lock while
// the hub holds its registry lock (hub first, never the other way round).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/stream_url.h"
#include "rtmp/hub_outputs.h"
#include "rtmp/bridge_swap.h"

class RTSPSession;

class RTSPHubOutput : public hub_bridge, public hub_bridge_sink {
 public:
  explicit RTSPHubOutput(const StreamUrl& url);
  // Closes the session first when close() was not called.
  ~RTSPHubOutput() override;

  // Registers the internal session as the RTSP publisher; false when it
  // cannot be (no SDP address, key already published, no memory).
  bool publish();
  RTSPSession* session() { return session_.get(); }

  // ---- hub_bridge ----
  std::string get_url() override;
  std::string describe() override;
  size_t player_count() override;
  void set_codecs(uint8_t audio, uint8_t video) override {}
  // Resets both codecs and leaves the RTSP registry.
  void close() override;

  // ---- hub_bridge_sink ----
  bool audio_ready() override { return audio_ready_.load(); }
  bool video_ready() override { return video_ready_.load(); }
  bool has_audio_track() override { return audio_codec_.load() != -1; }
  bool has_video_track() override { return video_codec_.load() != -1; }
  // 10 G.711 A-law, 11 mu-law.
  void init_pcm(uint32_t codec) override;
  void init_aac(const std::string& header) override;
  void init_video(uint32_t codec, const std::string& header) override;
  void write_audio(SharedBuffer* message) override;
  void write_video(SharedBuffer* message) override;

 private:
  // The session's state as the delivery thread may read it.
  void publish_state();

  std::unique_ptr<RTSPSession> session_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> audio_ready_{false};
  std::atomic<bool> video_ready_{false};
  std::atomic<int32_t> audio_codec_{-1};
  std::atomic<int32_t> video_codec_{-1};
};

// The hub's new_rtsp_bridge: null when RTSP is off or the session cannot
// register (the stream is then simply not offered over RTSP).
hub_bridge* new_rtsp_hub_output(RTMPApplication& application, const StreamUrl& url, hub_media_output* delivery);

// Installs the bridge delivery and new_rtsp_bridge into the hub's output
// factories (once, at service start, before streams are published).
void install_rtsp_hub_output();
