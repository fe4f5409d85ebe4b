#include "conference/im_packet_pool.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kBlockSizes[IMCSSMemory::kClassCount] = {170, 264, 520, 1032, 2056, 4104};

// Built during static initialisation so that it outlives every IM object that
// is created later and may still give blocks back while being destroyed.
IMCSSMemory& g_pool_at_startup = IMCSSMemory::instance();

}  // namespace

IMCSSMemory::IMCSSMemory() {
  // Mixing the object's address in keeps blocks of one pool out of another
  // (tests build their own pools); the constant keeps small integers and
  // zeroed memory from passing as a mark.
  uintptr_t self = reinterpret_cast<uintptr_t>(this);
  owner_mark_ = 0x494D4350u ^ static_cast<uint32_t>((self >> 4) * 2654435761u);
  if (owner_mark_ == 0) owner_mark_ = 0x494D4350u;
  for (auto& lock : locks_) lock.Init();
}

IMCSSMemory::~IMCSSMemory() {
  running_.store(false, std::memory_order_release);
  drain_all();
}

IMCSSMemory& IMCSSMemory::instance() {
  static IMCSSMemory pool;
  return pool;
}

int IMCSSMemory::class_of(uint16_t size) {
  if (size == 0) return 0;
  if (size <= 256) return 1;
  if (size <= 512) return 2;
  if (size <= 1024) return 3;
  if (size <= 2048) return 4;
  if (size <= kMaxRequest) return 5;
  return -1;
}

size_t IMCSSMemory::block_size(int size_class) {
  if (size_class < 0 || size_class >= kClassCount) return 0;
  return kBlockSizes[size_class];
}

uint8_t* IMCSSMemory::get_block(uint16_t size) {
  if (!running()) return nullptr;
  const int c = class_of(size);
  if (c < 0) return nullptr;
  {
    CAutoLock guard(locks_[c]);
    if (!free_[c].empty()) {
      uint8_t* raw = free_[c].front();
      free_[c].pop_front();
      return raw + kHeaderSize;
    }
  }
  auto* raw = static_cast<uint8_t*>(std::malloc(kBlockSizes[c]));
  if (!raw) return nullptr;
  std::memcpy(raw, &owner_mark_, sizeof owner_mark_);
  raw[4] = static_cast<uint8_t>(c);
  raw[5] = raw[6] = raw[7] = 0;
  return raw + kHeaderSize;
}

int IMCSSMemory::put_block(uint8_t* block) {
  if (!block) return -1;
  uint8_t* raw = block - kHeaderSize;
  uint32_t mark = 0;
  std::memcpy(&mark, raw, sizeof mark);
  const uint8_t c = raw[4];
  if (mark != owner_mark_ || c >= kClassCount) return -2;
  {
    // running is read under the class lock: stop() drains each list under
    // the same lock after clearing it, so no block is pooled behind its back.
    CAutoLock guard(locks_[c]);
    if (running() && free_[c].size() < kMaxFreePerClass) {
      free_[c].push_back(raw);
      return 0;
    }
  }
  std::free(raw);
  return 0;
}

void IMCSSMemory::drain_all() {
  for (int c = 0; c < kClassCount; ++c) {
    std::deque<uint8_t*> taken;
    {
      CAutoLock guard(locks_[c]);
      taken.swap(free_[c]);
    }
    for (uint8_t* raw : taken) std::free(raw);
  }
}

void IMCSSMemory::stop() {
  bool was_running = true;
  if (!running_.compare_exchange_strong(was_running, false, std::memory_order_acq_rel)) return;
  drain_all();
}

void IMCSSMemory::start() {
  stop();
  running_.store(true, std::memory_order_release);
}

size_t IMCSSMemory::free_count(int size_class) {
  if (size_class < 0 || size_class >= kClassCount) return 0;
  CAutoLock guard(locks_[size_class]);
  return free_[size_class].size();
}
