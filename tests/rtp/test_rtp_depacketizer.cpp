// RTP depacketizers: RFC-shaped packets built by hand, loss and malformed
// cases, and round trips through the packetizers over randomized sizes.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rtp/rtp_depacketizer.h"
#include "rtp/rtp_packetizer.h"

using namespace Brennick;

namespace {

using bytes = std::vector<uint8_t>;

// Default RTP timestamp for packets added through frame_run. Tests compare output frame timestamps
// against it to show the header value is carried through.
constexpr uint32_t timestamp_a = 0x01020304;

// A received packet in the queue's converted form.
std::unique_ptr<udp_event> make_packet(uint16_t seq, uint32_t timestamp, const bytes& payload,
                                       const bytes& csrc_and_extension = {}, uint8_t byte0 = 0x80) {
  auto packet = std::make_unique<udp_event>();
  // Builds the 12-byte RTP header by hand: byte0 (0x80 by default; other values set the CSRC count
  // and extension bit), payload type 96, big-endian sequence and timestamp, and a fixed SSRC. The
  // CSRC/extension bytes and then the payload follow.
  bytes wire = {byte0, 96, uint8_t(seq >> 8), uint8_t(seq), uint8_t(timestamp >> 24),
                uint8_t(timestamp >> 16), uint8_t(timestamp >> 8), uint8_t(timestamp), 0, 0, 0, 7};
  wire.insert(wire.end(), csrc_and_extension.begin(), csrc_and_extension.end());
  wire.insert(wire.end(), payload.begin(), payload.end());
  // Every packet here is small, and this check reports one that would not fit the record's fixed
  // data array before the copy.
  EXPECT_LE(wire.size(), size_t(udp_event::capacity));
  std::copy(wire.begin(), wire.end(), packet->data);
  packet->length = uint16_t(wire.size());
  // Conversion rewrites the record into the received form the depacketizers read. As the
  // conversion test shows, the length then counts only payload bytes, so an empty payload leaves
  // length 0.
  EXPECT_TRUE(rtp_depack_convert_in_place(*packet));
  return packet;
}

// Keeps the packets alive while exposing them as the list of const pointers that rtp_depacketize
// takes. Both vectors are kept in arrival order.
struct frame_run {
  std::vector<std::unique_ptr<udp_event>> owned;
  std::vector<const udp_event*> packets;
  void add(std::unique_ptr<udp_event> packet) {
    // The raw pointer is taken before the move. Moving a unique_ptr leaves the object where it is,
    // so the pointer stays valid while owned holds it.
    packets.push_back(packet.get());
    owned.push_back(std::move(packet));
  }
  void add(const bytes& payload, uint32_t timestamp = timestamp_a) {
    // Sequence numbers count up from 1000 with the packet index, so packets added this way are
    // consecutive.
    add(make_packet(uint16_t(1000 + packets.size()), timestamp, payload));
  }
};

struct result {
  int code;
  std::vector<depacketized_frame_ptr> frames;
};

// A fresh context per call means no reassembly state carries over between runs. The kinds used
// below are 1 for AAC, 2 and 3 for G.711, 10 for H.264, 11 for H.265 and 12 for PS. au_bits sets
// the AAC AU-header width, and cap sets the largest unit the depacketizer will assemble.
result run(int32_t kind, const frame_run& run, int au_bits = 16, size_t cap = rtp_depack_default_max_unit) {
  rtp_depack_context context;
  context.au_header_bits = au_bits;
  context.max_unit_bytes = cap;
  result r;
  r.code = rtp_depacketize(kind, context, run.packets, r.frames);
  return r;
}

// Frame data is held as std::string, so expected bytes are turned into one for comparison.
std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

bytes random_bytes(size_t n, std::mt19937& rng) {
  bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Turns packetizer output (network order, whole length) into received form.
std::unique_ptr<udp_event> received(const udp_event& sent) {
  // The sent record is const and still in network order with its whole length, so a copy is
  // converted instead.
  auto copy = std::make_unique<udp_event>(sent);
  EXPECT_TRUE(rtp_depack_convert_in_place(*copy));
  return copy;
}

}  // namespace

// The second argument is the number of bytes after the 12-byte header, and the result is how many
// of them precede the payload, or -1. The low four bits of byte0 count 4-byte CSRCs, and 0x10 adds
// a 4-byte extension header whose last two bytes give a length in 4-byte words. Example 0x91: one
// CSRC (4), plus the extension header (4), plus one word (4) gives 12. 0x9F asks for fifteen
// CSRCs, 60 bytes, with only 4 present.
TEST(RtpDepackOffset, CsrcAndExtensionTable) {
  struct row {
    uint8_t byte0;
    bytes after_header;
    int offset;
  } rows[] = {
      {0x80, {}, 0},
      {0x81, {1, 2, 3, 4}, 4},
      {0x81, {1, 2, 3}, -1},
      {0x90, {0xBE, 0xDE, 0, 0}, 4},
      {0x90, {0xBE, 0xDE, 0, 1, 0, 0, 0, 0}, 8},
      {0x90, {0xBE, 0xDE, 0, 2, 0, 0, 0, 0}, -1},  // extension past the end
      {0x90, {0xBE, 0xDE}, -1},
      {0x91, {9, 9, 9, 9, 0x10, 0, 0, 1, 1, 2, 3, 4}, 12},
      {0x9F, {0, 0, 0, 0}, -1},
  };
  for (const row& r : rows) {
    // The 64-byte buffer leaves room for every row's bytes after the 12-byte header.
    uint8_t packet[64] = {r.byte0};
    std::copy(r.after_header.begin(), r.after_header.end(), packet + 12);
    EXPECT_EQ(rtp_depack_payload_offset(packet, r.after_header.size()), r.offset) << int(r.byte0);
  }
}

TEST(RtpDepackConvert, LengthLimitsAndHostOrder) {
  udp_event packet;
  // Eleven bytes cannot hold the fixed header, so conversion refuses and leaves the length as it
  // was.
  packet.length = 11;
  EXPECT_FALSE(rtp_depack_convert_in_place(packet));
  EXPECT_EQ(packet.length, 11);
  auto p = make_packet(0xABCD, 0xDEADBEEF, {});
  EXPECT_EQ(p->length, 0);
  EXPECT_EQ(rtp_depack_sequence(*p), 0xABCD);
  EXPECT_EQ(rtp_depack_timestamp(*p), 0xDEADBEEFu);
}

TEST(RtpDepackG711, EachPayloadIsOneRecordAfterCsrcs) {
  frame_run f;
  f.add(bytes{1, 2, 3});
  // 0x81 declares one CSRC, so its four bytes must be skipped before the payload 9, 8.
  f.add(make_packet(2, timestamp_a, {9, 8}, {0xAA, 0xBB, 0xCC, 0xDD}, 0x81));
  auto r = run(2, f);
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0]->data, text({1, 2, 3}));
  EXPECT_EQ(r.frames[1]->data, text({9, 8}));
  EXPECT_EQ(r.frames[1]->timestamp, timestamp_a);
  // Kind 3 splits the same packets into the same two frames.
  EXPECT_EQ(run(3, f).frames.size(), 2u);
}

