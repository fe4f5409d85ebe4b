// RTCP checks against hand-built packets, and the writers' bytes read back
// through the checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "rtp/rtcp_packets.h"

namespace {

using bytes = std::vector<uint8_t>;

int run_check(int type, const bytes& packet) {
  // An empty packet is passed as nullptr with size 0, and each check must reject it with -1.
  const uint8_t* p = packet.empty() ? nullptr : packet.data();
  switch (type) {
    case rtcp_rr: return rtcp_parse_rr(p, packet.size());
    case rtcp_sdes: return rtcp_parse_sdes(p, packet.size());
    case rtcp_bye: return rtcp_parse_bye(p, packet.size());
    case rtcp_app: return rtcp_parse_app(p, packet.size());
    case rtcp_rtpfb: return rtcp_parse_rtpfb(p, packet.size());
    case rtcp_xr: return rtcp_parse_xr(p, packet.size());
    case rtcp_psfb: {
      int format = 0;
      uint32_t ssrcs[2] = {};
      return rtcp_parse_psfb(p, packet.size(), format, ssrcs);
    }
  }
  // -2 marks a type with no check, which keeps it apart from a rejected packet (-1).
  return -2;
}

struct check_case {
  const char* name;
  int type;
  bytes packet;
  int expected;
};

bytes zeros(size_t n) { return bytes(n, 0); }

// The length word stays zero, so these cases show that the checks judge a packet by the size
// passed in and by the count in the first byte; 0x80 is version 2 with count 0.
bytes with_head(uint8_t first, uint8_t type, size_t total) {
  bytes p = zeros(total);
  p[0] = first;
  p[1] = type;
  return p;
}

TEST(RtcpChecks, Table) {
  // An RR needs 8 bytes plus 24 per block: one block is 32, so 31 fails. Two blocks are 56, and 60
  // accepts a 4-byte extension.
  const check_case cases[] = {
      // receiver reports
      {"rr empty", rtcp_rr, with_head(0x80, 201, 8), 0},
      {"rr one block", rtcp_rr, with_head(0x81, 201, 32), 0},
      {"rr one block short", rtcp_rr, with_head(0x81, 201, 31), -1},
      {"rr two blocks + extension", rtcp_rr, with_head(0x82, 201, 60), 0},
      {"rr too short", rtcp_rr, with_head(0x80, 201, 7), -1},
      {"rr nothing", rtcp_rr, {}, -1},
      // SDES: one CNAME chunk, END, zero padding
      {"sdes cname", rtcp_sdes, {0x81, 202, 0, 3, 1, 2, 3, 4, 1, 3, 'a', 'b', 'c', 0, 0, 0}, 0},
      {"sdes non-zero padding", rtcp_sdes, {0x81, 202, 0, 3, 1, 2, 3, 4, 1, 3, 'a', 'b', 'c', 0, 0, 7}, -1},
      {"sdes item ends packet", rtcp_sdes, {0x81, 202, 0, 2, 1, 2, 3, 4, 1, 2, 'a', 'b'}, 0},
      {"sdes item overruns", rtcp_sdes, {0x81, 202, 0, 2, 1, 2, 3, 4, 1, 9, 'a', 'b'}, -1},
      {"sdes item length missing", rtcp_sdes, {0x81, 202, 0, 1, 1, 2, 3, 4, 1}, -1},
      {"sdes chunk ssrc missing", rtcp_sdes, {0x81, 202, 0, 1, 1, 2}, -1},
      {"sdes chunk without item", rtcp_sdes, {0x81, 202, 0, 1, 1, 2, 3, 4}, -1},
      {"sdes two items", rtcp_sdes,
       {0x81, 202, 0, 4, 1, 2, 3, 4, 1, 2, 'a', 'b', 2, 2, 'c', 'd', 0, 0, 0, 0}, 0},
      {"sdes two chunks", rtcp_sdes,
       {0x82, 202, 0, 6, 1, 2, 3, 4, 1, 2, 'a', 'b', 0, 0, 0, 0, 5, 6, 7, 8, 1, 1, 'x', 0}, 0},
      {"sdes no chunks", rtcp_sdes, {0x80, 202, 0, 0}, 0},
      {"sdes short", rtcp_sdes, {0x80, 202, 0}, -1},
      // BYE
      {"bye one ssrc", rtcp_bye, {0x81, 203, 0, 1, 1, 2, 3, 4}, 0},
      {"bye ssrc missing", rtcp_bye, {0x82, 203, 0, 1, 1, 2, 3, 4}, -1},
      {"bye reason", rtcp_bye, {0x81, 203, 0, 2, 1, 2, 3, 4, 3, 'b', 'y', 'e'}, 0},
      {"bye reason overruns", rtcp_bye, {0x81, 203, 0, 2, 1, 2, 3, 4, 4, 'b', 'y', 'e'}, -1},
      // APP: subtype counted as words after the header
      {"app fits", rtcp_app, with_head(0x82, 204, 12), 0},
      {"app short", rtcp_app, with_head(0x83, 204, 12), -1},
      // RTPFB
      {"nack without entry", rtcp_rtpfb, with_head(0x81, 205, 12), -1},
      {"nack one entry", rtcp_rtpfb, with_head(0x81, 205, 16), 0},
      {"rtpfb short", rtcp_rtpfb, with_head(0x8F, 205, 11), -1},
      {"tmmbr one entry", rtcp_rtpfb, with_head(0x83, 205, 20), 0},
      {"tmmbn bad", rtcp_rtpfb, with_head(0x84, 205, 16), -1},
      {"format 7", rtcp_rtpfb, with_head(0x87, 205, 16), 0},
      {"ecn one", rtcp_rtpfb, with_head(0x88, 205, 32), 0},
      {"ecn bad", rtcp_rtpfb, with_head(0x88, 205, 28), -1},
      {"twcc any", rtcp_rtpfb, with_head(0x8F, 205, 13), 0},
      // PSFB
      {"pli", rtcp_psfb, with_head(0x81, 206, 12), 0},
      {"psfb format 0", rtcp_psfb, with_head(0x80, 206, 12), -1},
      {"psfb format 10", rtcp_psfb, with_head(0x8A, 206, 12), -1},
      {"remb", rtcp_psfb, with_head(0x8F, 206, 24), 0},
      {"psfb short", rtcp_psfb, with_head(0x81, 206, 3), -1},
      // XR
      {"xr minimal", rtcp_xr, with_head(0x80, 207, 8), 0},
      {"xr 10 bytes", rtcp_xr, with_head(0x80, 207, 10), -1},
      {"xr 12 bytes", rtcp_xr, with_head(0x80, 207, 12), 0},
  };
  // With APP, subtype 2 asks for two words after the 4-byte header, 12 bytes, which fits; subtype
  // 3 needs 16. With RTPFB, format 1 needs 12 bytes plus at least one 4-byte entry, TMMBR/TMMBN 12
  // plus 8 per entry (16 fails), format 8 needs 32, and format 15 accepts anything from 12 bytes.
  for (const auto& c : cases) EXPECT_EQ(run_check(c.type, c.packet), c.expected) << c.name;
}

TEST(RtcpChecks, PsfbReportsFormatAndSsrcs) {
  bytes pli = {0x81, 206, 0, 2, 0x11, 0x22, 0x33, 0x44, 0xAA, 0xBB, 0xCC, 0xDD};
  int format = 0;
  uint32_t ssrcs[2] = {};
  // The two SSRCs come out in host order from bytes 4-7 and 8-11.
  ASSERT_EQ(rtcp_parse_psfb(pli.data(), pli.size(), format, ssrcs), 0);
  EXPECT_EQ(format, 1);
  EXPECT_EQ(ssrcs[0], 0x11223344u);
  EXPECT_EQ(ssrcs[1], 0xAABBCCDDu);

  bytes longer = pli;
  longer.resize(16, 0);
  ssrcs[0] = ssrcs[1] = 7;
  // A PLI longer than 12 bytes still passes, but both SSRCs are set to zero.
  ASSERT_EQ(rtcp_parse_psfb(longer.data(), longer.size(), format, ssrcs), 0);
  EXPECT_EQ(format, 1);
  EXPECT_EQ(ssrcs[0], 0u);
  EXPECT_EQ(ssrcs[1], 0u);

  bytes fir = {0x84, 206, 0, 4, 1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 9, 0, 0, 0};
  ssrcs[0] = ssrcs[1] = 7;
  ASSERT_EQ(rtcp_parse_psfb(fir.data(), fir.size(), format, ssrcs), 0);
  EXPECT_EQ(format, 4);
  EXPECT_EQ(ssrcs[0], 7u);  // untouched for formats other than PLI
  EXPECT_EQ(ssrcs[1], 7u);
}

TEST(RtcpWalk, CompoundPacket) {
  // SR without blocks, then an SDES with a CNAME.
  bytes compound = {0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 1, 0, 0, 0, 2,
                    0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5,
                    0x81, 202, 0, 3, 0x11, 0x22, 0x33, 0x44, 1, 3, 'a', 'b', 'c', 0, 0, 0};
  // The length word counts 32-bit words minus one: 6 gives 28 bytes for the SR and 3 gives 16 for
  // the SDES.
  ASSERT_EQ(rtcp_packet_length(compound.data(), compound.size()), 28);
  ASSERT_EQ(rtcp_packet_length(compound.data() + 28, compound.size() - 28), 16);
  EXPECT_EQ(rtcp_parse_sdes(compound.data() + 28, 16), 0);
  // Length field pointing past the data, wrong version, type outside 192..223.
  EXPECT_EQ(rtcp_packet_length(compound.data(), 27), -1);
  bytes bad = compound;
  // 0x40 is version 1 in the top two bits.
  bad[0] = 0x40;
  EXPECT_EQ(rtcp_packet_length(bad.data(), bad.size()), -1);
  bad = compound;
  bad[1] = 191;
  EXPECT_EQ(rtcp_packet_length(bad.data(), bad.size()), -1);
  bad[1] = 224;
  EXPECT_EQ(rtcp_packet_length(bad.data(), bad.size()), -1);
  // Fewer than 4 bytes cannot hold the header.
  EXPECT_EQ(rtcp_packet_length(compound.data(), 3), -1);
  EXPECT_EQ(rtcp_packet_length(nullptr, 0), -1);
}

// Each field is offset by i, so every block's bytes can be traced in the output.
std::unique_ptr<RtcpReportBlock> make_block(uint32_t i) {
  auto block = std::make_unique<RtcpReportBlock>();
  block->ssrc = 0x10000000 + i;
  block->fraction_lost = uint8_t(i);
  block->cumulative_lost = 0x123456 + i;
  block->ext_highest_seq = 0x00020000 + i;
  block->jitter = 90 * i;
  block->lsr = 0xCAFE0000 + i;
  block->dlsr = 0x00010000 + i;
  return block;
}

TEST(RtcpWriters, ReceiverReportBytes) {
  std::deque<std::unique_ptr<RtcpReportBlock>> blocks;
  blocks.push_back(make_block(1));
  std::vector<uint8_t> buffer(rtcp_buffer_size, 0xEE);
  int count = -1;
  size_t length = 1;
  // The block is moved out of the deque into one 32-byte RR: length word 7, sender SSRC 0, then
  // SSRC 0x10000001, fraction 1, cumulative lost 0x123457, extended sequence 0x00020001, jitter
  // 90, LSR 0xCAFE0001, DLSR 0x00010001.
  rtcp_make_rr(blocks, count, buffer, length);
  ASSERT_EQ(count, 1);
  ASSERT_EQ(length, 32u);
  EXPECT_TRUE(blocks.empty());
  const bytes expected = {0x81, 201, 0, 7, 0, 0, 0, 0, 0x10, 0, 0, 1, 1, 0x12, 0x34, 0x57,
                          0, 2, 0, 1, 0, 0, 0, 90, 0xCA, 0xFE, 0, 1, 0, 1, 0, 1};
  EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + 32), expected);
  // The byte after the packet keeps its 0xEE fill, so nothing was written past 32 bytes.
  EXPECT_EQ(buffer[32], 0xEE);
  EXPECT_EQ(rtcp_packet_length(buffer.data(), length), 32);
  EXPECT_EQ(rtcp_parse_rr(buffer.data(), length), 0);
}

