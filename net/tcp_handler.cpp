#include "net/tcp_handler.h"

#include <pthread.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "net/address.h"
#include "net/epoll_server.h"
#include "net/net_config.h"
#include "net/socket_base.h"
#include "net/tls_engine.h"

using Brennick::tcp_send_data;
using Brennick::tcp_send_queue;

namespace {
constexpr size_t free_list_keep = 16;  // a 17th recycled buffer still fits, an 18th does not
constexpr int max_gather = 64;         // buffers per writev
}  // namespace

CTcpHandler::CTcpHandler(int socket_fd, bool want_tls, Brennick::CIocpServer* owner)
    : fd(socket_fd), server(owner), tls_wanted(want_tls) {
  free_lock.Init();
  last_active.store(Brennick::tick_count());
  // Give the ring its first 1024 bytes of storage; it works without them.
  static const uint8_t zeros[1024] = {};
  if (input.write(zeros, sizeof(zeros)) == 0) input.consume(sizeof(zeros));
  home_ = Brennick::tcp_send_home::create(this, &CTcpHandler::recycle);
  if (want_tls) {
    const Brennick::tls_engine_ops* engine = Brennick::tls_engine();
    if (engine != nullptr && engine->create != nullptr) tls = engine->create(fd, true, &last_error);
  }
}

void CTcpHandler::set_admission_deadline(uint32_t ms) {
  if (ms == 0) {
    admission_deadline_.store(0);
    return;
  }
  // 0 means "none": a deadline that lands on it moves by one tick.
  const uint32_t at = Brennick::tick_count() + ms;
  admission_deadline_.store(at == 0 ? 1 : at);
}

CTcpHandler::~CTcpHandler() {
  if (tls != nullptr) {
    const Brennick::tls_engine_ops* engine = Brennick::tls_engine();
    if (engine != nullptr && engine->destroy != nullptr) engine->destroy(tls);
    tls = nullptr;
  }
  fd = -1;
  // Buffers still queued on other connections come back after this and are
  // destroyed instead of being listed here.
  if (home_ != nullptr) home_->detach();
  std::deque<tcp_send_data*> idle;
  {
    CAutoLock guard(free_lock);
    idle.swap(free_buffers);
  }
  for (tcp_send_data* buffer : idle) delete buffer;
  output.clear();
}

ring_buffer* CTcpHandler::receive_ring() {
  if (!tls_wanted) return &input;
  const Brennick::tls_engine_ops* engine = Brennick::tls_engine();
  if (tls == nullptr || engine == nullptr || engine->cipher_ring == nullptr) return nullptr;
  return engine->cipher_ring(tls);
}

int CTcpHandler::handleInput() {
  last_active.store(Brennick::tick_count());
  if (!tls_wanted) return handleData();
  const Brennick::tls_engine_ops* engine = Brennick::tls_engine();
  ring_buffer* cipher = receive_ring();
  if (tls == nullptr || cipher == nullptr || engine->handle_data == nullptr) return 115;
  struct sink_context {
    CTcpHandler* self;
  } context{this};
  auto sink = [](void* ctx, const uint8_t* bytes, int32_t n) -> int {
    CTcpHandler* self = static_cast<sink_context*>(ctx)->self;
    if (self->input.write(bytes, n) != 0) return 1005;
    return self->handleData();
  };
  const ring_buffer::regions stored = cipher->peek_regions();
  int result = 0;
  if (stored.first_len > 0) result = engine->handle_data(tls, stored.first, stored.first_len, sink, &context);
  bool flight_pending = result == 117;
  if ((result == 0 || result == 117 || result == 2023) && stored.second_len > 0) {
    result = engine->handle_data(tls, stored.second, stored.second_len, sink, &context);
    flight_pending = flight_pending || result == 117;
  }
  // The session has taken the ciphertext whatever the protocol answered;
  // left in the ring, it would be fed a second time with the next receive
  // when the connection is kept (2023) and break the record stream.
  cipher->consume(cipher->used());
  // Handshake bytes the socket did not take at once: the output pass
  // writes them (it starts with the session's pending ciphertext).
  if (flight_pending) send_data(nullptr);
  return result == 117 ? 0 : result;
}

int CTcpHandler::send_data(tcp_send_data* buffer) {
  CAutoLock guard(output.lock);
  tcp_send_queue& active = output.active_queue();
  if (buffer != nullptr && buffer->len > 0) active.push(buffer);
  congested.store(static_cast<uint32_t>(active.queued) > Brennick::net_config().tcpsendcache);
  if (server == nullptr) return 107;
  if (rearm.exchange(false)) return server->ref_output(this, Brennick::CIocpServer::arm);
  return 0;
}

int CTcpHandler::send_string(const std::string& text) { return send_bytes(text.data(), static_cast<int32_t>(text.size())); }

