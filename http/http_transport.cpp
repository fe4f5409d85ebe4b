// Plain TCP transport of the outgoing HTTP client.
#include "http/http_transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/clock.h"

namespace {

// Milliseconds left before the deadline, as a poll() time-out.
int remaining_ms(uint64_t deadline) {
  // The wait is capped at 60000 ms; wait_for asks again after each poll, so a deadline 90000 ms
  // away is served as about 60000 and then about 30000.
  uint64_t now = Brennick::tick_count64();
  if (now >= deadline) return 0;
  uint64_t left = deadline - now;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

// Waits for the events; 1 ready, 0 deadline passed, -1 error.
int wait_for(int fd, short events, uint64_t deadline) {
  // Each pass recomputes the time-out from the clock, so EINTR and capped waits never stretch the
  // total past the deadline. Any returned event, POLLERR or POLLHUP included, counts as ready, and
  // the caller's next call reports the error.
  for (;;) {
    int timeout = remaining_ms(deadline);
    if (timeout <= 0) return 0;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, timeout);
    if (r > 0) return 1;
    if (r == 0) continue;  // re-check the clock; poll may wake early
    if (errno == EINTR) continue;
    return -1;
  }
}

class plain_transport : public http_transport {
 public:
  ~plain_transport() override { disconnect(); }

  // Any earlier socket is closed first. Each resolved address is tried in order until one
  // connects, and all attempts share the one deadline, so a slow first address leaves less time
  // for the rest.
  int connect(const std::string& host, uint16_t port, uint64_t deadline) override {
    disconnect();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || !list) return 102;
    int result = 102;
    for (addrinfo* a = list; a && result != 0; a = a->ai_next) {
      int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
      // A non-blocking connect normally answers EINPROGRESS. Writability only says the attempt
      // ended, and SO_ERROR says whether it succeeded.
      if (r != 0 && errno == EINPROGRESS && wait_for(fd, POLLOUT, deadline) == 1) {
        int error = 0;
        socklen_t size = sizeof(error);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) r = 0;
      }
      if (r == 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        fd_ = fd;
        result = 0;
      } else {
        close(fd);
      }
    }
    freeaddrinfo(list);
    return result;
  }

  // MSG_NOSIGNAL makes a write to a closed peer an error (104) instead of SIGPIPE. On EAGAIN the
  // loop waits for POLLOUT and resumes at sent, so no byte goes out twice.
  int send_all(const char* data, size_t length, uint64_t deadline) override {
    if (fd_ < 0) return 104;
    size_t sent = 0;
    while (sent < length) {
      ssize_t n = ::send(fd_, data + sent, length - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        int w = wait_for(fd_, POLLOUT, deadline);
        if (w == 0) return 112;
        if (w < 0) return 104;
        continue;
      }
      return 104;
    }
    return 0;
  }

  // length is the buffer size going in and the count read coming out, where 0 means the peer
  // closed.
  int receive(char* buffer, size_t& length, uint64_t deadline) override {
    if (fd_ < 0) return 105;
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, length, 0);
      if (n >= 0) {
        length = static_cast<size_t>(n);
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        int w = wait_for(fd_, POLLIN, deadline);
        if (w == 0) return 112;
        if (w < 0) return 105;
        continue;
      }
      return 105;
    }
  }

  void disconnect() override {
    if (fd_ >= 0) {
      // fd_ returns to -1, so a second call, such as the destructor's after an explicit
      // disconnect, does nothing.
      shutdown(fd_, SHUT_RDWR);
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<http_transport> make_http_transport(bool tls) {
  if (tls) return nullptr;
  return std::make_unique<plain_transport>();
}

// "[::1]:8080" gives close 4, host "::1" and port text "8080". Without brackets exactly one colon
// is allowed, so "::1:80" is refused.
bool split_host_port(const std::string& text, std::string& host, uint16_t& port) {
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Five digits at most keep value below 100000, so the sum cannot overflow; "x:65536" then fails
  // the range check and "x:0" fails as 0.
  if (host.empty() || port_text.empty() || port_text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}
