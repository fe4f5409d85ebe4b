// Swap tasks and the swap:out pool.
#include <atomic>
#include <chrono>
#include <mutex>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub_test_util.h"
#include "rtmp/swap_out_pool.h"
#include "rtmp/swap_task.h"
#include "support/loopback.h"

namespace {

using hub_test::make_message;

using test_support::wait_until;

// The consumer records the timestamps of each batch it is handed and returns every buffer to the
// pool, so nothing leaks. set_policy with count 0 keeps the default limit of 16, as a later test
// checks.
struct swap_fixture : ::testing::Test {
  SharedBufferCache pool{16, 16, 4};
  SwapOutTask task;
  // One entry per consumer call, in the order the calls happened.
  std::vector<std::vector<uint32_t>> handed;  // timestamps per consumer call

  void SetUp() override {
    task.consumer = [this](SwapOutTask::queue_type& queue) {
      std::vector<uint32_t> stamps;
      for (SharedBuffer* b : queue) {
        stamps.push_back(b->timestamp);
        pool.put(b);
      }
      handed.push_back(stamps);
    };
    task.set_policy("test swap", 0);
  }
  SharedBuffer* audio(uint32_t ts) { return make_message(pool, 8, ts, hub_test::aac_frame('a')); }
};

TEST_F(swap_fixture, RunOnEmptyQueueReportsNothing) {
  // An empty queue makes run report false without calling the consumer at all.
  EXPECT_FALSE(task.run());
  EXPECT_TRUE(handed.empty());
}

TEST_F(swap_fixture, OnePassHandsBothMessagesOnce) {
  ASSERT_TRUE(task.push(audio(1)));
  ASSERT_TRUE(task.push(audio(2)));
  EXPECT_TRUE(task.run());
  ASSERT_EQ(handed.size(), 1u);
  // Both pushes arrive in a single consumer call, in push order. Because that pass emptied the
  // queue, the next run reports false.
  EXPECT_EQ(handed[0], (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(task.run());
}

// Pushing from inside the consumer lands in the other queue. The same run then makes a second
// consumer call for it, so the test sees two batches from one run.
TEST_F(swap_fixture, PushDuringConsumerLandsInOtherQueueSamePass) {
  bool pushed = false;
  // The fixture consumer is copied so the wrapper can still record and free the buffers after its
  // one push.
  auto inner = task.consumer;
  task.consumer = [&](SwapOutTask::queue_type& queue) {
    if (!pushed) {
      pushed = true;
      ASSERT_TRUE(task.push(audio(9)));
    }
    inner(queue);
  };
  task.push(audio(1));
  EXPECT_TRUE(task.run());
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[1], (std::vector<uint32_t>{9}));
}

TEST_F(swap_fixture, StopDeletesQueuedAndRefusesPushes) {
  for (uint32_t i = 0; i < 3; ++i) task.push(audio(i));
  const int32_t live = shared_buffer_live_count();
  // stop deletes the three queued buffers itself, as the drop in the live count shows. It also
  // disables the task.
  task.stop();
  EXPECT_EQ(shared_buffer_live_count(), live - 3);
  EXPECT_FALSE(task.enabled());
  EXPECT_EQ(task.queued(), 0u);
  SharedBuffer* b = audio(5);
  // A refused push leaves ownership with the caller, which is why the buffer is put back into the
  // pool here.
  EXPECT_FALSE(task.push(b));
  pool.put(b);
  task.discard_pending();
  // discard_pending after stop finds nothing, and run still reports nothing.
  EXPECT_FALSE(task.run());
}

// A push that races stop() is either emptied with the queues or refused
// (the caller keeps its buffer): nothing is left for a later restart.
TEST(SwapOutTaskRace, PushRacingStopLeavesNothingQueued) {
  SwapOutTask task;
  // There is no pool here, so the consumer deletes what it is handed.
  task.consumer = [](SwapOutTask::queue_type& queue) {
    for (SharedBuffer* b : queue) delete b;
  };
  const int32_t live = shared_buffer_live_count();
  int stragglers = 0;
  // Up to 1500 rounds, ending early at the first round that leaves anything queued.
  for (int round = 0; round < 1500 && stragglers == 0; ++round) {
    // Each round re-enables the task with restart and sets its policy again before the producers
    // start.
    task.restart();
    task.set_policy("race", 0);
    std::atomic<int> pushed{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&] {
        for (;;) {
          SharedBuffer* b = new_shared_buffer();
          // A refused push is the only way a producer ends. It deletes its own buffer and returns,
          // so stop must make every later push fail or the joins below would hang.
          if (!task.push(b)) {
            delete b;
            return;
          }
          ++pushed;
        }
      });
    }
    while (pushed.load() < 3) std::this_thread::yield();
    task.stop();
    for (std::thread& t : producers) t.join();
    // Anything still queued after stop and the joins was pushed after the queues were emptied,
    // which is the straggler the test counts.
    if (task.queued() != 0) ++stragglers;
    // Clearing leftovers keeps the next round and the final live-count check balanced even when a
    // straggler was found.
    task.discard_pending();
  }
  EXPECT_EQ(stragglers, 0);
  EXPECT_EQ(shared_buffer_live_count(), live);
}

