// The one in-memory model of an HTTP/1.x message (requests parsed from
// clients, responses we build, requests of the outgoing client and the replies
// it reads), its text form, the fixed response builders every handler uses,
// the HTTP date and the chunk framing of chunked bodies.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Brennick {
class tcp_send_data;
}

using http_pair = std::pair<std::string, std::string>;
using http_pair_list = std::vector<http_pair>;

class HttpPackage {
 public:
  HttpPackage() = default;
  virtual ~HttpPackage();
  HttpPackage(const HttpPackage&) = delete;
  HttpPackage& operator=(const HttpPackage&) = delete;
  // Moving hands over the spool file too; the source is left empty.
  HttpPackage(HttpPackage&& other) noexcept;
  HttpPackage& operator=(HttpPackage&& other) noexcept;

  void set_version(const std::string& version) { version_ = version; }
  void set_code(const std::string& code) { code_ = code; }
  void set_reason(const std::string& reason) { reason_ = reason; }
  void set_method(const std::string& method) { method_ = method; }

  // Splits the raw target at its first "?" and its query at "&" and "=",
  // then percent-decodes the path and each name and value exactly once, so
  // an escaped "?", "&" or "=" stays data and "%2541" stays "%41".
  void set_url(const std::string& raw_target);

  void add_header(std::string name, std::string value);
  // Stores the body; adds "Content-Length" when none is set and the body is
  // not empty.
  void set_body(const std::string& body);
  // Stores a received body as is, without touching the headers.
  void assign_body(std::string body) { body_ = std::move(body); }

  std::string method() const { return method_; }
  std::string version() const { return version_; }
  std::string code() const { return code_; }
  std::string reason() const { return reason_; }
  std::string body() const { return body_; }
  const std::string& body_ref() const { return body_; }
  // Value of the first header whose name matches without regard to case.
  std::string header(const std::string& name) const;
  // Value of the first query pair with exactly this name.
  std::string query(const std::string& name) const;
  // The decoded path; with with_query, "?" and the decoded pairs joined by
  // "&" (not re-encoded: for handlers and logs, never for the wire).
  std::string url(bool with_query = false) const;
  // The path and query re-encoded: what goes on a request line, and what to
  // hand on when the target travels further inside another URL.
  std::string encoded_target() const;
  const http_pair_list& headers() const { return headers_; }
  const http_pair_list& query_pairs() const { return query_; }

  // "Content-Length" read as a signed decimal (leading blanks, optional sign,
  // digits up to the first other character); 0 when absent or no digits.
  int64_t content_length() const;
  // True when the "Content-Length" header is present and reads negative.
  bool has_negative_content_length() const;
  bool is_chunked() const;

  bool is_get() const { return method_ == "GET"; }
  bool is_head() const { return method_ == "HEAD"; }
  bool is_post() const { return method_ == "POST"; }
  bool is_put() const { return method_ == "PUT"; }
  bool is_delete() const { return method_ == "DELETE"; }

  std::string head_text() const;
  std::string head_and_body() const;

  // The header block including its terminating blank line.
  bool parse_head(std::string_view block);
  bool parse_first_line(std::string_view line);

  // Closes the spool file and deletes it from disk.
  void remove_spool_file();

  bool is_request = true;
  bool connection_upgrade = false;
  bool websocket_upgrade = false;
  FILE* spool_file = nullptr;
  std::wstring spool_path;
  // Shares of the server's request-body budgets this message holds (bytes
  // in memory, bytes promised to its spool file); given back when the
  // message is destroyed, the spool share also when its file is removed.
  uint64_t memory_charge = 0;
  uint64_t spool_charge = 0;
  // Server side: the role the authorisation gate already admitted this
  // request for while its head was read (so the route does not ask again).
  std::string admitted_role;
  std::deque<std::string> chunks;

 private:
  std::string method_;
  std::string version_;
  std::string url_;
  http_pair_list query_;
  std::string code_;
  std::string reason_;
  http_pair_list headers_;
  std::string body_;
};

class HttpRequest : public HttpPackage {
 public:
  HttpRequest(const std::string& method, const std::string& target);
};

class HttpResponse : public HttpPackage {
 public:
  explicit HttpResponse(const std::string& version);

  // code "200" or "201"; length_text "chunked" selects chunked framing, an
  // empty one a body that ends when the connection closes (HTTP/1.0).
  void build_ok(const std::string& code, const std::string& content_type,
                const std::string& length_text, const std::string& origin);
  void ok_200(const std::string& content_type, const std::string& length_text,
              const std::string& origin) {
    build_ok("200", content_type, length_text, origin);
  }
  void build_error(const std::string& code, const std::string& reason, const std::string& origin);
  void build_101(const std::string& accept_key, const std::string& protocol,
                 const std::string& origin);

 private:
  void add_cors_headers(const std::string& origin);
};

// Give back shares of the request-body budgets (HttpParse).
void http_release_body_memory(uint64_t bytes);
void http_release_spool(uint64_t bytes);

// Now, UTC, as "%a, %d %b %Y %H:%M:%S GMT" with English names.
std::string http_date();
// The same form for a given time (seconds since the Unix epoch).
std::string http_date_at(int64_t unix_seconds);

// Appends one chunk (hex length, CRLF, data, CRLF); length 0 appends the last
// chunk "0\r\n\r\n". 0, or -1 when the buffer cannot grow or the length is
// negative.
int http_chunk_append(Brennick::tcp_send_data* buffer, const void* data, int32_t length);
// The same for a text; an empty text appends nothing and returns 0.
int http_chunk_append_string(const std::string& text, Brennick::tcp_send_data* buffer);