int CTcpHandler::send_bytes(const void* bytes, int32_t n) {
  tcp_send_data* buffer = get_send_data();
  if (buffer == nullptr) return 1005;
  buffer->add_ref();
  if (n > 0 && buffer->append(bytes, n) != n) {
    buffer->release();
    return 1005;
  }
  const int result = send_data(buffer);
  buffer->release();
  return result;
}

tcp_send_data* CTcpHandler::get_send_data() {
  tcp_send_data* buffer = nullptr;
  {
    CAutoLock guard(free_lock);
    if (!free_buffers.empty()) {
      buffer = free_buffers.front();
      free_buffers.pop_front();
    }
  }
  if (buffer == nullptr) buffer = Brennick::new_tcp_send_data();
  if (buffer != nullptr && buffer->on_release == nullptr && home_ != nullptr) home_->adopt(buffer);
  return buffer;
}

void CTcpHandler::recycle(void* owner, tcp_send_data* buffer) {
  auto* self = static_cast<CTcpHandler*>(owner);
  buffer->refs.store(0, std::memory_order_relaxed);
  {
    CAutoLock guard(self->free_lock);
    if (self->fd != -1 && self->free_buffers.size() <= free_list_keep) {
      self->free_buffers.push_back(buffer);
      return;
    }
  }
  delete buffer;
}

int CTcpHandler::arm_output() {
  if (server == nullptr) return 107;
  if (rearm.exchange(false)) return server->ref_output(this, Brennick::CIocpServer::arm);
  return 0;
}

namespace {
thread_local direct_output_batch* open_direct_batch = nullptr;
}  // namespace

direct_output_batch::direct_output_batch() : outermost_(open_direct_batch == nullptr) {
  if (outermost_) open_direct_batch = this;
}

std::atomic<int32_t> direct_output_batch::budget_us{10000};

// One helper from a few hundred players on: it halves the wait of the last
// player for one wake-up per batch; a second one would cost as many again.
std::atomic<int32_t> direct_output_batch::helper_from{200};
std::atomic<int32_t> direct_output_batch::helper_target_us{3000};
std::atomic<int32_t> direct_output_batch::max_helpers{1};
std::atomic<uint64_t> direct_output_batch::recruited{0};

namespace {
// Connections claimed at a time: large enough that the shared index is not
// contended, small enough that a late helper still finds work.
constexpr size_t claim_block = 16;
// Threads the helpers may grow to; more batches than that at once wait.
constexpr size_t most_helper_threads = 8;
}  // namespace

