// RTP packetizers: exact bytes at the size limits, and every fragmenting
// path read back by a small depacketizer written here from the RFCs.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/codec_config.h"
#include "net/net_config.h"
#include "rtp/rtp_packetizer.h"

using Brennick::RTMP_RTP;
using Brennick::udp_event;

namespace {

using bytes = std::vector<uint8_t>;

// Fields of the fixed RTP header decoded from a packet record, plus the bytes after it.
struct rtp_view {
  bool marker;
  int payload_type;
  uint16_t seq;
  uint32_t timestamp;
  uint32_t ssrc;
  bytes payload;
};

rtp_view view(const udp_event& packet) {
  const uint8_t* p = packet.data;
  EXPECT_GE(packet.length, 12);
  // Byte0 must be exactly 0x80: version 2 with no padding, extension or CSRCs, so the payload
  // always starts at byte 12.
  EXPECT_EQ(p[0], 0x80);
  rtp_view v;
  // The marker is the top bit of byte 1, and the payload type is its low seven bits.
  v.marker = (p[1] & 0x80) != 0;
  v.payload_type = p[1] & 0x7F;
  v.seq = uint16_t((p[2] << 8) | p[3]);
  v.timestamp = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
  v.ssrc = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
  v.payload.assign(p + 12, p + packet.length);
  return v;
}

// A fresh generator per call means the same seed always gives the same bytes.
bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

RtpSendContext context_for(const bytes& frame) {
  RtpSendContext context;
  // The top bit is set on purpose. expect_run and the single-packet checks expect 96, so the
  // packetizers must mask it.
  context.payload_type = 96 | 0x80;  // only the low 7 bits may reach the wire
  context.ssrc = 0x11223344;
  context.timestamp = 0xA1B2C3D4;
  context.frame_data = frame.data();
  context.frame_length = uint32_t(frame.size());
  return context;
}

// Collects what send_packets hands out.
struct collector {
  std::vector<udp_event> packets;
  // Each packet is copied out as it is handed over, and the sink returns 0 every time.
  Brennick::rtp_packet_sink sink() {
    return [this](const udp_event& e) {
      packets.push_back(e);
      return 0;
    };
  }
};

// RFC 6184 receive side for single NAL units and FU-A.
bytes reassemble_h264(const std::vector<udp_event>& packets) {
  bytes nal;
  for (size_t i = 0; i < packets.size(); ++i) {
    rtp_view v = view(packets[i]);
    // A payload that is not FU-A (type 28 in the low five bits) must be a single NAL unit sent
    // whole in one packet.
    if ((v.payload[0] & 0x1F) != 28) {
      EXPECT_EQ(packets.size(), 1u);
      return v.payload;
    }
    uint8_t fu = v.payload[1];
    // S (0x80) may be set only on the first fragment, and E (0x40) only on the last.
    EXPECT_EQ((fu & 0x80) != 0, i == 0);
    EXPECT_EQ((fu & 0x40) != 0, i + 1 == packets.size());
    // The rebuilt header takes F and NRI from the indicator (0xE0) and the type from the FU
    // header. Fragment data starts after the two-byte prefix.
    if (i == 0) nal.push_back(uint8_t((v.payload[0] & 0xE0) | (fu & 0x1F)));
    nal.insert(nal.end(), v.payload.begin() + 2, v.payload.end());
  }
  return nal;
}

// RFC 7798 receive side: the FU payload header carries the unit's own F,
// LayerId and TID.
bytes reassemble_h265(const std::vector<udp_event>& packets) {
  bytes nal;
  for (size_t i = 0; i < packets.size(); ++i) {
    rtp_view v = view(packets[i]);
    // The type sits in bits 1 to 6 of the first payload byte, and 49 marks a fragmentation unit.
    if (((v.payload[0] >> 1) & 0x3F) != 49) {
      EXPECT_EQ(packets.size(), 1u);
      return v.payload;
    }
    uint8_t fu = v.payload[2];
    EXPECT_EQ((fu & 0x80) != 0, i == 0);
    EXPECT_EQ((fu & 0x40) != 0, i + 1 == packets.size());
    if (i == 0) {
      // The first header byte keeps F and the LayerId high bit (0x81) from the payload header and
      // takes the FU header's type shifted left one. The second byte is copied as it stands, and
      // data starts after the three-byte prefix.
      nal.push_back(uint8_t((v.payload[0] & 0x81) | ((fu & 0x3F) << 1)));
      nal.push_back(v.payload[1]);
    }
    nal.insert(nal.end(), v.payload.begin() + 3, v.payload.end());
  }
  return nal;
}

bytes reassemble_vp8(const std::vector<udp_event>& packets) {
  bytes frame;
  for (size_t i = 0; i < packets.size(); ++i) {
    rtp_view v = view(packets[i]);
    // The one-byte descriptor has 0x10 set only on the first packet; the rest of each payload is
    // frame data.
    EXPECT_EQ((v.payload[0] & 0x10) != 0, i == 0);
    frame.insert(frame.end(), v.payload.begin() + 1, v.payload.end());
  }
  return frame;
}

void expect_run(const std::vector<udp_event>& packets, uint16_t first_seq, bool marker_on_last,
                const RtpSendContext& context) {
  for (size_t i = 0; i < packets.size(); ++i) {
    rtp_view v = view(packets[i]);
    // Sequence numbers rise by one per packet, wrapping through the uint16_t cast.
    EXPECT_EQ(v.seq, uint16_t(first_seq + i));
    EXPECT_EQ(v.marker, marker_on_last && i + 1 == packets.size()) << i;
    EXPECT_EQ(v.payload_type, 96);
    EXPECT_EQ(v.timestamp, context.timestamp);
    EXPECT_EQ(v.ssrc, context.ssrc);
  }
}

TEST(RtpSingle, AacLimitAndAuHeader) {
  // 1484 frame bytes plus the 12-byte header and four AU-header bytes give exactly 1500.
  bytes frame = random_bytes(1484, 1);
  RtpSendContext context = context_for(frame);
  context.single_seq = 4242;
  udp_event packet;
  ASSERT_EQ(rtp_pack_aac(context, packet), 0);
  ASSERT_EQ(packet.length, 1500);
  rtp_view v = view(packet);
  EXPECT_TRUE(v.marker);
  EXPECT_EQ(v.seq, 4242);
  EXPECT_EQ(v.payload_type, 96);
  EXPECT_EQ(v.timestamp, 0xA1B2C3D4u);
  EXPECT_EQ(v.ssrc, 0x11223344u);
  // AU-headers-length 16 bits, then a 13-bit size and a 3-bit index.
  ASSERT_EQ(v.payload[0], 0x00);
  ASSERT_EQ(v.payload[1], 0x10);
  // The 13-bit size spans byte 2 and the top five bits of byte 3. 1484 is stored as 0x2E 0x60, and
  // 0x2E << 5 = 1472 plus 0x60 >> 3 = 12 gives back 1484.
  unsigned au_size = (unsigned(v.payload[2]) << 5) | (v.payload[3] >> 3);
  EXPECT_EQ(au_size, 1484u);
  EXPECT_EQ(v.payload[3] & 0x07, 0);
  EXPECT_EQ(bytes(v.payload.begin() + 4, v.payload.end()), frame);
  EXPECT_EQ(context.single_seq, 4242);  // the builder does not advance it

  bytes longer = random_bytes(1485, 2);
  RtpSendContext too_long = context_for(longer);
  udp_event untouched;
  // One byte more is refused, and the output record keeps length 0.
  EXPECT_EQ(rtp_pack_aac(too_long, untouched), -1);
  EXPECT_EQ(untouched.length, 0);
}

TEST(RtpSingle, AacKnownBytes) {
  bytes frame = {0x21, 0x10, 0x05};
  RtpSendContext context = context_for(frame);
  context.payload_type = 97;
  context.single_seq = 0x0102;
  context.timestamp = 0x03040506;
  context.ssrc = 0x0708090A;
  udp_event packet;
  ASSERT_EQ(rtp_pack_aac(context, packet), 0);
  // 0xE1 is the marker bit over payload type 97. 0x00 0x10 is a 16-bit AU-header length, and 0x00
  // 0x18 is size 3 (3 << 3) with index 0.
  const bytes expected = {0x80, 0xE1, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                          0x00, 0x10, 0x00, 0x18, 0x21, 0x10, 0x05};
  EXPECT_EQ(bytes(packet.data, packet.data + packet.length), expected);
}

TEST(RtpSingle, WholeFrameLimit) {
  // 1488 is 1500 minus the 12-byte header, the largest frame rtp_pack_single takes; 1489 below is
  // refused.
  for (size_t size : {size_t(1), size_t(160), size_t(1488)}) {
    bytes frame = random_bytes(size, uint32_t(size));
    RtpSendContext context = context_for(frame);
    context.single_seq = 7;
    udp_event packet;
    ASSERT_EQ(rtp_pack_single(context, packet), 0) << size;
    EXPECT_EQ(packet.length, size + 12);
    rtp_view v = view(packet);
    // Unlike the AAC packet, a whole-frame packet leaves the marker clear.
    EXPECT_FALSE(v.marker);
    EXPECT_EQ(v.seq, 7);
    EXPECT_EQ(v.payload, frame);
  }
  bytes frame = random_bytes(1489, 3);
  RtpSendContext context = context_for(frame);
  udp_event packet;
  EXPECT_EQ(rtp_pack_single(context, packet), -1);
  EXPECT_EQ(packet.length, 0);
}

TEST(RtpSingle, MissingFrameIsRefused) {
  RtpSendContext context;
  context.frame_length = 100;  // no data behind it
  udp_event packet;
  // A length with no data pointer is refused by both builders.
  EXPECT_EQ(rtp_pack_single(context, packet), -1);
  EXPECT_EQ(rtp_pack_aac(context, packet), -1);
  EXPECT_EQ(packet.length, 0);
}

TEST(RtpSingle, StapA) {
  RtpSendContext context;
  context.payload_type = 96;
  context.fragment_seq = 300;
  context.single_seq = 5;
  context.param_sets.sps = std::string("\x67\x42\x00\x1f", 4);
  context.param_sets.pps = std::string("\x68\xce\x3c\x80", 4);
  udp_event packet;
  ASSERT_EQ(rtp_pack_stap_a(context, packet), 0);
  // The packet holds 12 header bytes and the 0x78 STAP-A byte, then a 2-byte size and 4 bytes each
  // for SPS and PPS.
  ASSERT_EQ(packet.length, 13 + 6 + 6);
  rtp_view v = view(packet);
  EXPECT_FALSE(v.marker);
  // STAP-A packets are numbered from fragment_seq, not single_seq.
  EXPECT_EQ(v.seq, 300);
  const bytes expected = {0x78, 0, 4, 0x67, 0x42, 0x00, 0x1f, 0, 4, 0x68, 0xce, 0x3c, 0x80};
  EXPECT_EQ(v.payload, expected);

  context.param_sets.vps = std::string("\x06\x05", 2);
  ASSERT_EQ(rtp_pack_stap_a(context, packet), 0);
  // A VPS adds its 2-byte size and 2 bytes, placed after the PPS at the end of the packet.
  EXPECT_EQ(packet.length, 13 + 6 + 6 + 4);
  EXPECT_EQ(packet.data[packet.length - 4], 0);
  EXPECT_EQ(packet.data[packet.length - 3], 2);

  // Three sets adding up past 1500 bytes: refused before anything is written.
  context.param_sets.sps.assign(700, 'a');
  context.param_sets.pps.assign(700, 'b');
  context.param_sets.vps.assign(100, 'c');
  udp_event fresh;
  // A byte set in advance lets the check see that the refused call wrote nothing.
  fresh.data[0] = 0x55;
  EXPECT_EQ(rtp_pack_stap_a(context, fresh), -1);
  EXPECT_EQ(fresh.length, 0);
  EXPECT_EQ(fresh.data[0], 0x55);
}

// The budget 1460 is what a 1500-byte MTU gives the RTSP delivery.
TEST(RtpFuA, BoundariesAtTheBudget) {
  // The budget counts the whole packet, including the 12-byte header. A unit of up to 1448 bytes
  // goes whole, and each FU-A fragment carries 1446 data bytes after the header and two FU bytes.
  const int size = 1460;
  struct row {
    size_t length;
    int packets;
    std::vector<uint8_t> fu_headers;  // empty: single NAL unit packet
  };
  const row rows[] = {
      {1, 1, {}},
      {size_t(size - 12), 1, {}},
      // One byte over the whole-unit budget: two fragments, never one FU
      // packet with both S and E.
      {size_t(size - 11), 2, {0x85, 0x45}},
      {size_t(size - 1), 2, {0x85, 0x45}},
      {size_t(size), 2, {0x85, 0x45}},
      {size_t(3 * (size - 14) + 1), 3, {0x85, 0x05, 0x45}},
      {size_t(3 * (size - 14) + 2), 4, {0x85, 0x05, 0x05, 0x45}},
  };
  // The unit's own header byte is not sent as data, so length L leaves L - 1 bytes to split. 3 *
  // 1446 + 1 gives exactly three full fragments, and one byte more needs a fourth.
  for (const row& r : rows) {
    bytes nal = random_bytes(r.length, uint32_t(r.length));
    nal[0] = 0x65;  // NRI 3, IDR
    RtpSendContext context = context_for(nal);
    std::vector<udp_event> packets(8);
    // Eight records give room for the most fragments any row needs.
    int n = rtp_pack_fu_a(context, packets, size);
    ASSERT_EQ(n, r.packets) << r.length;
    // rtp_count_fu_a predicts the same count without building packets.
    ASSERT_EQ(rtp_count_fu_a(context, size), n);
    packets.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
      EXPECT_LE(packets[i].length, size);
      // Every packet here carries sequence 0; rising numbers are checked through RTMP_RTP further
      // down.
      EXPECT_EQ(view(packets[i]).seq, 0);
      if (r.fu_headers.empty()) {
        EXPECT_EQ(packets[i].length, r.length + 12);
        EXPECT_TRUE(view(packets[i]).marker);
      } else {
        // The FU indicator keeps the unit's NRI (0x60 from 0x65) with type 28, giving 0x7C.
        EXPECT_EQ(packets[i].data[12], 0x60 | 28);
        EXPECT_EQ(packets[i].data[13], r.fu_headers[size_t(i)]) << r.length << " #" << i;
      }
    }
    EXPECT_EQ(reassemble_h264(packets), nal) << r.length;
  }
}

