// CTcpHandler: the base of every accepted TCP connection. It owns the
// connection's input ring, its optional TLS session, its double-buffered send
// queue and a small free list of send buffers; a derived class supplies the
// protocol in handleData() and queues answers with send_data().
//
// Admission and time-outs (for every protocol on a CIocpServer):
// - A connection is "unadmitted" from accept until its protocol calls
//   admit(): RTMP once a publish or play is registered, HTTP once a request
//   head is complete, RTSP once a request is parsed. The server gives each
//   new connection an admission deadline (CIocpServer::admission_limit_ms;
//   set_admission_deadline() moves it, 0 removes it); an unadmitted
//   connection still there at its deadline is closed by its worker, however
//   slowly the peer trickles bytes. A protocol that waits for more than the
//   peer (an authorisation callback) clears the deadline meanwhile.
// - An admitted connection that waits for its peer's next request (HTTP
//   keep-alive) calls set_idle(true, limit_ms): its worker closes it once it
//   has been silent for limit_ms; set_idle(false) when work arrives.
// - When accept() runs out of descriptors (EMFILE/ENFILE) the server sheds
//   a few connections: unadmitted ones first, oldest first, then idle ones,
//   longest silent first; then it accepts again.
// resume_input() asks the connection's own worker to run handleInput()
// again without new bytes: a protocol that held bytes back (awaiting a
// verdict from another thread) continues on the right thread.
//
// Threads: handleInput() runs on the server worker that received the bytes,
// handleOutput() on the worker that owns the connection's table; send_data()
// may be called from any thread. The send lock (output.lock) is taken before
// the server's worker lock, never after.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
  // resume_input(): the protocol step again over what input already holds
  // (plaintext: a TLS session has decrypted it before). Same answers.
  virtual int handleResume() { return handleData(); }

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
  // For a producer that has just queued: when no output pass is armed or
  // running, writes what is queued on the calling thread (at the close of
  // the thread's open direct_output_batch, or at once without one) and
  // leaves to the worker only what the socket does not take. TLS
  // connections and internal ones go through arm_output. 0, or the server's
  // answer to the arm.
  int send_now();
  // Protocol-initiated close: what is queued is still sent, then the
  // connection closes gracefully. With abortive, the peer gets a reset and
  // queued data is dropped. Only the first call acts; it waits for a running
  // output pass unless it is called from inside that pass.
  void close(bool abortive = false);
  // A TLS connection's close_notify, written now; nothing without TLS.
  // The server calls it before a graceful end of the socket.
  void send_tls_close();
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

  // ---- admission and idle (see the header comment) ----
  void admit() {
    admitted_.store(true);
    admission_deadline_.store(0);
  }
  bool admitted() const { return admitted_.load(); }
  // ms from now; 0 removes the deadline.
  void set_admission_deadline(uint32_t ms);
  uint32_t admission_deadline() const { return admission_deadline_.load(); }
  void set_idle(bool idle, uint32_t limit_ms = 0) {
    idle_limit_ms_.store(idle ? limit_ms : 0);
    idle_.store(idle);
  }
  bool idle() const { return idle_.load(); }
  uint32_t idle_limit_ms() const { return idle_limit_ms_.load(); }
  // The identity the server gave the connection (0 before it is registered).
  uint64_t connection_id() const { return connection_id_.load(); }
  void set_connection_id(uint64_t id) { connection_id_.store(id); }

 private:
  friend class direct_output_batch;
  static void recycle(void* handler, Brennick::tcp_send_data* buffer);
  // The direct write of send_now, with the write claim (rearm cleared) and
  // a hold on the record taken; gives both back.
  int write_direct(Brennick::_tagSockPlus* held);
  // The same claim and hold, handed to the connection's worker instead.
  void hand_to_worker(Brennick::_tagSockPlus* held);
  int write_queue(Brennick::tcp_send_queue& queue);
  void end_pass() {
    output_thread_.store(std::thread::id());
    output_running.store(false);
  }

  std::atomic<bool> abort_output_{false};
  std::atomic<bool> admitted_{false};
  std::atomic<uint32_t> admission_deadline_{0};  // tick; 0 none
  std::atomic<bool> idle_{false};
  std::atomic<uint32_t> idle_limit_ms_{0};
  std::atomic<uint64_t> connection_id_{0};
  std::atomic<std::thread::id> output_thread_{};
  Brennick::tcp_send_home* home_ = nullptr;
};

// Opened on its own thread by a fan-out pass: connections whose output
// send_now claims are written when the outermost batch closes, each with
// one gathered write of everything the pass queued for it, on this thread
// rather than their workers'. Their records are held meanwhile, so neither
// the handler nor its descriptor can go. Nothing is held back beyond the
// pass that queued it. A pass whose writes outlast budget_us (thousands of
// players, or a thread that waits for a processor) hands the connections
// it has not reached to their workers, which write them in parallel.
class direct_output_batch {
 public:
  direct_output_batch();
  ~direct_output_batch();
  direct_output_batch(const direct_output_batch&) = delete;
  direct_output_batch& operator=(const direct_output_batch&) = delete;

  static std::atomic<int32_t> budget_us;
  // Helpers: a batch of at least helper_from connections (0: never) whose
  // writes on this thread are on course to outlast helper_target_us recruits
  // helper threads ("fanout:help"), up to max_helpers, that take connections
  // from the same list. Each recruit costs a wake-up, so a batch this thread
  // finishes in time alone (small messages, fewer players) wakes nobody.
  static std::atomic<int32_t> helper_from;
  static std::atomic<int32_t> helper_target_us;
  static std::atomic<int32_t> max_helpers;
  // How many helpers batches have recruited, for tests and benchmarks.
  static std::atomic<uint64_t> recruited;

 private:
  friend class CTcpHandler;
  class helpers;
  struct entry {
    CTcpHandler* handler;
    Brennick::_tagSockPlus* held;
  };
  // A batch's connections once helpers may join: each is claimed by exactly
  // one thread, in blocks, from either end of what is left.
  struct shared_list {
    std::vector<entry> entries;
    std::atomic<uint64_t> unclaimed{0};  // back << 32 | front
    std::chrono::steady_clock::time_point started;
    // The next block [*first, *last) from the front or the back; false when
    // none is left.
    bool claim(bool from_front, size_t* first, size_t* last);
  };
  // Writes the connections in order until the budget, counted from started,
  // is spent; hands the rest to their workers.
  static void write_entries(const entry* first, const entry* last, std::chrono::steady_clock::time_point started);
  // The same over a shared list, claiming blocks until none is left; the
  // batch's own thread (recruiting) adds helpers while its pace says the
  // list would outlast the target.
  static void write_shared(const std::shared_ptr<shared_list>& list, bool recruiting);
  bool outermost_;
  std::vector<entry> entries_;
};
