// ring_buffer against a plain byte queue, plus its growth and wrap rules.
#include "foundation/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "foundation/clock.h"

namespace {

// Deterministic bytes that differ by seed, so separate writes can be told apart: with seed 0, byte
// 40 is (280 & 0xFF) = 24.
std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return s;
}

// The two regions joined in order give the stored bytes from read to write position, even when the
// data wraps past the end of storage.
std::string contents(const ring_buffer& ring) {
  std::string text;
  auto parts = ring.peek_regions();
  text.append(reinterpret_cast<const char*>(parts.first), parts.first_len);
  text.append(reinterpret_cast<const char*>(parts.second), parts.second_len);
  return text;
}

// A ring that has never held data reports 0 for a read, yet refuses zero-sized consume, commit and
// write with -1; skipping zero bytes still succeeds.
TEST(RingBuffer, FreshRingHasNoStorage) {
  ring_buffer ring;
  char byte = 0;
  EXPECT_EQ(ring.read(&byte, 1), 0);  // empty: 0, not -1
  EXPECT_EQ(ring.consume(0), -1);
  EXPECT_EQ(ring.commit(0), -1);
  EXPECT_EQ(ring.write("", 0), -1);
  auto parts = ring.peek_regions();
  EXPECT_EQ(parts.first, nullptr);
  EXPECT_EQ(parts.first_len + parts.second_len, 0);
  EXPECT_FALSE(ring.skip(1));
  EXPECT_TRUE(ring.skip(0));
}

// A read larger than what is stored fails as a whole and leaves all 5 bytes in place.
TEST(RingBuffer, ReadMoreThanStoredFailsAndConsumesNothing) {
  ring_buffer ring;
  ASSERT_EQ(ring.write("hello", 5), 0);
  char out[16] = {};
  EXPECT_EQ(ring.read(out, 6), -1);
  EXPECT_EQ(ring.used(), 5);
  EXPECT_EQ(ring.read(out, 5), 5);
  EXPECT_EQ(std::string(out, 5), "hello");
  EXPECT_EQ(ring.read(out, 1), 0);
  // Once emptied, both positions go back to the start of storage, so the next data is not split at
  // the end.
  EXPECT_EQ(ring.read_position(), ring.storage());  // emptied: back to the start
  EXPECT_EQ(ring.write_position(), ring.storage());
}

TEST(RingBuffer, RefusesNegativeAndOversizedCounts) {
  ring_buffer ring;
  ASSERT_EQ(ring.write("abc", 3), 0);
  char out[4];
  EXPECT_EQ(ring.write("x", -1), -1);
  EXPECT_EQ(ring.read(out, -1), -1);
  EXPECT_EQ(ring.consume(-1), -1);
  EXPECT_EQ(ring.consume(4), -1);
  EXPECT_FALSE(ring.peek_at(out, 0, 0));
  // Offset 3 plus 1 byte needs 4 of the 3 stored bytes, so the peek fails; read_after at 627 fails
  // for the same reason.
  EXPECT_FALSE(ring.peek_at(out, 1, 3));
  EXPECT_FALSE(ring.peek_at(out, 2, -1));
  EXPECT_FALSE(ring.read_after(out, 3, 1));
  std::string text = "keep";
  EXPECT_FALSE(ring.peek_string(text, 0));
  EXPECT_FALSE(ring.peek_string(text, 4));
  EXPECT_EQ(text, "keep");
  // One byte more than the free space is refused and the contents stay "abc".
  EXPECT_EQ(ring.commit(ring.capacity() - ring.used() + 1), -1);
  EXPECT_EQ(contents(ring), "abc");
}

TEST(RingBuffer, ExactFitLeavesWriteAtEndAndWrapsTheNextReceive) {
  ring_buffer ring;
  // The first write allocates exactly what it needs, so 1024 bytes fill the ring and the write
  // position sits at the end.
  ASSERT_EQ(ring.write(pattern(1024).data(), 1024), 0);
  ASSERT_EQ(ring.capacity(), 1024);
  EXPECT_EQ(ring.write_position(), ring.end());
  // Full with read at the start: one region.
  auto parts = ring.peek_regions();
  EXPECT_EQ(parts.first_len, 1024);
  EXPECT_EQ(parts.second_len, 0);

  // Skipping 100 bytes frees the first 100 of storage; the receive position wraps there, and
  // filling it makes the ring full again with read equal to write.
  ASSERT_TRUE(ring.skip(100));
  ASSERT_EQ(ring.writable_span(), 100);
  EXPECT_EQ(ring.receive_position(), ring.storage());
  std::memcpy(ring.receive_position(), pattern(100, 3).data(), 100);
  ASSERT_EQ(ring.commit(100), 0);
  EXPECT_EQ(ring.used(), 1024);
  EXPECT_EQ(ring.read_position(), ring.write_position());  // full ring: read == write

  // Full with read past the start: two regions, in order.
  parts = ring.peek_regions();
  EXPECT_EQ(parts.first, ring.storage() + 100);
  EXPECT_EQ(parts.first_len, 924);
  EXPECT_EQ(parts.second, ring.storage());
  EXPECT_EQ(parts.second_len, 100);
  EXPECT_EQ(contents(ring), pattern(1024).substr(100) + pattern(100, 3));
}

