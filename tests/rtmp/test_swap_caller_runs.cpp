// Caller-run passes: a producer thread with an open swap_caller_scope runs
// a task's pass itself. One consumer at a time, nothing lost, order kept,
// and stopping a task (or its stream's publisher) while a caller holds or
// runs the pass neither deadlocks nor touches what is gone.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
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

// A consumer that records what it is handed, on which thread, and whether
// two passes ever overlapped.
struct recorder {
  SharedBufferCache buffers{16, 16, 4};
  std::mutex lock;
  std::vector<std::vector<uint32_t>> calls;
  std::vector<std::thread::id> threads;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> consumed{0};

  void install(SwapOutTask& task) {
    task.consumer = [this](SwapOutTask::queue_type& queue) {
      if (inside.fetch_add(1) != 0) ++overlaps;
      std::vector<uint32_t> stamps;
      for (SharedBuffer* b : queue) {
        stamps.push_back(b->timestamp);
        buffers.put(b);
      }
      {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(stamps);
        threads.push_back(std::this_thread::get_id());
      }
      consumed += static_cast<int>(stamps.size());
      inside.fetch_sub(1);
    };
  }
  std::vector<uint32_t> all() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<uint32_t> out;
    for (auto& call : calls) out.insert(out.end(), call.begin(), call.end());
    return out;
  }
  SharedBuffer* message(uint32_t ts) { return make_message(buffers, 8, ts, hub_test::aac_frame('c')); }
};

TEST(SwapCallerRuns, PassRunsOnTheProducerWhenTheScopeCloses) {
  recorder r;
  SwapOutTask task;
  r.install(task);
  task.set_policy("caller", 0);
  task.allow_caller_runs(true);
  {
    swap_caller_scope scope;
    ASSERT_TRUE(task.push(r.message(1)));
    ASSERT_TRUE(task.push(r.message(2)));
    EXPECT_EQ(r.consumed.load(), 0);  // held until the scope closes
    // Another thread cannot run the claimed pass meanwhile.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return task.run(); }).get());
  }
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0], (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(r.threads[0], std::this_thread::get_id());
  // Without caller runs, or without a scope, the push is only queued.
  SwapOutTask plain;
  r.install(plain);
  plain.set_policy("plain", 0);
  {
    swap_caller_scope scope;
    ASSERT_TRUE(plain.push(r.message(3)));
  }
  task.push(r.message(4));
  EXPECT_EQ(plain.queued(), 1u);
  EXPECT_EQ(task.queued(), 1u);
  EXPECT_TRUE(plain.run());
  EXPECT_TRUE(task.run());
  plain.stop();
  task.stop();
}

