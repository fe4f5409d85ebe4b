// MPEG-TS demuxer: table bounds, unknown PIDs, continuity gaps, PES headers,
// and the mux -> demux round trip.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "media/ts_demux.h"
#include "media/ts_mux.h"

namespace {

using packet = std::vector<uint8_t>;

// One packet with payload_unit_start, the given payload, 0xFF filler.
packet make_packet(int pid, bool start, int cc, const std::vector<uint8_t>& payload, int af_length = -1) {
  packet p(TS_PACKET_SIZE, 0xFF);
  p[0] = 0x47;
  p[1] = uint8_t((start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
  p[2] = uint8_t(pid);
  size_t pos = 4;
  if (af_length >= 0) {
    p[3] = uint8_t(0x30 | (cc & 0xF));
    p[4] = uint8_t(af_length);
    if (af_length > 0) p[5] = 0;
    pos = 5 + size_t(af_length);
  } else {
    p[3] = uint8_t(0x10 | (cc & 0xF));
  }
  for (size_t i = 0; i < payload.size() && pos + i < TS_PACKET_SIZE; ++i) p[pos + i] = payload[i];
  return p;
}

std::vector<uint8_t> with_crc(std::vector<uint8_t> section) {
  uint32_t crc = ts_crc32(section.data(), section.size());
  for (int s = 24; s >= 0; s -= 8) section.push_back(uint8_t(crc >> s));
  return section;
}

// pointer_field + PAT listing (program, pid) pairs.
std::vector<uint8_t> pat_payload(std::vector<std::pair<int, int>> programs) {
  std::vector<uint8_t> s = {0x00, 0xB0, uint8_t(9 + 4 * programs.size()), 0, 1, 0xC1, 0, 0};
  for (auto [number, pid] : programs) {
    s.push_back(uint8_t(number >> 8));
    s.push_back(uint8_t(number));
    s.push_back(uint8_t(0xE0 | (pid >> 8)));
    s.push_back(uint8_t(pid));
  }
  s = with_crc(s);
  s.insert(s.begin(), 0);
  return s;
}

std::vector<uint8_t> pmt_payload(std::vector<std::pair<int, int>> streams, int descriptor_bytes = 0) {
  std::vector<uint8_t> s = {0x02, 0xB0, 0, 0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0};
  for (auto [type, pid] : streams) {
    s.push_back(uint8_t(type));
    s.push_back(uint8_t(0xE0 | (pid >> 8)));
    s.push_back(uint8_t(pid));
    s.push_back(0xF0);
    s.push_back(uint8_t(descriptor_bytes));
    for (int i = 0; i < descriptor_bytes; ++i) s.push_back(0x55);
  }
  s[2] = uint8_t(s.size() + 4 - 3);
  s = with_crc(s);
  s.insert(s.begin(), 0);
  return s;
}

std::vector<uint8_t> pes(int stream_id, int64_t pts, int64_t dts, const std::vector<uint8_t>& data,
                         int stuffing = 0) {
  std::vector<uint8_t> h = {0, 0, 1, uint8_t(stream_id), 0, 0, 0x80};
  auto ts = [&](int prefix, int64_t t) {
    h.push_back(uint8_t((prefix << 4) | (((t >> 30) & 7) << 1) | 1));
    h.push_back(uint8_t(t >> 22));
    h.push_back(uint8_t((((t >> 15) & 0x7F) << 1) | 1));
    h.push_back(uint8_t(t >> 7));
    h.push_back(uint8_t(((t & 0x7F) << 1) | 1));
  };
  if (dts != pts) {
    h.push_back(0xC0);
    h.push_back(uint8_t(10 + stuffing));
    ts(3, pts);
    ts(1, dts);
  } else {
    h.push_back(0x80);
    h.push_back(uint8_t(5 + stuffing));
    ts(2, pts);
  }
  for (int i = 0; i < stuffing; ++i) h.push_back(0xFF);
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

struct demux {
  ts_demuxer* d = ts_demux_create("test");
  ~demux() { ts_demux_destroy(d); }
  int in(const packet& p) { return ts_demux_input(p.data(), d); }
  // Program 1 on PMT PID 0x100, H.264 on 0x101 and AAC on 0x102.
  void setup() {
    ASSERT_EQ(in(make_packet(0, true, 0, pat_payload({{1, 0x100}}))), 0);
    ASSERT_EQ(in(make_packet(0x100, true, 0, pmt_payload({{0x1B, 0x101}, {0x0F, 0x102}}))), 0);
  }
  std::vector<ts_demux_frame*> take() {
    std::vector<ts_demux_frame*> out(d->completed.begin(), d->completed.end());
    d->completed.clear();
    return out;
  }
};

// A full-payload continuation packet (no filler: payload fills 184 bytes).
packet continuation(int pid, int cc, uint8_t fill) { return make_packet(pid, false, cc, std::vector<uint8_t>(184, fill)); }

}  // namespace

TEST(TsDemux, SectionBounds) {
  demux t;
  // section_length below 9: refused, no negative entry count.
  for (int len : {0, 5, 8}) {
    std::vector<uint8_t> s = {0, 0x00, 0xB0, uint8_t(len), 0, 1, 0xC1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(t.in(make_packet(0, true, 0, s)), -1) << len;
  }
  EXPECT_EQ(t.d->pmt_pid, -1);
  // Pointer field past the packet.
  EXPECT_EQ(t.in(make_packet(0, true, 0, {200})), -1);
  // A PMT whose descriptor length runs into the CRC and past the packet.
  ASSERT_EQ(t.in(make_packet(0, true, 0, pat_payload({{1, 0x100}}))), 0);
  std::vector<uint8_t> pmt = pmt_payload({{0x1B, 0x101}});
  pmt[1 + 16] = 0xFF;  // ES_info_length low byte: 0xFF bytes of descriptors
  pmt[1 + 15] = 0xF3;  // and high bits: 0x3FF
  EXPECT_EQ(t.in(make_packet(0x100, true, 0, pmt)), -1);
  EXPECT_TRUE(t.d->pmt.streams.empty());
  // An entry that would overlap the CRC is not read.
  std::vector<uint8_t> s = {0x02, 0xB0, 13 + 3, 0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, 0, 0x1B, 0xE1, 0x01};
  s = with_crc(s);
  s.insert(s.begin(), 0);
  EXPECT_EQ(t.in(make_packet(0x100, true, 0, s)), 0);
  EXPECT_TRUE(t.d->pmt.streams.empty());
  // Then a good PMT is taken.
  EXPECT_EQ(t.in(make_packet(0x100, true, 1, pmt_payload({{0x1B, 0x101}}, 6))), 0);
  ASSERT_EQ(t.d->pmt.streams.size(), 1u);
  EXPECT_EQ(t.d->pmt.streams[0].descriptors.size(), 6u);
}

TEST(TsDemux, UnknownPidsAreIgnored) {
  demux t;
  t.setup();
  for (int pid : {0x1FFF, 0x12, 0x1000, 0x103}) EXPECT_EQ(t.in(make_packet(pid, true, 0, {1, 2, 3})), 0) << pid;
  // Program 2 only: no PMT PID, elementary packets do nothing.
  demux u;
  ASSERT_EQ(u.in(make_packet(0, true, 0, pat_payload({{2, 0x200}}))), 0);
  EXPECT_EQ(u.d->pmt_pid, -1);
  EXPECT_EQ(u.in(make_packet(0x101, true, 0, pes(0xE0, 90, 90, {0, 0, 0, 1, 9}))), 0);
  ts_demux_flush(u.d);
  EXPECT_TRUE(u.d->completed.empty());
}

TEST(TsDemux, BufferSkipsOnlyBadPackets) {
  demux t;
  t.setup();
  std::vector<uint8_t> buffer;
  auto add = [&](const packet& p) { buffer.insert(buffer.end(), p.begin(), p.end()); };
  add(make_packet(0x102, true, 0, pes(0xC0, 900, 900, std::vector<uint8_t>(20, 1))));
  packet bad = make_packet(0x102, false, 1, {});
  bad[0] = 0x46;
  add(bad);
  add(make_packet(0x1FFF, false, 0, {}));
  add(make_packet(0x101, true, 0, pes(0xE0, 1800, 1800, std::vector<uint8_t>(30, 2))));
  add(make_packet(0x102, true, 1, pes(0xC0, 1800, 1800, std::vector<uint8_t>(20, 3))));
  EXPECT_EQ(ts_demux_input_buffer(t.d, buffer.data(), buffer.size()), 1);
  ts_demux_flush(t.d);
  auto frames = t.take();
  EXPECT_EQ(frames.size(), 3u);
  for (auto* f : frames) ts_demux_release_frame(t.d, f);
}

TEST(TsDemux, ContinuityGapDropsTheFrame) {
  demux t;
  t.setup();
  // Video: counters 14, 15, 0, 1 are one frame.
  EXPECT_EQ(t.in(make_packet(0x101, true, 14, pes(0xE0, 900, 900, std::vector<uint8_t>(100, 1)))), 0);
  EXPECT_EQ(t.in(continuation(0x101, 15, 2)), 0);
  EXPECT_EQ(t.in(continuation(0x101, 0, 3)), 0);
  EXPECT_EQ(t.in(continuation(0x101, 1, 4)), 0);
  // An adaptation-field-only packet does not break continuity.
  packet af_only = make_packet(0x101, false, 1, {}, 183);
  af_only[3] = uint8_t(0x20 | 1);
  EXPECT_EQ(t.in(af_only), 0);
  EXPECT_EQ(t.in(make_packet(0x101, true, 2, pes(0xE0, 1800, 1800, std::vector<uint8_t>(50, 5)))), 0);
  auto frames = t.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->payload.size(), 100 + 3 * 184 + (184 - 14 - 100));
  EXPECT_EQ(frames[0]->pts, 900);
  ts_demux_release_frame(t.d, frames[0]);
  // 3 then 5: a gap; the frame in progress is lost, not delivered cut short.
  EXPECT_EQ(t.in(continuation(0x101, 3, 6)), 0);
  EXPECT_EQ(t.in(continuation(0x101, 5, 7)), 0);
  EXPECT_EQ(t.d->video_continuity, -2);
  EXPECT_EQ(t.in(continuation(0x101, 6, 8)), 0);  // still dropped until the next start
  EXPECT_EQ(t.in(make_packet(0x101, true, 7, pes(0xE0, 2700, 2700, std::vector<uint8_t>(10, 9)))), 0);
  EXPECT_TRUE(t.take().empty());
  ts_demux_flush(t.d);
  frames = t.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->pts, 2700);
  ts_demux_release_frame(t.d, frames[0]);
}

// A packet repeated once with the same counter, and a counter jump that the
// sender flagged as a discontinuity, lose nothing. A third copy, or a gap
// just before a unit start, still costs the frame in progress.
TEST(TsDemux, DuplicatePacketAndSignalledDiscontinuity) {
  demux t;
  t.setup();
  auto start = [](int cc, int64_t pts) { return make_packet(0x101, true, cc, pes(0xE0, pts, pts, {0, 0, 0, 1, 0x65})); };
  const size_t first = 184 - 14;  // a unit start packet's bytes after the PES header
  EXPECT_EQ(t.in(start(4, 900)), 0);
  EXPECT_EQ(t.in(continuation(0x101, 5, 1)), 0);
  EXPECT_EQ(t.in(continuation(0x101, 5, 1)), 0);  // the permitted copy
  EXPECT_EQ(t.in(continuation(0x101, 6, 2)), 0);
  EXPECT_EQ(t.in(start(7, 1800)), 0);
  packet jump = make_packet(0x101, false, 12, std::vector<uint8_t>(182, 3), 1);
  jump[5] = 0x80;  // discontinuity_indicator
  EXPECT_EQ(t.in(jump), 0);
  EXPECT_EQ(t.in(start(13, 2700)), 0);
  auto frames = t.take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]->pts, 900);
  EXPECT_EQ(frames[0]->payload.size(), first + 2 * 184);
  EXPECT_EQ(frames[0]->payload[first + 184], 2);
  EXPECT_EQ(frames[1]->pts, 1800);
  EXPECT_EQ(frames[1]->payload.size(), first + 182);
  for (auto* f : frames) ts_demux_release_frame(t.d, f);
  // Three packets with one counter: the frame at 2700 is dropped.
  EXPECT_EQ(t.in(continuation(0x101, 14, 4)), 0);
  EXPECT_EQ(t.in(continuation(0x101, 14, 4)), 0);
  EXPECT_EQ(t.in(continuation(0x101, 14, 4)), 0);
  EXPECT_EQ(t.in(start(15, 3600)), 0);
  EXPECT_TRUE(t.take().empty());
  // Counter 1 lost right before the next unit start: 3600 lost its tail.
  EXPECT_EQ(t.in(continuation(0x101, 0, 5)), 0);
  EXPECT_EQ(t.in(start(2, 4500)), 0);
  EXPECT_TRUE(t.take().empty());
  ts_demux_flush(t.d);
  frames = t.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->pts, 4500);
  ts_demux_release_frame(t.d, frames[0]);
}

