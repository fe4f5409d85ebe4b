// The WHIP/WHEP relay application: its pool port comes back when it ends,
// and the idle sweep ends silent publishers with their viewers and silent
// viewers alone, counting from each peer's creation.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "rtc/dtls_certificate.h"
#include "rtc/ice_lite.h"
#include "rtc/rtc_transport.h"
#include "rtc/srtp_channel.h"
#include "rtc/stun_message.h"
#include "rtc/whip_relay.h"

namespace {

// A browser offer with Opus on payload 111 and VP8 on 96, each section sendonly with rtcp-mux and
// one ICE ufrag; every publisher and viewer in these tests is built from it.
const char* const offer_text =
    "v=0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\na=ice-ufrag:Br0w\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\na=ssrc:1001 cname:b\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=sendonly\r\na=rtcp-mux\r\na=ice-ufrag:Br0w\r\n"
    "a=rtpmap:96 VP8/90000\r\na=ssrc:2002 cname:b\r\n";

class WhipRelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(hmac_sha1_init());
    ASSERT_TRUE(erizo::SrtpChannel::init_library());
    // The certificate is made only when none is ready (ready answers 0 once one exists), so a
    // process that already holds an identity keeps it.
    if (dtls_certificate_ready() != 0) ASSERT_EQ(dtls_init_certificate_from("", ""), 0);
  }
  static void TearDownTestSuite() { erizo::SrtpChannel::shutdown_library(); }
  void SetUp() override { ResetConfig(); }

  // A loopback-friendly pool over a fixed range that records what came back.
  WhipRelayApplication::port_pool pool() {
    // Each allocation adds 2 and returns the result, so ports run 40002, 40004, … 40100. Once
    // next_ reaches 40100 the pool answers 0. Every freed port is appended to freed_.
    return {[this]() -> uint16_t { return next_ < 40100 ? next_ += 2 : 0; },
            [this](uint16_t port) { freed_.push_back(port); }};
  }

  // Each peer gets its own transport from RtcTransport::create. The test owns the returned object
  // and deletes it after the application has let go of it.
  WhipRelayPublisher* publisher() {
    auto* p = new WhipRelayPublisher();
    EXPECT_TRUE(p->set_offer("live", "cam", offer_text));
    p->attach_transport(RtcTransport::create());
    return p;
  }
  WhepRelayViewer* viewer() {
    auto* v = new WhepRelayViewer();
    EXPECT_TRUE(v->set_offer(offer_text));
    v->attach_transport(RtcTransport::create());
    return v;
  }

  uint16_t next_ = 40000;
  std::vector<uint16_t> freed_;
};

// The application takes its port from the pool at init. On destruction it hands the port back
// through the pool's release callback, so freed_ then holds just that port.
TEST_F(WhipRelayTest, PoolPortReturnsWhenTheApplicationEnds) {
  uint16_t port = 0;
  {
    WhipRelayApplication app(pool());
    ASSERT_TRUE(app.init("webrtc://h/live/cam"));
    port = app.port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(freed_.empty());
  }
  EXPECT_EQ(freed_, std::vector<uint16_t>{port});
}

TEST_F(WhipRelayTest, SilentPeersAreSweptAfterTwelveSeconds) {
  // The clock starts far past zero, so a peer measured from process start would already look idle.
  Brennick::manual_clock clock(1'000'000);
  WhipRelayApplication app(pool());
  ASSERT_TRUE(app.init("webrtc://h/live/cam"));
  WhipRelayPublisher* pub = publisher();
  app.set_publisher(pub);
  std::string answer;
  pub->create_answer(answer);
  EXPECT_NE(answer.find("a=recvonly"), std::string::npos);
  WhepRelayViewer* first = viewer();
  app.add_player(first);
  app.add_player(first);  // twice: one entry
  first->create_answer(answer);
  EXPECT_NE(answer.find("a=sendonly"), std::string::npos);
  EXPECT_EQ(app.viewer_count(), 1u);
  EXPECT_EQ(pub->viewer_count(), 1u);

  // New peers are not idle, however long the process ran before them.
  std::deque<WebRtcWhepEndpoint*> dead;
  EXPECT_FALSE(app.check_timeout(dead));
  EXPECT_TRUE(dead.empty());

  clock.advance(6000);
  WhepRelayViewer* second = viewer();
  app.add_player(second);
  // Publisher and first viewer are now 12000 old, the second viewer 6000.
  clock.advance(6000);  // publisher and first viewer at 12 s
  EXPECT_TRUE(app.check_timeout(dead));
  EXPECT_EQ(dead.size(), 2u);
  EXPECT_EQ(pub->viewer_count(), 0u);
  // Swept endpoints come back in dead, and deleting them falls to the caller.
  for (WebRtcWhepEndpoint* d : dead) delete d;
  EXPECT_TRUE(app.remove_publisher(pub->id()));
  delete pub;
}

TEST_F(WhipRelayTest, ViewersLeaveByIdOnly) {
  WhipRelayApplication app(pool());
  ASSERT_TRUE(app.init("webrtc://h/live/cam"));
  WhipRelayPublisher* pub = publisher();
  app.set_publisher(pub);
  WhepRelayViewer* v = viewer();
  app.add_player(v);
  // The publisher's id matches no viewer, so nullptr is returned. Only the viewer's own id removes
  // it, and that call hands the viewer back.
  EXPECT_EQ(app.remove_player(pub->id()), nullptr);
  EXPECT_EQ(app.remove_player(v->id()), v);
  EXPECT_EQ(pub->viewer_count(), 0u);
  delete v;
  EXPECT_FALSE(app.remove_publisher(pub->id() + 1000));
  EXPECT_TRUE(app.remove_publisher(pub->id()));
  delete pub;
}

}  // namespace
