// Thread classes and the small thread helpers.
#include "net/thread.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <random>

#include "foundation/clock.h"
#include "foundation/log.h"

// ---------------------------------------------------------------- AutoLock

AutoLock::AutoLock(JMutex* mutex) : mutex_(mutex) {
  if (mutex_ && mutex_->IsInitialized()) mutex_->Lock();
}

AutoLock::~AutoLock() { release(); }

void AutoLock::release() {
  if (released_) return;
  released_ = 1;
  if (mutex_ && mutex_->IsInitialized()) mutex_->Unlock();
}

// ---------------------------------------------------------------- helpers

uint32_t current_thread_id() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

void name_thread_for_debugger(uint32_t thread_id, const char* name) {
  if (!name) return;
  char short_name[16];
  std::snprintf(short_name, sizeof short_name, "%s", name);
  if (thread_id == 0 || thread_id == current_thread_id()) {
    pthread_setname_np(pthread_self(), short_name);
    return;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/comm", thread_id);
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, short_name, std::strlen(short_name));
  (void)ignored;
  ::close(fd);
}

namespace {

std::atomic<bool> g_bind_cpu{false};

// Processors this process may run on, in ascending order.
std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  if (cpus.empty()) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < (n > 0 ? n : 1); ++i) cpus.push_back(static_cast<int>(i));
  }
  return cpus;
}

}  // namespace

namespace Brennick {
void set_bind_cpu(bool enabled) { g_bind_cpu = enabled; }
bool bind_cpu() { return g_bind_cpu.load(); }
}  // namespace Brennick

int random_cpu_index_of(int processor_count) {
  if (processor_count <= 0) return 0;
  // Seeded once: reseeding from the calendar second at every call put every
  // thread started within one second on the same processor.
  static std::mutex generator_lock;
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, processor_count - 1);
  std::lock_guard<std::mutex> hold(generator_lock);
  return pick(generator);
}

int allowed_processor_count() { return static_cast<int>(allowed_cpus().size()); }

int random_cpu_index() { return random_cpu_index_of(static_cast<int>(allowed_cpus().size())); }

bool cpu_for_index(int index, const std::vector<uint32_t>& group_sizes, int* group, int* position) {
  int64_t total = 0;
  for (uint32_t size : group_sizes) total += size;
  if (total <= 0 || index < 0) return false;
  int64_t c = index % total + 1;
  for (size_t g = 0; g < group_sizes.size(); ++g) {
    if (c - static_cast<int64_t>(group_sizes[g]) > 0) {
      c -= group_sizes[g];
      continue;
    }
    if (group) *group = static_cast<int>(g);
    if (position) *position = static_cast<int>(c - 1);
    return true;
  }
  return false;
}

int set_thread_cpu(pthread_t thread, int index) {
  if (!Brennick::bind_cpu()) return 0;
  // One group: the processors this process is allowed on, so a restricted
  // container never gets a processor it may not use.
  std::vector<int> cpus = allowed_cpus();
  int group = 0;
  int position = 0;
  if (!cpu_for_index(index, {static_cast<uint32_t>(cpus.size())}, &group, &position)) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpus[static_cast<size_t>(position)], &set);
  if (pthread_setaffinity_np(thread, sizeof set, &set) != 0) return -1;
  return group;
}

bool tick_elapsed(const uint32_t* stamp, int32_t ms) {
  if (ms < 0 || !stamp) return false;
  return static_cast<uint32_t>(Brennick::tick_count() - *stamp) >= static_cast<uint32_t>(ms);
}

namespace Brennick {

// ---------------------------------------------------------------- manual_event

void manual_event::set() {
  std::lock_guard<std::mutex> hold(mutex_);
  signalled_ = true;
  cond_.notify_all();
}

void manual_event::reset() {
  std::lock_guard<std::mutex> hold(mutex_);
  signalled_ = false;
}

void manual_event::wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  cond_.wait(hold, [this] { return signalled_; });
}

bool manual_event::wait_for(int32_t timeout_ms) {
  if (timeout_ms <= 0) {
    wait();
    return true;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  return cond_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return signalled_; });
}

bool manual_event::is_set() {
  std::lock_guard<std::mutex> hold(mutex_);
  return signalled_;
}

// ---------------------------------------------------------------- CMetaThread

void CMetaThread::set_name(const std::string& name) {
  name_ = name.size() > 16 ? name.substr(0, 15) : name;
}

bool CMetaThread::on_own_thread() const {
  // By kernel id, which the routine stores itself: the handle may not be
  // assigned yet when a fresh thread already runs. Ids are unique only among
  // live threads, hence the running flag.
  return running_.load() && thread_id_.load() == current_thread_id();
}

void CMetaThread::close_handle() {
  if (handle_.joinable() && handle_.get_id() != std::this_thread::get_id()) handle_.join();
}

// ---------------------------------------------------------------- CBaseThread

CBaseThread::~CBaseThread() {
  if (handle_.joinable() && handle_.get_id() == std::this_thread::get_id()) {
    handle_.detach();
    return;
  }
  if (handle_.joinable()) {
    if (is_running()) LogError("CBaseThread( %s ) destroyed while running; stopping it.", name_.c_str());
    stop();
  }
}

void CBaseThread::set_task(const task_sink& sink) {
  sink_.user = sink.user;
  sink_.run = sink.run;
  args_.user = sink.user;
  args_.keep_running = [this] { return keep_running(); };
}

int CBaseThread::keep_running() {
  last_alive_ = tick_count();
  return stop_.load() ? 0 : 1;
}

int CBaseThread::start(int index) {
  if (is_running()) return 0;
  // Without a callback the routine would return before releasing the
  // starter, which would then wait for ever.
  if (!sink_.run) {
    LogError("%s start failed( %d ).", "CBaseThread", EINVAL);
    return -1;
  }
  // The previous run has ended (running flag clear): collect it first.
  close_handle();
  args_.index = static_cast<int16_t>(index);
  stop_ = 0;
  event_.reset();
  try {
    handle_ = std::thread(&CBaseThread::thread_main, this);
  } catch (const std::system_error& error) {
    LogError("%s start failed( %d ).", "CBaseThread", error.code().value());
    return -1;
  }
  event_.wait();
  event_.reset();
  return 0;
}

void CBaseThread::thread_main(CBaseThread* self) {
  self->running_ = 1;
  self->thread_id_ = current_thread_id();
  name_thread_for_debugger(self->thread_id_, self->name_.c_str());
  self->run();
  self->running_ = 0;
}

int CBaseThread::run() {
  if (!sink_.run) return -1;
  event_.set();
  return sink_.run(&args_);
}

int CBaseThread::stop() {
  if (on_own_thread()) {
    LogError("CBaseThread::stop - can not stop self!!!");
    return 0;
  }
  stop_ = 1;
  close_handle();
  return 0;
}

}  // namespace Brennick

int launch_thread(std::thread& handle, std::function<void()> body, const std::function<bool()>& running,
                  const char* create_name, const char* run_name) {
  try {
    handle = std::thread(std::move(body));
  } catch (const std::system_error& error) {
    LogError("%s start failed( %d ).", create_name, error.code().value());
    return -1;
  }
  // The classic budget is 64 polls 20 ms apart; polling every millisecond
  // makes a normal start cost well under a millisecond of waiting.
  for (int poll = 0; poll < 1280; ++poll) {
    if (running()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (running()) return 0;
  LogError("%s::Start - start failed. ( run )", run_name);
  return -2;
}
