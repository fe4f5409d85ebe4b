// RTMP session: control messages, commands, publishing, playing, lifecycle.
#include "rtmp/rtmp_session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "foundation/bitrate_meter.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "foundation/string_util.h"
#include "rtmp/rtmp_application.h"
#include "net/epoll_server.h"
#include "rtmp/rtmp_manager.h"

namespace {

// Sent twice while a connect is answered: once as the window acknowledgement size and once as the
// peer bandwidth limit.
constexpr uint32_t kWindowAckSize = 12582912;
// Written as the "capabilities" field of the connect _result. It is kept as a double because
// amf_write_number writes AMF numbers.
constexpr double kCapabilities = 31;
// Reported to the client as "fmsVer" in the connect _result.
const char* const kServerVersion = "FMS/3,0,1,123";

// Null until set_rtmp_auth_check / set_rtmp_auth_check_async store a callback. While the
// synchronous one is null, rtmp_check_auth decides from the authurl configuration alone.
rtmp_auth_check g_auth_check = nullptr;
rtmp_auth_check_async g_auth_check_async = nullptr;

// What a connection may hold in unfinished messages before it publishes or
// plays: commands are small, so a stranger cannot park media-sized messages.
constexpr uint64_t kUnadmittedPendingBytes = 256u << 10;
// Time to finish the handshake and be admitted when "sock/conntimeout" does
// not say.
constexpr uint32_t kDefaultAdmissionSeconds = 10;

// Lower-cases a copy byte by byte. The cast to unsigned char keeps std::tolower defined for bytes
// above 0x7F. Sub-stream names are compared through this, so "Cam" and "cam" count as the same
// name.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The caller must have checked that four bytes are there. Bytes 00 00 10 00 give 4096.
uint32_t read_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Appends the most significant byte first, so 4096 appends 00 00 10 00.
void put_be32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Big-endian like put_be32. The value 7 appends 00 07.
void put_be16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Clients may send a transaction id or stream id as either AMF number or AMF integer. is_number
// accepts both, and number_of widens either one to double.
bool is_number(const AMFValue& v) { return v.kind() == AMF_NUMBER || v.kind() == AMF_INTEGER; }
double number_of(const AMFValue& v) { return v.kind() == AMF_INTEGER ? v.as_integer() : v.as_number(); }

// Publishers are admitted one at a time, so that the has-publisher and
// stream-count tests and the registration act as one step for every key.
std::mutex& admission_lock() {
  // A function-local static is built on first use, so no other static's initialisation order
  // matters.
  static std::mutex lock;
  return lock;
}

}  // namespace

// Each setter replaces the stored callback. Passing null removes it.
void set_rtmp_auth_check(rtmp_auth_check check) { g_auth_check = check; }
void set_rtmp_auth_check_async(rtmp_auth_check_async check) { g_auth_check_async = check; }

// A conntimeout of 0 falls back to 10 s, giving 10000 ms; a value of 30 gives 30000 ms.
// CRtmpServer::start_server stores this as its admission limit.
uint32_t rtmp_admission_limit_ms() {
  const uint32_t seconds = g_sock_config.conntimeout ? g_sock_config.conntimeout : kDefaultAdmissionSeconds;
  return seconds * 1000u;
}

// With a synchronous callback installed, that callback alone decides, under the protocol name
// "rtmp". Without one, a configured authurl host means nobody can be asked, so the request is
// refused; with no authurl everything is granted.
bool rtmp_check_auth(const std::string& role, const std::string& target) {
  if (g_auth_check) return g_auth_check("rtmp", role, target);
  // No callback installed: an "authurl" that nobody can ask refuses.
  if (!GetAuthUrlValues().host.empty()) {
    LogInfo("rtmp auth( %s ) refused: no authorisation callback installed", role.c_str());
    return false;
  }
  return true;
}

// Returns one of the kAdmit* codes, and register_publisher turns them into error texts. Holding
// the lock across all three registry calls stops two sessions that both passed the earlier
// has_publisher test in admit_publish from both registering the same key.
int rtmp_admit_publisher(const std::string& url, RTMPSession* session, bool limit_new_streams) {
  std::lock_guard<std::mutex> guard(admission_lock());
  RTMPManager& manager = RTMPManager::instance();
  // Checked again here because admit_publish's own test ran without this lock.
  if (manager.has_publisher(url)) return kAdmitHasPublisher;
  // Only a new stream counts against the limit: one that waiting players
  // created already exists.
  if (limit_new_streams && !manager.find_application(url) && manager.reach_max_count()) return kAdmitMaxCount;
  // A false from add_publisher is reported as out of memory. In that case the session is not
  // registered.
  if (!manager.add_publisher(url, session, true)) return kAdmitNoMemory;
  return kAdmitOk;
}

// The prefix of every describe() text, so log lines show the role first.
std::string rtmp_role_name(uint32_t role) {
  if (role == kRolePlayer) return "rtmp-player";
  if (role == kRolePublisher) return "rtmp-publisher";
  return "rtmp-none";
}

// Builds an ISO-8601-style duration. For 90061500 ms: 1 day leaves 3661500, then 1 hour leaves
// 61500, then 1 minute leaves 1500, which rounds up to 2 s, giving "P1DT1H1M2S". Once hours are
// present, minutes are always written, so 3600000 gives "PT1H0M0S". Zero gives "PT0S". Seconds
// round up without carrying, so 59500 ms gives "PT60S".
std::string rtmp_duration_text(uint64_t ms) {
  std::string text = "P";
  if (ms >= 86400000) {
    text += std::to_string(ms / 86400000) + "D";
    ms %= 86400000;
  }
  text += "T";
  if (ms >= 3600000) {
    text += std::to_string(ms / 3600000) + "H";
    ms %= 3600000;
    text += std::to_string(ms / 60000) + "M";
    ms %= 60000;
  } else if (ms >= 60000) {
    text += std::to_string(ms / 60000) + "M";
    ms %= 60000;
  }
  text += std::to_string((ms + 999) / 1000) + "S";
  return text;
}

// Gives an empty string when the key is absent and also when its value is not a string (string_ptr
// is null). Callers therefore cannot tell the two cases apart.
std::string amf_get_string(const AMFObject& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end()) return std::string();
  const std::string* text = it->second.string_ptr();
  return text ? *text : std::string();
}

// ------------------------------------------------------------------ life

