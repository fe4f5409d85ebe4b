// The buffer that carries one RTMP message through the hub (filled by the
// chunk decoder, fanned out without copies, chunk-encoded once for every
// player), its size-class pools, the payload helpers that read and write FLV
// audio/video bodies, and the frame-drop policy of slow subscribers.
//
// Life of a buffer: taken from a pool (or new_shared_buffer), reserved,
// filled, stamped with type and timestamp, handed on with its ownership, and
// returned to the pool it came from or deleted. A buffer is owned by one
// thread at a time; the pools lock themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/fifo_queue.h"

namespace Brennick {
class tcp_send_data;
}

// Process-wide buffer statistics and the low-memory gate: listeners refuse new
// connections (1005) while the last payload allocation failed.
int32_t shared_buffer_live_count();
uint32_t largest_payload_request();
bool low_memory();

// Frame headers of bridged sources (filled by the RTP, PS and TS bridges).
struct rtmp_audio_hdr {
  uint8_t sound_format = 0;    // 10 AAC, 7 G.711 A-law, 8 G.711 mu-law
  uint8_t sound_rate = 0;      // 0 5.5 kHz, 1 11 kHz, 2 22 kHz, 3 44 kHz
  uint8_t sound_size = 0;      // 0 8-bit, 1 16-bit
  uint8_t sound_type = 0;      // 0 mono, 1 stereo
  uint8_t aac_packet_type = 0; // 0 sequence header, 1 raw frame
  int64_t pts = 0;
  int64_t dts = 0;
};

struct rtmp_video_hdr {
  uint8_t frame_type = 0;   // 1 key frame, 2 inter frame
  uint8_t codec_id = 0;     // 7 AVC, rtmp/codech265 for H.265
  uint8_t packet_type = 0;  // 0 sequence header, 1 NAL units, 2 end of sequence
  int64_t pts = 0;
  int64_t dts = 0;
};

// One NAL unit inside a payload (no start code, no length prefix).
struct payload_nalu {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

// FourCC values of the extended video header, first character in the low byte.
constexpr int32_t fourcc_value(const char (&cc)[5]) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(cc[0])) |
                              static_cast<uint32_t>(static_cast<uint8_t>(cc[1])) << 8 |
                              static_cast<uint32_t>(static_cast<uint8_t>(cc[2])) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(cc[3])) << 24);
}
constexpr int32_t kFourccAv01 = fourcc_value("av01");
constexpr int32_t kFourccHvc1 = fourcc_value("hvc1");
constexpr int32_t kFourccVp09 = fourcc_value("vp09");

class PayloadBuffer {
 public:
  PayloadBuffer() = default;
  PayloadBuffer(const PayloadBuffer&) = delete;
  PayloadBuffer& operator=(const PayloadBuffer&) = delete;
  virtual ~PayloadBuffer();

  uint32_t length = 0;    // bytes in use
  uint32_t capacity = 0;  // size of data; 0 when there is none
  uint8_t* data = nullptr;
};

enum : uint8_t {
  kBufferPlain = 0,
  kBufferControl = 1,  // a control/command message with its encoding attached
  kBufferMedia = 2,
};

class SharedBuffer : public PayloadBuffer {
 public:
  SharedBuffer();
  ~SharedBuffer() override;

  uint8_t state = kBufferPlain;
  uint8_t type = 0;  // RTMP message type: 8 audio, 9 video, 18 data, 20 command
  uint32_t timestamp = 0;
  uint32_t hold_count = 0;  // raised while the GOP cache keeps the buffer
  Brennick::tcp_send_data* encoded = nullptr;  // holds one reference

  // Capacity at least n; false (and the low-memory flag) when it cannot grow.
  bool reserve(uint32_t n);
  // data + offset while offset < capacity, else null.
  uint8_t* data_at(uint32_t offset) const;
  std::string to_string() const;
  // Back to a fresh message: state, type, timestamp, hold count, length 0,
  // encoding released; the storage is kept.
  void reset();
  void release_encoded();

