// The SRT listener and its "srt:server" thread.
#include "srt/srt_server.h"

#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <srt/srt.h>

#include <algorithm>
#include <cstring>
#include <new>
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
  if (listener_ != -1) stop();
}

std::wstring CSrtServer::start(const std::string& ip, uint16_t port) {
  if (listener_ != -1) return std::wstring();
  const SRTSOCKET listener = srt_create_socket();
  if (listener == SRT_INVALID_SOCK) return L"srt create socket failed.";
  srt_setloglevel(LOG_CRIT);
  srt_setloghandler(nullptr, &discard_library_log);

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

  sockaddr_storage address{};
  if (!Brennick::resolve_address(ip.empty() ? nullptr : ip.c_str(), port, &address)) {
    srt_close(listener);
    return L"srt config bad ip address";
  }
  // The UDP socket is ours, so that a kernel filter stands between the
  // network and the library.
  std::string step;
  const int udp = open_shielded_srt_socket(address, g_sock_config.ipv6, step);
  if (udp < 0) {
    LogError("srt bind socket failed(%s: %s)", step.c_str(), std::strerror(errno));
    srt_close(listener);
    return L"srt bind socket failed.";
  }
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
  const int epoll = srt_epoll_create();
  if (epoll < 0) {
    LogError("srt create epoll failed(%s)", srt_getlasterror_str());
    srt_close(listener);
    return L"srt create epoll failed.";
  }
  srt_epoll_set(epoll, SRT_EPOLL_ENABLE_EMPTY);
  const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  srt_epoll_add_usock(epoll, listener, &events);

  listener_ = listener;
  epoll_ = epoll;
  port_ = port;
  stop_flag_.store(0);
  {
    std::lock_guard<std::mutex> guard(wake_mutex_);
    caller_signalled_ = false;
  }
  if (thread_.start(Brennick::bind_cpu() ? random_cpu_index() : -1) != 0) {
    stop();
    return L"srt start listen thread failed.";
  }
  ip_ = ip;
  return std::wstring();
}

std::wstring CSrtServer::stop() {
  if (listener_ == -1) return std::wstring();
  stop_flag_.store(1);
  // Set under the mutex, so a thread about to sleep sees it or gets the
  // notify.
  {
    std::lock_guard<std::mutex> guard(wake_mutex_);
    wake_cond_.notify_all();
  }
  thread_.stop();
  srt_epoll_clear_usocks(epoll_);
  srt_epoll_release(epoll_);
  epoll_ = -1;
  // The sessions belong to their applications now; the library's cleanup
  // closes the sockets.
  players_.clear();
  publishers_.clear();
  connections_.store(0);
  const int result = srt_close(listener_);
  listener_ = -1;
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
  static_cast<CSrtServer*>(server)->wake_for_caller();
  return 0;
}

void CSrtServer::wake_for_caller() {
  std::lock_guard<std::mutex> guard(wake_mutex_);
  caller_signalled_ = true;
  wake_cond_.notify_one();
}

bool CSrtServer::wait_for_caller() {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  if (!caller_signalled_ && !stop_flag_.load()) idle_sleeps_.fetch_add(1);
  wake_cond_.wait(lock, [this] { return caller_signalled_ || stop_flag_.load(); });
  caller_signalled_ = false;
  return !stop_flag_.load();
}

int CSrtServer::thread_entry(task_args* args) {
  static_cast<CSrtServer*>(args->user)->run_loop(args);
  return 0;
}

void CSrtServer::run_loop(task_args* args) {
  // Polling starts with the thread: a caller may already be queued.
  uint32_t polling_since = Brennick::tick_count();
  while (!stop_flag_.load() && args->should_run()) {
    if (players_.empty() && publishers_.empty() &&
        Brennick::tick_count() - polling_since >= kCallerGraceMs) {
      if (!wait_for_caller()) break;
      polling_since = Brennick::tick_count();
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
