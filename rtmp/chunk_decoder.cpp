// RTMP chunk stream decoder.
#include "rtmp/chunk_decoder.h"

#include "foundation/config.h"

#include <algorithm>
#include <cstring>

#include "foundation/ring_buffer.h"

namespace {

constexpr uint32_t kMessageHeaderSize[4] = {11, 7, 3, 0};
// Enough for a few admitted publishers' largest messages at once; beyond
// it the process refuses partial messages instead of growing.
constexpr uint64_t kTotalPendingLimit = 1ull << 30;

uint32_t load_be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }
uint32_t load_be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t load_le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

bool is_media(uint8_t type) { return type == 8 || type == 9; }

}  // namespace

RTMPDecoder::RTMPDecoder()
    : max_message_size(g_rtmp_config.maxsize),
      max_pending_bytes(uint64_t(g_rtmp_config.maxsize) + pending_headroom),
      streams_(8) {}

std::atomic<uint64_t> RTMPDecoder::total_pending{0};
std::atomic<uint64_t> RTMPDecoder::max_total_pending{kTotalPendingLimit};

void RTMPDecoder::add_pending(uint64_t n) {
  pending_bytes_ += n;
  total_pending.fetch_add(n);
}

void RTMPDecoder::drop_pending(uint64_t n) {
  n = std::min(n, pending_bytes_);
  pending_bytes_ -= n;
  total_pending.fetch_sub(n);
}

RTMPDecoder::~RTMPDecoder() {
  drop_pending(pending_bytes_);
  for (auto& [id, record] : streams_) {
    delete record.buffer;
    record.buffer = nullptr;
  }
}

uint64_t RTMPDecoder::reserved_bytes() const {
  uint64_t total = 0;
  for (const auto& [id, record] : streams_)
    if (record.buffer) total += record.buffer->capacity;
  return total;
}

SharedBuffer* RTMPDecoder::take_message() {
  if (!current_) return nullptr;
  SharedBuffer* b = current_->buffer;
  current_->buffer = nullptr;
  return b;
}

bool RTMPDecoder::fail(const std::string& text) {
  error_text = text;
  return false;
}

rtmp_chunk_stream* RTMPDecoder::find_stream(uint32_t csid) {
  if (audio_stream_ && csid == audio_csid_) return audio_stream_;
  if (video_stream_ && csid == video_csid_) return video_stream_;
  auto it = streams_.find(csid);
  if (it == streams_.end()) return nullptr;
  rtmp_chunk_stream* record = &it->second;
  // Records are nodes of the map and keep their address, so the cache can
  // point at them for the life of the decoder.
  if (record->type == 8 && !audio_stream_) {
    audio_csid_ = csid;
    audio_stream_ = record;
  } else if (record->type == 9 && !video_stream_) {
    video_csid_ = csid;
    video_stream_ = record;
  }
  return record;
}

rtmp_chunk_stream* RTMPDecoder::find_or_add_stream(uint32_t csid) {
  if (rtmp_chunk_stream* record = find_stream(csid)) return record;
  return &streams_[csid];
}

SharedBuffer* RTMPDecoder::allocate(uint8_t type, uint32_t length) {
  SharedBuffer* b;
  if (is_media(type)) {
    b = media_pool ? media_pool->get(length) : new_shared_buffer();
    if (!b) {
      fail("no memory1!!!");
      return nullptr;
    }
    b->state = kBufferMedia;
  } else {
    b = command_pool.get();
    if (!b) {
      fail("no memory2!!!");
      return nullptr;
    }
  }
  b->type = type;
  return b;
}

void RTMPDecoder::release(SharedBuffer* buffer) {
  if (!buffer) return;
  if (is_media(buffer->type) || buffer->state == kBufferMedia) {
    if (media_pool)
      media_pool->put(buffer);
    else
      delete buffer;
  } else {
    command_pool.put(buffer);
  }
}

