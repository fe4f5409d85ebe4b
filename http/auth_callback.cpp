// The authorisation callback: one GET to the configured authorisation URL.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "http/http_client.h"
#include "http/http_config.h"
#include "http/http_manager.h"
#include "http/url_coding.h"

namespace {

std::string printable(const std::string& text) {
  std::string out = text.substr(0, 300);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// A role may carry further keys with a credential (conferencing login): only
// its first word goes to the log.
std::string printable_role(const std::string& role) { return printable(role.substr(0, role.find('&'))); }

// A dot segment would let the authorisation server normalise the path to
// some other endpoint of its own ("/check/live/../../health").
bool has_dot_segment(std::string decoded_path) {
  // "\\" is a separator to some servers.
  for (char& c : decoded_path) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> segments;
  split_string(decoded_path, "/", segments);
  for (const auto& s : segments) {
    if (s == "." || s == "..") return true;
  }
  return false;
}

// The client's query without its own "type" and "role" pairs: those two are
// ours to state, and a server that reads the first occurrence must not be
// told a role the client chose.
std::string without_reserved_pairs(const std::string& raw_query) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t next = raw_query.find('&', pos);
    std::string piece =
        raw_query.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    std::string name = url_decode(piece.substr(0, piece.find('=')));
    if (!piece.empty() && name != "type" && name != "role") {
      if (!out.empty()) out.push_back('&');
      out += piece;
    }
    if (next == std::string::npos) return out;
    pos = next + 1;
  }
}

// The workers of check_auth_url_async: grown on demand up to a few, each
// call bounded by the configured time limit, so a slow authorisation server
// delays only the clients it is asked about.
class auth_workers {
 public:
  static auth_workers& instance() {
    // Left to the process end: a worker may still be inside a call then.
    static auth_workers* workers = new auth_workers();
    return *workers;
  }

  bool post(std::function<void()> job) {
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.size() >= kMaxWaiting) return false;
    queue_.push_back(std::move(job));
    // An idle worker that has not taken its job yet counts once: with more
    // jobs waiting than idle workers, one would wait behind a slow call.
    if (queue_.size() > static_cast<size_t>(idle_) && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
    return true;
  }

 private:
  static constexpr size_t kMaxWaiting = 1024;
  static constexpr int kMaxThreads = 16;

  void run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      ++idle_;
      wake_.wait(guard, [this] { return !queue_.empty(); });
      --idle_;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      guard.unlock();
      job();
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

}  // namespace

void HTTPManager::check_auth_url_async(const std::string& type, const std::string& role,
                                       const std::string& target, std::function<void(bool)> done) {
  if (get_authurl().host.empty()) {
    done(true);
    return;
  }
  auto job = [type, role, target, done] { done(check_auth_url(type, role, target)); };
  if (!auth_workers::instance().post(job)) {
    LogInfo("http-manager auth( %s:%s ) refused: too many calls waiting", type.c_str(),
            printable_role(role).c_str());
    done(false);
  }
}

bool HTTPManager::check_auth_url(const std::string& type, const std::string& role,
                                 const std::string& target) {
  const authurl_values config = get_authurl();
  if (config.host.empty()) return true;

  // Control characters in what the client sent, raw or escaped, have no
  // legitimate use in a stream or request name: refuse instead of asking.
  if (has_control_characters(target) || has_control_characters(percent_decode_bytes(target)) ||
      has_control_characters(role) || has_control_characters(percent_decode_bytes(role))) {
    LogInfo("http-manager auth( %s:%s ) refused: control characters in( %s )", type.c_str(),
            printable_role(role).c_str(), printable(target).c_str());
    return false;
  }
  std::string raw_path = target;
  std::string raw_query;
  size_t mark = target.find('?');
  if (mark != std::string::npos) {
    raw_path = target.substr(0, mark);
    raw_query = without_reserved_pairs(target.substr(mark + 1));
  }
  if (has_dot_segment(percent_decode_bytes(raw_path))) {
    LogInfo("http-manager auth( %s:%s ) refused: dot segment in( %s )", type.c_str(),
            printable_role(role).c_str(), printable(target).c_str());
    return false;
  }

  std::string url = config.https ? "https://" : "http://";
  url += config.host;
  url += config.path;
  url += raw_path;
  url.push_back('?');
  if (!raw_query.empty()) {
    url += raw_query;
    url.push_back('&');
  }
  url += "type=" + type + "&role=" + role;

  std::string body;
  int result = http_get(url, body, {}, config.call_limit_ms);
  if (result != 0) {
    LogInfo("http-manager auth( %s:%s ) refused( %d ) for( %s )", type.c_str(),
            printable_role(role).c_str(), result, printable(target).c_str());
    return false;
  }
  return true;
}
