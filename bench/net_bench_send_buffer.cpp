// Fan-out cost of one encoded message: queued on N connections' send swaps
// and drained by their output passes. Steady state must allocate nothing.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "net/send_buffer.h"

namespace {

void BM_FanOutPerSubscriber(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  Brennick::tcp_send_cache cache(512, 64, 8);
  cache.prefill();
  std::vector<std::unique_ptr<Brennick::tcp_send_swap>> swaps;
  for (int i = 0; i < subscribers; ++i) swaps.push_back(std::make_unique<Brennick::tcp_send_swap>());
  const char payload[1400] = {};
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
}
BENCHMARK(BM_FanOutPerSubscriber)->Arg(1)->Arg(100)->Arg(1000);

void BM_CacheGetPut(benchmark::State& state) {
  Brennick::tcp_send_cache cache(512, 64, 8);
  cache.prefill();
  for (auto _ : state) {
    Brennick::tcp_send_data* buffer = cache.get(static_cast<int32_t>(state.range(0)));
    buffer->add_ref();
    buffer->append("x", 1);
    buffer->release();
  }
}
BENCHMARK(BM_CacheGetPut)->Arg(200)->Arg(4000);

}  // namespace