TEST(RtpDepackAac, AuHeaderCases) {
  // Two 16-bit AU headers: sizes 2 and 1.
  frame_run two;
  // The first two bytes give the AU-headers length in bits: 0x0020 is 32, two 16-bit headers. Each
  // header holds a 13-bit size and a 3-bit index, so 0x0010 >> 3 = 2 and 0x0008 >> 3 = 1,
  // splitting A1 A2 from B1.
  two.add(bytes{0x00, 0x20, 0x00, 0x10, 0x00, 0x08, 0xA1, 0xA2, 0xB1});
  auto r = run(1, two, 16);
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0]->data, text({0xA1, 0xA2}));
  EXPECT_EQ(r.frames[1]->data, text({0xB1}));
  // Both AUs come from one packet and share its timestamp.
  EXPECT_EQ(r.frames[0]->timestamp, r.frames[1]->timestamp);

  frame_run one;
  // 0x0010 is 16 bits, one header, and 0x0018 >> 3 gives an AU of 3 bytes, the whole remainder.
  one.add(bytes{0x00, 0x10, 0x00, 0x18, 7, 7, 7});
  // 13 + 3 spells out the size and index widths that make up the 16-bit header.
  r = run(1, one, 13 + 3);
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0]->data, text({7, 7, 7}));
}

