// HTTPTask: the "http:task" worker threads that do the HTTP service's disk
// work off the network threads. Worker i flushes the disk-I/O swap tasks of
// the streams pinned to it (HLS, DASH, recording writes) and answers the
// HTTP sessions waiting for a file or playlist read. One worker per record
// path ("recparallel"), at least one, so every record disk has one writer.
//
// Lists hold plain pointers the pool never deletes: a swap task leaves its
// list in its own destructor, a session in its destructor.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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

  std::function<int(int, const std::function<int()>&)> loop_;
  // Guards the existence of the arrays, not their contents: registrations
  // from other threads share it (also from inside a slice, under a worker's
  // lock); only start() and stop() take it alone, with no worker running.
  std::shared_mutex arrays_lock_;
  int count_ = 0;
};

// The idle back-off of a worker: the sleep (ms) after an idle pass with the
// given idle counter, which rises by 2 per idle pass.
uint32_t http_task_idle_sleep(uint32_t idle_counter);
