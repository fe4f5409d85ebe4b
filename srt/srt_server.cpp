// The SRT listener and its "srt:server" thread.
#include "srt/srt_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <srt/srt.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "http/http_manager.h"
#include "net/address.h"
#include "srt/srt_application.h"
#include "srt/srt_manager.h"
#include "srt/srt_session.h"
#include "srt/udp_peer_filter.h"

namespace {

constexpr int kMaxReady = 16;
constexpr int kWaitMs = 600;
// Library buffers of the listener, inherited by accepted sockets.
constexpr int kBufferBytes = 125829120;
constexpr int kLatencyMs = 3000;

void discard_library_log(void*, int, const char*, int, const char*, const char*) {}

void set_int(SRTSOCKET socket, SRT_SOCKOPT option, int value) {
  srt_setsockflag(socket, option, &value, sizeof(value));
}

bool numeric_name(const sockaddr_storage& address, std::string& host, std::string& port) {
  char host_text[NI_MAXHOST];
  char port_text[NI_MAXSERV];
  const socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host_text, sizeof(host_text), port_text,
                  sizeof(port_text), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return false;
  host = host_text;
  port = port_text;
  return true;
}

// The printable form of a stream id for the log: a peer's text may hold
// anything.
std::string printable(const std::string& text) {
  std::string out = text.substr(0, 256);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

}  // namespace

CSrtServer::CSrtServer() {
  thread_.set_name("srt:server");
  Brennick::task_sink sink;
  sink.user = this;
  sink.run = &CSrtServer::thread_entry;
  thread_.set_task(sink);
}

CSrtServer::~CSrtServer() {
  if (udp_ != -1) stop();
}

std::wstring CSrtServer::start(const std::string& ip, uint16_t port) {
  if (udp_ != -1) return std::wstring();
  srt_setloglevel(LOG_CRIT);
  srt_setloghandler(nullptr, &discard_library_log);
  sockaddr_storage address{};
  if (!Brennick::resolve_address(ip.empty() ? nullptr : ip.c_str(), port, &address))
    return L"srt config bad ip address";
  // The UDP socket is ours, so that a kernel filter stands between the
  // network and the library, and so that the port stays bound while the
  // library holds no listener.
  std::string step;
  const int udp = open_shielded_srt_socket(address, g_sock_config.ipv6, step);
  if (udp < 0) {
    LogError("srt bind socket failed(%s: %s)", step.c_str(), std::strerror(errno));
    return L"srt bind socket failed.";
  }
  const int epoll = srt_epoll_create();
  if (epoll < 0) {
    LogError("srt create epoll failed(%s)", srt_getlasterror_str());
    ::close(udp);
    return L"srt create epoll failed.";
  }
  srt_epoll_set(epoll, SRT_EPOLL_ENABLE_EMPTY);
  udp_ = udp;
  epoll_ = epoll;
  std::wstring error = open_listener();
  if (error.empty()) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) error = L"srt start listen thread failed.";
  }
  if (!error.empty()) {
    close_listener();
    srt_epoll_release(epoll_);
    epoll_ = -1;
    ::close(udp_);
    udp_ = -1;
    return error;
  }
  port_ = port;
  stop_flag_.store(0);
  if (thread_.start(Brennick::bind_cpu() ? random_cpu_index() : -1) != 0) {
    stop();
    return L"srt start listen thread failed.";
  }
  ip_ = ip;
  return std::wstring();
}

std::wstring CSrtServer::open_listener() {
  // The library closes the socket it was given with its listener: it gets
  // a copy, and ours keeps the port.
  const int udp = ::fcntl(udp_, F_DUPFD_CLOEXEC, 0);
  if (udp < 0) {
    LogError("srt bind socket failed(dup: %s)", std::strerror(errno));
    return L"srt bind socket failed.";
  }
  const SRTSOCKET listener = srt_create_socket();
  if (listener == SRT_INVALID_SOCK) {
    ::close(udp);
    return L"srt create socket failed.";
  }
  set_int(listener, SRTO_SNDSYN, 0);
  set_int(listener, SRTO_RCVSYN, 0);
  set_int(listener, SRTO_RCVLATENCY, kLatencyMs);
  set_int(listener, SRTO_SNDBUF, kBufferBytes);
  set_int(listener, SRTO_RCVBUF, kBufferBytes);
  set_int(listener, SRTO_UDP_SNDBUF, kBufferBytes);
  set_int(listener, SRTO_UDP_RCVBUF, kBufferBytes);
  set_int(listener, SRTO_TLPKTDROP, 0);
  set_int(listener, SRTO_TSBPDMODE, 0);
  // Accepted sockets inherit the idle timeout: it cannot be set once
  // connected.
  if (g_srt_config.maxidle > 0 && g_srt_config.maxidle <= 3600)
    set_int(listener, SRTO_PEERIDLETIMEO, static_cast<int>(g_srt_config.maxidle * 1000));
  if (g_sock_config.ipv6) set_int(listener, SRTO_IPV6ONLY, 0);
  if (srt_bind_acquire(listener, udp) == SRT_ERROR) {
    LogError("srt bind socket failed(%s)", srt_getlasterror_str());
    ::close(udp);
    srt_close(listener);
    return L"srt bind socket failed.";
  }
  // Black-listed peers are refused at their handshake, before any session.
  srt_listen_callback(listener, &CSrtServer::admit_caller, this);
  if (srt_listen(listener, 16) == SRT_ERROR) {
    LogError("srt listen socket failed(%s)", srt_getlasterror_str());
    srt_close(listener);
    return L"srt listen socket failed.";
  }
  const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  srt_epoll_add_usock(epoll_, listener, &events);
  library_udp_ = udp;
  listener_.store(listener);
  return std::wstring();
}

