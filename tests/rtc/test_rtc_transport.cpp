// Server-side peer connection: the answer to a browser-style offer checked
// line by line, the offer for a watcher, candidates from the host, NAT and
// local-address settings, offers that give no answer, and a real STUN
// binding plus DTLS handshake over a loopback UDP socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "http/http_manager.h"
#include "net/address.h"
#include "rtc/dtls_certificate.h"
#include "rtc/dtls_transport.h"
#include "rtc/ice_lite.h"
#include "rtc/rtc_transport.h"
#include "rtc/srtp_channel.h"
#include "rtc/stun_message.h"
#include "rtp/rtp_udp_server.h"
#include "rtp/sdp_parse.h"
#include "support/loopback.h"
#include "dtls_test_client.h"
#include "stun_test_request.h"

namespace {

using test_support::wait_until;
using transport_ptr = std::unique_ptr<RtcTransport>;

// Shaped like what a current desktop browser sends for one microphone and
// one camera track: opus with RED and telephone events, VP8 and H.264 with
// RTX, BUNDLE, rtcp-mux, trickle ICE credentials and a DTLS fingerprint.
const char* const browser_offer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS 5e4b1c2d\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Br0w\r\n"
    "a=ice-pwd:q8Jz1bR0cN2xW7vYtK5mP3sL\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 3A:1F:9C:00:7B:2E:44:D1:8A:6C:55:E0:19:B3:7D:42:0F:9E:21:C8:6A:3B:D4:70:11:5F:8E:2C:93:A7:4B:06\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=sendonly\r\n"
    "a=msid:5e4b1c2d 7f10aa01\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=fmtp:63 111/111\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:13 CN/8000\r\n"
    "a=rtpmap:110 telephone-event/48000\r\n"
    "a=rtpmap:126 telephone-event/8000\r\n"
    "a=ssrc:1001 cname:xK2pQ7\r\n"
    "a=ssrc:1001 msid:5e4b1c2d 7f10aa01\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Br0w\r\n"
    "a=ice-pwd:q8Jz1bR0cN2xW7vYtK5mP3sL\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 3A:1F:9C:00:7B:2E:44:D1:8A:6C:55:E0:19:B3:7D:42:0F:9E:21:C8:6A:3B:D4:70:11:5F:8E:2C:93:A7:4B:06\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=extmap:14 urn:ietf:params:rtp-hdrext:toffset\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=sendonly\r\n"
    "a=msid:5e4b1c2d 2c9e88f3\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 goog-remb\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:103 rtx/90000\r\n"
    "a=fmtp:103 apt=102\r\n"
    "a=ssrc-group:FID 2002 2003\r\n"
    "a=ssrc:2002 cname:xK2pQ7\r\n"
    "a=ssrc:2002 msid:5e4b1c2d 2c9e88f3\r\n"
    "a=ssrc:2003 cname:xK2pQ7\r\n"
    "a=ssrc:2003 msid:5e4b1c2d 2c9e88f3\r\n";

// Fixture shared by every transport test. Suite-wide setup readies the HMAC and SRTP libraries and
// the DTLS certificate once, and each test gets a freshly started UDP server and default
// configuration.
class RtcTransportTest : public ::testing::Test {
 protected:
  // The certificate is created only when dtls_certificate_ready() reports non-zero, so a
  // certificate left by an earlier suite in the same process is reused and its fingerprint stays
  // stable.
  static void SetUpTestSuite() {
    ASSERT_TRUE(hmac_sha1_init());
    ASSERT_TRUE(erizo::SrtpChannel::init_library());
    if (dtls_certificate_ready() != 0) {
      ASSERT_EQ(dtls_init_certificate_from("", ""), 0);
    }
  }
  // Balances the init_library call in SetUpTestSuite, so SRTP library starts and shutdowns stay
  // paired across suites.
  static void TearDownTestSuite() { erizo::SrtpChannel::shutdown_library(); }

  void SetUp() override {
    ResetConfig();
    // Port 0 lets the operating system pick a free port; tests read it back from server.port. An
    // empty wide string is the success result of start_on.
    ASSERT_EQ(server.start_on("127.0.0.1", 0), L"");
  }
  void TearDown() override {
    server.stop();
    ResetConfig();
    // Clears the local address list that the candidate test installs, so that later tests do not
    // collect candidates from it.
    Brennick::set_local_ip_list({});
  }

