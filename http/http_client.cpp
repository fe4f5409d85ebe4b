// The blocking one-shot HTTP client.
#include "http/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "http/http_config.h"
#include "http/http_parse.h"
#include "http/url_coding.h"
#include "net/net_config.h"
#include "net/socket_base.h"
#include "net/tls_context.h"
#include "net/tls_engine.h"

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

// Splits "host:port" or "[v6]:port"; the port must be 1..65535.
bool split_host_port(const std::string& text, std::string& host, uint16_t& port) {
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (host.empty() || port_text.empty() || port_text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Sockets of the network layer are of the configured family only. In IPv6
// mode an IPv4 server (an address, or a name with IPv4 addresses only) is
// reached through the mapped form of its address, so such an authorisation
// server stays reachable. Returns the address literal to dial, or empty.
std::string literal_address(const std::string& host, bool ipv6) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return ipv6 ? "::ffff:" + host : host;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return ipv6 ? host : std::string();
  return std::string();
}

bool system_resolve(const std::string& host, bool ipv6, std::string& address) {
  addrinfo hints{};
  hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ipv6 ? AI_V4MAPPED : 0;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = ipv6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
  const bool written = inet_ntop(ipv6 ? AF_INET6 : AF_INET, raw, text, sizeof(text)) != nullptr;
  freeaddrinfo(found);
  if (written) address = text;
  return written;
}

std::atomic<http_name_resolver> installed_resolver{nullptr};

// getaddrinfo cannot be interrupted and a dead DNS server holds it for the
// resolver's own time-outs, far beyond a call's limit. Names are therefore
// resolved on one long-lived helper thread while the caller waits only until
// its deadline; a lookup whose caller gave up finishes unseen. The queue is
// bounded so that a storm of calls against a dead DNS server cannot pile up.
class name_resolver {
 public:
  static name_resolver& shared() {
    static name_resolver instance;
    return instance;
  }
  ~name_resolver() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // 0 with address set; 112 the deadline passed first; 102 the name has no
  // usable address, or no lookup could be queued.
  int resolve(const std::string& host, bool ipv6, uint64_t deadline, std::string& address) {
    auto job = std::make_shared<lookup>();
    job->host = host;
    job->ipv6 = ipv6;
    std::unique_lock<std::mutex> guard(lock_);
    if (!start_locked() || queue_.size() >= kMaxQueued) return 102;
    queue_.push_back(job);
    work_.notify_one();
    while (!job->done) {
      // The process clock may be replaced (tests): re-read it in short steps.
      const uint64_t now = Brennick::tick_count64();
      if (now >= deadline) {
        job->abandoned = true;
        return 112;
      }
      done_.wait_for(guard, std::chrono::milliseconds(std::min<uint64_t>(deadline - now, 50)));
    }
    if (!job->found) return 102;
    address = job->address;
    return 0;
  }

 private:
  struct lookup {
    std::string host;
    bool ipv6 = false;
    bool done = false;
    bool found = false;
    bool abandoned = false;
    std::string address;
  };
  static constexpr size_t kMaxQueued = 64;

  bool start_locked() {
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread([this] { run(); });
      return true;
    } catch (const std::system_error& error) {
      LogError("http client: no resolver thread( %d )", error.code().value());
      return false;
    }
  }

  void run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      work_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::shared_ptr<lookup> job = std::move(queue_.front());
      queue_.pop_front();
      if (job->abandoned) continue;
      guard.unlock();
      std::string address;
      const http_name_resolver hook = installed_resolver.load();
      const bool found = hook != nullptr ? hook(job->host, job->ipv6, address)
                                         : system_resolve(job->host, job->ipv6, address);
      guard.lock();
      job->found = found && !address.empty();
      job->address = std::move(address);
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<lookup>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Holds a reference on the TLS layer for one https call.
class tls_reference {
 public:
  explicit tls_reference(bool wanted) : held_(wanted) {
    if (held_) ssl_startup();
  }
  ~tls_reference() {
    if (held_) ssl_cleanup();
  }
  tls_reference(const tls_reference&) = delete;
  tls_reference& operator=(const tls_reference&) = delete;

 private:
  const bool held_;
};

// The TLS handshake and the blocking send wait on the socket with the
// network layer's own time-outs (several seconds, under a process-wide
// handshake lock). A dead or dribbling server must not hold the caller past
// the call's deadline: at the deadline the socket is shut down, which ends
// any wait on it at once. One timer thread serves every call, so a storm of
// calls does not start a thread each.
class deadline_timer {
 public:
  static deadline_timer& shared() {
    static deadline_timer instance;
    return instance;
  }
  ~deadline_timer() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // A ticket for remove(); 0 when no timer thread can run (the network
  // layer's own time-outs then still apply).
  uint64_t add(int fd, uint64_t deadline) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error& error) {
        LogError("http client: no deadline timer( %d )", error.code().value());
        return 0;
      }
    }
    const uint64_t ticket = ++last_ticket_;
    entries_.push_back({ticket, fd, deadline, false});
    wake_.notify_all();
    return ticket;
  }

  // Forgets the entry before its socket is closed, so that a reused
  // descriptor is never shut down. True when the deadline had fired.
  bool remove(uint64_t ticket) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->ticket != ticket) continue;
      const bool fired = it->fired;
      entries_.erase(it);
      return fired;
    }
    return false;
  }

 private:
  struct entry {
    uint64_t ticket;
    int fd;
    uint64_t deadline;
    bool fired;
  };

  void run() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stopping_) {
      if (entries_.empty()) {
        wake_.wait(guard);
        continue;
      }
      // The process clock may be replaced (tests): re-read it in short steps.
      const uint64_t now = Brennick::tick_count64();
      uint64_t next = std::numeric_limits<uint64_t>::max();
      for (auto& e : entries_) {
        if (e.fired) continue;
        if (now >= e.deadline) {
          e.fired = true;
          ::shutdown(e.fd, SHUT_RDWR);
        } else {
          next = std::min(next, e.deadline - now);
        }
      }
      wake_.wait_for(guard, std::chrono::milliseconds(std::min<uint64_t>(next, 50)));
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<entry> entries_;
  uint64_t last_ticket_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// One call's registration with the shared timer.
class call_deadline_guard {
 public:
  call_deadline_guard(int fd, uint64_t deadline) : ticket_(deadline_timer::shared().add(fd, deadline)) {}
  ~call_deadline_guard() { stop(); }
  call_deadline_guard(const call_deadline_guard&) = delete;
  call_deadline_guard& operator=(const call_deadline_guard&) = delete;

  void stop() {
    if (ticket_ != 0) fired_ = deadline_timer::shared().remove(ticket_);
    ticket_ = 0;
  }
  bool fired() const { return fired_; }

 private:
  uint64_t ticket_;
  bool fired_ = false;
};

}  // namespace

