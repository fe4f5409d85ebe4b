// Scheduler timers, the pool manager's timed tasks and its thread.
#include "net/task_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "net/thread_pool_manager.h"
#include "support/loopback.h"

using namespace Brennick;

namespace {

using test_support::wait_until;

// A timed task whose callback counts its runs and answers a scripted result.
struct counted_task {
  // Atomic because the callback may run on the manager's thread while the test thread reads the
  // count.
  std::atomic<int> runs{0};
  std::atomic<uint32_t> last_tick{0};
  // The callback returns this value to the manager; the tests set it to 0 to have the task
  // dropped, and any other value keeps it registered.
  std::atomic<int> answer{2023};
  // Recovers the counted_task through task->owner, which record() sets to this, so the
  // counted_task must outlive every registration made from it.
  static int callback(timer_task* task) {
    auto* self = static_cast<counted_task*>(task->owner);
    self->runs++;
    // Stamps the tick of the run so a test can subtract the registration tick and bound the delay.
    self->last_tick = tick_count();
    return self->answer.load();
  }
  // Builds the record by value; one counted_task may supply several keys, as
  // StopForgetsPoolsAndTasks does with keys 1 and 2, and then runs counts them all.
  timer_task record(int64_t key, uint16_t period) {
    timer_task task;
    task.key = key;
    task.owner = this;
    task.period = period;
    // last_run is stamped now, so the first run falls due one period after registration, not at
    // once.
    task.last_run = tick_count();
    task.callback = &counted_task::callback;
    return task;
  }
};

// Wires a manager's scheduler as start() does, without its thread, so a test
// can drive wake-ups one by one.
void wire_without_thread(CThreadPoolManager& manager) {
  // The sink sends each due timer to dispatch with the manager as user, so tests that call
  // run_tick reach the timed tasks without a thread.
  task_sink sink;
  sink.user = &manager;
  sink.run = &CThreadPoolManager::dispatch;
  manager.scheduler().set_sink(sink);
  // Both timers use 10 ms, so the wake period starts at 10 before any timed task is added.
  manager.scheduler().set_timer(CThreadPoolManager::kUpkeepTimer, 10);
  manager.scheduler().set_timer(CThreadPoolManager::kTimedTaskTimer, 10);
}

}  // namespace

// The table expects a period longer than the current wake to leave it alone and a shorter period p
// to give gcd(p, wake mod p); for {10, 25} the wake stays 10, not gcd 5, and for {10, 3} it
// becomes gcd(3, 1) = 1.
TEST(Scheduler, WakePeriodFollowsGcdRule) {
  struct {
    std::vector<int32_t> periods;
    uint32_t wake;
  } cases[] = {
      {{10, 10}, 10},
      {{10, 10, 4}, 2},  // gcd(4, 10 mod 4)
      {{10, 10, 4, 15}, 2},
      {{10, 5}, 5},  // a divisor of the current period
      {{10, 20}, 10},
      {{10, 3}, 1},
      {{10, 25}, 10},
      {{10, 6, 4}, 2},  // 10 -> gcd(6, 4) = 2 -> unchanged by 4
  };
  // A fresh scheduler for each case, so no wake period carries over.
  for (auto& c : cases) {
    CTaskScheduler scheduler;
    int64_t id = 1;
    // Ids are distinct, so each period is its own timer rather than another reference on one id.
    for (int32_t period : c.periods) EXPECT_TRUE(scheduler.set_timer(id++, period));
    EXPECT_EQ(scheduler.wake_period(), c.wake) << c.periods.size();
    // The thread's wait period is expected to read 0 when the wake is 10 and to equal the wake
    // otherwise.
    EXPECT_EQ(scheduler.thread().wait_period(), static_cast<int32_t>(c.wake == 10 ? 0 : c.wake));
  }
}

TEST(Scheduler, InvalidPeriodRefused) {
  CTaskScheduler scheduler;
  // Zero and negative periods are both refused and nothing is stored.
  EXPECT_FALSE(scheduler.set_timer(1, 0));
  EXPECT_FALSE(scheduler.set_timer(1, -4));
  EXPECT_EQ(scheduler.timer_count(), 0u);
}