  // Creates a transport and starts it on the fixture's server. The host string is the advertised
  // local address; its port part is not used for UDP candidates, which carry server.port instead.
  transport_ptr started_transport(const std::string& local_address = "192.0.2.10:8443") {
    transport_ptr t(RtcTransport::create());
    EXPECT_NE(t, nullptr);
    t->set_name("alice");
    t->set_host(local_address);
    EXPECT_TRUE(t->start(&server));
    return t;
  }

  // The offer's chosen codecs feed both the transport and the media infos,
  // the way the relay endpoints answer.
  std::list<SdpMediaInfo> answer_infos(RtcTransport& t, const std::string& offer_text, const std::string& video) {
    // The offer is parsed here only to pick the first opus rtpmap and the first rtpmap of the
    // requested video codec. set_codecs runs before any answer is built, so the answer reuses the
    // offer's payload types (for example H264 at 102 rather than a default).
    SdpParse offer;
    EXPECT_EQ(offer.parse(offer_text), 0);
    SdpLine audio_line, video_line;
    offer.find_rtpmap("audio", "opus", audio_line);
    offer.find_rtpmap("video", video, video_line);
    t.set_codecs(audio_line.to_string(), video_line.to_string());
    std::list<SdpMediaInfo> infos;
    offer.get_answer_media_infos(audio_line, video_line, infos);
    return infos;
  }

  // One UDP socket shared by every transport in a test; transports register the ids they wait
  // under with it.
  RTPUdpServer server{true};
};

// Expected ICE and DTLS lines, repeated in each answered m-section: the transport's own ufrag and
// pwd, ice-lite, trickle, and the fingerprint of the process-wide certificate.
std::string ice_block(RtcTransport& t) {
  return "a=ice-ufrag:" + t.ice()->local_ufrag() + "\r\na=ice-pwd:" + t.ice()->local_pwd() +
         "\r\na=ice-lite\r\na=ice-options:trickle\r\na=fingerprint:sha-256 " + dtls_certificate_fingerprint() +
         "\r\n";
}

// Expected SSRC lines for one sent stream: the same SSRC tagged with cname, msid (label used as
// both stream and track), mslabel and label.
std::string ssrc_block(uint32_t ssrc, const std::string& cname, const std::string& label) {
  const std::string id = std::to_string(ssrc);
  return "a=ssrc:" + id + " cname:" + cname + "\r\na=ssrc:" + id + " msid:" + label + " " + label + "\r\na=ssrc:" +
         id + " mslabel:" + label + "\r\na=ssrc:" + id + " label:" + label + "\r\n";
}

// Compares the whole answer text. Each section keeps only the chosen codec (opus 111, H264 102),
// the offer's mid and extmap lines, recvonly and setup:passive. The video feedback lines are the
// transport's own set and are not the ones in the offer.
TEST_F(RtcTransportTest, AnswersABrowserOfferLineByLine) {
  transport_ptr t = started_transport();
  std::string answer = t->create_answer(answer_infos(*t, browser_offer, "H264"), false);

  // The UDP candidate advertises the shared server's ephemeral port, so the expected text is
  // assembled at run time. The TCP candidate's port 8888 appears unchanged in every expectation in
  // this file.
  const std::string port = std::to_string(server.port);
  const std::string candidates = "a=candidate:4 1 udp 1076302079 192.0.2.10 " + port +
                                 " typ host\r\n"
                                 "a=candidate:1 1 tcp 100 192.0.2.10 8888 typ host tcptype passive\r\n"
                                 "a=end-of-candidates\r\n";
  const std::string expected =
      "v=0\r\no=- 111 999 IN IP4 127.0.0.1\r\ns=Corvane\r\nt=0 0\r\n"
      "a=group:BUNDLE 0 1\r\na=msid-semantic: WMS Corvane_a0 Corvane_v0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=recvonly\r\na=msid:Corvane_a0 Corvane_a0\r\na=rtcp-mux\r\n"
      "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
      "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n" +
      ice_block(*t) +
      "a=setup:passive\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n" +
      ssrc_block(t->audio_ssrc(), "audio", "Corvane_a0") + candidates +
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:1\r\na=recvonly\r\na=msid:Corvane_v0 Corvane_v0\r\na=rtcp-mux\r\n"
      "a=extmap:14 urn:ietf:params:rtp-hdrext:toffset\r\n"
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n" +
      ice_block(*t) +
      "a=setup:passive\r\na=rtpmap:102 H264/90000\r\n"
      "a=rtcp-fb:102 goog-remb\r\na=rtcp-fb:102 transport-cc\r\na=rtcp-fb:102 ccm fir\r\n"
      "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n" +
      ssrc_block(t->video_ssrc(), "video", "Corvane_v0") + candidates;
  EXPECT_EQ(answer, expected);
  // The transport picks consecutive SSRCs for what it sends, audio first, so video is always audio
  // plus one.
  EXPECT_EQ(t->video_ssrc(), t->audio_ssrc() + 1);
  EXPECT_EQ(t->ice()->local_ufrag().size(), 4u);
  EXPECT_EQ(t->ice()->local_pwd().size(), 24u);
  EXPECT_FALSE(dtls_certificate_fingerprint().empty());

  // One receive stream per announced SSRC (audio 1001, video 2002 and its
  // retransmission stream 2003).
  EXPECT_EQ(t->receive_stream_count(), 3u);
  // A receive stream is created for each distinct a=ssrc value in the offer, including the RTX
  // SSRC named in the FID group.
  for (uint32_t ssrc : {1001u, 2002u, 2003u}) EXPECT_NE(t->receive_stream(ssrc), nullptr) << ssrc;

  // What we wrote is itself readable SDP with the browser's mids.
  SdpParse back;
  // The answer is reparsed to check that the generated text is itself valid SDP and that the ufrag
  // in the video section matches the transport's.
  ASSERT_EQ(back.parse(answer), 0);
  std::list<SdpMediaInfo> infos;
  back.get_media_infos(infos);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos.front().media, "audio");
  EXPECT_EQ(infos.back().mid, "1");
  SdpLine ufrag;
  EXPECT_EQ(back.find_ice_ufrag("video", ufrag), 0);
  EXPECT_EQ(ufrag.attribute_value(), t->ice()->local_ufrag());
  // Releases the ids the transport registered on the shared server before the fixture stops it.
  t->unbind_udp();
}

