// WebSocket framing: RFC 6455 example frames, every split of them, writers,
// limits of the parser and the connection handler's replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "foundation/ring_buffer.h"
#include "foundation/config.h"
#include "http/websocket.h"
#include "net/send_buffer.h"

namespace {

// Each int is cast to char, so byte values such as 0x81 can be written directly as literals.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// Byte i is (i * 7 + 3) mod 256, so the first bytes are 3, 10, 17; since 7 is odd, every 256
// positions run through all 256 values, so a shifted or truncated payload compares unequal.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// Feeds the pieces in order, checks each result, returns every popped message.
std::vector<ws_package> parse_pieces(WebSocketParse& parser, const std::vector<std::string>& pieces) {
  // Each piece must be consumed whole, and feed must return 2023 while a frame is still incomplete
  // or 0 otherwise; after each piece, every ready message is popped, pop returning 0 while one is
  // queued.
  std::vector<ws_package> out;
  for (const std::string& piece : pieces) {
    size_t consumed = 0;
    const int r = parser.feed(piece.data(), piece.size(), consumed);
    EXPECT_TRUE(r == 0 || r == 2023) << r;
    EXPECT_EQ(consumed, piece.size());
    ws_package m;
    while (parser.pop(m) == 0) out.push_back(m);
  }
  return out;
}

// masked is the mask bit the popped message must report; its payload is expected already unmasked.
struct rfc_case {
  const char* name;
  std::string wire;
  uint8_t opcode;
  std::string payload;
  bool masked;
};

// RFC 6455 section 5.7.
std::vector<rfc_case> rfc_examples() {
  // 0x81 is FIN plus opcode 1; 0x85 is the mask bit plus length 5, followed by the four key bytes
  // 37 fa 21 3d. 0x7E announces a 16-bit length (0x0100 = 256), and 0x7F a 64-bit one (0x00010000
  // = 65536). The fragmented example is a text start without FIN carrying 3 bytes, then a final
  // continuation (0x80) carrying 2.
  return {
      {"unmasked text", bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), ws_text, "Hello", false},
      {"masked text",
       bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), ws_text, "Hello", true},
      {"fragmented text", bytes({0x01, 0x03, 0x48, 0x65, 0x6c, 0x80, 0x02, 0x6c, 0x6f}), ws_text, "Hello", false},
      {"unmasked ping", bytes({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}), ws_ping, "Hello", false},
      {"masked pong",
       bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), ws_pong, "Hello", true},
      {"256-byte binary", bytes({0x82, 0x7E, 0x01, 0x00}) + pattern(256), ws_binary, pattern(256), false},
      {"64 KiB binary", bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}) + pattern(65536), ws_binary,
       pattern(65536), false},
  };
}

// Cuts include 0 and the full length, so one of the two pieces is empty. The 65546-byte frame is
// cut every 997 bytes, which gives 66 cuts. Each cut must give exactly one message and leave no
// held fragments.
TEST(WebSocketParse, RfcExamplesAtEverySplit) {
  for (const rfc_case& c : rfc_examples()) {
    // The 64 KiB frame is split at a sample of points to keep the test fast;
    // the small ones at every byte boundary, and byte by byte.
    const size_t step = c.wire.size() > 1000 ? 997 : 1;
    for (size_t cut = 0; cut <= c.wire.size(); cut += step) {
      WebSocketParse parser;
      auto got = parse_pieces(parser, {c.wire.substr(0, cut), c.wire.substr(cut)});
      ASSERT_EQ(got.size(), 1u) << c.name << " cut " << cut;
      EXPECT_EQ(got[0].opcode, c.opcode) << c.name;
      EXPECT_TRUE(got[0].fin) << c.name;
      EXPECT_EQ(got[0].mask, c.masked) << c.name;
      EXPECT_EQ(got[0].payload, c.payload) << c.name << " cut " << cut;
      EXPECT_EQ(parser.queued_frames(), 0u);
    }
    if (c.wire.size() < 1000) {
      WebSocketParse parser;
      std::vector<std::string> singles;
      for (char ch : c.wire) singles.emplace_back(1, ch);
      auto got = parse_pieces(parser, singles);
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].payload, c.payload) << c.name;
    }
  }
}

