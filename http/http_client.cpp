// The blocking one-shot HTTP client.
#include "http/http_client.h"

#include <algorithm>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "http/http_config.h"
#include "http/http_parse.h"
#include "http/http_transport.h"
#include "http/url_coding.h"

namespace {

constexpr size_t kReadBlock = 8192;

// For log lines: a peer's URL must not break the log line it is shown in,
// and a credential carried in a query ("passwd=", as the conferencing login
// sends it) must not end up in the log file.
std::string printable(const std::string& text) {
  std::string out = text.substr(0, 400);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  for (const char* name : {"passwd=", "password="}) {
    size_t at = 0;
    while ((at = out.find(name, at)) != std::string::npos) {
      const bool starts_pair = at > 0 && (out[at - 1] == '?' || out[at - 1] == '&');
      at += strlen(name);
      if (!starts_pair) continue;
      size_t end = out.find('&', at);
      out.replace(at, (end == std::string::npos ? out.size() : end) - at, "***");
    }
  }
  return out;
}

// One piece of a target is sendable when its decoded bytes hold no control
// character and are well-formed UTF-8 (which url_decode would otherwise turn
// into an empty text, silently dropping a path or a value).
bool piece_is_sendable(const std::string& raw) {
  if (has_control_characters(percent_decode_bytes(raw))) return false;
  return raw.empty() || !url_decode(raw).empty();
}

bool target_is_sendable(const std::string& raw_target) {
  if (has_control_characters(raw_target)) return false;
  size_t mark = raw_target.find('?');
  if (!piece_is_sendable(raw_target.substr(0, mark))) return false;
  if (mark == std::string::npos) return true;
  std::string query = raw_target.substr(mark + 1);
  size_t pos = 0;
  for (;;) {
    size_t next = query.find('&', pos);
    std::string piece = query.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    size_t eq = piece.find('=');
    if (!piece_is_sendable(piece.substr(0, eq))) return false;
    if (eq != std::string::npos && !piece_is_sendable(piece.substr(eq + 1))) return false;
    if (next == std::string::npos) return true;
    pos = next + 1;
  }
}

bool host_is_sendable(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

bool token_is_sendable(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == ':') return false;
  }
  return true;
}

uint64_t earlier(uint64_t a, uint64_t b) { return a < b ? a : b; }

}  // namespace

int split_http_url(const std::string& url, bool& tls, std::string& host, std::string& path) {
  size_t scheme;
  if (starts_with(url, "http://")) {
    tls = false;
    scheme = 7;
  } else if (starts_with(url, "https://")) {
    tls = true;
    scheme = 8;
  } else {
    return 2003;
  }
  size_t slash = url.find('/', scheme);
  if (slash == std::string::npos) {
    host = url.substr(scheme);
    path.assign(1, '/');
  } else {
    host = url.substr(scheme, slash - scheme);
    path = url.substr(slash);
  }
  return 0;
}

