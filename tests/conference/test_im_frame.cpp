// IM frames: known encodings, writer-to-reader round trips over random sizes
// and every split point, malformed headers, limits and message reassembly.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conference/im_frame.h"
#include "conference/im_packet_pool.h"
#include "foundation/ring_buffer.h"

namespace {

// Each byte becomes two uppercase hex digits, high nibble first, so header checks can be written
// as fixed strings; for example the byte 0xA1 gives "A1".
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Each byte takes the low eight bits of one draw, so a given seed always produces the same
// payloads and options.
std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The message only points into payload and options, so both strings must outlive it and stay
// unchanged until a writer has used it. opt_len keeps only the low eight bits of the options size,
// which is why the tests keep options under 256 bytes. index and count keep their defaults unless
// a chunk test sets them.
IMCSSOutMessage out_message(uint8_t type, const std::string& payload, const std::string& options = {}) {
  IMCSSOutMessage m;
  m.type = type;
  m.payload = reinterpret_cast<const uint8_t*>(payload.data());
  m.length = static_cast<uint32_t>(payload.size());
  m.options = reinterpret_cast<const uint8_t*>(options.data());
  m.opt_len = static_cast<uint8_t>(options.size());
  return m;
}

// What a handler sees of one reassembled message.
struct Received {
  // For a plain message this is the type with 0x80 set; for a chunk it is the type alone, as
  // RoundTripRandomSizes expects.
  uint8_t head = 0;
  // -1 for a single frame that has no number, 0 for a fragmented message (the number of its first
  // frame), and the index for a chunk.
  int32_t seq = 0;
  std::string options;  // first packet's, when kept (8 bytes or fewer)
  std::string payload;
  // One packet per frame on the wire, counted by following next.
  size_t fragments = 0;
  // Defaulted equality lets SplitAtEveryByte compare whole result vectors.
  bool operator==(const Received&) const = default;
};

void feed(ring_buffer& ring, const std::string& bytes) {
  // write returns 0 on success; a failing ASSERT here ends only this helper, and the test is
  // marked failed.
  ASSERT_EQ(ring.write(bytes.data(), static_cast<int32_t>(bytes.size())), 0);
}

// Pops every complete message, asking again after a drop.
std::vector<Received> drain(IMCSSParse& parser, size_t* dropped_total = nullptr) {
  std::vector<Received> out;
  for (;;) {
    // Reset on every pass so that each drop count belongs to a single pop.
    size_t dropped = 0;
    IMCSSPacket* m = parser.pop_message(&dropped);
    if (dropped_total) *dropped_total += dropped;
    if (!m) {
      // A null pop that reports drops means a broken run was thrown away, but a complete message
      // may still wait behind it (see DroppedRunLeavesNextMessageForALaterCall), so the loop must
      // ask again. Only a null pop with no drop ends the loop.
      if (dropped) continue;
      break;
    }
    Received r;
    r.head = m->head;
    r.seq = m->seq;
    // Options longer than 8 bytes read as empty, matching expected values built by the same rule.
    r.options.assign(reinterpret_cast<const char*>(m->options), m->opt_len <= 8 ? m->opt_len : 0);
    // The payloads of every packet in the chain are appended in chain order, which rebuilds a
    // fragmented message.
    append_im_payload(m, r.payload);
    for (IMCSSPacket* p = m; p; p = p->next) ++r.fragments;
    // The copy is taken first because releasing gives the chain's blocks back to the pool.
    release_im_message(m);
    out.push_back(std::move(r));
  }
  return out;
}

class ImFrame : public ::testing::Test {
 protected:
  // The reader takes payload blocks from this process-wide pool, so it must be running before any
  // input call. Stopping it after each test keeps one test's blocks out of the next.
  void SetUp() override { IMCSSMemory::instance().start(); }
  void TearDown() override { IMCSSMemory::instance().stop(); }
};

TEST_F(ImFrame, KnownEncodings) {
  std::string payload20(20, 'j');
  std::string out;
  ASSERT_EQ(write_im_message(out, out_message(6, payload20)), 0);
  // The header is four bytes: the head, the options length, then a big-endian word holding payload
  // length << 3 | sequence code << 1 | last flag. Here type 6 becomes head 0x86, and 20<<3 | 0<<1
  // | 1 = 0xA1: code 0 means no sequence bytes, and the frame is last.
  EXPECT_EQ(hex(out.substr(0, 4)), "860000A1");
  EXPECT_EQ(out.substr(4), payload20);

  const std::string options("\x00\x00\x00\x01\x00\x02", 6);
  std::string chunk(1024, 'c');
  IMCSSOutMessage m = out_message(10, chunk, options);
  m.index = 5;
  m.count = 300;
  out.clear();
  ASSERT_EQ(write_im_chunk(out, m), 0);
  // A chunk head is the bare type 10 (0x0A). 0x2004 = 1024<<3 | 2<<1 | 0: code 2 gives a two-byte
  // number because the count of 300 is above 255, and the frame is not last. After it come the
  // index 5 as 0005 and then the six option bytes, making a 12-byte prefix.
  EXPECT_EQ(hex(out.substr(0, 12)), "0A062004" "0005" "000000010002");
  EXPECT_EQ(out.size(), 12u + 1024u);
  EXPECT_EQ(out.substr(12), chunk);

  m.index = 299;
  out.clear();
  ASSERT_EQ(write_im_chunk(out, m), 0);
  // Index 299 equals count - 1, so the last bit turns 0x2004 into 0x2005; 0x012B is 299.
  EXPECT_EQ(hex(out.substr(2, 4)), "2005" "012B");
}

TEST_F(ImFrame, FragmentationBoundariesAndSequenceWidths) {
  std::string out;
  ASSERT_EQ(write_im_message(out, out_message(6, std::string(4096, 'a'))), 0);
  EXPECT_EQ(out.size(), 4u + 4096u);
  // 4096 is the most one frame carries: 4096<<3 | 1 = 0x8001, a single last frame with no number.
  EXPECT_EQ(hex(out.substr(0, 4)), "86008001");

  out.clear();
  ASSERT_EQ(write_im_message(out, out_message(6, std::string(4097, 'a'))), 0);
  // 4097 bytes split into 4096 + 1. Each frame has a four-byte header and a one-byte number (code
  // 1), since there are fewer than 256 fragments.
  ASSERT_EQ(out.size(), (4u + 1 + 4096) + (4u + 1 + 1));
  // First fragment: 0x8002 is 4096<<3 with code 1 and no last bit, and it is numbered 00.
  EXPECT_EQ(hex(out.substr(0, 5)), "86008002" "00");
  // Offset 4101 = 4 + 1 + 4096 is where the second frame starts. 0x0B = 1<<3 | 1<<1 | 1: one byte,
  // code 1, last, numbered 01.
  EXPECT_EQ(hex(out.substr(4101, 5)), "8600000B" "01");

  // 300 fragments: two-byte numbers, last flag only at the end.
  const uint32_t length = 299 * 4096 + 7;
  out.clear();
  // The two option bytes "xy" are repeated in every fragment, so each frame has opt_len 2 and each
  // step below adds 2 for them.
  ASSERT_EQ(write_im_message(out, out_message(2, std::string(length, 'b'), "xy")), 0);
  size_t at = 0;
  for (uint32_t i = 0; i < 300; ++i) {
    ASSERT_LE(at + 8, out.size());
    const auto* p = reinterpret_cast<const uint8_t*>(out.data() + at);
    uint16_t word = static_cast<uint16_t>(p[2] << 8 | p[3]);
    const uint32_t piece = i == 299 ? 7 : 4096;
    EXPECT_EQ(p[0], 0x82);
    EXPECT_EQ(p[1], 2);
    // Code 2 (two-byte numbers) is used because 300 fragments are more than 255.
    EXPECT_EQ(word, (piece << 3) | (2u << 1) | (i == 299 ? 1u : 0u)) << i;
    EXPECT_EQ(uint32_t(p[4] << 8 | p[5]), i);
    // Each step covers the header (4), the two-byte number (2), the two option bytes (2) and the
    // piece. The check after the loop shows the pieces cover the output exactly.
    at += 4 + 2 + 2 + piece;
  }
  EXPECT_EQ(at, out.size());

  // Chunk sequence width follows the chunk count, not the index.
  struct Case {
    uint32_t count;
    size_t width;
  };
  // The width depends on the count: up to 255 needs one byte, up to 65535 two, and above that
  // four. Each output is the header, the number and the one-byte payload.
  for (Case c : {Case{1, 1}, Case{255, 1}, Case{256, 2}, Case{65535, 2}, Case{65536, 4}, Case{4000000, 4}}) {
    const std::string z = "z";
    IMCSSOutMessage chunk = out_message(10, z);
    chunk.index = 0;
    chunk.count = c.count;
    out.clear();
    ASSERT_EQ(write_im_chunk(out, chunk), 0);
    EXPECT_EQ(out.size(), 4 + c.width + 1) << c.count;
    // Index 0 is the last chunk only when the count is 1.
    EXPECT_EQ(out[3] & 1, c.count == 1 ? 1 : 0);
  }
}

// A chunk may hold at most 4096 bytes and needs 0 < count and index < count. Each case here breaks
// one of these rules and gets -1.
TEST_F(ImFrame, ChunkWriterRefusesBadInput) {
  std::string out;
  const std::string big(4097, 'q'), small = "q";
  IMCSSOutMessage m = out_message(10, big);
  m.count = 2;
  EXPECT_EQ(write_im_chunk(out, m), -1);
  m = out_message(10, small);
  m.index = 3;
  m.count = 3;
  EXPECT_EQ(write_im_chunk(out, m), -1);
  m.count = 0;
  m.index = 0;
  EXPECT_EQ(write_im_chunk(out, m), -1);
  // A refused write appends nothing.
  EXPECT_TRUE(out.empty());
}

TEST_F(ImFrame, RoundTripRandomSizes) {
  // The fixed seed keeps any failure reproducible, and SCOPED_TRACE names the round.
  std::mt19937 rng(20261212);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::string wire;
    std::vector<Received> expected;
    const int count = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) {
      size_t length;
      // Lengths are tiny, close to the 4096 boundary (4090..4101), up to about ten fragments, or
      // now and then more than 256 fragments, which needs two-byte numbers.
      switch (rng() % 4) {
        case 0: length = rng() % 64; break;
        case 1: length = 4090 + rng() % 12; break;
        case 2: length = rng() % 40000; break;
        default: length = (rng() % 8 == 0) ? 256 * 4096 + rng() % 5000 : rng() % 9000;
      }
      // Options are mostly 0..8 bytes, which the reader keeps, and in a third of cases up to 255
      // bytes, which it drops.
      const std::string options = random_bytes(rng, rng() % 3 == 0 ? rng() % 256 : rng() % 9);
      const std::string payload = random_bytes(rng, length);
      Received r;
      // Only payloads of 4096 bytes or less can be chunks. Counts up to 70000 make the writer use
      // four-byte numbers, and the index always lies in [0, count).
      if (rng() % 3 == 0 && length <= 4096) {
        IMCSSOutMessage m = out_message(static_cast<uint8_t>(rng() % 128), payload, options);
        m.count = 1 + rng() % 70000;
        m.index = rng() % m.count;
        ASSERT_EQ(write_im_chunk(wire, m), 0);
        r.head = m.type;
        r.seq = static_cast<int32_t>(m.index);
        r.fragments = 1;
      } else {
        IMCSSOutMessage m = out_message(static_cast<uint8_t>(rng() % 128), payload, options);
        ASSERT_EQ(write_im_message(wire, m), 0);
        // Types are below 128, so the 0x80 bit alone marks a message head.
        r.head = static_cast<uint8_t>(m.type | 0x80);
        r.seq = length <= 4096 ? -1 : 0;
        // For example, length 9000 gives (9000 + 4095) / 4096 = 3 fragments with seq 0, while
        // length 4096 is one frame with no number and seq -1.
        r.fragments = length <= 4096 ? 1 : (length + 4095) / 4096;
      }
      r.options = options.size() <= 8 ? options : std::string();
      r.payload = payload;
      expected.push_back(std::move(r));
    }
    IMCSSParse parser(false);
    ring_buffer ring;
    // Feed in random pieces, popping as a connection would.
    std::vector<Received> got;
    for (size_t at = 0; at < wire.size();) {
      // Pieces of 1 to 20000 bytes let frame boundaries fall anywhere, including inside headers.
      size_t piece = std::min(wire.size() - at, size_t{1} + rng() % 20000);
      feed(ring, wire.substr(at, piece));
      at += piece;
      // input returns 0 on valid data even when that data stops partway through a frame.
      ASSERT_EQ(parser.input(ring), 0);
      for (auto& r : drain(parser)) got.push_back(std::move(r));
    }
    // Once the last piece is read, the ring must be empty: the parser itself keeps any partial
    // frame.
    EXPECT_EQ(ring.used(), 0);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].head, expected[i].head) << i;
      EXPECT_EQ(got[i].seq, expected[i].seq) << i;
      EXPECT_EQ(got[i].fragments, expected[i].fragments) << i;
      EXPECT_EQ(got[i].options, expected[i].options) << i;
      // Compared as a bool so that a failure does not print payloads of up to a megabyte.
      EXPECT_TRUE(got[i].payload == expected[i].payload) << i;
    }
  }
}

