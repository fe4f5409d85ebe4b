// HTTP-FLV and WebSocket-FLV delivery on the HTTP side: the FLV file header,
// the two framings, the subscription handshakes of a session (answer bytes,
// subscription with the hub, refusals) and the per-frame drop policy. The
// stream is a real hub application fed on the test thread.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/config.h"
#include "http/flv_delivery.h"
#include "http/http_session.h"
#include "http/websocket.h"
#include "http_session_test_support.h"
#include "http_test_support.h"
#include "net/send_buffer.h"
#include "rtmp/flv_swap.h"
#include "rtmp/hub_test_util.h"

using http_session_test::detached_session;

namespace {

const std::string kStreamUrl = "rtmp://127.0.0.1/live/cam";

std::string flv_header_bytes(char flags) {
  return std::string("FLV\x01", 4) + flags + std::string("\x00\x00\x00\x09\x00\x00\x00\x00", 8);
}

std::string framed(flv_frame_fn form, const std::string& bytes) {
  Brennick::tcp_send_data* buffer = Brennick::new_tcp_send_data();
  buffer->add_ref();
  EXPECT_EQ(form(bytes.data(), bytes.size(), buffer), 0);
  std::string out(reinterpret_cast<const char*>(buffer->data), buffer->len);
  buffer->release();
  return out;
}

TEST(FlvDelivery, FileHeaderForEachAcceptedFlagSet) {
  for (int flags : {1, 4, 5}) EXPECT_EQ(flv_file_header(flags), flv_header_bytes(static_cast<char>(flags)));
  for (int flags : {0, 2, 3, 6, -1, 255}) EXPECT_TRUE(flv_file_header(flags).empty()) << flags;
}

TEST(FlvDelivery, FramingsReadBackByIndependentReaders) {
  const flv_framing framing = http_flv_framing();
  // HTTP chunk: lower-case hexadecimal length.
  EXPECT_EQ(framed(framing.http_chunk, flv_header_bytes(5)), "d\r\n" + flv_header_bytes(5) + "\r\n");
  const std::string tag(300, 'x');
  EXPECT_EQ(framed(framing.http_chunk, tag), "12c\r\n" + tag + "\r\n");
  // WebSocket: our own frame parser reads it back, unmasked, final, binary.
  for (size_t size : {13u, 125u, 126u, 70000u}) {
    const std::string payload(size, 'y');
    const std::string frame = framed(framing.ws_binary, payload);
    WebSocketParse parser;
    size_t consumed = 0;
    EXPECT_EQ(parser.feed(frame.data(), frame.size(), consumed), 0);
    ws_package package;
    ASSERT_EQ(parser.pop(package), 0) << size;
    EXPECT_TRUE(package.fin);
    EXPECT_FALSE(package.mask);
    EXPECT_EQ(package.opcode, ws_binary);
    EXPECT_EQ(package.payload, payload);
  }
}

// A published stream in the process-wide registry, with the FLV factory of
// the HTTP service installed.
class FlvSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfig();
    saved_ = hub_outputs();
    install_flv_delivery();
  }
  void TearDown() override {
    if (published_) RTMPManager::instance().delete_publisher(kStreamUrl, &publisher_);
    set_hub_output_factories(saved_);
    ResetConfig();
  }
  std::shared_ptr<RTMPApplication> publish(bool audio, bool video) {
    EXPECT_TRUE(RTMPManager::instance().add_publisher(kStreamUrl, &publisher_, true));
    published_ = true;
    auto app = RTMPManager::instance().find_application(kStreamUrl);
    if (video) feed(*app, 9, 0, hub_test::avc_header());
    if (audio) feed(*app, 8, 0, hub_test::aac_header());
    return app;
  }
  // The registry's swap:out pool is not running here: drained on this thread.
  static void feed(RTMPApplication& app, uint8_t type, uint32_t ts, const std::string& body) {
    app.on_media(hub_test::make_message(app.buffer_cache, type, ts, body));
    app.app_swap.run();
  }
  static RTMPSwapFlv* flv_swap(RTMPApplication& app) { return dynamic_cast<RTMPSwapFlv*>(app.flv_swap); }

  hub_test::fake_session publisher_{"publisher"};
  bool published_ = false;
  hub_output_factories saved_;
};

