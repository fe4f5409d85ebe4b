// HTTP message model, head text and response builders.
#include "http/http_package.h"

#include <cstdio>
#include <ctime>

#include "foundation/clock.h"
#include "foundation/file_util.h"
#include "foundation/log.h"
#include "http/url_coding.h"
#include "net/send_buffer.h"

namespace {

// Compares ASCII-only without regard to case: only 'A' to 'Z' are folded, so any other byte must
// match exactly. header() relies on it, so "content-length" finds "Content-Length".
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads like strtoll: leading white space, optional sign, digits up to the
// first other character; saturates instead of overflowing.
bool read_signed_decimal(const std::string& text, int64_t& value) {
  // Skips the blank and the control characters '\t' through '\r', as isspace does in the C locale.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint64_t magnitude = 0;
  bool any = false;
  // A negative number may reach one more than INT64_MAX, so "-9223372036854775808" still reads
  // exactly.
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    any = true;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests magnitude * 10 + digit > limit without computing the product. Once clamped, later
    // digits keep it at limit, so "99999999999999999999" reads INT64_MAX.
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
    } else {
      magnitude = magnitude * 10 + digit;
    }
    ++i;
  }
  // No digits, as in "" or "abc", gives 0 and false. content_length() ignores the flag, so an
  // absent header and a junk header both read 0.
  if (!any) {
    value = 0;
    return false;
  }
  if (negative) {
    // INT64_MIN is set directly: negating INT64_MAX + 1 as an int64_t would overflow.
    value = magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                            : -static_cast<int64_t>(magnitude);
  } else {
    value = static_cast<int64_t>(magnitude);
  }
  return true;
}

}  // namespace

// Deleting the spool file also gives back its spool share; the memory share is given back
// separately.
HttpPackage::~HttpPackage() {
  remove_spool_file();
  http_release_body_memory(memory_charge);
}

HttpPackage::HttpPackage(HttpPackage&& other) noexcept { *this = std::move(other); }

// The receiver first drops its own spool file and memory share, then takes the source's. The
// source's charges are zeroed, so its destructor gives nothing back a second time.
HttpPackage& HttpPackage::operator=(HttpPackage&& other) noexcept {
  // Without this guard a self-move would delete the very spool file it then keeps.
  if (this == &other) return *this;
  remove_spool_file();
  is_request = other.is_request;
  connection_upgrade = other.connection_upgrade;
  websocket_upgrade = other.websocket_upgrade;
  spool_file = other.spool_file;
  other.spool_file = nullptr;
  spool_path = std::move(other.spool_path);
  other.spool_path.clear();
  http_release_body_memory(memory_charge);
  memory_charge = other.memory_charge;
  other.memory_charge = 0;
  spool_charge = other.spool_charge;
  other.spool_charge = 0;
  chunks = std::move(other.chunks);
  method_ = std::move(other.method_);
  version_ = std::move(other.version_);
  url_ = std::move(other.url_);
  query_ = std::move(other.query_);
  code_ = std::move(other.code_);
  reason_ = std::move(other.reason_);
  headers_ = std::move(other.headers_);
  body_ = std::move(other.body_);
  return *this;
}

