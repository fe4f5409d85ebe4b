// Keyed ordered task pool: per-key order under stress, the per-key limit, the
// closing answer, park-and-retry on 111, the give-up call, the backlog
// filter, drained-key expiry and the block monitor. Time is injected.
#include "net/keyed_task_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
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

// Callbacks forwarded to std::functions so each test scripts its own.
struct script {
  // Required; the other three hooks are optional.
  std::function<int(task_args*, pool_run_context*)> run;
  std::function<int(task_args*)> discard;
  std::function<int(task_args*)> filter;
  std::function<int(const std::vector<int64_t>*)> choose;

  // The forwarders recover the script from the user pointer, so the script must outlive the pool
  // that holds this sink. An optional hook stays unset when its std::function is empty.
  ISTaskSink sink() {
    ISTaskSink s;
    s.user = this;
    s.run = [](task_args* a, pool_run_context* c) { return static_cast<script*>(a->user)->run(a, c); };
    if (discard) s.discard = [](task_args* a) { return static_cast<script*>(a->user)->discard(a); };
    if (filter) s.filter = [](task_args* a) { return static_cast<script*>(a->user)->filter(a); };
    if (choose)
      s.choose = [](const std::vector<int64_t>* keys, void* user) { return static_cast<script*>(user)->choose(keys); };
    return s;
  }
};

// A gate that blocking tasks wait on.
struct gate {
  std::mutex lock;
  std::condition_variable cond;
  bool open = false;
  // Waits at most 20 seconds so a test whose release never comes fails instead of hanging; the
  // predicate covers a release that happens before the wait starts.
  void wait() {
    std::unique_lock<std::mutex> hold(lock);
    cond.wait_for(hold, std::chrono::seconds(20), [this] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    cond.notify_all();
  }
};

// Thread-safe list of task ids.
struct id_log {
  std::mutex lock;
  std::vector<intptr_t> ids;
  void add(intptr_t id) {
    std::lock_guard<std::mutex> hold(lock);
    ids.push_back(id);
  }
  // Returns a copy, so callers can inspect it while tasks keep appending.
  std::vector<intptr_t> get() {
    std::lock_guard<std::mutex> hold(lock);
    return ids;
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(lock);
    return ids.size();
  }
};

// No thread is fetching and every thread is back on the idle stack, so a
// hand-driven upkeep finds one to wake.
bool settled(CSThreadPool& pool) { return pool.fetching() == 0 && pool.idle_count() == pool.thread_count(); }

// Task pointers carry small integer ids; the tests never dereference them, only read them back
// with id_of.
void* as_task(intptr_t id) { return reinterpret_cast<void*>(id); }
intptr_t id_of(const task_args* args) { return reinterpret_cast<intptr_t>(args->task); }

task_args put_args(int64_t key, intptr_t id, bool final = false) {
  task_args args;
  args.key = key;
  args.task = as_task(id);
  args.final = final;
  return args;
}

}  // namespace

TEST(KeyedPool, BadPutsAnswerMinusOne) {
  script s;
  s.run = [](task_args*, pool_run_context*) { return 0; };
  CSThreadPool pool(2);
  pool.set_manager(nullptr);
  pool.set_sink(s.sink());
  EXPECT_EQ(pool.put_task(put_args(5, 1)), -1);  // not running
  ASSERT_EQ(pool.start(1), 0);
  // After start, key 0 and a null task (id 0) are each refused with -1, as is queue index 2 when
  // the pool was built with two queues, 0 and 1.
  EXPECT_EQ(pool.put_task(put_args(0, 1)), -1);
  EXPECT_EQ(pool.put_task(put_args(5, 0)), -1);
  EXPECT_EQ(pool.put_task(put_args(5, 1), 2), -1);  // no such queue
  // Both -7 and 0x100000003, whose low 32 bits are 3, land in queue 1 of the two.
  EXPECT_EQ(pool.queue_of(-7), 1u);
  EXPECT_EQ(pool.queue_of(0x100000003ll), 1u);  // low 32 bits only
  pool.stop();
}

