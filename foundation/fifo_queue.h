// CFifoQueue<T>: a bounded pool of objects of one type, optionally locked.
// Despite the name it is a stack: get() hands back the item most recently
// put(), the one most likely still in cache. The pool owns what it holds;
// an item put into a full pool is destroyed, and get() on an empty pool
// allocates a new one (null when memory ran out).
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "foundation/jmutex.h"

template <typename T>
class CFifoQueue {
 public:
  CFifoQueue() = default;
  CFifoQueue(const CFifoQueue&) = delete;
  CFifoQueue& operator=(const CFifoQueue&) = delete;
  virtual ~CFifoQueue() {
    for (int32_t i = 0; i < top_; ++i) delete items_[i];
    delete lock_;
    delete[] items_;
  }

  // Sets the maximum number of pooled items; false when the item array cannot
  // be allocated (the pool then holds nothing). Items beyond a smaller
  // capacity are destroyed. Call before the pool is shared.
  bool SetCapacity(int32_t capacity) {
    if (capacity < 0) capacity = 0;
    T** fresh = nullptr;
    bool allocated = true;
    if (capacity > 0) {
      fresh = new (std::nothrow) T*[capacity];
      if (!fresh) {
        capacity = 0;
        allocated = false;
      }
    }
    int32_t keep = top_ < capacity ? top_ : capacity;
    for (int32_t i = 0; i < keep; ++i) fresh[i] = items_[i];
    for (int32_t i = keep; i < top_; ++i) delete items_[i];
    delete[] items_;
    items_ = fresh;
    top_ = keep;
    capacity_ = capacity;
    return allocated;
  }
  void SetName(const char* name) { name_ = name ? name : ""; }
  // Creates and initialises the pool's own lock; put and get then take it.
  bool SetLocked() {
    if (!lock_) {
      lock_ = new (std::nothrow) JMutex;
      if (!lock_) return false;
      lock_->Init();
    }
    locked_ = true;
    return true;
  }

  void put(T* item) {
    if (!item) return;
    {
      Guard guard(*this);
      if (top_ < capacity_) {
        items_[top_++] = item;
        return;
      }
    }
    // Destroyed outside the lock: a destructor may be slow.
    delete item;
  }

  T* get() {
    {
      Guard guard(*this);
      if (top_ > 0) return items_[--top_];
    }
    return new (std::nothrow) T();
  }

  int32_t top() const { return top_; }
  int32_t capacity() const { return capacity_; }
  bool locked() const { return locked_; }
  const std::string& name() const { return name_; }

 private:
  struct Guard {
    explicit Guard(CFifoQueue& queue) : lock(queue.locked_ ? queue.lock_ : nullptr) {
      if (lock) lock->Lock();
    }
    ~Guard() {
      if (lock) lock->Unlock();
    }
    JMutex* lock;
  };

  T** items_ = nullptr;
  JMutex* lock_ = nullptr;
  bool locked_ = false;
  int32_t top_ = 0;
  int32_t capacity_ = 0;
  std::string name_;
};
