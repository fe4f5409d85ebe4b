// The GB28181 SIP endpoint: UDP transport, transactions and the handling of
// registrations, MANSCDP messages and calls.
#include "sip/sip_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "net/address.h"
#include "sip/manscdp.h"
#include "net/ip_black_list.h"
#include "sip/sip_manager.h"
#include "srt/udp_peer_filter.h"

namespace {

// Content type of every MANSCDP body we send; it is also set on the 401 challenge, which carries
// no body.
constexpr const char* kManscdpType = "Application/MANSCDP+xml";

// Wrap-tolerant tick test: the unsigned difference is read as signed, so the result holds while
// the two ticks are less than 2^31 apart. Example: now = 5 and when = 0xFFFFFFF0 gives 21, which
// is due; swapping them gives -21, which is not due.
bool due(uint32_t now, uint32_t when) { return static_cast<int32_t>(now - when) >= 0; }

// Device id and channel id of a Subject or call reference "device.channel".
void split_subject(const std::string& subject, std::string& device_id, std::string& channel_id) {
  // Splits at the first dot only: "a.b.c" gives device "a" and channel "b.c". Text without a dot
  // clears both outputs, and callers then pass empty ids on.
  const size_t dot = subject.find('.');
  if (dot == std::string::npos) {
    device_id.clear();
    channel_id.clear();
    return;
  }
  device_id = subject.substr(0, dot);
  channel_id = subject.substr(dot + 1);
}

std::string host_for_uri(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

// A Via without a port means the SIP default.
uint16_t port_or_default(const std::string& text) {
  // Only the leading digits count: "5061" gives 5061, "5070abc" gives 5070, and "", "0", "abc" and
  // anything that passes 65535 (such as "70000") give 5060.
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return 5060;
  }
  return value == 0 ? 5060 : static_cast<uint16_t>(value);
}

// Numeric host of an address; an IPv4-mapped IPv6 address as IPv4.
std::string address_host(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
      inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof(text));
    else
      inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
  }
  return text;
}

// Port in host byte order; 0 for any other family.
uint16_t address_port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// Leaves an address of any other family untouched.
void set_port(sockaddr_storage& address, uint16_t port) {
  if (address.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
  if (address.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
}

// Signalling is marked AF31, as SIP devices and networks expect.
void set_signalling_tos(int fd) {
  // Sets both the IPv4 TOS and the IPv6 traffic class. Return values are ignored, so the option
  // that does not apply to the socket's family fails quietly.
  const int tos = SIPServer::kSignallingTos;
  setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
  setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos));
}

// The guess of the address the system would use towards the outside: the
// source address of a connected (never sending) UDP socket.
std::string guess_local_ip(bool ipv6) {
  // A connect on a UDP socket sends nothing; it only makes the kernel choose a route and a source
  // address, which getsockname then reports. Returns empty when the socket, the connect or
  // getsockname fails.
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return {};
  sockaddr_storage target{};
  socklen_t length;
  if (ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(53);
    inet_pton(AF_INET6, "2001:4860:4860::8888", &v6.sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(target);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(53);
    inet_pton(AF_INET, "8.8.8.8", &v4.sin_addr);
    length = sizeof(sockaddr_in);
  }
  std::string text;
  // The fixed outside address only steers the route choice; no packet reaches it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), length) == 0) {
    sockaddr_storage own{};
    socklen_t own_length = sizeof(own);
    char buffer[128] = {};
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) == 0) {
      if (own.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(own).sin_addr, buffer, sizeof(buffer));
      else if (own.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(own).sin6_addr, buffer, sizeof(buffer));
      // Stays empty when the reported family is neither IPv4 nor IPv6.
      text = buffer;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

// The lock is set up before any method can take it.
SIPServer::SIPServer() { lock_.Init(); }

// Destruction stops the thread and closes every descriptor through stop(), which does nothing when
// the server was never started.
SIPServer::~SIPServer() { stop(); }

// Returns an empty text on success or when already running, otherwise an error text. On every
// failure path the sockets opened so far are closed again.
std::wstring SIPServer::start(const std::string& address) {
  if (running_) return {};
  sip_parser_startup();
  socket_.name = "sip:server";
  socket_.bind_address.clear();  // all local addresses of the family
  // TCP listens on the port UDP got; with an ephemeral port (0) that number
  // may be taken for TCP, and another one is tried.
  std::wstring tcp_error;
  // At most eight tries. The loop ends at the first TCP success, or after the first try when a
  // fixed port is configured, because binding the same number again cannot help. With port 0, each
  // retry gives UDP a new ephemeral port and TCP tries that one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    socket_.port = g_sip_config.port;
    std::wstring error = socket_.start(0);
    // A UDP failure ends start() at once, with no retry.
    if (!error.empty()) return L"exosip listen failed(" + error + L")";
    // port_ holds the port UDP actually got; start_tcp binds this same number, and it later goes
    // into every Via, From and Contact.
    port_ = socket_.port;
    tcp_error = start_tcp();
    if (tcp_error.empty() || g_sip_config.port != 0) break;
    socket_.stop();
  }
  // Holds the last attempt's failure when all eight failed.
  if (!tcp_error.empty()) {
    socket_.stop();
    return L"exosip listen failed(" + tcp_error + L")";
  }
  // Kept as the third fallback of local_address().
  address_ = address;
  set_signalling_tos(socket_.fd);
  // The destination address of each datagram tells which of our addresses
  // the device reached.
  const int on = 1;
  // Both options are requested; the one that does not fit the socket's family fails quietly. The
  // resulting control messages let receive_pending learn which local address each datagram was
  // sent to.
  setsockopt(socket_.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  setsockopt(socket_.fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
  // One byte beyond kMaxDatagram is allocated, but receive_pending only ever reads kMaxDatagram
  // into it.
  buffer_.resize(kMaxDatagram + 1);
  // Non-blocking, so the drain loop in event_loop ends with EAGAIN instead of blocking.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    socket_.stop();
    ::close(tcp_listener_);
    tcp_listener_ = -1;
    return L"exosip initialize failed(-1)";
  }
  // Cleared before the thread starts, so a server can be started again after stop().
  stopping_ = false;
  // The thread runs event_loop with this object as its user pointer.
  Brennick::task_sink sink;
  sink.user = this;
  sink.run = &SIPServer::event_loop;
  thread_.set_task(sink);
  thread_.set_name("sip:server");
  // Set before the thread starts and cleared again if starting fails, so the new thread and other
  // callers see the server as running once it is.
  running_ = true;
  if (thread_.start() != 0) {
    running_ = false;
    socket_.stop();
    ::close(tcp_listener_);
    tcp_listener_ = -1;
    ::close(wake_fd_);
    wake_fd_ = -1;
    return L"exosip initialize failed(-1)";
  }
  return {};
}

// Does nothing when not running. Always returns an empty text.
std::wstring SIPServer::stop() {
  if (!running_) return {};
  // The flag first: the thread the eventfd wakes must see it.
  stopping_ = true;
  // The eventfd write pulls poll out of its wait, which may have no time limit, so the loop sees
  // stopping_ at once.
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof(one)) < 0) LogError("sip-server wake failed(%s)", std::strerror(errno));
  // The thread is told to stop before lock_ is taken and the tables are cleared.
  thread_.stop();
  CAutoLock guard(lock_);
  running_ = false;
  ::close(wake_fd_);
  wake_fd_ = -1;
  socket_.stop();
  if (tcp_listener_ >= 0) ::close(tcp_listener_);
  tcp_listener_ = -1;
  // Every TCP descriptor is closed, and all tables are emptied without calling on_call_released,
  // so the manager hears nothing about calls still open here.
  for (auto& entry : connections_) ::close(entry.second.fd);
  connections_.clear();
  transactions_.clear();
  calls_.clear();
  answers_.clear();
  nonces_.clear();
  return {};
}