RTMPServerSession::RTMPServerSession(int socket_fd, Brennick::CIocpServer* owner)
    : RTMPHandler(socket_fd, owner), creation_tick(Brennick::tick_count()) {
  // Until the session publishes or plays, its unfinished messages may hold at most 256 KiB, or
  // less if the base already set a smaller cap. A session without a socket is left uncapped here.
  if (has_socket()) max_pending_bytes = std::min<uint64_t>(max_pending_bytes, kUnadmittedPendingBytes);
}

void RTMPServerSession::admit_session() {
  // Once admitted, the cap becomes the largest allowed message plus the decoder's headroom, which
  // replaces the 256 KiB cap set by the constructor.
  max_pending_bytes = uint64_t(max_message_size) + RTMPDecoder::pending_headroom;
  admit();
}

// While an authorisation verdict is pending, returning 0 leaves every received byte in the input
// ring. handleResume replays the held command first and then comes back here, so the commands keep
// their order.
int RTMPServerSession::handleData() {
  // Bytes that follow a command waiting for its verdict stay in the ring.
  if (awaiting_verdict_.load()) return 0;
  // A publisher's media of this receive is fanned out on this thread when
  // the scope closes, in one pass, unless a pass is already running.
  swap_caller_scope fan_out;
  return RTMPHandler::handleData();
}

// Runs when resume_input wakes the connection. The shared_ptr is copied first so the wait object
// outlives this call even if a replay replaces auth_wait_. If the verdict has not arrived, nothing
// happens. If it has, the flag is cleared and the held command is replayed, and authorise() then
// consumes the verdict. A failed replay is logged with its error_text and ends the session.
int RTMPServerSession::handleResume() {
  std::shared_ptr<auth_wait> wait = auth_wait_;
  if (awaiting_verdict_.load() && wait) {
    {
      std::lock_guard<std::mutex> guard(wait->lock);
      if (!wait->done) return 0;
    }
    awaiting_verdict_.store(false);
    // The moved-from string has unspecified contents, so clearing it makes sure no stale command
    // can be replayed later.
    const std::string command = std::move(held_command_);
    held_command_.clear();
    AMFReader reader(command, "handle_amfcmd");
    if (!amf_cmd(reader)) {
      std::string text;
      LogInfo("%s %s", describe(text, false).c_str(), error_text.c_str());
      return 110;
    }
    // The replayed command can itself start a new wait. In that case the bytes behind it must stay
    // unread.
    if (awaiting_verdict_.load()) return 0;
  }
  // Runs after a finished replay, or when no wait was pending.
  return handleData();
}

RTMPServerSession::~RTMPServerSession() {
  // The decoder (a base, destroyed after this) releases its unfinished
  // messages; none may go into a stream's pool that is gone by then.
  media_pool = nullptr;
  // Released only after media_pool is nulled, so the decoder's later cleanup cannot reach the
  // stream's pool through a dangling pointer.
  application_ref_.reset();
}

// Marks the session closed under the output lock, so the sending side sees one consistent state.
// It then removes the session from the registry under the kind it was registered as. Resetting
// registered_kind afterwards means a repeated call finds nothing to remove.
void RTMPServerSession::on_close() {
  RTMPHandler::on_close();
  {
    CAutoLock guard(output.lock);
    closed = true;
  }
  std::string text;
  LogInfo("%s close( %d )", describe(text, false).c_str(), last_error);
  media_pool = nullptr;
  RTMPManager& manager = RTMPManager::instance();
  if (registered_kind == kRolePlayer)
    manager.delete_player(registered_url, this);
  else if (registered_kind == kRolePublisher)
    manager.delete_publisher(registered_url, this);
  registered_kind = kRoleNone;
  application_ref_.reset();
}

// The unsigned tick subtraction stays correct when the tick counter wraps. A maxidle of 30 closes
// a session with a socket after 30000 ms without input. Sessions already closing are skipped.
void RTMPServerSession::check_max_idle() {
  if (!has_socket() || closing.load() || g_rtmp_config.maxidle == 0) return;
  const uint32_t idle = Brennick::tick_count() - last_active.load();
  if (idle < g_rtmp_config.maxidle * 1000u) return;
  std::string text;
  LogInfo("%s had been closed(max idle).", describe(text, false).c_str());
  close();
}

// Writes the text into the caller's buffer and also returns a copy. The brief form gives address
// and descriptor. The detailed form gives a player's play time since connect, or any other role's
// stream URL, source type and largest frame.
std::string RTMPServerSession::describe(std::string& text, bool detail) {
  char address[32];
  // The session's own address tells sessions apart in the log. Thirty-two bytes hold any "%p"
  // result.
  std::snprintf(address, sizeof(address), "%p", static_cast<void*>(this));
  text = rtmp_role_name(role) + "(obj: " + address;
  if (!detail) {
    text += ", ip: " + peer_address() + ", sock: " + std::to_string(fd) + ")";
  } else if (role == kRolePlayer) {
    text += ", ip: " + peer_address() + ", time: " + rtmp_duration_text(Brennick::tick_count() - connect_tick) + ")";
  } else {
    std::string type = stream_source_name(source);
    if (!source.text.empty()) type += " " + source.text;
    text += ", url: " + get_stream_url() + ", type: " + type + ", max frame: " + std::to_string(max_message) + ")";
  }
  return text;
}

// When a NAT host for RTMP is configured and the client's tcUrl does not already contain it, the
// URL is rebuilt around that host. Streams are then keyed and reported by the public address. If
// the tcUrl cannot be split, the failure is logged and the client's URL is used unchanged.
std::string RTMPServerSession::stream_url(const std::string& name) const {
  const std::string& nat = g_nat_config.rtmp;
  if (!nat.empty() && app_url.find(nat) == std::string::npos) {
    std::string scheme, host, rest;
    if (splitRtmpUrl(app_url, scheme, host, rest)) return scheme + nat + "/" + rest + "/" + name;
    std::string text;
    // describe() fills a text and so is not const; it reads nothing this changes.
    LogInfo("%s parse tcurl( %s ) failed", const_cast<RTMPServerSession*>(this)->describe(text, false).c_str(),
            app_url.c_str());
  }
  return app_url + "/" + name;
}

std::string RTMPServerSession::get_host() const {
  std::string host = strReplaceAll(app_url, ":1935/", "/");
  if (host.rfind("rtmp://", 0) == 0)
    host.erase(0, 7);
  else if (host.rfind("rtmps://", 0) == 0)
    host.erase(0, 8);
  return host.substr(0, host.find('/'));
}

// The meter divides the ring's byte count by the time since its start tick.
std::string RTMPServerSession::get_bitrate() const {
  BitrateMeter meter;
  meter.bytes = input.total();
  // The ring restarts its count (and stamps the tick) past 2^31 bytes.
  meter.start_tick = input.stamp() != 0 ? input.stamp() : creation_tick;
  return meter.text();
}

