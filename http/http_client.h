// The one-shot outgoing HTTP/1.1 client (authorisation callback, central
// registration): connect, send one request with "Connection: close", read the
// reply until it is complete or the server closes, disconnect. http:// and
// https:// alike run over the network layer's outgoing client. It blocks the
// calling thread, never longer than the call's time limit.
//
// Results: 0 reply received and parsed; 2003 the URL is not http:// or
// https://, or cannot be sent safely (control characters, malformed UTF-8,
// bad port, request too large); 102 no connection (refused, unreachable, TLS
// handshake failed, or the time limit passed first); 104 sending failed; 105
// a read failed after a complete reply; 110 no complete reply (malformed,
// cut short, or the time limit passed).
#pragma once

#include <cstdint>
#include <string>

#include "http/http_package.h"
#include "net/client_sock.h"

constexpr uint32_t kHttpConnectTimeoutMs = 3000;
constexpr uint32_t kHttpReadTimeoutMs = 3000;
constexpr uint32_t kHttpCallLimitMs = 5000;

// The connection of one call; built for the call and destroyed at its end
// (no reuse, no cookies, no redirects). Everything runs on the caller's
// thread: no poll thread is started. Name lookups and call deadlines are
// served by one shared helper thread each, started on first use.
class HTTPClient : public Brennick::CClientSock {
 public:
  explicit HTTPClient(bool tls);

  // Resolves address (a name or an address literal) and connects to it
  // within timeout_ms, resolution included: 0, 102 no address in time (see
  // resolve_timed_out), or a connect_one code.
  int open(const std::string& address, uint16_t port, int timeout_ms);
  // TLS clients: the handshake, naming server_name (SNI; no name for an
  // address literal). 0, or the session's failure code (102 when no session
  // can be made). Plain clients: 0.
  int start_session(const std::string& server_name);
  // Waits until plaintext arrives and appends it to out: 0; 106 the peer
  // ended the stream (TCP close or TLS close notification); 107 the socket
  // failed; 112 the deadline (process tick clock) passed first.
  int receive(std::string& out, uint64_t deadline);

  // Decrypted (or plain) bytes from handleInput; kept for receive().
  int handleData(const uint8_t* bytes, int32_t n) override;

  // Set by open() when the time ran out before the name was resolved.
  bool resolve_timed_out = false;

 private:
  std::string plain_;
  bool ended_ = false;
};

// Replaces the lookup of host names (tests: a resolver that never answers).
// It runs on the client's resolver thread and fills address with an address
// literal of the configured family; false when there is none. Null restores
// the system resolver.
using http_name_resolver = bool (*)(const std::string& host, bool ipv6, std::string& address);
void set_http_name_resolver(http_name_resolver resolver);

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