// Order of preference: the configured NAT address, the routed guess, the address given to start(),
// then a choice made from the hint.
std::string SIPServer::local_address(const std::string& hint) {
  if (!g_nat_config.sip.empty()) return g_nat_config.sip;
  std::string guess = guess_local_ip(g_sock_config.ipv6);
  if (!guess.empty()) return guess;
  if (!address_.empty()) return address_;
  return Brennick::select_local_ip(hint);
}

// The single I/O thread. Each pass builds the poll set, waits until the next timer is due, serves
// UDP, accepts and TCP traffic, then expires connections and runs the timers.
int SIPServer::event_loop(task_args* args) {
  auto* self = static_cast<SIPServer*>(args->user);
  std::vector<pollfd> waits;
  std::vector<int32_t> ids;
  // The first entries are the UDP socket, the TCP listener and the eventfd.
  constexpr size_t kFirstConnection = 3;
  while (args->should_run() != 0 && !self->stopping_) {
    // Fixed slots 0, 1 and 2 are UDP, the listener and the eventfd. Their ids are 0, so only the
    // entries from index 3 on map back to connections.
    waits.assign({{self->socket_.fd, POLLIN, 0}, {self->tcp_listener_, POLLIN, 0}, {self->wake_fd_, POLLIN, 0}});
    ids.assign({0, 0, 0});
    int timeout;
    {
      // The connection list and the timeout are read under lock_, but poll runs without it. A
      // thread that queues output meanwhile wakes the loop through send_locked, so the poll set is
      // rebuilt with POLLOUT.
      CAutoLock guard(self->lock_);
      for (auto& [id, connection] : self->connections_) {
        // POLLOUT is asked for only while a connect is pending (its end shows as writable) or
        // output is queued; asking for it otherwise would make poll return at once on every pass.
        const bool writing = connection.connecting || !connection.output.empty();
        waits.push_back({connection.fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0});
        ids.push_back(id);
      }
      timeout = self->next_timeout_locked(Brennick::tick_count());
    }
    // Counts waits with no time limit, which happen when no timer is pending.
    if (timeout < 0) self->idle_sleeps_.fetch_add(1);
    const int ready = ::poll(waits.data(), waits.size(), timeout);
    if (ready > 0) {
      // The eventfd only interrupts the wait. Its counter is drained and the value thrown away.
      if (waits[2].revents & POLLIN) {
        uint64_t count;
        while (read(self->wake_fd_, &count, sizeof(count)) > 0) {
        }
      }
      if (waits[0].revents & POLLIN) self->receive_pending();
      if (waits[1].revents & POLLIN) self->accept_pending();
      // Messages from TCP are collected under the lock and handled after it is released, because
      // handle_message takes lock_ itself and calls into the manager.
      std::vector<std::pair<std::string, sip_peer>> messages;
      {
        CAutoLock guard(self->lock_);
        for (size_t i = kFirstConnection; i < waits.size(); ++i) {
          if (!waits[i].revents) continue;
          auto it = self->connections_.find(ids[i]);
          if (it == self->connections_.end()) continue;
          bool keep = true;
          // Queued output is flushed before reading. A failed flush or read closes the connection,
          // and close erases only this map entry.
          if (waits[i].revents & POLLOUT) keep = self->flush_connection_locked(it->second);
          // POLLHUP and POLLERR go through the read, where recv reports 0 or an error and the
          // connection is dropped.
          if (keep && (waits[i].revents & (POLLIN | POLLHUP | POLLERR)))
            keep = self->read_connection_locked(it->second, messages);
          if (!keep) self->close_connection_locked(ids[i]);
        }
      }
      for (const auto& [text, peer] : messages) self->handle_message(text.data(), text.size(), peer);
    }
    // Expiry and timers run on every pass, whether poll returned for I/O, for a wake or because
    // its timeout ran out.
    const uint32_t now = Brennick::tick_count();
    {
      CAutoLock guard(self->lock_);
      self->expire_connections_locked(now);
    }
    self->run_timers(now);
  }
  return 0;
}

// Milliseconds until the earliest pending deadline, or -1 (no limit for poll) when there is none.
// Example: a deadline 500 ms ahead and a retransmission 200 ms ahead give 201; anything already
// overdue gives 0.
int SIPServer::next_timeout_locked(uint32_t now) const {
  bool any = false;
  int32_t earliest = 0;
  const auto consider = [&](uint32_t when) {
    // Signed difference of ticks, so deadlines already past come out negative and wrap-around is
    // handled.
    const int32_t left = static_cast<int32_t>(when - now);
    if (!any || left < earliest) earliest = left;
    any = true;
  };
  for (const client_transaction& transaction : transactions_) {
    consider(transaction.deadline);
    if (transaction.retransmit) consider(transaction.next_send);
  }
  for (const auto& entry : answers_) consider(entry.second.expires);
  // A nonce is due for removal once its issue tick plus kNonceLifetime is reached.
  for (const auto& entry : nonces_) consider(entry.second + kNonceLifetime);
  for (const auto& entry : connections_) {
    const tcp_connection& connection = entry.second;
    // The same three limits that expire_connections_locked applies, so the loop wakes when one of
    // them runs out.
    if (connection.connecting) consider(connection.opened + kTcpConnectTimeout);
    if (!connection.framed) consider(connection.opened + kTcpHeadTimeout);
    consider(connection.last_active + kTcpIdleTimeout);
  }
  if (!any) return -1;
  // One millisecond past the due tick: poll may round its wait down.
  return earliest < 0 ? 0 : earliest + 1;
}

// Writes are skipped on the event thread itself, since that thread rebuilds its poll set and
// timeout before it waits again.
void SIPServer::wake_event_loop_locked() {
  if (wake_fd_ < 0 || current_thread_id() == thread_.thread_id()) return;
  const uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof(one)) < 0) LogError("sip-server wake failed(%s)", std::strerror(errno));
}

