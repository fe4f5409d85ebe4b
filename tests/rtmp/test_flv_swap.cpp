// HTTP-FLV and WebSocket-FLV delivery through a stream application: what a
// subscriber receives, in which framing, with which drop hints, and when.
// Subscribers are stand-ins that unwrap every framed piece back into its
// FLV tag.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub_test_util.h"
#include "net/send_buffer.h"
#include "rtmp/flv_swap.h"

namespace {

using hub_test::fake_session;

// Framers as the HTTP service installs them, written out independently here.
int test_http_chunk(const void* data, size_t size, Brennick::tcp_send_data* buffer) {
  char line[16];
  const int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
  if (buffer->append(line, n) < 0) return -1;
  if (size && buffer->append(data, static_cast<int32_t>(size)) < 0) return -1;
  return buffer->append("\r\n", 2) < 0 ? -1 : 0;
}

int test_ws_binary(const void* data, size_t size, Brennick::tcp_send_data* buffer) {
  std::string head("\x82", 1);
  if (size < 126) {
    head += static_cast<char>(size);
  } else {
    head += static_cast<char>(126);
    head += static_cast<char>(size >> 8);
    head += static_cast<char>(size & 0xFF);
  }
  if (buffer->append(head.data(), static_cast<int32_t>(head.size())) < 0) return -1;
  return size && buffer->append(data, static_cast<int32_t>(size)) < 0 ? -1 : 0;
}

// Framing that can be made to fail, for the "no buffer" paths.
bool g_fail_framing = false;
int failing_http_chunk(const void* data, size_t size, Brennick::tcp_send_data* buffer) {
  return g_fail_framing ? -1 : test_http_chunk(data, size, buffer);
}

struct tag {
  uint8_t type = 0;
  uint32_t timestamp = 0;
  std::string body;
  bool audio = false;  // the send_frame hints
  bool keep = false;
  const void* buffer = nullptr;
};

// Unwraps one framed piece; fails the test on malformed framing.
bool unwrap(const std::string& bytes, bool http, std::string& tag_bytes) {
  if (http) {
    const size_t eol = bytes.find("\r\n");
    if (eol == std::string::npos) return false;
    const size_t size = std::stoul(bytes.substr(0, eol), nullptr, 16);
    if (bytes.size() != eol + 2 + size + 2 || bytes.compare(eol + 2 + size, 2, "\r\n") != 0) return false;
    tag_bytes = bytes.substr(eol + 2, size);
    return true;
  }
  if (bytes.size() < 2 || static_cast<uint8_t>(bytes[0]) != 0x82) return false;
  size_t size = static_cast<uint8_t>(bytes[1]);
  size_t at = 2;
  if (size == 126) {
    size = static_cast<uint8_t>(bytes[2]) << 8 | static_cast<uint8_t>(bytes[3]);
    at = 4;
  }
  if (bytes.size() != at + size) return false;
  tag_bytes = bytes.substr(at);
  return true;
}

bool parse_tag(const std::string& t, tag& out) {
  if (t.size() < 15) return false;
  auto u = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(t[at + i]);
    return v;
  };
  out.type = static_cast<uint8_t>(t[0]);
  const uint32_t size = u(1, 3);
  out.timestamp = u(4, 3) | u(7, 1) << 24;
  if (t.size() != 11 + size + 4 || u(11 + size, 4) != size + 11) return false;
  out.body = t.substr(11, size);
  return true;
}

class fake_flv_session : public flv_subscriber {
 public:
  fake_flv_session(std::string name, uint32_t type) : type(type), name_(std::move(name)) {}
  uint32_t flv_type() override { return type; }
  MediaMeta& flv_meta() override { return meta; }
  std::string describe() override { return "http-flv(obj: " + name_ + ")"; }
  int send_frame(Brennick::tcp_send_data* buffer, bool is_audio, bool keep) override {
    const std::string bytes(reinterpret_cast<const char*>(buffer->data), buffer->len);
    std::string tag_bytes;
    tag t;
    EXPECT_TRUE(unwrap(bytes, form_http, tag_bytes)) << name_;
    EXPECT_TRUE(parse_tag(tag_bytes, t)) << name_;
    t.audio = is_audio;
    t.keep = keep;
    t.buffer = buffer;
    tags.push_back(t);
    return 0;
  }
  void close_flv() override {
    ++closes;
    if (on_close) on_close();
  }

