// RTSP sessions driven request by request without a listener, and the RTSP
// stream registry.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "net/send_buffer.h"
#include "rtmp/hub_outputs.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_session.h"

namespace {

// A session on one end of a socket pair, so that it counts as a connection.
class session_fixture {
 public:
  session_fixture() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
    session = std::make_unique<RTSPSession>(fds_[0], nullptr);
  }
  ~session_fixture() {
    session->close();
    session.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Feeds bytes as one receive; returns what was queued in answer.
  std::string feed(const std::string& bytes, int* result = nullptr) {
    session->input.write(bytes.data(), static_cast<int32_t>(bytes.size()));
    const int r = session->handleData();
    if (result != nullptr) *result = r;
    std::string out;
    Brennick::tcp_send_queue& queue = session->output.active_queue();
    for (size_t i = 0; i < queue.size(); ++i) {
      out.append(reinterpret_cast<const char*>(queue.at(i)->data), static_cast<size_t>(queue.at(i)->len));
    }
    session->output.clear();
    return out;
  }

  std::unique_ptr<RTSPSession> session;

 private:
  int fds_[2] = {-1, -1};
};

std::string request(const std::string& method, const std::string& url, const std::string& headers) {
  return method + " " + url + " RTSP/1.0\r\n" + headers + "\r\n";
}

const char* const kSdp =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=Test Stream\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==\r\n"
    "a=control:streamid=0\r\n"
    "m=audio 0 RTP/AVP 8\r\n"
    "a=control:streamid=1\r\n";

std::string announce(const std::string& url, int cseq) {
  const std::string body = kSdp;
  return request("ANNOUNCE", url,
                 "CSeq: " + std::to_string(cseq) + "\r\nContent-Type: application/sdp\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n") +
         body;
}

}  // namespace

TEST(RtspSession, RepliesWithoutStream) {
  struct row {
    std::string bytes;
    std::string reply;  // exact reply text; empty: no reply
  };
  const std::string base = "RTSP/1.0 ";
  const std::vector<row> rows = {
      {request("OPTIONS", "rtsp://h/live/s", "CSeq: 1\r\n"),
       base + "200 OK\r\nServer: Corvane\r\nCSeq: 1\r\nPublic: "
              "OPTIONS,ANNOUNCE,DESCRIBE,SETUP,RECORD,PLAY,PAUSE,SCALE,GET_PARAMETER,TEARDOWN\r\n\r\n"},
      {request("SET_PARAMETER", "rtsp://h/live/s", "CSeq: 2\r\n"),
       base + "451 Invalid Parameter\r\nServer: Corvane\r\nCSeq: 2\r\n\r\n"},
      {request("TEARDOWN", "rtsp://h/live/s", "CSeq:3\r\n"), base + "200 OK\r\nServer: Corvane\r\nCSeq: 3\r\n\r\n"},
      {request("GET_PARAMETER", "rtsp://h/live/s", ""), base + "200 OK\r\nServer: Corvane\r\n\r\n"},
      {request("PAUSE", "rtsp://h/live/s", "CSeq: 4\r\n"), base + "200 OK\r\nServer: Corvane\r\nCSeq: 4\r\n\r\n"},
      {request("RECORD", "rtsp://h/live/s", "CSeq: 5\r\n"), base + "200 OK\r\nServer: Corvane\r\nCSeq: 5\r\n\r\n"},
      {request("PLAY", "rtsp://h/live/s", "CSeq: 6\r\n"), base + "200 OK\r\nServer: Corvane\r\nCSeq: 6\r\n\r\n"},
      {request("SETUP", "rtsp://h/live/s/streamid=0", "CSeq: 7\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n"),
       base + "404 Not Found\r\nServer: Corvane\r\nCSeq: 7\r\n\r\n"},
      {request("SETUP", "rtsp://h/live/s/streamid=0", "CSeq: 8\r\n"),
       base + "400 Bad Request\r\nServer: Corvane\r\nCSeq: 8\r\n\r\n"},
      {request("DESCRIBE", "rtsp://h/live/nobody", "CSeq: 9\r\n"),
       base + "404 Not Found\r\nServer: Corvane\r\nCSeq: 9\r\n\r\n"},
      {request("FLY", "rtsp://h/live/s", "CSeq: 10\r\n"), ""},
  };
  for (const row& r : rows) {
    session_fixture f;
    int result = -1;
    EXPECT_EQ(f.feed(r.bytes, &result), r.reply) << r.bytes;
    EXPECT_EQ(result, 0);
  }
}

