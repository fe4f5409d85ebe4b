// WebRTC stream application: FLV-style messages handed to the hub's listener
// lists reach a viewer bound over a real loopback socket (STUN, DTLS with an
// OpenSSL client, SRTP unprotect) as Opus and as H.264 that starts at a key
// frame; closing removes the viewers and returns the port; junk is ignored.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "media/codec_config.h"
#include "media/hevc_hvcc.h"
#include "rtc/dtls_certificate.h"
#include "rtc/srtp_channel.h"
#include "rtc/webrtc_application.h"
#include "rtmp/rtmp_application.h"
#include "rtmp/rtmp_manager.h"
#include "support/loopback.h"
#include "dtls_test_client.h"
#include "srtp_test_receive.h"
#include "stun_test_request.h"

namespace {

using test_support::wait_until;

const std::string kSps("\x67\x42\xC0\x1F", 4);
const std::string kPps("\x68\xCE\x3C\x80", 4);

std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string avc_sequence_header() {
  std::string avcc;
  EXPECT_TRUE(h264_build_avcc(kSps, kPps, avcc));
  return std::string("\x17\x00\x00\x00\x00", 5) + avcc;
}

// One FLV video body: frame type 1 (key) or 2, AVC NALU packet, no composition offset.
std::string avc_frame(bool key, const std::vector<std::string>& units) {
  std::string body;
  body.push_back(key ? char(0x17) : char(0x27));
  body.append("\x01\x00\x00\x00", 4);
  for (const std::string& u : units) body += be32(uint32_t(u.size())) + u;
  return body;
}

bool have_ffmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

// Raw AAC access units of a 44100 Hz stereo tone made by the ffmpeg tool.
std::vector<std::string> aac_units() {
  char name[] = "/tmp/velmora-wapp-XXXXXX";
  if (mkdtemp(name) == nullptr) return {};
  const std::string file = std::string(name) + "/tone.aac";
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                          "sine=frequency=440:sample_rate=44100:duration=1 -ac 2 -c:a aac -f adts '" +
                          file + "'";
  std::vector<std::string> units;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(file, std::ios::binary);
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t i = 0;
    while (i + 7 <= s.size() && uint8_t(s[i]) == 0xFF) {
      const size_t head = (s[i + 1] & 1) ? 7 : 9;
      const size_t len = ((uint8_t(s[i + 3]) & 3u) << 11) | (uint8_t(s[i + 4]) << 3) | (uint8_t(s[i + 5]) >> 5);
      if (len < head || i + len > s.size()) break;
      units.push_back(s.substr(i + head, len - head));
      i += len;
    }
  }
  std::system(("rm -rf '" + std::string(name) + "'").c_str());
  return units;
}

// A clip made by the ffmpeg tool, as the FLV bodies a publisher would send:
// the sequence header, then one body per access unit.
struct flv_clip {
  std::string header;
  std::vector<std::string> frames;
};