TEST(KeyedPool, StressKeepsPerKeyOrderWithoutOverlap) {
  // Full size (1,000,000 tasks) through VELMORA_KEYED_STRESS_TASKS; the
  // default keeps the sanitised suite quick.
  long total = 200000;
  // std::max keeps at least one task when the variable is zero, negative or not a number, since
  // atol answers 0 for text it cannot read.
  if (const char* env = std::getenv("VELMORA_KEYED_STRESS_TASKS")) total = std::max(1L, std::atol(env));
  constexpr int kKeys = 10000;
  constexpr int kProducers = 4;

  // in_flight above zero on entry means another thread is running the same key; expected is the
  // next sequence number that key should see.
  struct key_state {
    std::atomic<int> in_flight{0};
    int64_t expected = 0;  // touched only by the key's current runner
  };
  struct work {
    int64_t key;
    int64_t seq;
  };
  auto keys = std::make_unique<key_state[]>(kKeys);
  // Sized once up front so the &w pointers handed to put_task stay valid for the whole run.
  std::vector<work> tasks(static_cast<size_t>(total));
  std::atomic<long> done{0}, overlaps{0}, order_violations{0};

  script s;
  s.run = [&](task_args* args, pool_run_context* context) {
    EXPECT_NE(context->scratch, nullptr);
    auto* w = static_cast<work*>(args->task);
    key_state& state = keys[w->key - 1];
    // fetch_add returns the previous count, so any nonzero value is an overlap.
    if (state.in_flight.fetch_add(1) != 0) overlaps++;
    if (w->seq != state.expected) order_violations++;
    state.expected = w->seq + 1;
    state.in_flight.fetch_sub(1);
    done++;
    return 0;
  };
  CThreadPoolManager manager;
  ASSERT_EQ(manager.start(), 0);
  CSThreadPool pool;
  pool.set_manager(&manager);
  pool.set_name("keyed-stress");
  pool.set_sink(s.sink());
  ASSERT_EQ(pool.start(8), 0);

  // Each producer owns the keys congruent to its number, so each key's put
  // order is the order of its sequence numbers.
  std::vector<std::thread> producers;
  std::atomic<long> refused_full{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<int64_t> next_seq(kKeys, 0);
      for (long i = p; i < total; i += kProducers) {
        // Spreads each producer over 10000 / 4 = 2500 keys: producer 1 at i = 1, 5, 9 gives keys
        // 2, 6, 10, cycling back after 2500 of its tasks; keys start at 1 because key 0 is
        // refused.
        int64_t key = (i / kProducers) % (kKeys / kProducers) * kProducers + p + 1;
        work& w = tasks[static_cast<size_t>(i)];
        w.key = key;
        // next_seq is per producer, which suffices because no other producer puts these keys.
        w.seq = next_seq[key - 1]++;
        task_args args;
        args.key = key;
        args.task = &w;
        int answer;
        // An answer of 1 is the per-key limit refusing the put; the producer yields and tries the
        // same task again.
        while ((answer = pool.put_task(args)) == 1) {
          refused_full++;
          std::this_thread::yield();
        }
        ASSERT_EQ(answer, 0);
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(wait_until([&] { return done.load() == total; }, 120000)) << done.load() << " of " << total;
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(order_violations.load(), 0);
  EXPECT_LE(pool.peak(), 8u);
  CSThreadPool::totals sums = pool.sum();
  // Every task is counted once as put and once as finished, and none remain current after the
  // drain.
  EXPECT_EQ(sums.put_all, static_cast<uint64_t>(total));
  EXPECT_EQ(sums.fin_all, static_cast<uint64_t>(total));
  EXPECT_EQ(sums.cur_all, 0u);
  pool.stop();
  manager.stop();
}

TEST(KeyedPool, PerKeyLimitAppliesToBusyKeysOnly) {
  gate g;
  id_log ran;
  script s;
  s.run = [&](task_args* args, pool_run_context*) {
    if (id_of(args) == 1) g.wait();
    ran.add(id_of(args));
    return 0;
  };
  // One queue and one thread, so task 1 blocking on the gate stalls everything until release.
  CSThreadPool pool(1);
  pool.set_manager(nullptr);
  pool.set_sink(s.sink());
  ASSERT_EQ(pool.start(1), 0);
  const int64_t busy_key = 11, waiting_key = 12;
  ASSERT_EQ(pool.put_task(put_args(busy_key, 1)), 0);
  // Key 11 is now in the busy map with nothing waiting, so the limit applies to it from here.
  ASSERT_TRUE(wait_until([&] { return pool.sum().busy == 1 && pool.sum().wait == 0; }));
  for (int i = 0; i < 1600; ++i) ASSERT_EQ(pool.put_task(put_args(busy_key, 1000 + i)), 0) << i;
  EXPECT_EQ(pool.put_task(put_args(busy_key, 5000)), 1);  // the 1601st queued task
  // A key nobody runs yet has no limit.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(pool.put_task(put_args(waiting_key, 10000 + i)), 0) << i;
  // A final task passes the limit and closes the key.
  EXPECT_EQ(pool.put_task(put_args(busy_key, 6000, true)), 0);
  // After the final task the key is closed: non-final and final puts alike answer 2.
  EXPECT_EQ(pool.put_task(put_args(busy_key, 6001)), 2);
  EXPECT_EQ(pool.put_task(put_args(busy_key, 6002, true)), 2);
  g.release();
  // 3602 runs: task 1, the 1600 accepted extras, final task 6000 and the 2000 tasks of key 12;
  // 5000, 6001 and 6002 were refused and never run.
  ASSERT_TRUE(wait_until([&] { return ran.size() == 1u + 1600u + 1u + 2000u; }, 20000));
  std::vector<intptr_t> order = ran.get();
  std::vector<intptr_t> busy_order;
  for (intptr_t id : order)
    if (id < 10000 || id == 6000) busy_order.push_back(id);
  ASSERT_EQ(busy_order.size(), 1602u);
  EXPECT_EQ(busy_order.front(), 1);
  EXPECT_EQ(busy_order.back(), 6000);
  // Between task 1 and task 6000 the extras ran in put order, 1000 through 2599.
  for (size_t i = 1; i + 1 < busy_order.size(); ++i) EXPECT_EQ(busy_order[i], 1000 + static_cast<intptr_t>(i) - 1);
  pool.stop();
}

TEST(KeyedPool, ClosingKeyAnswersTwoUntilErasedSixHundredMsAfterDraining) {
  // manual_clock supplies the time, so expiry moves only when the test advances it.
  manual_clock clock;
  id_log ran;
  script s;
  s.run = [&](task_args* args, pool_run_context*) {
    ran.add(id_of(args));
    return 0;
  };
  CSThreadPool pool(1);
  pool.set_manager(nullptr);
  pool.set_sink(s.sink());
  ASSERT_EQ(pool.start(1), 0);
  ASSERT_EQ(pool.put_task(put_args(21, 1)), 0);
  ASSERT_EQ(pool.put_task(put_args(21, 2, true)), 0);
  // busy == 1 with both tasks done means the closed key still sits drained in the busy map.
  ASSERT_TRUE(wait_until([&] { return ran.size() == 2 && pool.sum().busy == 1 && settled(pool); }));
  EXPECT_EQ(pool.put_task(put_args(21, 3)), 2);
  // 599 ms after draining the entry survives the scan and still answers 2; one more millisecond
  // reaches 600 and the scan erases it.
  clock.advance(599);
  pool.pending();  // the upkeep's scan
  EXPECT_EQ(pool.put_task(put_args(21, 4)), 2);
  clock.advance(1);
  pool.pending();
  EXPECT_EQ(pool.sum().busy, 0u);
  // Erased: a new task makes a fresh waiting entry.
  EXPECT_EQ(pool.put_task(put_args(21, 5)), 0);
  ASSERT_TRUE(wait_until([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran.get(), (std::vector<intptr_t>{1, 2, 5}));
  pool.stop();
}

TEST(KeyedPool, DrainedKeyWithNewTaskContinuesWithoutWaitMap) {
  manual_clock clock;
  id_log ran;
  script s;
  s.run = [&](task_args* args, pool_run_context*) {
    ran.add(id_of(args));
    return 0;
  };
  CSThreadPool pool(1);
  pool.set_manager(nullptr);
  pool.set_sink(s.sink());
  ASSERT_EQ(pool.start(2), 0);
  ASSERT_EQ(pool.put_task(put_args(31, 1)), 0);
  ASSERT_TRUE(wait_until([&] { return ran.size() == 1 && settled(pool); }));
  // 300 ms is short of the 600 ms expiry, so the drained entry is still there for the next put.
  clock.advance(300);
  ASSERT_EQ(pool.put_task(put_args(31, 2)), 0);
  EXPECT_EQ(pool.sum().wait, 0u);  // joined the drained entry in the busy map
  ASSERT_TRUE(wait_until([&] { return ran.size() == 2; }));
  pool.stop();
}

TEST(KeyedPool, BlockedKeyIsRetriedWithSameTaskAfter360Ms) {
  manual_clock clock;
  id_log ran;
  std::atomic<int> first_answers{0};
  script s;
  s.run = [&](task_args* args, pool_run_context*) {
    ran.add(id_of(args));
    // Only the first run of task 1 answers 111, parking key 41 with task 1 still at its head.
    if (id_of(args) == 1 && first_answers++ == 0) return 111;
    return 0;
  };
  CThreadPoolManager manager;  // upkeep by hand
  CSThreadPool pool(1);
  pool.set_manager(&manager);
  pool.set_sink(s.sink());
  ASSERT_EQ(pool.start(1), 0);
  ASSERT_EQ(pool.put_task(put_args(41, 1)), 0);
  ASSERT_EQ(pool.put_task(put_args(41, 2)), 0);
  ASSERT_TRUE(wait_until([&] { return pool.sum().block == 1 && settled(pool); }));
  EXPECT_EQ(ran.get(), std::vector<intptr_t>{1});
  EXPECT_GT(pool.pending(), 0);

  // At 359 ms the parked key is one millisecond too young to retry.
  clock.advance(359);
  manager.upkeep();  // wakes the thread, which finds the key too young
  // Gives the woken thread time to start fetching, so settled below is not read before it woke.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_TRUE(wait_until([&] { return settled(pool); }));
  EXPECT_EQ(ran.size(), 1u);

  clock.advance(1);
  manager.upkeep();
  ASSERT_TRUE(wait_until([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran.get(), (std::vector<intptr_t>{1, 1, 2}));  // retried first, not skipped
  CSThreadPool::totals sums = pool.sum();
  // The retry is neither a new put nor an extra finish: two tasks, two of each.
  EXPECT_EQ(sums.put_all, 2u);
  EXPECT_EQ(sums.fin_all, 2u);
  pool.stop();
}

TEST(KeyedPool, ChooseAnsweringZeroRetriesAtOnce) {
  manual_clock clock;
  id_log ran;
  std::atomic<int> answers{0};
  std::atomic<int> chosen{0};
  script s;
  s.run = [&](task_args* args, pool_run_context*) {
    ran.add(id_of(args));
    // The first run answers 111; choose then sees key 51 and, by answering 0, has it retried
    // without the clock moving or any upkeep.
    return answers++ == 0 ? 111 : 0;
  };
  s.choose = [&](const std::vector<int64_t>* keys) {
    EXPECT_EQ(*keys, std::vector<int64_t>{51});
    chosen++;
    return 0;
  };
  CSThreadPool pool(1);
  pool.set_manager(nullptr);
  pool.set_sink(s.sink());
  ASSERT_EQ(pool.start(1), 0);
  ASSERT_EQ(pool.put_task(put_args(51, 7)), 0);
  ASSERT_TRUE(wait_until([&] { return ran.size() == 2; }));  // no time has passed
  EXPECT_EQ(ran.get(), (std::vector<intptr_t>{7, 7}));
  EXPECT_EQ(chosen.load(), 1);
  pool.stop();
}

TEST(KeyedPool, KeyStillBlockedAfter32RetriesGetsNullTaskCalls) {
  manual_clock clock;
  std::atomic<int> blocked_answers{0};
  std::atomic<int> null_calls{0};
  std::atomic<int> answers_at_first_null{-1};
  std::atomic<int> finished{0};
  script s;
  s.run = [&](task_args* args, pool_run_context*) {
    // Null-task calls are counted apart from real attempts and answer 0.
    if (!args->task) {
      if (null_calls++ == 0) answers_at_first_null = blocked_answers.load();
      return 0;
    }
    // Task 1 answers 111 forty times in a row, then finishes.
    if (blocked_answers.load() < 40) {
      blocked_answers++;
      return 111;
    }
    finished++;
    return 0;
  };
  CThreadPoolManager manager;
  CSThreadPool pool(1);
  pool.set_manager(&manager);
  pool.set_sink(s.sink());
  ASSERT_EQ(pool.start(1), 0);
  ASSERT_EQ(pool.put_task(put_args(61, 1)), 0);
  ASSERT_TRUE(wait_until([&] { return blocked_answers.load() == 1 && settled(pool); }));
  // One advance to 360 ms and one upkeep; every later retry happens with the clock held.
  clock.advance(360);
  manager.upkeep();
  ASSERT_TRUE(wait_until([&] { return finished.load() == 1; }));
  // The 34th consecutive 111 is the first with a retry count above 32.
  EXPECT_EQ(answers_at_first_null.load(), 34);
  // Answers 34 through 40 are each followed by one null-task call: seven in all.
  EXPECT_EQ(null_calls.load(), 40 - 33);
  pool.stop();
}

TEST(KeyedPool, BacklogFilterDropsRetriedTaskAbove512) {
  // 512 extra tasks plus the parked task 1 make 513 queued, above 512, so the retried task is
  // filtered; 511 extras make exactly 512 and it runs.
  struct {
    int extra;
    bool dropped;
  } cases[] = {{512, true}, {511, false}};
  for (auto& c : cases) {
    manual_clock clock;
    id_log ran, discarded;
    std::atomic<int> first_answers{0};
    std::atomic<int> filtered{0};
    script s;
    s.run = [&](task_args* args, pool_run_context*) {
      ran.add(id_of(args));
      return (id_of(args) == 1 && first_answers++ == 0) ? 111 : 0;
    };
    s.discard = [&](task_args* args) {
      discarded.add(id_of(args));
      return 0;
    };
    s.filter = [&](task_args* args) {
      filtered++;
      return 0;
    };
    CThreadPoolManager manager;
    CSThreadPool pool(1);
    pool.set_manager(&manager);
    pool.set_sink(s.sink());
    ASSERT_EQ(pool.start(1), 0);
    ASSERT_EQ(pool.put_task(put_args(71, 1)), 0);
    ASSERT_TRUE(wait_until([&] { return pool.sum().block == 1 && settled(pool); }));
    for (int i = 0; i < c.extra; ++i) ASSERT_EQ(pool.put_task(put_args(71, 100 + i)), 0);
    ASSERT_TRUE(wait_until([&] { return settled(pool); }));
    clock.advance(360);
    manager.upkeep();
    // Dropped: task 1's first run plus the extras. Kept: those plus task 1's second run.
    const size_t expected_runs = 1 + static_cast<size_t>(c.extra) + (c.dropped ? 0 : 1);
    ASSERT_TRUE(wait_until([&] { return ran.size() == expected_runs; })) << c.extra;
    if (c.dropped) {
      // With the filter answering 0, task 1 goes to discard instead of running again.
      EXPECT_EQ(discarded.get(), std::vector<intptr_t>{1});
      EXPECT_EQ(filtered.load(), 1);
    } else {
      EXPECT_TRUE(discarded.get().empty());
      EXPECT_EQ(filtered.load(), 0);
      // The retried task 1 runs right after its first attempt, ahead of every extra.
      EXPECT_EQ(ran.get()[1], 1);
    }
    pool.stop();
  }
}

TEST(KeyedPool, DiscardDropsKeyWithItsTasksInOrder) {
  gate g;
  id_log ran, discarded;
  std::atomic<bool> first_running{false};
  script s;
  s.run = [&](task_args* args, pool_run_context*) {
    if (id_of(args) == 1) {
      first_running = true;
      g.wait();
    }
    ran.add(id_of(args));
    return 0;
  };
  s.discard = [&](task_args* args) {
    EXPECT_EQ(args->key, 81);
    discarded.add(id_of(args));
    return 0;
  };
  CSThreadPool pool(1);
  pool.set_manager(nullptr);
  pool.set_sink(s.sink());
  ASSERT_EQ(pool.start(1), 0);
  ASSERT_EQ(pool.put_task(put_args(81, 1)), 0);
  // The thread counts as busy a moment before it takes the task; until it
  // runs, the task is still queued and a discard would rightly drop it.
  ASSERT_TRUE(wait_until([&] { return first_running.load(); }));
  ASSERT_EQ(pool.sum().busy, 1);
  ASSERT_EQ(pool.put_task(put_args(81, 2)), 0);
  ASSERT_EQ(pool.put_task(put_args(81, 3)), 0);
  // Drops the queued tasks 2 and 3 in put order and counts them in del_all; the running task 1 is
  // left alone.
  EXPECT_EQ(pool.discard(81, nullptr), 0);
  EXPECT_EQ(discarded.get(), (std::vector<intptr_t>{2, 3}));
  EXPECT_EQ(pool.sum().del_all, 2u);
  // The key is gone after a discard, so a second one answers -1, as does a key never put.
  EXPECT_EQ(pool.discard(81, nullptr), -1);
  EXPECT_EQ(pool.discard(99, nullptr), -1);
  g.release();  // the running task finishes normally
  ASSERT_TRUE(wait_until([&] { return ran.size() == 1; }));
  // Leaves time for a wrongly kept task 2 or 3 to run before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran.get(), std::vector<intptr_t>{1});
  pool.stop();
}

TEST(KeyedPool, BlockMonitorCountsThreadsInOneTaskForThreeSeconds) {
  manual_clock clock;
  gate g;
  std::atomic<int> running{0};
  script s;
  s.run = [&](task_args*, pool_run_context*) {
    running++;
    g.wait();
    return 0;
  };
  CSThreadPool pool(2);
  pool.set_manager(nullptr);
  pool.set_name("ims_tcp_task");
  pool.set_sink(s.sink());
  ASSERT_EQ(pool.start(1), 0);
  ASSERT_EQ(pool.put_task(put_args(91, 1)), 0);
  ASSERT_TRUE(wait_until([&] { return running.load() == 1; }));
  // One millisecond short of 3000 ms the thread is not counted; at 3000 it is.
  clock.advance(2999);
  EXPECT_EQ(pool.check_blocked(), 0);
  clock.advance(1);
  EXPECT_EQ(pool.check_blocked(), 1);
  g.release();
  // Once the task returns the thread leaves the count.
  EXPECT_TRUE(wait_until([&] { return pool.check_blocked() == 0; }));
  pool.stop();
}

TEST(KeyedPool, StopDiscardsEveryQueuedKey) {
  gate g;
  id_log ran, discarded;
  script s;
  s.run = [&](task_args* args, pool_run_context*) {
    if (id_of(args) == 1) g.wait();
    ran.add(id_of(args));
    return 0;
  };
  s.discard = [&](task_args* args) {
    discarded.add(id_of(args));
    return 0;
  };
  CSThreadPool pool(2);
  pool.set_manager(nullptr);
  pool.set_sink(s.sink());
  ASSERT_EQ(pool.start(1), 0);
  ASSERT_EQ(pool.put_task(put_args(1, 1)), 0);
  // Key 1 is busy with task 1 held on the gate; tasks 2, 3 and 4 queue under keys 1, 2 and 3.
  ASSERT_TRUE(wait_until([&] { return pool.sum().busy == 1; }));
  ASSERT_EQ(pool.put_task(put_args(1, 2)), 0);
  ASSERT_EQ(pool.put_task(put_args(2, 3)), 0);
  ASSERT_EQ(pool.put_task(put_args(3, 4)), 0);
  // Releases the gate only once stop is under way and 40 ms have passed; task 1 still completes,
  // while tasks 2, 3 and 4 are discarded rather than run.
  std::thread releaser([&] {
    wait_until([&] { return pool.is_stopping(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    g.release();
  });
  pool.stop();
  releaser.join();
  EXPECT_EQ(ran.get(), std::vector<intptr_t>{1});
  std::vector<intptr_t> dropped = discarded.get();
  // Only the set of dropped ids is checked, not the order across keys.
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<intptr_t>{2, 3, 4}));
}

TEST(KeyedPool, QueueStatusLines) {
  script s;
  s.run = [](task_args*, pool_run_context*) { return 0; };
  CSThreadPool pool(2);
  pool.set_manager(nullptr);
  pool.set_sink(s.sink());
  ASSERT_EQ(pool.start(1), 0);
  // One line per queue for each of the wait, busy and block maps, two queues here, then the totals
  // line; each line ends in CRLF and the text ends with an empty line.
  const std::string expected =
      "    task_wait       : idx=0, peak=0, count=0, que_max=0\r\n"
      "    task_wait       : idx=1, peak=0, count=0, que_max=0\r\n"
      "    task_busy       : idx=0, peak=0, count=0, que_max=0\r\n"
      "    task_busy       : idx=1, peak=0, count=0, que_max=0\r\n"
      "    task_block      : idx=0, peak=0, count=0, que_max=0\r\n"
      "    task_block      : idx=1, peak=0, count=0, que_max=0\r\n"
      "    task_deque      : put_all=0, fin_all=0, del_all=0, cur_all=0\r\n\r\n";
  EXPECT_EQ(pool.queue_status(), expected);
  pool.stop();
}