TEST(RtpDepackAac, TruncatedInputStops) {
  struct row {
    const char* name;
    bytes payload;
    int au_bits;
  } rows[] = {
      {"no AU-header size", {0x00, 0x10, 0x00, 0x08, 1}, 0},
      {"one byte", {0x00}, 16},
      {"headers past the end", {0x00, 0x40, 0x00, 0x08}, 16},
      {"AU past the end", {0x00, 0x10, 0x00, 0x20, 1, 2, 3}, 16},
      // 8-bit headers claim two AUs but the second header's bytes lie past
      // the payload: reading only its first byte would use a foreign byte.
      {"half a header", {0x00, 0x10, 0x00, 0x00, 0x00}, 8},
  };
  // In the rows, an AU-header width of 0 is refused. 0x0040 claims 64 bits, four headers, where
  // only two bytes follow. 0x0020 >> 3 claims a 4-byte AU with 3 bytes left.
  for (const row& r : rows) {
    frame_run f;
    f.add(r.payload);
    // Every row makes the whole run fail with -1.
    EXPECT_EQ(run(1, f, r.au_bits).code, -1) << r.name;
  }
}

TEST(RtpDepackAac, RoundTripWithPacketizer) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    // Sizes run from 1 to 1484, the most rtp_pack_aac accepts in one packet; the packetizer tests
    // refuse 1485.
    bytes frame = random_bytes(1 + rng() % 1484, rng);
    RtpSendContext context;
    context.frame_data = frame.data();
    context.frame_length = uint32_t(frame.size());
    context.timestamp = rng();
    udp_event sent;
    ASSERT_EQ(rtp_pack_aac(context, sent), 0);
    frame_run f;
    f.add(received(sent));
    // The packetizer writes 16-bit AU headers, so the depacketizer must be given the same width.
    auto r = run(1, f, 16);
    ASSERT_EQ(r.code, 0);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0]->data, text(frame));
    EXPECT_EQ(r.frames[0]->timestamp, context.timestamp);
  }
}

// The first packet is a single NAL unit whose type is the low five bits of its first byte, so 0x65
// gives 5. 0x78 is STAP-A, type 24: each unit follows a 16-bit big-endian size, as in 0, 3 then
// 0x67 0xAA 0xBB.
TEST(RtpDepackH264, SingleAndStapA) {
  frame_run f;
  f.add(bytes{0x65, 1, 2, 3});
  // STAP-A: SPS, PPS, a non-IDR slice, an SEI, a delimiter: every unit kept.
  f.add(bytes{0x78, 0, 3, 0x67, 0xAA, 0xBB, 0, 2, 0x68, 0xCC, 0, 2, 0x41, 0xDD, 0, 2, 0x06, 0x05, 0, 2, 0x09,
              0xF0});
  f.add(bytes{0x7C});  // 25 (STAP-B) ignored
  auto r = run(10, f);
  ASSERT_EQ(r.code, 0);
  // One single unit plus five aggregated ones; the trailing one-byte packet adds nothing.
  ASSERT_EQ(r.frames.size(), 6u);
  EXPECT_EQ(r.frames[0]->type, 5);
  EXPECT_EQ(r.frames[1]->type, 7);
  EXPECT_EQ(r.frames[1]->data, text({0x67, 0xAA, 0xBB}));
  EXPECT_EQ(r.frames[2]->type, 8);
  EXPECT_EQ(r.frames[3]->type, 1);
  EXPECT_EQ(r.frames[3]->data, text({0x41, 0xDD}));
  EXPECT_EQ(r.frames[4]->type, 6);
  EXPECT_EQ(r.frames[5]->type, 9);
}