// Payload type and codec defaults come from g_rtc_config.codec_video when the transport is
// created. The setting is matched case-insensitively ("h264" and "H264" both give 102), and an
// unknown value such as "av1" falls back to VP8 at 96.
TEST_F(RtcTransportTest, DefaultPayloadTypesFollowTheVideoCodecSetting) {
  struct row {
    const char* setting;
    int pt;
    const char* codec;
  };
  for (const row& r : {row{"vp8", 96, "VP8/90000"}, row{"vp9", 98, "VP9/90000"}, row{"h264", 102, "H264/90000"},
                       row{"H264", 102, "H264/90000"}, row{"av1", 96, "VP8/90000"}}) {
    g_rtc_config.codec_video = r.setting;
    transport_ptr t(RtcTransport::create());
    EXPECT_EQ(t->video_payload_type(), r.pt) << r.setting;
    EXPECT_EQ(t->video_codec(), r.codec) << r.setting;
    EXPECT_EQ(t->audio_payload_type(), 111);
    EXPECT_EQ(t->audio_codec(), "opus/48000/2");
    // A transport that was never started has no ICE credentials, so create_answer returns an empty
    // string even for an empty media list.
    EXPECT_EQ(t->create_answer({}, false), "");  // not started
  }
  // Unreadable rtpmap lines leave the defaults.
  g_rtc_config.codec_video = "vp9";
  transport_ptr t(RtcTransport::create());
  // Neither argument is a readable rtpmap: the audio line has no numeric payload type and the
  // video line lacks its "a=" prefix. So both payload types stay at the vp9 defaults (111 and 98).
  t->set_codecs("a=rtpmap:x opus", "rtpmap:97 VP8/90000");
  EXPECT_EQ(t->audio_payload_type(), 111);
  EXPECT_EQ(t->video_payload_type(), 98);
  // Readable lines replace both payload type and codec name, so video becomes VP8 at 120 although
  // the setting still says vp9.
  t->set_codecs("a=rtpmap:109 opus/48000/2\r\n", "a=rtpmap:120 VP8/90000");
  EXPECT_EQ(t->audio_payload_type(), 109);
  EXPECT_EQ(t->video_codec(), "VP8/90000");
  EXPECT_EQ(t->video_payload_type(), 120);
}

