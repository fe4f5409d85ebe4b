// RTMP chunk stream encoder and message builder.
#include "rtmp/chunk_encoder.h"

#include <algorithm>
#include <cstring>

#include "foundation/config.h"
#include "foundation/log.h"
#include "net/send_buffer.h"

namespace {

// Largest value the 24-bit timestamp field holds. A timestamp or delta at or above it is written
// as this value, followed by a 4-byte extended field carrying the full value.
constexpr uint32_t kMaxTimestampField = 0xFFFFFF;
constexpr uint32_t kMaxChunkStreamId = 65599;
constexpr int64_t kResyncWindowMs = 6000;

// Ids 0 and 1 are refused because basic_header uses those low-bit values to mark its 2- and 3-byte
// forms. 65599 is 65535 + 64, the largest id the 3-byte form can carry.
bool valid_chunk_stream(uint32_t csid) { return csid >= 2 && csid <= kMaxChunkStreamId; }

// Must agree with basic_header, because rtmp_encoded_size relies on it: csid 3 takes 1 byte, csid
// 100 takes 2, csid 400 takes 3.
uint32_t basic_header_size(uint32_t csid) { return csid < 64 ? 1 : (csid < 320 ? 2 : 3); }

// Appends into storage that was sized beforehand; falls back to growing
// append by append when sizing failed.
class send_writer {
 public:
  // start_ records the length at construction, so written() counts only what this writer added.
  explicit send_writer(Brennick::tcp_send_data* d) : d_(d), start_(d->len) {}
  void put(const void* bytes, uint32_t n) {
    if (!n) return;
    // Copies straight in when the reserved room suffices; with no storage or too little room,
    // append grows the buffer instead.
    if (d_->data && d_->capacity - d_->len >= static_cast<int32_t>(n)) {
      std::memcpy(d_->data + d_->len, bytes, n);
      d_->len += static_cast<int32_t>(n);
    } else {
      d_->append(bytes, static_cast<int32_t>(n));
    }
  }
  void basic_header(uint8_t fmt, uint32_t csid) {
    uint8_t b[3];
    uint32_t n;
    if (csid < 64) {
      // fmt goes in the top two bits and csid in the low six, e.g. fmt 3 with csid 6 gives 0xC6.
      b[0] = static_cast<uint8_t>(fmt << 6 | csid);
      n = 1;
    } else if (csid < 320) {
      // Low bits 0 announce one more byte holding csid - 64, e.g. csid 100 is written as a second
      // byte of 36.
      b[0] = static_cast<uint8_t>(fmt << 6);
      b[1] = static_cast<uint8_t>(csid - 64);
      n = 2;
    } else {
      // Low bits 1 announce two more bytes holding csid - 64, low byte first: csid 400 gives 336 =
      // 0x150, written as 0x50 then 0x01.
      b[0] = static_cast<uint8_t>(fmt << 6 | 1);
      b[1] = static_cast<uint8_t>((csid - 64) & 0xFF);
      b[2] = static_cast<uint8_t>((csid - 64) >> 8);
      n = 3;
    }
    put(b, n);
  }
  void be24(uint32_t v) {
    uint8_t b[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    put(b, 3);
  }
  void be32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    put(b, 4);
  }
  // The message stream id is the one header field written little-endian.
  void le32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    put(b, 4);
  }
  void byte(uint8_t v) { put(&v, 1); }
  // Payload in chunks of chunk_size after a header already written.
  void payload(const uint8_t* p, uint32_t n, uint32_t chunk_size, uint32_t csid, bool extended, uint32_t ext_value) {
    uint32_t done = 0;
    while (done < n) {
      if (done) {
        basic_header(3, csid);
        if (extended) be32(ext_value);
      }
      uint32_t piece = std::min(chunk_size, n - done);
      put(p + done, piece);
      done += piece;
    }
  }
  int written() const { return d_->len - start_; }

 private:
  Brennick::tcp_send_data* d_;
  int32_t start_;
};

}  // namespace