TEST(Scheduler, KilledTimerPurgedAndIdleWakeIsFive) {
  manual_clock clock;
  struct sink_counter {
    std::vector<int64_t> ids;
    static int run(task_args* args) {
      static_cast<sink_counter*>(args->user)->ids.push_back(args->key);
      return 0;
    }
  } counter;
  CTaskScheduler scheduler;
  task_sink sink;
  sink.user = &counter;
  sink.run = &sink_counter::run;
  scheduler.set_sink(sink);
  ASSERT_TRUE(scheduler.set_timer(7, 10));
  // The same id a second time adds a reference and replaces the period, so the first fire comes 20
  // ms later: nothing at 19, key 7 at 20.
  ASSERT_TRUE(scheduler.set_timer(7, 20));  // second reference, new period
  EXPECT_EQ(scheduler.run_tick(), 0);
  EXPECT_TRUE(counter.ids.empty());
  clock.advance(19);
  scheduler.run_tick();
  EXPECT_TRUE(counter.ids.empty());
  clock.advance(1);
  scheduler.run_tick();
  EXPECT_EQ(counter.ids, std::vector<int64_t>{7});

  // The first kill drops one of the two references, so the timer survives the tick; only the
  // second kill purges it.
  scheduler.kill_timer(7);
  scheduler.run_tick();
  EXPECT_TRUE(scheduler.has_timer(7));  // one reference left
  scheduler.kill_timer(7);
  scheduler.run_tick();
  EXPECT_FALSE(scheduler.has_timer(7));
  // With no timers left the wake period falls to 5 ms.
  EXPECT_EQ(scheduler.wake_period(), 5u);
}

TEST(Scheduler, ThreadReportsDueTimersAndStops) {
  manual_clock clock;
  struct sink_counter {
    std::atomic<int> fired{0};
    static int run(task_args* args) {
      // Only key 42 is counted, so other timers reaching the sink do not disturb the check.
      if (args->key == 42) static_cast<sink_counter*>(args->user)->fired++;
      return 0;
    }
  } counter;
  CTaskScheduler scheduler;
  scheduler.set_name("sched:test");
  task_sink sink;
  sink.user = &counter;
  sink.run = &sink_counter::run;
  scheduler.set_sink(sink);
  ASSERT_TRUE(scheduler.start());
  ASSERT_TRUE(scheduler.set_timer(42, 50));
  // One tick short of the 50 ms period, then 30 ms of real time for the thread to run; the timer
  // must not fire yet.
  clock.advance(49);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(counter.fired.load(), 0);
  clock.advance(1);
  EXPECT_TRUE(wait_until([&] { return counter.fired.load() == 1; }));
  // Stopping joins the thread and, as the count shows, clears every timer.
  EXPECT_TRUE(scheduler.stop());
  EXPECT_FALSE(scheduler.thread().is_running());
  EXPECT_EQ(scheduler.timer_count(), 0u);
}

TEST(PoolManager, AddTaskTwiceWithOneKeyRefusesSecond) {
  CThreadPoolManager manager;
  counted_task task;
  EXPECT_TRUE(manager.add_task(task.record(5, 100)));
  // A second add with the same key is refused even with another period, and the first record
  // stays.
  EXPECT_FALSE(manager.add_task(task.record(5, 200)));
  EXPECT_EQ(manager.task_count(), 1u);
  timer_task no_callback;
  no_callback.key = 6;
  // A record without a callback is refused.
  EXPECT_FALSE(manager.add_task(no_callback));
}

TEST(PoolManager, DelTaskBeforeStartRemovesIt) {
  manual_clock clock;
  CThreadPoolManager manager;
  counted_task task;
  ASSERT_TRUE(manager.add_task(task.record(9, 10)));
  // Before the start it used to answer true and leave the task to run later.
  EXPECT_TRUE(manager.del_task(9));
  EXPECT_FALSE(manager.has_task(9));
  // The key is already gone, so a second removal answers false.
  EXPECT_FALSE(manager.del_task(9));
  clock.advance(50);
  // Running the timed-task pass directly after 50 ms proves the removed task is not run later.
  manager.run_timed_tasks();
  EXPECT_EQ(task.runs.load(), 0);

  // After start, removal of a just-added task works the same way.
  manager.start();
  ASSERT_TRUE(manager.add_task(task.record(10, 10)));
  EXPECT_TRUE(manager.del_task(10));
  EXPECT_FALSE(manager.del_task(10));
  manager.stop();
}

