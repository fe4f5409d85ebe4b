// A loopback server for the output tests: one Handler per accepted
// connection, listed while it lives so a test can drive its sends.
#pragma once

#include <mutex>
#include <vector>

#include "net/epoll_server.h"
#include "net/tcp_handler.h"

namespace net_test {

template <class Handler>
class handler_server : public Brennick::CAppTcpServer {
 public:
  explicit handler_server(const char* label) { name = label; }
  ~handler_server() override { stop(); }
  int on_accept(Brennick::tcp_event* event) override {
    auto* handler = new Handler(event->fd, this);
    event->handler = handler;
    std::lock_guard<std::mutex> guard(lock);
    handlers.push_back(handler);
    return 0;
  }
  int on_close(Brennick::tcp_event* event) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      std::erase(handlers, event->handler);
    }
    event->handler->release_buffers();
    delete event->handler;
    return 0;
  }
  std::mutex lock;
  std::vector<Handler*> handlers;
};

}  // namespace net_test