TEST_F(ImFrame, SplitAtEveryByte) {
  std::mt19937 rng(7);
  std::string wire;
  write_im_message(wire, out_message(6, random_bytes(rng, 20)));
  write_im_message(wire, out_message(3, ""));
  // 4100 bytes split into 4096 + 4, two fragments. The 12 option bytes are longer than 8, so they
  // read as empty.
  write_im_message(wire, out_message(6, random_bytes(rng, 4100), std::string(12, 'o')));
  const std::string chunk_payload = random_bytes(rng, 33);
  const std::string chunk_options("\0\0\0\1\0\2", 6);
  IMCSSOutMessage chunk = out_message(10, chunk_payload, chunk_options);
  chunk.index = 299;
  chunk.count = 300;
  write_im_chunk(wire, chunk);

  // A parser that reads the whole stream at once gives the expected result; every split must then
  // produce the same four messages.
  IMCSSParse reference(true);
  ring_buffer all;
  feed(all, wire);
  ASSERT_EQ(reference.input(all), 0);
  const std::vector<Received> expected = drain(reference);
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(expected[2].fragments, 2u);
  EXPECT_EQ(expected[2].options, "");
  EXPECT_EQ(expected[3].options, std::string("\0\0\0\1\0\2", 6));
  EXPECT_EQ(expected[3].seq, 299);

  // Every cut from 1 to size - 1, which includes cuts inside headers, numbers and options.
  for (size_t split = 1; split < wire.size(); ++split) {
    IMCSSParse parser(true);
    ring_buffer ring;
    feed(ring, wire.substr(0, split));
    ASSERT_EQ(parser.input(ring), 0);
    std::vector<Received> got = drain(parser);
    feed(ring, wire.substr(split));
    ASSERT_EQ(parser.input(ring), 0);
    for (auto& r : drain(parser)) got.push_back(std::move(r));
    ASSERT_EQ(got, expected) << "split at " << split;
  }
}