std::string RTMPServerSession::get_age() const { return rtmp_duration_text(Brennick::tick_count() - creation_tick); }

// A valid name is non-empty and has no '/', so it is a single path element under the application.
bool RTMPServerSession::is_valid_stream_name() const {
  return !stream_name.empty() && stream_name.find('/') == std::string::npos;
}

// Stores the reason and returns false, so a handler can write "return fail(...)". handleResume and
// the refusal helpers read error_text afterwards.
bool RTMPServerSession::fail(const std::string& text) {
  error_text = text;
  return false;
}

// The description is built before the output lock is taken, since describe() does not need that
// lock. The shrink limit then comes from "shrinksize" in the RTMP configuration.
void RTMPServerSession::apply_shrink_policy() {
  std::string text;
  describe(text, false);
  CAutoLock guard(output.lock);
  shrink.name = text;
  shrink.set_limit(g_rtmp_config.shrinksize);
}

// ------------------------------------------------------------- messages

bool RTMPServerSession::handle_message() {
  // A session that is already closing takes no further messages. The false return ends its
  // processing.
  if (closing.load()) return fail(" app had been closed");
  const rtmp_chunk_stream* message = current();
  SharedBuffer* buffer = message->buffer;
  // The buffer carries its own type and timestamp, so it still describes itself after feed_media
  // takes it away from the decoder.
  buffer->type = message->type;
  buffer->timestamp = message->timestamp;
  const uint8_t* data = buffer->data;
  const uint32_t length = buffer->length;
  std::string text;

  // Only media waits in the receive's fan-out scope: anything else may wait
  // for a thread that waits for that pass.
  if (message->type != 8 && message->type != 9) swap_caller_scope::flush();
  switch (message->type) {
    // Set chunk size. Values from 1 to 0xFFFFFF are accepted. The error text prints the value as
    // signed, so 0x80000000 appears negative.
    case 1: {
      if (length < 4) return fail(" not enough size(inchunk size)");
      const uint32_t size = read_be32(data);
      if (size < 1 || size > 0xFFFFFF) return fail(" bad inchunk size " + std::to_string(static_cast<int32_t>(size)));
      in_chunk_size = size;
      LogInfo("%s set inchunk size to %d", describe(text, false).c_str(), static_cast<int>(size));
      return true;
    }
    // Acknowledgement: only its length is checked, and its contents are not used.
    case 3:
      if (length < 4) return fail("not enough size(ack)");
      return true;
    // User control message: two bytes of event type, then at least four bytes of data. Event 6 is
    // a ping request, answered with its four-byte timestamp; other events are ignored.
    case 4: {
      if (length < 6) return fail("not enough size(ucme)");
      const uint16_t event = static_cast<uint16_t>(data[0] << 8 | data[1]);
      if (event == 6) send_ping_response(data + 2);
      return true;
    }
    // Window acknowledgement size from the peer: checked for length only and otherwise ignored.
    case 5:
      if (length < 4) return fail("not enough size(winacksize)");
      return true;
    // Media is taken only from a registered publisher and only on message stream 1. Data on a
    // sub-stream's id is refused, which ends the session. Sub-streams therefore carry commands but
    // no media.
    case 8:
    case 9: {
      const bool audio = message->type == 8;
      if (role != kRolePublisher) return fail(audio ? " not a publisher(audio)" : "not a publisher(video)");
      if (message->stream_id != 1) {
        LogInfo(audio ? "%s substream %d audio data" : "%s substream %d video data", describe(text, false).c_str(),
                static_cast<int>(message->stream_id));
        return fail(std::string("substream ") + std::to_string(message->stream_id) +
                    (audio ? " audio data" : " video data"));
      }
      feed_media(take_message());
      return true;
    }
    // AMF3 command: the first byte is skipped and the rest is read as an AMF0 command. It is kept
    // in current_command_ so authorise() can hold a copy for replay.
    case 17: {
      if (length < 1) return fail(" bad amf3(amf) cmd.");
      current_command_.assign(reinterpret_cast<const char*>(data) + 1, length - 1);
      AMFReader reader(current_command_, "handle_amfcmd3");
      return amf_cmd(reader);
    }
    // Data message such as metadata.
    case 18:
      return handle_amf_meta(*buffer, message->stream_id);
    // AMF0 command, also kept in current_command_ for a possible replay.
    case 20: {
      current_command_ = buffer->to_string();
      AMFReader reader(current_command_, "handle_amfcmd");
      return amf_cmd(reader);
    }
    // Aggregate messages are logged and dropped, and the connection stays open.
    case 22:
      LogInfo("%s aggregate(streaming FLV) package not supported", describe(text, false).c_str());
      return true;
    // Any other type ends the session.
    default:
      return fail("unknown type " + std::to_string(message->type));
  }
}

// Values are skipped until the first string, which names the data handler. Running out of values
// first counts as malformed. Metadata on any message stream other than 1 is logged and accepted
// without effect. Of the handler names, only "@setDataFrame" and "onMetaData" are acted on.
bool RTMPServerSession::handle_amf_meta(const SharedBuffer& message, uint32_t stream_id) {
  if (message.length == 0) return fail("bad amf_meta");
  AMFReader reader(message.to_string(), "msg_amf_meta");
  std::string name;
  for (;;) {
    if (reader.at_end()) return fail("bad amf_meta exception");
    AMFValue value = amf_read(reader);
    if (value.is_error()) return fail("bad amf_meta exception");
    if (value.kind() == AMF_STRING) {
      name = value.as_string();
      break;
    }
  }
  std::string text;
  if (stream_id != 1) {
    LogInfo("%s amf_meta error(type: %s, streamid no match %d:%d)", describe(text, false).c_str(), name.c_str(), 1,
            static_cast<int>(stream_id));
    return true;
  }
  if (name == "@setDataFrame") return handle_setdataframe(reader);
  if (name == "onMetaData") return handle_onmetadata(reader);
  LogInfo("%s amf_meta error(type: %s)", describe(text, false).c_str(), name.c_str());
  return true;
}

// Only a publisher's metadata describes a stream; the hub reads it from the
// fan-out threads, so it is replaced under the stream's lock.
void RTMPServerSession::replace_metadata(const AMFObject& object) {
  // With no stream yet there are no fan-out readers, so the metadata is assigned directly.
  // Otherwise the stream is told to refresh its copy after the lock is released.
  RTMPApplication* app = application();
  if (!app) {
    metadata = object;
    return;
  }
  {
    CAutoLock guard(app->subscriber_lock);
    metadata = object;
  }
  app->update_metadata();
}

