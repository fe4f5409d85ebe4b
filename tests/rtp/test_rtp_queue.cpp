// Receive queues: ordering, duplicates, wrap, overflow, frame release and
// the decoder's first checks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/config.h"
#include "rtp/rtp_queue.h"

namespace {

using Brennick::RTPDecoder;
using Brennick::RTPStream;
using Brennick::udp_event;

// Builds a heap record via `new_udp_event` with a version 2 fixed header and big-endian sequence,
// timestamp and SSRC. Tests that install a release function pass worker 0 rather than
// `rtp_no_pool`.
udp_event* packet(uint16_t seq, uint32_t ts, uint8_t payload_type = 0, uint32_t ssrc = 0x01020304,
                  std::vector<uint8_t> payload = {0xAB}, uint16_t worker = Brennick::rtp_no_pool) {
  udp_event* e = Brennick::new_udp_event();
  const uint8_t head[12] = {0x80, payload_type, uint8_t(seq >> 8), uint8_t(seq),
                            uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
                            uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  std::memcpy(e->data, head, 12);
  if (!payload.empty()) std::memcpy(e->data + 12, payload.data(), payload.size());
  e->length = uint16_t(12 + payload.size());
  e->worker = worker;
  return e;
}

struct stream_deleter {
  void operator()(RTPStream* s) const { delete s; }
};
using stream_ptr = std::unique_ptr<RTPStream, stream_deleter>;

// G.711 mu-law stream used by most cases. It is released through the deleter above.
stream_ptr g711_stream() { return stream_ptr(RTPStream::create(Brennick::rtp_kind_pcmu)); }

struct order_case {
  const char* name;
  std::vector<uint16_t> input;
  std::vector<uint16_t> queued;
};

// Sequence numbers compare modulo 2^16: 3 after 65530 appends, and 65520 then sorts ahead of both.
// Duplicates anywhere are not queued twice.
TEST(RTPStream, InsertionOrderTable) {
  const std::vector<order_case> cases = {
      {"in order", {1, 2, 3}, {1, 2, 3}},
      {"reorder", {10, 12, 11}, {10, 11, 12}},
      {"goes first", {10, 11, 12, 5}, {5, 10, 11, 12}},
      {"duplicate at end", {10, 11, 11}, {10, 11}},
      {"duplicate inside", {10, 11, 12, 11}, {10, 11, 12}},
      {"wrap appends", {65530, 3}, {65530, 3}},
      {"walk before wrap", {65530, 3, 65520}, {65520, 65530, 3}},
      {"late across wrap", {65535, 0, 1, 65534}, {65534, 65535, 0, 1}},
      {"late into wrap gap", {65534, 0, 1, 65535}, {65534, 65535, 0, 1}},
  };
  for (const auto& c : cases) {
    auto s = g711_stream();
    // The second argument to `put` bounds the queue length, as the overflow test shows with 3.
    for (uint16_t seq : c.input) s->put(packet(seq, 100), 1000);
    EXPECT_EQ(s->queued_sequences(), c.queued) << c.name;
  }
}

TEST(RTPStream, OverflowDropsOldest) {
  auto s = g711_stream();
  // With a limit of 3, packets 1 and 2 are dropped as 4 and 5 arrive.
  for (uint16_t seq = 1; seq <= 5; ++seq) s->put(packet(seq, seq), 3);
  EXPECT_EQ(s->queued_sequences(), (std::vector<uint16_t>{3, 4, 5}));
  // The frame count must follow the drop: frames 3 and 4 can still leave.
  std::vector<Brennick::depacketized_frame_ptr> frames;
  s->set_depth(1);
  s->assemble(frames);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->timestamp, 3u);
}

TEST(RTPStream, FrameLeavesWhenThirdTimestampArrives) {
  auto s = g711_stream();
  std::vector<Brennick::depacketized_frame_ptr> frames;
  // Timestamp 1000 cannot leave on its own, and sequence 11 is still missing while only 10 and 12
  // are queued.
  s->put(packet(10, 1000), 100);
  EXPECT_EQ(s->assemble(frames), 0);
  s->put(packet(12, 3000), 100);
  EXPECT_EQ(s->assemble(frames), 0);
  EXPECT_TRUE(frames.empty());
  s->put(packet(11, 2000), 100);
  EXPECT_EQ(s->assemble(frames), 0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->timestamp, 1000u);
  // The frame data is the payload without the 12-byte header.
  EXPECT_EQ(frames[0]->data, std::string("\xAB"));
  EXPECT_EQ(s->queued_sequences(), (std::vector<uint16_t>{11, 12}));
  s->assemble(frames);
  EXPECT_EQ(frames.size(), 1u);  // depth 2 holds the rest
}

TEST(RTPStream, WrappedFrameIsConsecutive) {
  auto s = g711_stream();
  // 65534, 65535, 0 and 1 share timestamp 500 and are consecutive across the wrap, so they are not
  // treated as a gap.
  for (uint16_t seq : {65534, 65535, 0, 1}) s->put(packet(seq, 500), 100);
  s->put(packet(2, 600), 100);
  s->put(packet(3, 700), 100);
  std::vector<Brennick::depacketized_frame_ptr> frames;
  s->assemble(frames);
  EXPECT_EQ(frames.size(), 4u);
}

TEST(RTPStream, GapDropsFrameAndReturnsPackets) {
  auto s = g711_stream();
  int returned = 0;
  s->set_release_function([&](udp_event* e) { ++returned; delete e; });
  // Sequence 6 never arrives, so frame 500 (packets 5 and 7) cannot be complete. It is dropped and
  // both packets go back through the release function, leaving 8 and 9.
  s->put(packet(5, 500, 0, 1, {0xAB}, 0), 100);
  s->put(packet(7, 500, 0, 1, {0xAB}, 0), 100);
  s->put(packet(8, 600, 0, 1, {0xAB}, 0), 100);
  s->put(packet(9, 700, 0, 1, {0xAB}, 0), 100);
  std::vector<Brennick::depacketized_frame_ptr> frames;
  EXPECT_EQ(s->assemble(frames), 0);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(returned, 2);
  EXPECT_EQ(s->queued_count(), 2u);
}

TEST(RTPStream, DuplicateGoesBackToPool) {
  auto s = g711_stream();
  int returned = 0;
  s->set_release_function([&](udp_event* e) { ++returned; delete e; });
  s->put(packet(5, 500, 0, 1, {0xAB}, 0), 100);
  // The second copy of sequence 5 is handed to the release function instead of being queued.
  s->put(packet(5, 500, 0, 1, {0xAB}, 0), 100);
  EXPECT_EQ(returned, 1);
  EXPECT_EQ(s->queued_count(), 1u);
}

TEST(RTPStream, SsrcChangeEmptiesQueue) {
  auto s = g711_stream();
  for (uint16_t seq = 1; seq <= 3; ++seq) s->put(packet(seq, seq, 0, 0xAAAA), 100);
  EXPECT_EQ(s->ssrc(), 0xAAAAu);
  // A new SSRC empties the queue of the old source's three packets before queuing 900.
  s->put(packet(900, 9, 0, 0xBBBB), 100);
  EXPECT_EQ(s->ssrc(), 0xBBBBu);
  EXPECT_EQ(s->queued_sequences(), (std::vector<uint16_t>{900}));
}

TEST(RTPStream, AacWithoutAuHeaderSizeReleasesNothing) {
  stream_ptr s(RTPStream::create(Brennick::rtp_kind_aac));
  for (uint16_t seq = 1; seq <= 10; ++seq) s->put(packet(seq, seq * 1024u), 100);
  std::vector<Brennick::depacketized_frame_ptr> frames;
  // Without an AU-header size the AAC stream cannot split frames, so `assemble` fails and keeps
  // all ten packets.
  EXPECT_EQ(s->assemble(frames), -1);
  EXPECT_EQ(s->queued_count(), 10u);
}

TEST(RTPStream, BadLengthsAreReleased) {
  auto s = g711_stream();
  udp_event* shorty = packet(1, 1);
  // 11 bytes is shorter than the fixed header, so the packet is not queued. Exactly 12 bytes with
  // an empty payload is accepted.
  shorty->length = 11;
  s->put(shorty, 100);
  EXPECT_EQ(s->queued_count(), 0u);
  udp_event* exact = packet(2, 1, 0, 1, {});
  s->put(exact, 100);
  EXPECT_EQ(s->queued_count(), 1u);
  // A null record must be tolerated.
  s->put(nullptr, 100);
}

TEST(RTPStream, FramePoolIsBounded) {
  auto s = g711_stream();
  for (int i = 0; i < 200; ++i) {
    auto f = std::make_unique<Brennick::depacketized_frame>();
    f->data = "x";
    // Frames given back beyond `max_pooled_frames` are not kept. `new_frame` reuses a pooled frame
    // with its data cleared.
    s->release_frame(std::move(f));
  }
  EXPECT_EQ(s->pooled_frames(), RTPStream::max_pooled_frames);
  auto f = s->new_frame();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->data.empty());
  // Kind 99 is not a known stream kind, and the test expects it to give no frame.
  stream_ptr other(RTPStream::create(99));
  EXPECT_FALSE(other->new_frame());
}

