// Bridged publishers: frames with their FLV header records become the
// stream's audio and video messages; codecs go into the metadata; a stream
// keeps one publisher whichever protocol it came from.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket_base.h"
#include "rtmp/bridge_publisher.h"
#include "rtmp/rtmp_application.h"
#include "rtmp/rtmp_server.h"
#include "session_test_util.h"

namespace {

// One audio or video message as the tap saw it: the message type, its timestamp and a copy of its
// body.
struct seen_message {
  uint8_t type;
  uint32_t timestamp;
  std::string body;
};

// Listens to every audio and video message of a stream.
class stream_tap {
 public:
  // One callback is registered for both audio and video, keyed by this object's address. It copies
  // each buffer under the lock, wakes wait, and returns 0.
  explicit stream_tap(std::shared_ptr<RTMPApplication> app) : app_(std::move(app)) {
    auto keep = [this](SharedBuffer* b) {
      std::lock_guard<std::mutex> guard(lock_);
      seen_.push_back({b->type, b->timestamp, b->to_string()});
      cv_.notify_all();
      return 0;
    };
    app_->add_notify_audio(this, keep);
    app_->add_notify_video(this, keep);
  }
  // Both callbacks are removed under the same key. app_ keeps the application alive until then.
  ~stream_tap() {
    app_->delete_notify_audio(this);
    app_->delete_notify_video(this);
  }
  // Waits up to three seconds for n messages, then returns a copy of whatever arrived, possibly
  // fewer. Callers check the count themselves.
  std::vector<seen_message> wait(size_t n) {
    std::unique_lock<std::mutex> guard(lock_);
    cv_.wait_for(guard, std::chrono::seconds(3), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::shared_ptr<RTMPApplication> app_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<seen_message> seen_;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfig();
    session_test::ensure_hub();
  }
  void TearDown() override { ResetConfig(); }

  static void set_source(RTMPBridgeSession& s, const std::string& stream) {
    s.set_source(stream_source(kSourceRtsp, "rtsp://10.0.0.9/live/" + stream),
                 StreamUrl("rtsp://10.0.0.9/live/" + stream));
  }
};

TEST_F(BridgeTest, SourceAndUrl) {
  RTMPBridgeSession s;
  set_source(s, "b1");
  EXPECT_EQ(s.app_url, "rtmp://10.0.0.9/live");
  EXPECT_EQ(s.stream_name, "b1");
  EXPECT_EQ(s.stream_url(), "rtmp://10.0.0.9/live/b1");
  EXPECT_FALSE(s.RTMPSession::record);
  EXPECT_FALSE(s.has_socket());
  std::string text;
  s.describe(text, true);
  // rfind with position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(text.rfind("rtmp-publisher(obj: ", 0), 0u) << text;
  EXPECT_NE(text.find("type: rtsp rtsp://10.0.0.9/live/b1"), std::string::npos) << text;
}

TEST_F(BridgeTest, FramesBecomeMessages) {
  RTMPBridgeSession s;
  set_source(s, "b2");
  rtmp_audio_hdr aac{10, 3, 1, 1, 1, 0, 0};
  const std::string frame(200, '\x21');
  // Nothing goes anywhere before the session publishes.
  EXPECT_FALSE(s.put_audio(reinterpret_cast<const uint8_t*>(frame.data()), 200, aac));
  s.set_audio_codec(12);
  s.set_video_codec(0);
  ASSERT_EQ(s.publish(), kAdmitOk);
  // Publishing registers an application under the stream URL, with this session as its publisher.
  auto app = RTMPManager::instance().find_application(s.stream_url());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->get_publisher(), &s);
  // The tap attaches after publish, so it sees only the frames put below.
  stream_tap tap(app);

  aac.dts = 4000;
  ASSERT_TRUE(s.put_audio(reinterpret_cast<const uint8_t*>(frame.data()), 200, aac));
  rtmp_audio_hdr mp3{2, 3, 1, 1, 0, 0, 0};
  // This header is refused and sends nothing, which is why exactly two messages arrive.
  EXPECT_FALSE(s.put_audio(reinterpret_cast<const uint8_t*>(frame.data()), 200, mp3));
  rtmp_video_hdr key{1, 7, 1, 1040, 1000};
  const std::string nal("\x00\x00\x00\x02\x65\x88", 6);
  ASSERT_TRUE(s.put_video(reinterpret_cast<const uint8_t*>(nal.data()), 6, key));

  auto seen = tap.wait(2);
  ASSERT_EQ(seen.size(), 2u);
  // Type 8 is audio, with a 202-byte body of 200 + 2. 0xaf is 10<<4 | 3<<2 | 1<<1 | 1 from the
  // header's first four fields, and 0x01 is the packet type.
  EXPECT_EQ(seen[0].type, 8);
  EXPECT_EQ(seen[0].timestamp, 4000u);
  ASSERT_EQ(seen[0].body.size(), 202u);
  EXPECT_EQ(seen[0].body.substr(0, 2), "\xaf\x01");
  // The video body starts with 0x17 for frame type 1 and codec 7, then packet type 0x01, then a
  // 24-bit composition offset 0x28 = 1040 - 1000. The timestamp is the dts, 1000. Messages arrive
  // in put order, not timestamp order.
  EXPECT_EQ(seen[1].type, 9);
  EXPECT_EQ(seen[1].timestamp, 1000u);
  EXPECT_EQ(seen[1].body, std::string("\x17\x01\x00\x00\x28", 5) + nal);
  s.unpublish();
  // Unpublishing removes the application from the manager.
  EXPECT_EQ(RTMPManager::instance().find_application(s.stream_url()), nullptr);
}

TEST_F(BridgeTest, G711Frame) {
  RTMPBridgeSession s;
  set_source(s, "b3");
  s.set_audio_codec(10);
  ASSERT_EQ(s.publish(), kAdmitOk);
  stream_tap tap(RTMPManager::instance().find_application(s.stream_url()));
  rtmp_audio_hdr alaw{7, 0, 1, 0, 0, 0, 160};
  const std::string frame(160, '\x55');
  ASSERT_TRUE(s.put_audio(reinterpret_cast<const uint8_t*>(frame.data()), 160, alaw));
  auto seen = tap.wait(1);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].body.size(), 161u);
  // There is no packet-type byte here, so the body is 1 + 160 bytes. 0x72 is 7<<4 | 0<<2 | 1<<1 |
  // 0.
  EXPECT_EQ(static_cast<uint8_t>(seen[0].body[0]), 0x72);
}