bool RTMPServerSession::handle_setdataframe(AMFReader& reader) {
  // Only a publisher may set metadata this way. The next value must be the string "onMetaData",
  // followed by an object-like value.
  if (role != kRolePublisher) return fail("not a publisher(setdataframe)");
  AMFValue kind = amf_read(reader);
  if (kind.kind() != AMF_STRING) return fail("handle_setdataframe bad type");
  if (kind.as_string() != "onMetaData") return fail("can only set metadata");
  AMFValue meta = amf_read(reader);
  if (!meta.is_object_like()) return fail("handle_setdataframe bad meta");
  replace_metadata(*meta.object_ptr());
  return true;
}

bool RTMPServerSession::handle_onmetadata(AMFReader& reader) {
  // The value is parsed before the role test, so even an ignored message must be well formed.
  AMFValue meta = amf_read(reader);
  if (!meta.is_object_like()) return fail("handle_onmetadata bad meta");
  if (role != kRolePublisher) {
    // A player or a fresh connection describes no stream.
    std::string text;
    LogInfo("%s onMetaData ignored(not a publisher)", describe(text, false).c_str());
    return true;
  }
  replace_metadata(*meta.object_ptr());
  return true;
}

// ------------------------------------------------------------- commands

bool RTMPServerSession::amf_cmd(AMFReader& reader) {
  // An AMF command starts with the method name and a numeric transaction id; other values fail.
  // Unknown methods are logged and accepted, so clients that send extra commands keep their
  // connection.
  AMFValue method = amf_read(reader);
  if (method.kind() != AMF_STRING) return fail("amf_cmd bad method");
  AMFValue txid_value = amf_read(reader);
  if (!is_number(txid_value)) return fail("amf_cmd bad txid");
  const double txid = number_of(txid_value);
  const std::string name = method.as_string();

  if (name == "connect") return handle_connect(txid, reader);
  if (name == "FCPublish") return handle_fcpublish(txid, reader);
  if (name == "FCUnpublish") return handle_fcunpublish(reader);
  if (name == "createStream") return handle_createstream(txid);
  if (name == "deleteStream") return handle_deletestream(reader);
  if (name == "releaseStream") return handle_releasestream(txid);
  if (name == "publish") return handle_publish(txid, reader);
  if (name == "play") return handle_play(reader);
  if (name == "play2") return handle_play2(txid, reader);
  if (name == "pause") return handle_pause(txid, reader);
  if (name == "getStreamLength") return handle_getstreamlength(txid, reader);
  // Accepted with no reply.
  if (name == "_checkbw") return true;
  std::string text;
  LogInfo("%s amf_cmd unsupport %s", describe(text, false).c_str(), name.c_str());
  return true;
}

// Reads and discards the command object that comes before a command's arguments, which is often
// AMF null. Only a read error fails.
bool RTMPServerSession::read_command_object(AMFReader& reader, const char* name) {
  AMFValue object = amf_read(reader);
  if (object.is_error()) return fail(std::string(name) + " bad dump");
  return true;
}

bool RTMPServerSession::handle_connect(double txid, AMFReader& reader) {
  // The command object must be a real AMF object. Its fields (app, tcUrl, objectEncoding) decide
  // everything that follows.
  AMFValue command = amf_read(reader);
  if (command.kind() != AMF_OBJECT) return fail("handle_connect bad connect");
  // The stream hub reads a registered session's URL from its own threads;
  // it must not change under them.
  if (registered_kind != kRoleNone) return fail("handle_connect connect again after publish or play");
  connect_object = *command.object_ptr();

  // A forward carries the center id of the server it comes from: our own
  // id means the stream would come back to its origin.
  auto center = connect_object.find("center_id");
  // The loopback test runs only when this server has a non-empty center id, so an unconfigured id
  // never matches an empty one.
  if (center != connect_object.end() && center->second.kind() == AMF_STRING && !g_center_config.id.empty() &&
      center->second.as_string() == g_center_config.id)
    return refuse_connect(txid, "forward maybe loopback");
  // This system's own forward client marks its connects; older peers spell
  // the marker in lower case.
  if (!amf_get_string(connect_object, "Corvane").empty() || !amf_get_string(connect_object, "corvane").empty())
    source.kind = kSourceForward;

  // Defaults to 3 and echoes back the client's objectEncoding when it sent a numeric one.
  double object_encoding = 3;
  auto encoding = connect_object.find("objectEncoding");
  if (encoding != connect_object.end() && is_number(encoding->second)) object_encoding = number_of(encoding->second);

  // The application is its first path element ("live/sub" is the live
  // application with a stream prefix); a name that merely contains the
  // configured one ("mylive") is another application.
  std::string app = amf_get_string(connect_object, "app");
  const std::string& live = g_rtmp_config.live;
  // Only the first path element is compared. With live "live", "live/sub" becomes "live", while
  // "mylive" and "other" are refused with a _error reply. The record application is matched the
  // same way.
  const std::string app_root = app.substr(0, app.find('/'));
  if (app_root == live && !live.empty())
    app = live;
  else if (app_root == kRecordAppName)
    app = kRecordAppName;
  else
    return refuse_connect(txid, "unsupported application: " + app);
  // describe() measures a player's play time from this tick.
  connect_tick = Brennick::tick_count();
  RTMPSession::record = app == kRecordAppName;

  std::string url;
  auto tc_url = connect_object.find("tcUrl");
  if (tc_url != connect_object.end() && tc_url->second.kind() == AMF_STRING) {
    // The port is dropped so URLs with and without ":1935" give the same stream key. A record
    // connection has its application name replaced by the live one, so its streams are keyed under
    // the live URL.
    url = strReplaceAll(tc_url->second.as_string(), ":1935/", "/");
    if (RTMPSession::record) url = strReplaceAll(url, kRecordAppName, live);
  }
  // A tcUrl that is not an application URL is accepted only if checkUrlApp allows it. It is then
  // cut at its last '/'. A missing tcUrl leaves the URL empty and goes through the same test.
  if (!isRtmpAppUrl(url)) {
    if (!checkUrlApp(url, "")) return refuse_connect(txid, "bad format tcurl: " + url);
    url = strBeforeLast(url, "/");
  }
  app_url = url;
  connected = true;

  // These three control messages go before the _result, so the client has the window, bandwidth
  // and chunk size before it sends more commands.
  send_window_ack_size();
  send_peer_bandwidth();
  send_chunk_size();

  std::string payload;
  amf_write_string(payload, "_result");
  amf_write_number(payload, txid);
  // 0x03 is the AMF0 object marker. amf_write_object_end closes each object.
  payload.push_back(0x03);
  amf_write_key(payload, "fmsVer");
  amf_write_string(payload, kServerVersion);
  amf_write_key(payload, "capabilities");
  amf_write_number(payload, kCapabilities);
  amf_write_object_end(payload);
  payload.push_back(0x03);
  amf_write_key(payload, "level");
  amf_write_string(payload, "status");
  amf_write_key(payload, "code");
  amf_write_string(payload, "NetConnection.Connect.Success");
  amf_write_key(payload, "description");
  amf_write_string(payload, "Connection succeeded.");
  amf_write_key(payload, "objectEncoding");
  amf_write_number(payload, object_encoding);
  amf_write_object_end(payload);
  // Arguments are message type 20 (AMF0 command), message stream 0, the payload, 0, and chunk
  // stream 3.
  send_packet(20, 0, payload, 0, 3);
  send_bwdone();
  return true;
}

