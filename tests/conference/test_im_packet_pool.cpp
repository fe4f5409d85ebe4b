// The IM block pool: size classes, FIFO reuse, refusal of foreign blocks and
// the stopped state.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "conference/im_packet_pool.h"

namespace {

// Counts the size classes that have at least one free block and writes the highest such class to
// *which; *which is left unchanged when no class has one.
int classes_holding_blocks(IMCSSMemory& pool, int* which) {
  int n = 0;
  for (int c = 0; c < IMCSSMemory::kClassCount; ++c) {
    if (pool.free_count(c) > 0) {
      ++n;
      *which = c;
    }
  }
  return n;
}

TEST(ImPacketPool, SizeClassesAndUsableArea) {
  struct Case {
    uint16_t size;
    int size_class;
  };
  // Size 0 alone is class 0; then 1..256, 257..512, 513..1024, 1025..2048 and 2049..4096 are
  // classes 1 to 5.
  const Case cases[] = {{0, 0},     {1, 1},     {256, 1},   {257, 2},   {512, 2},   {513, 3},
                        {1024, 3},  {1025, 4},  {2048, 4},  {2049, 5},  {4095, 5},  {4096, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A fresh pool for each case makes the returned block the only one on any free list.
    IMCSSMemory pool;
    pool.start();
    uint8_t* block = pool.get_block(c.size);
    ASSERT_NE(block, nullptr);
    // The whole usable area must be ours to write (the sanitizer checks it).
    const size_t usable = IMCSSMemory::block_size(c.size_class) - IMCSSMemory::kHeaderSize;
    EXPECT_GE(usable, c.size);
    std::memset(block, 0xA5, usable);
    // An accepted block returns 0 and goes onto its class's free list.
    EXPECT_EQ(pool.put_block(block), 0);
    int which = -1;
    EXPECT_EQ(classes_holding_blocks(pool, &which), 1);
    EXPECT_EQ(which, c.size_class);
    pool.stop();
  }
  EXPECT_EQ(IMCSSMemory::block_size(0), 170u);
  EXPECT_EQ(IMCSSMemory::block_size(5), 4104u);
}

TEST(ImPacketPool, RefusesOversizeAndStopped) {
  IMCSSMemory pool;
  // Before start, every request fails, even size 0.
  for (uint16_t size : {0, 1, 300, 4096, 4097, 65535}) EXPECT_EQ(pool.get_block(size), nullptr) << size;
  pool.start();
  // 4096 is the largest size served after start.
  EXPECT_EQ(pool.get_block(4097), nullptr);
  EXPECT_EQ(pool.get_block(65535), nullptr);
  pool.stop();
  EXPECT_EQ(pool.get_block(10), nullptr);
}

TEST(ImPacketPool, ReusesInReleaseOrder) {
  IMCSSMemory pool;
  pool.start();
  // 100, 200 and 1 all fall in class 1 (1..256).
  uint8_t* a = pool.get_block(100);
  uint8_t* b = pool.get_block(200);
  uint8_t* c = pool.get_block(1);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(pool.put_block(b), 0);
  EXPECT_EQ(pool.put_block(a), 0);
  EXPECT_EQ(pool.put_block(c), 0);
  // Free lists are first in, first out: b, a and c were released in that order and come back in
  // that order, whatever size in the class is asked for.
  EXPECT_EQ(pool.get_block(50), b);
  EXPECT_EQ(pool.get_block(256), a);
  EXPECT_EQ(pool.get_block(7), c);
  // A request of another class does not take them.
  EXPECT_EQ(pool.free_count(1), 0u);
  for (uint8_t* p : {a, b, c}) pool.put_block(p);
  pool.stop();
}

TEST(ImPacketPool, RefusesForeignAndDamagedBlocks) {
  IMCSSMemory pool;
  pool.start();
  // Null gives -1; memory without this pool's header gives -2.
  EXPECT_EQ(pool.put_block(nullptr), -1);

  std::array<uint8_t, 64> heap_data{};
  heap_data.fill(0x11);
  auto before = heap_data;
  EXPECT_EQ(pool.put_block(heap_data.data() + 16), -2);
  // Refused memory is left unchanged, so the header check only reads.
  EXPECT_EQ(heap_data, before);

  // A block of another pool carries another mark.
  IMCSSMemory other;
  other.start();
  uint8_t* theirs = other.get_block(10);
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(pool.put_block(theirs), -2);
  EXPECT_EQ(other.put_block(theirs), 0);

  // A damaged class index is refused and the block left alone.
  uint8_t* mine = pool.get_block(10);
  ASSERT_NE(mine, nullptr);
  // The byte four before the block holds its class index; kClassCount is one past the last valid
  // class.
  uint8_t saved = mine[-4];
  mine[-4] = IMCSSMemory::kClassCount;
  EXPECT_EQ(pool.put_block(mine), -2);
  mine[-4] = saved;
  EXPECT_EQ(pool.put_block(mine), 0);
  pool.stop();
  other.stop();
}

TEST(ImPacketPool, BlockReleasedAfterStopIsFreed) {
  IMCSSMemory pool;
  pool.start();
  uint8_t* block = pool.get_block(1000);
  ASSERT_NE(block, nullptr);
  uint8_t* pooled = pool.get_block(1000);
  // One class-3 block is listed and another is still held.
  pool.put_block(pooled);
  EXPECT_EQ(pool.free_count(3), 1u);
  // stop frees the listed blocks but not blocks that are still out.
  pool.stop();
  EXPECT_EQ(pool.free_count(3), 0u);
  std::memset(block, 0, 1000);  // still valid after stop
  // After stop, a returned block is accepted with 0 but freed rather than listed.
  EXPECT_EQ(pool.put_block(block), 0);
  EXPECT_EQ(pool.free_count(3), 0u);
  pool.start();
  // A restarted pool begins with empty lists.
  EXPECT_EQ(pool.free_count(3), 0u);
  pool.stop();
  pool.stop();  // a second stop does nothing
}

TEST(ImPacketPool, FreeListsAreBounded) {
  IMCSSMemory pool;
  pool.start();
  std::vector<uint8_t*> blocks;
  // kMaxFreePerClass + 10 blocks of size 0, all class 0; the 10 returned past the cap are freed.
  for (size_t i = 0; i < IMCSSMemory::kMaxFreePerClass + 10; ++i) blocks.push_back(pool.get_block(0));
  for (uint8_t* b : blocks) ASSERT_EQ(pool.put_block(b), 0);
  EXPECT_EQ(pool.free_count(0), IMCSSMemory::kMaxFreePerClass);
  pool.stop();
}

TEST(ImPacketPool, ConcurrentUseThenStop) {
  IMCSSMemory pool;
  pool.start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds at most 32 blocks, takes or returns at random, and writes over every byte
    // it asked for.
    threads.emplace_back([&pool, t] {
      std::mt19937 rng(t);
      std::vector<uint8_t*> held;
      for (int i = 0; i < 20000; ++i) {
        if (held.size() < 32 && rng() % 2) {
          uint16_t size = static_cast<uint16_t>(rng() % 4097);
          uint8_t* b = pool.get_block(size);
          if (b) {
            if (size) std::memset(b, t, size);
            held.push_back(b);
          }
        } else if (!held.empty()) {
          ASSERT_EQ(pool.put_block(held.back()), 0);
          held.pop_back();
        }
      }
      for (uint8_t* b : held) pool.put_block(b);
    });
  }
  for (auto& th : threads) th.join();
  pool.stop();
  // stop empties every list, however many blocks the threads returned.
  for (int c = 0; c < IMCSSMemory::kClassCount; ++c) EXPECT_EQ(pool.free_count(c), 0u);
}

}  // namespace