// Reads at most 64 datagrams per wake and then goes back to poll; any others stay queued and keep
// the socket readable.
void SIPServer::receive_pending() {
  for (int i = 0; i < 64; ++i) {
    sip_peer peer;
    iovec part{buffer_.data(), kMaxDatagram};
    alignas(cmsghdr) char control[256];
    msghdr header{};
    header.msg_name = &peer.address;
    header.msg_namelen = sizeof(peer.address);
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    // Non-blocking: EAGAIN or any other error except EINTR ends the batch.
    const ssize_t n = recvmsg(socket_.fd, &header, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The black list holds a peer off at its first datagram.
    if (udp_peer_black_listed(reinterpret_cast<const sockaddr*>(&peer.address))) continue;
    // Keep-alive pings of some devices are a bare CRLF.
    if (n < 4) continue;
    // The destination address from the packet info becomes local_host, which own_host prefers.
    // Without such a control message local_host stays empty and own_host falls back to
    // local_address.
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
      char text[INET6_ADDRSTRLEN] = {};
      if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(item), sizeof(info));
        inet_ntop(AF_INET, &info.ipi_addr, text, sizeof(text));
      } else if (item->cmsg_level == IPPROTO_IPV6 && item->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(item), sizeof(info));
        // IPv4-mapped destinations are printed as IPv4, matching address_host.
        if (IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr))
          inet_ntop(AF_INET, &info.ipi6_addr.s6_addr[12], text, sizeof(text));
        else
          inet_ntop(AF_INET6, &info.ipi6_addr, text, sizeof(text));
      }
      if (text[0]) peer.local_host = text;
    }
    // Parses straight from the shared buffer_; only the event thread calls receive_pending.
    handle_message(buffer_.data(), static_cast<size_t>(n), peer);
  }
}

// ---------------------------------------------------------------- TCP

std::wstring SIPServer::start_tcp() {
  // Listens on port_ on every address. With IPv6, V6ONLY is turned off so IPv4 clients reach the
  // same socket as mapped addresses.
  const bool ipv6 = g_sock_config.ipv6;
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return L"tcp socket";
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_storage address{};
  socklen_t length;
  if (ipv6) {
    const int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port_);
    v6.sin6_addr = in6addr_any;
    length = sizeof(sockaddr_in6);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port_);
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof(sockaddr_in);
  }
  set_signalling_tos(fd);
  // Backlog 64. On failure the descriptor is closed and tcp_listener_ is left as it was.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 64) != 0) {
    ::close(fd);
    return L"tcp bind " + std::to_wstring(port_);
  }
  tcp_listener_ = fd;
  return {};
}

// Accepts up to 64 connections per wake. Any accept failure, EAGAIN included, ends the batch.
void SIPServer::accept_pending() {
  for (int i = 0; i < 64; ++i) {
    sip_peer peer;
    socklen_t length = sizeof(peer.address);
    const int fd = accept4(tcp_listener_, reinterpret_cast<sockaddr*>(&peer.address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    CAutoLock guard(lock_);
    // Peers on the TCP list, and connections beyond kMaxTcpConnections, are closed at once; the
    // loop goes on to the next pending connection.
    if (Brennick::is_listed_tcp_peer(peer.address) || connections_.size() >= kMaxTcpConnections) {
      ::close(fd);
      continue;
    }
    set_signalling_tos(fd);
    sockaddr_storage local{};
    socklen_t local_length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0) {
      const sockaddr_storage plain = local;
      // Our own address on this connection plays the part that packet info plays for UDP.
      peer.local_host = address_host(plain);
    }
    // Ids increase and restart at 1 once they wrap to zero or below, because a connection of 0
    // means UDP throughout this code.
    int32_t id = ++next_connection_id_;
    if (id <= 0) id = next_connection_id_ = 1;
    peer.connection = id;
    // framed stays false until the first real message, so until then the head timeout counted from
    // opened applies.
    tcp_connection& connection = connections_[id];
    connection.id = id;
    connection.fd = fd;
    connection.peer = peer;
    connection.opened = connection.last_active = Brennick::tick_count();
  }
}

// Returns false when the connection must be closed: the peer closed it, recv failed, or the
// framing was bad. Otherwise it reads until EAGAIN and then cuts every complete message off the
// front of input.
bool SIPServer::read_connection_locked(tcp_connection& connection,
                                       std::vector<std::pair<std::string, sip_peer>>& out) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = recv(connection.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    connection.input.append(chunk, static_cast<size_t>(n));
    connection.last_active = Brennick::tick_count();
    // Reading stops once input holds more than the largest legal message; framing then either
    // takes a message out or reports bad framing. Anything still unread in the socket makes poll
    // report it again.
    if (connection.input.size() > kMaxTcpHead + kMaxTcpBody) break;
  }
  for (;;) {
    const size_t framed = sip_frame_length(connection.input, kMaxTcpHead, kMaxTcpBody);
    if (framed == kSipFrameBad) {
      LogInfo("sip-server tcp connection(%s) closed: bad framing",
              Brennick::sockaddr_to_string(connection.peer.address).c_str());
      return false;
    }
    // A partial message stays in input until more bytes arrive.
    if (framed == 0) return true;
    std::string message = connection.input.substr(0, framed);
    connection.input.erase(0, framed);
    // Keep-alive blank lines carry no message.
    if (message.find_first_not_of("\r\n") == std::string::npos) continue;
    connection.framed = true;
    // Each message carries a copy of the peer, whose connection id makes the answer go back on
    // this same connection.
    out.emplace_back(std::move(message), connection.peer);
  }
}

// Returns false when the connection must be closed: its connect failed, or send failed with an
// error other than EAGAIN.
bool SIPServer::flush_connection_locked(tcp_connection& connection) {
  if (connection.connecting) {
    // Writable once the connect has ended, one way or the other.
    int error = 0;
    socklen_t length = sizeof(error);
    // SO_ERROR tells how the non-blocking connect ended; any nonzero value means it failed.
    if (getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      LogInfo("sip-server tcp connection(%s) to the device failed(%s)",
              Brennick::sockaddr_to_string(connection.peer.address).c_str(), std::strerror(error));
      return false;
    }
    connection.connecting = false;
    connection.last_active = Brennick::tick_count();
  }
  while (!connection.output.empty()) {
    const ssize_t n = send(connection.fd, connection.output.data(), connection.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On EAGAIN the rest stays queued and POLLOUT is asked for on the next pass.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // A partial send removes only the bytes the kernel took.
    connection.output.erase(0, static_cast<size_t>(n));
  }
  return true;
}

// Returns the id of a connection to this exact host and port, reusing any existing one, incoming
// or outgoing; otherwise it starts a non-blocking connect. Returns 0 on a non-IP address, when the
// table is full, or when the connect fails at once.
int32_t SIPServer::reach_locked(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return 0;
  const std::string host = address_host(address);
  const uint16_t port = address_port(address);
  for (auto& [id, connection] : connections_)
    if (address_port(connection.peer.address) == port && address_host(connection.peer.address) == host) return id;
  if (connections_.size() >= kMaxTcpConnections) return 0;
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  set_signalling_tos(fd);
  const socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  // EINPROGRESS is the normal result of a non-blocking connect; flush_connection_locked learns the
  // outcome once poll reports the socket writable.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
    LogInfo("sip-server tcp connection(%s) to the device failed(%s)", Brennick::sockaddr_to_string(address).c_str(),
            std::strerror(errno));
    ::close(fd);
    return 0;
  }
  int32_t id = ++next_connection_id_;
  if (id <= 0) id = next_connection_id_ = 1;
  tcp_connection& connection = connections_[id];
  connection.id = id;
  connection.fd = fd;
  // While connecting, send_locked only queues; the output goes out after the connect completes.
  connection.connecting = true;
  connection.outgoing = true;
  connection.peer.address = address;
  connection.peer.connection = id;
  sockaddr_storage local{};
  socklen_t local_length = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0)
    connection.peer.local_host = address_host(local);
  connection.opened = connection.last_active = Brennick::tick_count();
  LogInfo("sip-server tcp connection(%s) opened to reach the device", Brennick::sockaddr_to_string(address).c_str());
  return id;
}

