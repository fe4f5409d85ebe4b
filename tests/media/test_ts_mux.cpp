// MPEG-TS muxer: table bytes, CRC, PSI timing and the packet stuffing rules.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/ts_mux.h"

namespace {

// Records every written packet and counts allocations and frees so their balance can be checked.
// It can also force a write result or make alloc fail.
struct capture {
  std::vector<std::vector<uint8_t>> packets;
  int write_result = 0;
  // With -1 alloc never fails. A positive value counts down, and at 0 alloc returns null.
  int fail_alloc_after = -1;  // allocations left before alloc returns null
  int allocated = 0, freed = 0;
  uint8_t slot[TS_PACKET_SIZE];
};

void* cap_alloc(void* user, size_t) {
  auto* c = static_cast<capture*>(user);
  if (c->fail_alloc_after == 0) return nullptr;
  if (c->fail_alloc_after > 0) c->fail_alloc_after--;
  c->allocated++;
  // The slot is filled with 0xAA, so any byte the muxer leaves unwritten shows up.
  memset(c->slot, 0xAA, sizeof(c->slot));
  return c->slot;
}
void cap_free(void* user, void*) { static_cast<capture*>(user)->freed++; }
int cap_write(void* user, const void* packet, size_t bytes) {
  auto* c = static_cast<capture*>(user);
  auto* p = static_cast<const uint8_t*>(packet);
  c->packets.emplace_back(p, p + bytes);
  // The muxer sees this value. In CallbackFailures a nonzero result ends the call and is returned
  // as is.
  return c->write_result;
}

const ts_mux_callbacks kCallbacks = {cap_alloc, cap_free, cap_write};

// The PID is the low 5 bits of byte 1 followed by byte 2.
int pid_of(const std::vector<uint8_t>& p) { return ((p[1] & 0x1F) << 8) | p[2]; }
// Bit 0x20 of byte 3 means an adaptation field is present.
bool has_af(const std::vector<uint8_t>& p) { return (p[3] & 0x20) != 0; }

std::vector<int> pids(const capture& c) {
  std::vector<int> out;
  for (const auto& p : c.packets) out.push_back(pid_of(p));
  return out;
}

struct muxer {
  capture cap;
  ts_mux_ctx* ctx = ts_mux_create(&kCallbacks, &cap);
  ~muxer() { ts_mux_destroy(ctx); }
};

}  // namespace

TEST(TsMux, Crc32KnownAnswer) {
  // 0x0376E6E7 is the CRC-32/MPEG-2 check value for "123456789".
  EXPECT_EQ(ts_crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x0376E6E7u);
}

TEST(TsMux, PidsAndPmtVersion) {
  muxer m;
  // Streams get PIDs from 0x101 in the order added, and the PMT sits on 0x100. After two additions
  // pmt_version reads 2.
  EXPECT_EQ(ts_mux_add_stream(m.ctx, TS_STREAM_H264), 0x101);
  EXPECT_EQ(ts_mux_add_stream(m.ctx, TS_STREAM_AAC), 0x102);
  EXPECT_EQ(m.ctx->programs[0].pmt_pid, 0x100);
  EXPECT_EQ(m.ctx->programs[0].pmt_version, 2u);
  EXPECT_EQ(ts_mux_add_stream(m.ctx, TS_STREAM_G711A), 0x103);
  EXPECT_EQ(ts_mux_add_stream(m.ctx, TS_STREAM_G711U), 0x104);
  // This fifth stream is refused, though OpusDescriptors accepts Opus as the only stream.
  EXPECT_EQ(ts_mux_add_stream(m.ctx, TS_STREAM_OPUS), -1);
  // A PID with no stream returns -2 and writes nothing.
  EXPECT_EQ(ts_mux_input(m.ctx, 0x200, 0, 0, 0, "x", 1), -2);
  EXPECT_TRUE(m.cap.packets.empty());
}

