// The UDP black-list test and the shielded SRT socket.
#include "srt/udp_peer_filter.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/address.h"
#include "net/ip_black_list.h"

bool udp_peer_black_listed(const sockaddr* address) {
  if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return false;
  sockaddr_storage peer{};
  std::memcpy(&peer, address, address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  return Brennick::is_listed_udp_peer(peer);
}

bool attach_srt_drop_request_filter(int fd) {
  // A socket filter sees the datagram from its UDP header on: the SRT
  // header starts at offset 8. Its first 16 bits are 0x8007 for a control
  // packet of type 7 (message drop request).
  static sock_filter code[] = {
      {BPF_LD | BPF_H | BPF_ABS, 0, 0, 8},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0x8007},
      {BPF_RET | BPF_K, 0, 0, 0},
      {BPF_RET | BPF_K, 0, 0, 0xFFFFFFFF},
  };
  sock_fprog program{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) == 0;
}

int open_shielded_srt_socket(const sockaddr_storage& address, bool dual_stack, std::string& error) {
  const int fd = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket";
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (address.ss_family == AF_INET6) {
    const int v6only = dual_stack ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
  }
  if (!attach_srt_drop_request_filter(fd)) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    error = "filter";
    return -1;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), Brennick::sockaddr_length(address)) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    error = "bind";
    return -1;
  }
  return fd;
}
