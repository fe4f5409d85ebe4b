// Fixed pool of named threads.
#include "net/task_pool_fixed.h"

#include <new>

namespace Brennick {

CTaskThreadPool::~CTaskThreadPool() {
  if (threads_) stop();
}

// The pool is the user of every thread's entry, so each thread calls back into run_thread rather
// than into the caller's sink directly.
int CTaskThreadPool::start(int count, const task_sink& sink) {
  if (count < 1 || count > 1024) return 2018;
  // A second start would orphan the running threads.
  if (threads_) stop();
  // With nothrow a failed allocation yields null instead of throwing, and the pool is left empty
  // with no sink.
  threads_.reset(new (std::nothrow) CBaseThread[static_cast<size_t>(count)]);
  if (!threads_) {
    count_ = 0;
    running_ = 0;
    sink_ = task_sink();
    return 1005;
  }
  count_ = count;
  sink_.user = sink.user;
  sink_.run = sink.run;
  for (int i = 0; i < count; ++i) {
    CBaseThread& thread = threads_[static_cast<size_t>(i)];
    // Threads take the pool's name plus their index: a pool named "http:task" started with 3 gets
    // "http:task.0" to "http:task.2".
    thread.set_name(name_ + "." + std::to_string(i));
    task_sink entry;
    entry.user = this;
    entry.run = &CTaskThreadPool::thread_entry;
    thread.set_task(entry);
    // A thread that fails to start is neither reported nor pinned to a CPU; start still returns 0.
    if (thread.start(i) == 0 && thread.has_handle()) set_thread_cpu(thread.native_handle(), random_cpu_index());
  }
  running_ = 1;
  return 0;
}

int CTaskThreadPool::thread_entry(task_args* args) {
  auto* pool = static_cast<CTaskThreadPool*>(args ? args->user : nullptr);
  return pool ? pool->run_thread(args) : 0;
}

int CTaskThreadPool::run_thread(task_args* thread_args) {
  if (!sink_.run) return 0;
  task_args args;
  args.key = -1;
  args.index = thread_args->index;
  args.user = sink_.user;
  args.task = nullptr;
  std::function<int()> thread_alive = thread_args->keep_running;
  // The sink sees -1 while the thread's own predicate answers nonzero, and 0 once it answers 0 or
  // is empty.
  args.keep_running = [thread_alive] { return thread_alive && thread_alive() ? -1 : 0; };
  sink_.run(&args);
  return 0;
}

int CTaskThreadPool::stop() {
  running_ = 0;
  int count = count_;
  // count_ drops to 0 first, so thread() returns null while the threads are being stopped.
  count_ = 0;
  if (threads_) {
    for (int i = 0; i < count; ++i) threads_[static_cast<size_t>(i)].stop();
    threads_.reset();
  }
  return 0;
}

CBaseThread* CTaskThreadPool::thread(int index) {
  if (!threads_ || index < 0 || index >= count_) return nullptr;
  return &threads_[static_cast<size_t>(index)];
}

}  // namespace Brennick
