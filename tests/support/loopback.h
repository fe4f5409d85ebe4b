// Loopback sockets and polling waits shared by the unit tests that talk to a
// real listener in the test process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace test_support {

// A loopback port nobody listens on right now (TCP, or UDP with SOCK_DGRAM).
inline uint16_t free_port(int type = SOCK_STREAM) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t length = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

// A blocking client socket to 127.0.0.1:port, -1 when refused. Reads give
// up after receive_seconds (0: wait for ever).
inline int connect_loopback(uint16_t port, int receive_seconds = 5) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  if (receive_seconds > 0) {
    timeval tv{receive_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  return fd;
}

inline bool send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until n bytes have arrived, the peer closed, or the time-out.
inline std::string read_exactly(int fd, size_t n) {
  std::string out;
  char chunk[65536];
  while (out.size() < n) {
    const ssize_t got = recv(fd, chunk, std::min(sizeof(chunk), n - out.size()), 0);
    if (got <= 0) break;
    out.append(chunk, static_cast<size_t>(got));
  }
  return out;
}

// Polls condition until it holds or ms have passed; its last answer.
template <typename Condition>
bool wait_until(Condition condition, int ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// A UDP socket bound to a free loopback port, standing in for an RTP peer.
struct udp_peer {
  int fd = -1;
  udp_peer() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  udp_peer(const udp_peer&) = delete;
  udp_peer& operator=(const udp_peer&) = delete;
  ~udp_peer() { close(fd); }
  sockaddr_storage address() const {
    sockaddr_storage s{};
    socklen_t n = sizeof(s);
    getsockname(fd, reinterpret_cast<sockaddr*>(&s), &n);
    return s;
  }
  uint16_t port() const {
    const sockaddr_storage s = address();
    return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
  }
  void send(uint16_t to, const std::string& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  // One datagram within the time-out, or "" when none came.
  std::string receive(int timeout_ms = 2000) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    char buffer[2048];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
  }
};

}  // namespace test_support
