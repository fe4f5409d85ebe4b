// IM service start and stop: a stop without a start holds nothing back, a
// disabled service starts as a no-op, and a start that fails on the UDP port
// gives the TCP port back and leaves the network reference as it was.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conference/im_manager.h"
#include "conference/im_packet_pool.h"
#include "foundation/config.h"
#include "net/socket_base.h"
#include "support/log_capture.h"

namespace {

struct ims_config_guard {
  ImsConfig saved = g_ims_config;
  ~ims_config_guard() { g_ims_config = saved; }
};

// A bound socket on a free loopback port; its port.
int bind_any(int type, uint16_t* port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

bool tcp_port_free(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

TEST(ImManager, StopWithoutStartAndDisabledServiceHoldNothing) {
  ims_config_guard guard;
  const int references = net_reference_count();
  {
    IMManager manager;
    EXPECT_EQ(manager.stop(), L"");
    EXPECT_EQ(manager.stop(), L"");
    EXPECT_EQ(net_reference_count(), references);
    g_ims_config.enable = false;
    test_support::log_capture log;
    EXPECT_EQ(manager.start(), L"");
    EXPECT_FALSE(manager.running());
    EXPECT_EQ(manager.stop(), L"");
    EXPECT_NE(log.text().find("the ims server disable"), std::string::npos);
  }
  EXPECT_EQ(net_reference_count(), references);
}

TEST(ImManager, UdpPortInUseUndoesTheStart) {
  ims_config_guard guard;
  uint16_t udp_port = 0, tcp_port = 0;
  const int udp_holder = bind_any(SOCK_DGRAM, &udp_port);
  ASSERT_GE(udp_holder, 0);
  const int probe = bind_any(SOCK_STREAM, &tcp_port);
  ASSERT_GE(probe, 0);
  close(probe);
  g_ims_config.enable = true;
  g_ims_config.ip = "127.0.0.1";
  g_ims_config.tcpport = tcp_port;
  g_ims_config.udpport = udp_port;
  const int references = net_reference_count();
  {
    IMManager manager;
    EXPECT_NE(manager.start(), L"");
    EXPECT_FALSE(manager.running());
    EXPECT_FALSE(IMCSSMemory::instance().running());
    EXPECT_TRUE(tcp_port_free(tcp_port)) << "the TCP listener was not stopped again";
    EXPECT_EQ(net_reference_count(), references);
  }
  close(udp_holder);
}

}  // namespace
