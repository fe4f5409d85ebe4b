// Shared pieces of the HTTP tests: log capture, the saved settings of the
// stream output tests, and a small scripted HTTP (or HTTPS) server on a
// loopback port, run on its own thread inside the test process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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
#include <openssl/ssl.h>

#include "foundation/config.h"
#include "support/log_capture.h"

namespace http_test {

using test_support::log_capture;

// Restores the http and rtmp settings a test changed.
struct config_guard {
  HttpConfig saved_http = g_http_config;
  RtmpConfig saved_rtmp = g_rtmp_config;
  ~config_guard() {
    g_http_config = saved_http;
    g_rtmp_config = saved_rtmp;
  }
};

// What the server does with one request.
struct scripted_reply {
  std::vector<std::string> segments;  // sent in order, gap_ms apart
  int gap_ms = 0;
  bool hold_open = false;  // send nothing and keep the connection until stopped
  bool keep_open = false;  // after the segments, keep the connection until the client closes
};

// Certificate and key (PEM files) of a scripted HTTPS server.
struct tls_identity {
  std::string cert;
  std::string key;
};

class test_http_server {
 public:
  using handler_fn = std::function<scripted_reply(const std::string& request)>;

  // With identity, every connection is served over TLS (close notification
  // sent after the reply).
  explicit test_http_server(handler_fn handler, const tls_identity* identity = nullptr)
      : handler_(std::move(handler)) {
    // A reply or close notification written after the client hung up must
    // fail the write, not end the test process.
    signal(SIGPIPE, SIG_IGN);
    if (identity != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (ctx_ == nullptr ||
          SSL_CTX_use_certificate_file(ctx_, identity->cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, identity->key.c_str(), SSL_FILETYPE_PEM) != 1) {
        ADD_FAILURE() << "test server cannot load its certificate";
        return;
      }
    }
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
    for (auto& worker : workers_) worker.join();
    if (fd_ >= 0) close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  uint16_t port() const { return port_; }
  std::string base() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  // The server names clients asked for (TLS), one per handshake.
  std::vector<std::string> server_names() {
    std::lock_guard<std::mutex> guard(lock_);
    return server_names_;
  }

 private:
  // One connection's bytes: plain, or through its TLS session.
  struct peer {
    int fd = -1;
    SSL* ssl = nullptr;
    ssize_t receive(char* buffer, size_t size) {
      if (ssl == nullptr) return recv(fd, buffer, size, 0);
      const int n = SSL_read(ssl, buffer, static_cast<int>(size));
      if (n > 0) return n;
      const int kind = SSL_get_error(ssl, n);
      return kind == SSL_ERROR_WANT_READ ? -1 : 0;
    }
    void transmit(const std::string& bytes) {
      if (ssl == nullptr) {
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      } else if (!bytes.empty()) {
        SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      }
    }
    // Data the TLS session holds already is not visible to poll().
    bool buffered() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
  };

  // Reads one request head plus its Content-Length body (bounded wait).
  std::string read_request(peer& client) {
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
      pollfd p{client.fd, POLLIN, 0};
      if (!client.buffered() && poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      ssize_t n = client.receive(buffer, sizeof(buffer));
      if (n < 0) continue;
      if (n == 0) break;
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
      // One thread per connection: clients that overlap (each waiting for
      // its turn at the TLS handshake) are all served.
      std::lock_guard<std::mutex> guard(lock_);
      workers_.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(int client) {
    peer connection;
    connection.fd = client;
    if (ctx_ != nullptr && !accept_tls(connection)) {
      close(client);
      return;
    }
    std::string request = read_request(connection);
    {
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(request);
    }
    scripted_reply reply = handler_(request);
    if (reply.hold_open) wait_for_close(client);
    for (size_t i = 0; i < reply.segments.size(); ++i) {
      if (i && reply.gap_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.gap_ms));
      connection.transmit(reply.segments[i]);
    }
    if (reply.keep_open) wait_for_close(client);
    if (connection.ssl != nullptr) {
      SSL_shutdown(connection.ssl);
      SSL_free(connection.ssl);
    }
    close(client);
  }

  // Until the client hangs up or the server stops; what it sends is dropped.
  void wait_for_close(int client) {
    while (!stop_) {
      pollfd q{client, POLLIN, 0};
      if (poll(&q, 1, 20) > 0) {
        char sink[512];
        if (recv(client, sink, sizeof(sink), 0) <= 0) return;
      }
    }
  }

  // Server handshake on the accepted socket, bounded by socket time-outs;
  // the socket stays blocking only for it.
  bool accept_tls(peer& connection) {
    timeval limit{2, 0};
    setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    connection.ssl = SSL_new(ctx_);
    SSL_set_fd(connection.ssl, connection.fd);
    if (SSL_accept(connection.ssl) != 1) {
      SSL_free(connection.ssl);
      connection.ssl = nullptr;
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(std::string());
      return false;
    }
    const char* sni = SSL_get_servername(connection.ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard<std::mutex> guard(lock_);
    server_names_.push_back(sni != nullptr ? sni : "");
    return true;
  }

  handler_fn handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::vector<std::string> server_names_;
  std::vector<std::thread> workers_;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

inline scripted_reply reply_with(std::string text) {
  scripted_reply r;
  r.segments.push_back(std::move(text));
  return r;
}

inline const char kAccept[] =
    "Accept: text / html, application / xhtml + xml, application / xml; q = 0.9, image / avif, "
    "image / webp, image / apng, */*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n";
inline const char kBrowser[] =
    "User-Agent: Mozilla / 5.0 (Windows NT 10.0; Win64; x64) AppleWebKit / 537.36 (KHTML, like "
    "Gecko) Chrome / 133.0.0.0 Safari / 537.36\r\n";

// The exact request the client sends for a GET.
inline std::string expected_get(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nUser-Agent: Corvane\r\nHost: " + host +
         "\r\nConnection: close\r\n" + kAccept +
         "Accept-Encoding: gzip, deflate, br, zstd\r\nAccept-Language: zh-CN,zh;q=0.9\r\n" +
         kBrowser + "\r\n";
}

inline std::string first_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// Replies that are whole only when read to their end: split across segments,
// framed by the close, chunked, longer than one read, after an interim reply;
// and one that is whole before the server closes. Each is read well within
// the call's limit.
struct framing_case {
  std::string name;
  scripted_reply reply;
  std::string body;
};

inline std::vector<framing_case> reply_framing_cases() {
  std::string big(20000, 'b');
  scripted_reply two_segments;
  two_segments.segments = {"HTTP/1.1 200 OK\r\nContent-Len", "gth: 7\r\n\r\nall", "owed"};
  two_segments.gap_ms = 30;
  scripted_reply trickle;
  trickle.segments.push_back("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n");
  for (size_t at = 0; at < big.size(); at += 1000) trickle.segments.push_back(big.substr(at, 1000));
  trickle.gap_ms = 2;
  scripted_reply chunked;
  chunked.segments = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n",
                      "5\r\nworld\r\n0\r\n\r\n"};
  chunked.gap_ms = 20;
  scripted_reply kept_open = reply_with("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nkept");
  kept_open.keep_open = true;
  return {
      {"complete while the server keeps the connection", kept_open, "kept"},
      {"two segments", two_segments, "allowed"},
      {"ended by close", reply_with("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nallowed"),
       "allowed"},
      {"chunked", chunked, "hello world"},
      {"larger than one read, in small pieces", trickle, big},
      {"interim 100 first",
       reply_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes"),
       "yes"},
  };
}

}  // namespace http_test