// Destroying a task deletes the buffers still in its queues, returning the live count to its
// starting value.
TEST(SwapOutTaskRace, DestroyedTaskFreesWhatIsStillQueued) {
  const int32_t live = shared_buffer_live_count();
  {
    SwapOutTask task;
    task.set_policy("left", 0);
    ASSERT_TRUE(task.push(new_shared_buffer()));
    ASSERT_TRUE(task.push(new_shared_buffer()));
    EXPECT_EQ(shared_buffer_live_count(), live + 2);
  }
  EXPECT_EQ(shared_buffer_live_count(), live);
}

TEST_F(swap_fixture, PolicyCountZeroKeepsLimitLargeCountApplies) {
  // Count 0 from the fixture leaves the default limit of 16, while 2000 replaces it.
  EXPECT_EQ(task.policy.limit(), 16u);
  task.set_policy("x", 2000);
  EXPECT_EQ(task.policy.limit(), 2000u);
}

// Each row refills a queue under limit 2 with three messages, then offers a copy of a fourth. A
// result of -1 leaves the queue as it was, and 0 means the copy was queued after the drop shown.
// For example, "apa" plus k drops the oldest a and gives "pak".
TEST_F(swap_fixture, CopyingPushDropRules) {
  task.set_policy("copy", 2);
  SharedBufferCache own{16, 16, 4};
  // Case table: queued message kinds (k key video, p inter video, a audio),
  // incoming kind, expected result and queue afterwards.
  struct row {
    std::string queued, incoming;
    int result;
    std::string after;
  } rows[] = {
      {"aaa", "a", -1, "aaa"},
      {"apa", "k", 0, "pak"},   // oldest not a key frame: dropped
      {"kap", "k", 0, "kak"},   // oldest key: newest inter frame dropped
      {"kpa", "k", 0, "kpak"},  // oldest key, newest audio: nothing dropped
  };
  for (const row& r : rows) {
    task.discard_pending();
    // A fresh policy per row keeps drop counts and any key-frame wait left by the previous row
    // from changing this row's result.
    task.policy = ShrinkPolicy();
    task.policy.set_limit(2);
    uint32_t ts = 0;
    auto build = [&](char kind) {
      if (kind == 'a') return make_message(pool, 8, ts++, hub_test::aac_frame(kind));
      return make_message(pool, 9, ts++, kind == 'k' ? hub_test::key_frame(kind) : hub_test::inter_frame(kind));
    };
    for (char kind : r.queued) task.push(build(kind));
    SharedBuffer* in = build(r.incoming[0]);
    EXPECT_EQ(task.push_copy(*in, own), r.result) << r.queued << "+" << r.incoming;
    pool.put(in);
    std::string after;
    // The consumer is replaced to spell the queue as k/p/a letters, reading the type and the
    // key-frame flag.
    task.consumer = [&](SwapOutTask::queue_type& queue) {
      for (SharedBuffer* b : queue) {
        after += b->type == 8 ? 'a' : (b->is_key_frame() ? 'k' : 'p');
        pool.put(b);
      }
    };
    task.run();
    EXPECT_EQ(after, r.after) << r.queued << "+" << r.incoming;
  }
}

