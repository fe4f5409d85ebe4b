// RTSP stream application: ANNOUNCE intake, the port pair, relay of a UDP
// publisher to UDP and interleaved players, the player registry, and the
// packetized delivery of a bridged RTMP source (sequence numbers per player,
// parameter sets in band once, FU-A split at the MTU, congestion waits).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "rtmp/media_buffer.h"
#include "rtmp/rtmp_manager.h"
#include "support/loopback.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_session.h"

namespace {

using Brennick::udp_event;
using test_support::wait_until;
using udp_peer = test_support::udp_peer;

// A session without socket; what the application queues on it stays in its
// send queue for the test to read.
std::unique_ptr<RTSPSession> new_session() { return std::make_unique<RTSPSession>(-1, nullptr); }

// Copies every buffer in the session's active send queue into a string, in queue order, so the
// tests can compare the exact interleaved frames the application queued.
std::vector<std::string> queued(RTSPSession& session) {
  std::vector<std::string> out;
  Brennick::tcp_send_queue& queue = session.output.active_queue();
  for (size_t i = 0; i < queue.size(); ++i) {
    const auto* b = queue.at(i);
    out.emplace_back(reinterpret_cast<const char*>(b->data), size_t(b->len));
  }
  return out;
}

// The queued interleaved frames that carry RTP, leaving out the RTCP sender
// reports (packet type 200 where RTP has its marker and payload type).
std::vector<std::string> media(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const std::string& frame : frames) {
    // Byte 5 is the second header byte once the four-byte interleaved prefix is skipped. Frames
    // too short to have it are kept, so only well-formed RTCP sender reports drop out.
    if (frame.size() < 6 || uint8_t(frame[5]) != 200) out.push_back(frame);
  }
  return out;
}

// Builds a player track that is sent over UDP to the given test socket's address, for the track
// named by url.
rtsp_player_track udp_record(RTSPSession& session, const std::string& url, const udp_peer& peer) {
  rtsp_player_track record;
  record.session = &session;
  record.track_url = url;
  record.context.peer = peer.address();
  return record;
}

// Builds a player track whose peer is all zeros except the AF_INET family. The tests below expect
// players built this way to find their packets in the session's send queue, not on a socket.
rtsp_player_track tcp_record(RTSPSession& session, const std::string& url) {
  rtsp_player_track record;
  record.session = &session;
  record.track_url = url;
  std::memset(&record.context.peer, 0, sizeof(record.context.peer));
  record.context.peer.ss_family = AF_INET;
  return record;
}

// The RTP sequence number is the big-endian pair at bytes 2 and 3. Callers pass frame.substr(4)
// for interleaved frames to skip the prefix.
uint16_t seq_of(const std::string& p) { return uint16_t(uint8_t(p[2]) << 8 | uint8_t(p[3])); }
// Reads a big-endian 32-bit value at offset at. With at 4 it is the RTP timestamp and with 8 the
// SSRC; interleaved frames add 4 to either.
uint32_t be32(const std::string& p, size_t at) {
  return uint32_t(uint8_t(p[at])) << 24 | uint32_t(uint8_t(p[at + 1])) << 16 | uint32_t(uint8_t(p[at + 2])) << 8 |
         uint32_t(uint8_t(p[at + 3]));
}

const char* const kAnnounceAv =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=Some Encoder\r\n"
    "c=IN IP4 10.1.2.3\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IAH6w=,aM48gA==\r\n"
    "a=control:streamid=0\r\n"
    "m=audio 0 RTP/AVP 8\r\n"
    "a=control:streamid=1\r\n";

