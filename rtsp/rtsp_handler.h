// RTSPHandler: the connection-level base of an RTSP session. It owns the
// message decoder, the session id and the lock of the internal form's
// parameter sets, and turns each receive event into handled requests.
//
// Threads: handleData runs on the connection's I/O worker, one call at a
// time; the decoder's frame queue is also read by the stream's swap:in
// thread (under its own lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/jmutex.h"
#include "net/tcp_handler.h"
#include "rtsp/rtsp_decoder.h"

namespace Brennick {
class CIocpServer;
}

class RTSPHandler : public CTcpHandler {
 public:
  // With a socket or a server: an accepted connection (TLS with rtsp/ssl,
  // a session id, the configured head limit). With neither: the internal
  // form, which never receives bytes.
  RTSPHandler(int fd, Brennick::CIocpServer* server);
  ~RTSPHandler() override = default;

  // The log name of the connection.
  virtual std::string describe() = 0;
  // Answers the oldest queued request.
  virtual int handle_message() = 0;
  // Whether received interleaved frames stay queued for a stream (a
  // registered publisher); everyone else's are dropped (players' RTCP).
  virtual bool keeps_frames() { return is_publisher; }

  // 0 while the connection stays (bytes consumed or more needed); 110 after
  // a decoder failure, which closes the connection.
  int handleData() override;

  bool has_socket() const { return fd > 0 || server != nullptr; }

  // Whether a request head has been arriving for longer than limit_ms: a
  // client that trickles a head byte by byte stays "active" for the idle
  // rule, so the head itself gets a deadline. Housekeeping thread.
  bool head_timed_out(int32_t limit_ms) const;

  // A request is held for its authorisation verdict: nothing more is read
  // or answered until it is replayed (the bytes wait in the input ring).
  bool awaiting_verdict() const { return awaiting_verdict_.load(); }

  bool is_publisher = false;
  RTSPDecoder decoder;
  JMutex param_lock;
  std::string session_id;

 protected:
  std::atomic<bool> awaiting_verdict_{false};
  // Answers the queued requests, unless one of them is held.
  void handle_queued_messages();
  // Records what the connection does for the head deadline.
  void note_head(bool completed);

 private:
  // Tick at which the current unfinished request head began (0: none).
  // Written by the I/O worker, read by housekeeping.
  std::atomic<uint32_t> head_started_{0};
};
