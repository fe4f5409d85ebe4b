/*
 * Provides reference-counted TCP send buffers, a ring queue of them written with one gathered
 * sendmsg, a pair of queues that swap between appending and draining, and a cache of three
 * size-class pools. A buffer adopted by the cache's home returns to the pool on its last release
 * while the cache lives. After the cache detaches, the buffer deletes itself instead. Each adopted
 * buffer holds a reference on the home, so the home outlives both the cache and every such buffer.
 */
#include "net/send_buffer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "net/net_config.h"

namespace Brennick {

// ---------------------------------------------------------------- home

tcp_send_home* tcp_send_home::create(void* target, recycle_fn recycle) {
  // Returns null on allocation failure. The cache then runs without a home, and its buffers are
  // deleted on their last release.
  return new (std::nothrow) tcp_send_home(target, recycle);
}

void tcp_send_home::detach() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // target_ is cleared under the lock that on_buffer_release holds, so once this returns no
    // buffer is recycled into the departing cache.
    target_ = nullptr;
  }
  // This drops the owner's reference. Each adopted buffer holds another, so the home lives until
  // the last of them is destroyed.
  drop_ref();
}

void tcp_send_home::drop_ref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void tcp_send_home::adopt(tcp_send_data* buffer) {
  // A buffer that already has a release hook is left as it is.
  if (buffer == nullptr || buffer->on_release != nullptr) return;
  buffer->owner = this;
  buffer->on_release = &tcp_send_home::on_buffer_release;
  // A buffer takes at most one reference on the home, and its destructor drops it.
  if (buffer->home_ == nullptr) {
    buffer->home_ = this;
    add_ref();
  }
}

void tcp_send_home::on_buffer_release(void* home_ptr, tcp_send_data* buffer) {
  auto* home = static_cast<tcp_send_home*>(home_ptr);
  {
    // The owner cannot finish detach() while we hand the buffer over, and
    // while the owner is attached it holds a reference to the home, so the
    // buffer's own reference to it cannot be the last one here.
    std::lock_guard<std::mutex> guard(home->lock_);
    if (home->target_ != nullptr) {
      home->recycle_(home->target_, buffer);
      return;
    }
  }
  // The cache is detached, so the buffer is destroyed. Its destructor drops its reference on the
  // home, possibly the last one, after the lock guard above has ended.
  buffer->refs.store(0, std::memory_order_relaxed);
  delete buffer;
}

// ---------------------------------------------------------------- buffer

tcp_send_data::~tcp_send_data() {
  std::free(data);
  data = nullptr;
  if (home_ != nullptr) home_->drop_ref();
}

tcp_send_data* new_tcp_send_data() { return new (std::nothrow) tcp_send_data(); }

int32_t tcp_send_data::reserve(int32_t size) {
  // The buffer grows only, to exactly the size asked. On failure the old storage and capacity
  // remain.
  if (size <= capacity) return 0;
  auto* grown = static_cast<uint8_t*>(std::realloc(data, static_cast<size_t>(size)));
  if (grown == nullptr) return -1;
  data = grown;
  capacity = size;
  return 0;
}

int32_t tcp_send_data::append(const void* bytes, int32_t n) {
  if (n <= 0 || bytes == nullptr) return -1;
  // For example, len INT32_MAX - 10 with n 20 fails here instead of wrapping.
  if (len > INT32_MAX - n) return -1;
  if (capacity < len + n && reserve(len + n) != 0) return -1;
  std::memcpy(data + len, bytes, static_cast<size_t>(n));
  len += n;
  return n;
}

int32_t tcp_send_data::release() {
  const int32_t old = refs.fetch_sub(1, std::memory_order_acq_rel);
  // Returns the references left. At the last one, len is cleared and the buffer goes to its hook
  // or is deleted.
  if (old != 1) return old - 1;
  len = 0;
  if (on_release != nullptr) {
    on_release(owner, this);
    return 0;
  }
  refs.store(0, std::memory_order_relaxed);
  delete this;
  return 0;
}

// ---------------------------------------------------------------- queue

tcp_send_queue::~tcp_send_queue() { clear(); }

