// The address black lists of "ipblack.xml": TCP and UDP, IPv4 and IPv6, as
// sets of address keys (port 0). The TCP sets refuse peers at accept; the UDP
// sets are only loaded, listed and saved.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "foundation/jmutex.h"

struct sockaddr_storage;

namespace Brennick {

struct IpBlackList {
  IpBlackList() { lock.Init(); }
  JMutex lock;  // held by the accept test and by whoever swaps a set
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

// The key of an address with port 0; IPv4-mapped IPv6 addresses are keyed
// as the IPv4 address, so a listener on IPv6 still matches IPv4 entries.
uint64_t black_list_key(const sockaddr_storage& address);

}  // namespace Brennick
