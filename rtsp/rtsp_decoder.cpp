// RTSP stream decoder and the interleaved frame writer.
#include "rtsp/rtsp_decoder.h"

#include <cstring>
#include <new>

#include "foundation/log.h"
#include "foundation/ring_buffer.h"
#include "net/send_buffer.h"
#include "net/tcp_handler.h"
#include "rtp/rtp_queue.h"

// ---------------------------------------------------------------- RTSPTcpData

RTSPTcpData::~RTSPTcpData() { delete packet; }

// Reads the 4-byte prefix in place and returns 2023 with *offset untouched unless the prefix and
// the whole declared payload are present, so the caller can retry once more bytes arrive.
int RTSPTcpData::fill(const std::string& bytes, size_t* offset, const rtsp_packet_source& source) {
  const size_t start = *offset;
  if (bytes.size() < start + 4) return 2023;
  const auto* prefix = reinterpret_cast<const uint8_t*>(bytes.data() + start);
  // The length is big-endian in bytes 2 and 3: a prefix 24 01 01 F4 declares 500 bytes, so 504
  // bytes from start are needed.
  const uint16_t declared = static_cast<uint16_t>(prefix[2] << 8 | prefix[3]);
  if (bytes.size() - start - 4 < declared) return 2023;
  marker = prefix[0];
  channel = prefix[1];
  length = declared;
  *offset = start + 4;
  consumed = 4;
  if (length > RTSPDecoder::max_frame_payload) return 2003;
  // With a source the buffer comes from it; without one a new event is made and marked with
  // rtp_no_pool below.
  Brennick::udp_event* event = source ? source() : Brennick::new_udp_event();
  if (event == nullptr) {
    // The payload must not be read as a message: skip it with the prefix.
    *offset += length;
    consumed += length;
    return 1005;
  }
  if (!source) event->worker = Brennick::rtp_no_pool;
  event->length = 0;
  if (length > 0) std::memcpy(event->data, bytes.data() + *offset, length);
  event->length = length;
  *offset += length;
  consumed += length;
  // Filling the same object again frees the packet it held and keeps the new one.
  delete packet;
  packet = event;
  return 0;
}

// Builds the wire form once from channel and the packet's own length, and returns the cached
// frame_text on later calls.
const std::string& RTSPTcpData::frame_bytes() {
  if (packet == nullptr) {
    frame_text.clear();
    return frame_text;
  }
  if (frame_text.empty()) {
    const uint16_t n = packet->length;
    frame_text.reserve(4u + n);
    frame_text.push_back(static_cast<char>(0x24));
    frame_text.push_back(static_cast<char>(channel));
    frame_text.push_back(static_cast<char>(n >> 8));
    frame_text.push_back(static_cast<char>(n & 0xFF));
    frame_text.append(reinterpret_cast<const char*>(packet->data), n);
  }
  return frame_text;
}

// ---------------------------------------------------------------- RTSPDecoder

RTSPDecoder::RTSPDecoder() { frame_lock.Init(); }

// Frames are freed through drop_frames, which takes frame_lock; the message queue needs no lock.
RTSPDecoder::~RTSPDecoder() {
  drop_frames();
  for (RTSPPackage* message : messages_) delete message;
  messages_.clear();
}

// A wrapped ring buffer yields two regions, appended in order. Every readable byte leaves input
// before parsing, so a partial message or frame waits in accumulator_ for the next call.
int RTSPDecoder::decode(ring_buffer& input) {
  const ring_buffer::regions parts = input.peek_regions();
  compact();
  accumulator_.append(reinterpret_cast<const char*>(parts.first), static_cast<size_t>(parts.first_len));
  if (parts.second_len > 0) {
    accumulator_.append(reinterpret_cast<const char*>(parts.second), static_cast<size_t>(parts.second_len));
  }
  input.consume(parts.first_len + parts.second_len);
  return run();
}

int RTSPDecoder::decode_bytes(const void* bytes, size_t length) {
  compact();
  accumulator_.append(static_cast<const char*>(bytes), length);
  return run();
}

// Drops the parsed prefix so accumulator_ holds only unparsed bytes; runs before each append and
// once all bytes are parsed.
void RTSPDecoder::compact() {
  if (offset_ == 0) return;
  accumulator_.erase(0, offset_);
  offset_ = 0;
}