TEST(RtpDepackH264, MalformedStapAKeepsEarlierUnits) {
  frame_run f;
  // Size 2 gives 0x67 1. The next size, 9, runs past the payload, so parsing of this packet stops
  // there.
  f.add(bytes{0x78, 0, 2, 0x67, 1, 0, 9, 0x68, 1});  // second size runs past
  f.add(bytes{0x78, 0, 0, 0, 2, 0x68, 2, 0});          // empty unit, then a stray byte
  // Malformed aggregation packets still yield code 0. Only units parsed before the bad size
  // survive, and a zero-size unit yields no frame.
  auto r = run(10, f);
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0]->data, text({0x67, 1}));
  EXPECT_EQ(r.frames[1]->data, text({0x68, 2}));
}

TEST(RtpDepackH264, FuALossAndRestartCases) {
  // The indicator's F and NRI bits (0xE0) become the rebuilt header, with the type taken from the
  // FU header. S is 0x80 and E is 0x40, so 0x85 starts and 0x45 ends a type-5 unit rebuilt as 0x60
  // | 5 = 0x65, followed by the fragment bytes.
  const uint8_t fu_indicator = 0x7C;  // NRI 3, type 28
  struct row {
    const char* name;
    std::vector<bytes> packets;
    std::vector<std::string> units;
  } rows[] = {
      {"start middle end", {{fu_indicator, 0x85, 1}, {fu_indicator, 0x05, 2}, {fu_indicator, 0x45, 3}},
       {text({0x65, 1, 2, 3})}},
      {"start and end together", {{fu_indicator, 0xC5, 9}}, {text({0x65, 9})}},
      {"missing start is skipped", {{fu_indicator, 0x05, 2}, {fu_indicator, 0x45, 3}}, {}},
      {"restart drops the first", {{fu_indicator, 0x85, 1}, {fu_indicator, 0x81, 7}, {fu_indicator, 0x41, 8}},
       {text({0x61, 7, 8})}},
      {"unfinished at frame end", {{0x65, 5}, {fu_indicator, 0x85, 1}}, {text({0x65, 5})}},
      {"FU without header byte", {{fu_indicator}, {}, {0x41, 4}}, {text({0x41, 4})}},
  };
  // A new start (0x81) drops the partial unit and rebuilds 0x61. A start left open when the
  // packets run out is dropped. An FU with no FU-header byte, and an empty packet, yield nothing.
  for (const row& r : rows) {
    frame_run f;
    for (const bytes& p : r.packets) f.add(p);
    auto out = run(10, f);
    // Loss and restarts are not errors; every row returns 0.
    EXPECT_EQ(out.code, 0) << r.name;
    ASSERT_EQ(out.frames.size(), r.units.size()) << r.name;
    for (size_t i = 0; i < r.units.size(); ++i) {
      EXPECT_EQ(out.frames[i]->data, r.units[i]) << r.name;
      EXPECT_EQ(out.frames[i]->type, uint8_t(r.units[i][0]) & 0x1F) << r.name;
    }
  }
}

TEST(RtpDepackH264, ReassemblyIsBounded) {
  frame_run f;
  // The rebuilt unit is one header byte plus 4 plus 4 data bytes, nine in all.
  f.add(bytes{0x7C, 0x85, 1, 2, 3, 4});
  f.add(bytes{0x7C, 0x45, 5, 6, 7, 8});
  // A cap of 8 drops the 9-byte unit while 9 keeps it, so the cap counts the rebuilt header byte
  // too.
  EXPECT_TRUE(run(10, f, 16, 8).frames.empty());
  EXPECT_EQ(run(10, f, 16, 9).frames.size(), 1u);
}

TEST(RtpDepackH264, InvalidOffsetStopsKeepingEarlierRecords) {
  frame_run f;
  f.add(bytes{0x41, 1});
  // The extension header claims 5 words, 20 bytes, with none present, so the payload offset is
  // invalid.
  f.add(make_packet(1, timestamp_a, {}, {0xBE, 0xDE, 0, 5}, 0x90));
  f.add(bytes{0x41, 2});
  auto r = run(10, f);
  // The bad packet makes the run return -1. The unit before it is kept, and the packet after it is
  // never read.
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.frames.size(), 1u);
}

