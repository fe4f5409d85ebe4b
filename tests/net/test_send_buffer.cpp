// Send buffers, queues, the swap pair and the size-class cache.
#include "net/send_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Brennick;

namespace {

// Counts release hooks; the hook also asserts that len is already 0, so the buffer is emptied
// before its owner is told.
struct release_counter {
  std::atomic<int> calls{0};
  static void callback(void* owner, tcp_send_data* buffer) {
    auto* self = static_cast<release_counter*>(owner);
    EXPECT_EQ(buffer->len, 0);
    self->calls++;
  }
};

// Makes a fresh buffer holding n copies of fill. The append must report all n bytes, and refs is
// left at 0 for the caller to take.
tcp_send_data* filled(int32_t n, char fill = 'x') {
  tcp_send_data* b = new_tcp_send_data();
  std::string bytes(static_cast<size_t>(n), fill);
  EXPECT_EQ(b->append(bytes.data(), n), n);
  return b;
}

}  // namespace

TEST(SendData, AppendGrowsExactlyAndRefusesBadInput) {
  tcp_send_data* b = new_tcp_send_data();
  ASSERT_NE(b, nullptr);
  // A new buffer holds no reference and no storage, so its creator must add_ref before the first
  // release.
  EXPECT_EQ(b->refs.load(), 0);
  EXPECT_EQ(b->capacity, 0);
  // Zero, null and negative lengths are each refused with -1 and leave capacity at 0.
  EXPECT_EQ(b->append("abc", 0), -1);
  EXPECT_EQ(b->append(nullptr, 3), -1);
  EXPECT_EQ(b->append("abc", -5), -1);
  EXPECT_EQ(b->append("abc", 3), 3);
  EXPECT_EQ(b->capacity, 3);
  EXPECT_EQ(b->append("defgh", 5), 5);
  // Growth is exact: 3 bytes and then 5 more give a capacity of 3 and then 8, with no rounding up.
  EXPECT_EQ(b->capacity, 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), 8), "abcdefgh");
  b->add_ref();
  // One add_ref and one release bring refs to 0, and with no on_release set the buffer is
  // destroyed.
  EXPECT_EQ(b->release(), 0);  // no callback: destroyed (ASan checks the free)
}

TEST(SendQueue, PushOfEmptyBufferFailsWithoutReference) {
  tcp_send_queue q;
  tcp_send_data* b = new_tcp_send_data();
  EXPECT_EQ(q.push(nullptr), -1);
  // An empty buffer is refused before any reference is taken, so refs stays 0 and the test frees
  // the buffer itself.
  EXPECT_EQ(q.push(b), -1);
  EXPECT_EQ(b->refs.load(), 0);
  EXPECT_TRUE(q.empty());
  delete b;
}

TEST(SendQueue, BufferOnTwoQueuesSurvivesUntilBothPopped) {
  release_counter counter;
  tcp_send_data* b = filled(10);
  b->owner = &counter;
  b->on_release = &release_counter::callback;
  b->add_ref();
  tcp_send_queue q1, q2;
  ASSERT_EQ(q1.push(b), 0);
  ASSERT_EQ(q2.push(b), 0);
  // There are three references: the test's own and one for each queue.
  EXPECT_EQ(b->refs.load(), 3);
  EXPECT_EQ(b->release(), 2);
  // Popping the first queue drops refs to 1, so the hook has not run yet and the 10 bytes are
  // still there.
  q1.pop();
  EXPECT_EQ(counter.calls.load(), 0);
  EXPECT_EQ(b->len, 10);
  q2.pop();
  EXPECT_EQ(counter.calls.load(), 1);
  EXPECT_EQ(b->len, 0);
  EXPECT_GE(b->capacity, 10);  // storage kept for reuse
  EXPECT_EQ(q2.queued, 0);
  delete b;
}

