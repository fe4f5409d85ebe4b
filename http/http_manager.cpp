// The HTTP service manager: start and stop of the HTTP service, the MIME
// table, the HLS/DASH viewer registry and the "http:task" worker body.
#include "http/http_manager.h"

#include <algorithm>
#include <thread>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "foundation/xml_doc.h"
#include "http/flv_delivery.h"
#include "http/stream_outputs.h"
#include "http/http_session.h"
#include "net/address.h"
#include "net/socket_base.h"
#include "net/tls_context.h"

extern const char* const kBuiltinMimeXml;

namespace {

constexpr int kListenerThreads = 16;
// The longest an idle worker 0 sleeps: the central-server client's retries
// and heartbeats are seconds apart, and its queued stream events wait at
// most this long.
constexpr int32_t kCenterPollMs = 1000;
// The home page ships with a placeholder for the HTTPS address of the server.
constexpr const char* kHomePagePlaceholder = "192.168.1.1:8181";

bool http_enabled() { return g_http_config.enable || g_http_config.ssl; }

std::wstring default_home() { return getModuleDir(true) + L"html"; }

// Logs where a listener can be reached: the configured address, or every
// local address when it listens on all of them.
void log_listener(const char* scheme, const char* label, const std::string& configured_ip, uint16_t port) {
  if (!configured_ip.empty()) {
    LogInfo("the %s server ip: %s, port is: %d", label, configured_ip.c_str(), port);
    LogInfo("the %s url %s://%s:%d", scheme, scheme, configured_ip.c_str(), port);
    return;
  }
  LogInfo("the %s server ip: %s, port is: %d", label, g_sock_config.ipv6 ? "::" : "0.0.0.0", port);
  for (const Brennick::local_ip& address : Brennick::local_ip_list()) {
    const std::string host = address.ipv6 ? "[" + address.address + "]" : address.address;
    LogInfo("the %s url %s://%s:%d", scheme, scheme, host.c_str(), port);
  }
}

// The shipped home page names the HTTPS address by a placeholder; every
// start writes the real one in.
void fix_home_page_address(const std::string& address) {
  const std::wstring path = g_http_config.home + L"/index.html";
  if (!fileExists(path)) return;
  const std::string bytes = readFile(path);
  if (bytes.find(kHomePagePlaceholder) == std::string::npos) return;
  if (utf8ToWideOrEmpty(bytes).empty()) return;  // not UTF-8: leave it alone
  writeFile(path, strReplaceAll(bytes, kHomePagePlaceholder, address));
}

}  // namespace

namespace Brennick {
std::string get_server_address(const CServerBase& server) {
  const uint16_t listen_port = server.fd >= 0 ? server.bound_port() : 0;
  return server.get_server_ip("") + ":" + std::to_string(listen_port);
}
}  // namespace Brennick

HTTPManager::HTTPManager() {
  viewer_lock.Init();
  https_server.https = true;
}

HTTPManager::~HTTPManager() = default;

HTTPManager& HTTPManager::instance() {
  // Never destroyed: sessions and workers may still reach it while the
  // process exits.
  static HTTPManager* manager = new HTTPManager();
  return *manager;
}

bool HTTPManager::load_mime(const std::wstring& path) {
  CXmlDoc doc;
  if (!doc.load_file(path)) return false;
  return read_mime(doc);
}

bool HTTPManager::load_builtin_mime() {
  CXmlDoc doc;
  if (!doc.set_document(utf8ToWideOrEmpty(kBuiltinMimeXml))) return false;
  return read_mime(doc);
}

bool HTTPManager::read_mime(CXmlDoc& doc) {
  if (!doc.find_element(L"mime") || !doc.enter_element()) return false;
  while (doc.find_element(L"item")) {
    const std::string ext = wideToNarrow(doc.get_attribute(L"ext"));
    const std::string type = wideToNarrow(doc.get_attribute(L"mime"));
    if (ext.empty()) continue;
    mime_table.emplace(ext, type);  // the first entry of an extension wins
  }
  doc.leave_element();
  return true;
}

std::string HTTPManager::find_mime(const std::string& ext) const {
  auto it = mime_table.find(ext);
  return it == mime_table.end() ? std::string() : it->second;
}

