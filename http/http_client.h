// The one-shot outgoing HTTP/1.1 client (authorisation callback, central
// registration): connect, send one request with "Connection: close", read the
// reply until it is complete or the server closes, disconnect. It blocks the
// calling thread, never longer than the call's time limit.
//
// Results: 0 reply received and parsed; 2003 the URL is not http:// or
// https://, or cannot be sent safely (control characters, malformed UTF-8,
// bad port); 102 no connection (also: https while TLS is not available);
// 104 sending failed; 105 a read failed after a complete reply; 110 no
// complete reply (malformed, cut short, or the time limit passed).
#pragma once

#include <cstdint>
#include <string>

#include "http/http_package.h"

constexpr uint32_t kHttpConnectTimeoutMs = 3000;
constexpr uint32_t kHttpReadTimeoutMs = 3000;
constexpr uint32_t kHttpCallLimitMs = 5000;

// tls from the scheme; host as written (with any port); path from the first
// "/" on, query included, or "/". 0 or 2003.
int split_http_url(const std::string& url, bool& tls, std::string& host, std::string& path);

// reply receives the parsed reply; a chunked body is joined into its body.
int http_request(const std::string& url, const std::string& method, const std::string& body,
                 HttpPackage& reply, const http_pair_list& extra_headers = {},
                 uint32_t time_limit_ms = kHttpCallLimitMs);

// 0 when the status is "200", 2018 for any other status (logged), else the
// result of http_request; reply_body is filled whenever the request ran.
int http_get(const std::string& url, std::string& reply_body,
             const http_pair_list& extra_headers = {}, uint32_t time_limit_ms = kHttpCallLimitMs);

// Any status counts as success; callers judge the reply by its body.
int http_post(const std::string& url, const std::string& body, std::string& reply_body,
              uint32_t time_limit_ms = kHttpCallLimitMs);