std::string make_clip_file(const std::string& args) {
  char name[] = "/tmp/velmora-wapp-XXXXXX";
  if (mkdtemp(name) == nullptr) return {};
  const std::string file = std::string(name) + "/clip.es";
  std::string data;
  if (std::system(("ffmpeg -hide_banner -loglevel error -y " + args + " '" + file + "'").c_str()) == 0) {
    std::ifstream in(file, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::system(("rm -rf '" + std::string(name) + "'").c_str());
  return data;
}

// h265 false: H.264 (AUD 9, SPS 7, PPS 8, IDR 5); true: H.265 (AUD 35, VPS 32, SPS 33, PPS 34, IRAP 16-23).
flv_clip to_flv(const std::string& stream, bool h265) {
  flv_clip clip;
  std::vector<nal_unit_ref> units;
  if (!annexb_split_nalus(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), units)) return clip;
  video_param_sets sets;
  std::vector<std::string> current;
  bool key = false;
  auto finish = [&] {
    if (!current.empty()) {
      std::string body;
      body.push_back(char((key ? 0x10 : 0x20) | (h265 ? 12 : 7)));
      body.append("\x01\x00\x00\x00", 4);
      for (const std::string& u : current) body += be32(uint32_t(u.size())) + u;
      clip.frames.push_back(body);
    }
    current.clear();
    key = false;
  };
  for (const nal_unit_ref& u : units) {
    const std::string nal(reinterpret_cast<const char*>(u.data), size_t(u.size));
    if (nal.empty()) continue;
    const int type = h265 ? (uint8_t(nal[0]) >> 1) & 0x3F : uint8_t(nal[0]) & 0x1F;
    if (type == (h265 ? 35 : 9)) {
      finish();
    } else if (h265 && type == 32) {
      sets.vps = nal;
    } else if (type == (h265 ? 33 : 7)) {
      sets.sps = nal;
    } else if (type == (h265 ? 34 : 8)) {
      sets.pps = nal;
    } else {
      key = key || (h265 ? (type >= 16 && type <= 23) : type == 5);
      current.push_back(nal);
    }
  }
  finish();
  std::string record;
  if (h265)
    hevc_build_hvcc(sets, record);
  else
    h264_build_avcc(sets.sps, sets.pps, record);
  clip.header = std::string(1, char(h265 ? 0x1C : 0x17)) + std::string("\x00\x00\x00\x00", 4) + record;
  return clip;
}

struct rtp_view {
  uint8_t pt = 0;
  bool marker = false;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::string payload;
};

rtp_view read_rtp(const std::string& packet) {
  rtp_view v;
  EXPECT_GE(packet.size(), 12u);
  if (packet.size() < 12) return v;
  auto* p = reinterpret_cast<const uint8_t*>(packet.data());
  v.pt = p[1] & 0x7F;
  v.marker = (p[1] & 0x80) != 0;
  v.timestamp = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
  v.ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
  v.payload = packet.substr(12);
  return v;
}

class WebRtcApplicationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dtls_free_certificate();
    ASSERT_EQ(dtls_init_certificate_from("", ""), 0);
    ASSERT_TRUE(erizo::SrtpChannel::init_library());
  }
  static void TearDownTestSuite() { erizo::SrtpChannel::shutdown_library(); }

  void SetUp() override {
    ResetConfig();
    // A pool range of its own, away from other test binaries running at once.
    const uint16_t base = uint16_t(42000 + (getpid() % 900) * 20);
    g_general_config.rtp_min = base;
    g_general_config.rtp_max = uint16_t(base + 18);
    hub.url = "rtmp://example.com/live/cam";
    hub.audio_codec = 10;
  }
  void TearDown() override {
    webrtc.close();
    ResetConfig();
  }

  // Hands a message to every listener the hub holds, as its fan-out does.
  void deliver(uint8_t type, const std::string& body, uint32_t timestamp) {
    SharedBuffer msg;
    ASSERT_TRUE(msg.reserve(uint32_t(body.size() + 1)));
    if (!body.empty()) std::memcpy(msg.data, body.data(), body.size());
    msg.length = uint32_t(body.size());
    msg.type = type;
    msg.timestamp = timestamp;
    auto& list = type == 8 ? hub.audio_notify : hub.video_notify;
    for (auto& entry : list) entry.second(&msg);
  }

  // STUN binding, then DTLS over the socket until the transport is ready.
  void connect(WebRtcTransport& t) {
    const std::string request = test_support::stun_binding_request(
        t.ice().local_ufrag() + ":vw01", t.ice().local_pwd(), {});
    viewer.send(webrtc.port(), request);
    sockaddr_storage peer{};
    ASSERT_TRUE(wait_until([&] { return t.peer_address(&peer); }));
    int state = 0;
    for (int round = 0; round < 20 && state != 1; ++round) {
      state = client.step();
      ASSERT_NE(state, -1);
      const std::string flight = client.take_output<std::string>();
      if (!flight.empty()) viewer.send(webrtc.port(), flight);
      for (std::string got = viewer.receive(300); !got.empty(); got = viewer.receive(100)) client.feed(got);
    }
    ASSERT_EQ(client.step(), 1);
    ASSERT_TRUE(wait_until([&] { return t.ready(); }));
    test_support::dtls_srtp_material material;
    ASSERT_TRUE(client.export_srtp_material(&material));
    ASSERT_TRUE(srtp.install("SRTP_AES128_CM_SHA1_80", material.client, material.server));
  }

  // The next media datagram unprotected; empty when none came.
  std::string next_media(int timeout_ms = 2000) {
    return test_support::receive_unprotected(viewer, srtp, timeout_ms);
  }

  RTMPManager manager;
  RTMPApplication hub{&manager};
  WebRtcApplication webrtc;
  test_support::udp_peer viewer;
  test_support::dtls_test_client client{{.verify_mode = SSL_VERIFY_NONE, .common_name = "viewer", .serial = 12}};
  erizo::SrtpChannel srtp;
};