void CSrtServer::close_listener() {
  const int listener = listener_.exchange(-1);
  if (listener == -1) return;
  // The library keeps a closed listener's receive thread for seconds; on
  // the shared port it would take (and drop) the datagrams of the next
  // callers. Its copy of the port becomes an unbound socket first, while
  // the listener still owns that descriptor number.
  const int unbound = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (unbound < 0 || ::dup3(unbound, library_udp_, O_CLOEXEC) < 0)
    LogError("srt detach listener socket failed(%s)", std::strerror(errno));
  if (unbound >= 0) ::close(unbound);
  library_udp_ = -1;
  srt_epoll_remove_usock(epoll_, listener);
  srt_close(listener);
}

std::wstring CSrtServer::stop() {
  if (udp_ == -1) return std::wstring();
  stop_flag_.store(1);
  // After the flag: the woken thread must see it.
  const uint64_t one = 1;
  if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof(one)) < 0)
    LogError("srt wake listen thread failed(%s)", std::strerror(errno));
  thread_.stop();
  srt_epoll_clear_usocks(epoll_);
  srt_epoll_release(epoll_);
  epoll_ = -1;
  // The sessions belong to their applications now; the library's cleanup
  // closes the sockets.
  players_.clear();
  publishers_.clear();
  connections_.store(0);
  const int listener = listener_.exchange(-1);
  const int result = listener == -1 ? 0 : srt_close(listener);
  ::close(udp_);
  udp_ = -1;
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  if (result == SRT_ERROR) {
    srt_getlasterror_str();
    return L"srt close socket failed.";
  }
  return std::wstring();
}

std::string CSrtServer::local_address() {
  if (!ip_.empty()) return ip_;
  return Brennick::select_local_ip("");
}

int CSrtServer::admit_caller(void* server, SRTSOCKET, int, const sockaddr* peer, const char*) {
  if (udp_peer_black_listed(peer)) return -1;
  static_cast<CSrtServer*>(server)->last_admit_.store(Brennick::tick_count());
  return 0;
}