TEST(PoolManager, ThousandMillisecondTaskFiresWithinTwelveMilliseconds) {
  // Drives the scheduler wake by wake, advancing the clock by the wake
  // period each time, for registrations at every phase of the 10 ms timer.
  for (uint32_t phase = 0; phase < 10; ++phase) {
    // Each phase gets a fresh clock at 5000, a fresh manager and a wired scheduler.
    manual_clock clock(5000);
    CThreadPoolManager manager;
    wire_without_thread(manager);
    // One tick at 5010 fixes the 10 ms timer's phase before the registration.
    clock.advance(10);
    manager.scheduler().run_tick();
    // Registered between two wake-ups, `phase` ms after the last one.
    clock.advance(phase);
    counted_task task;
    const uint32_t registered = tick_count();
    ASSERT_TRUE(manager.add_task(task.record(77, 1000)));
    // Advances to the next 10 ms boundary, e.g. phase 7 registers at 5017 and the tick runs at
    // 5020.
    clock.advance(10 - phase);
    manager.scheduler().run_tick();
    // Steps by whatever wake period the scheduler reports, capped at 2000 steps so a task that
    // never fires ends the loop.
    for (int step = 0; step < 2000 && task.runs.load() == 0; ++step) {
      clock.advance(manager.scheduler().wake_period());
      manager.scheduler().run_tick();
    }
    ASSERT_EQ(task.runs.load(), 1) << phase;
    // Unsigned difference of ticks; the bounds require at least the full 1000 ms period and at
    // most 12 ms late.
    const uint32_t delay = task.last_tick.load() - registered;
    EXPECT_GE(delay, 1000u) << phase;
    EXPECT_LE(delay, 1012u) << phase;
    // While a timed task exists the thread wakes every 3 ms.
    EXPECT_EQ(manager.scheduler().wake_period(), 3u);
  }
}

TEST(PoolManager, ShortPeriodRunsAtTimedTaskCadenceAndWakeReturnsToTen) {
  manual_clock clock;
  CThreadPoolManager manager;
  wire_without_thread(manager);
  counted_task task;
  // A 2 ms period, yet the runs below are expected 10 to 12 ms apart, at the cadence of the 10 ms
  // timed-task timer.
  ASSERT_TRUE(manager.add_task(task.record(3, 2)));
  std::vector<uint32_t> runs_at;
  for (int step = 0; step < 40; ++step) {
    clock.advance(manager.scheduler().wake_period());
    int before = task.runs.load();
    manager.scheduler().run_tick();
    // Records the tick only on wakes where the run count moved.
    if (task.runs.load() != before) runs_at.push_back(tick_count());
  }
  ASSERT_GE(runs_at.size(), 3u);
  for (size_t i = 1; i < runs_at.size(); ++i) {
    EXPECT_GE(runs_at[i] - runs_at[i - 1], 10u);
    EXPECT_LE(runs_at[i] - runs_at[i - 1], 12u);
  }
  // Answering 0 removes the task; with none left the wake period is 10 ms.
  task.answer = 0;
  // At most ten wakes for the 0 answer to take effect and remove the task.
  for (int step = 0; step < 10 && manager.has_task(3); ++step) {
    clock.advance(manager.scheduler().wake_period());
    manager.scheduler().run_tick();
  }
  EXPECT_FALSE(manager.has_task(3));
  EXPECT_EQ(manager.scheduler().wake_period(), 10u);
}

TEST(PoolManager, IdleManagerSleepsUntilItsNextTaskIsDue) {
  CThreadPoolManager manager;
  ASSERT_EQ(manager.start(), 0);
  counted_task task;
  ASSERT_TRUE(manager.add_task(task.record(91, 200)));
  ASSERT_TRUE(wait_until([&] { return task.runs.load() >= 1; }));
  // The scheduler thread's kernel id, used to read its own status file under /proc.
  const uint32_t tid = manager.scheduler().thread().thread_id();
  auto switches = [tid] {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    long long total = 0;
    // Both the voluntary and the nonvoluntary lines contain "ctxt_switches:", so the lambda sums
    // both counts.
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stoll(line.substr(line.find(':') + 1));
    return total;
  };
  const long long before = switches();
  const int runs = task.runs.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  // A 3 ms wake period would be about 150 wake-ups; sleeping to the task's
  // due time, a handful. The task still keeps its period.
  EXPECT_LE(switches() - before, 12);
  // A 200 ms period over 450 ms must still produce at least one run.
  EXPECT_GE(task.runs.load() - runs, 1);
  manager.stop();
}