int32_t tcp_send_queue::push(tcp_send_data* buffer) {
  if (buffer == nullptr || buffer->len <= 0) return -1;
  if (count_ == ring_.size()) {
    // Sizes run 8, 16, 32 and so on, so the & mask works as a modulo. The live entries are copied
    // in order from head, which then becomes 0.
    std::vector<tcp_send_data*> grown(ring_.empty() ? 8 : ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i) grown[i] = ring_[(head_ + i) & (ring_.size() - 1)];
    ring_.swap(grown);
    head_ = 0;
  }
  // queued adds the whole length, and the queue takes its own reference on the buffer.
  queued += buffer->len;
  buffer->add_ref();
  ring_[(head_ + count_) & (ring_.size() - 1)] = buffer;
  ++count_;
  return 0;
}

int32_t tcp_send_queue::queued_bytes(bool exact) const {
  // The running total still counts the bytes already sent from the front buffer.
  if (!exact) return queued;
  if (count_ == 0) return 0;
  int64_t total = 0;
  for (size_t i = 0; i < count_; ++i) {
    const int32_t length = ring_[(head_ + i) & (ring_.size() - 1)]->len;
    if (length < 0) return -1;
    total += length;
  }
  // A negative length, or a front buffer shorter than its sent offset, gives -1, and large totals
  // are capped at INT32_MAX.
  if (ring_[head_]->len < sent) return -1;
  total -= sent;
  return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

long tcp_send_queue::gather_write(int fd, int max_buffers) const {
  iovec parts[64];
  const int limit = max_buffers < 64 ? max_buffers : 64;
  int count = 0;
  tcp_send_data* first = front();
  if (first == nullptr || limit <= 0) return 0;
  // The first part starts at the sent offset, so a 100-byte front with 30 sent adds 70 bytes.
  parts[count++] = {first->data + sent, static_cast<size_t>(first->len - sent)};
  for (size_t i = 1; i < size() && count < limit; ++i) {
    tcp_send_data* next = at(i);
    if (next->len <= 0) break;  // reported as 2009 when it reaches the front
    parts[count++] = {next->data, static_cast<size_t>(next->len)};
  }
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(count);
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The result is sendmsg's, -1 on error,
  // and nothing is consumed here.
  return static_cast<long>(sendmsg(fd, &message, MSG_NOSIGNAL));
}

void tcp_send_queue::consume_written(int64_t n) {
  while (n > 0 && !empty()) {
    // For example, with fronts of 100 (30 sent) and 50 and n = 150: 70 pops the first, 50 pops the
    // second, and the last 30 become sent on the third.
    const int32_t rest = front()->len - sent;
    if (n >= rest) {
      n -= rest;
      pop();
    } else {
      sent += static_cast<int32_t>(n);
      n = 0;
    }
  }
}

void tcp_send_queue::pop() {
  if (count_ == 0) return;
  tcp_send_data* buffer = ring_[head_];
  ring_[head_] = nullptr;
  head_ = (head_ + 1) & (ring_.size() - 1);
  --count_;
  // The sent offset belongs to the front buffer, so it restarts with the next one.
  sent = 0;
  queued -= buffer->len;
  buffer->release();
}

void tcp_send_queue::clear() {
  while (count_ > 0) {
    tcp_send_data* buffer = ring_[head_];
    ring_[head_] = nullptr;
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
    buffer->release();
  }
  head_ = 0;
}

// ---------------------------------------------------------------- swap

tcp_send_swap::tcp_send_swap() { lock.Init(); }

tcp_send_swap::~tcp_send_swap() { clear(); }

int32_t tcp_send_swap::append(tcp_send_data* buffer) {
  CAutoLock guard(lock);
  return queues[active].push(buffer);
}

tcp_send_queue& tcp_send_swap::choose_drain_queue() {
  // With keep_draining set, the queue drained last time is returned once more and the flag is
  // reset. Otherwise active flips, so new appends go to the other queue while the returned one
  // drains.
  if (keep_draining) {
    keep_draining = false;
    return queues[active ^ 1];
  }
  const int drained = active;
  active ^= 1;
  return queues[drained];
}

void tcp_send_swap::clear() {
  CAutoLock guard(lock);
  queues[0].clear();
  queues[1].clear();
}

// ---------------------------------------------------------------- cache

namespace {
constexpr int32_t small_limit = 1024;    // requests and capacities below this are small
constexpr int32_t large_start = 24576;   // from this on they are large
constexpr int32_t small_prefill_size = 682;
constexpr int32_t medium_prefill_size = 16384;
}  // namespace

// The three pool capacities are read from the configuration once, at construction.
tcp_send_cache::tcp_send_cache()
    : tcp_send_cache(static_cast<int32_t>(net_config().send_min), static_cast<int32_t>(net_config().send_mid),
                     static_cast<int32_t>(net_config().send_max)) {}

tcp_send_cache::tcp_send_cache(int32_t small_capacity, int32_t medium_capacity, int32_t large_capacity) {
  static const char* const names[3] = {"tcp send min", "tcp send mid", "tcp send max"};
  const int32_t capacities[3] = {small_capacity, medium_capacity, large_capacity};
  for (int i = 0; i < 3; ++i) {
    pools_[i].SetName(names[i]);
    pools_[i].SetCapacity(capacities[i]);
    pools_[i].SetLocked();
  }
  home_ = tcp_send_home::create(this, &tcp_send_cache::recycle);
}

tcp_send_cache::~tcp_send_cache() {
  // Buffers still queued elsewhere are destroyed on their last release
  // from now on; the pooled ones go with the pools.
  if (home_ != nullptr) home_->detach();
}

int tcp_send_cache::pool_for_request(int32_t size) {
  // For example, 500 is small, 1024 and 16384 are medium, and 24576 and up are large.
  if (size < small_limit) return small_pool;
  if (size < large_start) return medium_pool;
  return large_pool;
}

// A returned buffer is classed by what it can hold, not by what was first asked, so one grown to
// 2000 bytes goes to the medium pool.
int tcp_send_cache::pool_for_capacity(int32_t capacity) { return pool_for_request(capacity); }

void tcp_send_cache::prefill() {
  const struct {
    int index;
    int32_t size;
  } plan[2] = {{small_pool, small_prefill_size}, {medium_pool, medium_prefill_size}};
  for (const auto& step : plan) {
    // Two thirds of each capacity, with integer division: 512 gives 341 small buffers of 682 bytes
    // and 64 gives 42 medium ones of 16384, while the large pool starts empty.
    const int32_t count = 2 * pools_[step.index].capacity() / 3;
    for (int32_t i = 0; i < count; ++i) {
      tcp_send_data* buffer = new_tcp_send_data();
      // An allocation failure stops the whole prefill, including the medium step.
      if (buffer == nullptr) return;
      buffer->reserve(step.size);  // a failure keeps the smaller storage
      if (home_ != nullptr) home_->adopt(buffer);
      put_into(step.index, buffer);
    }
  }
}

tcp_send_data* tcp_send_cache::get(int32_t size) {
  tcp_send_data* buffer = pools_[pool_for_request(size)].get();
  if (buffer == nullptr) return nullptr;
  // A pooled buffer that has no release hook yet is adopted when it is handed out.
  if (buffer->on_release == nullptr && home_ != nullptr) home_->adopt(buffer);
  return buffer;
}

void tcp_send_cache::put(tcp_send_data* buffer) {
  if (buffer == nullptr) return;
  put_into(pool_for_capacity(buffer->capacity), buffer);
}

void tcp_send_cache::put_into(int index, tcp_send_data* buffer) {
  buffer->len = 0;
  // len and the count are reset before pooling; a buffer coming back through release already has
  // len 0.
  buffer->refs.store(0, std::memory_order_relaxed);
  pools_[index].put(buffer);
}

void tcp_send_cache::recycle(void* cache, tcp_send_data* buffer) { static_cast<tcp_send_cache*>(cache)->put(buffer); }

int32_t tcp_send_cache::pooled(int index) const {
  // Out-of-range indexes give 0 here, and an empty name and 0 capacity in the two accessors below.
  return index >= 0 && index <= 2 ? pools_[index].top() : 0;
}

const char* tcp_send_cache::pool_name(int index) const {
  return index >= 0 && index <= 2 ? pools_[index].name().c_str() : "";
}

int32_t tcp_send_cache::pool_capacity(int index) const {
  return index >= 0 && index <= 2 ? pools_[index].capacity() : 0;
}

}  // namespace Brennick