// consumed starts at 9 to show that feed overwrites it. The first ten bytes each give 2023, and
// the eleventh completes the frame and gives 0; an empty feed with a null pointer returns 0 with
// nothing consumed.
TEST(WebSocketParse, ReportsNeedMoreUntilFrameEnds) {
  const std::string wire = bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
  WebSocketParse parser;
  for (size_t i = 0; i < wire.size(); ++i) {
    size_t consumed = 9;
    const int r = parser.feed(wire.data() + i, 1, consumed);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(r, i + 1 == wire.size() ? 0 : 2023) << i;
  }
  size_t consumed = 9;
  EXPECT_EQ(parser.feed(nullptr, 0, consumed), 0);
  EXPECT_EQ(consumed, 0u);
}

TEST(WebSocketParse, RandomRoundTripOverRandomPieces) {
  // The fixed seed makes each run identical. Sizes come either from the list, which sits on the
  // 125/126/127 and 65535/65536 length-form edges, or below 300, plus the round number. rsv1 is
  // set about one time in four. The wire is cut into pieces of 1 to 9000 bytes, and messages must
  // come back in order.
  std::mt19937 rng(6455);
  for (int round = 0; round < 200; ++round) {
    std::vector<ws_package> sent;
    std::string wire;
    const int count = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) {
      ws_package p;
      p.opcode = rng() % 2 ? ws_text : ws_binary;
      const uint32_t sizes[] = {0, 1, 125, 126, 127, 65535, 65536, 70000};
      const size_t n = rng() % 3 == 0 ? sizes[rng() % 8] : rng() % 300;
      p.payload = pattern(n + static_cast<size_t>(round));
      p.rsv1 = rng() % 4 == 0;
      sent.push_back(p);
      wire += ws_serialize(p);
    }
    WebSocketParse parser;
    std::vector<std::string> pieces;
    for (size_t at = 0; at < wire.size();) {
      const size_t n = std::min<size_t>(wire.size() - at, 1 + rng() % 9000);
      pieces.push_back(wire.substr(at, n));
      at += n;
    }
    auto got = parse_pieces(parser, pieces);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].opcode, sent[i].opcode);
      EXPECT_EQ(got[i].rsv1, sent[i].rsv1);
      EXPECT_EQ(got[i].payload, sent[i].payload);
    }
  }
}

// The ping and the whole "hi" message both arrive while "Hel" is waiting for its continuations,
// and both are popped first; the final continuation completes "Hello" with the text opcode of its
// first fragment.
TEST(WebSocketParse, ControlFrameBetweenFragmentsComesFirst) {
  WebSocketParse parser;
  auto got = parse_pieces(parser, {bytes({0x01, 0x03, 'H', 'e', 'l'}), bytes({0x89, 0x01, 'x'}),
                                   bytes({0x00, 0x01, 'l'}), bytes({0x81, 0x02, 'h', 'i'}),
                                   bytes({0x80, 0x01, 'o'})});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].opcode, ws_ping);
  EXPECT_EQ(got[0].payload, "x");
  // A whole message between fragments is tolerated and goes out first.
  EXPECT_EQ(got[1].opcode, ws_text);
  EXPECT_EQ(got[1].payload, "hi");
  EXPECT_EQ(got[2].opcode, ws_text);
  EXPECT_TRUE(got[2].fin);
  EXPECT_EQ(got[2].payload, "Hello");
}

TEST(WebSocketParse, FragmentsWaitForTheirEnd) {
  WebSocketParse parser;
  // The start frame and the empty continuation (0x00 0x00) are both held, which queued_frames
  // counts, until the final continuation 0x80 arrives; the message takes the binary opcode of the
  // first frame.
  auto got = parse_pieces(parser, {bytes({0x02, 0x02, 1, 2}), bytes({0x00, 0x00})});
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(parser.queued_frames(), 2u);
  got = parse_pieces(parser, {bytes({0x80, 0x01, 3})});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].opcode, ws_binary);
  EXPECT_EQ(got[0].payload, bytes({1, 2, 3}));
  // A final fragment with nothing before it is a message of opcode 0.
  got = parse_pieces(parser, {bytes({0x80, 0x01, 'z'})});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].opcode, ws_continuation);
}