TEST(RtspSession, PipelinedRequestsAreAllAnswered) {
  session_fixture f;
  const std::string reply =
      f.feed(request("OPTIONS", "*", "CSeq: 1\r\n") + request("GET_PARAMETER", "*", "CSeq: 2\r\n") + "OPT");
  EXPECT_NE(reply.find("CSeq: 1\r\n"), std::string::npos);
  EXPECT_NE(reply.find("CSeq: 2\r\n"), std::string::npos);
  EXPECT_NE(f.feed("IONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n").find("CSeq: 3\r\n"), std::string::npos);
}

TEST(RtspSession, UnparsableBytesCloseTheConnection) {
  const std::vector<std::string> inputs = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "OPTIONS * RTSP/1.0\r\nbroken header\r\n\r\n",
      std::string("$\x00\x06\x01", 4),  // 1537-byte frame
      "OPTIONS * RTSP/1.0\r\nContent-Length: -5\r\n\r\n",
  };
  for (const std::string& bytes : inputs) {
    session_fixture f;
    int result = 0;
    f.feed(bytes, &result);
    EXPECT_EQ(result, 110) << bytes;
  }
  session_fixture f;
  int result = 0;
  f.feed(std::string(g_rtsp_config.rtspmaxheader + 1, 'x'), &result);
  EXPECT_EQ(result, 110);
}

TEST(RtspSession, LogNames) {
  session_fixture f;
  EXPECT_EQ(f.session->describe().rfind("rtsp-player(obj: ", 0), 0u);
  f.session->is_publisher = true;
  EXPECT_EQ(f.session->describe().rfind("rtsp-publisher(obj: ", 0), 0u);
  EXPECT_NE(f.session->describe().find(", sock: "), std::string::npos);
  RTSPSession internal(StreamUrl("rtmp://example.org/live/cam"));
  EXPECT_TRUE(internal.is_publisher);
  EXPECT_EQ(internal.sdp_host, "example.org");
  EXPECT_EQ(internal.get_url(), "rtsp://example.org/live/cam");
  EXPECT_EQ(internal.describe().rfind("rtmp-rtsp(obj: ", 0), 0u);
  EXPECT_TRUE(internal.session_id.empty());
}

TEST(RtspManager, DumpOfIdleServerAndDisabledService) {
  RTSPManager manager;
  EXPECT_EQ(manager.dump(),
            "------------------------------------ rtsp-manager ------------------------------------\r\n"
            "the rtsp socket count is : 0\r\n"
            "the application count: 0\r\n"
            "\r\n");
  const bool enabled = g_rtsp_config.enable;
  g_rtsp_config.enable = false;
  EXPECT_EQ(manager.start(), L"");
  EXPECT_EQ(manager.stop(), L"");
  g_rtsp_config.enable = true;
  const bool ssl = g_rtsp_config.ssl;
  g_rtsp_config.ssl = true;
  EXPECT_EQ(manager.server().start_server("127.0.0.1", 0, 1), L"the rtsps server must config key & cert.");
  g_rtsp_config.ssl = ssl;
  g_rtsp_config.enable = enabled;
}

namespace {

// Registry tests publish without the RTMP side.
class registry_fixture {
 public:
  registry_fixture() : hasrtmp_(g_rtsp_config.hasrtmp) { g_rtsp_config.hasrtmp = false; }
  ~registry_fixture() { g_rtsp_config.hasrtmp = hasrtmp_; }

 private:
  bool hasrtmp_;
};

bool has_line(const std::string& text, const std::string& line) {
  return text.find(line + "\r\n") != std::string::npos;
}

}  // namespace