TEST(SendQueue, QueuedBytesExactAndPlain) {
  tcp_send_queue q;
  tcp_send_data* a = filled(100);
  tcp_send_data* b = filled(50);
  q.push(a);
  q.push(b);
  q.sent = 40;
  // Exact mode subtracts the bytes already sent from the front buffer, giving 100 + 50 - 40 = 110.
  // Plain mode ignores sent and gives 150.
  EXPECT_EQ(q.queued_bytes(true), 110);
  EXPECT_EQ(q.queued_bytes(false), 150);
  q.sent = 101;
  // A sent count of 101 is more than the 100-byte front buffer holds, and exact mode answers -1.
  EXPECT_EQ(q.queued_bytes(true), -1);
  q.sent = 0;
  tcp_send_queue empty;
  EXPECT_EQ(empty.queued_bytes(true), 0);
  q.clear();  // releases the queue's references: both destroyed (refs 1 -> 0)
  EXPECT_TRUE(q.empty());
  // pop lowers queued (it reached 0 in the test above), but clear leaves the 150 in place.
  EXPECT_EQ(q.queued, 150);  // left as it was
}

TEST(SendQueue, RingKeepsOrderAcrossGrowth) {
  tcp_send_queue q;
  std::vector<tcp_send_data*> all;
  // Three rounds of 37 pushes and 20 pops leave 111 - 60 = 51 buffers while the queue grows. The
  // oldest one left is all[60].
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 37; ++i) {
      tcp_send_data* b = filled(i + 1);
      all.push_back(b);
      q.push(b);
    }
    for (int i = 0; i < 20; ++i) q.pop();
  }
  size_t expected_index = 60;
  while (!q.empty()) {
    EXPECT_EQ(q.front(), all[expected_index]);
    ++expected_index;
    q.pop();
  }
  EXPECT_EQ(expected_index, all.size());
}

TEST(SendSwap, FlipAndKeepDraining) {
  tcp_send_swap swap;
  tcp_send_data* a = filled(5);
  EXPECT_EQ(swap.append(a), 0);
  CAutoLock guard(swap.lock);
  // The first choice drains queues[0] and moves active to 1.
  tcp_send_queue& first = swap.choose_drain_queue();
  EXPECT_EQ(&first, &swap.queues[0]);
  EXPECT_EQ(swap.active, 1);
  swap.keep_draining = true;
  // With keep_draining set, the same queue is chosen again, active stays 1 and the flag is
  // cleared, so the next call flips to queues[1].
  tcp_send_queue& again = swap.choose_drain_queue();
  EXPECT_EQ(&again, &swap.queues[0]);
  EXPECT_FALSE(swap.keep_draining);
  EXPECT_EQ(swap.active, 1);
  tcp_send_queue& next = swap.choose_drain_queue();
  EXPECT_EQ(&next, &swap.queues[1]);
  EXPECT_EQ(swap.active, 0);
}

