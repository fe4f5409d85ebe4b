// Address utilities: keys, the local-host gate, host lists, private ranges.
#include "net/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <set>

#include "net/net_config.h"

using namespace Brennick;

namespace {

// Tries IPv4 first and then IPv6; text that parses as neither records a test failure and still
// returns an AF_INET6 address of all zeros, since the storage starts zeroed.
sockaddr_storage literal(const char* text, uint16_t port) {
  sockaddr_storage out{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
  }
  return out;
}

// Installs a local address list for one test and clears it on scope exit, so an early assertion
// return cannot leak the list into later tests.
struct local_list_scope {
  explicit local_list_scope(const std::vector<local_ip>& entries) { set_local_ip_list(entries); }
  ~local_list_scope() { clear_local_ip_list(); }
};

}  // namespace

// The expected keys put the port in bits 48..63 and the IPv4 address in bits 16..47, with bit 0
// set only when the second argument is 0; an AF_UNIX address keeps just that bit.
TEST(AddrKey, Ipv4Layout) {
  EXPECT_EQ(make_addr_key(literal("10.0.0.1", 0), 0), 0x00000A0000010001ull);
  EXPECT_EQ(make_addr_key(literal("10.0.0.1", 80), 1), 0x00500A0000010000ull);
  EXPECT_EQ(make_addr_key(literal("255.255.255.255", 65535), 1), 0xFFFFFFFFFFFF0000ull);
  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  EXPECT_EQ(make_addr_key(unix_family, 0), 1u);
  EXPECT_EQ(make_addr_key(unix_family, 1), 0u);
}

// Several of these addresses hold the same 16-bit groups in different positions, such as
// 2001:db8::1 and 2001:db8::1:0.
TEST(AddrKey, Ipv6KeysDistinguishEveryAddress) {
  // Pairs that a word-wise XOR fold maps onto one key.
  const char* addresses[] = {"2001:db8::1", "2001:db8:0:0:0:1::", "2001:db8::1:0", "::1", "::", "1::", "::ffff:10.0.0.1",
                             "fe80::1", "fe80::1:0:0:0", "2001:db8:1::", "2001:db8::2:0:0"};
  std::set<uint64_t> keys;
  for (const char* a : addresses) {
    const uint64_t key = make_addr_key(literal(a, 5000), 1);
    EXPECT_EQ(key & 3, 2u) << a;  // IPv6 marker, port flag set
    EXPECT_EQ(key >> 48, 5000u) << a;
    EXPECT_EQ(make_addr_key(literal(a, 5000), 1), key) << a;  // stable
    EXPECT_EQ(make_addr_key(literal(a, 0), 0) & 3, 3u) << a;
    keys.insert(key);
  }
  // Every one of the eleven addresses must get its own key.
  EXPECT_EQ(keys.size(), sizeof(addresses) / sizeof(addresses[0]));
  EXPECT_NE(make_addr_key(literal("2001:db8::1", 5000), 1), make_addr_key(literal("2001:db8::1", 5001), 1));
}