TEST(RtpFuA, RefusesWhatCannotBeSent) {
  bytes nal = random_bytes(100, 9);
  RtpSendContext context = context_for(nal);
  std::vector<udp_event> packets(1);
  EXPECT_EQ(rtp_pack_fu_a(context, packets, 40), -1);  // needs 3 records, has 1
  RtpSendContext empty;
  EXPECT_EQ(rtp_pack_fu_a(empty, packets, 1460), -1);
  EXPECT_EQ(rtp_pack_h265_fu(empty, packets, 1460), -1);
  // Budgets too small to carry a fragment, negative or zero.
  for (int size : {-5, 0, 1, 2}) EXPECT_EQ(rtp_pack_fu_a(context, packets, size), -1) << size;
  // The largest refused budget in each list equals that builder's prefix: 2 for FU-A's two bytes,
  // 3 for the H.265 FU's three, and 1 for VP8's one descriptor byte.
  for (int size : {-5, 0, 1, 2, 3}) EXPECT_EQ(rtp_pack_h265_fu(context, packets, size), -1) << size;
  for (int size : {-5, 0, 1}) EXPECT_EQ(rtp_pack_vp8_frags(context, packets, size), -1) << size;
}

TEST(RtpH265, FuHeaderAndBoundaries) {
  // Each H.265 fragment carries 1460 - 15 = 1445 data bytes after the header, the two-byte payload
  // header and the FU header. The unit's two header bytes are not sent as data, so 5000 bytes
  // leave 4998 and need four fragments.
  const int size = 1460;
  struct row {
    size_t length;
    int packets;
  };
  for (const row& r : {row{size_t(size - 12), 1}, row{size_t(size - 11), 2}, row{size_t(size - 1), 2},
                       row{size_t(size), 2}, row{size_t(5000), 4}}) {
    bytes nal = random_bytes(r.length, uint32_t(r.length) + 7);
    nal[0] = 0x26;  // IDR_W_RADL, layer 0
    nal[1] = 0x01;  // TID 1
    RtpSendContext context = context_for(nal);
    context.marker_on_last = 1;
    std::vector<udp_event> packets(8);
    int n = rtp_pack_h265_fu(context, packets, size);
    ASSERT_EQ(n, r.packets) << r.length;
    packets.resize(size_t(n));
    if (r.length > size_t(size - 12)) {
      // The FU header is the third payload byte, at offset 14. S is on the first packet and E on
      // the last, with type 19 from 0x26 >> 1.
      EXPECT_EQ(packets[0].data[14] & 0x80, 0x80);
      EXPECT_EQ(packets[size_t(n) - 1].data[14] & 0x40, 0x40);
      EXPECT_EQ(packets[0].data[14] & 0x3F, 19);
      for (auto& p : packets) EXPECT_LE(p.length, size);
    }
    EXPECT_EQ(reassemble_h265(packets), nal) << r.length;
  }
  // The payload header keeps the NAL unit's own F, LayerId and TID.
  bytes nal = random_bytes(3000, 11);
  nal[0] = 0x03;  // TRAIL_R with a layer bit set
  nal[1] = 0xF3;
  RtpSendContext context = context_for(nal);
  std::vector<udp_event> packets(4);
  // 2998 data bytes need three fragments of at most 1445.
  int n = rtp_pack_h265_fu(context, packets, size);
  ASSERT_EQ(n, 3);
  for (int i = 0; i < n; ++i) {
    // (0x03 & 0x81) | (49 << 1) = 0x63.
    EXPECT_EQ(packets[size_t(i)].data[12], 0x63);  // type 49 with the LayerId high bit
    EXPECT_EQ(packets[size_t(i)].data[13], 0xF3);
    EXPECT_EQ(packets[size_t(i)].data[14] & 0x3F, 1);
  }
}

