/*
 * Receives UDP on one non-blocking socket with large kernel buffers. CUdpServer opens and binds
 * the socket, records its bound family for send_to, and owns the per-worker receive records:
 * either one fixed udp_event per worker (single_event) or one FIFO of reusable records per worker.
 * CUnionUdpServer adds worker threads. Each worker polls the shared socket and a shared eventfd,
 * drains ready datagrams into records and hands each one to on_recv. Records carry their worker
 * index, so free_event returns them to the pool they came from. stop() must wake and stop the
 * workers before the socket is closed and the pools are freed.
 */
#include "net/udp_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/string_util.h"
#include "net/address.h"
#include "net/net_config.h"

namespace Brennick {

namespace {
// Used for both the receive and the send buffer; the setsockopt results are not checked.
constexpr int socket_buffer_bytes = 8 * 1024 * 1024;
constexpr int batch = 16;  // datagrams per recvmmsg in pool mode
}  // namespace

// Returns null when allocation fails; callers keep null entries, and readers skip them.
udp_event* new_udp_event() { return new (std::nothrow) udp_event; }

// ---------------------------------------------------------------- CUdpServer

CUdpServer::CUdpServer(bool single_event) : single_event_(single_event) { reuse_address = 1; }

CUdpServer::~CUdpServer() { free_pools(); }

// The thread count is unused here. The result is empty on success, or a message naming the server.
// A port of 0 is replaced by the one the kernel bound, so callers see the real port.
std::wstring CUdpServer::start(int /*threads*/) {
  const std::wstring wide_name = utf8ToWideOrEmpty(name);
  if (open_socket(SOCK_DGRAM, 0) != 0) return wide_name + L" create udp-server failed!\r\n";
  set_non_blocking(fd, true);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket_buffer_bytes, sizeof(socket_buffer_bytes));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_buffer_bytes, sizeof(socket_buffer_bytes));
  if (bind_socket() != 0) {
    const int error = errno;
    close_socket();
    return wide_name + L" bind udp-server port failed( " + std::to_wstring(error) + L" )!\r\n";
  }
  if (port == 0) port = bound_port();
  sockaddr_storage own{};
  socklen_t own_length = sizeof(own);
  // Holds the actual bound family, or AF_UNSPEC if getsockname fails; send_to uses it to decide
  // whether IPv4 peers need mapping.
  family_.store(getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) == 0 ? own.ss_family : AF_UNSPEC,
                std::memory_order_relaxed);
  return {};
}

std::wstring CUdpServer::stop() {
  if (fd != -1) {
    set_non_blocking(fd, true);
    close_socket();
  }
  return {};
}

// Returns 0 once sent and -1 otherwise. fd is read once, so the whole send uses one descriptor
// value.
int CUdpServer::send_to(const void* buffer, int32_t length, const sockaddr_storage& peer) {
  const int socket_fd = fd;
  if (socket_fd < 0 || buffer == nullptr || length < 0) return -1;
  sockaddr_storage target = peer;
  // A dual-stack socket reaches IPv4 peers through their mapped form.
  if (peer.ss_family == AF_INET && family_.load(std::memory_order_relaxed) == AF_INET6) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(target);
    std::memset(&target, 0, sizeof(target));
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port;
    // Builds the IPv4-mapped IPv6 form: bytes 10 and 11 set to 0xff, the last four bytes the IPv4
    // address, the port copied unchanged.
    v6.sin6_addr.s6_addr[10] = 0xff;
    v6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
  }
  const socklen_t target_length = sockaddr_length(target);
  // A length of zero means sockaddr_length does not recognise the peer's family.
  if (target_length == 0) return -1;
  bool waited = false;
  while (true) {
    const ssize_t n = sendto(socket_fd, buffer, static_cast<size_t>(length), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&target), target_length);
    if (n >= 0) return 0;
    if (errno == EINTR) continue;
    // EINTR retries without counting. Errors other than a full buffer fail at once. A full buffer
    // gets one wait of up to send_wait_ms; a second failure drops the datagram.
    if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) || waited) return -1;
    // Retrying at once would spin a core while the buffer drains; wait for
    // room once, then drop the datagram as the network would.
    waited = true;
    pollfd room{socket_fd, POLLOUT, 0};
    if (::poll(&room, 1, send_wait_ms) <= 0) return -1;
  }
}