TEST(SendCache, SizeClassesOfRequestAndCapacity) {
  struct {
    int32_t size;
    int pool;
  } cases[] = {{0, 0}, {1, 0}, {1023, 0}, {1024, 1}, {24575, 1}, {24576, 2}, {1 << 20, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(tcp_send_cache::pool_for_request(c.size), c.pool) << c.size;
    EXPECT_EQ(tcp_send_cache::pool_for_capacity(c.size), c.pool) << c.size;
  }
  tcp_send_cache cache(4, 4, 4);
  EXPECT_STREQ(cache.pool_name(0), "tcp send min");
  EXPECT_STREQ(cache.pool_name(1), "tcp send mid");
  EXPECT_STREQ(cache.pool_name(2), "tcp send max");
  tcp_send_data* b = cache.get(1023);
  ASSERT_NE(b, nullptr);
  // On put, the pool is chosen by capacity, not by the original request. A buffer got for 1023
  // bytes but grown to 24575 goes to pool 1, and one got for 10 but grown to 24576 goes to pool 2.
  b->reserve(24575);
  cache.put(b);
  EXPECT_EQ(cache.pooled(1), 1);
  tcp_send_data* c = cache.get(10);
  c->reserve(24576);
  cache.put(c);
  EXPECT_EQ(cache.pooled(2), 1);
}

TEST(SendCache, PrefillCounts) {
  tcp_send_cache cache(512, 64, 8);
  cache.prefill();
  // Prefill gives 341 and 42, which are two-thirds of the 512 and 64 limits rounded down, and
  // gives nothing to the largest class.
  EXPECT_EQ(cache.pooled(0), 341);
  EXPECT_EQ(cache.pooled(1), 42);
  EXPECT_EQ(cache.pooled(2), 0);
  tcp_send_data* small = cache.get(100);
  EXPECT_EQ(small->capacity, 682);
  tcp_send_data* medium = cache.get(2000);
  EXPECT_EQ(medium->capacity, 16384);
  cache.put(small);
  cache.put(medium);
}

TEST(SendCache, FullPoolDestroysAndGrownBufferChangesClass) {
  tcp_send_cache cache(1, 1, 1);
  tcp_send_data* a = cache.get(10);
  tcp_send_data* b = cache.get(10);
  a->add_ref();
  b->add_ref();
  std::string big(2000, 'z');
  // 2000 bytes lies in the 1024 to 24575 range, so b goes back to pool 1 while a goes back to pool
  // 0.
  b->append(big.data(), 2000);  // grown while in use: goes back as medium
  a->append("x", 1);
  EXPECT_EQ(a->release(), 0);
  EXPECT_EQ(b->release(), 0);
  EXPECT_EQ(cache.pooled(0), 1);
  EXPECT_EQ(cache.pooled(1), 1);
  tcp_send_data* c = cache.get(10);  // takes a back
  EXPECT_EQ(c, a);
  tcp_send_data* d = cache.get(10);  // new one
  c->add_ref();
  d->add_ref();
  c->append("x", 1);
  d->append("x", 1);
  c->release();
  d->release();  // small pool full: destroyed
  EXPECT_EQ(cache.pooled(0), 1);
}

// The reference rule under contention: one buffer queued on 1000 queues,
// drained from 8 threads, comes back to its pool exactly once.
TEST(SendCache, OneBufferOnThousandQueuesReturnsOnce) {
  // The test repeats 20 times to give the race between drains more chances to show up.
  for (int round = 0; round < 20; ++round) {
    tcp_send_cache cache(4, 4, 4);
    tcp_send_data* b = cache.get(100);
    ASSERT_NE(b, nullptr);
    b->add_ref();
    b->append("payload", 7);
    std::vector<std::unique_ptr<tcp_send_swap>> swaps;
    for (int i = 0; i < 1000; ++i) {
      swaps.push_back(std::make_unique<tcp_send_swap>());
      ASSERT_EQ(swaps.back()->append(b), 0);
    }
    // refs was 1 from add_ref plus 1000 from the appends, and this release brings it back to 1000.
    // The pool stays empty until the last pop.
    b->release();
    EXPECT_EQ(cache.pooled(0), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&swaps, t] {
        // Thread t drains every eighth swap starting at t, so each of the 1000 swaps is popped
        // exactly once, under its own lock.
        for (size_t i = t; i < swaps.size(); i += 8) {
          CAutoLock guard(swaps[i]->lock);
          swaps[i]->choose_drain_queue().pop();
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(cache.pooled(0), 1);
    // The same buffer comes back, because 100 bytes is a pool-0 request.
    EXPECT_EQ(cache.get(100), b);
    cache.put(b);
  }
}

// A buffer still queued somewhere when its cache is destroyed must not be
// handed back into the dead cache; it is destroyed on its last release.
TEST(SendCache, BufferOutlivingItsCacheIsDestroyed) {
  tcp_send_queue queue;
  {
    tcp_send_cache cache(4, 4, 4);
    tcp_send_data* b = cache.get(10);
    b->add_ref();
    b->append("abc", 3);
    queue.push(b);
    // After this release only the queue holds b, so b's last release happens after the cache is
    // gone.
    b->release();
  }
  queue.pop();  // ASan reports a use of the freed cache if this recycles
  EXPECT_TRUE(queue.empty());
}
