// CHttpServer: the HTTP and HTTPS listener. One HTTPSession per accepted
// connection, deleted by the close hook after HTTPSession::on_close().
#pragma once

#include <cstdint>
#include <string>

#include "net/epoll_server.h"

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

  // Set by the manager for the HTTPS instance before it starts.
  bool https = false;
};
