// FLV tag assembly: 11-byte header, payload, 4-byte previous tag size.
#include "media/flv_tag_writer.h"

int HTTPFlv::append_tag(uint8_t type, uint32_t timestamp, const uint8_t* data, uint32_t size,
                        std::string& out) {
  // The data size field holds 24 bits: a larger payload would give a tag
  // that no reader can walk past, so it is refused.
  if (size > 0xFFFFFF) return -1;
  // The header holds the tag type, the payload size as 24 big-endian bits, the timestamp's low 24
  // bits followed by its high byte, and a 3-byte stream id left at zero.
  tag_header_[0] = type;
  tag_header_[1] = uint8_t(size >> 16);
  tag_header_[2] = uint8_t(size >> 8);
  tag_header_[3] = uint8_t(size);
  tag_header_[4] = uint8_t(timestamp >> 16);
  tag_header_[5] = uint8_t(timestamp >> 8);
  tag_header_[6] = uint8_t(timestamp);
  tag_header_[7] = uint8_t(timestamp >> 24);  // extension byte: bits 24-31
  tag_header_[8] = tag_header_[9] = tag_header_[10] = 0;

  // The trailing field repeats the whole tag size, header included, in big-endian order: a
  // 100-byte payload gives 111, written 00 00 00 6F.
  uint32_t previous = size + 11;
  const uint8_t trailer[4] = {uint8_t(previous >> 24), uint8_t(previous >> 16), uint8_t(previous >> 8),
                              uint8_t(previous)};
  // The 15 is the 11-byte header plus the 4-byte trailer, so the three appends that follow need no
  // further growth of the string.
  out.reserve(out.size() + 15 + size);
  out.append(reinterpret_cast<const char*>(tag_header_), sizeof(tag_header_));
  if (size) out.append(reinterpret_cast<const char*>(data), size);
  out.append(reinterpret_cast<const char*>(trailer), sizeof(trailer));
  return 0;
}

int HTTPFlv::write_audio_tag(int64_t timestamp, const uint8_t* data, uint32_t size, std::string& out) {
  // Going through uint64_t keeps the low 32 bits of the timestamp: -1 becomes 0xFFFFFFFF.
  return append_tag(8, uint32_t(uint64_t(timestamp)), data, size, out);
}

int HTTPFlv::write_video_tag(int64_t timestamp, const uint8_t* data, uint32_t size, std::string& out) {
  return append_tag(9, uint32_t(uint64_t(timestamp)), data, size, out);
}

int HTTPFlv::write_frame(uint8_t message_type, uint32_t timestamp, const uint8_t* data, uint32_t used,
                         std::string& out) {
  // An empty message is skipped before its type is checked, so even an unknown type with no bytes
  // returns 0.
  if (used == 0) return 0;
  if (message_type == 8) return write_audio_tag(timestamp, data, used, out);
  if (message_type == 9) return write_video_tag(timestamp, data, used, out);
  return -1;
}

int HTTPFlv::write_tag(uint8_t type, const std::string& payload, int64_t timestamp, std::string& out) {
  auto* data = reinterpret_cast<const uint8_t*>(payload.data());
  auto size = uint32_t(payload.size());
  if (type == 8) return write_audio_tag(timestamp, data, size, out);
  if (type == 9) return write_video_tag(timestamp, data, size, out);
  return append_tag(18, 0, data, size, out);
}
