// The address black lists of "ipblack.xml": TCP and UDP, IPv4 and IPv6, as
// sets of address keys (port 0). The TCP sets refuse peers at accept; the UDP
// services test the UDP sets at a peer's first datagram.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "foundation/jmutex.h"

struct sockaddr_storage;

namespace Brennick {

struct IpBlackList {
  IpBlackList() { lock.Init(); }
  JMutex lock;  // held by the accept test and by whoever swaps a set
  // Counts the loads of the file: kept verdicts older than it are stale.
  std::atomic<uint64_t> generation{0};
  std::unordered_set<uint64_t> tcp_ipv4, tcp_ipv6, udp_ipv4, udp_ipv6;
};

IpBlackList& ip_black_list();

// Reads "ipblack.xml" (or the given file) into the four sets.
void LoadIpBlack();
void LoadIpBlackFrom(const std::wstring& file);

// Connects the lists to the configuration loader and the accept path.
void install_ip_black_list();

// The accept test on a peer address (its port is ignored).
bool is_listed_tcp_peer(const sockaddr_storage& peer);
// The same test against the UDP lists, for a datagram's sender (its port is
// ignored; an IPv4-mapped address counts as the IPv4 one).
bool is_listed_udp_peer(const sockaddr_storage& peer);

// The UDP black-list verdict of each sender address, judged at its first
// datagram and then kept, so that a busy socket does not take the lists'
// lock for every datagram. Verdicts are dropped when the file is loaded again
// and when the table grows past its bound.
class udp_peer_verdicts {
 public:
  bool listed(const sockaddr_storage& peer);
  void clear();

 private:
  static constexpr size_t kMaxPeers = 4096;
  std::mutex lock_;  // taken alone; the lists' lock is never taken under it
  std::unordered_map<uint64_t, bool> verdicts_;
  uint64_t generation_ = 0;
};

// The key of an address with port 0; IPv4-mapped IPv6 addresses are keyed
// as the IPv4 address, so a listener on IPv6 still matches IPv4 entries.
uint64_t black_list_key(const sockaddr_storage& address);

}  // namespace Brennick
