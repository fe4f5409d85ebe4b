// The media side of the server peer connection with real peers on loopback:
// each browser binds with STUN, completes DTLS and then speaks SRTP with its
// own keys. Covers decryption towards the owner, relay under the viewer's
// SSRC and payload type, receiver reports, key-frame caching, replay and the
// rate-limited PLI/FIR towards the publisher, and hostile input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "rtc/dtls_certificate.h"
#include "rtc/ice_lite.h"
#include "rtc/rtc_transport.h"
#include "rtc/srtp_channel.h"
#include "rtc/stun_message.h"
#include "rtp/rtp_udp_server.h"
#include "rtp/sdp_parse.h"
#include "support/loopback.h"
#include "support/udp_black_list.h"
#include "dtls_test_client.h"
#include "stun_test_request.h"

namespace {

using test_support::wait_until;
using transport_ptr = std::unique_ptr<RtcTransport>;
using bytes = std::vector<uint8_t>;

constexpr uint32_t browser_audio_ssrc = 1001;
constexpr uint32_t browser_video_ssrc = 2002;

const char* const publish_offer =
    "v=0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=ssrc:1001 cname:b\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=sendonly\r\na=rtcp-mux\r\n"
    "a=rtpmap:96 VP8/90000\r\na=ssrc:2002 cname:b\r\n";

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bytes rtp_packet(int pt, uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker, const bytes& payload) {
  bytes p(12);
  p[0] = 0x80;
  p[1] = uint8_t((marker ? 0x80 : 0) | pt);
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = uint8_t(ts >> (24 - 8 * i));
    p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
  }
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// VP8 payloads: the first packet of a key frame, of a delta frame, and a
// continuation; `tag` makes each packet's payload distinct.
bytes vp8_key_start(uint8_t tag) { return {0x10, 0x00, 0x9d, 0x01, 0x2a, tag}; }
bytes vp8_delta_start(uint8_t tag) { return {0x10, 0x01, 0x00, tag}; }
bytes vp8_continuation(uint8_t tag) { return {0x00, 0x55, 0x66, tag}; }

bytes pli(uint32_t sender, uint32_t media) {
  bytes p = {0x81, 206, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = uint8_t(sender >> (24 - 8 * i));
    p[8 + i] = uint8_t(media >> (24 - 8 * i));
  }
  return p;
}

// One browser: a loopback socket, a DTLS client and the SRTP keys it gets.
struct browser {
  test_support::udp_peer socket;
  test_support::dtls_test_client dtls{{.common_name = "peer", .serial = 5}};
  erizo::SrtpChannel srtp;
  uint16_t server_port = 0;

  void send_rtp(bytes packet) {
    int length = int(packet.size());
    packet.resize(packet.size() + 64);
    ASSERT_EQ(srtp.protect_rtp(packet.data(), &length, int(packet.size())), 0);
    send_raw(bytes(packet.begin(), packet.begin() + length));
  }
  void send_rtcp(bytes packet) {
    int length = int(packet.size());
    packet.resize(packet.size() + 64);
    ASSERT_EQ(srtp.protect_rtcp(packet.data(), &length, int(packet.size())), 0);
    send_raw(bytes(packet.begin(), packet.begin() + length));
  }
  void send_raw(const bytes& packet) { socket.send(server_port, std::string(packet.begin(), packet.end())); }

  // Larger than the helper's own receive buffer: relayed packets reach 2057.
  bytes receive(int timeout_ms) const {
    pollfd p{socket.fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    uint8_t buffer[4096];
    const ssize_t n = recv(socket.fd, buffer, sizeof(buffer), 0);
    return n > 0 ? bytes(buffer, buffer + n) : bytes();
  }

  struct plain {
    std::vector<bytes> rtp, rtcp;
  };
  // Everything that arrives until `quiet_ms` pass without a datagram,
  // decrypted; anything that does not decrypt fails the test.
  plain collect(int quiet_ms = 300) {
    plain out;
    for (bytes d = receive(quiet_ms); !d.empty(); d = receive(quiet_ms)) {
      int length = int(d.size());
      const bool rtcp = d.size() > 3 && d[1] >= 192 && d[1] <= 223;
      const int status = rtcp ? srtp.unprotect_rtcp(d.data(), &length) : srtp.unprotect_rtp(d.data(), &length);
      EXPECT_EQ(status, 0) << "undecryptable datagram of " << d.size() << " bytes";
      if (status != 0) continue;
      d.resize(size_t(length));
      (rtcp ? out.rtcp : out.rtp).push_back(d);
    }
    return out;
  }
};

// The feedback packets (type 206) of a compound list.
std::vector<bytes> feedback_of(const std::vector<bytes>& rtcp) {
  std::vector<bytes> out;
  for (const bytes& c : rtcp)
    if (c.size() >= 12 && c[1] == 206) out.push_back(c);
  return out;
}

class RtcPacketPathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(hmac_sha1_init());
    ASSERT_TRUE(erizo::SrtpChannel::init_library());
    if (dtls_certificate_ready() != 0) {
      ASSERT_EQ(dtls_init_certificate_from("", ""), 0);
    }
  }
  static void TearDownTestSuite() { erizo::SrtpChannel::shutdown_library(); }