TEST_F(BridgeTest, CodecMetadata) {
  RTMPBridgeSession s;
  set_source(s, "b4");
  // Before publishing: stored, no stream to tell.
  s.set_audio_codec(12);
  // Before publishing, the codec only updates the stored value and the metadata: codec 12 maps to
  // audiocodecid 10, and codec 11 maps to 8.
  EXPECT_EQ(s.audio_codec, 12);
  EXPECT_EQ(amf_get(s.metadata, "audiocodecid").as_number(), 10);
  s.set_audio_codec(11);
  EXPECT_EQ(amf_get(s.metadata, "audiocodecid").as_number(), 8);
  // An unknown codec is ignored and the previous one stays, as with video codec 5 below.
  s.set_audio_codec(99);
  EXPECT_EQ(s.audio_codec, 11);
  s.set_video_codec(1);
  EXPECT_EQ(amf_get(s.metadata, "videocodecid").as_number(), 12);
  // The id stays 12 after this config change because setting codec 1 again when it is already 1
  // does nothing.
  g_rtmp_config.codech265 = 13;
  s.set_video_codec(1);  // unchanged codec: nothing
  EXPECT_EQ(amf_get(s.metadata, "videocodecid").as_number(), 12);
  s.set_video_codec(5);
  EXPECT_EQ(s.video_codec, 1);
  s.set_video_codec(0);
  EXPECT_EQ(amf_get(s.metadata, "videocodecid").as_number(), 7);
}

TEST_F(BridgeTest, OnePublisherPerStream) {
  RTMPBridgeSession first;
  set_source(first, "b5");
  ASSERT_EQ(first.publish(), kAdmitOk);
  RTMPBridgeSession second;
  set_source(second, "b5");
  EXPECT_EQ(second.publish(), kAdmitHasPublisher);
  EXPECT_FALSE(second.published());
  // Unpublishing a session that was refused must not remove the first publisher.
  second.unpublish();  // a refused bridge leaves the stream alone
  EXPECT_TRUE(RTMPManager::instance().has_publisher(first.stream_url()));

  // An RTMP encoder for the same key is refused as well.
  RTMPServerSession rtmp(0, nullptr);
  session_test::client c(rtmp);
  c.skip_handshake();
  ASSERT_EQ(c.connect("live", "rtmp://10.0.0.9/live"), 0);
  // A publish for b5 from an RTMP client on the same app gets 110 instead of the stream. first
  // remains the publisher after the session closes.
  EXPECT_EQ(c.call("publish", 2, {AMFValue::null(), AMFValue("b5")}, 1), 110);
  rtmp.on_close();
  EXPECT_TRUE(RTMPManager::instance().has_publisher(first.stream_url()));
}

TEST_F(BridgeTest, KickedPublisherDropsFrames) {
  auto s = std::make_unique<RTMPBridgeSession>();
  set_source(*s, "b6");
  ASSERT_EQ(s->publish(), kAdmitOk);
  // The kick removes the stream while s is still alive.
  EXPECT_TRUE(RTMPManager::instance().kick_publisher(s->stream_url()));
  // The stream is gone; frames still cost nothing and go nowhere.
  rtmp_audio_hdr aac{10, 3, 1, 1, 1, 0, 0};
  const std::string frame(50, '\x21');
  // put_audio still returns true after the kick, and the frame reaches no listener.
  EXPECT_TRUE(s->put_audio(reinterpret_cast<const uint8_t*>(frame.data()), 50, aac));
  // Destroying the kicked session afterwards must also go through.
  s.reset();
}

// Stopping the service stops the fan-out threads; starting it again must
// bring them back, or every stream of the restarted service stays silent.
TEST_F(BridgeTest, FanOutAfterServiceRestart) {
  net_startup();
  g_rtmp_config.ip = "127.0.0.1";
  g_rtmp_config.port = 0;  // any free port
  ASSERT_EQ(start_rtmp_service(), L"");
  stop_rtmp_service();
  // The second start after a stop is the path under test.
  ASSERT_EQ(start_rtmp_service(), L"");
  {
    RTMPBridgeSession s;
    set_source(s, "b7");
    s.set_audio_codec(12);
    ASSERT_EQ(s.publish(), kAdmitOk);
    stream_tap tap(RTMPManager::instance().find_application(s.stream_url()));
    rtmp_audio_hdr aac{10, 3, 1, 1, 1, 0, 20};
    const std::string frame(50, '\x21');
    ASSERT_TRUE(s.put_audio(reinterpret_cast<const uint8_t*>(frame.data()), 50, aac));
    // One frame reaching the tap within three seconds shows fan-out runs again.
    EXPECT_EQ(tap.wait(1).size(), 1u);
  }
  // The inner block has ended, so session and tap are gone before the service stops.
  stop_rtmp_service();
  net_cleanup();
}

}  // namespace
