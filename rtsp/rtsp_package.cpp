// RTSP message model, text form and URL helpers.
#include "rtsp/rtsp_package.h"

#include <cctype>
#include <cstdint>

#include "foundation/log.h"
#include "foundation/string_util.h"

namespace {

// Value of one hex digit, or -1 when the character is not hex.
int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string lower_ascii(const std::string& text) {
  std::string out = text;
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Scheme of an RTSP URL as found anywhere in it; "rtsp://" is looked for first.
size_t rtsp_scheme_length(const std::string& url) {
  if (url.find("rtsp://") != std::string::npos) return 7;
  if (url.find("rtsps://") != std::string::npos) return 8;
  return 0;
}

}  // namespace

std::string rtsp_url_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs both following characters: "a%2Fb" becomes "a/b", while "%zz" or a trailing
    // "%4" is kept literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  // The text is cut at the first NUL, so "ab%00cd" gives "ab". A result that is not valid UTF-8
  // gives the empty string.
  const size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  if (!is_valid_utf8(out)) return std::string();
  return out;
}

bool rtsp_url_path(const std::string& url, std::string& path) {
  // path holds the whole URL when false is returned.
  path = url;
  const size_t scheme = rtsp_scheme_length(url);
  if (scheme == 0) return false;
  std::string rest = url.size() > scheme ? url.substr(scheme) : std::string();
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  rest = rest.substr(slash + 1);
  const size_t query = rest.find('?');
  if (query != std::string::npos) rest.resize(query);
  path = rest;
  return true;
}

bool split_rtsp_url(const std::string& url, std::string& scheme, std::string& host, std::string& rest) {
  const size_t length = rtsp_scheme_length(url);
  if (length == 0) return false;
  // The scheme text is rebuilt from the length; host is everything up to the first slash, and rest
  // keeps any query.
  scheme = length == 7 ? "rtsp://" : "rtsps://";
  const std::string tail = url.size() > length ? url.substr(length) : std::string();
  const size_t slash = tail.find('/');
  if (slash == std::string::npos) return false;
  host = tail.substr(0, slash);
  rest = tail.substr(slash + 1);
  return true;
}

// ---------------------------------------------------------------- RTSPPackage

RTSPPackage::RTSPPackage() = default;

void RTSPPackage::set_url(const std::string& raw_target) {
  // Decoding happens before the split, so an encoded "%3F" also marks the query. The stored URL
  // keeps only the text before the first '?'.
  url_.second = rtsp_url_decode(raw_target);
  parse_query(url_.second);
  const size_t mark = url_.second.find('?');
  if (mark != std::string::npos) url_.second.resize(mark);
}

void RTSPPackage::parse_query(const std::string& decoded_target) {
  const size_t mark = decoded_target.find('?');
  if (mark == std::string::npos) return;
  const std::string text = decoded_target.substr(mark + 1);
  size_t start = 0;
  // Using <= lets a trailing '&' yield an empty piece, which is skipped. "a=1&b&c=2" gives (a,1)
  // and (c,2), each side decoded again.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    // A piece without "=" carries no pair; it is skipped so that the pairs
    // after it still reach the authorisation target.
    const size_t equals = piece.find('=');
    if (equals != std::string::npos) {
      query_.emplace_back(rtsp_url_decode(piece.substr(0, equals)), rtsp_url_decode(piece.substr(equals + 1)));
    }
    start = end + 1;
  }
}

void RTSPPackage::add_header(const std::string& name, const std::string& value) {
  // A header with an empty name or value is dropped, so it never appears in head_text either.
  if (name.empty() || value.empty()) return;
  headers_.emplace_back(name, value);
}

// Names match without regard to case, and the first match wins; an absent header gives the empty
// string.
std::string RTSPPackage::header(const std::string& name) const {
  const std::string wanted = lower_ascii(name);
  for (const rtsp_text_pair& pair : headers_) {
    if (lower_ascii(pair.first) == wanted) return pair.second;
  }
  return std::string();
}

std::string RTSPPackage::url(bool with_query) const {
  std::string out = url_.second;
  // The query is rebuilt from the decoded pairs without encoding them again.
  if (!with_query || query_.empty()) return out;
  out += "?";
  for (size_t i = 0; i < query_.size(); ++i) {
    if (i > 0) out += "&";
    out += query_[i].first + "=" + query_[i].second;
  }
  return out;
}