TEST(RtpVp8, DescriptorsAcrossSeventeenFragments) {
  // Each packet carries the 12-byte header and a one-byte descriptor before its share of the
  // frame.
  const int size = 200;
  // Sixteen fragments of 199 bytes plus a last one of 50.
  bytes frame = random_bytes(16 * 199 + 50, 5);
  RtpSendContext context = context_for(frame);
  std::vector<udp_event> packets(17);
  ASSERT_EQ(rtp_pack_vp8_frags(context, packets, size), 17);
  EXPECT_EQ(packets[0].data[12], 0x10);
  // After the start bit on the first packet, the descriptor's low four bits count fragments modulo
  // 16: 1 on the second, 15 on the sixteenth, and 0 again on the seventeenth.
  EXPECT_EQ(packets[1].data[12], 0x01);
  EXPECT_EQ(packets[15].data[12], 0x0F);
  EXPECT_EQ(packets[16].data[12], 0x00);
  EXPECT_EQ(packets[16].length, 50 + 13);
  EXPECT_TRUE(view(packets[16]).marker);
  EXPECT_FALSE(view(packets[15]).marker);
  EXPECT_EQ(reassemble_vp8(packets), frame);

  bytes small = random_bytes(187, 6);
  RtpSendContext whole = context_for(small);
  ASSERT_EQ(rtp_pack_vp8_frags(whole, packets, size), 1);
  // 187 bytes plus 13 fill the 200-byte budget exactly in one packet, which carries both the start
  // bit and the marker.
  EXPECT_EQ(packets[0].length, 200);
  EXPECT_EQ(packets[0].data[12], 0x10);
  EXPECT_TRUE(view(packets[0]).marker);

  RtpSendContext empty;
  // An empty frame builds no fragments, and pack_vp8 turns that into -1 without calling the sink.
  EXPECT_EQ(rtp_pack_vp8_frags(empty, packets, size), 0);
  RTMP_RTP rtp;
  collector out;
  EXPECT_EQ(rtp.pack_vp8(empty, out.sink(), size), -1);
  EXPECT_TRUE(out.packets.empty());
}