TEST(TsDemux, PesHeaders) {
  demux t;
  t.setup();
  // PTS only, with three stuffing bytes in the header.
  EXPECT_EQ(t.in(make_packet(0x102, true, 0, pes(0xC0, 12345, 12345, {0xAB, 0xCD}, 3))), 0);
  // PTS and DTS.
  EXPECT_EQ(t.in(make_packet(0x101, true, 0, pes(0xE0, 8000, 5000, {0, 0, 0, 1, 0x65}))), 0);
  // Bad start code: refused.
  EXPECT_EQ(t.in(make_packet(0x101, true, 1, {0, 0, 2, 0xE0, 0, 0, 0x80, 0, 0, 1})), -1);
  // Header longer than the packet: refused.
  EXPECT_EQ(t.in(make_packet(0x102, true, 1, {0, 0, 1, 0xC0, 0, 0, 0x80, 0x80, 200}, 170)), -1);
  ts_demux_flush(t.d);
  auto frames = t.take();
  ASSERT_EQ(frames.size(), 2u);
  ts_demux_frame* audio = frames[0]->stream_type == 15 ? frames[0] : frames[1];
  ts_demux_frame* video = audio == frames[0] ? frames[1] : frames[0];
  EXPECT_EQ(audio->pts, 12345);
  EXPECT_EQ(audio->dts, 12345);
  EXPECT_EQ(uint8_t(audio->payload[0]), 0xAB);
  EXPECT_EQ(video->pts, 8000);
  EXPECT_EQ(video->dts, 5000);
  for (auto* f : frames) ts_demux_release_frame(t.d, f);
}