struct bad_case {
  const char* name;
  std::string wire;
};

TEST(WebSocketParse, MalformedAndOverLimitFramesFail) {
  const bad_case cases[] = {
      // Only the low word would give 5: the rest would be read as headers.
      {"64-bit length above 2^32", bytes({0x82, 0x7F, 0, 0, 0, 1, 0, 0, 0, 5})},
      {"64-bit length with top bit", bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 5})},
      {"length 2^31", bytes({0x82, 0x7F, 0, 0, 0, 0, 0x80, 0, 0, 0})},
      {"length over the frame cap", bytes({0x82, 0x7F, 0, 0, 0, 0, 0x01, 0, 0, 1})},
      {"fragmented ping", bytes({0x09, 0x00})},
      {"close with a 126 length", bytes({0x88, 0x7E, 0x00, 0x7E})},
      {"fragmented start inside another", bytes({0x01, 0x01, 'a', 0x02, 0x01, 'b'})},
  };
  // Each row must give 110 and leave the parser failed. A later valid frame is then refused with
  // nothing consumed. Rows cover 64-bit lengths with high bits set, a length of 2^31, 0x01000001
  // bytes over the cap, a ping without FIN, a close using the 126 length form, and a new data
  // start inside an unfinished message.
  for (const bad_case& c : cases) {
    WebSocketParse parser;
    size_t consumed = 0;
    EXPECT_EQ(parser.feed(c.wire.data(), c.wire.size(), consumed), 110) << c.name;
    EXPECT_LE(consumed, c.wire.size()) << c.name;
    EXPECT_TRUE(parser.failed()) << c.name;
    // Stays failed.
    EXPECT_EQ(parser.feed("\x81\x00", 2, consumed), 110) << c.name;
    EXPECT_EQ(consumed, 0u);
  }
}

TEST(WebSocketParse, ConfiguredLimits) {
  {
    WebSocketParse parser;
    // Exactly 200 bytes is accepted; for 201 the four header bytes 0x82 0x7E 0x00 0xC9 are enough
    // to fail.
    parser.max_frame_payload = 200;
    size_t consumed = 0;
    const std::string ok = ws_binary_frame(pattern(200));
    EXPECT_EQ(parser.feed(ok.data(), ok.size(), consumed), 0);
    const std::string big = ws_binary_frame(pattern(201));
    // Refused from the header alone, before any payload is held.
    EXPECT_EQ(parser.feed(big.data(), 4, consumed), 110);
    EXPECT_EQ(consumed, 4u);
  }
  {
    WebSocketParse parser;
    parser.max_queued_frames = 10;
    std::string wire;
    // The first frame is a text start without FIN and the other ten are empty continuations, so
    // ten are held and the eleventh fails with every byte consumed.
    for (int i = 0; i < 11; ++i) wire += bytes({i == 0 ? 0x01 : 0x00, 0x00});
    size_t consumed = 0;
    EXPECT_EQ(parser.feed(wire.data(), wire.size(), consumed), 110);
    EXPECT_EQ(consumed, wire.size());
    EXPECT_EQ(parser.queued_frames(), 10u);
  }
  {
    WebSocketParse parser;
    parser.max_queued_bytes = 1000;
    // Two 500-byte fragments (0x01F4) and a 1-byte end add up to 1001 held bytes, over the 1000
    // cap, so nothing can be popped.
    std::string wire = bytes({0x02, 0x7E, 0x01, 0xF4}) + pattern(500) + bytes({0x00, 0x7E, 0x01, 0xF4}) +
                       pattern(500) + bytes({0x80, 0x01, 'x'});
    size_t consumed = 0;
    EXPECT_EQ(parser.feed(wire.data(), wire.size(), consumed), 110);
    ws_package m;
    EXPECT_EQ(parser.pop(m), -1);
  }
  {
    // Taking messages frees their share of the byte cap.
    WebSocketParse parser;
    parser.max_queued_bytes = 600;
    const std::string frame = ws_binary_frame(pattern(500));
    // Five 500-byte messages pass a 600-byte cap only because each pop releases its bytes before
    // the next feed.
    for (int i = 0; i < 5; ++i) {
      size_t consumed = 0;
      ASSERT_EQ(parser.feed(frame.data(), frame.size(), consumed), 0) << i;
      ws_package m;
      ASSERT_EQ(parser.pop(m), 0);
      EXPECT_EQ(m.payload.size(), 500u);
    }
  }
}

