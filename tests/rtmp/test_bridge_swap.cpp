// Bridge delivery to the RTSP and SRT bridge sessions: which headers and
// frames each target gets, on the swap's own thread, from copies that go
// back to the swap's pool.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub_test_util.h"
#include "rtmp/bridge_swap.h"

namespace {

using hub_test::fake_session;

// A bridge session stand-in. RTSP-like sinks take a track when they are
// initialised; SRT-like ones always have both tracks.
class fake_sink : public hub_bridge_sink {
 public:
  explicit fake_sink(bool rtsp) : rtsp_(rtsp) {}
  bool audio_ready() override { return audio; }
  bool video_ready() override { return video; }
  bool has_audio_track() override { return !rtsp_ || audio_track; }
  bool has_video_track() override { return !rtsp_ || video_track; }
  void init_pcm(uint32_t codec) override {
    audio = true;
    audio_track = true;
    record("pcm" + std::to_string(codec));
  }
  void init_aac(const std::string& header) override {
    audio = true;
    audio_track = true;
    record("aac" + std::to_string(header.size()));
  }
  void init_video(uint32_t codec, const std::string& header) override {
    video = true;
    video_track = true;
    record("video" + std::to_string(codec));
  }
  void write_audio(SharedBuffer* m) override { record("a" + std::to_string(m->timestamp)); }
  void write_video(SharedBuffer* m) override {
    record("v" + std::to_string(m->timestamp));
    videos.fetch_add(1);
  }
  void reset() {
    audio = video = false;
    audio_track = video_track = false;
    events.clear();
    videos.store(0);
  }

  // init_* come from the fan-out thread, write_* from the swap's thread.
  void record(std::string event) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(std::move(event));
  }
  std::mutex lock;
  std::atomic<int> videos{0};  // read by the test while the swap thread writes
  std::atomic<bool> audio{false}, video{false}, audio_track{false}, video_track{false};
  std::vector<std::string> events;

 private:
  bool rtsp_;
};

class bridge_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfig();
    g_rtmp_config.hasrtsp = true;
    g_rtmp_config.hassrt = true;
    g_rtsp_config.enable = true;
    g_srt_config.enable = true;
    saved_ = hub_outputs();
    install_bridge_delivery();
    hub_output_factories factories = hub_outputs();
    // The bridge factories attach their sessions the way the RTSP and SRT
    // services do; a null bridge is simply absent for the status.
    factories.new_rtsp_bridge = [this](RTMPApplication&, const StreamUrl&, hub_media_output* out) -> hub_bridge* {
      swap = dynamic_cast<RTMPSwapFwd*>(out);
      if (swap && attach_rtsp) swap->set_rtsp_target(&rtsp);
      return nullptr;
    };
    factories.new_srt_bridge = [this](RTMPApplication&, const StreamUrl&, hub_media_output* out) -> hub_bridge* {
      swap = dynamic_cast<RTMPSwapFwd*>(out);
      if (swap && attach_srt) swap->set_srt_target(&srt);
      return nullptr;
    };
    set_hub_output_factories(factories);
    app = std::make_unique<RTMPApplication>(&manager);
    app->set_url("rtmp://127.0.0.1/live/cam");
  }
  void TearDown() override {
    app.reset();
    set_hub_output_factories(saved_);
    ResetConfig();
  }
  // Fan-out and bridge delivery both drained on the test thread.
  void feed(uint8_t type, uint32_t ts, const std::string& body) {
    app->on_media(hub_test::make_message(app->buffer_cache, type, ts, body));
    app->app_swap.run();
    if (swap) swap->run();
  }

  RTMPManager manager;
  fake_session publisher{"publisher"};
  fake_sink rtsp{true}, srt{false};
  bool attach_rtsp = true, attach_srt = true;
  RTMPSwapFwd* swap = nullptr;
  std::unique_ptr<RTMPApplication> app;
  hub_output_factories saved_;
};

TEST_F(bridge_fixture, AacH264ReachesBothTargetsAfterTheirHeaders) {
  app->set_publisher(&publisher, true);
  ASSERT_NE(swap, nullptr);
  EXPECT_EQ(swap->kind, static_cast<uint32_t>(kSwapBridge));
  EXPECT_EQ(swap->name(), app->describe() + " fwd swap");
  feed(8, 0, hub_test::aac_header());      // audio first: RTSP waits for video
  feed(8, 20, hub_test::aac_frame('a'));
  feed(9, 0, hub_test::avc_header());
  feed(9, 40, hub_test::key_frame('k'));
  feed(8, 45, hub_test::aac_frame('b'));
  feed(9, 80, hub_test::inter_frame('p'));
  EXPECT_EQ(rtsp.events, (std::vector<std::string>{"aac4", "video7", "v0", "v40", "a45", "v80"}));
  EXPECT_EQ(srt.events, (std::vector<std::string>{"aac4", "a0", "a20", "video7", "v0", "v40", "a45", "v80"}));
}

