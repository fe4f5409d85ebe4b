// Receive statistics: sequence tracking, jitter, loss reports, sender-report
// timing, quality score, rate counters and layer accounting.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "foundation/clock.h"
#include "rtp/rtp_stats.h"

namespace {

using Brennick::RateCounter;
using Brennick::RtpReceiveStats;

// Builds a minimal RTP packet: version byte 0x80, payload type 96 (0x60), then sequence, timestamp
// and SSRC big-endian, then the payload. The default one-byte payload keeps the packet longer than
// the bare 12-byte header.
std::vector<uint8_t> rtp(uint16_t seq, uint32_t ts, std::vector<uint8_t> payload = {0x00},
                         uint32_t ssrc = 0x11223344) {
  std::vector<uint8_t> p = {0x80, 0x60, uint8_t(seq >> 8), uint8_t(seq),
                            uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
                            uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// Uses rtp's default SSRC, which matches the one audio_stats passes. Drops the key-frame flag and
// returns only whether the packet was accepted.
bool feed(RtpReceiveStats& stats, uint16_t seq, uint32_t ts = 0) {
  auto p = rtp(seq, ts);
  bool key = false;
  return stats.on_rtp(p.data(), p.size(), key);
}

// The fourth argument is the clock rate that jitter is measured in; only the jitter test passes
// one.
RtpReceiveStats audio_stats(uint32_t clock_rate = 0) {
  return RtpReceiveStats(0x11223344, 0, 100, clock_rate, 1, 1, false);
}

struct sequence_case {
  const char* name;
  std::vector<uint16_t> seqs;
  std::vector<bool> accepted;
  uint16_t max_seq;
  uint32_t cycles;
  uint32_t base_seq;
  uint32_t bad_seq;
};

// Worked cases from the table. In "jump rejected", 5000 is refused and bad_seq becomes 5001. In
// "restart", 5001 then arrives, is accepted and becomes the new base. In "jump not followed", 6000
// moves bad_seq to 6001 and 101 still fits after 100. In "wrap", 65535 to 0 adds 65536 to cycles.
// In "bad_seq wraps", 65535 + 1 wraps to 0, so the next 0 restarts at base 0.
TEST(RtpReceiveStats, SequenceTable) {
  const uint32_t none = RtpReceiveStats::no_bad_seq;
  const std::vector<sequence_case> cases = {
      {"in order", {100, 101, 102}, {true, true, true}, 102, 0, 100, none},
      {"late by three", {100, 101, 102, 99}, {true, true, true, true}, 102, 0, 100, none},
      {"duplicate", {100, 101, 101}, {true, true, true}, 101, 0, 100, none},
      {"reorder", {100, 102, 101, 103}, {true, true, true, true}, 103, 0, 100, none},
      {"jump rejected", {100, 101, 102, 5000}, {true, true, true, false}, 102, 0, 100, 5001},
      {"restart", {100, 101, 102, 5000, 5001}, {true, true, true, false, true}, 5001, 0, 5001, none},
      {"jump not followed", {100, 5000, 6000, 101}, {true, false, false, true}, 101, 0, 100, 6001},
      {"too late", {5000, 3000}, {true, false}, 5000, 0, 5000, 3001},
      {"wrap", {65534, 65535, 0, 1}, {true, true, true, true}, 1, 65536, 65534, none},
      {"first packet zero", {0, 1}, {true, true}, 1, 0, 0, none},
      {"bad_seq wraps", {30000, 65535, 0}, {true, false, true}, 0, 0, 0, none},
  };
  for (const auto& c : cases) {
    // Each case gets its own clock and stats, so nothing carries over between rows.
    Brennick::manual_clock clock;
    auto stats = audio_stats();
    for (size_t i = 0; i < c.seqs.size(); ++i) {
      EXPECT_EQ(feed(stats, c.seqs[i]), c.accepted[i]) << c.name << " packet " << i;
    }
    EXPECT_EQ(stats.max_seq(), c.max_seq) << c.name;
    EXPECT_EQ(stats.cycles(), c.cycles) << c.name;
    EXPECT_EQ(stats.base_seq(), c.base_seq) << c.name;
    EXPECT_EQ(stats.bad_seq(), c.bad_seq) << c.name;
  }
}

TEST(RtpReceiveStats, WrapKeepsExtendedSequenceRising) {
  Brennick::manual_clock clock;
  auto stats = audio_stats();
  uint32_t previous = 0;
  // Each step of 1000 stays within the accepted forward gap. The last i is 196000, and 65000 +
  // 196000 = 261000, which is 3 cycles of 65536 plus 64392.
  for (uint32_t i = 0; i < 3 * 65536; i += 1000) {
    ASSERT_TRUE(feed(stats, uint16_t(65000 + i)));
    auto block = stats.make_report_block();
    ASSERT_TRUE(block);
    EXPECT_GE(block->ext_highest_seq, previous);
    previous = block->ext_highest_seq;
  }
  EXPECT_EQ(previous, 261000u);
}

TEST(RtpReceiveStats, ReportBlockNullBeforeFirstPacket) {
  Brennick::manual_clock clock;
  auto stats = audio_stats();
  EXPECT_FALSE(stats.make_report_block());
  feed(stats, 7);
  EXPECT_TRUE(stats.make_report_block());
}

// A stream starting at sequence 0 must still count one expected and one received packet, not a
// loss.
TEST(RtpReceiveStats, FirstPacketZeroIsNoLoss) {
  Brennick::manual_clock clock;
  auto stats = audio_stats();
  feed(stats, 0);
  auto block = stats.make_report_block();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->ext_highest_seq, 0u);
  EXPECT_EQ(block->cumulative_lost, 0u);
  EXPECT_EQ(block->fraction_lost, 0);
}

struct loss_case {
  const char* name;
  uint32_t sent;
  uint32_t lost;  // every n-th packet of the first `lost` groups is skipped
  uint8_t fraction;
};

TEST(RtpReceiveStats, LossTable) {
  const std::vector<loss_case> cases = {
      {"none", 100, 0, 0},
      {"ten of hundred", 100, 10, 26},   // 10 * 256 / 100 = 25.6
      {"quarter", 100, 25, 64},          // E = 100, L = 25
      {"half", 200, 100, 128},
  };
  for (const auto& c : cases) {
    Brennick::manual_clock clock;
    auto stats = audio_stats();
    // Skip `lost` packets from the middle, keeping the first and last.
    for (uint32_t s = 0; s < c.sent; ++s) {
      // Skips s = 1..lost. Keeping s = 0 fixes the base at 1000, and keeping the last packet makes
      // the highest 1000 + sent - 1, so exactly `lost` are missing.
      if (s >= 1 && s <= c.lost) continue;
      feed(stats, uint16_t(1000 + s));
    }
    auto block = stats.make_report_block();
    ASSERT_TRUE(block) << c.name;
    EXPECT_EQ(block->cumulative_lost, c.lost) << c.name;
    EXPECT_EQ(block->fraction_lost, c.fraction) << c.name;
    EXPECT_EQ(block->ext_highest_seq, 1000 + c.sent - 1) << c.name;
    // Next interval without new packets: nothing lost in it.
    auto next = stats.make_report_block();
    EXPECT_EQ(next->fraction_lost, 0) << c.name;
    EXPECT_EQ(next->cumulative_lost, c.lost) << c.name;
  }
}

TEST(RtpReceiveStats, NearTotalLossIsNotReportedAsNone) {
  Brennick::manual_clock clock;
  auto stats = audio_stats();
  feed(stats, 0);
  stats.make_report_block();
  // 2998 * 256 / 2999 is about 255.9, which does not fit in a byte. The report must clamp it to
  // 255.
  feed(stats, 2999);  // 2998 missing, 1 received in this interval
  auto block = stats.make_report_block();
  EXPECT_EQ(block->fraction_lost, 255);
}

TEST(RtpReceiveStats, RestartKeepsReportsSane) {
  Brennick::manual_clock clock;
  auto stats = audio_stats();
  for (uint16_t s : {100, 101, 102}) feed(stats, s);
  stats.make_report_block();
  // The refused jump and the restart on 5001 charge no loss: the gap from 102 to 5001 is never
  // counted.
  EXPECT_FALSE(feed(stats, 5000));
  EXPECT_TRUE(feed(stats, 5001));
  EXPECT_TRUE(feed(stats, 5002));
  auto block = stats.make_report_block();
  EXPECT_EQ(block->cumulative_lost, 0u);
  EXPECT_EQ(block->fraction_lost, 0);
  EXPECT_EQ(block->ext_highest_seq, 5002u);
}

TEST(RtpReceiveStats, CumulativeLostCapped) {
  Brennick::manual_clock clock;
  auto stats = audio_stats();
  // 2999 steps of 2999 each: about 9 million expected, 3000 received.
  uint32_t s = 0;
  // Expected is 2999 * 2999 + 1 = 8994002 and received is 3000, so the loss is 8991002. That
  // exceeds 0x7FFFFF (8388607), the cap checked below.
  for (int i = 0; i < 3000; ++i, s += 2999) feed(stats, uint16_t(s));
  auto block = stats.make_report_block();
  EXPECT_EQ(block->cumulative_lost, 0x7FFFFFu);
}

TEST(RtpReceiveStats, JitterKnownValues) {
  Brennick::manual_clock clock;
  auto stats = audio_stats(8000);
  uint32_t ts = 0;
  for (int i = 0; i < 10; ++i, ts += 160) {
    feed(stats, uint16_t(i), ts);
    clock.advance(20);
  }
  // Jitter moves by (|D| - J) / 16 per packet, with D in timestamp units at 8 kHz.
  EXPECT_DOUBLE_EQ(stats.jitter(), 0.0);
  clock.advance(10);  // packet 10 is 10 ms (80 units) late
  feed(stats, 10, ts);
  ts += 160;
  // D = 80, so J = 0 + 80 / 16 = 5.
  EXPECT_DOUBLE_EQ(stats.jitter(), 5.0);
  clock.advance(10);  // packet 11 back on schedule
  feed(stats, 11, ts);
  ts += 160;
  // Packet 11 arrives only 10 ms after packet 10 instead of 20, so |D| = 80 and J = 5 + 75 / 16 =
  // 9.6875.
  EXPECT_DOUBLE_EQ(stats.jitter(), 9.6875);
  clock.advance(20);
  feed(stats, 12, ts);
  // D = 0 now, so J = 9.6875 * 15 / 16 = 9.08203125. The report block truncates this to 9.
  EXPECT_DOUBLE_EQ(stats.jitter(), 9.08203125);
  EXPECT_EQ(stats.make_report_block()->jitter, 9u);
}

TEST(RtpReceiveStats, LastTimestampFollowsNewestOnly) {
  Brennick::manual_clock clock;
  auto stats = audio_stats();
  feed(stats, 1, 1000);
  clock.advance(5);
  feed(stats, 2, 900);  // older timestamp: kept as is
  EXPECT_EQ(stats.last_ts(), 1000u);
  // Timestamps are compared modulo 2^32; a gap of exactly half the range does not count as newer.
  feed(stats, 3, 0x80000000u + 1000);  // half the space ahead: not newer
  EXPECT_EQ(stats.last_ts(), 1000u);
  feed(stats, 4, 2000);
  EXPECT_EQ(stats.last_ts(), 2000u);
  // The arrival time is stamped when last_ts moves, here at packet 4.
  EXPECT_EQ(stats.last_ts_time(), uint64_t(Brennick::wall_clock_ms()));
}

// Builds a 28-byte sender report: header with packet type 200 and length 6 words, SSRC, NTP
// seconds and fraction, RTP timestamp, and zero packet and octet counts.
std::vector<uint8_t> sender_report(uint32_t msw, uint32_t lsw, uint32_t rtp_ts) {
  std::vector<uint8_t> p = {0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44};
  for (uint32_t v : {msw, lsw, rtp_ts, 0u, 0u}) {
    p.push_back(uint8_t(v >> 24)); p.push_back(uint8_t(v >> 16));
    p.push_back(uint8_t(v >> 8)); p.push_back(uint8_t(v));
  }
  return p;
}

TEST(RtpReceiveStats, SenderReportAndDelay) {
  Brennick::manual_clock clock;
  auto stats = audio_stats();
  feed(stats, 1);
  auto sr = sender_report(0x12345678, 0x80000000, 0xCAFEBABE);
  stats.on_sender_report(sr.data(), sr.size());
  // LSR is the middle 32 bits of the NTP time: the low half of 0x12345678 followed by the high
  // half of 0x80000000.
  EXPECT_EQ(stats.lsr(), 0x56788000u);
  // A fraction of 0x80000000 is half a second, hence the added 500 ms.
  EXPECT_EQ(stats.sr_ntp_ms(), uint64_t(0x12345678) * 1000 + 500);
  EXPECT_EQ(stats.sr_rtp_ts(), 0xCAFEBABEu);
  clock.advance(1500);
  auto block = stats.make_report_block();
  EXPECT_EQ(block->lsr, 0x56788000u);
  // DLSR is in units of 1/65536 s: 1500 ms is 65536 + 32768.
  EXPECT_EQ(block->dlsr, (1u << 16) | 32768u);
}

TEST(RtpReceiveStats, ShortOrHugeInputIgnored) {
  Brennick::manual_clock clock;
  auto stats = audio_stats();
  auto sr = sender_report(1, 2, 3);
  // 19 bytes is too short for a sender report, and 1501 bytes too long; neither records an
  // arrival.
  stats.on_sender_report(sr.data(), 19);
  EXPECT_EQ(stats.sr_arrival(), 0u);
  std::vector<uint8_t> big(1501, 0);
  stats.on_sender_report(big.data(), big.size());
  EXPECT_EQ(stats.sr_arrival(), 0u);
  bool key = true;
  uint8_t tiny[11] = {0x80};
  EXPECT_FALSE(stats.on_rtp(tiny, sizeof tiny, key));
  // 12-byte header plus 1600 payload bytes is refused like the 11-byte packet, so the stats stay
  // uninitialised.
  std::vector<uint8_t> huge = rtp(1, 1, std::vector<uint8_t>(1600, 0));
  EXPECT_FALSE(stats.on_rtp(huge.data(), huge.size(), key));
  EXPECT_FALSE(stats.initialised());
  // A header extension running past the packet counts nothing but is accepted.
  auto p = rtp(1, 1, {0xBE, 0xDE, 0x00, 0x40});
  // Sets the extension bit; the length word 0x0040 claims 64 words, far past the packet's end.
  p[0] |= 0x10;
  EXPECT_TRUE(stats.on_rtp(p.data(), p.size(), key));
  EXPECT_EQ(stats.layers().at(0, 0).packets, 0u);
}

TEST(RtpReceiveStats, IntervalScoreTable) {
  struct row { uint32_t expected, received; uint8_t score; };
  for (const row& r : std::vector<row>{{100, 90, 6}, {100, 100, 10}, {0, 0, 10}, {10, 0, 0},
                                       {100, 50, 0}, {100, 120, 10}, {100, 99, 10}, {100, 95, 8}}) {
    EXPECT_EQ(RtpReceiveStats::interval_score(r.expected, r.received), r.score)
        << r.expected << "/" << r.received;
  }
}

// Starts with no reports at a score of 10. Each sender report closes an interval and scores it
// with interval_score.
TEST(RtpReceiveStats, ScoreIsWeightedTowardsRecentReports) {
  Brennick::manual_clock clock;
  auto stats = audio_stats();
  auto sr = sender_report(1, 0, 0);
  EXPECT_EQ(stats.score(), 10);
  uint32_t s = 0;
  for (int i = 0; i < 100; ++i) feed(stats, uint16_t(s++));
  stats.on_sender_report(sr.data(), sr.size());
  EXPECT_EQ(stats.score_history().back(), 10);
  // 90 of 100 arrive: value 6; weighted (10*1 + 6*2) / 3 = 7.33.
  for (int i = 0; i < 100; ++i, ++s) {
    // Drops every tenth packet: 90 of 100 arrive.
    if (i % 10 == 5) continue;
    feed(stats, uint16_t(s));
  }
  stats.on_sender_report(sr.data(), sr.size());
  EXPECT_EQ(stats.score_history().back(), 6);
  EXPECT_EQ(stats.score(), 7);
  // Intervals with no expected packets score 10. These reports fill the history to its cap and
  // push the 6 out.
  for (int i = 0; i < 30; ++i) stats.on_sender_report(sr.data(), sr.size());
  EXPECT_EQ(stats.score_history().size(), RtpReceiveStats::score_history_size);
  EXPECT_EQ(stats.score(), 10);
}

TEST(RateCounter, BucketsShareAndExpire) {
  // A 2500 ms window is split into buckets 25 ms wide; a 150 ms window gets width 1. Updates at
  // 1000 and 1010 share a bucket, and 1030 opens a second. At 3630 both earlier buckets are more
  // than 2500 ms old and expire, while total keeps all 190 bytes.
  RateCounter counter(8000.0f, 2500);
  EXPECT_EQ(counter.bucket_width(), 25u);
  counter.update(100, 1000);
  counter.update(50, 1010);
  EXPECT_EQ(counter.live_buckets(), 1);
  EXPECT_EQ(counter.window_bytes(), 150u);
  counter.update(10, 1030);
  EXPECT_EQ(counter.live_buckets(), 2);
  counter.update(30, 1030 + 2600);
  EXPECT_EQ(counter.live_buckets(), 1);
  EXPECT_EQ(counter.window_bytes(), 30u);
  EXPECT_EQ(counter.total(), 190u);
  counter.update(5, 1000);  // older than the oldest bucket
  EXPECT_EQ(counter.total(), 190u);
  EXPECT_EQ(RateCounter(8000.0f, 150).bucket_width(), 1u);
}

TEST(RateCounter, PartialExpiry) {
  RateCounter counter(8000.0f, 2500);
  // Fills buckets from 10000 to 12475, one byte each.
  for (uint64_t t = 0; t < 100; ++t) counter.update(1, 10000 + t * 25);  // 100 buckets
  EXPECT_EQ(counter.window_bytes(), 100u);
  // At 12500 only the bucket at 10000 falls out of the window, so the byte count stays at 100.
  counter.update(1, 10000 + 100 * 25);  // expires the first bucket only
  EXPECT_EQ(counter.window_bytes(), 100u);
  EXPECT_EQ(counter.live_buckets(), 100);
}

TEST(RateCounter, NarrowBucketsNeverLapTheRing) {
  RateCounter counter(8000.0f, 150);  // width 1: 150 buckets would fit the window
  for (uint64_t t = 0; t < 1000; ++t) {
    counter.update(1, 5000 + t);
    // Even with width 1, at most 100 buckets stay live, matching the 100 of the test above.
    ASSERT_LE(counter.window_bytes(), 100u) << t;
  }
  // A far-later update expires every bucket; total still counts all 1007 bytes.
  counter.update(7, 100000);
  EXPECT_EQ(counter.window_bytes(), 7u);
  EXPECT_EQ(counter.total(), 1007u);
}

TEST(RtpLayerTable, Vp9SpatialLayerClampedAndKeyFrames) {
  Brennick::manual_clock clock;
  // Three spatial and three temporal layers, and the last flag on. layers().at takes the spatial
  // index first.
  RtpReceiveStats stats(1, 1, 201, 90000, 3, 3, true);
  // L set; layer byte TID 1, SID 5; TL0PICIDX.
  auto p = rtp(1, 0, {0x20, 0x2A, 0x07, 0x00});
  bool key = true;
  ASSERT_TRUE(stats.on_rtp(p.data(), p.size(), key));
  EXPECT_FALSE(key);
  // SID 5 exceeds the three spatial layers and is counted under layer 2.
  EXPECT_EQ(stats.layers().at(2, 1).packets, 1u);
  EXPECT_EQ(stats.layers().at(2, 1).rate.total(), p.size());
  // I, L, B: picture 5, TID 1 SID 0, TL0PICIDX 7: key frame.
  auto k = rtp(2, 0, {0xA8, 0x05, 0x20, 0x07, 0x00});
  ASSERT_TRUE(stats.on_rtp(k.data(), k.size(), key));
  EXPECT_TRUE(key);
  EXPECT_EQ(stats.layers().at(0, 1).packets, 1u);
  EXPECT_EQ(stats.layers().at(0, 1).rate.window(), 6000u);
}

TEST(RtpLayerTable, Vp8AndAudioLayers) {
  Brennick::manual_clock clock;
  RtpReceiveStats vp8(1, 1, 200, 90000, 1, 2, false);
  // VP8 descriptor with extended picture ID (0x81 0x23), then a payload header byte 0x10. Its low
  // bit is clear, marking a key frame.
  auto p = rtp(1, 0, {0x90, 0x80, 0x81, 0x23, 0x10});
  bool key = false;
  ASSERT_TRUE(vp8.on_rtp(p.data(), p.size(), key));
  EXPECT_TRUE(key);
  EXPECT_EQ(vp8.layers().at(0, 0).packets, 1u);
  EXPECT_EQ(vp8.total_rate().total(), p.size());
  EXPECT_EQ(vp8.received(), 1u);

  auto audio = audio_stats();
  auto a = rtp(1, 0, {1, 2, 3});
  ASSERT_TRUE(audio.on_rtp(a.data(), a.size(), key));
  EXPECT_FALSE(key);
  EXPECT_EQ(audio.layers().at(0, 0).packets, 1u);

  RtpReceiveStats flat(1, 0, 100, 8000, 0, 0, false);  // zero layer counts: one row, one entry
  ASSERT_TRUE(flat.on_rtp(a.data(), a.size(), key));
  EXPECT_EQ(flat.layers().at(0, 0).packets, 1u);

  // Payload type 999 matches no codec: the packet is accepted but counted in no layer and never
  // marked key.
  RtpReceiveStats unknown(1, 1, 999, 90000, 1, 1, false);
  ASSERT_TRUE(unknown.on_rtp(a.data(), a.size(), key));
  EXPECT_FALSE(key);
  EXPECT_EQ(unknown.layers().at(0, 0).packets, 0u);
}

}  // namespace