// Each case feeds one SDP to a fresh application and, when it is accepted, checks the codec ids
// and payload type the application chose and the SDP it will offer to players.
TEST(RTSPApplication, AnnounceTable) {
  struct announce_case {
    const char* name;
    std::string sdp;
    bool accepted;
    int32_t audio_codec, audio_pt, video_codec;
    // A video codec or audio codec of -1 means the table expects that track to be absent after the
    // announce.
    const char* session_name;  // first value of the s= line afterwards
  };
  const std::string head = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\nc=IN IP4 10.1.2.3\r\nt=0 0\r\n";
  const std::vector<announce_case> cases = {
      {"video and G.711 A-law without rtpmap", kAnnounceAv, true, 10, 8, 0, "Corvane"},
      {"audio without control", head + "s=One\r\nm=audio 0 RTP/AVP 8\r\n", false, -1, 0, -1, nullptr},
      {"mu-law by format", head + "s=One\r\nm=audio 0 RTP/AVP 0\r\na=control:trackID=2\r\n", true, 11, 0, -1, "One"},
      {"aac", head + "s=x y\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                     "a=fmtp:97 streamtype=5;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1190\r\n"
                     "a=control:trackID=1\r\n",
       true, 12, 97, -1, "Corvane"},
      {"opus refused", head + "s=x\r\nm=audio 0 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=control:a\r\n", false,
       -1, 0, -1, nullptr},
      {"vp8 refused", head + "s=x\r\nm=video 0 RTP/AVP 100\r\na=rtpmap:100 VP8/90000\r\na=control:v\r\n", false, -1,
       0, -1, nullptr},
      // A track the server cannot carry is left out; the rest is published.
      {"video with MP4A-LATM audio", head + "s=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n"
                                            "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MP4A-LATM/44100/2\r\na=control:a\r\n",
       true, -1, 0, 0, "x"},
      {"opus audio with lower-case h264", head + "s=x\r\nm=audio 0 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n"
                                                 "a=control:a\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 h264/90000\r\n"
                                                 "a=control:v\r\n",
       true, -1, 0, 0, "x"},
      {"lower-case aac", head + "s=x\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/32000/1\r\n"
                                "a=fmtp:97 sizelength=13;indexlength=3;config=1288\r\na=control:a\r\n",
       true, 12, 97, -1, "x"},
      {"oversized", std::string(SdpParse::kMaxText + 1, 'a'), false, -1, 0, -1, nullptr},
  };
  for (const auto& c : cases) {
    RTSPApplication app;
    app.set_url("rtsp://127.0.0.1/live/table");
    // Refused announces skip every later check, so their codec and name fields are placeholders.
    EXPECT_EQ(app.on_announce(c.sdp, "127.0.0.1"), c.accepted) << c.name;
    if (!c.accepted) continue;
    EXPECT_EQ(app.audio_codec(), c.audio_codec) << c.name;
    EXPECT_EQ(app.audio_payload_type(), c.audio_pt) << c.name;
    EXPECT_EQ(app.video_codec(), c.video_codec) << c.name;
    const std::string text = app.sdp_text();
    // The offered s= line must start with the expected session name, which the table sets per case
    // and does not always match the announced one.
    EXPECT_NE(text.find(std::string("s=") + c.session_name), std::string::npos) << c.name << "\n" << text;
    EXPECT_EQ(text.find("10.1.2.3"), std::string::npos) << c.name;  // the server's address replaces it
    // Players see only the tracks that are carried.
    EXPECT_EQ(text.find("m=audio") != std::string::npos, c.audio_codec != -1) << c.name;
  }
}

// A second announce on the same application may not change the video codec. The refusal leaves the
// first announce's codec in place.
TEST(RTSPApplication, SecondAnnounceWithAnotherVideoCodecIsRefused) {
  RTSPApplication app;
  app.set_url("rtsp://127.0.0.1/live/codec");
  ASSERT_TRUE(app.on_announce(kAnnounceAv, "127.0.0.1"));
  std::string h265 = kAnnounceAv;
  // Only the first H264 in the text, the one in the rtpmap line, is changed to H265.
  h265.replace(h265.find("H264"), 4, "H265");
  EXPECT_FALSE(app.on_announce(h265, "127.0.0.1"));
  EXPECT_EQ(app.video_codec(), 0);
}