std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + extra + "\r\n";
}

const std::string kUpgrade =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

TEST_F(FlvSession, HttpFlvAnswersChunkedFlvThenTheHubFeedsIt) {
  auto app = publish(true, true);
  detached_session s;
  ASSERT_EQ(s.feed(get("/live/cam.flv")), 0);
  const std::string answer = s.queued();
  const size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string head = answer.substr(0, head_end + 4);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: video/x-flv\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  // The file header chunk, then the metadata tag the hub sent at once.
  ASSERT_GT(answer.size(), head_end + 4 + 18);
  EXPECT_EQ(answer.substr(head_end + 4, 18), "d\r\n" + flv_header_bytes(5) + "\r\n");
  EXPECT_EQ(answer[head_end + 4 + 18 + 4], '\x12') << "script tag after the header";
  EXPECT_EQ(s.session.type, http_session_flv);
  EXPECT_EQ(s.session.stream_url, kStreamUrl);
  ASSERT_NE(flv_swap(*app), nullptr);
  EXPECT_EQ(flv_swap(*app)->http_count(), 1u);
  EXPECT_EQ(s.session.shrink_policy.limit(), g_http_config.flvblock);
  EXPECT_EQ(s.session.shrink_policy.name, s.session.describe());

  feed(*app, 9, 40, hub_test::key_frame('k'));
  const std::string tags = s.queued();
  // Video sequence header (stamped 0) and the key frame, each one chunk.
  const std::string header_tag_size = "25\r\n";  // 11 + avc header + 4
  EXPECT_EQ(tags.rfind(header_tag_size + "\x09", 0), 0u);

  s.session.on_close();
  EXPECT_EQ(flv_swap(*app)->subscriber_count(), 0u);
}

TEST_F(FlvSession, FileHeaderFlagsFollowTheStreamsMedia) {
  struct row {
    bool audio, video;
    char flags;
  } rows[] = {{true, false, 4}, {false, true, 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.flags));
    publish(r.audio, r.video);
    detached_session s;
    s.feed(get("/live/cam.flv"));
    const std::string answer = s.queued();
    EXPECT_NE(answer.find("d\r\n" + flv_header_bytes(r.flags) + "\r\n"), std::string::npos);
    s.session.on_close();
    RTMPManager::instance().delete_publisher(kStreamUrl, &publisher_);
    published_ = false;
  }
}

TEST_F(FlvSession, UnpublishedStreamIsRefusedWithoutSubscribing) {
  for (const std::string& extra : {std::string(), kUpgrade}) {
    detached_session s;
    s.feed(get(extra.empty() ? "/live/cam.flv" : "/live/cam", extra));
    const std::string answer = s.queued();
    EXPECT_EQ(answer.rfind("HTTP/1.1 500 bad rtmp source.\r\n", 0), 0u) << answer;
    EXPECT_EQ(RTMPManager::instance().find_application(kStreamUrl), nullptr);
    s.session.on_close();
  }
}