namespace {

// The size of the basic header that starts at p, and its chunk stream id
// once that many bytes are there.
size_t basic_header(const uint8_t* p, size_t avail, uint32_t* csid) {
  const uint32_t low = p[0] & 0x3F;
  if (low > 1) {
    *csid = low;
    return 1;
  }
  const size_t basic = low == 0 ? 2 : 3;
  if (avail >= basic) *csid = low == 0 ? uint32_t(p[1]) + 64 : uint32_t(p[1]) + uint32_t(p[2]) * 256 + 64;
  return basic;
}

}  // namespace

size_t RTMPDecoder::chunk_missing(const uint8_t* data, size_t size, bool* ends_message) const {
  *ends_message = false;
  if (size == 0) return 1;
  uint32_t csid = 0;
  const size_t basic = basic_header(data, size, &csid);
  if (size < basic) return basic - size;
  const uint8_t fmt = data[0] >> 6;
  const size_t header = basic + kMessageHeaderSize[fmt];
  if (size < header) return header - size;
  const uint8_t* h = data + basic;
  const auto it = streams_.find(csid);
  static const rtmp_chunk_stream kEmpty;
  const rtmp_chunk_stream& known = it == streams_.end() ? kEmpty : it->second;
  const bool extended = fmt <= 2 ? load_be24(h) == 0xFFFFFF : known.extended;
  const uint32_t length = fmt <= 1 ? load_be24(h + 3) : known.length;
  const uint32_t received = known.buffer ? known.buffer->length : 0;
  // A bad header is decode()'s to report; here it only ends the chunk.
  const uint32_t chunk = received < length ? std::min(in_chunk_size, length - received) : 0;
  *ends_message = received + chunk >= length;
  const size_t total = header + (extended ? 4 : 0) + chunk;
  return total > size ? total - size : 0;
}