  void SetUp() override {
    ResetConfig();
    ASSERT_EQ(server.start_on("127.0.0.1", 0), L"");
  }
  void TearDown() override {
    for (auto& t : transports) t->unbind_udp();
    server.stop();
    transports.clear();
    ResetConfig();
  }

  // A transport that answered `offer` and a browser that bound to it and
  // finished DTLS.
  RtcTransport& connect(browser& peer, const std::string& offer_text, const std::string& video_rtpmap = "") {
    transport_ptr t(RtcTransport::create());
    t->set_name("peer" + std::to_string(transports.size()));
    t->set_host("127.0.0.1:8443");
    EXPECT_TRUE(t->start(&server));
    SdpParse offer;
    EXPECT_EQ(offer.parse(offer_text), 0);
    SdpLine audio_line, video_line;
    offer.find_rtpmap("audio", "opus", audio_line);
    offer.find_rtpmap("video", "VP8", video_line);
    t->set_codecs(audio_line.to_string(), video_rtpmap.empty() ? video_line.to_string() : video_rtpmap);
    std::list<SdpMediaInfo> infos;
    offer.get_answer_media_infos(audio_line, video_line, infos);
    EXPECT_NE(t->create_answer(infos, false), "");
    RtcTransport& out = *t;
    transports.push_back(std::move(t));

    peer.server_port = server.port;
    const std::string request = test_support::stun_binding_request(
        out.ice()->local_ufrag() + ":Br0w", out.ice()->local_pwd(), {.use_candidate = true});
    peer.socket.send(server.port, request);
    EXPECT_TRUE(wait_until([&] { return out.ice_done(); }));
    // The success response, and any refusal from transports it was not for.
    while (!peer.receive(200).empty()) {
    }
    bool done = false;
    for (int round = 0; round < 20 && !done; ++round) {
      done = peer.dtls.step() == 1;
      const std::string flight = peer.dtls.take_output<std::string>();
      if (!flight.empty()) peer.socket.send(server.port, flight);
      for (bytes reply = peer.receive(300); !reply.empty(); reply = peer.receive(100)) peer.dtls.feed(reply);
      if (done && flight.empty()) break;
    }
    peer.dtls.step();
    EXPECT_TRUE(wait_until([&] { return out.dtls_done(); }));
    test_support::dtls_srtp_material keys;
    EXPECT_TRUE(peer.dtls.export_srtp_material(&keys));
    EXPECT_TRUE(peer.srtp.install("SRTP_AES128_CM_SHA1_80", keys.client, keys.server));
    return out;
  }

  RTPUdpServer server{true};
  std::vector<transport_ptr> transports;
};

// The WHIP/WHEP relay's socket asks the UDP black list at a peer's first
// datagram: a listed browser's binding request is not answered and does not
// complete ICE; after a reload without it, the same browser gets through.
TEST_F(RtcPacketPathTest, BlackListedPeerDoesNotReachTheRelay) {
  test_support::udp_black_listed_loopback listed;
  transport_ptr t(RtcTransport::create());
  t->set_name("listed");
  t->set_host("127.0.0.1:8443");
  ASSERT_TRUE(t->start(&server));
  SdpParse offer;
  ASSERT_EQ(offer.parse(publish_offer), 0);
  SdpLine audio_line, video_line;
  offer.find_rtpmap("audio", "opus", audio_line);
  offer.find_rtpmap("video", "VP8", video_line);
  t->set_codecs(audio_line.to_string(), video_line.to_string());
  std::list<SdpMediaInfo> infos;
  offer.get_answer_media_infos(audio_line, video_line, infos);
  ASSERT_NE(t->create_answer(infos, false), "");
  RtcTransport& relay = *t;
  transports.push_back(std::move(t));

  browser peer;
  const std::string request = test_support::stun_binding_request(
      relay.ice()->local_ufrag() + ":Br0w", relay.ice()->local_pwd(), {.use_candidate = true});
  peer.socket.send(server.port, request);
  peer.socket.send(server.port, request);
  EXPECT_TRUE(peer.receive(300).empty());
  EXPECT_FALSE(relay.ice_done());
  EXPECT_EQ(server.bound_count(), 0u);

  listed.lift();
  peer.socket.send(server.port, request);
  EXPECT_TRUE(wait_until([&] { return relay.ice_done(); }));
}

