// HTTPTask: the "http:task" worker threads that do the HTTP service's disk
// work off the network threads. Worker i flushes the disk-I/O swap tasks of
// the streams pinned to it (HLS, DASH, recording writes) and answers the
// HTTP sessions waiting for a file or playlist read. One worker per record
// path ("recparallel"), at least one, so every record disk has one writer.
//
// Lists hold plain pointers the pool never deletes: a swap task leaves its
// list in its own destructor, a session in its destructor.
//
// A worker with empty lists sleeps until a registration, wake() or stop
// rouses it (worker 0 at most a second, for the central-server client's
// schedule); a worker with something listed polls it with the idle back-off,
// since a swap task's frames arrive without telling anyone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "foundation/jmutex.h"
#include "net/task_pool_fixed.h"

class HTTPSession;

// The per-stream disk-I/O swap task (RTMPSwapIo): the pool calls its
// flush_io() and files it under its path_index.
#include "rtmp/swap_io.h"

class HTTPTask {
 public:
  HTTPTask() = default;
  HTTPTask(const HTTPTask&) = delete;
  HTTPTask& operator=(const HTTPTask&) = delete;
  virtual ~HTTPTask();

  // 0; 2017 a record path is not an existing folder; 1005 no memory; 2022
  // the threads cannot be started. The worker body is loop(index).
  int start(std::function<int(int index, const std::function<int()>& keep_running)> loop);
  // Stops the threads (waits for them), then frees the lists.
  void stop();

  // Only while the HTTP service is enabled ("http" enable or ssl).
  void add_swap_io(RTMPSwapIo* io);
  void remove_swap_io(RTMPSwapIo* io);
  // Only while the pool runs; the session marks itself queued_on_task.
  void add_session(HTTPSession* session);
  void remove_session(HTTPSession* session);

  // One pass of worker index: 1 when it had work, 0 when idle; 1 for an
  // index outside the workers.
  int run_slice(int index);
  // The rest of worker index after a pass without work; answers the next
  // idle counter. With anything listed: the back-off sleep of idle_counter.
  // With empty lists: sleeps until a registration or wake() since the last
  // slice began, or stop, or timeout_ms when that is 0 or more; the counter
  // starts again at 0.
  uint32_t idle_wait(int index, uint32_t idle_counter, int32_t timeout_ms);
  // Rouses worker index from its sleep with empty lists.
  void wake(int index);
  // Sleeps worker index began with empty lists (tests and status).
  uint64_t idle_sleeps(int index);
  std::string dump();

  int worker_count() const { return count_; }
  bool running() const { return pool.is_running(); }

  std::unique_ptr<JMutex[]> swap_locks;
  std::unique_ptr<std::deque<RTMPSwapIo*>[]> swap_lists;
  std::unique_ptr<JMutex[]> session_locks;
  std::unique_ptr<std::deque<HTTPSession*>[]> session_lists;
  Brennick::CTaskThreadPool pool;

 private:
  void free_lists();
  static int thread_entry(task_args* args);
  // Under a shared arrays_lock_.
  void wake_locked(size_t index);

  struct worker_wake {
    std::mutex mutex;
    std::condition_variable cond;
    // Set (under mutex) by every registration and wake; cleared when a
    // slice begins, so work listed after the slice looked is never slept on.
    std::atomic<bool> signalled{false};
    std::atomic<uint64_t> sleeps{0};
  };

  std::function<int(int, const std::function<int()>&)> loop_;
  // Guards the existence of the arrays, not their contents: registrations
  // from other threads share it (also from inside a slice, under a worker's
  // lock); only start() and stop() take it alone, with no worker running.
  std::shared_mutex arrays_lock_;
  int count_ = 0;
  std::unique_ptr<worker_wake[]> wakes_;
  std::atomic<bool> quitting_{false};
};

// The idle back-off of a worker: the sleep (ms) after an idle pass with the
// given idle counter, which rises by 2 per idle pass.
uint32_t http_task_idle_sleep(uint32_t idle_counter);
