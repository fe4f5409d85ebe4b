// The RTSP listener and the registry of RTSP streams.
#include "rtsp/rtsp_manager.h"

#include <new>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "foundation/string_util.h"
#include "net/thread_pool_manager.h"
#include "net/tls_context.h"
#include "rtmp/media_buffer.h"
#include "rtmp/rtmp_manager.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_bridge_session.h"
#include "rtsp/rtsp_package.h"
#include "rtsp/rtsp_session.h"

namespace {

// Thread count handed to the listener's start_server in RTSPManager::start.
constexpr int kListenerThreads = 16;
// Longest a request head may take to arrive, however steadily its bytes
// trickle in (a slow sender holds a descriptor and a buffer meanwhile).
constexpr int32_t kHeadTimeoutMs = 10000;

// Turns any object pointer into a const void* so it can be passed to a %p log format.
const void* as_pointer(const void* object) { return object; }

}  // namespace

// ---------------------------------------------------------------- CRtspServer

CRtspServer::CRtspServer() {
  name = "rtsp server";
  // The session set's lock is set up here, before any accept or close callback can reach
  // sessions_.
  sessions_lock_.Init();
}

// The listener is stopped before the session set and its lock are destroyed.
CRtspServer::~CRtspServer() { stop(); }

// Refuses the connection with 1005 when memory is low. The nothrow new gives the same 1005 on a
// failed allocation instead of throwing. The new session is entered in sessions_ under its lock so
// the idle scan can see it, and it is stored as the event's handler so on_close can find it.
int CRtspServer::on_accept(Brennick::tcp_event* event) {
  if (low_memory()) return 1005;
  RTSPSession* session = new (std::nothrow) RTSPSession(event->fd, this);
  if (session == nullptr) return 1005;
  {
    CAutoLock guard(sessions_lock_);
    sessions_.insert(session);
  }
  event->handler = session;
  return 0;
}

// A null handler has nothing to release. Because the handler is reset to null at the end, a
// repeated close of the same event does nothing.
int CRtspServer::on_close(Brennick::tcp_event* event) {
  if (event->handler == nullptr) return 0;
  auto* session = static_cast<RTSPSession*>(event->handler);
  session->close();
  {
    CAutoLock guard(sessions_lock_);
    // The session leaves the set under the same lock the idle scan holds, and only then is it
    // deleted, so the scan never walks a deleted pointer.
    sessions_.erase(session);
  }
  delete session;
  event->handler = nullptr;
  return 0;
}

std::wstring CRtspServer::start_server(const std::string& ip, uint16_t listen_port, int threads) {
  // RTSPS needs the server TLS context; without it an error text is returned and nothing listens.
  if (g_rtsp_config.ssl && !Brennick::ssl_has_server_context()) return L"the rtsps server must config key & cert.";
  return CAppTcpServer::start_server(ip, listen_port, threads);
}

void CRtspServer::check_unregistered_idle() {
  // maxidle is in seconds and tick_elapsed works in milliseconds: maxidle 30 gives 30000.
  const int32_t limit = static_cast<int32_t>(g_rtsp_config.maxidle * 1000u);
  struct held_session {
    RTSPSession* session;
    int fd;
    Brennick::_tagSockPlus* record;
  };
  // Candidates are collected under the set lock and closed only after it is released.
  std::vector<held_session> idle;
  {
    CAutoLock guard(sessions_lock_);
    for (RTSPSession* session : sessions_) {
      // Sessions already closing are left to their own close path.
      if (session->closing.load()) continue;
      const uint32_t stamp = session->last_active.load();
      // A connection waiting for its authorisation verdict is not silent:
      // the call has its own time limit.
      const bool silent = g_rtsp_config.maxidle != 0 && !session->registered.load() &&
                          !session->awaiting_verdict() && tick_elapsed(&stamp, limit);
      // The head deadline applies to every session, registered or not, and still applies when
      // maxidle is 0.
      const bool slow_head = session->head_timed_out(kHeadTimeoutMs);
      if (!silent && !slow_head) continue;
      // The hold keeps the connection (and its session) alive once the list
      // lock is given up.
      Brennick::_tagSockPlus* record = hold(session);
      // A null record means the hold was not granted; that session is skipped this round.
      if (record != nullptr) idle.push_back({session, session->fd, record});
    }
  }
  for (held_session& entry : idle) {
    // The reason for the log line comes from checking the head deadline again; otherwise max idle
    // is reported.
    LogInfo(entry.session->head_timed_out(kHeadTimeoutMs) ? "%s had been closed(head time-out)."
                                                          : "%s had been closed(max idle).",
            entry.session->describe().c_str());
    // The qualified call runs CTcpHandler's close rather than any override in RTSPSession. The fd
    // captured under the lock then releases the hold.
    entry.session->CTcpHandler::close();
    end_hold(entry.fd, entry.record);
  }
}

