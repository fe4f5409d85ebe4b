/*
 * Keeps a process-wide list of this host's usable addresses and answers questions against it:
 * which address to advertise, whether a host text names this machine, and how to render the list
 * as a table. build_local_ip_list fills the list from getifaddrs, ranking addresses whose
 * interface has a gateway or that are public first; the readers see an empty list until it or
 * set_local_ip_list has run, and no lock guards the list here. The other helpers parse, resolve
 * and format socket addresses, split "host:port;host&host" targets, build 64-bit map keys for
 * peers and route black-list checks through a hook that can be swapped at any time.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "net/net_config.h"

namespace Brennick {

namespace {

// A function-local static avoids any question of initialisation order between files; every list
// function shares it.
std::vector<local_ip>& address_list() {
  static std::vector<local_ip> list;
  return list;
}

// Atomic, so set_black_list_check can swap the hook while is_black_listed reads it.
std::atomic<black_list_check> black_list_hook{nullptr};

// Keyed so that a peer cannot choose IPv6 addresses that share a key.
uint64_t addr_key_seed() {
  // Drawn once per process, so IPv6 keys differ between runs and must not be stored across
  // restarts.
  static const uint64_t seed = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device() ^ 0x9e3779b97f4a7c15ull;
  }();
  return seed;
}

// Scrambles the bits so that each input bit changes about half of the output bits.
uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// Parses an IPv4 or IPv6 literal (a scope suffix "%if" is dropped) into a
// socket address; mapped IPv6 addresses are turned into IPv4 ones.
bool parse_literal(const std::string& text, sockaddr_storage& out, bool unmap) {
  // Zeroing leaves port, flow info and scope id 0, so results compare by address only.
  std::memset(&out, 0, sizeof(out));
  std::string host = text;
  const size_t percent = host.find('%');
  // The scope text is dropped, not stored in sin6_scope_id.
  if (percent != std::string::npos) host.resize(percent);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return false;
  v6->sin6_family = AF_INET6;
  if (unmap && IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    in_addr mapped;
    std::memcpy(&mapped, &v6->sin6_addr.s6_addr[12], 4);
    std::memset(&out, 0, sizeof(out));
    v4->sin_family = AF_INET;
    v4->sin_addr = mapped;
  }
  return true;
}

// Ports are ignored; families other than IPv4 and IPv6 never match.
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, 16) == 0;
  }
  return false;
}

// Address only, no port; empty for other families or when inet_ntop fails.
std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof(text))) return {};
  } else if (address->sa_family == AF_INET6) {
    if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof(text))) {
      return {};
    }
  } else {
    return {};
  }
  return text;
}

// Name of the interface holding exactly this address.
std::string interface_of(int family, const std::string& address) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return {};
  std::string name;
  for (ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) continue;
    if (address_text(entry->ifa_addr) == address) {
      name = entry->ifa_name;
      break;
    }
  }
  freeifaddrs(interfaces);
  return name;
}

}  // namespace

// ---------------------------------------------------------------- list

const std::vector<local_ip>& local_ip_list() { return address_list(); }

void clear_local_ip_list() { address_list().clear(); }

void set_local_ip_list(const std::vector<local_ip>& entries) { address_list() = entries; }

// Returns false only when getifaddrs fails, leaving the old list in place. push_front reverses the
// order of front entries: e.g. public A, then a private B without a gateway, then public C gives
// [C, A, B].
bool build_local_ip_list() {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return false;
  const bool ipv6_mode = net_config().ipv6;
  std::deque<local_ip> ordered;
  bool previous_was_ipv4 = false;
  for (ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && !(ipv6_mode && family == AF_INET6)) continue;
    if (family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      // Link-local addresses need a scope to be usable; nobody can be told them.
      if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) continue;
    }
    local_ip ip;
    ip.ipv6 = family == AF_INET6 ? 1 : 0;
    ip.address = address_text(entry->ifa_addr);
    if (ip.address.empty()) continue;
    const bool gateway = adapter_has_gateway(family, ip.address);
    bool front;
    if (family == AF_INET) {
      front = gateway || !is_private_ipv4(ip.address);
    } else {
      // An IPv6 address goes to the front when its interface has a gateway or it directly follows
      // an IPv4 entry in getifaddrs order.
      front = gateway || previous_was_ipv4;
    }
    previous_was_ipv4 = family == AF_INET;
    if (front) {
      ordered.push_front(ip);
    } else {
      ordered.push_back(ip);
    }
  }
  freeifaddrs(interfaces);
  // The list is replaced only once the scan has finished.
  address_list().assign(ordered.begin(), ordered.end());
  return true;
}

bool adapter_has_gateway(int family, const std::string& address) {
  const std::string name = interface_of(family, address);
  if (name.empty()) return false;
  // Reads the Linux route tables; a missing file gives false.
  std::ifstream routes(family == AF_INET ? "/proc/net/route" : "/proc/net/ipv6_route");
  std::string line;
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    if (family == AF_INET) {
      // Iface Destination Gateway Flags ...
      std::string iface, destination, gateway;
      if (!(fields >> iface >> destination >> gateway)) continue;
      // IPv4 gateways are 8 hex digits, and all zeros means directly connected.
      if (iface == name && gateway != "00000000" && gateway.size() == 8) return true;
    } else {
      // dest plen src plen next_hop metric refcnt use flags iface
      std::string column[10];
      int n = 0;
      while (n < 10 && fields >> column[n]) ++n;
      if (n < 10 || column[9] != name) continue;
      // Column 4 is the 32-hex-digit next hop; all zeros means none.
      if (column[4].size() == 32 && column[4] != std::string(32, '0')) return true;
    }
  }
  return false;
}

bool is_private_ipv4(const std::string& text) {
  in_addr address{};
  const std::string literal = text.empty() ? "0.0.0.0" : text;
  if (inet_pton(AF_INET, literal.c_str(), &address) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    // A name that cannot be resolved counts as private; otherwise the first IPv4 result is
    // checked.
    if (getaddrinfo(literal.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return true;
    address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
  }
  const uint32_t value = ntohl(address.s_addr);
  const uint32_t first = value >> 24;
  const uint32_t second = (value >> 16) & 0xff;
  if (first == 0 || first == 10) return true;
  if (first == 172 && second >= 16 && second <= 31) return true;
  if (first == 192 && second == 168) return true;
  return value == 0x7f000001u;
}

// ---------------------------------------------------------------- resolution

bool resolve_address(const char* host, uint16_t port, sockaddr_storage* out) {
  if (out == nullptr) return false;
  std::memset(out, 0, sizeof(*out));
  const bool ipv6_mode = net_config().ipv6;
  // No host means the wildcard address of the configured family.
  if (host == nullptr || *host == '\0') {
    if (ipv6_mode) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_any;
      v6->sin6_port = htons(port);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(out);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_ANY);
      v4->sin_port = htons(port);
    }
    return true;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  // SOCK_STREAM keeps getaddrinfo from returning each address once per socket type.
  if (getaddrinfo(host, nullptr, &hints, &results) != 0) return false;
  const int wanted = ipv6_mode ? AF_INET6 : AF_INET;
  bool found = false;
  for (addrinfo* r = results; r != nullptr; r = r->ai_next) {
    // Only the first result of the configured family is used, so in IPv6 mode an IPv4-only host
    // fails.
    if (r->ai_family != wanted || r->ai_addr == nullptr) continue;
    std::memcpy(out, r->ai_addr, r->ai_addrlen <= sizeof(*out) ? r->ai_addrlen : sizeof(*out));
    if (wanted == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(out)->sin6_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in*>(out)->sin_port = htons(port);
    }
    found = true;
    break;
  }
  freeaddrinfo(results);
  return found;
}

// 0 for other families makes bind and connect reject them.
socklen_t sockaddr_length(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return sizeof(sockaddr_in);
  if (address.ss_family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

std::string sockaddr_to_string(const sockaddr* address) {
  if (address == nullptr) return {};
  std::string text = address_text(address);
  if (text.empty()) return {};
  // IPv6 is not bracketed, so "::1" with port 80 gives "::1:80".
  const uint16_t port = address->sa_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port)
                                                      : ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return text + ":" + std::to_string(port);
}

std::string sockaddr_to_string(const sockaddr_storage& address) {
  return sockaddr_to_string(reinterpret_cast<const sockaddr*>(&address));
}

std::string get_sock_name(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return sockaddr_to_string(address);
}

std::string make_host_port(const std::string& host, int port) {
  char text[512];
  // Truncated at 511 characters, and IPv6 hosts are not bracketed.
  std::snprintf(text, sizeof(text), "%s:%d", host.c_str(), port);
  return text;
}

// ---------------------------------------------------------------- keys

uint64_t make_addr_key(const sockaddr_storage& address, int port_flag) {
  const uint64_t flag = port_flag == 0 ? 1 : 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    const uint64_t port = ntohs(v4.sin_port);
    const uint64_t ip = ntohl(v4.sin_addr.s_addr);
    return port << 48 | ip << 16 | flag;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    const uint64_t port = ntohs(v6.sin6_port);
    uint64_t high, low;
    std::memcpy(&high, &v6.sin6_addr.s6_addr[0], 8);
    std::memcpy(&low, &v6.sin6_addr.s6_addr[8], 8);
    // Every address byte feeds the digest: folding the words with XOR made
    // different peers share a key.
    const uint64_t digest = mix64(mix64(addr_key_seed() ^ high) ^ low);
    // Bit 1 is always 0 in IPv4 keys because the address starts at bit 16, so setting it keeps
    // IPv6 keys apart; the digest fills bits 2-47.
    return port << 48 | (digest & 0x3fffffffffffull) << 2 | 2 | flag;
  }
  return flag;
}

void set_black_list_check(black_list_check check) { black_list_hook.store(check); }

bool is_black_listed(const sockaddr_storage& peer) {
  // Anything other than IPv4 or IPv6 is always refused.
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return true;
  const black_list_check check = black_list_hook.load();
  if (check == nullptr) return false;
  // The port is cleared, so the hook judges the address alone.
  sockaddr_storage without_port = peer;
  if (peer.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(without_port).sin_port = 0;
  } else {
    reinterpret_cast<sockaddr_in6&>(without_port).sin6_port = 0;
  }
  return check(without_port);
}

// ---------------------------------------------------------------- local host

bool is_local_host(const std::string& host_and_port) {
  std::string host = host_and_port;
  sockaddr_storage peer;
  // In the bracketed form, whatever follows ']' is ignored.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    // Callers pass address ":" port, and an unbracketed IPv6 address with a
    // port appended is itself a valid IPv6 text: try the port form first and
    // take the whole text as an address only when that fails.
    const size_t colon = host.rfind(':');
    // e.g. "::1:8080" splits into "::1" and port 8080; "fe80::1" is kept whole because "fe80:"
    // does not parse.
    if (colon != std::string::npos && colon + 1 < host.size() &&
        host.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
        parse_literal(host.substr(0, colon), peer, true)) {
      host.resize(colon);
    }
  }
  if (!parse_literal(host, peer, true)) return false;
  if (peer.ss_family == AF_INET) {
    const uint32_t value = ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr);
    // The whole of 127/8 counts here, unlike in is_private_ipv4.
    if ((value >> 24) == 127) return true;
  } else if (IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr)) {
    return true;
  }
  // Other own addresses are known only through the built list.
  for (const local_ip& entry : address_list()) {
    sockaddr_storage own;
    if (parse_literal(entry.address, own, true) && same_address(own, peer)) return true;
  }
  return false;
}

// Probes with a wildcard bind of the configured family; failing to create the socket also counts
// as used, and the probe socket is closed at once.
bool is_port_used(uint16_t port, int socket_type) {
  sockaddr_storage address;
  if (!resolve_address(nullptr, port, &address)) return true;
  const int fd = socket(address.ss_family, socket_type | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const bool used = bind(fd, reinterpret_cast<const sockaddr*>(&address), sockaddr_length(address)) != 0;
  close(fd);
  return used;
}

// ---------------------------------------------------------------- choice

std::string select_local_ip(const std::string& hint) {
  const auto& list = address_list();
  if (list.empty()) return {};
  // A hint is a substring match, e.g. "192.168" picks the first entry containing it; after that
  // the first entry of the configured family wins, and failing that the first entry.
  if (!hint.empty()) {
    for (const local_ip& entry : list) {
      if (entry.address.find(hint) != std::string::npos) return entry.address;
    }
  }
  const uint8_t wanted = net_config().ipv6 ? 1 : 0;
  for (const local_ip& entry : list) {
    if (entry.ipv6 == wanted) return entry.address;
  }
  return list.front().address;
}

local_ip get_local_ip(int index) {
  const auto& list = address_list();
  // An out-of-range index gives a default local_ip.
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return {};
  return list[static_cast<size_t>(index)];
}

std::string get_local_ips_text() {
  std::string text;
  for (const local_ip& entry : address_list()) {
    // Stops at the first empty address.
    if (entry.address.empty()) break;
    if (!text.empty()) text += ";";
    text += entry.address;
  }
  return text;
}

void append_local_ips(std::deque<std::string>& addresses) {
  for (const local_ip& entry : address_list()) {
    bool present = false;
    for (const std::string& held : addresses) {
      if (held == entry.address) {
        present = true;
        break;
      }
    }
    // Addresses already held are not added again.
    if (!present) addresses.push_back(entry.address);
  }
}

bool parse_host_list(const std::string& target, std::vector<std::string>& hosts, uint16_t& port) {
  std::string first;
  std::string rest;
  // Expects "host:port", optionally followed by ";host2&host3"; IPv6 hosts need brackets because
  // unbracketed text is split at the first colon.
  if (!target.empty() && target[0] == '[') {
    const size_t close = target.find(']');
    if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':') return false;
    first = target.substr(1, close - 1);
    rest = target.substr(close + 2);
  } else {
    const size_t colon = target.find(':');
    if (colon == std::string::npos) return false;
    first = target.substr(0, colon);
    rest = target.substr(colon + 1);
  }
  const size_t semicolon = rest.find(';');
  const std::string port_text = rest.substr(0, semicolon);
  // Digits only up to the first other character, like a decimal read; a
  // number beyond 16 bits is refused instead of wrapping to another port.
  unsigned long value = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') break;
    // e.g. "80x" gives 80, "" gives 0, and "70000" returns false with hosts unchanged.
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<uint16_t>(value);
  // Hosts are appended to what the vector already holds; extra hosts carry no port, and an empty
  // piece such as a trailing '&' is kept as an empty host.
  hosts.push_back(first);
  if (semicolon != std::string::npos) {
    const std::string others = rest.substr(semicolon + 1);
    size_t start = 0;
    while (true) {
      const size_t amp = others.find('&', start);
      hosts.push_back(others.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  return true;
}

std::vector<std::string> local_ip_table() {
  const std::string dashes(84, '-');
  const auto& list = address_list();
  std::vector<std::string> lines;
  lines.push_back(dashes);
  char line[256];
  std::snprintf(line, sizeof(line), "                All IP list - current ip count is : %d", static_cast<int>(list.size()));
  lines.push_back(line);
  lines.push_back(dashes);
  lines.push_back("    Index                    Name                                Address");
  int number = 1;
  for (const local_ip& entry : list) {
    std::snprintf(line, sizeof(line), "    %d                        %s", number++, entry.address.c_str());
    std::string text = line;
    const size_t width = entry.address.size();
    // Pads each address to 36 characters; longer ones get 8 spaces, and the Name column stays
    // empty.
    text += width > 36 ? std::string(8, ' ') : std::string(36 - width, ' ');
    lines.push_back(text);
  }
  lines.push_back(dashes);
  return lines;
}

}  // namespace Brennick