int http_request(const std::string& url, const std::string& method, const std::string& body,
                 HttpPackage& reply, const http_pair_list& extra_headers,
                 uint32_t time_limit_ms) {
  bool tls = false;
  std::string host;
  std::string path;
  if (split_http_url(url, tls, host, path) != 0) return 2003;

  // The target is stored decoded and re-encoded on the request line, so
  // escapes travel as data; what cannot travel safely is refused outright.
  if (!host_is_sendable(host) || !token_is_sendable(method) || !target_is_sendable(path)) {
    LogInfo("http( %s ) refused: the url cannot be sent safely", printable(url).c_str());
    return 2003;
  }
  for (const auto& h : extra_headers) {
    if (!token_is_sendable(h.first) || has_control_characters(h.second)) {
      LogInfo("http( %s ) refused: bad header( %s )", printable(url).c_str(),
              printable(h.first).c_str());
      return 2003;
    }
  }

  std::string connect_to = host;
  if (host.find(':') == std::string::npos || (host.front() == '[' && host.back() == ']')) {
    connect_to += tls ? ":443" : ":80";
  }
  std::string address;
  uint16_t port = 0;
  if (!split_host_port(connect_to, address, port)) {
    LogInfo("http( %s ) refused: bad host( %s )", printable(url).c_str(), printable(host).c_str());
    return 2003;
  }

  HttpRequest request(method, path);
  request.add_header("Host", host);
  request.add_header("Connection", "close");
  request.add_header("Accept",
                     "text / html, application / xhtml + xml, application / xml; q = 0.9, image "
                     "/ avif, image / webp, image / apng, */*;q=0.8,application/"
                     "signed-exchange;v=b3;q=0.7");
  request.add_header("Accept-Encoding", "gzip, deflate, br, zstd");
  request.add_header("Accept-Language", "zh-CN,zh;q=0.9");
  request.add_header("User-Agent",
                     "Mozilla / 5.0 (Windows NT 10.0; Win64; x64) AppleWebKit / 537.36 (KHTML, "
                     "like Gecko) Chrome / 133.0.0.0 Safari / 537.36");
  for (const auto& h : extra_headers) request.add_header(h.first, h.second);
  if (!body.empty()) request.set_body(body);
  const std::string text = request.head_and_body();

  const uint64_t start = Brennick::tick_count64();
  const uint64_t deadline = start + time_limit_ms;

  std::unique_ptr<http_transport> transport = make_http_transport(tls);
  if (!transport) {
    LogInfo("http( %s ) failed: https is not available in this build", printable(url).c_str());
    return 102;
  }
  const uint64_t connect_deadline = earlier(deadline, start + kHttpConnectTimeoutMs);
  if (transport->connect(address, port, connect_deadline) != 0) {
    if (Brennick::tick_count64() >= connect_deadline) {
      LogInfo("http( %s ) gave up after %u ms without a connection", printable(url).c_str(),
              static_cast<unsigned>(Brennick::tick_count64() - start));
    }
    return 102;
  }
  if (transport->send_all(text.data(), text.size(), deadline) != 0) {
    transport->disconnect();
    return 104;
  }

  HttpParse parser;
  parser.max_header = g_http_config.httpmaxheader ? g_http_config.httpmaxheader : 8192;
  parser.max_body = g_http_config.httpmaxbody ? g_http_config.httpmaxbody : 67108864;
  parser.read_to_close = true;

  std::unique_ptr<HttpPackage> message;
  int result = 110;
  char buffer[kReadBlock];
  // Interim 1xx replies are skipped; the first final reply ends the call.
  auto take_final = [&]() {
    while (std::unique_ptr<HttpPackage> m = parser.pop()) {
      if (m->is_request) return false;
      if (!m->code().empty() && m->code()[0] == '1') continue;
      message = std::move(m);
      return true;
    }
    return false;
  };
  for (;;) {
    size_t length = sizeof(buffer);
    const uint64_t now = Brennick::tick_count64();
    int r = transport->receive(buffer, length, earlier(deadline, now + kHttpReadTimeoutMs));
    if (r == 0 && length > 0) {
      int p = parser.parse(buffer, length);
      if (take_final()) {
        result = 0;
        break;
      }
      if (p != 0 && p != 2023) break;  // malformed: 110
      continue;
    }
    if (r == 112) {
      LogInfo("http( %s ) gave up after %u ms without a complete reply", printable(url).c_str(),
              static_cast<unsigned>(Brennick::tick_count64() - start));
    }
    // End of stream, or a failed read: what arrived decides.
    bool ended = r == 0;
    if (parser.finish() == 0 && take_final()) {
      result = ended ? 0 : 105;
    }
    break;
  }
  transport->disconnect();
  if (!message) return 110;

  if (!message->chunks.empty()) {
    std::string joined;
    size_t total = 0;
    for (const auto& c : message->chunks) total += c.size();
    joined.reserve(total);
    for (const auto& c : message->chunks) joined += c;
    message->chunks.clear();
    message->assign_body(std::move(joined));
  }
  reply = std::move(*message);
  return result;
}

int http_get(const std::string& url, std::string& reply_body, const http_pair_list& extra_headers,
             uint32_t time_limit_ms) {
  HttpPackage reply;
  int r = http_request(url, "GET", std::string(), reply, extra_headers, time_limit_ms);
  reply_body = reply.body();
  if (r != 0) return r;
  if (reply.code() != "200") {
    LogInfo("http( %s ) get call return failed( %s:%s )", printable(url).c_str(),
            printable(reply.code()).c_str(), printable(reply_body).c_str());
    return 2018;
  }
  return 0;
}

int http_post(const std::string& url, const std::string& body, std::string& reply_body,
              uint32_t time_limit_ms) {
  HttpPackage reply;
  int r = http_request(url, "POST", body, reply,
                       {{"Content-Type", "text/plain;charset=UTF-8"}}, time_limit_ms);
  if (r == 0) reply_body = reply.body();
  return r;
}