size_t CRtspServer::session_count() {
  CAutoLock guard(sessions_lock_);
  return sessions_.size();
}

// ---------------------------------------------------------------- RTSPManager

RTSPManager::RTSPManager() { lock_.Init(); }

RTSPManager::~RTSPManager() {
  // The listener stops first, so no session is still being served while the applications are
  // deleted.
  server_.stop();
  for (auto& entry : applications_) delete entry.second;
  applications_.clear();
}

RTSPManager& RTSPManager::instance() {
  // Never destroyed: sessions may still leave the registry while the
  // process exits.
  static RTSPManager* manager = new RTSPManager();
  return *manager;
}

std::wstring RTSPManager::start() {
  if (!g_rtsp_config.enable) {
    LogInfo("the rtsp server disable");
    return std::wstring();
  }
  const std::string shown = !g_rtsp_config.ip.empty() ? g_rtsp_config.ip
                            : g_sock_config.ipv6      ? std::string("::")
                                                      : std::string("0.0.0.0");
  LogInfo("the rtsp server ip: %s, port is: %d", shown.c_str(), static_cast<int>(g_rtsp_config.port));
  std::wstring error = server_.start_server(g_rtsp_config.ip, g_rtsp_config.port, kListenerThreads);
  if (!error.empty()) return error;
  // Once listening, the configured ip is replaced by the address the server reports.
  g_rtsp_config.ip = server_.get_server_ip(std::string());
  // Without the hub's factory no RTMP stream is ever offered to RTSP players.
  install_rtsp_hub_output();
  // The timer is added only once, so calling start again does not register a second task.
  if (!timer_registered_) {
    timer_task task;
    // The manager's own address is the task key, and stop uses the same key to remove the task.
    task.key = reinterpret_cast<int64_t>(this);
    task.owner = this;
    task.period = kTimerPeriodMs;
    task.last_run = Brennick::tick_count();
    task.callback = &RTSPManager::timer_task_callback;
    timer_registered_ = Brennick::CThreadPoolManager::instance().add_task(task);
  }
  return error;
}

std::wstring RTSPManager::stop() {
  if (!g_rtsp_config.enable) {
    LogInfo("the rtsp server disable");
    return std::wstring();
  }
  LogInfo("the rtsp server stop");
  // The timer goes before the listener, so no idle check runs against a stopping server.
  if (timer_registered_) {
    Brennick::CThreadPoolManager::instance().del_task(reinterpret_cast<int64_t>(this));
    timer_registered_ = false;
  }
  return server_.stop();
}

int RTSPManager::timer_task_callback(timer_task* task) {
  // Forwards the pool's tick to the manager stored as the task's owner.
  static_cast<RTSPManager*>(task->owner)->on_timer();
  return 2023;
}

std::string RTSPManager::stream_key(const std::string& url) {
  const std::string mapped = mapRecUrlToLive(url);
  // An empty mapping, or a URL that rtsp_url_path rejects, gives the empty key, which every caller
  // treats as a bad URL.
  if (mapped.empty()) return std::string();
  std::string path;
  if (!rtsp_url_path(mapped, path)) return std::string();
  return path;
}

// The caller must hold lock_. It returns the existing application, or makes one, names it by the
// URL and registers it. A failed nothrow allocation is logged and gives nullptr.
RTSPApplication* RTSPManager::find_or_create_locked(const std::string& key, const std::string& url) {
  auto found = applications_.find(key);
  if (found != applications_.end()) return found->second;
  RTSPApplication* application = new (std::nothrow) RTSPApplication();
  if (application == nullptr) {
    LogInfo("rtsp-manager add application(url: %s) failed(no memory)!", url.c_str());
    return nullptr;
  }
  application->set_url(url);
  applications_.emplace(key, application);
  LogInfo("rtsp-manager add application(obj: %p, url: %s)!", as_pointer(application), url.c_str());
  return application;
}