TEST(RtmpRtp, RoundTripOverRandomSizes) {
  std::mt19937 rng(1234);
  RTMP_RTP rtp;
  for (int trial = 0; trial < 200; ++trial) {
    // Budgets from 20 to 1519 and lengths from 1 to 20000 reach the whole-unit, fragmented and
    // clamped paths.
    int size = int(rng() % 1500) + 20;
    size_t length = rng() % 20000 + 1;
    bytes frame = random_bytes(length, uint32_t(trial));
    // 0x40 sets NRI with F clear; the H.265 packetizer reads the same bytes as its two-byte
    // header.
    frame[0] = uint8_t(0x40 | (rng() % 24));  // H.264 header (F clear)
    RtpSendContext context = context_for(frame);
    context.fragment_seq = uint16_t(rng());
    context.marker_on_last = uint8_t(trial & 1);
    uint16_t first = context.fragment_seq;
    int kind = trial % 3;
    collector out;
    int result = kind == 0   ? rtp.pack_h264(context, out.sink(), size)
                 : kind == 1 ? rtp.pack_h265(context, out.sink(), size)
                             : rtp.pack_vp8(context, out.sink(), size);
    // A unit under three bytes that does not fit whole cannot be split by the H.265 packetizer, so
    // -1 is expected.
    if (kind == 1 && length < 3 && length + 12 > size_t(size)) {
      EXPECT_EQ(result, -1);
      continue;
    }
    ASSERT_EQ(result, 0) << trial;
    ASSERT_FALSE(out.packets.empty());
    // fragment_seq advances by the number of packets sent.
    EXPECT_EQ(context.fragment_seq, uint16_t(first + out.packets.size()));
    expect_run(out.packets, first, context.marker_on_last, context);
    for (const auto& p : out.packets) {
      // Packets never exceed the clamped budget plus the header, nor the record capacity.
      EXPECT_LE(p.length, std::min(size, rtp_max_fragment_budget) + 12);
      EXPECT_LE(p.length, udp_event::capacity);
    }
    if (kind == 0) {
      EXPECT_EQ(reassemble_h264(out.packets), frame) << trial;
    }
    if (kind == 2) {
      EXPECT_EQ(reassemble_vp8(out.packets), frame) << trial;
    }
    if (kind == 1) {
      // The FU payload header carries F, LayerId and TID: the receiver
      // rebuilds the unit's header exactly.
      EXPECT_EQ(reassemble_h265(out.packets), frame) << trial;
    }
  }
  // After use, the object's packet array holds at least one record.
  EXPECT_GE(rtp.capacity(), 1);
}