HTTPClient::HTTPClient(bool tls) : CClientSock(tls) { name = "http client"; }

void set_http_name_resolver(http_name_resolver resolver) { installed_resolver.store(resolver); }

int HTTPClient::open(const std::string& address, uint16_t target_port, int timeout_ms) {
  plain_.clear();
  ended_ = false;
  resolve_timed_out = false;
  const uint64_t start = Brennick::tick_count64();
  const uint64_t deadline = start + static_cast<uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  const bool ipv6 = Brennick::net_config().ipv6;
  // The network layer would resolve a name with an unbounded getaddrinfo:
  // it is only ever handed an address literal.
  std::string dial = literal_address(address, ipv6);
  if (dial.empty()) {
    const int resolved = name_resolver::shared().resolve(address, ipv6, deadline, dial);
    if (resolved != 0) {
      resolve_timed_out = resolved == 112;
      if (!resolve_timed_out) LogInfo("http client: no address for( %s )", printable(address).c_str());
      return 102;
    }
  }
  const uint64_t now = Brennick::tick_count64();
  if (now >= deadline) {
    resolve_timed_out = true;
    return 112;
  }
  return connect_one(dial, target_port, static_cast<int>(deadline - now));
}

int HTTPClient::start_session(const std::string& server_name) {
  if (!tls_wanted) return 0;
  const Brennick::tls_engine_ops* engine = Brennick::tls_engine();
  if (fd == -1 || engine == nullptr || engine->create == nullptr || engine->start_client == nullptr) {
    return 102;
  }
  // The session is made here rather than on the first send so that it can
  // carry the URL's host name (connect_one keeps the dialled address), and
  // so that the call's deadline guard covers the handshake. The base class
  // owns and frees it.
  if (tls == nullptr) tls = engine->create(fd, false, &last_error);
  if (tls == nullptr) return 102;
  if (engine->set_server_name != nullptr) engine->set_server_name(tls, server_name.c_str());
  return engine->start_client(tls);
}