TEST_F(ImFrame, ByteAtATimeQueuesAtTheLastByte) {
  std::string wire;
  write_im_message(wire, out_message(6, "{\"a\":1}", "abc"));
  IMCSSParse parser(false);
  ring_buffer ring;
  for (size_t i = 0; i < wire.size(); ++i) {
    feed(ring, wire.substr(i, 1));
    ASSERT_EQ(parser.input(ring), 0);
    // A packet is queued only when its whole frame has arrived; a header or options alone queue
    // nothing.
    EXPECT_EQ(parser.queued_packets(), i + 1 == wire.size() ? 1u : 0u) << i;
  }
  std::vector<Received> got = drain(parser);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "{\"a\":1}");
  EXPECT_EQ(got[0].options, "abc");
}

TEST_F(ImFrame, WrappedRingBuffer) {
  ring_buffer ring;
  // After grow, filling capacity - 3 bytes and skipping them leaves the read position 3 bytes
  // before the end of the buffer. The four-byte header of the next frame then wraps around.
  ASSERT_EQ(ring.grow(), 0);
  std::string filler(static_cast<size_t>(ring.capacity()) - 3, 'f');
  feed(ring, filler);
  ASSERT_TRUE(ring.skip(static_cast<int32_t>(filler.size())));
  std::string wire;
  // Exactly 8 option bytes, the longest size that is kept.
  write_im_message(wire, out_message(6, std::string(300, 'w'), "12345678"));
  feed(ring, wire);
  IMCSSParse parser(false);
  ASSERT_EQ(parser.input(ring), 0);
  std::vector<Received> got = drain(parser);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, std::string(300, 'w'));
  EXPECT_EQ(got[0].options, "12345678");
}

