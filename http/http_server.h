// CHttpServer: the HTTP and HTTPS listener. One HTTPSession per accepted
// connection, deleted by the close hook after HTTPSession::on_close(). A
// once-a-second sweep closes connections that hold a descriptor without
// using it: a request head that does not arrive whole in time, a body that
// stops coming, a keep-alive connection that stays idle.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "foundation/jmutex.h"
#include "net/epoll_server.h"

class HTTPSession;
struct timer_task;

class CHttpServer : public Brennick::CAppTcpServer {
 public:
  CHttpServer();
  ~CHttpServer() override;

  // Refuses with 1005 while memory is low or the session cannot be made.
  int on_accept(Brennick::tcp_event* event) override;
  int on_close(Brennick::tcp_event* event) override;
  // The HTTPS instance refuses to start without a server TLS context;
  // otherwise listens on ip:port. Empty text on success.
  std::wstring start_server(const std::string& ip, uint16_t port, int threads) override;
  std::wstring stop() override;

  // Closes every connection over one of its time-outs; returns how many.
  size_t close_timed_out(uint32_t now);
  size_t session_count();

  // Set by the manager for the HTTPS instance before it starts.
  bool https = false;

  // Time-outs themselves: HTTPHandler::timed_out.
  static constexpr uint16_t kSweepPeriodMs = 1000;

 private:
  static int sweep_task(timer_task* task);

  JMutex sessions_lock_;
  std::unordered_set<HTTPSession*> sessions_;
  bool sweep_registered_ = false;
};
