// Client RTMP connection of the load tool.
#include "bench/rtmp_load_client.h"

#include <arpa/inet.h>

#include <cstring>

#include "net/send_buffer.h"
#include "rtmp/amf.h"
#include "rtmp/chunk_encoder.h"
#include "rtmp/rtmp_handshake.h"

namespace {

constexpr uint32_t kControlChunkStream = 2;
constexpr uint32_t kCommandChunkStream = 3;
constexpr uint32_t kAudioChunkStream = 4;
constexpr uint32_t kDataChunkStream = 5;
constexpr uint32_t kVideoChunkStream = 6;
// Upper bound for a chunk size the server announces; handle_message rejects zero and anything
// above 16 MiB.
constexpr uint32_t kLargestChunkSize = 16u << 20;
// Commands and media of a load client never come near this; a larger
// message means a broken peer, and the decoder refuses it before buffering.
constexpr uint32_t kLargestMessage = 16u << 20;
// handle_command recognises the connect _result by this transaction id; the later commands use 2
// to 5.
constexpr double kConnectTransaction = 1;

// Reads a big-endian 32-bit value, the byte order of RTMP control payloads; callers check first
// that four bytes are present.
uint32_t load_be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Big-endian 4-byte encoding, e.g. 4096 gives bytes 00 00 10 00.
std::string be32_bytes(uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  return std::string(b, 4);
}

bool is_loopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

bool parse_load_url(const std::string& url, load_target& target, std::string& error) {
  static const std::string kScheme = "rtmp://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) {
    error = "url must start with rtmp://";
    return false;
  }
  const std::string rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    error = "url has no application";
    return false;
  }
  std::string authority = rest.substr(0, slash);
  std::string host = authority;
  std::string port_text;
  // Bracketed IPv6: the host is the text between the brackets, and a port may follow only after
  // ':'; e.g. [::1]:1940 gives ::1 and 1940.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) {
      error = "bad IPv6 host";
      return false;
    }
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        error = "bad authority " + authority;
        return false;
      }
      port_text = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host == "localhost") host = "127.0.0.1";
  if (!is_loopback(host)) {
    error = "only loopback hosts are allowed, not '" + host + "'";
    return false;
  }
  uint32_t port = 1935;
  if (!port_text.empty()) {
    // Allowing at most five digits keeps stoul from throwing or overflowing; the range check below
    // then rejects 0 and values such as 70000.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
      error = "bad port " + port_text;
      return false;
    }
    port = static_cast<uint32_t>(std::stoul(port_text));
    if (port == 0 || port > 65535) {
      error = "bad port " + port_text;
      return false;
    }
  }
  const std::string path = rest.substr(slash + 1);
  const size_t split = path.find('/');
  // APP and STREAM must both be non-empty. STREAM keeps any further slashes, e.g. live/a/b gives
  // app live and stream a/b.
  if (split == std::string::npos || split == 0 || split + 1 >= path.size()) {
    error = "url must be rtmp://HOST[:PORT]/APP/STREAM";
    return false;
  }
  target.host = host;
  target.port = static_cast<uint16_t>(port);
  target.app = path.substr(0, split);
  target.stream = path.substr(split + 1);
  // tcUrl keeps the authority as written, so localhost stays localhost here even though host was
  // rewritten.
  target.tc_url = kScheme + authority + "/" + target.app;
  return true;
}

// A single decoded message may be up to kLargestMessage bytes, and pending bytes may reach twice
// that. Taken media buffers go back to pool when it is set and are deleted otherwise.
rtmp_load_client::rtmp_load_client(load_role role, const load_target& target, SharedBufferCache* pool)
    : role_(role), target_(target) {
  media_pool = pool;
  max_message_size = kLargestMessage;
  max_pending_bytes = uint64_t(kLargestMessage) * 2;
}

// Must run before any receive, so that C0 and C1 are the first bytes sent; handle_handshake then
// parses the server's answer.
void rtmp_load_client::start() {
  uint8_t c0_c1[1 + kHandshakeBlockSize];
  c0_c1[0] = kHandshakeVersion;
  // Version field zero: the simple handshake, which every server accepts.
  handshake_fill_block(c0_c1 + 1);
  out.append(reinterpret_cast<const char*>(c0_c1), sizeof c0_c1);
}

