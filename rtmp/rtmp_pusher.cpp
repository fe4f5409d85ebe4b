// The RTMP publish client of stream forwarding.
#include "rtmp/rtmp_pusher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "foundation/string_util.h"
#include "net/send_buffer.h"

namespace {

// One handshake block (C1, S1, S2, C2 are each this size); read_handshake waits for S0 plus two
// blocks, 1 + 2 × 1536 = 3073 bytes.
constexpr size_t kBlock = 1536;
// Commands and metadata go on chunk stream 3; protocol control messages (chunk size, ping
// response, window size) go on 2, the id RTMP reserves for control.
constexpr uint32_t kCommandChunkStream = 3;
constexpr uint32_t kControlChunkStream = 2;
// wait_step sleeps this long between checks, so a flag set by the poll thread is seen at most
// about 20 ms later.
constexpr int kStepPollMs = 20;

// Big-endian read; e.g. bytes 00 00 10 00 give 4096. Callers check the length first.
uint32_t load_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// The reverse of load_be32 as a 4-byte payload; 4096 gives 00 00 10 00.
std::string be32_text(uint32_t v) {
  const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  return std::string(b, 4);
}

// Transaction ids and stream ids are accepted in either AMF number form.
bool is_number(const AMFValue& value) { return value.kind() == AMF_NUMBER || value.kind() == AMF_INTEGER; }

double number_of(const AMFValue& value) {
  return value.kind() == AMF_INTEGER ? static_cast<double>(value.as_integer()) : value.as_number();
}

// The scheme of a URL made to follow the connection's: a tcUrl that says
// rtmp:// over TLS (or rtmps:// in the clear) would send the target's
// answers and redirects to the wrong port.
std::string with_scheme(std::string url, bool tls) {
  return tls ? strReplaceAll(url, "rtmp://", "rtmps://") : strReplaceAll(url, "rtmps://", "rtmp://");
}

std::string without_default_port(const std::string& url) { return strReplaceAll(url, ":1935/", "/"); }

// The application name of an application URL: what follows the host.
std::string application_name(const std::string& app_url) {
  std::string scheme, host_port, rest;
  // A URL that does not split yields an empty name.
  if (!splitRtmpUrl(app_url, scheme, host_port, rest)) return std::string();
  return strBefore(rest, "/");
}

// Header positions of a chunk-encoded message: the basic header's length and
// the fmt of its first chunk.
bool first_chunk_header(const Brennick::tcp_send_data& data, size_t& basic, uint8_t& fmt, uint32_t& csid) {
  // A null or empty buffer gives false, and adapt_control then sends the buffer unchanged.
  if (!data.data || data.len < 1) return false;
  const uint8_t first = data.data[0];
  // The top two bits are the chunk header format; the low six select the basic header's length.
  fmt = first >> 6;
  const uint32_t low = first & 0x3F;
  // Low bits 0: two-byte form, id 64 plus the second byte (64..319).
  if (low == 0) {
    basic = 2;
    if (data.len < 2) return false;
    csid = 64 + data.data[1];
  } else if (low == 1) {
    basic = 3;
    if (data.len < 3) return false;
    csid = 64 + data.data[1] + (static_cast<uint32_t>(data.data[2]) << 8);
  } else {
    // Otherwise the id is the low bits themselves, in a one-byte header.
    basic = 1;
    csid = low;
  }
  return true;
}

}  // namespace

RTMPPusher::RTMPPusher(RTMPAppBase* application, bool tls)
    : Brennick::CClientSock(tls), application_(application), input_(std::make_unique<ring_buffer>()) {
  // The target assigns the message stream; connect goes out on stream 0.
  RTMPBase::stream_id = 0;
  encoding_mode = 2;
  // std::min only ever lowers the base defaults: incoming messages are capped at 1 MiB and pending
  // bytes at 2 MiB.
  max_message_size = std::min<uint32_t>(max_message_size, kMaxIncomingMessage);
  max_pending_bytes = std::min<uint64_t>(max_pending_bytes, 2ull * kMaxIncomingMessage);
  // Starts the wait clock at construction, so it already holds a value before any step wait.
  touch();
}