bool RTSPManager::add_publisher(const std::string& url, RTSPSession* session) {
  const std::string key = stream_key(url);
  if (key.empty()) {
    LogInfo("rtsp-manager bad url publisher(obj: %p, url: %s)!", as_pointer(session), url.c_str());
    return false;
  }
  // The max-count limit only binds socket connections; the internal form is exempt. It is checked
  // before lock_ is taken.
  if (session->has_socket() && RTMPManager::instance().reach_max_count()) {
    LogInfo("rtsp-manager add application(url: %s) failed( maxcount )!", url.c_str());
    return false;
  }
  CAutoLock guard(lock_);
  auto found = applications_.find(key);
  // One publisher per key. An application that exists without one (players already waiting) takes
  // this publisher.
  if (found != applications_.end() && found->second->has_publisher()) {
    LogInfo("rtsp-manager has exist publisher(obj: %p, url: %s)!", as_pointer(session), url.c_str());
    return false;
  }
  RTSPApplication* application = find_or_create_locked(key, url);
  if (application == nullptr) return false;
  application->set_publisher(session);
  LogInfo("rtsp-manager add publisher(obj: %p, url: %s)!", as_pointer(session), url.c_str());
  return true;
}

bool RTSPManager::remove_session(const std::string& url, RTSPSession* session, const char* role, const char* end,
                                 bool (RTSPApplication::*remove)(RTSPSession*)) {
  const std::string key = stream_key(url);
  RTSPApplication* emptied = nullptr;
  {
    CAutoLock guard(lock_);
    // An empty key is handled the same as an unknown one.
    auto found = key.empty() ? applications_.end() : applications_.find(key);
    if (found == applications_.end()) {
      LogInfo("rtsp-manager delete %s(obj: %p, url: %s) failed%s", role, as_pointer(session), url.c_str(), end);
      return false;
    }
    RTSPApplication* application = found->second;
    // The member pointer picks remove_publisher or remove_player on the found application.
    if (!(application->*remove)(session)) {
      LogInfo("rtsp-manager delete %s(obj: %p, url: %s) failed(notfound)%s", role, as_pointer(session), url.c_str(),
              end);
      return false;
    }
    LogInfo("rtsp-manager delete %s(obj: %p, url: %s)!", role, as_pointer(session), url.c_str());
    if (application->is_empty()) {
      LogInfo("rtsp-manager delete application(obj: %p, url: %s)!", as_pointer(application), url.c_str());
      applications_.erase(found);
      emptied = application;
    }
  }
  // The emptied application is deleted outside lock_, and delete of nullptr does nothing when none
  // was emptied.
  delete emptied;
  return true;
}

bool RTSPManager::remove_publisher(const std::string& url, RTSPSession* session) {
  return remove_session(url, session, "publisher", "!", &RTSPApplication::remove_publisher);
}

bool RTSPManager::add_player(const std::string& url, RTSPSession* session) {
  const std::string key = stream_key(url);
  if (key.empty()) {
    LogInfo("rtsp-manager bad url player(obj: %p, url: %s)!", as_pointer(session), url.c_str());
    return false;
  }
  CAutoLock guard(lock_);
  // Players may arrive before any publisher: the application is created for them.
  RTSPApplication* application = find_or_create_locked(key, url);
  if (application == nullptr) return false;
  application->add_player(session);
  LogInfo("rtsp-manager add player(obj: %p, url: %s)!", as_pointer(session), url.c_str());
  return true;
}

bool RTSPManager::remove_player(const std::string& url, RTSPSession* session) {
  return remove_session(url, session, "player", ".", &RTSPApplication::remove_player);
}

bool RTSPManager::has_publisher(const std::string& url) {
  const std::string key = stream_key(url);
  if (key.empty()) return false;
  CAutoLock guard(lock_);
  auto found = applications_.find(key);
  return found != applications_.end() && found->second->has_publisher();
}

size_t RTSPManager::application_count() {
  CAutoLock guard(lock_);
  return applications_.size();
}

std::string RTSPManager::dump() {
  std::string out = "------------------------------------ rtsp-manager ------------------------------------\r\n";
  // The socket count comes from the listener, outside the manager's lock.
  out += "the rtsp socket count is : " + std::to_string(server_.get_socket_count()) + "\r\n";
  {
    CAutoLock guard(lock_);
    out += "the application count: " + std::to_string(applications_.size()) + "\r\n";
    for (const auto& entry : applications_) out += "  url: " + entry.first + "\r\n";
  }
  out += "\r\n";
  return out;
}

void RTSPManager::on_timer() {
  if (!g_rtsp_config.enable) return;
  {
    CAutoLock guard(lock_);
    // Application idle checks run under lock_. The connection scan follows after it is released
    // and takes only the session set's lock.
    for (auto& entry : applications_) entry.second->check_idle();
  }
  server_.check_unregistered_idle();
}

// ---------------------------------------------------------------- service

std::wstring start_rtsp_service() { return RTSPManager::instance().start(); }

// Any error text from stop is discarded.
void stop_rtsp_service() { RTSPManager::instance().stop(); }