bool rtmp_load_client::fail_with(const std::string& text) {
  state_ = load_state::failed;
  error_text = text;
  return false;
}

void rtmp_load_client::queue_message(uint8_t type, uint32_t stream_id, uint32_t chunk_stream, uint32_t timestamp,
                                     const uint8_t* body, uint32_t length) {
  // The size is computed up front so the encoder writes into one reservation. The last flag asks
  // for the extended timestamp field, which RTMP uses from 0xFFFFFF upward.
  const uint32_t size = rtmp_encoded_size(length, out_chunk_size, chunk_stream, timestamp >= 0xFFFFFF);
  Brennick::tcp_send_data scratch;
  scratch.reserve(static_cast<int32_t>(size));
  RTMPEncoder encoder(type, stream_id, timestamp, chunk_stream, out_chunk_size);
  encoder.write_message(length, body, &scratch);
  out.append(reinterpret_cast<const char*>(scratch.data), static_cast<size_t>(scratch.len));
}

void rtmp_load_client::queue_command(uint32_t stream_id, const std::string& payload) {
  queue_message(20, stream_id, kCommandChunkStream, 0, reinterpret_cast<const uint8_t*>(payload.data()),
                static_cast<uint32_t>(payload.size()));
}

void rtmp_load_client::queue_media(uint8_t type, uint32_t timestamp, const uint8_t* body, uint32_t length) {
  // Audio (8), video (9) and everything else each get their own chunk stream, all on the stream id
  // returned by createStream.
  const uint32_t chunk_stream = type == 8 ? kAudioChunkStream : (type == 9 ? kVideoChunkStream : kDataChunkStream);
  queue_message(type, message_stream_, chunk_stream, timestamp, body, length);
}

void rtmp_load_client::send_connect() {
  std::string p;
  amf_write_string(p, "connect");
  amf_write_number(p, kConnectTransaction);
  AMFObject properties;
  properties["app"] = AMFValue(target_.app);
  properties["type"] = AMFValue("nonprivate");
  properties["flashVer"] = AMFValue(role_ == load_role::publisher ? "FMLE/3.0 (compatible; velmora-load)" : "LNX 9,0,124,2");
  properties["tcUrl"] = AMFValue(target_.tc_url);
  if (role_ == load_role::player) {
    properties["fpad"] = AMFValue::boolean(false);
    properties["capabilities"] = AMFValue::number(15);
    properties["audioCodecs"] = AMFValue::number(4071);
    properties["videoCodecs"] = AMFValue::number(252);
    properties["videoFunction"] = AMFValue::number(1);
  }
  amf_write_object(p, properties);
  queue_command(0, p);
}

// Waits for S0, S1 and S2 together (1 + 2 blocks). With fewer bytes it consumes nothing and keeps
// the handshake state, so the caller must offer the same bytes again along with more.
bool rtmp_load_client::handle_handshake(const uint8_t* data, size_t size, size_t* consumed) {
  constexpr size_t kAnswer = 1 + 2 * kHandshakeBlockSize;
  *consumed = 0;
  if (size < kAnswer) return true;
  if (data[0] != kHandshakeVersion) return fail_with("server answered handshake version " + std::to_string(data[0]));
  // C2 echoes S1; the server's S2 (our C1 echoed, or its digest form) is not
  // checked: the benchmark trusts the server it measures.
  out.append(reinterpret_cast<const char*>(data + 1), kHandshakeBlockSize);
  *consumed = kAnswer;
  state_ = load_state::connecting;
  // Only the publisher raises its chunk size. It queues Set Chunk Size before switching
  // out_chunk_size, so that message itself is still encoded with the old size.
  if (role_ == load_role::publisher) {
    const std::string size_payload = be32_bytes(kOutChunkSize);
    queue_message(1, 0, kControlChunkStream, 0, reinterpret_cast<const uint8_t*>(size_payload.data()), 4);
    out_chunk_size = kOutChunkSize;
  }
  send_connect();
  return true;
}

