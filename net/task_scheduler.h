// Periodic timers on one thread of their own. Every due timer is reported to
// the scheduler's one sink callback with the timer id as task_args::key; the
// thread wakes at the greatest period that divides the timers' periods.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/thread.h"

namespace Brennick {

class CTaskScheduler {
 public:
  // The thread a scheduler runs on: waits on its event with the wait period as
  // time-out and calls its sink after every wake-up.
  class CTaskThread : public CMetaThread {
   public:
    CTaskThread() = default;
    // Stops a thread still running rather than leave it on a freed object.
    ~CTaskThread() override;

    // 0 started (or already running), -1 not created, -2 never came up.
    int Start();
    // Always 0; refuses (and logs) when called on the thread itself.
    int stop();
    virtual int run();
    int keep_running();

    void set_sink(const task_sink& sink);
    // Wait period in ms; 0 or below waits without time-out. Read only by the
    // thread itself, written by the owner and by callbacks on the thread.
    void set_wait_period(int32_t ms) { wait_period_ = ms; }
    int32_t wait_period() const { return wait_period_.load(); }
    // The next wait only: ms instead of the wait period, for an owner that
    // knows nothing is due sooner. A set() of the event still ends it.
    void set_next_wait(int32_t ms) { next_wait_ = ms; }
    uint32_t last_alive() const { return last_alive_.load(); }
    void set_last_run(uint32_t tick) { last_run_ = tick; }
    uint32_t last_run() const { return last_run_.load(); }
    task_args& args() { return args_; }

   private:
    static void thread_main(CTaskThread* self);

    std::atomic<int32_t> wait_period_{0};
    std::atomic<int32_t> next_wait_{0};
    std::atomic<uint32_t> last_alive_{0};
    task_sink sink_;
    std::atomic<uint32_t> last_run_{0};
    task_args args_;
  };

  CTaskScheduler();
  virtual ~CTaskScheduler();

  void set_sink(const task_sink& sink);
  void set_name(const std::string& name) { name_ = name; }
  const std::string& name() const { return name_; }

  // Adds a timer or, for an existing id, takes one more reference and the new
  // period. False for a period below 1.
  bool set_timer(int64_t id, int32_t period_ms);
  // Drops one reference; the timer goes at the next purge once none is left.
  void kill_timer(int64_t id);
  bool start();
  bool stop();

  // One wake-up: reports every due timer to the sink. -1 once stopping.
  static int tick(task_args* args);
  int run_tick();

  uint32_t wake_period();
  // For callbacks on the scheduler thread (the pool manager's timed-task pass).
  void set_wake_period(uint32_t ms);
  size_t timer_count();
  bool has_timer(int64_t id);
  CTaskThread& thread() { return thread_; }
  bool is_stopping() const { return stopping_.load() != 0; }

 private:
  struct timer {
    int64_t id = 0;
    int32_t period = 1;
    uint32_t refs = 0;
    uint32_t last_run = 0;
  };
  void purge();

  task_sink sink_;
  CTaskThread thread_;
  JMutex lock_;
  std::unordered_map<int64_t, timer> timers_;
  std::vector<int64_t> due_;
  std::string name_;
  uint32_t wake_period_ = 10;
  std::atomic<uint8_t> stopping_{0};
};

}  // namespace Brennick
