// CSrtServer: the process's one SRT listener. Its "srt:server" thread waits
// on an SRT epoll set, accepts callers, learns from each caller's stream id
// which stream it wants and whether it publishes or plays, asks the
// authorisation callback, registers an SRTSession with SRTManager, and reads
// the MPEG-TS datagrams of every publisher into the session's buffer cache.
// Players are only written to (by their stream application).
//
// With no connection and no caller in its handshake the listener is given
// back to the library (srt_close) and the thread sleeps in poll() on the
// bound UDP socket, which stays ours: the library's epoll wait and its
// receive thread both poll every 10 ms however long nobody calls. The first
// datagram of a caller wakes the thread, which opens the listener again on
// the same socket; the library then reads that datagram as if it had
// listened all along. Stop wakes the thread through an eventfd.
//
// Threads: start and stop run on the front end's thread; admit_caller on the
// library's receive thread; everything else, including the connection maps,
// on "srt:server".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "net/thread.h"
#include "srt/stream_id.h"

class SRTSession;

class CSrtServer {
 public:
  CSrtServer();
  CSrtServer(const CSrtServer&) = delete;
  CSrtServer& operator=(const CSrtServer&) = delete;
  virtual ~CSrtServer();

  // ip empty: every address of the configured family. Empty text on success.
  virtual std::wstring start(const std::string& ip, uint16_t port);
  // Empty text, or "srt close socket failed.". The connection maps are
  // emptied without deleting their sessions: SRTManager::stop owns them.
  virtual std::wstring stop();

  // The bound address, or the local address to advertise.
  std::string local_address();
  uint16_t port() const { return port_; }
  bool running() const { return udp_ != -1; }
  // Whether the library holds a listener now (false while the thread sleeps).
  bool listening() const { return listener_.load() != -1; }
  // SRT connections of the listener.
  size_t connection_count() const { return connections_.load(); }

  void close_connection(int socket);

  // Times the thread put the listener away to sleep with nothing to serve
  // (tests watch it to know the thread sleeps before they call).
  uint64_t idle_sleeps() const { return idle_sleeps_.load(); }

  // How long the thread keeps the listener after it was opened, the last
  // caller was admitted or the last connection went, waiting for the
  // library to queue a caller's socket for accept (or to drop it).
  static constexpr uint32_t kCallerGraceMs = 3000;

 private:
  static int thread_entry(task_args* args);
  // The library's handshake hook: -1 refuses the caller.
  static int admit_caller(void* server, int socket, int handshake_version, const struct sockaddr* peer,
                          const char* stream_id);
  void run_loop(task_args* args);
  void handle_ready(int socket);
  void accept_caller();
  void read_publisher(int socket, SRTSession* session);
  void drain_player(int socket);
  void discard(int socket);
  // Opens the library's listener over a copy of the UDP socket and adds it
  // to the epoll set. Empty text on success.
  std::wstring open_listener();
  void close_listener();
  // Closes the listener and sleeps until a datagram arrives or stop is
  // asked; false on stop.
  bool sleep_until_caller();

  std::string ip_;
  const std::string name_ = "srt server";
  int udp_ = -1;  // the bound socket, ours for the whole run
  std::atomic<int> listener_{-1};
  int library_udp_ = -1;  // the copy of udp_ the listener's library socket reads
  int epoll_ = -1;
  int wake_fd_ = -1;  // eventfd: stop
  std::map<int, SRTSession*> players_;
  std::map<int, SRTSession*> publishers_;
  uint16_t port_ = 0;
  std::atomic<uint8_t> stop_flag_{0};
  std::atomic<size_t> connections_{0};
  // Tick of the last admitted caller (the library's receive thread).
  std::atomic<uint32_t> last_admit_{0};
  std::atomic<uint64_t> idle_sleeps_{0};
  Brennick::CBaseThread thread_;
};
