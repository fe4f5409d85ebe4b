// Helpers shared by the RTMP codec tests and benchmarks: a decoder that
// records the messages it is handed, byte builders for chunk headers, and
// media messages taken from a buffer pool.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "rtmp/chunk_decoder.h"
#include "rtmp/media_buffer.h"

namespace rtmp_test {

struct message {
  uint8_t type = 0;
  uint32_t stream_id = 0;
  uint32_t timestamp = 0;
  uint32_t csid = 0;
  std::string payload;
};

class recording_decoder : public RTMPDecoder {
 public:
  bool handle_message() override {
    const rtmp_chunk_stream* s = current();
    message m;
    m.type = s->type;
    m.stream_id = s->stream_id;
    m.timestamp = s->timestamp;
    m.payload = s->buffer->to_string();
    messages.push_back(m);
    if (s->type == 8 || s->type == 9) {
      // Media belongs to the handler once it answers true.
      SharedBuffer* b = take_message();
      if (media_pool)
        media_pool->put(b);
      else
        delete b;
    }
    return accept;
  }

  // Feeds all bytes at once; returns the decode result and how many bytes
  // were consumed.
  int feed(const std::string& bytes, size_t* consumed = nullptr) {
    size_t used = 0;
    int rc = decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &used);
    if (consumed) *consumed = used;
    return rc;
  }

  // Feeds like a connection that keeps unconsumed bytes for the next call.
  int feed_in_pieces(const std::string& bytes, size_t piece) {
    std::string pending;
    for (size_t i = 0; i < bytes.size(); i += piece) {
      pending += bytes.substr(i, piece);
      size_t used = 0;
      int rc = decode(reinterpret_cast<const uint8_t*>(pending.data()), pending.size(), &used);
      if (rc < 0) return rc;
      pending.erase(0, used);
    }
    return pending.empty() ? 0 : 1;
  }

  std::vector<message> messages;
  bool accept = true;
};

inline std::string be(uint32_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

inline std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

inline std::string basic(uint8_t fmt, uint32_t csid) {
  if (csid < 64) return std::string(1, static_cast<char>(fmt << 6 | csid));
  if (csid < 320) return std::string(1, static_cast<char>(fmt << 6)) + static_cast<char>(csid - 64);
  return std::string(1, static_cast<char>(fmt << 6 | 1)) + static_cast<char>((csid - 64) & 0xFF) +
         static_cast<char>((csid - 64) >> 8);
}

inline std::string fmt0(uint32_t csid, uint32_t ts, uint32_t len, uint8_t type, uint32_t sid) {
  bool ext = ts >= 0xFFFFFF;
  return basic(0, csid) + be(ext ? 0xFFFFFF : ts, 3) + be(len, 3) + static_cast<char>(type) + le32(sid) +
         (ext ? be(ts, 4) : std::string());
}

inline std::string fmt1(uint32_t csid, uint32_t delta, uint32_t len, uint8_t type) {
  bool ext = delta >= 0xFFFFFF;
  return basic(1, csid) + be(ext ? 0xFFFFFF : delta, 3) + be(len, 3) + static_cast<char>(type) +
         (ext ? be(delta, 4) : std::string());
}

inline std::string fmt2(uint32_t csid, uint32_t delta) {
  bool ext = delta >= 0xFFFFFF;
  return basic(2, csid) + be(ext ? 0xFFFFFF : delta, 3) + (ext ? be(delta, 4) : std::string());
}

inline std::string fmt3(uint32_t csid, bool ext = false, uint32_t ts = 0) {
  return basic(3, csid) + (ext ? be(ts, 4) : std::string());
}

// A media message of the pool holding body (null when the pool has none).
inline SharedBuffer* make_message(SharedBufferCache& pool, uint8_t type, uint32_t timestamp, const std::string& body) {
  SharedBuffer* b = pool.get(static_cast<uint32_t>(body.size()));
  if (!b || !b->reserve(static_cast<uint32_t>(body.size()))) return b;
  std::copy(body.begin(), body.end(), b->data);
  b->length = static_cast<uint32_t>(body.size());
  b->type = type;
  b->timestamp = timestamp;
  b->state = kBufferMedia;
  return b;
}

}  // namespace rtmp_test