TEST(RtpDepackH264, NoRecordStops) {
  frame_run f;
  f.add(bytes{0x41, 1});
  rtp_depack_context context;
  // A factory that returns no record stops depacketizing with -1.
  context.new_frame = [] { return depacketized_frame_ptr(); };
  std::vector<depacketized_frame_ptr> frames;
  EXPECT_EQ(rtp_depack_h264(context, f.packets, frames), -1);
  // Kind 99 through the dispatcher returns -1 as well.
  EXPECT_EQ(rtp_depacketize(99, context, f.packets, frames), -1);
}

TEST(RtpDepackH264, RoundTripWithPacketizerOverRandomSizes) {
  std::mt19937 rng(11);
  RTMP_RTP builder;
  for (int round = 0; round < 60; ++round) {
    int budget = 200 + int(rng() % 1300);
    bytes nal = random_bytes(1 + rng() % 6000, rng);
    // The NRI bits are kept, the F bit cleared and the type forced to 5 or 1, so the expected type
    // is known.
    nal[0] = uint8_t((nal[0] & 0x60) | (round % 2 ? 5 : 1));
    RtpSendContext context;
    context.frame_data = nal.data();
    context.frame_length = uint32_t(nal.size());
    context.timestamp = rng();
    // Starting at 65530 makes sequence numbers wrap past 65535 during fragmented rounds.
    context.fragment_seq = uint16_t(65530 + round);
    frame_run f;
    // The sink converts each packet as it is produced; returning 0 lets packing continue.
    ASSERT_EQ(builder.pack_h264(context, [&](const udp_event& e) {
      f.add(received(e));
      return 0;
    }, budget), 0);
    auto r = run(10, f);
    ASSERT_EQ(r.code, 0);
    // However the budget split the unit, it must come back as exactly one frame.
    ASSERT_EQ(r.frames.size(), 1u) << nal.size() << " at " << budget;
    EXPECT_EQ(r.frames[0]->data, text(nal));
    EXPECT_EQ(r.frames[0]->type, nal[0] & 0x1F);
    EXPECT_EQ(r.frames[0]->timestamp, context.timestamp);
  }
}

TEST(RtpDepackH264, StapARoundTrip) {
  RtpSendContext context;
  context.param_sets.sps = std::string("\x67\x42\x00\x1f", 4);
  context.param_sets.pps = std::string("\x68\xce\x3c\x80", 4);
  udp_event sent;
  ASSERT_EQ(rtp_pack_stap_a(context, sent), 0);
  frame_run f;
  f.add(received(sent));
  auto r = run(10, f);
  // The parameter sets come back as two units, in SPS then PPS order.
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0]->data, context.param_sets.sps);
  EXPECT_EQ(r.frames[1]->data, context.param_sets.pps);
}

TEST(RtpDepackH265, FuHeaderReconstruction) {
  frame_run f;
  // 0x62 0x01 is an FU payload header, type (0x62 >> 1) & 0x3F = 49. FU header 0x93 is S (0x80)
  // with type 0x13 = 19, and 0x53 is E (0x40) with the same type. The unit header is rebuilt from
  // the payload header's F and layer bit (0x62 & 0x81 = 0) combined with 19 << 1, giving 0x26,
  // followed by 0x01.
  f.add(bytes{0x62, 0x01, 0x93, 0xAA});
  f.add(bytes{0x62, 0x01, 0x53, 0xBB});
  auto r = run(11, f);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0]->type, 19);
  EXPECT_EQ(r.frames[0]->data, text({0x26, 0x01, 0xAA, 0xBB}));
}

