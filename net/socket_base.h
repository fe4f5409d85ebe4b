// The bottom of the socket family: a handle with a name, the listening-socket
// base with its bind address and port, the TCP listen socket with the four
// connection hooks, the reference-counted network start-up, and the plain
// send/receive helpers with time-outs used by handlers, TLS and clients.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

class CTcpHandler;

namespace Brennick {

class ssl_handler;

// Handed to every TCP hook: the socket and its connection (none until the
// accept hook has made one).
struct tcp_event {
  int fd = -1;
  CTcpHandler* handler = nullptr;
};

class CBaseSock {
 public:
  CBaseSock() = default;
  CBaseSock(const CBaseSock&) = delete;
  CBaseSock& operator=(const CBaseSock&) = delete;
  virtual ~CBaseSock();
  // Shuts down both directions and closes; the handle becomes -1. 0.
  virtual int close_socket();
  // A socket of the configured family (IPv6 when sock/ipv6). 0 or -1.
  virtual int open_socket(int type, int protocol);

  int fd = -1;
  std::string name;
};

class CServerBase : public CBaseSock {
 public:
  virtual std::wstring start(int threads) = 0;
  virtual std::wstring stop() = 0;
  virtual std::wstring start_at(const std::string& address, uint16_t port, int threads);

  std::string get_server_ip(const std::string& hint) const;
  // Binds fd to bind_address:port (dual-stack in IPv6 mode): 0 or 2022.
  int bind_socket();
  uint16_t bound_port() const;

  uint8_t reuse_address = 1;
  std::string bind_address;
  uint16_t port = 0;
};

class CTcpServer : public CServerBase {
 public:
  std::wstring start(int threads) override;
  std::wstring stop() override;

  virtual int on_accept(tcp_event* event) { return 0; }
  virtual int on_close(tcp_event* event) { return 0; }
  virtual int on_recv(tcp_event* event) { return 0; }
  virtual int on_send(tcp_event* event) { return 0; }

  int32_t backlog = 128;
};

}  // namespace Brennick

// Network start-up and clean-up pair up by reference count: the first start
// starts the pool manager and builds the local address list, the last clean-up
// undoes that. Both return the count.
int net_startup();
int net_cleanup();
int net_reference_count();

// Sends the whole buffer. *length gets the bytes sent in every outcome.
// 0 all sent; 111 would block (non-blocking mode); 112 time-out (blocking
// mode, no progress for 3000 ms); 104 error (*error = errno).
int sock_send(int fd, const void* buffer, int32_t* length, int* error, bool blocking);
// One receive with a time-out (ms, -1 without limit): 0 with *length set,
// 1001 bad arguments, 106 closed by the peer, 107 error, 112 time-out.
int sock_recv(int fd, void* buffer, int32_t* length, int timeout_ms);
// Waits for readability (or writability): 0 ready, 112 time-out, 107 error.
int wait_socket(int fd, bool for_write, int timeout_ms);
// Blocking write through the TLS session when there is one: bytes written, 0 on failure.
int32_t sock_send_blocking(const void* buffer, int32_t length, Brennick::ssl_handler* tls, int fd);
int close_sock(int fd);
bool set_tcp_nodelay(int fd);
bool set_non_blocking(int fd, bool on);
// Linger on with a zero time-out: the next close resets the connection.
void set_abortive_linger(int fd);