// A PES that never sees its next unit start stops growing at the cap and
// is not delivered.
TEST(TsDemux, EndlessPesIsCapped) {
  demux t;
  t.setup();
  EXPECT_EQ(t.in(make_packet(0x101, true, 0, pes(0xE0, 900, 900, std::vector<uint8_t>(100, 1)))), 0);
  size_t packets = TS_DEMUX_MAX_FRAME_BYTES / 184 + 10;
  for (size_t i = 1; i <= packets; ++i) ASSERT_EQ(t.in(continuation(0x101, int(i & 15), 2)), 0);
  EXPECT_LE(t.d->current_h264->payload.size(), TS_DEMUX_MAX_FRAME_BYTES);
  EXPECT_EQ(t.in(make_packet(0x101, true, int((packets + 1) & 15), pes(0xE0, 1800, 1800, {0, 0, 1, 9}))), 0);
  EXPECT_TRUE(t.take().empty());
}

TEST(TsDemux, SecondPmtIsIgnored) {
  demux t;
  t.setup();
  EXPECT_EQ(t.in(make_packet(0x100, true, 1, pmt_payload({{0x1B, 0x101}, {0x0F, 0x102}, {0x24, 0x103}}))), 0);
  EXPECT_EQ(t.d->pmt.streams.size(), 2u);
}