  // "a8@20" audio tag at 20 ms, "v9@0" video, "s18@0" script; "k" marks keep.
  std::vector<std::string> picture() const {
    std::vector<std::string> out;
    for (const tag& t : tags)
      out.push_back(std::to_string(t.type) + "@" + std::to_string(t.timestamp) + (t.keep ? "k" : ""));
    return out;
  }

  uint32_t type;
  bool form_http = true;  // which framing this stand-in expects
  MediaMeta meta;
  std::vector<tag> tags;
  int closes = 0;
  std::function<void()> on_close;

 private:
  std::string name_;
};

class flv_swap_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfig();
    g_fail_framing = false;
    saved_ = hub_outputs();
    hub_output_factories factories;
    factories.new_swap_flv = [this](RTMPApplication& owner) -> hub_flv_output* {
      auto* swap = new RTMPSwapFlv(owner, framing);
      swap->start();
      created = swap;
      return swap;
    };
    set_hub_output_factories(factories);
    app = std::make_unique<RTMPApplication>(&manager);
    app->set_url("rtmp://127.0.0.1/live/cam");
    publisher.metadata["width"] = AMFValue::number(160);
  }
  void TearDown() override {
    app.reset();
    set_hub_output_factories(saved_);
    ResetConfig();
  }
  void feed(uint8_t type, uint32_t ts, const std::string& body) {
    app->on_media(hub_test::make_message(app->buffer_cache, type, ts, body));
    app->app_swap.run();
  }
  void video(uint32_t ts, const std::string& body) { feed(9, ts, body); }
  void audio(uint32_t ts, const std::string& body) { feed(8, ts, body); }
  void publish_headers() {
    app->set_publisher(&publisher, true);
    video(0, hub_test::avc_header());
    audio(0, hub_test::aac_header());
  }

  flv_framing framing{&test_http_chunk, &test_ws_binary};
  RTMPManager manager;
  fake_session publisher{"publisher"};
  fake_flv_session http{"http", 1};
  std::unique_ptr<RTMPApplication> app;
  RTMPSwapFlv* created = nullptr;
  hub_output_factories saved_;
};

TEST_F(flv_swap_fixture, SubscriberStartsWithMetadataThenHeadersAtTheNextKeyFrame) {
  publish_headers();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->kind, static_cast<uint32_t>(kSwapFlv));
  EXPECT_EQ(created->name(), app->describe() + " flv swap");
  app->add_flv(&http);
  video(40, hub_test::inter_frame('p'));  // mid-GOP: nothing yet
  audio(45, hub_test::aac_frame('a'));     // before the key frame: held back
  video(80, hub_test::key_frame('k'));
  audio(85, hub_test::aac_frame('b'));
  video(120, hub_test::inter_frame('q'));
  audio(125, hub_test::aac_frame('c'));
  EXPECT_EQ(http.picture(), (std::vector<std::string>{"18@0k", "9@0k", "9@80k", "8@65k", "8@85", "9@120", "8@125"}));
  // Metadata body, then the stored headers, then the frames themselves.
  hub_test::flv_tag script;
  script.body = http.tags[0].body;
  EXPECT_EQ(amf_get(hub_test::flv_metadata(script), "width").as_number(), 160);
  EXPECT_EQ(http.tags[1].body, hub_test::avc_header());
  EXPECT_EQ(http.tags[2].body, hub_test::key_frame('k'));
  EXPECT_EQ(http.tags[3].body, hub_test::aac_header());
  // Drop hints: headers pass as audio-class essentials, frames are video
  // (essential only for key frames) or plain audio.
  EXPECT_TRUE(http.tags[1].audio);
  EXPECT_FALSE(http.tags[2].audio);
  EXPECT_FALSE(http.tags[5].keep);
  EXPECT_TRUE(http.meta.video_header_seen);
  EXPECT_TRUE(http.meta.audio_header_seen);
}