TEST_F(WebRtcApplicationTest, ViewerGetsH264FromAKeyFrameAndOpusFromAac) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg tool not installed";
  const std::vector<std::string> aac = aac_units();
  ASSERT_GT(aac.size(), 20u);

  webrtc.init(&hub);
  ASSERT_NE(webrtc.port(), 0);
  EXPECT_EQ(hub.audio_notify.size(), 1u);
  EXPECT_EQ(hub.video_notify.size(), 1u);

  // Nothing known yet: a viewer may come, but the offer is empty.
  std::string offer;
  uint32_t token = 0;
  ASSERT_TRUE(webrtc.create_transport("127.0.0.1:8080", offer, token));
  EXPECT_EQ(offer, "");
  webrtc.delete_transport(webrtc.find_transport(token));
  EXPECT_FALSE(webrtc.has_transports());

  deliver(8, std::string("\xAF\x00\x12\x10", 4), 0);  // AAC-LC 44100 Hz stereo
  deliver(9, avc_sequence_header(), 0);
  EXPECT_EQ(webrtc.audio_kind(), webrtc_audio_aac);
  EXPECT_EQ(webrtc.video_kind(), webrtc_video_h264);

  ASSERT_TRUE(webrtc.create_transport("127.0.0.1:8080", offer, token));
  EXPECT_NE(offer.find("a=rtpmap:111 opus/48000/2"), std::string::npos);
  EXPECT_NE(offer.find("a=rtpmap:100 H264/90000"), std::string::npos);
  EXPECT_NE(offer.find("profile-level-id=42C01F;"), std::string::npos);
  EXPECT_NE(offer.find("127.0.0.1 " + std::to_string(webrtc.port()) + " typ host"), std::string::npos);
  WebRtcTransport* t = webrtc.find_transport(token);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(token, t->audio_ssrc());
  ASSERT_NO_FATAL_FAILURE(connect(*t));

  // A delta frame before any key frame goes nowhere.
  deliver(9, avc_frame(false, {std::string("\x41\x9a\x10", 3)}), 40);
  EXPECT_EQ(viewer.receive(300), "");

  // A key frame of two slices (with an SEI that is not sent): the parameter
  // sets go before each slice.
  const std::string sei("\x06\x05\x01\x00\x80", 5);
  const std::string slice1("\x65\x88\x84\x21", 4), slice2("\x65\x11\x22\x33\x44", 5);
  deliver(9, avc_frame(true, {sei, slice1, slice2}), 80);
  const std::string stap = std::string("\x78\x00\x04", 3) + kSps + std::string("\x00\x04", 2) + kPps;
  const std::vector<std::pair<std::string, bool>> expected = {
      {stap, false}, {slice1, false}, {stap, false}, {slice2, true}};
  for (const auto& [payload, marker] : expected) {
    const rtp_view v = read_rtp(next_media());
    EXPECT_EQ(v.pt, 100);
    EXPECT_EQ(v.ssrc, t->video_ssrc());
    EXPECT_EQ(v.timestamp, 80u * 90);
    EXPECT_EQ(v.payload, payload);
    EXPECT_EQ(v.marker, marker);
  }

  // AAC frames come out as Opus (timestamp 0 is never decoded).
  for (size_t i = 0; i < aac.size(); ++i) {
    deliver(8, std::string("\xAF\x01", 2) + aac[i], uint32_t(i * 23));
  }
  int opus = 0;
  for (std::string got = next_media(); !got.empty(); got = next_media(300)) {
    const rtp_view v = read_rtp(got);
    EXPECT_EQ(v.pt, 111);
    EXPECT_EQ(v.ssrc, t->audio_ssrc());
    EXPECT_FALSE(v.payload.empty());
    ++opus;
  }
  // About one second of audio in 20 ms packets, less the decoder's delay.
  EXPECT_GE(opus, 30);
  EXPECT_LE(opus, 52);
}