// Random frames through the muxer and back: same bytes, same times.
TEST(TsDemux, MuxDemuxRoundTrip) {
  struct sink {
    std::vector<uint8_t> bytes;
    uint8_t slot[TS_PACKET_SIZE];
  } out;
  ts_mux_callbacks cb = {
      [](void* u, size_t) -> void* { return static_cast<sink*>(u)->slot; }, [](void*, void*) {},
      [](void* u, const void* p, size_t n) {
        auto* s = static_cast<sink*>(u);
        s->bytes.insert(s->bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        return 0;
      }};
  ts_mux_ctx* mux = ts_mux_create(&cb, &out);
  int video = ts_mux_add_stream(mux, TS_STREAM_H264);
  int audio = ts_mux_add_stream(mux, TS_STREAM_AAC);
  std::mt19937 rng(7);
  struct sent {
    int type;
    int64_t pts, dts;
    std::vector<uint8_t> data;
  };
  std::vector<sent> frames;
  int64_t t = 0;
  for (int i = 0; i < 300; ++i) {
    bool is_video = rng() % 2;
    std::vector<uint8_t> data(1 + rng() % (is_video ? 5000 : 400));
    for (auto& b : data) b = uint8_t(rng());
    if (is_video) {
      data[0] = 0, data[1] = 0, data[2] = 0, data[3] = 1;
      if (data.size() < 5) data.resize(5, 0x41);
    }
    t += rng() % 3000;
    int64_t pts = t + (is_video ? (rng() % 2) * 3600 : 0);
    ASSERT_EQ(ts_mux_input(mux, is_video ? video : audio, is_video ? 0x8000 | (i % 10 == 0) : 0, pts, t, data.data(),
                           data.size()),
              0);
    frames.push_back({is_video ? 27 : 15, pts, t, data});
  }
  ts_mux_destroy(mux);

  demux d;
  EXPECT_EQ(ts_demux_input_buffer(d.d, out.bytes.data(), out.bytes.size()), 0);
  ts_demux_flush(d.d);
  std::vector<ts_demux_frame*> got = d.take();
  ASSERT_EQ(got.size(), frames.size());
  // Per stream, order is kept; the last frame of each stream comes at flush.
  size_t vi = 0, ai = 0;
  std::vector<const sent*> by_type[2];
  for (const auto& f : frames) by_type[f.type == 27].push_back(&f);
  for (auto* g : got) {
    const sent* s = g->stream_type == 27 ? by_type[1][vi++] : by_type[0][ai++];
    ASSERT_EQ(g->stream_type, s->type);
    EXPECT_EQ(g->pts, s->pts);
    EXPECT_EQ(g->dts, s->dts);
    ASSERT_EQ(g->payload.size(), s->data.size());
    EXPECT_EQ(0, memcmp(g->payload.data(), s->data.data(), s->data.size()));
    ts_demux_release_frame(d.d, g);
  }
}
