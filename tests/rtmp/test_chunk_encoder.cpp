/*
 * Checks RTMP chunk encoding: the standalone RTMPEncoder splits one message into chunks with full
 * and continuation headers, while RTMPBase::encode_media and SharedBuffer::encode_chunks choose
 * compressed or shared headers. Output lands in a send buffer wrapped by send_data, and most tests
 * feed it to recording_decoder so the bytes are proven decodable, not just matched. run_compressed
 * and RoundTripRandom keep one decoder across messages, since fmt 1 and 2 headers only decode
 * against state left by earlier messages. RoundTripRandom changes g_rtmp_config.chunksize and sets
 * it back to 60000 at its end, the value the shared-encoding test assumes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "foundation/config.h"
#include "net/send_buffer.h"
#include "rtmp/chunk_encoder.h"
#include "rtmp_test_util.h"

using namespace rtmp_test;

namespace {

// A send buffer owned by the test.
struct send_data {
  // Takes one reference on creation and drops it on destruction, so the buffer lives exactly as
  // long as the test object.
  send_data() : d(Brennick::new_tcp_send_data()) { d->add_ref(); }
  ~send_data() { d->release(); }
  // Copies the first len bytes, which is everything encoded so far.
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(d->data), d->len); }
  void clear() { d->len = 0; }
  Brennick::tcp_send_data* d;
};

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // Each byte is i*31+seed truncated to 8 bits, so bytes on either side of a chunk boundary
  // differ; n=3, seed=1 gives 1, 32, 63.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + seed);
  return s;
}

// An RTMPBase that keeps what it is asked to send.
class test_base : public RTMPBase {
 public:
  bool handle_message() override { return true; }
  int send_message(SharedBuffer* buffer) override {
    // Buffers without encoded bytes add nothing; repeated send_packet output accumulates here for
    // a single decode pass.
    if (buffer->encoded) sent += std::string(reinterpret_cast<const char*>(buffer->encoded->data), buffer->encoded->len);
    return 0;
  }
  std::string describe(std::string& text, bool) override { return text = "test-base"; }
  std::string sent;
};

// Returns a heap buffer in media state that the caller deletes; an empty payload reserves zero
// bytes and copies nothing.
SharedBuffer* media(uint8_t type, uint32_t ts, const std::string& payload) {
  SharedBuffer* b = new_shared_buffer();
  b->reserve(static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(b->data, payload.data(), payload.size());
  b->length = static_cast<uint32_t>(payload.size());
  b->type = type;
  b->timestamp = ts;
  b->state = kBufferMedia;
  return b;
}

TEST(ChunkEncoder, TenThousandBytesInFourKChunks) {
  std::string p = pattern(10000, 1);
  send_data out;
  // Arguments line up with the fmt0 check below: type 9, stream 1, timestamp 40, chunk stream 7,
  // chunk size 4096.
  RTMPEncoder e(9, 1, 40, 7, 4096);
  ASSERT_EQ(e.write_message(10000, reinterpret_cast<const uint8_t*>(p.data()), out.d), 0);
  std::string b = out.bytes();
  // 10000 bytes split as 4096 + 4096 + 1808, so one 12-byte fmt 0 header plus two 1-byte
  // continuation headers.
  ASSERT_EQ(b.size(), 12u + 10000 + 2);
  EXPECT_EQ(b.substr(0, 12), fmt0(7, 40, 10000, 9, 1));
  EXPECT_EQ(b.substr(12, 4096), p.substr(0, 4096));
  // 0xC7 is fmt 3 (top bits 11) on chunk stream 7.
  EXPECT_EQ(static_cast<uint8_t>(b[12 + 4096]), 0xC7);
  EXPECT_EQ(b.substr(13 + 4096, 4096), p.substr(4096, 4096));
  EXPECT_EQ(static_cast<uint8_t>(b[13 + 8192]), 0xC7);
  EXPECT_EQ(b.substr(14 + 8192), p.substr(8192));
  // A null payload or a null output buffer each give 110.
  EXPECT_EQ(e.write_message(1, nullptr, out.d), 110);
  EXPECT_EQ(e.write_message(1, reinterpret_cast<const uint8_t*>("x"), nullptr), 110);
}

TEST(ChunkEncoder, ExtendedTimestampOnEveryChunk) {
  std::string p = pattern(300, 2);
  send_data out;
  RTMPEncoder e(8, 1, 0xFFFFFF, 6, 128);
  ASSERT_EQ(e.write_message(300, reinterpret_cast<const uint8_t*>(p.data()), out.d), 0);
  std::string ext = be(0xFFFFFF, 4);
  // 300 bytes at chunk size 128 make three chunks; because the timestamp reaches 0xFFFFFF, each
  // fmt 3 continuation repeats the 4-byte extended timestamp.
  std::string expected = fmt0(6, 0xFFFFFF, 300, 8, 1) + p.substr(0, 128) + "\xC6" + ext + p.substr(128, 128) + "\xC6" +
                         ext + p.substr(256);
  EXPECT_EQ(out.bytes(), expected);
  EXPECT_EQ(out.bytes().substr(1, 3), "\xFF\xFF\xFF");
}

TEST(ChunkEncoder, LargeChunkStreamIdsUseLongBasicHeaders) {
  for (uint32_t csid : {2u, 63u, 64u, 319u, 320u, 65599u}) {
    send_data out;
    std::string p = pattern(300, 3);
    RTMPEncoder e(20, 0, 5, csid, 128);
    ASSERT_EQ(e.write_message(300, reinterpret_cast<const uint8_t*>(p.data()), out.d), 0);
    recording_decoder d;
    ASSERT_EQ(d.feed(out.bytes()), 0) << csid;
    ASSERT_EQ(d.messages.size(), 1u) << csid;
    EXPECT_EQ(d.messages[0].payload, p);
    // The basic header is 1 byte below 64, 2 bytes from 64 to 319 and 3 bytes from 320; 65599 is
    // the largest id the 3-byte form holds.
    EXPECT_EQ(out.bytes().substr(0, csid < 64 ? 1 : csid < 320 ? 2 : 3), basic(0, csid));
  }
  send_data out;
  // Chunk stream id 1 is refused with 110.
  EXPECT_EQ(RTMPEncoder(20, 0, 0, 1, 128).write_message(1, reinterpret_cast<const uint8_t*>("x"), out.d), 110);
}

struct compressed_step {
  uint8_t type;
  uint32_t ts;
  uint32_t length;
  int fmt;          // expected header format
  uint32_t carried; // expected timestamp or delta field
};

// Encodes each step with encoding_mode 2 at chunk size 128, checks the header format in the top
// two bits of the first byte and the 24-bit field after it, then decodes through a decoder kept
// across steps. Reading the field at bytes 1 to 3 assumes a one-byte basic header. Payloads are
// seeded from the timestamp so consecutive messages differ.
void run_compressed(const std::vector<compressed_step>& steps, const char* name) {
  test_base base;
  base.encoding_mode = 2;
  base.out_chunk_size = 128;
  recording_decoder d;
  std::vector<message> expected;
  for (const auto& s : steps) {
    SharedBuffer* b = media(s.type, s.ts, pattern(s.length, s.ts));
    send_data out;
    int n = base.encode_media(*b, out.d);
    std::string bytes = out.bytes();
    ASSERT_EQ(static_cast<size_t>(n), bytes.size()) << name;
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]) >> 6, s.fmt) << name << " ts " << s.ts;
    uint32_t field = uint32_t(uint8_t(bytes[1])) << 16 | uint32_t(uint8_t(bytes[2])) << 8 | uint8_t(bytes[3]);
    EXPECT_EQ(field, std::min<uint32_t>(s.carried, 0xFFFFFF)) << name << " ts " << s.ts;
    // From 0xFFFFFF up the field saturates and the real value follows the 12-, 8- or 4-byte header
    // of fmt 0, 1 or 2 as four big-endian bytes.
    if (s.carried >= 0xFFFFFF) {
      size_t header = s.fmt == 0 ? 12 : s.fmt == 1 ? 8 : 4;
      EXPECT_EQ(bytes.substr(header, 4), be(s.carried, 4)) << name;
    }
    ASSERT_EQ(d.feed(bytes), 0) << name << " " << d.error_text;
    expected.push_back({s.type, 1, s.ts, 0, b->to_string()});
    delete b;
  }
  ASSERT_EQ(d.messages.size(), expected.size()) << name;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(d.messages[i].type, expected[i].type) << name << " #" << i;
    EXPECT_EQ(d.messages[i].timestamp, expected[i].timestamp) << name << " #" << i;
    EXPECT_EQ(d.messages[i].payload, expected[i].payload) << name << " #" << i;
  }
}

TEST(ChunkEncoder, CompressedHeaderTable) {
  // Same type and length give fmt 2 with the delta, a repeated timestamp still gives fmt 2 with
  // delta 0, and the new length 30 forces fmt 1 with delta 23.
  run_compressed({{8, 1000, 20, 0, 1000}, {8, 1023, 20, 2, 23}, {8, 1023, 20, 2, 0}, {8, 1046, 30, 1, 23}},
                 "audio deltas");
  // Time going back is sent absolute, however little it goes back.
  run_compressed({{9, 10000, 50, 0, 10000}, {9, 3000, 50, 0, 3000}, {9, 2900, 50, 0, 2900}, {9, 2940, 50, 2, 40}},
                 "video going back");
  // A data message of the video's length on the video chunk stream carries
  // its own type instead of inheriting the video's.
  run_compressed({{9, 1000, 50, 0, 1000}, {18, 1000, 50, 1, 0}, {9, 1040, 50, 1, 40}, {9, 1080, 50, 2, 40}},
                 "type change");
  // Deltas of 0x01000000 overflow the 24-bit field, so it reads 0xFFFFFF and the delta follows in
  // four bytes; the 400-byte step also spans four chunks of 128.
  run_compressed({{9, 1000, 10, 0, 1000}, {9, 1000 + 0x01000000, 10, 2, 0x01000000},
                  {9, 1000 + 0x02000000, 400, 1, 0x01000000}},
                 "extended deltas");
}

TEST(ChunkEncoder, SharedEncodingUsesConfiguredChunkSize) {
  SharedBuffer* b = media(9, 33, pattern(60000, 4));
  b->state = kBufferPlain;
  send_data out;
  // Encoding a plain buffer switches it to media state, as the next check shows.
  b->encode_chunks(out.d);
  EXPECT_EQ(b->state, kBufferMedia);
  // Video goes on chunk stream 7, stream 1, unsplit while the payload fits the configured 60000.
  ASSERT_EQ(out.bytes().size(), 12u + 60000);  // one chunk with the default size
  EXPECT_EQ(out.bytes().substr(0, 12), fmt0(7, 33, 60000, 9, 1));
  delete b;

  SharedBuffer* a = media(8, 0x01000000, pattern(60001, 5));
  send_data out2;
  // One byte over the chunk size forces a second chunk, and the timestamp 0x01000000 needs
  // extended fields.
  a->encode_chunks(out2.d);
  EXPECT_EQ(out2.bytes().size(), rtmp_encoded_size(60001, 60000, 6, true));
  // 0x06 is fmt 0 on chunk stream 6, where audio goes.
  EXPECT_EQ(static_cast<uint8_t>(out2.bytes()[0]), 0x06);
  recording_decoder d;
  d.in_chunk_size = 60000;
  ASSERT_EQ(d.feed(out2.bytes()), 0);
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].timestamp, 0x01000000u);
  EXPECT_EQ(d.messages[0].payload, a->to_string());
  delete a;
}

TEST(ChunkEncoder, EncodeMediaRefusesNonMedia) {
  test_base base;
  SharedBuffer* b = media(20, 0, "abc");
  b->state = kBufferControl;
  send_data out;
  // A buffer not in media state gives 0 and writes nothing.
  EXPECT_EQ(base.encode_media(*b, out.d), 0);
  EXPECT_EQ(out.d->len, 0);
  delete b;
}

TEST(ChunkEncoder, SendPacketEncodesAndRecycles) {
  test_base base;
  base.out_chunk_size = 64;
  std::string payload = pattern(200, 6);
  int live = shared_buffer_live_count();
  for (int i = 0; i < 5; ++i) base.send_packet(20, 0, payload, 0, 3);
  // Live buffers grow by at most one over five sends, so the command buffer goes back to a pool
  // and is reused.
  EXPECT_LE(shared_buffer_live_count(), live + 1);  // one pooled command buffer
  recording_decoder d;
  d.in_chunk_size = 64;
  ASSERT_EQ(d.feed(base.sent), 0);
  ASSERT_EQ(d.messages.size(), 5u);
  EXPECT_EQ(d.messages[4].payload, payload);
}

// Encoder and decoder agree over random chunk sizes, timestamps and lengths,
// shared and compressed, with messages of two chunk streams interleaved.
TEST(ChunkEncoder, RoundTripRandom) {
  // A fixed seed keeps every round reproducible.
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const uint32_t chunk = 1 + rng() % 5000;
    test_base base;
    // Odd rounds use mode 2 with per-connection compressed headers; even rounds use mode 1, whose
    // shared encoding takes its chunk size from g_rtmp_config.
    base.encoding_mode = (round & 1) ? 2 : 1;
    base.out_chunk_size = chunk;
    g_rtmp_config.chunksize = chunk;
    recording_decoder d;
    // Shared output is decoded at no less than 128 bytes a chunk, even when the configured size is
    // smaller.
    d.in_chunk_size = base.encoding_mode == 1 ? std::max<uint32_t>(128, chunk) : chunk;
    std::vector<message> expected;
    std::string stream;
    uint32_t ts[2] = {static_cast<uint32_t>(rng() % 100000), static_cast<uint32_t>(rng() % 100000)};
    for (int i = 0; i < 30; ++i) {
      int kind = rng() % 2;
      // One step in eight exceeds 2^24 to exercise extended timestamps.
      uint32_t step = rng() % 8 == 0 ? 0x01000000 + rng() % 1000 : rng() % 100;
      // One message in ten goes back by up to 8999, clamped so the timestamp stops at zero.
      if (rng() % 10 == 0) ts[kind] -= std::min<uint32_t>(ts[kind], rng() % 9000);  // goes back
      else ts[kind] += step;
      // Kind 0 is audio; kind 1 is video, or a data message one time in five.
      uint8_t type = kind == 0 ? 8 : (rng() % 5 == 0 ? 18 : 9);
      std::string p = pattern(rng() % 12000, i);
      SharedBuffer* b = media(type, ts[kind], p);
      send_data out;
      base.encode_media(*b, out.d);
      stream += out.bytes();
      expected.push_back({type, 1, ts[kind], 0, p});
      delete b;
    }
    // Feeds the joined stream in pieces of 1 to 3000 bytes so headers and payloads get split
    // across reads.
    ASSERT_EQ(d.feed_in_pieces(stream, 1 + rng() % 3000), 0) << d.error_text;
    ASSERT_EQ(d.messages.size(), expected.size()) << round;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(d.messages[i].type, expected[i].type) << round << " #" << i;
      EXPECT_EQ(d.messages[i].timestamp, expected[i].timestamp) << round << " #" << i;
      EXPECT_EQ(d.messages[i].payload, expected[i].payload) << round << " #" << i;
    }
  }
  // Restores the chunk size the shared-encoding test relies on.
  g_rtmp_config.chunksize = 60000;
}

}  // namespace
