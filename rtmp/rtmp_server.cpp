// The RTMP/RTMPS listener and the start and stop of the RTMP service.
#include "rtmp/rtmp_server.h"

#include <new>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "net/thread_pool_manager.h"
#include "net/tls_context.h"
#include "rtmp/forward_rules.h"
#include "rtmp/media_buffer.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"

namespace {

constexpr int kListenerThreads = 16;

bool g_tls_started = false;

}  // namespace

CRtmpServer::CRtmpServer() {
  name = "rtmp server";
  sessions_lock_.Init();
}

CRtmpServer::~CRtmpServer() { stop(); }

int CRtmpServer::on_accept(Brennick::tcp_event* event) {
  if (low_memory()) return 1005;
  RTMPServerSession* session = new (std::nothrow) RTMPServerSession(event->fd, this);
  if (session == nullptr) return 1005;
  {
    CAutoLock guard(sessions_lock_);
    sessions_.insert(session);
  }
  event->handler = session;
  return 0;
}

int CRtmpServer::on_close(Brennick::tcp_event* event) {
  if (event->handler == nullptr) return 0;
  auto* session = static_cast<RTMPServerSession*>(event->handler);
  session->on_close();
  {
    CAutoLock guard(sessions_lock_);
    sessions_.erase(session);
  }
  delete session;
  event->handler = nullptr;
  return 0;
}

std::wstring CRtmpServer::start_server(const std::string& ip, uint16_t listen_port, int threads) {
  if (g_rtmp_config.ssl && !Brennick::ssl_has_server_context()) return L"the rtmps server must config key & cert.";
  // A handshake trickled a byte at a time, or a connection that never
  // publishes or plays, gives its descriptor back.
  admission_limit_ms = rtmp_admission_limit_ms();
  std::wstring error = CAppTcpServer::start_server(ip, listen_port, threads);
  if (!error.empty()) return error;
  timer_task task;
  task.key = reinterpret_cast<int64_t>(this);
  task.owner = this;
  task.period = kIdleSweepPeriodMs;
  task.last_run = Brennick::tick_count();
  task.callback = &CRtmpServer::idle_task;
  sweep_registered_ = Brennick::CThreadPoolManager::instance().add_task(task);
  return std::wstring();
}

std::wstring CRtmpServer::stop() {
  if (sweep_registered_) {
    Brennick::CThreadPoolManager::instance().del_task(reinterpret_cast<int64_t>(this));
    sweep_registered_ = false;
  }
  return CAppTcpServer::stop();
}

int CRtmpServer::idle_task(timer_task* task) {
  static_cast<CRtmpServer*>(task->owner)->check_idle_sessions();
  return 2023;
}

void CRtmpServer::check_idle_sessions() {
  if (g_rtmp_config.maxidle == 0) return;
  const uint32_t limit = g_rtmp_config.maxidle * 1000u;
  const uint32_t now = Brennick::tick_count();
  struct held_session {
    RTMPServerSession* session;
    int fd;
    Brennick::_tagSockPlus* record;
  };
  std::vector<held_session> idle;
  {
    CAutoLock guard(sessions_lock_);
    for (RTMPServerSession* session : sessions_) {
      // Publishers and players are checked by their stream.
      if (session->registered_kind != kRoleNone || session->closing.load()) continue;
      // Silent while its authorisation call is out; that call has its own limit.
      if (session->awaiting_verdict()) continue;
      if (now - session->last_active.load() < limit) continue;
      // The hold keeps the connection (and its session) from being released
      // once the list lock is given up.
      Brennick::_tagSockPlus* record = hold(session);
      if (record != nullptr) idle.push_back({session, session->fd, record});
    }
  }
  for (held_session& entry : idle) {
    std::string text;
    LogInfo("%s had been closed(max idle).", entry.session->describe(text, false).c_str());
    entry.session->close();
    end_hold(entry.fd, entry.record);
  }
}

size_t CRtmpServer::session_count() {
  CAutoLock guard(sessions_lock_);
  return sessions_.size();
}

CRtmpServer& rtmp_server() {
  static CRtmpServer* server = new CRtmpServer();
  return *server;
}

std::wstring start_rtmp_service() {
  RTMPManager& manager = RTMPManager::instance();
  // The swap:out pool is stopped with the service, so a restart starts it
  // again (a running pool is left as it is).
  if (!manager.init()) return L"the swap out pool cannot start.";
  // RTMPS connections take their TLS sessions from the server context.
  if (!g_tls_started) {
    ssl_startup();
    g_tls_started = true;
  }
  manager.hooks.start_listener = [](const std::string& ip, uint16_t port, std::string& bound_ip) {
    std::wstring error = rtmp_server().start_server(ip, port, kListenerThreads);
    if (error.empty()) bound_ip = rtmp_server().get_server_ip(ip);
    return error;
  };
  manager.hooks.stop_listener = [] { rtmp_server().stop(); };
  manager.hooks.socket_count = [] { return rtmp_server().get_socket_count(); };
  // Published streams are forwarded by the policy.xml rules.
  install_rtmp_forwarding();
  return manager.start();
}

void stop_rtmp_service() {
  RTMPManager& manager = RTMPManager::instance();
  manager.stop();
  manager.shutdown();
  if (g_tls_started) {
    ssl_cleanup();
    g_tls_started = false;
  }
}