TEST_F(flv_swap_fixture, WithoutSubscribersNothingIsWrittenUntilAKeyFrame) {
  publish_headers();
  EXPECT_TRUE(created->waiting_for_key());
  video(40, hub_test::key_frame('k'));  // nobody listening: the gate stays shut
  EXPECT_TRUE(created->waiting_for_key());
  app->add_flv(&http);
  video(80, hub_test::inter_frame('p'));
  EXPECT_TRUE(created->waiting_for_key());
  video(120, hub_test::key_frame('k'));
  EXPECT_FALSE(created->waiting_for_key());
  app->delete_flv(&http);
  video(160, hub_test::inter_frame('p'));
  EXPECT_TRUE(created->waiting_for_key());
  EXPECT_EQ(http.picture(), (std::vector<std::string>{"18@0k", "9@0k", "9@120k"}));
}

TEST_F(flv_swap_fixture, AudioWithoutVideoOrSequenceHeader) {
  struct row {
    const char* name;
    uint32_t sound_format;  // metadata audiocodecid
    std::string header;     // AAC sequence header, or none for G.711
    std::string frame;
    std::vector<std::string> expected;
  } rows[] = {
      // Audio-only AAC flows once the header is stored: no video gate.
      {"aac", 10, hub_test::aac_header(), hub_test::aac_frame('a'), {"18@0k", "8@20k", "8@40", "8@60"}},
      // G.711 has no sequence header and needs none.
      {"alaw", 7, "", std::string("\x72\x01\x02", 3), {"18@0k", "8@40", "8@60"}},
      {"ulaw", 8, "", std::string("\x82\x01\x02", 3), {"18@0k", "8@40", "8@60"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_flv_session s("audio", 1);
    publisher.metadata["audiocodecid"] = AMFValue::number(r.sound_format);
    app->set_publisher(&publisher, true);
    app->on_metadata();
    if (!r.header.empty()) audio(0, r.header);
    app->add_flv(&s);
    audio(40, r.frame);
    audio(60, r.frame);
    EXPECT_EQ(s.picture(), r.expected);
    app->delete_flv(&s);
    EXPECT_TRUE(app->delete_publisher(&publisher));
  }
}

TEST_F(flv_swap_fixture, AacHeaderNeverStampedBeforeTheStreamStart) {
  app->set_publisher(&publisher, true);
  audio(0, hub_test::aac_header());
  app->add_flv(&http);
  audio(10, hub_test::aac_frame('a'));
  ASSERT_EQ(http.picture(), (std::vector<std::string>{"18@0k", "8@0k", "8@10"}));
}

TEST_F(flv_swap_fixture, BothFormsCarryIdenticalTagsSharedPerForm) {
  fake_flv_session ws("ws", 4), ws2("ws2", 4), http2("http2", 1);
  ws.form_http = ws2.form_http = false;
  publish_headers();
  for (fake_flv_session* s : {&http, &ws, &ws2, &http2}) app->add_flv(s);
  app->add_flv(&ws);  // twice: still one entry
  EXPECT_EQ(created->subscriber_count(), 4u);
  EXPECT_EQ(created->http_count(), 2u);
  EXPECT_EQ(created->websocket_count(), 2u);
  video(40, hub_test::key_frame('k'));
  audio(45, hub_test::aac_frame('a'));
  video(80, hub_test::inter_frame('p'));
  app->update_metadata();
  for (fake_flv_session* s : {&ws, &ws2, &http2}) {
    ASSERT_EQ(s->tags.size(), http.tags.size());
    for (size_t i = 0; i < http.tags.size(); ++i) {
      EXPECT_EQ(s->tags[i].type, http.tags[i].type);
      EXPECT_EQ(s->tags[i].timestamp, http.tags[i].timestamp);
      EXPECT_EQ(s->tags[i].body, http.tags[i].body);
    }
  }
  EXPECT_EQ(http.picture().back(), "18@0k");  // the metadata change reached everyone
  // Stream frames are framed once per form and shared; per-subscriber
  // headers are each subscriber's own.
  EXPECT_EQ(ws.tags[2].buffer, ws2.tags[2].buffer);
  EXPECT_EQ(http.tags[2].buffer, http2.tags[2].buffer);
  std::vector<stream_output> status;
  created->describe_subscribers(status);
  ASSERT_EQ(status.size(), 4u);
  EXPECT_EQ(status[0].kind, kOutputHttpFlv);
  EXPECT_EQ(status[0].description, "http-flv(obj: http)");
  for (fake_flv_session* s : {&ws, &ws2, &http2}) app->delete_flv(s);  // their close paths
}

TEST_F(flv_swap_fixture, CountersFollowTheFormChosenAtJoin) {
  fake_flv_session ws("ws", 4);
  ws.form_http = false;
  publish_headers();
  app->add_flv(&ws);
  ws.type = 1;  // a later request on the connection changed its type
  video(40, hub_test::key_frame('k'));
  EXPECT_EQ(ws.picture(), (std::vector<std::string>{"18@0k", "9@0k", "9@40k"}));
  app->delete_flv(&ws);
  EXPECT_EQ(created->websocket_count(), 0u);
  EXPECT_EQ(created->http_count(), 0u);
  app->delete_flv(&ws);  // unknown now: nothing changes
  EXPECT_EQ(created->subscriber_count(), 0u);
}

TEST_F(flv_swap_fixture, FailedFramingSkipsTheFrameAndRetriesTheHeader) {
  framing.http_chunk = &failing_http_chunk;
  publish_headers();
  app->add_flv(&http);
  g_fail_framing = true;
  video(40, hub_test::key_frame('k'));
  EXPECT_FALSE(http.meta.video_header_seen);
  g_fail_framing = false;
  video(80, hub_test::key_frame('l'));
  EXPECT_EQ(http.picture(), (std::vector<std::string>{"18@0k", "9@0k", "9@80k"}));
}

TEST_F(flv_swap_fixture, PublisherLeavingClosesEverySubscriber) {
  fake_flv_session ws("ws", 4);
  ws.form_http = false;
  publish_headers();
  app->add_flv(&http);
  app->add_flv(&ws);
  EXPECT_FALSE(app->is_empty());
  EXPECT_TRUE(app->delete_publisher(&publisher));
  EXPECT_EQ(http.closes, 1);
  EXPECT_EQ(ws.closes, 1);
  // Their close paths find nothing left to remove.
  app->delete_flv(&http);
  app->delete_flv(&ws);
  EXPECT_TRUE(app->is_empty());
}

// A subscriber whose connection closes while the publisher leaves: its close
// path (delete_flv, then the connection is destroyed) must wait until the
// delivery has finished closing the listed subscribers, or it would close a
// destroyed connection.
TEST_F(flv_swap_fixture, SubscriberCloseWaitsForPublisherLeave) {
  publish_headers();
  app->add_flv(&http);
  std::atomic<bool> removed{false};
  std::atomic<bool> removed_during_close{false};
  std::thread closer;
  http.on_close = [&] {
    closer = std::thread([&] {
      app->delete_flv(&http);
      removed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    removed_during_close = removed.load();
  };
  EXPECT_TRUE(app->delete_publisher(&publisher));
  closer.join();
  EXPECT_TRUE(removed.load());
  EXPECT_FALSE(removed_during_close.load());
  EXPECT_EQ(http.closes, 1);
}

}  // namespace