// Builds a minimal RTP packet: version 2 with no padding, extension or CSRCs, marker clear, then
// big-endian sequence, timestamp and SSRC, then the payload.
std::string rtp(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, const std::string& payload) {
  std::string p(12, '\0');
  p[0] = char(0x80);
  p[1] = char(pt);
  p[2] = char(seq >> 8);
  p[3] = char(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = char(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = char(ssrc >> (24 - 8 * i));
  return p + payload;
}

// A UDP publisher's datagrams go through the application's own port pair and decoder queue.
// drain_udp then relays them to a UDP player, and in interleaved form to a TCP player. Each player
// gets the packets for the tracks it set up.
TEST(RTSPApplication, UdpPublisherIsRelayedToUdpAndInterleavedPlayers) {
  RTSPApplication app;
  app.set_url("rtsp://127.0.0.1/live/relay");
  auto publisher = new_session();
  app.set_publisher(publisher.get());
  EXPECT_EQ(publisher->application, &app);
  ASSERT_TRUE(app.on_announce(kAnnounceAv, "127.0.0.1"));
  ASSERT_TRUE(app.start_udp());
  // Called after start_udp so the publisher's transport is recorded against the pair already
  // opened.
  app.set_publisher_transport(1);
  EXPECT_NE(app.rtp_port(), 0);
  // The Transport text names the RTP port and the port after it for RTCP, for example
  // ";server_port=30000-30001".
  EXPECT_EQ(app.server_port_text(),
            ";server_port=" + std::to_string(app.rtp_port()) + "-" + std::to_string(app.rtp_port() + 1));

  auto udp_player = new_session();
  auto tcp_player = new_session();
  udp_peer player_socket;
  const std::string video_url = "rtsp://127.0.0.1/live/relay/streamid=0";
  const std::string audio_url = "rtsp://127.0.0.1/live/relay/streamid=1";
  for (RTSPSession* s : {udp_player.get(), tcp_player.get()}) app.add_player(s);
  // Adding the same session twice leaves the count at 2, so duplicates are ignored.
  app.add_player(udp_player.get());  // once only
  EXPECT_EQ(app.player_count(), 2u);
  app.add_player_track(udp_record(*udp_player, video_url, player_socket));
  app.add_player_track(tcp_record(*tcp_player, video_url));
  app.add_player_track(tcp_record(*tcp_player, audio_url));
  app.start_player(udp_player.get());
  app.start_player(tcp_player.get());

  udp_peer source;
  const std::string video = rtp(96, 4242, 9000, 0xDEADBEEF, "\x65video");
  const std::string audio = rtp(8, 77, 160, 0xCAFEBABE, "alaw");
  source.send(app.rtp_port(), video);
  source.send(app.rtp_port(), audio);
  // The datagrams arrive asynchronously. The test waits until both are queued before draining, or
  // drain_udp could find an empty queue.
  ASSERT_TRUE(wait_until([&] { return app.rtp_server().decoder().queued_count() == 2; }));
  // One drain call relays both queued packets. The second has nothing left and returns false.
  EXPECT_TRUE(app.drain_udp());
  EXPECT_FALSE(app.drain_udp());

  // The player starts at this key frame, after the SDP's parameter sets.
  const std::string sets = player_socket.receive();
  ASSERT_GT(sets.size(), 12u);
  EXPECT_EQ(uint8_t(sets[12]) & 0x1F, 24);
  // The in-band parameter-set packet takes the sequence number just before the key frame's 4242,
  // so the player's numbering stays continuous.
  EXPECT_EQ(seq_of(sets), 4241);
  const std::string got = player_socket.receive();
  ASSERT_EQ(got.size(), video.size());
  EXPECT_EQ(seq_of(got), 4242);
  EXPECT_EQ(be32(got, 4), 9000u);
  // The relayed packet keeps the publisher's sequence number and timestamp, but its SSRC is
  // replaced by the application's video SSRC.
  EXPECT_EQ(be32(got, 8), app.video_ssrc());
  EXPECT_EQ(got.substr(12), video.substr(12));
  // A short receive that returns nothing shows the audio packet was not sent to this UDP player.
  EXPECT_EQ(player_socket.receive(50), "");  // no audio record for this player

  const auto frames = media(queued(*tcp_player));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(uint8_t(frames[0][4 + 12]) & 0x1F, 24);
  // The interleaved header is '$', channel 0, then a big-endian length. Here it is 18, the 12-byte
  // header plus the 6-byte payload, so the high byte is zero.
  EXPECT_EQ(frames[1].substr(0, 4), std::string("$\x00\x00", 3) + char(video.size()));
  EXPECT_EQ(be32(frames[1], 4 + 8), app.video_ssrc());
  // Audio goes out on interleaved channel 2, with the audio SSRC substituted and the publisher's
  // sequence number 77 kept.
  EXPECT_EQ(frames[2][1], 2);  // audio channel
  EXPECT_EQ(be32(frames[2], 4 + 8), app.audio_ssrc());
  EXPECT_EQ(seq_of(frames[2].substr(4)), 77);

  // remove_publisher only succeeds for the session that is the publisher. Removing it releases the
  // port pair, so rtp_port() reads 0 again.
  EXPECT_FALSE(app.remove_publisher(udp_player.get()));
  EXPECT_TRUE(app.remove_publisher(publisher.get()));
  EXPECT_EQ(app.rtp_port(), 0);
  EXPECT_FALSE(app.has_publisher());
  EXPECT_TRUE(app.remove_player(tcp_player.get()));
  // A second removal of the same player returns false. Once both players are gone the application
  // reports itself empty.
  EXPECT_FALSE(app.remove_player(tcp_player.get()));
  EXPECT_TRUE(app.remove_player(udp_player.get()));
  EXPECT_TRUE(app.is_empty());
}

// Interleaved publisher frames enter through the publisher session's decoder. drain_tcp then
// forwards the RTP on the player's own channel and takes RTCP on the registered channel without
// relaying it.
TEST(RTSPApplication, InterleavedPublisherFramesAreForwardedWithTheTrackSsrc) {
  RTSPApplication app;
  app.set_url("rtsp://127.0.0.1/live/tcp");
  auto publisher = new_session();
  app.set_publisher(publisher.get());
  ASSERT_TRUE(app.on_announce(kAnnounceAv, "127.0.0.1"));
  auto player = new_session();
  app.add_player(player.get());
  app.add_player_track(tcp_record(*player, "rtsp://127.0.0.1/live/tcp/streamid=0"));
  app.start_player(player.get());

  // The publisher's frames come on its channel 6 and RTCP on 7; the player
  // gets them on the channel it chose (the default 0 here).
  app.add_publisher_rtcp_channel(7);
  const std::string packet = rtp(96, 9, 90, 0x01020304, "\x65payload");
  // Interleaved frame on channel 6 with a two-byte big-endian length. The packet is 12 + 8 = 20
  // bytes, so one low byte holds it.
  std::string frame = std::string("$\x06", 2) + char(0) + char(packet.size()) + packet;
  // Channel 7 with length 28. The RTCP header gives version 2, packet type 200 and a length of 6
  // words. This is followed by 24 filler bytes, so the frame holds 4 + 24 = 28 bytes.
  const std::string report = std::string("$\x07\x00\x1C\x80\xC8\x00\x06", 8) + std::string(24, '\x01');
  const std::string both = frame + report;
  // Both frames are complete in one buffer. The test expects decode_bytes to return 0 and to leave
  // two frames for drain_tcp.
  ASSERT_EQ(publisher->decoder.decode_bytes(both.data(), both.size()), 0);
  EXPECT_TRUE(app.drain_tcp());
  // drain_tcp returns true once per frame taken, including the RTCP report that is consumed but
  // not forwarded. It returns false when none remain.
  EXPECT_TRUE(app.drain_tcp());  // the report: taken, not relayed
  EXPECT_FALSE(app.drain_tcp());
  const auto frames = media(queued(*player));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(uint8_t(frames[0][4 + 12]) & 0x1F, 24);  // parameter sets first
  const uint32_t ssrc = app.video_ssrc();
  // Builds the expected output: the publisher frame with its SSRC, at interleaved offset 4 + 8,
  // replaced by the video SSRC, and with the channel byte set to 0.
  frame.replace(4 + 8, 4, std::string{char(ssrc >> 24), char(ssrc >> 16), char(ssrc >> 8), char(ssrc)});
  frame[1] = 0;
  EXPECT_EQ(frames[1], frame);  // the player's channel, same bytes except the SSRC
  app.remove_publisher(publisher.get());
}

// Duplicate player tracks and duplicate track URLs collapse. rtp_info lists each distinct URL
// once, in the order first added, joined by ", ".
TEST(RTSPApplication, PlayerTracksFollowTheirControlTexts) {
  RTSPApplication app;
  app.set_url("rtsp://h/live/p");
  ASSERT_TRUE(app.on_announce(kAnnounceAv, "127.0.0.1"));
  auto player = new_session();
  app.add_player(player.get());
  app.add_player_track(tcp_record(*player, "rtsp://h/live/p/streamid=0"));
  app.add_player_track(tcp_record(*player, "rtsp://h/live/p/streamid=0"));  // a second SETUP of one track
  app.remove_player_track(tcp_record(*player, "rtsp://h/live/p/streamid=0"));
  app.add_track_url("rtsp://h/live/p/streamid=0");
  app.add_track_url("rtsp://h/live/p/streamid=1");
  app.add_track_url("rtsp://h/live/p/streamid=0");
  EXPECT_EQ(app.rtp_info(), "url=rtsp://h/live/p/streamid=0, url=rtsp://h/live/p/streamid=1");
  EXPECT_TRUE(app.remove_player(player.get()));
}

// The range 41000..41001 holds exactly one RTP/RTCP pair. The first application takes it and the
// second fails at once with its port left at 0.
TEST(RTSPApplication, StartUdpFailsAtOnceWhenThePoolIsExhausted) {
  // The pool bounds are globals, so the test restores them after the inner scope has destroyed
  // both applications.
  const uint16_t saved_min = g_general_config.rtp_min, saved_max = g_general_config.rtp_max;
  g_general_config.rtp_min = 41000;
  g_general_config.rtp_max = 41001;
  {
    RTSPApplication first, second;
    first.set_url("rtsp://h/live/a");
    second.set_url("rtsp://h/live/b");
    ASSERT_TRUE(first.start_udp());
    EXPECT_EQ(first.rtp_port(), 41000);
    EXPECT_FALSE(second.start_udp());
    EXPECT_EQ(second.rtp_port(), 0);
  }
  g_general_config.rtp_min = saved_min;
  g_general_config.rtp_max = saved_max;
}

// A socket that shares its port with whoever else asks for address reuse,
// as another server process's RTP socket would.
struct reusing_udp_socket {
  int fd = -1;
  explicit reusing_udp_socket(uint16_t port) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    // With address reuse this socket lets another reusing socket bind the same port. The test
    // below needs this to show the application does not share ports.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // A failed bind leaves fd at -1, which the test checks before relying on the socket.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~reusing_udp_socket() {
    if (fd >= 0) close(fd);
  }
};

// Four even ports whose pairs nobody holds now.
uint16_t free_port_block() {
  // Steps in blocks of 8 from 42000 and returns the first base whose eight ports all bind right
  // now, or 0 if none below 50000 does. Each probe socket is closed at once.
  for (uint16_t base = 42000; base < 50000; base += 8) {
    bool free = true;
    for (uint16_t p = base; p < base + 8 && free; ++p) {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(p);
      free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      close(fd);
    }
    if (free) return base;
  }
  return 0;
}

// Pairs held by another process are skipped, even when that process binds
// with address reuse: sharing the port would hand the publisher's datagrams
// to whichever socket the kernel picks.
TEST(RTSPApplication, StartUdpSkipsPortsThatAnotherSocketHolds) {
  const uint16_t base = free_port_block();
  ASSERT_NE(base, 0);
  const uint16_t saved_min = g_general_config.rtp_min, saved_max = g_general_config.rtp_max;
  g_general_config.rtp_min = base;
  // The pool covers base, base+2, base+4 and base+6 as RTP ports. The held sockets cover
  // base..base+5, so only the pair at base+6 and base+7 is free.
  g_general_config.rtp_max = uint16_t(base + 6);
  {
    std::vector<std::unique_ptr<reusing_udp_socket>> held;
    for (uint16_t p = base; p < base + 6; ++p) {
      held.push_back(std::make_unique<reusing_udp_socket>(p));
      ASSERT_GE(held.back()->fd, 0) << p;
    }
    RTSPApplication app;
    app.set_url("rtsp://h/live/held");
    ASSERT_TRUE(app.start_udp());
    // The three pairs whose ports are held are passed over, and the fourth, base+6, is taken.
    EXPECT_EQ(app.rtp_port(), base + 6);

    // And what is sent to the pair reaches the application alone.
    ASSERT_TRUE(app.on_announce(kAnnounceAv, "127.0.0.1"));
    udp_peer source;
    source.send(app.rtp_port(), rtp(96, 1, 0, 5, "x"));
    // The datagram is counted in the application's own decoder queue, which shows the pair is not
    // shared with the held sockets.
    EXPECT_TRUE(wait_until([&] { return app.rtp_server().decoder().queued_count() == 1; }));

    // The ports that could not be bound went back to the pool: once their
    // holder lets go, the next stream gets one of them.
    held.clear();
    RTSPApplication next;
    next.set_url("rtsp://h/live/next");
    ASSERT_TRUE(next.start_udp());
    // The skipped pairs were not consumed. Once their holders close, a new application gets a port
    // below base+6.
    EXPECT_LT(next.rtp_port(), base + 6);
  }
  g_general_config.rtp_min = saved_min;
  g_general_config.rtp_max = saved_max;
}

// ---------------------------------------------------------------- RTMP source

SharedBuffer* message(uint8_t type, uint32_t timestamp, const std::string& payload) {
  // Wraps a payload as an RTMP message buffer of the given message type and millisecond timestamp.
  // The tests hand ownership to a unique_ptr.
  SharedBuffer* b = new_shared_buffer();
  b->reserve(uint32_t(payload.size()));
  std::memcpy(b->data, payload.data(), payload.size());
  b->length = uint32_t(payload.size());
  b->type = type;
  b->timestamp = timestamp;
  return b;
}

std::string avc_message(bool key, const std::vector<std::string>& nals) {
  // FLV video tag body: 0x17 marks a key frame and 0x27 an inter frame, followed by packet type 1
  // and a zero composition time. Each NAL unit is then prefixed with its 4-byte big-endian length.
  std::string p = {char(key ? 0x17 : 0x27), 1, 0, 0, 0};
  for (const auto& n : nals) {
    const uint32_t s = uint32_t(n.size());
    p += std::string{char(s >> 24), char(s >> 16), char(s >> 8), char(s)} + n;
  }
  return p;
}

video_param_sets h264_sets() {
  video_param_sets sets;
  sets.sps = std::string("\x67\x42\x00\x1f\xac", 5);
  sets.pps = std::string("\x68\xce\x3c\x80", 4);
  return sets;
}

// A bridged source: an application whose publisher is a socketless session, with a session SDP
// built before tracks are set. The destructor removes the publisher.
struct bridged {
  RTSPApplication app;
  std::unique_ptr<RTSPSession> source = std::make_unique<RTSPSession>(-1, nullptr);
  bridged() {
    app.set_url("rtsp://127.0.0.1/live/bridge");
    app.set_publisher(source.get());
    app.build_session_sdp("127.0.0.1", false);
  }
  ~bridged() { app.remove_publisher(source.get()); }
};

TEST(RTSPApplication, AacTimestampsRunAtTheSampleRate) {
  bridged b;
  // 44100 Hz stereo AAC-LC: FLV flags 0xAF, AudioSpecificConfig 12 10.
  b.app.set_aac_track("rtsp://127.0.0.1/live/bridge/streamid=1", std::string("\xaf\x00\x12\x10", 4));
  EXPECT_EQ(b.app.audio_codec(), 12);
  EXPECT_NE(b.app.sdp_text().find("MPEG4-GENERIC/44100/2"), std::string::npos) << b.app.sdp_text();
  auto player = new_session();
  udp_peer socket;
  b.app.add_player(player.get());
  b.app.add_player_track(udp_record(*player, "rtsp://127.0.0.1/live/bridge/streamid=1", socket));
  b.app.start_player(player.get());
  ASSERT_TRUE(b.app.start_udp());
  // Message type 8 carries audio. The payload is the two-byte FLV AAC header followed by the raw
  // frame, and its timestamp is 1000 ms.
  std::unique_ptr<SharedBuffer> m(message(8, 1000, std::string("\xaf\x01", 2) + "frame"));
  EXPECT_TRUE(b.app.on_rtmp_audio(m.get()));
  const std::string got = socket.receive();
  ASSERT_GE(got.size(), 12u);
  EXPECT_EQ(be32(got, 4), 44100u);  // one second at 44.1 kHz, not 44000 ticks
  // The payload type comes from the global RTMP configuration, with the marker bit masked off.
  EXPECT_EQ(uint8_t(got[1]) & 0x7F, g_rtmp_config.rtp_aac);
  EXPECT_EQ(be32(got, 8), b.app.audio_ssrc());
  b.app.remove_player(player.get());
}

TEST(RTSPApplication, G711MuLawGoesOnChannelTwoWithPayloadTypeZero) {
  bridged b;
  b.app.set_g711_track("rtsp://127.0.0.1/live/bridge/streamid=1", 11);
  auto player = new_session();
  b.app.add_player(player.get());
  b.app.add_player_track(tcp_record(*player, "rtsp://127.0.0.1/live/bridge/streamid=1"));
  b.app.start_player(player.get());
  // One FLV audio header byte and 160 G.711 bytes, stamped 20 ms. The same message is sent twice,
  // so only the sequence number should differ between the two packets.
  std::unique_ptr<SharedBuffer> m(message(8, 20, std::string("\x82", 1) + std::string(160, 'u')));
  b.app.on_rtmp_audio(m.get());
  b.app.on_rtmp_audio(m.get());
  const auto frames = media(queued(*player));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][1], 2);
  // The interleaved header, the RTP header and 160 payload bytes, so the one-byte FLV header is
  // not forwarded.
  EXPECT_EQ(frames[0].size(), 4u + 160 + 12);
  EXPECT_EQ(uint8_t(frames[0][4 + 1]) & 0x7F, 0);
  EXPECT_EQ(be32(frames[0], 4 + 4), 160u);  // 20 ms at 8 kHz
  EXPECT_EQ(seq_of(frames[1].substr(4)), uint16_t(seq_of(frames[0].substr(4)) + 1));
  b.app.remove_player(player.get());
}

