// The ".wms" WebRTC service: start and stop with the shared WebRTC state
// counted across services, the hub's publisher watch making and removing
// stream applications, and the signalling replies (styled JSON offer with a
// token, "{OK}" for candidates, nothing for the rest).
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "foundation/config.h"
#include "http/http_gate_hooks.h"
#include "http/http_package.h"
#include "media/codec_config.h"
#include "rtc/dtls_certificate.h"
#include "rtc/rtc_shared_state.h"
#include "rtc/srtp_channel.h"
#include "rtc/stun_message.h"
#include "rtc/webrtc_application.h"
#include "rtc/webrtc_manager.h"
#include "rtmp/rtmp_application.h"
#include "rtmp/rtmp_manager.h"

namespace {

const std::string kSps("\x67\x42\xC0\x1F", 4);
const std::string kPps("\x68\xCE\x3C\x80", 4);

std::unique_ptr<HttpPackage> request(const std::string& target) {
  auto r = std::make_unique<HttpPackage>();
  r->set_method("GET");
  r->set_url(target);
  return r;
}

class WebRtcManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfig();
    const uint16_t base = uint16_t(43000 + (getpid() % 900) * 20);
    g_general_config.rtp_min = base;
    g_general_config.rtp_max = uint16_t(base + 18);
    hub.url = "rtmp://example.com/live/cam";
    hub.audio_codec = 10;
    manager.make_application = [this] {
      auto* app = new WebRtcApplication();
      app->alloc_port = [this] { return pool.alloc_rtp_port(); };
      app->free_port = [this](uint16_t p) { pool.free_rtp_port(p); };
      return app;
    };
  }
  void TearDown() override {
    manager.stop();
    ResetConfig();
  }

  // The stream's AVC sequence header through the hub's listeners.
  void deliver_avc_header() {
    std::string avcc;
    ASSERT_TRUE(h264_build_avcc(kSps, kPps, avcc));
    const std::string body = std::string("\x17\x00\x00\x00\x00", 5) + avcc;
    SharedBuffer msg;
    ASSERT_TRUE(msg.reserve(uint32_t(body.size() + 1)));
    std::memcpy(msg.data, body.data(), body.size());
    msg.length = uint32_t(body.size());
    msg.type = 9;
    for (auto& entry : hub.video_notify) entry.second(&msg);
  }

  std::string wms(const std::string& url, const std::string& query) {
    auto r = request("/live/cam.wms?" + query);
    return manager.handle_wms(url, "127.0.0.1:8080", *r);
  }

  RTMPManager pool;
  RTMPApplication hub{&pool};
  WebRtcManager manager;
};

TEST_F(WebRtcManagerTest, OfferWhilePublishingAndNothingAfter) {
  ASSERT_EQ(manager.start(), L"");
  EXPECT_EQ(manager.on_publisher(true, &hub), 0);
  EXPECT_EQ(manager.on_publisher(true, &hub), 0);  // a second report makes no second application
  EXPECT_EQ(manager.application_count(), 1u);
  deliver_avc_header();

  // The viewer's URL names the stream by another host and port: same stream.
  std::set<std::string> tokens;
  for (int i = 0; i < 3; ++i) {
    const std::string reply = wms("rtmp://127.0.0.1:19350/live/cam", "type=getoffer");
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.rfind("{\n\t\"sdp\" : \"v=0\\r\\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\",\n\t\"token\" : \""), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 4), "\"\n}\n") << reply;
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(reply.data(), reply.data() + reply.size(), &root, &errors)) << errors;
    ASSERT_TRUE(root["sdp"].isString());
    ASSERT_TRUE(root["token"].isString());
    EXPECT_NE(root["sdp"].asString().find("a=rtpmap:100 H264/90000"), std::string::npos);
    const std::string token = root["token"].asString();
    EXPECT_EQ(token.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(tokens.insert(token).second);  // every offer its own viewer
  }
  EXPECT_TRUE(manager.with_application("rtmp://x/live/cam",
                                       [](WebRtcApplication& app) { EXPECT_EQ(app.transport_count(), 3u); }));

  EXPECT_EQ(wms("rtmp://127.0.0.1/live/cam", "type=setcandidate"), "{OK}");
  EXPECT_EQ(wms("rtmp://127.0.0.1/live/other", "type=setcandidate"), "{OK}");
  EXPECT_EQ(wms("rtmp://127.0.0.1/live/other", "type=getoffer"), "");
  EXPECT_EQ(wms("rtmp://127.0.0.1/live/cam", "type=whatever"), "");
  EXPECT_EQ(wms("rtmp://127.0.0.1/live/cam", ""), "");
  EXPECT_EQ(wms("rtmp://127.0.0.1/live/cam", "type=setoffer&token=12x"), "");
  EXPECT_EQ(wms("rtmp://127.0.0.1/live/cam", "type=setoffer&token=" + *tokens.begin()), "");  // no fingerprint

  // The publisher stops: the application goes with its viewers.
  EXPECT_EQ(manager.on_publisher(false, &hub), 0);
  EXPECT_EQ(manager.application_count(), 0u);
  EXPECT_TRUE(hub.video_notify.empty());
  EXPECT_EQ(wms("rtmp://127.0.0.1/live/cam", "type=getoffer"), "");
  EXPECT_EQ(manager.on_publisher(false, &hub), 0);
}

