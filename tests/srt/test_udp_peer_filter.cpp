// What the UDP services keep out: black-listed peers, and SRT message drop
// requests, which the kernel filter of the SRT socket drops while every
// other datagram passes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/address.h"
#include "net/ip_black_list.h"
#include "srt/udp_peer_filter.h"

namespace {

sockaddr_storage loopback(uint16_t port) {
  sockaddr_storage address{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

TEST(UdpPeerFilter, SrtSocketDropsOnlyDropRequests) {
  std::string step;
  const int fd = open_shielded_srt_socket(loopback(0), false, step);
  ASSERT_GE(fd, 0) << step;
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  // The kernel picked the port when the socket was bound to port 0, so getsockname reads it back
  // to give the sender somewhere to aim.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  struct probe {
    std::string first_bytes;
    bool passes;
  };
  const std::vector<probe> probes = {
      {std::string("\x80\x07\x00\x00", 4), false},  // drop request
      {std::string("\x80\x06\x00\x00", 4), true},   // ACKACK
      {std::string("\x80\x00\x00\x00", 4), true},   // handshake
      {std::string("\x00\x07\x00\x00", 4), true},   // data packet with that sequence
      {std::string("\x80\x07\xFF\xFF", 4), false},  // any subtype
  };
  for (size_t i = 0; i < probes.size(); ++i) {
    std::string datagram = probes[i].first_bytes;
    // Each probe is padded to 32 bytes with its own index, so the last byte of whatever arrives
    // tells which probe it was; probe 3 arrives as 32 bytes ending in 3.
    datagram.resize(32, static_cast<char>(i));
    ASSERT_EQ(sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&bound), length),
              static_cast<ssize_t>(datagram.size()));
  }
  std::vector<int> got;
  // Reads until 300 ms pass with nothing new, so probes that are dropped simply never show up in
  // got.
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 300) <= 0) break;
    char buffer[64];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    ASSERT_EQ(n, 32);
    got.push_back(buffer[31]);
  }
  // The expected indices come from the passes flags in send order; with this table they are 1, 2
  // and 3.
  std::vector<int> expected;
  for (size_t i = 0; i < probes.size(); ++i)
    if (probes[i].passes) expected.push_back(static_cast<int>(i));
  EXPECT_EQ(got, expected);
  close(sender);
  close(fd);
}

TEST(UdpPeerFilter, BlackListedPeers) {
  char path[] = "/tmp/udp_black_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ipblack><tcp><ipv4><ip>127.0.0.9</ip></ipv4></tcp>"
      "<udp><ipv4><ip>127.0.0.7</ip></ipv4><ipv6><ip>::1</ip></ipv6></udp></ipblack>\n";
  ASSERT_EQ(write(file, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
  close(file);
  // The length leaves out the template's terminating zero, and each narrow character is widened
  // one to one.
  Brennick::LoadIpBlackFrom(std::wstring(path, path + sizeof(path) - 1));
  unlink(path);
  // Starts from loopback(5000) and overwrites only the address, so the family and port stay set.
  auto v4 = [](const char* text) {
    sockaddr_storage a = loopback(5000);
    inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(a).sin_addr);
    return a;
  };
  auto v6 = [](const char* text) {
    sockaddr_storage a{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(5000);
    inet_pton(AF_INET6, text, &in6.sin6_addr);
    return a;
  };
  const struct {
    sockaddr_storage address;
    bool listed;
  } cases[] = {
      {v4("127.0.0.7"), true},  {v4("127.0.0.8"), false}, {v4("127.0.0.9"), false},  // TCP list only
      {v6("::ffff:127.0.0.7"), true}, {v6("::1"), true},  {v6("::2"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(udp_peer_black_listed(reinterpret_cast<const sockaddr*>(&c.address)), c.listed)
        << Brennick::sockaddr_to_string(c.address);
  }
  // A null peer is expected to count as not listed.
  EXPECT_FALSE(udp_peer_black_listed(nullptr));
  Brennick::LoadIpBlackFrom(L"/nonexistent/ipblack.xml");
  EXPECT_FALSE(udp_peer_black_listed(reinterpret_cast<const sockaddr*>(&cases[0].address)));
}

}  // namespace
