// RTMPBridgeSession: the internal publisher through which a bridged source
// (RTSP, SRT, GB28181) enters the stream hub. It has no socket: the bridge
// creates it, publishes it under the stream's RTMP URL, tells it the codecs
// and hands it one frame at a time with its FLV header record; each frame
// becomes one audio or video message in the stream's own buffer pool.
//
// Bridge sequence: set_source, publish (refused when the stream already has
// a publisher), set_audio_codec/set_video_codec before the first frame of a
// kind, put_audio/put_video (sequence headers first), unpublish, delete.
//
// Threads: the bridge's receive or swap:in thread; the codec setters must not
// run for one session on two threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/stream_url.h"
#include "media/media_meta.h"
#include "rtmp/hub_session.h"
#include "rtmp/media_buffer.h"

class RTMPBridgeSession : public RTMPSession, public MediaMeta {
 public:
  RTMPBridgeSession();
  ~RTMPBridgeSession() override;

  // Never receives bytes and never sends.
  bool handle_message() override { return false; }
  int send_message(SharedBuffer* buffer) override { return 0; }
  std::string describe(std::string& text, bool detail) override;

  bool has_socket() const override { return false; }
  void close_session() override {}
  // Internal publishers are never idle-closed.
  void check_max_idle() override {}
  std::string peer_address_text() const override { return source.text; }
  std::string uptime_text() const override;

  // Source kind and text; the application URL and stream name from url.
  void set_source(const stream_source& source, const StreamUrl& url);
  std::string stream_url() const { return app_url + "/" + stream_name; }

  // Registers as the stream's publisher: kAdmitOk, or the refusal
  // (kAdmitHasPublisher, kAdmitNoMemory) of rtmp_admit_publisher.
  int publish();
  // Leaves the registry (a no-op when not published).
  void unpublish();
  bool published() const { return published_; }

  // Codec numbers: audio 10 G.711 A-law, 11 mu-law, 12 AAC; video 0 H.264,
  // 1 H.265. Other numbers change nothing.
  void set_audio_codec(int32_t codec);
  void set_video_codec(int32_t codec);

  // One frame: AAC (AudioSpecificConfig or a raw frame), G.711; H.264/H.265
  // (configuration record or length-prefixed NAL units). False for a refused
  // audio format, before publish, or when no buffer can be had.
  bool put_audio(const uint8_t* data, uint32_t n, const rtmp_audio_hdr& hdr);
  bool put_video(const uint8_t* data, uint32_t n, const rtmp_video_hdr& hdr);

  const uint32_t role = 3;
  uint32_t creation_tick;
  uint32_t last_active;

 private:
  bool put_frame(uint8_t type, uint32_t header_size, uint32_t n, int64_t dts,
                 const std::function<bool(SharedBuffer&)>& write);
  void refresh_metadata();

  bool published_ = false;
  std::string registered_url_;
  // The stream's pool stays alive while frames are built in it.
  std::shared_ptr<RTMPApplication> application_ref_;
};
