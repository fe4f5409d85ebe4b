// Scheduler thread and periodic timers.
#include "net/task_scheduler.h"

#include <numeric>
#include <system_error>

#include "foundation/clock.h"
#include "foundation/log.h"

namespace Brennick {

// ---------------------------------------------------------------- CTaskThread

CTaskScheduler::CTaskThread::~CTaskThread() {
  // On its own thread a join would deadlock, so the thread is detached instead of stopped.
  if (handle_.joinable() && handle_.get_id() == std::this_thread::get_id()) {
    handle_.detach();
    return;
  }
  if (handle_.joinable()) stop();
}

void CTaskScheduler::CTaskThread::set_sink(const task_sink& sink) {
  sink_.user = sink.user;
  sink_.run = sink.run;
  args_.user = sink.user;
  args_.keep_running = [this] { return keep_running(); };
}

int CTaskScheduler::CTaskThread::keep_running() {
  // Every poll stamps the time, so last_alive() shows when a callback last checked in.
  last_alive_ = tick_count();
  return stop_.load() ? 0 : 1;
}

int CTaskScheduler::CTaskThread::Start() {
  if (is_running()) return 0;
  close_handle();
  // Cleared before the launch: left set by an earlier stop, it would make the new thread leave its
  // loop after the first wait.
  stop_ = 0;
  const int result = launch_thread(
      handle_, [this] { thread_main(this); }, [this] { return is_running(); }, "CTaskThread", "CTaskThread");
  if (result == -2) stop();
  return result;
}

void CTaskScheduler::CTaskThread::thread_main(CTaskThread* self) {
  self->running_ = 1;
  self->thread_id_ = current_thread_id();
  name_thread_for_debugger(self->thread_id_, self->name_.c_str());
  for (;;) {
    // exchange consumes the one-shot wait, so it covers one wait only: with next wait 50 and
    // period 10, the thread waits up to 50 ms, then 10.
    const int32_t once = self->next_wait_.exchange(0);
    self->event_.wait_for(once > 0 ? once : self->wait_period_.load());
    // Reset so that a set() which ended this wait does not end the next one too.
    self->event_.reset();
    if (self->stop_.load()) break;
    if (self->run() != 0 || self->stop_.load()) break;
  }
  self->event_.set();
  self->running_ = 0;
}

int CTaskScheduler::CTaskThread::run() {
  if (!sink_.run) return -1;
  return sink_.run(&args_);
}

int CTaskScheduler::CTaskThread::stop() {
  if (on_own_thread()) {
    LogError("CTaskThread::stop - can not stop self!");
    return 0;
  }
  stop_ = 1;
  // Ends a wait with a long period at once.
  event_.set();
  close_handle();
  event_.reset();
  return 0;
}

// ---------------------------------------------------------------- CTaskScheduler

CTaskScheduler::CTaskScheduler() { lock_.Init(); }

CTaskScheduler::~CTaskScheduler() {
  if (thread_.has_handle()) stop();
}

void CTaskScheduler::set_sink(const task_sink& sink) {
  sink_.user = sink.user;
  sink_.run = sink.run;
}

bool CTaskScheduler::set_timer(int64_t id, int32_t period_ms) {
  if (period_ms < 1) {
    LogInfo("CTaskScheduler::set_timer - invalid param. ( id: %d, timeout: %d )", static_cast<int>(id), period_ms);
    return false;
  }
  bool changed = false;
  {
    AutoLock hold(&lock_);
    auto found = timers_.find(id);
    if (found != timers_.end()) {
      // An existing id keeps its last_run, so the new period counts from its previous firing.
      found->second.refs += 1;
      found->second.period = period_ms;
    } else {
      timers_[id] = timer{id, period_ms, 1, tick_count()};
    }
    const uint32_t period = static_cast<uint32_t>(period_ms);
    uint32_t wake = wake_period_;
    if (wake == 0) {
      wake = period;
    } else if (wake > period) {
      // The largest period that lands on every timer's multiples.
      wake = (wake % period == 0) ? period : std::gcd(period, wake % period);
    }
    if (wake != wake_period_) {
      wake_period_ = wake;
      thread_.set_wait_period(static_cast<int32_t>(wake));
      changed = true;
    }
  }
  // Set outside the lock, the event ends the current wait so the next one uses the new period.
  if (changed && !stopping_.load()) thread_.event().set();
  return true;
}

void CTaskScheduler::kill_timer(int64_t id) {
  AutoLock hold(&lock_);
  auto found = timers_.find(id);
  // Refs stop at 0; the entry stays in the map, and can still be reported by the next tick, until
  // purge removes it.
  if (found != timers_.end() && found->second.refs > 0) found->second.refs -= 1;
}

bool CTaskScheduler::start() {
  stopping_ = 0;
  {
    AutoLock hold(&lock_);
    wake_period_ = 10;
  }
  task_sink sink;
  sink.user = this;
  sink.run = &CTaskScheduler::tick;
  thread_.set_sink(sink);
  thread_.set_name(name_);
  thread_.set_wait_period(10);
  return thread_.Start() == 0;
}

bool CTaskScheduler::stop() {
  // Set first: a tick in progress stops collecting and answers -1, which ends the thread's loop,
  // and set_timer no longer wakes the thread.
  stopping_ = 1;
  {
    AutoLock hold(&lock_);
    timers_.clear();
  }
  thread_.stop();
  return true;
}

int CTaskScheduler::tick(task_args* args) {
  auto* self = static_cast<CTaskScheduler*>(args ? args->user : nullptr);
  return self ? self->run_tick() : -1;
}

int CTaskScheduler::run_tick() {
  const uint32_t now = tick_count();
  thread_.set_last_run(now);
  int result = 0;
  std::vector<int64_t> due;
  {
    AutoLock hold(&lock_);
    if (stopping_.load()) result = -1;
    for (auto& [id, entry] : timers_) {
      if (stopping_.load()) {
        result = -1;
        break;
      }
      // Unsigned subtraction stays right across counter wrap: last_run 0xFFFFFFF0 and now 0x10
      // give 32.
      if (static_cast<uint32_t>(now - entry.last_run) >= static_cast<uint32_t>(entry.period)) {
        entry.last_run = now;
        due.push_back(id);
      }
    }
  }
  // Callbacks run without the lock, so they may set or kill timers.
  for (int64_t id : due) {
    if (!sink_.run) break;
    task_args args;
    args.key = id;
    args.user = sink_.user;
    // Callbacks get the thread's predicate, so a long callback can poll it and leave once stop is
    // called.
    args.keep_running = thread_.args().keep_running;
    sink_.run(&args);
  }
  // Purge runs after the callbacks, so references they dropped take effect in this tick.
  purge();
  return result;
}

void CTaskScheduler::purge() {
  AutoLock hold(&lock_);
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second.refs == 0)
      it = timers_.erase(it);
    else
      ++it;
  }
  if (timers_.empty()) {
    // With no timers left the thread wakes every 5 ms; set_timer never raises a nonzero wake
    // period, so later timers keep that pace or finer.
    wake_period_ = 5;
    thread_.set_wait_period(5);
  }
}

uint32_t CTaskScheduler::wake_period() {
  AutoLock hold(&lock_);
  return wake_period_;
}

void CTaskScheduler::set_wake_period(uint32_t ms) {
  AutoLock hold(&lock_);
  wake_period_ = ms;
  // The new period applies from the thread's next wait; the current wait is not ended.
  thread_.set_wait_period(static_cast<int32_t>(ms));
}

size_t CTaskScheduler::timer_count() {
  AutoLock hold(&lock_);
  return timers_.size();
}

bool CTaskScheduler::has_timer(int64_t id) {
  AutoLock hold(&lock_);
  return timers_.count(id) != 0;
}

}  // namespace Brennick
