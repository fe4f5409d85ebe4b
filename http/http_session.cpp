// The HTTP session: request dispatch by method and path, the authorisation
// gate the route handlers share, the file output pump, and the session's
// close and destruction.
#include "http/http_session.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <memory>
#include <utility>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "http/http_config.h"
#include "http/http_manager.h"
#include "http/route_rules.h"
#include "net/address.h"
#include "net/epoll_server.h"
#include "net/send_buffer.h"
#include "rtmp/rtmp_manager.h"

namespace {

// Routes that take no body may still get a small one (some clients send
// one with anything); more is refused before it is read.
constexpr uint64_t kNoBodyRouteLimit = 64 * 1024;
// Signalling and API bodies (SDP offers, JSON) are small.
constexpr uint64_t kSmallBodyRouteLimit = 16ull << 20;

bool is_upload_route(const std::string& method, const std::string& path) {
  return method == "POST" && (is_vod_path(path) || is_ims_path(path));
}

bool is_small_body_route(const std::string& method, const std::string& path) {
  if (method == "POST") return is_whip_path(path) || is_whep_path(path) || is_wms_path(path) || is_api_path(path);
  return method == "DELETE" && (is_whip_path(path) || is_whep_path(path));
}

// Routes a page on another origin may call (and so preflight).
bool is_cross_origin_route(const std::string& path) {
  return is_live_path(path) || is_rec_path(path) || is_vod_path(path) || is_ims_path(path) ||
         is_api_path(path) || is_whip_path(path) || is_whep_path(path) || is_wms_path(path);
}

// A header list a preflight may be granted as asked: tokens and commas.
bool is_header_list(const std::string& text) {
  if (text.empty() || text.size() > 1024) return false;
  for (unsigned char c : text)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == ',' || c == ' ')) return false;
  return true;
}

}  // namespace

HTTPSession::HTTPSession(int socket_fd, Brennick::CIocpServer* owner, bool https)
    : HTTPHandler(socket_fd, owner, https), https_(https) {
  tick = Brennick::tick_count();
  parser.on_request_head = [this](HttpPackage& request) { return rules_for_request_head(request); };
}

HttpParse::body_rules HTTPSession::rules_for_request_head(HttpPackage& request) {
  HttpParse::body_rules rules;
  const std::string method = request.method();
  const std::string path = request.url();
  const std::string expect = request.header("Expect");
  const uint64_t declared = static_cast<uint64_t>(request.content_length());
  const bool has_body = declared > 0 || !request.header("Transfer-Encoding").empty();
  // HTTP/1.1 names its host (RFC 9112 3.2); the live routes key streams by it.
  if (request.version() == "HTTP/1.1" && request.header("Host").empty()) {
    bool named = false;
    for (const http_pair& h : request.headers()) named = named || strcasecmp(h.first.c_str(), "Host") == 0;
    if (!named) {
      rules.refuse = 400;
      return rules;
    }
  }
  if (!expect.empty() && strcasecmp(expect.c_str(), "100-continue") != 0) {
    rules.refuse = 417;
    return rules;
  }
  if (is_upload_route(method, path)) {
    rules.max_memory = parser.max_body;
    rules.may_spool = true;
    // The gate before the body: a refused client never gets a byte of it
    // held or written to disk.
    if (has_body) {
      if (!admitted("upload", request)) {
        rules.refuse = 401;
        return rules;
      }
      request.admitted_role = "upload";
    }
  } else if (is_small_body_route(method, path)) {
    rules.max_memory = std::min<uint64_t>(parser.max_body, kSmallBodyRouteLimit);
  } else {
    rules.max_memory = std::min<uint64_t>(parser.max_body, kNoBodyRouteLimit);
  }
  if (declared > rules.max_memory && !rules.may_spool) {
    rules.refuse = 413;
    return rules;
  }
  // The client holds its body back until told to send it (RFC 9110 10.1.1).
  // An interim answer must not land inside an earlier answer still going
  // out: then the client's own wait runs out instead.
  if (!expect.empty() && has_body && request.version() == "HTTP/1.1" && !parser.has_message() &&
      !output_in_progress())
    send_string("HTTP/1.1 100 Continue\r\n\r\n");
  return rules;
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
  // A whole request head has arrived: the connection is no stranger's
  // half-open socket any more (the descriptor-limit shedding spares it).
  admit();
  origin = request->header("Origin");
  // Only the two versions this server speaks reach a status line: a message
  // the parser took as a response ("HTTP/..." first) carries other text there.
  const std::string asked = request->version();
  version = asked == "HTTP/1.0" ? asked : "HTTP/1.1";
  close_after_output = version == "HTTP/1.0";
  dispatching_ = true;
  dispatch(*request);
  dispatching_ = false;
  if (!deferred_role_.empty()) {
    held_request_ = std::move(request);
    ask_authorisation(std::exchange(deferred_role_, std::string()));
  }
  return 0;
}

void HTTPSession::ask_authorisation(const std::string& role) {
  held_role_ = role;
  awaiting_verdict_.store(true);
  HTTPManager::check_auth_url_async("http", role, held_request_->encoded_target(),
                                    verdict_wait::start(*this, auth_wait_));
}

