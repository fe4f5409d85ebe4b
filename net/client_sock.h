// Outgoing TCP connections. CWinClient owns the socket: it connects with a
// time-out and runs a poll thread that calls the output operation every
// cycle and hands received bytes to the input operation. CClientSock adds
// the connect to the fastest host of a list, an optional TLS session in
// client role, a double-buffered send queue, blocking send/receive for
// request/response clients, and the protocol hook handleData().
//
// Threads: the poll thread runs handleOutput(), handleInput() and, once at
// its end, on_close(); producers on other threads queue with send_data() (or
// append to output themselves and call arm_output()).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "net/send_buffer.h"
#include "net/socket_base.h"
#include "net/thread.h"

namespace Brennick {

class ssl_handler;

class CWinClient : public CBaseSock {
 public:
  CWinClient() = default;
  ~CWinClient() override;

  virtual void on_close() {}
  virtual int handleOutput() { return 0; }
  virtual int handleInput(const uint8_t* bytes, int32_t n) { return 0; }
  // 0; -1 when polling already runs; -2 when it cannot start.
  virtual int start_poll();
  virtual int stop_poll();
  // Base form: wakes the poll thread.
  virtual int finishOutput();

  // 0 connected; 114 no host or port; 101 no socket; 113 refused or failed;
  // 102 unresolvable or rejected at once; 103 wait error; 112 time-out.
  int connect_one(const std::string& host, uint16_t port, int timeout_ms);

  bool is_poll_running() const { return poll_running.load(); }

  std::atomic<int32_t> fast_poll{0};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> poll_running{false};
  std::atomic<bool> connected{false};
  std::string host;
  uint16_t port = 0;
  std::atomic<uint16_t> poll_wait{200};

  // Longest connect wait whatever the caller asks.
  static constexpr int max_connect_wait_ms = 15000;

 protected:
  void wake_poll();
  bool on_poll_thread() const;
  void close_connection_socket();

 private:
  static int poll_main(task_args* args);
  void poll_loop();

  int event_ = -1;  // eventfd: wakes the poll thread
  CBaseThread poll_thread_;
};

class CClientSock : public CWinClient {
 public:
  explicit CClientSock(bool tls = false);
  ~CClientSock() override;

  // Connects to the fastest reachable host of "host:port[;host2&host3]":
  // 0 with chosen = "host:port"; 102 when no host could be reached or TLS
  // did not start.
  int connect(const std::string& hosts, std::string& chosen, int timeout_ms);
  // Blocking write of all bytes: 0, 104, 112, 102 (TLS did not start) or a TLS result.
  int send(const void* bytes, int32_t n);
  // One blocking receive (3000 ms at most): sock_recv's results.
  int recv(void* buffer, int32_t* length);
  int disconnect();

  // Queues a buffer for the poll thread (the queue takes its own reference)
  // and asks for output. 0, or -1 for an empty buffer.
  int send_data(tcp_send_data* buffer);
  int arm_output();

  int handleOutput() override;
  int handleInput(const uint8_t* bytes, int32_t n) override;
  int finishOutput() override;
  virtual int handleData(const uint8_t* bytes, int32_t n) { return 0; }

  int last_error = 0;
  ssl_handler* tls = nullptr;
  const bool tls_wanted;
  uint32_t created;
  tcp_send_swap output;
  std::atomic<bool> rearm{true};

 private:
  void take_over(CClientSock& other);
  void drop_tls();
  bool start_tls();
};

}  // namespace Brennick