std::wstring HTTPManager::start() {
  // A second start without a stop would take a second network reference
  // and restart running listeners.
  if (started_) stop();
  if (!http_enabled()) {
    LogInfo("the http server disable");
    return L"the http server disable\r\n";
  }
  if (g_http_config.home.empty()) g_http_config.home = default_home();
  if (!isDirectory(g_http_config.home)) {
    LogInfo("the http server home path invalid(%s).", wideToNarrow(g_http_config.home).c_str());
    g_http_config.home = default_home();
  }
  // The working folder's table first, then the one shipped beside the
  // program, then the built-in copy of it: the first type of an extension
  // wins, so the others only fill gaps.
  load_mime(L"mime.xml");
  load_mime(getModuleDir(true) + L"mime.xml");
  load_builtin_mime();
  // Request bodies held in memory across all connections.
  HttpParse::memory_total_limit.store(std::max<uint64_t>(256ull << 20, 2ull * g_http_config.httpmaxbody));

  const std::string listen_ip = g_http_config.ip;
  net_startup();
  stopping = false;

  const auto fail = [this](const char* message) {
    stopping = true;
    net_cleanup();
    LogInfo("%s", message);
  };

  if (task.start([this](int index, const std::function<int()>& keep_running) {
        return worker_loop(index, keep_running);
      }) != 0) {
    fail("the http server start failed(cache).");
    return L"the http server start failed(cache).";
  }

  if (g_http_config.ssl) {
    if (!Brennick::ssl_has_server_context()) {
      task.stop();
      fail("the https server must config key & cert.");
      return L"the https server must config key & cert.";
    }
    std::wstring error = https_server.start_server(listen_ip, g_http_config.sport, kListenerThreads);
    if (!error.empty()) {
      https_server.stop();
      task.stop();
      fail("the https server start failed.");
      return error;
    }
    log_listener("https", "https", listen_ip, g_http_config.sport);
  }

  if (g_http_config.enable) {
    std::wstring error = http_server.start_server(listen_ip, g_http_config.port, kListenerThreads);
    if (!error.empty()) {
      http_server.stop();
      https_server.stop();
      task.stop();
      fail("the http server start failed.");
      return error;
    }
    log_listener("http", "http", listen_ip, g_http_config.port);
  }

  rtc_started_ = false;
  if (g_rtc_config.enable && hooks.start_rtc_tcp) {
    std::wstring error = hooks.start_rtc_tcp(g_rtc_config.ip, g_rtc_config.port, kListenerThreads);
    if (!error.empty()) {
      if (hooks.stop_rtc_tcp) hooks.stop_rtc_tcp();
      http_server.stop();
      https_server.stop();
      task.stop();
      fail("the webrtc tcp server start failed.");
      return error;
    }
    rtc_started_ = true;
    LogInfo("the turn server ip: %s, port is: %d",
            !g_rtc_config.ip.empty() ? g_rtc_config.ip.c_str() : (g_sock_config.ipv6 ? "::" : "0.0.0.0"),
            g_rtc_config.port);
  }

  if (hooks.start_conference) hooks.start_conference();

  // Only a running HTTPS listener has an address to write in; without one
  // the placeholder stays for a later start.
  if (g_http_config.ssl) fix_home_page_address(Brennick::get_server_address(https_server));
  started_ = true;
  return std::wstring();
}

std::wstring HTTPManager::stop() {
  stopping = true;
  if (!started_) {
    if (!http_enabled()) {
      LogInfo("the http server disable");
      return L"the http server disable\r\n";
    }
    return std::wstring();
  }
  started_ = false;
  task.stop();
  http_server.stop();
  https_server.stop();
  if (rtc_started_ && hooks.stop_rtc_tcp) hooks.stop_rtc_tcp();
  if (hooks.stop_conference) hooks.stop_conference();
  net_cleanup();
  LogInfo("the http server stop");
  if (rtc_started_) LogInfo("the turn server stop");
  rtc_started_ = false;
  return std::wstring();
}

std::string HTTPManager::dump() {
  std::string out = "------------------------------------ http-manager ------------------------------------\r\n";
  out += "the http socket count is : " + std::to_string(http_server.get_socket_count()) + "\r\n";
  out += "the https socket count is : " + std::to_string(https_server.get_socket_count()) + "\r\n";
  out += "\r\n";
  out += task.dump();
  return out;
}


void HTTPManager::add_hls_dash_player(const std::string& url, HTTPSession* session) {
  CAutoLock guard(viewer_lock);
  viewers[url].insert(session);
}

void HTTPManager::remove_hls_dash_player(const std::string& url, HTTPSession* session) {
  CAutoLock guard(viewer_lock);
  auto it = viewers.find(url);
  if (it != viewers.end()) it->second.erase(session);
}

void HTTPManager::count_hls_dash_players(const std::string& url, uint32_t& hls, uint32_t& dash) {
  hls = 0;
  dash = 0;
  CAutoLock guard(viewer_lock);
  auto it = viewers.find(url);
  if (it == viewers.end()) return;
  for (HTTPSession* session : it->second) {
    if (session->type == http_session_hls) ++hls;
    if (session->type == http_session_dash) ++dash;
  }
}

int HTTPManager::worker_loop(int index, const std::function<int()>& keep_running) {
  uint32_t idle = 0;
  while (!stopping) {
    bool work = task.run_slice(index) != 0;
    if (index == 0 && hooks.center_poll && hooks.center_poll() > 0) work = true;
    if (work) {
      idle = 0;
      continue;
    }
    if (!keep_running()) break;
    // Worker 0 keeps the central-server client's schedule (seconds apart).
    idle = task.idle_wait(index, idle, index == 0 && hooks.center_poll ? kCenterPollMs : -1);
  }
  return 0;
}

std::wstring start_http_service() {
  // Nothing to start is not a failure of the front end's service list.
  if (!g_http_config.enable && !g_http_config.ssl) return std::wstring();
  // Streams published from now on feed HTTP-FLV and WebSocket-FLV players.
  install_flv_delivery();
  // And get their HLS, DASH and recording output flushed by the task pool.
  install_http_stream_outputs();
  return HTTPManager::instance().start();
}

void stop_http_service() {
  if (!g_http_config.enable && !g_http_config.ssl) return;
  HTTPManager::instance().stop();
}