// The packetizer numbers packets per player. Two UDP players that start together receive identical
// bytes apart from the sequence number. A third player started late receives nothing until the
// next key frame.
TEST(RTSPApplication, EveryPlayerGetsTheSamePacketsWithItsOwnSequenceNumbers) {
  bridged b;
  b.app.set_h264_track("rtsp://127.0.0.1/live/bridge/streamid=0", h264_sets());
  // Four matches the 4-byte length prefixes that avc_message writes.
  b.app.set_nal_length_size(4);
  ASSERT_TRUE(b.app.start_udp());
  auto p1 = new_session(), p2 = new_session(), p3 = new_session();
  udp_peer s1, s2;
  const std::string url = "rtsp://127.0.0.1/live/bridge/streamid=0";
  for (RTSPSession* p : {p1.get(), p2.get(), p3.get()}) b.app.add_player(p);
  b.app.add_player_track(udp_record(*p1, url, s1));
  b.app.add_player_track(udp_record(*p2, url, s2));
  b.app.add_player_track(tcp_record(*p3, url));
  b.app.start_player(p1.get());
  b.app.start_player(p2.get());

  const int mtu = int(g_sock_config.mtu);
  // The limit tested here is mtu - 52 payload bytes per packet. The header byte plus mtu - 53
  // filler bytes fills one packet exactly, and edge is one byte over.
  const std::string whole = "\x65" + std::string(size_t(mtu - 53), 'w');  // mtu - 52 bytes: one plain packet
  const std::string edge = "\x41" + std::string(size_t(mtu - 52), 'e');   // one byte more: fragmented
  // 2000 bytes in all, which the test expects to split into exactly two FU-A fragments.
  const std::string big = "\x41" + std::string(1999, 'b');                 // two fragments
  std::unique_ptr<SharedBuffer> key(message(9, 40, avc_message(true, {whole, edge, big})));
  ASSERT_TRUE(b.app.on_rtmp_video(key.get()));
  // p3 starts after the first key frame went out. The inter frame at 80 is not sent to it, and its
  // stream begins at key2.
  b.app.start_player(p3.get());  // joins for the next frame
  std::unique_ptr<SharedBuffer> next(message(9, 80, avc_message(false, {"\x41next"})));
  ASSERT_TRUE(b.app.on_rtmp_video(next.get()));
  std::unique_ptr<SharedBuffer> key2(message(9, 120, avc_message(true, {"\x65" "again"})));
  ASSERT_TRUE(b.app.on_rtmp_video(key2.get()));

  auto read_all = [](udp_peer& s) {
    std::vector<std::string> out;
    // The first receive uses the default wait and later ones wait 100. The loop stops at the first
    // empty read.
    for (std::string p = s.receive(); !p.empty(); p = s.receive(100)) out.push_back(p);
    return out;
  };
  const auto a = read_all(s1), c = read_all(s2);
  // STAP-A, the whole unit, the edge unit in two FU-A fragments (never one
  // with both S and E), two FU-A fragments, the next frames' units.
  ASSERT_EQ(a.size(), 8u);
  ASSERT_EQ(c.size(), 8u);
  // Type 24 is the parameter-set STAP-A, 28 is FU-A, and 5 and 1 are the units' own types. Only
  // the last packet of each frame carries the marker.
  const std::vector<int> types = {24, 5, 28, 28, 28, 28, 1, 5};
  const std::vector<int> markers = {0, 0, 0, 0, 0, 1, 1, 1};
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(uint8_t(a[i][12]) & 0x1F, types[i]) << i;
    EXPECT_EQ(a[i].substr(4), c[i].substr(4)) << i;  // timestamp, SSRC and payload alike
    EXPECT_EQ((uint8_t(a[i][1]) >> 7), markers[i]) << i;
    if (i > 0) {
      EXPECT_EQ(seq_of(a[i]), uint16_t(seq_of(a[i - 1]) + 1)) << i;
    }
  }
  EXPECT_EQ(a[1].size(), whole.size() + 12);
  // Video timestamps run at 90 kHz: 40 ms becomes 3600 ticks.
  EXPECT_EQ(be32(a[1], 4), 40u * 90);
  EXPECT_EQ(be32(a[1], 8), b.app.video_ssrc());

  // The late joiner starts at the next key frame: parameter sets, then the
  // frame, numbered on its own from 0 (nothing was numbered before).
  const auto frames = media(queued(*p3));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(uint8_t(frames[0][4 + 12]) & 0x1F, 24);
  EXPECT_EQ(seq_of(frames[0].substr(4)), 0);
  EXPECT_EQ(frames[1].substr(4 + 12), "\x65" "again");
  EXPECT_EQ(seq_of(frames[1].substr(4)), 1);
  for (RTSPSession* p : {p1.get(), p2.get(), p3.get()}) b.app.remove_player(p);
}