TEST_F(RtcPacketPathTest, DecryptsToTheOwnerRelaysAsTheViewerAndReports) {
  browser pub_browser, view_browser;
  RtcTransport& publisher = connect(pub_browser, publish_offer);
  // The viewer's browser chose another video payload type.
  RtcTransport& viewer = connect(view_browser, publish_offer, "a=rtpmap:120 VP8/90000");
  ASSERT_EQ(viewer.video_payload_type(), 120);

  std::mutex lock;
  std::vector<bytes> seen;
  publisher.set_rtp_out([&](const uint8_t* packet, size_t length) {
    {
      std::lock_guard<std::mutex> guard(lock);
      seen.emplace_back(packet, packet + length);
    }
    viewer.send_rtp((packet[1] & 0x7F) == publisher.audio_payload_type(), packet, length);
  });

  const bytes audio = rtp_packet(111, 7, 48000, browser_audio_ssrc, false, {1, 2, 3, 4, 5});
  const bytes video = rtp_packet(96, 9, 90000, browser_video_ssrc, true, vp8_delta_start(1));
  pub_browser.send_rtp(audio);
  pub_browser.send_rtp(video);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> guard(lock);
    return seen.size() == 2;
  }));
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(seen[0], audio);  // payload type and SSRC unchanged towards the owner
    EXPECT_EQ(seen[1], video);
  }

  const browser::plain to_viewer = view_browser.collect();
  ASSERT_EQ(to_viewer.rtp.size(), 2u);
  EXPECT_EQ(to_viewer.rtp[0][1], 111);
  EXPECT_EQ(be32(to_viewer.rtp[0].data() + 8), viewer.audio_ssrc());
  EXPECT_EQ(to_viewer.rtp[1][1], 0x80 | 120);  // marker kept, viewer's type
  EXPECT_EQ(be32(to_viewer.rtp[1].data() + 8), viewer.video_ssrc());
  EXPECT_EQ(bytes(to_viewer.rtp[1].begin() + 12, to_viewer.rtp[1].end()), vp8_delta_start(1));

  // The first accepted packet brings receiver reports, one block per packet,
  // for the streams that have seen media.
  const browser::plain to_publisher = pub_browser.collect();
  EXPECT_TRUE(to_publisher.rtp.empty());
  std::vector<uint32_t> reported;
  for (const bytes& c : to_publisher.rtcp) {
    for (size_t at = 0; at + 32 <= c.size(); at += 32) {
      ASSERT_EQ(c[at + 0], 0x81);
      ASSERT_EQ(c[at + 1], 201);
      EXPECT_EQ(be32(c.data() + at + 12 + 4), 7u) << "highest sequence of the audio stream";
      reported.push_back(be32(c.data() + at + 8));
    }
  }
  EXPECT_EQ(reported, std::vector<uint32_t>{browser_audio_ssrc});

  // Ignored without a trace: unknown payload type, a replay, a forgery.
  pub_browser.send_rtp(rtp_packet(100, 10, 90000, browser_video_ssrc, false, {9}));
  pub_browser.send_raw(bytes(12, 0x80));  // RTP shaped, not protected
  bytes forged = rtp_packet(96, 11, 90000, browser_video_ssrc, false, vp8_delta_start(2));
  forged.resize(forged.size() + 10, 0xEE);
  pub_browser.send_raw(forged);
  const bytes good = rtp_packet(96, 12, 93000, browser_video_ssrc, false, vp8_delta_start(3));
  pub_browser.send_rtp(good);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> guard(lock);
    return seen.size() == 3;
  }));
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(seen.back(), good);
}