// Example: "/a%20b?x=1&flag&&y=%3D" gives path "/a b" and pairs (x,"1"), (flag,""), (y,"="). The
// empty piece between "&&" is skipped.
void HttpPackage::set_url(const std::string& raw_target) {
  std::string raw_path = raw_target;
  std::string raw_query;
  size_t mark = raw_target.find('?');
  if (mark != std::string::npos) {
    raw_path = raw_target.substr(0, mark);
    raw_query = raw_target.substr(mark + 1);
  }
  // A NUL would cut the path short wherever it becomes a file name
  // ("a.txt%00.jpg" naming "a.txt"): such a path decodes to nothing usable.
  // Only "%00" decodes to NUL.
  const bool has_nul = raw_path.find('\0') != std::string::npos || raw_path.find("%00") != std::string::npos;
  // A path holding NUL is stored empty rather than decoded.
  url_ = has_nul ? std::string() : url_decode(raw_path);
  // Cleared so that calling set_url again replaces the pairs instead of adding to them.
  query_.clear();
  // Every non-empty piece is a pair; a bare name gets an empty value, so a
  // flag parameter neither swallows nor hides the pairs after it.
  size_t pos = 0;
  // An empty query yields no pairs. A trailing "&" leaves an empty last piece, which the end > pos
  // test skips.
  while (pos <= raw_query.size() && !raw_query.empty()) {
    size_t next = raw_query.find('&', pos);
    size_t end = next == std::string::npos ? raw_query.size() : next;
    if (end > pos) {
      std::string piece = raw_query.substr(pos, end - pos);
      // Splits at the first "=", so "k=a=b" gives the value "a=b".
      size_t eq = piece.find('=');
      if (eq == std::string::npos) {
        query_.emplace_back(url_decode(piece), std::string());
      } else {
        query_.emplace_back(url_decode(piece.substr(0, eq)), url_decode(piece.substr(eq + 1)));
      }
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
}

// The upgrade flags are set only on these exact, case-sensitive name and value pairs. "connection:
// upgrade" or "keep-alive, Upgrade" leave them false.
void HttpPackage::add_header(std::string name, std::string value) {
  if (name == "Connection" && value == "Upgrade") connection_upgrade = true;
  if (name == "Upgrade" && value == "websocket") websocket_upgrade = true;
  headers_.emplace_back(std::move(name), std::move(value));
}

// content_length() of 0 covers both an absent header and an explicit "0". An existing nonzero
// Content-Length is kept as is.
void HttpPackage::set_body(const std::string& body) {
  body_ = body;
  if (content_length() == 0 && !body_.empty()) {
    add_header("Content-Length", std::to_string(body_.size()));
  }
}

std::string HttpPackage::header(const std::string& name) const {
  for (const auto& h : headers_) {
    if (iequals(h.first, name)) return h.second;
  }
  return std::string();
}

// Unlike header(), names here match case-sensitively. With duplicate names the first one wins.
std::string HttpPackage::query(const std::string& name) const {
  for (const auto& q : query_) {
    if (q.first == name) return q.second;
  }
  return std::string();
}

// Example: path "/live/a" with pair (k,"a&b") gives "/live/a?k=a&b", which reads back as two
// pairs. That is why this form stays off the wire.
std::string HttpPackage::url(bool with_query) const {
  if (!with_query || query_.empty()) return url_;
  std::string out = url_;
  out.push_back('?');
  for (size_t i = 0; i < query_.size(); ++i) {
    if (i) out.push_back('&');
    out += query_[i].first;
    out.push_back('=');
    out += query_[i].second;
  }
  return out;
}

// An empty path becomes "/". Each name and value is encoded as a component, so a decoded "&" or
// "=" cannot split a pair again.
std::string HttpPackage::encoded_target() const {
  std::string out = url_encode_path(url_.empty() ? std::string("/") : url_);
  for (size_t i = 0; i < query_.size(); ++i) {
    out.push_back(i ? '&' : '?');
    out += url_encode_component(query_[i].first);
    out.push_back('=');
    out += url_encode_component(query_[i].second);
  }
  return out;
}

int64_t HttpPackage::content_length() const {
  int64_t value = 0;
  read_signed_decimal(header("Content-Length"), value);
  return value;
}

bool HttpPackage::has_negative_content_length() const { return content_length() < 0; }

// An exact compare: only the value "chunked" counts, so "gzip, chunked" or "Chunked" reads false.
bool HttpPackage::is_chunked() const { return header("Transfer-Encoding") == "chunked"; }

// Headers go out in the order they were added, duplicates included. The last CRLF ends the head.
std::string HttpPackage::head_text() const {
  std::string out;
  out.reserve(256);
  if (is_request) {
    // The stored target is decoded; the wire gets it re-encoded so that no
    // decoded byte (blank, CR, LF, "?", "&") can change the request's shape.
    out += method_;
    out.push_back(' ');
    out += encoded_target();
    out.push_back(' ');
    out += version_;
  } else {
    out += version_;
    out.push_back(' ');
    out += code_;
    out.push_back(' ');
    out += reason_;
  }
  out += "\r\n";
  for (const auto& h : headers_) {
    out += h.first;
    out += ": ";
    out += h.second;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string HttpPackage::head_and_body() const { return head_text() + body_; }

// Each line must end in CRLF. A partial line with no CRLF fails the whole parse.
bool HttpPackage::parse_head(std::string_view block) {
  size_t pos = 0;
  bool first = true;
  while (true) {
    std::string_view rest = block.substr(pos);
    // Ends on the block's end or on its blank line. Anything after the first empty line is still
    // treated as headers unless it is exactly that blank line.
    if (rest.empty() || rest == "\r\n" || rest == "\r\n\r\n") break;
    size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) {
      LogInfo("http-package header parse line failed");
      return false;
    }
    std::string_view line = rest.substr(0, end);
    // Advances past the line and its CRLF.
    pos += end + 2;
    if (first) {
      first = false;
      if (!parse_first_line(line)) return false;
      continue;
    }
    // The name ends at the first colon, so "Host: a:80" keeps the value "a:80".
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      LogInfo("http-package header parse head failed");
      return false;
    }
    std::string_view value = line.substr(colon + 1);
    size_t skip = 0;
    while (skip < value.size() && value[skip] == ' ') ++skip;
    add_header(std::string(line.substr(0, colon)), std::string(value.substr(skip)));
  }
  return true;
}

// "HTTP" at the very start marks a response; anywhere later marks a request. Example: "GET /x
// HTTP/1.1" gives method GET, target "/x", version "HTTP/1.1". "HTTP/1.1 404 Not Found" gives code
// "404" and reason "Not Found", since the reason takes the rest of the line, spaces included.
bool HttpPackage::parse_first_line(std::string_view line) {
  size_t tag = line.find("HTTP");
  if (tag == std::string_view::npos) {
    LogInfo("http-package first line not include http tag");
    return false;
  }
  size_t blank = line.find(' ');
  if (tag != 0) {
    if (blank == std::string_view::npos) {
      LogInfo("http-package first line request not include method");
      return false;
    }
    method_ = line.substr(0, blank);
    size_t second = line.find(' ', blank + 1);
    if (second == std::string_view::npos) {
      LogInfo("http-package first line request not include url");
      return false;
    }
    // The target goes through set_url, so it is split and decoded here.
    set_url(std::string(line.substr(blank + 1, second - blank - 1)));
    version_ = line.substr(second + 1);
    return true;
  }
  // Only the response branch writes is_request; a request keeps the value it already holds.
  is_request = false;
  if (blank == std::string_view::npos) {
    LogInfo("http-package first line response not include version");
    return false;
  }
  version_ = line.substr(0, blank);
  size_t second = line.find(' ', blank + 1);
  if (second == std::string_view::npos) {
    LogInfo("http-package first line response not include status");
    return false;
  }
  code_ = line.substr(blank + 1, second - blank - 1);
  reason_ = line.substr(second + 1);
  return true;
}

// A second call finds nothing to close or delete and gives back a zero share.
void HttpPackage::remove_spool_file() {
  if (spool_file) {
    fclose(spool_file);
    spool_file = nullptr;
  }
  if (!spool_path.empty()) {
    std::remove(native_path(spool_path).c_str());
    spool_path.clear();
  }
  http_release_spool(spool_charge);
  spool_charge = 0;
}

// The target is decoded by set_url; head_text re-encodes it for the request line.
HttpRequest::HttpRequest(const std::string& method, const std::string& target) {
  is_request = true;
  set_method(method);
  set_url(target);
  set_version("HTTP/1.1");
  add_header("User-Agent", "Corvane");
}

HttpResponse::HttpResponse(const std::string& version) {
  is_request = false;
  set_version(version);
}

// With no origin only the wildcard goes out, without the method, header and expose lists.
void HttpResponse::add_cors_headers(const std::string& origin) {
  if (origin.empty()) {
    add_header("Access-Control-Allow-Origin", "*");
    return;
  }
  // The page's origin is named, but never together with credentials: any
  // site could otherwise read answers made with the visitor's cookies.
  add_header("Access-Control-Allow-Origin", origin);
  // The answer varies with the requesting origin, so a cache must not hand it to a page from
  // another origin.
  add_header("Vary", "Origin");
  add_header("Access-Control-Allow-Methods", "GET, POST, HEAD, PUT, DELETE, OPTIONS");
  add_header("Access-Control-Allow-Headers",
             "Cache-Control,X-Proxy-Authorization,X-Requested-With,Content-Type,Range,WebRtc");
  // Players read these to seek and to revalidate.
  add_header("Access-Control-Expose-Headers",
             "Content-Length,Content-Range,Accept-Ranges,ETag,Last-Modified,Date,Location");
}

// Any code other than "201" gets the reason "OK". An empty length_text adds no framing header at
// all.
void HttpResponse::build_ok(const std::string& code, const std::string& content_type,
                            const std::string& length_text, const std::string& origin) {
  set_code(code);
  set_reason(code == "201" ? "Created" : "OK");
  add_header("Date", http_date());
  add_header("Server", "Corvane");
  if (version() == "HTTP/1.0") add_header("Connection", "Close");
  add_header("Content-Type", content_type);
  if (length_text == "chunked") {
    add_header("Transfer-Encoding", "chunked");
  } else if (!length_text.empty()) {
    add_header("Content-Length", length_text);
  }
  add_cors_headers(origin);
}

void HttpResponse::build_error(const std::string& code, const std::string& reason,
                               const std::string& origin) {
  set_code(code);
  set_reason(reason);
  add_header("Date", http_date());
  add_header("Server", "Corvane");
  // A zero length tells the client the error has no body, so a kept-alive connection stays in
  // step.
  add_header("Content-Length", "0");
  if (version() == "HTTP/1.0") add_header("Connection", "Close");
  add_cors_headers(origin);
}

void HttpResponse::build_101(const std::string& accept_key, const std::string& protocol,
                             const std::string& origin) {
  set_code("101");
  set_reason("Switching Protocols");
  add_header("Date", http_date());
  add_header("Server", "Corvane");
  add_header("Connection", "Upgrade");
  add_header("Upgrade", "websocket");
  add_header("Sec-WebSocket-Accept", accept_key);
  if (!protocol.empty()) add_header("Sec-WebSocket-Protocol", protocol);
  add_cors_headers(origin);
}

// Example: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". If gmtime_r fails the result is empty. The % 7
// and % 12 keep every index inside the tables.
std::string http_date_at(int64_t unix_seconds) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm parts {};
  if (!gmtime_r(&t, &parts)) return std::string();
  char text[64];
  // Names come from our own tables so the text never depends on the locale.
  snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday % 7],
           parts.tm_mday, kMonths[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour,
           parts.tm_min, parts.tm_sec);
  return text;
}

