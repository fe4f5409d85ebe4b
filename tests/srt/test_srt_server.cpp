// The SRT listener's idle sleep: with nobody connected the library's
// listener is put away and the thread sleeps on the bound port instead of
// polling; neither a caller nor stop may find it deaf, and the port stays
// taken meanwhile.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <srt/srt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "srt/srt_manager.h"

namespace {

uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool udp_port_free(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return bound;
}

// Polls a condition for up to 20 s: a lost wake-up never comes true.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(SrtServerIdle, SleepingListenerWakesForACallerAndForStop) {
  ResetConfig();
  Brennick::manual_clock clock;
  g_srt_config.enable = true;
  g_srt_config.hasrtmp = false;
  g_srt_config.ip = "127.0.0.1";
  g_srt_config.port = free_udp_port();
  SRTManager& manager = SRTManager::instance();
  ASSERT_EQ(manager.start(), L"");
  CSrtServer& server = manager.server();
  const uint64_t started = server.idle_sleeps();

  // Past the start-up grace, the thread with nothing to serve goes to sleep.
  // The clock keeps moving while we wait: the thread may read it first only
  // after a single step.
  const auto passing = [&](const std::function<bool()>& condition) {
    return eventually([&] {
      clock.advance(100);
      return condition();
    });
  };
  ASSERT_TRUE(passing([&] { return server.idle_sleeps() > started; }));
  EXPECT_FALSE(server.listening());
  EXPECT_TRUE(server.running());
  EXPECT_FALSE(udp_port_free(g_srt_config.port));

  // A caller's handshake must wake it, or the caller is never accepted.
  const SRTSOCKET caller = srt_create_socket();
  ASSERT_NE(caller, SRT_INVALID_SOCK);
  const std::string stream_id = "live/idlewake,m=player";
  srt_setsockflag(caller, SRTO_STREAMID, stream_id.data(), static_cast<int>(stream_id.size()));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(g_srt_config.port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_NE(srt_connect(caller, reinterpret_cast<sockaddr*>(&target), sizeof(target)), SRT_ERROR)
      << srt_getlasterror_str();
  EXPECT_TRUE(eventually([&] { return server.connection_count() == 1; }));
  EXPECT_TRUE(server.listening());

  // Once the caller has gone and the grace has passed, it sleeps again.
  srt_close(caller);
  EXPECT_TRUE(eventually([&] { return server.connection_count() == 0; }));
  const uint64_t sleeps = server.idle_sleeps();
  EXPECT_TRUE(passing([&] { return server.idle_sleeps() > sleeps; }));

  // And a second caller is served as the first was.
  const SRTSOCKET again = srt_create_socket();
  srt_setsockflag(again, SRTO_STREAMID, stream_id.data(), static_cast<int>(stream_id.size()));
  ASSERT_NE(srt_connect(again, reinterpret_cast<sockaddr*>(&target), sizeof(target)), SRT_ERROR)
      << srt_getlasterror_str();
  EXPECT_TRUE(eventually([&] { return server.connection_count() == 1; }));
  srt_close(again);
  EXPECT_TRUE(eventually([&] { return server.connection_count() == 0; }));

  // Stop wakes the sleeping thread (a lost wake-up hangs here).
  EXPECT_TRUE(passing([&] { return !server.listening(); }));
  manager.stop();
  EXPECT_FALSE(server.running());
  EXPECT_TRUE(eventually([] { return udp_port_free(g_srt_config.port); }));
  ResetConfig();
}

}  // namespace