TEST(WebSocketParse, FeedsFromAWrappedRing) {
  // After the first ten bytes and the 16300 filler bytes are stored, the filler is skipped,
  // leaving ten bytes near the end. The frames, minus their last 3 bytes, then wrap around.
  // Skipping the ten bytes leaves only frame bytes, and a non-empty second region confirms the
  // wrap.
  ring_buffer ring;
  const std::string filler(16300, 'f');
  ASSERT_EQ(ring.write(filler.data(), 10), 0);
  ASSERT_EQ(ring.grow(), 0);
  ASSERT_EQ(ring.write(filler.data(), 16300), 0);
  // Ten bytes stay stored near the end so that what follows wraps around.
  ASSERT_TRUE(ring.skip(16300));
  std::string wire;
  for (int i = 0; i < 20; ++i) wire += ws_text_frame(pattern(40 + i));
  ASSERT_EQ(ring.write(wire.data(), static_cast<int32_t>(wire.size() - 3)), 0);
  ASSERT_TRUE(ring.skip(10));
  ASSERT_GT(ring.peek_regions().second_len, 0);
  WebSocketParse parser;
  // feed(ring) takes every stored byte, including the unfinished last frame, and returns 2023;
  // once the 3 missing bytes are written it returns 0 and all twenty messages pop in order.
  EXPECT_EQ(parser.feed(ring), 2023);
  EXPECT_TRUE(ring.empty());
  ASSERT_EQ(ring.write(wire.data() + wire.size() - 3, 3), 0);
  EXPECT_EQ(parser.feed(ring), 0);
  EXPECT_TRUE(ring.empty());
  for (int i = 0; i < 20; ++i) {
    ws_package m;
    ASSERT_EQ(parser.pop(m), 0) << i;
    EXPECT_EQ(m.payload, pattern(40 + i));
  }
}

// header is every byte the writer must put before the payload.
struct length_case {
  size_t size;
  std::string header;
};

// Sizes up to 125 go in the 7-bit field. 126 to 65535 use 0x7E and a 16-bit big-endian length (200
// = 0x00C8). From 65536 up, 0x7F is followed by a 64-bit one (70000 = 0x00011170). The send-buffer
// writer must append after the "HEAD" already stored.
TEST(WebSocketWriter, LengthForms) {
  const length_case cases[] = {
      {0, bytes({0x82, 0x00})},
      {125, bytes({0x82, 0x7D})},
      {126, bytes({0x82, 0x7E, 0x00, 0x7E})},
      {200, bytes({0x82, 0x7E, 0x00, 0xC8})},
      {256, bytes({0x82, 0x7E, 0x01, 0x00})},
      {65535, bytes({0x82, 0x7E, 0xFF, 0xFF})},
      {65536, bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
      {70000, bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70})},
  };
  for (const length_case& c : cases) {
    const std::string payload = pattern(c.size);
    const std::string frame = ws_binary_frame(payload);
    EXPECT_EQ(frame, c.header + payload) << c.size;
    Brennick::tcp_send_data buffer;
    ASSERT_EQ(buffer.append("HEAD", 4), 4);
    ASSERT_EQ(ws_append_binary_frame(payload.data(), payload.size(), &buffer), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), buffer.len), "HEAD" + c.header + payload);
  }
  EXPECT_EQ(ws_text_frame("Hello"), bytes({0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}));
}