int HTTPClient::handleData(const uint8_t* bytes, int32_t n) {
  if (bytes != nullptr && n > 0) plain_.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  return 0;
}

int HTTPClient::receive(std::string& out, uint64_t deadline) {
  uint8_t block[kReadBlock];
  for (;;) {
    if (!plain_.empty()) {
      out.append(plain_);
      plain_.clear();
      return 0;
    }
    if (ended_) return 106;
    if (fd == -1) return 107;
    const uint64_t now = Brennick::tick_count64();
    if (now >= deadline) return 112;
    // Short waits: the deadline is on the replaceable process clock.
    const uint64_t left = deadline - now;
    const int ready = wait_socket(fd, false, static_cast<int>(std::min<uint64_t>(left, 100)));
    if (ready == 112) continue;
    if (ready != 0) return 107;
    const ssize_t n = ::recv(fd, block, sizeof(block), MSG_DONTWAIT);
    if (n == 0) {
      ended_ = true;
      continue;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return 107;
    }
    // Through the base class: TLS records are decrypted into handleData.
    // A refusal there is the peer's close notification (or a broken
    // record); either way nothing more can be read.
    if (handleInput(block, static_cast<int32_t>(n)) != 0) ended_ = true;
  }
}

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
  // The socket layer sends at most a signed 32-bit count in one call.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    LogInfo("http( %s ) refused: request of %zu bytes", printable(url).c_str(), text.size());
    return 2003;
  }

  const uint64_t start = Brennick::tick_count64();
  const uint64_t deadline = start + time_limit_ms;
  auto elapsed_ms = [&] { return static_cast<unsigned>(Brennick::tick_count64() - start); };

  // Declared before the client: the TLS layer outlives the client's session.
  tls_reference tls_layer(tls);
  HTTPClient client(tls);
  const uint64_t connect_deadline = earlier(deadline, start + kHttpConnectTimeoutMs);
  if (client.open(address, port, static_cast<int>(connect_deadline - start)) != 0) {
    if (client.resolve_timed_out) {
      LogInfo("http( %s ) gave up after %u ms resolving the host", printable(url).c_str(),
              elapsed_ms());
    } else if (Brennick::tick_count64() >= connect_deadline) {
      LogInfo("http( %s ) gave up after %u ms without a connection", printable(url).c_str(),
              elapsed_ms());
    }
    return 102;
  }
  {
    call_deadline_guard guard(client.fd, deadline);
    if (client.start_session(address) != 0) {
      guard.stop();
      if (guard.fired()) {
        LogInfo("http( %s ) gave up after %u ms without a connection", printable(url).c_str(),
                elapsed_ms());
      }
      client.disconnect();
      return 102;
    }
    if (client.send(text.data(), static_cast<int32_t>(text.size())) != 0) {
      guard.stop();
      if (guard.fired()) {
        LogInfo("http( %s ) gave up after %u ms while sending", printable(url).c_str(),
                elapsed_ms());
      }
      client.disconnect();
      return 104;
    }
  }

  HttpParse parser;
  parser.max_header = g_http_config.httpmaxheader ? g_http_config.httpmaxheader : 8192;
  parser.max_body = g_http_config.httpmaxbody ? g_http_config.httpmaxbody : 67108864;
  parser.read_to_close = true;

  std::unique_ptr<HttpPackage> message;
  int result = 110;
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
  std::string received;
  for (;;) {
    received.clear();
    const uint64_t now = Brennick::tick_count64();
    const int r = client.receive(received, earlier(deadline, now + kHttpReadTimeoutMs));
    if (r == 0) {
      int p = parser.parse(received.data(), received.size());
      if (take_final()) {
        result = 0;
        break;
      }
      if (p != 0 && p != 2023) break;  // malformed: 110
      continue;
    }
    if (r == 112) {
      LogInfo("http( %s ) gave up after %u ms without a complete reply", printable(url).c_str(),
              elapsed_ms());
    }
    // End of stream, or a failed read: what arrived decides.
    const bool ended = r == 106;
    if (parser.finish() == 0 && take_final()) {
      result = ended ? 0 : 105;
    }
    break;
  }
  client.disconnect();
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