TEST(RtcpWriters, ReceiverReportEmptyQueue) {
  std::deque<std::unique_ptr<RtcpReportBlock>> blocks;
  uint8_t buffer[rtcp_buffer_size];
  int count = -1;
  size_t length = 1;
  // An empty queue sets count and length to zero and writes no packet.
  rtcp_make_rr(blocks, count, buffer, length);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(length, 0u);
}

// 53 reports are 1696 bytes; a 1500-byte buffer holds only 46 of them. The
// buffer is exactly 1500 bytes on the heap, so an overrun trips the sanitizer.
TEST(RtcpWriters, ReceiverReportsStayInsideTheBuffer) {
  std::deque<std::unique_ptr<RtcpReportBlock>> blocks;
  for (uint32_t i = 0; i < 60; ++i) blocks.push_back(make_block(i));
  std::vector<uint8_t> buffer(rtcp_buffer_size);
  int count = 0;
  size_t length = 0;
  // Each block gets its own 32-byte RR, and the writer stops when the next one would not fit: 1500
  // / 32 = 46, leaving 14 queued, the first of them block 46.
  rtcp_make_rr(blocks, count, buffer, length);
  EXPECT_EQ(count, 46);
  EXPECT_EQ(length, 46u * 32);
  EXPECT_EQ(blocks.size(), 14u);
  EXPECT_EQ(blocks.front()->ssrc, 0x10000000u + 46);
  // Every packet walks and checks, each carrying its own block in order.
  for (int i = 0; i < count; ++i) {
    const uint8_t* p = buffer.data() + 32 * i;
    ASSERT_EQ(rtcp_packet_length(p, length - 32 * i), 32);
    ASSERT_EQ(rtcp_parse_rr(p, 32), 0);
    uint32_t ssrc;
    // Bytes 8-11 of each packet hold that block's SSRC in network order.
    std::memcpy(&ssrc, p + 8, 4);
    EXPECT_EQ(ntohl(ssrc), 0x10000000u + i);
  }
}

