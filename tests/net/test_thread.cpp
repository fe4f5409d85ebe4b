// Thread classes, the fixed pool and the thread helpers.
#include "net/thread.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "net/task_pool_fixed.h"
#include "net/thread_pool_manager.h"
#include "support/loopback.h"

using namespace Brennick;

namespace {

using test_support::wait_until;

// Reads the system name of one thread of this process from /proc. The result is empty if the file
// cannot be read.
std::string thread_comm(uint32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// A thread body that serves until told to stop.
struct serving_body {
  std::atomic<int> runs{0};
  // Starts at -100 so that a callback index of 0 can be told apart from no call at all.
  std::atomic<int> index{-100};
  std::atomic<uint32_t> tid{0};
  // Records the call, its index and its thread id, then sleeps in 1 ms steps until should_run
  // turns false, and returns 7.
  static int run(task_args* args) {
    auto* self = static_cast<serving_body*>(args->user);
    self->runs++;
    self->index = args->index;
    self->tid = current_thread_id();
    while (args->should_run()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 7;
  }
};

task_sink sink_for(serving_body& body) {
  task_sink sink;
  sink.user = &body;
  sink.run = &serving_body::run;
  return sink;
}

}  // namespace

TEST(ThreadName, SixteenStayWholeSeventeenKeepFifteen) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"thread:manager", "thread:manager"},
      {"0123456789abcdef", "0123456789abcdef"},
      {"0123456789abcdefg", "0123456789abcde"},
      {"us:select:work123", "us:select:work1"},
  };
  // Names up to 16 characters are kept whole. A longer name is cut to its first 15, so
  // "us:select:work123" becomes "us:select:work1".
  for (auto& c : cases) {
    CBaseThread thread;
    thread.set_name(c.in);
    EXPECT_EQ(thread.name(), c.out) << c.in;
  }
}

TEST(BaseThread, StartRunsCallbackOnceWithIndexAndStopEndsIt) {
  serving_body body;
  CBaseThread thread;
  thread.set_name("demo-single");
  thread.set_task(sink_for(body));
  ASSERT_EQ(thread.start(5), 0);
  // The handshake guarantees the callback has begun when start returns.
  EXPECT_TRUE(thread.is_running());
  EXPECT_NE(thread.thread_id(), 0u);
  ASSERT_TRUE(wait_until([&] { return body.index.load() == 5; }));
  // The name set before start becomes the thread's system name.
  EXPECT_EQ(thread_comm(thread.thread_id()), "demo-single");

  // Starting a running thread changes nothing, not even the index.
  EXPECT_EQ(thread.start(9), 0);
  // Calling start on a running thread returns 0 and leaves the index at 5.
  EXPECT_EQ(thread.args().index, 5);

  EXPECT_EQ(thread.stop(), 0);
  EXPECT_FALSE(thread.is_running());
  EXPECT_FALSE(thread.has_handle());
  EXPECT_EQ(body.runs.load(), 1);
  // The keep-running predicate stamped the last-alive time.
  EXPECT_NE(thread.last_alive(), 0u);

  // It can be started again after a stop.
  ASSERT_EQ(thread.start(2), 0);
  ASSERT_TRUE(wait_until([&] { return body.runs.load() == 2; }));
  EXPECT_EQ(body.index.load(), 2);
  thread.stop();
}

