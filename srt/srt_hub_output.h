// The SRT output of a hub stream as the hub sees it: a bridge (status, viewer
// count, codecs from the metadata) and a target of the stream's bridge
// delivery (sequence headers and messages), both forwarding to one hub-output
// SRTSession that it owns.
#pragma once

#include <memory>
#include <string>

#include "foundation/stream_url.h"
#include "rtmp/hub_outputs.h"
#include "rtmp/bridge_swap.h"

class SRTSession;

class SRTHubOutput : public hub_bridge, public hub_bridge_sink {
 public:
  SRTHubOutput(const StreamUrl& url, void* owner);
  // Deletes the session, which leaves the SRT registry.
  ~SRTHubOutput() override;

  SRTSession* session() { return session_.get(); }

  // ---- hub_bridge ----
  std::string get_url() override;
  std::string describe() override;
  size_t player_count() override;
  // Metadata codes: 0 H.264, 1 H.265, 10/11 G.711, 12 AAC, 255 unknown.
  void set_codecs(uint8_t audio, uint8_t video) override;
  void close() override {}

  // ---- hub_bridge_sink ----
  bool audio_ready() override;
  bool video_ready() override;
  // MPEG-TS takes whichever tracks the stream brings.
  bool has_audio_track() override { return true; }
  bool has_video_track() override { return true; }
  void init_aac(const std::string& header) override;
  void init_video(uint32_t codec, const std::string& header) override;
  void write_audio(SharedBuffer* message) override;
  void write_video(SharedBuffer* message) override;

 private:
  std::unique_ptr<SRTSession> session_;
};

// The hub's new_srt_bridge: a registered output attached to the delivery,
// or null (service stopped, stream already published over SRT, no memory).
hub_bridge* new_srt_hub_output(RTMPApplication& application, const StreamUrl& url, hub_media_output* delivery);