// An unknown id does nothing. A caller must not use a reference to the connection after this call.
void SIPServer::close_connection_locked(int32_t id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  ::close(it->second.fd);
  connections_.erase(it);
}

// Closes connections whose connect took longer than kTcpConnectTimeout, that sent no message
// within kTcpHeadTimeout of opening, or that were idle for kTcpIdleTimeout. Ids are collected
// first because closing erases from the map being walked.
void SIPServer::expire_connections_locked(uint32_t now) {
  std::vector<int32_t> expired;
  for (auto& [id, connection] : connections_) {
    // Unsigned tick differences stay correct across wrap-around.
    if (connection.connecting && now - connection.opened >= kTcpConnectTimeout) {
      LogInfo("sip-server tcp connection(%s) to the device timed out",
              Brennick::sockaddr_to_string(connection.peer.address).c_str());
      expired.push_back(id);
    } else if ((!connection.framed && now - connection.opened >= kTcpHeadTimeout) ||
               now - connection.last_active >= kTcpIdleTimeout) {
      expired.push_back(id);
    }
  }
  for (int32_t id : expired) close_connection_locked(id);
}

// ------------------------------------------------------------------ receive

void SIPServer::handle_datagram(const char* data, size_t length, const sockaddr_storage& peer) {
  // Entry for datagrams that arrive from outside this server's own socket: local_host is set to
  // the loopback address of the family and the connection is 0, so any answer goes out over UDP.
  sip_peer from;
  from.address = peer;
  from.local_host = peer.ss_family == AF_INET6 ? "::1" : "127.0.0.1";
  handle_message(data, length, from);
}

// Responses go to on_response and ACKs are dropped. A request whose key is already in the answer
// cache gets the cached text again, sent to the cached target; any other request goes to
// on_request.
void SIPServer::handle_message(const char* data, size_t length, const sip_peer& peer) {
  sip_message_ptr message = sip_parse_message(data, length);
  if (!message) return;
  if (MSG_IS_RESPONSE(message.get())) {
    on_response(message.get());
    return;
  }
  if (MSG_IS_ACK(message.get())) return;
  {
    // A retransmitted request gets the answer it already had.
    CAutoLock guard(lock_);
    auto cached = answers_.find(answer_key(message.get()));
    if (cached != answers_.end()) {
      send_locked(cached->second.text, cached->second.peer);
      return;
    }
  }
  on_request(message.get(), peer);
}

// Our address as the device sees it: the configured NAT address, else the local address the peer's
// traffic reached, else local_address().
std::string SIPServer::own_host(const sip_peer& peer) {
  if (!g_nat_config.sip.empty()) return g_nat_config.sip;
  if (!peer.local_host.empty()) return peer.local_host;
  return local_address(std::string());
}

sip_peer SIPServer::answer_target(const osip_message_t* request, const sip_peer& peer) const {
  if (peer.connection != 0) return peer;
  // Over UDP: the source address; its port when the Via asked for rport,
  // else the Via's sent-by port (5060 when none).
  sip_peer target = peer;
  if (!sip_via_has_rport(request)) {
    std::string host, port;
    if (sip_first_via(request, host, port)) set_port(target.address, port_or_default(port));
  }
  return target;
}

// Methods other than the four named here, for example OPTIONS, are answered with a plain 200.
void SIPServer::on_request(const osip_message_t* request, const sip_peer& peer) {
  const std::string method = sip_method(request);
  if (method == "REGISTER") {
    on_register(request, peer);
  } else if (method == "MESSAGE") {
    on_message(request, peer);
  } else if (method == "BYE") {
    on_bye(request, peer);
  } else if (method == "INVITE") {
    // Devices do not call the platform; an INVITE is left unanswered.
  } else {
    reply(request, 200, peer);
  }
}

// ------------------------------------------------------------------ answers

std::string SIPServer::answer_key(const osip_message_t* request) {
  // Example key: "z9hG4bKabc|callid|20|MESSAGE". Any missing part leaves an empty field between
  // its bars.
  std::string key = sip_via_branch(request);
  key += '|';
  key += sip_call_id(request);
  key += '|';
  if (request->cseq && request->cseq->number) key += request->cseq->number;
  key += '|';
  key += sip_method(request);
  return key;
}

// The received and rport values are stamped only over UDP. Nothing is sent or cached when the
// answer cannot be written or the server has stopped; otherwise the text is cached under the
// request's key until kTransactionTimeout has passed.
void SIPServer::send_answer(const osip_message_t* request, osip_message_t* answer, const sip_peer& from) {
  if (from.connection == 0) sip_stamp_received(answer, address_host(from.address), address_port(from.address));
  const sip_peer peer = answer_target(request, from);
  const std::string text = sip_message_text(answer);
  if (text.empty()) return;
  CAutoLock guard(lock_);
  if (!running_) return;
  send_locked(text, peer);
  // When the cache is full, the entry that expires first (compared wrap-safely) is evicted before
  // the new one goes in.
  if (answers_.size() >= kMaxCachedAnswers) {
    auto oldest = std::min_element(answers_.begin(), answers_.end(), [](const auto& a, const auto& b) {
      return static_cast<int32_t>(a.second.expires - b.second.expires) < 0;
    });
    answers_.erase(oldest);
  }
  cached_answer& entry = answers_[answer_key(request)];
  entry.text = text;
  entry.peer = peer;
  entry.expires = Brennick::tick_count() + kTransactionTimeout;
}

// Each answer draws a fresh To tag; sip_build_answer adds it only when the request's To has none
// and the code is above 100.
void SIPServer::reply(const osip_message_t* request, int code, const sip_peer& peer) {
  sip_message_ptr answer = sip_build_answer(request, code, sip_random_token(10));
  if (answer) send_answer(request, answer.get(), peer);
}

