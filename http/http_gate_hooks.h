// The handlers of libraries built above the HTTP service that some routes
// hand their admitted requests to: the management API and the WHIP/WHEP
// relay, the ".wms" signalling. Each is installed by its service when it starts and cleared when it
// stops; a route whose handler is absent answers for itself.
//
// Safe to install, clear and call from any thread: a call works on a copy
// taken under the hooks' own lock, which is never held while calling out.
#pragma once

#include <functional>
#include <string>

class HTTPSession;
class HttpPackage;

// 0 when an API handler answered; non-zero (1009) when no keyword matched.
using http_api_function = std::function<int(const std::string& path, HTTPSession& session, HttpPackage& request)>;
// Answers a WHIP or WHEP request through the session.
using http_webrtc_function = std::function<void(HTTPSession& session, HttpPackage& request)>;
// Answers a ".wms" request for a stream URL, given the connection's local
// address text; an empty reply means no answer (404 "Not found stream").
using http_wms_function =
    std::function<std::string(const std::string& url, const std::string& local_address, const HttpPackage& request)>;

void set_http_api_dispatch(http_api_function handler);
void set_whip_handler(http_webrtc_function handler);
void set_whep_handler(http_webrtc_function handler);
void set_wms_handler(http_wms_function handler);

http_api_function get_http_api_dispatch();
http_webrtc_function get_whip_handler();
http_webrtc_function get_whep_handler();
http_wms_function get_wms_handler();