int RTMPDecoder::decode(const uint8_t* data, size_t size, size_t* consumed) {
  size_t pos = 0;
  auto finish = [&](int result) {
    if (consumed) *consumed = pos;
    return result;
  };

  while (pos < size && !input_held()) {
    const uint8_t* p = data + pos;
    const size_t avail = size - pos;

    // Basic header.
    const uint8_t fmt = p[0] >> 6;
    uint32_t csid = 0;
    const size_t basic = basic_header(p, avail, &csid);
    if (avail < basic) return finish(0);

    // Message header.
    const uint32_t header_size = kMessageHeaderSize[fmt];
    if (avail < basic + header_size) return finish(0);
    const uint8_t* h = p + basic;

    // A chunk stream seen for the first time is only added once its whole
    // first chunk is here; until then it reads as a zeroed record.
    static const rtmp_chunk_stream kEmpty;
    rtmp_chunk_stream* record = find_stream(csid);
    const rtmp_chunk_stream& known = record ? *record : kEmpty;

    const uint32_t length = fmt <= 1 ? load_be24(h + 3) : known.length;
    const uint8_t type = fmt <= 1 ? h[6] : known.type;
    if (length > max_message_size) {
      if (record && record->buffer) {
        drop_pending(record->buffer->length);
        release(record->buffer);
        record->buffer = nullptr;
      }
      fail("payload too big(" + std::to_string(length) + ")");
      return finish(-1);
    }

    const uint32_t received = known.buffer ? known.buffer->length : 0;
    if (received > length) {
      // A fmt 0/1 header shortened a message below what already arrived.
      drop_pending(received);
      release(record->buffer);
      record->buffer = nullptr;
      fail(fmt <= 1 ? "bad rtmp message" : "bad chunk length");
      return finish(-1);
    }
    const uint32_t chunk = std::min(in_chunk_size, length - received);

    bool extended;
    if (fmt <= 2)
      extended = load_be24(h) == 0xFFFFFF;
    else
      extended = known.extended;
    const size_t header_total = basic + header_size + (extended ? 4 : 0);
    if (avail < header_total || avail - header_total < chunk) return finish(0);

    // The whole chunk is present: from here on it is consumed or fatal.
    if (!record) record = find_or_add_stream(csid);
    if (fmt <= 1 && record->buffer && type != record->type) {
      drop_pending(record->buffer->length);
      release(record->buffer);
      record->buffer = nullptr;
      fail("bad stream");
      return finish(-1);
    }
    if (pending_bytes_ + chunk > max_pending_bytes) {
      fail("too many bytes in unfinished messages(" + std::to_string(pending_bytes_ + chunk) + ")");
      return finish(-1);
    }
    if (total_pending.load() + chunk > max_total_pending.load()) {
      fail("too many bytes in unfinished messages of all connections(" + std::to_string(total_pending.load()) + ")");
      return finish(-1);
    }
    if (!record->buffer) {
      record->buffer = allocate(type, length);
      if (!record->buffer) return finish(-1);
    }
    if (fmt <= 1) {
      record->length = length;
      record->type = type;
      if (fmt == 0) record->stream_id = load_le32(h + 7);
    }

    uint32_t value;
    if (extended)
      value = load_be32(p + basic + header_size);
    else if (fmt <= 2)
      value = load_be24(h);
    else
      value = record->delta;

    SharedBuffer* buffer = record->buffer;
    if (buffer->length == 0) {
      record->extended = extended;
      if (fmt == 0) {
        record->delta = 0;
        record->timestamp = value;
      } else {
        record->delta = value;
      }
    }

    // Grow with the bytes that actually arrived (doubling, never past the
    // announced length) instead of trusting the announced length up front.
    const uint32_t need = buffer->length + chunk;
    if (buffer->capacity < need) {
      uint64_t target = std::max<uint64_t>(need, std::min<uint64_t>(length, uint64_t(buffer->capacity) * 2));
      if (!buffer->reserve(static_cast<uint32_t>(target))) {
        drop_pending(buffer->length);
        release(buffer);
        record->buffer = nullptr;
        fail("no memory3!!!");
        return finish(-1);
      }
    }
    if (chunk) std::memcpy(buffer->data + buffer->length, p + header_total, chunk);
    buffer->length += chunk;
    add_pending(chunk);
    pos += header_total + chunk;

    if (buffer->length == record->length) {
      drop_pending(buffer->length);
      if (static_cast<int64_t>(record->length) > max_message) max_message = static_cast<int32_t>(record->length);
      record->timestamp += record->delta;
      buffer->type = record->type;
      buffer->timestamp = record->timestamp;
      current_ = record;
      bool ok = handle_message();
      current_ = nullptr;
      SharedBuffer* left = record->buffer;  // null when the handler took it
      record->buffer = nullptr;
      if (!ok) {
        release(left);
        if (error_text.empty()) error_text = "message handler failed";
        return finish(-1);
      }
      // Media now belongs to the handler; everything else is recycled here.
      if (left && !is_media(left->type) && left->state != kBufferMedia) command_pool.put(left);
      if (input_held()) return finish(0);
    }
  }
  return finish(0);
}

int RTMPDecoder::decode(ring_buffer& ring) {
  // The largest chunk header: 3-byte basic header, fmt 0, extended timestamp.
  constexpr size_t kMaxChunkHeader = 18;
  for (;;) {
    if (input_held()) return 0;
    ring_buffer::regions r = ring.peek_regions();
    if (r.first_len <= 0) return 0;
    size_t used = 0;
    int rc = decode(r.first, static_cast<size_t>(r.first_len), &used);
    if (used) ring.consume(static_cast<int32_t>(used));
    if (rc < 0 || r.second_len <= 0) return rc;
    if (used) continue;  // the rest may now start at the wrap
    // The first piece holds only the start of one chunk: join it with enough
    // of the second piece to complete that chunk.
    const size_t tail = static_cast<size_t>(r.first_len);
    const size_t extra = std::min<size_t>(static_cast<size_t>(r.second_len), kMaxChunkHeader + in_chunk_size);
    wrap_scratch_.assign(reinterpret_cast<const char*>(r.first), tail);
    wrap_scratch_.append(reinterpret_cast<const char*>(r.second), extra);
    used = 0;
    rc = decode(reinterpret_cast<const uint8_t*>(wrap_scratch_.data()), wrap_scratch_.size(), &used);
    if (used) ring.consume(static_cast<int32_t>(used));
    if (rc < 0 || used == 0) return rc;
  }
}