// In single-event mode each worker gets one record stamped with its index; otherwise each gets a
// FIFO capped at net_config().rtp_que. Null entries are still pushed, so slot i always belongs to
// worker i.
void CUdpServer::create_event_pools(int workers) {
  if (single_event_) {
    for (int i = 0; i < workers; ++i) {
      udp_event* event = new_udp_event();
      if (event != nullptr) event->worker = static_cast<uint16_t>(i);
      events_.push_back(event);
    }
    return;
  }
  const int32_t capacity = static_cast<int32_t>(net_config().rtp_que);
  for (int i = 0; i < workers; ++i) {
    auto* pool = new (std::nothrow) CFifoQueue<udp_event>();
    if (pool != nullptr) {
      pool->SetName("udp event");
      pool->SetCapacity(capacity);
      pool->SetLocked();
    }
    pools_.push_back(pool);
  }
}

// The record goes back to its worker's pool when that index names an existing pool; otherwise it
// is deleted.
void CUdpServer::free_event(udp_event* event) {
  if (event == nullptr) return;
  if (event->worker < pools_.size() && pools_[event->worker] != nullptr) {
    pools_[event->worker]->put(event);
    return;
  }
  delete event;
}

// Clearing both vectors lets create_event_pools run again on a later start.
void CUdpServer::free_pools() {
  for (udp_event* event : events_) delete event;
  events_.clear();
  for (auto* pool : pools_) delete pool;
  pools_.clear();
}

// ---------------------------------------------------------------- CUnionUdpServer

CUnionUdpServer::~CUnionUdpServer() {
  if (worker_count_ > 0) CUnionUdpServer::stop();
}

// Pools from an earlier run are freed before new ones are built. If a worker fails to start, the
// socket is closed and the pools are freed again.
std::wstring CUnionUdpServer::start(int workers) {
  std::wstring text = CUdpServer::start(workers);
  if (!text.empty()) return text;
  free_pools();
  create_event_pools(workers);
  if (!start_workers(workers)) {
    close_socket();
    free_pools();
    return utf8ToWideOrEmpty(name) + L" start udp-server work thread failed!\r\n";
  }
  return {};
}

std::wstring CUnionUdpServer::start_on(const std::string& address, uint16_t new_port) {
  bind_address = address;
  port = new_port;
  return start(1);
}

bool CUnionUdpServer::start_workers(int workers) {
  // Accepts 1 to 1000 workers. All of them poll the one eventfd; since no worker reads it, the
  // single write in stop() leaves it readable and wakes every worker.
  if (workers < 1 || workers > 1000) return false;
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return false;
  stop_flag_.store(false);
  worker_count_ = workers;
  for (int i = 0; i < workers; ++i) {
    auto thread = std::make_unique<CBaseThread>();
    task_sink sink;
    sink.user = this;
    sink.run = &CUnionUdpServer::worker_main;
    thread->set_task(sink);
    thread->set_name("us:select:work" + std::to_string(i));
    // A thread that fails to start makes stop() end the workers already running; start() then
    // closes and frees again, which is harmless.
    if (thread->start(i) != 0) {
      stop();
      return false;
    }
    workers_.push_back(std::move(thread));
  }
  return true;
}

std::wstring CUnionUdpServer::stop() {
  stop_flag_.store(true);
  // The workers may be inside a wait on the socket: wake them, let them
  // finish, and only then close, so that no worker reads a descriptor
  // number the system has already given to someone else.
  if (fd != -1) shutdown(fd, SHUT_RDWR);
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }
  for (auto& thread : workers_) thread->stop();
  workers_.clear();
  worker_count_ = 0;
  CUdpServer::stop();
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
  free_pools();
  return {};
}

// The loop ends when the thread is asked to stop, the socket is closed, the stop flag is set or
// poll returns -1.
int CUnionUdpServer::worker_main(task_args* args) {
  auto* self = static_cast<CUnionUdpServer*>(args->user);
  const int index = args->index;
  while (args->should_run() != 0 && self->fd != -1 && !self->stop_flag_.load()) {
    if (self->poll(index) == -1) break;
  }
  return -1;
}