TEST_F(bridge_fixture, HeadersOnlyWhenLackingOrChanged) {
  app->set_publisher(&publisher, true);
  feed(9, 0, hub_test::avc_header());
  feed(9, 40, hub_test::avc_header());  // the same header again: no re-init
  feed(9, 80, hub_test::avc_header(0x4d));  // a new one: both re-init
  const std::vector<std::string> expected{"video7", "v0", "v40", "video7", "v80"};
  EXPECT_EQ(rtsp.events, expected);
  EXPECT_EQ(srt.events, expected);
}

TEST_F(bridge_fixture, G711GoesToRtspOnlyAsPcm) {
  struct row {
    uint32_t sound_format;
    std::string frame;
    const char* pcm;
  } rows[] = {{7, std::string("\x72\x01\x02", 3), "pcm10"}, {8, std::string("\x82\x01\x02", 3), "pcm11"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.pcm);
    rtsp.reset();
    srt.reset();
    publisher.metadata["audiocodecid"] = AMFValue::number(r.sound_format);
    app->set_publisher(&publisher, true);
    app->on_metadata();
    feed(9, 0, hub_test::avc_header());
    feed(8, 20, r.frame);
    feed(8, 40, r.frame);
    EXPECT_EQ(rtsp.events, (std::vector<std::string>{"video7", "v0", r.pcm, "a20", "a40"}));
    // MPEG-TS for SRT players carries AAC only.
    EXPECT_EQ(srt.events, (std::vector<std::string>{"video7", "v0"}));
    EXPECT_TRUE(app->delete_publisher(&publisher));
  }
}

TEST_F(bridge_fixture, WithoutTargetsEveryCopyGoesBackToThePool) {
  attach_rtsp = attach_srt = false;
  app->set_publisher(&publisher, true);
  ASSERT_NE(swap, nullptr);
  feed(9, 0, hub_test::avc_header());
  const uint32_t pooled = swap->pool().pooled(SharedBufferCache::min_pool);
  EXPECT_GE(pooled, 1u);
  feed(8, 0, hub_test::aac_header());
  feed(8, 20, hub_test::aac_frame('a'));
  EXPECT_EQ(swap->queued(), 0u);
  // Every copy came back and was reused: the pool neither grows nor shrinks.
  EXPECT_EQ(swap->pool().pooled(SharedBufferCache::min_pool), pooled);
}

TEST_F(bridge_fixture, CopiesAreTheSwapsOwnAndTheCallerKeepsItsMessage) {
  app->set_publisher(&publisher, true);
  ASSERT_NE(swap, nullptr);
  feed(9, 0, hub_test::avc_header());
  SharedBuffer* message = hub_test::make_message(app->buffer_cache, 9, 40, hub_test::key_frame('k'));
  EXPECT_EQ(swap->push(*message), 0);
  EXPECT_EQ(message->length, hub_test::key_frame('k').size());
  EXPECT_EQ(swap->queued(), 1u);
  swap->run();
  EXPECT_EQ(rtsp.events.back(), "v40");
  app->buffer_cache.put(message);
}

// The bridge delivery runs on its own swap:out thread while the fan-out
// pushes from another (run under ThreadSanitizer as well).
TEST_F(bridge_fixture, DeliveryOnItsOwnThread) {
  ASSERT_TRUE(manager.start_swap_out(2));
  app->set_publisher(&publisher, true);
  ASSERT_NE(swap, nullptr);
  publisher.feed_media(hub_test::make_message(app->buffer_cache, 9, 0, hub_test::avc_header()));
  publisher.feed_media(hub_test::make_message(app->buffer_cache, 8, 0, hub_test::aac_header()));
  for (uint32_t i = 1; i <= 50; ++i)
    publisher.feed_media(hub_test::make_message(app->buffer_cache, 9, i * 40, hub_test::inter_frame('p')));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (srt.videos.load() < 51 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Stopping both swaps ends their threads' passes before the events are read.
  EXPECT_TRUE(app->delete_publisher(&publisher));
  ASSERT_EQ(srt.videos.load(), 51);
  EXPECT_EQ(srt.events.back(), "v2000");
  manager.shutdown();
}

}  // namespace