uint32_t rtmp_encoded_size(uint32_t n, uint32_t chunk_size, uint32_t chunk_stream_id, bool extended) {
  const uint32_t basic = basic_header_size(chunk_stream_id);
  const uint32_t ext = extended ? 4 : 0;
  // Rounds up, and an empty payload still counts as one chunk so its header is sized: 300 bytes at
  // chunk size 128 gives 3 chunks.
  const uint32_t chunks = (n == 0 || chunk_size == 0) ? 1 : (n + chunk_size - 1) / chunk_size;
  // 11 is the fmt 0 message header: 3 timestamp, 3 length, 1 type, 4 stream id. For n=300, chunk
  // 128, csid 6, not extended: 1 + 11 + 300 + 2*1 = 314.
  return basic + 11 + ext + n + (chunks - 1) * (basic + ext);
}

int RTMPEncoder::write_message(uint32_t length, const uint8_t* payload, Brennick::tcp_send_data* destination) const {
  // Checked before the first byte is written, so a refused call leaves destination unchanged.
  if (!destination || (!payload && length) || chunk_size == 0 || !valid_chunk_stream(chunk_stream_id)) return 110;
  const bool extended = timestamp >= kMaxTimestampField;
  send_writer w(destination);
  w.basic_header(0, chunk_stream_id);
  w.be24(std::min(timestamp, kMaxTimestampField));
  w.be24(length);
  w.byte(type);
  w.le32(stream_id);
  if (extended) w.be32(timestamp);
  w.payload(payload, length, chunk_size, chunk_stream_id, extended, timestamp);
  return 0;
}

int RTMPEncoder::write_compressed(RTMPBase& base, const SharedBuffer& buffer, Brennick::tcp_send_data* destination) const {
  if (!destination || chunk_size == 0 || !valid_chunk_stream(chunk_stream_id)) return 0;
  // Type 8 compares against last_audio; every other type compares against last_video.
  const rtmp_last_sent& last = buffer.type == 8 ? base.last_audio : base.last_video;
  const uint32_t ts = buffer.timestamp;
  // Computed in 64 bits, so a timestamp earlier than the last one gives a negative delta rather
  // than a wrapped one.
  const int64_t delta = static_cast<int64_t>(ts) - static_cast<int64_t>(last.timestamp);

  // Only logged; the header choice below does not depend on the window.
  if (last.timestamp != 0 && (delta > kResyncWindowMs || delta < -kResyncWindowMs))
    LogInfo("rtmp-buffer(%p) the deltime(now:%d, pre:%d) out of sync ...", static_cast<void*>(&base),
            static_cast<int>(ts), static_cast<int>(last.timestamp));

  // A delta can only go forward, and fmt 2 inherits the type and length of
  // the chunk stream's previous message: anything else needs a fuller header.
  uint8_t fmt;
  // A last timestamp of 0 means nothing has been sent yet. As a result, a message whose own
  // timestamp is 0 also makes the next message take a full fmt 0 header.
  if (last.timestamp == 0 || delta < 0)
    fmt = 0;
  else if (buffer.length != last.length || buffer.type != last.type)
    fmt = 1;
  else
    fmt = 2;
  // fmt 0 carries the absolute time, the others the delta: last 1000, now 1040, with the same
  // length and type, gives fmt 2 carrying 40.
  const uint32_t carried = fmt == 0 ? ts : static_cast<uint32_t>(delta);
  const bool extended = carried >= kMaxTimestampField;

  send_writer w(destination);
  w.basic_header(fmt, chunk_stream_id);
  w.be24(std::min(carried, kMaxTimestampField));
  if (fmt <= 1) {
    w.be24(buffer.length);
    w.byte(buffer.type);
  }
  if (fmt == 0) w.le32(stream_id);
  if (extended) w.be32(carried);
  w.payload(buffer.data, buffer.length, chunk_size, chunk_stream_id, extended, carried);
  // Includes the header bytes, so the caller can compare it with the growth of destination.
  return w.written();
}