TEST(TsMux, TableBytesAndCrc) {
  muxer m;
  ts_mux_add_stream(m.ctx, TS_STREAM_H264);
  ts_mux_add_stream(m.ctx, TS_STREAM_AAC);
  uint8_t frame[10] = {};
  ASSERT_EQ(ts_mux_input(m.ctx, 0x102, 0, 3600, 3600, frame, sizeof(frame)), 0);
  ASSERT_GE(m.cap.packets.size(), 4u);
  // The first frame is preceded by SDT, PAT and PMT, in that order.
  EXPECT_EQ(pids(m.cap), (std::vector<int>{0x11, 0x00, 0x100, 0x102}));

  const auto& pat = m.cap.packets[1];
  // section_length 0x0D = 13: 5 header bytes, one 4-byte program entry (program 1 on PID 0x100)
  // and the CRC.
  const uint8_t pat_head[] = {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01,
                              0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00};
  EXPECT_EQ(0, memcmp(pat.data(), pat_head, sizeof(pat_head)));
  // A section followed by its CRC-32/MPEG-2 leaves a zero remainder.
  EXPECT_EQ(ts_crc32(pat.data() + 5, 16), 0u);
  for (size_t i = 5 + 16; i < TS_PACKET_SIZE; ++i) ASSERT_EQ(pat[i], 0xFF);

  const auto& pmt = m.cap.packets[2];
  // PCR on the audio stream (the only one that has sent a frame yet).
  const uint8_t pmt_head[] = {0x47, 0x41, 0x00, 0x10, 0x00, 0x02, 0xB0, 0x17, 0x00, 0x01, 0xC5, 0x00, 0x00,
                              0xE1, 0x02, 0xF0, 0x00, 0x1B, 0xE1, 0x01, 0xF0, 0x00, 0x0F, 0xE1, 0x02, 0xF0, 0x00};
  EXPECT_EQ(0, memcmp(pmt.data(), pmt_head, sizeof(pmt_head)));
  EXPECT_EQ(ts_crc32(pmt.data() + 5, 26), 0u);

  const auto& sdt = m.cap.packets[0];
  // 0x42 is the SDT table_id.
  EXPECT_EQ(sdt[5], 0x42);
  size_t section_length = ((sdt[6] & 0x0F) << 8) | sdt[7];
  size_t p = strlen(kTsSdtProvider), s = strlen(kTsSdtService);
  // The section has 22 fixed bytes plus the provider and service names.
  EXPECT_EQ(section_length, 22 + p + s);
  EXPECT_EQ(ts_crc32(sdt.data() + 5, section_length + 3), 0u);
  EXPECT_EQ(0, memcmp(sdt.data() + 5 + 20, kTsSdtProvider, p));
  // The whole SDT must fit in the 183 bytes after pointer_field.
  EXPECT_LE(section_length + 3, 183u);
}

TEST(TsMux, OpusDescriptors) {
  muxer m;
  ts_mux_add_stream(m.ctx, TS_STREAM_OPUS);
  ts_mux_input(m.ctx, 0x101, 0, 0, 0, "abc", 3);
  const auto& pmt = m.cap.packets[2];
  const uint8_t entry[] = {0x06, 0xE1, 0x01, 0xF0, 0x0A, 0x05, 0x04, 'O', 'p', 'u', 's', 0x7F, 0x02, 0x80, 0x02};
  EXPECT_EQ(0, memcmp(pmt.data() + 17, entry, sizeof(entry)));
  const auto& pes = m.cap.packets[3];
  // The PES payload starts after any adaptation field. Byte 3 of the PES header is stream_id, and
  // Opus is sent as audio.
  EXPECT_EQ(pes[(has_af(pes) ? 5 + pes[4] : 4) + 3], 0xC0);  // audio stream_id
}