// With the sending flag set, the answer marks each section sendonly and keeps setup:passive. A
// later offer to a watcher uses actpass, because the watcher then picks the DTLS role.
TEST_F(RtcTransportTest, SendingAnswerAndWatcherOffer) {
  transport_ptr t = started_transport();
  std::list<SdpMediaInfo> infos = answer_infos(*t, browser_offer, "VP8");
  const std::string answer = t->create_answer(infos, true);
  EXPECT_NE(answer.find("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=sendonly\r\n"), std::string::npos);
  EXPECT_EQ(answer.find("recvonly"), std::string::npos);
  size_t passive = 0;
  // Counts every occurrence by restarting the search one character past the last match; two means
  // one per m-section.
  for (size_t at = answer.find("a=setup:passive\r\n"); at != std::string::npos;
       at = answer.find("a=setup:passive\r\n", at + 1))
    ++passive;
  EXPECT_EQ(passive, 2u);
  // VP8 without fmtp in the offer: no fmtp line for video.
  EXPECT_EQ(answer.find("a=fmtp:96"), std::string::npos);

  const size_t streams = t->receive_stream_count();
  const std::string offer = t->create_offer(infos);
  // create_offer only writes text; the receive streams set up by the answer are left unchanged.
  EXPECT_EQ(t->receive_stream_count(), streams);  // offers never touch them
  EXPECT_EQ(offer.find("a=setup:passive"), std::string::npos);
  EXPECT_EQ(offer.find("recvonly"), std::string::npos);
  size_t setups = 0, sendonly = 0;
  for (size_t at = offer.find("a=setup:actpass\r\n"); at != std::string::npos;
       at = offer.find("a=setup:actpass\r\n", at + 1))
    ++setups;
  for (size_t at = offer.find("a=sendonly\r\n"); at != std::string::npos; at = offer.find("a=sendonly\r\n", at + 1))
    ++sendonly;
  EXPECT_EQ(setups, 2u);
  EXPECT_EQ(sendonly, 2u);
  // rfind with start position 0 can only match at the very beginning, so this checks that the
  // offer starts with the version line.
  EXPECT_EQ(offer.rfind("v=0\r\n", 0), 0u);
  t->unbind_udp();
}

