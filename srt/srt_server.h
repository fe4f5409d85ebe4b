// CSrtServer: the process's one SRT listener. Its "srt:server" thread waits
// on an SRT epoll set, accepts callers, learns from each caller's stream id
// which stream it wants and whether it publishes or plays, asks the
// authorisation callback, registers an SRTSession with SRTManager, and reads
// the MPEG-TS datagrams of every publisher into the session's buffer cache.
// Players are only written to (by their stream application).
//
// Threads: start and stop run on the front end's thread; everything else,
// including the connection maps, on "srt:server".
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
  bool running() const { return listener_ != -1; }
  // SRT connections of the listener.
  size_t connection_count() const { return connections_.load(); }

  void close_connection(int socket);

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

  std::string ip_;
  const std::string name_ = "srt server";
  int listener_ = -1;
  int epoll_ = -1;
  std::map<int, SRTSession*> players_;
  std::map<int, SRTSession*> publishers_;
  uint16_t port_ = 0;
  std::atomic<uint8_t> stop_flag_{0};
  std::atomic<size_t> connections_{0};
  Brennick::CBaseThread thread_;
};
