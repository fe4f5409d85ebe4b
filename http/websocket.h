// WebSocket (RFC 6455) base framing: the frame value, the frame writers the
// server sends with, the opening-handshake accept value, the resumable frame
// parser of an upgraded connection and the per-connection handler that turns
// its messages into callbacks.
//
// The server never masks what it sends and accepts masked or unmasked frames.
// The parser owns no socket and no thread; it is fed bytes in pieces of any
// size and enforces its own limits, so a peer-given length never reaches an
// allocation or a copy unchecked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

class ring_buffer;
class HTTPHandler;
namespace Brennick {
class tcp_send_data;
}

enum ws_opcode : uint8_t {
  ws_continuation = 0,
  ws_text = 1,
  ws_binary = 2,
  ws_close = 8,
  ws_ping = 9,
  ws_pong = 10,
};

// One frame, or one message reassembled from its fragments.
struct ws_package {
  bool fin = true;
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
  uint8_t opcode = ws_text;
  bool mask = false;         // as received; frames we build never set it
  uint8_t length_code = 0;   // 7-bit length field as received (len, 126 or 127)
  std::string payload;       // already unmasked

  bool is_control() const { return (opcode & 0x08) != 0; }
};

// Frame bytes of a package: fin/rsv/opcode, the shortest length form, the
// payload. Always unmasked: the mask bit of a received package is not
// copied, since no key would follow it.
std::string ws_serialize(const ws_package& package);
// Unmasked final frames.
std::string ws_text_frame(const std::string& text);
std::string ws_binary_frame(const std::string& data);
// Binary frame of the 13-byte FLV file header (with its first previous-tag
// size). Empty when fewer than 13 bytes are given.
std::string ws_flv_header_frame(const void* data, size_t size);
// Append one binary frame to a send buffer: 0, or -1 when the buffer is null,
// data is null with a non-zero size, the frame would not fit a buffer, or
// memory is short (the buffer is then unchanged).
int ws_append_binary_frame(const void* data, size_t size, Brennick::tcp_send_data* buffer);
// Same for the 13-byte FLV header frame; -1 also when size < 13.
int ws_append_flv_header(const void* data, size_t size, Brennick::tcp_send_data* buffer);

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string ws_accept_key(const std::string& client_key);

// Incremental frame parser of one connection.
//
// Results of feed(): 0 the input ended on a frame boundary; 2023 a frame is
// partly read and more bytes are needed; 110 malformed input or a limit
// exceeded (the owner closes the connection). After 110 the parser stays
// failed. Frames completed before an error stay queued.
class WebSocketParse {
 public:
  WebSocketParse() = default;
  WebSocketParse(const WebSocketParse&) = delete;
  WebSocketParse& operator=(const WebSocketParse&) = delete;
  virtual ~WebSocketParse() = default;

  // Consumes bytes (a partial frame is kept inside the parser, so every byte
  // up to an error is consumed); consumed tells how many.
  int feed(const void* data, size_t length, size_t& consumed);
  // Consumes what the ring holds: 0 or 2023 with the ring emptied, or 110.
  int feed(ring_buffer& input);

  // Next complete message: 0 and out filled, or -1 when there is none yet.
  // Control frames and whole messages are taken out from between the
  // fragments of a message, so a ping is answered before it completes.
  int pop(ws_package& out);

  bool failed() const { return failed_; }
  size_t queued_frames() const { return frames_.size(); }

  // Largest payload of one frame. Its bytes are gathered as they arrive, so
  // a header alone never allocates this much.
  uint32_t max_frame_payload = 16u << 20;
  // Largest sum of payloads held in the queue (a fragmented message grows
  // here until its final fragment comes).
  uint64_t max_queued_bytes = 16u << 20;
  // Most frames held in the queue (empty fragments cost memory too).
  uint32_t max_queued_frames = 4096;

 private:
  int fail();
  void reset_frame();
  // Header byte count for the current frame once its first two are known.
  size_t header_size() const;
  int complete_frame();

  bool length_known = false;
  bool mask_read = false;
  uint8_t header[14] = {};   // raw header of the current frame
  uint32_t payload_length = 0;
  uint8_t mask_key[4] = {};
  uint64_t header_bytes = 0;  // 0: the next byte starts a frame
  bool in_payload_ = false;
  ws_package current_;
  // A fragmented data message has started and not yet ended.
  bool fragmenting_ = false;
  bool failed_ = false;
  uint64_t queued_bytes_ = 0;
  std::deque<ws_package> frames_;
};

class WebSocketHandler;
using ws_message_callback = std::function<void(WebSocketHandler&, const ws_package&)>;
using ws_close_callback = std::function<void(WebSocketHandler&)>;

// One upgraded connection. Its receive side (on_read) runs on the
// connection's completion worker only; send_* may be called from any thread,
// the send callback serialising whole frames on the owner's send queue.
class WebSocketHandler {
 public:
  // A message, and each frame of it, may be as large as a request body
  // ("httpmaxbody").
  WebSocketHandler();
  WebSocketHandler(const WebSocketHandler&) = delete;
  WebSocketHandler& operator=(const WebSocketHandler&) = delete;
  // Calls the close callback first when a user was logged in.
  virtual ~WebSocketHandler();

  // 0, 108 when the peer sent a close frame, 110 on malformed input; both
  // non-zero results make the connection layer close the connection.
  int on_read(ring_buffer& input);
  // 0, or 2024 when no send callback is installed.
  int send_package(const ws_package& package);
  int send_text(const std::string& text);
  void set_name(const std::string& text) { name = text; }
  void set_face(const std::string& text) { face = text; }

  // Process-wide, installed by the conferencing service at its start (before
  // any connection reads); either may be empty.
  static void set_message_callback(ws_message_callback callback);
  static void set_close_callback(ws_close_callback callback);

  uint32_t user_id = 0;
  int16_t sex = 0;
  std::string account;
  std::string role;
  std::string name;
  std::string face;
  WebSocketParse parser;
  HTTPHandler* owner = nullptr;
  std::function<void(const std::string& frame)> send_callback;
  std::function<void()> extra_callback;
};
