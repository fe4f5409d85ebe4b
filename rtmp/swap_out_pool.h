// The "swap:out" pool: one thread per processor, each with its own list of
// swap tasks that it drains in passes. A task stays on the thread it was
// placed on for its whole registration; a task that allows caller runs may
// also be drained by its producer's thread, one pass at a time (the task's
// pass claim), so one stream's messages are always consumed in order.
//
// Placement picks the thread with the fewest tasks (the lowest index on a
// tie), so applications spread over every thread whatever their addresses.
// An idle thread sleeps until a push to one of its tasks (or a placement)
// wakes it.
//
// Lock order: placement lock, then a thread's list lock, then a task's lock.
// The list lock is held while the thread runs its tasks, so remove() returns
// only after a pass running on the task has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/jmutex.h"
#include "net/task_pool_fixed.h"

class SwapOutTask;

class SwapOutPool {
 public:
  SwapOutPool() = default;
  SwapOutPool(const SwapOutPool&) = delete;
  SwapOutPool& operator=(const SwapOutPool&) = delete;
  virtual ~SwapOutPool();

  // Starts count threads (0: one per processor). False, logged, when the
  // lists or the threads cannot be had; the pool then stays not running.
  bool start(int count = 0);
  // Stops the threads after their current pass. Tasks still listed are
  // forgotten (the pool never owns them).
  bool shutdown();

  // False before start. Adding a task that is already placed does nothing
  // and answers true.
  bool add(SwapOutTask* task);
  // Takes the task off its thread, waiting out a pass running on it.
  bool remove(SwapOutTask* task);

  bool running() const { return running_.load() != 0; }
  int thread_count() const { return count_; }
  // The thread a task is placed on, -1 when it is not placed here.
  int thread_of(const SwapOutTask* task);
  size_t task_count(int index);

  // Wakes the thread of a task (producers call it after a push).
  void wake(int index);

  // Counters for tests and status: wake-ups caused by a push, and passes.
  uint64_t push_wakeups(int index);
  uint64_t passes(int index);

 private:
  struct worker {
    JMutex list_lock;  // held for a whole pass
    std::deque<SwapOutTask*> tasks;
    // New tasks wait here until the next pass takes them, so placing one
    // never waits for a pass: a caller may hold a lock the pass needs.
    std::mutex pending_lock;
    std::vector<SwapOutTask*> pending;
    std::atomic<uint32_t> size{0};
    std::mutex wake_mutex;
    std::condition_variable wake_cond;
    std::atomic<bool> signalled{false};
    std::atomic<uint64_t> push_wakeups{0};
    std::atomic<uint64_t> passes{0};
  };

  static int loop_entry(task_args* args);
  void swap_out_loop(int index, task_args* args);

  std::mutex placement_lock_;
  std::atomic<int> removers_{0};  // remove() calls waiting out a pass
  std::unique_ptr<worker[]> workers_;
  int count_ = 0;
  std::atomic<uint8_t> running_{0};
  std::atomic<uint8_t> shutdown_{0};
  Brennick::CTaskThreadPool threads_;
};