TEST(RtmpRtp, SendPacketsOverwritesMarkerAndWrapsSequence) {
  bytes nal = random_bytes(100, 21);
  RtpSendContext context = context_for(nal);
  RTMP_RTP rtp;
  collector out;
  context.marker_on_last = 0;
  // A 100-byte unit fits one packet.
  ASSERT_EQ(rtp.pack_h264(context, out.sink(), 1460), 0);
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_FALSE(view(out.packets[0]).marker);  // the builder had set it

  bytes big = random_bytes(3000, 22);
  context = context_for(big);
  context.fragment_seq = 65535;
  context.marker_on_last = 1;
  out.packets.clear();
  // 3000 bytes at this budget make three FU-A fragments. Starting at 65535, they are numbered
  // 65535, 0 and 1, leaving fragment_seq at 2.
  ASSERT_EQ(rtp.pack_h264(context, out.sink(), 1460), 0);
  ASSERT_EQ(out.packets.size(), 3u);
  EXPECT_EQ(view(out.packets[0]).seq, 65535);
  EXPECT_EQ(view(out.packets[1]).seq, 0);
  EXPECT_EQ(view(out.packets[2]).seq, 1);
  EXPECT_EQ(context.fragment_seq, 2);
  EXPECT_TRUE(view(out.packets[2]).marker);
  EXPECT_FALSE(view(out.packets[0]).marker);

  // An empty sink throws std::bad_function_call when called.
  EXPECT_THROW(rtp.send_packets(context, 1, Brennick::rtp_packet_sink()), std::bad_function_call);
  // Asking for more packets than were ever built sends only what exists.
  out.packets.clear();
  rtp.send_packets(context, 1000, out.sink());
  EXPECT_EQ(out.packets.size(), size_t(rtp.capacity()));
}

