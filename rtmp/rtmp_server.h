// CRtmpServer: the RTMP and RTMPS listener. One RTMPServerSession per
// accepted connection, destroyed when the connection closes; with
// "rtmp"/"ssl" every connection of the port is RTMPS.
//
// The stream registry's idle rule only reaches sessions that publish or play;
// the listener sweeps the others (a stalled handshake, a connection that
// never sends a publish or play) on the same 6000 ms period.
//
// start_rtmp_service()/stop_rtmp_service() run the whole RTMP service for the
// process: the registry's swap:out pool, the listener hooks, the registry's
// start (housekeeping, listener) and, at stop, the reverse.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "foundation/jmutex.h"
#include "net/epoll_server.h"

class RTMPServerSession;
struct timer_task;

class CRtmpServer : public Brennick::CAppTcpServer {
 public:
  CRtmpServer();
  ~CRtmpServer() override;

  int on_accept(Brennick::tcp_event* event) override;
  int on_close(Brennick::tcp_event* event) override;
  // Refuses RTMPS without a TLS key and certificate; otherwise listens on
  // ip:port (empty text) or returns the network layer's error text.
  std::wstring start_server(const std::string& ip, uint16_t port, int threads) override;
  std::wstring stop() override;

  // Closes every session that has neither published nor played and has
  // been silent for "maxidle" seconds. Run by the listener's own timer.
  void check_idle_sessions();
  size_t session_count();

  static constexpr uint16_t kIdleSweepPeriodMs = 6000;

 private:
  static int idle_task(timer_task* task);

  JMutex sessions_lock_;
  std::unordered_set<RTMPServerSession*> sessions_;
  bool sweep_registered_ = false;
};

// The process's one listener.
CRtmpServer& rtmp_server();

// Starts the RTMP service (swap:out pool once, listener hooks, registry
// start): an empty text on success, the error text otherwise.
std::wstring start_rtmp_service();
// Stops the registry (and with it the listener) and the swap:out pool.
void stop_rtmp_service();
