// The RTSP service: CRtspServer, the RTSP/RTSPS listener that makes one
// RTSPSession per accepted connection, and RTSPManager, the process-wide
// registry of RTSP stream applications keyed by "app/stream", with the
// listener's start and stop, the status dump and the idle check.
//
// Locks, in order: RTSPManager's lock, an application's lock (and through
// RTSPApplication::set_publisher the RTMP registry's), a connection's send
// queue. An emptied application is deleted after the manager's lock is
// released, by the thread that emptied it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "foundation/jmutex.h"
#include "net/epoll_server.h"

class RTSPApplication;
class RTSPSession;
struct timer_task;

class CRtspServer : public Brennick::CAppTcpServer {
 public:
  CRtspServer();
  ~CRtspServer() override;

  int on_accept(Brennick::tcp_event* event) override;
  int on_close(Brennick::tcp_event* event) override;
  // Refuses RTSPS without a TLS key and certificate; otherwise listens on
  // ip:port (empty text) or returns the network layer's error text.
  std::wstring start_server(const std::string& ip, uint16_t port, int threads) override;

  // Closes connections that never became a publisher or player of a stream
  // and have been silent for rtsp/maxidle seconds (the stream's idle rule
  // does not reach them), and any connection whose request head has been
  // arriving for too long.
  void check_unregistered_idle();
  size_t session_count();

 private:
  JMutex sessions_lock_;
  std::unordered_set<RTSPSession*> sessions_;
};

class RTSPManager {
 public:
  RTSPManager();
  RTSPManager(const RTSPManager&) = delete;
  RTSPManager& operator=(const RTSPManager&) = delete;
  virtual ~RTSPManager();

  static RTSPManager& instance();

  // Listener start and stop; the texts are empty on success.
  std::wstring start();
  std::wstring stop();

  bool add_publisher(const std::string& url, RTSPSession* session);
  bool remove_publisher(const std::string& url, RTSPSession* session);
  bool add_player(const std::string& url, RTSPSession* session);
  bool remove_player(const std::string& url, RTSPSession* session);
  bool has_publisher(const std::string& url);

  std::string dump();
  // The periodic idle check (every 6000 ms on "thread:manager").
  void on_timer();

  size_t application_count();
  CRtspServer& server() { return server_; }

  static constexpr uint16_t kTimerPeriodMs = 6000;

 private:
  // Takes a publisher or player out of its application (remove), deleting the
  // application once empty; role and end shape the log lines.
  bool remove_session(const std::string& url, RTSPSession* session, const char* role, const char* end,
                      bool (RTSPApplication::*remove)(RTSPSession*));
  // The registry key of a stream URL ("app/stream", rec mapped to live);
  // empty when the URL is not scheme://host/app/stream.
  static std::string stream_key(const std::string& url);
  RTSPApplication* find_or_create_locked(const std::string& key, const std::string& url);
  static int timer_task_callback(timer_task* task);

  JMutex lock_;
  std::unordered_map<std::string, RTSPApplication*> applications_;
  CRtspServer server_;
  bool timer_registered_ = false;
};

// The service entry points for the front end: start (listener and idle
// timer) and stop.
std::wstring start_rtsp_service();
void stop_rtsp_service();
