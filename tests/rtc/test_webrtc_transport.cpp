// WebRTC viewer transport: the server's offer read line by line, and a
// viewer driven over a real loopback socket (its own STUN requests, an
// OpenSSL DTLS client and an SRTP channel keyed with the mirrored material)
// that binds, completes DTLS and unprotects the media the transport sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "net/address.h"
#include "rtc/dtls_certificate.h"
#include "rtc/srtp_channel.h"
#include "rtc/stun_message.h"
#include "rtc/webrtc_transport.h"
#include "rtp/rtp_udp_server.h"
#include "support/loopback.h"
#include "support/udp_black_list.h"
#include "dtls_test_client.h"
#include "srtp_test_receive.h"
#include "stun_test_request.h"

namespace {

using bytes = std::vector<uint8_t>;
using test_support::wait_until;
using viewer_socket = test_support::udp_peer;

const webrtc_media_triple opus_audio{111, webrtc_kind_opus, "minptime=20;stereo=1"};
const webrtc_media_triple h264_video{100, webrtc_kind_h264,
                                     "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42C01F;"};
const webrtc_media_triple vp8_video{96, webrtc_kind_vp8, ""};
const webrtc_media_triple no_media{0, webrtc_kind_none, ""};

std::vector<std::string> split_lines(const std::string& sdp) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "line without CR LF";
    if (end == std::string::npos) break;
    lines.push_back(sdp.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line == text) return true;
  }
  return false;
}

class WebRtcTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dtls_free_certificate();
    ASSERT_EQ(dtls_init_certificate_from("", ""), 0);
    ASSERT_TRUE(erizo::SrtpChannel::init_library());
  }
  static void TearDownTestSuite() { erizo::SrtpChannel::shutdown_library(); }
  void SetUp() override {
    ResetConfig();
    Brennick::set_local_ip_list({{0, "10.1.2.3"}, {0, "192.168.7.9"}});
    ASSERT_EQ(server.start_on("127.0.0.1", 0), L"");
    ASSERT_NE(server.port, 0);
  }
  void TearDown() override {
    server.stop();
    ResetConfig();
  }
  RTPUdpServer server{true};
};

