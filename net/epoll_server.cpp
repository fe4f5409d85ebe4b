#include "net/epoll_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "net/address.h"
#include "net/net_config.h"
#include "net/tcp_handler.h"

namespace Brennick {

namespace {

constexpr uint64_t wake_token = ~0ull;
constexpr int events_per_wait = 256;
constexpr int receives_per_event = 4;  // then other connections get their turn
constexpr int accept_backoff_ms = 100;
constexpr uint32_t sweep_period_ms = 250;
// Between sweeps that found nothing timed (every connection admitted and
// busy, no stalled write): a worker fanning out to players then wakes for
// its sockets only. Deadlines set meanwhile wait at most this long.
constexpr uint32_t quiet_sweep_ms = 1000;
constexpr int shed_per_exhaustion = 8;

uint64_t event_tag(const _tagSockPlus* record) {
  return (record->id & 0xffffffffull) << 32 | static_cast<uint32_t>(record->fd);
}

bool tick_passed(uint32_t deadline) { return static_cast<int32_t>(tick_count() - deadline) >= 0; }

thread_local output_wake_batch* open_wake_batch = nullptr;

}  // namespace

struct CIocpServer::worker_set {
  int index = 0;
  JMutex lock;
  std::unordered_map<int, _tagSockPlus*> table;
  std::vector<int> close_list;
  std::vector<_tagSockPlus*> work_list;
  std::vector<_tagSockPlus*> armed;  // records whose write_armed was set
  std::vector<int> shutdown_list;    // drained graceful closes: FIN, then the receive ends
  std::vector<int> release_list;     // holds that dropped the last reference, off the worker
  std::vector<std::pair<int, uint64_t>> resume_list;  // resume_input() requests
  std::atomic<uint32_t> next_sweep{0};
  int epoll_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> wake_pending{false};
  std::atomic<uint64_t> wakes{0};
  std::atomic<std::thread::id> thread_id{};

