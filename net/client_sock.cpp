/*
 * Outgoing TCP connections. CWinClient::connect_one opens a non-blocking socket and waits for the
 * connect for at most max_connect_wait_ms. start_poll runs a thread that waits on the socket and
 * an eventfd, calls handleOutput every cycle, and passes received blocks to handleInput until an
 * error, end of stream, a non-zero answer or a stop. CClientSock tries each host of a list and
 * keeps the fastest connection, optionally wraps it in a TLS session through the engine's function
 * table, and drains its send queue from handleOutput. Producers wake the poll thread through
 * arm_output at most once per finishOutput.
 */
#include "net/client_sock.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "net/address.h"
#include "net/tls_engine.h"

namespace Brennick {

namespace {
// Size of each receive. A recv returning fewer bytes is taken to mean the socket is drained.
constexpr int32_t read_block = 16384;
// At most this many queued buffers go into one gathered write.
constexpr int max_gather = 64;
}  // namespace

// ---------------------------------------------------------------- CWinClient

CWinClient::~CWinClient() {
  // Qualified call: by now the derived overrides are gone, and nothing is stopped unless a thread
  // or eventfd exists.
  if (poll_thread_.has_handle() || event_ >= 0) CWinClient::stop_poll();
}

void CWinClient::close_connection_socket() {
  if (fd != -1) {
    ::close(fd);  // linger is on with zero time: the peer sees a reset
    fd = -1;
  }
}

// host and port are stored before anything can fail, and any earlier socket is closed first.
int CWinClient::connect_one(const std::string& target, uint16_t target_port, int timeout_ms) {
  if (target.empty() || target_port == 0) return 114;
  host = target;
  port = target_port;
  if (fd != -1) close_connection_socket();
  if (open_socket(SOCK_STREAM, 0) != 0) return 101;
  if (!set_non_blocking(fd, true)) {
    close_connection_socket();
    return 113;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  // With abortive linger, a later plain close sends a reset instead of a FIN.
  set_abortive_linger(fd);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_storage address;
  if (!resolve_address(target.c_str(), target_port, &address)) {
    close_connection_socket();
    return 102;
  }
  // A non-blocking connect can finish at once, typically on loopback.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sockaddr_length(address)) == 0) {
    connected.store(true);
    set_tcp_nodelay(fd);
    return 0;
  }
  if (errno == ECONNREFUSED) {
    // Loopback refuses at once where other links report it after the wait.
    close_connection_socket();
    return 113;
  }
  if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
    close_connection_socket();
    return 102;
  }
  // A negative time-out becomes 0. A large one is capped: 60000 becomes 15000.
  int wait_ms = timeout_ms < 0 ? 0 : timeout_ms;
  if (wait_ms > max_connect_wait_ms) wait_ms = max_connect_wait_ms;
  // Only 107 and 112 are mapped here. Any other result falls through to SO_ERROR, which holds the
  // connect's outcome.
  const int ready = wait_socket(fd, true, wait_ms);
  if (ready == 107) {
    close_connection_socket();
    return 103;
  }
  if (ready == 112) {
    close_connection_socket();
    return 112;
  }
  int pending = 0;
  socklen_t length = sizeof(pending);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
    const std::string text = "client(" + name + ") connect server(" + make_host_port(target, target_port) + ")";
    LogError("%s has failed2( %d )!", text.c_str(), errno);
    close_connection_socket();
    return 113;
  }
  // A non-zero pending error means the asynchronous connect was refused or failed.
  if (pending != 0) {
    close_connection_socket();
    return 113;
  }
  connected.store(true);
  set_tcp_nodelay(fd);
  return 0;
}

