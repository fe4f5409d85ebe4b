// CIocpServer: the TCP server engine under every TCP listener, on epoll.
//
// One listen thread accepts. Worker i owns table i (connections with
// fd mod N == i) and an epoll set of their sockets: it receives their bytes
// (one receive at a time per connection), and runs the write pass over the
// connections of its table that asked for output. A connection's socket
// record counts its references: the receive, the write interest, a running
// write pass; it is released (close hook, socket closed, record pooled) when
// the last one goes. No hook is called with a worker lock held.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/jmutex.h"
#include "net/socket_base.h"
#include "net/thread.h"

namespace Brennick {

struct sock_handler {
  int fd = -1;
  bool closed = false;
  CTcpHandler* handler = nullptr;
};

struct _tagSockPlus : sock_handler {
  bool write_armed = false;
  bool would_block = false;
  int8_t refs = 0;
  // Worker-thread state.
  uint64_t id = 0;             // connection identity; epoll events carry its low bits
  bool in_armed_list = false;  // listed for the write pass
  bool receiving = false;      // registered for input in the worker's epoll set
  bool epoll_out = false;      // writability wanted from epoll
  bool drain_close = false;    // close once the queued output is written
  bool abortive = false;       // reset the connection when it is released
  uint32_t drain_deadline = 0;
};

class CIocpServer;

// Holds back, on the thread that creates it, the worker wake-ups that arming
// output asks for: the workers asked for are woken once early (see
// early_wake_after) and once when the outermost batch ends. A fan-out that
// queues one message on a thousand connections otherwise wakes a worker
// again for every connection armed after the worker has drained the previous
// ones; and messages queued in one pass leave in one write.
class output_wake_batch {
 public:
  output_wake_batch();
  ~output_wake_batch();
  output_wake_batch(const output_wake_batch&) = delete;
  output_wake_batch& operator=(const output_wake_batch&) = delete;

  static constexpr int max_pending = 32;  // more distinct workers are woken at once
  // After this many deferred requests the workers asked for so far are woken
  // once, so that sending overlaps the rest of the fan-out: a worker that has
  // started drains slower than the fan-out arms its connections and finds
  // the next ones without another wake. The rest are woken at the end.
  static constexpr int early_wake_after = 64;

 private:
  friend class CIocpServer;
  struct pending_wake {
    CIocpServer* server;
    int index;
  };
  // False when no batch is open on this thread (the caller wakes at once).
  static bool defer(CIocpServer* server, int index);
  void wake_pending_workers();

  bool outermost_;
  bool woke_early_ = false;
  int deferred_ = 0;
  int count_ = 0;
  pending_wake pending_[max_pending];
};

class CIocpServer : public CTcpServer {
 public:
  enum output_op { arm = 0, done = 1 };

  CIocpServer();
  ~CIocpServer() override;

  std::wstring start(int threads) override;
  std::wstring stop() override;

  int ref_output(CTcpHandler* handler, output_op operation);
  // Closes a connection from the server side. Graceful: what is queued is
  // written first (within a bounded time), then the connection is shut down
  // with a normal close. Abortive: the peer gets a reset.
  // 0; 107 when already closed; 2017 when not registered. A non-zero id
  // closes only the connection with that identity: the fd alone may by now
  // belong to a later connection.
  int request_close(int fd, bool abortive = true, uint64_t id = 0);
  int get_socket_count();

  // Keeps a connection's record (and so its handler) from being released
  // while CTcpHandler::close() still works on it; null when the handler is
  // not registered. Every hold is ended with end_hold().
  _tagSockPlus* hold(CTcpHandler* handler);
  void end_hold(int fd, _tagSockPlus* record);
  int worker_count() const { return worker_count_; }
  // Started and not stopped since; any thread (status pages).
  bool listening() const { return listening_.load(); }
  // Wake-ups written to the workers since start (for tests and status).
  uint64_t wakes_written();

  // Runs the connection's handleInput() again on its own worker, without new
  // bytes; nothing when the connection with that identity is gone. Any
  // thread. 0, or 2017 when it is not registered.
  int resume_input(int fd, uint64_t id);

  // Time an accepted connection has to be admitted (0: no limit); see
  // CTcpHandler's header comment. Set before start.
  uint32_t admission_limit_ms = 0;
  // Connections closed by their admission deadline or idle limit, and shed
  // at the descriptor limit, since start (status and tests).
  std::atomic<uint64_t> timed_out{0};
  std::atomic<uint64_t> shed{0};

  // Longest time a graceful close waits for the peer to take queued output.
  static constexpr uint32_t drain_timeout_ms = 10000;

  // A handler that keeps everything it is sent would let a peer grow its
  // input ring without bound; a connection holding this much unconsumed
  // input is closed. Protocols consume far below it.
  static std::atomic<int32_t> max_unconsumed_input;

  int32_t pool_size = 256;

 private:
  struct worker_set;
  static int listen_main(task_args* args);
  static int worker_main(task_args* args);
  void listen_loop();
  void worker_loop(int index);
  int register_connection(int fd, CTcpHandler* handler);
  // Reads what a readable connection has; ends its receive when it is over.
  void receive(worker_set& set, _tagSockPlus* record, uint32_t events);
  int post_receive(worker_set& set, _tagSockPlus* record);
  void end_receive(worker_set& set, _tagSockPlus* record, bool abortive);
  int release_connection(int fd);
  int write_pass(int index);
  // The worker's sweep of admission deadlines and idle limits.
  // Closes what is past its deadline and sets the next sweep: sooner while
  // anything in the set has a deadline or limit that time can reach.
  void sweep_deadlines(worker_set& set);
  // How long the worker may wait for events: -1 without connections, else
  // until the next sweep.
  int wait_timeout(worker_set& set);
  void run_resumes(worker_set& set);
  // At the descriptor limit: closes up to count connections, unadmitted
  // (oldest first) before idle ones (longest silent first). How many.
  int shed_connections(int count);
  void list_armed(worker_set& set, _tagSockPlus* record);
  void want_writable(worker_set& set, _tagSockPlus* record, bool on);
  void wake(worker_set& set);
  // wake() unless an output_wake_batch on this thread takes it.
  void wake_for_output(worker_set& set);
  void wake_index(int index);
  _tagSockPlus* take_record();
  void return_record(_tagSockPlus* record);
  void close_connection_socket(int fd, bool abortive);
  worker_set& set_of(int fd) { return *sets_[static_cast<size_t>(fd) % sets_.size()]; }

  CBaseThread listen_thread_;
  int listen_wake_ = -1;  // eventfd that ends the listen thread's wait
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listen_stop_{false};
  std::atomic<bool> listening_{false};
  int worker_count_ = 0;
  std::vector<std::unique_ptr<CBaseThread>> workers_;
  std::vector<std::unique_ptr<worker_set>> sets_;
  JMutex pool_lock_;
  std::vector<_tagSockPlus*> pool_;
  bool pool_ready_ = false;
  std::atomic<uint64_t> next_id_{1};
  std::atomic<int32_t> holds_{0};  // outstanding hold() calls; stop waits for them

  friend class output_wake_batch;
};

class CAppTcpServer : public CIocpServer {
 public:
  int on_recv(tcp_event* event) override;
  int on_send(tcp_event* event) override;
  std::wstring stop() override { return CIocpServer::stop(); }
  // Sets pool_size to 128 and starts on ip:port. Derived servers that need a
  // TLS context refuse here with their own text when it is missing.
  virtual std::wstring start_server(const std::string& ip, uint16_t port, int threads);
};

}  // namespace Brennick
