// Keyed ordered task pool: tasks of one non-zero 64-bit key run strictly one
// after another in put order, tasks of different keys run in parallel, and a
// task may answer 111 (its key would block) to have the key parked and the
// same task retried later.
//
// Per key: absent -> waiting (first put) -> busy (a thread owns it) ->
// drained (state 3, still in the busy map for 600 ms) -> erased, or back to
// running when tasks arrive. A 111 answer parks the key in the block map
// until it is at least 360 ms old (or the choose callback picks it).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/task_pool.h"

// Second argument of a keyed run callback.
struct pool_run_context {
  uint8_t flag = 0;
  std::vector<std::wstring>* scratch = nullptr;  // the pool thread's, emptied before each call
};

// The per-key record.
struct key_entry {
  enum : int32_t { kWaiting = 0, kRunning = 1, kBlocked = 2, kDrained = 3 };
  int32_t state = kWaiting;
  uint8_t closing = 0;        // a final task was put: later puts answer 2
  uint32_t retry = 0;         // consecutive 111 answers
  uint32_t blocked_since = 0; // start of the first blocked run of the series
  uint32_t last_change = 0;   // last task start or drain
  std::deque<void*> tasks;
  // The pool thread that runs the key now; null while the key is waiting,
  // blocked or drained. Only the owner takes tasks, so two threads that reach
  // one key through the ready and drained lists never overlap.
  const void* owner = nullptr;
};

namespace Brennick {

enum : int {
  kKeyedPutQueued = 0,
  kKeyedPutFull = 1,
  kKeyedPutClosing = 2,
  kKeyedPutBad = -1,
  kKeyedPutNotStored = -3,
  kKeyedWouldBlock = 111,
};

class ISTaskSink {
 public:
  virtual ~ISTaskSink() = default;
  void* user = nullptr;
  // Runs one task; 111 parks the key. A call with a null task says the key
  // has stayed blocked past the retry limit.
  int (*run)(task_args* args, pool_run_context* context) = nullptr;
  int (*discard)(task_args* args) = nullptr;
  // For keys with a backlog: 0 drops the task.
  int (*filter)(task_args* args) = nullptr;
  // When only blocked keys remain: 0 takes the list's first key at once.
  int (*choose)(const std::vector<int64_t>* keys, void* user) = nullptr;
};

class CTaskQueue {
 public:
  CTaskQueue() { lock.Init(); }
  virtual ~CTaskQueue() = default;
  uint32_t peak_wait = 0, peak_busy = 0, peak_block = 0;
  uint32_t put_all = 0, fin_all = 0, del_all = 0;
  JMutex lock;
  std::deque<int64_t> ready;
  std::deque<int64_t> drained;
  std::unordered_map<int64_t, key_entry> wait, busy, block;
};

class CSThreadPool : public CThreadPool {
 public:
  // queue_count 0: one queue per processor.
  explicit CSThreadPool(uint32_t queue_count = 0);
  ~CSThreadPool() override;

  void set_sink(const ISTaskSink& sink);

  // args carries key, task and final flag; queue must be queue_of(key).
  // 0 queued, 1 key queue full, 2 key closing, -1 bad argument or pool not
  // running, -3 not stored. The caller keeps the task on any non-zero answer.
  int put_task(const task_args& args, uint32_t queue);
  int put_task(const task_args& args) { return put_task(args, queue_of(args.key)); }

  void clear() override;
  std::string queue_status() override;
  int pending() override;
  bool run_next(CThread* thread) override;
  // Drops a key with all its queued tasks: 0, or -1 when the key is unknown.
  int discard(int64_t key, void* task) override;

  uint32_t queue_count() const { return queue_count_; }
  uint32_t queue_of(int64_t key) const;
  void set_retry_limit(uint32_t limit) { retry_limit_ = limit; }
  void set_retry_age(uint32_t ms) { retry_age_ = ms; }
  void set_filter_threshold(uint32_t count) { filter_threshold_ = count; }

  // Counters summed over the queues, for tests and status.
  struct totals {
    uint64_t put_all = 0, fin_all = 0, del_all = 0, cur_all = 0;
    size_t wait = 0, busy = 0, block = 0;
  };
  totals sum();

 private:
  int queue_pending(uint32_t queue);
  bool pick_and_run(CThread* thread, uint32_t queue);
  void run_key(CThread* thread, int64_t key, uint32_t queue);
  // Under the queue lock. finding: answers 0 and *found for the first drained
  // key with new tasks. counting: moves such keys to the ready list and
  // counts them. 2017 when none.
  int scan_drained(CTaskQueue& q, bool finding, int64_t* found, int* count);
  task_args make_args(int64_t key, void* task);
  void discard_task(int64_t key, void* task);

  ISTaskSink sink_;
  uint32_t retry_limit_ = 32;
  uint32_t queue_count_;
  std::vector<std::unique_ptr<CTaskQueue>> queues_;
};

}  // namespace Brennick
