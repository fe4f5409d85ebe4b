// HTTP-FLV and WebSocket-FLV subscriptions of an HTTP session: the live-path
// router, the two subscription handshakes with the bytes the session sends
// first, and the per-frame queueing with its drop policy. The FLV tags come
// from the stream hub's FLV swap (rtmp/flv_swap.h), shared by reference.
#include <atomic>
#include <new>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "http/flv_delivery.h"
#include "http/http_session.h"
#include "http/websocket.h"
#include "net/send_buffer.h"
#include "rtmp/rtmp_manager.h"

namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Frame drops are reported at most this often per subscriber.
constexpr uint32_t kDropReportMs = 30000;

std::atomic<uint64_t> g_stalled_closed{0};

}  // namespace

int HTTPSession::handle_live(const std::string& path, const std::string& host, HttpPackage& request) {
  if (request.connection_upgrade && request.websocket_upgrade)
    return upgrade_websocket(httpToRtmpUrl(host, path, ".flv"), request);
  if (ends_with(path, ".flv")) return handle_http_flv(httpToRtmpUrl(host, path, ".flv"), request);
  if (ends_with(path, ".wms")) return handle_wms(httpToRtmpUrl(host, path, ".wms"), request);
  return handle_hls_dash(httpVhostPath(host, path), request);
}

int HTTPSession::handle_http_flv(const std::string& url, HttpPackage& request) {
  if (!check_auth("player", request)) return -1;
  const std::string header = flv_file_header(RTMPManager::instance().get_flv_flags(url));
  if (header.empty()) {
    send_status("500", "bad rtmp source.");
    return -1;
  }
  Brennick::tcp_send_data* buffer = get_send_data();
  if (buffer == nullptr) {
    send_status("500", "no memory.");
    return -1;
  }
  buffer->add_ref();
  // HTTP/1.0 has no chunked coding: the body is the bare FLV file and ends
  // when the connection closes.
  flv_until_close_ = version == "HTTP/1.0";
  HttpResponse response(version);
  response.ok_200("video/x-flv", flv_until_close_ ? "" : "chunked", origin);
  const std::string head = response.head_text();
  bool queued = false;
  {
    // Head and file header go out as one piece, ahead of any tag the hub
    // may queue once the session is subscribed.
    CAutoLock guard(output.lock);
    const int32_t size = static_cast<int32_t>(header.size());
    if (buffer->append(head.data(), static_cast<int32_t>(head.size())) > 0 &&
        (flv_until_close_ ? buffer->append(header.data(), size) > 0
                          : http_chunk_append(buffer, header.data(), size) == 0))
      queued = output.active_queue().push(buffer) == 0;
  }
  buffer->release();
  if (!queued) {
    send_status("500", "no memory.");
    return -1;
  }
  arm_output();
  stream_url = url;
  type = http_session_flv;
  // The policy is named and sized before the hub can call send_frame.
  shrink_policy.name = describe();
  shrink_policy.set_byte_limit(g_http_config.flvblock);
  if (!RTMPManager::instance().add_flv(url, this)) {
    send_status("500", "build play stream failed.");
    return -2;
  }
  return 0;
}

int HTTPSession::upgrade_websocket(const std::string& url, HttpPackage& request) {
  const std::string key = request.header("Sec-WebSocket-Key");
  const std::string protocol = request.header("Sec-WebSocket-Protocol");
  HttpResponse response(version);
  response.build_101(ws_accept_key(key), protocol, origin);
  std::string header;
  if (!url.empty()) {
    header = flv_file_header(RTMPManager::instance().get_flv_flags(url));
    if (header.empty()) {
      send_status("500", "bad rtmp source.");
      return -1;
    }
  }
  Brennick::tcp_send_data* buffer = get_send_data();
  if (buffer == nullptr) {
    send_status("500", "no memory.");
    return -1;
  }
  buffer->add_ref();
  const std::string head = response.head_text();
  bool queued = false;
  bool no_handler = false;
  {
    CAutoLock guard(output.lock);
    type = http_session_websocket;
    websocket.reset(new (std::nothrow) WebSocketHandler());
    if (!websocket) {
      no_handler = true;
    } else {
      websocket->owner = this;
      websocket->send_callback = [this](const std::string& frame) { websocket_send(frame); };
      if (buffer->append(head.data(), static_cast<int32_t>(head.size())) > 0 &&
          (header.empty() || ws_append_flv_header(header.data(), header.size(), buffer) == 0))
        queued = output.active_queue().push(buffer) == 0;
    }
  }
  buffer->release();
  if (no_handler) {
    send_status("500", "no enough memory.");
    return -2;
  }
  if (queued) arm_output();
  if (url.empty()) return 0;
  stream_url = url;
  shrink_policy.name = describe();
  shrink_policy.set_byte_limit(g_http_config.flvblock);
  if (!RTMPManager::instance().add_flv(url, this)) {
    {
      CAutoLock guard(output.lock);
      websocket.reset();
    }
    send_status("500", "build play stream failed1.");
    return -3;
  }
  return 0;
}

int HTTPSession::send_frame(Brennick::tcp_send_data* buffer, bool is_audio, bool keep) {
  if (type != http_session_flv && type != http_session_websocket) return 0;
  if (flv_stalled_ || closing.load()) return 0;
  {
    CAutoLock guard(output.lock);
    const int32_t queued = output.active_queue().queued_bytes(false);
    if (queued < 0) return 0;
    if (static_cast<uint64_t>(queued) > flv_hard_limit_bytes(g_http_config.flvblock)) {
      // Pieces that must pass (key frames, headers) would otherwise grow the
      // queue of a reader that never reads without limit.
      flv_stalled_ = true;
      g_stalled_closed.fetch_add(1);
      LogInfo("%s closed: reader stalled with %d bytes queued", shrink_policy.name.c_str(), static_cast<int>(queued));
    } else if (!shrink_policy.should_drop(is_audio, keep, static_cast<uint32_t>(queued))) {
      output.active_queue().push(buffer);
    } else {
      if (is_audio)
        ++dropped_audio;
      else
        ++dropped_video;
      const uint32_t now = Brennick::tick_count();
      if (now - tick >= kDropReportMs && (dropped_audio || dropped_video)) {
        LogInfo("%s drop frame( audio: %d, video : %d )", shrink_policy.name.c_str(), static_cast<int>(dropped_audio),
                static_cast<int>(dropped_video));
        dropped_audio = 0;
        dropped_video = 0;
        tick = now;
      }
    }
  }
  if (flv_stalled_) {
    // What is queued is dropped with the connection.
    close(true);
    return 0;
  }
  return arm_output();
}

void HTTPSession::websocket_send(const std::string& bytes) { send_string(bytes); }

uint32_t HTTPSession::flv_type() { return static_cast<uint32_t>(type); }

MediaMeta& HTTPSession::flv_meta() { return meta; }

void HTTPSession::close_flv() {
  // The stream ended: the body ends in its own framing before the close,
  // so that a player sees a clean end rather than a cut connection.
  std::string end;
  if (type == http_session_websocket && websocket) {
    ws_package close_frame;
    close_frame.opcode = ws_close;
    close_frame.payload = std::string("\x03\xe8", 2);  // 1000: normal closure
    end = ws_serialize(close_frame);
  } else if (type == http_session_flv && !flv_until_close_) {
    end = "0\r\n\r\n";
  }
  if (!end.empty()) send_string(end);
  close();
}

uint64_t flv_stalled_close_count() { return g_stalled_closed.load(); }