// Each createStream gets the current next_stream_id, and the counter then moves up by one, so ids
// are only unique within this session.
bool RTMPServerSession::handle_createstream(double txid) {
  std::string payload;
  amf_write_string(payload, "_result");
  amf_write_number(payload, txid);
  amf_write_null(payload);
  amf_write_number(payload, next_stream_id);
  send_packet(20, 0, payload, 0, 3);
  ++next_stream_id;
  return true;
}

// Acknowledged with null and undefined and otherwise without effect. A publish may follow.
bool RTMPServerSession::handle_releasestream(double txid) {
  send_result(txid, AMFValue::null(), AMFValue::undefined());
  return true;
}

// Removes the first sub-stream record with that id. Sub-stream ids start at 2, so deleteStream for
// 1 removes nothing and the main publish stays registered.
bool RTMPServerSession::handle_deletestream(AMFReader& reader) {
  if (!read_command_object(reader, "handle_deletestream")) return false;
  AMFValue id = amf_read(reader);
  // Some encoders name the stream instead of giving its id; their publish
  // ends with the connection all the same, so any value is taken.
  if (!is_number(id)) {
    std::string text;
    LogInfo("%s deleteStream with a non-numeric stream id", describe(text, false).c_str());
    return true;
  }
  const double wanted = number_of(id);
  for (auto it = sub_streams.begin(); it != sub_streams.end(); ++it) {
    if (it->stream_id == wanted) {
      std::string text;
      LogInfo("%s delete substream1 %d", describe(text, false).c_str(), static_cast<int>(it->stream_id));
      sub_streams.erase(it);
      break;
    }
  }
  return true;
}

// A stream name given as a string gets no reply at all. Any other value, including null, gets a
// length of 0.
bool RTMPServerSession::handle_getstreamlength(double txid, AMFReader& reader) {
  if (!read_command_object(reader, "getStreamLength")) return false;
  AMFValue value = amf_read(reader);
  if (value.is_error()) return fail("getstreamlength exception");
  if (value.kind() == AMF_STRING) return true;
  std::string payload;
  amf_write_string(payload, "_result");
  amf_write_number(payload, txid);
  amf_write_null(payload);
  amf_write_number(payload, 0);
  send_packet(20, 0, payload, 0, 3);
  return true;
}

// -------------------------------------------------------------- refusals

// A refused client is told why before the connection ends: encoders and
// players show the description instead of a bare input/output error.
bool RTMPServerSession::refuse_connect(double txid, const std::string& text) {
  // The _error is sent before fail() stores the text, and the false return then ends the session.
  std::string payload;
  amf_write_string(payload, "_error");
  amf_write_number(payload, txid);
  amf_write_null(payload);
  payload.push_back(0x03);
  amf_write_key(payload, "level");
  amf_write_string(payload, "error");
  amf_write_key(payload, "code");
  amf_write_string(payload, "NetConnection.Connect.Rejected");
  amf_write_key(payload, "description");
  amf_write_string(payload, text);
  amf_write_object_end(payload);
  send_packet(20, 0, payload, 0, 3);
  return fail(text);
}

// The status code is chosen by the prefix of the stored error. "already has a publisher(" and
// "already have a publisher(" both begin with "already ha" and get BadName, as do bad or empty
// names. "add publisher failed..." or a failed authorisation gets Rejected. fail() must have set
// error_text before this is called.
bool RTMPServerSession::refuse_publish() {
  const std::string text = error_text;
  const bool bad_name = text.rfind("already ha", 0) == 0 || text.rfind("bad stream name", 0) == 0 ||
                        text.rfind("stream name cannot", 0) == 0;
  send_status(5, 1, "error", bad_name ? "NetStream.Publish.BadName" : "NetStream.Publish.Rejected", text);
  return fail(text);
}

// Status on chunk stream 5, message stream 1, then the session ends.
bool RTMPServerSession::refuse_play(const std::string& text) {
  send_status(5, 1, "error", "NetStream.Play.Failed", text);
  return fail(text);
}

// A player names its stream as a publisher does: an application with a path
// ("live/sub") prefixes the name, so both derive the same stream key.
std::string RTMPServerSession::play_name(const std::string& argument) {
  // The query is removed before the prefix from "app" is added, then put back for the
  // authorisation target. stream_name is overwritten as a side effect, so callers test it again,
  // since the prefixed name can fail is_valid_stream_name.
  std::string name = argument;
  std::string query;
  splitQuery(name, query);
  const std::string app = amf_get_string(connect_object, "app");
  if (!name.empty() && app.find('/') != std::string::npos) name = strAfter(app, "/") + name;
  stream_name = name;
  return query.empty() ? name : name + "?" + query;
}

// ----------------------------------------------------------- publishing

