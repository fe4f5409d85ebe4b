// The "swap:out" thread pool.
#include "rtmp/swap_out_pool.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "foundation/log.h"
#include "rtmp/swap_task.h"

SwapOutPool::~SwapOutPool() { shutdown(); }

bool SwapOutPool::start(int count) {
  if (running()) return true;
  if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
  if (count <= 0) count = 1;
  workers_.reset(new (std::nothrow) worker[static_cast<size_t>(count)]);
  if (!workers_) {
    LogError("the swap out init failed(no memory)");
    return false;
  }
  for (int i = 0; i < count; ++i) workers_[static_cast<size_t>(i)].list_lock.Init();
  count_ = count;
  shutdown_.store(0);
  threads_.set_name("swap:out");
  Brennick::task_sink sink;
  sink.user = this;
  sink.run = &SwapOutPool::loop_entry;
  if (threads_.start(count, sink) != 0) {
    LogError("the swap out init failed(thread)");
    count_ = 0;
    workers_.reset();
    return false;
  }
  running_.store(1);
  return true;
}

bool SwapOutPool::shutdown() {
  if (!workers_) return true;
  {
    std::lock_guard<std::mutex> placement(placement_lock_);
    running_.store(0);
    shutdown_.store(1);
  }
  for (int i = 0; i < count_; ++i) wake(i);
  threads_.stop();
  // No remove() starts while this is held; those already waiting out a
  // pass end first.
  std::lock_guard<std::mutex> placement(placement_lock_);
  while (removers_.load() != 0) std::this_thread::yield();
  // Tasks still listed are told they are no longer placed.
  for (int i = 0; i < count_; ++i) {
    // The threads are gone and the removers done: no pass holds the list.
    worker& w = workers_[static_cast<size_t>(i)];
    std::lock_guard<std::mutex> pending(w.pending_lock);
    w.tasks.insert(w.tasks.end(), w.pending.begin(), w.pending.end());
    w.pending.clear();
    for (SwapOutTask* task : w.tasks) {
      task->pool_.store(nullptr);
      task->thread_index_.store(-1);
    }
    w.tasks.clear();
    w.size.store(0);
  }
  workers_.reset();
  count_ = 0;
  return true;
}

bool SwapOutPool::add(SwapOutTask* task) {
  if (!task) return false;
  std::lock_guard<std::mutex> placement(placement_lock_);
  if (!running()) return false;
  if (task->pool_.load() == this) return true;  // already placed: keep its thread
  int best = 0;
  for (int i = 1; i < count_; ++i) {
    if (workers_[static_cast<size_t>(i)].size.load() < workers_[static_cast<size_t>(best)].size.load()) best = i;
  }
  worker& w = workers_[static_cast<size_t>(best)];
  {
    std::lock_guard<std::mutex> guard(w.pending_lock);
    w.pending.push_back(task);
    w.size.fetch_add(1);
    task->thread_index_.store(best);
    task->pool_.store(this, std::memory_order_release);
  }
  wake(best);  // it may hold messages pushed before it was placed
  return true;
}

bool SwapOutPool::remove(SwapOutTask* task) {
  if (!task) return false;
  std::unique_lock<std::mutex> placement(placement_lock_);
  if (task->pool_.load() != this || !workers_) return true;
  const int index = task->thread_index_.load();
  if (index < 0 || index >= count_) return true;
  worker& w = workers_[static_cast<size_t>(index)];
  {
    std::lock_guard<std::mutex> guard(w.pending_lock);
    auto it = std::find(w.pending.begin(), w.pending.end(), task);
    if (it != w.pending.end()) {  // never run yet
      w.pending.erase(it);
      w.size.fetch_sub(1);
      task->pool_.store(nullptr);
      task->thread_index_.store(-1);
      return true;
    }
  }
  // The pass this waits out may need a lock that a caller of add() holds,
  // so placing others must not wait behind it; shutdown waits for us.
  removers_.fetch_add(1);
  placement.unlock();
  {
    CAutoLock guard(w.list_lock);  // waits out a pass running on the task
    auto it = std::find(w.tasks.begin(), w.tasks.end(), task);
    if (it != w.tasks.end()) {
      w.tasks.erase(it);
      w.size.fetch_sub(1);
    }
    task->pool_.store(nullptr);
    task->thread_index_.store(-1);
  }
  removers_.fetch_sub(1);
  return true;
}

int SwapOutPool::thread_of(const SwapOutTask* task) {
  if (!task || task->pool_.load() != this) return -1;
  return task->thread_index_.load();
}

size_t SwapOutPool::task_count(int index) {
  if (!workers_ || index < 0 || index >= count_) return 0;
  return workers_[static_cast<size_t>(index)].size.load();
}

void SwapOutPool::wake(int index) {
  if (!workers_ || index < 0 || index >= count_) return;
  worker& w = workers_[static_cast<size_t>(index)];
  // Only the first push after the thread last looked needs the notify; the
  // rest find the flag already set.
  if (w.signalled.exchange(true)) return;
  { std::lock_guard<std::mutex> guard(w.wake_mutex); }
  w.wake_cond.notify_one();
}

uint64_t SwapOutPool::push_wakeups(int index) {
  if (!workers_ || index < 0 || index >= count_) return 0;
  return workers_[static_cast<size_t>(index)].push_wakeups.load();
}

uint64_t SwapOutPool::passes(int index) {
  if (!workers_ || index < 0 || index >= count_) return 0;
  return workers_[static_cast<size_t>(index)].passes.load();
}

int SwapOutPool::loop_entry(task_args* args) {
  auto* pool = static_cast<SwapOutPool*>(args ? args->user : nullptr);
  if (pool) pool->swap_out_loop(args->index, args);
  return 0;
}

void SwapOutPool::swap_out_loop(int index, task_args* args) {
  if (!workers_ || index < 0 || index >= count_) return;
  worker& w = workers_[static_cast<size_t>(index)];
  while (!shutdown_.load() && args->should_run()) {
    // Cleared before the pass: a push during the pass sets it again, and the
    // wait below then returns at once instead of missing it.
    w.signalled.store(false);
    int worked = 0;
    {
      CAutoLock guard(w.list_lock);
      {
        std::lock_guard<std::mutex> pending(w.pending_lock);
        w.tasks.insert(w.tasks.end(), w.pending.begin(), w.pending.end());
        w.pending.clear();
      }
      for (SwapOutTask* task : w.tasks) {
        if (task->run()) ++worked;
      }
    }
    w.passes.fetch_add(1, std::memory_order_relaxed);
    if (worked) continue;
    // Every push and every placement wakes the thread, so an idle one sleeps
    // until then: a periodic look would find nothing and costs a wake-up.
    std::unique_lock<std::mutex> lock(w.wake_mutex);
    w.wake_cond.wait(lock, [&] { return w.signalled.load() || shutdown_.load() || !args->should_run(); });
    if (w.signalled.load()) w.push_wakeups.fetch_add(1, std::memory_order_relaxed);
  }
}
