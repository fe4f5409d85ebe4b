// Media message buffers, their pools, payload helpers and the drop policy.
#include "rtmp/media_buffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "media/codec_config.h"
#include "net/send_buffer.h"

namespace {

// Counts every SharedBuffer alive: the constructor adds one and the destructor subtracts one,
// pooled buffers included.
std::atomic<int32_t> g_live_buffers{0};
// The largest capacity ever passed to reserve, for statistics.
std::atomic<uint32_t> g_largest_request{0};
std::atomic<bool> g_low_memory{false};

constexpr uint32_t kReportPeriodMs = 180000;

// Big-endian read of 1 to 4 bytes, e.g. bytes 01 02 with bytes=2 give 0x0102.
uint32_t load_be(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Sign-extends a 24-bit big-endian value: FF FF D8 reads as 0xFFFFD8, whose bit 23 is set, so the
// result is 0xFFFFD8 - 0x1000000 = -40.
int32_t load_si24(const uint8_t* p) {
  int32_t v = static_cast<int32_t>(load_be(p, 3));
  return (v & 0x800000) ? v - 0x1000000 : v;
}

// The short form is the last three bytes of the long one (00 00 01 instead of 00 00 00 01).
void append_start_code(std::string& out, bool long_code) {
  static const char kLong[4] = {0, 0, 0, 1};
  out.append(long_code ? kLong : kLong + 1, long_code ? 4 : 3);
}

}  // namespace

int32_t shared_buffer_live_count() { return g_live_buffers.load(); }
uint32_t largest_payload_request() { return g_largest_request.load(); }
bool low_memory() { return g_low_memory.load(std::memory_order_relaxed); }

// ---- buffers ----

PayloadBuffer::~PayloadBuffer() { std::free(data); }

SharedBuffer::SharedBuffer() { g_live_buffers.fetch_add(1); }

SharedBuffer::~SharedBuffer() {
  release_encoded();
  g_live_buffers.fetch_sub(1);
}

SharedBuffer* new_shared_buffer() { return new (std::nothrow) SharedBuffer(); }

// realloc keeps the current bytes, so a partly filled buffer can grow. On failure data and
// capacity stay as they were. Each success clears the low-memory flag and each failure sets it, so
// the flag follows the latest allocation.
bool SharedBuffer::reserve(uint32_t n) {
  if (capacity >= n) return true;
  if (n > g_largest_request.load()) g_largest_request.exchange(n);
  void* block = std::realloc(data, n);
  if (!block) {
    g_low_memory.store(true, std::memory_order_relaxed);
    LogError("payload-buffer auto size --- max: %d, malloc failed(%d)", static_cast<int>(n), errno);
    return false;
  }
  g_low_memory.store(false, std::memory_order_relaxed);
  data = static_cast<uint8_t*>(block);
  capacity = n;
  return true;
}

// Bounds are checked against capacity, not length, so the pointer may reach bytes not yet filled.
uint8_t* SharedBuffer::data_at(uint32_t offset) const {
  return (capacity != 0 && offset < capacity) ? data + offset : nullptr;
}

std::string SharedBuffer::to_string() const {
  return length ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

void SharedBuffer::release_encoded() {
  if (encoded) {
    encoded->release();
    encoded = nullptr;
  }
}

// The storage is kept so a pooled buffer can be refilled without a new allocation.
void SharedBuffer::reset() {
  state = kBufferPlain;
  type = 0;
  timestamp = 0;
  hold_count = 0;
  length = 0;
  release_encoded();
}

// With bit 0x80 set (the extended header that carries a FourCC), the frame type is bits 4 to 6;
// otherwise it is the whole high nibble.
uint8_t SharedBuffer::frame_type() const {
  if (!length) return 0;
  uint8_t b = data[0];
  return (b & 0x80) ? (b >> 4) & 0x07 : b >> 4;
}

bool SharedBuffer::is_key_frame() const { return length && frame_type() == 1; }

// Legacy header: the codec id is the low nibble. Extended header: bytes 1 to 4 are the FourCC,
// first character in the low byte, and only the three known FourCCs are returned; any other gives
// 0.
int32_t SharedBuffer::video_codec() const {
  if (type != 9 || !length) return 0;
  uint8_t b = data[0];
  if (!(b & 0x80)) return b & 0x0F;
  if (length < 5) return 0;
  int32_t cc = static_cast<int32_t>(data[1] | data[2] << 8 | data[3] << 16 | static_cast<uint32_t>(data[4]) << 24);
  return (cc == kFourccAv01 || cc == kFourccHvc1 || cc == kFourccVp09) ? cc : 0;
}

bool SharedBuffer::is_h264() const { return video_codec() == 7; }

// Besides hvc1, a legacy codec id counts as H.265 when it equals the configured rtmp/codech265,
// but never when it is 0 or 7.
bool SharedBuffer::is_h265() const {
  int32_t c = video_codec();
  return c == kFourccHvc1 || (c != 0 && c != 7 && c == static_cast<int32_t>(g_rtmp_config.codech265));
}

// Extended frames with packet type 1 carry a 3-byte composition time after the 5-byte header, so
// NAL data starts at 8; other extended packets and legacy AVC/H.265 start at 5; -1 means the codec
// has no NAL payload here.
int32_t SharedBuffer::video_data_offset() const {
  int32_t c = video_codec();
  if (c == kFourccAv01 || c == kFourccHvc1 || c == kFourccVp09) return (data[0] & 0x0F) == 1 ? 8 : 5;
  if (c != 0 && (c == 7 || c == static_cast<int32_t>(g_rtmp_config.codech265))) return 5;
  return -1;
}

bool SharedBuffer::is_sequence_header() const {
  int32_t c = video_codec();
  if (c == kFourccHvc1) return frame_type() == 1 && (data[0] & 0x0F) == 0;
  if (c != 0 && (c == 7 || c == static_cast<int32_t>(g_rtmp_config.codech265)))
    return length >= 2 && frame_type() == 1 && data[1] == 0;
  return false;
}

// Audio uses the message timestamp. Legacy video adds the signed composition time at bytes 2 to 4,
// e.g. timestamp 1000 with FF FF D8 gives 960. Extended video with packet type 1 reads it at bytes
// 5 to 7. Any other extended packet uses the timestamp alone.
uint32_t SharedBuffer::presentation_time() const {
  if (!length) return 0;
  if (type == 8) return timestamp;
  if (type != 9) return 0;
  if (!(data[0] & 0x80)) return length >= 5 ? timestamp + static_cast<uint32_t>(load_si24(data + 2)) : 0;
  if (length < 5) return 0;
  int32_t c = video_codec();
  if ((c == kFourccAv01 || c == kFourccHvc1 || c == kFourccVp09) && (data[0] & 0x0F) == 1)
    return length >= 8 ? timestamp + static_cast<uint32_t>(load_si24(data + 5)) : 0;
  return timestamp;
}

bool SharedBuffer::copy_video_header(std::string& text) const {
  // False means the stored header already matches, so the caller can tell an unchanged header from
  // a new one.
  if (text.size() == length && (length == 0 || std::memcmp(text.data(), data, length) == 0)) return false;
  int32_t c = video_codec();
  if (c == 7 || c == kFourccHvc1) {
    if (length <= 12) return false;
  } else if (c != 0 && c == static_cast<int32_t>(g_rtmp_config.codech265)) {
    if (length < 6) return false;
  } else {
    return false;
  }
  text.assign(reinterpret_cast<const char*>(data), length);
  return true;
}

bool SharedBuffer::copy_audio_header(std::string& text) const {
  if (length < 4) return false;
  if (text.size() == length && std::memcmp(text.data(), data, length) == 0) return false;
  text.assign(reinterpret_cast<const char*>(data), length);
  return true;
}

// Walks the units, each prefixed by a big-endian length of length_size bytes. A zero length or one
// that runs past the payload ends the walk.
bool SharedBuffer::avcc_to_annexb(int length_size, const std::string& param_sets, std::string& out) const {
  int32_t offset = video_data_offset();
  if (offset < 0 || length_size < 1 || length_size > 4) return false;
  const bool h264 = is_h264();
  if (!h264 && !is_h265()) return false;
  bool written = false;
  bool params_written = false;
  uint32_t pos = static_cast<uint32_t>(offset);
  // With length_size 4 and bytes 00 00 00 05 followed by five unit bytes, pos advances by 4 and
  // then by 5 to the next prefix.
  while (pos <= length && length - pos >= static_cast<uint32_t>(length_size)) {
    uint32_t n = load_be(data + pos, length_size);
    pos += length_size;
    if (n < 1 || n > length - pos) break;
    const uint8_t* unit = data + pos;
    pos += n;
    bool key;
    if (h264) {
      uint8_t t = unit[0] & 0x1F;
      // SPS, PPS and access unit delimiters are dropped because param_sets supplies the parameter
      // sets.
      if (t == 7 || t == 8 || t == 9) continue;
      key = t == 5;
    } else {
      uint8_t t = (unit[0] >> 1) & 0x3F;
      // VPS, SPS, PPS and access unit delimiters (types 32 to 35) are dropped; key units are IRAP
      // types 16 to 21.
      if (t >= 32 && t <= 35) continue;
      key = t >= 16 && t <= 21;
    }
    if (key && !params_written) {
      out += param_sets;
      params_written = true;
    }
    // The 4-byte start code goes before key units and the first unit written, the 3-byte one
    // elsewhere.
    append_start_code(out, key || !written);
    out.append(reinterpret_cast<const char*>(unit), n);
    written = true;
  }
  return written;
}

bool SharedBuffer::copy_annexb_nalus(const std::string& param_sets, std::string& out) const {
  int32_t offset = video_data_offset();
  if (offset < 0 || length < static_cast<uint32_t>(offset)) return false;
  const bool h264 = is_h264();
  if (!h264 && !is_h265()) return false;
  std::vector<nal_unit_ref> units;
  if (!annexb_split_nalus(data + offset, length - offset, units)) return false;
  bool written = false;
  for (const auto& u : units) {
    if (u.size <= 0 || !u.data) continue;
    bool idr;
    if (h264) {
      uint8_t t = u.data[0] & 0x1F;
      if (t >= 7) continue;
      idr = t == 5;
    } else {
      uint8_t t = (u.data[0] >> 1) & 0x3F;
      if (t >= 32) continue;
      idr = t == 19 || t == 20;
    }
    if (idr) out += param_sets;
    append_start_code(out, idr || !written);
    out.append(reinterpret_cast<const char*>(u.data), static_cast<size_t>(u.size));
    written = true;
  }
  return written;
}

// Appends to list without clearing it. It returns true even when no unit was kept, and the
// pointers stay valid only while this payload is unchanged. SEI, SPS, PPS and AUD (H.264 6 to 9)
// and H.265 types 32 to 35 are left out.
bool SharedBuffer::split_nalus(int length_size, std::vector<payload_nalu>& list) const {
  int32_t offset = video_data_offset();
  if (offset < 0 || length_size < 1 || length_size > 4) return false;
  const bool h264 = is_h264();
  if (!h264 && !is_h265()) return false;
  uint32_t pos = static_cast<uint32_t>(offset);
  while (pos <= length && length - pos >= static_cast<uint32_t>(length_size)) {
    uint32_t n = load_be(data + pos, length_size);
    pos += length_size;
    if (n < 1 || n > length - pos) break;
    const uint8_t* unit = data + pos;
    pos += n;
    if (h264) {
      uint8_t t = unit[0] & 0x1F;
      if (t >= 6 && t <= 9) continue;
    } else {
      uint8_t t = (unit[0] >> 1) & 0x3F;
      if (t >= 32 && t <= 35) continue;
    }
    list.push_back({unit, n});
  }
  return true;
}

bool SharedBuffer::put_audio_tag(const rtmp_audio_hdr& hdr, const uint8_t* bytes, uint32_t n) {
  // AAC (format 10) carries an extra packet-type byte. The checks compare remaining space by
  // subtraction, so length + n cannot overflow.
  const uint32_t header = hdr.sound_format == 10 ? 2 : 1;
  if (length > capacity || capacity - length < header || capacity - length - header < n) return false;
  if (n && !bytes) return false;
  // E.g. AAC, rate 3, 16-bit, stereo gives 0xA0 | 0x0C | 0x02 | 0x01 = 0xAF.
  data[length] = static_cast<uint8_t>(hdr.sound_format << 4 | (hdr.sound_rate & 3) << 2 | (hdr.sound_size & 1) << 1 |
                                      (hdr.sound_type & 1));
  if (header == 2) data[length + 1] = hdr.aac_packet_type;
  length += header;
  if (n) std::memcpy(data + length, bytes, n);
  length += n;
  return true;
}

bool SharedBuffer::put_video_tag(const rtmp_video_hdr& hdr, const uint8_t* bytes, uint32_t n) {
  if (length > capacity || capacity - length < 5 || capacity - length - 5 < n) return false;
  if (n && !bytes) return false;
  // The composition time is pts - dts cut to 24 bits: pts 1040 and dts 1000 write 00 00 28, and
  // -40 writes FF FF D8, which load_si24 reads back as -40.
  uint32_t cts = static_cast<uint32_t>(hdr.pts - hdr.dts) & 0xFFFFFF;
  uint8_t* p = data + length;
  p[0] = static_cast<uint8_t>(hdr.frame_type << 4 | (hdr.codec_id & 0x0F));
  p[1] = hdr.packet_type;
  p[2] = static_cast<uint8_t>(cts >> 16);
  p[3] = static_cast<uint8_t>(cts >> 8);
  p[4] = static_cast<uint8_t>(cts);
  length += 5;
  if (n) std::memcpy(data + length, bytes, n);
  length += n;
  return true;
}

// ---- pools ----

SharedBufferCache::SharedBufferCache()
    : SharedBufferCache(g_memory_config.recv_min, g_memory_config.recv_mid, g_memory_config.recv_max) {}

SharedBufferCache::SharedBufferCache(uint32_t min_capacity, uint32_t mid_capacity, uint32_t max_capacity) {
  static const char* const kNames[3] = {"recv min", "recv mid", "recv max"};
  const uint32_t capacities[3] = {min_capacity, mid_capacity, max_capacity};
  for (int i = 0; i < 3; ++i) {
    pools_[i].SetName(kNames[i]);
    pools_[i].SetCapacity(static_cast<int32_t>(capacities[i]));
  }
}

SharedBufferCache::~SharedBufferCache() = default;

// Size classes: below 770 goes to min, below 10240 to mid, else max; e.g. 800 lands in mid.
int SharedBufferCache::pool_for(uint32_t size) {
  if (size < 770) return min_pool;
  if (size < 10240) return mid_pool;
  return max_pool;
}

// Only the chosen class's lock is held, and only while popping, so allocation happens outside the
// lock.
SharedBuffer* SharedBufferCache::get(uint32_t size) {
  const int pool = pool_for(size);
  SharedBuffer* b = nullptr;
  {
    std::lock_guard<std::mutex> guard(locks_[pool]);
    if (pools_[pool].top() > 0) b = pools_[pool].get();
  }
  if (!b) b = new_shared_buffer();
  if (b) b->reset();
  return b;
}

void SharedBufferCache::put(SharedBuffer* buffer) {
  if (!buffer) return;
  // A pooled buffer must not pin a send buffer that players may still hold.
  buffer->release_encoded();
  // The class follows the capacity, not the requested size, so a buffer that reserve grew beyond
  // its class moves to a larger pool.
  const int pool = pool_for(buffer->capacity);
  {
    std::lock_guard<std::mutex> guard(locks_[pool]);
    if (pools_[pool].top() < pools_[pool].capacity()) {
      pools_[pool].put(buffer);
      return;
    }
  }
  delete buffer;  // a full pool keeps nothing more
}

uint32_t SharedBufferCache::pooled(int pool) const {
  std::lock_guard<std::mutex> guard(locks_[pool]);
  return static_cast<uint32_t>(pools_[pool].top());
}

std::string SharedBufferCache::status(const std::string& prefix) const {
  return prefix + std::to_string(pooled(min_pool)) + "." + std::to_string(pooled(mid_pool)) + "." +
         std::to_string(pooled(max_pool));
}

SingleBufferCache::SingleBufferCache() {
  pool_.SetName("single");
  pool_.SetCapacity(3);
  pool_.SetLocked();
}

// This pool makes no new buffers, so get returns null when it is empty and callers must check.
void SingleBufferCache::put(SharedBuffer* buffer) {
  if (!buffer) return;
  buffer->release_encoded();
  pool_.put(buffer);
}

SharedBuffer* SingleBufferCache::get() {
  SharedBuffer* b = pool_.get();
  if (b) b->reset();
  return b;
}

// ---- drop policy ----

ShrinkPolicy::ShrinkPolicy() : last_report_tick_(Brennick::tick_count()) {}

// set_limit and set_byte_limit share one limit; the last call decides whether it counts buffers or
// bytes.
void ShrinkPolicy::set_limit(uint32_t n) {
  limit_ = n;
  if (n > 1024) LogInfo("shrink policy count(%u) too big!!!", n);
}

void ShrinkPolicy::set_byte_limit(uint32_t n) {
  limit_ = n;
  if (n > 12582912) LogInfo("shrink policy bytes(%u) too big!!!", n);
}

// Logs at most once per kReportPeriodMs, and only when something was dropped, then zeroes both
// counters.
void ShrinkPolicy::report() {
  uint32_t now = Brennick::tick_count();
  if (now - last_report_tick_ < kReportPeriodMs) return;
  if (audio_dropped_ || video_dropped_)
    LogInfo("%s drop frame(audio:%d, video:%d)", name.c_str(), static_cast<int>(audio_dropped_),
            static_cast<int>(video_dropped_));
  audio_dropped_ = 0;
  video_dropped_ = 0;
  last_report_tick_ = now;
}

// Only buffers in the media state are judged. Above the limit every such buffer is dropped, and
// dropped video forces a wait for the next key frame.
bool ShrinkPolicy::should_drop_message(const SharedBuffer* buffer, uint32_t queued) {
  if (!buffer || buffer->state != kBufferMedia) return false;
  // Drops stay pending until media flows again: audio pending counts move to the dropped total at
  // the next audio that passes, video pending counts at the key frame that ends the wait.
  if (queued > limit_) {
    if (buffer->type == 8) {
      ++audio_pending_;
    } else if (buffer->type == 9) {
      ++video_pending_;
      waiting_key_frame_ = true;
    }
    return true;
  }
  bool drop = false;
  if (buffer->type == 8) {
    audio_dropped_ += audio_pending_;
    audio_pending_ = 0;
  } else if (buffer->type == 9 && waiting_key_frame_) {
    if (buffer->is_key_frame()) {
      video_dropped_ += video_pending_;
      video_pending_ = 0;
      waiting_key_frame_ = false;
    } else {
      ++video_pending_;
      drop = true;
    }
  }
  // Reports run only when the queue is within the limit.
  report();
  return drop;
}

// Same rules as should_drop_message, with keep standing in for a key frame: a kept frame is never
// dropped, even above the limit, and it ends the wait for video.
bool ShrinkPolicy::should_drop(bool is_audio, bool keep, uint32_t queued) {
  if (queued > limit_) {
    if (keep) return false;
    if (is_audio) {
      ++audio_pending_;
    } else {
      ++video_pending_;
      waiting_key_frame_ = true;
    }
    return true;
  }
  bool drop = false;
  if (is_audio) {
    audio_dropped_ += audio_pending_;
    audio_pending_ = 0;
  } else if (waiting_key_frame_) {
    if (keep) {
      video_dropped_ += video_pending_;
      video_pending_ = 0;
      waiting_key_frame_ = false;
    } else {
      ++video_pending_;
      drop = true;
    }
  }
  report();
  return drop;
}