// When an interleaved player is congested its packets are withheld, and after that it receives
// nothing until a key frame. The parameter sets are not sent to it again.
TEST(RTSPApplication, CongestedInterleavedPlayerWaitsForTheNextKeyFrame) {
  bridged b;
  b.app.set_h264_track("rtsp://127.0.0.1/live/bridge/streamid=0", h264_sets());
  auto player = new_session();
  b.app.add_player(player.get());
  b.app.add_player_track(tcp_record(*player, "rtsp://127.0.0.1/live/bridge/streamid=0"));
  b.app.start_player(player.get());
  auto send = [&](bool key, uint32_t ts) {
    std::unique_ptr<SharedBuffer> m(message(9, ts, avc_message(key, {key ? "\x65k" : "\x41p"})));
    b.app.on_rtmp_video(m.get());
  };
  send(true, 0);   // STAP-A + key
  player->congested.store(true);
  send(false, 40);  // withheld
  player->congested.store(false);
  send(false, 80);  // still waiting for a key frame
  send(true, 120);
  const auto frames = media(queued(*player));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].substr(4 + 12), "\x65k");
  EXPECT_EQ(frames[2].substr(4 + 12), "\x65k");
  // Two withheld packets leave their gap in the numbering.
  EXPECT_EQ(seq_of(frames[2].substr(4)), uint16_t(seq_of(frames[1].substr(4)) + 3));
  b.app.remove_player(player.get());
}

