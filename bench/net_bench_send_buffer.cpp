// Fan-out cost of one encoded message: queued on N connections' send swaps
// and drained by their output passes. Steady state must allocate nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "net/send_buffer.h"

// Heap allocations of the calling thread while a benchmark counts them. The
// C allocator is wrapped rather than operator new, which another benchmark
// of this binary replaces already; every operator new ends in malloc.
namespace {
thread_local bool t_count_allocations = false;
thread_local uint64_t t_net_allocations = 0;
}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* malloc(size_t size) {
  if (t_count_allocations) ++t_net_allocations;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  if (t_count_allocations) ++t_net_allocations;
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  if (t_count_allocations) ++t_net_allocations;
  return __libc_realloc(pointer, size);
}
}

namespace {

// Counts from construction; per_iteration() is what the timed loop allocated.
struct allocation_count {
  allocation_count() {
    t_net_allocations = 0;
    t_count_allocations = true;
  }
  ~allocation_count() { t_count_allocations = false; }
  double per_iteration(const benchmark::State& state) const {
    return state.iterations() > 0 ? static_cast<double>(t_net_allocations) / static_cast<double>(state.iterations())
                                  : 0.0;
  }
};

void BM_FanOutPerSubscriber(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  Brennick::tcp_send_cache cache(512, 64, 8);
  cache.prefill();
  std::vector<std::unique_ptr<Brennick::tcp_send_swap>> swaps;
  for (int i = 0; i < subscribers; ++i) swaps.push_back(std::make_unique<Brennick::tcp_send_swap>());
  const char payload[1400] = {};
  // Two untimed rounds size the rings of both queues of every swap; the
  // rest is steady state.
  for (int round = 0; round < 2; ++round) {
    Brennick::tcp_send_data* buffer = cache.get(sizeof(payload));
    buffer->add_ref();
    buffer->append(payload, sizeof(payload));
    for (auto& swap : swaps) swap->append(buffer);
    buffer->release();
    for (auto& swap : swaps) {
      CAutoLock guard(swap->lock);
      swap->choose_drain_queue().pop();
    }
  }
  allocation_count allocations;
  for (auto _ : state) {
    Brennick::tcp_send_data* buffer = cache.get(sizeof(payload));
    buffer->add_ref();
    buffer->append(payload, sizeof(payload));
    for (auto& swap : swaps) swap->append(buffer);
    buffer->release();
    for (auto& swap : swaps) {
      CAutoLock guard(swap->lock);
      swap->choose_drain_queue().pop();
    }
  }
  state.SetItemsProcessed(state.iterations() * subscribers);
  state.counters["ns_per_subscriber"] = benchmark::Counter(
      static_cast<double>(subscribers) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_iter"] = allocations.per_iteration(state);
  state.counters["allocs_total"] = static_cast<double>(t_net_allocations);
}
BENCHMARK(BM_FanOutPerSubscriber)->Arg(1)->Arg(100)->Arg(1000);

void BM_CacheGetPut(benchmark::State& state) {
  Brennick::tcp_send_cache cache(512, 64, 8);
  cache.prefill();
  allocation_count allocations;
  for (auto _ : state) {
    Brennick::tcp_send_data* buffer = cache.get(static_cast<int32_t>(state.range(0)));
    buffer->add_ref();
    buffer->append("x", 1);
    buffer->release();
  }
  state.counters["allocs_per_iter"] = allocations.per_iteration(state);
  state.counters["allocs_total"] = static_cast<double>(t_net_allocations);
}
BENCHMARK(BM_CacheGetPut)->Arg(200)->Arg(4000);

}  // namespace
