// Swap tasks: the double-buffered hand-off queue and the "swap:in" thread.
#include "rtmp/swap_task.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "foundation/log.h"
#include "rtmp/swap_out_pool.h"

namespace {
// The pass-ended wait needs lock() and unlock().
struct task_lockable {
  JMutex& mutex;
  void lock() { mutex.Lock(); }
  void unlock() { mutex.Unlock(); }
};
thread_local swap_caller_scope* open_scope = nullptr;
}  // namespace

// The lock is live from the start: a push that races the first set_policy
// must not run unlocked.
SwapOutTask::SwapOutTask() { lock_.Init(); }

SwapOutTask::~SwapOutTask() {
  // A task destroyed while still placed would leave a dangling pointer in
  // its thread's list.
  if (SwapOutPool* pool = pool_.load()) pool->remove(this);
  {
    CAutoLock guard(lock_);
    stop_flag.exchange(1);
  }
  wait_for_pass();
  enabled_.store(0);
  // Whatever a late producer managed to queue has no consumer any more.
  discard_pending();
}

void SwapOutTask::set_policy(const std::string& name, uint32_t count) {
  if (!lock_.IsInitialized()) lock_.Init();
  enabled_.store(1);
  policy.name = name;
  if (count > 0) policy.set_limit(count);
}

bool SwapOutTask::push(SharedBuffer* buffer) {
  bool wake = false;
  {
    // Tested under the lock: stop() sets the flag before it empties the
    // queues under the same lock, so a racing push is either emptied with
    // them or refused, never left for the next publisher's pass.
    CAutoLock guard(lock_);
    if (stop_flag.load()) return false;
    queues_[current_].push_back(buffer);
    claim_for_caller(wake);
  }
  if (wake) wake_thread();
  return true;
}

bool SwapOutTask::claim_for_caller(bool& wake) {
  // A pass gives its claim back only once it has found the queue empty under
  // this lock: it takes what was just queued.
  if (pass_claimed_) {
    wake = false;
    return false;
  }
  swap_caller_scope* scope = caller_runs_.load(std::memory_order_relaxed) ? open_scope : nullptr;
  if (scope == nullptr) {
    wake = true;
    return false;
  }
  pass_claimed_ = true;
  pass_thread_ = std::this_thread::get_id();
  scope->claimed_.push_back(this);
  wake = false;
  return true;
}

void SwapOutTask::wake_thread() {
  if (SwapOutPool* pool = pool_.load(std::memory_order_acquire)) pool->wake(thread_index_.load());
}

int SwapOutTask::push_copy(const SharedBuffer& message, SharedBufferCache& pool) {
  SharedBuffer* copy = pool.get(message.length);
  if (!copy) return -1;
  if (!copy->reserve(message.length)) {
    pool.put(copy);
    return -1;
  }
  copy->state = message.state;
  copy->type = message.type;
  copy->timestamp = message.timestamp;
  copy->length = message.length;
  if (message.length) std::memcpy(copy->data, message.data, message.length);

  SharedBuffer* removed = nullptr;
  bool wake = false;
  {
    CAutoLock guard(lock_);
    if (stop_flag.load()) {
      guard.Unlock();
      pool.put(copy);
      return -1;
    }
    queue_type& queue = queues_[current_];
    if (policy.should_drop_message(&message, static_cast<uint32_t>(queue.size()))) {
      const bool key_video = message.type == 9 && message.is_key_frame();
      if (!key_video) {
        guard.Unlock();
        pool.put(copy);
        return -1;
      }
      // A key frame is what a lagging consumer needs to recover: queue it and
      // make room by dropping one message that is not itself a key frame.
      auto is_key_video = [](const SharedBuffer* b) { return b->type == 9 && b->is_key_frame(); };
      if (!queue.empty()) {
        if (!is_key_video(queue.front())) {
          removed = queue.front();
          queue.pop_front();
        } else if (queue.back()->type == 9 && !queue.back()->is_key_frame()) {
          removed = queue.back();
          queue.pop_back();
        }
      }
    }
    queue.push_back(copy);
    claim_for_caller(wake);
  }
  if (removed) pool.put(removed);
  if (wake) wake_thread();
  return 0;
}

bool SwapOutTask::run() {
  {
    CAutoLock guard(lock_);
    if (pass_claimed_ || stop_flag.load() || queues_[current_].empty()) return false;
    pass_claimed_ = true;
    pass_thread_ = std::this_thread::get_id();
  }
  return drain_claimed();
}

