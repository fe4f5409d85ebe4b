// The HTTP and HTTPS listener and its time-out sweep.
#include "http/http_server.h"

#include <new>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "http/http_session.h"
#include "net/socket_base.h"
#include "net/thread_pool_manager.h"
#include "net/tls_context.h"
#include "rtmp/media_buffer.h"

// Accepts connections by giving each socket an HTTPSession kept in a locked set, and deletes the
// session when its connection closes. Once listening, start_server registers a periodic
// thread-pool task that sweeps the set for timed-out sessions. close_timed_out picks expired
// sessions under the lock, holding each connection, then closes them after the lock is released.
// stop unregisters the sweep before stopping the base server.
CHttpServer::CHttpServer() {
  name = "http server";
  sessions_lock_.Init();
}

CHttpServer::~CHttpServer() { stop(); }

int CHttpServer::on_accept(Brennick::tcp_event* event) {
  // Refused with 1005 before any session is allocated when memory is low.
  if (low_memory()) return 1005;
  HTTPSession* session = new (std::nothrow) HTTPSession(event->fd, this, https);
  if (session == nullptr) return 1005;
  // Answers are written whole (head and body gathered into one write); a
  // small answer held back for the peer's delayed ACK would cost ~40 ms on
  // every reused connection.
  set_tcp_nodelay(event->fd);
  // on_close finds the session through this handler, and skips connections whose accept failed and
  // left it null.
  event->handler = session;
  CAutoLock guard(sessions_lock_);
  sessions_.insert(session);
  return 0;
}

int CHttpServer::on_close(Brennick::tcp_event* event) {
  if (event->handler == nullptr) return 0;
  auto* session = static_cast<HTTPSession*>(event->handler);
  {
    CAutoLock guard(sessions_lock_);
    // Leaving the set before delete means a later sweep, which reads the set under the same lock,
    // cannot reach this session.
    sessions_.erase(session);
  }
  session->on_close();
  delete session;
  event->handler = nullptr;
  return 0;
}

std::wstring CHttpServer::start_server(const std::string& ip, uint16_t listen_port, int threads) {
  // HTTPS is refused before listening when no server TLS context exists.
  if (https && !Brennick::ssl_has_server_context()) return L"https server no ssl config.";
  std::wstring error = CAppTcpServer::start_server(ip, listen_port, threads);
  if (!error.empty()) return error;
  timer_task task;
  // The same key stop passes to del_task.
  task.key = reinterpret_cast<int64_t>(this);
  task.owner = this;
  task.period = kSweepPeriodMs;
  task.last_run = Brennick::tick_count();
  task.callback = &CHttpServer::sweep_task;
  sweep_registered_ = Brennick::CThreadPoolManager::instance().add_task(task);
  return std::wstring();
}

std::wstring CHttpServer::stop() {
  if (sweep_registered_) {
    Brennick::CThreadPoolManager::instance().del_task(reinterpret_cast<int64_t>(this));
    sweep_registered_ = false;
  }
  return CAppTcpServer::stop();
}

int CHttpServer::sweep_task(timer_task* task) {
  static_cast<CHttpServer*>(task->owner)->close_timed_out(Brennick::tick_count());
  return 2023;
}

size_t CHttpServer::session_count() {
  CAutoLock guard(sessions_lock_);
  return sessions_.size();
}

size_t CHttpServer::close_timed_out(uint32_t now) {
  struct held_session {
    HTTPSession* session;
    int fd;
    Brennick::_tagSockPlus* record;
    const char* why;
  };
  std::vector<held_session> expired;
  {
    CAutoLock guard(sessions_lock_);
    for (HTTPSession* session : sessions_) {
      // A session already closing is left alone, so one session is never closed twice by the
      // sweep.
      if (session->closing.load()) continue;
      const char* why = session->timed_out(now);
      if (why == nullptr) continue;
      // The hold keeps the connection (and its session) from being released
      // once the list lock is given up.
      Brennick::_tagSockPlus* record = hold(session);
      if (record != nullptr) expired.push_back({session, session->fd, record, why});
    }
  }
  // Closing runs outside the list lock, and each hold ends only after its close.
  for (held_session& entry : expired) {
    LogInfo("http-session(obj: %p, ip: %s) closed(%s)", static_cast<void*>(entry.session),
            entry.session->peer_address().c_str(), entry.why);
    entry.session->close();
    end_hold(entry.fd, entry.record);
  }
  return expired.size();
}
