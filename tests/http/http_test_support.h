// Shared pieces of the HTTP tests: log capture and a small scripted HTTP
// server on a loopback port, run on its own thread inside the test process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace http_test {

// Log lines go to standard error too, where a test can capture them. Set
// before the first log call of the process.
inline const bool kLogToStderr = (setenv("VELMORA_LOG_STDERR", "1", 1), true);

class log_capture {
 public:
  log_capture() { testing::internal::CaptureStderr(); }
  ~log_capture() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  std::string text() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// What the server does with one request.
struct scripted_reply {
  std::vector<std::string> segments;  // sent in order, gap_ms apart
  int gap_ms = 0;
  bool hold_open = false;  // send nothing and keep the connection until stopped
};

class test_http_server {
 public:
  using handler_fn = std::function<scripted_reply(const std::string& request)>;

  explicit test_http_server(handler_fn handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd_, 16) != 0) {
      ADD_FAILURE() << "test server cannot listen";
      return;
    }
    socklen_t size = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~test_http_server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }

  uint16_t port() const { return port_; }
  std::string base() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }

 private:
  // Reads one request head plus its Content-Length body (bounded wait).
  std::string read_request(int client) {
    std::string data;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && !stop_) {
      size_t head = data.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t length = 0;
        size_t at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head) length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
        if (data.size() >= head + 4 + length) break;
      }
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(client, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }

  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++connections_;
      std::string request = read_request(client);
      {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(request);
      }
      scripted_reply reply = handler_(request);
      if (reply.hold_open) {
        while (!stop_) {
          pollfd q{client, POLLIN, 0};
          if (poll(&q, 1, 20) > 0) {
            char sink[512];
            if (recv(client, sink, sizeof(sink), 0) <= 0) break;
          }
        }
      }
      for (size_t i = 0; i < reply.segments.size(); ++i) {
        if (i && reply.gap_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.gap_ms));
        send(client, reply.segments[i].data(), reply.segments[i].size(), MSG_NOSIGNAL);
      }
      close(client);
    }
  }

  handler_fn handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

inline scripted_reply reply_with(std::string text) {
  scripted_reply r;
  r.segments.push_back(std::move(text));
  return r;
}

}  // namespace http_test
