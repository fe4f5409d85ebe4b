// Addresses: this machine's own address list, name resolution into socket
// addresses, address texts, the 64-bit address keys of the black lists and
// the UDP peer tables, the local-host gate and the host-list parser.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace Brennick {

struct local_ip {
  uint8_t ipv6 = 0;
  std::string address;  // as inet_ntop writes it, no port, no brackets
};

// The process-wide list, the address to advertise first. Built by the first
// net_startup, emptied by the last net_cleanup; read without a lock between.
const std::vector<local_ip>& local_ip_list();
bool build_local_ip_list();
void clear_local_ip_list();
// Test hook: installs a list as if it had been built.
void set_local_ip_list(const std::vector<local_ip>& entries);

// Host (or empty/null for the any-address of the configured family) and port
// into a socket address of the configured family.
bool resolve_address(const char* host, uint16_t port, sockaddr_storage* out);

// "address:port" for IPv4 and IPv6 (IPv6 unbracketed); empty otherwise.
std::string sockaddr_to_string(const sockaddr_storage& address);
std::string sockaddr_to_string(const sockaddr* address);
std::string get_sock_name(int fd);
std::string make_host_port(const std::string& host, int port);

// Length of the socket address of a family (IPv4 16, IPv6 28, else 0).
socklen_t sockaddr_length(const sockaddr_storage& address);

// 64-bit address key. With port_flag 0 bit 0 is set (the black lists use
// that with port 0). IPv4: port << 48 | address << 16 | F. IPv6: port << 48,
// a keyed 46-bit digest of all sixteen address bytes in bits 2..47, bit 1 set.
uint64_t make_addr_key(const sockaddr_storage& address, int port_flag);

// The black-list test of the accept path: families other than IPv4 and IPv6
// are refused; the address lists themselves are consulted through the check
// installed by the black-list owner (none installed: nobody is listed).
using black_list_check = bool (*)(const sockaddr_storage& address_without_port);
void set_black_list_check(black_list_check check);
bool is_black_listed(const sockaddr_storage& peer);

// True for 127.0.0.0/8, ::1 and exactly one of this machine's addresses;
// IPv4-mapped IPv6 peers are judged by their IPv4 address. Accepts
// "a.b.c.d:port", "v6addr:port" (as sockaddr_to_string writes it),
// "[v6addr]:port" and bare addresses.
bool is_local_host(const std::string& host_and_port);

bool is_port_used(uint16_t port, int socket_type);

std::string select_local_ip(const std::string& hint);
local_ip get_local_ip(int index);
std::string get_local_ips_text();
void append_local_ips(std::deque<std::string>& addresses);

// "host:port[;host2&host3...]"; "[v6]:port" is accepted for the first host.
bool parse_host_list(const std::string& target, std::vector<std::string>& hosts, uint16_t& port);

bool adapter_has_gateway(int family, const std::string& address);
bool is_private_ipv4(const std::string& text);

std::vector<std::string> local_ip_table();

}  // namespace Brennick
