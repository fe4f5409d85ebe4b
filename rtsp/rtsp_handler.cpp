// RTSP connection base: session id, head limit and the receive path.
#include "rtsp/rtsp_handler.h"

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "net/thread.h"

namespace {

// Milliseconds since the process started.
uint64_t process_milliseconds() {
  static const uint64_t start = Brennick::tick_count64();
  return Brennick::tick_count64() - start;
}

}  // namespace

RTSPHandler::RTSPHandler(int socket_fd, Brennick::CIocpServer* owner)
    : CTcpHandler(socket_fd, g_rtsp_config.ssl && (socket_fd > 0 || owner != nullptr), owner) {
  if (socket_fd > 0 || owner != nullptr) {
    const uint64_t earlier = process_milliseconds();
    const uint64_t later = process_milliseconds();
    session_id = std::to_string(later) + std::to_string(earlier);
    decoder.max_header = g_rtsp_config.rtspmaxheader;
  } else {
    param_lock.Init();
  }
}

int RTSPHandler::handleData() {
  if (awaiting_verdict_.load()) return 0;
  const int result = decoder.decode(input);
  if (result == 0 || result == 2023) {
    const bool completed = decoder.message_count() > 0;
    handle_queued_messages();
    note_head(completed);
    return 0;
  }
  LogInfo("%s parse data failed( %d )", describe().c_str(), result);
  return 110;
}

void RTSPHandler::handle_queued_messages() {
  // Every complete request is answered now: a client that pipelines two
  // requests in one write waits for both replies before it sends more.
  while (decoder.message_count() > 0 && !awaiting_verdict_.load()) handle_message();
  if (!keeps_frames()) decoder.drop_frames();
}

void RTSPHandler::note_head(bool completed) {
  if (decoder.frame_mode || decoder.buffered() == 0 || awaiting_verdict_.load()) {
    head_started_.store(0);
  } else if (completed || head_started_.load() == 0) {
    // Zero means "none": a tick of exactly 0 is taken as 1.
    const uint32_t now = Brennick::tick_count();
    head_started_.store(now != 0 ? now : 1u);
  }
}

bool RTSPHandler::head_timed_out(int32_t limit_ms) const {
  const uint32_t started = head_started_.load();
  return started != 0 && tick_elapsed(&started, limit_ms);
}
