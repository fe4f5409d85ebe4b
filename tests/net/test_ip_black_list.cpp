// "ipblack.xml": which peers the TCP lists refuse.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "foundation/config.h"
#include "net/address.h"
#include "net/ip_black_list.h"

namespace {

sockaddr_storage peer(const char* text, uint16_t port) {
  sockaddr_storage out{};
  if (std::strchr(text, ':')) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &in6->sin6_addr);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    inet_pton(AF_INET, text, &in4->sin_addr);
  }
  return out;
}

class IpBlackListTest : public ::testing::Test {
 protected:
  // ResetConfig runs before each test because one test flips g_sock_config.ipv6; the directory
  // name carries the process id so separate test processes running at once do not write each
  // other's ipblack.xml.
  void SetUp() override {
    ResetConfig();
    dir_ = std::filesystem::temp_directory_path() / ("velmora-black-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  // Loading a path that does not exist leaves the lists empty, as NoFileListsNobody checks, so
  // entries loaded by one test never reach the next.
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    Brennick::LoadIpBlackFrom(L"/nonexistent/ipblack.xml");
    ResetConfig();
  }
  void load(const std::string& xml) {
    auto path = dir_ / "ipblack.xml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loader reads it.
    std::ofstream(path) << xml;
    Brennick::LoadIpBlackFrom(path.wstring());
  }
  std::filesystem::path dir_;
};

TEST_F(IpBlackListTest, NoFileListsNobody) {
  Brennick::LoadIpBlackFrom((dir_ / "absent.xml").wstring());
  EXPECT_FALSE(Brennick::is_listed_tcp_peer(peer("10.1.2.3", 80)));
  EXPECT_TRUE(Brennick::ip_black_list().tcp_ipv4.empty());
}

TEST_F(IpBlackListTest, TcpEntriesRefuseEveryPortUdpEntriesNobody) {
  load("<ipblack><udp><ipv4><ip>10.9.9.9</ip></ipv4></udp>"
       "<tcp><ipv4><ip>10.1.2.3</ip><ip>10.1.2.3</ip><ip>no-such-host.invalid</ip><ip>10.1.2.4</ip></ipv4>"
       "<ipv6><ip>2001:db8::7</ip></ipv6></tcp></ipblack>");
  auto& lists = Brennick::ip_black_list();
  EXPECT_EQ(lists.tcp_ipv4.size(), 2u);  // duplicate stored once, unresolvable skipped
  EXPECT_EQ(lists.udp_ipv4.size(), 1u);
  struct Case {
    const char* address;
    uint16_t port;
    bool listed;
  } cases[] = {
      {"10.1.2.3", 1, true},        {"10.1.2.3", 65000, true},     {"10.1.2.4", 80, true},
      {"10.1.2.33", 80, false},     {"10.9.9.9", 80, false},       {"2001:db8::7", 443, true},
      {"2001:db8::8", 443, false},  {"::ffff:10.1.2.3", 80, true},  // IPv4 peer on an IPv6 listener
  };
  for (auto& c : cases) EXPECT_EQ(Brennick::is_listed_tcp_peer(peer(c.address, c.port)), c.listed) << c.address;
}

TEST_F(IpBlackListTest, UdpEntriesRefuseDatagramSendersOnly) {
  load("<ipblack><udp><ipv4><ip>10.9.9.9</ip></ipv4><ipv6><ip>2001:db8::9</ip></ipv6></udp>"
       "<tcp><ipv4><ip>10.1.2.3</ip></ipv4></tcp></ipblack>");
  struct Case {
    const char* address;
    bool listed;
  } cases[] = {
      {"10.9.9.9", true}, {"::ffff:10.9.9.9", true}, {"2001:db8::9", true},
      {"10.1.2.3", false}, {"10.9.9.8", false},      {"2001:db8::8", false},
  };
  // Only the UDP sets count here, and an IPv4 entry also matches the same sender seen as
  // ::ffff:10.9.9.9.
  for (auto& c : cases) EXPECT_EQ(Brennick::is_listed_udp_peer(peer(c.address, 5000)), c.listed) << c.address;
  sockaddr_storage other{};
  // A family that is neither AF_INET nor AF_INET6 is never listed.
  other.ss_family = AF_UNIX;
  EXPECT_FALSE(Brennick::is_listed_udp_peer(other));
}

TEST_F(IpBlackListTest, ListChoosesTheSetNotTheAddressFamily) {
  // An IPv4 address under "ipv6" lands in the IPv6 set and so never matches.
  load("<ipblack><tcp><ipv6><ip>10.1.2.3</ip></ipv6></tcp></ipblack>");
  EXPECT_FALSE(Brennick::is_listed_tcp_peer(peer("10.1.2.3", 80)));
  EXPECT_EQ(Brennick::ip_black_list().tcp_ipv6.size(), 1u);
}

TEST_F(IpBlackListTest, Ipv4EntriesStillWorkWithIpv6Sockets) {
  // Puts the sockets into IPv6 mode; TearDown's ResetConfig undoes it.
  g_sock_config.ipv6 = true;
  load("<ipblack><tcp><ipv4><ip>127.0.0.9</ip></ipv4></tcp></ipblack>");
  EXPECT_TRUE(Brennick::is_listed_tcp_peer(peer("127.0.0.9", 5)));
  EXPECT_TRUE(Brennick::is_listed_tcp_peer(peer("::ffff:127.0.0.9", 5)));
}

TEST_F(IpBlackListTest, EmptyEntryIsTheAnyAddressAndMatchesNoPeer) {
  load("<ipblack><tcp><ipv4><ip></ip></ipv4></tcp></ipblack>");
  EXPECT_EQ(Brennick::ip_black_list().tcp_ipv4.size(), 1u);
  EXPECT_FALSE(Brennick::is_listed_tcp_peer(peer("127.0.0.1", 5)));
}

TEST_F(IpBlackListTest, InstalledCheckGuardsTheAcceptPath) {
  // Installed before the load, yet it sees the loaded entry, so the check reads the lists current
  // at call time. The last line clears it so later tests run without it.
  Brennick::install_ip_black_list();
  load("<ipblack><tcp><ipv4><ip>127.0.0.1</ip></ipv4></tcp></ipblack>");
  EXPECT_TRUE(Brennick::is_black_listed(peer("127.0.0.1", 4000)));
  EXPECT_FALSE(Brennick::is_black_listed(peer("127.0.0.2", 4000)));
  Brennick::set_black_list_check(nullptr);
}

}  // namespace

