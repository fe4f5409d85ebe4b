// The "http:task" workers: per-worker lists of swap tasks and waiting
// sessions, the slice that serves them and the pool's start and stop.
#include "http/http_task.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "http/http_session.h"

namespace {

constexpr uint32_t kDelayWarningMs = 480;
constexpr uint32_t kBlockedWindowMs = 6000;

template <typename T>
void remove_first(std::deque<T*>& list, T* item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}

}  // namespace

// Stopping here means registrations that arrive during destruction find the lists gone and return
// early, since stop() resets count_ to 0.
HTTPTask::~HTTPTask() { stop(); }

// Every record path is checked before anything is allocated, so a bad path leaves the pool
// untouched. With two record paths there are two workers and two of each list; with none there is
// one worker.
int HTTPTask::start(std::function<int(int, const std::function<int()>&)> loop) {
  for (const std::wstring& path : g_http_config.recparallel) {
    if (!isDirectory(path)) {
      LogInfo("the http server start failed(invalid path)");
      return 2017;
    }
  }
  const int n = g_http_config.recparallel.empty() ? 1 : static_cast<int>(g_http_config.recparallel.size());
  {
    // The exclusive lock is needed because the arrays themselves are replaced. Registrations hold
    // the lock shared while they index them.
    std::unique_lock guard(arrays_lock_);
    swap_locks.reset(new (std::nothrow) JMutex[static_cast<size_t>(n)]);
    swap_lists.reset(new (std::nothrow) std::deque<RTMPSwapIo*>[static_cast<size_t>(n)]);
    session_locks.reset(new (std::nothrow) JMutex[static_cast<size_t>(n)]);
    session_lists.reset(new (std::nothrow) std::deque<HTTPSession*>[static_cast<size_t>(n)]);
    wakes_.reset(new (std::nothrow) worker_wake[static_cast<size_t>(n)]);
    // If any allocation fails, every array is dropped, so no worker count ever refers to a partly
    // built set.
    if (!swap_locks || !swap_lists || !session_locks || !session_lists || !wakes_) {
      LogInfo("the http task start failed(no memory)");
      swap_locks.reset();
      swap_lists.reset();
      session_locks.reset();
      session_lists.reset();
      wakes_.reset();
      return 1005;
    }
    for (int i = 0; i < n; ++i) {
      swap_locks[static_cast<size_t>(i)].Init();
      session_locks[static_cast<size_t>(i)].Init();
    }
    // count_ is set last, still under the lock, so a reader holding the shared lock sees the count
    // only together with arrays of that size.
    count_ = n;
  }
  // A previous stop() left quitting_ true. If it stayed set, every idle_wait would return at once
  // and never sleep.
  quitting_.store(false);
  loop_ = std::move(loop);
  pool.set_name("http:task");
  Brennick::task_sink sink;
  sink.user = this;
  sink.run = &HTTPTask::thread_entry;
  // On failure, free_lists() sets count_ back to 0, so later registrations return early.
  if (pool.start(n, sink) != 0) {
    LogInfo("the http task start failed(task)");
    free_lists();
    return 2022;
  }
  return 0;
}

// Each thread runs the supplied loop with its worker index. keep_running asks the pool whether
// this thread should go on.
int HTTPTask::thread_entry(task_args* args) {
  auto* self = static_cast<HTTPTask*>(args->user);
  if (self->loop_) {
    const std::function<int()> keep_running = [args] { return args->should_run(); };
    self->loop_(args->index, keep_running);
  }
  return 0;
}

// quitting_ is set before the wakes. A worker that reaches idle_wait after its wake still finds
// roused() true and does not sleep through pool.stop().
void HTTPTask::stop() {
  quitting_.store(true);
  {
    std::shared_lock guard(arrays_lock_);
    for (int i = 0; i < count_; ++i) wake_locked(static_cast<size_t>(i));
  }
  pool.stop();
  free_lists();
}

