// The real services' stops: safe when never started, safe twice, and a
// failed start leaves the ports of the services it rolled back free.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/service_control.h"
#include "foundation/config.h"
#include "net/socket_base.h"
#include "net/tls_context.h"
#include "support/loopback.h"

namespace {

// Returns true when a fresh socket can bind the port on any address. The socket is closed at once,
// so the call only probes.
bool can_bind(uint16_t port, int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Returns a kernel-chosen UDP port after closing its socket. Something else could take the port
// before a service binds it.
uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

struct services : ::testing::Test {
  void SetUp() override {
    ResetConfig();
    net_startup();
    ssl_startup();
    // Every service binds loopback on a port chosen just now, so the tests avoid the default
    // ports. Network and TLS start before the services and are cleaned up in reverse order.
    g_rtmp_config.ip = g_http_config.ip = g_rtsp_config.ip = g_srt_config.ip = g_sip_config.ip = "127.0.0.1";
    g_rtmp_config.port = test_support::free_port();
    g_http_config.port = test_support::free_port();
    g_rtsp_config.port = test_support::free_port();
    g_srt_config.port = free_udp_port();
    g_sip_config.port = free_udp_port();
    // SIP runs over UDP here, so its port is probed with a datagram bind.
    g_sip_config.mode = "udp";
    g_ims_config.ip = "127.0.0.1";
    g_ims_config.tcpport = test_support::free_port();
    g_ims_config.udpport = free_udp_port();
    g_rtc_config.ip = "127.0.0.1";
    g_rtc_config.port = test_support::free_port();
  }
  void TearDown() override {
    ssl_cleanup();
    net_cleanup();
    ResetConfig();
  }
};

// Nothing is started. Each step is stopped twice and then stop_all runs twice, and the test passes
// if none of this fails.
TEST_F(services, StopsOfServicesNeverStartedAreSafeAndRepeatable) {
  ServiceControl control(default_service_table());
  for (auto& step : control.steps()) {
    step.stop();
    step.stop();
  }
  control.stop_all();
  control.stop_all();
}

TEST_F(services, StartThenStopTwiceFreesEveryPort) {
  ServiceControl control(default_service_table());
  ASSERT_EQ(control.start_all(), L"");
  // While the services run, the rtmp and http ports cannot be bound again.
  EXPECT_FALSE(can_bind(g_rtmp_config.port, SOCK_STREAM));
  EXPECT_FALSE(can_bind(g_http_config.port, SOCK_STREAM));
  control.stop_all();
  control.stop_all();
  EXPECT_TRUE(can_bind(g_rtmp_config.port, SOCK_STREAM));
  EXPECT_TRUE(can_bind(g_http_config.port, SOCK_STREAM));
  EXPECT_TRUE(can_bind(g_rtsp_config.port, SOCK_STREAM));
  EXPECT_TRUE(can_bind(g_srt_config.port, SOCK_DGRAM));
  EXPECT_TRUE(can_bind(g_sip_config.port, SOCK_DGRAM));
  // And again: a restart after a stop works.
  ASSERT_EQ(control.start_all(), L"");
  control.stop_all();
}

// One service's port is held by someone else: the start fails there with its
// prefix, everything started before is stopped, the exit path's second stop
// is harmless, and afterwards every port is free again.
TEST_F(services, ATakenPortRollsBackWhatStartedBeforeIt) {
  // Each case gives the step's prefix, the global port that step binds, and the socket type needed
  // to occupy it.
  struct {
    const wchar_t* prefix;
    uint16_t* port;
    int type;
  } cases[] = {
      {L"启动 SRT 失败: ", &g_srt_config.port, SOCK_DGRAM},
      {L"启动 HTTP 失败: ", &g_http_config.port, SOCK_STREAM},
      {L"启动 RTSP 失败: ", &g_rtsp_config.port, SOCK_STREAM},
      {L"启动 SIP 失败: ", &g_sip_config.port, SOCK_DGRAM},
      {L"启动 RTMP 失败: \r\n", &g_rtmp_config.port, SOCK_STREAM},
  };
  for (const auto& c : cases) {
    const int blocker = socket(AF_INET, c.type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The blocker holds the service's loopback port before the start, so that step's bind fails.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(*c.port);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (c.type == SOCK_STREAM) listen(blocker, 1);

    ServiceControl control(default_service_table());
    const std::wstring failure = control.start_all();
    const std::wstring prefix = c.prefix;
    // rfind(prefix, 0) equal to 0 means the failure text starts with the prefix. The larger size
    // shows an error text follows it.
    EXPECT_EQ(failure.rfind(prefix, 0), 0u) << std::string(prefix.begin(), prefix.end());
    EXPECT_GT(failure.size(), prefix.size());
    control.stop_all();
    control.stop_all();
    close(blocker);
    // With the blocker closed, every port is free again, including im's TCP and UDP ports. So the
    // steps that were rolled back released what they had bound.
    for (uint16_t port : {g_rtmp_config.port, g_http_config.port, g_rtsp_config.port, g_ims_config.tcpport})
      EXPECT_TRUE(can_bind(port, SOCK_STREAM)) << port;
    for (uint16_t port : {g_srt_config.port, g_sip_config.port, g_ims_config.udpport})
      EXPECT_TRUE(can_bind(port, SOCK_DGRAM)) << port;
    // The services start cleanly once the port is free.
    EXPECT_EQ(control.start_all(), L"");
    control.stop_all();
  }
}

}  // namespace