// Returns 0 after reading, 1 when there is nothing to do, and -1 to end the worker. Without an
// eventfd it falls back to a 20 ms timeout.
int CUnionUdpServer::poll(int index) {
  pollfd waits[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  // No time-out: stop() writes the eventfd, so an idle worker never wakes
  // for nothing.
  const int ready = ::poll(waits, 2, wake_fd_ >= 0 ? -1 : 20);
  if (ready < 0) return errno == EINTR ? 1 : -1;
  if (stop_flag_.load() || waits[1].revents != 0) return -1;
  // A wake without POLLIN ends the worker only on POLLERR or POLLNVAL; anything else loops back.
  if (ready == 0 || !(waits[0].revents & POLLIN)) return (waits[0].revents & (POLLERR | POLLNVAL)) ? -1 : 1;
  read_datagrams(index);
  return 0;
}

void CUnionUdpServer::read_datagrams(int index) {
  const int socket_fd = fd;
  // The worker's one record is reused for every datagram, so on_recv must finish with its data
  // before returning; the next recvmsg overwrites it.
  if (single_event_) {
    if (index < 0 || static_cast<size_t>(index) >= events_.size() || events_[static_cast<size_t>(index)] == nullptr) {
      return;
    }
    udp_event* event = events_[static_cast<size_t>(index)];
    while (!stop_flag_.load()) {
      event->worker = static_cast<uint16_t>(index);
      iovec part{event->data, sizeof(event->data)};
      msghdr message{};
      message.msg_name = &event->peer;
      message.msg_namelen = sizeof(event->peer);
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      const ssize_t n = recvmsg(socket_fd, &message, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // would block: drained
      }
      // A datagram larger than a record is cut by the kernel; drop it whole.
      if (message.msg_flags & MSG_TRUNC) continue;
      event->length = static_cast<uint16_t>(n);
      on_recv(event);
    }
    return;
  }

  if (index < 0 || static_cast<size_t>(index) >= pools_.size() || pools_[static_cast<size_t>(index)] == nullptr) return;
  CFifoQueue<udp_event>& pool = *pools_[static_cast<size_t>(index)];
  // The array lives across rounds, so records left unfilled by one round are reused by the next.
  udp_event* records[batch] = {};
  while (!stop_flag_.load()) {
    int count = 0;
    for (; count < batch; ++count) {
      // Only empty slots take a fresh record from the pool.
      if (records[count] == nullptr) records[count] = pool.get();
      if (records[count] == nullptr) break;  // out of memory: serve what we have
    }
    if (count == 0) return;
    mmsghdr messages[batch];
    iovec parts[batch];
    for (int i = 0; i < count; ++i) {
      parts[i] = {records[i]->data, sizeof(records[i]->data)};
      std::memset(&messages[i], 0, sizeof(messages[i]));
      messages[i].msg_hdr.msg_name = &records[i]->peer;
      messages[i].msg_hdr.msg_namelen = sizeof(records[i]->peer);
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT makes the call return as soon as the socket is drained instead of blocking.
    const int got = recvmmsg(socket_fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (int i = 0; i < got; ++i) {
      if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // too large: the record is reused
      udp_event* event = records[i];
      records[i] = nullptr;
      event->worker = static_cast<uint16_t>(index);
      event->length = static_cast<uint16_t>(messages[i].msg_len);
      event->rtp = -1;
      if (stop_flag_.load()) {
        free_event(event);
        continue;
      }
      on_recv(event);
    }
    // Refill the used slots and keep the unused records in order.
    int kept = 0;
    for (int i = 0; i < batch; ++i) {
      if (records[i] != nullptr) records[kept++] = records[i];
    }
    for (int i = kept; i < batch; ++i) records[i] = nullptr;
    // Fewer datagrams than requested means the socket queue is empty.
    if (got < count) break;  // drained
  }
  // Leftover records go back to this worker's pool, so none are lost when the loop ends.
  for (udp_event* record : records) {
    if (record != nullptr) {
      record->worker = static_cast<uint16_t>(index);
      pool.put(record);
    }
  }
}

}  // namespace Brennick