void SharedBuffer::encode_chunks(Brennick::tcp_send_data* destination) {
  if (!destination) return;
  // Uses fixed values tied to no connection: stream id 1, chunk stream 6 for audio and 7
  // otherwise, and the configured chunk size but never below 128.
  RTMPEncoder encoder(type, 1, timestamp, type == 8 ? 6 : 7, std::max<uint32_t>(128, g_rtmp_config.chunksize));
  const uint32_t size =
      rtmp_encoded_size(length, encoder.chunk_size, encoder.chunk_stream_id, timestamp >= kMaxTimestampField);
  // Sized once so that the chunks are written without reallocation; when
  // that fails the writer grows the buffer piece by piece.
  destination->reserve(destination->len + static_cast<int32_t>(size));
  encoder.write_message(length, data, destination);
  // kBufferMedia is the state encode_media requires before it will encode this buffer.
  state = kBufferMedia;
}

RTMPBase::RTMPBase() = default;
RTMPBase::~RTMPBase() = default;

int RTMPBase::encode_media(SharedBuffer& buffer, Brennick::tcp_send_data* destination) {
  if (buffer.state != kBufferMedia) {
    std::string text;
    LogInfo("%s build data bad package type", describe(text, false).c_str());
    return 0;
  }
  if (!destination) return 0;
  const int32_t before = destination->len;
  // Shared mode ignores this connection's stream_id, out_chunk_size and last-sent records; the
  // result is the growth of destination.
  if (encoding_mode == 1) {
    buffer.encode_chunks(destination);
    return destination->len - before;
  }
  RTMPEncoder encoder(buffer.type, stream_id, buffer.timestamp, buffer.type == 8 ? 6 : 7, out_chunk_size);
  // Sized for the largest header the chosen format can take.
  destination->reserve(destination->len +
                       static_cast<int32_t>(rtmp_encoded_size(buffer.length, out_chunk_size, encoder.chunk_stream_id, true)));
  // Must run before last is updated below. Otherwise delta would be 0, and an unchanged length and
  // type would always yield fmt 2 with a zero delta.
  int n = encoder.write_compressed(*this, buffer, destination);
  rtmp_last_sent& last = buffer.type == 8 ? last_audio : last_video;
  last.timestamp = buffer.timestamp;
  last.length = buffer.length;
  last.type = buffer.type;
  return n;
}

void RTMPBase::send_packet(uint8_t type, uint32_t message_stream_id, const std::string& payload, uint32_t timestamp,
                           uint32_t chunk_stream_id) {
  // The pool buffer goes back to command_pool on every exit path below.
  SharedBuffer* buffer = command_pool.get();
  if (!buffer) {
    LogError("rtmp base not enough memory for shared buffer");
    return;
  }
  Brennick::tcp_send_data* encoded = Brennick::new_tcp_send_data();
  if (!encoded) {
    LogError("rtmp base no enough memory for tcp send data");
    command_pool.put(buffer);
    return;
  }
  // The buffer holds this reference, and release_encoded drops it on each exit path.
  encoded->add_ref();
  buffer->encoded = encoded;
  buffer->state = kBufferControl;
  buffer->type = type;
  buffer->timestamp = timestamp;
  const uint32_t length = static_cast<uint32_t>(payload.size());
  {
    JMutex* lock = send_lock();
    if (lock) lock->Lock();
    // Read once under the lock, so the size reserved and the chunking written use the same chunk
    // size.
    const uint32_t chunk_size = out_chunk_size;
    const uint32_t size = rtmp_encoded_size(length, chunk_size, chunk_stream_id, timestamp >= kMaxTimestampField);
    // On failure nothing has been written or queued; both the send data and the pool buffer are
    // given back.
    if (encoded->reserve(static_cast<int32_t>(size)) != 0) {
      if (lock) lock->Unlock();
      LogError("rtmp base no enough memory for tcp out data");
      buffer->release_encoded();
      command_pool.put(buffer);
      return;
    }
    RTMPEncoder encoder(type, message_stream_id, timestamp, chunk_stream_id, chunk_size);
    encoder.write_message(length, reinterpret_cast<const uint8_t*>(payload.data()), encoded);
    // Queued while the lock is still held, so no change of output chunk size can come between
    // encoding and queuing.
    send_message(buffer);
    if (lock) lock->Unlock();
  }
  buffer->release_encoded();
  command_pool.put(buffer);
}