// Returns false once failed. consumed covers the handshake bytes plus what the decoder used, so
// the caller drops exactly that prefix and keeps the remainder.
bool rtmp_load_client::receive(const uint8_t* data, size_t size, size_t* consumed, int64_t received_at) {
  *consumed = 0;
  if (state_ == load_state::failed) return false;
  size_t pos = 0;
  if (state_ == load_state::handshake) {
    if (!handle_handshake(data, size, &pos)) return false;
    if (state_ == load_state::handshake) return true;
  }
  // Stored before decoding, so on_media sees the arrival time of the read that completed the
  // message.
  received_at_ = received_at;
  size_t used = 0;
  const int rc = decode(data + pos, size - pos, &used);
  *consumed = pos + used;
  if (rc < 0) {
    state_ = load_state::failed;
    // Keeps any more specific text that fail_with has already set.
    if (error_text.empty()) error_text = "chunk stream error";
    return false;
  }
  return state_ != load_state::failed;
}

// Each time at least window_ bytes have arrived since the last acknowledgement, queues one
// carrying the running total. With a window of 2500000 and a total rising from 0 to 2600000, a
// single ack of 2600000 is queued. Nothing is sent while window_ is 0.
void rtmp_load_client::count_received(size_t n) {
  received_total_ += n;
  if (window_ == 0 || received_total_ - acknowledged_ < window_) return;
  acknowledged_ = received_total_;
  const std::string payload = be32_bytes(static_cast<uint32_t>(received_total_));
  queue_message(3, 0, kControlChunkStream, 0, reinterpret_cast<const uint8_t*>(payload.data()), 4);
}

bool rtmp_load_client::handle_user_control(const SharedBuffer& message) {
  if (message.length < 2) return true;
  // The event type is the first two big-endian bytes. Only ping requests are answered; other
  // events and short messages are ignored.
  const uint16_t event = uint16_t(message.data[0]) << 8 | message.data[1];
  if (event == 6 && message.length >= 6) {  // ping request: echo its time
    uint8_t reply[6] = {0, 7};
    std::memcpy(reply + 2, message.data + 2, 4);
    queue_message(4, 0, kControlChunkStream, 0, reply, sizeof reply);
  }
  return true;
}