TEST(TsMux, AudioFirstThenVideoTakesPcr) {
  muxer m;
  ts_mux_add_stream(m.ctx, TS_STREAM_H264);
  ts_mux_add_stream(m.ctx, TS_STREAM_AAC);
  uint8_t a[20] = {};
  ts_mux_input(m.ctx, 0x102, 0, 3600, 3600, a, sizeof(a));
  // The PCR goes to the first stream that sends a frame. A later video key frame resends PAT and
  // PMT without the SDT and moves the PCR to 0x101.
  EXPECT_EQ(m.ctx->programs[0].pcr_pid, 0x102);
  m.cap.packets.clear();
  uint8_t v[30] = {0, 0, 0, 1, 0x65};
  ts_mux_input(m.ctx, 0x101, 1, 7200, 3600, v, sizeof(v));
  EXPECT_EQ(pids(m.cap), (std::vector<int>{0x00, 0x100, 0x101}));
  const auto& pmt = m.cap.packets[1];
  EXPECT_EQ(((pmt[13] & 0x1F) << 8) | pmt[14], 0x101);
  const auto& pes = m.cap.packets[2];
  ASSERT_TRUE(has_af(pes));
  // 0x10 is PCR_flag and 0x40 is random_access_indicator.
  EXPECT_EQ(pes[5] & 0x50, 0x50);  // PCR and random access
  // PCR base 3600: 3600 >> 25 .. as 33 bits in 6 bytes.
  uint64_t base = uint64_t(pes[6]) << 25 | uint64_t(pes[7]) << 17 | uint64_t(pes[8]) << 9 | uint64_t(pes[9]) << 1 |
                  (pes[10] >> 7);
  EXPECT_EQ(base, 3600u);
  // The six reserved bits between the base and the extension are all ones.
  EXPECT_EQ(pes[10] & 0x7E, 0x7E);
}

TEST(TsMux, DtsZeroDoesNotResendTablesEveryFrame) {
  muxer m;
  ts_mux_add_stream(m.ctx, TS_STREAM_AAC);
  uint8_t a[20] = {};
  // Ten frames with DTS 0 must cause only one table send: SDT, PAT and PMT, 3 packets in all.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(ts_mux_input(m.ctx, 0x101, 0, 0, 0, a, sizeof(a)), 0);
  int psi = 0, sdt = 0;
  for (const auto& p : m.cap.packets) {
    if (pid_of(p) != 0x101) ++psi;
    if (pid_of(p) == 0x11) ++sdt;
  }
  EXPECT_EQ(psi, 3);
  EXPECT_EQ(sdt, 1);
}

TEST(TsMux, RepetitionByCountAndByTime) {
  muxer m;
  ts_mux_add_stream(m.ctx, TS_STREAM_AAC);
  uint8_t a[20] = {};
  auto pat_count = [&] {
    int n = 0;
    for (const auto& p : m.cap.packets) n += pid_of(p) == 0;
    return n;
  };
  // Tables repeat after 50 frames or after 36000 ticks of DTS, whichever comes first.
  ts_mux_input(m.ctx, 0x101, 0, 1000, 1000, a, sizeof(a));  // tables, count 0
  EXPECT_EQ(pat_count(), 1);
  for (int i = 1; i <= 49; ++i) ts_mux_input(m.ctx, 0x101, 0, 1000 + i, 1000 + i, a, sizeof(a));
  EXPECT_EQ(pat_count(), 1);
  // The 50th frame after the first tables resends them, so the next count starts again at DTS
  // 1100.
  ts_mux_input(m.ctx, 0x101, 0, 1100, 1100, a, sizeof(a));  // 50th since the tables
  EXPECT_EQ(pat_count(), 2);
  // 35999 ticks after 1100 is not enough. 36000 ticks is enough, even though only two frames have
  // passed.
  ts_mux_input(m.ctx, 0x101, 0, 1100 + 35999, 1100 + 35999, a, sizeof(a));
  EXPECT_EQ(pat_count(), 2);
  ts_mux_input(m.ctx, 0x101, 0, 1100 + 36000, 1100 + 36000, a, sizeof(a));
  EXPECT_EQ(pat_count(), 3);
}

