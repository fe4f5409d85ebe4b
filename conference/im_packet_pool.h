// The block pool of the IM protocol: packet descriptors and payload buffers of
// received frames come from six fixed size classes, so that a busy IM service
// does not go to the general heap for every frame.
//
// One process-wide pool, stopped at construction. While running, released
// blocks are kept on per-class free lists (oldest handed out first); while
// stopped, nothing is handed out and released blocks go back to the heap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "foundation/jmutex.h"

class IMCSSMemory {
 public:
  static constexpr int kClassCount = 6;
  static constexpr uint16_t kMaxRequest = 4096;
  // Owner mark and class index sit ahead of the area the caller gets.
  static constexpr size_t kHeaderSize = 8;
  // Free blocks kept per class; releases beyond it go back to the heap so
  // that a burst does not pin memory for the life of the service.
  static constexpr size_t kMaxFreePerClass = 4096;

  IMCSSMemory();
  IMCSSMemory(const IMCSSMemory&) = delete;
  IMCSSMemory& operator=(const IMCSSMemory&) = delete;
  virtual ~IMCSSMemory();

  static IMCSSMemory& instance();

  // At least size bytes, or nullptr when stopped, size > 4096 or the heap is
  // exhausted. A size of 0 gives a packet descriptor block.
  uint8_t* get_block(uint16_t size);
  // -1 for nullptr; -2 (nothing touched) for a block this pool did not hand
  // out; 0 once pooled (running) or freed (stopped).
  int put_block(uint8_t* block);
  // Stops handing out blocks and frees every pooled block; no-op when stopped.
  void stop();
  // Releases whatever an earlier run left, then starts handing out blocks.
  void start();
  bool running() const { return running_.load(std::memory_order_acquire); }

  // Class of a request size, -1 above 4096; block size of a class.
  static int class_of(uint16_t size);
  static size_t block_size(int size_class);
  // Blocks on a class's free list (tests and statistics).
  size_t free_count(int size_class);

 private:
  void drain_all();

  std::atomic<bool> running_{false};
  uint32_t owner_mark_;
  JMutex locks_[kClassCount];
  std::deque<uint8_t*> free_[kClassCount];
};
