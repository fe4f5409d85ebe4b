// trim_free_heap: free memory left behind by a load goes back to the
// system; a heap that is mostly in use is left alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "foundation/heap_trim.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

TEST(HeapTrim, LeavesAHeapBelowTheThresholdAlone) { EXPECT_FALSE(trim_free_heap(~size_t{0})); }

TEST(HeapTrim, TrimsWhatALoadLeftFree) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
  // 32 MiB in blocks below the mmap threshold, as media buffers are, all
  // freed again: the heap holds them as free chunks.
  std::vector<void*> blocks;
  for (int i = 0; i < 1024; ++i) {
    blocks.push_back(std::malloc(32 * 1024));
    ASSERT_NE(blocks.back(), nullptr);
    static_cast<char*>(blocks.back())[0] = 1;
  }
  // One small block above them keeps the top of the heap from shrinking by
  // itself when the others are freed.
  void* pin = std::malloc(64);
  for (void* block : blocks) std::free(block);
  EXPECT_TRUE(trim_free_heap(16u << 20));
  std::free(pin);
}

}  // namespace