RTMPPusher::~RTMPPusher() {
  // The poll thread calls into the message layer, which is destroyed
  // before the socket base: end it here.
  disconnect();
}

void RTMPPusher::touch() { wait_tick_.store(Brennick::tick_count()); }

// The object's address plus the target identify the connection in every log line; the text is both
// written to the argument and returned.
std::string RTMPPusher::describe(std::string& text, bool /*detail*/) {
  char address[32];
  std::snprintf(address, sizeof(address), "%p", static_cast<void*>(this));
  text = "rtmp-forward(obj: " + std::string(address) + ", ip: " + target_ + ")";
  return text;
}

// Records the reason, which handleData logs, and returns false so the message handlers can pass
// failure straight up.
bool RTMPPusher::fail(const std::string& text) {
  error_text = text;
  return false;
}

// ---------------------------------------------------------------- connection

int RTMPPusher::connect(const std::string& target, int timeout_ms) {
  target_ = target;
  // The target is normalized with the default port, as matches() normalizes a task's target, so
  // the two compare equal.
  addDefaultRtmpPort(target_);
  std::string text;
  name = describe(text, false);
  std::string chosen;
  if (Brennick::CClientSock::connect(target_, chosen, timeout_ms) != 0) {
    stop();
    return 102;
  }
  // The input buffer is replaced before the poll thread exists, so handleData never finds it being
  // swapped.
  input_ = std::make_unique<ring_buffer>();
  if (start_poll() != 0) {
    stop();
    return 102;
  }
  // start_handshake stops the connection itself on failure.
  if (start_handshake() != 0) return 102;
  return 0;
}

void RTMPPusher::stop() {
  // exchange lets only the first stop run the owner's callback; disconnect runs on every call.
  if (!stopped_.exchange(true) && on_stopped) on_stopped(*this);
  disconnect();
}

void RTMPPusher::on_close() {
  // Because send_message checks closed_ under this same lock, nothing is queued on the connection
  // once this returns.
  CAutoLock guard(output.lock);
  closed_ = true;
  closed = true;
  // Clearing published_ makes is_publishing false for a broken connection.
  published_.store(false);
}

bool RTMPPusher::is_closed() {
  CAutoLock guard(output.lock);
  return closed_;
}

bool RTMPPusher::is_publishing() { return published_.load(); }

// Even the handshake goes through the send queue: only the poll thread then
// writes to the socket, which a TLS session needs (it is not safe to write
// from one thread while another reads).
bool RTMPPusher::queue_bytes(const uint8_t* bytes, size_t n) {
  Brennick::tcp_send_data* data = Brennick::new_tcp_send_data();
  if (!data) return false;
  // The extra reference keeps the buffer alive through append and send_data; it is dropped
  // afterwards whatever the outcome, and append must take all n bytes.
  data->add_ref();
  const bool ok = data->append(bytes, static_cast<int32_t>(n)) == static_cast<int32_t>(n) && send_data(data) == 0;
  data->release();
  return ok;
}

// The clock is reset first and the flag checked before any sleep. Every received message touches
// again, so the limit is silence, not total time: a target that answers each step within the
// timeout never trips it.
int RTMPPusher::wait_step(const std::atomic<bool>& flag) {
  touch();
  if (flag.load()) return 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepPollMs));
    if (flag.load()) return 0;
    // Closed is checked after the flag, so a step completed just before a close still counts as
    // done.
    if (is_closed()) return 108;
    if (Brennick::tick_count() - wait_tick_.load() > g_rtmp_config.fwdtimeout) return 112;
  }
}

// ---------------------------------------------------------------- handshake

