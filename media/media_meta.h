// The small base every stream subscriber and bridged source carries: which
// sequence headers it has taken or been sent, and the codec of each medium.
#pragma once

#include <cstdint>

// System codec numbers: video 0 H.264, 1 H.265; audio 10 G.711 A-law,
// 11 G.711 mu-law, 12 AAC; -1 none.
class MediaMeta {
 public:
  MediaMeta() = default;
  virtual ~MediaMeta() = default;

  bool video_header_seen = false;
  bool audio_header_seen = false;
  int32_t audio_codec = -1;
  int32_t video_codec = -1;
};