bool CSrtServer::sleep_until_caller() {
  close_listener();
  idle_sleeps_.fetch_add(1);
  for (;;) {
    pollfd waits[2] = {{udp_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
      LogError("srt wait for callers failed(%s)", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (stop_flag_.load()) return false;
    // A pending socket error counts too: the library's read clears it,
    // where waiting on would wake at once for ever.
    if (!waits[0].revents) continue;
    if (open_listener().empty()) return true;
    // Without a listener the datagram would wake us for ever: it goes, and
    // the caller's retransmission finds the next try.
    char scratch[kSrtPayloadSize + 64];
    recv(udp_, scratch, sizeof(scratch), MSG_DONTWAIT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int CSrtServer::thread_entry(task_args* args) {
  static_cast<CSrtServer*>(args->user)->run_loop(args);
  return 0;
}

void CSrtServer::run_loop(task_args* args) {
  // The listener was just opened: a caller may be on its way.
  uint32_t listening_since = Brennick::tick_count();
  while (!stop_flag_.load() && args->should_run()) {
    if (players_.empty() && publishers_.empty()) {
      const uint32_t now = Brennick::tick_count();
      if (now - listening_since >= kCallerGraceMs && now - last_admit_.load() >= kCallerGraceMs) {
        if (!sleep_until_caller()) break;
        listening_since = Brennick::tick_count();
      }
    }
    SRTSOCKET readable[kMaxReady];
    SRTSOCKET writable[kMaxReady];
    int read_count = kMaxReady;
    int write_count = kMaxReady;
    const int ready =
        srt_epoll_wait(epoll_, readable, &read_count, writable, &write_count, kWaitMs, nullptr, nullptr, nullptr, nullptr);
    if (ready <= 0) continue;
    // Broken sockets are reported in both sets.
    std::vector<SRTSOCKET> sockets(readable, readable + std::max(0, std::min(read_count, kMaxReady)));
    for (int i = 0; i < std::max(0, std::min(write_count, kMaxReady)); ++i) {
      bool seen = false;
      for (SRTSOCKET s : sockets) seen = seen || s == writable[i];
      if (!seen) sockets.push_back(writable[i]);
    }
    for (SRTSOCKET socket : sockets) {
      if (stop_flag_.load()) break;
      handle_ready(socket);
    }
  }
}

void CSrtServer::handle_ready(int socket) {
  const SRT_SOCKSTATUS state = srt_getsockstate(socket);
  if (state == SRTS_BROKEN || state == SRTS_CLOSED || state == SRTS_NONEXIST) {
    if (socket == listener_) return;
    close_connection(socket);
    return;
  }
  if (socket == listener_) {
    accept_caller();
    return;
  }
  auto publisher = publishers_.find(socket);
  if (publisher != publishers_.end()) {
    read_publisher(socket, publisher->second);
    return;
  }
  if (players_.count(socket)) {
    drain_player(socket);
    return;
  }
  close_connection(socket);
}

void CSrtServer::discard(int socket) {
  srt_epoll_remove_usock(epoll_, socket);
  srt_close(socket);
}

void CSrtServer::accept_caller() {
  sockaddr_storage peer{};
  int peer_length = sizeof(peer);
  const SRTSOCKET socket = srt_accept(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_length);
  if (socket == SRT_INVALID_SOCK) {
    LogInfo("srt accept socket failed ( %s )", srt_getlasterror_str());
    return;
  }
  set_int(socket, SRTO_SNDSYN, 0);
  set_int(socket, SRTO_RCVSYN, 0);
  set_int(socket, SRTO_SNDDROPDELAY, kLatencyMs);

  sockaddr_storage local{};
  int local_length = sizeof(local);
  std::string host, port;
  if (srt_getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) == SRT_ERROR ||
      !numeric_name(local, host, port)) {
    srt_close(socket);
    return;
  }
  char id_text[kSrtStreamIdMax + 1];
  int id_length = sizeof(id_text) - 1;
  if (srt_getsockflag(socket, SRTO_STREAMID, id_text, &id_length) == SRT_ERROR || id_length < 0 ||
      id_length > static_cast<int>(kSrtStreamIdMax)) {
    srt_close(socket);
    return;
  }
  const std::string stream_id(id_text, static_cast<size_t>(id_length));
  srt_stream_id id;
  const int parsed = parse_srt_stream_id(stream_id, host, port, id);
  if (parsed == kStreamIdBadRole)
    LogInfo("srt client bad url(%s), role must publisher or player", printable(stream_id).c_str());
  if (parsed != kStreamIdOk) {
    srt_close(socket);
    return;
  }
  const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  if (srt_epoll_add_usock(epoll_, socket, &events) == SRT_ERROR) {
    close_connection(socket);
    return;
  }
  auto* session = new (std::nothrow) SRTSession(socket, id.resource);
  if (!session) {
    discard(socket);
    return;
  }
  if (!HTTPManager::check_auth_url("srt", id.role, srt_auth_target(id))) {
    delete session;
    discard(socket);
    return;
  }
  SRTManager& manager = SRTManager::instance();
  bool accepted;
  if (id.publisher) {
    session->player = 0;
    accepted = manager.add_publisher(session);
    if (accepted) publishers_[socket] = session;
  } else {
    session->player = 1;
    accepted = manager.add_player(session);
    if (accepted) players_[socket] = session;
  }
  if (!accepted) {
    delete session;
    discard(socket);
    return;
  }
  connections_.store(players_.size() + publishers_.size());
}

void CSrtServer::read_publisher(int socket, SRTSession* session) {
  for (;;) {
    cache_buffer* buffer = session->get_free_buffer();
    uint8_t stack[kSrtPayloadSize];
    uint8_t* target = buffer ? buffer->data : stack;
    const int received = srt_recvmsg(socket, reinterpret_cast<char*>(target), static_cast<int>(kSrtPayloadSize));
    if (received <= 0) {
      session->return_buffer(buffer);
      // No more data yet ends this socket; anything else ends the round and
      // the broken socket is closed when the next round reports it.
      return;
    }
    if (buffer) {
      if (session->dropped) {
        LogInfo("%s drop packet count(%d)", session->description().c_str(), session->dropped);
        session->dropped = 0;
      }
      buffer->start = 0;
      buffer->end = static_cast<uint32_t>(received);
      session->push_received(buffer);
    } else {
      ++session->dropped;
      if (SRTApplication* app = session->application.load())
        app->send_to_players(stack, static_cast<size_t>(received), 0, true);
      LogInfo("%s no buffer cache!!!", session->description().c_str());
    }
  }
}

void CSrtServer::drain_player(int socket) {
  // Players have nothing to say; what one sends anyway is read and dropped
  // so that a readable socket does not wake this thread for ever.
  char scratch[kSrtPayloadSize];
  for (int i = 0; i < 64; ++i) {
    if (srt_recvmsg(socket, scratch, sizeof(scratch)) <= 0) return;
  }
}

void CSrtServer::close_connection(int socket) {
  srt_epoll_remove_usock(epoll_, socket);
  SRTManager& manager = SRTManager::instance();
  auto player = players_.find(socket);
  if (player != players_.end()) {
    SRTSession* session = player->second;
    players_.erase(player);
    manager.delete_player(session);
    delete session;
  } else {
    auto publisher = publishers_.find(socket);
    if (publisher != publishers_.end()) {
      SRTSession* session = publisher->second;
      publishers_.erase(publisher);
      manager.delete_publisher(session);
      delete session;
    }
  }
  connections_.store(players_.size() + publishers_.size());
  srt_close(socket);
}