TEST_F(ImFrame, EmptyPayloadHasNoBlock) {
  std::string wire;
  write_im_message(wire, out_message(8, ""));
  IMCSSParse parser(false);
  ring_buffer ring;
  feed(ring, wire);
  ASSERT_EQ(parser.input(ring), 0);
  IMCSSPacket* m = parser.pop_message();
  ASSERT_NE(m, nullptr);
  // A zero-length payload takes no block from the pool.
  EXPECT_EQ(m->payload, nullptr);
  // type() gives the type without the 0x80 message bit.
  EXPECT_EQ(m->type(), 8);
  EXPECT_EQ(m->next, nullptr);
  release_im_message(m);
}

TEST_F(ImFrame, LongOptionsAreDropped) {
  std::string wire;
  write_im_message(wire, out_message(6, "payload", std::string(12, '\x7f')));
  IMCSSParse parser(false);
  ring_buffer ring;
  feed(ring, wire);
  ASSERT_EQ(parser.input(ring), 0);
  IMCSSPacket* m = parser.pop_message();
  ASSERT_NE(m, nullptr);
  // opt_len still reports the 12 bytes sent, while the kept options stay all zero.
  EXPECT_EQ(m->opt_len, 12);
  for (uint8_t b : m->options) EXPECT_EQ(b, 0);
  std::string payload;
  append_im_payload(m, payload);
  EXPECT_EQ(payload, "payload");
  release_im_message(m);
}

