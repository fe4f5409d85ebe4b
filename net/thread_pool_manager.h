// The process-wide pool manager: one scheduler thread, "thread:manager", that
// keeps every registered growable pool staffed (timer 1000, every 10 ms) and
// runs the timed tasks of any component (timer 1003): the log writer every
// second, the RTMP housekeeping every six.
//
// Timed-task rules:
// - Callbacks run on "thread:manager" without any manager lock held. A
//   callback may call add_task and del_task for any key, its own included;
//   removing itself is done by returning 0 (del_task of its own key also
//   works and does not wait).
// - del_task from another thread waits until a callback of that same key
//   that is running at that moment has returned, and never for any other
//   task. So after del_task returns, the callback is not running and will
//   not run again; the caller must therefore not hold a lock that this very
//   callback takes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "net/task_scheduler.h"

namespace Brennick {

class CThreadPool;

}  // namespace Brennick

// One timed task of the pool manager.
struct timer_task {
  int64_t key = 0;            // unique among the timed tasks (owners use addresses)
  int32_t type = 0;           // owner-defined
  void* owner = nullptr;      // owner-defined
  std::function<int()> slot;  // owner-defined; the manager never calls it
  uint16_t period = 1000;     // ms
  uint32_t last_run = 0;      // set by the owner to the tick of registration
  // Called with the manager's copy; 0 removes the task, anything else (by
  // convention 2023) keeps it.
  int (*callback)(timer_task* task) = nullptr;
};

namespace Brennick {

class CThreadPoolManager {
 public:
  enum : int64_t { kUpkeepTimer = 1000, kTimedTaskTimer = 1003 };

  CThreadPoolManager();
  virtual ~CThreadPoolManager();

  // The one process-wide manager.
  static CThreadPoolManager& instance();

  // 0. Starting the process-wide instance also routes the log writer onto
  // the timed tasks (install_log_timer_hooks).
  int start();
  int stop();
  bool is_started() const { return started_.load() != 0; }

  void add_pool(CThreadPool* pool);
  void del_pool(CThreadPool* pool);
  size_t pool_count();

  // False when a task with that key exists.
  bool add_task(const timer_task& task);
  // True when a task with that key was removed, started or not.
  bool del_task(int64_t key);
  size_t task_count();
  bool has_task(int64_t key);

  // Scheduler callback: 1000 upkeep, 1003 timed tasks, others ignored.
  static int dispatch(task_args* args);
  // One upkeep pass over the pools; 2023 when any pool is registered.
  int upkeep();
  // One timed-task pass; 2023 when a callback ran.
  int run_timed_tasks();

  // A pool queued a task no thread was handed, or a task was added: the
  // manager's thread, which may be in a long idle wait, runs its passes now.
  // Cheap to repeat: one wake-up per upkeep at most.
  void poke();
  // Longest idle wait of the manager's thread (ms).
  static constexpr int32_t max_idle_wait_ms = 1000;

  CTaskScheduler& scheduler() { return scheduler_; }

 private:
  // After a pass: with no pool holding work, the thread sleeps until the
  // next timed task is due (at most max_idle_wait_ms) instead of waking
  // every few milliseconds to find nothing; pokes end that wait early.
  void plan_next_wait();

  std::atomic<uint8_t> started_{0};
  std::atomic<bool> pools_busy_{true};
  std::atomic<bool> poked_{false};
  uint32_t next_pool_id_ = 1010;
  CTaskScheduler scheduler_;
  uint32_t task_period_ = 10;
  JMutex pool_lock_;
  std::deque<CThreadPool*> pools_;

  // Guards tasks_ and running_key_; a plain mutex because del_task waits on
  // task_done_ with it.
  std::mutex task_lock_;
  std::condition_variable task_done_;
  std::unordered_map<int64_t, std::shared_ptr<timer_task>> tasks_;
  bool callback_running_ = false;
  int64_t running_key_ = 0;
  std::thread::id pass_thread_;
};

// Routes the log object's periodic writer onto the process-wide manager's
// timed tasks (add -> add_task, remove -> del_task). Called by start() of the
// process-wide manager; calling it again is harmless.
void install_log_timer_hooks();

}  // namespace Brennick