int CWinClient::start_poll() {
  // The eventfd exists from a start until stop_poll, so a second start is refused.
  if (event_ >= 0) return -1;
  event_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event_ < 0 || fd < 0) {
    LogError("client ( %s ) sock start poll thread has faied( %d )", name.c_str(), fd < 0 ? EBADF : errno);
    if (event_ >= 0) ::close(event_);
    event_ = -1;
    return -2;
  }
  stop_requested.store(false);
  set_tcp_nodelay(fd);
  set_non_blocking(fd, true);
  task_sink sink;
  sink.user = this;
  sink.run = &CWinClient::poll_main;
  poll_thread_.set_task(sink);
  poll_thread_.set_name(name);
  // Set before the thread starts, so is_poll_running is true at once. It is undone if the start
  // fails.
  poll_running.store(true);
  if (poll_thread_.start(-1) != 0) {
    poll_running.store(false);
    ::close(event_);
    event_ = -1;
    return -2;
  }
  set_thread_cpu(poll_thread_.native_handle(), random_cpu_index());
  return 0;
}

bool CWinClient::on_poll_thread() const {
  // The thread id is compared so that stop_poll never joins the thread it runs on.
  return poll_thread_.is_running() && poll_thread_.thread_id() == current_thread_id();
}

// Adding 1 to the eventfd counter makes the poll return; the loop reads the counter back to zero.
void CWinClient::wake_poll() {
  if (event_ < 0) return;
  const uint64_t one = 1;
  (void)!write(event_, &one, sizeof(one));
}

int CWinClient::finishOutput() {
  wake_poll();
  return 0;
}

int CWinClient::stop_poll() {
  if (on_poll_thread()) {
    // From a hook on the poll thread: it ends after the hook returns; the
    // thread is joined by the next stop from outside or by the destructor.
    stop_requested.store(true);
    return 0;
  }
  // Order matters: flag, then wake so poll returns at once, then join, and only then close the
  // eventfd the loop polls.
  stop_requested.store(true);
  finishOutput();
  wake_poll();
  poll_thread_.stop();
  if (event_ >= 0) {
    ::close(event_);
    event_ = -1;
  }
  return 0;
}

int CWinClient::poll_main(task_args* args) {
  auto* self = static_cast<CWinClient*>(args->user);
  self->poll_loop();
  return 0;
}

void CWinClient::poll_loop() {
  poll_running.store(true);
  std::vector<uint8_t> block(static_cast<size_t>(read_block));
  bool go_on = true;
  while (go_on && !poll_thread_.stop_requested() && !stop_requested.load()) {
    pollfd waits[2] = {{fd, POLLIN | POLLRDHUP, 0}, {event_, POLLIN, 0}};
    // Starts at 200 ms; after the first cycle it is 10 ms while output is active, else 20 ms.
    const int ready = ::poll(waits, 2, poll_wait.load());
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && waits[1].revents != 0) {
      // Draining the counter lets the next poll block again.
      uint64_t value;
      (void)!read(event_, &value, sizeof(value));
    }
    // Runs on every cycle, time-outs included. 111 (would block) keeps the loop going; any other
    // non-zero ends it.
    const int output = handleOutput();
    if (output != 0 && output != 111) break;
    poll_wait.store(fast_poll.load() != 0 ? 10 : 20);
    // A time-out or interrupted poll has no socket events to look at.
    if (ready <= 0) continue;
    const short socket_events = waits[0].revents;
    if (socket_events & POLLNVAL) break;
    if (!(socket_events & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) continue;
    // Readable or closed: read until it would block; a close shows as 0.
    while (true) {
      const ssize_t n = ::recv(fd, block.data(), block.size(), 0);
      if (n < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
          LogInfo("the sock( %d ) recv had been abort(%d)!", fd, error);
          go_on = false;
        }
        break;
      }
      if (n == 0) {
        LogInfo("the sock( %d ) recv had been close by remote!", fd);
        go_on = false;
        break;
      }
      if (stop_requested.load()) {
        go_on = false;
        break;
      }
      if (handleInput(block.data(), static_cast<int32_t>(n)) != 0) {
        go_on = false;
        break;
      }
      // A full 16384-byte read loops again; a short one returns to poll.
      if (n < read_block) break;
    }
  }
  // Runs once, on the poll thread, however the loop ended.
  on_close();
  poll_running.store(false);
}

// ---------------------------------------------------------------- CClientSock

CClientSock::CClientSock(bool want_tls) : tls_wanted(want_tls), created(tick_count()) {}