// stop returns only after the body has returned, as returned is already true right after it. done
// then reports completion.
TEST(SwapInTaskTest, StopWaitsForBody) {
  SwapInTask task;
  std::atomic<bool> returned{false};
  ASSERT_EQ(task.start([&](task_args*) {
    while (!task.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    returned = true;
    return 0;
  }), 0);
  task.stop();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(task.done());
}

TEST(SwapInTaskTest, EmptyBodyDoesNotWait) {
  SwapInTask task;
  // With a null body, start and stop must neither crash nor block.
  task.start(nullptr);
  task.stop();
  SUCCEED();
}

// ---- the pool ----

TEST(SwapOutPoolTest, AddBeforeStartFails) {
  SwapOutPool pool;
  SwapOutTask task;
  // add refuses a task while the pool has no running threads.
  EXPECT_FALSE(pool.add(&task));
}

// Once the first pass after add is done, an idle thread must block until a push instead of
// polling. A push must then get consumed and raise the pass count.
TEST(SwapOutPoolTest, IdleThreadSleepsUntilPushed) {
  SwapOutPool pool;
  ASSERT_TRUE(pool.start(1));
  SharedBufferCache buffers{16, 16, 4};
  SwapOutTask task;
  std::atomic<int> consumed{0};
  task.consumer = [&](SwapOutTask::queue_type& queue) {
    for (SharedBuffer* b : queue) buffers.put(b);
    consumed += static_cast<int>(queue.size());
  };
  task.set_policy("idle", 0);
  ASSERT_TRUE(pool.add(&task));
  // passes(0) counts the passes of thread 0, the only thread here.
  ASSERT_TRUE(wait_until([&] { return pool.passes(0) >= 1; }));
  // With nothing pushed the thread makes no further passes: a polling
  // thread would have made dozens in this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const uint64_t settled = pool.passes(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(pool.passes(0), settled);
  task.push(make_message(buffers, 8, 1, hub_test::aac_frame('i')));
  ASSERT_TRUE(wait_until([&] { return consumed.load() == 1; }));
  EXPECT_GT(pool.passes(0), settled);
  task.stop();
}

// Twelve tasks on four threads end up exactly three per thread. This holds even though consecutive
// allocations may sit at addresses spaced a multiple of four apart.
TEST(SwapOutPoolTest, TasksSpreadOverAllThreads) {
  SwapOutPool pool;
  ASSERT_TRUE(pool.start(4));
  // Heap neighbours and addresses a multiple of the thread count apart.
  std::vector<std::unique_ptr<SwapOutTask>> tasks;
  for (int i = 0; i < 12; ++i) {
    tasks.push_back(std::make_unique<SwapOutTask>());
    tasks.back()->set_policy("t", 0);
    ASSERT_TRUE(pool.add(tasks.back().get()));
  }
  for (int t = 0; t < 4; ++t) EXPECT_EQ(pool.task_count(t), 3u) << t;
  // Adding again keeps the task where it is.
  const int where = pool.thread_of(tasks[0].get());
  // A second add of a placed task succeeds but does not move it or count it twice.
  EXPECT_TRUE(pool.add(tasks[0].get()));
  EXPECT_EQ(pool.thread_of(tasks[0].get()), where);
  EXPECT_EQ(pool.task_count(where), 3u);
  // stop takes each task out of its thread, so every count drops to zero.
  for (auto& task : tasks) task->stop();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(pool.task_count(t), 0u);
}

// Twenty timed pushes, each made after the thread has gone idle, must mostly be consumed within 5
// ms. push_wakeups must also show that pushes woke the thread.
TEST(SwapOutPoolTest, PushWakesIdleThreadPromptly) {
  SwapOutPool pool;
  ASSERT_TRUE(pool.start(1));
  SharedBufferCache buffers{16, 16, 4};
  SwapOutTask task;
  std::atomic<int> consumed{0};
  task.consumer = [&](SwapOutTask::queue_type& queue) {
    for (SharedBuffer* b : queue) buffers.put(b);
    consumed += static_cast<int>(queue.size());
  };
  task.set_policy("wake", 0);
  ASSERT_TRUE(pool.add(&task));
  ASSERT_TRUE(wait_until([&] { return pool.passes(0) >= 1; }));
  std::vector<double> latencies;
  for (int i = 0; i < 20; ++i) {
    // A 25 ms pause lets the thread finish its pass and go back to waiting before each timed push.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));  // idle again
    const int before = consumed.load();
    const auto start = std::chrono::steady_clock::now();
    task.push(make_message(buffers, 8, i, hub_test::aac_frame('w')));
    ASSERT_TRUE(wait_until([&] { return consumed.load() > before; }));
    latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // After sorting, the middle element is the median, so a few slow wakeups cannot fail the test.
  std::sort(latencies.begin(), latencies.end());
  // The median shows the wake, not a poll.
  EXPECT_LT(latencies[latencies.size() / 2], 5.0);
  EXPECT_GT(pool.push_wakeups(0), 0u);
  task.stop();
}

// Stopping a task whose consumer is mid-pass blocks until that pass finishes. The task then
// belongs to no thread (-1).
TEST(SwapOutPoolTest, RemoveWaitsForRunningPass) {
  SwapOutPool pool;
  ASSERT_TRUE(pool.start(2));
  SharedBufferCache buffers{16, 16, 4};
  SwapOutTask task;
  std::atomic<bool> in_consumer{false}, finished{false};
  task.consumer = [&](SwapOutTask::queue_type& queue) {
    in_consumer = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (SharedBuffer* b : queue) buffers.put(b);
    finished = true;
  };
  task.set_policy("remove", 0);
  ASSERT_TRUE(pool.add(&task));
  task.push(make_message(buffers, 8, 1, hub_test::aac_frame('r')));
  ASSERT_TRUE(wait_until([&] { return in_consumer.load(); }));
  task.stop();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(pool.thread_of(&task), -1);
}

// A pass waiting for a lock must not stop others from placing a task while
// they hold that lock (a bridge starts its swap under the stream's lock).
TEST(SwapOutPoolTest, PlacingATaskNeverWaitsForARunningPass) {
  // With a single thread, that thread is stuck in running's consumer on stream_lock while
  // add(&placed) is called. add must therefore not wait for the pass.
  SwapOutPool pool;
  ASSERT_TRUE(pool.start(1));
  SharedBufferCache buffers{16, 16, 4};
  std::mutex stream_lock;
  std::atomic<bool> in_consumer{false};
  SwapOutTask running, placed;
  running.consumer = [&](SwapOutTask::queue_type& queue) {
    in_consumer = true;
    std::lock_guard<std::mutex> guard(stream_lock);
    for (SharedBuffer* b : queue) buffers.put(b);
  };
  placed.consumer = [&](SwapOutTask::queue_type& queue) {
    for (SharedBuffer* b : queue) buffers.put(b);
  };
  running.set_policy("running", 0);
  placed.set_policy("placed", 0);
  ASSERT_TRUE(pool.add(&running));
  {
    // Holding stream_lock here keeps running's consumer blocked inside its pass for as long as
    // this scope needs.
    std::unique_lock<std::mutex> held(stream_lock);
    running.push(make_message(buffers, 8, 1, hub_test::aac_frame('p')));
    ASSERT_TRUE(wait_until([&] { return in_consumer.load(); }));
    // add runs on another thread with a 10 s limit, so a hang fails the test instead of
    // deadlocking it.
    auto placing = std::async(std::launch::async, [&] { return pool.add(&placed); });
    const bool returned = placing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    held.unlock();  // lets a stuck add() finish either way
    EXPECT_TRUE(returned) << "add() waited for the pass";
    EXPECT_TRUE(placing.get());
  }
  placed.push(make_message(buffers, 8, 2, hub_test::aac_frame('q')));
  // Once the lock is free, the same thread finishes running's pass and then drains placed.
  EXPECT_TRUE(wait_until([&] { return placed.queued() == 0; }));
  running.stop();
  placed.stop();
  EXPECT_EQ(pool.thread_of(&placed), -1);
}

}  // namespace