// Threads that join batches: started when a recruit finds none waiting and
// kept for the life of the process (each sleeps on the condition when there
// is nothing to write).
class direct_output_batch::helpers {
 public:
  static helpers& instance() {
    static helpers* const the = new helpers();
    return *the;
  }
  void hand(std::shared_ptr<shared_list> list) {
    bool start = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      avoid(sched_getcpu());
      jobs_.push_back(std::move(list));
      if (waiting_ < jobs_.size() && started_ < most_helper_threads) {
        ++started_;
        start = true;
      }
    }
    if (start)
      std::thread([this] { run(); }).detach();
    else
      ready_.notify_one();
  }

 private:
  helpers() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) allowed_ = allowed;
  }
  // Keeps the helpers off the processor of the thread that recruits them:
  // where the machine tells the scheduler nothing of shared caches, a woken
  // thread is often queued behind its waker, and the batch is then written
  // by turns instead of at once. Called with the lock held.
  void avoid(int cpu) {
    if (cpu < 0 || cpu == avoided_) return;
    avoided_ = cpu;
    cpu_set_t others = allowed_;
    CPU_CLR(cpu, &others);
    if (CPU_COUNT(&others) == 0) return;
    for (pthread_t thread : threads_) pthread_setaffinity_np(thread, sizeof others, &others);
  }
  void run() {
    pthread_setname_np(pthread_self(), "fanout:help");
    {
      std::lock_guard<std::mutex> guard(lock_);
      threads_.push_back(pthread_self());
      const int cpu = avoided_;
      avoided_ = -1;
      avoid(cpu);
    }
    for (;;) {
      std::shared_ptr<shared_list> next;
      {
        std::unique_lock<std::mutex> guard(lock_);
        ++waiting_;
        ready_.wait(guard, [this] { return !jobs_.empty(); });
        --waiting_;
        next = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // A list its batch finished meanwhile has nothing left to claim.
      write_shared(next, false);
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<shared_list>> jobs_;
  size_t started_ = 0;
  size_t waiting_ = 0;
  std::vector<pthread_t> threads_;
  cpu_set_t allowed_{};
  int avoided_ = -1;
};

direct_output_batch::~direct_output_batch() {
  if (!outermost_) return;
  open_direct_batch = nullptr;
  const auto started = std::chrono::steady_clock::now();
  const int32_t from = helper_from.load(std::memory_order_relaxed);
  if (from <= 0 || entries_.size() < static_cast<size_t>(from) || max_helpers.load() <= 0) {
    write_entries(entries_.data(), entries_.data() + entries_.size(), started);
    return;
  }
  auto list = std::make_shared<shared_list>();
  list->entries.swap(entries_);
  list->unclaimed.store(uint64_t(list->entries.size()) << 32);
  list->started = started;
  write_shared(list, true);
}

void direct_output_batch::write_entries(const entry* first, const entry* last,
                                        std::chrono::steady_clock::time_point started) {
  const auto budget = std::chrono::microseconds(budget_us.load(std::memory_order_relaxed));
  const size_t count = static_cast<size_t>(last - first);
  size_t i = 0;
  for (; i < count; ++i) {
    // The clock is read every 64 connections (and first: a helper's block
    // may start late): cheap against 64 writes.
    if ((i & 63) == 0 && std::chrono::steady_clock::now() - started > budget) break;
    first[i].handler->write_direct(first[i].held);
  }
  for (; i < count; ++i) first[i].handler->hand_to_worker(first[i].held);
}

bool direct_output_batch::shared_list::claim(bool from_front, size_t* first, size_t* last) {
  uint64_t ends = unclaimed.load(std::memory_order_relaxed);
  for (;;) {
    const size_t front = static_cast<size_t>(ends & 0xffffffffu);
    const size_t back = static_cast<size_t>(ends >> 32);
    if (front >= back) return false;
    const size_t take = std::min(claim_block, back - front);
    *first = from_front ? front : back - take;
    *last = *first + take;
    const uint64_t next = from_front ? (uint64_t(back) << 32 | (front + take)) : (uint64_t(back - take) << 32 | front);
    if (unclaimed.compare_exchange_weak(ends, next, std::memory_order_relaxed)) return true;
  }
}

void direct_output_batch::write_shared(const std::shared_ptr<shared_list>& list, bool recruiting) {
  const auto target = std::chrono::microseconds(helper_target_us.load(std::memory_order_relaxed));
  const int most = max_helpers.load(std::memory_order_relaxed);
  int helping = 0;
  size_t written = 0;
  size_t first = 0, last = 0;
  // The batch's own thread works from the front, helpers from the back: in
  // batch after batch a player is then mostly written by the same thread,
  // whose processor keeps that socket's state in its cache.
  while (list->claim(recruiting, &first, &last)) {
    write_entries(list->entries.data() + first, list->entries.data() + last, list->started);
    written += last - first;
    if (!recruiting || helping >= most) continue;
    // This thread has written since the batch started: its pace, shared by
    // the writers there are now, says when the rest would be done.
    const auto spent = std::chrono::steady_clock::now() - list->started;
    const uint64_t ends = list->unclaimed.load(std::memory_order_relaxed);
    const size_t left = static_cast<size_t>(ends >> 32) - std::min(ends >> 32, ends & 0xffffffffu);
    const auto rest = spent * static_cast<int64_t>(left) / static_cast<int64_t>(written * (1 + helping));
    if (spent + rest > target) {
      ++helping;
      recruited.fetch_add(1, std::memory_order_relaxed);
      helpers::instance().hand(list);
    }
  }
}

void CTcpHandler::hand_to_worker(Brennick::_tagSockPlus* held) {
  // With the claim: the worker's pass drains the queue and gives it back.
  server->ref_output(this, Brennick::CIocpServer::arm);
  server->end_hold(fd, held);
}

int CTcpHandler::send_now() {
  if (server == nullptr || tls_wanted) return arm_output();
  // Cleared rearm is the write claim: an armed or running output pass, or
  // another direct writer, already owns the queue and takes what was added.
  if (!rearm.exchange(false)) return 0;
  Brennick::_tagSockPlus* held = server->hold(this);
  if (held == nullptr) return server->ref_output(this, Brennick::CIocpServer::arm);
  if (open_direct_batch != nullptr) {
    open_direct_batch->entries_.push_back({this, held});
    return 0;
  }
  return write_direct(held);
}

int CTcpHandler::write_direct(Brennick::_tagSockPlus* held) {
  // No worker pass can run meanwhile: the record is not armed, and only the
  // claim's owner arms it.
  output_running.store(true);
  output_thread_.store(std::this_thread::get_id());
  int result = 0;
  while (true) {
    if (abort_output_.load()) {
      result = 107;
      break;
    }
    output.lock.Lock();
    tcp_send_queue& queue = output.choose_drain_queue();
    if (queue.empty()) {
      end_pass();
      rearm.store(true);
      output.lock.Unlock();
      server->end_hold(fd, held);
      return 0;
    }
    output.lock.Unlock();
    result = write_queue(queue);
    if (result == 111) {
      CAutoLock guard(output.lock);
      output.keep_draining = true;
    }
    if (result != 0) break;
  }
  end_pass();
  // The worker takes over with the claim: the rest once the socket has
  // room, or the failure, which its own pass then meets and closes on.
  const int armed = server->ref_output(this, Brennick::CIocpServer::arm);
  server->end_hold(fd, held);
  return armed;
}

int CTcpHandler::finishOutput() {
  if (server == nullptr) return 107;
  const int result = server->ref_output(this, Brennick::CIocpServer::done);
  if (result == 0) rearm.store(true);
  return result;
}

int CTcpHandler::handleOutput() {
  output_running.store(true);
  output_thread_.store(std::this_thread::get_id());
  if (tls_wanted && !abort_output_.load()) {
    // Ciphertext a would-block left in the TLS session goes first, also when
    // nothing more is queued: the end of a response must not wait for a next
    // write that may never come. While some remains the pass answers 111,
    // which keeps the write interest until the socket takes it.
    const Brennick::tls_engine_ops* engine = Brennick::tls_engine();
    if (tls != nullptr && engine != nullptr && engine->flush_pending != nullptr) {
      const int flushed = engine->flush_pending(tls);
      if (flushed != 0) {
        end_pass();
        return flushed;
      }
    }
  }
  while (true) {
    if (abort_output_.load()) {
      end_pass();
      return 107;
    }
    output.lock.Lock();
    tcp_send_queue& queue = output.choose_drain_queue();
    if (queue.empty()) {
      end_pass();
      const int result = finishOutput();
      output.lock.Unlock();
      return result;
    }
    output.lock.Unlock();
    const int result = write_queue(queue);
    if (result == 111) {
      CAutoLock guard(output.lock);
      output.keep_draining = true;
    }
    if (result != 0) {
      end_pass();
      return result;
    }
    // Drained: the other queue may have filled meanwhile.
  }
}

// Writes the queue until it is empty (0), the socket would block (111) or an
// error. Producers append to the other queue meanwhile, so no lock is held.
int CTcpHandler::write_queue(tcp_send_queue& queue) {
  const Brennick::tls_engine_ops* engine = tls_wanted ? Brennick::tls_engine() : nullptr;
  while (!queue.empty()) {
    if (abort_output_.load()) return 107;
    tcp_send_data* first = queue.front();
    if (first->len <= 0 || queue.sent >= first->len || queue.sent < 0) return 2009;
    if (tls_wanted) {
      if (tls == nullptr || engine == nullptr || engine->write_data == nullptr) return 115;
      int32_t written = 0;
      const int result = engine->write_data(tls, first->data + queue.sent, first->len - queue.sent, &written, false);
      if (written > 0) {
        if (written >= first->len - queue.sent) {
          queue.pop();
        } else {
          queue.sent += written;
        }
      }
      if (result != 0) return result;
      continue;
    }
    // As many queued buffers as one system call takes.
    long n = queue.gather_write(fd, max_gather);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      last_error = error;
      if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) return 111;
      return 104;
    }
    queue.consume_written(n);
  }
  return 0;
}

