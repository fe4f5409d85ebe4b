// Task pools: put-to-run latency of the FIFO pool on its two paths (handed
// directly to an idle thread, or queued for a thread that is fetching),
// latency under an uneven load where both paths mix, tasks per second from
// 8 producers, and the keyed ordered pool with one hot key and 10,000 keys.
//
// Latency runs are one benchmark iteration each holding a fixed number of
// samples; the percentiles are reported as counters in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "net/keyed_task_pool.h"
#include "net/task_pool.h"
#include "net/thread_pool_manager.h"

using namespace Brennick;

namespace {

using bench_clock = std::chrono::steady_clock;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(bench_clock::now().time_since_epoch()).count();
}

void spin_for_ns(int64_t ns) {
  const int64_t until = now_ns() + ns;
  while (now_ns() < until) {
  }
}

template <typename Pred>
bool spin_until(Pred pred, int64_t timeout_ms = 5000) {
  const int64_t deadline = now_ns() + timeout_ms * 1000000;
  while (!pred()) {
    if (now_ns() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void report_percentiles(benchmark::State& state, std::vector<int64_t>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1));
    return static_cast<double>(samples[i]) / 1000.0;
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["max_us"] = static_cast<double>(samples.back()) / 1000.0;
  state.counters["samples"] = static_cast<double>(samples.size());
}

// A FIFO pool task: the first word selects the queue.
struct timed_task {
  int32_t selector = 0;
  int64_t put_ns = 0;
  std::atomic<int64_t> run_ns{0};
  int64_t work_ns = 0;
  // Queued path: the task puts its successor before it returns.
  timed_task* next = nullptr;
  CNThreadPool* pool = nullptr;
};

int run_timed(task_args* args) {
  auto* task = static_cast<timed_task*>(args->task);
  const int64_t start = now_ns();
  if (task->next) {
    task->next->put_ns = now_ns();
    task->pool->put_task(task->next);
  }
  if (task->work_ns) spin_for_ns(task->work_ns);
  task->run_ns.store(start, std::memory_order_release);
  return 0;
}

utask_sink timed_sink() {
  utask_sink sink;
  sink.run = &run_timed;
  sink.discard = [](task_args*) { return 0; };
  return sink;
}

// Direct hand-off: every put finds the pool's one thread idle on its event,
// so the measured time is the hand-over plus the thread's wake-up.
void BM_PoolLatencyDirectHandoff(benchmark::State& state) {
  constexpr int kSamples = 20000;
  CNThreadPool pool;
  pool.set_manager(nullptr);
  pool.set_name("bench.direct");
  pool.set_sink(timed_sink());
  pool.start(1);
  std::vector<int64_t> samples;
  samples.reserve(kSamples);
  for (auto _ : state) {
    timed_task task;
    for (int i = 0; i < kSamples; ++i) {
      if (!spin_until([&] { return pool.fetching() == 0 && pool.idle_count() == 1; })) {
        state.SkipWithError("pool thread did not return to idle");
        break;
      }
      task.run_ns = 0;
      task.put_ns = now_ns();
      pool.put_task(&task);
      if (!spin_until([&] { return task.run_ns.load(std::memory_order_acquire) != 0; })) {
        state.SkipWithError("task did not run");
        break;
      }
      samples.push_back(task.run_ns.load() - task.put_ns);
    }
  }
  pool.stop();
  report_percentiles(state, samples);
}
BENCHMARK(BM_PoolLatencyDirectHandoff)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Queued path: each task puts the next one while its thread is fetching, so
// every put lands in a queue and the same thread takes it on its next
// fetch. The time is the queue's push, lock and pop with no wake-up.
void BM_PoolLatencyQueued(benchmark::State& state) {
  constexpr int kSamples = 100000;
  CNThreadPool pool;
  pool.set_manager(nullptr);
  pool.set_name("bench.queued");
  pool.set_sink(timed_sink());
  pool.start(1);
  std::vector<timed_task> tasks(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    tasks[static_cast<size_t>(i)].selector = i;
    tasks[static_cast<size_t>(i)].pool = &pool;
    if (i + 1 < kSamples) tasks[static_cast<size_t>(i)].next = &tasks[static_cast<size_t>(i) + 1];
  }
  std::vector<int64_t> samples;
  for (auto _ : state) {
    tasks[0].put_ns = now_ns();
    pool.put_task(&tasks[0]);
    if (!spin_until([&] { return tasks.back().run_ns.load(std::memory_order_acquire) != 0; })) {
      state.SkipWithError("chain did not finish");
      break;
    }
  }
  pool.stop();
  for (size_t i = 1; i < tasks.size(); ++i) samples.push_back(tasks[i].run_ns.load() - tasks[i].put_ns);
  report_percentiles(state, samples);
}
BENCHMARK(BM_PoolLatencyQueued)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Uneven load: one producer puts 2 us tasks at random gaps of 0-8 us into a
// pool of 2 threads whose manager runs (upkeep every 10 ms), so puts meet
// idle threads, fetching threads and threads on their way back to idle.
void BM_PoolLatencyMixedLoad(benchmark::State& state) {
  constexpr int kSamples = 20000;
  CThreadPoolManager manager;
  manager.start();
  CNThreadPool pool;
  pool.set_manager(&manager);
  pool.set_name("bench.mixed");
  pool.set_sink(timed_sink());
  pool.start(2);
  std::vector<timed_task> tasks(kSamples);
  std::mt19937 rng(3);
  for (auto _ : state) {
    for (int i = 0; i < kSamples; ++i) {
      timed_task& task = tasks[static_cast<size_t>(i)];
      task.selector = i;
      task.work_ns = 2000;
      task.put_ns = now_ns();
      pool.put_task(&task);
      spin_for_ns(static_cast<int64_t>(rng() % 8000));
    }
    if (!spin_until([&] { return tasks.back().run_ns.load() != 0; }, 10000)) {
      state.SkipWithError("tasks did not finish");
      break;
    }
    spin_until([&] {
      for (auto& t : tasks)
        if (t.run_ns.load() == 0) return false;
      return true;
    }, 10000);
  }
  pool.stop();
  manager.stop();
  std::vector<int64_t> samples;
  int64_t late = 0;
  for (auto& t : tasks) {
    if (t.run_ns.load() == 0) continue;
    samples.push_back(t.run_ns.load() - t.put_ns);
    if (samples.back() > 1000000) ++late;
  }
  state.counters["over_1ms"] = static_cast<double>(late);
  report_percentiles(state, samples);
}
BENCHMARK(BM_PoolLatencyMixedLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct counted_task {
  int32_t selector = 0;
};

std::atomic<int64_t> g_ran{0};

// Tasks per second: 8 producers each put their share of small tasks into a
// pool of up to 8 threads (grown by a running manager before the clock).
void BM_PoolThroughput8Producers(benchmark::State& state) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 50000;
  CThreadPoolManager manager;
  manager.start();
  CNThreadPool pool;
  pool.set_manager(&manager);
  pool.set_name("bench.tput");
  utask_sink sink;
  sink.run = [](task_args*) {
    g_ran.fetch_add(1, std::memory_order_relaxed);
    return 0;
  };
  sink.discard = [](task_args*) { return 0; };
  pool.set_sink(sink);
  pool.start(8);
  std::vector<std::vector<counted_task>> tasks(kProducers, std::vector<counted_task>(kPerProducer));
  for (int p = 0; p < kProducers; ++p)
    for (int i = 0; i < kPerProducer; ++i) tasks[static_cast<size_t>(p)][static_cast<size_t>(i)].selector = i;

  auto round = [&]() -> bool {
    g_ran = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (auto& task : tasks[static_cast<size_t>(p)]) pool.put_task(&task);
      });
    }
    for (auto& t : producers) t.join();
    return spin_until([&] { return g_ran.load() == int64_t(kProducers) * kPerProducer; }, 20000);
  };
  // Grow the pool to its maximum first: upkeep adds one thread per 10 ms
  // while work is pending.
  for (int warm = 0; warm < 20 && pool.thread_count() < 8; ++warm) round();
  for (auto _ : state) {
    if (!round()) {
      state.SkipWithError("tasks did not all run");
      break;
    }
  }
  state.counters["threads"] = static_cast<double>(pool.thread_count());
  pool.stop();
  manager.stop();
  state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
}
BENCHMARK(BM_PoolThroughput8Producers)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keyed pool: range(0) keys, range(1) producers, 8 pool threads. Each
// producer owns the keys congruent to its number; a put refused because
// the key's backlog is full (answer 1) is retried.
void BM_KeyedPoolThroughput(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  const int producers_n = static_cast<int>(state.range(1));
  constexpr int kTasks = 200000;
  CThreadPoolManager manager;
  manager.start();
  CSThreadPool pool;
  pool.set_manager(&manager);
  pool.set_name("bench.keyed");
  ISTaskSink sink;
  sink.run = [](task_args*, pool_run_context*) {
    g_ran.fetch_add(1, std::memory_order_relaxed);
    return 0;
  };
  sink.discard = [](task_args*) { return 0; };
  pool.set_sink(sink);
  pool.start(8);
  std::vector<counted_task> tasks(kTasks);
  std::atomic<int64_t> refused{0};

  auto round = [&]() -> bool {
    g_ran = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < producers_n; ++p) {
      producers.emplace_back([&, p] {
        for (int i = p; i < kTasks; i += producers_n) {
          const int64_t key = keys == 1 ? 1 : (i / producers_n) % (keys / producers_n) * producers_n + p + 1;
          task_args args;
          args.key = key;
          args.task = &tasks[static_cast<size_t>(i)];
          int answer;
          while ((answer = pool.put_task(args)) == kKeyedPutFull) {
            refused.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::yield();
          }
          if (answer != kKeyedPutQueued) return;
        }
      });
    }
    for (auto& t : producers) t.join();
    return spin_until([&] { return g_ran.load() == kTasks; }, 30000);
  };
  for (int warm = 0; warm < 10 && pool.thread_count() < 8; ++warm) round();
  refused = 0;
  for (auto _ : state) {
    if (!round()) {
      state.SkipWithError("tasks did not all run");
      break;
    }
  }
  state.counters["threads"] = static_cast<double>(pool.thread_count());
  state.counters["refused_full_per_iter"] =
      static_cast<double>(refused.load()) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  pool.stop();
  manager.stop();
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_KeyedPoolThroughput)
    ->ArgNames({"keys", "producers"})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({10000, 8})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