TEST_F(RtcPacketPathTest, KeyFrameCachedReplayedAndRequestedAtABoundedRate) {
  browser pub_browser, view1_browser, view2_browser;
  RtcTransport& publisher = connect(pub_browser, publish_offer);
  RtcTransport& viewer1 = connect(view1_browser, publish_offer);
  RtcTransport& viewer2 = connect(view2_browser, publish_offer);
  viewer1.set_keyframe_source(&publisher);
  viewer2.set_keyframe_source(&publisher);
  std::atomic<int> delivered{0};
  publisher.set_rtp_out([&](const uint8_t*, size_t) { ++delivered; });
  g_rtc_config.keyframeinterval = 3;
  Brennick::manual_clock clock(100000);

  uint16_t seq = 100;
  auto send_video = [&](uint32_t ts, const bytes& payload) {
    pub_browser.send_rtp(rtp_packet(96, seq++, ts, browser_video_ssrc, false, payload));
  };
  // A key frame over five packets, then a delta frame over three.
  send_video(3000, vp8_key_start(0));
  for (uint8_t i = 1; i < 5; ++i) send_video(3000, vp8_continuation(i));
  send_video(6000, vp8_delta_start(5));
  send_video(6000, vp8_continuation(6));
  send_video(6000, vp8_continuation(7));
  ASSERT_TRUE(wait_until([&] { return delivered == 8; }));
  EXPECT_EQ(publisher.keyframe_cache_packets(), 5u);
  EXPECT_EQ(publisher.keyframe_cache_ssrc(), browser_video_ssrc);
  EXPECT_FALSE(publisher.keyframe_request_pending());
  pub_browser.collect(200);  // the receiver reports

  // Viewer 1 asks: the key frame is replayed under its SSRC, and the
  // publisher's browser is asked with the next media packet.
  view1_browser.send_rtcp(pli(0x11111111, viewer1.video_ssrc()));
  const browser::plain replay1 = view1_browser.collect();
  ASSERT_EQ(replay1.rtp.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(be32(replay1.rtp[i].data() + 4), 3000u);
    EXPECT_EQ(be32(replay1.rtp[i].data() + 8), viewer1.video_ssrc());
    EXPECT_EQ(replay1.rtp[i].back(), i);  // in order
  }
  EXPECT_TRUE(publisher.keyframe_request_pending());
  send_video(9000, vp8_delta_start(8));
  std::vector<bytes> requests = feedback_of(pub_browser.collect().rtcp);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].size(), 12u);
  EXPECT_EQ(requests[0][0], 0x81);  // PLI
  EXPECT_EQ(be32(requests[0].data() + 4), publisher.video_ssrc());
  EXPECT_EQ(be32(requests[0].data() + 8), browser_video_ssrc);
  EXPECT_FALSE(publisher.keyframe_request_pending());

  // Viewer 2 asks a second later: replayed at once, request held back.
  clock.advance(1000);
  view2_browser.send_rtcp(pli(0x22222222, viewer2.video_ssrc()));
  EXPECT_EQ(view2_browser.collect().rtp.size(), 5u);
  send_video(12000, vp8_delta_start(9));
  EXPECT_TRUE(feedback_of(pub_browser.collect().rtcp).empty());
  EXPECT_TRUE(publisher.keyframe_request_pending());
  // The cache still holds the old key frame after later frames.
  EXPECT_EQ(publisher.keyframe_cache_packets(), 5u);
  clock.advance(2000);
  send_video(15000, vp8_delta_start(10));
  EXPECT_EQ(feedback_of(pub_browser.collect().rtcp).size(), 1u);

  // Feedback that is not a usable PLI is ignored: zero SSRCs, FIR from a viewer.
  view1_browser.send_rtcp(pli(0, viewer1.video_ssrc()));
  bytes fir = {0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 1, 0, 0, 0};
  view1_browser.send_rtcp(fir);
  EXPECT_TRUE(view1_browser.collect().rtp.empty());

  // A new key frame replaces the cache.
  send_video(18000, vp8_key_start(20));
  send_video(18000, vp8_continuation(21));
  ASSERT_TRUE(wait_until([&] { return publisher.keyframe_cache_packets() == 2; }));
}

