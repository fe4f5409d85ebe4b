// RTP packet builders and the fragment-run sender; see the header.
#include "rtp/rtp_packetizer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "net/net_config.h"

using Brennick::udp_event;

namespace {

constexpr uint8_t marker_bit = 0x80;

// Writes the 12-byte fixed header with every multi-byte field big-endian; the marker takes bit 7
// of byte 1 and the payload type only its low 7 bits, so a payload_type of 200 goes out as 72.
void write_header(uint8_t* p, const RtpSendContext& context, bool marker, uint16_t seq) {
  p[0] = 0x80;  // version 2, no padding, no extension, no CSRC
  p[1] = uint8_t((marker ? marker_bit : 0) | (context.payload_type & 0x7F));
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  p[4] = uint8_t(context.timestamp >> 24);
  p[5] = uint8_t(context.timestamp >> 16);
  p[6] = uint8_t(context.timestamp >> 8);
  p[7] = uint8_t(context.timestamp);
  p[8] = uint8_t(context.ssrc >> 24);
  p[9] = uint8_t(context.ssrc >> 16);
  p[10] = uint8_t(context.ssrc >> 8);
  p[11] = uint8_t(context.ssrc);
}

bool has_frame(const RtpSendContext& context) {
  return context.frame_length > 0 && context.frame_data != nullptr;
}

// A configured MTU larger than a datagram record must not let packets grow
// past the record.
int clamp_budget(int size) { return std::min(size, rtp_max_fragment_budget); }

// Ceiling division: 3000 bytes at 1186 per packet gives 3, and 2372 gives 2. Callers keep
// per_packet at least 1, and bytes comes from a 32-bit length, so the sum cannot wrap.
int fragments(uint64_t bytes, uint64_t per_packet) {
  uint64_t n = (bytes + per_packet - 1) / per_packet;
  // The array itself is capped by rtp_alloc_packets.
  if (n < 1 || n > uint64_t(INT32_MAX)) return -1;
  return int(n);
}

}  // namespace

RtpSendContext::RtpSendContext() {
  peer.ss_family = Brennick::net_config().ipv6 ? AF_INET6 : AF_INET;
}

// Layout: fixed header, AU-headers-length 16, then the 13-bit size split over bytes 14-15 with
// index 0. For 300 bytes, byte 14 is 300 >> 5 = 9 and byte 15 is (300 << 3) & 0xFF = 0x60, read
// back as 9 << 5 | 0x60 >> 3 = 300. The marker is always set.
int rtp_pack_aac(const RtpSendContext& context, udp_event& packet) {
  if (!has_frame(context)) return -1;
  uint64_t total = uint64_t(context.frame_length) + 16;
  if (total > rtp_max_single_packet) return -1;
  uint8_t* p = packet.data;
  write_header(p, context, true, context.single_seq);
  // RFC 3640 AAC-hbr: 16 bits of AU headers, one header of a 13-bit size
  // and a 3-bit index.
  p[12] = 0x00;
  p[13] = 0x10;
  p[14] = uint8_t(context.frame_length >> 5);
  p[15] = uint8_t((context.frame_length << 3) & 0xFF);
  std::memcpy(p + 16, context.frame_data, context.frame_length);
  packet.length = uint16_t(total);
  return 0;
}

// One whole frame after the fixed header, with the marker clear, numbered from single_seq, which
// is read but not advanced.
int rtp_pack_single(const RtpSendContext& context, udp_event& packet) {
  if (!has_frame(context)) return -1;
  uint64_t total = uint64_t(context.frame_length) + 12;
  if (total > rtp_max_single_packet) return -1;
  write_header(packet.data, context, false, context.single_seq);
  std::memcpy(packet.data + 12, context.frame_data, context.frame_length);
  packet.length = uint16_t(total);
  return 0;
}

// From byte 13 each parameter set is a 2-byte big-endian size and its bytes, and the vps is added
// only when nonempty. A 20-byte sps and a 4-byte pps make 13 + 22 + 6 = 41 bytes.
int rtp_pack_stap_a(const RtpSendContext& context, udp_event& packet) {
  const std::string* units[3] = {&context.param_sets.sps, &context.param_sets.pps,
                                 &context.param_sets.vps};
  int used = units[2]->empty() ? 2 : 3;
  uint64_t total = 13;
  for (int i = 0; i < used; ++i) total += 2 + uint64_t(units[i]->size());
  if (total > rtp_max_single_packet) return -1;
  uint8_t* p = packet.data;
  write_header(p, context, false, context.fragment_seq);
  p[12] = 0x78;  // F 0, NRI 3, type 24
  size_t pos = 13;
  for (int i = 0; i < used; ++i) {
    size_t size = units[i]->size();
    p[pos] = uint8_t(size >> 8);
    p[pos + 1] = uint8_t(size);
    std::memcpy(p + pos + 2, units[i]->data(), size);
    pos += 2 + size;
  }
  packet.length = uint16_t(total);
  return 0;
}