  // Payload readers; an empty or short payload gives 0, -1 or false.
  uint8_t frame_type() const;
  bool is_key_frame() const;
  int32_t video_codec() const;
  int32_t video_data_offset() const;
  bool is_sequence_header() const;
  uint32_t presentation_time() const;

  bool copy_video_header(std::string& text) const;
  bool copy_audio_header(std::string& text) const;

  // Length-prefixed NAL units to Annex-B, appended to out; parameter sets
  // once before the first key unit. True when a unit was written.
  bool avcc_to_annexb(int length_size, const std::string& param_sets, std::string& out) const;
  // Annex-B NAL data (bridged sources) re-framed into out, parameter sets
  // before every IDR unit.
  bool copy_annexb_nalus(const std::string& param_sets, std::string& out) const;
  // Pointers into the payload of the units an RTP packetizer sends.
  bool split_nalus(int length_size, std::vector<payload_nalu>& list) const;

  // FLV tag bodies written at the current length; nothing is written (false)
  // unless the whole body fits in the capacity.
  bool put_audio_tag(const rtmp_audio_hdr& hdr, const uint8_t* bytes, uint32_t n);
  bool put_video_tag(const rtmp_video_hdr& hdr, const uint8_t* bytes, uint32_t n);

  // The shared chunk encoding of a media message (chunk_encoder.cpp).
  void encode_chunks(Brennick::tcp_send_data* destination);

 private:
  bool is_h264() const;
  bool is_h265() const;
};

// A zeroed buffer, or null when memory is short (never throws).
SharedBuffer* new_shared_buffer();

// Media pools of one stream, by capacity class.
class SharedBufferCache {
 public:
  enum { min_pool = 0, mid_pool = 1, max_pool = 2 };
  SharedBufferCache();  // capacities from memory/recv@min, @mid, @max
  SharedBufferCache(uint32_t min_capacity, uint32_t mid_capacity, uint32_t max_capacity);
  virtual ~SharedBufferCache();

  static int pool_for(uint32_t size);

  // A reset buffer from the pool of size's class (new when it is empty);
  // capacity is kept, so the caller still reserves. Null on no memory.
  SharedBuffer* get(uint32_t size);
  // Back to the pool of its capacity's class; null ignored.
  void put(SharedBuffer* buffer);
  // prefix + "min.mid.max" fill levels.
  std::string status(const std::string& prefix) const;
  uint32_t pooled(int pool) const;

 private:
  // Each pool has its own lock here rather than inside the queue, so that
  // the fill levels for status lines are read under it as well.
  CFifoQueue<SharedBuffer> pools_[3];
  mutable std::mutex locks_[3];
};

// The decoder's small pool of non-media buffers.
class SingleBufferCache {
 public:
  SingleBufferCache();
  virtual ~SingleBufferCache() = default;
  SharedBuffer* get();  // reset
  void put(SharedBuffer* buffer);
  uint32_t pooled() const { return static_cast<uint32_t>(pool_.top()); }

 private:
  CFifoQueue<SharedBuffer> pool_;
};

// Drops media for a subscriber that falls behind: above the limit everything
// is dropped; once video was dropped, video resumes only at a key frame.
class ShrinkPolicy {
 public:
  ShrinkPolicy();
  virtual ~ShrinkPolicy() = default;

  void set_limit(uint32_t n);       // a count of queued buffers
  void set_byte_limit(uint32_t n);  // a count of queued bytes (FLV sessions)
  uint32_t limit() const { return limit_; }

  bool should_drop_message(const SharedBuffer* buffer, uint32_t queued);
  bool should_drop(bool is_audio, bool keep, uint32_t queued);

  std::string name;
  bool waiting_key_frame() const { return waiting_key_frame_; }
  uint32_t audio_dropped() const { return audio_dropped_; }
  uint32_t video_dropped() const { return video_dropped_; }

 private:
  void report();

  bool waiting_key_frame_ = true;
  uint32_t limit_ = 16;
  uint32_t audio_dropped_ = 0;
  uint32_t audio_pending_ = 0;
  uint32_t video_dropped_ = 0;
  uint32_t video_pending_ = 0;
  uint32_t last_report_tick_ = 0;
};
