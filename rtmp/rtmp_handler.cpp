// Server side of an RTMP connection: handshake, decoding, message queuing.
#include "rtmp/rtmp_handler.h"

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "net/epoll_server.h"
#include "net/socket_base.h"
#include "rtmp/rtmp_handshake.h"

namespace {
constexpr uint32_t kDropReportPeriodMs = 30000;
}

RTMPHandler::RTMPHandler(int socket_fd, Brennick::CIocpServer* owner)
    : CTcpHandler(socket_fd, owner != nullptr && g_rtmp_config.ssl, owner), last_drop_report(Brennick::tick_count()) {
  // Nagle would hold a message behind the previous one until the player's
  // delayed acknowledgement: up to tens of milliseconds on a live stream.
  if (owner != nullptr && socket_fd >= 0) set_tcp_nodelay(socket_fd);
}

RTMPHandler::~RTMPHandler() = default;

std::function<void()> RTMPHandler::closer() {
  if (!has_socket()) return {};
  Brennick::CIocpServer* owner = server;
  const int socket_fd = fd;
  // The hold keeps this handler from being released until the closer has
  // run, however soon the connection leaves on its own; not registered (any
  // more) means it is already on its way out.
  Brennick::_tagSockPlus* held = owner->hold(this);
  if (held == nullptr) return {};
  return [this, owner, socket_fd, held] {
    close();
    owner->end_hold(socket_fd, held);
  };
}

int RTMPHandler::request_output() {
  if (server == nullptr) return 0;
  return arm_output();
}

int RTMPHandler::flush_output() {
  if (server == nullptr) return 0;
  return send_now();
}

int RTMPHandler::queue_bytes(const uint8_t* bytes, int32_t n) {
  Brennick::tcp_send_data* data = get_send_data();
  if (data == nullptr) return 1005;
  data->add_ref();
  if (data->append(bytes, n) != n) {
    data->release();
    return 1005;
  }
  int result = 0;
  {
    CAutoLock guard(output.lock);
    if (closed || closing.load())
      result = 107;
    else
      output.active_queue().push(data);
  }
  data->release();
  if (result != 0) return result;
  const int armed = request_output();
  // A connection that is closing already refuses write interest; the bytes
  // are queued all the same.
  return armed == 107 ? 0 : armed;
}

int RTMPHandler::handle_c0() {
  if (input.used() < 1) return 0;
  uint8_t c0 = 0;
  input.read(&c0, 1);
  if (c0 != kHandshakeVersion) {
    error_text = "only plaintext handshake supported";
    return -1;
  }
  if (queue_bytes(&c0, 1) != 0) {
    std::string text;
    LogInfo("%s handle_c0() send s0 failed", describe(text, false).c_str());
    error_text = "send c0 reply failed.";
    return -2;
  }
  handshake_state = kHandshakeWaitC1;
  return 0;
}

int RTMPHandler::handle_c1() {
  if (static_cast<size_t>(input.used()) < kHandshakeBlockSize) return 0;
  uint8_t c1[kHandshakeBlockSize];
  input.read(c1, static_cast<int32_t>(kHandshakeBlockSize));
  uint8_t answer[2 * kHandshakeBlockSize];
  int schema = -1;
  bool complex_failed = false;
  handshake_answer_c1(c1, answer, &schema, &complex_failed);
  if (complex_failed) LogInfo("try rtmp complex schema1 failed");
  // S1 and S2 leave in one queued buffer: the same bytes, one write.
  if (queue_bytes(answer, static_cast<int32_t>(sizeof(answer))) != 0) {
    std::string text;
    error_text = describe(text, false) +
                 (schema >= 0 ? " handle_c1 complex handshake failed1" : " handle_c1 simple handshake failed1");
    return -1;
  }
  handshake_state = kHandshakeWaitC2;
  return 0;
}

int RTMPHandler::handle_c2() {
  if (static_cast<size_t>(input.used()) < kHandshakeBlockSize) return 0;
  input.skip(static_cast<int32_t>(kHandshakeBlockSize));
  handshake_state = kHandshakeDone;
  return 0;
}

int RTMPHandler::handleData() {
  int result = 0;
  while (result == 0) {
    const uint32_t state = handshake_state;
    switch (state) {
      case kHandshakeWaitC0:
        result = handle_c0();
        break;
      case kHandshakeWaitC1:
        result = handle_c1();
        break;
      case kHandshakeWaitC2:
        result = handle_c2();
        break;
      default:
        result = decode(input);
        break;
    }
    // A completed step goes on with what is left; a step that waits for
    // more bytes, and the chunk stream, end the call.
    if (state == kHandshakeDone || handshake_state == state || input.used() == 0) break;
  }
  if (result == 0) return 0;
  std::string text;
  LogInfo("%s %s", describe(text, false).c_str(), error_text.c_str());
  return 110;
}

void RTMPHandler::on_close() { release_buffers(); }

int RTMPHandler::send_message(SharedBuffer* buffer) { return queue_message(buffer, true); }

int RTMPHandler::send_backlog(SharedBuffer* buffer) { return queue_message(buffer, false); }

int RTMPHandler::queue_message(SharedBuffer* buffer, bool shaped) {
  if (buffer == nullptr) return 0;
  {
    CAutoLock guard(output.lock);
    // A paused player still gets its command replies, pings and the resume
    // sequence: only media is held back.
    if (closed || closing.load() || (paused && buffer->state == kBufferMedia)) return request_output();
    last_active.store(Brennick::tick_count());
    const uint32_t queued = static_cast<uint32_t>(output.active_queue().size());
    if (shaped && shrink.should_drop_message(buffer, queued)) {
      if (buffer->type == 8)
        ++audio_drops;
      else
        ++video_drops;
      const uint32_t now = Brennick::tick_count();
      if (now - last_drop_report >= kDropReportPeriodMs) {
        std::string text;
        LogInfo("%s drop frame( audio: %d, video: %d )", describe(text, false).c_str(), static_cast<int>(audio_drops),
                static_cast<int>(video_drops));
        audio_drops = 0;
        video_drops = 0;
        last_drop_report = now;
      }
    } else if (buffer->state == kBufferControl || buffer->encoded != nullptr) {
      if (buffer->encoded != nullptr) output.active_queue().push(buffer->encoded);
    } else {
      Brennick::tcp_send_data* data = get_send_data();
      if (data == nullptr) return 1005;
      data->add_ref();
      if (encode_media(*buffer, data) > 0) output.active_queue().push(data);
      data->release();
    }
  }
  return flush_output();
}
