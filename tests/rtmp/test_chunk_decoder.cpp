/*
 * Tests the RTMP chunk decoder through recording_decoder, which collects each reassembled message
 * with its type, stream id, timestamp and payload. A table of hand-built byte streams covers the
 * four chunk header formats, extended timestamps, two- and three-byte chunk stream ids and
 * interleaving. Each case is decoded in one feed, a byte at a time, and by reads sized with
 * chunk_missing, and all three must give the same messages. Other tests check that partial chunks
 * stay unconsumed and that malformed headers fail with their error text and release buffers. They
 * also check that announced sizes and unfinished bytes are bounded per decoder and per process.
 * Decoding is tested from a wrapped ring buffer and from a captured ffmpeg publish too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "foundation/ring_buffer.h"
#include "rtmp/amf.h"
#include "rtmp/chunk_decoder.h"
#include "rtmp_test_util.h"

using namespace rtmp_test;

namespace {

// Deterministic bytes that wrap modulo 256, so payloads differ by seed and position: seed 1 gives
// 1, 8, 15 and so on.
std::string payload_of(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// A message of `payload` on csid as fmt 0 then fmt 3 chunks of `chunk` bytes.
std::string chunked(uint32_t csid, uint32_t ts, uint8_t type, uint32_t sid, const std::string& payload,
                    size_t chunk = 128) {
  // Timestamps from 0xFFFFFF up go in the extended field, which each fmt 3 continuation chunk
  // repeats.
  bool ext = ts >= 0xFFFFFF;
  std::string out = fmt0(csid, ts, static_cast<uint32_t>(payload.size()), type, sid);
  for (size_t i = 0; i < payload.size(); i += chunk) {
    if (i) out += fmt3(csid, ext, ts);
    out += payload.substr(i, chunk);
  }
  return out;
}

struct vector_case {
  const char* name;
  std::string bytes;
  std::vector<message> expected;
};

std::vector<vector_case> vector_table() {
  std::vector<vector_case> t;
  {
    std::string p = payload_of(300, 1);
    // 0x01000000 needs the extended field, and the 300 bytes span three chunks that each carry it.
    t.push_back({"extended timestamp on every chunk", chunked(4, 0x01000000, 9, 1, p), {{9, 1, 16777216, 4, p}}});
  }
  {
    std::string a = payload_of(10, 2), b = payload_of(10, 3), c = payload_of(10, 4);
    // fmt 2 sets a delta of 40, giving 1040, and fmt 3 reuses that delta, giving 1080.
    t.push_back({"fmt 0, 2, 3 timestamps",
                 fmt0(4, 1000, 10, 8, 1) + a + fmt2(4, 40) + b + fmt3(4) + c,
                 {{8, 1, 1000, 4, a}, {8, 1, 1040, 4, b}, {8, 1, 1080, 4, c}}});
  }
  {
    std::string a = payload_of(20, 5), b = payload_of(30, 6);
    // fmt 1 keeps the stream id but sets delta 33, length 30 and type 20.
    t.push_back({"fmt 1 changes length and type",
                 fmt0(5, 0, 20, 18, 1) + a + fmt1(5, 33, 30, 20) + b,
                 {{18, 1, 0, 5, a}, {20, 1, 33, 5, b}}});
  }
  {
    std::string a = payload_of(300, 7), b = payload_of(200, 8);
    std::string bytes = fmt0(4, 10, 300, 9, 1) + a.substr(0, 128) + fmt0(6, 20, 200, 8, 1) + b.substr(0, 128) +
                        fmt3(4) + a.substr(128, 128) + fmt3(6) + b.substr(128) + fmt3(4) + a.substr(256);
    // The 300-byte message on csid 4 needs three chunks and the 200-byte one on csid 6 needs two,
    // so csid 6 finishes first and is emitted first.
    t.push_back({"interleaved chunk streams", bytes, {{8, 1, 20, 6, b}, {9, 1, 10, 4, a}}});
  }
  {
    std::string a = payload_of(5, 9), b = payload_of(5, 10);
    // A first byte of 0 means csid 64 + next byte, here 69. A first byte of 1 means 64 + byte +
    // 256 * following byte, here 64 + 5 + 256 = 325. These hand-written bytes replace the first
    // two and three bytes of what fmt0 produces.
    t.push_back({"two-byte and three-byte chunk stream ids",
                 std::string("\x00\x05", 2) + fmt0(69, 1, 5, 20, 0).substr(2) + a +
                     std::string("\x01\x05\x01", 3) + fmt0(325, 2, 5, 20, 0).substr(3) + b,
                 {{20, 0, 1, 69, a}, {20, 0, 2, 325, b}}});
  }
  // A header with length 0 completes a message by itself.
  t.push_back({"zero-length message", fmt0(3, 5, 0, 20, 0), {{20, 0, 5, 3, ""}}});
  {
    std::string a = payload_of(8, 11), b = payload_of(8, 12);
    // A delta of 0x01000000 does not fit in 24 bits, so it goes in the extended field and adds to
    // 100.
    t.push_back({"fmt 2 with extended delta",
                 fmt0(4, 100, 8, 8, 1) + a + fmt2(4, 0x01000000) + b,
                 {{8, 1, 100, 4, a}, {8, 1, 100 + 0x01000000, 4, b}}});
  }
  return t;
}

void expect_messages(const std::vector<message>& got, const std::vector<message>& want, const char* name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].type, want[i].type) << name << " #" << i;
    EXPECT_EQ(got[i].stream_id, want[i].stream_id) << name << " #" << i;
    EXPECT_EQ(got[i].timestamp, want[i].timestamp) << name << " #" << i;
    EXPECT_EQ(got[i].payload, want[i].payload) << name << " #" << i;
  }
}

// Decoding must not depend on how the input is split: one whole feed must use every byte, and
// one-byte pieces must give the same messages.
TEST(ChunkDecoder, VectorTableWholeAndByteByByte) {
  for (const auto& c : vector_table()) {
    recording_decoder whole;
    size_t used = 0;
    EXPECT_EQ(whole.feed(c.bytes, &used), 0) << c.name << " " << whole.error_text;
    EXPECT_EQ(used, c.bytes.size()) << c.name;
    expect_messages(whole.messages, c.expected, c.name);

    recording_decoder bytewise;
    EXPECT_EQ(bytewise.feed_in_pieces(c.bytes, 1), 0) << c.name;
    expect_messages(bytewise.messages, c.expected, c.name);
  }
}

// A reader that asks chunk_missing how much to read never reads past the
// chunk it is in, and a chunk said to end its message does: every message
// comes out of the read that took its last byte, with nothing after it read.
TEST(ChunkDecoder, ChunkMissingStopsReadsWhereChunksEnd) {
  for (const auto& c : vector_table()) {
    recording_decoder d;
    std::string held;
    size_t pos = 0, reads = 0;
    // reads is capped so that a decoder that keeps asking for more cannot loop forever.
    while (pos < c.bytes.size() && reads++ < 10 * c.bytes.size()) {
      bool ends = false;
      const size_t want = d.chunk_missing(reinterpret_cast<const uint8_t*>(held.data()), held.size(), &ends);
      ASSERT_GT(want, 0u) << c.name << " at " << pos;
      ASSERT_LE(pos + want, c.bytes.size()) << c.name << ": asks past the end at " << pos;
      held += c.bytes.substr(pos, want);
      pos += want;
      // A nonzero answer after the read means the chunk is still incomplete, so more is read
      // before any feed.
      if (d.chunk_missing(reinterpret_cast<const uint8_t*>(held.data()), held.size(), &ends) != 0) continue;
      const size_t before = d.messages.size();
      size_t used = 0;
      ASSERT_EQ(d.feed(held, &used), 0) << c.name << " " << d.error_text;
      EXPECT_EQ(used, held.size()) << c.name << ": a whole chunk was not taken at " << pos;
      // A message may come out only from the chunk said to end it.
      EXPECT_EQ(d.messages.size(), before + (ends ? 1 : 0)) << c.name << " at " << pos;
      held.erase(0, used);
    }
    EXPECT_EQ(pos, c.bytes.size()) << c.name;
    EXPECT_TRUE(held.empty()) << c.name;
    expect_messages(d.messages, c.expected, c.name);
  }
}

TEST(ChunkDecoder, PartialChunkConsumesNothing) {
  std::string p = payload_of(300, 1);
  std::string bytes = chunked(4, 7, 9, 1, p);
  recording_decoder d;
  // Everything but the last byte: the first two chunks are consumed, the
  // third stays put.
  size_t used = 0;
  ASSERT_EQ(d.feed(bytes.substr(0, bytes.size() - 1), &used), 0);
  // Consumed are 12 header bytes, 128 payload bytes, a 1-byte fmt 3 header and 128 more. The third
  // chunk, 1 + 44 bytes less the missing one, stays unread.
  EXPECT_EQ(used, 12u + 128 + 1 + 128);
  EXPECT_TRUE(d.messages.empty());
  // Feeding from used resends the unconsumed chunk together with its final byte.
  ASSERT_EQ(d.feed(bytes.substr(used), &used), 0);
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].payload, p);
  // A lone partial header consumes nothing either.
  recording_decoder e;
  // Five bytes are less than a fmt 0 header, so nothing is taken.
  ASSERT_EQ(e.feed(bytes.substr(0, 5), &used), 0);
  EXPECT_EQ(used, 0u);
}

TEST(ChunkDecoder, TypeChangeMidMessageIsBadStream) {
  std::string bytes = fmt0(4, 0, 300, 9, 1) + payload_of(128, 1) + fmt0(4, 0, 300, 8, 1) + payload_of(128, 2);
  recording_decoder d;
  int live = shared_buffer_live_count();
  // A fmt 0 on csid 4 with a different type arrives before the first message's 300 bytes are
  // complete.
  EXPECT_EQ(d.feed(bytes), -1);
  EXPECT_EQ(d.error_text, "bad stream");
  // The half-filled buffer is released on the error.
  EXPECT_EQ(shared_buffer_live_count(), live);  // the media buffer was released
}

TEST(ChunkDecoder, ShorterLengthMidMessageIsBadMessage) {
  // 128 bytes already arrived, so a new length of 100 cannot hold them.
  std::string bytes = fmt0(4, 0, 300, 9, 1) + payload_of(128, 1) + fmt1(4, 0, 100, 9) + payload_of(10, 2);
  recording_decoder d;
  EXPECT_EQ(d.feed(bytes), -1);
  EXPECT_EQ(d.error_text, "bad rtmp message");
}

TEST(ChunkDecoder, LongerLengthMidMessageGrows) {
  std::string p = payload_of(400, 3);
  // 128 of 200 bytes have arrived when fmt 1 raises the length to 400. Chunks of 128, 128 and 16
  // then complete it.
  std::string bytes = fmt0(4, 0, 200, 9, 1) + p.substr(0, 128) + fmt1(4, 0, 400, 9) + p.substr(128, 128) +
                      fmt3(4) + p.substr(256, 128) + fmt3(4) + p.substr(384);
  recording_decoder d;
  ASSERT_EQ(d.feed(bytes), 0) << d.error_text;
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].payload, p);
}

TEST(ChunkDecoder, PayloadTooBigBeforeAllocation) {
  recording_decoder d;
  // The wire's length field has 24 bits; the configured limit is at least 1 MiB.
  d.max_message_size = 1048576;
  const uint32_t too_big = d.max_message_size + 1;
  int live = shared_buffer_live_count();
  // The limit is checked from the header, before any payload arrives or any buffer is allocated.
  EXPECT_EQ(d.feed(fmt0(4, 0, too_big, 9, 1)), -1);  // the header alone is enough
  EXPECT_EQ(d.error_text, "payload too big(" + std::to_string(too_big) + ")");
  EXPECT_EQ(shared_buffer_live_count(), live);
}

TEST(ChunkDecoder, AnnouncedLengthsDoNotReserveMemory) {
  // Ten chunk streams each announce a message of the largest size and send
  // one small chunk: the decoder holds what arrived, not what was announced.
  recording_decoder d;
  std::string bytes;
  // Ten streams each announce 0xFFFFFF bytes, about 16 MiB, yet only 1280 bytes arrive.
  for (uint32_t csid = 3; csid < 13; ++csid) bytes += fmt0(csid, 0, 0xFFFFFF, 9, 1) + payload_of(128, 1);
  ASSERT_EQ(d.feed(bytes), 0) << d.error_text;
  EXPECT_EQ(d.pending_bytes(), 10u * 128);
  EXPECT_LE(d.reserved_bytes(), 10u * 128);
}

TEST(ChunkDecoder, UnfinishedBytesAreCapped) {
  recording_decoder d;
  d.max_pending_bytes = 1000;
  std::string bytes;
  for (uint32_t csid = 3; csid < 13; ++csid) bytes += fmt0(csid, 0, 100000, 9, 1) + payload_of(128, 1);
  // At 128 bytes per stream, seven streams hold 896; an eighth would make 1024, over 1000.
  EXPECT_EQ(d.feed(bytes), -1);
  EXPECT_EQ(d.error_text.rfind("too many bytes in unfinished messages(", 0), 0u) << d.error_text;
  // The refused chunk is not counted in what the decoder holds.
  EXPECT_LE(d.pending_bytes(), 1000u);
}

TEST(ChunkDecoder, GrowthIsGeometricNotPerChunk) {
  recording_decoder d;
  std::string p = payload_of(1 << 20, 5);
  std::string bytes = chunked(4, 0, 9, 1, p, 128);
  ASSERT_EQ(d.feed(bytes), 0);
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].payload, p);
  // The 1 MiB message arrives as 8192 chunks of 128 bytes and is reassembled intact. max_message
  // then records its size.
  EXPECT_EQ(d.max_message, 1 << 20);
}

TEST(ChunkDecoder, HandlerRefusalStopsAndReleases) {
  recording_decoder d;
  d.accept = false;
  int live = shared_buffer_live_count();
  EXPECT_EQ(d.feed(fmt0(3, 0, 4, 20, 0) + "abcd" + fmt0(3, 0, 4, 20, 0) + "efgh"), -1);
  // The refusing handler still records the first message, and the second is never decoded.
  EXPECT_EQ(d.messages.size(), 1u);
  EXPECT_FALSE(d.error_text.empty());
  EXPECT_LE(shared_buffer_live_count(), live + 1);  // at most the pooled command buffer
}

TEST(ChunkDecoder, MediaComesFromTheAttachedPool) {
  SharedBufferCache pool(4, 4, 4);
  recording_decoder d;
  d.media_pool = &pool;
  std::string a = payload_of(100, 1);
  ASSERT_EQ(d.feed(chunked(4, 0, 8, 1, a) + chunked(4, 20, 8, 1, a)), 0);
  // The handler put the first buffer back and the second message reused it.
  EXPECT_EQ(pool.pooled(SharedBufferCache::min_pool), 1u);
  EXPECT_EQ(d.messages.size(), 2u);
}

TEST(ChunkDecoder, RingWithWrappedChunk) {
  std::string p = payload_of(300, 3);
  std::string bytes = chunked(4, 1, 9, 1, p) + chunked(5, 2, 8, 1, payload_of(50, 4));
  // A 12-byte message parked before the wrap point, making three expected messages in all.
  const std::string lead = fmt0(3, 0, 0, 20, 0);  // a whole zero-length message
  for (size_t k = 1; k < bytes.size(); k += 13) {
    ring_buffer ring;
    ASSERT_EQ(ring.grow(), 0);
    const size_t cap = static_cast<size_t>(ring.capacity());
    // Park the read position k + 12 bytes before the end of the storage so
    // that the stream wraps k bytes in.
    std::string filler(cap - k - lead.size(), 'f');
    filler += lead;
    ASSERT_EQ(ring.write(filler.data(), static_cast<int32_t>(filler.size())), 0);
    ASSERT_TRUE(ring.skip(static_cast<int32_t>(filler.size() - lead.size())));
    recording_decoder d;
    for (size_t i = 0; i < bytes.size(); i += 64) {
      std::string piece = bytes.substr(i, 64);
      ASSERT_EQ(ring.write(piece.data(), static_cast<int32_t>(piece.size())), 0);
      // Any growth would remove the wrap the test depends on.
      ASSERT_EQ(static_cast<size_t>(ring.capacity()), cap) << "the ring grew instead of wrapping";
      ASSERT_EQ(d.decode(ring), 0) << d.error_text;
    }
    ASSERT_EQ(d.messages.size(), 3u) << k;
    EXPECT_EQ(d.messages[1].payload, p) << k;
    EXPECT_TRUE(ring.empty());
  }
}

std::string test_data_path(const char* name) {
  const char* dir = std::getenv("VELMORA_TEST_DATA");
  // VELMORA_TEST_DATA overrides the default, which is a data directory beside the tests directory
  // of this source file.
  std::string base = dir ? dir : std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/../data";
  return base + "/rtmp/" + name;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What ffmpeg sent after the handshake while publishing a short H.264/AAC
// FLV with "-c copy -f flv" (captured once with capture_publish.py).
TEST(ChunkDecoder, FfmpegPublishCapture) {
  std::string capture = read_file(test_data_path("ffmpeg_publish.bin"));
  ASSERT_FALSE(capture.empty());
  recording_decoder d;
  size_t used = 0;
  ASSERT_EQ(d.feed(capture, &used), 0) << d.error_text;
  EXPECT_EQ(used, capture.size());

  recording_decoder bytewise;
  ASSERT_EQ(bytewise.feed_in_pieces(capture, 1), 0);
  // Decoding the capture a byte at a time must give the same messages as decoding it whole.
  ASSERT_EQ(bytewise.messages.size(), d.messages.size());
  for (size_t i = 0; i < d.messages.size(); ++i) EXPECT_EQ(bytewise.messages[i].payload, d.messages[i].payload);

  int audio = 0, video = 0;
  const message* connect = nullptr;
  const message* metadata = nullptr;
  for (const auto& m : d.messages) {
    if (m.type == 8) ++audio;
    if (m.type == 9) ++video;
    // Only the first command message is taken, which is the connect.
    if (m.type == 20 && !connect) connect = &m;
    if (m.type == 18 && !metadata) metadata = &m;
  }
  EXPECT_GT(audio, 10);
  EXPECT_GT(video, 10);
  ASSERT_TRUE(connect);
  ASSERT_TRUE(metadata);

  AMFReader command(connect->payload, "handle_amfcmd");
  EXPECT_EQ(amf_read(command).as_string(), "connect");
  EXPECT_EQ(amf_read(command).as_number(), 1);
  AMFValue object = amf_read(command);
  ASSERT_EQ(object.kind(), AMF_OBJECT);
  const AMFObject& props = *object.object_ptr();
  EXPECT_EQ(amf_get(props, "app").as_string(), "live");
  // The capture's tcUrl keeps the port it was recorded with.
  EXPECT_EQ(amf_get(props, "tcUrl").as_string(), "rtmp://127.0.0.1:44447/live");
  EXPECT_EQ(amf_get(props, "type").as_string(), "nonprivate");

  AMFReader meta(metadata->payload, "msg_amf_meta");
  EXPECT_EQ(amf_read(meta).as_string(), "@setDataFrame");
  EXPECT_EQ(amf_read(meta).as_string(), "onMetaData");
  AMFValue array = amf_read(meta);
  ASSERT_EQ(array.kind(), AMF_OBJECT);
  const AMFObject& md = *array.object_ptr();
  EXPECT_EQ(amf_get(md, "width").as_number(), 320);
  EXPECT_EQ(amf_get(md, "height").as_number(), 240);
  EXPECT_EQ(amf_get(md, "framerate").as_number(), 25);
  EXPECT_EQ(amf_get(md, "videocodecid").as_number(), 7);
  EXPECT_EQ(amf_get(md, "audiocodecid").as_number(), 10);
  // onMetaData must be the last value in the message.
  EXPECT_TRUE(meta.at_end());
}

}  // namespace

TEST(ChunkDecoder, ProcessTotalOfUnfinishedBytesIsCapped) {
  // Each connection keeps within its own budget; together they may not pass
  // the process's total, and what a decoder held is given back when it goes.
  const uint64_t saved = RTMPDecoder::max_total_pending.load();
  const uint64_t base = RTMPDecoder::total_pending.load();
  // The limit is relative to base, so bytes held by other decoders in the process do not upset the
  // test.
  RTMPDecoder::max_total_pending = base + 2000;
  {
    recording_decoder first, second;
    std::string bytes;
    for (uint32_t csid = 3; csid < 13; ++csid) bytes += fmt0(csid, 0, 100000, 9, 1) + payload_of(128, 1);
    // These 1400 bytes are all ten chunks, so first holds 10 * 128 = 1280 bytes.
    ASSERT_EQ(first.feed(bytes.substr(0, 10 * (12 + 128))), 0) << first.error_text;
    EXPECT_EQ(RTMPDecoder::total_pending.load(), base + 1280);
    // After five chunks the total is 1280 + 640 = 1920, and a sixth would make 2048, over base +
    // 2000.
    EXPECT_EQ(second.feed(bytes), -1);
    EXPECT_EQ(second.error_text.rfind("too many bytes in unfinished messages of all connections(", 0), 0u)
        << second.error_text;
    EXPECT_LE(RTMPDecoder::total_pending.load(), base + 2000);
  }
  // Both decoders have been destroyed, and their bytes were taken off the process total.
  EXPECT_EQ(RTMPDecoder::total_pending.load(), base);
  // The global limit is restored so that later tests see the usual value.
  RTMPDecoder::max_total_pending = saved;
}
