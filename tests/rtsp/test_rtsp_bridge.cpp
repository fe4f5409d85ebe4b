// RTMP-to-RTSP bridge: registration of the internal session, tracks from the
// RTMP sequence headers, refusals of bad headers, and media to a player.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/config.h"
#include "media/codec_config.h"
#include "rtmp/media_buffer.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_bridge_session.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_session.h"

namespace {

// SPS and PPS shared by every AVC sequence header built in these tests; a test that needs another
// parameter set passes its own SPS to avc_sequence_header.
const std::string kSps("\x67\x42\x00\x1f\xac", 5);
const std::string kPps("\x68\xce\x3c\x80", 4);

// Builds the record with h264_build_avcc from the given SPS and kPps, then prepends a fixed
// five-byte prefix, giving the shape that init_video takes as its header argument.
std::string avc_sequence_header(const std::string& sps = kSps) {
  std::string record;
  h264_build_avcc(sps, kPps, record);
  return std::string("\x17\x00\x00\x00\x00", 5) + record;
}

// Copies g_nat_config when constructed and writes it back when destroyed, so a scope that edits
// the NAT settings leaves them unchanged for later tests, even when an assertion leaves the scope
// early.
struct nat_guard {
  NatConfig saved = g_nat_config;
  ~nat_guard() { g_nat_config = saved; }
};

// publish registers the stream under its URL in the RTSPManager singleton; the video track exists
// only once init_video has had a header that parses.
TEST(RTSPBridge, RegistersAndBuildsTracksFromSequenceHeaders) {
  RTSPHubOutput output(StreamUrl("rtmp://127.0.0.1/live/bridgecam"));
  ASSERT_TRUE(output.publish());
  EXPECT_TRUE(RTSPManager::instance().has_publisher(output.get_url()));
  EXPECT_NE(output.get_url().find("/live/bridgecam"), std::string::npos);
  EXPECT_EQ(output.describe().rfind("rtmp-rtsp(obj: ", 0), 0u);
  EXPECT_FALSE(output.video_ready());

  // Both headers are applied before the checks: the session then holds the codecs, a NAL length
  // size of 4 and an SDP with one control per track.
  output.init_video(7, avc_sequence_header());
  output.init_aac(std::string("\xaf\x00\x12\x10", 4));
  EXPECT_TRUE(output.video_ready());
  EXPECT_TRUE(output.audio_ready());
  RTSPSession* session = output.session();
  ASSERT_NE(session->application, nullptr);
  EXPECT_EQ(session->video_codec, 0);
  EXPECT_EQ(session->audio_codec, 12);
  EXPECT_EQ(session->nal_length_size, 4);
  const std::string sdp = session->application->sdp_text();
  EXPECT_NE(sdp.find("m=video"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=control:streamid=0"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=control:streamid=1"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("c=IN IP4 127.0.0.1"), std::string::npos) << sdp;
  EXPECT_NE(session->application->rtp_port(), 0);  // the first track took the port pair
  const std::string url = output.get_url();
  // rtp_info joins, with ", ", each track's URL, which is the published URL plus "/streamid=N".
  EXPECT_EQ(session->application->rtp_info(), "url=" + url + "/streamid=0, url=" + url + "/streamid=1");

  // The same header again changes nothing; a restarted encoder's new one
  // replaces the track, so that new players describe the new sets.
  output.init_video(7, avc_sequence_header());
  // Repeating an identical header must leave the SDP text exactly as it was.
  EXPECT_EQ(session->application->sdp_text(), sdp);
  const std::string main_sps("\x67\x4d\x00\x28\xac", 5);
  // An SPS that differs replaces the video track's parameters: the profile-level-id follows the
  // new set, the old one disappears, and the SDP keeps a single m=video line.
  output.init_video(7, avc_sequence_header(main_sps));
  const std::string changed = session->application->sdp_text();
  EXPECT_NE(changed.find("profile-level-id=4D0028"), std::string::npos) << changed;
  EXPECT_EQ(changed.find("profile-level-id=42001F"), std::string::npos) << changed;
  EXPECT_EQ(changed.find("m=video"), changed.rfind("m=video")) << changed;  // still one video track
  // A new AAC header likewise replaces the audio config that the SDP carries.
  output.init_aac(std::string("\xaf\x00\x11\x90", 4));
  EXPECT_NE(session->application->sdp_text().find("config=1190"), std::string::npos);

  // close unregisters the URL and leaves no players and no video track behind.
  output.close();
  EXPECT_FALSE(RTSPManager::instance().has_publisher(url));
  EXPECT_EQ(output.player_count(), 0u);
  EXPECT_FALSE(output.has_video_track());
}

// A header that fails to parse leaves the codec at -1 and the medium not ready; through the
// output's wrappers the same failures leave no track.
TEST(RTSPBridge, BadHeadersDisableTheirMedium) {
  RTSPHubOutput output(StreamUrl("rtmp://127.0.0.1/live/badheaders"));
  ASSERT_TRUE(output.publish());
  RTSPSession* session = output.session();
  // Called on the session directly, a three-byte AAC header is refused with -1.
  EXPECT_EQ(session->init_aac(std::string("\xaf\x00\x12", 3)), -1);
  EXPECT_EQ(session->audio_codec, -1);
  EXPECT_FALSE(output.audio_ready());
  output.init_aac(std::string("\xaf\x00", 2));
  EXPECT_FALSE(output.has_audio_track());
  // A valid AVC header is still refused when the codec id passed with it is 9.
  EXPECT_EQ(session->init_video(9, avc_sequence_header()), -1);
  EXPECT_EQ(session->video_codec, -1);
  // A prefix followed by a one-byte record is refused.
  EXPECT_EQ(session->init_video(7, std::string("\x17\x00\x00\x00\x00\x01", 6)), -1);
  EXPECT_EQ(session->video_codec, -1);
  EXPECT_FALSE(output.video_ready());
  output.init_video(12345, avc_sequence_header());
  EXPECT_FALSE(output.has_video_track());
  // PCM takes no header: init_pcm(11) succeeds, and the application reports audio payload type 0.
  EXPECT_EQ(session->init_pcm(11), 0);
  EXPECT_EQ(session->application->audio_payload_type(), 0);
  output.close();
}

// publish fails when the NAT config sets an RTSP address but clears the RTP one, and also when the
// key is already registered.
TEST(RTSPBridge, NotOfferedWithoutAnSdpAddressOrWhenTheKeyIsTaken) {
  {
    nat_guard guard;
    g_nat_config.rtsp = "203.0.113.5";
    g_nat_config.rtp.clear();
    RTSPHubOutput output(StreamUrl("rtmp://127.0.0.1/live/natcam"));
    EXPECT_FALSE(output.publish());
  }
  RTSPHubOutput first(StreamUrl("rtmp://127.0.0.1/live/taken"));
  ASSERT_TRUE(first.publish());
  RTSPHubOutput second(StreamUrl("rtmp://127.0.0.1/live/taken"));
  EXPECT_FALSE(second.publish());
  second.session()->url.clear();  // never registered
  first.close();
}

TEST(RTSPBridge, MediaReachesAPlayingPlayer) {
  RTSPHubOutput output(StreamUrl("rtmp://127.0.0.1/live/mediacam"));
  ASSERT_TRUE(output.publish());
  output.init_video(7, avc_sequence_header());
  output.init_pcm(11);  // G.711 mu-law
  RTSPApplication* app = output.session()->application;
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->audio_codec(), 11);

  // With a socket of -1, whatever is sent to this player stays in its send queue, where the test
  // reads it.
  RTSPSession player(-1, nullptr);
  app->add_player(&player);
  // One record per track: its URL is the published URL plus the track control, and its peer is a
  // zeroed address of family AF_INET.
  for (const char* track : {"/streamid=0", "/streamid=1"}) {
    rtsp_player_track record;
    record.session = &player;
    record.track_url = output.get_url() + track;
    std::memset(&record.context.peer, 0, sizeof(record.context.peer));
    record.context.peer.ss_family = AF_INET;
    app->add_player_track(record);
  }
  app->start_player(&player);
  EXPECT_EQ(output.player_count(), 1u);

  // Wraps the payload in a shared buffer tagged with an RTMP message type; the calls below use 9
  // for video and 8 for audio.
  auto message = [](uint8_t type, const std::string& payload) {
    std::unique_ptr<SharedBuffer> b(new_shared_buffer());
    b->reserve(uint32_t(payload.size()));
    std::memcpy(b->data, payload.data(), payload.size());
    b->length = uint32_t(payload.size());
    b->type = type;
    return b;
  };
  EXPECT_TRUE(output.has_audio_track());
  EXPECT_TRUE(output.has_video_track());
  // A NAL unit with a four-byte length prefix, matching the nal_length_size of 4: the prefix holds
  // 2, and two NAL bytes follow.
  const std::string idr("\x00\x00\x00\x02\x65\x88", 6);
  output.write_video(message(9, std::string("\x17\x01\x00\x00\x00", 5) + idr).get());
  // A one-byte audio tag header followed by 80 payload bytes; it is sent twice, so two audio
  // packets go out.
  output.write_audio(message(8, std::string("\x72", 1) + std::string(80, 'm')).get());
  output.write_audio(message(8, std::string("\x72", 1) + std::string(80, 'm')).get());

  Brennick::tcp_send_queue& queue = player.output.active_queue();
  // STAP-A, the IDR and a sender report on 1; two audio packets and a
  // sender report on 3 after the first.
  std::vector<int> channels;
  // Byte 1 of each queued interleaved frame holds its channel.
  for (size_t i = 0; i < queue.size(); ++i) channels.push_back(int(queue.at(i)->data[1]));
  EXPECT_EQ(channels, (std::vector<int>{0, 1, 0, 2, 3, 2}));
  ASSERT_EQ(queue.size(), 6u);
  // Index 5 is the second byte of the packet that follows the four-byte interleave prefix; in RTCP
  // that byte holds the packet type.
  EXPECT_EQ(queue.at(1)->data[5], 200);  // RTCP SR
  app->remove_player(&player);
  output.close();
}

}  // namespace