TEST(RingBuffer, WritableSpanGrowsFullRings) {
  struct Case {
    int32_t held;
    int32_t grown;
  };
  // The three cases fit growth to the larger of 16384 and held + 4096: 1024 grows to 16384, 20000
  // to 24096 and 16384 to 20480.
  for (Case c : {Case{1024, 16384}, Case{20000, 24096}, Case{16384, 20480}}) {
    ring_buffer ring;
    std::string bytes = pattern(c.held);
    ASSERT_EQ(ring.write(bytes.data(), c.held), 0);
    ASSERT_EQ(ring.capacity(), c.held);
    EXPECT_EQ(ring.writable_span(), c.grown - c.held) << c.held;
    EXPECT_EQ(ring.capacity(), c.grown);
    EXPECT_EQ(contents(ring), bytes);
  }
}

TEST(RingBuffer, EmptyRingOffersItsWholeStorage) {
  ring_buffer ring;
  // After commit and consume of 10 the ring is empty, the positions reset and the whole 16384
  // bytes are offered again.
  EXPECT_EQ(ring.writable_span(), 16384);  // first receive allocates
  ASSERT_EQ(ring.commit(10), 0);
  ASSERT_EQ(ring.consume(10), 10);
  EXPECT_EQ(ring.writable_span(), 16384);
}

TEST(RingBuffer, AppendsGrowGeometrically) {
  // Growing to the exact size would reallocate (and copy everything) on
  // every one-byte append; contents and counts are the same either way.
  ring_buffer ring;
  int reallocations = 0;
  int32_t capacity = ring.capacity();
  std::string expected;
  for (int i = 0; i < 200000; ++i) {
    char byte = static_cast<char>(i * 31);
    ASSERT_EQ(ring.write(&byte, 1), 0);
    expected.push_back(byte);
    if (ring.capacity() != capacity) {
      ++reallocations;
      capacity = ring.capacity();
    }
  }
  // With growth that doubles, 200000 one-byte appends need about 18 reallocations (2^18 = 262144),
  // well under the limit.
  EXPECT_LE(reallocations, 20);
  EXPECT_EQ(ring.used(), 200000);
  EXPECT_EQ(ring.total(), 200000u);
  EXPECT_EQ(contents(ring), expected);
}

TEST(RingBuffer, GrowingAWrappedRingKeepsOrder) {
  ring_buffer ring;
  ASSERT_EQ(ring.write(pattern(64).data(), 64), 0);
  char sink[40];
  ASSERT_EQ(ring.read(sink, 40), 40);
  // 40 of 64 bytes are read, leaving 24 at offsets 40 to 63; the next 30 wrap to offsets 0 to 29,
  // and 100 more exceed the 10 free bytes, so growth must straighten the wrapped data.
  ASSERT_EQ(ring.write(pattern(30, 5).data(), 30), 0);  // wraps: 24 + 30 in 64
  ASSERT_EQ(ring.write(pattern(100, 9).data(), 100), 0);  // must grow
  EXPECT_EQ(contents(ring), pattern(64).substr(40) + pattern(30, 5) + pattern(100, 9));
}

TEST(RingBuffer, TotalResetsPastTwoGigabytes) {
  Brennick::manual_clock clock(5000);
  ring_buffer ring;
  EXPECT_EQ(ring.stamp(), 5000u);
  clock.advance(250);
  int32_t span = ring.writable_span();
  ASSERT_EQ(span, 16384);
  const uint64_t limit = uint64_t{1} << 31;
  uint64_t appended = 0;
  // 16384 divides 2^31, so after 131072 rounds total is exactly 2^31; the next byte pushes it
  // over, total resets to 0 and the stamp takes the clock's current 5250.
  while (appended + span <= limit) {
    ASSERT_EQ(ring.commit(span), 0);
    ASSERT_EQ(ring.consume(span), span);
    appended += span;
  }
  EXPECT_EQ(ring.total(), limit);  // exactly 2^31 does not reset
  EXPECT_EQ(ring.stamp(), 5000u);
  ASSERT_EQ(ring.write("x", 1), 0);
  EXPECT_EQ(ring.total(), 0u);
  EXPECT_EQ(ring.stamp(), 5250u);
}