bool RTMPServerSession::derive_publish_name(const std::string& argument, bool fcpublish, std::string& name,
                                            std::string& full_name) {
  // There are three sources for the name. A non-empty argument gets the app's sub-path as a
  // prefix. FCPublish without a name takes the part of app after '/'. A publish without a name
  // reuses the stream_name from an earlier FCPublish, or falls back to app when the session has no
  // role. A query found anywhere replaces stream_query, and full_name always carries the last one.
  // stream_name is set only once, so later names are compared against the first.
  const std::string app = amf_get_string(connect_object, "app");
  auto split = [this](std::string& text) {
    std::string query;
    splitQuery(text, query);
    if (!query.empty()) stream_query = query;
  };
  auto from_app = [&]() -> bool {
    if (app.find('/') == std::string::npos) return fail("stream name cannot be empty.");
    name = strAfter(app, "/");
    if (name.empty()) return fail("stream name cannot be empty.");
    split(name);
    return true;
  };

  name = argument;
  split(name);
  if (!name.empty()) {
    if (app.find('/') != std::string::npos) {
      name = strAfter(app, "/") + name;
      split(name);
    }
  } else if (fcpublish) {
    if (!from_app()) return false;
  } else {
    name = stream_name;
    if (name.empty()) {
      if (role != kRoleNone) return fail("stream name cannot be empty.");
      if (!from_app()) return false;
    }
  }
  full_name = stream_query.empty() ? name : name + "?" + stream_query;
  if (stream_name.empty()) stream_name = name;
  return true;
}

bool RTMPServerSession::authorise(const char* role_text, const std::string& name, const std::string& full_name) {
  // A grant covers the role and stream it was asked for, nothing else.
  if (authorised && authorised_role == role_text && authorised_name == name) return true;
  // For example, full_name "cam?k=v" on a live connection gives the target "/live/cam?k=v".
  const std::string target = std::string(RTMPSession::record ? "/rec/" : "/live/") + full_name;
  bool granted;
  // std::exchange empties auth_wait_, so a verdict is consumed by exactly one replay. It grants
  // only if it finished, was positive, and was asked for this same role and name.
  if (std::shared_ptr<auth_wait> wait = std::exchange(auth_wait_, nullptr)) {
    // The replay of the command that waited: its verdict, once.
    std::lock_guard<std::mutex> guard(wait->lock);
    granted = wait->done && wait->granted && wait->role == role_text && wait->name == name;
  } else if (g_auth_check_async && has_socket() && !GetAuthUrlValues().host.empty()) {
    auto wait = std::make_shared<auth_wait>();
    wait->role = role_text;
    wait->name = name;
    auth_wait_ = wait;
    held_command_ = current_command_;
    awaiting_verdict_.store(true);
    // The call keeps its own time limit.
    set_admission_deadline(0);
    Brennick::CIocpServer* owner = server;
    const int socket_fd = fd;
    const uint64_t id = connection_id();
    // Only a weak reference goes into the callback. A verdict that arrives after the session has
    // dropped its wait is discarded.
    std::weak_ptr<auth_wait> weak = wait;
    g_auth_check_async("rtmp", role_text, target, [weak, owner, socket_fd, id](bool verdict) {
      std::shared_ptr<auth_wait> held = weak.lock();
      if (!held) return;  // the session is gone
      {
        std::lock_guard<std::mutex> guard(held->lock);
        held->done = true;
        held->granted = verdict;
      }
      // Only the connection with that identity: the descriptor may by now
      // serve another one.
      owner->resume_input(socket_fd, id);
    });
    return false;
  } else {
    granted = rtmp_check_auth(role_text, target);
  }
  if (!granted) return false;
  authorised = true;
  authorised_role = role_text;
  authorised_name = name;
  return true;
}

bool RTMPServerSession::register_publisher(const std::string& url, const char* has_publisher_text,
                                           const char* max_count_text) {
  // On success the session becomes the stream's publisher and is admitted with the full message
  // cap. On failure it keeps its role and registrations unchanged.
  switch (rtmp_admit_publisher(url, this, true)) {
    case kAdmitHasPublisher:
      return fail(std::string(has_publisher_text) + url + ")");
    case kAdmitMaxCount:
      return fail(max_count_text);
    case kAdmitNoMemory:
      return fail("add publisher failed(no memory)");
    default:
      break;
  }
  role = kRolePublisher;
  registered_kind = kRolePublisher;
  registered_url = url;
  admit_session();
  // The publisher's messages are reassembled straight into the stream's
  // pool; the reference keeps that pool alive as long as the decoder uses it.
  application_ref_ = RTMPManager::instance().find_application(url);
  // With no stream found, media_pool stays null and the decoder keeps using its own buffers.
  media_pool = application_ref_ ? &application_ref_->buffer_cache : nullptr;
  std::string text;
  LogInfo("%s build elapse %d ms.", describe(text, false).c_str(),
          static_cast<int>(Brennick::tick_count() - creation_tick));
  return true;
}

// The admission steps both publishing commands share for a name: the role,
// the one-publisher rule, the name check, authorisation, and either a
// sub-stream record or the main stream's registration.
bool RTMPServerSession::admit_publish(const std::string& name, const std::string& full_name,
                                      const char* has_publisher_text, const char* max_count_text, bool* sub_stream) {
  // The order matters: role, connect, the quick one-publisher test, then name validity, and only
  // then authorisation, so a refused name never asks the callback. The has_publisher test here can
  // go stale, and rtmp_admit_publisher repeats it under its lock.
  if (role == kRolePlayer) return fail("a player cannot publish( " + full_name + " )");
  // Without connect there is no application URL to key the stream by.
  if (!connected) return fail("publish before connect( " + full_name + " )");
  const std::string url = stream_url(name);
  if (RTMPManager::instance().has_publisher(url)) return fail(std::string(has_publisher_text) + url + ")");
  if (!is_valid_stream_name()) return fail("bad stream name( " + stream_name + " )");
  if (!authorise("publisher", name, full_name)) {
    if (awaiting_verdict_.load()) return false;
    return fail(" rtmp publisher auth failed!");
  }
  std::string text;
  *sub_stream = lower(name) != lower(stream_name);
  if (*sub_stream) {
    RTMPSubSession sub;
    sub.stream_id = static_cast<uint32_t>(sub_streams.size()) + 2;
    sub.name = name;
    sub_streams.push_back(sub);
    LogInfo("%s add substream %s", describe(text, false).c_str(), full_name.c_str());
    return true;
  }
  LogInfo("%s %s connected.", describe(text, false).c_str(), full_name.c_str());
  // A repeated publish of the main name after registration succeeds without registering twice.
  if (registered_kind == kRolePublisher) return true;
  return register_publisher(url, has_publisher_text, max_count_text);
}