TEST_F(WebRtcApplicationTest, CloseRemovesViewersAndReturnsThePort) {
  // The pool's wrap-around starts above its lowest port, so that one is kept out.
  const uint16_t lowest = manager.alloc_rtp_port();
  webrtc.init(&hub);
  const uint16_t port = webrtc.port();
  ASSERT_NE(port, 0);
  deliver(9, avc_sequence_header(), 0);
  std::string offer;
  uint32_t token = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(webrtc.create_transport("10.0.0.1:80", offer, token));
  EXPECT_EQ(webrtc.transport_count(), 3u);
  webrtc.delete_transport(nullptr);  // not one of its viewers
  EXPECT_EQ(webrtc.transport_count(), 3u);

  webrtc.close();
  EXPECT_FALSE(webrtc.has_transports());
  EXPECT_EQ(webrtc.port(), 0);
  EXPECT_TRUE(hub.audio_notify.empty());
  EXPECT_TRUE(hub.video_notify.empty());
  // The port is back in the pool and the socket released it.
  std::vector<uint16_t> free_ports;
  for (uint16_t p = manager.alloc_rtp_port(); p != 0; p = manager.alloc_rtp_port()) free_ports.push_back(p);
  EXPECT_NE(std::find(free_ports.begin(), free_ports.end(), port), free_ports.end());
  RTPUdpServer again(true);
  EXPECT_EQ(again.start_on(std::string(), port), L"");
  again.stop();
  for (uint16_t p : free_ports) manager.free_rtp_port(p);
  manager.free_rtp_port(lowest);
}

TEST_F(WebRtcApplicationTest, G711WithoutVideoOffersAudioOnly) {
  webrtc.init(&hub);
  hub.audio_codec = 7;
  deliver(8, std::string("\x72\xD5\xD5", 3), 20);
  EXPECT_EQ(webrtc.audio_kind(), webrtc_audio_pcma);
  std::string offer;
  uint32_t token = 0;
  ASSERT_TRUE(webrtc.create_transport("127.0.0.1:1", offer, token));
  EXPECT_NE(offer.find("a=rtpmap:8 pcma/8000/1"), std::string::npos);
  EXPECT_EQ(offer.find("m=video"), std::string::npos);
}

TEST_F(WebRtcApplicationTest, BadInputIsIgnored) {
  webrtc.init(&hub);
  std::string offer;
  uint32_t token = 0;
  ASSERT_TRUE(webrtc.create_transport("127.0.0.1", offer, token));
  const std::vector<std::string> junk = {
      "",
      std::string("\xAF", 1),
      std::string("\xAF\x00", 2),
      std::string("\xAF\x00\xFF", 3),
      std::string("\xAF\x00\xFF\xFF\xFF\xFF", 6),     // unreadable configuration
      std::string("\xAF\x01\xFF\xFF\xFF\xFF", 6),     // frame before a header
      std::string("\x17\x00\x00\x00\x00", 5),         // empty sequence header
      std::string("\x17\x00\x00\x00\x00\x01\x42\xC0\x1F\xFF\xE1\x7F\xFF", 13),  // SPS overruns
      std::string("\x1C\x00\x00\x00\x00\x01", 6),     // H.265 header, junk record
      std::string("\x17\x01\x00\x00\x00\xFF\xFF\xFF\xFF\x65", 10),
      std::string("\x57\x01\x00\x00\x00\x00", 6),
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string& j : junk) {
      deliver(8, j, 100);
      deliver(9, j, 100);
    }
    // Then with a valid header in place, frames whose lengths overrun.
    deliver(9, avc_sequence_header(), 0);
    deliver(8, std::string("\xAF\x00\x12\x10", 4), 0);
  }
  deliver(9, avc_frame(true, {std::string("\x65\x01", 2)}).substr(0, 8), 100);
  std::string overrun = avc_frame(true, {std::string("\x65\x01\x02", 3)});
  overrun[8] = char(0x7F);
  deliver(9, overrun, 100);
  deliver(8, std::string("\xAF\x01\x00\x00\x00\x00\x00\x00\x00", 9), 100);
  EXPECT_EQ(webrtc.transport_count(), 1u);
  EXPECT_EQ(viewer.receive(100), "");
}