TEST(BaseThread, StartWithoutCallbackIsRefusedNotHung) {
  CBaseThread thread;
  // Runs through async with a 5 s limit, so a start that hangs fails this test without blocking
  // the whole suite.
  auto started = std::async(std::launch::async, [&] { return thread.start(0); });
  ASSERT_EQ(started.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "start without callback hung";
  EXPECT_EQ(started.get(), -1);
  EXPECT_FALSE(thread.is_running());
  EXPECT_FALSE(thread.has_handle());
}

TEST(BaseThread, StopOnOwnThreadIsRefused) {
  struct self_stopper {
    CBaseThread* thread = nullptr;
    std::atomic<int> stop_result{-5};
    std::atomic<bool> still_running{false};
    static int run(task_args* args) {
      auto* self = static_cast<self_stopper*>(args->user);
      // Calling stop from the thread's own callback returns 0 but has no effect: the thread keeps
      // running and no stop is flagged.
      self->stop_result = self->thread->stop();
      self->still_running = self->thread->is_running() && !self->thread->stop_requested();
      while (args->should_run()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    }
  } body;
  CBaseThread thread;
  body.thread = &thread;
  task_sink sink;
  sink.user = &body;
  sink.run = &self_stopper::run;
  thread.set_task(sink);
  ASSERT_EQ(thread.start(0), 0);
  ASSERT_TRUE(wait_until([&] { return body.stop_result.load() != -5; }));
  EXPECT_EQ(body.stop_result.load(), 0);
  EXPECT_TRUE(body.still_running.load());
  // The stop called from the test's thread is what ends it.
  thread.stop();
}

TEST(BaseThread, EndedThreadIsCollectedByStopAndRestartable) {
  struct once {
    std::atomic<int> calls{0};
    static int run(task_args* args) {
      static_cast<once*>(args->user)->calls++;
      return 0;
    }
  } body;
  CBaseThread thread;
  task_sink sink;
  sink.user = &body;
  sink.run = &once::run;
  thread.set_task(sink);
  ASSERT_EQ(thread.start(1), 0);
  // The callback returns at once. The thread then counts as not running, but its handle stays open
  // until start or stop collects it.
  ASSERT_TRUE(wait_until([&] { return !thread.is_running(); }));
  EXPECT_TRUE(thread.has_handle());  // ended, handle still open
  ASSERT_EQ(thread.start(1), 0);     // start collects the old one
  ASSERT_TRUE(wait_until([&] { return body.calls.load() == 2; }));
  thread.stop();
  EXPECT_FALSE(thread.has_handle());
}

TEST(ManualEvent, StaysSignalledUntilReset) {
  manual_event event;
  EXPECT_FALSE(event.wait_for(1));
  event.set();
  EXPECT_TRUE(event.wait_for(1));
  EXPECT_TRUE(event.wait_for(1));  // manual reset: still set
  event.reset();
  EXPECT_FALSE(event.wait_for(1));
}

TEST(TickElapsed, NegativeZeroAndWrap) {
  manual_clock clock(0xFFFFFFF0ull);  // 16 ms before the 32-bit wrap
  uint32_t stamp = tick_count();
  // Measured against a stamp taken just now, -1 ms is never elapsed, 0 ms is, and 1 ms is not yet.
  EXPECT_FALSE(tick_elapsed(&stamp, -1));
  EXPECT_TRUE(tick_elapsed(&stamp, 0));
  EXPECT_FALSE(tick_elapsed(&stamp, 1));
  clock.advance(40);  // now past the wrap: the 32-bit tick is small
  ASSERT_LT(tick_count(), stamp);
  // 0xFFFFFFF0 + 40 wraps to 24, and 24 - 0xFFFFFFF0 taken mod 2^32 is 40. So 40 ms has elapsed
  // and 41 has not.
  EXPECT_TRUE(tick_elapsed(&stamp, 40));
  EXPECT_FALSE(tick_elapsed(&stamp, 41));
}

TEST(CpuPinning, IndexWalksProcessorGroups) {
  struct {
    int index;
    std::vector<uint32_t> groups;
    bool ok;
    int group, position;
  } cases[] = {
      {11, {8}, true, 0, 3},
      {0, {8}, true, 0, 0},
      {7, {8}, true, 0, 7},
      {8, {8}, true, 0, 0},
      {5, {4, 4}, true, 1, 1},
      {3, {4, 4}, true, 0, 3},
      {4, {4, 2}, true, 1, 0},
      {13, {4, 2}, true, 0, 1},  // 13 mod 6 = 1
      {1, {}, false, 0, 0},
      {-1, {8}, false, 0, 0},
  };
  for (auto& c : cases) {
    // Both start at -9 so that outputs left unset show up in a failure.
    int group = -9, position = -9;
    EXPECT_EQ(cpu_for_index(c.index, c.groups, &group, &position), c.ok) << c.index;
    if (!c.ok) continue;
    EXPECT_EQ(group, c.group) << c.index;
    EXPECT_EQ(position, c.position) << c.index;
  }
}

TEST(CpuPinning, BindCpuOffLeavesAffinityAloneOnPins) {
  serving_body body;
  CBaseThread thread;
  thread.set_task(sink_for(body));
  ASSERT_EQ(thread.start(0), 0);

  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(pthread_getaffinity_np(thread.native_handle(), sizeof before, &before), 0);

  // With binding off, set_thread_cpu returns 0 and leaves the affinity mask untouched.
  set_bind_cpu(false);
  EXPECT_EQ(set_thread_cpu(thread.native_handle(), 1), 0);
  cpu_set_t after;
  CPU_ZERO(&after);
  ASSERT_EQ(pthread_getaffinity_np(thread.native_handle(), sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));

  set_bind_cpu(true);
  const int allowed = CPU_COUNT(&before);
  // An index of allowed + 1 wraps to 1, so the thread is pinned to exactly one processor, the
  // second in the allowed set.
  EXPECT_EQ(set_thread_cpu(thread.native_handle(), allowed + 1), 0);
  ASSERT_EQ(pthread_getaffinity_np(thread.native_handle(), sizeof after, &after), 0);
  EXPECT_EQ(CPU_COUNT(&after), 1);
  // Pinned to the second processor the process may use (index wraps).
  int wanted = -1, seen = 0;
  for (int i = 0; i < CPU_SETSIZE && wanted < 0; ++i) {
    // Finds the allowed processor at position 1 % allowed, counting from zero; with only one
    // processor, that is the one.
    if (CPU_ISSET(i, &before) && seen++ == 1 % allowed) wanted = i;
  }
  EXPECT_TRUE(CPU_ISSET(wanted, &after));
  // Binding is turned back off so that later tests see it disabled.
  set_bind_cpu(false);
  thread.stop();
}

TEST(CpuPinning, RandomIndexSpreadsWithinOneSecond) {
  // Reseeding from the calendar second made every draw of one second equal,
  // so a whole pool landed on one processor.
  std::set<int> seen;
  for (int i = 0; i < 64; ++i) {
    int index = random_cpu_index_of(8);
    ASSERT_GE(index, 0);
    ASSERT_LT(index, 8);
    seen.insert(index);
  }
  // 64 draws over 8 values must hit at least 4 different ones, and an empty range gives 0.
  EXPECT_GE(seen.size(), 4u);
  EXPECT_EQ(random_cpu_index_of(0), 0);
  int any = random_cpu_index();
  EXPECT_GE(any, 0);
}

TEST(FixedPool, CountOutOfRangeCreatesNothing) {
  CTaskThreadPool pool;
  serving_body body;
  // Counts of 0, 1025 and -3 are refused with 2018 before any thread is created.
  EXPECT_EQ(pool.start(0, sink_for(body)), 2018);
  EXPECT_EQ(pool.start(1025, sink_for(body)), 2018);
  EXPECT_EQ(pool.start(-3, sink_for(body)), 2018);
  EXPECT_FALSE(pool.is_running());
  EXPECT_EQ(pool.count(), 0);
  EXPECT_EQ(body.runs.load(), 0);
}

TEST(FixedPool, NamedThreadsRunTheirIndexUntilStopped) {
  struct indexed_body {
    std::atomic<int> running{0};
    std::atomic<uint32_t> seen_mask{0};
    std::atomic<int> predicate_value{0};
    static int run(task_args* args) {
      auto* self = static_cast<indexed_body*>(args->user);
      EXPECT_EQ(args->key, -1);
      EXPECT_EQ(args->task, nullptr);
      // Each thread sets the bit for its own index, so eight threads with indexes 0 to 7 give
      // 0xFF.
      self->seen_mask |= 1u << args->index;
      // keep_running reports -1 while the pool runs, not just any nonzero value.
      self->predicate_value = args->keep_running();
      self->running++;
      while (args->keep_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      self->running--;
      return 0;
    }
  } body;
  CTaskThreadPool pool;
  pool.set_name("demo");
  task_sink sink;
  sink.user = &body;
  sink.run = &indexed_body::run;
  ASSERT_EQ(pool.start(8, sink), 0);
  EXPECT_TRUE(pool.is_running());
  ASSERT_TRUE(wait_until([&] { return body.running.load() == 8; }));
  EXPECT_EQ(body.seen_mask.load(), 0xFFu);
  EXPECT_EQ(body.predicate_value.load(), -1);
  // What `ps -L -o comm=` shows for the process.
  for (int i = 0; i < 8; ++i) {
    CBaseThread* thread = pool.thread(i);
    ASSERT_NE(thread, nullptr);
    // Pool threads are named as the pool name, a dot and the thread's index.
    EXPECT_EQ(thread_comm(thread->thread_id()), "demo." + std::to_string(i));
  }
  EXPECT_EQ(pool.stop(), 0);
  EXPECT_EQ(body.running.load(), 0);  // stop waited for every callback
  EXPECT_FALSE(pool.is_running());
  EXPECT_EQ(pool.count(), 0);
}

TEST(FixedPool, PsListsManagerAndPoolThreadsByName) {
  // `command -v ps` prints a path only when ps exists; with no output, the test is skipped.
  FILE* probe = popen("command -v ps", "r");
  char path[256] = {};
  bool have_ps = probe && std::fgets(path, sizeof path, probe) != nullptr;
  if (probe) pclose(probe);
  if (!have_ps) GTEST_SKIP() << "no ps";

  CThreadPoolManager manager;
  ASSERT_EQ(manager.start(), 0);
  struct idle_body {
    static int run(task_args* args) {
      while (args->keep_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    }
  };
  CTaskThreadPool pool;
  pool.set_name("demo");
  task_sink sink;
  sink.run = &idle_body::run;
  ASSERT_EQ(pool.start(8, sink), 0);

  std::string command = "ps -L -o comm= -p " + std::to_string(getpid());
  FILE* ps = popen(command.c_str(), "r");
  ASSERT_NE(ps, nullptr);
  std::multiset<std::string> names;
  char line[64];
  while (std::fgets(line, sizeof line, ps)) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    names.insert(name);
  }
  pclose(ps);
  // Both are stopped before the checks, so a failed expectation leaves no threads running.
  pool.stop();
  manager.stop();
  EXPECT_GE(names.count("thread:manager"), 1u);
  // Each pool thread's name must appear exactly once, and the manager's at least once.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(names.count("demo." + std::to_string(i)), 1u) << i;
}
