/*
 * Loads an XML list of blocked addresses into four sets of port-free address keys (TCP and UDP,
 * each split into IPv4 and IPv6) and answers whether a peer is listed. A reload builds new sets
 * away from the live ones, swaps them in under the lists' lock and bumps the generation counter.
 * The TCP test is registered as the accept check, and the UDP test is asked by senders.
 * udp_peer_verdicts keeps each sender's verdict until the generation moves. Before lookup, both
 * tests turn an IPv4-mapped IPv6 address into the plain IPv4 address.
 */
#include "net/ip_black_list.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "foundation/config.h"
#include "foundation/startup.h"
#include "foundation/string_util.h"
#include "foundation/xml_doc.h"
#include "net/address.h"

namespace Brennick {

namespace {

// An IPv4-mapped IPv6 address as the plain IPv4 address; anything else as is.
sockaddr_storage unmapped(const sockaddr_storage& address) {
  sockaddr_storage out = address;
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      std::memset(&out, 0, sizeof out);
      auto* in4 = reinterpret_cast<sockaddr_in*>(&out);
      in4->sin_family = AF_INET;
      std::memcpy(&in4->sin_addr, &in6->sin6_addr.s6_addr[12], 4);
    }
  }
  return out;
}

// Every address the entry stands for, in both families: with "sock/ipv6" on
// IPv4 peers arrive mapped, so IPv4 entries must still be keyed.
std::vector<sockaddr_storage> resolve_entry(const std::string& text) {
  std::vector<sockaddr_storage> out;
  if (text.empty()) {
    sockaddr_storage any{};
    // An empty entry stands for whatever resolve_address gives with no host, and adds nothing if
    // that call fails.
    if (resolve_address(nullptr, 0, &any)) out.push_back(any);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  // An entry that does not resolve adds no key, and a host name may add several keys, one per
  // returned address.
  if (getaddrinfo(text.c_str(), nullptr, &hints, &results) != 0) return out;
  for (addrinfo* ai = results; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage address{};
    std::memcpy(&address, ai->ai_addr, ai->ai_addrlen);
    out.push_back(unmapped(address));
  }
  freeaddrinfo(results);
  return out;
}

void read_list(CXmlDoc& doc, const wchar_t* name, std::unordered_set<uint64_t>& set) {
  doc.rewind();
  if (!doc.find_element(name) || !doc.enter_element()) return;
  while (doc.find_element(L"ip")) {
    // Each ip element's text is resolved, and every address it yields is keyed into the same set.
    for (const auto& address : resolve_entry(wideToNarrow(doc.get_text()))) set.insert(black_list_key(address));
  }
  doc.leave_element();
}

void read_protocol(CXmlDoc& doc, const wchar_t* name, std::unordered_set<uint64_t>& v4,
                   std::unordered_set<uint64_t>& v6) {
  doc.rewind();
  if (!doc.find_element(name) || !doc.enter_element()) return;
  read_list(doc, L"ipv4", v4);
  read_list(doc, L"ipv6", v6);
  doc.leave_element();
}

bool accept_check(const sockaddr_storage& address) { return is_listed_tcp_peer(address); }

}  // namespace

IpBlackList& ip_black_list() {
  static IpBlackList lists;
  return lists;
}

uint64_t black_list_key(const sockaddr_storage& address) {
  sockaddr_storage plain = unmapped(address);
  // Ports are zeroed so that one entry matches a peer on any source port.
  if (plain.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&plain)->sin_port = 0;
  if (plain.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&plain)->sin6_port = 0;
  return make_addr_key(plain, 0);
}

bool is_listed_tcp_peer(const sockaddr_storage& peer) {
  sockaddr_storage plain = unmapped(peer);
  IpBlackList& lists = ip_black_list();
  CAutoLock lock(lists.lock);
  // The lookup runs under the lists' lock because a reload swaps the sets under the same lock.
  if (plain.ss_family == AF_INET) return lists.tcp_ipv4.count(black_list_key(plain)) != 0;
  if (plain.ss_family == AF_INET6) return lists.tcp_ipv6.count(black_list_key(plain)) != 0;
  return true;  // other families are refused
}

bool is_listed_udp_peer(const sockaddr_storage& peer) {
  sockaddr_storage plain = unmapped(peer);
  // Unlike the TCP test, an address of another family counts as not listed.
  if (plain.ss_family != AF_INET && plain.ss_family != AF_INET6) return false;
  const uint64_t key = black_list_key(plain);
  IpBlackList& lists = ip_black_list();
  CAutoLock lock(lists.lock);
  return (plain.ss_family == AF_INET ? lists.udp_ipv4 : lists.udp_ipv6).count(key) != 0;
}

bool udp_peer_verdicts::listed(const sockaddr_storage& peer) {
  const uint64_t key = black_list_key(peer);
  // The generation is read before the table lock. When a reload has bumped it, the table is
  // emptied, so no verdict from the old sets survives.
  const uint64_t generation = ip_black_list().generation.load();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_) {
      verdicts_.clear();
      generation_ = generation;
    }
    auto found = verdicts_.find(key);
    if (found != verdicts_.end()) return found->second;
  }
  // The lists' lock is taken with the table lock released. Two threads may judge one sender at
  // once, and both store the same verdict.
  const bool verdict = is_listed_udp_peer(peer);
  std::lock_guard<std::mutex> guard(lock_);
  // At the bound the whole table is dropped rather than one entry, so the next new sender after
  // 4096 kept verdicts starts an empty table.
  if (verdicts_.size() >= kMaxPeers) verdicts_.clear();
  verdicts_[key] = verdict;
  return verdict;
}

void udp_peer_verdicts::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  verdicts_.clear();
}

void LoadIpBlack() { LoadIpBlackFrom(kIpBlackFile); }

void LoadIpBlackFrom(const std::wstring& file) {
  // The new sets are built without the lock, so resolving names does not stall the accept test.
  IpBlackList fresh_sets;
  CXmlDoc doc;
  doc.load_file(file);
  doc.rewind();
  // When the file or its ipblack element is missing, all four sets stay empty and the swaps below
  // empty the live lists.
  if (doc.find_element(L"ipblack") && doc.enter_element()) {
    read_protocol(doc, L"tcp", fresh_sets.tcp_ipv4, fresh_sets.tcp_ipv6);
    read_protocol(doc, L"udp", fresh_sets.udp_ipv4, fresh_sets.udp_ipv6);
    doc.leave_element();
  }
  IpBlackList& lists = ip_black_list();
  CAutoLock lock(lists.lock);
  lists.tcp_ipv4.swap(fresh_sets.tcp_ipv4);
  lists.tcp_ipv6.swap(fresh_sets.tcp_ipv6);
  lists.udp_ipv4.swap(fresh_sets.udp_ipv4);
  lists.udp_ipv6.swap(fresh_sets.udp_ipv6);
  // The count is bumped under the lock, after the swaps. The old sets, now held in fresh_sets, are
  // freed only after the guard has released the lock, since fresh_sets was declared first.
  lists.generation.fetch_add(1);
}

void install_ip_black_list() {
  // accept_check only wraps is_listed_tcp_peer, so the accept path and the loader use the same
  // lists.
  SetIpBlackLoader(&LoadIpBlack);
  set_black_list_check(&accept_check);
}

}  // namespace Brennick