bool RTMPServerSession::handle_fcpublish(double txid, AMFReader& reader) {
  // FCPublish gets a _result and an onFCPublish with the full name on chunk stream 5. A pending
  // verdict returns true without any reply; the replay sends it.
  if (!read_command_object(reader, "handle_fcpublish")) return false;
  AMFValue argument = amf_read(reader);
  if (argument.kind() != AMF_STRING) return fail("handle_fcpublish bad stream name");
  std::string name, full_name;
  if (!derive_publish_name(argument.as_string(), true, name, full_name)) return refuse_publish();
  bool sub_stream = false;
  if (!admit_publish(name, full_name, "already has a publisher(", "add publisher failed ( maxcount )", &sub_stream))
    return awaiting_verdict_.load() || refuse_publish();

  send_result(txid, AMFValue::null(), AMFValue::undefined());
  std::string payload;
  amf_write_string(payload, "onFCPublish");
  amf_write_number(payload, txid);
  amf_write_null(payload);
  payload.push_back(0x03);
  amf_write_key(payload, "code");
  amf_write_string(payload, "NetStream.Publish.Start");
  amf_write_key(payload, "description");
  amf_write_string(payload, full_name);
  amf_write_object_end(payload);
  send_packet(20, 0, payload, 0, 5);
  apply_shrink_policy();
  return true;
}

bool RTMPServerSession::handle_publish(double txid, AMFReader& reader) {
  if (!read_command_object(reader, "handle_publish")) return false;
  AMFValue argument = amf_read(reader);
  if (argument.kind() != AMF_STRING) return fail("handle_publish bad stream name");
  // refuse_publish reports error_text, so fail() stores the reason first.
  if (role == kRolePlayer) {
    fail("a player cannot publish( " + argument.as_string() + " )");
    return refuse_publish();
  }
  std::string name, full_name;
  if (!derive_publish_name(argument.as_string(), false, name, full_name)) return refuse_publish();
  std::string text;
  LogInfo("%s publish %s", describe(text, false).c_str(), full_name.c_str());

  uint32_t message_stream = 1;
  // An existing publisher is answered on the message stream of a matching sub-stream, or on 1 when
  // none matches, and is not admitted again.
  if (role == kRolePublisher) {
    for (const RTMPSubSession& sub : sub_streams) {
      if (lower(sub.name) == lower(name)) {
        message_stream = sub.stream_id;
        break;
      }
    }
  } else {
    bool sub_stream = false;
    if (!admit_publish(name, full_name, "already have a publisher(", "add publisher failed( maxcount )", &sub_stream))
      return awaiting_verdict_.load() || refuse_publish();
  }

  std::string payload;
  amf_write_string(payload, "onStatus");
  amf_write_number(payload, 0);
  amf_write_null(payload);
  payload.push_back(0x03);
  amf_write_key(payload, "level");
  amf_write_string(payload, "status");
  amf_write_key(payload, "code");
  amf_write_string(payload, "NetStream.Publish.Start");
  amf_write_key(payload, "description");
  amf_write_string(payload, "Stream is now published.");
  amf_write_key(payload, "details");
  amf_write_string(payload, full_name);
  amf_write_object_end(payload);
  // onStatus goes on chunk stream 8, and then the _result follows.
  send_packet(20, message_stream, payload, 0, 8);
  send_result(txid, AMFValue::null(), AMFValue::null());
  apply_shrink_policy();
  return true;
}

bool RTMPServerSession::handle_fcunpublish(AMFReader& reader) {
  if (!read_command_object(reader, "handle_fcunpublish")) return false;
  AMFValue argument = amf_read(reader);
  if (argument.kind() != AMF_STRING) return fail("handle_fcunpublish bad stream name");
  // The query is dropped before matching. A name with no sub-stream record is answered on message
  // stream 1, and the main publisher stays registered until the connection closes.
  const std::string name = strPrefix(argument.as_string(), "?", true);
  uint32_t message_stream = 1;
  for (auto it = sub_streams.begin(); it != sub_streams.end(); ++it) {
    if (lower(it->name) == lower(name)) {
      message_stream = it->stream_id;
      std::string text;
      LogInfo("%s delete substream0 %s", describe(text, false).c_str(), name.c_str());
      sub_streams.erase(it);
      break;
    }
  }
  send_on_status(5, message_stream, "NetStream.Unpublish.Success", "Stop publishing.");
  return true;
}

// -------------------------------------------------------------- playing

bool RTMPServerSession::handle_play(AMFReader& reader) {
  // The name is tested before and after play_name adds the app prefix. Connect and authorisation
  // come before any reply, and a pending verdict keeps the connection open. StreamBegin is sent
  // before the play statuses.
  if (!read_command_object(reader, "handle_play")) return false;
  AMFValue argument = amf_read(reader);
  if (argument.kind() != AMF_STRING) return fail("play bad stream name");
  if (role == kRolePublisher) return fail("a publisher cannot play( " + argument.as_string() + " )");
  stream_name = argument.as_string();
  if (!is_valid_stream_name()) return refuse_play("play bad stream name( " + stream_name + " )");
  std::string full_name = play_name(stream_name);
  if (!is_valid_stream_name()) return refuse_play("play bad stream name( " + stream_name + " )");
  // Before anything goes out or the callback is asked about a stream whose
  // application URL is not known yet.
  if (!connected) return fail("play before connect( " + stream_name + " )");
  if (!authorise("player", stream_name, full_name))
    return awaiting_verdict_.load() || refuse_play(" rtmp player auth failed!");
  send_user_control(true);
  if (!start_play()) return false;
  std::string text;
  LogInfo("%s play %s", describe(text, false).c_str(), full_name.c_str());
  return true;
}

bool RTMPServerSession::handle_play2(double txid, AMFReader& reader) {
  // play2 must carry an object. A missing or non-string streamName is logged and accepted without
  // playing. After that it follows handle_play's steps but sends no StreamBegin and ends with a
  // _result.
  if (!read_command_object(reader, "handle_play2")) return false;
  AMFValue argument = amf_read(reader);
  std::string text;
  if (argument.kind() != AMF_OBJECT) {
    LogInfo("%s play2 bad object", describe(text, false).c_str());
    return fail("play2 bad object");
  }
  auto found = argument.object_ptr()->find("streamName");
  if (found == argument.object_ptr()->end() || found->second.kind() != AMF_STRING) {
    LogInfo("%s play2 streamName format error", describe(text, false).c_str());
    return true;
  }
  if (role == kRolePublisher) return fail("a publisher cannot play( " + found->second.as_string() + " )");
  stream_name = found->second.as_string();
  if (!is_valid_stream_name()) return refuse_play("play2 bad stream name( " + stream_name + " )");
  const std::string full_name = play_name(stream_name);
  if (!is_valid_stream_name()) return refuse_play("play2 bad stream name( " + stream_name + " )");
  LogInfo("%s play2 %s", describe(text, false).c_str(), full_name.c_str());
  if (!connected) return fail("play before connect( " + stream_name + " )");
  if (!authorise("player", stream_name, full_name))
    return awaiting_verdict_.load() || refuse_play(" rtmp player auth failed!");
  if (!start_play()) return false;
  send_result(txid, AMFValue::null(), AMFValue::null());
  return true;
}

