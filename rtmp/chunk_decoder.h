// RTMP chunk stream decoder: a resumable parser over received bytes that
// keeps one record per chunk stream, reassembles chunks into one SharedBuffer
// per message and hands each complete message to its owner.
//
// decode() consumes only whole chunks; an incomplete chunk stays unconsumed
// until more bytes arrive. Message buffers grow as their chunks arrive, so a
// peer cannot make the decoder reserve memory it has not sent; the bytes held
// by unfinished messages of one connection are capped as well.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "rtmp/media_buffer.h"

class ring_buffer;

struct rtmp_chunk_stream {
  bool extended = false;  // the current message carries extended timestamps
  uint32_t delta = 0;
  uint8_t type = 0;
  uint32_t length = 0;
  uint32_t stream_id = 0;
  uint32_t timestamp = 0;  // of the last completed message
  SharedBuffer* buffer = nullptr;
};

class RTMPDecoder {
 public:
  RTMPDecoder();
  RTMPDecoder(const RTMPDecoder&) = delete;
  RTMPDecoder& operator=(const RTMPDecoder&) = delete;
  virtual ~RTMPDecoder();

  // Called once per complete message; current() describes it. True: a media
  // buffer (type 8/9) now belongs to the handler; any other buffer returns to
  // the command pool, so the handler must not keep it. False: the decoder
  // releases the buffer and decode() fails with error_text.
  virtual bool handle_message() = 0;
  // True while the owner wants no further message (it waits for something
  // off its thread): decode() stops after the current one and leaves the
  // rest unconsumed.
  virtual bool input_held() const { return false; }

  // Consumes every complete chunk of data[0..size) and reports how many bytes
  // it consumed. 0 when it needs more bytes, -1 on a fatal error (error_text).
  int decode(const uint8_t* data, size_t size, size_t* consumed);
  // The same over a connection's input ring: consumes whole chunks from it,
  // also a chunk that straddles the ring's wrap.
  int decode(ring_buffer& ring);

  // How many more bytes the chunk that starts data[0..size) needs before
  // decode() can take it (headers first: an incomplete header asks only for
  // the rest of itself), and whether that chunk ends its message. Lets a
  // reader stop each read where a message ends.
  size_t chunk_missing(const uint8_t* data, size_t size, bool* ends_message) const;

  const rtmp_chunk_stream* current() const { return current_; }
  // The handler takes the current buffer out of the decoder's hands (any
  // type); after this the decoder does not recycle it.
  SharedBuffer* take_message();

  int32_t max_message = 0;  // largest message completed so far
  uint32_t in_chunk_size = 128;
  uint32_t out_chunk_size = 128;
  std::string error_text;
  SharedBufferCache* media_pool = nullptr;  // the stream's pool, when publishing
  SingleBufferCache command_pool;
  // Per-message and per-connection limits; the message limit starts at
  // rtmp/maxsize, the limit on bytes held by unfinished messages at twice it.
  uint32_t max_message_size;
  uint64_t max_pending_bytes;
  // Room beyond the largest message for the other unfinished ones.
  static constexpr uint64_t pending_headroom = 8u << 20;
  // Bytes held by unfinished messages of all decoders of the process, and
  // its limit: a connection whose chunk would go over it is refused.
  static std::atomic<uint64_t> total_pending;
  static std::atomic<uint64_t> max_total_pending;

  uint64_t pending_bytes() const { return pending_bytes_; }
  // Storage held by the buffers of unfinished messages.
  uint64_t reserved_bytes() const;
  size_t chunk_stream_count() const { return streams_.size(); }

 private:
  rtmp_chunk_stream* find_stream(uint32_t csid);
  rtmp_chunk_stream* find_or_add_stream(uint32_t csid);
  SharedBuffer* allocate(uint8_t type, uint32_t length);
  // Every change of pending_bytes_ goes through these, so the process total
  // follows.
  void add_pending(uint64_t n);
  void drop_pending(uint64_t n);
  void release(SharedBuffer* buffer);
  bool fail(const std::string& text);

  std::unordered_map<uint32_t, rtmp_chunk_stream> streams_;
  uint32_t audio_csid_ = 0;
  uint32_t video_csid_ = 0;
  rtmp_chunk_stream* audio_stream_ = nullptr;
  rtmp_chunk_stream* video_stream_ = nullptr;
  rtmp_chunk_stream* current_ = nullptr;
  uint64_t pending_bytes_ = 0;
  std::string wrap_scratch_;
};