CClientSock::~CClientSock() {
  // From a hook on the poll thread, the thread cannot join itself.
  if (!on_poll_thread()) stop_poll();
  close_connection_socket();
  drop_tls();
  output.clear();
}

void CClientSock::drop_tls() {
  if (tls == nullptr) return;
  const tls_engine_ops* engine = tls_engine();
  if (engine != nullptr && engine->destroy != nullptr) engine->destroy(tls);
  tls = nullptr;
}

bool CClientSock::start_tls() {
  const tls_engine_ops* engine = tls_engine();
  if (engine == nullptr || engine->create == nullptr) return false;
  // The session is created once on the current socket; later calls reuse it.
  if (tls == nullptr) tls = engine->create(fd, false, &last_error);
  if (tls == nullptr) return false;
  // SNI always; the certificate's name is checked when the client verifies.
  if (engine->set_server_name != nullptr) engine->set_server_name(tls, host.c_str());
  return engine->start_client == nullptr || engine->start_client(tls) == 0;
}

// This object's connection is closed first. The other object is left with -1 and nullptr, so its
// destructor releases neither.
void CClientSock::take_over(CClientSock& other) {
  disconnect();
  drop_tls();
  fd = other.fd;
  other.fd = -1;
  tls = other.tls;
  other.tls = nullptr;
  host = other.host;
  port = other.port;
}

// Each host is tried on a temporary object. Example with a 3000 ms time-out: A connects in 40 ms
// and is kept, and the time-out becomes 40. B connects in 25 ms and replaces A. C taking 25 ms or
// more is closed. A parse failure leaves the list empty and gives 102.
int CClientSock::connect(const std::string& hosts, std::string& chosen, int timeout_ms) {
  std::vector<std::string> list;
  uint16_t target_port = 0;
  if (!parse_host_list(hosts, list, target_port)) list.clear();
  std::string kept;
  uint32_t best = 0;
  int current_timeout = timeout_ms;
  for (const std::string& candidate : list) {
    if (candidate.empty()) continue;
    const uint32_t noted = tick_count();
    CClientSock attempt(tls_wanted);
    attempt.name = name;
    if (attempt.connect_one(candidate, target_port, current_timeout) != 0) continue;
    const uint32_t elapsed = tick_count() - noted;
    if (!kept.empty() && elapsed >= best) {
      attempt.close_connection_socket();
      continue;
    }
    kept = candidate;
    best = elapsed;
    take_over(attempt);
    // 0 ms cannot be beaten, and a 0 time-out would follow.
    if (elapsed == 0) break;
    current_timeout = static_cast<int>(best);
  }
  if (kept.empty()) return 102;
  // TLS starts only on the chosen connection.
  if (tls_wanted && !start_tls()) return 102;
  connected.store(true);
  chosen = make_host_port(kept, target_port);
  return 0;
}

int CClientSock::send(const void* bytes, int32_t n) {
  if (!tls_wanted) {
    int32_t length = n;
    // The final true asks sock_send for a blocking write of all n bytes.
    return sock_send(fd, bytes, &length, &last_error, true);
  }
  if (!start_tls()) return 102;
  int32_t written = 0;
  return tls_engine()->write_data(tls, static_cast<const uint8_t*>(bytes), n, &written, true);
}

int CClientSock::recv(void* buffer, int32_t* length) {
  // Waits at most 3000 ms.
  if (!tls_wanted) return sock_recv(fd, buffer, length, 3000);
  const tls_engine_ops* engine = tls_engine();
  if (tls == nullptr || engine == nullptr || engine->read == nullptr) return 102;
  return engine->read(tls, static_cast<uint8_t*>(buffer), length);
}

int CClientSock::disconnect() {
  stop_requested.store(true);
  finishOutput();
  stop_poll();
  if (fd != -1) {
    // A zeroed linger turns the abortive close set at connect back into a graceful one.
    linger off{};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
    shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
  }
  connected.store(false);
  return 0;
}

int CClientSock::send_data(tcp_send_data* buffer) {
  if (output.append(buffer) != 0) return -1;
  return arm_output();
}

