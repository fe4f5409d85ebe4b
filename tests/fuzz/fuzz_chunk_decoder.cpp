// Fuzz target for the RTMP chunk decoder. The first input byte picks the
// chunk size and how the rest is fed (at once, in pieces, or through a ring
// that wraps); complete messages are read as a session would read them, and
// chunk_missing must agree with what decode() takes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "foundation/ring_buffer.h"
#include "rtmp/amf.h"
#include "rtmp/chunk_decoder.h"

namespace {

class fuzz_decoder : public RTMPDecoder {
 public:
  bool handle_message() override {
    const rtmp_chunk_stream* s = current();
    SharedBuffer* b = s->buffer;
    if (s->type == 1 && b->length >= 4) {
      uint32_t size = uint32_t(b->data[0] & 0x7F) << 24 | uint32_t(b->data[1]) << 16 | uint32_t(b->data[2]) << 8 |
                      b->data[3];
      if (size < 1 || size > 65536) return false;
      in_chunk_size = size;
    } else if (s->type == 18 || s->type == 20) {
      AMFReader reader(b->to_string(), "fuzz");
      while (!reader.at_end() && !amf_read(reader).is_error()) {
      }
    } else if (s->type == 8 || s->type == 9) {
      (void)b->presentation_time();
      (void)b->is_sequence_header();
      media_pool->put(take_message());
    }
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    Brennick::CLogFile::instance().Stop();
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;

  SharedBufferCache pool(4, 4, 2);
  fuzz_decoder d;
  d.media_pool = &pool;
  d.max_message_size = 1 << 20;
  d.max_pending_bytes = 4 << 20;
  static const uint32_t kChunkSizes[4] = {128, 1, 4096, 60000};
  d.in_chunk_size = kChunkSizes[mode & 3];

  switch ((mode >> 2) % 3) {
    case 0: {
      size_t used = 0;
      d.decode(data, size, &used);
      break;
    }
    case 1: {
      // A connection that keeps what was not consumed for the next read.
      const size_t piece = 1 + (mode >> 4);
      std::string pending;
      for (size_t i = 0; i < size; i += piece) {
        pending.append(reinterpret_cast<const char*>(data + i), std::min(piece, size - i));
        const auto* bytes = reinterpret_cast<const uint8_t*>(pending.data());
        bool ends = false;
        const bool whole_chunk = d.chunk_missing(bytes, pending.size(), &ends) == 0;
        size_t used = 0;
        if (d.decode(bytes, pending.size(), &used) < 0) break;
        // A reader trusts chunk_missing to say when decode() can go on.
        if (whole_chunk && used == 0) __builtin_trap();
        pending.erase(0, used);
      }
      break;
    }
    default: {
      ring_buffer ring;
      if (ring.grow() != 0) return 0;
      // Start near the end of the storage so that the input wraps.
      std::string filler(static_cast<size_t>(ring.capacity()) - 1 - (mode >> 4), 'f');
      ring.write(filler.data(), static_cast<int32_t>(filler.size()));
      const size_t piece = 61;
      bool skipped = false;
      for (size_t i = 0; i < size; i += piece) {
        ring.write(data + i, static_cast<int32_t>(std::min(piece, size - i)));
        if (!skipped) {
          ring.skip(static_cast<int32_t>(filler.size()));
          skipped = true;
        }
        if (d.decode(ring) < 0) break;
      }
      break;
    }
  }
  return 0;
}