int RTMPPusher::start_handshake() {
  std::string text;
  // Version 3: the plain RTMP handshake.
  const uint8_t c0 = 3;
  if (!queue_bytes(&c0, 1)) {
    LogInfo("%s send c0 failed", describe(text, false).c_str());
    stop();
    return 102;
  }
  // C1: time 0x03000000, four zero bytes, then filler; a plain handshake
  // peer echoes it in S2 and never looks at the filler.
  uint8_t c1[kBlock];
  std::memset(c1, 0, 8);
  c1[0] = 3;
  // Seeded from the clock and the object's address, so two forwards started in the same tick send
  // different filler.
  std::mt19937 random(static_cast<uint32_t>(Brennick::tick_count64() ^ reinterpret_cast<uintptr_t>(this)));
  for (size_t i = 8; i < kBlock; ++i) c1[i] = static_cast<uint8_t>(random());
  if (!queue_bytes(c1, kBlock)) {
    LogInfo("%s send c1 failed", describe(text, false).c_str());
    stop();
    return 102;
  }
  // handshake_done_ is set by read_handshake on the poll thread.
  if (wait_step(handshake_done_) != 0) {
    LogInfo("%s handshake timeout", describe(text, false).c_str());
    stop();
    return 102;
  }
  return 0;
}

int RTMPPusher::read_handshake() {
  touch();
  // Until all three blocks are buffered this returns 0 and consumes nothing; the next handleData
  // call retries.
  if (input_->used() < static_cast<int32_t>(1 + 2 * kBlock)) return 0;
  uint8_t s0 = 0;
  input_->read(&s0, 1);
  // Any version byte other than 3 fails the connection.
  if (s0 != 3) {
    fail("only plaintext handshake supported");
    return -1;
  }
  uint8_t s1[kBlock];
  input_->read(s1, kBlock);
  input_->skip(kBlock);  // S2: our C1 echoed, nothing to check for a client
  std::string text;
  LogInfo("%s hand shake success.", describe(text, false).c_str());
  // C2 is S1 sent back unchanged.
  if (!queue_bytes(s1, kBlock)) {
    fail("send c2 failed");
    return -1;
  }
  // The state is switched before the flag is raised. Bytes that arrived after S2 in the same read
  // are decoded at once instead of waiting for the next packet.
  state_.store(kStateMessages);
  handshake_done_.store(true);
  return decode(*input_) < 0 ? -1 : 0;
}

int RTMPPusher::handleData(const uint8_t* bytes, int32_t n) {
  std::string text;
  // Each received chunk is appended first; the state then decides whether the handshake reader or
  // the chunk decoder consumes it.
  if (input_->write(bytes, n) != 0) {
    LogInfo("%s write ring buffer failed", describe(text, false).c_str());
    return 1005;
  }
  int result;
  switch (state_.load()) {
    case kStateMessages:
      result = decode(*input_);
      break;
    case kStateHandshake:
      result = read_handshake();
      break;
    default:
      error_text = "bad state";
      result = -1;
  }
  // Any handler failure is logged with its error_text and reported to the socket layer as 110.
  if (result < 0) {
    LogInfo("%s %s", describe(text, false).c_str(), error_text.c_str());
    return 110;
  }
  return 0;
}

// ---------------------------------------------------------------- publishing

void RTMPPusher::set_publish_url(const std::string& url) {
  // rewrite_ always keeps the full URL for make_task and matches; app_url_ and stream_name_ change
  // only when the URL splits.
  rewrite_ = url;
  std::string app_url, stream;
  if (splitRtmpStreamUrl(url, app_url, stream)) {
    app_url_ = app_url;
    stream_name_ = stream;
  }
}

void RTMPPusher::set_connect_props(const AMFObject& object) {
  connect_props_ = object;
  // The loop marker: a server of this kind that receives the stream does not
  // forward it back to this address and port.
  connect_props_["corvane"] = AMFValue(std::to_string(g_rtmp_config.port));
  // center_id is added only when a central-server id is configured.
  if (!g_center_config.id.empty()) connect_props_["center_id"] = AMFValue(g_center_config.id);
}

void RTMPPusher::send_command(const std::string& payload) {
  // Type 20 is an AMF0 command. It is sent on the stream id in effect: 0 for connect, the assigned
  // id once createStream has been answered.
  send_packet(20, RTMPBase::stream_id, payload, 0, kCommandChunkStream);
}