// Audio PES packets of a stream that is not the PCR stream (PES header 14 bytes).
TEST(TsMux, StuffingRules) {
  // A 14-byte PES header plus the frame must fill 184 bytes. 170 fits exactly, so there is no
  // field. 169 leaves 1 spare byte, taken by an AF length of 0. 168 leaves 2 spare bytes: length 1
  // with a flags byte. 100 leaves 70 spare bytes: length 69. 171 spills into a second packet, so
  // the first is full.
  struct row {
    size_t frame;
    int af_length;  // -1: no adaptation field
  } rows[] = {{100, 69}, {170, -1}, {169, 0}, {168, 1}, {171, -1}};
  for (const auto& r : rows) {
    muxer m;
    ts_mux_add_stream(m.ctx, TS_STREAM_H264);
    ts_mux_add_stream(m.ctx, TS_STREAM_AAC);
    uint8_t v[10] = {0, 0, 0, 1, 0x65};
    // A video key frame first moves the PCR to video, so audio packets carry no PCR bytes.
    ts_mux_input(m.ctx, 0x101, 1, 0, 0, v, sizeof(v));
    m.cap.packets.clear();
    std::vector<uint8_t> frame(r.frame);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + 1);
    ASSERT_EQ(ts_mux_input(m.ctx, 0x102, 0, 900, 900, frame.data(), frame.size()), 0);
    ASSERT_FALSE(m.cap.packets.empty());
    const auto& p = m.cap.packets[0];
    SCOPED_TRACE(r.frame);
    if (r.af_length < 0) {
      EXPECT_FALSE(has_af(p));
    } else {
      ASSERT_TRUE(has_af(p));
      EXPECT_EQ(p[4], r.af_length);
      if (r.af_length > 0) {
        EXPECT_EQ(p[5], 0x00);
      }
      // After the zero flags byte, stuffing is 0xFF.
      for (int i = 1; i < r.af_length; ++i) EXPECT_EQ(p[5 + i], 0xFF);
    }
    // Reassemble the payload: every byte of the frame is there once, in order.
    std::vector<uint8_t> payload;
    for (const auto& q : m.cap.packets) {
      // Payload is everything after the header and any adaptation field.
      size_t start = has_af(q) ? 5 + q[4] : 4;
      payload.insert(payload.end(), q.begin() + long(start), q.end());
    }
    ASSERT_EQ(payload.size(), 14 + r.frame);
    // 8 + frame: 3 bytes of flags and header length plus a 5-byte PTS, then the frame.
    EXPECT_EQ(payload[4] << 8 | payload[5], int(8 + r.frame));  // PES_packet_length
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), payload.begin() + 14));
  }
}

TEST(TsMux, DelimiterAndRandomAccess) {
  // Bit 0x0001 marks a key frame. Bit 0x8000 stops the muxer from inserting its own access unit
  // delimiter.
  for (int flags : {0x0001, 0x8001}) {
    muxer m;
    ts_mux_add_stream(m.ctx, TS_STREAM_H264);
    uint8_t v[10] = {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5};
    ts_mux_input(m.ctx, 0x101, flags, 3600, 3600, v, sizeof(v));
    const auto& p = m.cap.packets.back();
    ASSERT_TRUE(has_af(p));
    EXPECT_EQ(p[5] & 0x40, 0x40);
    size_t start = 5 + p[4];
    // 0x84 is the '10' marker bits plus data_alignment_indicator.
    EXPECT_EQ(p[start + 6], 0x84);  // data_alignment for key frames
    const uint8_t aud[] = {0, 0, 0, 1, 0x09, 0xF0};
    // With PTS equal to DTS the PES header is 14 bytes, so an inserted delimiter starts right
    // after it.
    bool has_aud = memcmp(p.data() + start + 14, aud, sizeof(aud)) == 0;
    EXPECT_EQ(has_aud, flags == 0x0001);
  }
  muxer m;
  ts_mux_add_stream(m.ctx, TS_STREAM_H265);
  // The H.265 delimiter is inserted even without the key flag. It is NAL type 35, written as 0x46
  // 0x01, followed by 0x50.
  uint8_t v[10] = {0, 0, 0, 1, 0x26, 1};
  ts_mux_input(m.ctx, 0x101, 0, 3600, 3600, v, sizeof(v));
  const auto& p = m.cap.packets.back();
  size_t start = has_af(p) ? 5 + p[4] : 4;
  const uint8_t aud[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};
  EXPECT_EQ(0, memcmp(p.data() + start + 14, aud, sizeof(aud)));
}

