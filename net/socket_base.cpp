/*
 * Implements the socket base classes and the plain I/O helpers that handlers and the TLS layer
 * call. CBaseSock owns one descriptor that open_socket creates and close_socket shuts down.
 * CTcpServer::start runs open, bind and listen in that order, closes the socket on any failure and
 * returns a wide-string message, empty on success. net_startup and net_cleanup share one atomic
 * counter, so the pool manager and the local address list are set up only from a zero count and
 * torn down only at the last clean-up. sock_send, sock_recv and wait_socket report small numeric
 * codes that the TLS session passes on unchanged.
 */
#include "net/socket_base.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "net/address.h"
#include "net/net_config.h"
#include "net/thread_pool_manager.h"
#include "net/tls_engine.h"

namespace {

// Number of net_startup calls not yet matched by net_cleanup.
std::atomic<int32_t> net_references{0};

std::wstring widen(const std::string& text) { return utf8ToWideOrEmpty(text); }

}  // namespace

namespace Brennick {

// ---------------------------------------------------------------- CBaseSock

CBaseSock::~CBaseSock() { close_sock(fd); }

int CBaseSock::close_socket() {
  if (fd != -1) close_sock(fd);
  fd = -1;
  return 0;
}

int CBaseSock::open_socket(int type, int protocol) {
  const int family = net_config().ipv6 ? AF_INET6 : AF_INET;
  fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    LogError("open a socket has been failed( %d )", errno);
    fd = -1;
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- CServerBase

std::wstring CServerBase::start_at(const std::string& address, uint16_t new_port, int threads) {
  // The address check skips a self-assignment when a caller passes bind_address itself back in.
  if (&address != &bind_address) bind_address = address;
  port = new_port;
  return start(threads);
}

std::string CServerBase::get_server_ip(const std::string& hint) const {
  // An explicit bind address wins; otherwise a local address is chosen from the hint.
  if (!bind_address.empty()) return bind_address;
  return select_local_ip(hint);
}

int CServerBase::bind_socket() {
  sockaddr_storage address;
  if (!resolve_address(bind_address.c_str(), port, &address)) return 2022;
  const int reuse = reuse_address;
  // Every failing step reports the same 2022, and the cause stays in errno, which start reads for
  // its message.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) return 2022;
  if (address.ss_family == AF_INET6) {
    // Clearing V6ONLY lets the IPv6 socket accept IPv4-mapped peers as well, which gives the
    // dual-stack mode.
    const int v6only = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) != 0) return 2022;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sockaddr_length(address)) != 0) return 2022;
  return 0;
}

uint16_t CServerBase::bound_port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  // Asks the kernel for the real local address; 0 when that fails or the family is neither IPv4
  // nor IPv6.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// ---------------------------------------------------------------- CTcpServer

std::wstring CTcpServer::start(int /*threads*/) {
  if (open_socket(SOCK_STREAM, 0) != 0) return widen(name) + L" create socket failed!\r\n";
  // A zero-initialised linger has l_onoff 0, so close returns at once; the setsockopt result is
  // not checked.
  linger off{};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
  if (bind_socket() != 0) {
    // errno is saved first because close_socket runs shutdown and close, which may overwrite it.
    const int error = errno;
    close_socket();
    return widen(name) + L" bind socket failed( " + std::to_wstring(error) + L" )\r\n";
  }
  if (listen(fd, backlog) != 0) {
    const int error = errno;
    close_socket();
    return widen(name) + L" listen socket failed ( " + std::to_wstring(error) + L" )\r\n";
  }
  // Port 0 lets the kernel pick a free port; reading it back makes port name the port actually
  // listening.
  if (port == 0) port = bound_port();
  return {};
}

std::wstring CTcpServer::stop() {
  if (fd != -1) {
    set_non_blocking(fd, true);
    close_socket();
  }
  return {};
}

}  // namespace Brennick

// ---------------------------------------------------------------- start-up

int net_startup() {
  // Fast path when the network is already up: only the count rises. A failed compare_exchange_weak
  // reloads count, so if a clean-up drops it to 0 meanwhile the loop ends and this call runs the
  // full start-up.
  int32_t count = net_references.load();
  while (count > 0) {
    if (net_references.compare_exchange_weak(count, count + 1)) return count + 1;
  }
  // A peer that vanishes mid-send must not kill the process; sends also pass
  // MSG_NOSIGNAL, this covers any path that does not.
  signal(SIGPIPE, SIG_IGN);
  Brennick::CThreadPoolManager::instance().start();
  // The count is raised only after the pool manager has started, and the value returned includes
  // this call.
  const int32_t now = net_references.fetch_add(1) + 1;
  Brennick::build_local_ip_list();
  for (const std::string& line : Brennick::local_ip_table()) LogInfo("%s", line.c_str());
  return now;
}

int net_cleanup() {
  // The loop decrements only while the count is positive, so surplus clean-ups leave it at 0 and
  // return 0.
  int32_t count = net_references.load();
  while (count > 0) {
    if (net_references.compare_exchange_weak(count, count - 1)) {
      // Only the call that takes the count from 1 to 0 stops the pool manager and clears the
      // address list.
      if (count - 1 == 0) {
        Brennick::CThreadPoolManager::instance().stop();
        Brennick::clear_local_ip_list();
      }
      return count - 1;
    }
  }
  return count;
}

int net_reference_count() { return net_references.load(); }

// ---------------------------------------------------------------- plain I/O

