// CTcpHandler: the base of every accepted TCP connection. It owns the
// connection's input ring, its optional TLS session, its double-buffered send
// queue and a small free list of send buffers; a derived class supplies the
// protocol in handleData() and queues answers with send_data().
//
// Threads: handleInput() runs on the server worker that received the bytes,
// handleOutput() on the worker that owns the connection's table; send_data()
// may be called from any thread. The send lock (output.lock) is taken before
// the server's worker lock, never after.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "foundation/jmutex.h"
#include "foundation/ring_buffer.h"
#include "net/send_buffer.h"

namespace Brennick {
class CIocpServer;
struct _tagSockPlus;
class ssl_handler;
}  // namespace Brennick

class CTcpHandler {
 public:
  CTcpHandler(int fd, bool tls, Brennick::CIocpServer* server);
  CTcpHandler(const CTcpHandler&) = delete;
  CTcpHandler& operator=(const CTcpHandler&) = delete;
  virtual ~CTcpHandler();

  // Output queues drained: releases the write interest (0, or 107).
  virtual int finishOutput();
  // Received bytes are in input (or in the TLS ciphertext ring). 0 or 2023
  // keep the connection; anything else closes it.
  virtual int handleInput();
  // Writes queued data: 0 drained, 111 would block, 104 send failed,
  // 107 closing, 2009 inconsistent queue, or a TLS result.
  virtual int handleOutput();
  // The protocol step over the plaintext in input.
  virtual int handleData() = 0;

  // Queues a buffer (the queue takes its own reference; the caller keeps
  // and later releases its one). 0, or 107 when the connection is closed.
  int send_data(Brennick::tcp_send_data* buffer);
  // Copies text into a buffer from the free list and queues it; 1005 when no
  // buffer could be had.
  int send_string(const std::string& text);
  int send_bytes(const void* bytes, int32_t n);
  // A buffer with refs 0 from the free list (or new); null when memory is short.
  Brennick::tcp_send_data* get_send_data();
  // Requests an output pass without queuing: 0, or the server's answer.
  int arm_output();
  // Protocol-initiated close: what is queued is still sent, then the
  // connection closes gracefully. With abortive, the peer gets a reset and
  // queued data is dropped. Only the first call acts; it waits for a running
  // output pass unless it is called from inside that pass.
  void close(bool abortive = false);
  // Frees the input storage and drops every queued send buffer.
  void release_buffers();
  std::string peer_address() const;

  // The ring a receive lands in: the TLS ciphertext ring or input. Null when
  // TLS is wanted but there is no session.
  ring_buffer* receive_ring();
  bool output_aborted() const { return abort_output_.load(); }
  void abort_output() { abort_output_.store(true); }

  int fd;
  std::atomic<bool> closing{false};
  std::atomic<bool> congested{false};
  Brennick::CIocpServer* server;
  int last_error = 0;
  Brennick::_tagSockPlus* record = nullptr;
  Brennick::ssl_handler* tls = nullptr;
  const bool tls_wanted;
  ring_buffer input;
  Brennick::tcp_send_swap output;
  std::atomic<bool> rearm{true};
  std::atomic<bool> output_running{false};
  JMutex free_lock;
  std::deque<Brennick::tcp_send_data*> free_buffers;
  sockaddr_storage peer{};
  std::atomic<uint32_t> last_active{0};

 private:
  static void recycle(void* handler, Brennick::tcp_send_data* buffer);
  int write_queue(Brennick::tcp_send_queue& queue);
  void end_pass() {
    output_thread_.store(std::thread::id());
    output_running.store(false);
  }

  std::atomic<bool> abort_output_{false};
  std::atomic<std::thread::id> output_thread_{};
  Brennick::tcp_send_home* home_ = nullptr;
};
