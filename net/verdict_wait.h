// verdict_wait: a yes-or-no answer another thread gives about a connection
// (an authorisation callback), and the way back to that connection's own
// worker. The connection keeps the wait; the answering thread holds only a
// weak reference, so an answer about a connection that has gone does
// nothing, and the connection is resumed by its identity, never by pointer
// (its descriptor may serve another connection by then).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "net/epoll_server.h"
#include "net/tcp_handler.h"

class verdict_wait {
 public:
  // Puts a fresh wait into slot; the function to hand to the answering
  // thread records the answer and asks the connection's worker to run its
  // handleResume().
  static std::function<void(bool)> start(CTcpHandler& connection, std::shared_ptr<verdict_wait>& slot) {
    slot = std::make_shared<verdict_wait>();
    std::weak_ptr<verdict_wait> weak = slot;
    Brennick::CIocpServer* owner = connection.server;
    const int socket_fd = connection.fd;
    const uint64_t id = connection.connection_id();
    return [weak, owner, socket_fd, id](bool granted) {
      std::shared_ptr<verdict_wait> wait = weak.lock();
      if (!wait) return;
      {
        std::lock_guard<std::mutex> guard(wait->lock_);
        wait->done_ = true;
        wait->granted_ = granted;
      }
      if (owner != nullptr) owner->resume_input(socket_fd, id);
    };
  }

  // False while no answer has come; else true, with the answer in granted.
  bool answered(bool& granted) {
    std::lock_guard<std::mutex> guard(lock_);
    granted = granted_;
    return done_;
  }

 private:
  std::mutex lock_;
  bool done_ = false;
  bool granted_ = false;
};