int wait_socket(int fd, bool for_write, int timeout_ms) {
  pollfd entry{};
  entry.fd = fd;
  entry.events = for_write ? POLLOUT : POLLIN;
  int result;
  do {
    // A negative time-out becomes -1, which makes poll wait without limit; after EINTR the full
    // time-out starts again.
    result = poll(&entry, 1, timeout_ms < 0 ? -1 : timeout_ms);
  } while (result < 0 && errno == EINTR);
  // 107 for a failed poll or a descriptor poll reports invalid, 112 for a time-out.
  if (result < 0) return 107;
  if (result == 0) return 112;
  if (entry.revents & POLLNVAL) return 107;
  // Errors and hang-ups count as ready: the following call reports them.
  return 0;
}

int sock_send(int fd, const void* buffer, int32_t* length, int* error, bool blocking) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const int32_t total = *length;
  int32_t sent = 0;
  // stalled_since is reset on every progress, so the 3000 ms limit measures time without progress,
  // not the whole send.
  uint32_t stalled_since = Brennick::tick_count();
  while (sent < total) {
    const ssize_t n = send(fd, bytes + sent, static_cast<size_t>(total - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int32_t>(n);
      stalled_since = Brennick::tick_count();
      continue;
    }
    // A send that returns 0 is treated as a would-block.
    const int e = n < 0 ? errno : EAGAIN;
    if (e == EINTR) continue;
    if (error != nullptr) *error = e;
    // ENOBUFS is handled like a full send buffer: wait and retry rather than fail.
    if (e != EAGAIN && e != EWOULDBLOCK && e != ENOBUFS) {
      LogInfo("the sock( %d ) send had been abort( %d )", fd, e);
      *length = sent;
      return 104;
    }
    if (!blocking) {
      *length = sent;
      return 111;
    }
    while (true) {
      // Waits in 20 ms slices and checks the stall limit between them; with the last progress at
      // tick 1000 the loop gives 112 at the first check past 4000.
      const int ready = wait_socket(fd, true, 20);
      if (ready == 0) break;
      if (ready != 112) {
        LogInfo("the sock( %d ) send had been abort( %d )", fd, errno);
        *length = sent;
        return 104;
      }
      // Unsigned subtraction keeps the elapsed time right across a wrap of the tick counter.
      if (Brennick::tick_count() - stalled_since > 3000) {
        // The caller must know how much went out, or it resends bytes the
        // peer already has.
        *length = sent;
        return 112;
      }
    }
  }
  *length = sent;
  return 0;
}

int sock_recv(int fd, void* buffer, int32_t* length, int timeout_ms) {
  if (buffer == nullptr || length == nullptr || *length <= 0) return 1001;
  // The time-out is capped at 3000 ms: 6000 becomes 3000, 500 stays 500, and a negative value
  // waits without limit.
  const int limit = timeout_ms < 0 ? -1 : (timeout_ms < 3000 ? timeout_ms : 3000);
  const uint32_t started = Brennick::tick_count();
  while (true) {
    // Polling in 120 ms slices means the limit is checked about every 120 ms and can be overshot
    // by up to one slice.
    const int ready = wait_socket(fd, false, 120);
    if (ready == 107) return 107;
    if (ready == 112) {
      if (limit >= 0 && static_cast<int64_t>(Brennick::tick_count() - started) > limit) return 112;
      continue;
    }
    const ssize_t n = recv(fd, buffer, static_cast<size_t>(*length), 0);
    if (n > 0) {
      *length = static_cast<int32_t>(n);
      return 0;
    }
    if (n == 0) {
      *length = 0;
      LogInfo("the sock( %d ) recv had been close by remote", fd);
      return 106;
    }
    // Readiness without data, or an interrupted call, goes back to waiting.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    *length = 0;
    LogInfo("the sock( %d ) recv had been abort( %d )", fd, errno);
    return 107;
  }
}

int32_t sock_send_blocking(const void* buffer, int32_t length, Brennick::ssl_handler* tls, int fd) {
  if (tls != nullptr) {
    const Brennick::tls_engine_ops* engine = Brennick::tls_engine();
    // With no engine or no write entry the result is 0, the same as a failure.
    if (engine == nullptr || engine->write_data == nullptr) return 0;
    int32_t written = 0;
    // All or nothing: the full length on success, otherwise 0; the written count is not used.
    return engine->write_data(tls, static_cast<const uint8_t*>(buffer), length, &written, true) == 0 ? length : 0;
  }
  int32_t sent = length;
  int error = 0;
  // On any failure this returns 0, even when part of the buffer already went out.
  return sock_send(fd, buffer, &sent, &error, true) == 0 ? sent : 0;
}

int close_sock(int fd) {
  if (fd != -1) {
    // shutdown before close ends both directions on the socket itself, so the peer sees end of
    // stream even if another descriptor still refers to it.
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
  return 0;
}

bool set_tcp_nodelay(int fd) {
  const int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
}

bool set_non_blocking(int fd, bool on) {
  // The current flags are read first so that only O_NONBLOCK changes and the other status flags
  // are kept.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

void set_abortive_linger(int fd) {
  linger abort_on_close{};
  abort_on_close.l_onoff = 1;
  abort_on_close.l_linger = 0;
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
}

namespace Brennick {

namespace {
// Atomic so that one thread can install the table while others read it; only the pointer is
// stored.
std::atomic<const tls_engine_ops*> installed_engine{nullptr};
}

void set_tls_engine(const tls_engine_ops* ops) { installed_engine.store(ops); }
const tls_engine_ops* tls_engine() { return installed_engine.load(); }

}  // namespace Brennick
