// The process clock: one millisecond tick and one wall clock, both replaceable
// so that tests of timers (idle retirement, time-outs, retries) run without
// waiting in real time.
#pragma once

#include <cstdint>

namespace Brennick {

// Milliseconds since an arbitrary start; the 32-bit form wraps every ~49.7 days
// like the classic tick count, and callers compare with unsigned subtraction.
uint64_t tick_count64();
inline uint32_t tick_count() { return static_cast<uint32_t>(tick_count64()); }

// Milliseconds since the Unix epoch (UTC).
int64_t wall_clock_ms();

// Test hook: replace both clocks. Passing nullptr restores the real clock.
struct clock_source {
  uint64_t (*tick_ms)() = nullptr;
  int64_t (*wall_ms)() = nullptr;
};
void set_clock_source(const clock_source* source);

// A manual clock for tests: starts at the given values and moves only when
// advanced. Installing it replaces the process clock until uninstalled.
class manual_clock {
 public:
  manual_clock(uint64_t tick_start = 1000, int64_t wall_start = 1'700'000'000'000);
  ~manual_clock();
  void advance(uint64_t ms);
  void set_wall(int64_t wall_ms);
};

}  // namespace Brennick
