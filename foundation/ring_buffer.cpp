/*
 * Keeps bytes in one heap block, with read_ and write_ pointers that wrap at end_ and used_ to
 * tell a full ring from an empty one when the pointers meet. Bytes come in either by write(),
 * which copies them in and grows the storage first when needed, or by filling writable_span()
 * bytes at receive_position() and then calling commit(). Reads copy out through copy_out and move
 * on through advance_read. Every size change goes through reallocate, which puts the contents in
 * order at the start of the new storage.
 */
#include "foundation/ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "foundation/clock.h"

namespace {

constexpr uint64_t kTotalLimit = uint64_t{1} << 31;
constexpr int32_t kMinSocketCapacity = 16384;
constexpr int32_t kSocketGrowStep = 4096;
// capacity_ and used_ are int32_t, so no storage may exceed the int32 range.
constexpr int64_t kMaxCapacity = std::numeric_limits<int32_t>::max();

}  // namespace

ring_buffer::ring_buffer() : stamp_(Brennick::tick_count()) {}

ring_buffer::~ring_buffer() { delete[] storage_; }

void ring_buffer::copy_out(uint8_t* dst, int32_t offset, int32_t len) const {
  // Caller guarantees offset + len <= used_.
  const uint8_t* from = read_ + offset;
  // One subtraction is enough because offset + len never exceeds used_, which never exceeds
  // capacity_; for example, with capacity 8, read_ at 6 and offset 3, from is 9 - 8 = 1.
  if (from >= end_) from -= capacity_;
  int32_t tail = static_cast<int32_t>(end_ - from);
  if (len <= tail) {
    std::memcpy(dst, from, len);
  } else {
    std::memcpy(dst, from, tail);
    std::memcpy(dst + tail, storage_, len - tail);
  }
}

void ring_buffer::advance_read(int32_t n) {
  used_ -= n;
  // An emptied ring restarts at storage_, so the next write or receive gets the longest contiguous
  // run.
  if (used_ == 0) {
    read_ = write_ = storage_;
    return;
  }
  read_ += n;
  if (read_ >= end_) read_ -= capacity_;
}

void ring_buffer::count_appended(int32_t n) {
  total_ += static_cast<uint64_t>(n);
  // Past 2^31 counted bytes, total_ restarts at zero and stamp_ takes a fresh tick, so total()
  // counts from the time in stamp().
  if (total_ > kTotalLimit) {
    total_ = 0;
    stamp_ = Brennick::tick_count();
  }
}

int ring_buffer::reallocate(int64_t new_capacity) {
  // A new size smaller than the stored bytes is refused, so shrinking can never drop data.
  if (new_capacity > kMaxCapacity || new_capacity < used_) return -1;
  uint8_t* fresh = new (std::nothrow) uint8_t[static_cast<size_t>(new_capacity)];
  if (!fresh) return -1;
  if (used_ > 0) copy_out(fresh, 0, used_);
  delete[] storage_;
  storage_ = fresh;
  capacity_ = static_cast<int32_t>(new_capacity);
  end_ = storage_ + capacity_;
  read_ = storage_;
  // A full ring now has write == end; the next in-place receive wraps.
  write_ = storage_ + used_;
  return 0;
}

int ring_buffer::write(const void* data, int32_t len) {
  if (len < 0 || (len > 0 && !data)) return -1;
  int64_t needed = int64_t{used_} + len;
  if (needed > capacity_) {
    if (needed > kMaxCapacity) return -1;
    // Doubling keeps a long run of small appends linear; the stored bytes and
    // counts are the same as with an exact-size storage.
    int64_t wanted = std::max<int64_t>(needed, int64_t{capacity_} * 2);
    // For example, capacity 10, used 8 and len 5 give needed 13 and wanted max(13, 20) = 20.
    wanted = std::min<int64_t>(wanted, kMaxCapacity);
    if (reallocate(wanted) != 0) return -1;
  }
  if (!storage_) return -1;
  if (len > 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // write_ == end_ is the position left after filling up to the end, and the next byte goes at
    // storage_.
    uint8_t* at = write_ == end_ ? storage_ : write_;
    int32_t room = static_cast<int32_t>(end_ - at);
    if (len <= room) {
      std::memcpy(at, bytes, len);
      write_ = at + len;
    } else {
      std::memcpy(at, bytes, room);
      std::memcpy(storage_, bytes + room, len - room);
      write_ = storage_ + (len - room);
    }
  }
  used_ += len;
  count_appended(len);
  return 0;
}