TEST(RtpDepackH265, AggregationUnpackedSinglesKeptLossDropped) {
  frame_run f;
  // AP (48): VPS, SPS, PPS and a slice, every unit kept.
  f.add(bytes{0x60, 0x01, 0, 3, 0x40, 0x01, 0xA1, 0, 3, 0x42, 0x01, 0xA2, 0, 2, 0x44, 0x01, 0, 3, 0x02, 0x01,
              0xA3});
  f.add(bytes{0x60, 0x01, 0, 2, 0x4E, 0x01, 0, 9, 0x40});  // SEI, then a size past the end
  f.add(bytes{0x64, 0x01, 1});                             // PACI (50): ignored
  f.add(bytes{0x40, 0x01, 0x0C});                          // VPS single
  f.add(bytes{0x62, 0x01, 0x13, 0xCC});                    // middle without start
  f.add(bytes{0x62, 0x01});                                // FU without header
  f.add(bytes{0x62, 0x01, 0x93, 0xDD});                    // start, never ended
  auto r = run(11, f);
  ASSERT_EQ(r.code, 0);
  // Four units come from the first AP, the SEI from the second, and the single VPS. The middle
  // fragment, the headerless FU and the unended start complete no unit.
  ASSERT_EQ(r.frames.size(), 6u);
  // Types are (first byte >> 1) & 0x3F, so 0x40, 0x42, 0x44, 0x02, 0x4E and 0x40 give 32, 33, 34,
  // 1, 39 and 32.
  const uint8_t types[] = {32, 33, 34, 1, 39, 32};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(r.frames[i]->type, types[i]) << i;
  EXPECT_EQ(r.frames[0]->data, text({0x40, 0x01, 0xA1}));
  EXPECT_EQ(r.frames[3]->data, text({0x02, 0x01, 0xA3}));
}

TEST(RtpDepackH265, RoundTripWithPacketizerOverRandomSizes) {
  std::mt19937 rng(13);
  RTMP_RTP builder;
  for (int round = 0; round < 60; ++round) {
    int budget = 200 + int(rng() % 1300);
    bytes nal = random_bytes(3 + rng() % 6000, rng);
    // The type goes in bits 1 to 6 of the first byte and 0x01 sets TID 1. Sizes start at 3 because
    // the H.265 packetizer refuses shorter units it would have to fragment.
    nal[0] = uint8_t((round % 2 ? 19 : 1) << 1);
    nal[1] = 0x01;
    RtpSendContext context;
    context.frame_data = nal.data();
    context.frame_length = uint32_t(nal.size());
    context.timestamp = rng();
    frame_run f;
    ASSERT_EQ(builder.pack_h265(context, [&](const udp_event& e) {
      f.add(received(e));
      return 0;
    }, budget), 0);
    auto r = run(11, f);
    ASSERT_EQ(r.frames.size(), 1u) << nal.size() << " at " << budget;
    EXPECT_EQ(r.frames[0]->data, text(nal));
    EXPECT_EQ(r.frames[0]->type, round % 2 ? 19 : 1);
  }
}

namespace {

bytes pack_header(uint8_t stuffing = 0) {
  // A 14-byte pack header starts with 00 00 01 BA. The low three bits of its last byte count the
  // 0xFF stuffing bytes that follow.
  bytes b = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, uint8_t(0xF8 | stuffing)};
  b.insert(b.end(), stuffing, 0xFF);
  return b;
}