void CTcpHandler::close(bool abortive) {
  if (closing.exchange(true)) return;
  if (abortive) abort_output_.store(true);
  Brennick::CIocpServer* owner = server;
  const int socket_fd = fd;
  // Called from inside this connection's own output pass: waiting for the
  // pass to end would wait for ourselves.
  const bool own_pass = output_thread_.load() == std::this_thread::get_id();
  // The hold keeps the server from releasing (and the close hook from
  // destroying) this handler until we are done with it here.
  Brennick::_tagSockPlus* held = owner != nullptr ? owner->hold(this) : nullptr;
  // Not registered (any more): the fd may already serve another connection.
  if (held == nullptr) return;
  owner->request_close(socket_fd, abortive, held->id);
  int sleeps = 0;
  while (!own_pass && output_running.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (++sleeps % 300 == 0) LogInfo("%p waiting handleOutput exit", static_cast<void*>(this));
  }
  owner->end_hold(socket_fd, held);
}

void CTcpHandler::send_tls_close() {
  if (!tls_wanted || tls == nullptr || abort_output_.load()) return;
  const Brennick::tls_engine_ops* engine = Brennick::tls_engine();
  if (engine != nullptr && engine->close_notify != nullptr) engine->close_notify(tls);
}

void CTcpHandler::release_buffers() {
  input.consume(input.used());
  output.clear();
}

std::string CTcpHandler::peer_address() const { return Brennick::sockaddr_to_string(peer); }