TEST(RTSPApplication, ANewSourceSendsItsParameterSetsInBandAgain) {
  RTSPApplication app;
  app.set_url("rtsp://127.0.0.1/live/again");
  auto player = new_session();
  app.add_player(player.get());
  // Two sources publish in turn to one player. Each round sends a key frame and an inter frame,
  // and the parameter sets again, giving 3 frames per round and 6 in all.
  for (int round = 0; round < 2; ++round) {
    auto source = new_session();
    app.set_publisher(source.get());
    app.build_session_sdp("127.0.0.1", false);
    app.set_h264_track("rtsp://127.0.0.1/live/again/streamid=0", h264_sets());
    if (round == 0) {
      app.add_player_track(tcp_record(*player, "rtsp://127.0.0.1/live/again/streamid=0"));
      app.start_player(player.get());
    }
    for (uint32_t ts : {0u, 40u}) {
      std::unique_ptr<SharedBuffer> m(message(9, ts, avc_message(ts == 0, {"\x65k"})));
      app.on_rtmp_video(m.get());
    }
    EXPECT_TRUE(app.remove_publisher(source.get()));
  }
  const auto frames = media(queued(*player));
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(uint8_t(frames[0][4 + 12]) & 0x1F, 24);
  EXPECT_EQ(uint8_t(frames[3][4 + 12]) & 0x1F, 24);
  app.remove_player(player.get());
}

// With no started player, video is still accepted. An added player without tracks does not stop a
// header-only G.711 message from being accepted and skipped.
TEST(RTSPApplication, NoPlayersMeansNothingIsLookedAt) {
  bridged b;
  b.app.set_h264_track("rtsp://127.0.0.1/live/bridge/streamid=0", h264_sets());
  std::unique_ptr<SharedBuffer> m(message(9, 0, avc_message(true, {"\x65k"})));
  EXPECT_TRUE(b.app.on_rtmp_video(m.get()));
  auto player = new_session();
  b.app.add_player(player.get());
  std::unique_ptr<SharedBuffer> g711(message(8, 0, "\x72"));  // header only: skipped
  EXPECT_TRUE(b.app.on_rtmp_audio(g711.get()));
  b.app.remove_player(player.get());
}

}  // namespace
