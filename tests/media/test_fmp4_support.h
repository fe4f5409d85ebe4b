// Test helpers for ISO-BMFF output: an in-memory fmp4_io and a box walker
// that checks that every box's size nests exactly in its parent.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media/fmp4_mux.h"

namespace media_test {

// In-memory file behind the memory_io callbacks. Seeks move position, so later writes overwrite
// earlier bytes instead of appending.
struct memory_target {
  std::vector<uint8_t> bytes;
  size_t position = 0;
  // -1 never fails; 0 fails every write; n lets n more writes succeed before the failures start.
  int fail_writes_after = -1;  // writes left before write fails with -5
  int writes = 0;
};

// Returns one shared static callback table. The first callback refuses every call with -1; the
// others write, seek and report the position in the memory_target passed as the opaque pointer.
inline const fmp4_io& memory_io() {
  static const fmp4_io io = {
      [](void*, void*, uint64_t) { return -1; },
      [](void* p, const void* data, uint64_t n) {
        auto* t = static_cast<memory_target*>(p);
        // Every call is counted, including the ones that fail.
        t->writes++;
        // A failed write leaves bytes and position untouched.
        if (t->fail_writes_after == 0) return -5;
        if (t->fail_writes_after > 0) t->fail_writes_after--;
        // Writing past the end grows the vector. After a seek beyond the end, resize fills the gap
        // with zero bytes.
        if (t->position + n > t->bytes.size()) t->bytes.resize(t->position + n);
        memcpy(t->bytes.data() + t->position, data, n);
        t->position += n;
        return 0;
      },
      [](void* p, int64_t offset) {
        auto* t = static_cast<memory_target*>(p);
        // Only negative offsets are refused; an offset past the end is accepted and the gap is
        // filled on the next write.
        if (offset < 0) return -1;
        t->position = size_t(offset);
        return 0;
      },
      [](void* p) { return int64_t(static_cast<memory_target*>(p)->position); }};
  return io;
}

// Big-endian read; for example, bytes 00 00 00 18 give 24.
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// One box found by walk_boxes. body points into the walked buffer, so that buffer must outlive the
// box list.
struct box {
  std::string type;
  std::string path;  // e.g. "moof/traf/trun"
  size_t offset = 0;
  size_t size = 0;
  const uint8_t* body = nullptr;  // after the 8-byte header
  size_t body_size = 0;
};

// Only these types are walked into. Other bodies, such as stsd, stay opaque, and tests read their
// entries by hand.
inline bool is_container(const std::string& t) {
  static const char* kContainers[] = {"moov", "trak", "mdia", "minf", "stbl", "dinf", "mvex", "moof", "traf", "mfra"};
  for (auto* c : kContainers)
    if (t == c) return true;
  return false;
}

// Walks boxes in [begin, end); returns false when a size does not fit.
inline bool walk_boxes(const uint8_t* base, size_t begin, size_t end, const std::string& parent,
                       std::vector<box>* out) {
  // Only 32-bit sizes are handled. Sizes 0 and 1, the to-end and 64-bit forms, fail the size < 8
  // check.
  size_t pos = begin;
  while (pos < end) {
    if (end - pos < 8) return false;
    size_t size = be32(base + pos);
    // Comparing against end - pos rather than pos + size avoids overflow. A box running past its
    // parent, or past the buffer, fails here.
    if (size < 8 || size > end - pos) return false;
    box b;
    b.type.assign(reinterpret_cast<const char*>(base + pos + 4), 4);
    b.path = parent.empty() ? b.type : parent + "/" + b.type;
    b.offset = pos;
    b.size = size;
    b.body = base + pos + 8;
    b.body_size = size - 8;
    out->push_back(b);
    // Children are walked within [pos + 8, pos + size), so they must fit exactly in the parent's
    // body. The first failure stops the whole walk, and the boxes found before it stay in out.
    if (is_container(b.type) && !walk_boxes(base, pos + 8, pos + size, b.path, out)) return false;
    pos += size;
  }
  return true;
}

// The list is returned even when the walk fails; ok, if given, says whether every size fit.
inline std::vector<box> boxes_of(const std::vector<uint8_t>& bytes, bool* ok = nullptr) {
  std::vector<box> out;
  bool good = walk_boxes(bytes.data(), 0, bytes.size(), "", &out);
  if (ok) *ok = good;
  return out;
}

// A top-level box's path has no parent prefix, so it equals its type.
inline std::vector<std::string> top_level(const std::vector<box>& boxes) {
  std::vector<std::string> out;
  for (const auto& b : boxes)
    if (b.path == b.type) out.push_back(b.type);
  return out;
}

// Matches whole paths only and returns them in file order. The pointers stay valid while boxes is
// alive and unchanged.
inline std::vector<const box*> find_boxes(const std::vector<box>& boxes, const std::string& path) {
  std::vector<const box*> out;
  for (const auto& b : boxes)
    if (b.path == path) out.push_back(&b);
  return out;
}

}  // namespace media_test
