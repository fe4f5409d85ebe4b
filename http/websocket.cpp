// WebSocket framing: writers, accept value, frame parser and the connection
// handler of an upgraded HTTP connection.
#include "http/websocket.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

#include "foundation/config.h"
#include "foundation/digest.h"
#include "foundation/log.h"
#include "foundation/ring_buffer.h"
#include "net/send_buffer.h"

namespace {

constexpr int kNeedMore = 2023;
constexpr int kMalformed = 110;
constexpr int kPeerClosed = 108;
constexpr int kNoSender = 2024;
constexpr size_t kFlvHeaderSize = 13;
// RFC 6455 5.5: control frames carry at most 125 bytes and are never split.
constexpr uint32_t kMaxControlPayload = 125;

// Writes the frame header for a payload of size bytes into out (room for 10
// bytes) and returns its length.
size_t write_header(uint8_t byte0, bool mask, uint64_t size, uint8_t* out) {
  const uint8_t mask_bit = mask ? 0x80 : 0x00;
  out[0] = byte0;
  if (size <= 125) {
    out[1] = static_cast<uint8_t>(mask_bit | size);
    return 2;
  }
  if (size <= 0xFFFF) {
    out[1] = static_cast<uint8_t>(mask_bit | 126);
    out[2] = static_cast<uint8_t>(size >> 8);
    out[3] = static_cast<uint8_t>(size);
    return 4;
  }
  out[1] = static_cast<uint8_t>(mask_bit | 127);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(size >> (56 - 8 * i));
  return 10;
}

uint8_t first_byte(const ws_package& p) {
  return static_cast<uint8_t>((p.fin ? 0x80 : 0) | (p.rsv1 ? 0x40 : 0) | (p.rsv2 ? 0x20 : 0) |
                              (p.rsv3 ? 0x10 : 0) | (p.opcode & 0x0F));
}

std::string unmasked_frame(uint8_t opcode, const void* data, size_t size) {
  uint8_t head[10];
  const size_t n = write_header(static_cast<uint8_t>(0x80 | opcode), false, size, head);
  std::string frame;
  frame.reserve(n + size);
  frame.append(reinterpret_cast<const char*>(head), n);
  if (size != 0) frame.append(static_cast<const char*>(data), size);
  return frame;
}

std::mutex& callback_lock() {
  static std::mutex lock;
  return lock;
}
ws_message_callback& message_callback() {
  static ws_message_callback callback;
  return callback;
}
ws_close_callback& close_callback() {
  static ws_close_callback callback;
  return callback;
}

}  // namespace

// ------------------------------------------------------------------ writers

std::string ws_serialize(const ws_package& package) {
  uint8_t head[10];
  // The mask bit is never written: with no key after it the frame would be
  // misread by the peer, and the server does not mask.
  const size_t n = write_header(first_byte(package), false, package.payload.size(), head);
  std::string frame;
  frame.reserve(n + package.payload.size());
  frame.append(reinterpret_cast<const char*>(head), n);
  frame += package.payload;
  return frame;
}

std::string ws_text_frame(const std::string& text) {
  return unmasked_frame(ws_text, text.data(), text.size());
}

std::string ws_binary_frame(const std::string& data) {
  return unmasked_frame(ws_binary, data.data(), data.size());
}

std::string ws_flv_header_frame(const void* data, size_t size) {
  if (data == nullptr || size < kFlvHeaderSize) return std::string();
  return unmasked_frame(ws_binary, data, kFlvHeaderSize);
}

int ws_append_binary_frame(const void* data, size_t size, Brennick::tcp_send_data* buffer) {
  if (buffer == nullptr || (data == nullptr && size != 0)) return -1;
  uint8_t head[10];
  const size_t n = write_header(0x80 | ws_binary, false, size, head);
  // Reserve the whole frame first so that it goes in whole or not at all.
  if (buffer->len < 0 || size > static_cast<size_t>(INT32_MAX) - n ||
      static_cast<size_t>(buffer->len) > static_cast<size_t>(INT32_MAX) - n - size)
    return -1;
  if (buffer->reserve(static_cast<int32_t>(buffer->len + n + size)) != 0) return -1;
  buffer->append(head, static_cast<int32_t>(n));
  if (size != 0) buffer->append(data, static_cast<int32_t>(size));
  return 0;
}

int ws_append_flv_header(const void* data, size_t size, Brennick::tcp_send_data* buffer) {
  if (data == nullptr || size < kFlvHeaderSize) return -1;
  return ws_append_binary_frame(data, kFlvHeaderSize, buffer);
}

