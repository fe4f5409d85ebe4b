// RTMPHandler: the server side of one accepted RTMP or RTMPS connection below
// its session: the handshake over the received bytes, then the chunk stream
// decoder, and the queuing of outgoing messages with the frame-drop policy.
//
// Threads: handleData runs on the worker that received the bytes, one call at
// a time. send_message may be called from any thread (the connection's
// worker for replies, the fan-out of a stream for media); the send-queue lock
// (output.lock) guards the closed and paused flags, the drop counters and the
// queue. Lock order: registry, application, send queue.
#pragma once

#include <cstdint>
#include <string>

#include "net/tcp_handler.h"
#include "rtmp/hub_session.h"

namespace Brennick {
class CIocpServer;
}

enum : uint32_t {
  kRoleNone = 0,
  kRolePlayer = 2,
  kRolePublisher = 3,
};

enum : uint32_t {
  kHandshakeWaitC0 = 0,
  kHandshakeWaitC1 = 1,
  kHandshakeWaitC2 = 2,
  kHandshakeDone = 3,
};

class RTMPHandler : public CTcpHandler, public RTMPSession {
 public:
  // A socket and its listener; fd 0 and no server make an internal
  // connection that never receives bytes (tests drive one by hand).
  RTMPHandler(int fd, Brennick::CIocpServer* server);
  ~RTMPHandler() override;

  // 0 while the bytes were consumed or more are needed; 110 after a failure
  // (logged once with the error text).
  int handleData() override;
  // Drops the input and every queued send buffer.
  virtual void on_close();

  // Queues one message: replies by their encoding, media by the shared
  // encoding or one made here. 0, the write-interest result, or 1005.
  int send_message(SharedBuffer* buffer) override;
  int send_backlog(SharedBuffer* buffer) override;

  // The three handshake steps: 0 done or waiting, -1/-2 failure (error_text).
  int handle_c0();
  int handle_c1();
  int handle_c2();

  // The hub's view of the connection.
  bool has_socket() const override { return fd > 0 && server != nullptr; }
  void close_session() override { close(); }
  std::function<void()> closer() override;
  std::string peer_address_text() const override { return peer_address(); }

  uint32_t audio_drops = 0;
  uint32_t video_drops = 0;
  uint32_t last_drop_report = 0;
  uint32_t handshake_state = kHandshakeWaitC0;
  uint32_t role = kRoleNone;

 protected:
  // Queues raw bytes (handshake replies) on the non-blocking send queue.
  int queue_bytes(const uint8_t* bytes, int32_t n);
  // Write interest; nothing to ask for on an internal connection.
  int request_output();
  // What is queued goes out now (or at the close of the fan-out pass) on
  // this thread when no output pass owns the queue (CTcpHandler::send_now).
  int flush_output();

 private:
  int queue_message(SharedBuffer* buffer, bool shaped);
};
