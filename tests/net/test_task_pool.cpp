// Growable pool base and the per-processor FIFO pool, with the manager's
// upkeep driven by hand (or by its thread where noted) and injected time.
#include "net/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "net/thread_pool_manager.h"
#include "support/loopback.h"

using namespace Brennick;

namespace {

using test_support::wait_until;

// A task of the FIFO pool: the first word selects the queue.
struct fifo_task {
  int32_t selector = 0;
  int id = 0;
  bool block = false;
};

// Records what ran and what was discarded; blocking tasks wait for release().
struct recorder {
  std::mutex lock;
  std::condition_variable cond;
  bool released = false;
  std::vector<int> ran, discarded;
  // Counts tasks that are inside run at the same moment, so tests can wait until exactly N threads
  // are busy.
  std::atomic<int> running{0};

  // Checks that key is -1 and counts the task as running while it executes. A blocking task waits
  // up to 10 s for release, so a stuck test still ends.
  static int run(task_args* args) {
    auto* self = static_cast<recorder*>(args->user);
    auto* task = static_cast<fifo_task*>(args->task);
    EXPECT_EQ(args->key, -1);
    self->running++;
    if (task->block) {
      std::unique_lock<std::mutex> hold(self->lock);
      self->cond.wait_for(hold, std::chrono::seconds(10), [self] { return self->released; });
    }
    {
      std::lock_guard<std::mutex> hold(self->lock);
      self->ran.push_back(task->id);
    }
    self->running--;
    return 0;
  }
  // Called for tasks that are dropped without running; it records their ids in the order they are
  // discarded.
  static int discard(task_args* args) {
    auto* self = static_cast<recorder*>(args->user);
    std::lock_guard<std::mutex> hold(self->lock);
    self->discarded.push_back(static_cast<fifo_task*>(args->task)->id);
    return 0;
  }
  void release() {
    std::lock_guard<std::mutex> hold(lock);
    released = true;
    cond.notify_all();
  }
  size_t ran_count() {
    std::lock_guard<std::mutex> hold(lock);
    return ran.size();
  }
  utask_sink sink() {
    utask_sink s;
    s.user = this;
    s.run = &recorder::run;
    s.discard = &recorder::discard;
    return s;
  }
};

}  // namespace

