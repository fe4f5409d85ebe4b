// The HTTP session: request dispatch by method and path, the authorisation
// gate the route handlers share, the file output pump, and the session's
// close and destruction.
#include "http/http_session.h"

#include <cinttypes>
#include <cstdlib>
#include <memory>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "http/http_manager.h"
#include "http/route_rules.h"
#include "net/address.h"
#include "net/epoll_server.h"
#include "net/send_buffer.h"
#include "rtmp/rtmp_manager.h"

HTTPSession::HTTPSession(int socket_fd, Brennick::CIocpServer* owner, bool https)
    : HTTPHandler(socket_fd, owner, https), https_(https) {
  tick = Brennick::tick_count();
}

HTTPSession::~HTTPSession() {
  if (queued_on_task) HTTPManager::instance().task.remove_session(this);
  if (!viewer_url.empty()) HTTPManager::instance().remove_hls_dash_player(viewer_url, this);
  websocket.reset();
  std::free(work_buffer);
  work_buffer = nullptr;
}

int HTTPSession::handle_message() {
  std::unique_ptr<HttpPackage> request = parser.pop();
  if (!request) {
    LogInfo("http-session(obj: %p, ip: %s) handle_message empty", static_cast<void*>(this),
            peer_address().c_str());
    return 0;
  }
  origin = request->header("Origin");
  version = request->version();
  close_after_output = version == "HTTP/1.0";
  dispatch(*request);
  return 0;
}

void HTTPSession::dispatch(HttpPackage& request) {
  const std::string path = request.url();
  const std::string host = request.header("host");
  const std::string method = request.method();
  static const std::string not_implemented = "Not Implemented";

  if (method == "GET") {
    std::string home_file;
    if (is_live_path(path)) {
      handle_live(path, host, request);
    } else if (is_rec_path(path)) {
      handle_rec(path, host, request);
    } else if (is_vod_path(path) || is_ims_path(path)) {
      handle_download(path, request);
    } else if (is_api_path(path)) {
      handle_api(path, request);
    } else if (is_webrtc_socket_path(path)) {
      handle_webrtc_socket(request);
    } else if (is_iptv_path(path)) {
      handle_iptv(request);
    } else if (find_home_file(path, home_file)) {
      handle_home_file(path, request);
    } else {
      send_status("501", not_implemented);
    }
  } else if (method == "POST") {
    if (is_vod_path(path) || is_ims_path(path)) {
      handle_upload(path, request);
    } else if (is_whip_path(path)) {
      handle_whip(request);
    } else if (is_whep_path(path)) {
      handle_whep(request);
    } else if (is_wms_path(path)) {
      handle_wms(httpToRtmpUrl(host, path, ".wms"), request);
    } else if (is_api_path(path)) {
      handle_api(path, request);
    } else {
      send_status("501", not_implemented);
    }
  } else if (method == "HEAD") {
    handle_hls_dash(httpVhostPath(host, path), request);
  } else if (method == "DELETE") {
    if (is_whip_path(path)) {
      handle_whip(request);
    } else if (is_whep_path(path)) {
      handle_whep(request);
    } else {
      send_status("501", not_implemented);
    }
  } else {
    // PUT and every other method.
    send_status("501", not_implemented);
  }
}

bool HTTPSession::check_auth(const std::string& role, const HttpPackage& request) {
  if (Brennick::is_local_host(peer_address())) return true;
  if (HTTPManager::check_auth_url("http", role, request.encoded_target())) return true;
  send_status("401", "Unauthorized(third)");
  return false;
}

int HTTPSession::fill_output() {
  if (type != http_session_hls && type != http_session_dash && type != http_session_download) return -1;
  Brennick::tcp_send_data* buffer = get_send_data();
  if (buffer == nullptr) return 1005;
  buffer->add_ref();
  int result;
  bool queued = false;
  {
    // Producers on other threads push under the same lock; the block goes
    // behind whatever they queued before it.
    CAutoLock guard(output.lock);
    result = file.read_block(buffer);
    if (result == 0 || result == 2009) queued = output.active_queue().push(buffer) == 0;
  }
  if (queued) arm_output();
  buffer->release();
  return result;
}

std::string HTTPSession::describe() {
  std::string prefix;
  switch (type) {
    case http_session_flv:
      prefix = https_ ? "https-flv(obj: " : "http-flv(obj: ";
      break;
    case http_session_websocket:
      prefix = https_ ? "websocks-flv(obj: " : "websock-flv(obj: ";
      break;
    case http_session_hls:
      prefix = https_ ? "https-hls(obj: " : "http-hls(obj: ";
      break;
    case http_session_download:
      prefix = https_ ? "https-file(obj: " : "http-file(obj: ";
      break;
    default:
      return std::string();
  }
  char text[64];
  snprintf(text, sizeof(text), "%p", static_cast<void*>(this));
  prefix += text;
  prefix += ", ip: ";
  prefix += peer_address();
  prefix += ", sock: ";
  prefix += std::to_string(connection_id());
  prefix += ")";
  return prefix;
}

uint64_t HTTPSession::connection_id() const {
  // The connection's identity counter; the record is set when the listener
  // registers the connection and lives as long as the session.
  return record != nullptr ? record->id : 0;
}

void HTTPSession::on_close() {
  release_buffers();
  if ((type == http_session_flv || type == http_session_websocket) && !stream_url.empty()) {
    LogInfo("%s close(%" PRIu64 ")", describe().c_str(), connection_id());
    RTMPManager::instance().delete_flv(stream_url, this);
  }
}

bool HTTPSession::output_in_progress() {
  // Answers leave in request order: a request that arrives behind a
  // streamed reply waits for it.
  if (type == http_session_flv || type == http_session_wait_file || queued_on_task) return true;
  if (type == http_session_hls || type == http_session_dash || type == http_session_download) {
    // An open file with nothing left (an empty download) never produces a
    // block: it must not hold back the close or the next request.
    return file.file != nullptr && !file.finished && file.remaining > 0;
  }
  return false;
}