TEST_F(RtcPacketPathTest, FirSequenceAdvancesAndWraps) {
  browser pub_browser, view_browser;
  RtcTransport& publisher = connect(pub_browser, publish_offer);
  RtcTransport& viewer = connect(view_browser, publish_offer);
  publisher.set_rtp_out([](const uint8_t*, size_t) {});
  g_rtc_config.keyframemode = 1;
  g_rtc_config.keyframeinterval = 1;
  Brennick::manual_clock clock(100000);
  uint16_t seq = 1;
  pub_browser.send_rtp(rtp_packet(96, seq++, 3000, browser_video_ssrc, false, vp8_key_start(0)));
  ASSERT_TRUE(wait_until([&] { return publisher.keyframe_cache_packets() == 1; }));
  pub_browser.collect(100);
  view_browser.collect(50);

  std::vector<int> sequence;
  for (int i = 0; i < 258; ++i) {
    publisher.replay_keyframe(viewer);
    clock.advance(1000);
    pub_browser.send_rtp(rtp_packet(96, seq++, 3000u + 3000u * uint32_t(i + 1), browser_video_ssrc, false,
                                    vp8_delta_start(1)));
    bytes request;
    for (bytes d = pub_browser.receive(2000); !d.empty(); d = pub_browser.receive(2000)) {
      int length = int(d.size());
      if (d[1] < 192 || d[1] > 223) continue;
      const int st = pub_browser.srtp.unprotect_rtcp(d.data(), &length);
      if (st != 0) continue;
      if (d[1] == 206) {
        request.assign(d.begin(), d.begin() + length);
        break;
      }
    }
    ASSERT_EQ(request.size(), 20u) << "request " << i;
    EXPECT_EQ(request[0], 0x84);  // FIR
    EXPECT_EQ(be32(request.data() + 4), publisher.video_ssrc());
    EXPECT_EQ(be32(request.data() + 12), browser_video_ssrc);
    sequence.push_back(request[16]);
  }
  for (size_t i = 1; i < sequence.size(); ++i) EXPECT_EQ(sequence[i], (sequence[i - 1] + 1) % 256) << i;
}

TEST_F(RtcPacketPathTest, RelayLimitAndHostileInput) {
  browser view_browser;
  RtcTransport& viewer = connect(view_browser, publish_offer);
  bytes big = rtp_packet(96, 1, 90000, 42, false, bytes(2047 - 12, 0x5A));
  viewer.send_rtp(false, big.data(), big.size());
  browser::plain got = view_browser.collect();
  ASSERT_EQ(got.rtp.size(), 1u);
  EXPECT_EQ(got.rtp[0].size(), 2047u);
  big.push_back(0x5A);
  viewer.send_rtp(false, big.data(), big.size());
  EXPECT_TRUE(view_browser.collect().rtp.empty());

  // Nothing here may crash, log-flood or leak; the transport keeps working.
  int delivered = 0;
  viewer.set_rtp_out([&](const uint8_t*, size_t) { ++delivered; });
  viewer.on_rtp(nullptr, 100);
  viewer.on_rtcp(nullptr, 100);
  const bytes junk(3000, 0x80);
  for (size_t n : {0u, 1u, 3u, 4u, 11u, 12u, 13u, 40u, 2048u, 2049u, 3000u}) {
    viewer.on_rtp(junk.data(), n);
    viewer.on_rtcp(junk.data(), n);
  }
  EXPECT_EQ(delivered, 0);
  // Compound packets whose inner lengths lie, properly protected.
  view_browser.send_rtcp({0x81, 200, 0xFF, 0xFF, 0, 0, 0, 1});
  view_browser.send_rtcp({0x81, 201, 0, 1, 0, 0, 0, 1, 0x81, 206, 0, 9, 0, 0, 0, 1});
  view_browser.send_rtcp({0x81, 200, 0, 1, 0, 0, 0x07, 0xD2});  // SR shorter than its fixed part
  view_browser.send_raw(bytes(12, 20));                          // DTLS-looking, too short
  const bytes media = rtp_packet(96, 5, 1000, browser_video_ssrc, false, vp8_delta_start(1));
  view_browser.send_rtp(media);
  EXPECT_TRUE(wait_until([&] { return delivered == 1; }));
}

}  // namespace

namespace {

// The relay worker, the receiver reports and key-frame replays all send to a
// viewer from their own threads through one outbound SRTP session.
TEST_F(RtcPacketPathTest, ConcurrentSendersShareOneOutboundSession) {
  browser view_browser;
  RtcTransport& viewer = connect(view_browser, publish_offer);
  constexpr int per_thread = 400;
  std::thread audio([&] {
    for (int i = 0; i < per_thread; ++i) {
      const bytes p = rtp_packet(111, uint16_t(i), uint32_t(i) * 960, browser_audio_ssrc, false, {1, 2, 3});
      viewer.send_rtp(true, p.data(), p.size());
    }
  });
  std::thread video([&] {
    for (int i = 0; i < per_thread; ++i) {
      const bytes p = rtp_packet(96, uint16_t(i), uint32_t(i) * 3000, browser_video_ssrc, false, vp8_delta_start(4));
      viewer.send_rtp(false, p.data(), p.size());
      viewer.send_rtcp(pli(viewer.video_ssrc(), browser_video_ssrc).data(), 12);
    }
  });
  audio.join();
  video.join();
  // Every datagram decrypts (collect fails the test otherwise); loopback
  // may drop under load, so only a lower bound on the count.
  const browser::plain got = view_browser.collect();
  EXPECT_GT(got.rtp.size(), 0u);
}

}  // namespace
