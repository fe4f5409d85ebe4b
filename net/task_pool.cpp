// Growable pool base, its pool thread, and the per-processor FIFO pool.
#include "net/task_pool.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "net/thread_pool_manager.h"

namespace Brennick {

namespace {

// Falls back to 1 when the platform reports 0 processors, so the default maximum thread count and
// the default queue count are never zero.
int processor_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

// ---------------------------------------------------------------- CThread

CThreadPool::CThread::CThread(CThreadPool* owner) : pool(owner) {}

// When the object is deleted on its own thread, the handle is detached rather than stopped,
// because stop() on its own thread only sets the flag.
CThreadPool::CThread::~CThread() {
  if (handle_.joinable()) {
    if (handle_.get_id() == std::this_thread::get_id())
      handle_.detach();
    else
      stop();
  }
  // A task put into the handed field but never picked up goes back to the owner through discard,
  // so deleting a thread never loses it.
  if (void* task = handed.exchange(nullptr)) pool->discard(0, task);
}

// Clearing stop_ lets thread_main's loop run again after an earlier stop. Setting idle_since at
// launch means retire_idle measures idleness from creation, not from tick 0.
int CThreadPool::CThread::Start() {
  if (is_running()) return 0;
  close_handle();
  stop_ = 0;
  idle_since = tick_count();
  const int result = launch_thread(
      handle_, [this] { thread_main(this); }, [this] { return is_running(); }, "Thread", "CThread");
  // -2 means the thread never came up; stop() sets the flag and the event, so a thread that starts
  // late exits at once.
  if (result == -2) stop();
  return result;
}

// The flag is set before the event so that the woken thread sees it at its next loop check. On its
// own thread there is nothing to wake or close, so the loop ends by itself.
int CThreadPool::CThread::stop() {
  stop_ = 1;
  if (on_own_thread()) return 0;
  event_.set();
  close_handle();
  return 0;
}

// Each thread begins in an idle wait. It first wakes from hand_to_idle, wake_one or stop; prestart
// has already listed it as idle.
void CThreadPool::CThread::thread_main(CThread* self) {
  CThreadPool* pool = self->pool;
  self->running_ = 1;
  self->thread_id_ = current_thread_id();
  // Growable-pool threads carry no name of their own, but the platform would
  // otherwise show the creator's ("thread:manager"); show the pool's.
  name_thread_for_debugger(self->thread_id_, pool->name().c_str());
  self->idle = 1;
  self->event_.wait();
  self->event_.reset();
  // Each wake-up drains work through run_next until nothing is left, then the thread returns to
  // idle.
  while (!self->stop_.load() && pool->is_running()) {
    self->idle = 0;
    // Counts the wake-up as work start, so a thread woken into an empty fetch
    // pass is never mistaken for a blocked one.
    self->task_start = tick_count();
    // While any thread is fetching, put_task queues instead of handing off directly, and wake_one
    // does nothing, because this pass will still find queued tasks.
    pool->fetch_enter();
    while (!self->stop_.load() && pool->is_running() && pool->run_next(self)) {
    }
    pool->fetch_leave();
    // Leaves before push_idle, so a stopping thread is never listed as idle again.
    if (self->stop_.load() || !pool->is_running()) break;
    self->idle_since = tick_count();
    // Pushes at the front, which makes the idle list a stack. The most recently idle thread is
    // reused first, and the others age until retire_idle collects them.
    pool->push_idle(self);
    self->idle = 1;
    self->event_.wait();
    self->event_.reset();
  }
  self->event_.set();
  self->running_ = 0;
}

// ---------------------------------------------------------------- CThreadPool

CThreadPool::CThreadPool() : max_threads_(processor_count()), manager_(&CThreadPoolManager::instance()) {
  idle_lock_.Init();
  all_lock_.Init();
}

CThreadPool::~CThreadPool() {
  // A subclass that forgot to stop: at least unregister and end the threads
  // so that nothing runs on a freed pool.
  if (running_.load()) {
    stopping_ = 1;
    if (manager_) manager_->del_pool(this);
    stop_threads();
    running_ = 0;
  }
}

// start(0) keeps the preset maximum. For example, on 8 processors it allows 8 threads.
int CThreadPool::start(int max_threads) {
  int max = max_threads == 0 ? max_threads_ : max_threads;
  if (max <= 0) {
    LogError("thread-pool( %s, min: %d, max: %d ) start failed.", name_.c_str(), 1, max);
    return -1;
  }
  peak_ = 0;
  max_threads_ = max;
  prestart_count_ = 1;
  if (manager_) manager_->add_pool(this);
  // running_ must be 1 and stopping_ 0 before prestart, because new_thread refuses to create
  // threads otherwise. stop_threads first clears any threads from an earlier run.
  running_ = 1;
  stopping_ = 0;
  stop_threads();
  prestart();
  msg_count_ = 0;
  max_time_ = 20;
  avg_time_ = 0;
  return 0;
}

int CThreadPool::stop() {
  stopping_ = 1;
  // Unregister first: del_pool waits for a running upkeep, and afterwards no
  // upkeep can create or wake a thread that stop_threads is deleting.
  if (manager_) manager_->del_pool(this);
  // Lets a put that passed its stopping check finish its hand-off or queueing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop_threads();
  // Runs after the threads are gone, so queued tasks go back through discard instead of being run.
  clear();
  running_ = 0;
  return 0;
}

// The lists are emptied under their locks first. remove_thread(false) then deletes each thread
// even though it is no longer found in all_.
void CThreadPool::stop_threads() {
  {
    AutoLock hold(&idle_lock_);
    idle_.clear();
  }
  std::deque<CThread*> threads;
  {
    AutoLock hold(&all_lock_);
    threads.swap(all_);
  }
  for (CThread* thread : threads) remove_thread(thread, false);
}

void CThreadPool::prestart() {
  for (uint32_t i = 0; i < prestart_count_; ++i) {
    CThread* thread = new_thread();
    // Stops early at the maximum or when a start fails; prestart_count_ is only an upper bound.
    if (!thread) break;
    thread->idle_since = tick_count();
    AutoLock hold(&idle_lock_);
    idle_.push_back(thread);
  }
}

CThreadPool::CThread* CThreadPool::new_thread() {
  if (!running_.load() || stopping_.load()) return nullptr;
  AutoLock hold(&all_lock_);
  // The cap check and the push share one hold of all_lock_, so concurrent callers cannot exceed
  // max_threads_.
  if (all_.size() >= static_cast<size_t>(max_threads_)) return nullptr;
  auto* thread = new (std::nothrow) CThread(this);
  if (!thread) return nullptr;
  if (thread->Start() != 0) {
    delete thread;
    return nullptr;
  }
  all_.push_back(thread);
  uint32_t count = static_cast<uint32_t>(all_.size());
  if (count > peak_.load()) peak_ = count;
  return thread;
}

// Returns a running idle thread. Dead entries are removed on the way, and new_thread is called
// when create is set; it can still return null at the maximum or while stopping.
CThreadPool::CThread* CThreadPool::get_idle_thread(bool create) {
  if (!running_.load()) return nullptr;
  for (;;) {
    CThread* thread = nullptr;
    {
      AutoLock hold(&idle_lock_);
      if (!idle_.empty()) {
        thread = idle_.front();
        idle_.pop_front();
      }
    }
    if (!thread) break;
    if (thread->is_running()) return thread;
    // listed is true, so the thread is deleted only if it is still in all_. A thread that another
    // path already collected is not deleted twice.
    remove_thread(thread, true);
  }
  return create ? new_thread() : nullptr;
}

bool CThreadPool::hand_to_idle(void* task) {
  AutoLock hold(&idle_lock_);
  while (!idle_.empty()) {
    CThread* thread = idle_.front();
    idle_.pop_front();
    // A dead thread is only skipped: the all-threads list still owns it and
    // retire_idle collects it.
    if (!thread->is_running()) continue;
    // Storing the task before setting the event lets run_next find it as soon as the thread wakes.
    thread->handed = task;
    thread->event().set();
    return true;
  }
  return false;
}

void CThreadPool::wake_one() {
  if (fetching() != 0) return;
  {
    AutoLock hold(&idle_lock_);
    while (!idle_.empty()) {
      CThread* thread = idle_.front();
      idle_.pop_front();
      if (!thread->is_running()) continue;
      thread->event().set();
      return;
    }
  }
  // Every thread is busy: the upkeep adds one, now rather than after an
  // idle wait of the manager.
  if (manager_) manager_->poke();
}

// With listed true, the thread is deleted only when this call removed it from all_. With listed
// false, the caller has already taken it out of all_ and owns it.
void CThreadPool::remove_thread(CThread* thread, bool listed) {
  {
    AutoLock hold(&idle_lock_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (*it == thread) {
        idle_.erase(it);
        break;
      }
    }
  }
  bool found = false;
  {
    AutoLock hold(&all_lock_);
    for (auto it = all_.begin(); it != all_.end(); ++it) {
      if (*it == thread) {
        all_.erase(it);
        found = true;
        break;
      }
    }
  }
  if (found || !listed) {
    thread->stop();
    delete thread;
  }
}

// Retires idle threads down to min_idle_ and never below. For example, with min_idle_ 1, a 60000
// ms timeout and three idle threads, two of them idle for 70 s: both are retired and the third
// stays. The unsigned subtraction keeps the age correct when the tick count wraps.
void CThreadPool::retire_idle() {
  const uint32_t now = tick_count();
  {
    AutoLock hold(&idle_lock_);
    while (idle_.size() > min_idle_) {
      auto it = idle_.begin();
      for (; it != idle_.end(); ++it) {
        CThread* thread = *it;
        if (static_cast<uint32_t>(now - thread->idle_since.load()) >= idle_timeout_ || !thread->is_running()) break;
      }
      if (it == idle_.end()) break;
      retire_.push_back(*it);
      idle_.erase(it);
    }
  }
  // Dead threads skipped by a hand-off stay only in the all-threads list;
  // collect them too.
  {
    AutoLock hold(&all_lock_);
    for (CThread* thread : all_) {
      if (!thread->is_running()) retire_.push_back(thread);
    }
  }
  // A dead thread can be in retire_ twice, once from each list. The all_ check removes it once,
  // and the second copy is skipped because it is no longer listed.
  for (CThread* thread : retire_) {
    bool seen = false;
    {
      AutoLock hold(&all_lock_);
      for (CThread* listed : all_) seen = seen || listed == thread;
    }
    if (seen) remove_thread(thread, true);
  }
  retire_.clear();
}

int CThreadPool::check_blocked() {
  // CNThreadPool sets block_monitor_ to 0, so for it this always answers 0.
  if (block_monitor_ != 1) return 0;
  const uint32_t now = tick_count();
  int blocked = 0;
  size_t all = 0;
  {
    AutoLock hold(&all_lock_);
    all = all_.size();
    for (CThread* thread : all_) {
      // A thread counts as blocked when it is busy and its task_start is more than 2999 ms old.
      if (!thread->idle.load() && static_cast<uint32_t>(now - thread->task_start.load()) > 2999) ++blocked;
    }
  }
  if (blocked > 0) {
    std::string queues = queue_status();
    LogInfo("thread-pool ( %s ) - thread ( all=%d, block=%d )\r\n%s", name_.c_str(), static_cast<int>(all), blocked,
            queues.c_str());
  }
  return blocked;
}

void CThreadPool::fetch_enter() {
  AutoLock hold(&all_lock_);
  ++fetching_;
}

void CThreadPool::fetch_leave() {
  AutoLock hold(&all_lock_);
  --fetching_;
}

void CThreadPool::push_idle(CThread* thread) {
  AutoLock hold(&idle_lock_);
  idle_.push_front(thread);
}

int CThreadPool::fetching() {
  AutoLock hold(&all_lock_);
  return fetching_;
}

size_t CThreadPool::thread_count() {
  AutoLock hold(&all_lock_);
  return all_.size();
}

size_t CThreadPool::idle_count() {
  AutoLock hold(&idle_lock_);
  return idle_.size();
}

std::string CThreadPool::status() {
  if (!running_.load()) return std::string();
  char line[256];
  std::string text = "[threadpool - " + name_ + "]\r\n";
  size_t all = 0;
  {
    AutoLock hold(&all_lock_);
    all = all_.size();
    for (CThread* thread : all_) {
      if (thread->idle.load() != 1) continue;
      std::snprintf(line, sizeof line, "    thread          : id=%08X, status=idle\r\n", thread->thread_id());
      text += line;
    }
  }
  size_t idle = idle_count();
  // all and idle are read under different locks, so busy is only an approximate snapshot.
  long busy = static_cast<long>(all) - static_cast<long>(idle);
  std::snprintf(line, sizeof line, "    pool_info       : max=%d, peak=%u, all=%zu, busy=%ld\r\n", max_threads_,
                peak_.load(), all, busy);
  text += line;
  std::snprintf(line, sizeof line, "    pool_load       : msg=%u, max_time=%llu, avg_time=%llu\r\n", msg_count_,
                static_cast<unsigned long long>(max_time_), static_cast<unsigned long long>(avg_time_));
  text += line;
  text += queue_status();
  return text;
}

// ---------------------------------------------------------------- CNThreadPool

CNThreadPool::CNThreadPool(uint32_t queue_count)
    : queue_count_(queue_count ? queue_count : static_cast<uint32_t>(processor_count())) {
  block_monitor_ = 0;
  // Read by this class only through the base field; put_task never checks it.
  queue_limit_ = 8192000;
  for (uint32_t i = 0; i < queue_count_; ++i) queues_.push_back(std::make_unique<CTaskQueueN>());
}

CNThreadPool::~CNThreadPool() {
  if (running_.load()) stop();
}

void CNThreadPool::set_sink(const utask_sink& sink) {
  sink_.user = sink.user;
  sink_.run = sink.run;
  sink_.discard = sink.discard;
}

// Requires the task to point to at least 4 readable bytes. Widening to 64 bits and taking the
// absolute remainder maps negative selectors too: selector -7 with 4 queues gives -3, which
// becomes queue 3.
uint32_t CNThreadPool::queue_of(const void* task) const {
  int32_t selector = 0;
  std::memcpy(&selector, task, sizeof selector);
  int64_t index = static_cast<int64_t>(selector) % static_cast<int64_t>(queue_count_);
  return static_cast<uint32_t>(index < 0 ? -index : index);
}

int CNThreadPool::put_task(void* task) {
  if (!task || !running_.load() || stopping_.load()) {
    LogError("thread-pool( %s ) put task has failed [ bad param ] !", name_.c_str());
    return -1;
  }
  // A direct hand-off skips the queues, so queue totals count only the tasks that were queued.
  if (fetching() == 0 && hand_to_idle(task)) return 0;
  {
    CTaskQueueN& queue = *queues_[queue_of(task)];
    AutoLock hold(&queue.lock);
    queue.tasks.push_back(task);
    ++queue.total;
  }
  // A thread that is fetching may leave just before it; the upkeep is the
  // backstop, and its thread may be in an idle wait.
  if (manager_) manager_->poke();
  return 0;
}

bool CNThreadPool::run_next(CThread* thread) {
  // A handed task is taken before the queues, so it runs ahead of anything already queued.
  void* task = thread->handed.exchange(nullptr);
  if (!task) task = take_task();
  if (!task) return false;
  run_task(task);
  return true;
}

void* CNThreadPool::take_task() {
  // The starting queue rotates with the tick count, so no queue is always scanned first. Order is
  // FIFO only within a single queue.
  const uint32_t first = tick_count() % queue_count_;
  for (uint32_t step = 0; step < queue_count_; ++step) {
    CTaskQueueN& queue = *queues_[(first + step) % queue_count_];
    AutoLock hold(&queue.lock);
    if (queue.tasks.empty()) continue;
    void* task = queue.tasks.front();
    queue.tasks.pop_front();
    return task;
  }
  return nullptr;
}

void CNThreadPool::run_task(void* task) {
  // A task taken while the pool stops is not run; the owner still gets it
  // back through discard so it is never simply lost.
  if (stopping_.load()) {
    discard(0, task);
    return;
  }
  task_args args;
  args.key = -1;
  args.index = 0;
  args.user = sink_.user;
  args.task = task;
  args.keep_running = [this] { return keep_running(); };
  if (sink_.run) sink_.run(&args);
}

int CNThreadPool::discard(int64_t /*key*/, void* task) {
  // Without a discard callback the task stays with the caller, and the answer is -1.
  if (!sink_.discard) return -1;
  task_args args;
  args.key = -1;
  args.index = 0;
  args.user = sink_.user;
  args.task = task;
  args.keep_running = [this] { return keep_running(); };
  sink_.discard(&args);
  return 0;
}

void CNThreadPool::clear() {
  // Tasks are collected under the queue locks, and discard then runs with no lock held, as the
  // callbacks require.
  std::vector<void*> dropped;
  for (auto& queue : queues_) {
    AutoLock hold(&queue->lock);
    dropped.insert(dropped.end(), queue->tasks.begin(), queue->tasks.end());
    queue->tasks.clear();
  }
  if (!sink_.discard) return;
  for (void* task : dropped) discard(0, task);
}

int CNThreadPool::pending() {
  for (auto& queue : queues_) {
    AutoLock hold(&queue->lock);
    // Answers the length of the first non-empty queue found, not the sum over all queues; 0 means
    // every queue is empty.
    if (!queue->tasks.empty()) return static_cast<int>(queue->tasks.size());
  }
  return 0;
}

std::string CNThreadPool::queue_status() {
  std::string text;
  char line[160];
  for (uint32_t i = 0; i < queue_count_; ++i) {
    CTaskQueueN& queue = *queues_[i];
    AutoLock hold(&queue.lock);
    // total counts every task ever queued in that queue, while now is its current length.
    std::snprintf(line, sizeof line, "    task_deque      : idx=%u, total=%u, now=%zu\r\n", i, queue.total,
                  queue.tasks.size());
    text += line;
  }
  text += "\r\n\r\n";
  return text;
}

}  // namespace Brennick