TEST(RtcpWriters, ReceiverReportsFiftyThreeAtMost) {
  std::deque<std::unique_ptr<RtcpReportBlock>> blocks;
  for (uint32_t i = 0; i < 60; ++i) blocks.push_back(make_block(i));
  std::vector<uint8_t> buffer(53 * 32 + 100);
  int count = 0;
  size_t length = 0;
  // The buffer has room for 56 packets, but one call writes at most 53 (1696 bytes); the second
  // call takes the remaining 7.
  rtcp_make_rr(blocks, count, buffer, length);
  EXPECT_EQ(count, 53);
  EXPECT_EQ(length, 1696u);
  EXPECT_EQ(blocks.size(), 7u);
  rtcp_make_rr(blocks, count, buffer, length);
  EXPECT_EQ(count, 7);
  EXPECT_TRUE(blocks.empty());
}

TEST(RtcpWriters, CumulativeLostIsClampedTo24Bits) {
  std::deque<std::unique_ptr<RtcpReportBlock>> blocks;
  auto block = make_block(0);
  block->cumulative_lost = 0x01FFFFFF;
  blocks.push_back(std::move(block));
  uint8_t buffer[rtcp_buffer_size] = {};
  int count = 0;
  size_t length = 0;
  // 0x01FFFFFF does not fit the 24-bit field and is written as 0x7FFFFF.
  rtcp_make_rr(blocks, count, buffer, length);
  EXPECT_EQ(buffer[13], 0x7F);
  EXPECT_EQ(buffer[14], 0xFF);
  EXPECT_EQ(buffer[15], 0xFF);
}