TEST(RtspManager, RegistryKeysAndPublisherTurns) {
  registry_fixture guard;
  RTSPManager& manager = RTSPManager::instance();
  const size_t before = manager.application_count();
  session_fixture first, second, player;
  for (const char* bad : {"rtsp://h/a/b/c", "rtsp://h", "rtsp://h/live/", "http://h/live/x"}) {
    EXPECT_FALSE(manager.add_publisher(bad, first.session.get())) << bad;
  }
  first.session->is_publisher = true;
  second.session->is_publisher = true;
  first.session->url = "rtsp://h/rec/turns";
  ASSERT_TRUE(manager.add_publisher(first.session->url, first.session.get()));
  EXPECT_EQ(first.session->application != nullptr, true);
  EXPECT_TRUE(manager.has_publisher("rtsp://other:554/live/turns?x=1"));
  EXPECT_TRUE(has_line(manager.dump(), "  url: live/turns"));
  EXPECT_FALSE(manager.add_publisher("rtsp://h/live/turns", second.session.get()));

  ASSERT_TRUE(manager.add_player("rtsp://h/live/turns", player.session.get()));
  player.session->url = "rtsp://h/live/turns";
  EXPECT_EQ(player.session->player_count(), 1);
  EXPECT_EQ(first.session->player_count(), 1);

  // The publisher leaves: the application stays for its player, and the key
  // can be published again.
  EXPECT_FALSE(manager.remove_publisher("rtsp://h/live/turns", second.session.get()));
  EXPECT_TRUE(manager.remove_publisher(first.session->url, first.session.get()));
  first.session->url.clear();
  EXPECT_EQ(manager.application_count(), before + 1);
  EXPECT_FALSE(manager.has_publisher("rtsp://h/live/turns"));
  second.session->url = "rtsp://h/live/turns";
  EXPECT_TRUE(manager.add_publisher(second.session->url, second.session.get()));
  EXPECT_TRUE(manager.remove_publisher(second.session->url, second.session.get()));
  second.session->url.clear();
  // The last player leaving deletes the application.
  EXPECT_TRUE(manager.remove_player("rtsp://h/live/turns", player.session.get()));
  player.session->url.clear();
  EXPECT_FALSE(manager.remove_player("rtsp://h/live/turns", player.session.get()));
  EXPECT_EQ(manager.application_count(), before);
}

