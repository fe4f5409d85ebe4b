/*
 * Routes both clocks through atomic function pointers that set_clock_source swaps, so readers on
 * any thread pick up a replacement without a lock. manual_clock installs readers of two atomic
 * counters, moves them only through advance and set_wall, and restores the real clocks in its
 * destructor.
 */
#include "foundation/clock.h"

#include <atomic>
#include <chrono>

namespace Brennick {
namespace {

uint64_t real_tick() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
int64_t real_wall() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::atomic<uint64_t (*)()> g_tick{&real_tick};
std::atomic<int64_t (*)()> g_wall{&real_wall};

std::atomic<uint64_t> g_manual_tick{0};
std::atomic<int64_t> g_manual_wall{0};
uint64_t manual_tick() { return g_manual_tick.load(); }
int64_t manual_wall() { return g_manual_wall.load(); }

}  // namespace

uint64_t tick_count64() { return g_tick.load(std::memory_order_relaxed)(); }
int64_t wall_clock_ms() { return g_wall.load(std::memory_order_relaxed)(); }

void set_clock_source(const clock_source* source) {
  // Each missing field falls back to the real clock on its own, so a source may replace just one
  // of the two clocks.
  g_tick = (source && source->tick_ms) ? source->tick_ms : &real_tick;
  g_wall = (source && source->wall_ms) ? source->wall_ms : &real_wall;
}

manual_clock::manual_clock(uint64_t tick_start, int64_t wall_start) {
  // The counters are set before the readers are installed, so no call sees the previous manual
  // values.
  g_manual_tick = tick_start;
  g_manual_wall = wall_start;
  clock_source source{&manual_tick, &manual_wall};
  set_clock_source(&source);
}
manual_clock::~manual_clock() { set_clock_source(nullptr); }
void manual_clock::advance(uint64_t ms) {
  g_manual_tick += ms;
  g_manual_wall += static_cast<int64_t>(ms);
}
void manual_clock::set_wall(int64_t wall_ms) { g_manual_wall = wall_ms; }

}  // namespace Brennick