  worker_set() { lock.Init(); }
  ~worker_set() {
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

std::atomic<int32_t> CIocpServer::max_unconsumed_input{64 * 1024 * 1024};

CIocpServer::CIocpServer() {
  backlog = 1024;
  pool_lock_.Init();
}

CIocpServer::~CIocpServer() {
  // Owners stop first; a forgotten stop must not leave threads on a dead object.
  if (worker_count_ > 0 || listen_thread_.is_running()) CIocpServer::stop();
  for (_tagSockPlus* record : pool_) delete record;
  pool_.clear();
}

// ---------------------------------------------------------------- start/stop

std::wstring CIocpServer::start(int threads) {
  const std::wstring wide_name = utf8ToWideOrEmpty(name);
  if (threads < 1 || threads > 100) return wide_name + L" the thread number invalid!\r\n";
  if (worker_count_ > 0) return wide_name + L" start work thread failed!\r\n";
  // One worker per processor the process may use: more would only take
  // turns on the same ones.
  int processors = allowed_processor_count();
  if (processors < 1) processors = 1;

  // Sets kept from an earlier run are used again (see stop()).
  if (sets_.size() != static_cast<size_t>(processors)) sets_.clear();
  for (auto& set : sets_) {
    uint64_t value;
    (void)!read(set->wake_fd, &value, sizeof(value));
    set->wake_pending.store(false);
    set->wakes.store(0, std::memory_order_relaxed);
  }
  for (int i = static_cast<int>(sets_.size()); i < processors; ++i) {
    auto set = std::make_unique<worker_set>();
    set->index = i;
    set->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    set->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (set->epoll_fd < 0 || set->wake_fd < 0) {
      const int error = errno;
      sets_.clear();
      return wide_name + L" create io has failed!(" + std::to_wstring(error) + L")\r\n";
    }
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.u64 = wake_token;
    epoll_ctl(set->epoll_fd, EPOLL_CTL_ADD, set->wake_fd, &wake_event);
    sets_.push_back(std::move(set));
  }
  listen_wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (listen_wake_ < 0) {
    const int error = errno;
    sets_.clear();
    return wide_name + L" create io has failed!(" + std::to_wstring(error) + L")\r\n";
  }

  std::wstring text = CTcpServer::start(threads);
  if (!text.empty()) {
    sets_.clear();
    ::close(listen_wake_);
    listen_wake_ = -1;
    return text;
  }
  set_non_blocking(fd, true);

  if (!pool_ready_) {
    CAutoLock guard(pool_lock_);
    for (int32_t i = 0; i < pool_size; ++i) pool_.push_back(new _tagSockPlus());
    pool_ready_ = true;
  }

  stopping_.store(false);
  listen_stop_.store(false);
  // Workers first, so that the first accepted connection finds them running.
  worker_count_ = processors;
  workers_.clear();
  bool started = true;
  for (int i = 0; i < processors; ++i) {
    auto thread = std::make_unique<CBaseThread>();
    task_sink sink;
    sink.user = this;
    sink.run = &CIocpServer::worker_main;
    thread->set_task(sink);
    thread->set_name("ts:iocp:work" + std::to_string(i));
    if (thread->start(i) != 0) {
      started = false;
      break;
    }
    set_thread_cpu(thread->native_handle(), i);
    workers_.push_back(std::move(thread));
  }
  if (!started) {
    LogError("%s start work thread allocate poll thread failed!", name.c_str());
    stop();
    return wide_name + L" start work thread failed!\r\n";
  }

  task_sink sink;
  sink.user = this;
  sink.run = &CIocpServer::listen_main;
  listen_thread_.set_task(sink);
  listen_thread_.set_name("ts:iocp:listen");
  if (listen_thread_.start(-1) != 0) {
    stop();
    return wide_name + L" start listen thread failed!\r\n";
  }
  listening_.store(true);
  return {};
}

std::wstring CIocpServer::stop() {
  listening_.store(false);
  // 1. No new connections.
  listen_stop_.store(true);
  if (listen_wake_ >= 0) {
    const uint64_t one = 1;
    (void)!write(listen_wake_, &one, sizeof(one));
  }
  listen_thread_.stop();
  CTcpServer::stop();
  if (listen_wake_ >= 0) {
    ::close(listen_wake_);
    listen_wake_ = -1;
  }

  // 2. Workers end.
  stopping_.store(true);
  for (auto& set : sets_) {
    const uint64_t one = 1;
    (void)!write(set->wake_fd, &one, sizeof(one));
  }
  for (auto& thread : workers_) thread->stop();
  workers_.clear();

  // A close() in progress on another thread still uses its record.
  for (int waited = 0; holds_.load() > 0 && waited < 2000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // 3. Every connection still registered is closed once, with a reset.
  std::vector<_tagSockPlus*> records;
  for (auto& set : sets_) {
    CAutoLock guard(set->lock);
    for (auto& entry : set->table) {
      entry.second->closed = true;
      records.push_back(entry.second);
    }
    set->table.clear();
    set->armed.clear();
  }
  for (_tagSockPlus* record : records) {
    if (record->handler != nullptr) {
      tcp_event event{record->fd, record->handler};
      record->handler->abort_output();
      on_close(&event);
    }
    close_connection_socket(record->fd, true);
    delete record;
  }

  // 4. The record pool. The per-worker sets stay allocated until the next
  // start or the destructor: a producer that passed the stopping_ check
  // just before the stop may still be locking one.
  for (auto& set : sets_) {
    CAutoLock guard(set->lock);
    set->close_list.clear();
    set->work_list.clear();
    set->shutdown_list.clear();
    set->release_list.clear();
    set->resume_list.clear();
    // A later thread may get the same id; wake() must not skip it.
    set->thread_id.store(std::thread::id());
  }
  {
    CAutoLock guard(pool_lock_);
    for (_tagSockPlus* record : pool_) delete record;
    pool_.clear();
    pool_ready_ = false;
  }
  worker_count_ = 0;
  return {};
}

uint64_t CIocpServer::wakes_written() {
  uint64_t total = 0;
  for (auto& set : sets_) total += set->wakes.load(std::memory_order_relaxed);
  return total;
}

int CIocpServer::get_socket_count() {
  int count = 0;
  for (auto& set : sets_) {
    CAutoLock guard(set->lock);
    count += static_cast<int>(set->table.size());
  }
  return count;
}

// ---------------------------------------------------------------- records

_tagSockPlus* CIocpServer::take_record() {
  CAutoLock guard(pool_lock_);
  if (!pool_ready_) return nullptr;
  if (pool_.empty()) return new (std::nothrow) _tagSockPlus();
  _tagSockPlus* record = pool_.back();
  pool_.pop_back();
  return record;
}

void CIocpServer::return_record(_tagSockPlus* record) {
  {
    CAutoLock guard(pool_lock_);
    if (pool_ready_ && static_cast<int32_t>(pool_.size()) <= pool_size) {
      *record = _tagSockPlus();
      pool_.push_back(record);
      return;
    }
  }
  delete record;
}

void CIocpServer::close_connection_socket(int socket_fd, bool abortive) {
  if (socket_fd < 0) return;
  if (abortive) {
    set_abortive_linger(socket_fd);
  } else {
    // Input nobody will read turns the close into a reset, and a peer that
    // kept writing after a refused command (clients pipeline them) would
    // then meet the reset before it read the refusal: drop it first.
    char scrap[4096];
    for (int i = 0; i < 16 && recv(socket_fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0; ++i) {
    }
  }
  shutdown(socket_fd, SHUT_RDWR);
  ::close(socket_fd);
}

// ---------------------------------------------------------------- accept

int CIocpServer::listen_main(task_args* args) {
  static_cast<CIocpServer*>(args->user)->listen_loop();
  return 0;
}

void CIocpServer::listen_loop() {
  uint32_t out_of_descriptors = 0;
  int last_accept_error = 0;
  while (!listen_stop_.load() && fd != -1) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {listen_wake_, POLLIN, 0}};
    const int ready = poll(waits, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[1].revents != 0 || listen_stop_.load()) break;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof(peer);
    const int client = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO) {
        continue;
      }
      if ((error == EMFILE || error == ENFILE) && shed_connections(shed_per_exhaustion) > 0) {
        // Their descriptors come back once their workers release them.
        out_of_descriptors++;
        last_accept_error = error;
        pollfd stop_wait = {listen_wake_, POLLIN, 0};
        poll(&stop_wait, 1, 10);
        continue;
      }
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // The pending connection stays queued and keeps the socket readable:
        // without a pause this loop would spin until a descriptor frees up.
        // Reported once descriptors are back: logging may need one itself.
        out_of_descriptors++;
        last_accept_error = error;
        pollfd stop_wait = {listen_wake_, POLLIN, 0};
        poll(&stop_wait, 1, accept_backoff_ms);
        continue;
      }
      break;
    }
    if (out_of_descriptors > 0) {
      LogError("%s accept failed( %d ) %u times, backed off", name.c_str(), last_accept_error, out_of_descriptors);
      out_of_descriptors = 0;
    }
    if (is_black_listed(peer)) {
      close_connection_socket(client, true);
      continue;
    }
    const net_config_values config = net_config();
    if (config.sockrecv > 0) {
      const int size = static_cast<int>(config.sockrecv);
      setsockopt(client, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    if (config.socksend > 0) {
      const int size = static_cast<int>(config.socksend);
      setsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
    tcp_event event{client, nullptr};
    if (on_accept(&event) != 0 || event.handler == nullptr) {
      if (event.handler != nullptr) on_close(&event);
      close_connection_socket(client, true);
      continue;
    }
    event.handler->peer = peer;
    register_connection(client, event.handler);
  }
}

int CIocpServer::register_connection(int socket_fd, CTcpHandler* handler) {
  set_non_blocking(socket_fd, true);
  tcp_event event{socket_fd, handler};
  if (worker_count_ == 0 || stopping_.load()) {
    on_close(&event);
    close_connection_socket(socket_fd, true);
    return -1;
  }
  _tagSockPlus* record = take_record();
  if (record == nullptr) {
    on_close(&event);
    close_connection_socket(socket_fd, true);
    return -2;
  }
  *record = _tagSockPlus();
  record->fd = socket_fd;
  record->handler = handler;
  record->refs = 1;  // the receive
  record->id = next_id_.fetch_add(1);
  record->receiving = true;
  handler->set_connection_id(record->id);
  if (admission_limit_ms > 0 && !handler->admitted() && handler->admission_deadline() == 0)
    handler->set_admission_deadline(admission_limit_ms);

  worker_set& set = set_of(socket_fd);
  _tagSockPlus* replaced = nullptr;
  bool armed = false;
  bool wake_worker = false;
  {
    CAutoLock guard(set.lock);
    // A worker without connections waits without a time-out: the first one
    // must wake it so that its admission deadline is swept even if the peer
    // never sends a byte.
    wake_worker = set.table.empty();
    // A worker between quiet sweeps would meet this deadline late.
    if (handler->admission_deadline() != 0) {
      const uint32_t soon = tick_count() + sweep_period_ms;
      if (static_cast<int32_t>(set.next_sweep.load() - soon) > 0) {
        set.next_sweep.store(soon);
        wake_worker = true;
      }
    }
    auto found = set.table.find(socket_fd);
    if (found != set.table.end()) replaced = found->second;
    set.table[socket_fd] = record;
    // Producers may already hold the handler: they read record under this lock.
    handler->record = record;
    // Output queued by the accept hook asked for write interest before the
    // record existed; grant it now.
    if (!handler->rearm.load()) {
      record->write_armed = true;
      record->refs++;
      list_armed(set, record);
      armed = true;
    }
  }
  if (replaced != nullptr) return_record(replaced);

  // Once the socket is in the worker's set the worker may serve and release
  // the connection at any moment: neither record nor handler is touched
  // after a successful add.
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLRDHUP;
  watch.data.u64 = event_tag(record);
  if (epoll_ctl(set.epoll_fd, EPOLL_CTL_ADD, socket_fd, &watch) != 0) {
    {
      CAutoLock guard(set.lock);
      record->receiving = false;
      record->refs--;
      record->closed = true;
      record->abortive = true;
    }
    release_connection(socket_fd);
    if (armed || wake_worker) wake(set);
    return -4;
  }
  if (armed || wake_worker) wake(set);
  return 0;
}

// ---------------------------------------------------------------- workers

int CIocpServer::worker_main(task_args* args) {
  static_cast<CIocpServer*>(args->user)->worker_loop(args->index);
  return 0;
}

void CIocpServer::worker_loop(int index) {
  if (index < 0 || static_cast<size_t>(index) >= sets_.size()) return;
  worker_set& set = *sets_[static_cast<size_t>(index)];
  set.thread_id.store(std::this_thread::get_id());
  epoll_event events[events_per_wait];
  bool progress = false;
  while (!stopping_.load()) {
    const int count = epoll_wait(set.epoll_fd, events, events_per_wait, progress ? 0 : wait_timeout(set));
    if (count < 0 && errno != EINTR) break;
    for (int e = 0; e < count && !stopping_.load(); ++e) {
      const uint64_t tag = events[e].data.u64;
      if (tag == wake_token) {
        // Drain before clearing: a wake() landing between the two would
        // otherwise leave the flag set with the count already read, and no
        // later wake() would write again. Anything it announced is sent by
        // this iteration's write pass.
        uint64_t value;
        (void)!read(set.wake_fd, &value, sizeof(value));
        set.wake_pending.store(false);
        continue;
      }
      const int socket_fd = static_cast<int>(tag & 0xffffffffull);
      _tagSockPlus* record = nullptr;
      {
        CAutoLock guard(set.lock);
        auto found = set.table.find(socket_fd);
        if (found != set.table.end() && event_tag(found->second) == tag) record = found->second;
      }
      // Records of this table are released only on this thread, so the
      // pointer stays valid without the lock.
      if (record == nullptr) continue;
      const uint32_t what = events[e].events;
      if ((what & EPOLLOUT) && record->epoll_out) {
        want_writable(set, record, false);
        // Room again: the next write pass sends without probing the socket.
        CAutoLock guard(set.lock);
        record->would_block = false;
      }
      if (record->receiving && (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) receive(set, record, what);
    }
    if (stopping_.load()) break;
    std::vector<int> released;
    {
      CAutoLock guard(set.lock);
      released.swap(set.release_list);
    }
    for (int socket_fd : released) release_connection(socket_fd);
    run_resumes(set);
    if (tick_passed(set.next_sweep.load())) sweep_deadlines(set);
    progress = write_pass(index) == 2023;
  }
}

int CIocpServer::wait_timeout(worker_set& set) {
  // Everything else that needs the worker writes its eventfd or arrives on a
  // socket; only the sweep of deadlines and idle limits (and of stalled
  // graceful closes in the write pass) is due by time, and it has nothing to
  // look at without connections. An idle server's workers so never wake.
  {
    CAutoLock guard(set.lock);
    if (set.table.empty() && set.armed.empty()) return -1;
  }
  const int32_t left = static_cast<int32_t>(set.next_sweep.load() - tick_count());
  return std::clamp<int32_t>(left, 1, static_cast<int32_t>(quiet_sweep_ms));
}

void CIocpServer::want_writable(worker_set& set, _tagSockPlus* record, bool on) {
  const bool was_registered = record->receiving || record->epoll_out;
  record->epoll_out = on;
  const uint32_t mask = (record->receiving ? static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP) : 0u) |
                        (on ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  epoll_event watch{};
  watch.events = mask;
  watch.data.u64 = event_tag(record);
  if (mask == 0) {
    if (was_registered) epoll_ctl(set.epoll_fd, EPOLL_CTL_DEL, record->fd, nullptr);
  } else {
    epoll_ctl(set.epoll_fd, was_registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, record->fd, &watch);
  }
}

void CIocpServer::wake(worker_set& set) {
  // The worker runs its write pass right after the events it is handling.
  if (set.thread_id.load() == std::this_thread::get_id()) return;
  if (set.wake_pending.exchange(true)) return;
  set.wakes.fetch_add(1, std::memory_order_relaxed);
  const uint64_t one = 1;
  (void)!write(set.wake_fd, &one, sizeof(one));
}

void CIocpServer::wake_for_output(worker_set& set) {
  if (set.thread_id.load() == std::this_thread::get_id()) return;
  if (output_wake_batch::defer(this, set.index)) return;
  wake(set);
}

void CIocpServer::wake_index(int index) {
  if (index < 0 || static_cast<size_t>(index) >= sets_.size()) return;
  wake(*sets_[static_cast<size_t>(index)]);
}

output_wake_batch::output_wake_batch() : outermost_(open_wake_batch == nullptr) {
  if (outermost_) open_wake_batch = this;
}

output_wake_batch::~output_wake_batch() {
  if (!outermost_) return;
  open_wake_batch = nullptr;
  wake_pending_workers();
}

void output_wake_batch::wake_pending_workers() {
  for (int i = 0; i < count_; ++i) pending_[i].server->wake_index(pending_[i].index);
  count_ = 0;
}

bool output_wake_batch::defer(CIocpServer* server, int index) {
  output_wake_batch* batch = open_wake_batch;
  if (batch == nullptr) return false;
  bool listed = false;
  for (int i = 0; i < batch->count_ && !listed; ++i) {
    listed = batch->pending_[i].server == server && batch->pending_[i].index == index;
  }
  if (!listed) {
    if (batch->count_ == max_pending) return false;
    batch->pending_[batch->count_++] = {server, index};
  }
  if (!batch->woke_early_ && ++batch->deferred_ >= early_wake_after) {
    batch->woke_early_ = true;
    batch->wake_pending_workers();
  }
  return true;
}

void CIocpServer::list_armed(worker_set& set, _tagSockPlus* record) {
  if (record->in_armed_list) return;
  record->in_armed_list = true;
  set.armed.push_back(record);
}

void CIocpServer::receive(worker_set& set, _tagSockPlus* record, uint32_t /*events*/) {
  CTcpHandler* handler = record->handler;
  for (int round = 0; round < receives_per_event; ++round) {
    ring_buffer* ring = handler != nullptr ? handler->receive_ring() : nullptr;
    if (ring == nullptr) {
      // TLS wanted without a session: the handler answers 115.
      tcp_event event{record->fd, handler};
      const int answer = handler != nullptr ? on_recv(&event) : -1;
      end_receive(set, record, answer == 0 || answer == 2023 ? false : true);
      return;
    }
    if (ring->used() >= max_unconsumed_input.load()) {
      LogError("%s the sock( %d ) input exceeds %d bytes", name.c_str(), record->fd, max_unconsumed_input.load());
      end_receive(set, record, true);
      return;
    }
    const int span = ring->writable_span();
    if (span <= 0) {
      end_receive(set, record, true);
      return;
    }
    const ssize_t n = recv(record->fd, ring->receive_position(), static_cast<size_t>(span), 0);
    if (n < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == EINTR) continue;
      handler->last_error = error;
      LogInfo("the sock( %d ) recv had been abort( %d )", record->fd, error);
      end_receive(set, record, true);
      return;
    }
    if (n == 0) {
      LogInfo("the sock( %d ) recv had been close by remote", record->fd);
      end_receive(set, record, false);
      return;
    }
    ring->commit(static_cast<int32_t>(n));
    // Rings start small so idle players cost little; a sender that fills the
    // span gets a larger ring instead of one 1 KiB read per syscall.
    if (n == span && ring->capacity() < 16384) ring->grow();
    bool closed, abortive;
    {
      CAutoLock guard(set.lock);
      closed = record->closed;
      abortive = record->abortive;
    }
    if (stopping_.load() || closed) {
      end_receive(set, record, abortive);
      return;
    }
    tcp_event event{record->fd, handler};
    const int answer = on_recv(&event);
    if (answer != 0 && answer != 2023) {
      // A refusal may follow an error reply the peer should still get.
      end_receive(set, record, false);
      return;
    }
    if (post_receive(set, record) != 0) {
      end_receive(set, record, false);
      return;
    }
    if (n < span) return;  // the socket is most likely drained
  }
}

int CIocpServer::post_receive(worker_set& set, _tagSockPlus* record) {
  if (stopping_.load()) return 107;
  CAutoLock guard(set.lock);
  return record->closed ? 107 : 0;
}

void CIocpServer::end_receive(worker_set& set, _tagSockPlus* record, bool abortive) {
  if (record->receiving) {
    record->receiving = false;
    want_writable(set, record, record->epoll_out);
  }
  {
    CAutoLock guard(set.lock);
    record->refs--;
    if (abortive) {
      record->abortive = true;
    } else if (record->write_armed && !record->closed && !record->drain_close) {
      // Let the queued output go out before the connection is released.
      record->drain_close = true;
      record->drain_deadline = tick_count() + drain_timeout_ms;
    }
  }
  release_connection(record->fd);
}

int CIocpServer::release_connection(int socket_fd) {
  worker_set& set = set_of(socket_fd);
  CTcpHandler* handler;
  _tagSockPlus* record;
  bool abortive;
  {
    CAutoLock guard(set.lock);
    auto found = set.table.find(socket_fd);
    if (found == set.table.end()) return 2017;
    record = found->second;
    if (record->drain_close && record->write_armed && !record->closed) return 2023;
    record->closed = true;
    if (record->refs > 0) return 2023;
    set.table.erase(found);
    if (record->in_armed_list) {
      set.armed.erase(std::remove(set.armed.begin(), set.armed.end(), record), set.armed.end());
      record->in_armed_list = false;
    }
    handler = record->handler;
    record->handler = nullptr;
    if (handler != nullptr) handler->record = nullptr;  // the record goes back to the pool
    abortive = record->abortive;
  }
  if (record->receiving || record->epoll_out) {
    record->receiving = false;
    want_writable(set, record, false);
  }
  tcp_event event{socket_fd, handler};
  // A peer that closed first still gets the TLS close_notify (a second one
  // is never sent).
  if (handler != nullptr && !abortive) handler->send_tls_close();
  if (handler != nullptr) on_close(&event);
  close_connection_socket(socket_fd, abortive);
  return_record(record);
  return 0;
}

int CIocpServer::write_pass(int index) {
  worker_set& set = *sets_[static_cast<size_t>(index)];
  bool progress = false;
  {
    CAutoLock guard(set.lock);
    size_t keep = 0;
    for (size_t i = 0; i < set.armed.size(); ++i) {
      _tagSockPlus* record = set.armed[i];
      if (!record->write_armed) {
        record->in_armed_list = false;
        continue;
      }
      const auto drop_and_close = [&](bool abortive) {
        record->write_armed = false;
        record->refs--;
        record->would_block = false;
        record->closed = true;
        if (abortive) record->abortive = true;
        record->in_armed_list = false;
        set.close_list.push_back(record->fd);
      };
      if (record->closed) {
        drop_and_close(false);
        continue;
      }
      if (record->would_block) {
        if (record->drain_close && tick_passed(record->drain_deadline)) {
          drop_and_close(true);
          continue;
        }
        // With write interest registered, the EPOLLOUT event clears the flag;
        // probing here would cost a system call per stalled player per pass.
        if (record->epoll_out) {
          set.armed[keep++] = record;
          continue;
        }
        pollfd probe{record->fd, POLLOUT, 0};
        const int ready = poll(&probe, 1, 0);
        if (ready < 0 || (ready > 0 && (probe.revents & (POLLERR | POLLNVAL)))) {
          drop_and_close(true);
          continue;
        }
        if (ready == 0) {
          set.armed[keep++] = record;
          continue;
        }
      }
      record->refs++;
      set.work_list.push_back(record);
      set.armed[keep++] = record;
    }
    set.armed.resize(keep);
  }

  std::vector<CTcpHandler*> tls_closes;
  for (_tagSockPlus* record : set.work_list) {
    tcp_event event{record->fd, record->handler};
    const int answer = on_send(&event);
    bool blocked = false;
    {
      CAutoLock guard(set.lock);
      record->refs--;
      if (answer == 0) {
        progress = true;
        record->would_block = false;
        if (record->drain_close && !record->write_armed && !record->closed) {
          record->closed = true;
          set.shutdown_list.push_back(record->fd);
          if (record->handler != nullptr && record->handler->tls != nullptr) tls_closes.push_back(record->handler);
        }
        if (record->refs == 0) set.close_list.push_back(record->fd);
      } else if (answer == 111) {
        record->would_block = true;
        blocked = record->write_armed;
        if (record->refs == 0) set.close_list.push_back(record->fd);
      } else {
        if (record->write_armed) {
          record->write_armed = false;
          record->refs--;
        }
        record->closed = true;
        record->abortive = true;
        record->would_block = false;
        set.close_list.push_back(record->fd);
      }
    }
    // Writability comes from epoll while blocked, so a stalled connection
    // resumes at once instead of at the next timed pass.
    if (blocked != record->epoll_out && (blocked || record->receiving || record->epoll_out)) {
      want_writable(set, record, blocked);
    }
  }
  set.work_list.clear();
  // TLS ends with its close_notify before the FIN. The records are released
  // only on this thread, so their handlers are still there.
  for (CTcpHandler* handler : tls_closes) handler->send_tls_close();
  // A drained graceful close: FIN after the queued bytes; the receive then
  // sees the end of stream and releases the connection.
  for (int socket_fd : set.shutdown_list) shutdown(socket_fd, SHUT_RDWR);
  set.shutdown_list.clear();
  for (int socket_fd : set.close_list) release_connection(socket_fd);
  set.close_list.clear();
  return progress ? 2023 : 0;
}

// ---------------------------------------------------------------- requests

int CIocpServer::ref_output(CTcpHandler* handler, output_op operation) {
  if (handler == nullptr || stopping_.load() || sets_.empty()) return 107;
  worker_set& set = set_of(handler->fd);
  bool newly_armed = false;
  int result = 0;
  {
    CAutoLock guard(set.lock);
    _tagSockPlus* record = handler->record;
    if (record == nullptr || record->handler != handler) return 107;
    if (operation == arm) {
      if (record->closed) return 107;
      if (!record->write_armed) {
        record->write_armed = true;
        record->refs++;
        list_armed(set, record);
        newly_armed = true;
      }
    } else {
      if (record->refs == 1) return 107;
      if (record->refs < 1) {
        LogError("bad ref count fd");
        return 107;
      }
      if (record->write_armed) {
        record->would_block = false;
        record->write_armed = false;
        record->refs--;
      }
      result = record->refs == 0 ? 107 : 0;
    }
  }
  if (newly_armed) wake_for_output(set);
  return result;
}

_tagSockPlus* CIocpServer::hold(CTcpHandler* handler) {
  if (handler == nullptr || sets_.empty() || stopping_.load()) return nullptr;
  worker_set& set = set_of(handler->fd);
  CAutoLock guard(set.lock);
  _tagSockPlus* record = handler->record;
  if (record == nullptr || record->handler != handler) return nullptr;
  record->refs++;
  holds_.fetch_add(1);
  return record;
}

void CIocpServer::end_hold(int socket_fd, _tagSockPlus* record) {
  worker_set& set = set_of(socket_fd);
  bool release = false;
  {
    CAutoLock guard(set.lock);
    record->refs--;
    if (record->refs <= 0) {
      // Connections are released on their worker only.
      set.release_list.push_back(socket_fd);
      release = true;
    }
  }
  if (release) wake(set);
  holds_.fetch_sub(1);
}

int CIocpServer::request_close(int socket_fd, bool abortive, uint64_t id) {
  if (sets_.empty()) return 2017;
  worker_set& set = set_of(socket_fd);
  bool was_closed;
  bool shut_now = true;
  {
    CAutoLock guard(set.lock);
    auto found = set.table.find(socket_fd);
    if (found == set.table.end()) return 2017;
    _tagSockPlus* record = found->second;
    if (id != 0 && record->id != id) return 2017;
    was_closed = record->closed;
    if (abortive) {
      record->closed = true;
      record->abortive = true;
    } else if (!was_closed) {
      if (!record->write_armed && record->handler != nullptr && record->handler->tls != nullptr) {
        // TLS sends its close_notify from the worker's write pass, which
        // then shuts the socket down: arm one.
        record->write_armed = true;
        record->refs++;
        list_armed(set, record);
      }
      if (record->write_armed) {
        // The write pass shuts the socket down once the queue is drained.
        if (!record->drain_close) {
          record->drain_close = true;
          record->drain_deadline = tick_count() + drain_timeout_ms;
        }
        shut_now = false;
      } else {
        record->closed = true;
      }
    }
    // Still under the lock: the record is in the table, so its descriptor is
    // not closed yet and cannot belong to anything else. Outside, a worker
    // releasing it could hand the number to a new socket or file first.
    if (!(was_closed && !abortive)) {
      if (abortive) set_abortive_linger(socket_fd);
      // Shutting down wakes the worker's wait on the socket: the receive
      // ends and the connection is released there.
      if (shut_now) shutdown(socket_fd, SHUT_RDWR);
    }
  }
  if (was_closed && !abortive) return 107;
  wake(set);
  return was_closed ? 107 : 0;
}

// ---------------------------------------------------------------- admission

int CIocpServer::resume_input(int socket_fd, uint64_t id) {
  if (socket_fd < 0 || sets_.empty()) return 2017;
  worker_set& set = set_of(socket_fd);
  {
    CAutoLock guard(set.lock);
    auto found = set.table.find(socket_fd);
    if (found == set.table.end() || found->second->id != id) return 2017;
    set.resume_list.emplace_back(socket_fd, id);
  }
  wake(set);
  return 0;
}

void CIocpServer::run_resumes(worker_set& set) {
  std::vector<std::pair<int, uint64_t>> list;
  {
    CAutoLock guard(set.lock);
    if (set.resume_list.empty()) return;
    list.swap(set.resume_list);
  }
  for (const auto& [socket_fd, id] : list) {
    _tagSockPlus* record = nullptr;
    {
      CAutoLock guard(set.lock);
      auto found = set.table.find(socket_fd);
      if (found != set.table.end() && found->second->id == id && !found->second->closed) record = found->second;
    }
    // Records of this table are released only on this thread; a connection
    // whose receive has ended takes no more input.
    if (record == nullptr || !record->receiving || record->handler == nullptr) continue;
    const int answer = record->handler->handleResume();
    if (answer != 0 && answer != 2023) end_receive(set, record, false);
  }
}

void CIocpServer::sweep_deadlines(worker_set& set) {
  struct expired {
    int fd;
    uint64_t id;
    bool abortive;
  };
  std::vector<expired> list;
  const uint32_t now = tick_count();
  bool timed = false;
  {
    CAutoLock guard(set.lock);
    // Stalled writes and graceful closes have drain deadlines of their own.
    timed = !set.armed.empty() || !set.shutdown_list.empty();
    for (auto& [socket_fd, record] : set.table) {
      CTcpHandler* handler = record->handler;
      if (handler == nullptr || record->closed) continue;
      if (!handler->admitted()) {
        const uint32_t deadline = handler->admission_deadline();
        if (deadline == 0) continue;
        timed = true;
        if (static_cast<int32_t>(now - deadline) >= 0) list.push_back({socket_fd, record->id, true});
      } else if (handler->idle() && handler->idle_limit_ms() != 0) {
        timed = true;
        if (now - handler->last_active.load() >= handler->idle_limit_ms())
          list.push_back({socket_fd, record->id, false});
      }
    }
    // Under the lock a new connection takes to bring the sweep forward.
    set.next_sweep.store(now + (timed ? sweep_period_ms : quiet_sweep_ms));
  }
  for (const expired& entry : list) {
    LogInfo("%s the sock( %d ) %s, closed", name.c_str(), entry.fd,
            entry.abortive ? "was not admitted in time" : "was idle too long");
    if (request_close(entry.fd, entry.abortive, entry.id) == 0) timed_out.fetch_add(1);
  }
}

int CIocpServer::shed_connections(int count) {
  struct candidate {
    int fd;
    uint64_t id;
    bool unadmitted;
    uint32_t silent_ms;
  };
  std::vector<candidate> list;
  const uint32_t now = tick_count();
  for (auto& set : sets_) {
    CAutoLock guard(set->lock);
    for (auto& [socket_fd, record] : set->table) {
      CTcpHandler* handler = record->handler;
      if (handler == nullptr || record->closed) continue;
      const bool unadmitted = !handler->admitted();
      if (!unadmitted && !handler->idle()) continue;
      list.push_back({socket_fd, record->id, unadmitted, now - handler->last_active.load()});
    }
  }
  // Unadmitted first, oldest (lowest identity) first; then idle ones,
  // longest silent first.
  std::sort(list.begin(), list.end(), [](const candidate& a, const candidate& b) {
    if (a.unadmitted != b.unadmitted) return a.unadmitted;
    return a.unadmitted ? a.id < b.id : a.silent_ms > b.silent_ms;
  });
  int closed = 0;
  for (const candidate& entry : list) {
    if (closed == count) break;
    if (request_close(entry.fd, true, entry.id) == 0) ++closed;
  }
  if (closed > 0) {
    shed.fetch_add(static_cast<uint64_t>(closed));
    LogError("%s out of descriptors: closed %d %s connections", name.c_str(), closed,
             list.front().unadmitted ? "unadmitted" : "idle");
  }
  return closed;
}

// ---------------------------------------------------------------- app server

int CAppTcpServer::on_recv(tcp_event* event) {
  if (event == nullptr || event->handler == nullptr) return -1;
  return event->handler->handleInput();
}

int CAppTcpServer::on_send(tcp_event* event) {
  if (event == nullptr || event->handler == nullptr) return -1;
  return event->handler->handleOutput();
}

std::wstring CAppTcpServer::start_server(const std::string& ip, uint16_t new_port, int threads) {
  pool_size = 128;
  return start_at(ip, new_port, threads);
}

}  // namespace Brennick