void HTTPTask::free_lists() {
  std::unique_lock guard(arrays_lock_);
  count_ = 0;
  swap_locks.reset();
  swap_lists.reset();
  session_locks.reset();
  session_lists.reset();
  wakes_.reset();
}

void HTTPTask::add_swap_io(RTMPSwapIo* io) {
  if (io == nullptr || (!g_http_config.enable && !g_http_config.ssl)) return;
  std::shared_lock guard(arrays_lock_);
  const int index = io->path_index < 0 ? 0 : io->path_index;
  // A path_index at or beyond the worker count is not listed, so no worker flushes it. For
  // example, path_index 3 with 2 workers is dropped.
  if (index >= count_) return;
  {
    CAutoLock list_guard(swap_locks[static_cast<size_t>(index)]);
    swap_lists[static_cast<size_t>(index)].push_back(io);
  }
  wake_locked(static_cast<size_t>(index));
}

void HTTPTask::remove_swap_io(RTMPSwapIo* io) {
  if (io == nullptr || (!g_http_config.enable && !g_http_config.ssl)) return;
  std::shared_lock guard(arrays_lock_);
  const int index = io->path_index < 0 ? 0 : io->path_index;
  if (index >= count_) return;
  CAutoLock list_guard(swap_locks[static_cast<size_t>(index)]);
  remove_first(swap_lists[static_cast<size_t>(index)], io);
}

void HTTPTask::add_session(HTTPSession* session) {
  if (session == nullptr || !pool.is_running()) return;
  std::shared_lock guard(arrays_lock_);
  if (count_ <= 0) return;
  // A session's worker is its address modulo the worker count. remove_session repeats the same
  // arithmetic, so both calls find the same list only while count_ is unchanged.
  const size_t index = reinterpret_cast<uintptr_t>(session) % static_cast<uintptr_t>(count_);
  {
    CAutoLock list_guard(session_locks[index]);
    session_lists[index].push_back(session);
  }
  wake_locked(index);
}

void HTTPTask::remove_session(HTTPSession* session) {
  if (session == nullptr) return;
  std::shared_lock guard(arrays_lock_);
  if (count_ <= 0) return;
  const size_t index = reinterpret_cast<uintptr_t>(session) % static_cast<uintptr_t>(count_);
  CAutoLock list_guard(session_locks[index]);
  remove_first(session_lists[index], session);
}

int HTTPTask::run_slice(int index) {
  if (index < 0 || index >= count_) return 1;
  const size_t i = static_cast<size_t>(index);
  bool work = false;
  // The flag is cleared before the lists are read. A registration during this pass sets it again,
  // so the following idle_wait does not sleep on work this pass missed.
  wakes_[i].signalled.store(false);

  const uint32_t t0 = Brennick::tick_count();
  bool had_swaps = false;
  {
    CAutoLock guard(swap_locks[i]);
    had_swaps = !swap_lists[i].empty();
    for (RTMPSwapIo* io : swap_lists[i]) {
      // A swap task counts as work only when flush_io() reports more than 0.
      if (io->flush_io() > 0) work = true;
    }
  }
  const uint32_t swap_time = Brennick::tick_count() - t0;
  if (had_swaps && swap_time > kDelayWarningMs) LogInfo("http-manager cache io delay time %u ms", swap_time);

  const uint32_t t1 = Brennick::tick_count();
  bool had_sessions = false;
  {
    CAutoLock guard(session_locks[i]);
    std::deque<HTTPSession*>& list = session_lists[i];
    had_sessions = !list.empty();
    for (auto it = list.begin(); it != list.end();) {
      HTTPSession* session = *it;
      // A nonzero answer keeps the session listed for the next pass. For example, a session
      // waiting for a missing file answers 2019 until 2000 ms have passed.
      if (session->on_task() != 0) {
        ++it;
        continue;
      }
      // Cleared under the list lock, so the session's destructor either
      // finds it queued and waits here, or does not look for it.
      session->queued_on_task.store(false);
      it = list.erase(it);
    }
  }
  // Any listed session makes the pass count as work, even when every session stayed listed.
  if (had_sessions) work = true;
  const uint32_t session_time = Brennick::tick_count() - t1;
  if (had_sessions && session_time > kDelayWarningMs) LogInfo("http-manager m3u8 delay time %u ms", session_time);
  return work ? 1 : 0;
}

