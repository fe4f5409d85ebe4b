// RTP over TCP: the 2-byte framing over real loopback connections (frames
// coalesced, split, empty, longer than the MTU buffer), the classification
// table, binding by the first STUN frame, and the framed send path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "rtp/rtp_tcp_server.h"
#include "support/loopback.h"

namespace {

using test_support::wait_until;

std::string frame(const std::string& body) {
  return std::string{char(body.size() >> 8), char(body.size() & 0xFF)} + body;
}

// A STUN binding request header whose transaction id spells the user name
// the test binder looks for (the binder here reads no attributes).
std::string stun(const std::string& tag) {
  std::string s = {0x00, 0x01, 0x00, 0x00, char(0x21), char(0x12), char(0xA4), char(0x42)};
  s += tag;
  s.resize(20, 'x');
  return s;
}
std::string rtp(char marker, size_t size = 20) {
  std::string s(size, marker);
  s[0] = char(0x80);
  s[1] = 96;
  return s;
}

struct recorder : rtp_tcp_peer {
  std::mutex lock;
  std::vector<std::string> seen;  // kind letter + bytes
  RTPHandler* handler = nullptr;
  void add(char kind, const uint8_t* b, size_t n) {
    std::lock_guard<std::mutex> guard(lock);
    seen.push_back(kind + std::string(reinterpret_cast<const char*>(b), n));
  }
  void on_tcp_stun(const uint8_t* b, size_t n, const sockaddr*) override { add('s', b, n); }
  void on_tcp_rtp(const uint8_t* b, size_t n) override { add('r', b, n); }
  void on_tcp_rtcp(const uint8_t* b, size_t n) override { add('c', b, n); }
  void on_tcp_dtls(const uint8_t* b, size_t n) override { add('d', b, n); }
  size_t count() {
    std::lock_guard<std::mutex> guard(lock);
    return seen.size();
  }
  std::string at(size_t i) {
    std::lock_guard<std::mutex> guard(lock);
    return i < seen.size() ? seen[i] : std::string();
  }
};

class RtpTcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfig();
    g_sock_config.mtu = 1500;
    server.set_binder([this](const uint8_t* bytes, size_t length, RTPHandler& handler) {
      if (length >= 20 && std::string(reinterpret_cast<const char*>(bytes) + 8, 4) == "good") {
        peer.handler = &handler;
        handler.bind_transport(&peer);
      }
    });
    port = test_support::free_port();
    ASSERT_EQ(server.start_server("127.0.0.1", port, 1), L"");
  }
  void TearDown() override { server.stop(); }

  RTPTcpServer server;
  recorder peer;
  uint16_t port = 0;
};

TEST(RtpTcpFrames, Classification) {
  struct row {
    std::string bytes;
    rtp_tcp_frame_kind kind;
  } rows[] = {
      {stun("good"), rtp_tcp_frame_kind::stun},
      {stun("good").substr(0, 19), rtp_tcp_frame_kind::other},
      {std::string{char(0x80), char(200), 0, 1}, rtp_tcp_frame_kind::rtcp},
      {std::string{char(0x80), char(223), 0, 1}, rtp_tcp_frame_kind::rtcp},
      {rtp('a', 12), rtp_tcp_frame_kind::rtp},
      {rtp('a', 11), rtp_tcp_frame_kind::other},
      {std::string(13, char(0x16)), rtp_tcp_frame_kind::dtls},
      {std::string(12, char(0x16)), rtp_tcp_frame_kind::other},
      {std::string(30, char(0x05)), rtp_tcp_frame_kind::other},
  };
  for (const row& r : rows) {
    EXPECT_EQ(classify_tcp_frame(reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size()), r.kind)
        << r.bytes.size() << " bytes led by " << int(uint8_t(r.bytes[0]));
  }
}

TEST_F(RtpTcpServerTest, FramesReachTheBoundPeerOnlyAfterItsStunRequest) {
  const int fd = test_support::connect_loopback(port);
  ASSERT_GE(fd, 0);
  // Unbound: media is dropped and an unknown user leaves the connection open.
  ASSERT_TRUE(test_support::send_all(fd, frame(rtp('a')) + frame(stun("nope"))));
  // Bound by the known user; then an empty frame, two frames in one segment.
  ASSERT_TRUE(test_support::send_all(fd, frame(stun("good")) + frame("") + frame(rtp('b')) +
                                             frame(std::string(13, char(0x16)))));
  ASSERT_TRUE(wait_until([&] { return peer.count() == 3; }));
  EXPECT_EQ(peer.at(0), 's' + stun("good"));
  EXPECT_EQ(peer.at(1), 'r' + rtp('b'));
  EXPECT_EQ(peer.at(2), 'd' + std::string(13, char(0x16)));

  // A frame split over three writes, longer than the MTU-sized buffer.
  const std::string big = frame(rtp('c', 1600));
  ASSERT_TRUE(test_support::send_all(fd, big.substr(0, 1)));
  usleep(20000);
  ASSERT_TRUE(test_support::send_all(fd, big.substr(1, 700)));
  usleep(20000);
  ASSERT_TRUE(test_support::send_all(fd, big.substr(701)));
  ASSERT_TRUE(wait_until([&] { return peer.count() == 4; }));
  EXPECT_EQ(peer.at(3), 'r' + rtp('c', 1600));
  EXPECT_GE(peer.handler->frame_capacity, 1600);

  // The peer's packets come back framed.
  const std::string out = rtp('d', 30);
  EXPECT_EQ(peer.handler->link()->send(reinterpret_cast<const uint8_t*>(out.data()), out.size()), 0);
  EXPECT_EQ(test_support::read_exactly(fd, 32), frame(out));
  ::close(fd);
}

TEST_F(RtpTcpServerTest, ClosedConnectionStopsThePeersSending) {
  const int fd = test_support::connect_loopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test_support::send_all(fd, frame(stun("good"))));
  ASSERT_TRUE(wait_until([&] { return peer.count() == 1; }));
  std::shared_ptr<rtp_tcp_link> link = peer.handler->link();
  ::close(fd);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::recursive_mutex> guard(link->lock);
    return link->handler == nullptr;
  }));
  const std::string out = rtp('e');
  EXPECT_EQ(link->send(reinterpret_cast<const uint8_t*>(out.data()), out.size()), 107);
}

}  // namespace