// Milliseconds are divided down to whole seconds, dropping the fraction.
std::string http_date() { return http_date_at(Brennick::wall_clock_ms() / 1000); }

// Example: "hello" (5) writes "5\r\n", the data, then "\r\n", so the buffer grows by 3 + 5 + 2 =
// 10. Length 0 writes "0\r\n\r\n". Eight hex digits plus CRLF always fit in size_line.
int http_chunk_append(Brennick::tcp_send_data* buffer, const void* data, int32_t length) {
  if (!buffer || length < 0 || (length > 0 && !data)) return -1;
  char size_line[16];
  int n = snprintf(size_line, sizeof(size_line), "%x\r\n", static_cast<unsigned>(length));
  // One growth for the whole chunk: append() resizes to exactly what it adds.
  int64_t total = static_cast<int64_t>(buffer->len) + n + length + 2;
  // The buffer's length and reserve() work in int32_t, so a larger total is refused.
  if (total > INT32_MAX) return -1;
  // reserve() is called only when the capacity is short, so an already large enough buffer is not
  // resized.
  if (buffer->capacity < total && buffer->reserve(static_cast<int32_t>(total)) != 0) return -1;
  if (buffer->append(size_line, n) < 0) return -1;
  if (length > 0 && buffer->append(data, length) < 0) return -1;
  if (buffer->append("\r\n", 2) < 0) return -1;
  return 0;
}

int http_chunk_append_string(const std::string& text, Brennick::tcp_send_data* buffer) {
  // Returning early matters: an empty chunk would be the terminating "0\r\n\r\n" and end the body
  // early.
  if (text.empty()) return 0;
  if (text.size() > static_cast<size_t>(INT32_MAX)) return -1;
  return http_chunk_append(buffer, text.data(), static_cast<int32_t>(text.size()));
}