void HTTPTask::wake_locked(size_t index) {
  worker_wake& w = wakes_[index];
  {
    // The flag is set under the worker's mutex, so it cannot land between idle_wait's roused()
    // check and its wait. The notify follows the unlock.
    std::lock_guard<std::mutex> guard(w.mutex);
    w.signalled.store(true);
  }
  w.cond.notify_one();
}

void HTTPTask::wake(int index) {
  std::shared_lock guard(arrays_lock_);
  if (index >= 0 && index < count_) wake_locked(static_cast<size_t>(index));
}

uint64_t HTTPTask::idle_sleeps(int index) {
  std::shared_lock guard(arrays_lock_);
  return index >= 0 && index < count_ ? wakes_[static_cast<size_t>(index)].sleeps.load() : 0;
}

// With something listed, the worker sleeps by the back-off and the counter rises by 2. From 0,
// thirty idle passes reach 60 (5 ms sleeps) and sixty reach 120 (20 ms).
uint32_t HTTPTask::idle_wait(int index, uint32_t idle_counter, int32_t timeout_ms) {
  if (index < 0 || index >= count_) return idle_counter;
  const size_t i = static_cast<size_t>(index);
  bool listed;
  {
    CAutoLock guard(swap_locks[i]);
    listed = !swap_lists[i].empty();
  }
  if (!listed) {
    CAutoLock guard(session_locks[i]);
    listed = !session_lists[i].empty();
  }
  if (listed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(http_task_idle_sleep(idle_counter)));
    return idle_counter + 2;
  }
  worker_wake& w = wakes_[i];
  std::unique_lock<std::mutex> lock(w.mutex);
  const auto roused = [&] { return w.signalled.load() || quitting_.load(); };
  // A wake or registration since the last slice began means there is no sleep and no count in
  // sleeps.
  if (roused()) return 0;
  w.sleeps.fetch_add(1);
  // A negative timeout waits without a limit, until a wake or stop.
  if (timeout_ms < 0)
    w.cond.wait(lock, roused);
  else
    w.cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), roused);
  return 0;
}

std::string HTTPTask::dump() {
  std::string out = "the exec_cache thread state is : \r\n";
  std::shared_lock guard(arrays_lock_);
  const uint32_t now = Brennick::tick_count();
  for (int index = 0; index < count_; ++index) {
    const size_t i = static_cast<size_t>(index);
    out += "  ";
    // A worker index past the record paths occurs only when no paths are configured, where the
    // single worker is labelled as the default path.
    out += i < g_http_config.recparallel.size() ? wideToNarrow(g_http_config.recparallel[i]) : "default rec path";
    Brennick::CBaseThread* thread = pool.thread(index);
    const bool blocked = thread != nullptr && now - thread->last_alive() <= kBlockedWindowMs;
    out += blocked ? " is block\r\n" : " is normal\r\n";
    size_t sessions = 0;
    {
      CAutoLock list_guard(session_locks[i]);
      sessions = session_lists[i].size();
    }
    out += "  the m3u8 cache count: " + std::to_string(sessions) + "\r\n";
    size_t swaps = 0;
    {
      CAutoLock list_guard(swap_locks[i]);
      swaps = swap_lists[i].size();
    }
    out += "  the swap io count: " + std::to_string(swaps) + "\r\n";
  }
  return out;
}

uint32_t http_task_idle_sleep(uint32_t idle_counter) {
  // The thresholds are on the counter, not on time. Counters 0–59 give 1 ms, 60–119 give 5 ms, and
  // 120 or more give 20 ms.
  if (idle_counter < 60) return 1;
  if (idle_counter < 120) return 5;
  return 20;
}