// After a failed allocation the old array is gone; a later small frame must
// get a new array rather than the freed one.
TEST(RtmpRtp, RecoversAfterFailedAllocation) {
  RTMP_RTP rtp;
  collector out;
  bytes medium = random_bytes(4000, 31);
  RtpSendContext context = context_for(medium);
  ASSERT_EQ(rtp.pack_h264(context, out.sink(), 1460), 0);
  // 4000 bytes leave 3999 after the header byte, which is three fragments of at most 1446.
  EXPECT_EQ(rtp.capacity(), 3);

  // At a 15-byte budget each fragment carries one byte: too many packets.
  bytes huge = random_bytes(size_t(rtp_max_packets_per_frame) + 10, 32);
  RtpSendContext too_many = context_for(huge);
  out.packets.clear();
  // Needing more than rtp_max_packets_per_frame packets fails before the sink is called.
  EXPECT_EQ(rtp.pack_h264(too_many, out.sink(), 15), -1);
  EXPECT_TRUE(out.packets.empty());
  // The failed frame leaves the object with no packet array.
  EXPECT_EQ(rtp.capacity(), 0);

  bytes small = random_bytes(200, 33);
  RtpSendContext again = context_for(small);
  // The next frame gets a newly allocated array.
  ASSERT_EQ(rtp.pack_h264(again, out.sink(), 1460), 0);
  ASSERT_EQ(out.packets.size(), 1u);
  EXPECT_EQ(view(out.packets[0]).payload, small);
}