TEST_F(WebRtcManagerTest, FailedSocketAnswersNothing) {
  manager.make_application = [] {
    auto* app = new WebRtcApplication();
    app->alloc_port = [] { return uint16_t(0); };
    app->free_port = [](uint16_t) {};
    return app;
  };
  ASSERT_EQ(manager.start(), L"");
  manager.on_publisher(true, &hub);
  deliver_avc_header();
  EXPECT_EQ(wms("rtmp://127.0.0.1/live/cam", "type=getoffer"), "");
}

TEST_F(WebRtcManagerTest, StartInstallsTheHandlerAndStopRemovesIt) {
  EXPECT_FALSE(get_wms_handler());
  ASSERT_EQ(manager.start(), L"");
  ASSERT_EQ(manager.start(), L"");  // a second start changes nothing
  EXPECT_EQ(rtc_shared_state_users(), 1u);
  auto handler = get_wms_handler();
  ASSERT_TRUE(handler);
  manager.on_publisher(true, &hub);
  deliver_avc_header();
  auto r = request("/live/cam.wms?type=getoffer");
  EXPECT_FALSE(handler("rtmp://127.0.0.1/live/cam", "127.0.0.1:80", *r).empty());

  EXPECT_EQ(manager.stop(), L"");
  EXPECT_FALSE(get_wms_handler());
  // Streams still publishing lose their WebRTC side with the service.
  EXPECT_EQ(manager.application_count(), 0u);
  EXPECT_TRUE(hub.video_notify.empty());
  EXPECT_EQ(rtc_shared_state_users(), 0u);
  EXPECT_EQ(manager.stop(), L"");
}

TEST_F(WebRtcManagerTest, SharedStateOutlivesEachServiceThatStops) {
  // Another service (the conferencing one) holds the state first.
  ASSERT_EQ(rtc_shared_state_acquire(), L"");
  const std::string fingerprint = dtls_certificate_fingerprint();
  ASSERT_EQ(manager.start(), L"");
  EXPECT_EQ(dtls_certificate_fingerprint(), fingerprint);  // one identity for both
  EXPECT_EQ(manager.stop(), L"");
  EXPECT_EQ(dtls_certificate_ready(), 0);
  EXPECT_TRUE(erizo::SrtpChannel::library_ready());
  EXPECT_TRUE(stun_hmac_sha1("key", reinterpret_cast<const uint8_t*>("x"), 1).has_value());

  ASSERT_EQ(manager.start(), L"");
  rtc_shared_state_release();  // the other service stops first this time
  EXPECT_EQ(dtls_certificate_ready(), 0);
  EXPECT_TRUE(erizo::SrtpChannel::library_ready());
  EXPECT_EQ(manager.stop(), L"");
  EXPECT_EQ(dtls_certificate_ready(), -1);
  EXPECT_FALSE(erizo::SrtpChannel::library_ready());
  rtc_shared_state_release();  // one release too many is ignored
  EXPECT_EQ(rtc_shared_state_users(), 0u);
}

}  // namespace