TEST(RtcpWriters, PictureLossIndication) {
  // The SSRCs are given already in network order and appear big-endian in bytes 4-11; parsing
  // gives back host order.
  uint32_t ssrcs[2] = {htonl(0x01020304), htonl(0xA0B0C0D0)};
  uint8_t buffer[rtcp_buffer_size];
  size_t length = 0;
  rtcp_make_pli(ssrcs, buffer, length);
  ASSERT_EQ(length, 12u);
  const bytes expected = {0x81, 206, 0, 2, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(bytes(buffer, buffer + 12), expected);
  int format = 0;
  uint32_t parsed[2] = {};
  ASSERT_EQ(rtcp_parse_psfb(buffer, length, format, parsed), 0);
  EXPECT_EQ(format, 1);
  EXPECT_EQ(parsed[0], 0x01020304u);
  EXPECT_EQ(parsed[1], 0xA0B0C0D0u);
}

TEST(RtcpWriters, FullIntraRequest) {
  uint32_t ssrcs[2] = {htonl(1), htonl(2)};
  std::vector<rtcp_fir_entry> requests = {{0, 0, 0, 2, 9, 0, 0, 0}, {0, 0, 0, 3, 10, 0, 0, 0}};
  uint8_t buffer[rtcp_buffer_size];
  size_t length = 0;
  // Format 4 with two 8-byte entries copied verbatim: 12 + 2 * 8 = 28 bytes, length word 6.
  rtcp_make_fir(ssrcs, requests, buffer, length);
  ASSERT_EQ(length, 28u);
  const bytes expected = {0x84, 206, 0, 6, 0, 0, 0, 1, 0, 0, 0, 2,
                          0, 0, 0, 2, 9, 0, 0, 0, 0, 0, 0, 3, 10, 0, 0, 0};
  EXPECT_EQ(bytes(buffer, buffer + 28), expected);
  EXPECT_EQ(rtcp_packet_length(buffer, length), 28);
  int format = 0;
  uint32_t parsed[2] = {};
  EXPECT_EQ(rtcp_parse_psfb(buffer, length, format, parsed), 0);
  EXPECT_EQ(format, 4);
}

TEST(RtcpWriters, FullIntraRequestLimit) {
  uint32_t ssrcs[2] = {0, 0};
  std::vector<uint8_t> buffer(rtcp_buffer_size);
  size_t length = 1;
  std::vector<rtcp_fir_entry> requests(160, rtcp_fir_entry{1, 2, 3, 4, 5, 0, 0, 0});
  // 160 entries are 12 + 160 * 8 = 1292 bytes and are accepted; a 161st is refused with length 0
  // even though 1300 bytes would fit in the buffer.
  rtcp_make_fir(ssrcs, requests, buffer, length);
  EXPECT_EQ(length, 1292u);
  EXPECT_EQ(rtcp_packet_length(buffer.data(), length), 1292);
  requests.push_back(rtcp_fir_entry{});
  rtcp_make_fir(ssrcs, requests, buffer, length);
  EXPECT_EQ(length, 0u);
  // A buffer shorter than the packet refuses it too.
  std::vector<uint8_t> small(20);
  requests.resize(2);
  // Two entries need 28 bytes, more than the 20 available.
  rtcp_make_fir(ssrcs, requests, small, length);
  EXPECT_EQ(length, 0u);
}

}  // namespace