int HTTPSession::handleData() {
  if (awaiting_verdict_.load()) return 0;
  return HTTPHandler::handleData();
}

int HTTPSession::handleResume() {
  bool granted = false;
  if (awaiting_verdict_.load() && auth_wait_) {
    if (!auth_wait_->answered(granted)) return 0;
    auth_wait_.reset();
    awaiting_verdict_.store(false);
    // The silence of the wait was ours, not the client's.
    last_active.store(Brennick::tick_count());
    std::unique_ptr<HttpPackage> request = std::move(held_request_);
    const std::string role = std::exchange(held_role_, std::string());
    if (granted) {
      request->admitted_role = role;
    } else {
      refused_role_ = role;
    }
    // The replay: every step before the gate runs again, the gate itself
    // takes the verdict.
    dispatching_ = true;
    dispatch(*request);
    dispatching_ = false;
    refused_role_.clear();
    if (!deferred_role_.empty()) {
      // A second gate of another role on the same request.
      held_request_ = std::move(request);
      ask_authorisation(std::exchange(deferred_role_, std::string()));
      return 0;
    }
    if (close_after_output && !websocket && !output_in_progress()) close();
    handle_queued_requests();
    if (awaiting_verdict_.load() || closing.load()) {
      note_activity();
      return 0;
    }
  }
  return HTTPHandler::handleData();
}

void HTTPSession::dispatch(HttpPackage& request) {
  const std::string path = request.url();
  const std::string host = request.header("host");
  const std::string method = request.method();
  static const std::string not_implemented = "Not Implemented";

  // A decoded NUL would cut the name short wherever it becomes a file path
  // ("/vod/a.txt%00.jpg" serving "a.txt").
  if (path.find('\0') != std::string::npos || path.empty() || path[0] != '/') {
    send_status("400", "Bad Request");
    return;
  }
  if (method == "OPTIONS") {
    answer_preflight(request);
    return;
  }
  if (method == "GET") {
    std::string home_file;
    if (is_live_path(path)) {
      // The WebSocket form of a stream passes the same gate as HTTP-FLV.
      if (request.connection_upgrade && request.websocket_upgrade && !check_auth("player", request)) return;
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
    if (!answer_head(path, request)) handle_hls_dash(httpVhostPath(host, path), request);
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

bool HTTPSession::admitted(const std::string& role, const HttpPackage& request) {
  if (!request.admitted_role.empty() && request.admitted_role == role) return true;
  if (Brennick::is_local_host(peer_address())) return true;
  return HTTPManager::check_auth_url("http", role, request.encoded_target());
}

bool HTTPSession::check_auth(const std::string& role, const HttpPackage& request) {
  if (!request.admitted_role.empty() && request.admitted_role == role) return true;
  if (!refused_role_.empty() && refused_role_ == role) {
    send_status("401", "Unauthorized(third)");
    return false;
  }
  // A slow authorisation server must not hold the worker that also feeds
  // this worker's other players: the call goes elsewhere and the request
  // waits for it.
  if (dispatching_ && server != nullptr && deferred_role_.empty() && !get_authurl().host.empty() &&
      !Brennick::is_local_host(peer_address())) {
    deferred_role_ = role;
    return false;
  }
  if (!deferred_role_.empty()) return false;
  if (admitted(role, request)) return true;
  send_status("401", "Unauthorized(third)");
  return false;
}

void HTTPSession::answer_preflight(const HttpPackage& request) {
  const std::string path = request.url();
  std::string home_file;
  if (!is_cross_origin_route(path) && !find_home_file(path, home_file)) {
    send_status("501", "Not Implemented");
    return;
  }
  HttpResponse response(version);
  response.build_error("200", "OK", origin);
  const std::string asked = request.header("Access-Control-Request-Headers");
  // Headers are granted as asked: the answer never carries credentials.
  if (!origin.empty() && is_header_list(asked)) response.add_header("Access-Control-Allow-Headers", asked);
  response.add_header("Access-Control-Max-Age", "600");
  response.add_header("Allow", "GET, POST, HEAD, PUT, DELETE, OPTIONS");
  send_string(response.head_text());
}

bool HTTPSession::answer_head(const std::string& path, HttpPackage& request) {
  if (is_vod_path(path) || is_ims_path(path)) {
    if (check_auth("download", request)) send_file(path, request, true);
    return true;
  }
  std::string home_file;
  if (!is_live_path(path) && !is_rec_path(path) && find_home_file(path, home_file)) {
    send_home_file(path, request, true);
    return true;
  }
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
  // streamed reply, or behind one awaiting its verdict, waits for it.
  if (awaiting_verdict_.load()) return true;
  if (type == http_session_flv || type == http_session_wait_file || queued_on_task) return true;
  if (type == http_session_hls || type == http_session_dash || type == http_session_download) {
    // An open file with nothing left (an empty download) never produces a
    // block: it must not hold back the close or the next request.
    return file.file != nullptr && !file.finished && file.remaining > 0;
  }
  return false;
}
