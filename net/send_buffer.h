// Reference-counted send buffers, the per-connection FIFO of them, the
// double-buffered pair producers append to while an output pass drains, and
// the size-class pools that recycle buffers.
//
// Reference rule: a new or pooled buffer has refs 0. Whoever takes one takes
// a reference (add_ref) before using it; every queue that holds it holds one
// more; each holder drops its own with release(). The last release hands the
// buffer to its on_release callback (payload length reset, storage kept) or
// destroys it when there is none.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/fifo_queue.h"
#include "foundation/jmutex.h"

namespace Brennick {

class tcp_send_data;

// The place a buffer goes back to when its last reference is dropped. Buffers
// may outlive their owner (a cache or a handler's free list) on the queues of
// other connections; they point at this small shared record instead of at the
// owner, and the owner detaches from it before it dies, after which returning
// buffers are destroyed instead of recycled.
class tcp_send_home {
 public:
  using recycle_fn = void (*)(void* target, tcp_send_data* buffer);

  // One reference for the owner; release it with detach().
  static tcp_send_home* create(void* target, recycle_fn recycle);

  // Owner's last act: no buffer is handed to the target after this returns.
  void detach();

  // Tags a buffer that has no release callback with this home.
  void adopt(tcp_send_data* buffer);

  // The release callback of adopted buffers (owner = the home).
  static void on_buffer_release(void* home, tcp_send_data* buffer);
  void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void drop_ref();

 private:
  tcp_send_home(void* target, recycle_fn recycle) : target_(target), recycle_(recycle) {}
  std::atomic<int32_t> refs_{1};
  std::mutex lock_;  // held while handing a buffer to target_, and by detach()
  void* target_;
  recycle_fn recycle_;
};

class tcp_send_data {
 public:
  tcp_send_data() = default;
  tcp_send_data(const tcp_send_data&) = delete;
  tcp_send_data& operator=(const tcp_send_data&) = delete;
  virtual ~tcp_send_data();

  // Copies n bytes after the payload, growing the storage to exactly len + n.
  // Returns n; -1 for n <= 0, null bytes or a failed allocation (unchanged).
  int32_t append(const void* bytes, int32_t n);

  // Grows the storage to at least size bytes without changing the payload.
  // 0, or -1 when it cannot be allocated.
  int32_t reserve(int32_t size);

  // Takes one reference; returns the new count.
  int32_t add_ref() { return refs.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Drops one reference; returns the count left (0 for the last one, after
  // which the buffer must not be touched by the caller).
  int32_t release();

  int32_t capacity = 0;
  int32_t len = 0;
  uint8_t* data = nullptr;
  std::atomic<int32_t> refs{0};
  void* owner = nullptr;
  void (*on_release)(void* owner, tcp_send_data* buffer) = nullptr;

 private:
  friend class tcp_send_home;
  tcp_send_home* home_ = nullptr;  // set by tcp_send_home::adopt, kept for life
};

// An empty buffer (refs 0) or null when memory is short.
tcp_send_data* new_tcp_send_data();

class tcp_send_queue {
 public:
  tcp_send_queue() = default;
  tcp_send_queue(const tcp_send_queue&) = delete;
  tcp_send_queue& operator=(const tcp_send_queue&) = delete;
  virtual ~tcp_send_queue();

  // -1 for a null or empty buffer (no reference taken); else 0.
  int32_t push(tcp_send_data* buffer);

  // queued, or with exact the lengths of the queued buffers minus sent
  // (-1 when the first buffer is shorter than sent or a length is negative).
  int32_t queued_bytes(bool exact) const;

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  tcp_send_data* front() const { return count_ ? ring_[head_] : nullptr; }
  // The i-th queued buffer (0 is the front); null past the end.
  tcp_send_data* at(size_t i) const { return i < count_ ? ring_[(head_ + i) & (ring_.size() - 1)] : nullptr; }

  // Removes the first buffer: sent = 0, queued -= len, its reference released.
  void pop();
  // Accounts n bytes written to the socket: pops every buffer they finish
  // and advances `sent` into the next one.
  void consume_written(int64_t n);
  // One sendmsg of the unsent bytes of up to max_buffers queued buffers
  // (stopping before an empty one): bytes written, or -1 with errno set.
  // The caller accounts them with consume_written.
  long gather_write(int fd, int max_buffers) const;

  // Releases every queued buffer; sent and queued are left as they were.
  void clear();

  int32_t sent = 0;
  int32_t queued = 0;

 private:
  // A ring of pointers rather than a deque so that steady queuing allocates
  // nothing once the ring has reached its working size. Its size is a power
  // of two (8, doubled when full): positions wrap with a mask, not a divide.
  std::vector<tcp_send_data*> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
};

class tcp_send_swap {
 public:
  tcp_send_swap();
  tcp_send_swap(const tcp_send_swap&) = delete;
  tcp_send_swap& operator=(const tcp_send_swap&) = delete;
  virtual ~tcp_send_swap();

  // Any thread: push onto the active queue under the lock.
  int32_t append(tcp_send_data* buffer);

  // Under the lock (the caller holds it): the queue the next output pass
  // drains. Resumes the inactive queue after a pass that would block,
  // otherwise flips active and returns the queue that was active.
  tcp_send_queue& choose_drain_queue();

  // Drops every buffer of both queues (under the lock).
  void clear();

  tcp_send_queue& active_queue() { return queues[active]; }

  int active = 0;
  bool keep_draining = false;
  JMutex lock;
  tcp_send_queue queues[2];
};

class tcp_send_cache {
 public:
  enum { small_pool = 0, medium_pool = 1, large_pool = 2 };

  // Capacities from memory/send@min, @mid and @max.
  tcp_send_cache();
  tcp_send_cache(int32_t small_capacity, int32_t medium_capacity, int32_t large_capacity);
  tcp_send_cache(const tcp_send_cache&) = delete;
  tcp_send_cache& operator=(const tcp_send_cache&) = delete;
  virtual ~tcp_send_cache();

  void prefill();

  // A buffer (refs 0) of the size class of size, tagged to come back here.
  tcp_send_data* get(int32_t size);

  // Back to the pool of its capacity class; a full pool destroys it.
  void put(tcp_send_data* buffer);

  // Size class a request of size bytes is served from, and the class a
  // buffer of that capacity returns to.
  static int pool_for_request(int32_t size);
  static int pool_for_capacity(int32_t capacity);

  // Buffers pooled in a class, and its name and capacity (for status lines).
  int32_t pooled(int pool) const;
  const char* pool_name(int pool) const;
  int32_t pool_capacity(int pool) const;

 private:
  static void recycle(void* cache, tcp_send_data* buffer);
  void put_into(int index, tcp_send_data* buffer);

  CFifoQueue<tcp_send_data> pools_[3];
  tcp_send_home* home_;
};

}  // namespace Brennick
