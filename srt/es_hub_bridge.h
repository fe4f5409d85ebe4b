// es_hub_bridge: elementary frames with 90 kHz times (AAC as ADTS, G.711,
// H.264/H.265 as Annex-B access units) turned into RTMP messages for the
// stream hub, with sequence headers built from the stream itself. Shared by
// the SRT publisher bridge (frames from MPEG-TS) and the GB28181 channels
// (frames from MPEG-PS).
//
// Nothing reaches the hub before the first decodable video frame (one that
// brings its parameter sets); that frame's decode time is the one origin of
// audio and video alike, so the two stay in step and a frame keeps its
// composition offset. Audio from before the origin is dropped.
//
// Not thread-safe: one feeding thread makes every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "media/codec_config.h"
#include "rtmp/media_buffer.h"

class es_hub_bridge {
 public:
  // Where the messages go.
  class sink {
   public:
    virtual ~sink() = default;
    virtual bool hub_ready() = 0;
    virtual void hub_set_audio_codec(int32_t codec) = 0;  // 10 A-law, 11 mu-law, 12 AAC
    virtual void hub_set_video_codec(int32_t codec) = 0;  // 0 H.264, 1 H.265
    virtual void hub_put_audio(const uint8_t* data, uint32_t length, const rtmp_audio_hdr& header) = 0;
    virtual void hub_put_video(const uint8_t* data, uint32_t length, const rtmp_video_hdr& header) = 0;
  };

  explicit es_hub_bridge(sink& target) : sink_(target) {}

  // One PES of ADTS frames.
  int put_aac(const uint8_t* data, size_t size, int64_t pts);
  // G.711 samples, 8 kHz mono.
  int put_g711(bool mu_law, const uint8_t* data, size_t size, int64_t pts);
  // One access unit; -1 while no decodable frame came yet.
  int put_video(bool h264, const uint8_t* data, size_t size, int64_t pts, int64_t dts);

  bool video_started() const { return video_config_sent_; }

 private:
  // TS and PS times are 33-bit and wrap (every 26.5 h, or early when an
  // encoder starts its clock near the top): one clock carries audio and
  // video on past the wrap so that times after it are not taken as lying
  // before the origin.
  int64_t extend(int64_t raw);
  // Milliseconds since the origin; negative before it.
  int64_t since_origin_ms(int64_t time) const { return (time - origin_) / 90; }

  sink& sink_;
  bool audio_config_sent_ = false;
  bool video_config_sent_ = false;
  int64_t origin_ = 0;
  bool clock_started_ = false;
  int64_t clock_last_ = 0;
  video_param_sets params_;
  std::string work_;
};
