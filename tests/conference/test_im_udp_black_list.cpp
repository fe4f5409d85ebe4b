// The IM UDP socket reads nothing from a black-listed sender, and sees the
// list as the loader last left it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "conference/im_server.h"
#include "net/udp_server.h"
#include "support/udp_black_list.h"

namespace {

Brennick::udp_event from_loopback() {
  Brennick::udp_event event;
  auto* address = reinterpret_cast<sockaddr_in*>(&event.peer);
  address->sin_family = AF_INET;
  address->sin_port = htons(40000);
  inet_pton(AF_INET, "127.0.0.1", &address->sin_addr);
  event.length = 0;
  return event;
}

}  // namespace

TEST(IMUdpBlackList, ListedSenderIsDroppedUntilTheListIsReloaded) {
  IMUdpServer server;
  Brennick::udp_event event = from_loopback();
  {
    test_support::udp_black_listed_loopback listed;
    // Dropped before the reader sees it (the reader would refuse it).
    EXPECT_EQ(server.on_recv(&event), 0);
    EXPECT_EQ(server.on_recv(&event), 0);
    EXPECT_EQ(server.dropped_datagrams(), 2u);
  }
  // Reloaded without it: the datagram reaches the frame reader, which
  // refuses a datagram without a frame.
  EXPECT_EQ(server.on_recv(&event), 1005);
}