TEST_F(ImFrame, MalformedFramesAreRefusedAndReadingGoesOn) {
  struct Case {
    const char* name;
    std::string bytes;
    // These bytes are followed directly by a valid frame.
    size_t consumed;  // bytes the broken frame uses up
  };
  const Case cases[] = {
      {"payload 4097", std::string("\x86\x00\x80\x09", 4), 4},
      {"payload 8191", std::string("\x86\x00\xFF\xF9", 4), 4},
      {"no sequence, not last", std::string("\x86\x00\x00\xA0", 4), 4},
      {"no sequence, not last, options", std::string("\x86\x02\x00\x00" "ab", 6), 6},
      {"four-byte sequence past int32", std::string("\x0A\x00\x00\x0F\x80\x00\x00\x00", 8), 8},
      {"four-byte sequence all ones", std::string("\x8A\x00\x00\x0E\xFF\xFF\xFF\xFF", 8), 8},
  };
  std::string good;
  write_im_message(good, out_message(6, "ok"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IMCSSParse parser(false);
    ring_buffer ring;
    feed(ring, c.bytes.substr(0, c.consumed) + good);
    // input stops at the broken frame and reports kImFrameBroken after consuming exactly that
    // frame's bytes, so only the valid frame is left in the ring.
    EXPECT_EQ(parser.input(ring), kImFrameBroken);
    EXPECT_EQ(ring.used(), static_cast<int32_t>(good.size()));
    // Nothing from the broken frame stays queued.
    EXPECT_EQ(parser.queued_packets(), 0u);
    // The reader starts afresh with the next byte.
    ASSERT_EQ(parser.input(ring), 0);
    std::vector<Received> got = drain(parser);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "ok");
  }
}