TEST_F(FlvSession, WebSocketUpgradeWithoutSuffixSubscribesToTheSameStream) {
  auto app = publish(true, true);
  detached_session s;
  ASSERT_EQ(s.feed(get("/live/cam", kUpgrade)), 0);
  const std::string answer = s.queued();
  EXPECT_EQ(answer.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << answer;
  // RFC 6455 section 1.3 sample key and accept value.
  EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  const size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(answer.substr(head_end + 4, 15), std::string("\x82\x0d", 2) + flv_header_bytes(5));
  EXPECT_EQ(s.session.type, http_session_websocket);
  EXPECT_NE(s.session.websocket, nullptr);
  EXPECT_EQ(flv_swap(*app)->websocket_count(), 1u);
  feed(*app, 9, 40, hub_test::key_frame('k'));
  const std::string frames = s.queued();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(static_cast<uint8_t>(frames[0]), 0x82);
  s.session.on_close();
  EXPECT_EQ(flv_swap(*app)->subscriber_count(), 0u);
}

TEST_F(FlvSession, SendFrameDropsAboveTheLimitButLetsEssentialsPass) {
  publish(true, true);
  detached_session s;
  s.feed(get("/live/cam.flv"));
  s.queued();  // empties the queue; the stored total keeps counting
  s.session.shrink_policy.set_byte_limit(100);
  auto piece = [](size_t size) {
    Brennick::tcp_send_data* buffer = Brennick::new_tcp_send_data();
    buffer->add_ref();
    const std::string bytes(size, 'p');
    buffer->append(bytes.data(), static_cast<int32_t>(bytes.size()));
    return buffer;
  };
  auto queued_count = [&] {
    CAutoLock guard(s.session.output.lock);
    return s.session.output.active_queue().size();
  };
  // Re-measured from an empty queue: the total of what is queued now.
  {
    CAutoLock guard(s.session.output.lock);
    s.session.output.active_queue().queued = 0;
  }
  struct step {
    size_t size;
    bool audio, keep;
    size_t queued_after;
  } steps[] = {
      {150, false, true, 1},   // within the limit
      {10, true, false, 1},    // above it: audio dropped
      {10, false, false, 1},   // video dropped, and video now waits for a keep piece
      {10, false, true, 2},    // a key frame passes
      {10, true, true, 3},     // a sequence header passes
  };
  for (const step& st : steps) {
    Brennick::tcp_send_data* buffer = piece(st.size);
    s.session.send_frame(buffer, st.audio, st.keep);
    buffer->release();
    EXPECT_EQ(queued_count(), st.queued_after) << st.size;
  }
  EXPECT_EQ(s.session.dropped_audio, 1u);
  EXPECT_EQ(s.session.dropped_video, 1u);

  // The drop report comes at most every 30 s.
  http_test::log_capture capture;
  s.session.tick -= 30001;
  Brennick::tcp_send_data* buffer = piece(10);
  s.session.send_frame(buffer, true, false);
  buffer->release();
  EXPECT_NE(capture.text().find("drop frame( audio: 2, video : 1 )"), std::string::npos);
  EXPECT_EQ(s.session.dropped_audio, 0u);
  s.queued();
  s.session.on_close();
}

// HTTP/1.0 has no chunked coding: the body is the bare FLV file, ended by
// the close of the connection.
TEST_F(FlvSession, Http10GetsTheBareFileUntilTheClose) {
  auto app = publish(true, true);
  detached_session s;
  ASSERT_EQ(s.feed("GET /live/cam.flv HTTP/1.0\r\nHost: 127.0.0.1:8080\r\n\r\n"), 0);
  const std::string answer = s.queued();
  const size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string head = answer.substr(0, head_end + 4);
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: Close\r\n"), std::string::npos) << head;
  EXPECT_EQ(answer.substr(head_end + 4, 13), flv_header_bytes(5));
  EXPECT_EQ(answer[head_end + 4 + 13], '\x12') << "the metadata tag, bare";
  EXPECT_EQ(flv_swap(*app)->plain_count(), 1u);
  EXPECT_EQ(flv_swap(*app)->http_count(), 0u);
  feed(*app, 9, 40, hub_test::key_frame('k'));
  const std::string tags = s.queued();
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags[0], '\x09') << "a video tag, not a chunk size line";
  EXPECT_FALSE(s.session.closing.load()) << "the stream goes on after the first request";
  s.session.on_close();
}

