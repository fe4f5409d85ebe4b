// Hot paths of the base library: logging from many threads, the log writer's
// drain rate, and ring_buffer copies against plain memcpy.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/ring_buffer.h"

// Counts heap allocations per thread, so a benchmark can report how many its
// loop makes (the log path should make none once records recycle).
namespace {
thread_local uint64_t t_allocations = 0;
}  // namespace
void* operator new(size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// A started log writing into a scratch folder. A drain thread stands in for
// the scheduler, more often than once a second, so that records recycle
// through the free list instead of piling up.
class started_log {
 public:
  started_log() {
    char pattern[] = "/tmp/velmora-bench-log-XXXXXX";
    folder_ = mkdtemp(pattern) ? pattern : "/tmp";
    Brennick::log_timer_hooks hooks;
    hooks.add = [](uint64_t, uint32_t, int (*)(void*), void*) {};
    hooks.remove = [](uint64_t) {};
    Brennick::CLogFile::set_timer_hooks(hooks);
    auto& log = Brennick::CLogFile::instance();
    log.SetLogDir(folder_.wstring());
    log.Start();
    drain_ = std::thread([this] {
      while (!quit_) {
        {
          std::lock_guard<std::mutex> writing(writer_);
          Brennick::CLogFile::instance().WritePending();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~started_log() {
    quit_ = true;
    drain_.join();
    Brennick::CLogFile::instance().Stop();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  static started_log& get() {
    static started_log instance;
    return instance;
  }
  // The writer pass runs on one thread at a time; holding this keeps the
  // drain thread out.
  std::mutex& writer() { return writer_; }

 private:
  std::filesystem::path folder_;
  std::atomic<bool> quit_{false};
  std::mutex writer_;
  std::thread drain_;
};

void BM_LogInfo(benchmark::State& state) {
  started_log::get();
  int64_t n = 0;
  uint64_t allocations_before = t_allocations;
  for (auto _ : state) LogInfo("rtmp-app(obj: %p, url: %s) bench line %lld", &state, "live/cam1",
                               static_cast<long long>(n++));
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_line"] = benchmark::Counter(
      static_cast<double>(t_allocations - allocations_before) / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_LogInfo)->Threads(1)->Threads(8)->UseRealTime();

// The writer pass alone: lines per second from the queue into the day file.
void BM_LogWriterDrain(benchmark::State& state) {
  std::lock_guard<std::mutex> sole_writer(started_log::get().writer());
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < batch; ++i) LogInfo("writer bench line %d with some typical text", i);
    state.ResumeTiming();
    Brennick::CLogFile::instance().WritePending();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_LogWriterDrain)->Arg(10000)->UseRealTime();

// Steady-state ring: write a block and read it back out, as a connection's
// receive path and its parser do.
void BM_RingWriteRead(benchmark::State& state) {
  const int32_t len = static_cast<int32_t>(state.range(0));
  std::vector<char> in(len, 'x'), out(len);
  ring_buffer ring;
  ring.write(in.data(), len);
  ring.consume(len - 7);  // keep the positions off the storage start so copies wrap
  for (auto _ : state) {
    ring.write(in.data(), len);
    ring.read(out.data(), len);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BM_RingWriteRead)->Arg(64)->Arg(1460)->Arg(16384)->Arg(65536);

// In-place receive then consume, the zero-extra-copy path.
void BM_RingReceiveConsume(benchmark::State& state) {
  const int32_t len = static_cast<int32_t>(state.range(0));
  std::vector<char> in(len, 'x');
  ring_buffer ring;
  for (auto _ : state) {
    int32_t left = len;
    while (left > 0) {
      int32_t span = ring.writable_span();
      int32_t n = span < left ? span : left;
      std::memcpy(ring.receive_position(), in.data() + (len - left), n);
      ring.commit(n);
      left -= n;
    }
    ring.consume(len);
  }
  state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BM_RingReceiveConsume)->Arg(1460)->Arg(16384);

// The floor: the same bytes moved twice with memcpy.
void BM_MemcpyTwice(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  std::vector<char> in(len, 'x'), middle(len), out(len);
  for (auto _ : state) {
    std::memcpy(middle.data(), in.data(), len);
    benchmark::DoNotOptimize(middle.data());
    std::memcpy(out.data(), middle.data(), len);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}
BENCHMARK(BM_MemcpyTwice)->Arg(64)->Arg(1460)->Arg(16384)->Arg(65536);

// Many small appends to a ring that is never drained: linear with doubling.
void BM_RingSmallAppends(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  char byte = 'b';
  for (auto _ : state) {
    ring_buffer ring;
    for (int i = 0; i < count; ++i) ring.write(&byte, 1);
    benchmark::DoNotOptimize(ring.used());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RingSmallAppends)->Arg(1 << 16);

}  // namespace