// Sends a 401 with a Digest WWW-Authenticate built from the From user's realm and a new nonce, and
// records that nonce with its issue tick. When no realm is found for the user, the request gets no
// answer at all.
void SIPServer::challenge(const osip_message_t* request, const sip_peer& peer) {
  const std::string realm = SIPManager::instance().find_realm(sip_from_user(request));
  if (realm.empty()) return;
  sip_message_ptr answer = sip_build_answer(request, 401, sip_random_token(10));
  if (!answer) return;
  const std::string nonce = sip_make_nonce();
  osip_www_authenticate_t* header = nullptr;
  if (osip_www_authenticate_init(&header) != 0) return;
  osip_www_authenticate_set_auth_type(header, osip_strdup("Digest"));
  osip_www_authenticate_set_realm(header, osip_enquote(realm.c_str()));
  osip_www_authenticate_set_nonce(header, osip_enquote(nonce.c_str()));
  char* text = nullptr;
  const int written = osip_www_authenticate_to_str(header, &text);
  osip_www_authenticate_free(header);
  // When the header cannot be written, nothing is sent and the nonce is not recorded.
  if (written != 0 || !text) return;
  osip_message_set_www_authenticate(answer.get(), text);
  osip_free(text);
  osip_message_set_content_type(answer.get(), kManscdpType);
  {
    CAutoLock guard(lock_);
    const uint32_t now = Brennick::tick_count();
    // When the nonce table is full, the oldest nonce (the one with the largest age) is evicted.
    if (nonces_.size() >= kMaxNonces) {
      auto oldest = std::min_element(nonces_.begin(), nonces_.end(), [now](const auto& a, const auto& b) {
        return now - a.second > now - b.second;
      });
      nonces_.erase(oldest);
    }
    nonces_[nonce] = now;
  }
  send_answer(request, answer.get(), peer);
}

// Accepts a nonce this server issued less than kNonceLifetime ago. An expired one is removed and
// refused. A valid nonce stays in the table, so later REGISTERs may use it until its lifetime runs
// out.
bool SIPServer::take_nonce_locked(const std::string& nonce, uint32_t now) {
  auto it = nonces_.find(nonce);
  if (it == nonces_.end()) return false;
  if (now - it->second >= kNonceLifetime) {
    nonces_.erase(it);
    return false;
  }
  return true;
}

// Without a Contact no answer is sent. The 200 carries an Expires equal to the manager's
// registration timeout, echoes the first Contact and adds the local date.
void SIPServer::answer_register(const osip_message_t* request, const sip_peer& peer) {
  const std::string contact = sip_first_contact(request);
  if (contact.empty()) return;
  sip_message_ptr answer = sip_build_answer(request, 200, sip_random_token(10));
  if (!answer) return;
  osip_message_set_header(answer.get(), "Expires", std::to_string(SIPManager::instance().regtimeout.load()).c_str());
  osip_message_set_contact(answer.get(), contact.c_str());
  osip_message_set_header(answer.get(), "date", sip_local_date_text().c_str());
  send_answer(request, answer.get(), peer);
}

// ------------------------------------------------------------- registration

void SIPServer::on_register(const osip_message_t* request, const sip_peer& peer) {
  // Steps in order: Authorization present, its fields present, nonce known and fresh, Via
  // readable, user known, texts usable, digest matching; then deregistration or registration.
  SIPManager& manager = SIPManager::instance();
  sip_authorization auth;
  // A first REGISTER without credentials gets a challenge.
  if (!sip_get_authorization(request, auth)) {
    challenge(request, peer);
    return;
  }
  // Credentials lacking a user name, realm or nonce get a plain 401 without a new challenge.
  if (auth.username.empty() || auth.realm.empty() || auth.nonce.empty()) {
    reply(request, 401, peer);
    return;
  }
  {
    // Only nonces this endpoint issued, and not too long ago: a captured
    // REGISTER cannot be replayed later. An unknown one is challenged anew.
    CAutoLock guard(lock_);
    if (!take_nonce_locked(auth.nonce, Brennick::tick_count())) {
      // Released before challenge or reply, both of which take lock_ themselves.
      guard.Unlock();
      // Users a platform lists get a fresh challenge; any other user gets a plain 401.
      if (manager.has_platform(auth.username)) {
        challenge(request, peer);
      } else {
        reply(request, 401, peer);
      }
      return;
    }
  }
  SipDevice device;
  device.id = auth.username;
  std::string via_host, via_port;
  if (!sip_first_via(request, via_host, via_port)) {
    reply(request, 401, peer);
    return;
  }
  // Requests go where the device's messages come from (its Via may name a
  // private or unresolvable address): the source address, with the source
  // port when it asked for rport over UDP, else its Via port (over TCP where
  // it listens: a new connection goes there once the one it registered on
  // has closed). Every address we write towards it is our own, whatever its
  // request URI named.
  device.host = address_host(peer.address);
  device.port = peer.connection == 0 && sip_via_has_rport(request) ? std::to_string(address_port(peer.address))
                                                                   : std::to_string(port_or_default(via_port));
  device.connection = peer.connection;
  device.server_host = own_host(peer);
  // A user no platform lists never matches (rather than being checked
  // against an empty secret), and the texts that go into our URIs must be
  // plain ids and hosts.
  const bool known = manager.has_platform(auth.username);
  const bool safe = sip_is_safe_token(device.id) && sip_is_safe_host(device.host) && sip_is_safe_port(device.port) &&
                    sip_is_safe_host(device.server_host);
  // The digest is computed even for an unknown user, but the known flag then makes the check fail.
  const std::string expected = sip_expected_response(auth, sip_method(request), manager.find_passwd(auth.username));
  if (!known || !safe || !sip_response_matches(auth.response, expected)) {
    reply(request, 401, peer);
    return;
  }
  // Only an Expires header whose text is exactly "0" counts as deregistration.
  if (sip_header(request, "expires") == "0") {
    // Deleted before the answer goes out, so the device sees its record gone.
    manager.delete_device(device.id);
    reply(request, 200, peer);
    return;
  }
  // The 200 goes out before the device is added; the catalog query follows the add, with serial
  // number "1".
  answer_register(request, peer);
  device.tick = Brennick::tick_count();
  manager.add_device(device);
  query_catalog("1", device);
}

// ----------------------------------------------------------------- messages

void SIPServer::on_message(const osip_message_t* request, const sip_peer& peer) {
  // A MESSAGE without a body gets a 200. A body that does not parse as MANSCDP, or a CmdType other
  // than the three below, gets no answer at all.
  std::string body;
  if (!sip_first_body(request, body) || body.empty()) {
    reply(request, 200, peer);
    return;
  }
  manscdp_message parsed;
  if (!manscdp_parse(body, parsed)) return;
  if (parsed.cmd_type == "Keepalive") {
    on_keepalive(request, peer);
  } else if (parsed.cmd_type == "Catalog") {
    on_catalog(request, peer, parsed);
  } else if (parsed.cmd_type == "Alarm") {
    reply(request, 200, peer);
  }
}

void SIPServer::on_keepalive(const osip_message_t* request, const sip_peer& peer) {
  // 200 when the manager found and refreshed the From user's device, 403 otherwise.
  reply(request, SIPManager::instance().refresh_device(sip_from_user(request)) ? 200 : 403, peer);
}

void SIPServer::on_catalog(const osip_message_t* request, const sip_peer& peer, const manscdp_message& body) {
  SIPManager& manager = SIPManager::instance();
  // Every item starts a call and its media ports: only a registered device
  // may report a catalog.
  if (!manager.has_device(sip_from_user(request))) {
    reply(request, 403, peer);
    return;
  }
  // Each item is added under its parent id. Refused items are only logged, and the 200 still goes
  // out afterwards.
  for (const auto& [parent, channel] : body.items) {
    // The id also names the channel's stream, and with it folders of the
    // recording and segment outputs: "." and ".." would climb out of them.
    if (!sip_is_safe_token(channel.id) || channel.id == "." || channel.id == "..") {
      LogInfo("sip-server catalog item refused(url: %s, bad channel id)", parent.c_str());
      continue;
    }
    manager.add_channel(parent, channel);
  }
  reply(request, 200, peer);
}