// G.711 has no sequence header: its codec alone makes the stream one with
// audio, so an audio-only G.711 stream is served with flags 4.
TEST_F(FlvSession, G711CountsAsAudioInTheFileHeader) {
  struct row {
    bool video;
    char flags;
  } rows[] = {{false, 4}, {true, 5}};
  for (const row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.flags));
    publisher_.metadata["audiocodecid"] = AMFValue::number(7);  // A-law, as encoders announce it
    auto app = publish(false, r.video);
    app->on_metadata();
    feed(*app, 8, 20, std::string("\x72\x01\x02\x03", 4));
    detached_session s;
    s.feed(get("/live/cam.flv"));
    const std::string answer = s.queued();
    EXPECT_NE(answer.find("d\r\n" + flv_header_bytes(r.flags) + "\r\n"), std::string::npos) << answer;
    s.session.on_close();
    RTMPManager::instance().delete_publisher(kStreamUrl, &publisher_);
    published_ = false;
  }
}

// A reader that never reads: key frames and headers pass the drop limit, so
// the queue would grow for ever. Past the hard bound the subscriber is closed
// and counted, and nothing more is queued for it.
TEST_F(FlvSession, StalledReaderIsClosedAtTheHardBound) {
  publish(true, true);
  detached_session s;
  s.feed(get("/live/cam.flv"));
  const uint64_t closed_before = flv_stalled_close_count();
  const uint64_t bound = flv_hard_limit_bytes(g_http_config.flvblock);
  EXPECT_GE(bound, uint64_t(g_http_config.flvblock) * 2);
  const std::string megabyte(1 << 20, 'k');
  http_test::log_capture capture;
  size_t sent = 0;
  while (!s.session.closing.load() && sent < bound / megabyte.size() + 4) {
    Brennick::tcp_send_data* buffer = Brennick::new_tcp_send_data();
    buffer->add_ref();
    buffer->append(megabyte.data(), static_cast<int32_t>(megabyte.size()));
    s.session.send_frame(buffer, false, true);  // key frames: never dropped
    buffer->release();
    ++sent;
  }
  EXPECT_TRUE(s.session.closing.load());
  EXPECT_EQ(flv_stalled_close_count(), closed_before + 1);
  EXPECT_NE(capture.text().find("reader stalled"), std::string::npos);
  EXPECT_LE(sent, bound / megabyte.size() + 2);
  s.session.on_close();
}

// When the publisher leaves, each body ends in its own form: the last chunk,
// a WebSocket Close (1000), or (HTTP/1.0) the close alone.
TEST_F(FlvSession, StreamEndEndsEachBody) {
  publish(true, true);
  detached_session chunked, websocket, plain;
  chunked.feed(get("/live/cam.flv"));
  websocket.feed(get("/live/cam", kUpgrade));
  plain.feed("GET /live/cam.flv HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  for (detached_session* s : {&chunked, &websocket, &plain}) s->queued();
  RTMPManager::instance().delete_publisher(kStreamUrl, &publisher_);
  published_ = false;
  EXPECT_EQ(chunked.queued(), "0\r\n\r\n");
  EXPECT_EQ(websocket.queued(), std::string("\x88\x02\x03\xe8", 4));
  EXPECT_EQ(plain.queued(), "");
  for (detached_session* s : {&chunked, &websocket, &plain}) {
    EXPECT_TRUE(s->session.closing.load());
    s->session.on_close();
  }
}

TEST_F(FlvSession, OtherSessionKindsQueueNothing) {
  detached_session s;
  Brennick::tcp_send_data* buffer = Brennick::new_tcp_send_data();
  buffer->add_ref();
  buffer->append("x", 1);
  for (HttpSessionType kind : {http_session_plain, http_session_hls, http_session_download}) {
    s.session.type = kind;
    EXPECT_EQ(s.session.send_frame(buffer, true, true), 0);
  }
  EXPECT_TRUE(s.queued().empty());
  buffer->release();
}

}  // namespace