// Parses from offset_ until the buffer is empty or the next item is incomplete; whether the next
// byte is '$' switches between text and frame mode.
int RTSPDecoder::run() {
  while (true) {
    const size_t left = accumulator_.size() - offset_;
    if (left == 0) {
      compact();
      return 0;
    }
    if (!frame_mode) {
      // A text message never starts with "$". Testing it first keeps the
      // head search out of a frame's binary payload, where CR LF CR LF may
      // occur by chance.
      if (accumulator_[offset_] == '$') {
        frame_mode = true;
        continue;
      }
      const size_t head_end = accumulator_.find("\r\n\r\n", offset_);
      if (head_end == std::string::npos) {
        if (left > max_header) {
          LogInfo("rtsp-parse header length too long!!!");
          return 110;
        }
        return 2023;
      }
      // The head runs from offset_ through the blank line: with offset_ 10 and CR LF CR LF found
      // at 50, it is 44 bytes.
      const size_t head_length = head_end + 4 - offset_;
      RTSPPackage* message = new (std::nothrow) RTSPPackage();
      if (message == nullptr) {
        LogInfo("rtsp-parse put data(%p) not enought memory", static_cast<void*>(this));
        return 1005;
      }
      if (!message->parse_head(accumulator_.substr(offset_, head_length))) {
        delete message;
        return 110;
      }
      const int64_t body = message->content_length();
      // A negative length is refused as well, and max_body caps how much is ever waited for.
      if (body < 0 || body > max_body) {
        LogInfo("rtsp-parse content length(%lld) refused", static_cast<long long>(body));
        delete message;
        return 110;
      }
      if (body > 0) {
        // offset_ stays put, so the head is parsed again from the same place once the rest of the
        // body arrives.
        if (left < head_length + static_cast<size_t>(body)) {
          delete message;
          return 2023;
        }
        message->set_body(accumulator_.substr(offset_ + head_length, static_cast<size_t>(body)));
      }
      offset_ += head_length + static_cast<size_t>(body);
      messages_.push_back(message);
      continue;
    }
    if (accumulator_[offset_] != '$') {
      frame_mode = false;
      continue;
    }
    // Less than a prefix: wait, staying in frame mode.
    if (left < 4) return 2023;
    const auto* prefix = reinterpret_cast<const uint8_t*>(accumulator_.data() + offset_);
    const size_t declared = static_cast<size_t>(prefix[2] << 8 | prefix[3]);
    if (left < 4 + declared) {
      // Nothing bigger than a maximal frame is ever waited for.
      if (declared > max_frame_payload) {
        LogInfo("rtsp-parse(%p) rtp package length too big!!!", static_cast<void*>(this));
        return 2003;
      }
      return 2023;
    }
    RTSPTcpData* frame = new (std::nothrow) RTSPTcpData();
    if (frame == nullptr) return 1005;
    // fill moves offset_ past whatever it takes, prefix and payload alike.
    const int result = frame->fill(accumulator_, &offset_, packet_source);
    if (result == 0) {
      RTSPTcpData* dropped = nullptr;
      {
        CAutoLock guard(frame_lock);
        // The oldest frame is unlinked under the lock but deleted after release, keeping the
        // section short for the reading thread.
        if (frames_.size() >= max_queued_frames) {
          dropped = frames_.front();
          frames_.pop_front();
        }
        frames_.push_back(frame);
      }
      if (dropped != nullptr) {
        delete dropped;
        overflow_log_.log("rtsp-parse(%p) frame queue full, oldest frame dropped", static_cast<void*>(this));
      }
    } else if (result == 2003) {
      delete frame;
      LogInfo("rtsp-parse(%p) rtp package length too big!!!", static_cast<void*>(this));
      return 2003;
    } else {
      delete frame;
    }
  }
}

RTSPPackage* RTSPDecoder::pop_message() {
  if (messages_.empty()) return nullptr;
  RTSPPackage* message = messages_.front();
  messages_.pop_front();
  return message;
}

RTSPTcpData* RTSPDecoder::pop_frame() {
  CAutoLock guard(frame_lock);
  if (frames_.empty()) return nullptr;
  RTSPTcpData* frame = frames_.front();
  frames_.pop_front();
  return frame;
}

// Swaps the queue out under frame_lock and deletes the frames after releasing it.
void RTSPDecoder::drop_frames() {
  std::deque<RTSPTcpData*> dropped;
  {
    CAutoLock guard(frame_lock);
    dropped.swap(frames_);
  }
  for (RTSPTcpData* frame : dropped) delete frame;
}

size_t RTSPDecoder::frame_count() {
  CAutoLock guard(frame_lock);
  return frames_.size();
}

// ---------------------------------------------------------------- writer

int send_interleaved(CTcpHandler* connection, int channel, const Brennick::udp_event* packet) {
  if (channel == -1) return 110;
  if (connection == nullptr || packet == nullptr) return 110;
  Brennick::tcp_send_data* buffer = connection->get_send_data();
  if (buffer == nullptr) return 1005;
  // add_ref holds the buffer for this call; every later exit releases it.
  buffer->add_ref();
  const uint16_t n = packet->length;
  // The frame leaves whole or not at all: a buffer that cannot hold the
  // prefix and the payload is dropped with 1005.
  if (buffer->reserve(buffer->len + 4 + n) != 0) {
    buffer->release();
    return 1005;
  }
  // 0x24 is the '$' that opens every frame, followed by the channel and the big-endian payload
  // length.
  const uint8_t prefix[4] = {0x24, static_cast<uint8_t>(channel & 0xFF), static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(n & 0xFF)};
  buffer->append(prefix, 4);
  if (n > 0) buffer->append(packet->data, n);
  const int result = connection->send_data(buffer);
  buffer->release();
  return result;
}
