// RTP depacketizers and payload inspection on peer bytes. The first byte
// picks the payload kind and the AU-header size; the rest is a run of
// packets, each preceded by a 16-bit length, treated as one frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "rtp/rtp_depacketizer.h"
#include "rtp/rtp_payload.h"

namespace {

// The low nibble of the first byte, taken modulo 6, picks the payload kind passed to
// rtp_depacketize; for example a first byte of 0x23 gives nibble 3, so kinds[3] = 10, and an
// AU-header size of 2 bits.
constexpr int32_t kinds[] = {1, 2, 3, 10, 11, 12};

// Works on a copy so the stored packet stays untouched: the length drops the 12-byte fixed header,
// which the caller guarantees is present, and the VP8 and VP9 descriptor parsers run only when the
// payload offset is not negative.
void inspect(const Brennick::udp_event& received, size_t whole_length) {
  Brennick::udp_event packet = received;
  packet.length = uint16_t(whole_length - 12);
  packet.rtp = int16_t(Brennick::rtp_depack_payload_offset(packet.data, packet.length));
  Brennick::h264_payloadDescriptor h264;
  Brennick::h264_parse_descriptor(packet, h264);
  if (packet.rtp >= 0) {
    const uint8_t* payload = packet.data + 12 + packet.rtp;
    size_t size = packet.length - size_t(packet.rtp);
    Brennick::vp8_payloadDescriptor vp8;
    Brennick::vp8_parse_descriptor(payload, size, vp8);
    Brennick::vp9_payloadDescriptor vp9;
    Brennick::vp9_parse_descriptor(payload, size, vp9);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int32_t kind = kinds[(data[0] & 0x0F) % 6];
  Brennick::rtp_depack_context context;
  context.au_header_bits = data[0] >> 4;  // 0 to 15: 0 exercises the refusal
  context.max_unit_bytes = 64 * 1024;
  std::vector<std::unique_ptr<Brennick::udp_event>> owned;
  std::vector<const Brennick::udp_event*> packets;
  size_t at = 1;
  // Each record is a big-endian 16-bit length and then its bytes, so 0x01 0x00 announces 256; the
  // length is cut to what is left and then to the event capacity, and at most 64 packets are
  // taken.
  while (size - at >= 2 && packets.size() < 64) {
    size_t length = (size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    if (length > size_t(Brennick::udp_event::capacity)) length = Brennick::udp_event::capacity;
    auto packet = std::make_unique<Brennick::udp_event>();
    std::memcpy(packet->data, data + at, length);
    at += length;
    packet->length = uint16_t(length);
    if (length >= 12) inspect(*packet, length);
    // Packets the conversion refuses are left out of the frame; owned keeps the accepted ones
    // alive while packets holds their raw pointers.
    if (!Brennick::rtp_depack_convert_in_place(*packet)) continue;
    packets.push_back(packet.get());
    owned.push_back(std::move(packet));
  }
  std::vector<Brennick::depacketized_frame_ptr> frames;
  Brennick::rtp_depacketize(kind, context, packets, frames);
  for (const auto& frame : frames) {
    // Every produced frame must stay within the 64 KiB unit limit set on the context above.
    if (frame->data.size() > context.max_unit_bytes) __builtin_trap();
  }
  return 0;
}