// A whole frame needs 12 header bytes plus one descriptor byte. Otherwise each fragment carries
// size - 1 bytes, so fragment packets reach size + 12. For example, 3000 bytes at size 1200 fails
// 3013 <= 1200 and takes fragments(3000, 1199) = 3.
int rtp_count_vp8_frags(const RtpSendContext& context, int size) {
  if (!has_frame(context)) return -1;
  size = clamp_budget(size);
  uint64_t length = context.frame_length;
  if (size >= 13 && length + 13 <= uint64_t(size)) return 1;
  if (size < 2) return -1;
  return fragments(length, uint64_t(size - 1));
}

// Fragments drop the one-byte NAL header and spend 12 + 2 bytes on headers, so each carries size -
// 14 bytes of the rest: 3000 bytes at size 1200 gives fragments(2999, 1186) = 3.
int rtp_count_fu_a(const RtpSendContext& context, int size) {
  if (!has_frame(context)) return -1;
  size = clamp_budget(size);
  uint64_t length = context.frame_length;
  if (size >= 12 && length + 12 <= uint64_t(size)) return 1;
  // Fragments obey the same packet budget as a whole unit (12 + 2 header
  // bytes each), so a unit that does not fit whole always takes two or more
  // and no fragment carries both S and E.
  if (size < 15 || length < 2) return -1;
  return fragments(length - 1, uint64_t(size - 14));
}

// As with FU-A, but the two-byte NAL header is dropped and three bytes (payload header plus FU
// header) lead each fragment: 3000 bytes at size 1200 gives fragments(2998, 1185) = 3.
int rtp_count_h265_fu(const RtpSendContext& context, int size) {
  if (!has_frame(context)) return -1;
  size = clamp_budget(size);
  uint64_t length = context.frame_length;
  if (size >= 12 && length + 12 <= uint64_t(size)) return 1;
  if (size < 16 || length < 3) return -1;
  return fragments(length - 2, uint64_t(size - 15));
}

// An empty frame yields 0 packets rather than -1, ahead of the count check that would refuse it.
int rtp_pack_vp8_frags(const RtpSendContext& context, std::span<udp_event> packets, int size) {
  if (context.frame_length == 0) return 0;
  int n = rtp_count_vp8_frags(context, size);
  if (n < 1 || packets.size() < size_t(n)) return -1;
  size = clamp_budget(size);
  const uint8_t* data = context.frame_data;
  size_t length = context.frame_length;
  if (length + 13 <= size_t(size)) {
    uint8_t* p = packets[0].data;
    write_header(p, context, true, 0);
    p[12] = 0x10;  // S = 1, partition 0
    std::memcpy(p + 13, data, length);
    packets[0].length = uint16_t(length + 13);
    return 1;
  }
  size_t piece = size_t(size - 1);
  for (int i = 0; i < n; ++i) {
    bool last = i == n - 1;
    size_t offset = piece * size_t(i);
    size_t bytes = last ? length - offset : piece;
    uint8_t* p = packets[i].data;
    write_header(p, context, last, 0);
    // Byte 12 holds i & 0x0F, plus 0x10 on the first fragment only, and the marker goes on the
    // last. For example, 3000 bytes at size 1200 split into 1199, 1199 and 602.
    p[12] = uint8_t((i & 0x0F) | (i == 0 ? 0x10 : 0));
    std::memcpy(p + 13, data + offset, bytes);
    packets[i].length = uint16_t(bytes + 13);
  }
  return n;
}

namespace {

// The shared shape of FU-A and H.265 FU: a unit that fits goes out whole;
// otherwise its payload (after the NAL header of header_bytes) is cut into
// n fragments, each led by fu_bytes written by write_fu(p, first, last).
template <class WriteFu>
int pack_fragmented(const RtpSendContext& context, std::span<udp_event> packets, int size, int n,
                    size_t header_bytes, size_t fu_bytes, WriteFu write_fu) {
  if (n < 1 || packets.size() < size_t(n)) return -1;
  size = clamp_budget(size);
  const uint8_t* data = context.frame_data;
  size_t length = context.frame_length;
  // This is the count's whole-unit test, so n is 1 and the unit keeps its own NAL header; the
  // marker is set regardless of marker_on_last.
  if (length + 12 <= size_t(size)) {
    uint8_t* p = packets[0].data;
    write_header(p, context, true, 0);
    std::memcpy(p + 12, data, length);
    packets[0].length = uint16_t(length + 12);
    return 1;
  }
  const uint8_t* payload = data + header_bytes;
  size_t payload_length = length - header_bytes;
  size_t piece = size_t(size) - 12 - fu_bytes;
  for (int i = 0; i < n; ++i) {
    bool first = i == 0;
    bool last = i == n - 1;
    size_t offset = piece * size_t(i);
    // The last fragment takes the remainder: an FU-A payload of 2999 at piece 1186 splits into
    // 1186, 1186 and 627.
    size_t bytes = last ? payload_length - offset : piece;
    uint8_t* p = packets[i].data;
    write_header(p, context, last && context.marker_on_last, 0);
    write_fu(p + 12, first, last);
    std::memcpy(p + 12 + fu_bytes, payload + offset, bytes);
    packets[i].length = uint16_t(bytes + 12 + fu_bytes);
  }
  return n;
}

}  // namespace