// A large configured MTU must not grow packets past the datagram record.
TEST(RtmpRtp, JumboBudgetIsClamped) {
  RTMP_RTP rtp;
  collector out;
  bytes nal = random_bytes(9000, 41);
  RtpSendContext context = context_for(nal);
  // 8960 is above the record's capacity, so the budget is clamped and the unit still splits into
  // several packets.
  ASSERT_EQ(rtp.pack_h264(context, out.sink(), 8960), 0);
  ASSERT_GT(out.packets.size(), 1u);
  for (const auto& p : out.packets) EXPECT_LE(p.length, udp_event::capacity);
  EXPECT_EQ(reassemble_h264(out.packets), nal);
  out.packets.clear();
  // pack_vp8 applies the same clamp.
  ASSERT_EQ(rtp.pack_vp8(context, out.sink(), 8960), 0);
  for (const auto& p : out.packets) EXPECT_LE(p.length, udp_event::capacity);
  EXPECT_EQ(reassemble_vp8(out.packets), nal);
}

TEST(RtpAlloc, Packets) {
  // Records start with length 0 and rtp -1.
  auto packets = rtp_alloc_packets(4);
  ASSERT_TRUE(packets);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(packets[size_t(i)].length, 0);
    EXPECT_EQ(packets[size_t(i)].rtp, -1);
  }
  // Zero, negative and over-limit counts give no array.
  EXPECT_FALSE(rtp_alloc_packets(0));
  EXPECT_FALSE(rtp_alloc_packets(-1));
  EXPECT_FALSE(rtp_alloc_packets(rtp_max_packets_per_frame + 1));
}

TEST(RtpSendContextTest, FamilyFollowsConfigurationAndCopies) {
  Brennick::net_config_values values;
  values.ipv6 = true;
  // The override is read when a context is constructed, so v6 keeps AF_INET6 after the flag is
  // switched back.
  Brennick::set_net_config_override(&values);
  RtpSendContext v6;
  values.ipv6 = false;
  RtpSendContext v4;
  Brennick::set_net_config_override(nullptr);
  EXPECT_EQ(v6.peer.ss_family, AF_INET6);
  EXPECT_EQ(v4.peer.ss_family, AF_INET);
  EXPECT_EQ(v4.single_seq, 0);
  EXPECT_EQ(v4.fragment_seq, 0);
  EXPECT_TRUE(v4.param_sets.sps.empty());

  v4.param_sets.sps = "sps";
  v4.fragment_seq = 9;
  // Copying carries over the parameter sets, counters and peer family.
  RtpSendContext copy = v4;
  EXPECT_EQ(copy.param_sets.sps, "sps");
  EXPECT_EQ(copy.fragment_seq, 9);
  EXPECT_EQ(copy.peer.ss_family, AF_INET);
}