void RTMPPusher::send_connect() {
  // A publish URL overrides the app and tcUrl of the copied connect object.
  if (!app_url_.empty()) {
    connect_props_["app"] = AMFValue(application_name(app_url_));
    connect_props_["tcUrl"] = AMFValue(app_url_);
  }
  auto tc_url = connect_props_.find("tcUrl");
  if (tc_url != connect_props_.end() && tc_url->second.kind() == AMF_STRING)
    tc_url->second = AMFValue(with_scheme(tc_url->second.as_string(), tls_wanted));
  std::string payload;
  amf_write_string(payload, "connect");
  // Transaction 1 is how handle_result and the _error check recognize the answer to connect.
  amf_write_number(payload, 1);
  amf_write_object(payload, connect_props_);
  send_command(payload);
  std::string text;
  shrink.name = describe(text, false);
  // The shrink limiter gets this connection's name and the configured shrinksize, capped at 1024.
  shrink.set_limit(std::min<uint32_t>(g_rtmp_config.shrinksize, 1024));
}

int RTMPPusher::start_publish() {
  send_connect();
  std::string text;
  describe(text, false);
  // The wait spans connect, createStream and publish. Each answer resets the clock, and
  // handle_status sets published_ on NetStream.Publish.Start.
  const int waited = wait_step(published_);
  if (waited != 0) {
    // A refusal or a lost connection was already logged with its reason.
    if (waited == 112)
      LogInfo("%s build forward %s timeout", text.c_str(), stream_name_.c_str());
    else
      LogInfo("%s build forward %s closed", text.c_str(), stream_name_.c_str());
    // A timeout (112) and a close (108) both reach the caller as 112.
    return 112;
  }
  LogInfo("%s build forward %s success", text.c_str(), stream_name_.c_str());
  return 0;
}

void RTMPPusher::send_metadata() {
  std::string payload;
  amf_write_string(payload, "@setDataFrame");
  amf_write_string(payload, "onMetaData");
  amf_write_ecma_array(payload, metadata_);
  send_packet(18, RTMPBase::stream_id, payload, 0, kCommandChunkStream);
}

void RTMPPusher::send_ping_response(uint32_t value) {
  // User control event 7 (ping response) echoes the 4-byte value of the target's event-6 ping
  // request.
  std::string payload("\x00\x07", 2);
  payload += be32_text(value);
  send_packet(4, 0, payload, 0, kControlChunkStream);
}

// Type 5: echoes the target's window acknowledgement size back with the same value.
void RTMPPusher::send_window_ack_size(uint32_t size) { send_packet(5, 0, be32_text(size), 0, kControlChunkStream); }