int ring_buffer::read(void* dst, int32_t len) {
  // An empty ring answers 0 before len is checked, so even a negative len gets 0 there.
  if (used_ == 0) return 0;
  if (len < 0 || len > used_ || !storage_) return -1;
  if (len == 0) return 0;
  copy_out(static_cast<uint8_t*>(dst), 0, len);
  advance_read(len);
  return len;
}

bool ring_buffer::skip(int32_t n) {
  if (n < 0 || n > used_) return false;
  if (n > 0) advance_read(n);
  return true;
}

bool ring_buffer::peek_at(void* dst, int32_t len, int32_t offset) const {
  if (len <= 0 || offset < 0 || int64_t{offset} + len > used_) return false;
  copy_out(static_cast<uint8_t*>(dst), offset, len);
  return true;
}

bool ring_buffer::read_after(void* dst, int32_t len, int32_t offset) {
  if (!peek_at(dst, len, offset)) return false;
  advance_read(offset + len);
  return true;
}

bool ring_buffer::peek_string(std::string& text, int32_t n) const {
  if (n <= 0 || n > used_) return false;
  regions parts = peek_regions();
  int32_t first = std::min(n, parts.first_len);
  text.append(reinterpret_cast<const char*>(parts.first), first);
  if (n > first) text.append(reinterpret_cast<const char*>(parts.second), n - first);
  return true;
}

bool ring_buffer::read_string(std::string& text, int32_t n) {
  if (!peek_string(text, n)) return false;
  advance_read(n);
  return true;
}

ring_buffer::regions ring_buffer::peek_regions() const {
  regions parts;
  if (used_ == 0 || !storage_) return parts;
  int32_t tail = static_cast<int32_t>(end_ - read_);
  parts.first = read_;
  if (used_ > tail) {
    parts.first_len = tail;
    parts.second = storage_;
    parts.second_len = used_ - tail;
  } else {
    parts.first_len = used_;
  }
  return parts;
}

int ring_buffer::consume(int32_t n) {
  if (!storage_ || n < 0 || n > used_) return -1;
  if (n > 0) advance_read(n);
  return n;
}

uint8_t* ring_buffer::receive_position() const { return write_ == end_ ? storage_ : write_; }

int ring_buffer::writable_span() {
  for (;;) {
    if (!storage_) {
      if (grow() != 0) return -1;
      continue;
    }
    // Free space after write_ comes first; when write_ has reached end_, the gap before read_ is
    // offered instead, which receive_position() then points at.
    if (write_ > read_) {
      if (write_ < end_) return static_cast<int>(end_ - write_);
      if (read_ > storage_) return static_cast<int>(read_ - storage_);
    } else if (write_ < read_) {
      return static_cast<int>(read_ - write_);
    } else if (used_ == 0) {
      return static_cast<int>(end_ - storage_);
    }
    if (grow() != 0) return -1;
  }
}

int ring_buffer::commit(int32_t n) {
  if (!storage_) return -1;
  // Never more than fits: a larger count would overwrite unread bytes.
  if (n < 0 || n > capacity_ - used_) return -1;
  uint8_t* at = write_;
  // at may equal end_, and then the count lands from storage_ onward.
  if (at + n > end_) {
    write_ = storage_ + (at + n - end_);
  } else {
    write_ = at + n;
  }
  used_ += n;
  count_appended(n);
  return 0;
}

int ring_buffer::grow() {
  // A full 16384-byte ring grows to 16384 + 4096 = 20480 bytes.
  int64_t wanted = std::max<int64_t>(kMinSocketCapacity, int64_t{used_} + kSocketGrowStep);
  return reallocate(wanted);
}