TEST(WebSocketWriter, SerializeKeepsBitsButNeverMasks) {
  ws_package p;
  p.fin = false;
  p.rsv2 = true;
  p.opcode = ws_continuation;
  p.mask = true;  // as if received: there is no key to write
  p.payload = "ab";
  // 0x20 is FIN clear, RSV2 set and opcode 0; the mask bit is written clear and the payload goes
  // out as given.
  EXPECT_EQ(ws_serialize(p), bytes({0x20, 0x02, 'a', 'b'}));
}

TEST(WebSocketWriter, FlvHeaderFrame) {
  const std::string header = bytes({'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0});
  const std::string with_more = header + "tag";
  // The first 13 bytes (the 9-byte FLV header plus the 4-byte previous tag size) become one binary
  // frame 0x82 0x0D. Twelve bytes give "" or -1 and leave the buffer empty, and a null buffer or
  // null data gives -1.
  EXPECT_EQ(ws_flv_header_frame(with_more.data(), with_more.size()), bytes({0x82, 13}) + header);
  EXPECT_EQ(ws_flv_header_frame(header.data(), 12), "");
  Brennick::tcp_send_data buffer;
  EXPECT_EQ(ws_append_flv_header(header.data(), 12, &buffer), -1);
  EXPECT_EQ(buffer.len, 0);
  EXPECT_EQ(ws_append_flv_header(with_more.data(), with_more.size(), &buffer), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), buffer.len), bytes({0x82, 13}) + header);
  EXPECT_EQ(ws_append_binary_frame("x", 1, nullptr), -1);
  EXPECT_EQ(ws_append_binary_frame(nullptr, 1, &buffer), -1);
}

TEST(WebSocketWriter, AcceptKey) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(ws_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// ------------------------------------------------------------------ handler

class WebSocketHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // send_callback is per handler, while the message callback is set on the class, so it checks
    // it was called for this fixture's handler; TearDown clears both class callbacks so lambdas
    // capturing this do not outlive the fixture.
    handler.send_callback = [this](const std::string& frame) { events.push_back("sent:" + frame); };
    WebSocketHandler::set_message_callback([this](WebSocketHandler& h, const ws_package& m) {
      EXPECT_EQ(&h, &handler);
      events.push_back("message:" + std::to_string(m.opcode) + ":" + m.payload);
    });
  }
  void TearDown() override {
    WebSocketHandler::set_message_callback(nullptr);
    WebSocketHandler::set_close_callback(nullptr);
  }
  int read(const std::string& wire) {
    // The ring lives in the fixture, so each call adds to whatever earlier reads left in it.
    EXPECT_EQ(ring.write(wire.data(), static_cast<int32_t>(wire.size())), 0);
    return handler.on_read(ring);
  }

  ring_buffer ring;
  WebSocketHandler handler;
  std::vector<std::string> events;
};

TEST_F(WebSocketHandlerTest, MaskedTextReachesCallbackUnmasked) {
  EXPECT_EQ(read(bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58})), 0);
  EXPECT_EQ(events, std::vector<std::string>{"message:1:Hello"});
}

TEST_F(WebSocketHandlerTest, FourReadsDeliverOnce) {
  const std::string payload = pattern(300);
  // 0xFE is the mask bit plus 126, so 0x012C = 300 follows, then key 1 2 3 4; payload byte i is
  // XORed with key byte i mod 4. The three header reads must deliver nothing.
  std::string wire = bytes({0x82, 0xFE, 0x01, 0x2C, 1, 2, 3, 4});
  for (size_t i = 0; i < payload.size(); ++i) wire.push_back(static_cast<char>(payload[i] ^ (1 + i % 4)));
  EXPECT_EQ(read(wire.substr(0, 2)), 0);
  EXPECT_EQ(read(wire.substr(2, 2)), 0);
  EXPECT_EQ(read(wire.substr(4, 4)), 0);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(read(wire.substr(8)), 0);
  EXPECT_EQ(events, std::vector<std::string>{"message:2:" + payload});
}