namespace {

TEST(RtcpSenderReport, CompoundWithCnameWalksCleanly) {
  RtcpSenderInfo info;
  info.ssrc = 0x11223344;
  info.ntp = rtcp_ntp_from_unix_us(1'700'000'000'500'000ull);
  info.rtp_timestamp = 0xA0B0C0D0;
  info.packet_count = 7;
  info.octet_count = 9000;
  uint8_t buffer[rtcp_buffer_size];
  // CNAMEs of length 0, 7, 3 and 4 make the SDES padding vary, yet every total stays a multiple of
  // 4.
  for (const std::string cname : {"", "Corvane", "abc", "abcd"}) {
    const size_t length = rtcp_make_sr(info, cname, buffer);
    ASSERT_GT(length, 0u) << cname;
    EXPECT_EQ(length % 4, 0u);
    // SR: version 2, type 200, 28 bytes, the fields in network order.
    ASSERT_EQ(rtcp_packet_length(buffer, length), 28) << cname;
    EXPECT_EQ(buffer[0], 0x80);
    EXPECT_EQ(buffer[1], 200);
    const uint8_t head[] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(std::memcmp(buffer + 4, head, 4), 0);
    // 1.7e9 s after 1970 is 3908988800 in the NTP era; half a second later.
    EXPECT_EQ(uint32_t(buffer[8]) << 24 | uint32_t(buffer[9]) << 16 | uint32_t(buffer[10]) << 8 | buffer[11],
              3908988800u);
    // Byte 12 is the top byte of the NTP fraction; bytes 20-23 hold the packet count.
    EXPECT_EQ(buffer[12], 0x80);
    EXPECT_EQ(buffer[23], 7);
    // Then an SDES that the structural check accepts, ending the compound.
    const int sdes = rtcp_packet_length(buffer + 28, length - 28);
    ASSERT_EQ(size_t(sdes), length - 28) << cname;
    EXPECT_EQ(buffer[29], 202);
    EXPECT_EQ(rtcp_parse_sdes(buffer + 28, size_t(sdes)), 0) << cname;
    // The SDES starts at 28, so its header is 28-31, its SSRC 32-35, and the CNAME item type and
    // length at 36 and 37.
    EXPECT_EQ(buffer[36], 1);  // CNAME
    EXPECT_EQ(buffer[37], cname.size());
  }
  // A 256-byte CNAME cannot fit the one-byte item length, and 30 bytes cannot hold the SR and
  // SDES; in both cases rtcp_make_sr returns 0.
  EXPECT_EQ(rtcp_make_sr(info, std::string(256, 'x'), buffer), 0u);
  EXPECT_EQ(rtcp_make_sr(info, "x", std::span<uint8_t>(buffer, 30)), 0u);
}

}  // namespace