TEST(RtspSession, PublishAndPlayRequests) {
  registry_fixture guard;
  session_fixture publisher, player, other;
  const std::string url = "rtsp://127.0.0.1:554/live/flow";
  EXPECT_EQ(publisher.feed(announce(url, 1)).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(publisher.session->get_url(), "rtsp://127.0.0.1/live/flow");
  EXPECT_EQ(other.feed(announce("rtsp://127.0.0.1/live/flow", 1)).rfind("RTSP/1.0 403 Forbidden\r\n", 0), 0u);
  // A connection that announced does not play.
  EXPECT_EQ(other.feed(request("DESCRIBE", url, "CSeq: 2\r\n")).rfind("RTSP/1.0 403 Forbidden\r\n", 0), 0u);

  std::string reply = publisher.feed(
      request("SETUP", url + "/streamid=0", "CSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n"));
  EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << reply;
  EXPECT_TRUE(has_line(reply, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record")) << reply;
  EXPECT_TRUE(has_line(reply, "Session: " + publisher.session->session_id)) << reply;
  publisher.feed(request("SETUP", url + "/streamid=1", "CSeq: 3\r\nTransport: RTP/AVP/TCP;interleaved=2-3\r\n"));
  EXPECT_TRUE(publisher.session->media_started);
  EXPECT_EQ(publisher.feed(request("RECORD", url, "CSeq: 4\r\n")).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);

  reply = player.feed(request("DESCRIBE", "rtsp://127.0.0.1/live/flow?token=a%20b", "CSeq: 1\r\n"));
  EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << reply;
  EXPECT_TRUE(has_line(reply, "Content-Type: application/sdp")) << reply;
  const size_t body = reply.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_TRUE(has_line(reply, "Content-Length: " + std::to_string(reply.size() - body - 4))) << reply;
  EXPECT_NE(reply.find("s=Corvane Stream\r\n"), std::string::npos) << reply;
  // A player stays with its stream.
  EXPECT_EQ(player.feed(request("DESCRIBE", "rtsp://127.0.0.1/live/elsewhere", "CSeq: 2\r\n"))
                .rfind("RTSP/1.0 403 Forbidden\r\n", 0),
            0u);

  reply = player.feed(request("SETUP", url + "/streamid=0", "CSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n"));
  EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Transport: RTP/AVP;unicast;client_port=5000-5001;server_port="), std::string::npos) << reply;
  reply = player.feed(request("SETUP", url + "/streamid=1", "CSeq: 4\r\nTransport: RAW/RAW/UDP;unicast\r\n"));
  EXPECT_EQ(reply.rfind("RTSP/1.0 400 ", 0), 0u) << reply;
  reply = player.feed(request("PLAY", url, "CSeq: 5\r\n"));
  EXPECT_TRUE(has_line(reply, "RTP-Info: url=" + url + "/streamid=0, url=" + url + "/streamid=1")) << reply;

  // A player that announces is refused and stays a player.
  EXPECT_EQ(player.feed(announce(url, 6)).rfind("RTSP/1.0 403 Forbidden\r\n", 0), 0u);
  EXPECT_FALSE(player.session->is_publisher);
}

namespace {

// A session without socket: no swap:in thread is started for it as
// publisher, and what is queued on it stays in its send queue.
struct quiet_session {
  quiet_session() : session(std::make_unique<RTSPSession>(-1, nullptr)) {}
  ~quiet_session() { session->close(); }
  std::string feed(const std::string& bytes) {
    session->input.write(bytes.data(), static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(session->handleData(), 0);
    return take();
  }
  std::string take() {
    std::string out;
    Brennick::tcp_send_queue& queue = session->output.active_queue();
    for (size_t i = 0; i < queue.size(); ++i) {
      out.append(reinterpret_cast<const char*>(queue.at(i)->data), static_cast<size_t>(queue.at(i)->len));
    }
    session->output.clear();
    return out;
  }
  std::unique_ptr<RTSPSession> session;
};

std::string rtp_frame(uint8_t channel, uint8_t payload_type, uint16_t seq, const std::string& payload) {
  std::string packet = {char(0x80), char(payload_type), char(seq >> 8), char(seq & 0xFF), 0, 0, 0, 9, 1, 2, 3, 4};
  packet += payload;
  std::string frame = {'$', char(channel), char(packet.size() >> 8), char(packet.size() & 0xFF)};
  return frame + packet;
}

}  // namespace

// The records that SETUP builds must be read by the relay as the transport
// the player asked for: an interleaved player gets the publisher's frames on
// its connection, a UDP player gets the packets at its client port.
TEST(RtspSession, PlayersGetThePublishersMediaOverTheTransportTheySetUp) {
  registry_fixture guard;
  quiet_session publisher, tcp_player, udp_player;
  const std::string url = "rtsp://127.0.0.1/live/transports";
  ASSERT_EQ(publisher.feed(announce(url, 1)).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
  publisher.feed(request("SETUP", url + "/streamid=0", "CSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n"));
  publisher.feed(request("SETUP", url + "/streamid=1", "CSeq: 3\r\nTransport: RTP/AVP/TCP;interleaved=2-3\r\n"));
  publisher.feed(request("RECORD", url, "CSeq: 4\r\n"));
  RTSPApplication* app = publisher.session->application;
  ASSERT_NE(app, nullptr);

  tcp_player.feed(request("DESCRIBE", url, "CSeq: 1\r\n"));
  tcp_player.feed(request("SETUP", url + "/streamid=0", "CSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n"));
  tcp_player.feed(request("SETUP", url + "/streamid=1", "CSeq: 3\r\nTransport: RTP/AVP/TCP;interleaved=2-3\r\n"));
  EXPECT_EQ(tcp_player.feed(request("PLAY", url, "CSeq: 4\r\n")).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);

  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  socklen_t length = sizeof(local);
  getsockname(udp, reinterpret_cast<sockaddr*>(&local), &length);
  const int client_port = ntohs(local.sin_port);
  // The UDP destination's host is the one the RTSP connection came from.
  sockaddr_in connection = local;
  connection.sin_port = htons(1);
  std::memcpy(&udp_player.session->peer, &connection, sizeof(connection));
  udp_player.feed(request("DESCRIBE", url, "CSeq: 1\r\n"));
  udp_player.feed(request("SETUP", url + "/streamid=0",
                          "CSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(client_port) + "-" +
                              std::to_string(client_port + 1) + "\r\n"));
  udp_player.feed(request("PLAY", url, "CSeq: 3\r\n"));

  const std::string video = rtp_frame(0, 96, 7, "video bytes");
  const std::string audio = rtp_frame(2, 8, 8, "audio bytes");
  publisher.feed(video + audio);
  ASSERT_EQ(publisher.session->decoder.frame_count(), 2u);
  EXPECT_TRUE(app->drain_tcp());
  EXPECT_TRUE(app->drain_tcp());

  // Byte for byte but the SSRC, which is the track's.
  const std::string got = tcp_player.take();
  ASSERT_EQ(got.size(), video.size() + audio.size());
  EXPECT_EQ(got.substr(0, 12), video.substr(0, 12));
  EXPECT_EQ(got.substr(16, video.size() - 16), video.substr(16));
  EXPECT_EQ(got.substr(video.size(), 12), audio.substr(0, 12));
  EXPECT_EQ(got.substr(video.size() + 16), audio.substr(16));
  const uint32_t ssrc = app->video_ssrc();
  const std::string track_ssrc = {char(ssrc >> 24), char(ssrc >> 16), char(ssrc >> 8), char(ssrc)};
  EXPECT_EQ(got.substr(12, 4), track_ssrc);

  pollfd ready{udp, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 2000), 1);
  char datagram[2048];
  const ssize_t n = recv(udp, datagram, sizeof(datagram), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(video.size() - 4));
  EXPECT_EQ(std::string(datagram + 12, size_t(n) - 12), video.substr(16));
  // The UDP player set up video only: no audio for it.
  EXPECT_EQ(poll(&ready, 1, 100), 0);
  ::close(udp);
}

// A publisher that set up UDP has its media drained from the port pair only:
// interleaved frames it sends on the connection anyway have no reader and
// must not pile up for the life of the connection.
TEST(RtspSession, UdpPublisherInterleavedFramesAreNotKept) {
  registry_fixture guard;
  quiet_session publisher;
  const std::string url = "rtsp://127.0.0.1/live/udpframes";
  ASSERT_EQ(publisher.feed(announce(url, 1)).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
  ASSERT_EQ(publisher.feed(request("SETUP", url + "/streamid=0",
                                   "CSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=6000-6001;mode=record\r\n"))
                .rfind("RTSP/1.0 200 OK\r\n", 0),
            0u);
  ASSERT_NE(publisher.session->application, nullptr);
  ASSERT_EQ(publisher.session->application->publisher_transport(), 1);
  publisher.feed(rtp_frame(0, 96, 1, "video bytes") + rtp_frame(2, 8, 2, "audio bytes"));
  EXPECT_EQ(publisher.session->decoder.frame_count(), 0u);
}

// Streams published over RTMP are offered to RTSP players only through the
// hub factory that the RTSP service installs when it starts.
TEST(RtspManager, StartOffersRtmpStreamsToRtspPlayers) {
  const hub_output_factories saved = hub_outputs();
  hub_output_factories cleared = saved;
  cleared.new_rtsp_bridge = nullptr;
  set_hub_output_factories(cleared);
  const uint16_t port = g_rtsp_config.port;
  const std::string ip = g_rtsp_config.ip;
  const bool enabled = g_rtsp_config.enable;
  g_rtsp_config.enable = true;
  g_rtsp_config.ip = "127.0.0.1";
  g_rtsp_config.port = 0;
  {
    RTSPManager manager;
    EXPECT_EQ(manager.start(), L"");
    EXPECT_TRUE(static_cast<bool>(hub_outputs().new_rtsp_bridge));
    EXPECT_TRUE(static_cast<bool>(hub_outputs().new_swap_fwd));
    manager.stop();
  }
  g_rtsp_config.port = port;
  g_rtsp_config.ip = ip;
  g_rtsp_config.enable = enabled;
  set_hub_output_factories(saved);
}