TEST(TsMux, PtsDtsHeaderAndLongFrames) {
  muxer m;
  ts_mux_add_stream(m.ctx, TS_STREAM_H264);
  // 70000 bytes exceeds the 16-bit PES_packet_length.
  std::vector<uint8_t> big(70000, 0x11);
  ASSERT_EQ(ts_mux_input(m.ctx, 0x101, 0, 9000, 6000, big.data(), big.size()), 0);
  // Packet 3 is the first PES packet, after SDT, PAT and PMT.
  const auto& p = m.cap.packets[3];
  size_t s = has_af(p) ? 5 + p[4] : 4;
  EXPECT_EQ(p[s + 4], 0);
  EXPECT_EQ(p[s + 5], 0);  // PES_packet_length 0 above 65535
  // PTS_DTS_flags 0xC0 gives a 10-byte header, with prefix 3 on the PTS and 1 on the DTS.
  EXPECT_EQ(p[s + 7], 0xC0);
  EXPECT_EQ(p[s + 8], 10);
  EXPECT_EQ(p[s + 9] >> 4, 3);
  EXPECT_EQ(p[s + 14] >> 4, 1);
  // Continuity advances by one per packet of the PID.
  int expected = 0;
  for (const auto& q : m.cap.packets)
    if (pid_of(q) == 0x101) {
      ASSERT_EQ(q[3] & 0x0F, expected);
      expected = (expected + 1) & 0x0F;
    }
  // Every packet allocated was freed, including across many packets of one frame.
  EXPECT_EQ(m.cap.allocated, m.cap.freed);
}

TEST(TsMux, CallbackFailures) {
  {
    muxer m;
    ts_mux_add_stream(m.ctx, TS_STREAM_AAC);
    m.cap.write_result = 77;
    // The SDT write fails, so nothing more is written and the result, 77, is returned unchanged.
    EXPECT_EQ(ts_mux_input(m.ctx, 0x101, 0, 0, 0, "abc", 3), 77);
    EXPECT_EQ(m.cap.packets.size(), 1u);  // the SDT, then stop
    EXPECT_EQ(m.cap.allocated, m.cap.freed);
  }
  {
    muxer m;
    ts_mux_add_stream(m.ctx, TS_STREAM_AAC);
    // Three allocations succeed for SDT, PAT and PMT. The fourth returns null, and the call
    // returns 12 after writing only those three packets.
    m.cap.fail_alloc_after = 3;
    std::vector<uint8_t> frame(400, 1);
    EXPECT_EQ(ts_mux_input(m.ctx, 0x101, 0, 0, 0, frame.data(), frame.size()), 12);
    EXPECT_EQ(m.cap.packets.size(), 3u);
  }
  {
    muxer m;
    ts_mux_add_stream(m.ctx, TS_STREAM_AAC);
    // A null, empty frame still returns 0.
    EXPECT_EQ(ts_mux_input(m.ctx, 0x101, 0, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(m.cap.packets.size(), 3u);  // tables only; an empty frame makes no packet
  }
}