bool rtmp_load_client::handle_command(const SharedBuffer& message) {
  std::string body(reinterpret_cast<const char*>(message.data), message.length);
  if (message.type == 17 && !body.empty()) body.erase(0, 1);  // AMF3 command: AMF0 after one marker byte
  AMFReader reader(std::move(body), "load client");
  const AMFValue name = amf_read(reader);
  if (name.kind() != AMF_STRING) return true;  // not a command this client needs
  const std::string command = name.as_string();
  // A missing or non-numeric transaction counts as 0, which matches no transaction this client
  // waits for.
  const AMFValue transaction = reader.at_end() ? AMFValue::number(0) : amf_read(reader);
  const double txn = transaction.kind() == AMF_NUMBER ? transaction.as_number() : 0;

  if (command == "_result") {
    // Answer to connect. Publishers send releaseStream (2) and FCPublish (3) first, so their
    // createStream uses 4; players use 2.
    if (state_ == load_state::connecting && txn == kConnectTransaction) {
      connected_ = true;
      state_ = load_state::creating;
      std::string p;
      if (role_ == load_role::publisher) {
        // What encoders send before publishing; servers that need the
        // announcement get it, the others answer and ignore it.
        amf_write_string(p, "releaseStream");
        amf_write_number(p, 2);
        amf_write_null(p);
        amf_write_string(p, target_.stream);
        queue_command(0, p);
        p.clear();
        amf_write_string(p, "FCPublish");
        amf_write_number(p, 3);
        amf_write_null(p);
        amf_write_string(p, target_.stream);
        queue_command(0, p);
        p.clear();
        create_transaction_ = 4;
      } else {
        create_transaction_ = 2;
      }
      amf_write_string(p, "createStream");
      amf_write_number(p, create_transaction_);
      amf_write_null(p);
      queue_command(0, p);
      return true;
    }
    // Answer to createStream: the value after the command object is the new stream id. Ids outside
    // 0..1e6 are refused before the cast to uint32_t.
    if (state_ == load_state::creating && txn == create_transaction_) {
      if (!reader.at_end()) amf_read(reader);  // command object, null
      const AMFValue id = reader.at_end() ? AMFValue::error() : amf_read(reader);
      if (id.kind() != AMF_NUMBER || id.as_number() < 0 || id.as_number() > 1e6)
        return fail_with("createStream answered without a stream id");
      message_stream_ = static_cast<uint32_t>(id.as_number());
      state_ = load_state::starting;
      std::string p;
      if (role_ == load_role::publisher) {
        amf_write_string(p, "publish");
        amf_write_number(p, 5);
        amf_write_null(p);
        amf_write_string(p, target_.stream);
        amf_write_string(p, "live");
        queue_command(message_stream_, p);
      } else {
        amf_write_string(p, "play");
        amf_write_number(p, 0);
        amf_write_null(p);
        amf_write_string(p, target_.stream);
        amf_write_number(p, -1000);  // live only
        queue_command(message_stream_, p);
        // Set Buffer Length, as players send it right after play.
        uint8_t control[10] = {0, 3};
        // The payload is event 3, then the stream id, then the buffer length in milliseconds, each
        // big-endian; stream 1 gives 00 03 00 00 00 01 00 00 0B B8.
        for (int i = 0; i < 4; ++i) control[2 + i] = uint8_t(message_stream_ >> (24 - 8 * i));
        const uint32_t buffer_ms = 3000;
        for (int i = 0; i < 4; ++i) control[6 + i] = uint8_t(buffer_ms >> (24 - 8 * i));
        queue_message(4, 0, kControlChunkStream, 0, control, sizeof control);
      }
    }
    return true;
  }
  if (command == "_error") {
    std::string text = "server refused the command";
    // Skips the command object; the code and description of the info object are appended to the
    // text when present.
    if (!reader.at_end()) amf_read(reader);
    if (!reader.at_end()) {
      const AMFValue info = amf_read(reader);
      if (const AMFObject* object = info.object_ptr()) text += ": " + amf_get(*object, "code").as_string() + " " +
                                                               amf_get(*object, "description").as_string();
    }
    return fail_with(text);
  }
  if (command == "onStatus") {
    if (!reader.at_end()) amf_read(reader);  // null
    if (reader.at_end()) return true;
    const AMFValue info = amf_read(reader);
    const AMFObject* object = info.object_ptr();
    if (!object) return true;
    const std::string code = amf_get(*object, "code").as_string();
    const std::string level = amf_get(*object, "level").as_string();
    if (level == "error") return fail_with("onStatus " + code);
    // Start codes move the state to live. The three listed refusals fail even when their level is
    // not error; other codes leave the state unchanged.
    if (code == "NetStream.Publish.Start" || code == "NetStream.Play.Start") state_ = load_state::live;
    if (code == "NetStream.Publish.BadName" || code == "NetStream.Play.StreamNotFound" ||
        code == "NetStream.Play.Failed")
      return fail_with("onStatus " + code);
  }
  return true;
}

bool rtmp_load_client::handle_message() {
  // Does nothing when the decoder holds no complete message.
  const rtmp_chunk_stream* record = current();
  const SharedBuffer* message = record ? record->buffer : nullptr;
  if (!message) return true;
  switch (message->type) {
    case 1: {
      if (message->length < 4) return fail_with("short Set Chunk Size");
      // The high bit is masked off; e.g. bytes 80 00 10 00 give 4096.
      const uint32_t size = load_be32(message->data) & 0x7FFFFFFF;
      if (size == 0 || size > kLargestChunkSize) return fail_with("bad chunk size " + std::to_string(size));
      in_chunk_size = size;
      return true;
    }
    case 4:
      return handle_user_control(*message);
    case 5:
      // Sets the threshold that count_received compares against.
      if (message->length >= 4) window_ = load_be32(message->data);
      return true;
    case 8:
    case 9: {
      // For a player, the first audio or video message also counts as live, even before onStatus
      // arrives.
      if (role_ == load_role::player && state_ != load_state::failed) state_ = load_state::live;
      // take_message hands the buffer over, so after on_media it must be pooled or deleted here.
      SharedBuffer* taken = take_message();
      on_media(*taken, received_at_);
      if (media_pool)
        media_pool->put(taken);
      else
        delete taken;
      return true;
    }
    case 22:
      // Type 22 is passed while the decoder still holds it, and it is neither taken nor freed
      // here.
      on_media(*message, received_at_);
      return true;
    case 17:
    case 20:
      return handle_command(*message);
    default:
      return true;
  }
}