TEST_F(WebRtcTransportTest, SsrcsAndTokenSayNothingOfTheTransportsAddress) {
  // Ids drawn at random: neither is the object's address, nor one of the
  // values a pointer of the transport would give, and they vary between
  // transports made at the same address.
  std::set<uint32_t> seen;
  for (int i = 0; i < 8; ++i) {
    auto t = std::make_unique<WebRtcTransport>();
    const uint32_t low = uint32_t(reinterpret_cast<uintptr_t>(t.get()));
    const int64_t a = int32_t(low);
    for (uint32_t id : {t->audio_ssrc(), t->video_ssrc()}) {
      EXPECT_NE(id, 0u);
      EXPECT_NE(id, low);
      EXPECT_NE(id, uint32_t(std::llabs(a)));
      EXPECT_NE(id, uint32_t(std::llabs(a - 2)));
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST_F(WebRtcTransportTest, OfferCarriesCredentialsFingerprintRoleCodecsAndSsrcs) {
  WebRtcTransport t;
  const std::string sdp = t.create_offer(&server, opus_audio, h264_video);
  const auto lines = split_lines(sdp);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "v=0");
  EXPECT_EQ(lines[1], "o=- 1495799811084970 1495799811084970 IN IP4 127.0.0.1");
  EXPECT_EQ(lines[2], "s=Velmora");
  EXPECT_EQ(lines[3], "t=0 0");
  EXPECT_EQ(lines[4], "a=ice-lite");
  EXPECT_EQ(lines[5], "a=group:BUNDLE audio video");
  EXPECT_EQ(lines[6], "a=msid-semantic: WMS Velmora");

  // Both sections carry the same credentials and the process identity.
  const std::string ufrag = t.ice().local_ufrag();
  const std::string pwd = t.ice().local_pwd();
  EXPECT_EQ(ufrag.size(), 4u);
  EXPECT_EQ(pwd.size(), 24u);
  EXPECT_EQ(count_prefix(lines, "a=ice-ufrag:" + ufrag), 2u);
  EXPECT_EQ(count_prefix(lines, "a=ice-pwd:" + pwd), 2u);
  const std::string fingerprint = dtls_certificate_fingerprint();
  ASSERT_EQ(fingerprint.size(), 95u);
  EXPECT_EQ(count_prefix(lines, "a=fingerprint:sha-256 " + fingerprint), 2u);
  EXPECT_EQ(count_prefix(lines, "a=fingerprint:"), 2u);
  EXPECT_EQ(count_prefix(lines, "a=setup:actpass"), 2u);
  EXPECT_EQ(count_prefix(lines, "a=sendonly"), 2u);
  EXPECT_EQ(count_prefix(lines, "a=rtcp-mux"), 2u);

  EXPECT_TRUE(has_line(lines, "m=audio 9 UDP/TLS/RTP/SAVPF 111"));
  EXPECT_TRUE(has_line(lines, "a=rtpmap:111 opus/48000/2"));
  EXPECT_TRUE(has_line(lines, "a=fmtp:111 minptime=20;stereo=1"));
  EXPECT_TRUE(has_line(lines, "m=video 9 UDP/TLS/RTP/SAVPF 100"));
  EXPECT_TRUE(has_line(lines, "a=rtpmap:100 H264/90000"));
  EXPECT_TRUE(has_line(lines, "a=fmtp:100 " + h264_video.fmtp));
  EXPECT_TRUE(has_line(lines, "c=IN IP4 10.1.2.3"));
  EXPECT_TRUE(t.h264_mode());

  const uint32_t video = t.video_ssrc();
  const uint32_t audio = t.audio_ssrc();
  EXPECT_NE(video, 0u);
  EXPECT_NE(audio, 0u);
  EXPECT_NE(video, audio);
  const std::string v = std::to_string(video), a = std::to_string(audio);
  for (const std::string& line :
       {"a=ssrc:" + a + " cname:audio", "a=ssrc:" + a + " msid:stream_a0 track_a0", "a=ssrc:" + a + " mslabel:stream_a0",
        "a=ssrc:" + a + " label:track_a0", "a=ssrc:" + v + " cname:video", "a=ssrc:" + v + " msid:stream_v0 track_v0",
        "a=ssrc:" + v + " mslabel:stream_v0", "a=ssrc:" + v + " label:track_v0"}) {
    EXPECT_TRUE(has_line(lines, line)) << line;
  }

  // Without NAT address or host text: one candidate per local address and section.
  const std::string port = std::to_string(server.port);
  EXPECT_TRUE(has_line(lines, "a=candidate:4 1 udp 123456 10.1.2.3 " + port + " typ host"));
  EXPECT_TRUE(has_line(lines, "a=candidate:4 1 udp 123456 192.168.7.9 " + port + " typ host"));
  EXPECT_TRUE(has_line(lines, "a=candidate:4 1 udp 654321 10.1.2.3 " + port + " typ host"));
  EXPECT_TRUE(has_line(lines, "a=candidate:4 1 udp 654321 192.168.7.9 " + port + " typ host"));
  EXPECT_EQ(count_prefix(lines, "a=candidate:"), 4u);

  // Sections in order: audio before video, each media line before its attributes.
  EXPECT_LT(sdp.find("m=audio"), sdp.find("a=rtpmap:111"));
  EXPECT_LT(sdp.find("a=candidate:4 1 udp 123456"), sdp.find("m=video"));
  EXPECT_LT(sdp.find("m=video"), sdp.find("a=rtpmap:100"));

  // Both ids wait on the socket, sign-extended.
  EXPECT_EQ(server.pending_count(), 2u);
  EXPECT_EQ(t.video_handler_id(), uint64_t(int64_t(int32_t(video))));
  server.remove_handler(t.video_handler_id());
  server.remove_handler(t.audio_handler_id());
  EXPECT_EQ(server.pending_count(), 0u);
  EXPECT_NE(t.activity_tick(), 0u);
}

TEST_F(WebRtcTransportTest, OfferSectionsAndCandidatesFollowTheMediaAndAddresses) {
  struct row {
    const char* name;
    webrtc_media_triple audio, video;
    std::string nat, host;
    const char* group;
    std::vector<std::string> present;
    size_t candidates;
  };
  const std::vector<row> rows = {
      {"vp8", opus_audio, vp8_video, "", "", "a=group:BUNDLE audio video", {"a=rtpmap:96 VP8/90000"}, 4},
      {"pcma only", {8, webrtc_kind_pcma, ""}, no_media, "", "", "a=group:BUNDLE audio",
       {"a=rtpmap:8 pcma/8000/1", "a=framerate:25"}, 2},
      {"pcmu only", {0, webrtc_kind_pcmu, ""}, no_media, "", "", "a=group:BUNDLE audio", {"a=rtpmap:0 pcmu/8000/1"}, 2},
      {"video only, nat", no_media, h264_video, "203.0.113.5", "172.16.0.1", "a=group:BUNDLE video",
       {"a=candidate:4 1 udp 654321 203.0.113.5 PORT typ host"}, 1},
      {"host text", opus_audio, h264_video, "", "172.16.0.1", "a=group:BUNDLE audio video",
       {"a=candidate:4 1 udp 123456 172.16.0.1 PORT typ host", "a=candidate:4 1 udp 654321 172.16.0.1 PORT typ host"},
       2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    g_nat_config.rtp = r.nat;
    WebRtcTransport t;
    t.set_host(r.host);
    const auto lines = split_lines(t.create_offer(&server, r.audio, r.video));
    EXPECT_TRUE(has_line(lines, r.group));
    for (std::string wanted : r.present) {
      const size_t at = wanted.find("PORT");
      if (at != std::string::npos) wanted.replace(at, 4, std::to_string(server.port));
      EXPECT_TRUE(has_line(lines, wanted)) << wanted;
    }
    EXPECT_EQ(count_prefix(lines, "a=candidate:"), r.candidates);
    EXPECT_EQ(count_prefix(lines, "m=video"), r.video.kind == webrtc_kind_none ? 0u : 1u);
    EXPECT_EQ(count_prefix(lines, "m=audio"), r.audio.kind == webrtc_kind_none ? 0u : 1u);
    EXPECT_EQ(t.h264_mode(), r.video.kind == webrtc_kind_h264);
    server.remove_handler(t.video_handler_id());
    server.remove_handler(t.audio_handler_id());
  }

  // Nothing to offer: no text and nobody waits on the socket.
  WebRtcTransport empty;
  EXPECT_EQ(empty.create_offer(&server, no_media, no_media), "");
  EXPECT_EQ(server.pending_count(), 0u);
}

// ---------------------------------------------------------------------------
// The viewer.

// Browsers always present a certificate; this viewer does not check the server's.
const test_support::dtls_client_options viewer_dtls{
    .verify_mode = SSL_VERIFY_NONE, .common_name = "viewer", .serial = 11};

// The viewer's side of the binding: it names itself "vw01".
std::string binding_request(const std::string& server_ufrag, const std::string& password,
                            uint16_t msg_class = stun_class_request) {
  return test_support::stun_binding_request(server_ufrag + ":vw01", password, {.msg_class = msg_class});
}

struct rtp_view {
  uint8_t pt = 0;
  bool marker = false;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::string payload;
};

rtp_view read_rtp(const std::string& packet) {
  rtp_view v;
  EXPECT_GE(packet.size(), 12u);
  if (packet.size() < 12) return v;
  auto* p = reinterpret_cast<const uint8_t*>(packet.data());
  EXPECT_EQ(p[0] >> 6, 2);
  v.pt = p[1] & 0x7F;
  v.marker = (p[1] & 0x80) != 0;
  v.seq = uint16_t(p[2] << 8 | p[3]);
  v.timestamp = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
  v.ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
  v.payload = packet.substr(12);
  return v;
}

class WebRtcViewerTest : public WebRtcTransportTest {
 protected:
  // Binds the viewer with STUN and runs DTLS to the end; the viewer's SRTP
  // channel is keyed with the mirrored material.
  void connect(WebRtcTransport& t) {
    const std::string ufrag = t.ice().local_ufrag();
    const std::string pwd = t.ice().local_pwd();

    // A wrong password, a credential-less indication and a non-STUN datagram
    // leave the viewer unbound and unanswered.
    viewer.send(server.port, binding_request(ufrag, "wrongwrongwrongwrongwron"));
    viewer.send(server.port, binding_request(ufrag, "", stun_class_indication));
    viewer.send(server.port, std::string("\x80\x60\x00\x01", 4) + std::string(20, 'x'));
    EXPECT_EQ(viewer.receive(200), "");
    EXPECT_EQ(server.bound_count(), 0u);
    sockaddr_storage peer{};
    EXPECT_FALSE(t.peer_address(&peer));

    // The first valid request binds but is not answered; the next one is.
    viewer.send(server.port, binding_request(ufrag, pwd));
    ASSERT_TRUE(wait_until([&] { return server.bound_count() == 1; }));
    EXPECT_EQ(viewer.receive(200), "");
    ASSERT_TRUE(t.peer_address(&peer));
    EXPECT_EQ(Brennick::sockaddr_to_string(peer), Brennick::sockaddr_to_string(viewer.address()));

    // Bound but not keyed: media goes nowhere.
    const std::string unit = "\x65\x88\x84";
    t.video_context().param_sets.sps = "\x67\x42\xC0\x1F";
    t.video_context().param_sets.pps = "\x68\xCE\x3C\x80";
    t.send_parameter_sets(9000);
    t.send_h264(true, true, reinterpret_cast<const uint8_t*>(unit.data()), unit.size(), 9000);
    t.send_opus(reinterpret_cast<const uint8_t*>("op"), 2);
    EXPECT_TRUE(t.waiting_for_key_frame());

    // From the bound address a bad request is answered with 401 and a good
    // one with success; STUN from the viewer keeps the transport alive.
    viewer.send(server.port, binding_request(ufrag, "wrongwrongwrongwrongwron"));
    const std::string refusal = viewer.receive();
    ASSERT_GE(refusal.size(), 20u);
    EXPECT_EQ(uint8_t(refusal[0]) << 8 | uint8_t(refusal[1]), 0x0111);  // Binding error response
    EXPECT_NE(refusal.find(std::string("\x00\x00\x04\x01", 4)), std::string::npos);  // class 4, number 1
    const uint32_t before = t.activity_tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    viewer.send(server.port, binding_request(ufrag, pwd));
    const std::string answer = viewer.receive();
    EXPECT_NE(t.activity_tick(), before);
    ASSERT_FALSE(answer.empty());
    std::unique_ptr<stun_message, stun_message_deleter> response(
        stun_parse(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->msg_class, stun_class_success);
    EXPECT_EQ(std::memcmp(response->transaction_id, test_support::stun_test_transaction, stun_transaction_id_size), 0);
    EXPECT_EQ(viewer.receive(200), "") << "nothing but the STUN answer before DTLS";

    // DTLS with the viewer as client, every record over the socket.
    int state = 0;
    for (int round = 0; round < 20 && state != 1; ++round) {
      state = client.step();
      ASSERT_NE(state, -1);
      const std::string flight = client.take_output<std::string>();
      if (!flight.empty()) {
        ASSERT_LT(flight.size(), size_t(Brennick::udp_event::capacity));
        viewer.send(server.port, flight);
      }
      for (std::string got = viewer.receive(300); !got.empty(); got = viewer.receive(100)) client.feed(got);
    }
    ASSERT_EQ(client.step(), 1);
    ASSERT_TRUE(wait_until([&] { return t.ready(); }));

    // The fingerprint the viewer saw is the one in the offer.
    X509* cert = SSL_get1_peer_certificate(client.ssl);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(dtls_fingerprint_of(cert), dtls_certificate_fingerprint());
    X509_free(cert);

    test_support::dtls_srtp_material material;
    ASSERT_TRUE(client.export_srtp_material(&material));
    ASSERT_TRUE(srtp.install("SRTP_AES128_CM_SHA1_80", material.client, material.server));
  }

  // The next datagram, unprotected; empty when none or when it does not authenticate.
  std::string next_media(int timeout_ms = 2000) {
    return test_support::receive_unprotected(viewer, srtp, timeout_ms);
  }

  viewer_socket viewer;
  test_support::dtls_test_client client{viewer_dtls};
  erizo::SrtpChannel srtp;
};

// The ".wms" player's socket asks the UDP black list at a viewer's first
// datagram: a listed viewer's valid binding requests neither bind it nor get
// an answer; once the list is reloaded without it, the same viewer binds.
TEST_F(WebRtcViewerTest, BlackListedViewerIsNeitherBoundNorAnswered) {
  test_support::udp_black_listed_loopback listed;
  WebRtcTransport t;
  ASSERT_FALSE(t.create_offer(&server, opus_audio, h264_video).empty());
  const std::string request = binding_request(t.ice().local_ufrag(), t.ice().local_pwd());
  viewer.send(server.port, request);
  viewer.send(server.port, request);
  EXPECT_EQ(viewer.receive(300), "");
  EXPECT_EQ(server.bound_count(), 0u);
  sockaddr_storage peer{};
  EXPECT_FALSE(t.peer_address(&peer));

  listed.lift();
  viewer.send(server.port, request);
  EXPECT_TRUE(wait_until([&] { return server.bound_count() == 1; }));
  EXPECT_TRUE(t.peer_address(&peer));
}

TEST_F(WebRtcViewerTest, BoundViewerReceivesProtectedH264StartingWithParameterSets) {
  WebRtcTransport t;
  ASSERT_FALSE(t.create_offer(&server, opus_audio, h264_video).empty());
  ASSERT_NO_FATAL_FAILURE(connect(t));

  // Before the first key frame nothing goes out, not even a delta unit or VP8.
  const std::string delta = "\x41\x9a\x10";
  t.send_h264(false, true, reinterpret_cast<const uint8_t*>(delta.data()), delta.size(), 3000);
  t.send_vp8(reinterpret_cast<const uint8_t*>("\x10\x02\x00\x9d"), 4, 3000, true);
  EXPECT_EQ(viewer.receive(200), "");

  // A picture-loss request from the viewer changes nothing.
  const uint8_t pli[12] = {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
  viewer.send(server.port, std::string(reinterpret_cast<const char*>(pli), sizeof(pli)));
  EXPECT_EQ(viewer.receive(200), "");

  t.send_parameter_sets(90000);
  EXPECT_FALSE(t.waiting_for_key_frame());
  const rtp_view stap = read_rtp(next_media());
  EXPECT_EQ(stap.pt, 100);
  EXPECT_EQ(stap.ssrc, t.video_ssrc());
  EXPECT_EQ(stap.timestamp, 90000u);
  EXPECT_FALSE(stap.marker);
  EXPECT_EQ(stap.payload, std::string("\x78\x00\x04\x67\x42\xC0\x1F\x00\x04\x68\xCE\x3C\x80", 13));

  const std::string idr = "\x65\x88\x84\x21\xA0";
  t.send_h264(true, true, reinterpret_cast<const uint8_t*>(idr.data()), idr.size(), 90000);
  const rtp_view single = read_rtp(next_media());
  EXPECT_EQ(single.pt, 100);
  EXPECT_TRUE(single.marker);
  EXPECT_EQ(single.seq, uint16_t(stap.seq + 1));
  EXPECT_EQ(single.payload, idr);

  // A unit over the limit arrives as FU-A fragments that reassemble to it.
  std::string big(4000, '\0');
  big[0] = 0x41;
  for (size_t i = 1; i < big.size(); ++i) big[i] = char(i * 7);
  t.send_h264(false, true, reinterpret_cast<const uint8_t*>(big.data()), big.size(), 93000);
  std::string rebuilt;
  uint16_t seq = single.seq;
  bool marker = false;
  while (!marker) {
    const std::string got = next_media();
    ASSERT_FALSE(got.empty());
    const rtp_view v = read_rtp(got);
    ASSERT_LE(got.size(), size_t(1500 - 70 + 12));
    EXPECT_EQ(v.seq, uint16_t(seq + 1));
    seq = v.seq;
    ASSERT_GE(v.payload.size(), 3u);
    EXPECT_EQ(uint8_t(v.payload[0]) & 0x1F, 28);
    if (rebuilt.empty()) rebuilt.push_back(char((uint8_t(v.payload[0]) & 0xE0) | (uint8_t(v.payload[1]) & 0x1F)));
    rebuilt += v.payload.substr(2);
    marker = v.marker;
  }
  EXPECT_EQ(rebuilt, big);

  // Opus runs on the transport's own clock from 20 in steps of 960.
  const std::string opus = "\xFC\xFF\xFE";
  t.send_opus(reinterpret_cast<const uint8_t*>(opus.data()), opus.size());
  t.send_opus(reinterpret_cast<const uint8_t*>(opus.data()), opus.size());
  const rtp_view a1 = read_rtp(next_media());
  const rtp_view a2 = read_rtp(next_media());
  EXPECT_EQ(a1.pt, 111);
  EXPECT_EQ(a1.ssrc, t.audio_ssrc());
  EXPECT_EQ(a1.timestamp, 20u);
  EXPECT_EQ(a2.timestamp, 980u);
  EXPECT_EQ(a2.seq, uint16_t(a1.seq + 1));
  EXPECT_EQ(a1.payload, opus);

  server.remove_handler(t.video_handler_id());
  server.remove_handler(t.audio_handler_id());
}

TEST_F(WebRtcViewerTest, Vp8ViewerStartsAtTheFirstKeyFrame) {
  WebRtcTransport t;
  ASSERT_FALSE(t.create_offer(&server, {8, webrtc_kind_pcma, ""}, vp8_video).empty());
  ASSERT_FALSE(t.h264_mode());
  ASSERT_NO_FATAL_FAILURE(connect(t));

  const std::string frame = "\x10\x02\x00\x9d\x01\x2a";
  t.send_vp8(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), 1000, false);
  EXPECT_EQ(viewer.receive(200), "");
  t.send_vp8(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), 2000, true);
  const rtp_view v = read_rtp(next_media());
  EXPECT_EQ(v.pt, 96);
  EXPECT_TRUE(v.marker);
  EXPECT_EQ(v.timestamp, 2000u);
  EXPECT_EQ(v.ssrc, t.video_ssrc());
  ASSERT_EQ(v.payload.size(), frame.size() + 1);
  EXPECT_EQ(uint8_t(v.payload[0]) & 0x10, 0x10);  // start of partition
  EXPECT_EQ(v.payload.substr(1), frame);
  EXPECT_FALSE(t.waiting_for_key_frame());

  const std::string alaw(160, '\xD5');
  t.send_g711(webrtc_kind_pcma, reinterpret_cast<const uint8_t*>(alaw.data()), alaw.size(), 800);
  const rtp_view g = read_rtp(next_media());
  EXPECT_EQ(g.pt, 8);
  EXPECT_EQ(g.timestamp, 800u);
  EXPECT_EQ(g.ssrc, t.audio_ssrc());
  EXPECT_EQ(g.payload, alaw);

  server.remove_handler(t.video_handler_id());
  server.remove_handler(t.audio_handler_id());
}

TEST_F(WebRtcTransportTest, SinkDropsBeforeReadyAndOversizedPackets) {
  WebRtcTransport t;
  auto packet = std::make_unique<Brennick::udp_event>();
  packet->length = 20;
  packet->data[0] = 0x80;
  EXPECT_EQ(t.send_packet(*packet), -1);  // not ready
  packet->length = 2048;
  EXPECT_EQ(t.send_packet(*packet), -1);
  // Junk and truncated STUN from an unknown sender are refused without a crash.
  packet->length = 19;
  EXPECT_EQ(t.on_pending_datagram(packet.get()), -1);
  packet->length = 24;
  const uint8_t fake[8] = {0, 1, 0, 40, 0x21, 0x12, 0xA4, 0x42};
  std::memcpy(packet->data, fake, sizeof(fake));
  EXPECT_EQ(t.on_pending_datagram(packet.get()), -2);
  EXPECT_EQ(t.on_datagram(packet.get()), -1);
}

}  // namespace