// Random operations against a std::deque model.
TEST(RingBuffer, MatchesAByteQueueUnderRandomOperations) {
  // A fixed seed makes every run replay the same operations, so a failure can be reproduced.
  std::mt19937 rng(20261212);
  ring_buffer ring;
  std::deque<char> model;
  uint64_t total = 0;
  std::vector<char> out(70000);
  for (int step = 0; step < 20000; ++step) {
    int op = static_cast<int>(rng() % 8);
    // Most counts stay below 300, while about one in ten ranges up to 40000 to force growth and
    // wrapping.
    int32_t n = static_cast<int32_t>(rng() % (rng() % 10 == 0 ? 40000 : 300));
    switch (op) {
      case 0: {
        std::string bytes = pattern(n, step);
        ASSERT_EQ(ring.write(bytes.data(), n), 0);
        model.insert(model.end(), bytes.begin(), bytes.end());
        total += n;
        break;
      }
      case 1: {
        int r = ring.read(out.data(), n);
        // read returns 0 on an empty ring and -1 when asking for more than is stored, and consumes
        // nothing then.
        if (model.empty()) {
          ASSERT_EQ(r, 0);
        } else if (static_cast<size_t>(n) > model.size()) {
          ASSERT_EQ(r, -1);
        } else {
          ASSERT_EQ(r, n);
          ASSERT_TRUE(std::equal(model.begin(), model.begin() + n, out.begin()));
          model.erase(model.begin(), model.begin() + n);
        }
        break;
      }
      case 2: {
        int32_t offset = static_cast<int32_t>(rng() % 50);
        // A zero-length peek fails even at offset 0, while skip at 801 accepts zero.
        bool fits = n > 0 && static_cast<size_t>(n) + offset <= model.size();
        ASSERT_EQ(ring.peek_at(out.data(), n, offset), fits);
        if (fits) {
          ASSERT_TRUE(std::equal(model.begin() + offset, model.begin() + offset + n, out.begin()));
        }
        break;
      }
      case 3: {
        int32_t offset = static_cast<int32_t>(rng() % 50);
        bool fits = n > 0 && static_cast<size_t>(n) + offset <= model.size();
        ASSERT_EQ(ring.read_after(out.data(), n, offset), fits);
        if (fits) {
          ASSERT_TRUE(std::equal(model.begin() + offset, model.begin() + offset + n, out.begin()));
          model.erase(model.begin(), model.begin() + offset + n);
        }
        break;
      }
      case 4: {
        std::string text = "p";
        bool fits = n > 0 && static_cast<size_t>(n) <= model.size();
        ASSERT_EQ(ring.read_string(text, n), fits);
        if (fits) {
          ASSERT_EQ(text, "p" + std::string(model.begin(), model.begin() + n));
          model.erase(model.begin(), model.begin() + n);
        }
        break;
      }
      case 5: {
        bool fits = static_cast<size_t>(n) <= model.size();
        ASSERT_EQ(ring.skip(n), fits);
        if (fits) model.erase(model.begin(), model.begin() + n);
        break;
      }
      default: {
        int32_t span = ring.writable_span();
        ASSERT_GT(span, 0);
        // fill is at least 1 and never more than the span the ring offers.
        int32_t fill = std::min<int32_t>(span, n + 1);
        std::string bytes = pattern(fill, step + 1);
        std::memcpy(ring.receive_position(), bytes.data(), fill);
        ASSERT_EQ(ring.commit(fill), 0);
        model.insert(model.end(), bytes.begin(), bytes.end());
        total += fill;
        break;
      }
    }
    // Checked after every step so a divergence is caught at the operation that caused it.
    ASSERT_EQ(static_cast<size_t>(ring.used()), model.size());
    ASSERT_LE(ring.used(), ring.capacity());
  }
  EXPECT_EQ(ring.total(), total);
  EXPECT_EQ(contents(ring), std::string(model.begin(), model.end()));
}

}  // namespace