TEST_F(WebRtcApplicationTest, Vp8ModeTranscodesFromTheFirstKeyFrame) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg tool not installed";
  const flv_clip clip = to_flv(make_clip_file("-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v libx264 "
                                              "-pix_fmt yuv420p -bf 0 -g 25 -bsf:v h264_metadata=aud=insert -f h264"),
                               false);
  ASSERT_EQ(clip.frames.size(), 25u);
  g_rtmp_config.webrtc_vcodec = 2;
  webrtc.init(&hub);
  deliver(9, clip.header, 0);
  std::string offer;
  uint32_t token = 0;
  ASSERT_TRUE(webrtc.create_transport("127.0.0.1:8080", offer, token));
  EXPECT_NE(offer.find("a=rtpmap:96 VP8/90000"), std::string::npos);
  EXPECT_EQ(offer.find("H264"), std::string::npos);
  WebRtcTransport* t = webrtc.find_transport(token);
  ASSERT_NE(t, nullptr);
  ASSERT_NO_FATAL_FAILURE(connect(*t));

  for (size_t i = 0; i < clip.frames.size(); ++i) deliver(9, clip.frames[i], uint32_t(40 + i * 40));
  int packets = 0;
  uint32_t last_ts = 0;
  for (std::string got = next_media(); !got.empty(); got = next_media(500)) {
    const rtp_view v = read_rtp(got);
    EXPECT_EQ(v.pt, 96);  // never a STAP-A or any H.264
    EXPECT_EQ(v.ssrc, t->video_ssrc());
    ASSERT_GE(v.payload.size(), 2u);
    if (packets == 0) {
      EXPECT_EQ(uint8_t(v.payload[0]) & 0x10, 0x10);  // start of a partition
      EXPECT_EQ(uint8_t(v.payload[1]) & 0x01, 0);     // key frame
    }
    EXPECT_GE(v.timestamp, last_ts);
    last_ts = v.timestamp;
    ++packets;
  }
  EXPECT_GE(packets, 15);
}

TEST_F(WebRtcApplicationTest, H265IsNeitherOfferedNorSent) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg tool not installed";
  const flv_clip clip = to_flv(make_clip_file("-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v libx265 "
                                              "-x265-params log-level=none:aud=1 -bf 0 -g 25 -f hevc"),
                               true);
  ASSERT_GE(clip.frames.size(), 20u);
  webrtc.init(&hub);
  deliver(9, clip.header, 0);
  EXPECT_EQ(webrtc.video_kind(), webrtc_video_h265);
  deliver(8, std::string("\xAF\x00\x12\x10", 4), 0);
  std::string offer;
  uint32_t token = 0;
  ASSERT_TRUE(webrtc.create_transport("127.0.0.1:8080", offer, token));
  EXPECT_NE(offer.find("m=audio"), std::string::npos);
  EXPECT_EQ(offer.find("m=video"), std::string::npos);
  WebRtcTransport* t = webrtc.find_transport(token);
  ASSERT_NE(t, nullptr);
  ASSERT_NO_FATAL_FAILURE(connect(*t));
  for (size_t i = 0; i < clip.frames.size(); ++i) deliver(9, clip.frames[i], uint32_t(40 + i * 40));
  EXPECT_EQ(viewer.receive(300), "");
}

}  // namespace

namespace {

// FLV AAC sequence header: sound flags 0xAF (AAC, "44 kHz", 16 bits, stereo)
// whatever the stream really is, then the AudioSpecificConfig.
std::string aac_header(const std::string& asc) { return std::string("\xAF\x00", 2) + asc; }

}  // namespace

TEST_F(WebRtcApplicationTest, NewAudioSpecificConfigRebuildsTheChain) {
  webrtc.init(&hub);
  struct step {
    std::string asc;
    int rate;
    int channels;
  } const steps[] = {
      {std::string("\x12\x10", 2), 44100, 2},  // AAC-LC 44.1 kHz stereo
      {std::string("\x11\x88", 2), 48000, 1},  // AAC-LC 48 kHz mono, same FLV flags
      {std::string("\x13\x90", 2), 22050, 2},  // AAC-LC 22.05 kHz stereo
  };
  for (const step& s : steps) {
    deliver(8, aac_header(s.asc), 0);
    EXPECT_EQ(webrtc.audio_kind(), webrtc_audio_aac);
    EXPECT_EQ(webrtc.resampler().in_rate_, s.rate);
    ASSERT_TRUE(webrtc.aac_decoder().is_open());
    EXPECT_EQ(webrtc.aac_decoder().context_->sample_rate, s.rate);
    EXPECT_EQ(webrtc.aac_decoder().context_->ch_layout.nb_channels, s.channels);
  }
  // The same header again changes nothing: the decoder is the one it was.
  const AVCodecContext* before = webrtc.aac_decoder().context_;
  deliver(8, aac_header(steps[2].asc), 0);
  EXPECT_EQ(webrtc.aac_decoder().context_, before);
}