std::string ws_accept_key(const std::string& client_key) {
  // RFC 6455 4.2.2: the key text as sent, followed by the protocol's GUID.
  return base64Encode(sha1(client_key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

// ------------------------------------------------------------------ parser

int WebSocketParse::fail() {
  failed_ = true;
  return kMalformed;
}

void WebSocketParse::reset_frame() {
  length_known = false;
  mask_read = false;
  header_bytes = 0;
  payload_length = 0;
  in_payload_ = false;
}

size_t WebSocketParse::header_size() const {
  const uint8_t code = header[1] & 0x7F;
  size_t n = 2;
  if (code == 126) n += 2;
  if (code == 127) n += 8;
  if (header[1] & 0x80) n += 4;
  return n;
}

int WebSocketParse::complete_frame() {
  queued_bytes_ += current_.payload.size();
  frames_.push_back(std::move(current_));
  current_ = ws_package();
  reset_frame();
  return 0;
}

int WebSocketParse::feed(const void* data, size_t length, size_t& consumed) {
  consumed = 0;
  if (failed_) return kMalformed;
  const auto* in = static_cast<const uint8_t*>(data);
  if (in == nullptr) length = 0;
  size_t pos = 0;
  while (pos < length) {
    if (!in_payload_) {
      const size_t before = static_cast<size_t>(header_bytes);
      const size_t want = before < 2 ? 2 : header_size();
      const size_t take = std::min(want - before, length - pos);
      std::copy(in + pos, in + pos + take, header + before);
      header_bytes += take;
      pos += take;
      consumed = pos;
      if (header_bytes < 2) break;
      if (before < 2) {
        // The first two bytes are complete: what they allow is known now.
        const uint8_t opcode = header[0] & 0x0F;
        const bool fin = (header[0] & 0x80) != 0;
        const uint8_t code = header[1] & 0x7F;
        if ((opcode & 0x08) != 0 && (!fin || code > kMaxControlPayload)) return fail();
      }
      if (header_bytes < header_size()) continue;

      const uint8_t code = header[1] & 0x7F;
      uint64_t size = code;
      if (code == 126) {
        size = (static_cast<uint64_t>(header[2]) << 8) | header[3];
      } else if (code == 127) {
        size = 0;
        for (int i = 0; i < 8; ++i) size = (size << 8) | header[2 + i];
      }
      // Lengths are checked in full: taking only the low word of a 64-bit
      // length would read the rest of the payload as frame headers.
      if (size > max_frame_payload || size > static_cast<uint64_t>(INT32_MAX)) return fail();
      payload_length = static_cast<uint32_t>(size);
      length_known = true;
      const bool masked = (header[1] & 0x80) != 0;
      if (masked) std::copy(header + header_size() - 4, header + header_size(), mask_key);
      mask_read = true;

      const uint8_t opcode = header[0] & 0x0F;
      const bool fin = (header[0] & 0x80) != 0;
      if (frames_.size() >= max_queued_frames || queued_bytes_ + size > max_queued_bytes) return fail();
      if ((opcode & 0x08) == 0) {
        // A second fragmented message may not start inside the first: its
        // fragments would be joined into one corrupted message.
        if (fragmenting_ && opcode != ws_continuation && !fin) return fail();
        if (!fin) fragmenting_ = true;
        else if (opcode == ws_continuation) fragmenting_ = false;
      }
      current_ = ws_package();
      current_.fin = fin;
      current_.rsv1 = (header[0] & 0x40) != 0;
      current_.rsv2 = (header[0] & 0x20) != 0;
      current_.rsv3 = (header[0] & 0x10) != 0;
      current_.opcode = opcode;
      current_.mask = masked;
      current_.length_code = code;
      in_payload_ = true;
      if (payload_length == 0) complete_frame();
      continue;
    }

    // Payload bytes are gathered as they come: the string grows with what
    // the peer actually sent, never to a size it merely announced.
    const size_t have = current_.payload.size();
    const size_t take = std::min(static_cast<size_t>(payload_length) - have, length - pos);
    current_.payload.append(reinterpret_cast<const char*>(in + pos), take);
    if (header[1] & 0x80) {
      char* p = current_.payload.data();
      for (size_t i = have; i < have + take; ++i) p[i] = static_cast<char>(p[i] ^ mask_key[i & 3]);
    }
    pos += take;
    consumed = pos;
    if (current_.payload.size() == payload_length) complete_frame();
  }
  return (header_bytes == 0 && !in_payload_) ? 0 : kNeedMore;
}

int WebSocketParse::feed(ring_buffer& input) {
  const ring_buffer::regions r = input.peek_regions();
  size_t used = 0;
  int result = 0;
  const uint8_t* pieces[2] = {r.first, r.second};
  const int32_t lengths[2] = {r.first_len, r.second_len};
  for (int i = 0; i < 2; ++i) {
    if (pieces[i] == nullptr || lengths[i] <= 0) break;
    size_t consumed = 0;
    result = feed(pieces[i], static_cast<size_t>(lengths[i]), consumed);
    used += consumed;
    if (result == kMalformed) break;
  }
  if (used != 0) input.consume(static_cast<int32_t>(used));
  return result;
}

int WebSocketParse::pop(ws_package& out) {
  if (frames_.empty()) return -1;
  auto take_at = [&](size_t i) {
    queued_bytes_ -= frames_[i].payload.size();
    out = std::move(frames_[i]);
    frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(i));
    return 0;
  };
  if (frames_.front().fin && frames_.front().opcode != ws_continuation) return take_at(0);

  // The front is a fragment: a control frame or whole message that came
  // between fragments goes first; otherwise wait for the final fragment.
  size_t end = frames_.size();
  for (size_t i = 0; i < frames_.size(); ++i) {
    const ws_package& f = frames_[i];
    if (!f.fin) continue;
    if (f.opcode != ws_continuation) return take_at(i);
    end = i;
    break;
  }
  if (end == frames_.size()) return -1;

  size_t total = 0;
  for (size_t i = 0; i <= end; ++i) total += frames_[i].payload.size();
  ws_package message = std::move(frames_.front());
  message.fin = true;
  message.payload.reserve(total);
  for (size_t i = 1; i <= end; ++i) message.payload += frames_[i].payload;
  frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(end + 1));
  queued_bytes_ -= total;
  out = std::move(message);
  return 0;
}

// ------------------------------------------------------------------ handler

WebSocketHandler::WebSocketHandler() {
  const uint32_t limit = g_http_config.httpmaxbody != 0 ? g_http_config.httpmaxbody : (16u << 20);
  parser.max_frame_payload = limit;
  parser.max_queued_bytes = limit;
}

WebSocketHandler::~WebSocketHandler() {
  if (user_id != 0) {
    ws_close_callback callback;
    {
      std::lock_guard<std::mutex> guard(callback_lock());
      callback = close_callback();
    }
    if (callback) callback(*this);
  }
}

void WebSocketHandler::set_message_callback(ws_message_callback callback) {
  std::lock_guard<std::mutex> guard(callback_lock());
  message_callback() = std::move(callback);
}

void WebSocketHandler::set_close_callback(ws_close_callback callback) {
  std::lock_guard<std::mutex> guard(callback_lock());
  close_callback() = std::move(callback);
}

int WebSocketHandler::on_read(ring_buffer& input) {
  const int fed = parser.feed(input);
  ws_package message;
  while (parser.pop(message) == 0) {
    switch (message.opcode) {
      case ws_text:
      case ws_binary: {
        ws_message_callback callback;
        {
          std::lock_guard<std::mutex> guard(callback_lock());
          callback = message_callback();
        }
        if (callback) callback(*this, message);
        break;
      }
      case ws_close: {
        // RFC 6455 5.5.1: answer with a close frame echoing the status code,
        // then the connection layer closes once it has left.
        ws_package reply;
        reply.opcode = ws_close;
        if (message.payload.size() >= 2) reply.payload = message.payload.substr(0, 2);
        send_package(reply);
        return kPeerClosed;
      }
      case ws_ping: {
        // The pong carries the ping's payload (RFC 6455 5.5.3); clients
        // match the two and drop a connection whose pongs do not.
        ws_package pong;
        pong.opcode = ws_pong;
        pong.payload = std::move(message.payload);
        send_package(pong);
        break;
      }
      default:
        break;
    }
  }
  if (fed == kMalformed) {
    LogError("websocket(obj: %p) malformed frame or frame over its limit, closing", static_cast<void*>(this));
    return kMalformed;
  }
  return 0;
}

int WebSocketHandler::send_package(const ws_package& package) {
  if (!send_callback) return kNoSender;
  send_callback(ws_serialize(package));
  return 0;
}

int WebSocketHandler::send_text(const std::string& text) {
  if (!send_callback) return kNoSender;
  send_callback(ws_text_frame(text));
  return 0;
}