TEST_F(WebSocketHandlerTest, PongEchoesThePingAndCloseIsAnswered) {
  // RFC 6455 5.5.3: the pong carries the ping's application data.
  EXPECT_EQ(read(bytes({0x89, 0x81, 1, 2, 3, 4, 'x' ^ 1})), 0);
  EXPECT_EQ(events, std::vector<std::string>{"sent:" + bytes({0x8A, 0x01, 'x'})});
  events.clear();
  // RFC 6455 5.5.1: a close is answered with a close echoing its code, and
  // the call still ends the connection.
  EXPECT_EQ(read(bytes({0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8})), 108);
  EXPECT_EQ(events, std::vector<std::string>{"sent:" + bytes({0x88, 0x02, 0x03, 0xE8})});
  events.clear();
  EXPECT_EQ(read(bytes({0x88, 0x00})), 108);
  EXPECT_EQ(events, std::vector<std::string>{"sent:" + bytes({0x88, 0x00})});
}

TEST_F(WebSocketHandlerTest, MessageLimitsFollowTheBodyLimit) {
  // Each handler copies httpmaxbody into its parser limits when constructed; the value is restored
  // by hand because this fixture does not save the configuration.
  const uint32_t saved = g_http_config.httpmaxbody;
  g_http_config.httpmaxbody = 1000;
  WebSocketHandler small;
  EXPECT_EQ(small.parser.max_frame_payload, 1000u);
  EXPECT_EQ(small.parser.max_queued_bytes, 1000u);
  g_http_config.httpmaxbody = 100u << 20;
  WebSocketHandler large;
  EXPECT_EQ(large.parser.max_frame_payload, 100u << 20);
  g_http_config.httpmaxbody = saved;
}

TEST_F(WebSocketHandlerTest, PingBetweenFragmentsAnsweredFirst) {
  EXPECT_EQ(read(bytes({0x01, 0x03, 'H', 'e', 'l', 0x89, 0x00, 0x80, 0x02, 'l', 'o'})), 0);
  // The pong 0x8A 0x00 is sent before the message callback runs, because the ping is popped ahead
  // of the completed text.
  EXPECT_EQ(events, (std::vector<std::string>{"sent:" + bytes({0x8A, 0x00}), "message:1:Hello"}));
}

TEST_F(WebSocketHandlerTest, MalformedInputClosesAfterEarlierMessages) {
  // "a" is delivered first, then the ping without FIN (0x09 0x00) fails the read with 110.
  EXPECT_EQ(read(bytes({0x81, 0x01, 'a', 0x09, 0x00})), 110);
  EXPECT_EQ(events, std::vector<std::string>{"message:1:a"});
}

TEST_F(WebSocketHandlerTest, SendWithoutCallback) {
  WebSocketHandler fresh;
  // With no send_callback set, both send calls return 2024 and send nothing.
  EXPECT_EQ(fresh.send_text("hi"), 2024);
  EXPECT_EQ(fresh.send_package(ws_package()), 2024);
  EXPECT_EQ(handler.send_text("hi"), 0);
  EXPECT_EQ(events, std::vector<std::string>{"sent:" + bytes({0x81, 0x02, 'h', 'i'})});
}

TEST_F(WebSocketHandlerTest, CloseCallbackOnlyForLoggedInUsers) {
  int closes = 0;
  // The close callback runs when a handler is destroyed: one left with its default user_id does
  // not trigger it, one with user_id 7 does, exactly once.
  WebSocketHandler::set_close_callback([&](WebSocketHandler& h) {
    EXPECT_EQ(h.user_id, 7u);
    ++closes;
  });
  { WebSocketHandler anonymous; }
  EXPECT_EQ(closes, 0);
  {
    WebSocketHandler user;
    user.user_id = 7;
    user.set_name("n");
    user.set_face("f");
    EXPECT_EQ(user.name, "n");
    EXPECT_EQ(user.face, "f");
  }
  EXPECT_EQ(closes, 1);
}

}  // namespace