TEST_F(ImFrame, UnendingMessageHitsTheLimit) {
  IMCSSParse parser(false);
  // The limit counts the payload bytes of one message across all its fragments.
  parser.set_max_message_bytes(3 * 4096);
  std::string wire;
  // Four non-final fragments of one message; the fourth passes the limit.
  for (uint32_t i = 0; i < 4; ++i) {
    std::string frame;
    frame.push_back('\x86');
    frame.push_back('\0');
    // One-byte numbers 0..3 in order and never last, so size is the only rule these frames break.
    uint16_t word = IMCSSHeader::make_length_word(4096, 1, false);
    frame.push_back(static_cast<char>(word >> 8));
    frame.push_back(static_cast<char>(word & 0xFF));
    frame.push_back(static_cast<char>(i));
    frame.append(4096, 'u');
    wire += frame;
  }
  std::string good;
  write_im_message(good, out_message(6, "after"));
  ring_buffer ring;
  feed(ring, wire + good);
  // 4 × 4096 = 16384 is more than 12288, so the whole run is refused and the fragments already
  // queued are freed.
  EXPECT_EQ(parser.input(ring), kImFrameBroken);
  EXPECT_EQ(parser.queued_packets(), 0u);
  ASSERT_EQ(parser.input(ring), 0);
  std::vector<Received> got = drain(parser);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "after");

  // Within the limit the same message goes through.
  IMCSSParse roomy(false);
  // 5 × 4096 = 20480 equals this limit and is still accepted, so a message exactly at the limit
  // passes.
  roomy.set_max_message_bytes(5 * 4096);
  std::string whole;
  write_im_message(whole, out_message(6, std::string(5 * 4096, 'v')));
  // The same ring is reused; the earlier reads left it empty.
  feed(ring, whole);
  ASSERT_EQ(roomy.input(ring), 0);
  got = drain(roomy);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fragments, 5u);
}

// Builds a frame with no options. seq < 0 gives code 0 and no number; otherwise code 1 with one
// number byte, so seq must be in 0..255.
std::string frame(uint8_t head, int32_t seq, bool last, const std::string& payload) {
  std::string f;
  const uint32_t code = seq < 0 ? 0 : 1;
  f.push_back(static_cast<char>(head));
  f.push_back('\0');
  uint16_t word = IMCSSHeader::make_length_word(static_cast<uint32_t>(payload.size()), code, last);
  f.push_back(static_cast<char>(word >> 8));
  f.push_back(static_cast<char>(word & 0xFF));
  if (seq >= 0) f.push_back(static_cast<char>(seq));
  return f + payload;
}

