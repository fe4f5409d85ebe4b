// Swap tasks: the double-buffered hand-off queue and the "swap:in" thread.
#include "rtmp/swap_task.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "foundation/log.h"
#include "rtmp/swap_out_pool.h"

// The lock is live from the start: a push that races the first set_policy
// must not run unlocked.
SwapOutTask::SwapOutTask() { lock_.Init(); }

SwapOutTask::~SwapOutTask() {
  // A task destroyed while still placed would leave a dangling pointer in
  // its thread's list.
  if (SwapOutPool* pool = pool_.load()) pool->remove(this);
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
  {
    // Tested under the lock: stop() sets the flag before it empties the
    // queues under the same lock, so a racing push is either emptied with
    // them or refused, never left for the next publisher's pass.
    CAutoLock guard(lock_);
    if (stop_flag.load()) return false;
    queues_[current_].push_back(buffer);
  }
  wake_thread();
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
  }
  if (removed) pool.put(removed);
  wake_thread();
  return 0;
}

bool SwapOutTask::run() {
  bool result = false;
  while (!stop_flag.load()) {
    uint32_t index;
    {
      CAutoLock guard(lock_);
      index = current_;
      if (queues_[index].empty()) break;
      current_ = 1 - index;
    }
    // The consumer runs without the lock: producers keep appending to the
    // other queue meanwhile.
    if (consumer) consumer(queues_[index]);
    queues_[index].clear();
    result = true;
  }
  return result;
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