bool RTMPPusher::handle_result(double transaction, AMFReader& reader) {
  std::string text;
  describe(text, false);
  // Transaction 1 answers connect: announce the outgoing chunk size, then send releaseStream,
  // FCPublish, createStream and _checkbw with transactions 2 to 5 without waiting.
  if (transaction == 1) {
    // Clamped to the range the protocol allows; e.g. 60000 stays, 50 becomes 128.
    const uint32_t chunk_size = std::clamp<uint32_t>(g_rtmp_config.chunksize, 128, 0x7FFFFFFF);
    {
      // The swap:out thread encodes with it: the announcement and the new
      // size go together, so every message queued after the one is cut to
      // the other.
      CAutoLock guard(output.lock);
      send_packet(1, 0, be32_text(chunk_size), 0, kControlChunkStream);
      out_chunk_size = chunk_size;
    }
    std::string payload;
    amf_write_string(payload, "releaseStream");
    amf_write_number(payload, 2);
    amf_write_null(payload);
    amf_write_string(payload, stream_name_);
    send_command(payload);
    payload.clear();
    amf_write_string(payload, "FCPublish");
    amf_write_number(payload, 3);
    amf_write_null(payload);
    amf_write_string(payload, stream_name_);
    send_command(payload);
    payload.clear();
    amf_write_string(payload, "createStream");
    amf_write_number(payload, 4);
    amf_write_null(payload);
    send_command(payload);
    payload.clear();
    amf_write_string(payload, "_checkbw");
    amf_write_number(payload, 5);
    amf_write_null(payload);
    send_command(payload);
    LogInfo("%s connect response", text.c_str());
    return true;
  }
  // Transaction 4 answers createStream: the command object comes first, then the stream id.
  if (transaction == 4) {
    if (amf_read(reader).is_error()) {
      LogInfo("%s amf read exception", text.c_str());
      return true;
    }
    const AMFValue sid = amf_read(reader);
    if (!is_number(sid)) {
      LogInfo("%s handle_invoke bad txid", text.c_str());
      return true;
    }
    const double value = number_of(sid);
    // The id lands in every header we send: take only what the field holds.
    if (!std::isfinite(value) || value < 0 || value > 4294967295.0 || value != std::floor(value))
      return fail(" bad stream id(createStream)");
    const uint32_t assigned = static_cast<uint32_t>(value);
    {
      CAutoLock guard(output.lock);
      // Written under the send lock because send_message on the swap:out thread stamps this id
      // into headers.
      RTMPBase::stream_id = assigned;
    }
    if (assigned == 1)
      LogInfo("%s createStream response( sid equal: %d )", text.c_str(), static_cast<int>(assigned));
    else
      LogInfo("%s createStream response( sid change: %d )", text.c_str(), static_cast<int>(assigned));
    std::string payload;
    // publish goes out on the assigned stream as type live, with transaction 6; its answer arrives
    // as onStatus, not as _result.
    amf_write_string(payload, "publish");
    amf_write_number(payload, 6);
    amf_write_null(payload);
    amf_write_string(payload, stream_name_);
    amf_write_string(payload, "live");
    send_command(payload);
  }
  return true;
}

bool RTMPPusher::handle_status(AMFReader& reader) {
  std::string text;
  describe(text, false);
  amf_read(reader);  // the command object (null)
  const AMFValue info = amf_read(reader);
  std::string code, level;
  // An info value that is not an object leaves code empty, which before the start counts as a
  // refusal.
  if (const AMFObject* object = info.object_ptr()) {
    code = amf_get(*object, "code").as_string();
    level = amf_get(*object, "level").as_string();
  }
  if (code == "NetStream.Publish.Start") {
    // Metadata goes out before published_ is set, and send_message refuses media until it is set,
    // so no audio or video precedes the metadata. A repeated Start is ignored.
    if (!published_.load()) {
      send_metadata();
      published_.store(true);
    }
    return true;
  }
  // Anything else before the start (BadName, Failed, a refused stream) is a
  // refusal: report it and close, the forward's task retries later.
  if (!published_.load()) return fail(" publish refused(" + code + ")");
  LogInfo("%s onStatus(%s, %s)", text.c_str(), level.c_str(), code.c_str());
  // After the start, statuses are only logged unless their level is error, which closes the
  // connection.
  if (level == "error") return fail(" publish ended(" + code + ")");
  return true;
}

bool RTMPPusher::handle_amfcmd(const SharedBuffer& message, bool amf3) {
  std::string body = message.to_string();
  // An AMF3 command (type 17) starts with one format byte, dropped before the AMF0 body is parsed;
  // an empty body fails.
  if (amf3) {
    if (body.empty()) return fail(" bad amf3(amf) cmd.");
    body.erase(0, 1);
  }
  AMFReader reader(std::move(body), amf3 ? "handle_invoke3" : "handle_invoke");
  std::string text;
  describe(text, false);
  const AMFValue method = amf_read(reader);
  // A malformed method name or transaction id is logged and skipped, not treated as fatal.
  if (method.kind() != AMF_STRING) {
    LogInfo("%s handle_amfcmd bad method", text.c_str());
    return true;
  }
  const AMFValue transaction = amf_read(reader);
  if (!is_number(transaction)) {
    LogInfo("%s handle_amfcmd bad txid", text.c_str());
    return true;
  }
  const std::string name = method.as_string();
  if (name == "_result") return handle_result(number_of(transaction), reader);
  // Only an _error for transaction 1 (connect) is fatal; an _error for any other transaction is
  // ignored.
  if (name == "_error" && number_of(transaction) == 1) return fail(" connect refused");
  if (name == "onStatus") return handle_status(reader);
  return true;
}

