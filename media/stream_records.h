// Plain descriptions of a stream's audio and video, shown in logs and in the
// status records; filled from the stored sequence headers or from SDP.
#pragma once

#include <cstdint>
#include <string>

struct audio_info {
  uint8_t bits = 0;            // bits per sample
  uint8_t channels = 0;
  uint32_t sample_rate = 0;    // Hz
  uint16_t au_header_bits = 0; // RTP AU-header size: SDP sizelength + indexlength
  // The codec name for the hub's descriptions; the RTP/SDP side keeps the
  // AudioSpecificConfig here (raw bytes, or four hex digits) instead.
  std::string text;

  // verbose: "audio codec: aac, sample: 44100, channel: 2, bit: 16"
  // compact: "aac sample:44100 channel:2 bit:16"
  std::string describe(bool compact) const;
};

struct video_info {
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  std::string codec;  // codec name

  // verbose: "video codec: h264, size: 1280x720, fps: 30"
  // compact: "h264 size:1280x720 fps:30"
  std::string describe(bool compact) const;
};
