// The pool manager: pool upkeep and timed tasks on "thread:manager".
#include "net/thread_pool_manager.h"

#include <algorithm>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "net/task_pool.h"

namespace Brennick {

CThreadPoolManager::CThreadPoolManager() {
  pool_lock_.Init();
  scheduler_.set_name("thread:manager");
}

CThreadPoolManager::~CThreadPoolManager() {
  // Quietly: at process exit the log object may already be gone.
  if (started_.load()) {
    scheduler_.stop();
    started_ = 0;
  }
  std::lock_guard<std::mutex> hold(task_lock_);
  tasks_.clear();
}

CThreadPoolManager& CThreadPoolManager::instance() {
  static CThreadPoolManager manager;
  return manager;
}

int CThreadPoolManager::start() {
  if (started_.load()) return 0;
  scheduler_.set_name("thread:manager");
  task_sink sink;
  sink.user = this;
  sink.run = &CThreadPoolManager::dispatch;
  scheduler_.set_sink(sink);
  scheduler_.set_timer(kUpkeepTimer, 10);
  scheduler_.set_timer(kTimedTaskTimer, static_cast<int32_t>(task_period_));
  scheduler_.start();
  started_ = 1;
  if (this == &instance()) install_log_timer_hooks();
  return 0;
}

int CThreadPoolManager::stop() {
  scheduler_.kill_timer(kTimedTaskTimer);
  scheduler_.stop();
  started_ = 0;
  {
    AutoLock hold(&pool_lock_);
    if (!pools_.empty()) {
      LogInfo("thread-manager queue pool size: %d", static_cast<int>(pools_.size()));
      pools_.clear();
    }
  }
  std::unordered_map<int64_t, std::shared_ptr<timer_task>> dropped;
  {
    std::lock_guard<std::mutex> hold(task_lock_);
    if (!tasks_.empty()) {
      LogInfo("thread-manager task pool size: %d", static_cast<int>(tasks_.size()));
      dropped.swap(tasks_);
    }
  }
  // The records (and their owner-defined slots) go without the lock held.
  dropped.clear();
  return 0;
}

void CThreadPoolManager::add_pool(CThreadPool* pool) {
  if (!pool) return;
  AutoLock hold(&pool_lock_);
  if (std::find(pools_.begin(), pools_.end(), pool) != pools_.end()) return;
  pool->set_pool_id(next_pool_id_++);
  pools_.push_back(pool);
}

void CThreadPoolManager::del_pool(CThreadPool* pool) {
  AutoLock hold(&pool_lock_);
  auto found = std::find(pools_.begin(), pools_.end(), pool);
  if (found != pools_.end()) pools_.erase(found);
}

size_t CThreadPoolManager::pool_count() {
  AutoLock hold(&pool_lock_);
  return pools_.size();
}

bool CThreadPoolManager::add_task(const timer_task& task) {
  // A record without a callback would be called all the same; refuse it.
  if (!task.callback) return false;
  {
    std::lock_guard<std::mutex> hold(task_lock_);
    if (tasks_.count(task.key)) return false;
    tasks_.emplace(task.key, std::make_shared<timer_task>(task));
  }
  // Its due time may come before the end of an idle wait.
  if (started_.load()) poke();
  return true;
}

bool CThreadPoolManager::del_task(int64_t key) {
  // Removes whether or not the manager runs: a task removed before the start
  // must not run once it starts.
  std::shared_ptr<timer_task> removed;
  std::unique_lock<std::mutex> hold(task_lock_);
  auto found = tasks_.find(key);
  if (found == tasks_.end()) return false;
  removed = std::move(found->second);
  tasks_.erase(found);
  // Wait only for this key's own callback, and never on the pass's thread
  // (a callback removing itself or being removed by another callback).
  if (std::this_thread::get_id() != pass_thread_) {
    task_done_.wait(hold, [&] { return !(callback_running_ && running_key_ == key); });
  }
  hold.unlock();
  return true;
}

size_t CThreadPoolManager::task_count() {
  std::lock_guard<std::mutex> hold(task_lock_);
  return tasks_.size();
}

bool CThreadPoolManager::has_task(int64_t key) {
  std::lock_guard<std::mutex> hold(task_lock_);
  return tasks_.count(key) != 0;
}

int CThreadPoolManager::dispatch(task_args* args) {
  auto* self = static_cast<CThreadPoolManager*>(args ? args->user : nullptr);
  if (!self) return 0;
  if (args->key == kUpkeepTimer)
    self->upkeep();
  else if (args->key == kTimedTaskTimer)
    self->run_timed_tasks();
  else
    return 0;
  self->plan_next_wait();
  return 0;
}

void CThreadPoolManager::poke() {
  if (poked_.exchange(true)) return;
  scheduler_.thread().event().set();
}

void CThreadPoolManager::plan_next_wait() {
  if (pools_busy_.load()) return;
  int64_t wait = max_idle_wait_ms;
  {
    std::lock_guard<std::mutex> hold(task_lock_);
    const uint32_t now = tick_count();
    for (auto& [key, task] : tasks_) {
      const int64_t left = int64_t(task->period) - int64_t(static_cast<uint32_t>(now - task->last_run));
      wait = std::min(wait, left);
    }
  }
  // A task due within the normal cadence keeps it.
  if (wait > static_cast<int64_t>(task_period_)) scheduler_.thread().set_next_wait(static_cast<int32_t>(wait));
}

int CThreadPoolManager::upkeep() {
  // Cleared first: a poke during this pass wakes the thread again.
  poked_.store(false);
  bool busy = false;
  AutoLock hold(&pool_lock_);
  for (CThreadPool* pool : pools_) {
    if (!pool->is_stopping()) {
      if (pool->pending() <= 0) {
        pool->retire_idle();
      } else {
        busy = true;
        if (CThreadPool::CThread* thread = pool->get_idle_thread(true)) thread->event().set();
      }
    }
    if (pool->block_monitor() == 1) pool->check_blocked();
  }
  pools_busy_.store(busy);
  return pools_.empty() ? 0 : 2023;
}

int CThreadPoolManager::run_timed_tasks() {
  std::vector<std::shared_ptr<timer_task>> due;
  {
    std::lock_guard<std::mutex> hold(task_lock_);
    pass_thread_ = std::this_thread::get_id();
    const uint32_t now = tick_count();
    for (auto& [key, task] : tasks_) {
      if (static_cast<uint32_t>(now - task->last_run) >= task->period) due.push_back(task);
    }
  }
  bool ran = false;
  // Callbacks run without the task lock, so they may add or remove tasks, and
  // del_task elsewhere waits only for the callback it removes.
  for (auto& task : due) {
    {
      std::lock_guard<std::mutex> hold(task_lock_);
      auto found = tasks_.find(task->key);
      if (found == tasks_.end() || found->second != task) continue;
      task->last_run = tick_count();
      callback_running_ = true;
      running_key_ = task->key;
    }
    int result = task->callback(task.get());
    ran = true;
    {
      std::lock_guard<std::mutex> hold(task_lock_);
      callback_running_ = false;
      if (result == 0) {
        auto found = tasks_.find(task->key);
        if (found != tasks_.end() && found->second == task) tasks_.erase(found);
      }
    }
    task_done_.notify_all();
  }
  bool remaining = false;
  {
    std::lock_guard<std::mutex> hold(task_lock_);
    remaining = !tasks_.empty();
    pass_thread_ = std::thread::id();
  }
  scheduler_.set_wake_period(remaining ? 3 : 10);
  return ran ? 2023 : 0;
}

// ---------------------------------------------------------------- log writer

namespace {

void log_timer_add(uint64_t key, uint32_t period_ms, int (*callback)(void* user), void* user) {
  if (!callback) return;
  timer_task task;
  task.key = static_cast<int64_t>(key);
  task.owner = user;
  task.slot = [callback, user] { return callback(user); };
  task.period = static_cast<uint16_t>(std::clamp<uint32_t>(period_ms, 1, 65535));
  task.last_run = tick_count();
  task.callback = [](timer_task* record) { return record->slot ? record->slot() : 0; };
  CThreadPoolManager::instance().add_task(task);
}

void log_timer_remove(uint64_t key) { CThreadPoolManager::instance().del_task(static_cast<int64_t>(key)); }

}  // namespace

void install_log_timer_hooks() {
  log_timer_hooks hooks;
  hooks.add = &log_timer_add;
  hooks.remove = &log_timer_remove;
  CLogFile::set_timer_hooks(hooks);
}

}  // namespace Brennick
