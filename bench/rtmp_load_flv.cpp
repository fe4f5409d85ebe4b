// FLV file reader of the load tool.
#include "bench/rtmp_load_flv.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | be24(p + 1); }

// Each FLV tag header is 11 bytes: the type byte, a 24-bit body length, a 24-bit timestamp, one
// extended timestamp byte and a 24-bit stream id.
constexpr size_t kTagHeaderSize = 11;
constexpr size_t kPreviousTagSize = 4;

}  // namespace

// Two body bytes are needed. A legacy video tag matches when its codec nibble is 7 or 12 and byte
// 1 is 0. An audio tag matches when its format nibble is 10 and byte 1 is 0.
bool flv_tag::is_sequence_header() const {
  if (body.size() < 2) return false;
  const uint8_t first = static_cast<uint8_t>(body[0]);
  const uint8_t second = static_cast<uint8_t>(body[1]);
  if (type == 9) {
    // Enhanced headers carry the packet type in the low nibble of byte 0.
    if (first & 0x80) return (first & 0x0F) == 0;
    const uint8_t codec = first & 0x0F;
    return (codec == 7 || codec == 12) && second == 0;
  }
  if (type == 8) return (first >> 4) == 10 && second == 0;
  return false;
}

bool parse_flv(const uint8_t* data, size_t size, flv_file& file, std::string& error) {
  // The reset keeps tags from an earlier call out of this result.
  file = flv_file();
  if (size < 9 || data[0] != 'F' || data[1] != 'L' || data[2] != 'V') {
    error = "not an FLV file";
    return false;
  }
  const uint32_t header_size = be32(data + 5);
  if (header_size < 9 || header_size > size) {
    error = "bad FLV header size " + std::to_string(header_size);
    return false;
  }
  // The header length is read from bytes 5..8 rather than assumed to be 9, and the 4-byte size
  // field that follows it is skipped.
  size_t pos = header_size + kPreviousTagSize;
  bool have_media = false;
  // Checking pos < size first matters because a tag's jump can move pos past size, and size - pos
  // would then wrap.
  while (pos < size && size - pos >= kTagHeaderSize) {
    const uint8_t* h = data + pos;
    const uint8_t type = h[0] & 0x1F;
    const uint32_t length = be24(h + 1);
    // The extended byte supplies the top 8 bits: bytes 00 00 10 with an extended byte of 01 give
    // 0x01000010.
    const uint32_t timestamp = be24(h + 4) | uint32_t(h[7]) << 24;
    if (size - pos - kTagHeaderSize < length) break;  // cut short at the end
    if (type == 8 || type == 9 || type == 18) {
      flv_tag tag;
      tag.type = type;
      tag.timestamp = timestamp;
      tag.body.assign(reinterpret_cast<const char*>(h + kTagHeaderSize), length);
      // The first media tag seeds first_timestamp, so the min does not stay stuck at 0. Script
      // tags and empty bodies leave the timestamps and media_bytes unchanged.
      if (type != 18 && length) {
        if (!have_media) file.first_timestamp = timestamp;
        have_media = true;
        file.first_timestamp = std::min(file.first_timestamp, timestamp);
        file.last_timestamp = std::max(file.last_timestamp, timestamp);
        file.media_bytes += length;
      }
      file.tags.push_back(std::move(tag));
    }
    // Tag types other than 8, 9 and 18 are skipped here by their length.
    pos += kTagHeaderSize + length + kPreviousTagSize;
  }
  if (!have_media) {
    error = "no audio or video tags";
    return false;
  }
  // Script data before the first media tag may carry timestamp 0 while the
  // media starts later; clamp it so that pacing never goes backwards.
  for (auto& tag : file.tags) tag.timestamp = std::max(tag.timestamp, file.first_timestamp);
  return true;
}

bool read_flv_file(const std::string& path, uint64_t max_bytes, flv_file& file, std::string& error) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    error = "cannot open " + path;
    return false;
  }
  if (std::fseek(f.get(), 0, SEEK_END) != 0) {
    error = "cannot seek " + path;
    return false;
  }
  const long end = std::ftell(f.get());
  // The size is checked before the buffer is allocated. An empty file skips fread, and parse_flv
  // then rejects it as not FLV.
  if (end < 0 || static_cast<uint64_t>(end) > max_bytes) {
    error = path + ": size " + std::to_string(end) + " outside 0.." + std::to_string(max_bytes);
    return false;
  }
  std::fseek(f.get(), 0, SEEK_SET);
  std::string bytes(static_cast<size_t>(end), '\0');
  if (end && std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
    error = "cannot read " + path;
    return false;
  }
  if (!parse_flv(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), file, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}