// The cases show a trailing port being optional, the whole 127/8 range and ::1 counting as
// loopback, IPv4-mapped IPv6 being matched against the IPv4 entries, and host names not being
// resolved.
TEST(LocalHost, LoopbackAndExactOwnAddresses) {
  local_list_scope scope({{0, "10.0.0.55"}, {0, "192.168.1.20"}, {1, "2001:db8::20"}});
  struct {
    const char* text;
    bool local;
  } cases[] = {
      {"127.0.0.1:5000", true},
      {"127.0.0.2:80", true},
      {"127.1.2.3", true},
      {"::1:443", true},
      {"[::1]:443", true},
      {"::ffff:127.0.0.1:50000", true},
      {"10.0.0.55:80", true},
      {"10.0.0.5:80", false},  // a prefix of an own address is not that address
      {"10.0.0.550:80", false},
      {"::ffff:10.0.0.55:50000", true},
      {"::ffff:10.0.0.5:50000", false},
      {"::ffff:8.8.8.8:50000", false},
      {"2001:db8::20:9000", true},
      {"2001:db8::2:9000", false},
      {"192.168.1.20", true},
      {"8.8.8.8:53", false},
      {"", false},
      {":", false},
      {"localhost:80", false},
      {"[::1", false},
      {"garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_host(c.text), c.local) << c.text;
}

// With the list cleared, only loopback is local, and both lookups return empty addresses instead
// of failing.
TEST(LocalHost, EmptyListKnowsOnlyLoopback) {
  clear_local_ip_list();
  EXPECT_TRUE(is_local_host("127.0.0.1:1"));
  EXPECT_FALSE(is_local_host("10.1.2.3:80"));
  EXPECT_EQ(select_local_ip(""), "");
  EXPECT_EQ(get_local_ip(0).address, "");
}

// The cases show hosts split on ';' or '&', the port after the first host applying to all, an
// empty segment kept as an empty host, 99999 failing while a non-numeric port yields 0, and a
// missing port or a bracket not followed by ':' failing.
TEST(HostList, ParseTargets) {
  struct {
    const char* target;
    bool ok;
    std::vector<std::string> hosts;
    uint16_t port;
  } cases[] = {
      {"10.0.0.5:1935;10.0.0.6&10.0.0.7", true, {"10.0.0.5", "10.0.0.6", "10.0.0.7"}, 1935},
      {"example.org:80", true, {"example.org"}, 80},
      {"a:1;&b", true, {"a", "", "b"}, 1},
      {"a:99999", false, {}, 0},
      {"a:65535", true, {"a"}, 65535},
      {"a:x", true, {"a"}, 0},
      {"[::1]:8080;10.0.0.1", true, {"::1", "10.0.0.1"}, 8080},
      {"nohost", false, {}, 0},
      {"", false, {}, 0},
      {"[::1]8080", false, {}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> hosts;
    uint16_t port = 0;
    EXPECT_EQ(parse_host_list(c.target, hosts, port), c.ok) << c.target;
    // A failed parse leaves no hosts or port worth checking.
    if (!c.ok) continue;
    EXPECT_EQ(hosts, c.hosts) << c.target;
    EXPECT_EQ(port, c.port) << c.target;
  }
}

TEST(PrivateIpv4, Ranges) {
  struct {
    const char* text;
    bool is_private;
  } cases[] = {{"172.15.0.1", false}, {"172.16.0.1", true},   {"172.31.255.255", true}, {"172.32.0.1", false},
               {"127.0.0.1", true},   {"127.0.0.2", false},   {"10.255.0.1", true},     {"0.1.2.3", true},
               {"192.168.0.1", true}, {"192.169.0.1", false}, {"8.8.8.8", false},       {"", true},
               {"no-such-host.invalid", true}};
  for (const auto& c : cases) EXPECT_EQ(is_private_ipv4(c.text), c.is_private) << c.text;
}

// A prefix picks the first matching entry, while no match or an empty prefix falls back to the
// first entry; out-of-range indexes give empty addresses.
TEST(LocalList, SelectionAndTexts) {
  local_list_scope scope({{0, "203.0.113.9"}, {1, "2001:db8::9"}, {0, "10.0.0.9"}});
  EXPECT_EQ(select_local_ip("10.0"), "10.0.0.9");
  EXPECT_EQ(select_local_ip(""), "203.0.113.9");
  EXPECT_EQ(select_local_ip("nothing"), "203.0.113.9");
  EXPECT_EQ(get_local_ip(1).address, "2001:db8::9");
  EXPECT_EQ(get_local_ip(1).ipv6, 1);
  EXPECT_EQ(get_local_ip(-1).address, "");
  EXPECT_EQ(get_local_ip(3).address, "");
  EXPECT_EQ(get_local_ips_text(), "203.0.113.9;2001:db8::9;10.0.0.9");
  std::deque<std::string> addresses{"10.0.0.9"};
  append_local_ips(addresses);
  EXPECT_EQ(addresses, (std::deque<std::string>{"10.0.0.9", "203.0.113.9", "2001:db8::9"}));
  auto table = local_ip_table();
  ASSERT_EQ(table.size(), 8u);
  EXPECT_EQ(table[0], std::string(84, '-'));
  EXPECT_EQ(table[1], "                All IP list - current ip count is : 3");
  EXPECT_EQ(table[4], "    1                        203.0.113.9" + std::string(36 - 11, ' '));
}

TEST(LocalList, BuiltFromInterfacesWithoutLoopback) {
  ASSERT_TRUE(build_local_ip_list());
  for (const local_ip& entry : local_ip_list()) {
    EXPECT_NE(entry.address, "127.0.0.1");
    EXPECT_EQ(entry.ipv6, 0);  // IPv4 mode
  }
  clear_local_ip_list();
}

// A null or empty host gives the wildcard address of the configured family, and a literal of the
// other family is refused.
TEST(Resolve, AnyAddressAndLiterals) {
  sockaddr_storage a;
  ASSERT_TRUE(resolve_address(nullptr, 81, &a));
  EXPECT_EQ(sockaddr_to_string(a), "0.0.0.0:81");
  ASSERT_TRUE(resolve_address("127.0.0.1", 82, &a));
  EXPECT_EQ(sockaddr_to_string(a), "127.0.0.1:82");
  EXPECT_FALSE(resolve_address("::1", 82, &a));  // IPv4 mode
  net_config_values v6;
  v6.ipv6 = true;
  set_net_config_override(&v6);
  ASSERT_TRUE(resolve_address("", 83, &a));
  // No brackets are written, so the "::" wildcard and ":83" run together.
  EXPECT_EQ(sockaddr_to_string(a), ":::83");
  ASSERT_TRUE(resolve_address("::1", 84, &a));
  EXPECT_EQ(sockaddr_to_string(a), "::1:84");
  EXPECT_FALSE(resolve_address("127.0.0.1", 84, &a));
  // Resetting the override to nullptr restores the default IPv4 configuration for later tests.
  set_net_config_override(nullptr);
  EXPECT_EQ(sockaddr_to_string(literal("::ffff:10.0.0.2", 50000)), "::ffff:10.0.0.2:50000");
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_EQ(sockaddr_to_string(other), "");
  EXPECT_EQ(make_host_port("h", 5), "h:5");
}

TEST(BlackList, FamiliesAndHook) {
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_TRUE(is_black_listed(other));
  EXPECT_FALSE(is_black_listed(literal("127.0.0.1", 1234)));
  set_black_list_check([](const sockaddr_storage& a) {
    return make_addr_key(a, 0) == make_addr_key(literal("127.0.0.1", 0), 0);
  });
  EXPECT_TRUE(is_black_listed(literal("127.0.0.1", 1234)));
  EXPECT_FALSE(is_black_listed(literal("127.0.0.2", 1234)));
  // Clearing the hook keeps it from affecting later tests.
  set_black_list_check(nullptr);
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back so
// is_port_used can be checked while the socket still listens.
TEST(PortUsed, ProbeBind) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_TRUE(is_port_used(ntohs(a.sin_port), SOCK_STREAM));
  EXPECT_FALSE(get_sock_name(fd).empty());
  close(fd);
}

// Addresses that belong to no adapter, and loopback, report no gateway.
TEST(Gateway, UnknownAddressHasNone) {
  EXPECT_FALSE(adapter_has_gateway(AF_INET, "203.0.113.77"));
  EXPECT_FALSE(adapter_has_gateway(AF_INET6, "2001:db8::77"));
  EXPECT_FALSE(adapter_has_gateway(AF_INET, "127.0.0.1"));  // loopback routes have no gateway
}
