// The idle rule on real loopback connections with the test clock: silent
// connections that never publish or play are closed by the listener's sweep,
// players by their stream's housekeeping; "maxidle" 0 closes nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/clock.h"
#include "rtmp/rtmp_session.h"
#include "net/socket_base.h"
#include "rtmp/rtmp_server.h"
#include "session_test_util.h"
#include "support/loopback.h"

namespace {

using test_support::free_port;

int connect_to(uint16_t port) { return test_support::connect_loopback(port, 0); }

// True when the peer closed within ms (reading and discarding what comes).
bool closed_within(int fd, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buffer[8192];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return true;
  }
  return false;
}

template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class IdleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfig();
    session_test::ensure_hub();
    net_startup();
    port_ = free_port();
    ASSERT_EQ(server_.start_server("127.0.0.1", port_, 2), L"");
  }
  void TearDown() override {
    server_.stop();
    net_cleanup();
    ResetConfig();
  }
  CRtmpServer server_;
  uint16_t port_ = 0;
};

TEST_F(IdleTest, SilentAndStalledConnectionsClosed) {
  Brennick::manual_clock clock;
  int silent = connect_to(port_);
  int stalled = connect_to(port_);
  ASSERT_GE(silent, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(send(stalled, "\x03", 1, 0), 1);  // C0, never C1
  ASSERT_TRUE(eventually([&] { return server_.session_count() == 2; }));
  char s0;
  ASSERT_EQ(recv(stalled, &s0, 1, 0), 1);

  clock.advance(2000);
  server_.check_idle_sessions();
  EXPECT_FALSE(closed_within(silent, 200));  // not yet maxidle (3 s)
  clock.advance(1001);
  server_.check_idle_sessions();
  EXPECT_TRUE(closed_within(silent, 3000));
  EXPECT_TRUE(closed_within(stalled, 3000));
  EXPECT_TRUE(eventually([&] { return server_.session_count() == 0; }));
  ::close(silent);
  ::close(stalled);
}

TEST_F(IdleTest, MaxIdleZeroKeepsConnections) {
  g_rtmp_config.maxidle = 0;
  Brennick::manual_clock clock;
  int fd = connect_to(port_);
  ASSERT_TRUE(eventually([&] { return server_.session_count() == 1; }));
  // Within the admission time-out, which is a limit of its own.
  clock.advance(rtmp_admission_limit_ms() - 1000);
  server_.check_idle_sessions();
  EXPECT_FALSE(closed_within(fd, 300));
  ::close(fd);
}

TEST_F(IdleTest, WaitingPlayerWaitsThenLearnsTheStreamIsNotThere) {
  Brennick::manual_clock clock;
  int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  std::string bytes(1, '\x03');
  bytes += std::string(2 * 1536, '\0');  // simple C1 and C2
  bytes += session_test::chunked(
      20, 0,
      session_test::command("connect", 1, {AMFValue(session_test::connect_object("live", "rtmp://127.0.0.1/live"))}));
  bytes += session_test::chunked(20, 1, session_test::command("play", 0, {AMFValue::null(), AMFValue("idle1")}));
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  const std::string url = "rtmp://127.0.0.1/live/idle1";
  ASSERT_TRUE(eventually([&] { return RTMPManager::instance().find_application(url) != nullptr; }));

  // The listener's sweep leaves players to their stream, and a player
  // waiting for a publisher is not idle.
  clock.advance(3001);
  server_.check_idle_sessions();
  EXPECT_FALSE(closed_within(fd, 200));
  RTMPManager::instance().housekeeping();
  EXPECT_FALSE(closed_within(fd, 200));
  // Past rtmp/playwait it is told so and closed.
  clock.advance(g_rtmp_config.playwait * 1000);
  RTMPManager::instance().housekeeping();
  EXPECT_TRUE(closed_within(fd, 3000));
  EXPECT_TRUE(eventually([&] { return RTMPManager::instance().find_application(url) == nullptr; }));
  ::close(fd);
}

}  // namespace