bytes pes(uint8_t id, const bytes& payload, uint8_t header_data = 0) {
  // The PES length counts everything after the length field: two flag bytes, the header-data
  // length byte, the header data and the payload. Header data 5 with an 11-byte payload gives 19.
  size_t length = 3 + header_data + payload.size();
  bytes b = {0, 0, 1, id, uint8_t(length >> 8), uint8_t(length), 0x80, 0x80, header_data};
  b.insert(b.end(), header_data, 0x21);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

bytes system_unit(uint8_t id, size_t body) {
  // A bare unit of start code, id and 16-bit body length. It is used here for the system header
  // (0xBB) and stream map (0xBC), which the depacketizer must step over.
  bytes b = {0, 0, 1, id, uint8_t(body >> 8), uint8_t(body)};
  b.insert(b.end(), body, 0xE1);
  return b;
}

bytes join(std::initializer_list<bytes> parts) {
  bytes all;
  for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

TEST(RtpDepackPs, SystemHeaderMapAndTwoVideoPes) {
  // The first PES carries 0x67 1 2 after a four-byte start code, then 0x68 after a three-byte one.
  // The second PES begins with 3, continuing that unit, before 0x65 9 9.
  bytes pack = join({pack_header(2), system_unit(0xBB, 6), system_unit(0xBC, 10),
                     pes(0xE0, {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68}, 5),
                     pes(0xE0, {3, 0, 0, 1, 0x65, 9, 9})});
  // Split across three packets at arbitrary points.
  frame_run f;
  // Cuts at bytes 7 and 40 split the pack header and the first PES across packets, so the pack
  // must be gathered before parsing.
  f.add(bytes(pack.begin(), pack.begin() + 7));
  f.add(bytes(pack.begin() + 7, pack.begin() + 40));
  f.add(bytes(pack.begin() + 40, pack.end()));
  auto r = run(12, f);
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[0]->type, 7);
  EXPECT_EQ(r.frames[0]->data, text({0x67, 1, 2}));
  EXPECT_EQ(r.frames[1]->data, text({0x68, 3}));  // the second PES continues the unit
  EXPECT_EQ(r.frames[2]->type, 5);
  // PS units take the RTP timestamp of the packets they arrived in.
  EXPECT_EQ(r.frames[2]->timestamp, timestamp_a);
}

TEST(RtpDepackPs, PacksThatYieldNothingOrPart) {
  bytes video = pes(0xE0, {0, 0, 0, 1, 0x41, 7});
  struct row {
    const char* name;
    bytes pack;
    size_t units;
  } rows[] = {
      // Audio, private and padding PES packets are stepped over by length.
      {"audio first", join({pack_header(), pes(0xC0, {1, 2, 3}), video}), 1},
      {"video then audio", join({pack_header(), video, pes(0xC0, {1, 2, 3})}), 1},
      {"private stream", join({pack_header(), pes(0xBD, {1}), video}), 1},
      {"padding and second audio stream", join({pack_header(), pes(0xBE, {0xFF, 0xFF}), pes(0xC1, {9}), video}),
       1},
      {"audio PES past the pack", join({pack_header(), video, bytes{0, 0, 1, 0xC0, 0, 9, 1}}), 1},
      {"unknown id", join({pack_header(), pes(0xE5, {1}), video}), 0},
      {"PES past the pack", join({pack_header(), bytes(video.begin(), video.end() - 1)}), 0},
      {"PES length below header", join({pack_header(), bytes{0, 0, 1, 0xE0, 0, 2, 0x80, 0x80, 5, 0}}), 0},
      {"short pack", bytes{0, 0, 1, 0xBA, 0x44}, 0},
      {"stuffing past the pack", bytes{0, 0, 1, 0xBA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}, 0},
      {"system header alone", join({pack_header(), system_unit(0xBB, 4)}), 0},
  };
  // An unknown stream id ends parsing before the video that follows. Truncated or too-short PES
  // packets, a pack too short for its header, stuffing past the end and a lone system header give
  // nothing. An audio PES running past the end still leaves the earlier video unit.
  for (const row& r : rows) {
    frame_run f;
    f.add(r.pack);
    auto out = run(12, f);
    // Malformed PS data never turns into an error code.
    EXPECT_EQ(out.code, 0) << r.name;
    EXPECT_EQ(out.frames.size(), r.units) << r.name;
  }
}

TEST(RtpDepackPs, TwoPacksInOneFrameAndLeadingGarbage) {
  bytes first = join({pack_header(), pes(0xE0, {0, 0, 1, 0x67, 1})});
  bytes second = join({pack_header(), pes(0xE0, {0, 0, 1, 0x68, 2})});
  frame_run f;
  // Each packet starts its own pack, and both packs' units come out of the one run.
  f.add(first);
  f.add(second);
  auto r = run(12, f);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0]->type, 7);
  EXPECT_EQ(r.frames[1]->type, 8);

  frame_run tail_only;
  // Bytes with no pack start code before them yield no unit.
  tail_only.add(bytes{1, 2, 3, 4, 5});
  EXPECT_TRUE(run(12, tail_only).frames.empty());
}

TEST(RtpDepackPs, PackGrowthIsBounded) {
  bytes pack = join({pack_header(), pes(0xE0, {0, 0, 1, 0x67, 1})});
  frame_run f;
  f.add(pack);
  f.add(bytes(40, 0xEE));  // continuation that pushes the pack past the cap
  f.add(pack);             // a new pack starts clean
  // The cap is ten bytes more than one pack, so the first pack plus 40 extra bytes exceeds it.
  // Only one unit in total comes out of the two identical packs.
  auto r = run(12, f, 16, pack.size() + 10);
  ASSERT_EQ(r.frames.size(), 1u);
}
