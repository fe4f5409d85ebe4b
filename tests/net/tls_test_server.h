// A TLS listener for the tests on the application server: echoes what it
// receives, or answers GET requests ("/" a short text, "/big" 10 MB).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "net/epoll_server.h"
#include "net/ssl_handler.h"
#include "net/tcp_handler.h"
#include "net/tls_context.h"

namespace tls_test {

constexpr size_t one_buffer_size = 4 * 1024 * 1024;

inline const std::string& big_body() {
  static const std::string body = [] {
    std::string b(10 * 1024 * 1024, '\0');
    uint32_t x = 2024;
    for (auto& c : b) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return b;
  }();
  return body;
}

struct listener_stats {
  std::atomic<int> data_calls{0};
  std::atomic<int> would_blocks{0};
  std::atomic<int> stranded{0};
  std::atomic<int> closes{0};
  std::mutex lock;
  std::string last_sni;
};

class tls_session : public CTcpHandler {
 public:
  tls_session(int fd, Brennick::CIocpServer* server, listener_stats& stats)
      : CTcpHandler(fd, true, server), stats_(stats) {}

  int handleOutput() override {
    const int result = CTcpHandler::handleOutput();
    if (result == 111) stats_.would_blocks++;
    // Ciphertext left behind by a pass that reports the queues drained.
    if (result != 111 && tls != nullptr && tls->engine && tls->engine->pending_bytes() > 0) stats_.stranded++;
    return result;
  }

  int handleData() override {
    stats_.data_calls++;
    if (tls != nullptr && tls->engine) {
      std::lock_guard<std::mutex> guard(stats_.lock);
      stats_.last_sni = tls->engine->requested_server_name();
    }
    while (input.used() > 0) {
      std::string text;
      input.peek_string(text, input.used());
      const bool http = text.compare(0, std::min<size_t>(4, text.size()), std::string("GET ").substr(0, text.size())) == 0;
      if (!http) {
        input.consume(input.used());
        send_string(text);
        // "keep!" answers 2023: the connection stays, as with 0.
        return text.find("keep!") != std::string::npos ? 2023 : 0;
      }
      const size_t end = text.find("\r\n\r\n");
      if (end == std::string::npos) return input.used() > 16384 ? -1 : 0;
      input.consume(static_cast<int32_t>(end + 4));
      const size_t space = text.find(' ');
      const std::string path = text.substr(space + 1, text.find(' ', space + 1) - space - 1);
      if (path == "/one") {
        // One buffer far larger than the socket takes: its whole plaintext is
        // encrypted at once and most of the ciphertext waits in the session
        // after the queue is empty.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(one_buffer_size) + "\r\n\r\n";
        send_bytes((head + big_body().substr(0, one_buffer_size)).data(),
                   static_cast<int32_t>(head.size() + one_buffer_size));
        continue;
      }
      const std::string& body = path == "/big" ? big_body() : hello_;
      send_string("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
      for (size_t at = 0; at < body.size(); at += 65536) {
        send_bytes(body.data() + at, static_cast<int32_t>(std::min<size_t>(65536, body.size() - at)));
      }
    }
    return 0;
  }

 private:
  listener_stats& stats_;
  const std::string hello_ = "hello\n";
};

class tls_listener : public Brennick::CAppTcpServer {
 public:
  tls_listener() { name = "tls test server"; }
  ~tls_listener() override { stop(); }
  std::wstring start_server(const std::string& ip, uint16_t new_port, int threads) override {
    if (!Brennick::ssl_has_server_context()) return L"https server no ssl config.";
    return CAppTcpServer::start_server(ip, new_port, threads);
  }
  int on_accept(Brennick::tcp_event* event) override {
    event->handler = new tls_session(event->fd, this, stats);
    return 0;
  }
  int on_close(Brennick::tcp_event* event) override {
    stats.closes++;
    event->handler->release_buffers();
    delete event->handler;
    return 0;
  }
  listener_stats stats;
};

}  // namespace tls_test
