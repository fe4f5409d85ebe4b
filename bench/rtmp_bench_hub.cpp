// Stream hub costs: the fan-out of one message to N RTMP players (one chunk
// encoding shared by all), and how fast an idle swap:out thread picks up a
// message pushed to it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "net/send_buffer.h"
#include "rtmp/hub_session.h"
#include "rtmp/rtmp_application.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/swap_out_pool.h"
#include "rtmp/swap_task.h"
#include "tests/rtmp/rtmp_test_util.h"

namespace {

// A player whose send queue only holds a reference, as a real queue would,
// and lets it go at once.
class counting_player : public RTMPSession {
 public:
  bool handle_message() override { return false; }
  // Takes and drops one reference on the encoded chunks when they exist, so each delivery pays the
  // reference-count traffic of queueing without holding the buffer; counts the call and reports
  // success.
  int send_message(SharedBuffer* buffer) override {
    if (buffer->encoded) {
      buffer->encoded->add_ref();
      buffer->encoded->release();
    }
    ++sent;
    return 0;
  }
  std::string describe(std::string& text, bool) override { return text = "bench-player"; }
  bool has_socket() const override { return false; }
  void close_session() override {}
  void check_max_idle() override {}
  std::string peer_address_text() const override { return "127.0.0.1:1"; }
  std::string uptime_text() const override { return ""; }
  uint64_t sent = 0;
};

using rtmp_test::make_message;

// range(0) players join before the publisher is set; each timed iteration pushes one video frame
// through on_media and drains app_swap on this thread.
void BM_HubFanOut(benchmark::State& state) {
  ResetConfig();
  RTMPManager manager;  // no swap:out threads: the bench thread drains
  RTMPApplication app(&manager);
  app.set_url("rtmp://127.0.0.1/live/bench");
  counting_player publisher;
  std::vector<std::unique_ptr<counting_player>> players;
  for (int64_t i = 0; i < state.range(0); ++i) {
    players.push_back(std::make_unique<counting_player>());
    app.add_player(players.back().get());
  }
  app.set_publisher(&publisher, true);
  const std::string header("\x17\x00\x00\x00\x00\x01\x42\x00\x1e\xff\xe1\x00\x04\x67\x42\x00\x1e\x01\x00\x02\x68\xce", 22);
  // Two messages go in before timing and are drained by run(), so the loop measures only the later
  // frames.
  app.on_media(make_message(app.buffer_cache, 9, 0, header));
  app.on_media(make_message(app.buffer_cache, 9, 0, "\x17\x01\x00\x00\x00" + std::string(1200, 'k')));
  app.app_swap.run();
  const std::string frame = "\x27\x01\x00\x00\x00" + std::string(1200, 'p');
  // Timestamps advance 40 per iteration, so the first timed frame carries 80.
  uint32_t ts = 40;
  for (auto _ : state) {
    app.on_media(make_message(app.buffer_cache, 9, ts += 40, frame));
    app.app_swap.run();
  }
  // kIsRate divides by elapsed seconds and kInvert flips the result, giving time per delivery:
  // 1000 players over 10000 iterations in 2 s gives 2 s / 1e7 = 200 ns.
  state.counters["ns_per_subscriber"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  app.delete_publisher(&publisher);
}
BENCHMARK(BM_HubFanOut)->Arg(1)->Arg(100)->Arg(1000);

// One swap:out thread consumes the task's queue; each iteration times a single push until the
// consumer has run.
void BM_SwapOutWakeLatency(benchmark::State& state) {
  SwapOutPool pool;
  pool.start(1);
  SharedBufferCache buffers(16, 16, 4);
  SwapOutTask task;
  std::atomic<uint64_t> consumed{0};
  // Runs on the pool thread; consumed is atomic because the bench thread spins on it.
  task.consumer = [&](SwapOutTask::queue_type& queue) {
    for (SharedBuffer* b : queue) buffers.put(b);
    consumed += queue.size();
  };
  task.set_policy("bench", 0);
  pool.add(&task);
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    // Paused, so the 3 ms idle gap is not counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // let it go idle
    // Read before the push, so the spin below ends only once this push is consumed.
    const uint64_t before = consumed.load();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    task.push(make_message(buffers, 8, 0, "\xaf\x01\x21\x00"));
    while (consumed.load() == before) std::this_thread::yield();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // With the 200 fixed iterations the index is 200 * 99 / 100 = 198, the second-largest sample.
  if (!micros.empty()) state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  task.stop();
  pool.shutdown();
}
// Reports wall time, which includes the wait for the other thread.
BENCHMARK(BM_SwapOutWakeLatency)->Iterations(200)->UseRealTime();

}  // namespace