// A BYE is matched by Call-ID alone. An unknown or unanswered call gets no response; otherwise the
// call is released under the lock, the manager is told afterwards, and then the 200 is sent.
void SIPServer::on_bye(const osip_message_t* request, const sip_peer& peer) {
  std::vector<released_call> released;
  {
    CAutoLock guard(lock_);
    call_record* call = find_call_by_text_locked(sip_call_id(request));
    if (!call || !call->answered) return;  // outside a call: no answer
    release_call_locked(call->call_id, released);
  }
  for (const auto& call : released) on_call_released(call);
  reply(request, 200, peer);
}

// ---------------------------------------------------------------- requests

std::string SIPServer::new_branch() const { return "z9hG4bK" + sip_random_token(12); }

// Fields of a request inside an answered call. The Request-URI is the device's Contact from the
// 2xx when there was one, else the To URI. The To already carries the device's tag, and the Route
// names route_target with lr.
sip_request_fields SIPServer::dialog_request(const call_record& record, const char* method, uint32_t cseq,
                                             const std::string& route_target) const {
  sip_request_fields fields;
  fields.method = method;
  fields.transport = record.target.connection != 0 ? "TCP" : "UDP";
  fields.request_uri = record.remote_target.empty() ? record.to_uri : record.remote_target;
  fields.via_host = record.server_host;
  fields.via_port = port_;
  fields.branch = new_branch();
  fields.from = record.from;
  fields.to = record.to;
  fields.call_id = record.call_id_text;
  fields.cseq = cseq;
  fields.route = "<" + route_target + ";lr>";
  return fields;
}

// Brackets around an IPv6 literal are removed before resolving: "[2001:db8::1]" becomes
// "2001:db8::1". An empty host fails.
bool SIPServer::resolve_target(const std::string& host, uint16_t port, sockaddr_storage& out) {
  std::string plain = host;
  if (plain.size() > 2 && plain.front() == '[' && plain.back() == ']') plain = plain.substr(1, plain.size() - 2);
  if (plain.empty()) return false;
  return Brennick::resolve_address(plain.c_str(), port, &out);
}

// Returns true when the text was sent or queued. Over TCP it uses the target's connection; over
// UDP it does one send_to.
bool SIPServer::send_locked(const std::string& text, const sip_peer& target) {
  // A send may queue TCP output, open a connection or follow a new answer,
  // nonce or transaction: the event thread waits for all of those.
  wake_event_loop_locked();
  if (target.connection != 0) {
    auto it = connections_.find(target.connection);
    // The device's own connection has closed: a request reaches it over one
    // of ours (an answer has no one left to go to).
    if (it == connections_.end() && target.may_connect) it = connections_.find(reach_locked(target.address));
    if (it == connections_.end()) return false;
    const int32_t id = it->first;
    tcp_connection& connection = it->second;
    // Output that would grow past kMaxTcpOutput closes the connection instead of queueing.
    if (connection.output.size() + text.size() > kMaxTcpOutput) {
      close_connection_locked(id);
      return false;
    }
    connection.output += text;
    // The text stays queued until the connect completes, and counts as sent.
    if (connection.connecting) return true;  // sent once connected
    if (!flush_connection_locked(connection)) {
      close_connection_locked(id);
      return false;
    }
    return true;
  }
  if (socket_.fd < 0) return false;
  // Success means send_to returned 0.
  return socket_.send_to(text.data(), static_cast<int32_t>(text.size()), target.address) == 0;
}

// Records a client transaction and sends its first copy at once. Over UDP it is re-sent from T1
// on; over TCP only the deadline kTransactionTimeout applies.
void SIPServer::start_transaction_locked(const std::string& branch, const std::string& method,
                                         const std::string& text, const sip_peer& target, int32_t call_id) {
  const uint32_t now = Brennick::tick_count();
  client_transaction transaction;
  transaction.branch = branch;
  transaction.method = method;
  transaction.text = text;
  transaction.target = target;
  // run_timers doubles the interval after each re-send, up to kTimerT2: T1, 2*T1, 4*T1 and so on.
  transaction.interval = kTimerT1;
  transaction.next_send = now + kTimerT1;
  transaction.deadline = now + kTransactionTimeout;
  transaction.call_id = call_id;
  // A reliable transport retransmits for us (RFC 3261 17.1.1.2).
  transaction.retransmit = target.connection == 0;
  transactions_.push_back(std::move(transaction));
  send_locked(text, target);
}

// Always returns 0. Nothing is sent when the server is stopped, the request cannot be built or
// written, or, over UDP, the device host does not resolve.
int SIPServer::query_catalog(const std::string& sn, const SipDevice& device) {
  if (!running_) return 0;
  const std::string platform_id = SIPManager::instance().find_platform_id(device.id);
  const uint16_t device_port = port_or_default(device.port);
  sip_request_fields fields;
  fields.method = "MESSAGE";
  fields.transport = device.connection != 0 ? "TCP" : "UDP";
  fields.request_uri = "sip:" + device.id + "@" + host_for_uri(device.host) + ":" + std::to_string(device_port);
  fields.via_host = device.server_host;
  fields.via_port = port_;
  fields.branch = new_branch();
  fields.from = "<sip:" + platform_id + "@" + host_for_uri(device.server_host) + ":" + std::to_string(port_) +
                ">;tag=" + sip_random_token(10);
  fields.to = "<" + fields.request_uri + ">";
  // A fresh Call-ID for each query, so two queries never share an answer-cache key.
  fields.call_id = sip_random_token(20);
  fields.cseq = 20;
  fields.content_type = kManscdpType;
  fields.body = manscdp_catalog_query(sn, device.id);
  sip_message_ptr request = sip_build_request(fields);
  if (!request) return 0;
  const std::string text = sip_message_text(request.get());
  sip_peer target;
  target.connection = device.connection;
  target.may_connect = true;
  const bool resolved = resolve_target(device.host, device_port, target.address);
  if (text.empty() || (device.connection == 0 && !resolved)) return 0;
  CAutoLock guard(lock_);
  if (!running_) return 0;
  // Call id 0: when this transaction ends, no call is released.
  start_transaction_locked(fields.branch, fields.method, text, target, 0);
  return 0;
}

// Draws from the same counter that make_call uses, so a reserved id is not handed out again until
// the counter wraps back to 1.
int32_t SIPServer::reserve_call_id() {
  CAutoLock guard(lock_);
  int32_t id = ++next_call_id_;
  if (id <= 0) id = next_call_id_ = 1;
  return id;
}

