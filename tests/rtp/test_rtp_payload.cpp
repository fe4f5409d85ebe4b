// RTP payload inspection: RFC 8285 header extensions, VP8/VP9 descriptors
// and H.264 key-frame detection, with cut-short and inconsistent packets.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rtp/rtp_packetizer.h"
#include "rtp/rtp_payload.h"

using namespace Brennick;

namespace {

using bytes = std::vector<uint8_t>;

// Packet in inspection form: length after the fixed header, header offset
// computed from the CSRC count and extension (-1 when it does not fit).
udp_event inspected(uint8_t byte0, const bytes& after_header) {
  // The RTP fixed header is left zeroed apart from byte 0 and payload type 96. `length` counts
  // only the bytes after the 12-byte fixed header, which are copied in at offset 12.
  udp_event packet;
  packet.data[0] = byte0;
  packet.data[1] = 96;
  std::copy(after_header.begin(), after_header.end(), packet.data + 12);
  packet.length = uint16_t(after_header.size());
  // Each CSRC takes 4 bytes, so byte0 0x92 (CSRC count 2) gives an offset of 8.
  size_t offset = size_t(byte0 & 0x0F) * 4;
  if (byte0 & 0x10) {
    // With the X bit set, the offset also covers the 4-byte extension header plus the 32-bit words
    // that header declares. For {0xBE,0xDE,0,9,0x67} this is 4 + 36 = 40, which is past the 5
    // bytes given.
    offset += 4 + 4 * size_t((after_header[offset + 2] << 8) | after_header[offset + 3]);
  }
  // -1 marks a packet whose declared headers overrun its length, such as the 40 > 5 case above.
  packet.rtp = offset <= after_header.size() ? int16_t(offset) : int16_t(-1);
  return packet;
}

bytes with_extension(uint16_t profile, const bytes& body, const bytes& payload) {
  // The block is rounded up to whole words and padded with zeros, so a 6-byte body gives words = 2
  // and an 8-byte block, with the payload appended after it.
  size_t words = (body.size() + 3) / 4;
  bytes b = {uint8_t(profile >> 8), uint8_t(profile), uint8_t(words >> 8), uint8_t(words)};
  b.insert(b.end(), body.begin(), body.end());
  b.resize(4 + words * 4, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace

// Uses the one-byte form (profile 0xBEDE), where each element byte carries the id in its high
// nibble and the length minus one in its low nibble: 0x31 is id 3 with 2 bytes, 0x00 is padding
// and is skipped, and 0x50 is id 5 with 1 byte.
TEST(RtpPayloadExtension, OneByteFormWalk) {
  // id 3 with 2 data bytes, one padding byte, then id 5 with 1 byte.
  udp_event packet = inspected(0x90, with_extension(0xBEDE, {0x31, 0xAA, 0xBB, 0x00, 0x50, 0xCC}, {0x41}));
  size_t length = 0;
  const uint8_t* data = rtp_find_header_extension(packet, 3, length);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(data[0], 0xAA);
  data = rtp_find_header_extension(packet, 5, length);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data[0], 0xCC);
  // Id 0 and id 15 are never reported, and id 4 is simply absent.
  EXPECT_EQ(rtp_find_header_extension(packet, 0, length), nullptr);
  EXPECT_EQ(rtp_find_header_extension(packet, 4, length), nullptr);
  EXPECT_EQ(rtp_find_header_extension(packet, 15, length), nullptr);
}

// 0x10 is id 1 with one byte, and 0x2F is id 2 claiming 16 bytes that the 4-byte block cannot
// hold. Parsing stops there and reports one element.
TEST(RtpPayloadExtension, WalkStopsAtOverlongElementAndId15) {
  // id 1 with one byte, then id 2 claims 16 bytes inside a 4-byte block.
  udp_event overlong = inspected(0x90, with_extension(0xBEDE, {0x10, 0xAA, 0x2F, 0x01}, {}));
  rtp_extension_slots slots;
  rtp_extension_map map;
  EXPECT_EQ(rtp_parse_header_extensions(overlong, slots, map), 1);
  EXPECT_NE(slots[0], nullptr);
  EXPECT_EQ(slots[1], nullptr);
  size_t length;
  EXPECT_EQ(rtp_find_header_extension(overlong, 2, length), nullptr);

  // 0xF0 is id 15, which ends the walk, so the id 3 element after it is never reached.
  udp_event stop = inspected(0x90, with_extension(0xBEDE, {0xF0, 0x30, 0x01, 0x00}, {}));
  EXPECT_EQ(rtp_find_header_extension(stop, 3, length), nullptr);
}

TEST(RtpPayloadExtension, TwoByteFormAndOtherProfiles) {
  // Profile 0x1003 selects the two-byte form, where each element is an id byte then a length byte:
  // 0x00 is padding, id 7 has length 1 and data 0xA0, and id 0x20 has length 0.
  udp_event packet = inspected(0x90, with_extension(0x1003, {0x00, 0x07, 0x01, 0xA0, 0x20, 0x00}, {}));
  size_t length = 0;
  const uint8_t* data = rtp_find_header_extension(packet, 7, length);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(data[0], 0xA0);
  EXPECT_EQ(rtp_find_header_extension(packet, 0x20, length), nullptr);  // zero length

  rtp_extension_slots slots;
  rtp_extension_map map;
  // A profile that is neither form yields zero elements. A packet without the X bit yields -1.
  EXPECT_EQ(rtp_parse_header_extensions(inspected(0x90, with_extension(0x2000, {}, {})), slots, map), 0);
  EXPECT_EQ(rtp_parse_header_extensions(inspected(0x80, {0x41}), slots, map), -1);
}

// These packets are built by hand with `rtp` left unset, so the parser must derive the extension's
// position from byte 0 and the length itself.
TEST(RtpPayloadExtension, InconsistentSizesAreRefused) {
  struct row {
    uint8_t byte0;
    bytes after_header;
  } rows[] = {
      {0x90, {0xBE, 0xDE, 0x00, 0x02, 0x10, 0x00, 0x00, 0x00}},  // 2 words, 1 present
      {0x90, {0xBE, 0xDE}},
      {0x92, {0, 0, 0, 0, 0, 0, 0, 0}},  // CSRCs leave no room
  };
  for (const row& r : rows) {
    udp_event packet;
    packet.data[0] = r.byte0;
    std::copy(r.after_header.begin(), r.after_header.end(), packet.data + 12);
    packet.length = uint16_t(r.after_header.size());
    rtp_extension_slots slots;
    rtp_extension_map map;
    EXPECT_EQ(rtp_parse_header_extensions(packet, slots, map), -1);
  }
  // A length field larger than the record is not believed.
  udp_event huge;
  huge.data[0] = 0x90;
  huge.data[12] = 0xBE;
  huge.data[13] = 0xDE;
  huge.data[14] = 0xFF;
  huge.data[15] = 0xFF;
  huge.length = 0xFFFF;
  rtp_extension_slots slots;
  rtp_extension_map map;
  EXPECT_EQ(rtp_parse_header_extensions(huge, slots, map), -1);
}

TEST(RtpPayloadVp8, KnownDescriptors) {
  vp8_payloadDescriptor d;
  // 0x90 sets X and S with PID 0, and 0x80 sets I. 0x81 0x23 has the M bit set, giving the 15-bit
  // picture id 0x0123. The final 0x10 is the VP8 payload header, and its P bit clear marks a key
  // frame.
  const uint8_t long_id[] = {0x90, 0x80, 0x81, 0x23, 0x10};
  EXPECT_EQ(vp8_parse_descriptor(long_id, sizeof long_id, d), 0);
  EXPECT_TRUE(d.x && d.s && d.i && d.long_picture_id);
  EXPECT_EQ(d.picture_id, 0x0123);
  EXPECT_EQ(d.is_key_frame(), 1);

  vp8_payloadDescriptor alone;
  // There is no X bit and no payload byte after the one-byte descriptor, so there is nothing to
  // read a P bit from.
  const uint8_t no_x[] = {0x10};
  EXPECT_EQ(vp8_parse_descriptor(no_x, 1, alone), 0);
  EXPECT_EQ(alone.is_key_frame(), 0);

  vp8_payloadDescriptor layered;
  // 0x60 sets L and T. 0x11 is TL0PICIDX, and 0x9F splits into TID 2 (top two bits), Y 0 and
  // KEYIDX 31.
  const uint8_t tid[] = {0x90, 0x60, 0x11, 0x9F, 0x01};  // L, T: TL0 0x11, TID 2, Y 0, KEYIDX 31
  EXPECT_EQ(vp8_parse_descriptor(tid, sizeof tid, layered), 0);
  EXPECT_EQ(layered.tl0_pic_idx, 0x11);
  EXPECT_EQ(layered.get_temporal_layer(), 2);
  EXPECT_EQ(layered.key_idx, 31);
  EXPECT_EQ(layered.is_key_frame(), 0);  // P bit set: inter frame
}

TEST(RtpPayloadVp8, CutShortDescriptors) {
  // Each case stops before a byte its flags require: the X byte, the picture id, the second
  // picture id byte after M, the TL0PICIDX for L (0x40), or the TID/KEYIDX byte for T (0x20).
  const bytes cases[] = {{}, {0x90}, {0x90, 0x80}, {0x90, 0x80, 0x81}, {0x90, 0x40}, {0x90, 0x20}};
  for (const bytes& c : cases) {
    vp8_payloadDescriptor d;
    EXPECT_EQ(vp8_parse_descriptor(c.data(), c.size(), d), -1) << c.size();
    EXPECT_EQ(d.is_key_frame(), 0);
  }
}

TEST(RtpPayloadVp8, PacketizerFragmentsKeyFrame) {
  // Only the first fragment of a key frame (S set, PID 0, P bit 0) is one.
  bytes frame(3000, 0x5A);
  frame[0] = 0x10;  // P bit clear
  RtpSendContext context;
  context.frame_data = frame.data();
  context.frame_length = uint32_t(frame.size());
  std::vector<udp_event> packets(4);
  // A 3000-byte frame at a 1200-byte limit is expected to yield 3 packets. Data + 12 skips the
  // fixed header to reach the descriptor.
  int n = rtp_pack_vp8_frags(context, packets, 1200);
  ASSERT_EQ(n, 3);
  for (int i = 0; i < n; ++i) {
    vp8_payloadDescriptor d;
    EXPECT_EQ(vp8_parse_descriptor(packets[i].data + 12, packets[i].length - 12u, d), 0);
    // Only the first fragment has S set and starts with the frame's own P bit, so later fragments
    // must not count as key frames.
    EXPECT_EQ(d.is_key_frame(), i == 0 ? 1 : 0) << i;
  }
}

TEST(RtpPayloadVp9, KnownAndCutShort) {
  vp9_payloadDescriptor d;
  // 0xA8 sets I, L and B, and 0x05 is a 7-bit picture id because M is clear. 0x20 gives TID 1 (top
  // three bits), U 0, SID 0 and D 0, and 0x07 is TL0PICIDX.
  const uint8_t key[] = {0xA8, 0x05, 0x20, 0x07};
  EXPECT_EQ(vp9_parse_descriptor(key, sizeof key, d), 0);
  EXPECT_EQ(d.picture_id, 5);
  EXPECT_EQ(d.get_spatial_layer(), 0);
  EXPECT_EQ(d.get_temporal_layer(), 1);
  EXPECT_EQ(d.tl0_pic_idx, 7);
  EXPECT_EQ(d.is_key_frame(), 1);

  vp9_payloadDescriptor upper;
  // 0x42 is TID 2 (bits 010) with SID 1 (bits 001 in the middle). A spatial layer above 0 is not
  // reported as a key frame.
  const uint8_t spatial[] = {0x28, 0x42, 0x00};  // L, B: TID 2, SID 1
  EXPECT_EQ(vp9_parse_descriptor(spatial, sizeof spatial, upper), 0);
  EXPECT_EQ(upper.get_spatial_layer(), 1);
  EXPECT_EQ(upper.is_key_frame(), 0);

  // Each case stops short of what its flags need: a picture id after I, a second id byte after M,
  // or the layer byte and then TL0PICIDX after L.
  const bytes cut[] = {{}, {0x80}, {0x80, 0x80}, {0x20}, {0x20, 0x00}};
  for (const bytes& c : cut) {
    vp9_payloadDescriptor short_one;
    EXPECT_EQ(vp9_parse_descriptor(c.data(), c.size(), short_one), -1) << c.size();
  }
}

TEST(RtpPayloadH264, KeyFrameDetection) {
  struct row {
    const char* name;
    uint8_t byte0;
    bytes after_header;
    int key;
    int temporal;
  } rows[] = {
      {"frame marking S and I", 0x90, with_extension(0xBEDE, {0x70, 0xA2}, {0x41}), 1, 2},
      {"frame marking id 6", 0x90, with_extension(0xBEDE, {0x60, 0xA0}, {0x41}), 1, 0},
      {"frame marking without I", 0x90, with_extension(0xBEDE, {0x70, 0x83}, {0x41}), 0, 3},
      {"SPS", 0x80, {0x67, 1}, 1, 0},
      {"STAP-A with SPS and PPS", 0x80, {0x78, 0, 2, 0x68, 1, 0, 2, 0x67, 2}, 1, 0},
      {"STAP-A past its end", 0x80, {0x78, 0, 9, 0x67, 1}, 0, 0},
      {"IDR alone", 0x80, {0x65, 1, 2}, 0, 0},
      {"FU-A start of SPS", 0x80, {0x7C, 0x87, 1}, 1, 0},
      {"FU-A middle of SPS", 0x80, {0x7C, 0x07, 1}, 0, 0},
      {"empty payload", 0x80, {}, 0, 0},
      {"inconsistent extension", 0x90, {0xBE, 0xDE, 0, 9, 0x67}, 0, 0},
  };
  for (const row& r : rows) {
    udp_event packet = inspected(r.byte0, r.after_header);
    h264_payloadDescriptor d;
    EXPECT_EQ(h264_parse_descriptor(packet, d), 0);
    EXPECT_EQ(d.is_key_frame(), r.key) << r.name;
    EXPECT_EQ(d.get_temporal_layer(), r.temporal) << r.name;
    EXPECT_EQ(d.get_spatial_layer(), 0);
  }
}

TEST(RtpPayloadH264, HeaderOffsetPastThePacketIsIgnored) {
  udp_event packet = inspected(0x80, {0x67});
  // A header offset beyond the 1-byte payload must be ignored rather than read.
  packet.rtp = 40;
  h264_payloadDescriptor d;
  EXPECT_EQ(h264_parse_descriptor(packet, d), 0);
  EXPECT_EQ(d.is_key_frame(), 0);
}