TEST_F(WebRtcApplicationTest, NoSocketMeansNoOffer) {
  // An exhausted port pool: the application lives on, but an offer naming a
  // port nobody listens on would only leave the browser waiting.
  webrtc.alloc_port = [] { return uint16_t(0); };
  webrtc.free_port = [](uint16_t) {};
  webrtc.init(&hub);
  ASSERT_EQ(webrtc.port(), 0);
  deliver(9, avc_sequence_header(), 0);
  std::string offer = "stale";
  uint32_t token = 7;
  EXPECT_FALSE(webrtc.create_transport("127.0.0.1:8080", offer, token));
  EXPECT_TRUE(offer.empty());
  EXPECT_EQ(webrtc.transport_count(), 0u);
}

TEST_F(WebRtcApplicationTest, TokensAreUniqueAndCandidatesNameTheHost) {
  webrtc.init(&hub);
  deliver(9, avc_sequence_header(), 0);
  struct row {
    const char* local_address;
    const char* host;
  } const rows[] = {
      {"127.0.0.1:8080", "127.0.0.1"},
      {"::1:8080", "::1"},
      {"[::1]:8080", "::1"},
      {"fd00::2:443", "fd00::2"},
      {"[fe80::fc:ff:fe00:1]:80", "fe80::fc:ff:fe00:1"},
      {"10.0.0.7", "10.0.0.7"},
  };
  std::set<uint32_t> tokens;
  for (const row& r : rows) {
    EXPECT_EQ(webrtc_host_of(r.local_address), r.host) << r.local_address;
    std::string offer;
    uint32_t token = 0;
    ASSERT_TRUE(webrtc.create_transport(r.local_address, offer, token));
    EXPECT_TRUE(tokens.insert(token).second);
    WebRtcTransport* t = webrtc.find_transport(token);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->host(), r.host);
    const std::string candidate = std::string(" ") + r.host + " " + std::to_string(webrtc.port()) + " typ host";
    EXPECT_NE(offer.find("a=candidate:4 1 udp 654321" + candidate), std::string::npos) << offer;
    // The token is a number the caller cannot relate to the process: not the viewer's address.
    EXPECT_NE(token, uint32_t(reinterpret_cast<uintptr_t>(t)));
  }
}

TEST_F(WebRtcApplicationTest, ViewerAnswerBindsTheCertificate) {
  webrtc.init(&hub);
  deliver(9, avc_sequence_header(), 0);
  std::string offer;
  uint32_t token = 0;
  ASSERT_TRUE(webrtc.create_transport("127.0.0.1:8080", offer, token));
  const std::string wrong = "a=fingerprint:sha-256 " + std::string(95, 'A') + "\r\n";
  std::string bad = wrong;
  for (size_t i = 2; i < 95; i += 3) bad[22 + i] = ':';
  const std::string right = "a=fingerprint:sha-256 " + dtls_fingerprint_of(client.id.cert) + "\r\n";

  EXPECT_FALSE(webrtc.set_viewer_answer(token + 1, right));  // nobody holds that token
  EXPECT_FALSE(webrtc.set_viewer_answer(token, "v=0\r\n"));  // names no certificate
  ASSERT_TRUE(webrtc.set_viewer_answer(token, right));
  WebRtcTransport* t = webrtc.find_transport(token);
  ASSERT_NE(t, nullptr);
  ASSERT_NO_FATAL_FAILURE(connect(*t));
  // A later answer naming another certificate takes the keyed viewer away.
  EXPECT_FALSE(webrtc.set_viewer_answer(token, bad));
  EXPECT_EQ(webrtc.find_transport(token), nullptr);
  EXPECT_EQ(webrtc.transport_count(), 0u);
}