TEST_F(RtcTransportTest, OffersWithoutUsableSectionsGetNoAnswer) {
  transport_ptr t = started_transport();
  struct row {
    const char* what;
    std::string offer;
  };
  // Each offer fails in a different way: no a=mid, only a data channel section, an empty mid, or
  // no m-line at all. Every one must yield an empty answer and no receive streams.
  const std::vector<row> rows = {
      {"no mid", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"},
      {"data only", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"},
      {"empty mid", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:\r\na=rtpmap:96 VP8/90000\r\n"},
      {"no media", "v=0\r\ns=-\r\nt=0 0\r\n"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(t->create_answer(answer_infos(*t, r.offer, "VP8"), false), "") << r.what;
    EXPECT_EQ(t->receive_stream_count(), 0u) << r.what;
  }
  SdpParse malformed;
  // A line that is not of the form "x=" makes parse return non-zero, so such text never reaches
  // create_answer.
  EXPECT_NE(malformed.parse("v=0\r\nthis is not sdp\r\n"), 0);
  t->unbind_udp();
}

TEST_F(RtcTransportTest, OpusParametersRepeatedSsrcsAndSecondStart) {
  transport_ptr t = started_transport();
  const ice_credentials first{t->ice()->local_ufrag(), t->ice()->local_pwd()};
  // A second start on the same server succeeds and keeps the ICE credentials, so an answer already
  // sent stays valid.
  EXPECT_TRUE(t->start(&server));
  EXPECT_EQ(t->ice()->local_ufrag(), first.ufrag);
  EXPECT_EQ(t->ice()->local_pwd(), first.pwd);

  // Three sections. The second and third repeat SSRC 88; the third also carries SSRC 99 and a
  // non-numeric SSRC that must be skipped. The audio fmtp adds stereo=1, which the answer must
  // copy unchanged.
  const std::string offer =
      "v=0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1\r\na=ssrc:77 cname:x\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\na=rtpmap:96 VP8/90000\r\na=ssrc:88 cname:x\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:w\r\na=rtpmap:96 VP8/90000\r\na=ssrc:88 cname:x\r\n"
      "a=ssrc:99 cname:x\r\na=ssrc:notanumber cname:x\r\n";
  const std::string answer = t->create_answer(answer_infos(*t, offer, "VP8"), false);
  EXPECT_NE(answer.find("a=fmtp:111 minptime=10;useinbandfec=1;stereo=1\r\n"), std::string::npos);
  // The BUNDLE group lists the offer's mids in section order, and each video section repeats the
  // same video stream label in msid-semantic.
  EXPECT_NE(answer.find("a=group:BUNDLE a v w\r\n"), std::string::npos);
  EXPECT_NE(answer.find("a=msid-semantic: WMS Corvane_a0 Corvane_v0 Corvane_v0\r\n"), std::string::npos);
  // Three receive streams: 77, 88 once despite appearing twice, and 99. The non-numeric SSRC adds
  // none.
  EXPECT_EQ(t->receive_stream_count(), 3u);  // 77, 88 once, 99

  // A second answer starts from a clean set of receive streams.
  const std::string no_fmtp = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\n";
  // This offer has no fmtp for opus, so the answer falls back to minptime=10;useinbandfec=1. It
  // has no SSRC lines either, so the earlier receive streams are dropped and none are added.
  const std::string second = t->create_answer(answer_infos(*t, no_fmtp, "VP8"), false);
  EXPECT_NE(second.find("a=fmtp:111 minptime=10;useinbandfec=1\r\n"), std::string::npos);
  EXPECT_EQ(t->receive_stream_count(), 0u);
  t->unbind_udp();
}

TEST_F(RtcTransportTest, CandidatesFromNatHostOrLocalAddresses) {
  struct row {
    const char* what;
    std::string nat_rtp, nat_turn, local_address;
    bool tcp_enabled;
    std::vector<std::string> expected;  // "udp|tcp address port"
  };
  // Local addresses used only in the rows with neither a NAT address nor a host; they are listed
  // in the order the candidates are expected.
  Brennick::set_local_ip_list({{0, "10.1.2.3"}, {1, "fd00::5"}});
  const std::string udp = std::to_string(server.port);
  // A NAT RTP address replaces the host for UDP. A TCP candidate appears only when
  // g_rtc_config.enable is set and the TURN setting has a port. Without NAT the host is used with
  // its port dropped and IPv6 brackets removed. With no host either, each local address gives a
  // UDP and, if enabled, a TCP candidate.
  const std::vector<row> rows = {
      {"nat", "203.0.113.5", "turn.example.org:443", "192.0.2.10:80", true,
       {"udp 203.0.113.5 " + udp, "tcp turn.example.org 443"}},
      {"nat, turn without port", "203.0.113.5", "turn.example.org", "", true, {"udp 203.0.113.5 " + udp}},
      {"nat, tcp off", "203.0.113.5", "turn.example.org:443", "", false, {"udp 203.0.113.5 " + udp}},
      {"host", "", "", "192.0.2.10:80", true, {"udp 192.0.2.10 " + udp, "tcp 192.0.2.10 8888"}},
      {"ipv6 host", "", "", "2001:db8::7:443", true, {"udp 2001:db8::7 " + udp, "tcp 2001:db8::7 8888"}},
      {"bracketed host", "", "", "[2001:db8::7]:443", true, {"udp 2001:db8::7 " + udp, "tcp 2001:db8::7 8888"}},
      {"local", "", "", "", true,
       {"udp 10.1.2.3 " + udp, "tcp 10.1.2.3 8888", "udp fd00::5 " + udp, "tcp fd00::5 8888"}},
      {"local, tcp off", "", "", "", false, {"udp 10.1.2.3 " + udp, "udp fd00::5 " + udp}},
  };
  for (const row& r : rows) {
    g_nat_config.rtp = r.nat_rtp;
    g_nat_config.turn = r.nat_turn;
    g_rtc_config.enable = r.tcp_enabled;
    transport_ptr t(RtcTransport::create());
    t->set_host(r.local_address);
    std::vector<std::string> seen;
    for (const IceCandidate& c : t->collect_candidates(server.port))
      seen.push_back(std::string(c.protocol ? "udp " : "tcp ") + c.address + " " + std::to_string(c.port));
    EXPECT_EQ(seen, r.expected) << r.what;
  }
  // The lines themselves.
  g_nat_config = NatConfig{};
  g_rtc_config.enable = true;
  transport_ptr t = started_transport("198.51.100.1:443");
  SdpMediaInfo audio;
  audio.media = "audio";
  audio.mid = "0";
  const std::string text = t->create_offer({audio});
  // The candidate lines follow the section's other attributes and end with end-of-candidates. UDP
  // carries the higher priority value and TCP is marked passive.
  EXPECT_NE(text.find("a=candidate:4 1 udp 1076302079 198.51.100.1 " + udp + " typ host\r\n"
                      "a=candidate:1 1 tcp 100 198.51.100.1 8888 typ host tcptype passive\r\n"
                      "a=end-of-candidates\r\n"),
            std::string::npos);
  t->unbind_udp();
}

// --- a real peer over the shared UDP socket ---

// Browsers nominate the first pair they check.
std::string binding_request(const std::string& username, const std::string& password) {
  // The use_candidate flag sets USE-CANDIDATE, so the transport treats this check as the
  // nomination of its pair.
  return test_support::stun_binding_request(username, password, {.use_candidate = true});
}

TEST_F(RtcTransportTest, StunBindingSelectsThePathAndDtlsInstallsSrtp) {
  HTTPManager& registry = HTTPManager::instance();
  const size_t users_before = registry.stun_user_count();
  transport_ptr t = started_transport("127.0.0.1:8443");
  // A started transport waits on the shared socket under two ids, one for audio and one for video.
  EXPECT_EQ(server.pending_count(), 2u);  // audio and video ids
  // Registers the local ufrag joined with the peer's ufrag as a STUN user name with the HTTP
  // manager, raising its user count by one until the first binding or destruction.
  ASSERT_TRUE(t->set_ice_username("Br0w"));
  EXPECT_EQ(t->stun_user_name(), t->ice()->local_ufrag() + ":Br0w");
  EXPECT_EQ(registry.stun_user_count(), users_before + 1);

  test_support::udp_peer browser;
  // Media before any binding is refused and leaves the sender unbound.
  browser.send(server.port, std::string("\x80\x60\x00\x01", 4) + std::string(20, '\0'));
  // So is a binding signed with the wrong password.
  browser.send(server.port, binding_request(t->ice()->local_ufrag() + ":Br0w", "wrongwrongwrongwrongwron"));
  // A refusal may be answered with an error response, once per id the
  // transport waits under.
  while (!browser.receive(300).empty()) {
  }
  EXPECT_EQ(server.bound_count(), 0u);
  EXPECT_EQ(t->path_mode(), rtc_path_none);
  EXPECT_FALSE(t->ice_done());

  // Signed with the transport's own pwd and using the full local:remote user name, so this request
  // passes the integrity check and nominates the sender's address.
  browser.send(server.port, binding_request(t->ice()->local_ufrag() + ":Br0w", t->ice()->local_pwd()));
  const std::string response = browser.receive();
  ASSERT_GE(response.size(), stun_header_size);
  std::unique_ptr<stun_message, stun_message_deleter> parsed(
      stun_parse(reinterpret_cast<const uint8_t*>(response.data()), response.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->msg_class, stun_class_success);
  // Binding happens on the server's thread, so the test polls until the sender's address is bound
  // instead of checking right after the response arrives.
  ASSERT_TRUE(wait_until([&] { return server.bound_count() == 1; }));
  EXPECT_EQ(t->path_mode(), rtc_path_udp);
  EXPECT_TRUE(t->ice_done());
  const sockaddr_storage peer = t->peer_address();
  EXPECT_EQ(Brennick::sockaddr_to_string(peer), "127.0.0.1:" + std::to_string(browser.port()));
  // The first binding ends the RTP-over-TCP registration.
  EXPECT_EQ(t->stun_user_name(), "");
  EXPECT_EQ(registry.stun_user_count(), users_before);

  // DTLS over the same socket: the server's certificate is the one the SDP
  // names, and the handshake installs the SRTP keys.
  test_support::dtls_test_client client({.common_name = "peer", .serial = 3});
  bool done = false;
  // Drives the client handshake for at most 20 rounds. step returns 1 once the client considers
  // the handshake finished; each round sends any pending flight and feeds back every reply,
  // waiting 300 ms for the first and 100 ms for the rest.
  for (int round = 0; round < 20 && !done; ++round) {
    done = client.step() == 1;
    const std::string flight = client.take_output<std::string>();
    if (!flight.empty()) browser.send(server.port, flight);
    for (std::string reply = browser.receive(300); !reply.empty(); reply = browser.receive(100)) client.feed(reply);
    // Stops once the handshake is done and the last round had nothing left to send, which means
    // the server has all flights.
    if (done && flight.empty()) break;
  }
  // One extra step lets the client process any reply that arrived in the final round.
  client.step();
  ASSERT_TRUE(wait_until([&] { return t->dtls_done(); }));
  EXPECT_TRUE(t->srtp()->active());
  X509* seen = SSL_get1_peer_certificate(client.ssl);
  ASSERT_NE(seen, nullptr);
  // The certificate the server presented must hash to the fingerprint the transport reports, which
  // the answer's fingerprint line also names.
  EXPECT_EQ(dtls_fingerprint_of(seen), t->dtls()->get_fingerprint());
  X509_free(seen);
  EXPECT_EQ(t->path_mode(), rtc_path_udp);

  t->unbind_udp();
  // unbind_udp removes both the bound peer address and the pending ids from the shared server.
  EXPECT_EQ(server.bound_count(), 0u);
  EXPECT_EQ(server.pending_count(), 0u);
}

TEST_F(RtcTransportTest, BindingOverTcpAnswersThroughTheTcpConnection) {
  transport_ptr t = started_transport();
  std::vector<std::string> frames;
  // Captures each frame the transport writes to the TCP connection; returning 0 reports the write
  // as done.
  t->attach_tcp([&frames](const uint8_t* bytes, size_t length) {
    frames.emplace_back(reinterpret_cast<const char*>(bytes), length);
    return 0;
  });
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(40000);
  inet_pton(AF_INET, "198.51.100.9", &peer.sin_addr);
  const std::string bad = "not stun at all, but long enough";
  // Data that does not parse as STUN makes on_stun return -1 and leaves the path unchosen.
  EXPECT_EQ(t->on_stun(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), true,
                       reinterpret_cast<const sockaddr*>(&peer)),
            -1);
  const std::string request = binding_request(t->ice()->local_ufrag() + ":Br0w", t->ice()->local_pwd());
  // The true argument marks the request as arriving over TCP, so the path becomes TCP and the
  // response goes through the attached callback.
  EXPECT_EQ(t->on_stun(reinterpret_cast<const uint8_t*>(request.data()), request.size(), true,
                       reinterpret_cast<const sockaddr*>(&peer)),
            0);
  EXPECT_EQ(t->path_mode(), rtc_path_tcp);
  EXPECT_TRUE(t->ice_done());
  EXPECT_EQ(Brennick::sockaddr_to_string(t->peer_address()), "198.51.100.9:40000");
  ASSERT_EQ(frames.size(), 1u);
  // STUN messages start with two zero bits, so the high nibble of the first byte is 0 for the
  // response.
  EXPECT_EQ(static_cast<uint8_t>(frames[0][0]) >> 4, 0);  // a STUN response, not a datagram elsewhere
  // A later binding over UDP does not switch the chosen path.
  peer.sin_port = htons(40001);
  // Passing false marks the request as coming over UDP. The response still goes out through the
  // TCP callback, making a second frame, and the path stays TCP.
  EXPECT_EQ(t->on_stun(reinterpret_cast<const uint8_t*>(request.data()), request.size(), false,
                       reinterpret_cast<const sockaddr*>(&peer)),
            0);
  EXPECT_EQ(t->path_mode(), rtc_path_tcp);
  EXPECT_EQ(frames.size(), 2u);
  t->detach_tcp();
  t->unbind_udp();
}

TEST_F(RtcTransportTest, RegisteredNameGoesWithTheTransport) {
  HTTPManager& registry = HTTPManager::instance();
  const size_t users_before = registry.stun_user_count();
  transport_ptr unstarted(RtcTransport::create());
  // set_ice_username fails before start, because the local ufrag it needs to build the name does
  // not exist yet.
  EXPECT_FALSE(unstarted->set_ice_username("Br0w"));  // no credentials yet
  {
    transport_ptr t = started_transport();
    ASSERT_TRUE(t->set_ice_username("Br0w"));
    EXPECT_EQ(registry.stun_user_count(), users_before + 1);
    t->unbind_udp();
  }
  // Destroying the transport removes its registered user name, so the count returns to its earlier
  // value.
  EXPECT_EQ(registry.stun_user_count(), users_before);
}

}  // namespace

namespace {

// Several transports wait on one socket; a browser's first request is
// offered to each of them in turn.
TEST_F(RtcTransportTest, OnlyTheNamedTransportAnswersAStrangersBinding) {
  // Both transports wait on the same socket with different credentials; only the transport whose
  // ufrag matches exactly may answer.
  transport_ptr other = started_transport("127.0.0.1:8443");
  transport_ptr t = started_transport("127.0.0.1:8443");
  test_support::udp_peer browser;
  // A ufrag nobody owns, and a name that only begins with a real ufrag.
  browser.send(server.port, binding_request("zzzz:Br0w", t->ice()->local_pwd()));
  // The user name's local part must equal the ufrag exactly; a ufrag followed by an extra
  // character must not match it as a prefix.
  browser.send(server.port, binding_request(t->ice()->local_ufrag() + "x:Br0w", t->ice()->local_pwd()));
  // receive returns empty after its 400 ms timeout, which shows that no transport answered either
  // request.
  EXPECT_EQ(browser.receive(400), "") << "a waiting transport answered a request not meant for it";
  EXPECT_EQ(server.bound_count(), 0u);

  browser.send(server.port, binding_request(t->ice()->local_ufrag() + ":Br0w", t->ice()->local_pwd()));
  const std::string response = browser.receive();
  std::unique_ptr<stun_message, stun_message_deleter> parsed(
      stun_parse(reinterpret_cast<const uint8_t*>(response.data()), response.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->msg_class, stun_class_success);  // the first answer is the success
  // Only the named transport responds, so there is no second datagram after the success response.
  EXPECT_EQ(browser.receive(300), "");
  EXPECT_TRUE(t->ice_done());
  EXPECT_FALSE(other->ice_done());
  t->unbind_udp();
  other->unbind_udp();
}

TEST_F(RtcTransportTest, IdleTimeCountsFromCreation) {
  // A manual clock fixed at 5,000,000 ticks. A transport created while it is in effect takes that
  // value as its last receive time, so idle time is measured from creation.
  Brennick::manual_clock clock(5'000'000);
  transport_ptr t(RtcTransport::create());
  EXPECT_EQ(t->last_receive_tick(), 5'000'000u);
}

}  // namespace

namespace {

// A check from a second candidate pair of the same browser.
std::string plain_binding(const std::string& username, const std::string& password) {
  // Sends no USE-CANDIDATE flag, so the check confirms a pair without nominating it.
  return test_support::stun_binding_request(username, password);
}

}  // namespace

// The nominated pair keeps the media path. A later check from another candidate is still answered
// and bound, even with credentials that have since been replaced, but it does not move the peer
// address.
TEST_F(RtcTransportTest, TheBrowsersChosenPairKeepsTheMediaAcrossChecksAndNewCredentials) {
  transport_ptr t = started_transport("127.0.0.1:8443");
  const std::string first_ufrag = t->ice()->local_ufrag();
  const std::string first_pwd = t->ice()->local_pwd();
  test_support::udp_peer chosen, other;
  chosen.send(server.port, binding_request(first_ufrag + ":Br0w", first_pwd));
  ASSERT_FALSE(chosen.receive().empty());
  ASSERT_TRUE(wait_until([&] { return server.bound_count() == 1; }));

  // The watcher's answer replaced the credentials; the browser goes on
  // checking with those of our offer, also from its other candidate.
  t->ice()->set_credentials("Wat1", "pppppppppppppppppppppp");
  other.send(server.port, plain_binding(first_ufrag + ":Br0w", first_pwd));
  // The old credentials are still accepted, so the second address gets a response and is bound as
  // well, which makes two bound addresses.
  ASSERT_FALSE(other.receive().empty()) << "the second pair was never claimed";
  ASSERT_TRUE(wait_until([&] { return server.bound_count() == 2; }));

  // DTLS, RTP or RTCP come only on the pair the browser chose: that is where
  // ours go, whichever pair checked last.
  chosen.send(server.port, std::string("\x80\xc8\x00\x06", 4) + std::string(24, '\0'));
  const std::string chosen_text = "127.0.0.1:" + std::to_string(chosen.port());
  ASSERT_TRUE(wait_until([&] { return Brennick::sockaddr_to_string(t->peer_address()) == chosen_text; }));
  other.send(server.port, plain_binding(first_ufrag + ":Br0w", first_pwd));
  ASSERT_FALSE(other.receive().empty());
  // The check from the other pair is answered, but the media destination stays on the chosen pair.
  EXPECT_EQ(Brennick::sockaddr_to_string(t->peer_address()), chosen_text);
  t->unbind_udp();
}
