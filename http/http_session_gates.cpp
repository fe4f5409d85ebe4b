// The HTTP session's gates: routes that admit a request and hand it to
// another service (management API, IPTV, WHIP/WHEP, ".wms" signalling, the
// conferencing WebSocket), answering themselves only when that service is
// absent or declines.
#include <string>

#include "http/http_gate_hooks.h"
#include "http/http_manager.h"
#include "http/http_session.h"
#include "net/address.h"

int HTTPSession::handle_api(const std::string& path, HttpPackage& request) {
  if (!check_auth("api", request)) return -1;
  http_api_function api = get_http_api_dispatch();
  if (!api || api(path, *this, request) != 0) send_status("501", "Not Implemented");
  return 0;
}

int HTTPSession::handle_iptv(HttpPackage& request) {
  if (!check_auth("iptv", request)) return -1;
  // No service takes IPTV requests. Leaving one unanswered would hang the
  // client and pair the next answer on this connection with this request.
  send_status("501", "Not Implemented");
  return 0;
}

int HTTPSession::handle_whip(HttpPackage& request) {
  if (!check_auth("whip", request)) return -1;
  http_webrtc_function whip = get_whip_handler();
  if (!whip) {
    send_status("501", "Not Implemented");
    return 0;
  }
  whip(*this, request);
  return 0;
}

int HTTPSession::handle_whep(HttpPackage& request) {
  if (!check_auth("whep", request)) return -1;
  http_webrtc_function whep = get_whep_handler();
  if (!whep) {
    send_status("501", "Not Implemented");
    return 0;
  }
  whep(*this, request);
  return 0;
}

int HTTPSession::handle_wms(const std::string& url, HttpPackage& request) {
  if (!check_auth("player", request)) return -1;
  const std::string header = request.header("WebRtc");
  const std::string& stream = header.empty() ? url : header;
  std::string body;
  // The installed gate is read under its lock: the WebRTC service may start
  // or stop while requests arrive.
  http_wms_function handler = get_wms_handler();
  if (handler) body = handler(stream, Brennick::get_sock_name(fd), request);

  HttpResponse response(version);
  if (body.empty()) {
    response.build_error("404", "Not found stream", origin);
  } else {
    response.ok_200("text/plain", std::to_string(body.size()), origin);
    response.set_body(body);
  }
  // No send buffer: nothing can be answered.
  return send_string(response.head_and_body()) == 1005 ? 1005 : 0;
}

int HTTPSession::handle_webrtc_socket(HttpPackage& request) {
  if (request.connection_upgrade && request.websocket_upgrade) {
    upgrade_websocket(std::string(), request);
    return 0;
  }
  send_status("500", "only support wss.");
  return 0;
}