bool RTMPPusher::handle_data_message(const SharedBuffer& message, uint32_t message_stream) {
  if (message.length == 0) return fail(" bad amf meta");
  AMFReader reader(message.to_string(), "forward rtmp_amf_meta");
  const AMFValue name = amf_read(reader);
  if (name.kind() != AMF_STRING) return fail(" bad amf meta");
  std::string text;
  describe(text, false);
  const std::string value = name.as_string();
  // On the publish stream, metadata names are expected and not logged; other names log as notify0,
  // and messages on other streams as notify1.
  if (message_stream == RTMPBase::stream_id) {
    if (value != "@setDataFrame" && value != "onMetaData") LogInfo("%s notify0 %s", text.c_str(), value.c_str());
  } else {
    LogInfo("%s notify1 %s", text.c_str(), value.c_str());
  }
  return true;
}

bool RTMPPusher::handle_message() {
  const rtmp_chunk_stream* stream = current();
  if (!stream || !stream->buffer) return fail(" no message");
  // Any complete message counts as activity for the step wait.
  touch();
  const SharedBuffer& message = *stream->buffer;
  const uint8_t* p = message.data;
  std::string text;
  switch (stream->type) {
    case 1: {
      if (message.length < 4) return fail(" not enough data(set chunk size)");
      // Set chunk size: later incoming chunks are cut to this size; e.g. 4096 is taken as is.
      const uint32_t size = load_be32(p);
      // Zero would stall the decoder on an empty chunk forever; the top bit
      // is reserved and must be clear.
      if (size == 0 || (size & 0x80000000u)) return fail(" bad chunk size(" + std::to_string(size) + ")");
      in_chunk_size = size;
      LogInfo("%s set in_chunk_size to %u", describe(text, false).c_str(), size);
      return true;
    }
    case 3:
      if (message.length < 4) return fail(" not enough data(acknowledgement)");
      return true;
    case 4: {
      if (message.length < 2) return fail(" not enough data(ucme)");
      // The event type is the first two bytes, big-endian; only a ping request (6) is answered.
      const uint16_t event = static_cast<uint16_t>(p[0] << 8 | p[1]);
      if (event == 6) {
        if (message.length < 6) return fail(" not enough data(ucme)");
        send_ping_response(load_be32(p + 2));
      }
      return true;
    }
    case 5:
      if (message.length < 4) return fail(" not enough data(ack size)");
      send_window_ack_size(load_be32(p));
      return true;
    case 6:
      return true;
    case 8:
    case 9:
      // A publish connection is sent no media; the decoder hands it over.
      delete take_message();
      return true;
    case 17:
      return handle_amfcmd(message, true);
    case 18:
      return handle_data_message(message, stream->stream_id);
    case 20:
      return handle_amfcmd(message, false);
    case 22:
      // Type 22 (aggregate) ends the connection.
      return fail(" streaming FLV not supported");
    default:
      LogInfo("%s unknown message: %02x", describe(text, false).c_str(), stream->type);
      return true;
  }
}

// ---------------------------------------------------------------- media

