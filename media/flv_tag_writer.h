// FLV tag writer: turns RTMP media messages and raw payloads into FLV tags
// appended to a byte string. Builds tags only; the 13-byte file header is the
// HTTP delivery's job. One writer serves every subscriber of a stream, but
// calls on one writer must not overlap (shared scratch header).
#pragma once

#include <cstdint>
#include <string>

#include "media/media_meta.h"

class HTTPFlv : public MediaMeta {
 public:
  HTTPFlv() = default;
  ~HTTPFlv() override = default;

  // Tag type 8 / 9; only the low 32 bits of the timestamp reach the tag.
  // Every write returns 0, or -1 (nothing appended) for a payload over the
  // 24-bit tag size.
  int write_audio_tag(int64_t timestamp, const uint8_t* data, uint32_t size, std::string& out);
  int write_video_tag(int64_t timestamp, const uint8_t* data, uint32_t size, std::string& out);

  // One RTMP message: type 8 -> audio tag, 9 -> video tag, with its own
  // timestamp. An empty message appends nothing (0); any other type -1.
  int write_frame(uint8_t message_type, uint32_t timestamp, const uint8_t* data, uint32_t used,
                  std::string& out);
  // Same for the RTMP message buffer (SharedBuffer: `type`, `timestamp`,
  // `data` and `length`, the used bytes). A template so that this library
  // needs nothing from the layers above it.
  template <typename Buffer>
  int write_frame(const Buffer& buffer, std::string& out) {
    return write_frame(buffer.type, buffer.timestamp, reinterpret_cast<const uint8_t*>(buffer.data),
                       buffer.length, out);
  }

  // Type 8 or 9 as given; any other type becomes script data (18) with
  // timestamp 0 whatever was passed.
  int write_tag(uint8_t type, const std::string& payload, int64_t timestamp, std::string& out);

 private:
  int append_tag(uint8_t type, uint32_t timestamp, const uint8_t* data, uint32_t size, std::string& out);

  uint8_t tag_header_[11] = {};
};