// A message queued by another thread while the caller's pass runs finds the
// pass claimed, wakes nobody, and is taken by that same pass.
TEST(SwapCallerRuns, PushDuringTheCallersPassIsTakenByIt) {
  recorder r;
  SwapOutTask task;
  r.install(task);
  auto record = task.consumer;
  bool pushed = false;
  task.consumer = [&](SwapOutTask::queue_type& queue) {
    if (!pushed) {
      pushed = true;
      std::thread other([&] { EXPECT_TRUE(task.push(r.message(2))); });
      other.join();
    }
    record(queue);
  };
  task.set_policy("during", 0);
  task.allow_caller_runs(true);
  {
    swap_caller_scope scope;
    task.push(r.message(1));
  }
  EXPECT_EQ(r.all(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(task.queued(), 0u);
  task.stop();
}

// Producers that sometimes run the pass themselves and sometimes wake the
// pool thread, on two threads at once: every message is consumed once, each
// producer's in its order, and no two passes overlap.
TEST(SwapCallerRuns, CallerAndPoolPassesNeverOverlapOrLoseMessages) {
  SwapOutPool pool;
  ASSERT_TRUE(pool.start(1));
  recorder r;
  SwapOutTask task;
  r.install(task);
  task.set_policy("mixed", 0);
  task.allow_caller_runs(true);
  ASSERT_TRUE(pool.add(&task));
  constexpr uint32_t per_producer = 3000;
  auto produce = [&](uint32_t base) {
    for (uint32_t i = 0; i < per_producer;) {
      if (i % 3 == 0) {
        ASSERT_TRUE(task.push(r.message(base + i++)));  // no scope: the pool's pass
        continue;
      }
      swap_caller_scope scope;
      for (uint32_t n = 0; n < 1 + i % 4 && i < per_producer; ++n) ASSERT_TRUE(task.push(r.message(base + i++)));
    }
  };
  std::thread first(produce, 0u), second(produce, 1000000u);
  first.join();
  second.join();
  ASSERT_TRUE(wait_until([&] { return r.consumed.load() == static_cast<int>(2 * per_producer); }));
  EXPECT_EQ(r.overlaps.load(), 0);
  std::vector<uint32_t> low, high;
  for (uint32_t ts : r.all()) (ts < 1000000u ? low : high).push_back(ts);
  ASSERT_EQ(low.size(), per_producer);
  ASSERT_EQ(high.size(), per_producer);
  for (uint32_t i = 0; i < per_producer; ++i) {
    ASSERT_EQ(low[i], i);
    ASSERT_EQ(high[i], 1000000u + i);
  }
  EXPECT_EQ(task.queued(), 0u);
  task.stop();
  EXPECT_EQ(pool.thread_of(&task), -1);
}

// stop() from another thread returns only after the caller's running pass.
TEST(SwapCallerRuns, StopWaitsForTheCallersRunningPass) {
  recorder r;
  SwapOutTask task;
  r.install(task);
  auto record = task.consumer;
  std::atomic<bool> in_consumer{false}, release{false}, finished{false};
  task.consumer = [&](SwapOutTask::queue_type& queue) {
    in_consumer = true;
    while (!release.load()) std::this_thread::yield();
    record(queue);
    finished = true;
  };
  task.set_policy("stop", 0);
  task.allow_caller_runs(true);
  std::thread producer([&] {
    swap_caller_scope scope;
    task.push(r.message(1));
  });
  ASSERT_TRUE(wait_until([&] { return in_consumer.load(); }));
  auto stopping = std::async(std::launch::async, [&] { task.stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  stopping.get();
  EXPECT_TRUE(finished.load());
  producer.join();
  EXPECT_EQ(r.all(), (std::vector<uint32_t>{1}));
}

// finish() on the thread whose open scope has claimed the pass gives the
// claim back and delivers what was queued, in order, on that thread; the
// task may then be freed before the scope closes.
TEST(SwapCallerRuns, FinishInsideTheClaimingScopeDeliversAndForgetsTheTask) {
  recorder r;
  auto task = std::make_unique<SwapOutTask>();
  r.install(*task);
  task->set_policy("own", 0);
  task->allow_caller_runs(true);
  {
    swap_caller_scope scope;
    task->push(r.message(1));
    task->push(r.message(2));
    task->finish();  // would wait for itself if the claim were not given back
    EXPECT_EQ(r.all(), (std::vector<uint32_t>{1, 2}));
    SharedBuffer* late = r.message(3);
    EXPECT_FALSE(task->push(late));
    r.buffers.put(late);
    task.reset();  // the scope must not run a pass on it when it closes
  }
  EXPECT_EQ(r.calls.size(), 1u);
}

// finish() from another thread while a producer's scope holds the claim
// waits for the scope; the producer's pass, finding the task stopped, hands
// nothing itself, and finish() delivers what was queued.
TEST(SwapCallerRuns, FinishWaitsForAnotherThreadsClaimedScope) {
  recorder r;
  auto task = std::make_unique<SwapOutTask>();
  r.install(*task);
  task->set_policy("other", 0);
  task->allow_caller_runs(true);
  std::atomic<bool> claimed{false}, close_scope{false};
  std::thread producer([&] {
    swap_caller_scope scope;
    task->push(r.message(1));
    task->push(r.message(2));
    claimed = true;
    while (!close_scope.load()) std::this_thread::yield();
  });
  ASSERT_TRUE(wait_until([&] { return claimed.load(); }));
  auto finishing = std::async(std::launch::async, [&] { task->finish(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(r.consumed.load(), 0);
  close_scope = true;
  finishing.get();
  producer.join();
  EXPECT_EQ(r.all(), (std::vector<uint32_t>{1, 2}));
  ASSERT_EQ(r.threads.size(), 1u);
  EXPECT_NE(r.threads[0], producer.get_id());
  task.reset();
}

// ---- through the stream application ----

TEST(SwapCallerRuns, PublisherFansOutOnItsOwnThreadInOrder) {
  ResetConfig();
  RTMPManager manager;
  ASSERT_TRUE(manager.start_swap_out(1));
  const std::string url = "rtmp://127.0.0.1/live/cam";
  hub_test::fake_session publisher("publisher"), a("a"), b("b");
  ASSERT_TRUE(manager.add_player(url, &a));
  ASSERT_TRUE(manager.add_publisher(url, &publisher, true));
  ASSERT_TRUE(manager.add_player(url, &b));
  auto app = manager.find_application(url);
  ASSERT_TRUE(app);
  // The placement pass has looked at the task: from here on no swap:out
  // pass runs it unless a push wakes one.
  const int index = manager.swap_out_pool().thread_of(&app->app_swap);
  ASSERT_GE(index, 0);
  ASSERT_TRUE(wait_until([&] { return manager.swap_out_pool().passes(index) >= 1; }));
  std::vector<std::thread::id> fan_out_threads;
  std::mutex threads_lock;
  app->add_notify_video(&fan_out_threads, [&](SharedBuffer*) {
    std::lock_guard<std::mutex> guard(threads_lock);
    fan_out_threads.push_back(std::this_thread::get_id());
    return 0;
  });
  {
    swap_caller_scope scope;
    publisher.feed_media(make_message(app->buffer_cache, 9, 0, hub_test::avc_header()));
    publisher.feed_media(make_message(app->buffer_cache, 8, 0, hub_test::aac_header()));
  }
  for (uint32_t i = 0; i < 100; ++i) {
    swap_caller_scope scope;
    const std::string body = i % 25 == 0 ? hub_test::key_frame('k') : hub_test::inter_frame('p');
    publisher.feed_media(make_message(app->buffer_cache, 9, 40 * i, body));
    publisher.feed_media(make_message(app->buffer_cache, 8, 40 * i + 5, hub_test::aac_frame('a')));
  }
  // Delivered when each scope closed, by this thread.
  EXPECT_EQ(a.media_count(), 200u);
  EXPECT_EQ(b.media_count(), 200u);
  {
    std::lock_guard<std::mutex> guard(threads_lock);
    ASSERT_EQ(fan_out_threads.size(), 101u);
    for (const std::thread::id& id : fan_out_threads) EXPECT_EQ(id, std::this_thread::get_id());
  }
  for (hub_test::fake_session* player : {&a, &b}) {
    uint32_t last = 0;
    for (const hub_test::captured& m : player->snapshot()) {
      if (m.state != kBufferMedia) continue;
      EXPECT_GE(m.timestamp, last);
      last = m.timestamp;
    }
  }
  app->delete_notify_video(&fan_out_threads);
  app.reset();
  EXPECT_TRUE(manager.delete_publisher(url, &publisher));
  EXPECT_TRUE(manager.delete_player(url, &a));
  EXPECT_TRUE(manager.delete_player(url, &b));
  EXPECT_EQ(manager.application_count(), 0u);
  manager.shutdown();
}

// The publisher leaves (from another thread) while its receive thread feeds
// and runs passes: neither waits for the other forever, players see their
// media in order, and the stream goes once it is empty.
TEST(SwapCallerRuns, PublisherLeavesWhileItsThreadRunsPasses) {
  ResetConfig();
  RTMPManager manager;
  ASSERT_TRUE(manager.start_swap_out(2));
  const std::string url = "rtmp://127.0.0.1/live/cam";
  for (int round = 0; round < 30; ++round) {
    hub_test::fake_session publisher("publisher"), player("player");
    ASSERT_TRUE(manager.add_player(url, &player));
    ASSERT_TRUE(manager.add_publisher(url, &publisher, true));
    auto app = manager.find_application(url);
    ASSERT_TRUE(app);
    SharedBufferCache own{16, 16, 4};
    std::atomic<bool> stop_feeding{false};
    std::atomic<int> fed{0};
    std::thread feeder([&] {
      publisher.feed_media(make_message(own, 9, 0, hub_test::avc_header()));
      for (uint32_t i = 0; !stop_feeding.load() && i < 100000; ++i) {
        swap_caller_scope scope;
        const std::string body = i % 10 == 0 ? hub_test::key_frame('k') : hub_test::inter_frame('p');
        publisher.feed_media(make_message(own, 9, 40 * (i + 1), body));
        publisher.feed_media(make_message(own, 8, 40 * (i + 1) + 5, hub_test::aac_frame('a')));
        ++fed;
      }
    });
    ASSERT_TRUE(wait_until([&] { return fed.load() > 5 + round; }));
    app.reset();
    auto leaving = std::async(std::launch::async, [&] { return manager.delete_publisher(url, &publisher); });
    ASSERT_EQ(leaving.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(leaving.get());
    stop_feeding = true;
    feeder.join();
    uint32_t last = 0;
    for (const hub_test::captured& m : player.snapshot()) {
      if (m.state != kBufferMedia || m.type != 9) continue;
      EXPECT_GE(m.timestamp, last);
      last = m.timestamp;
    }
    EXPECT_TRUE(manager.delete_player(url, &player));
    EXPECT_EQ(manager.application_count(), 0u);
  }
  manager.shutdown();
}

}  // namespace