// Returns 0 once the INVITE transaction has started, and -1 when stopped, when the request cannot
// be built or written, or when a UDP target does not resolve.
int SIPServer::make_call(const SipCall& call) {
  if (!running_) return -1;
  SIPManager& manager = SIPManager::instance();
  const std::string platform_id = manager.find_platform_id(call.device_id);
  // A device port of 0 means 5060.
  const uint16_t device_port = call.device_port == 0 ? 5060 : call.device_port;
  const std::string to = "sip:" + call.channel_id + "@" + host_for_uri(call.device_host) + ":" +
                         std::to_string(device_port);
  const std::string from = "sip:" + platform_id + "@" + host_for_uri(call.server_host) + ":" + std::to_string(port_);
  LogInfo("sip-server make call(%s -> %s)", from.c_str(), to.c_str());

  call_record record;
  record.from = "<" + from + ">;tag=" + sip_random_token(10);
  record.to_uri = to;
  record.to = "<" + to + ">";
  record.server_host = call.server_host;
  record.subject = call.device_id + "." + call.channel_id;
  // Media address falls back to the server address, and the audio port falls back to the video RTP
  // port.
  record.invite_sdp = sip_invite_sdp(call.channel_id, call.media_host.empty() ? call.server_host : call.media_host,
                                     call.rtp_port, call.audio_rtp_port == 0 ? call.rtp_port : call.audio_rtp_port);
  record.invite_branch = new_branch();
  record.call_id_text = sip_random_token(20);

  sip_request_fields fields;
  fields.method = "INVITE";
  fields.transport = call.connection != 0 ? "TCP" : "UDP";
  fields.request_uri = to;
  fields.via_host = call.server_host;
  fields.via_port = port_;
  fields.branch = record.invite_branch;
  fields.from = record.from;
  fields.to = record.to;
  fields.call_id = record.call_id_text;
  // The record's starting CSeq; hang_up increments it for the BYE.
  fields.cseq = record.cseq;
  fields.contact = "<sip:" + platform_id + "@" + host_for_uri(call.server_host) + ":" + std::to_string(port_) + ">";
  fields.subject = record.subject;
  fields.content_type = "APPLICATION/SDP";
  fields.body = record.invite_sdp;
  sip_message_ptr request = sip_build_request(fields);
  if (!request) return -1;
  const std::string text = sip_message_text(request.get());
  sip_peer target;
  target.connection = call.connection;
  target.may_connect = true;
  const bool resolved = resolve_target(call.device_host, device_port, target.address);
  if (text.empty() || (call.connection == 0 && !resolved)) return -1;
  record.target = target;

  CAutoLock guard(lock_);
  if (!running_) return -1;
  // An id the caller reserved is used as it stands; otherwise a new one is drawn.
  if (call.call_id > 0) {
    record.call_id = call.call_id;
  } else {
    record.call_id = ++next_call_id_;
    if (record.call_id <= 0) record.call_id = next_call_id_ = 1;
  }
  const int32_t id = record.call_id;
  // The record is stored before the INVITE goes out, so a quick response finds it.
  calls_.push_back(std::move(record));
  start_transaction_locked(fields.branch, fields.method, text, target, id);
  return 0;
}

int SIPServer::hang_up(const SipCall& call) {
  if (!running_) return -1;
  const std::string route_target = call.route_target;
  // "sip:host:port" -> host and port of the next hop.
  std::string hop = route_target.rfind("sip:", 0) == 0 ? route_target.substr(4) : route_target;
  std::string host = hop, port;
  const size_t colon = hop.rfind(':');
  if (colon != std::string::npos && hop.find(']', colon) == std::string::npos) {
    host = hop.substr(0, colon);
    port = hop.substr(colon + 1);
  }
  // Resolution happens before lock_ is taken.
  sockaddr_storage address{};
  const bool resolved = resolve_target(host, port_or_default(port), address);

  CAutoLock guard(lock_);
  if (!running_) return -1;
  call_record* record = find_dialog_locked(call.dialog_id);
  // Only an answered call with a nonzero dialog id can be hung up; otherwise the result is -1.
  if (!record || call.dialog_id == 0) return -1;
  sip_peer target = record->target;
  // Over TCP the call's own connection target is kept; over UDP the resolved route target replaces
  // the stored address.
  if (target.connection == 0) {
    if (!resolved) return -1;
    target.address = address;
  }
  // The CSeq is raised in the record itself, so later requests in the dialog number above it.
  const sip_request_fields fields = dialog_request(*record, "BYE", ++record->cseq, route_target);
  sip_message_ptr request = sip_build_request(fields);
  if (!request) return -1;
  const std::string text = sip_message_text(request.get());
  if (text.empty()) return -1;
  // The manager has already taken the application out of its registry: the
  // end of this call must not remove a later application of the channel.
  record->has_reference = false;
  record->reference.clear();
  // The BYE transaction carries the call id, so its final response or its timeout releases the
  // call.
  start_transaction_locked(fields.branch, fields.method, text, target, record->call_id);
  return 0;
}

// ---------------------------------------------------------------- responses

void SIPServer::on_response(const osip_message_t* response) {
  // Responses are matched to client transactions by top Via branch alone.
  const int code = osip_message_get_status_code(response);
  const std::string branch = sip_via_branch(response);
  std::vector<released_call> released;
  int32_t answered_call = 0;
  {
    CAutoLock guard(lock_);
    auto it = std::find_if(transactions_.begin(), transactions_.end(),
                           [&](const client_transaction& t) { return t.branch == branch; });
    if (it == transactions_.end()) {
      // A 2xx retransmitted after the INVITE transaction ended wants the ACK again.
      if (code >= 200 && code < 300 && response->cseq && response->cseq->method &&
          std::strcmp(response->cseq->method, "INVITE") == 0) {
        call_record* call = find_call_by_text_locked(sip_call_id(response));
        if (call && call->answered && !call->ack_text.empty()) send_locked(call->ack_text, call->ack_target);
      }
      return;
    }
    // A provisional answer stops INVITE re-sends but leaves its deadline running; other methods
    // keep re-sending until a final answer arrives.
    if (code < 200) {
      if (it->method == "INVITE") it->retransmit = false;
      return;
    }
    // Copied before the erase, which invalidates the iterator.
    const client_transaction transaction = *it;
    transactions_.erase(it);
    if (transaction.method == "INVITE") {
      call_record* call = find_call_locked(transaction.call_id);
      if (!call) return;
      // A 2xx is handled after the lock is released, in on_call_answered.
      if (code < 300) {
        answered_call = call->call_id;
      } else {
        // A refused INVITE is acknowledged within its transaction.
        sip_request_fields fields;
        fields.method = "ACK";
        fields.transport = call->target.connection != 0 ? "TCP" : "UDP";
        fields.request_uri = call->to_uri;
        fields.via_host = call->server_host;
        fields.via_port = port_;
        fields.branch = transaction.branch;
        fields.from = call->from;
        fields.to = call->to;
        const std::string tag = sip_to_tag(response);
        if (!tag.empty()) fields.to += ";tag=" + tag;
        fields.call_id = call->call_id_text;
        fields.cseq = call->cseq;
        sip_message_ptr ack = sip_build_request(fields);
        if (ack) send_locked(sip_message_text(ack.get()), transaction.target);
        release_call_locked(call->call_id, released);
      }
    } else if (transaction.method == "BYE") {
      release_call_locked(transaction.call_id, released);
    }
  }
  // Both run outside the lock, because they call into the manager.
  if (answered_call != 0) on_call_answered(answered_call, response);
  for (const auto& call : released) on_call_released(call);
}

