// CSrtServer: the process's one SRT listener. Its "srt:server" thread waits
// on an SRT epoll set, accepts callers, learns from each caller's stream id
// which stream it wants and whether it publishes or plays, asks the
// authorisation callback, registers an SRTSession with SRTManager, and reads
// the MPEG-TS datagrams of every publisher into the session's buffer cache.
// Players are only written to (by their stream application).
//
// With no connection and no caller in its handshake the thread sleeps on a
// condition instead of the library's epoll wait, which polls every 10 ms
// however long it is asked to wait: the listen hook, which the library's
// receive thread calls for every caller, wakes it, and so does stop.
//
// Threads: start and stop run on the front end's thread; admit_caller on the
// library's receive thread; everything else, including the connection maps,
// on "srt:server".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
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
  bool running() const { return listener_ != -1; }
  // SRT connections of the listener.
  size_t connection_count() const { return connections_.load(); }

  void close_connection(int socket);

  // Times the thread went to sleep with nothing to serve (tests watch it to
  // know the thread sleeps before they call).
  uint64_t idle_sleeps() const { return idle_sleeps_.load(); }

  // How long the thread keeps polling after a caller was admitted, waiting
  // for the library to queue its socket for accept (or to drop it).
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
  // Sleeps until a caller was admitted or stop is asked; false on stop.
  bool wait_for_caller();
  void wake_for_caller();

  std::string ip_;
  const std::string name_ = "srt server";
  int listener_ = -1;
  int epoll_ = -1;
  std::map<int, SRTSession*> players_;
  std::map<int, SRTSession*> publishers_;
  uint16_t port_ = 0;
  std::atomic<uint8_t> stop_flag_{0};
  std::atomic<size_t> connections_{0};
  std::mutex wake_mutex_;
  std::condition_variable wake_cond_;
  bool caller_signalled_ = false;  // under wake_mutex_
  std::atomic<uint64_t> idle_sleeps_{0};
  Brennick::CBaseThread thread_;
};