TEST_F(ImFrame, ReassemblyRules) {
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> payloads;  // messages delivered, in order
    size_t dropped;
  };
  // Fragment numbers must start at 0 and rise by one, with no other message in between; any break
  // drops every fragment queued so far. Worked case: 0 and then 2-last are both dropped (2), and
  // the new 0-last "d" is delivered. Chunks are delivered one at a time whatever their number or
  // last bit, and a chunk never continues a message.
  const Case cases[] = {
      {"fragments cut by another type",
       frame(0x86, 0, false, "a") + frame(0x86, 1, false, "b") + frame(0x8A, -1, true, "ten"), {"ten"}, 2},
      {"first fragment numbered 3", frame(0x86, 3, false, "x") + frame(0x86, -1, true, "y"), {"y"}, 1},
      {"chunks 7 and 9", frame(0x0A, 7, false, "c7") + frame(0x0A, 9, false, "c9"), {"c7", "c9"}, 0},
      {"gap in numbering",
       frame(0x86, 0, false, "a") + frame(0x86, 2, true, "c") + frame(0x86, 0, true, "d"), {"d"}, 2},
      {"chunk does not join a message",
       frame(0x8A, 0, false, "ctl") + frame(0x0A, 1, true, "data"), {"data"}, 1},
      {"three fragments", frame(0x86, 0, false, "a") + frame(0x86, 1, false, "b") + frame(0x86, 2, true, "c"),
       {"abc"}, 0},
      {"single numbered frame", frame(0x86, 0, true, "one"), {"one"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IMCSSParse parser(false);
    ring_buffer ring;
    feed(ring, c.wire);
    ASSERT_EQ(parser.input(ring), 0);
    size_t dropped = 0;
    std::vector<Received> got = drain(parser, &dropped);
    ASSERT_EQ(got.size(), c.payloads.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].payload, c.payloads[i]);
    EXPECT_EQ(dropped, c.dropped);
    // No case leaves anything queued.
    EXPECT_EQ(parser.queued_packets(), 0u);
  }
}

TEST_F(ImFrame, DroppedRunLeavesNextMessageForALaterCall) {
  IMCSSParse parser(false);
  ring_buffer ring;
  feed(ring, frame(0x86, 0, false, "a") + frame(0x86, 1, false, "b") + frame(0x8A, -1, true, "ten"));
  ASSERT_EQ(parser.input(ring), 0);
  size_t dropped = 0;
  EXPECT_EQ(parser.pop_message(&dropped), nullptr);
  // The first pop drops fragments 0 and 1 and returns null even though "ten" is complete; "ten"
  // only comes out on the next call.
  EXPECT_EQ(dropped, 2u);
  IMCSSPacket* m = parser.pop_message(&dropped);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(m->type(), 10);
  release_im_message(m);
}

TEST_F(ImFrame, IncompleteMessageWaits) {
  IMCSSParse parser(false);
  ring_buffer ring;
  feed(ring, frame(0x86, 0, false, "a") + frame(0x86, 1, false, "b"));
  ASSERT_EQ(parser.input(ring), 0);
  EXPECT_EQ(parser.pop_message(), nullptr);
  // The fragments stay queued until the last frame arrives.
  EXPECT_EQ(parser.queued_packets(), 2u);
  feed(ring, frame(0x86, 2, true, "c"));
  ASSERT_EQ(parser.input(ring), 0);
  std::vector<Received> got = drain(parser);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "abc");
}

TEST_F(ImFrame, NoBlockFromThePool) {
  std::string good;
  write_im_message(good, out_message(6, "hello"));
  IMCSSParse parser(false);
  ring_buffer ring;
  // With the singleton pool stopped, every block request fails.
  IMCSSMemory::instance().stop();
  feed(ring, good);
  EXPECT_EQ(parser.input(ring), kImNoMemory);
  // kImNoMemory leaves the frame in the ring so it can be tried again.
  EXPECT_EQ(ring.used(), static_cast<int32_t>(good.size()));  // nothing consumed
  IMCSSMemory::instance().start();
  ASSERT_EQ(parser.input(ring), 0);
  ASSERT_EQ(drain(parser).size(), 1u);

  // The pool stops while a frame waits for its payload: that frame is lost,
  // the one after it is read intact.
  std::string big;
  write_im_message(big, out_message(6, std::string(100, 'p')));
  // These first 10 bytes are the header and 6 of the 100 payload bytes.
  feed(ring, big.substr(0, 10));
  ASSERT_EQ(parser.input(ring), 0);
  IMCSSMemory::instance().stop();
  feed(ring, big.substr(10) + good);
  EXPECT_EQ(parser.input(ring), kImNoMemory);
  // The rest of the lost frame has been consumed; only the good frame is left.
  EXPECT_EQ(ring.used(), static_cast<int32_t>(good.size()));
  IMCSSMemory::instance().start();
  ASSERT_EQ(parser.input(ring), 0);
  std::vector<Received> got = drain(parser);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "hello");
}