int rtp_pack_fu_a(const RtpSendContext& context, std::span<udp_event> packets, int size) {
  const uint8_t nal_header = context.frame_length && context.frame_data ? context.frame_data[0] : 0;
  return pack_fragmented(context, packets, size, rtp_count_fu_a(context, size), 1, 2,
                         [nal_header](uint8_t* fu, bool first, bool last) {
                           // The FU indicator keeps F and NRI from the unit header with type 28,
                           // and the FU header carries S, E and the original type: header 0x65
                           // gives indicator 0x7C and a first FU header of 0x85.
                           fu[0] = uint8_t((nal_header & 0xE0) | 28);
                           fu[1] = uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | (nal_header & 0x1F));
                         });
}

int rtp_pack_h265_fu(const RtpSendContext& context, std::span<udp_event> packets, int size) {
  const bool has = context.frame_length >= 2 && context.frame_data != nullptr;
  const uint8_t head0 = has ? context.frame_data[0] : 0;
  const uint8_t head1 = has ? context.frame_data[1] : 0;
  return pack_fragmented(context, packets, size, rtp_count_h265_fu(context, size), 2, 3,
                         [head0, head1](uint8_t* fu, bool first, bool last) {
                           // RFC 7798 4.4.3: F, LayerId and TID come from the
                           // fragmented unit; only the type becomes 49.
                           fu[0] = uint8_t((head0 & 0x81) | (49 << 1));
                           fu[1] = head1;
                           // The FU header's low six bits carry the original type: head0 0x26 is
                           // type 19, which gives fu[0] 0x62 and a first FU header of 0x93.
                           fu[2] = uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | ((head0 >> 1) & 0x3F));
                         });
}

std::unique_ptr<udp_event[]> rtp_alloc_packets(int n) {
  if (n < 1 || n > rtp_max_packets_per_frame) return nullptr;
  return std::unique_ptr<udp_event[]>(new (std::nothrow) udp_event[size_t(n)]);
}

namespace Brennick {

// An array that is already large enough is kept. Otherwise the old one is released before
// allocating, so both are never held at once, and a failure leaves capacity_ at 0.
bool RTMP_RTP::reserve(int count) {
  if (packets_ && count <= capacity_) return true;
  packets_.reset();
  capacity_ = 0;
  packets_ = rtp_alloc_packets(count);
  if (!packets_) return false;
  capacity_ = count;
  return true;
}

// The count sizes the array first. The builder then sees the whole capacity, but only the built
// packets are sent, and sink results are not checked.
int RTMP_RTP::pack_vp8(RtpSendContext& context, const rtp_packet_sink& sink, int size) {
  int count = rtp_count_vp8_frags(context, size);
  if (count < 1 || !reserve(count)) return -1;
  int built = rtp_pack_vp8_frags(context, {packets_.get(), size_t(capacity_)}, size);
  if (built < 1) return -1;
  send_packets(context, built, sink);
  return 0;
}

int RTMP_RTP::pack_h264(RtpSendContext& context, const rtp_packet_sink& sink, int size) {
  int count = rtp_count_fu_a(context, size);
  if (count < 1 || !reserve(count)) return -1;
  int built = rtp_pack_fu_a(context, {packets_.get(), size_t(capacity_)}, size);
  if (built < 1) return -1;
  send_packets(context, built, sink);
  return 0;
}

int RTMP_RTP::pack_h265(RtpSendContext& context, const rtp_packet_sink& sink, int size) {
  int count = rtp_count_h265_fu(context, size);
  if (count < 1 || !reserve(count)) return -1;
  int built = rtp_pack_h265_fu(context, {packets_.get(), size_t(capacity_)}, size);
  if (built < 1) return -1;
  send_packets(context, built, sink);
  return 0;
}

// The builders write sequence 0, so numbering happens here in send order: with fragment_seq 65535,
// three packets get 65535, 0 and 1 and leave 2. The marker bit is rewritten on every packet,
// overriding the builder's. Clamping count to capacity_ keeps the loop inside the array.
void RTMP_RTP::send_packets(RtpSendContext& context, int count, const rtp_packet_sink& sink) {
  if (!sink) throw std::bad_function_call();
  count = std::min(count, capacity_);
  for (int i = 0; i < count; ++i) {
    udp_event& packet = packets_[size_t(i)];
    uint16_t seq = context.fragment_seq++;
    packet.data[2] = uint8_t(seq >> 8);
    packet.data[3] = uint8_t(seq);
    bool marker = context.marker_on_last && i == count - 1;
    packet.data[1] = uint8_t((packet.data[1] & 0x7F) | (marker ? marker_bit : 0));
    sink(packet);
  }
}

}  // namespace Brennick
