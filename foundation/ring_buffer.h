// A growable circular byte buffer. Connections keep their received bytes in
// one, the TLS layer its ciphertext, and the message parsers consume from one.
//
// Not thread-safe: one thread at a time (a connection's input ring belongs to
// the worker that completed its receive).
#pragma once

#include <cstdint>
#include <string>

class ring_buffer {
 public:
  // The stored bytes as at most two contiguous pieces, in order.
  struct regions {
    const uint8_t* first = nullptr;
    int32_t first_len = 0;
    const uint8_t* second = nullptr;
    int32_t second_len = 0;
  };

  ring_buffer();
  ring_buffer(const ring_buffer&) = delete;
  ring_buffer& operator=(const ring_buffer&) = delete;
  virtual ~ring_buffer();

  // Appends len bytes, growing the storage when they do not fit. 0, or -1
  // when the storage cannot be allocated (the ring is then unchanged).
  int write(const void* data, int32_t len);
  // Copies and consumes the first len bytes: len; 0 when the ring is empty;
  // -1 when fewer than len bytes are stored.
  int read(void* dst, int32_t len);
  bool skip(int32_t n);
  bool peek_at(void* dst, int32_t len, int32_t offset) const;
  bool read_after(void* dst, int32_t len, int32_t offset);
  bool peek_string(std::string& text, int32_t n) const;
  bool read_string(std::string& text, int32_t n);
  regions peek_regions() const;
  int consume(int32_t n);

  // In-place receive: writable_span() gives the number of free bytes that can
  // be written contiguously at receive_position() (growing a full ring), and
  // commit(n) records that n of them were filled.
  int writable_span();
  uint8_t* receive_position() const;
  int commit(int32_t n);

  // Replaces the storage by one of max(16384, used + 4096) bytes, keeping the
  // stored bytes in order at its start.
  int grow();

  int32_t capacity() const { return capacity_; }
  int32_t used() const { return used_; }
  bool empty() const { return used_ == 0; }
  uint64_t total() const { return total_; }
  uint32_t stamp() const { return stamp_; }
  const uint8_t* storage() const { return storage_; }
  const uint8_t* read_position() const { return read_; }
  const uint8_t* write_position() const { return write_; }
  const uint8_t* end() const { return end_; }

 private:
  // Moves the stored bytes in order to the start of a new storage of
  // new_capacity bytes; -1 (ring unchanged) when allocation fails.
  int reallocate(int64_t new_capacity);
  void copy_out(uint8_t* dst, int32_t offset, int32_t len) const;
  void advance_read(int32_t n);
  void count_appended(int32_t n);

  int32_t capacity_ = 0;
  int32_t used_ = 0;
  uint8_t* storage_ = nullptr;
  uint8_t* end_ = nullptr;
  uint8_t* read_ = nullptr;
  uint8_t* write_ = nullptr;
  uint64_t total_ = 0;
  uint32_t stamp_ = 0;
};
