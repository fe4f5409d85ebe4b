// Thread classes: the named thread that runs one callback, the records every
// thread and pool hands to its callback, a manual-reset event, and the helpers
// that name threads, pin them to processors and test elapsed ticks.
//
// Every long-running thread of the process is a CBaseThread, a scheduler
// thread (task_scheduler.h) or a pool thread (task_pool.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "foundation/jmutex.h"

// Scoped lock over a JMutex; an uninitialised mutex is neither entered nor left.
class AutoLock {
 public:
  explicit AutoLock(JMutex* mutex);
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;
  virtual ~AutoLock();
  // Leaves the mutex early, once.
  void release();

 private:
  uint8_t released_ = 0;
  JMutex* mutex_;
};

// The record every thread and pool passes to its callback.
struct task_args {
  int64_t key = -1;             // task key; -1 when none, the timer id for timers
  int16_t index = 0;            // thread index within its pool or server
  void* user = nullptr;         // user pointer of the sink that installed the callback
  void* task = nullptr;         // task handed to a pool; null for plain threads
  std::function<int()> keep_running;  // non-zero while the runner should go on
  bool final = false;           // last task of its key (keyed pool only)

  // Safe to call when no predicate was installed: answers 0 (stop).
  int should_run() const { return keep_running ? keep_running() : 0; }
};

namespace Brennick {

// Holder of one callback and its user pointer.
class task_sink {
 public:
  virtual ~task_sink() = default;
  void* user = nullptr;
  int (*run)(task_args* args) = nullptr;
};

// A manual-reset event: stays signalled until reset, so a signal given while
// nobody waits makes the next wait return at once.
class manual_event {
 public:
  void set();
  void reset();
  // Waits without time-out.
  void wait();
  // Waits at most timeout_ms (real time); 0 or below waits without time-out.
  // True when signalled.
  bool wait_for(int32_t timeout_ms);
  bool is_set();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool signalled_ = false;
};

// Base of every thread class.
class CMetaThread {
 public:
  CMetaThread() = default;
  CMetaThread(const CMetaThread&) = delete;
  CMetaThread& operator=(const CMetaThread&) = delete;
  virtual ~CMetaThread() = default;

  // Names longer than 16 characters keep their first 15.
  void set_name(const std::string& name);
  const std::string& name() const { return name_; }

  bool is_running() const { return running_.load() != 0; }
  bool stop_requested() const { return stop_.load() != 0; }
  uint32_t thread_id() const { return thread_id_.load(); }
  bool has_handle() const { return handle_.joinable(); }
  // Native handle for processor pinning; valid while has_handle().
  pthread_t native_handle() { return handle_.native_handle(); }
  manual_event& event() { return event_; }

 protected:
  // True when called on this object's own thread.
  bool on_own_thread() const;
  // Joins and clears the handle when there is one (never on the own thread).
  void close_handle();

  std::atomic<uint8_t> running_{0};
  std::atomic<uint8_t> stop_{0};
  std::string name_;
  std::thread handle_;
  std::atomic<uint32_t> thread_id_{0};
  manual_event event_;
};

// A thread that runs one callback once; a callback serving for the thread's
// lifetime loops until task_args::keep_running answers 0.
class CBaseThread : public CMetaThread {
 public:
  CBaseThread() = default;
  // Never stops a running thread on purpose, but a thread still running at
  // destruction is stopped and joined here rather than left to run on a freed
  // object.
  ~CBaseThread() override;

  void set_task(const task_sink& sink);
  // 0 started (or already running), -1 not started: creation failed or no
  // callback installed.
  int start(int index = -1);
  // Always 0; refuses (and logs) when called on the thread itself.
  int stop();
  virtual int run();

  // Stamps the last-alive time; 1 while the stop flag is clear.
  int keep_running();
  uint32_t last_alive() const { return last_alive_.load(); }
  const task_args& args() const { return args_; }

 private:
  static void thread_main(CBaseThread* self);

  task_sink sink_;
  task_args args_;
  std::atomic<uint32_t> last_alive_{0};
};

// "bindcpu": when false (the default) nothing is pinned. The configuration
// loader sets it.
void set_bind_cpu(bool enabled);
bool bind_cpu();

}  // namespace Brennick

// Names a thread for debuggers and `ps`: the calling thread when thread_id is
// its own id (or 0), another thread of this process through /proc otherwise.
// The platform keeps 15 characters.
void name_thread_for_debugger(uint32_t thread_id, const char* name);

// The calling thread's kernel id.
uint32_t current_thread_id();

// Processors this process may run on (its affinity mask, which taskset or a
// container may narrow); at least 1.
int allowed_processor_count();

// A processor index in [0, processor count - 1], uniformly drawn from one
// generator seeded once per process, so threads started together spread out.
int random_cpu_index();
// Same draw over a given processor count (count 0 or below answers 0).
int random_cpu_index_of(int processor_count);

// Pins a thread to one processor of the ones this process may use when
// "bindcpu" is on; 0 and no change otherwise. Answers the group (always 0 on
// this platform) or -1 when the processor cannot be found or set.
int set_thread_cpu(pthread_t thread, int index);

// Where index lands over processor groups of the given sizes: group and
// position within it, or false when the groups cannot be walked.
bool cpu_for_index(int index, const std::vector<uint32_t>& group_sizes, int* group, int* position);

// True when at least ms have passed since *stamp (unsigned 32-bit tick
// difference, so the tick wrap is harmless); false for negative ms.
bool tick_elapsed(const uint32_t* stamp, int32_t ms);

// Creates the thread running `body` and waits up to 1280 ms (polled every
// millisecond) for `running` to report true. 0; -1 when the thread cannot be
// created; -2 when it never reported running (the caller stops it). Logs
// "<create_name> start failed( errno )." or "<run_name>::Start - start
// failed. ( run )".
int launch_thread(std::thread& handle, std::function<void()> body, const std::function<bool()>& running,
                  const char* create_name, const char* run_name);
