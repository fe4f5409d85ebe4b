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

#include "foundation/clock.h"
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

// The Session header value a session sends: its id and time-out.
std::string session_value(const RTSPSession& session) {
  return session.session_id + ";timeout=" + std::to_string(g_rtsp_config.maxidle);
}

}  // namespace

TEST(RtspSession, RepliesWithoutStream) {
  const std::string kSessionValue = "{session}";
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
      // No CSeq, or one that is not a number: the client cannot match a reply.
      {request("GET_PARAMETER", "rtsp://h/live/s", ""), base + "400 Bad Request\r\nServer: Corvane\r\n\r\n"},
      {request("OPTIONS", "*", "CSeq: abc\r\n"), base + "400 Bad Request\r\nServer: Corvane\r\n\r\n"},
      {"OPTIONS * RTSP/2.0\r\nCSeq: 11\r\n\r\n",
       base + "505 RTSP Version Not Supported\r\nServer: Corvane\r\nCSeq: 11\r\n\r\n"},
      {request("PAUSE", "rtsp://h/live/s", "CSeq: 4\r\n"),
       base + "200 OK\r\nServer: Corvane\r\nCSeq: 4\r\nSession: " + kSessionValue + "\r\n\r\n"},
      // RECORD only on a connection that announced.
      {request("RECORD", "rtsp://h/live/s", "CSeq: 5\r\n"),
       base + "455 Method Not Valid in This State\r\nServer: Corvane\r\nCSeq: 5\r\n\r\n"},
      {request("PLAY", "rtsp://h/live/s", "CSeq: 6\r\n"),
       base + "200 OK\r\nServer: Corvane\r\nCSeq: 6\r\nSession: " + kSessionValue + "\r\n\r\n"},
      {request("PLAY", "rtsp://h/live/s", "CSeq: 12\r\nSession: 999\r\n"),
       base + "454 Session Not Found\r\nServer: Corvane\r\nCSeq: 12\r\n\r\n"},
      {request("SETUP", "rtsp://h/live/s/streamid=0", "CSeq: 7\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n"),
       base + "404 Not Found\r\nServer: Corvane\r\nCSeq: 7\r\n\r\n"},
      {request("SETUP", "rtsp://h/live/s/streamid=0", "CSeq: 8\r\n"),
       base + "400 Bad Request\r\nServer: Corvane\r\nCSeq: 8\r\n\r\n"},
      {request("DESCRIBE", "rtsp://h/live/nobody", "CSeq: 9\r\n"),
       base + "404 Not Found\r\nServer: Corvane\r\nCSeq: 9\r\n\r\n"},
      {request("FLY", "rtsp://h/live/s", "CSeq: 10\r\n"),
       base + "501 Not Implemented\r\nServer: Corvane\r\nCSeq: 10\r\nPublic: "
              "OPTIONS,ANNOUNCE,DESCRIBE,SETUP,RECORD,PLAY,PAUSE,SCALE,GET_PARAMETER,TEARDOWN\r\n\r\n"},
  };
  for (const row& r : rows) {
    session_fixture f;
    int result = -1;
    std::string reply = r.reply;
    const size_t at = reply.find("{session}");
    if (at != std::string::npos) reply.replace(at, 9, session_value(*f.session));
    EXPECT_EQ(f.feed(r.bytes, &result), reply) << r.bytes;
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
  // A refused ANNOUNCE does not make the connection a publisher: it may play.
  EXPECT_FALSE(other.session->is_publisher);
  EXPECT_EQ(other.feed(request("DESCRIBE", url, "CSeq: 2\r\n")).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
  // A connection that announced does not play.
  EXPECT_EQ(publisher.feed(request("DESCRIBE", url, "CSeq: 3\r\n")).rfind("RTSP/1.0 403 Forbidden\r\n", 0), 0u);

  std::string reply = publisher.feed(
      request("SETUP", url + "/streamid=0", "CSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n"));
  EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << reply;
  EXPECT_TRUE(has_line(reply, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record")) << reply;
  EXPECT_TRUE(has_line(reply, "Session: " + session_value(*publisher.session))) << reply;
  publisher.feed(request("SETUP", url + "/streamid=1", "CSeq: 3\r\nTransport: RTP/AVP/TCP;interleaved=2-3\r\n"));
  EXPECT_TRUE(publisher.session->media_started);
  EXPECT_EQ(publisher.feed(request("RECORD", url, "CSeq: 4\r\n")).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);

  reply = player.feed(request("DESCRIBE", "rtsp://127.0.0.1/live/flow?token=a%20b", "CSeq: 1\r\n"));
  EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << reply;
  EXPECT_TRUE(has_line(reply, "Content-Type: application/sdp")) << reply;
  // Track controls resolve against the URL the client asked for, query kept.
  EXPECT_TRUE(has_line(reply, "Content-Base: rtsp://127.0.0.1/live/flow?token=a%20b/")) << reply;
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
  struct refused_setup {
    std::string url, transport, status;
  };
  const std::vector<refused_setup> refused = {
      {url + "/streamid=1", "RAW/RAW/UDP;unicast", "461"},
      {url + "/streamid=1", "RTP/AVP;multicast;client_port=5002-5003", "461"},
      {url + "/streamid=1", "RTP/AVP;unicast", "461"},  // no port to send to
      {url + "/streamid=7", "RTP/AVP/TCP;interleaved=4-5", "404"},  // no such track
  };
  for (const refused_setup& item : refused) {
    reply = player.feed(request("SETUP", item.url, "CSeq: 4\r\nTransport: " + item.transport + "\r\n"));
    EXPECT_EQ(reply.rfind("RTSP/1.0 " + item.status + " ", 0), 0u) << item.transport << "\n" << reply;
  }
  reply = player.feed(request("PLAY", url, "CSeq: 5\r\nSession: " + player.session->session_id + "\r\n"));
  EXPECT_TRUE(has_line(reply, "Session: " + session_value(*player.session))) << reply;
  // Per track the player set up: its URL, the first sequence number and the
  // RTP time it starts from.
  EXPECT_NE(reply.find("RTP-Info: url=" + url + "/streamid=0;seq="), std::string::npos) << reply;
  EXPECT_NE(reply.find(";rtptime="), std::string::npos) << reply;
  EXPECT_EQ(reply.find("streamid=1"), std::string::npos) << reply;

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

// The interleaved frames of a send queue's bytes that carry RTP (RTCP has a
// packet type of 200 to 204 where RTP has its marker and payload type).
std::vector<std::string> media_frames(const std::string& bytes) {
  std::vector<std::string> out;
  for (size_t at = 0; at + 4 <= bytes.size();) {
    const size_t length = size_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
    if (bytes[at] != '$' || at + 4 + length > bytes.size()) break;
    const uint8_t type = length >= 2 ? uint8_t(bytes[at + 5]) : 0;
    if (type < 200 || type > 204) out.push_back(bytes.substr(at, 4 + length));
    at += 4 + length;
  }
  return out;
}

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

  // A key frame (IDR slice) without parameter sets in band: each player's
  // video starts with the SDP's parameter sets, numbered just before it.
  const std::string video = rtp_frame(0, 96, 7, "\x65video bytes");
  const std::string audio = rtp_frame(2, 8, 8, "audio bytes");
  publisher.feed(video + audio);
  ASSERT_EQ(publisher.session->decoder.frame_count(), 2u);
  EXPECT_TRUE(app->drain_tcp());
  EXPECT_TRUE(app->drain_tcp());

  // Byte for byte but the SSRC, which is the track's; RTCP sender reports
  // go on the odd channels in between.
  const auto frames = media_frames(tcp_player.take());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0][1], 0);
  EXPECT_EQ(uint8_t(frames[0][4 + 12]) & 0x1F, 24);  // STAP-A
  EXPECT_EQ(uint16_t(uint8_t(frames[0][6]) << 8 | uint8_t(frames[0][7])), 6);
  const std::string& got = frames[1];
  EXPECT_EQ(got.substr(0, 12), video.substr(0, 12));
  EXPECT_EQ(got.substr(16), video.substr(16));
  EXPECT_EQ(frames[2].substr(0, 12), audio.substr(0, 12));
  EXPECT_EQ(frames[2].substr(16), audio.substr(16));
  const uint32_t ssrc = app->video_ssrc();
  const std::string track_ssrc = {char(ssrc >> 24), char(ssrc >> 16), char(ssrc >> 8), char(ssrc)};
  EXPECT_EQ(got.substr(12, 4), track_ssrc);

  pollfd ready{udp, POLLIN, 0};
  char datagram[2048];
  ASSERT_EQ(poll(&ready, 1, 2000), 1);
  ssize_t n = recv(udp, datagram, sizeof(datagram), 0);
  ASSERT_GT(n, 12);
  EXPECT_EQ(uint8_t(datagram[12]) & 0x1F, 24);
  ASSERT_EQ(poll(&ready, 1, 2000), 1);
  n = recv(udp, datagram, sizeof(datagram), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(video.size() - 4));
  EXPECT_EQ(std::string(datagram + 12, size_t(n) - 12), video.substr(16));
  // The UDP player set up video only: no audio for it.
  EXPECT_EQ(poll(&ready, 1, 100), 0);
  ::close(udp);
}

// Players choose their interleaved channels: an audio-only player on 0-1
// gets audio on 0, a player that chose none is told the pair it gets, and
// PAUSE and TEARDOWN stop what a player receives.
TEST(RtspSession, InterleavedChannelsPauseAndTeardown) {
  registry_fixture guard;
  quiet_session publisher, audio_player, plain_player;
  const std::string url = "rtsp://127.0.0.1/live/channels";
  ASSERT_EQ(publisher.feed(announce(url, 1)).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
  // Audio first, as some publishers list it.
  publisher.feed(request("SETUP", url + "/streamid=1", "CSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n"));
  publisher.feed(request("SETUP", url + "/streamid=0", "CSeq: 3\r\nTransport: RTP/AVP/TCP;interleaved=2-3\r\n"));
  publisher.feed(request("RECORD", url, "CSeq: 4\r\n"));
  RTSPApplication* app = publisher.session->application;
  ASSERT_NE(app, nullptr);

  audio_player.feed(request("DESCRIBE", url, "CSeq: 1\r\n"));
  std::string reply = audio_player.feed(
      request("SETUP", url + "/streamid=1", "CSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
  EXPECT_TRUE(has_line(reply, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1")) << reply;
  audio_player.feed(request("PLAY", url, "CSeq: 3\r\n"));

  plain_player.feed(request("DESCRIBE", url, "CSeq: 1\r\n"));
  reply = plain_player.feed(request("SETUP", url + "/streamid=1", "CSeq: 2\r\nTransport: RTP/AVP/TCP;unicast\r\n"));
  EXPECT_TRUE(has_line(reply, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1")) << reply;
  reply = plain_player.feed(request("SETUP", url + "/streamid=0", "CSeq: 3\r\nTransport: RTP/AVP/TCP\r\n"));
  EXPECT_TRUE(has_line(reply, "Transport: RTP/AVP/TCP;interleaved=2-3")) << reply;
  plain_player.feed(request("PLAY", url, "CSeq: 4\r\n"));

  // The publisher's audio comes on its channel 0 and video on 2.
  auto publish = [&](uint16_t seq) {
    publisher.feed(rtp_frame(0, 8, seq, "audio bytes") + rtp_frame(2, 96, uint16_t(seq + 1), "\x65key"));
    while (app->drain_tcp()) {
    }
  };
  publish(10);
  auto audio_frames = media_frames(audio_player.take());
  ASSERT_EQ(audio_frames.size(), 1u);
  EXPECT_EQ(audio_frames[0][1], 0);  // its own channel, not 2
  EXPECT_EQ(uint8_t(audio_frames[0][5]) & 0x7F, 8);
  auto plain_frames = media_frames(plain_player.take());
  ASSERT_EQ(plain_frames.size(), 3u);  // audio, parameter sets, key frame
  EXPECT_EQ(plain_frames[0][1], 0);
  EXPECT_EQ(plain_frames[1][1], 2);
  EXPECT_EQ(plain_frames[2][1], 2);

  // PAUSE stops the flow until PLAY; TEARDOWN ends it.
  EXPECT_EQ(audio_player.feed(request("PAUSE", url, "CSeq: 4\r\n")).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(plain_player.feed(request("TEARDOWN", url, "CSeq: 5\r\n")).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
  publish(20);
  EXPECT_TRUE(media_frames(audio_player.take()).empty());
  EXPECT_TRUE(media_frames(plain_player.take()).empty());
  EXPECT_EQ(app->player_count(), 1u);
  audio_player.feed(request("PLAY", url, "CSeq: 5\r\n"));
  publish(30);
  EXPECT_EQ(media_frames(audio_player.take()).size(), 1u);
}

// A publisher whose audio cannot be carried (MP4A-LATM, listed first) still
// publishes its video, and sets up both tracks as announced.
TEST(RtspSession, UncarriedTrackIsLeftOutOfThePublish) {
  registry_fixture guard;
  quiet_session publisher, player;
  const std::string url = "rtsp://127.0.0.1/live/latm";
  const std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Session streamed with GStreamer\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
      "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 MP4A-LATM/44100/2\r\na=control:stream=0\r\n"
      "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\na=control:stream=1\r\n";
  const std::string announce_text =
      request("ANNOUNCE", url, "CSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: " +
                                   std::to_string(sdp.size()) + "\r\n") + sdp;
  ASSERT_EQ(publisher.feed(announce_text).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
  for (const char* track : {"/stream=0", "/stream=1"}) {
    const std::string reply = publisher.feed(request(
        "SETUP", url + track, "CSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=7000-7001;mode=record\r\n"));
    EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << track << "\n" << reply;
  }
  EXPECT_EQ(publisher.feed(request("SETUP", url + "/stream=5", "CSeq: 3\r\nTransport: RTP/AVP;client_port=7002-7003\r\n"))
                .rfind("RTSP/1.0 404 ", 0),
            0u);
  const std::string described = player.feed(request("DESCRIBE", url, "CSeq: 1\r\n"));
  EXPECT_EQ(described.find("m=audio"), std::string::npos) << described;
  EXPECT_NE(described.find("m=video"), std::string::npos) << described;
  // Players cannot set up what is not carried.
  EXPECT_EQ(player.feed(request("SETUP", url + "/stream=0", "CSeq: 2\r\nTransport: RTP/AVP/TCP\r\n"))
                .rfind("RTSP/1.0 404 ", 0),
            0u);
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

// A request head that trickles in keeps the connection "active", so the head
// itself has a deadline: it runs from its first byte, whatever comes after.
TEST(RtspSession, SlowRequestHeadTimesOut) {
  Brennick::manual_clock clock;
  session_fixture f;
  EXPECT_FALSE(f.session->head_timed_out(10000));
  f.feed("OPT");
  for (int second = 0; second < 9; ++second) {
    clock.advance(1000);
    f.feed("I");  // one byte a second
  }
  EXPECT_FALSE(f.session->head_timed_out(10000));
  clock.advance(1500);
  f.feed("O");
  EXPECT_TRUE(f.session->head_timed_out(10000));
  // A complete request ends the head; a new one starts its own deadline.
  // ("OPTIIIIIIIIIONS" is no method of ours.)
  EXPECT_NE(f.feed("NS * RTSP/1.0\r\nCSeq: 1\r\n\r\nGET_PAR").find("RTSP/1.0 501"), std::string::npos);
  EXPECT_FALSE(f.session->head_timed_out(10000));
  clock.advance(10001);
  EXPECT_TRUE(f.session->head_timed_out(10000));
  f.feed("AMETER * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  EXPECT_FALSE(f.session->head_timed_out(10000));
}