// The verdicts a UDP socket keeps per sender: one per address whatever the
// port, kept while the lists stay as loaded (a change that bypasses the
// loader is not seen), judged again after every load.
TEST_F(IpBlackListTest, UdpVerdictsAreKeptPerAddressUntilTheNextLoad) {
  load("<ipblack><udp><ipv4><ip>10.9.9.9</ip></ipv4></udp></ipblack>");
  Brennick::udp_peer_verdicts verdicts;
  EXPECT_TRUE(verdicts.listed(peer("10.9.9.9", 5000)));
  EXPECT_FALSE(verdicts.listed(peer("10.9.9.8", 5000)));
  {
    Brennick::IpBlackList& lists = Brennick::ip_black_list();
    // Changes the set directly under its lock, bypassing the loader, so the cache keeps its old
    // verdicts.
    CAutoLock guard(lists.lock);
    lists.udp_ipv4.clear();
  }
  EXPECT_TRUE(verdicts.listed(peer("10.9.9.9", 6000)));
  EXPECT_TRUE(verdicts.listed(peer("::ffff:10.9.9.9", 7000)));

  load("<ipblack><udp><ipv4><ip>10.9.9.8</ip></ipv4></udp></ipblack>");
  // The load drops the cached verdicts, so both addresses are judged again against the new list.
  EXPECT_FALSE(verdicts.listed(peer("10.9.9.9", 5000)));
  EXPECT_TRUE(verdicts.listed(peer("10.9.9.8", 5000)));
}