// Sends Reset and Start statuses, then |RtmpSampleAccess as a data message on chunk stream 5, then
// clears paused and the codec state. The first call registers the player under get_stream_url()
// and raises its message cap. Later calls, such as unpause, make the player wait for a key frame
// and the sequence headers again.
bool RTMPServerSession::start_play() {
  if (role == kRolePublisher) return fail("a publisher cannot play( " + stream_name + " )");
  if (!connected) return fail("play before connect( " + stream_name + " )");
  send_on_status(5, 1, "NetStream.Play.Reset", "Resetting and start live");
  send_on_status(5, 1, "NetStream.Play.Start", "Start live");
  std::string payload;
  amf_write_string(payload, "|RtmpSampleAccess");
  amf_write_boolean(payload, true);
  amf_write_boolean(payload, true);
  send_packet(18, 1, payload, 0, 5);

  set_paused(false);
  role = kRolePlayer;
  video_header_seen = false;
  audio_header_seen = false;
  audio_codec = -1;
  video_codec = -1;

  std::string text;
  if (!player_registered) {
    player_registered = true;
    registered_kind = kRolePlayer;
    registered_url = get_stream_url();
    admit_session();
    RTMPManager::instance().add_player(registered_url, this);
    LogInfo("%s build elapse %d ms", describe(text, false).c_str(),
            static_cast<int>(Brennick::tick_count() - creation_tick));
  } else if (RTMPApplication* app = application()) {
    // Playing again (a resume): start over from a key frame with the
    // sequence headers, as a new player does.
    CAutoLock guard(app->subscriber_lock);
    video_started = false;
    audio_header_sent = false;
    gop_catchup = false;
    gop_lag = 0;
  }
  apply_shrink_policy();
  return true;
}

void RTMPServerSession::set_paused(bool on) {
  // With a stream present, the flag changes under the stream's subscriber lock and then the output
  // lock. Without one, only the output lock is taken.
  RTMPApplication* app = application();
  if (!app) {
    CAutoLock guard(output.lock);
    paused = on;
    return;
  }
  CAutoLock stream_guard(app->subscriber_lock);
  CAutoLock guard(output.lock);
  paused = on;
}

bool RTMPServerSession::handle_pause(double txid, AMFReader& reader) {
  // A non-player gets only a log line and the _result. Pausing sends Pause.Notify and a StreamEOF
  // user control. Unpausing sends Unpause.Notify and StreamBegin, then start_play, which also
  // clears paused.
  if (!read_command_object(reader, "handle_pause")) return false;
  AMFValue pausing = amf_read(reader);
  if (pausing.kind() != AMF_BOOLEAN) return fail("handle_pause bad paused");
  std::string text;
  if (role != kRolePlayer) {
    LogInfo("%s pause ignored(not a player)", describe(text, false).c_str());
  } else if (pausing.as_boolean()) {
    LogInfo("%s paused live", describe(text, false).c_str());
    send_on_status(5, 1, "NetStream.Pause.Notify", "Paused live");
    send_user_control(false);
    set_paused(true);
  } else {
    LogInfo("%s unpaused live", describe(text, false).c_str());
    send_on_status(5, 1, "NetStream.Unpause.Notify", "Unpaused live");
    send_user_control(true);
    if (!start_play()) return false;
  }
  send_result(txid, AMFValue::null(), AMFValue::null());
  return true;
}

// --------------------------------------------------------------- replies

void RTMPServerSession::send_result(double txid, const AMFValue& first, const AMFValue& second) {
  // A transaction id of zero or below is logged, but the reply still goes out, on chunk stream 2.
  if (!(txid > 0)) {
    std::string text;
    LogInfo("%s transction id not zero.", describe(text, false).c_str());
  }
  std::string payload;
  amf_write_string(payload, "_result");
  amf_write_number(payload, txid);
  amf_write(payload, first);
  amf_write(payload, second);
  send_packet(20, 0, payload, 0, 2);
}

void RTMPServerSession::send_on_status(uint32_t chunk_stream, uint32_t message_stream, const char* code,
                                       const char* description) {
  // Same as send_status with the level fixed to "status".
  send_status(chunk_stream, message_stream, "status", code, description);
}

void RTMPServerSession::send_status(uint32_t chunk_stream, uint32_t message_stream, const char* level,
                                    const char* code, const std::string& description) {
  std::string payload;
  amf_write_on_status(payload, level, code, description);
  send_packet(20, message_stream, payload, 0, chunk_stream);
}

void RTMPServerSession::send_window_ack_size() {
  std::string payload;
  // Type 5 window acknowledgement size on chunk stream 2, message stream 0.
  put_be32(payload, kWindowAckSize);
  send_packet(5, 0, payload, 0, 2);
}

void RTMPServerSession::send_peer_bandwidth() {
  std::string payload;
  put_be32(payload, kWindowAckSize);
  // Type 6 peer bandwidth: the window, then limit type 2, which RTMP calls dynamic.
  payload.push_back(2);
  send_packet(6, 0, payload, 0, 2);
}

void RTMPServerSession::send_chunk_size() {
  // The same size the shared media encoding uses.
  const uint32_t size = std::max<uint32_t>(128, g_rtmp_config.chunksize);
  std::string payload;
  put_be32(payload, size);
  send_packet(1, 0, payload, 0, 2);
  out_chunk_size = size;
}

void RTMPServerSession::send_bwdone() {
  std::string payload;
  // onBWDone with transaction id 0 and a null object.
  amf_write_string(payload, "onBWDone");
  amf_write_number(payload, 0);
  amf_write_null(payload);
  send_packet(20, 0, payload, 0, 3);
}

void RTMPServerSession::send_user_control(bool begin) {
  std::string payload;
  // Event 0 is StreamBegin and event 1 is StreamEOF, both for message stream 1.
  put_be16(payload, begin ? 0 : 1);
  put_be32(payload, 1);
  send_packet(4, 0, payload, 0, 2);
}

void RTMPServerSession::send_ping_response(const uint8_t* bytes) {
  std::string payload;
  // Event 7 answers a ping by echoing its four bytes. handle_message has already checked that they
  // are there.
  put_be16(payload, 7);
  payload.append(reinterpret_cast<const char*>(bytes), 4);
  send_packet(4, 0, payload, 0, 2);
}