// The first 2xx marks the call answered, gives it a dialog id, adds the device's To tag and keeps
// the Contact URI as the remote target. An ACK is then built, the manager is told, and the ACK is
// stored and sent.
void SIPServer::on_call_answered(int32_t call_id, const osip_message_t* response) {
  SipCall call;
  bool has_subject = false;
  std::string ack_text;
  sip_peer ack_target;
  {
    CAutoLock guard(lock_);
    call_record* record = find_call_locked(call_id);
    if (!record) return;
    if (!record->answered) {
      record->answered = true;
      record->dialog_id = ++next_dialog_id_;
      if (record->dialog_id <= 0) record->dialog_id = next_dialog_id_ = 1;
      const std::string tag = sip_to_tag(response);
      if (!tag.empty()) record->to += ";tag=" + tag;
      osip_contact_t* contact = nullptr;
      if (osip_message_get_contact(response, 0, &contact) >= 0 && contact && contact->url) {
        char* text = nullptr;
        if (osip_uri_to_str(contact->url, &text) == 0 && text) {
          record->remote_target = text;
          osip_free(text);
        }
      }
    }
    // The device's address as we invited it: the host and port of the To URI.
    osip_uri_t* to_uri = nullptr;
    std::string host, port;
    if (osip_uri_init(&to_uri) == 0) {
      if (osip_uri_parse(to_uri, record->to_uri.c_str()) == 0) {
        host = sip_uri_host(to_uri);
        port = sip_uri_port(to_uri);
      }
      osip_uri_free(to_uri);
    }
    call.route_target = "sip:" + host_for_uri(host) + ":" + port;
    call.call_id = record->call_id;
    call.dialog_id = record->dialog_id;
    // The device's own description of what it sends.
    sip_first_body(response, call.sdp);
    call.server_host = record->server_host;
    has_subject = !record->subject.empty();
    if (has_subject) split_subject(record->subject, call.device_id, call.channel_id);

    sip_message_ptr ack = sip_build_request(dialog_request(*record, "ACK", 20, call.route_target));
    ack_target = record->target;
    // Over TCP no resolution is needed. Over UDP a host that does not resolve leaves ack_text
    // empty, so nothing is stored or sent.
    if (ack && (ack_target.connection != 0 || resolve_target(host, port_or_default(port), ack_target.address)))
      ack_text = sip_message_text(ack.get());
    // With a reference set, releasing this call later makes the manager delete the channel's
    // application.
    if (has_subject) {
      record->has_reference = true;
      record->reference = record->subject;
    }
  }
  // The application learns its dialog before the device sees the ACK.
  if (has_subject) SIPManager::instance().on_call_answered(call);
  if (ack_text.empty()) return;
  // The call may have ended since the lock was released; then nothing is sent. The stored ACK
  // answers any later copies of the 2xx.
  CAutoLock guard(lock_);
  call_record* record = find_call_locked(call_id);
  if (!record) return;
  record->ack_text = ack_text;
  record->ack_target = ack_target;
  send_locked(ack_text, ack_target);
}

// A call with a reference has its channel's application deleted. Otherwise only an unanswered call
// with a subject is reported to the manager, with its call id. An answered call whose reference
// hang_up cleared leads to nothing.
void SIPServer::on_call_released(const released_call& call) {
  std::string device_id, channel_id;
  if (call.has_reference) {
    split_subject(call.reference, device_id, channel_id);
    SIPManager::instance().delete_application(device_id, channel_id);
    return;
  }
  if (!call.unanswered || call.subject.empty()) return;
  split_subject(call.subject, device_id, channel_id);
  SIPManager::instance().release_unanswered(device_id, channel_id, call.call_id);
}

// ------------------------------------------------------------------- tables

SIPServer::call_record* SIPServer::find_call_locked(int32_t call_id) {
  for (auto& call : calls_)
    if (call.call_id == call_id) return &call;
  return nullptr;
}

SIPServer::call_record* SIPServer::find_dialog_locked(int32_t dialog_id) {
  // Only answered calls carry a valid dialog id.
  for (auto& call : calls_)
    if (call.dialog_id == dialog_id && call.answered) return &call;
  return nullptr;
}

SIPServer::call_record* SIPServer::find_call_by_text_locked(const std::string& call_id_text) {
  for (auto& call : calls_)
    if (call.call_id_text == call_id_text) return &call;
  return nullptr;
}

// Records what the caller needs in order to notify the manager, drops every transaction of the
// call and erases the record. An unknown id does nothing.
void SIPServer::release_call_locked(int32_t call_id, std::vector<released_call>& released) {
  auto it = std::find_if(calls_.begin(), calls_.end(), [&](const call_record& c) { return c.call_id == call_id; });
  if (it == calls_.end()) return;
  released_call entry;
  entry.has_reference = it->has_reference;
  entry.reference = it->reference;
  entry.unanswered = !it->answered;
  entry.call_id = it->call_id;
  entry.subject = it->subject;
  released.push_back(std::move(entry));
  // Its transactions end with it.
  transactions_.erase(std::remove_if(transactions_.begin(), transactions_.end(),
                                     [&](const client_transaction& t) { return t.call_id == call_id; }),
                      transactions_.end());
  calls_.erase(it);
}

void SIPServer::run_timers(uint32_t now) {
  std::vector<released_call> released;
  {
    CAutoLock guard(lock_);
    std::vector<int32_t> ended_calls;
    for (auto it = transactions_.begin(); it != transactions_.end();) {
      // A transaction past its deadline is dropped; its call is released below.
      if (due(now, it->deadline)) {
        if (it->call_id != 0) ended_calls.push_back(it->call_id);
        it = transactions_.erase(it);
        continue;
      }
      // Re-sends only over UDP; with each re-send the interval doubles, capped at kTimerT2.
      if (it->retransmit && due(now, it->next_send)) {
        send_locked(it->text, it->target);
        it->interval = std::min<uint32_t>(it->interval * 2, kTimerT2);
        it->next_send = now + it->interval;
      }
      ++it;
    }
    // An INVITE timeout releases an unanswered call, and a BYE timeout releases an answered one.
    // Catalog queries carry call id 0 and are not collected.
    for (int32_t id : ended_calls) {
      // An answered call outlives its BYE only when the BYE timed out.
      call_record* call = find_call_locked(id);
      // Another ended transaction in this same pass may already have released the call.
      if (call) release_call_locked(id, released);
    }
    for (auto it = answers_.begin(); it != answers_.end();) {
      if (due(now, it->second.expires))
        it = answers_.erase(it);
      else
        ++it;
    }
    // Ages are taken as unsigned differences, which stay correct across wrap-around.
    for (auto it = nonces_.begin(); it != nonces_.end();) {
      if (now - it->second >= kNonceLifetime)
        it = nonces_.erase(it);
      else
        ++it;
    }
  }
  // The manager is told after lock_ is released.
  for (const auto& call : released) on_call_released(call);
}