TEST(PoolManager, ManagerThreadIsNamedAndRunsTimedTasksUntilZero) {
  manual_clock clock;
  CThreadPoolManager manager;
  ASSERT_EQ(manager.start(), 0);
  // A second start answers 0 without a second thread.
  EXPECT_EQ(manager.start(), 0);  // already started
  uint32_t tid = manager.scheduler().thread().thread_id();
  // The thread names itself once it runs, which may be after start returns.
  std::string name;
  // Polls the thread's comm file because the name is set from inside the thread; the EXPECT below
  // reports a timeout.
  wait_until([&] {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::getline(comm, name);
    return name == "thread:manager";
  });
  EXPECT_EQ(name, "thread:manager");

  counted_task task;
  ASSERT_TRUE(manager.add_task(task.record(1234, 1000)));
  // One tick before the 1000 ms period; 40 ms of real time must pass without a run.
  clock.advance(999);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(task.runs.load(), 0);
  // Let the injected time flow about as fast as real time.
  auto flow_until = [&](auto pred) {
    for (int ms = 0; ms < 3000 && !pred(); ++ms) {
      clock.advance(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
  };
  ASSERT_TRUE(flow_until([&] { return task.runs.load() == 1; }));
  // With the answer 0 and the clock 990 ms further, the second run removes the task, so runs ends
  // at 2.
  task.answer = 0;
  clock.advance(990);
  ASSERT_TRUE(flow_until([&] { return !manager.has_task(1234); }));
  EXPECT_EQ(task.runs.load(), 2);
  EXPECT_EQ(manager.stop(), 0);
  EXPECT_FALSE(manager.scheduler().thread().is_running());
}

TEST(PoolManager, CallbackMayAddAndRemoveOtherTasksAndItself) {
  manual_clock clock;
  CThreadPoolManager manager;
  struct juggler {
    CThreadPoolManager* manager = nullptr;
    counted_task added;
    std::atomic<int> runs{0};
    static int callback(timer_task* task) {
      auto* self = static_cast<juggler*>(task->owner);
      self->runs++;
      // The callback changes the task set during the pass: it removes key 2, adds key 3 and
      // removes its own key, which must not wait on itself.
      self->manager->del_task(2);                                  // another key
      self->manager->add_task(self->added.record(3, 10));          // a new key
      EXPECT_TRUE(self->manager->del_task(task->key));             // itself, no wait
      return 2023;
    }
  } j;
  j.manager = &manager;
  counted_task victim;
  timer_task own;
  own.key = 1;
  own.owner = &j;
  own.period = 10;
  own.last_run = tick_count();
  own.callback = &juggler::callback;
  ASSERT_TRUE(manager.add_task(own));
  ASSERT_TRUE(manager.add_task(victim.record(2, 1000)));

  clock.advance(10);
  // The pass runs on another thread so a hang shows as a timeout; its result is the 2023 the
  // callback answered.
  auto pass = std::async(std::launch::async, [&] { return manager.run_timed_tasks(); });
  ASSERT_EQ(pass.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "timed-task pass deadlocked";
  EXPECT_EQ(pass.get(), 2023);
  EXPECT_EQ(j.runs.load(), 1);
  EXPECT_FALSE(manager.has_task(1));
  EXPECT_FALSE(manager.has_task(2));
  EXPECT_TRUE(manager.has_task(3));
  // Key 3 was stamped at the previous pass, so it is due now; key 1 must not run again and the
  // removed victim never ran.
  clock.advance(10);
  manager.run_timed_tasks();
  EXPECT_EQ(j.runs.load(), 1);
  EXPECT_EQ(j.added.runs.load(), 1);
  EXPECT_EQ(victim.runs.load(), 0);
}

TEST(PoolManager, DelTaskOfAnotherKeyDoesNotWaitForRunningHousekeeping) {
  // Housekeeping waits on something the stopping service does only after its
  // del_task returns: holding the task lock over the whole pass deadlocked.
  manual_clock clock;
  CThreadPoolManager manager;
  struct housekeeping {
    std::promise<void> entered;
    std::shared_future<void> release;
    static int callback(timer_task* task) {
      auto* self = static_cast<housekeeping*>(task->owner);
      self->entered.set_value();
      // A bounded wait so a test failure cannot hang the manager thread forever.
      self->release.wait_for(std::chrono::seconds(5));
      return 2023;
    }
  } keeper;
  std::promise<void> release;
  keeper.release = release.get_future().share();
  timer_task hk;
  hk.key = 100;
  hk.owner = &keeper;
  hk.period = 10;
  hk.last_run = tick_count();
  hk.callback = &housekeeping::callback;
  counted_task service;
  ASSERT_TRUE(manager.add_task(hk));
  ASSERT_TRUE(manager.add_task(service.record(200, 1000)));
  // Tasks are added before start, so the thread finds both at its first pass.
  ASSERT_EQ(manager.start(), 0);
  clock.advance(10);
  ASSERT_EQ(keeper.entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  // Removes the other key from a second thread while the housekeeping callback is blocked; it must
  // return within 2 s.
  auto stop_service = std::async(std::launch::async, [&] { return manager.del_task(200); });
  EXPECT_EQ(stop_service.wait_for(std::chrono::seconds(2)), std::future_status::ready)
      << "del_task of another key waited for the running callback";
  // Unblocks the callback only after the removal has been checked, then collects its result.
  release.set_value();
  EXPECT_TRUE(stop_service.get());
  manager.stop();
}

TEST(PoolManager, DelTaskOfRunningCallbackWaitsForItThenItNeverRunsAgain) {
  manual_clock clock;
  CThreadPoolManager manager;
  struct slow {
    std::atomic<int> inside{0};
    std::atomic<int> runs{0};
    std::promise<void> entered;
    static int callback(timer_task* task) {
      auto* self = static_cast<slow*>(task->owner);
      self->inside = 1;
      // Only the first run sets the promise, since a second set_value on it would throw.
      if (self->runs++ == 0) self->entered.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      self->inside = 0;
      return 2023;
    }
  } body;
  timer_task own;
  own.key = 300;
  own.owner = &body;
  own.period = 10;
  own.last_run = tick_count();
  own.callback = &slow::callback;
  ASSERT_TRUE(manager.add_task(own));
  ASSERT_EQ(manager.start(), 0);
  clock.advance(10);
  ASSERT_EQ(body.entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The service's stop removes its own task while that task runs.
  auto removal = std::async(std::launch::async, [&] { return manager.del_task(300); });
  ASSERT_EQ(removal.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "del_task deadlocked";
  EXPECT_TRUE(removal.get());
  EXPECT_EQ(body.inside.load(), 0);  // callback had returned
  int runs = body.runs.load();
  // 100 ms of injected time with real time to act, and the run count must not move after removal.
  clock.advance(100);
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(body.runs.load(), runs);
  manager.stop();
}

TEST(PoolManager, StopForgetsPoolsAndTasks) {
  CThreadPoolManager manager;
  counted_task task;
  ASSERT_EQ(manager.start(), 0);
  ASSERT_TRUE(manager.add_task(task.record(1, 1000)));
  ASSERT_TRUE(manager.add_task(task.record(2, 1000)));
  // With no pool registered, upkeep answers 0.
  EXPECT_EQ(manager.upkeep(), 0);  // no pool registered
  manager.stop();
  // Stop forgets the timed tasks and leaves the manager unstarted, and start then works again.
  EXPECT_EQ(manager.task_count(), 0u);
  EXPECT_FALSE(manager.is_started());
  // It can be started again.
  ASSERT_EQ(manager.start(), 0);
  EXPECT_TRUE(manager.scheduler().thread().is_running());
  manager.stop();
}

TEST(PoolManager, LogWriterRegistersAsTimedTask) {
  // The hooks let the log writer register itself with the shared manager, keyed by the address of
  // the log object.
  install_log_timer_hooks();
  CLogFile log;
  log.Start();
  const int64_t key = static_cast<int64_t>(reinterpret_cast<uintptr_t>(&log));
  EXPECT_TRUE(CThreadPoolManager::instance().has_task(key));
  log.Stop();
  EXPECT_FALSE(CThreadPoolManager::instance().has_task(key));
  // Empty hooks are restored so later tests do not reach the shared manager through the log.
  CLogFile::set_timer_hooks(log_timer_hooks{});
}
