// auto_buffer, the CFifoQueue pool and the bit-rate text.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "foundation/auto_buffer.h"
#include "foundation/bitrate_meter.h"
#include "foundation/clock.h"
#include "foundation/fifo_queue.h"

namespace {

// The copy covers all five bytes including the embedded NUL, not a strlen count of 2, and lives in
// separate memory.
TEST(AutoBuffer, OwnsACopyIncludingNulBytes) {
  std::string text("ab\0cd", 5);
  auto_buffer buffer(text);
  ASSERT_NE(buffer.data, nullptr);
  EXPECT_EQ(buffer.size, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), 5), text);
  EXPECT_NE(static_cast<const void*>(buffer.data), static_cast<const void*>(text.data()));
  auto_buffer empty{std::string()};
  EXPECT_EQ(empty.size, 0);
}

// A static atomic count of live instances exposes any leak or double free by the pool.
struct Counted {
  static std::atomic<int> alive;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};
std::atomic<int> Counted::alive{0};

// The pool hands back the item put last first. A null put is ignored, top() counts the pooled
// items, and an empty pool allocates a new item.
TEST(FifoQueue, HandsBackTheMostRecentItemFirst) {
  CFifoQueue<Counted> pool;
  ASSERT_TRUE(pool.SetCapacity(3));
  pool.SetName("test pool");
  auto* a = new Counted;
  auto* b = new Counted;
  pool.put(a);
  pool.put(b);
  pool.put(nullptr);  // ignored
  EXPECT_EQ(pool.top(), 2);
  EXPECT_EQ(pool.get(), b);
  EXPECT_EQ(pool.get(), a);
  Counted* fresh = pool.get();  // empty: allocates
  ASSERT_NE(fresh, nullptr);
  delete a;
  delete b;
  delete fresh;
  EXPECT_EQ(pool.name(), "test pool");
}

// With capacity 2, each put beyond capacity destroys the item. The pool's destructor deletes the
// items still held.
TEST(FifoQueue, FullPoolDestroysAndDestructorFreesPooledItems) {
  int before = Counted::alive;
  {
    CFifoQueue<Counted> pool;
    pool.SetCapacity(2);
    for (int i = 0; i < 5; ++i) pool.put(new Counted);
    EXPECT_EQ(pool.top(), 2);
    EXPECT_EQ(Counted::alive, before + 2);
  }
  EXPECT_EQ(Counted::alive, before);
}

// A capacity of zero or below pools nothing. get allocates each time and put destroys the item at
// once, so the live count returns to where it began.
TEST(FifoQueue, CapacityZeroPoolsNothing) {
  int before = Counted::alive;
  CFifoQueue<Counted> pool;
  for (int cap : {0, -4}) {
    pool.SetCapacity(cap);
    Counted* item = pool.get();
    ASSERT_NE(item, nullptr);
    Counted* second = pool.get();
    EXPECT_NE(item, second);
    pool.put(item);
    pool.put(second);
    EXPECT_EQ(pool.top(), 0);
    EXPECT_EQ(Counted::alive, before);
  }
}

// Shrinking from 4 to 1 destroys the three surplus items.
TEST(FifoQueue, ShrinkingDestroysTheSurplus) {
  int before = Counted::alive;
  CFifoQueue<Counted> pool;
  pool.SetCapacity(4);
  for (int i = 0; i < 4; ++i) pool.put(new Counted);
  pool.SetCapacity(1);
  EXPECT_EQ(pool.top(), 1);
  EXPECT_EQ(Counted::alive, before + 1);
}

// Each of the four threads gets two items and puts two back per iteration. So at the end the live
// count must equal exactly what the pool holds, and the destructor frees those.
TEST(FifoQueue, LockedPoolSharedByThreadsLosesNothing) {
  int before = Counted::alive;
  {
    CFifoQueue<Counted> pool;
    pool.SetCapacity(64);
    ASSERT_TRUE(pool.SetLocked());
    EXPECT_TRUE(pool.locked());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&pool] {
        for (int i = 0; i < 5000; ++i) {
          Counted* a = pool.get();
          Counted* b = pool.get();
          pool.put(a);
          pool.put(b);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(pool.top(), 64);
    EXPECT_EQ(Counted::alive, before + pool.top());
  }
  EXPECT_EQ(Counted::alive, before);
}

TEST(TwoDecimalText, TruncatesAfterTheSecondDecimal) {
  struct Case {
    double value;
    const char* text;
  };
  // The value is truncated, not rounded: 11.71875 gives "11.71" and 0.999 gives "0.99".
  for (Case c : {Case{3.14159, "3.14"}, Case{5, "5.00"}, Case{11.71875, "11.71"}, Case{0.999, "0.99"},
                 Case{-2.5, "-2.50"}}) {
    EXPECT_EQ(two_decimal_text(c.value), c.text) << c.value;
  }
  // Infinity prints as "inf" and NaN carries no decimal point.
  EXPECT_EQ(two_decimal_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(two_decimal_text(std::nan("")).find('.'), std::string::npos);
}

TEST(BitrateMeter, CountsHeaderBytesPerStartedSegment) {
  struct Case {
    uint64_t bytes;
    uint32_t elapsed;
    const char* text;
  };
  // Units step by 1024. 12000 / 1024 is 11.718, shown as 11.71. With 0 ms, 12000 bits per 1 ms is
  // 12,000,000 b/s, and divided by 1048576 that is 11.44 Mb/s. For 2^30 bytes, 735441 started
  // segments add 40 bytes each, giving 8.21 Gb/s.
  const Case cases[] = {
      {1460, 1000, "11.71 Kb/s"},  // (1460 + 40) * 8 = 12000 b/s
      {1461, 1000, "12.03 Kb/s"},  // two segments: (1461 + 80) * 8 = 12328
      {1460, 0, "11.44 Mb/s"},     // no elapsed time divides by 1 ms
      {10, 1000, "400.00 b/s"},
      {0, 1000, "0.00 b/s"},
      {uint64_t{1} << 30, 1000, "8.21 Gb/s"},
  };
  for (const Case& c : cases) {
    // The clock starts at 100000, and advancing it sets the elapsed time the meter divides by.
    Brennick::manual_clock clock(100000);
    BitrateMeter meter;
    meter.bytes = c.bytes;
    clock.advance(c.elapsed);
    EXPECT_EQ(meter.text(), c.text) << c.bytes << " in " << c.elapsed;
  }
}

}  // namespace