bool SwapOutTask::drain_claimed() {
  bool result = false;
  for (;;) {
    uint32_t index;
    {
      CAutoLock guard(lock_);
      index = current_;
      if (stop_flag.load() || queues_[index].empty()) {
        // Given back under the lock a push takes: a message queued after
        // this finds no pass and claims or wakes one. Nothing of the task is
        // touched after the lock is let go (a stopper may then free it).
        pass_claimed_ = false;
        pass_thread_ = std::thread::id();
        pass_ended_.notify_all();
        return result;
      }
      current_ = 1 - index;
    }
    // The consumer runs without the lock: producers keep appending to the
    // other queue meanwhile.
    if (consumer) consumer(queues_[index]);
    queues_[index].clear();
    result = true;
  }
}

void SwapOutTask::wait_for_pass() {
  task_lockable lockable{lock_};
  std::unique_lock<task_lockable> guard(lockable);
  while (pass_claimed_) {
    if (pass_thread_ == std::this_thread::get_id()) {
      // This thread's own claim: a scope that has not run the pass yet gives
      // it back (the caller deals with what is queued); from inside the pass
      // itself there is nothing to wait for.
      if (swap_caller_scope::forget(this)) {
        pass_claimed_ = false;
        pass_thread_ = std::thread::id();
      }
      return;
    }
    pass_ended_.wait(guard);
  }
}

bool SwapOutTask::take_current(queue_type& out) {
  CAutoLock guard(lock_);
  const uint32_t index = current_;
  if (queues_[index].empty()) return false;
  current_ = 1 - index;
  out.swap(queues_[index]);
  return true;
}

void SwapOutTask::stop() {
  stop_flag.exchange(1);
  if (SwapOutPool* pool = pool_.load()) pool->remove(this);
  wait_for_pass();
  if (!enabled_.load()) return;
  discard_pending();
  enabled_.store(0);
}

void SwapOutTask::finish() {
  {
    CAutoLock guard(lock_);
    stop_flag.exchange(1);
  }
  // Returns once a pass running on the task has ended.
  if (SwapOutPool* pool = pool_.load()) pool->remove(this);
  wait_for_pass();
  if (!enabled_.load()) return;
  if (consumer) {
    // The queue a pass was not working on holds the older messages.
    for (uint32_t turn = 0; turn < 2; ++turn) {
      queue_type taken;
      {
        CAutoLock guard(lock_);
        taken.swap(queues_[turn == 0 ? 1 - current_ : current_]);
      }
      if (!taken.empty()) consumer(taken);
    }
  }
  discard_pending();
  enabled_.store(0);
}

void SwapOutTask::discard_pending() {
  for (queue_type& queue : queues_) {
    queue_type taken;
    {
      CAutoLock guard(lock_);
      taken.swap(queue);
    }
    for (SharedBuffer* buffer : taken) delete buffer;
  }
}

size_t SwapOutTask::queued() {
  CAutoLock guard(lock_);
  return queues_[0].size() + queues_[1].size();
}

// ---- caller runs ----

swap_caller_scope::swap_caller_scope() : outermost_(open_scope == nullptr) {
  if (outermost_) open_scope = this;
}

swap_caller_scope::~swap_caller_scope() {
  if (!outermost_) return;
  flush();
  open_scope = nullptr;
}

void swap_caller_scope::flush() {
  swap_caller_scope* scope = open_scope;
  if (scope == nullptr) return;
  // A pass may claim further tasks on this thread: they run in this loop.
  while (!scope->claimed_.empty()) {
    SwapOutTask* task = scope->claimed_.front();
    scope->claimed_.erase(scope->claimed_.begin());
    task->drain_claimed();
  }
}

bool swap_caller_scope::forget(SwapOutTask* task) {
  swap_caller_scope* scope = open_scope;
  if (scope == nullptr) return false;
  auto it = std::find(scope->claimed_.begin(), scope->claimed_.end(), task);
  if (it == scope->claimed_.end()) return false;
  scope->claimed_.erase(it);
  return true;
}

// ---- swap:in ----

int SwapInTask::start(body_type body) {
  stop_flag.exchange(0);
  done_flag.exchange(0);
  body_ = std::move(body);
  Brennick::task_sink sink;
  sink.user = this;
  sink.run = &SwapInTask::run_body;
  thread_.set_task(sink);
  thread_.set_name("swap:in");
  if (thread_.start(-1) != 0) return -1;
  if (thread_.has_handle()) set_thread_cpu(thread_.native_handle(), random_cpu_index());
  return 0;
}

int SwapInTask::run_body(task_args* args) {
  auto* self = static_cast<SwapInTask*>(args ? args->user : nullptr);
  if (!self) return 0;
  if (self->body_) self->body_(args);
  self->done_flag.exchange(1);
  return 0;
}

void SwapInTask::stop() {
  stop_flag.exchange(1);
  if (body_) {
    while (!done_flag.load() && thread_.has_handle()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  thread_.stop();
}
