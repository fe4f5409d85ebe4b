// Fuzz target for the IM frame reader. The first input byte picks how the
// rest is fed (at once, in pieces, or through a ring that wraps), the address
// family and the message size limit. Every delivered message is encoded again
// and read back, which must give the same type and payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "conference/im_frame.h"
#include "conference/im_packet_pool.h"
#include "foundation/log.h"
#include "foundation/ring_buffer.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Writes a delivered message to the wire again from its gathered payload, reads it back with a
// fresh reader, and requires the same low head byte, the same payload and exactly one message.
void reencode(const IMCSSPacket* message) {
  std::string payload;
  append_im_payload(message, payload);
  IMCSSOutMessage out;
  out.type = message->type();
  out.payload = reinterpret_cast<const uint8_t*>(payload.data());
  out.length = static_cast<uint32_t>(payload.size());
  out.options = message->options;
  // Options are copied only when opt_len is at most 8; otherwise none are written.
  out.opt_len = message->opt_len <= 8 ? message->opt_len : 0;
  std::string wire;
  if (message->is_message()) {
    check(write_im_message(wire, out) == 0);
  } else {
    check(payload.size() <= kImMaxPayload);
    // A negative seq gives index 0. For example, seq 4 gives index 4 and count 5, which makes the
    // chunk the last of its frame.
    out.index = static_cast<uint32_t>(message->seq < 0 ? 0 : message->seq);
    out.count = out.index + 1;
    check(write_im_chunk(wire, out) == 0);
  }
  IMCSSParse again(false);
  // The limit of 2^32 bytes keeps a message the first reader accepted from being refused here for
  // its size.
  again.set_max_message_bytes(uint64_t{1} << 32);
  ring_buffer ring;
  check(ring.write(wire.data(), static_cast<int32_t>(wire.size())) == 0);
  check(again.input(ring) == 0);
  // One input call must consume the whole encoding and leave the ring empty.
  check(ring.used() == 0);
  IMCSSPacket* back = again.pop_message();
  check(back != nullptr);
  std::string payload_back;
  append_im_payload(back, payload_back);
  check(back->head == (message->head & 0xFF));
  check(payload_back == payload);
  release_im_message(back);
  check(again.pop_message() == nullptr);
}

// Pops until nothing is left; a null result with a nonzero dropped count means messages were
// discarded, so popping goes on.
void drain(IMCSSParse& parser) {
  for (;;) {
    size_t dropped = 0;
    IMCSSPacket* message = parser.pop_message(&dropped);
    if (!message) {
      if (dropped) continue;
      return;
    }
    for (const IMCSSPacket* p = message; p; p = p->next) {
      check(p->payload_length() <= kImMaxPayload);
      // A payload pointer is null exactly when that packet's payload length is zero.
      check((p->payload == nullptr) == (p->payload_length() == 0));
    }
    check(im_packet_from_tcp(message));
    reencode(message);
    release_im_message(message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    Brennick::CLogFile::instance().Stop();
    IMCSSMemory::instance().start();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;

  // Bit 0x40 of the mode byte goes to the reader's constructor, and bit 0x80 caps messages at 3 *
  // 4096 = 12288 bytes.
  IMCSSParse parser((mode & 0x40) != 0);
  if (mode & 0x80) parser.set_max_message_bytes(3 * 4096);
  ring_buffer ring;
  // The case is mode % 3: 0 writes everything at once, 1 writes pieces of 1 to 16 bytes, and 2
  // feeds through a ring that wraps.
  switch (mode % 3) {
    case 0:
      ring.write(data, static_cast<int32_t>(size));
      while (ring.used() > 0) {
        const int32_t before = ring.used();
        // Stopping when input fails without consuming, or when a round leaves the ring unchanged,
        // keeps a stalled reader from looping forever.
        if (parser.input(ring) != 0 && ring.used() == before) break;
        drain(parser);
        if (ring.used() == before) break;
      }
      break;
    case 1: {
      // Bits 2 to 5 set the piece size. For example, mode 0x0D is case 1 and gives (3 & 15) + 1 =
      // 4 bytes.
      const size_t piece = 1 + ((mode >> 2) & 15);
      for (size_t i = 0; i < size; i += piece) {
        ring.write(data + i, static_cast<int32_t>(std::min(piece, size - i)));
        parser.input(ring);  // a UDP reader keeps going after an error
        drain(parser);
      }
      break;
    }
    default: {
      if (ring.grow() != 0) return 0;
      // The filler leaves 1 to 16 free bytes before the end of storage, and the skip moves the
      // read position there, so the 97-byte writes wrap.
      std::string filler(static_cast<size_t>(ring.capacity()) - 1 - ((mode >> 2) & 15), 'f');
      ring.write(filler.data(), static_cast<int32_t>(filler.size()));
      ring.skip(static_cast<int32_t>(filler.size()));
      for (size_t i = 0; i < size; i += 97) {
        ring.write(data + i, static_cast<int32_t>(std::min<size_t>(97, size - i)));
        if (parser.input(ring) != 0) break;
        drain(parser);
      }
      break;
    }
  }
  // After shutdown, any further input must be refused with kImReaderClosed, whatever was fed
  // before.
  parser.shutdown();
  check(parser.input(ring) == kImReaderClosed);
  return 0;
}