Brennick::tcp_send_data* RTMPPusher::adapt_control(SharedBuffer& buffer) {
  Brennick::tcp_send_data* encoded = buffer.encoded;
  size_t basic = 0;
  uint8_t fmt = 0;
  uint32_t csid = 0;
  const bool stream_level = buffer.type == 8 || buffer.type == 9 || buffer.type == 18;
  // Only audio, video or data buffers whose first chunk has a full header (format 0, at least
  // basic + 11 bytes) are adapted; anything else is passed on with one more reference.
  if (!stream_level || !first_chunk_header(*encoded, basic, fmt, csid) || fmt != 0 ||
      encoded->len < static_cast<int32_t>(basic + 11)) {
    encoded->add_ref();
    return encoded;
  }
  // A full header on a media chunk stream replaces what the target keeps
  // for it: the next compressed message must start over with a full one.
  if (csid == 6) last_audio = rtmp_last_sent();
  if (csid == 7) last_video = rtmp_last_sent();
  // The message stream id is the last 4 bytes of the 11-byte full header, after 3 timestamp, 3
  // length and 1 type bytes, and it is little-endian; e.g. 01 00 00 00 reads as 1.
  const uint8_t* field = encoded->data + basic + 7;
  const uint32_t current = field[0] | field[1] << 8 | field[2] << 16 | static_cast<uint32_t>(field[3]) << 24;
  // When the id already matches, the shared buffer is sent as is.
  if (current == RTMPBase::stream_id) {
    encoded->add_ref();
    return encoded;
  }
  // The stream's copy may be shared with other connections: patch a copy.
  Brennick::tcp_send_data* copy = Brennick::new_tcp_send_data();
  // A failed allocation or a short copy returns null, and send_message then returns 1005.
  if (!copy) return nullptr;
  copy->add_ref();
  if (copy->append(encoded->data, encoded->len) != encoded->len) {
    copy->release();
    return nullptr;
  }
  uint8_t* target = copy->data + basic + 7;
  const uint32_t sid = RTMPBase::stream_id;
  // Written back little-endian; e.g. an assigned id of 5 gives 05 00 00 00.
  target[0] = static_cast<uint8_t>(sid);
  target[1] = static_cast<uint8_t>(sid >> 8);
  target[2] = static_cast<uint8_t>(sid >> 16);
  target[3] = static_cast<uint8_t>(sid >> 24);
  return copy;
}

int RTMPPusher::send_message(SharedBuffer* buffer) {
  if (!buffer) return -1;
  // The whole send runs under the send lock, which orders it with on_close, the chunk-size change
  // and the stream id update.
  CAutoLock guard(output.lock);
  if (closed_) return -1;
  const bool media = buffer->type == 8 || buffer->type == 9;
  // Audio and video are refused with -2 until the publish is accepted; control and data messages
  // still pass.
  if (media && !published_.load()) return -2;
  touch();
  Brennick::tcp_send_data* data = nullptr;
  // Control buffers (sequence headers) arrive already encoded and only get their header adapted;
  // everything else is encoded here for this connection.
  if (buffer->state == kBufferControl) {
    if (!buffer->encoded) return -1;
    data = adapt_control(*buffer);
    if (!data) return 1005;
  } else {
    // The shrink limiter may drop a message depending on the queue length; a dropped message still
    // arms output and reports 0.
    if (shrink.should_drop_message(buffer, static_cast<uint32_t>(output.active_queue().size()))) {
      arm_output();
      return 0;
    }
    // Never the stream's shared encoding: that one is stamped with message
    // stream 1 and compressed for nobody in particular.
    data = Brennick::new_tcp_send_data();
    if (!data) return 1005;
    data->add_ref();
    // An encoding that yields no bytes is dropped silently and reports 0.
    if (encode_media(*buffer, data) <= 0) {
      data->release();
      return 0;
    }
  }
  // The local reference is released in both outcomes; a failed append reports 1005.
  const int queued = output.append(data);
  data->release();
  if (queued != 0) return 1005;
  return arm_output();
}

forward_task RTMPPusher::make_task() {
  forward_task task;
  task.tries = 5;
  task.rtmps = tls_wanted;
  task.kind = rule_kind_;
  task.target = target_;
  task.rewrite = rewrite_;
  return task;
}

bool RTMPPusher::matches(const forward_task& task) {
  std::string target = task.target;
  addDefaultRtmpPort(target);
  if (target != target_) return false;
  // A task without a rewrite matches only a pusher without one.
  if (task.rewrite.empty()) return rewrite_.empty();
  const std::string mine = without_default_port(rewrite_);
  std::string theirs = without_default_port(task.rewrite);
  if (theirs == mine) return true;
  if (task.kind != kRuleVhost) return false;
  theirs += "/" + stream_name_;
  return theirs == mine;
}