int64_t RTSPPackage::content_length() const {
  // A missing header reads as 0. Leading spaces and a sign are accepted and reading stops at the
  // first non-digit: "  42x" gives 42.
  const std::string text = header("Content-Length");
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Saturates like the C runtime's conversion instead of overflowing.
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const int digit = text[i] - '0';
    if (value > (INT64_MAX - digit) / 10) {
      value = negative ? INT64_MIN : INT64_MAX;
      return value;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::string RTSPPackage::head_text() const {
  std::string out;
  if (is_request) {
    // A request line is method, URL without query and version; a response line is version, status
    // and reason.
    out = method_.second + " " + url_.second + " " + version_.second + "\r\n";
  } else {
    out = version_.second + " " + status_.second + " " + reason_.second + "\r\n";
  }
  for (const rtsp_text_pair& pair : headers_) out += pair.first + ": " + pair.second + "\r\n";
  out += "\r\n";
  return out;
}

bool RTSPPackage::parse_head(const std::string& block) {
  size_t position = 0;
  bool first = true;
  while (true) {
    const size_t left = block.size() - position;
    // Parsing ends with success at the end of the block or when only "\r\n" or "\r\n\r\n" is left.
    if (left == 0 || block.compare(position, left, "\r\n") == 0 || block.compare(position, left, "\r\n\r\n") == 0) {
      return true;
    }
    const size_t end = block.find("\r\n", position);
    // Every line must end in CRLF; a head cut mid-line fails.
    if (end == std::string::npos) {
      LogInfo("rtsp-package header parse line failed");
      return false;
    }
    const std::string line = block.substr(position, end - position);
    position = end + 2;
    if (first) {
      first = false;
      if (!parse_first_line(line)) return false;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      LogInfo("rtsp-package header parse head failed");
      return false;
    }
    size_t value_start = colon + 1;
    while (value_start < line.size() && line[value_start] == ' ') ++value_start;
    add_header(line.substr(0, colon), line.substr(value_start));
  }
}

bool RTSPPackage::parse_first_line(const std::string& line) {
  // The search is case-sensitive, so the lowercase scheme inside a request URL does not count as
  // the tag.
  const size_t tag = line.find("RTSP");
  if (tag == std::string::npos) {
    LogInfo("rtsp-package first line not include rtsp tag");
    return false;
  }
  const size_t first_blank = line.find(' ');
  // A line starting with the tag is a response: "RTSP/1.0 200 OK" gives version "RTSP/1.0", status
  // "200" and reason "OK".
  if (tag == 0) {
    is_request = false;
    if (first_blank == std::string::npos) {
      LogInfo("rtsp-package first line response not include version");
      return false;
    }
    const size_t second_blank = line.find(' ', first_blank + 1);
    if (second_blank == std::string::npos) {
      LogInfo("rtsp-package first line response not include status");
      return false;
    }
    version_.second = line.substr(0, first_blank);
    status_.second = line.substr(first_blank + 1, second_blank - first_blank - 1);
    reason_.second = line.substr(second_blank + 1);
    return true;
  }
  if (first_blank == std::string::npos) {
    LogInfo("rtsp-package first line request not include method");
    return false;
  }
  const size_t second_blank = line.find(' ', first_blank + 1);
  if (second_blank == std::string::npos) {
    LogInfo("rtsp-package first line request not include url");
    return false;
  }
  method_.second = line.substr(0, first_blank);
  set_url(line.substr(first_blank + 1, second_blank - first_blank - 1));
  version_.second = line.substr(second_blank + 1);
  return true;
}

// ---------------------------------------------------------------- RTSPResponse

void RTSPResponse::ok_200(const std::string& cseq) { build_status("200", "OK", cseq); }

void RTSPResponse::build_status(const std::string& status, const std::string& reason, const std::string& cseq) {
  set_version("RTSP/1.0");
  set_status(status);
  set_reason(reason);
  add_header("Server", "Corvane");
  // An empty cseq is dropped by add_header, so the reply then carries no CSeq header.
  add_header("CSeq", cseq);
}