// After finishOutput, rearm is true. The first arm takes it, sets fast_poll to 1 and wakes the
// thread. Later arms before the next drain only count fast_poll up, which keeps the 10 ms cycle.
int CClientSock::arm_output() {
  // Queued data goes out at the poll thread's next cycle in any case; waking
  // it now spares a live stream up to 20 ms per message.
  if (rearm.exchange(false)) {
    fast_poll.store(1);
    wake_poll();
  } else if (fast_poll.load() != 0) {
    fast_poll.fetch_add(1);
  }
  return 0;
}

// This override does not wake, so stop_poll wakes the thread itself. It runs when the queue is
// found empty: cycles return to 20 ms and the next arm_output wakes again.
int CClientSock::finishOutput() {
  fast_poll.store(0);
  rearm.store(true);
  return 0;
}

int CClientSock::handleInput(const uint8_t* bytes, int32_t n) {
  if (!tls_wanted) return handleData(bytes, n);
  const tls_engine_ops* engine = tls_engine();
  if (tls == nullptr || engine == nullptr || engine->handle_data == nullptr) return -1;
  // Plaintext the engine decrypts reaches handleData through this callback.
  auto sink = [](void* context, const uint8_t* plain, int32_t length) -> int {
    return static_cast<CClientSock*>(context)->handleData(plain, length);
  };
  const int result = engine->handle_data(tls, bytes, n, sink, this);
  // 117 is a handshake step waiting to write: success, and the poll thread
  // ends on any non-zero answer.
  return result == 0 || result == 117 ? 0 : -1;
}

// Results: a non-zero flush result, 2009 for inconsistent queue counts, 0 once empty, 111 would
// block, 102 no TLS session, 104 send error.
int CClientSock::handleOutput() {
  const tls_engine_ops* engine = tls_wanted ? tls_engine() : nullptr;
  if (tls != nullptr && engine != nullptr && engine->flush_pending != nullptr) {
    // Ciphertext left by a would-block goes out before anything new, and
    // even when nothing new is queued.
    const int flushed = engine->flush_pending(tls);
    if (flushed != 0) return flushed;
  }
  while (true) {
    // The lock is held only to pick and measure a queue; sending happens without it.
    output.lock.Lock();
    tcp_send_queue& queue = output.choose_drain_queue();
    const int32_t pending = queue.queued_bytes(true);
    if (pending <= 0) {
      // Both queues are empty here: the other one was drained by the
      // previous round of this loop, and producers wait for the lock.
      const int result = pending < 0 ? 2009 : finishOutput();
      output.lock.Unlock();
      return result;
    }
    output.lock.Unlock();
    while (!queue.empty()) {
      tcp_send_data* first = queue.front();
      // The sent offset must lie inside the first buffer.
      if (first->len <= queue.sent || queue.sent < 0) return 2009;
      int result = 0;
      if (tls_wanted) {
        if (tls == nullptr || engine == nullptr || engine->write_data == nullptr) return 102;
        int32_t written = 0;
        // A partial TLS write advances queue.sent. The buffer is popped once written covers its
        // remainder.
        result = engine->write_data(tls, first->data + queue.sent, first->len - queue.sent, &written, false);
        if (written > 0) {
          if (written >= first->len - queue.sent) {
            queue.pop();
          } else {
            queue.sent += written;
          }
        }
        if (result != 0 && result != 111) return result;
      } else {
        // Interrupted writes are retried. EAGAIN, EWOULDBLOCK and ENOBUFS count as would block
        // with nothing consumed.
        long n = queue.gather_write(fd, max_gather);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return 104;
          result = 111;
          n = 0;
        }
        queue.consume_written(n);
      }
      if (result == 111) {
        if (!queue.empty()) {
          // keep_draining is set under the lock only when bytes remain; the poll loop retries on
          // its next cycle.
          CAutoLock guard(output.lock);
          output.keep_draining = true;
        }
        return 111;
      }
      // The queue's byte count is checked again after every write.
      if (queue.queued_bytes(true) < 0) return 2009;
    }
  }
}

}  // namespace Brennick