TEST(RTPDecoder, LengthAndHeaderChecks) {
  RTPDecoder decoder("t");
  // `start(true)` queues accepted datagrams for `pop_queued`. Each rejected input returns a
  // nonzero code: 1001 for too short, and 110 for over 1500 bytes, the X bit set, or an
  // unconfigured payload type.
  decoder.start(true);
  decoder.set_g711_payload_type(0);
  udp_event* p = packet(1, 1, 0, 1, {});
  p->length = 11;
  EXPECT_EQ(decoder.input(p), 1001);
  EXPECT_EQ(decoder.input(packet(1, 1, 0, 1, {})), 0);
  udp_event* big = packet(2, 1);
  big->length = 1501;
  EXPECT_EQ(decoder.input(big), 110);
  udp_event* ext = packet(3, 1);
  ext->data[0] |= 0x10;
  EXPECT_EQ(decoder.input(ext), 110);
  EXPECT_EQ(decoder.input(packet(4, 1, 55)), 110);
  EXPECT_EQ(decoder.queued_count(), 1u);
  // `pop_queued` hands the record to the caller, who deletes it.
  udp_event* out = decoder.pop_queued();
  ASSERT_NE(out, nullptr);
  delete out;
}

TEST(RTPDecoder, QueueModeBoundedByConfig) {
  const uint32_t saved = ::g_general_config.rtp_que;
  ::g_general_config.rtp_que = 3;
  RTPDecoder decoder("t");
  decoder.start(true);
  decoder.set_h264_payload_type(96);
  int released = 0;
  decoder.set_release_function([&](udp_event* e) { ++released; delete e; });
  for (uint16_t seq = 1; seq <= 5; ++seq) EXPECT_EQ(decoder.input(packet(seq, 1, 96)), 0);
  ::g_general_config.rtp_que = saved;
  EXPECT_EQ(decoder.queued_count(), 3u);
  EXPECT_EQ(released, 2);
  udp_event* first = decoder.pop_queued();
  // Byte 3 is the low byte of the sequence number, so the oldest survivor is sequence 3.
  EXPECT_EQ(first->data[3], 3);
  delete first;
  decoder.reset();  // drops every queued datagram, not only the oldest
  EXPECT_EQ(decoder.queued_count(), 0u);
  EXPECT_EQ(released, 4);
  EXPECT_FALSE(decoder.started());
}

