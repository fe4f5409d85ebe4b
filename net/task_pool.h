// Growable task pools. CThreadPool keeps pool threads on an idle stack, grows
// up to a maximum when the pool manager's upkeep finds pending work and
// retires threads idle for a minute; subclasses decide how tasks are queued
// and picked. CNThreadPool is the per-processor FIFO pool.
//
// Lock order: manager pool lock, then a pool's all-threads lock or idle lock
// (never both except that new_thread starts a thread under the all-threads
// lock), then a queue lock. Callbacks run with no pool lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/thread.h"

namespace Brennick {

class CThreadPoolManager;

class CThreadPool {
 public:
  class CThread : public CMetaThread {
   public:
    explicit CThread(CThreadPool* pool);
    // Hands a task still waiting in the handed-task field to the pool's
    // discard, and stops the thread if it still runs.
    ~CThread() override;

    // 0 started (or already running), -1 not created, -2 never came up.
    int Start();
    int stop();

    std::atomic<uint32_t> task_start{0};   // tick when the current task began
    std::vector<std::wstring> scratch;     // handed to keyed-pool run callbacks
    std::atomic<uint8_t> idle{0};          // 1 while waiting on the event
    std::atomic<uint32_t> idle_since{0};   // tick of the last return to idle
    std::atomic<void*> handed{nullptr};    // task given directly by put_task
    CThreadPool* const pool;

   private:
    static void thread_main(CThread* self);
  };

  CThreadPool();
  // Subclasses stop the pool in their own destructors: stop reaches their
  // clear and discard.
  virtual ~CThreadPool();

  virtual std::string status();
  virtual void clear() = 0;
  virtual std::string queue_status() = 0;
  virtual int pending() = 0;
  virtual bool run_next(CThread* thread) = 0;
  virtual int discard(int64_t key, void* task) = 0;

  // 0, or -1 when the maximum (the preset one for 0) is 0 or below.
  int start(int max_threads = 0);
  int stop();

  // Upkeep operations, called by the pool manager.
  CThread* get_idle_thread(bool create);
  void retire_idle();
  // Logs and answers the number of threads in one task for 3 s or more.
  int check_blocked();

  // Wakes one idle thread when no thread is fetching; never creates one.
  void wake_one();
  // 1 while the pool is not stopping (the pools' keep-running predicate).
  int keep_running() const { return stopping_.load() ? 0 : 1; }

  void set_name(const std::string& name) { name_ = name; }
  const std::string& name() const { return name_; }
  // The manager this pool registers with; the process-wide one by default.
  void set_manager(CThreadPoolManager* manager) { manager_ = manager; }
  bool is_running() const { return running_.load() != 0; }
  bool is_stopping() const { return stopping_.load() != 0; }
  int block_monitor() const { return block_monitor_; }
  uint32_t pool_id() const { return pool_id_.load(); }
  void set_pool_id(uint32_t id) { pool_id_ = id; }
  int max_threads() const { return max_threads_; }
  uint32_t peak() const { return peak_.load(); }
  size_t thread_count();
  size_t idle_count();
  int fetching();

  void set_min_idle(uint32_t count) { min_idle_ = count; }
  void set_idle_timeout(uint32_t ms) { idle_timeout_ = ms; }
  void set_queue_limit(uint32_t limit) { queue_limit_ = limit; }

 protected:
  CThread* new_thread();
  void remove_thread(CThread* thread, bool listed);
  void stop_threads();
  void prestart();
  // Pops an idle thread and gives it the task, all under the idle lock so
  // that a concurrent stop cannot delete the thread in between. False when
  // no thread is idle.
  bool hand_to_idle(void* task);

  friend class CThread;
  void fetch_enter();
  void fetch_leave();
  void push_idle(CThread* thread);

  int block_monitor_ = 0;
  std::string name_;
  std::atomic<uint8_t> running_{0};
  std::atomic<uint8_t> stopping_{1};
  std::atomic<uint32_t> pool_id_{0};
  int max_threads_;
  uint32_t prestart_count_ = 1;
  uint32_t min_idle_ = 1;
  uint32_t idle_timeout_ = 60000;
  uint32_t retry_age_ = 360;
  uint32_t queue_limit_ = 64;
  uint32_t filter_threshold_ = 512;
  std::atomic<uint32_t> peak_{0};
  uint32_t msg_count_ = 0;
  uint64_t max_time_ = 20;
  uint64_t avg_time_ = 0;
  int fetching_ = 0;
  JMutex idle_lock_;
  JMutex all_lock_;
  std::deque<CThread*> idle_;
  std::deque<CThread*> all_;
  std::vector<CThread*> retire_;
  CThreadPoolManager* manager_;
};

// Callbacks of a CNThreadPool, filled by the owner before the start.
class utask_sink {
 public:
  virtual ~utask_sink() = default;
  void* user = nullptr;
  int (*run)(task_args* args) = nullptr;
  int (*discard)(task_args* args) = nullptr;
};

// One FIFO queue of a CNThreadPool; holds task pointers only.
class CTaskQueueN {
 public:
  CTaskQueueN() { lock.Init(); }
  virtual ~CTaskQueueN() = default;
  uint32_t total = 0;
  JMutex lock;
  std::deque<void*> tasks;
};

// FIFO pool over one queue per processor. A task is any pointer whose first
// 32-bit field selects its queue; tasks of one queue may run concurrently.
class CNThreadPool : public CThreadPool {
 public:
  // queue_count 0: one queue per processor.
  explicit CNThreadPool(uint32_t queue_count = 0);
  ~CNThreadPool() override;

  void set_sink(const utask_sink& sink);
  // 0 queued or handed to a thread, -1 null task or pool not running (the
  // caller keeps the task).
  int put_task(void* task);

  void clear() override;
  std::string queue_status() override;
  int pending() override;
  bool run_next(CThread* thread) override;
  int discard(int64_t key, void* task) override;

  uint32_t queue_count() const { return queue_count_; }
  // Queue chosen by a task's first word.
  uint32_t queue_of(const void* task) const;

 private:
  void* take_task();
  void run_task(void* task);

  utask_sink sink_;
  uint32_t queue_count_;
  std::vector<std::unique_ptr<CTaskQueueN>> queues_;
};

}  // namespace Brennick
