// The two hand-off tasks that keep slow consumers off the network threads:
// SwapOutTask, a double-buffered queue of media messages drained by one
// "swap:out" pool thread, and SwapInTask, the "swap:in" thread that runs a
// bridged publisher's drain loop.
//
// SwapOutTask life: install the consumer, set_policy, clear the stop flag
// (restart), add it to a SwapOutPool; producers push; stop() takes it off its
// thread and deletes whatever is still queued. A task may be started again
// by the same sequence.
//
// One pass at a time: a pass claims the task under its lock and gives the
// claim back, under the same lock, only when it finds the queue empty, so a
// push while a pass runs is taken by that pass and needs no wake-up. The
// claimant is the task's swap:out thread, or, for a task that allows caller
// runs, a producer thread with an open swap_caller_scope (it runs the pass
// itself when the scope closes instead of waking the swap:out thread). The
// claim is never waited for by a producer; stop() and finish() wait for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/jmutex.h"
#include "net/thread.h"
#include "rtmp/media_buffer.h"

class SwapOutPool;

enum : uint32_t {
  kSwapApplication = 1,  // a stream application's own fan-out
  kSwapFlv = 2,          // HTTP-FLV and WebSocket-FLV delivery
  kSwapBridge = 3,       // RTSP and SRT bridge delivery
  kSwapIo = 4,           // recording, HLS and DASH output
};

class SwapOutTask : public Brennick::task_sink {
 public:
  using queue_type = std::deque<SharedBuffer*>;
  using consumer_type = std::function<void(queue_type&)>;

  SwapOutTask();
  SwapOutTask(const SwapOutTask&) = delete;
  SwapOutTask& operator=(const SwapOutTask&) = delete;
  // A task still registered with a pool is taken off it; buffers still
  // queued are deleted (owners normally stop() first).
  ~SwapOutTask() override;

  // Enables the task, names its drop policy and, for a count above 0, sets
  // the policy's queue limit (0 keeps it: subclasses that only need the
  // name call set_policy(name, 0) in their start).
  void set_policy(const std::string& name, uint32_t count);

  // Appends a message for the consumer; false (the caller keeps the buffer)
  // once the task is stopped. Never drops.
  bool push(SharedBuffer* buffer);

  // Copies a message that stays the caller's into a buffer of pool and
  // queues the copy, subject to the drop policy. 0 queued, -1 nothing queued.
  int push_copy(const SharedBuffer& message, SharedBufferCache& pool);

  // One drain: hands whole queues to the consumer until the current one is
  // found empty. True when the consumer was called; false also when another
  // thread holds the pass (it takes what is queued).
  bool run();

  // Lets a producer thread with an open swap_caller_scope run the pass
  // itself when no pass is running (off by default).
  void allow_caller_runs(bool on) { caller_runs_.store(on); }

  // Stop flag, off the pool, a running or claimed pass waited out (one
  // claimed by the calling thread's open scope is given back), queued
  // buffers deleted, disabled.
  void stop();
  // Like stop(), but what producers queued before it is first handed to
  // the consumer on the calling thread: a publisher's last messages still
  // reach its players. Producers are refused from the start of the call.
  void finish();
  // Deletes every queued buffer (subclass destructors call it first).
  void discard_pending();
  // Clears the stop flag before the task is added again.
  void restart() { stop_flag.exchange(0); }

  bool stopped() const { return stop_flag.load() != 0; }
  bool enabled() const { return enabled_.load() != 0; }
  size_t queued();  // messages waiting in both queues
  const std::string& name() const { return policy.name; }

  std::atomic<uint8_t> stop_flag{0};
  uint32_t kind = kSwapApplication;
  ShrinkPolicy policy;
  consumer_type consumer;

 protected:
  // Takes the whole current queue into out (which must be empty) and flips
  // the index, so producers go on with the other queue; false when the
  // current queue is empty. For consumers that drain one queue per call.
  bool take_current(queue_type& out);

 private:
  friend class SwapOutPool;

  friend class swap_caller_scope;

  // After a push, under lock_: true when the pushing thread has just claimed
  // the pass for its open scope; sets wake when the swap:out thread must be
  // woken (no pass holds the task).
  bool claim_for_caller(bool& wake);
  void wake_thread();
  // The pass with the claim held: drains until the current queue is found
  // empty (or the task stopped) and gives the claim back.
  bool drain_claimed();
  // Returns once no other thread holds the pass.
  void wait_for_pass();

  uint32_t current_ = 0;
  std::atomic<bool> caller_runs_{false};
  // The pass claim (under lock_) and its holder.
  bool pass_claimed_ = false;
  std::thread::id pass_thread_;
  std::condition_variable_any pass_ended_;
  std::atomic<uint8_t> enabled_{0};
  JMutex lock_;
  queue_type queues_[2];

  // Placement, written by the pool under its placement lock; the pool's
  // pointer is read by producers to wake the thread after a push.
  std::atomic<SwapOutPool*> pool_{nullptr};
  std::atomic<int> thread_index_{-1};
};

// Opened on a producer thread around a burst of pushes (a publisher's
// receive): pushes to tasks that allow caller runs claim their pass for this
// thread, and the passes run here when the outermost scope closes or at
// flush(). What waits in a scope is media only: a producer flushes before it
// does anything that may wait for another thread.
class swap_caller_scope {
 public:
  swap_caller_scope();
  ~swap_caller_scope();
  swap_caller_scope(const swap_caller_scope&) = delete;
  swap_caller_scope& operator=(const swap_caller_scope&) = delete;

  // Runs the passes this thread's open scope has claimed so far.
  static void flush();

 private:
  friend class SwapOutTask;
  // Takes the task out of this thread's open scope; false when it is not in it.
  static bool forget(SwapOutTask* task);

  bool outermost_;
  std::vector<SwapOutTask*> claimed_;
};

class SwapInTask : public Brennick::task_sink {
 public:
  using body_type = std::function<int(task_args*)>;

  SwapInTask() = default;
  SwapInTask(const SwapInTask&) = delete;
  SwapInTask& operator=(const SwapInTask&) = delete;
  // The thread must have been stopped (stop()) before.
  ~SwapInTask() override = default;

  // Clears the flags, stores the body and starts the "swap:in" thread; the
  // thread runs the body once, then sets the done flag. 0, or -1 when the
  // thread could not start.
  int start(body_type body);
  // Sets the stop flag, waits (20 ms steps) for a stored body to return,
  // then stops the thread.
  void stop();

  // The body polls this between units of work.
  bool stop_requested() const { return stop_flag.load() != 0; }
  bool done() const { return done_flag.load() != 0; }

  std::atomic<uint8_t> stop_flag{0};
  std::atomic<uint8_t> done_flag{0};

 private:
  static int run_body(task_args* args);

  body_type body_;
  Brennick::CBaseThread thread_;
};