TEST(RTPDecoder, DirectModeRoutesByPayloadType) {
  RTPDecoder decoder("t");
  // `start(false)` routes each packet directly to a per-media stream chosen by payload type.
  decoder.start(false);
  decoder.set_h264_payload_type(96);
  decoder.set_g711_payload_type(0);
  ASSERT_NE(decoder.video_stream(), nullptr);
  ASSERT_NE(decoder.audio_stream(), nullptr);
  EXPECT_EQ(decoder.input(packet(1, 1, 0)), 0);   // mu-law: audio, not the unset H.265 type
  EXPECT_EQ(decoder.input(packet(1, 1, 96)), 0);
  // An RTCP packet type of 200 reads as payload type 72 once the marker bit is masked off, so it
  // is dropped while `input` still returns 0.
  EXPECT_EQ(decoder.input(packet(1, 1, 72)), 0);  // RTCP on the RTP port: dropped quietly
  EXPECT_EQ(decoder.audio_stream()->queued_count(), 1u);
  EXPECT_EQ(decoder.video_stream()->queued_count(), 1u);
  // The audio clock SSRC is nonzero and stays the same between calls.
  EXPECT_NE(decoder.audio_clock_ssrc(), 0u);
  EXPECT_EQ(decoder.audio_clock_ssrc(), decoder.audio_clock_ssrc());
  decoder.reset();
  EXPECT_EQ(decoder.audio_stream(), nullptr);
}

}  // namespace

#include <algorithm>
#include <thread>

namespace {

TEST(RTPStream, ConcurrentPutKeepsOrder) {
  stream_ptr s(RTPStream::create(Brennick::rtp_kind_pcmu));
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      // Thread w sends w, w+4, w+8 and so on, so the 2000 values 0–1999 are distinct and never
      // wrap. The sorted check therefore shows that concurrent inserts kept order, and the limit
      // of 5000 keeps all of them.
      for (int i = 0; i < 500; ++i) s->put(packet(uint16_t(w + 4 * i), 1), 5000);
    });
  }
  for (auto& t : workers) t.join();
  auto seqs = s->queued_sequences();
  EXPECT_EQ(seqs.size(), 2000u);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
}

}  // namespace

namespace {

// Pooled records handed to a stream go back through its release function on
// reset (an SSRC change) and on destruction, never to the heap.
TEST(RTPStream, ResetAndDestructionReturnPooledPacketsToTheirPool) {
  std::vector<udp_event*> returned;
  {
    auto s = g711_stream();
    s->set_release_function([&returned](udp_event* e) { returned.push_back(e); });
    for (uint16_t seq : {1, 3, 5}) s->put(packet(seq, 100, 0, 0x01020304, {0xAB}, 0), 1000);
    EXPECT_EQ(s->queued_sequences().size(), 3u);
    // Resetting to a new SSRC hands all three queued records to the release function. The record
    // put afterwards is returned when the stream is destroyed, making four.
    s->reset(0x0A0B0C0D);
    EXPECT_EQ(returned.size(), 3u);
    s->put(packet(9, 200, 0, 0x0A0B0C0D, {0xAB}, 0), 1000);
  }
  EXPECT_EQ(returned.size(), 4u);
  // The release function only collected the records, so the test frees them itself.
  for (udp_event* e : returned) delete e;
}

}  // namespace
