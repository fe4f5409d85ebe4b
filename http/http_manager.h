// The HTTP service manager: the process-wide owner of the HTTP and HTTPS
// listeners, the "http:task" pool, the MIME table from "mime.xml" and the
// registry of HLS and DASH viewers per stream, started and stopped as one
// service. It also holds the authorisation callback that every protocol asks before admitting a
// publisher or player.
//
// Locks: viewer_lock is taken alone. mime_table has no lock: it is filled
// while the service starts and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "foundation/jmutex.h"
#include "http/http_server.h"
#include "http/http_task.h"
#include "http/whip_registry.h"

class HttpPackage;
class HTTPSession;
class CXmlDoc;

// Services of libraries built above this one that the HTTP service starts
// with itself; each is optional and installed before start().
struct http_manager_hooks {
  // The WebRTC-over-TCP listener: empty text on success, else the error.
  std::function<std::wstring(const std::string& ip, uint16_t port, int threads)> start_rtc_tcp;
  std::function<void()> stop_rtc_tcp;
  // The conferencing service.
  std::function<void()> start_conference;
  std::function<void()> stop_conference;
  // One step of the central-server client; above 0 counts as work.
  std::function<int()> center_poll;
};

// The WHIP/WHEP application registry and the STUN-user registry are bases,
// so their operations are the manager's own (add_publisher, add_stun_user,
// check_applications, ...).
class HTTPManager : public WebRtcApplicationRegistry, public StunUserRegistry {
 public:
  HTTPManager();
  HTTPManager(const HTTPManager&) = delete;
  HTTPManager& operator=(const HTTPManager&) = delete;
  virtual ~HTTPManager();

  static HTTPManager& instance();

  // Starts listeners and the task pool: empty on success, else the error
  // text (everything started before the failure is undone).
  std::wstring start();
  // "the http server disable\r\n" when neither HTTP nor HTTPS is enabled,
  // else empty.
  std::wstring stop();
  std::string dump();

  void add_hls_dash_player(const std::string& url, HTTPSession* session);
  void remove_hls_dash_player(const std::string& url, HTTPSession* session);
  void count_hls_dash_players(const std::string& url, uint32_t& hls, uint32_t& dash);

  // The MIME type of a file extension (without the dot); empty when
  // "mime.xml" does not list it.
  std::string find_mime(const std::string& ext) const;
  // Reads a "mime.xml" file into the table (first entry of an extension
  // wins, also over earlier reads). False when it cannot be read.
  bool load_mime(const std::wstring& path);
  // The same for the table built into the program (a copy of the shipped
  // "mime.xml").
  bool load_builtin_mime();

  // The body of every "http:task" thread.
  int worker_loop(int index, const std::function<int()>& keep_running);

  // Asks the configured "authurl" whether a client may proceed: a GET to its
  // host and path followed by target, then "type=" and "&role=". True when
  // no authurl is configured or the server answers exactly 200; any other
  // status, a network failure or the call's time limit means refused.
  //
  // type: "rtmp", "rtsp", "srt", "http" or "rtc". role: "publisher",
  // "player", or for HTTP "download", "upload", "api", "whip", "whep",
  // "iptv". target: the client's path and query in URL form (escapes
  // allowed; HTTP handlers pass HttpPackage::encoded_target()).
  //
  // Blocks the calling thread for the whole call; keeps no state, takes no
  // lock of the caller's.
  static bool check_auth_url(const std::string& type, const std::string& role,
                             const std::string& target);
  // The same call on a worker of its own (a few threads, started on first
  // use); done(verdict) runs on that worker, or at once when no
  // authorisation URL is set or the queue of waiting calls is full (then
  // refused). For callers that must not block their thread.
  static void check_auth_url_async(const std::string& type, const std::string& role,
                                   const std::string& target, std::function<void(bool)> done);

  // Set by stop() and on start failures; the "http:task" workers end their
  // loop when they see it.
  std::atomic<bool> stopping{true};
  CHttpServer http_server;
  CHttpServer https_server;
  HTTPTask task;
  std::unordered_map<std::string, std::string> mime_table;
  JMutex viewer_lock;
  std::unordered_map<std::string, std::unordered_set<HTTPSession*>> viewers;
  http_manager_hooks hooks;
  // The WebRTC-over-TCP listener started with this service.
  // Any thread (status pages).
  bool rtc_tcp_running() const { return rtc_started_.load(); }

 private:
  std::atomic<bool> rtc_started_{false};
  // The network layer and the pool are released only by a stop that
  // follows a successful start: a second release would take another
  // service's reference to the network layer.
  bool started_ = false;
  bool read_mime(CXmlDoc& doc);
};

// Start and stop of the HTTP service for the front end; start honours the
// "http" section's enable and ssl flags (empty text on success).
std::wstring start_http_service();
void stop_http_service();

namespace Brennick {
class CServerBase;
// The listener's address and port as "address:port".
std::string get_server_address(const CServerBase& server);
}  // namespace Brennick
