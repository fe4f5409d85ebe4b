// Fixed pool: N named threads that each run one long callback with their
// index ("http:task", "swap:out"). The callback loops until its
// keep-running predicate answers 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/thread.h"

namespace Brennick {

class CTaskThreadPool {
 public:
  CTaskThreadPool() = default;
  CTaskThreadPool(const CTaskThreadPool&) = delete;
  CTaskThreadPool& operator=(const CTaskThreadPool&) = delete;
  // Stops threads still running rather than leave them on a freed pool.
  virtual ~CTaskThreadPool();

  void set_name(const std::string& name) { name_ = name; }
  const std::string& name() const { return name_; }

  // 0; 2018 for a count outside 1..1024; 1005 when the threads cannot be
  // allocated.
  int start(int count, const task_sink& sink);
  // 0; waits for every callback to return.
  int stop();

  bool is_running() const { return running_.load() != 0; }
  int count() const { return count_; }
  CBaseThread* thread(int index);

 private:
  static int thread_entry(task_args* args);
  int run_thread(task_args* args);

  std::atomic<uint8_t> running_{0};
  int count_ = 0;
  std::string name_;
  std::unique_ptr<CBaseThread[]> threads_;
  task_sink sink_;
};

}  // namespace Brennick