TEST(FifoPool, StartMaxZeroUsesProcessorCountAndBadMaxFails) {
  CNThreadPool pool;
  pool.set_manager(nullptr);
  // A negative maximum is refused and the pool stays stopped. A maximum of 0 takes the processor
  // count and starts with a single idle thread.
  EXPECT_EQ(pool.start(-2), -1);
  EXPECT_FALSE(pool.is_running());
  ASSERT_EQ(pool.start(0), 0);
  EXPECT_EQ(pool.max_threads(), static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_EQ(pool.idle_count(), 1u);
  pool.stop();
  EXPECT_EQ(pool.status(), "");
}

TEST(FifoPool, PutRefusedWhenNotRunningOrNull) {
  recorder rec;
  CNThreadPool pool;
  pool.set_manager(nullptr);
  pool.set_sink(rec.sink());
  fifo_task task;
  // put_task fails with -1 before start, for a null task, and after stop; nothing reaches the
  // sink.
  EXPECT_EQ(pool.put_task(&task), -1);
  ASSERT_EQ(pool.start(2), 0);
  EXPECT_EQ(pool.put_task(nullptr), -1);
  pool.stop();
  EXPECT_EQ(pool.put_task(&task), -1);
  EXPECT_TRUE(rec.ran.empty());
}

TEST(FifoPool, QueueSelectorIsAbsoluteRemainder) {
  CNThreadPool pool(4);
  struct {
    int32_t selector;
    uint32_t queue;
  } cases[] = {{-7, 3}, {7, 3}, {0, 0}, {4, 0}, {-1, 1}, {INT_MIN, 0}, {INT_MAX, 3}};
  for (auto& c : cases) {
    fifo_task task;
    task.selector = c.selector;
    EXPECT_EQ(pool.queue_of(&task), c.queue) << c.selector;
  }
}

TEST(FifoPool, IdlePutIsHandedOverWithoutQueueing) {
  recorder rec;
  CNThreadPool pool(2);
  pool.set_manager(nullptr);
  pool.set_name("direct");
  pool.set_sink(rec.sink());
  ASSERT_EQ(pool.start(2), 0);
  fifo_task task;
  task.id = 1;
  ASSERT_EQ(pool.put_task(&task), 0);
  ASSERT_TRUE(wait_until([&] { return rec.ran_count() == 1; }));
  // A task handed straight to an idle thread never enters a queue, so both queues report a total
  // of 0.
  EXPECT_NE(pool.queue_status().find("idx=0, total=0, now=0"), std::string::npos);
  EXPECT_NE(pool.queue_status().find("idx=1, total=0, now=0"), std::string::npos);
  pool.stop();
}

TEST(FifoPool, BusyPoolQueuesAndUpkeepGrowsToMaximum) {
  recorder rec;
  CThreadPoolManager manager;  // not started: upkeep is driven by hand
  CNThreadPool pool(2);
  pool.set_manager(&manager);
  pool.set_sink(rec.sink());
  // Starting registers the pool with the manager, which gives it an id of at least 1010.
  ASSERT_EQ(pool.start(3), 0);
  EXPECT_EQ(manager.pool_count(), 1u);
  EXPECT_GE(pool.pool_id(), 1010u);

  std::vector<fifo_task> tasks(6);
  for (int i = 0; i < 6; ++i) {
    tasks[i].id = i;
    tasks[i].selector = i;
    tasks[i].block = true;
  }
  ASSERT_EQ(pool.put_task(&tasks[0]), 0);  // handed to the idle thread
  ASSERT_TRUE(wait_until([&] { return rec.running.load() == 1; }));
  // With the only thread busy, the other five tasks go to queues 1, 0, 1, 0 and 1 by their
  // selectors.
  for (int i = 1; i < 6; ++i) ASSERT_EQ(pool.put_task(&tasks[i]), 0);
  EXPECT_GT(pool.pending(), 0);
  for (int grow = 2; grow <= 3; ++grow) {
    // Each upkeep called by hand returns 2023 and adds one thread, which takes a queued task.
    // Running therefore climbs to 2 and then to 3.
    EXPECT_EQ(manager.upkeep(), 2023);
    ASSERT_TRUE(wait_until([&] { return rec.running.load() == grow; })) << grow;
    EXPECT_EQ(pool.thread_count(), static_cast<size_t>(grow));
  }
  manager.upkeep();  // at the maximum: no fourth thread
  EXPECT_EQ(pool.thread_count(), 3u);
  EXPECT_EQ(pool.peak(), 3u);
  rec.release();
  ASSERT_TRUE(wait_until([&] { return rec.ran_count() == 6; }));
  pool.stop();
  // stop also unregisters the pool from the manager.
  EXPECT_EQ(manager.pool_count(), 0u);
}

TEST(FifoPool, IdleThreadsRetireAfterAMinuteDownToOne) {
  manual_clock clock;
  recorder rec;
  CThreadPoolManager manager;
  CNThreadPool pool(2);
  pool.set_manager(&manager);
  pool.set_sink(rec.sink());
  ASSERT_EQ(pool.start(4), 0);
  std::vector<fifo_task> tasks(4);
  for (int i = 0; i < 4; ++i) {
    tasks[i].id = i;
    tasks[i].block = true;
    ASSERT_EQ(pool.put_task(&tasks[i]), 0);
    if (i == 0) {
      ASSERT_TRUE(wait_until([&] { return rec.running.load() == 1; }));
    }
  }
  // Three upkeep calls grow the pool from one thread to its maximum of four.
  for (int grow = 2; grow <= 4; ++grow) {
    manager.upkeep();
    ASSERT_TRUE(wait_until([&] { return rec.running.load() == grow; }));
  }
  rec.release();
  ASSERT_TRUE(wait_until([&] { return pool.idle_count() == 4; }));
  EXPECT_EQ(pool.thread_count(), 4u);

  // 59999 injected ms of idleness retires nothing. One more ms reaches 60000, and the idle threads
  // then retire down to one.
  clock.advance(59999);
  manager.upkeep();
  EXPECT_EQ(pool.thread_count(), 4u);
  clock.advance(1);
  manager.upkeep();
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_EQ(pool.idle_count(), 1u);
  clock.advance(120000);
  manager.upkeep();
  EXPECT_EQ(pool.thread_count(), 1u);  // never below one

  // The survivor still serves.
  fifo_task late;
  late.id = 9;
  ASSERT_EQ(pool.put_task(&late), 0);
  ASSERT_TRUE(wait_until([&] { return rec.ran_count() == 5; }));
  pool.stop();
}

TEST(FifoPool, StatusTextOfTwoIdleThreads) {
  recorder rec;
  CThreadPoolManager manager;
  CNThreadPool pool(2);
  pool.set_manager(&manager);
  pool.set_name("demo");
  pool.set_sink(rec.sink());
  ASSERT_EQ(pool.start(4), 0);
  fifo_task first, second;
  first.block = second.block = true;
  second.selector = 1;
  ASSERT_EQ(pool.put_task(&first), 0);
  ASSERT_TRUE(wait_until([&] { return rec.running.load() == 1; }));
  // Selector 1 puts this task in queue 1, where it waits until upkeep adds a thread. That is why
  // idx=1 shows total=1 below while idx=0 shows 0.
  ASSERT_EQ(pool.put_task(&second), 0);  // queued on queue 1
  manager.upkeep();
  ASSERT_TRUE(wait_until([&] { return rec.running.load() == 2; }));
  rec.release();
  auto idle_lines = [&] {
    std::string text = pool.status();
    size_t count = 0;
    // Counts the occurrences of "status=idle"; each search restarts one character past the last
    // match.
    for (size_t at = 0; (at = text.find("status=idle", at)) != std::string::npos; ++at) ++count;
    return count;
  };
  // Waits until both the idle count and the status text show two idle threads.
  ASSERT_TRUE(wait_until([&] { return pool.idle_count() == 2 && idle_lines() == 2; }));

  std::vector<uint32_t> ids;
  {
    // Creation order of the all-threads list.
    std::string text = pool.status();
    size_t at = 0;
    while ((at = text.find("id=", at)) != std::string::npos) {
      // Each id is the 8 hex digits after "id=". The %08X below prints them back in the same form
      // and in list order.
      ids.push_back(static_cast<uint32_t>(std::stoul(text.substr(at + 3, 8), nullptr, 16)));
      at += 3;
    }
  }
  ASSERT_EQ(ids.size(), 2u);
  char id_lines[128];
  std::snprintf(id_lines, sizeof id_lines,
                "    thread          : id=%08X, status=idle\r\n"
                "    thread          : id=%08X, status=idle\r\n",
                ids[0], ids[1]);
  const std::string expected = std::string("[threadpool - demo]\r\n") + id_lines +
                               "    pool_info       : max=4, peak=2, all=2, busy=0\r\n"
                               "    pool_load       : msg=0, max_time=20, avg_time=0\r\n"
                               "    task_deque      : idx=0, total=0, now=0\r\n"
                               "    task_deque      : idx=1, total=1, now=0\r\n"
                               "\r\n\r\n";
  // The status shows peak=2 because only two threads were ever created, against max=4.
  EXPECT_EQ(pool.status(), expected);
  EXPECT_EQ(pool.check_blocked(), 0);  // the FIFO pool has no block monitor
  pool.stop();
  EXPECT_EQ(pool.status(), "");
}

TEST(FifoPool, StopDiscardsQueuedTasksInQueueOrder) {
  recorder rec;
  CThreadPoolManager manager;
  CNThreadPool pool(2);
  pool.set_manager(&manager);
  pool.set_sink(rec.sink());
  ASSERT_EQ(pool.start(1), 0);
  std::vector<fifo_task> tasks(4);
  // The fields are {selector, id, block}. Task 100 blocks the only thread; 101 and 103 wait in
  // queue 1 and 102 waits in queue 0.
  tasks[0] = {0, 100, true};
  tasks[1] = {1, 101, false};  // queue 1
  tasks[2] = {0, 102, false};  // queue 0
  tasks[3] = {1, 103, false};  // queue 1
  ASSERT_EQ(pool.put_task(&tasks[0]), 0);
  ASSERT_TRUE(wait_until([&] { return rec.running.load() == 1; }));
  for (int i = 1; i < 4; ++i) ASSERT_EQ(pool.put_task(&tasks[i]), 0);
  // stop waits on the busy thread, so another thread releases it once stopping can be seen. The
  // extra 40 ms gives stop time to act before the running task ends.
  std::thread releaser([&] {
    wait_until([&] { return pool.is_stopping(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    rec.release();
  });
  pool.stop();
  releaser.join();
  EXPECT_EQ(rec.ran, std::vector<int>{100});
  // Discards go queue by queue: 102 from queue 0 first, then 101 and 103 from queue 1 in the order
  // they arrived.
  EXPECT_EQ(rec.discarded, (std::vector<int>{102, 101, 103}));
  EXPECT_FALSE(pool.is_running());
}

TEST(FifoPool, ManagerThreadGrowsPoolUnderLoad) {
  recorder rec;
  CThreadPoolManager manager;
  // Here the manager runs its own thread, so upkeep happens without calls by hand.
  ASSERT_EQ(manager.start(), 0);
  CNThreadPool pool;
  pool.set_manager(&manager);
  pool.set_sink(rec.sink());
  ASSERT_EQ(pool.start(4), 0);
  std::vector<fifo_task> tasks(8);
  for (int i = 0; i < 8; ++i) {
    tasks[i].id = i;
    tasks[i].selector = i;
    tasks[i].block = true;
    ASSERT_EQ(pool.put_task(&tasks[i]), 0);
  }
  // Eight blocking tasks keep four threads busy, which is the pool's maximum.
  EXPECT_TRUE(wait_until([&] { return rec.running.load() == 4; }));
  EXPECT_EQ(pool.thread_count(), 4u);
  rec.release();
  EXPECT_TRUE(wait_until([&] { return rec.ran_count() == 8; }));
  pool.stop();
  manager.stop();
}

TEST(FifoPool, ManagerStopForgetsRegisteredPools) {
  CThreadPoolManager manager;
  ASSERT_EQ(manager.start(), 0);
  CNThreadPool a, b;
  a.set_manager(&manager);
  b.set_manager(&manager);
  ASSERT_EQ(a.start(1), 0);
  ASSERT_EQ(b.start(1), 0);
  EXPECT_EQ(manager.pool_count(), 2u);
  // Each registered pool gets its own id.
  EXPECT_NE(a.pool_id(), b.pool_id());
  manager.stop();  // logs "thread-manager queue pool size: 2"
  EXPECT_EQ(manager.pool_count(), 0u);
  EXPECT_TRUE(a.is_running());  // the pools themselves are not stopped
  a.stop();
  b.stop();
}