// An access unit split at its start codes: each NAL unit is packetized on
// its own, the marker going on the last packet of the last unit.
bytes packetize_annexb(const bytes& stream, int size, std::vector<udp_event>& all) {
  std::vector<nal_unit_ref> units;
  // Splits the stream into NAL units at its start codes.
  EXPECT_TRUE(annexb_split_nalus(stream.data(), stream.size(), units));
  RTMP_RTP rtp;
  // One context serves all units, so fragment_seq keeps counting across them.
  RtpSendContext context;
  context.payload_type = 96;
  bytes rebuilt;
  for (size_t i = 0; i < units.size(); ++i) {
    context.frame_data = units[i].data;
    context.frame_length = uint32_t(units[i].size);
    // Only the last unit asks for the marker.
    context.marker_on_last = i + 1 == units.size();
    collector out;
    EXPECT_EQ(rtp.pack_h264(context, out.sink(), size), 0);
    bytes nal = reassemble_h264(out.packets);
    // Each rebuilt unit gets a four-byte start code, matching how the stream was written.
    rebuilt.insert(rebuilt.end(), {0, 0, 0, 1});
    rebuilt.insert(rebuilt.end(), nal.begin(), nal.end());
    all.insert(all.end(), out.packets.begin(), out.packets.end());
  }
  return rebuilt;
}

TEST(RtpAnnexB, AccessUnitRoundTrip) {
  bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
  bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  bytes idr = random_bytes(5000, 51);
  idr[0] = 0x65;
  for (auto& b : idr)
    if (b == 0) b = 1;  // keep start codes out of the payload
  bytes stream;
  for (const bytes* nal : {&sps, &pps, &idr}) {
    stream.insert(stream.end(), {0, 0, 0, 1});
    stream.insert(stream.end(), nal->begin(), nal->end());
  }
  std::vector<udp_event> all;
  EXPECT_EQ(packetize_annexb(stream, 1460, all), stream);
  // SPS and PPS fit one packet each. The 5000-byte IDR unit leaves 4999 data bytes, which is four
  // fragments of at most 1446.
  ASSERT_EQ(all.size(), 2u + 4u);
  for (size_t i = 0; i < all.size(); ++i) {
    // Sequence numbers start at the default 0 and continue across all three units.
    EXPECT_EQ(view(all[i]).seq, uint16_t(i));  // one context numbers the whole unit
    EXPECT_EQ(view(all[i]).marker, i + 1 == all.size()) << i;
  }
}

// A real encoder's stream survives packetizing and reassembly byte for byte.
TEST(RtpAnnexB, EncoderStreamRoundTrip) {
  char dir_template[] = "/tmp/rtp_packetizer_XXXXXX";
  // mkdtemp replaces the X characters and creates the directory.
  char* dir = mkdtemp(dir_template);
  ASSERT_NE(dir, nullptr);
  std::string path = std::string(dir) + "/clip.h264";
  std::string command =
      "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=320x240:rate=25 -t 1 "
      "-c:v libx264 -g 25 -f h264 " + path + " >/dev/null 2>&1";
  // Without ffmpeg and libx264 the clip cannot be made, so the test skips after removing whatever
  // it created.
  if (std::system(command.c_str()) != 0) {
    std::remove(path.c_str());
    rmdir(dir);
    GTEST_SKIP() << "ffmpeg with libx264 not available";
  }
  std::ifstream in(path, std::ios::binary);
  bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  rmdir(dir);
  ASSERT_GT(stream.size(), 1000u);
  // The splitter normalises start codes; compare unit by unit.
  std::vector<nal_unit_ref> units;
  ASSERT_TRUE(annexb_split_nalus(stream.data(), stream.size(), units));
  bytes normalised;
  for (const auto& u : units) {
    normalised.insert(normalised.end(), {0, 0, 0, 1});
    normalised.insert(normalised.end(), u.data, u.data + u.size);
  }
  std::vector<udp_event> all;
  EXPECT_EQ(packetize_annexb(stream, 1460, all), normalised);
  // 1472 is the 1460 budget plus the 12-byte header.
  for (const auto& p : all) EXPECT_LE(p.length, 1472);
}

}  // namespace