TEST_F(ImFrame, ShutdownReleasesAndRefuses) {
  IMCSSParse parser(false);
  ring_buffer ring;
  // A two-frame run is read, followed by the first two bytes of a third header.
  feed(ring, frame(0x86, 0, false, "a") + frame(0x86, -1, true, "b") + std::string("\x86\x00", 2));
  ASSERT_EQ(parser.input(ring), 0);
  feed(ring, std::string("\x00\x29", 2));  // header of a frame in progress
  ASSERT_EQ(parser.input(ring), 0);
  // Shutdown releases everything the reader holds, including this frame in progress: its word
  // 0x0029 = 41 gives 41>>3 = 5 payload bytes, code 0, last, and those bytes never arrive.
  parser.shutdown();
  feed(ring, "xyz");
  const int32_t before = ring.used();
  EXPECT_EQ(parser.input(ring), kImReaderClosed);
  // Once shut down, input refuses and consumes nothing.
  EXPECT_EQ(ring.used(), before);
  EXPECT_EQ(parser.queued_packets(), 0u);
  EXPECT_EQ(parser.pop_message(), nullptr);
}

TEST_F(ImFrame, ShutdownWhileAnotherThreadReads) {
  std::string wire;
  const std::string body(700, 's');
  write_im_message(wire, out_message(6, body));
  for (int round = 0; round < 20; ++round) {
    IMCSSParse parser(false);
    // Each reader has its own ring, so the parser is the only shared object; input and pop_message
    // race against shutdown.
    std::thread reader([&parser, &wire] {
      ring_buffer ring;
      for (int i = 0; i < 100000; ++i) {
        // Odd pieces leave frames in progress when the reader is shut down.
        ring.write(wire.data(), static_cast<int32_t>(wire.size() / 3));
        ring.write(wire.data() + wire.size() / 3, static_cast<int32_t>(wire.size() - wire.size() / 3));
        if (parser.input(ring) == kImReaderClosed) return;
        if (IMCSSPacket* m = parser.pop_message()) release_im_message(m);
      }
    });
    // Yielding lets the reader start, so over 20 rounds shutdown lands before, during or between
    // reads.
    std::this_thread::yield();
    parser.shutdown();
    reader.join();
    // Wherever shutdown landed, nothing is left queued.
    EXPECT_EQ(parser.queued_packets(), 0u);
  }
}

TEST_F(ImFrame, TcpPacketsAreToldFromUdpOnes) {
  for (bool ipv6 : {false, true}) {
    // The constructor flag picks the address family written into each packet's peer.
    IMCSSParse parser(ipv6);
    ring_buffer ring;
    feed(ring, frame(0x86, -1, true, "t"));
    ASSERT_EQ(parser.input(ring), 0);
    IMCSSPacket* m = parser.pop_message();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->peer.ss_family, ipv6 ? AF_INET6 : AF_INET);
    // A peer filled in by this reader counts as TCP. A peer with an AF_INET port, a peer set to
    // AF_UNSPEC, and a null packet do not.
    EXPECT_TRUE(im_packet_from_tcp(m));
    // The UDP server fills in the sender.
    std::memset(&m->peer, 0, sizeof m->peer);
    auto* sender = reinterpret_cast<sockaddr_in*>(&m->peer);
    sender->sin_family = AF_INET;
    sender->sin_port = htons(40000);
    EXPECT_FALSE(im_packet_from_tcp(m));
    m->peer.ss_family = AF_UNSPEC;
    EXPECT_FALSE(im_packet_from_tcp(m));
    release_im_message(m);
  }
  EXPECT_FALSE(im_packet_from_tcp(nullptr));
}

}  // namespace
