// HTTPHandler: the protocol layer of every HTTP and HTTPS connection. On top
// of CTcpHandler (socket, TLS, input ring, send queues) it adds the request
// parser, the file being streamed, the texts every answer needs (the request's
// Origin and version) and the hand-over of the connection to a WebSocket
// handler after an upgrade. The session class derived from it describes the
// connection, handles one parsed request and produces streamed output.
//
// Threads: handleData() and handleOutput() run on the completion worker of
// the connection, one at a time; the parser and the file are touched only
// there. send_response()/send_status() may be called from any thread (they
// only queue).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "http/file_range.h"
#include "http/http_parse.h"
#include "http/websocket.h"
#include "net/tcp_handler.h"

namespace Brennick {
class CIocpServer;
}

class HTTPHandler : public CTcpHandler {
 public:
  // tls: the connection came in on the HTTPS listener.
  HTTPHandler(int fd, Brennick::CIocpServer* server, bool tls);
  ~HTTPHandler() override;

  // Sends what is queued, then pulls streamed output from fill_output()
  // while the queue drains. 0, a send-path result, 2009 when the connection
  // was closed after its last output, 2020 when streaming stopped on a read
  // failure.
  int handleOutput() override;
  // Parses requests (or feeds the WebSocket handler after an upgrade).
  // 0 keeps the connection; 110 (or the WebSocket handler's non-zero result)
  // closes it.
  int handleData() override;

  // The connection's printable name for logs.
  virtual std::string describe() = 0;
  // Handles one parsed request taken from the parser's queue. 0.
  virtual int handle_message() = 0;
  // Queues the next piece of streamed output: 0 more to come, 2009 the last
  // piece was queued, -1 nothing to stream, 1005 no memory, 2020 read failed.
  virtual int fill_output() = 0;

  // A "200" with the body (one send buffer for head and body). 0, or 1005
  // when no send buffer could be had / 107 when the connection is closed.
  int send_response(const std::string& body, const std::string& content_type);
  // A bodiless status answer whose reason text is the message itself.
  int send_status(const std::string& code, const std::string& reason);
  int send_status(int code, const std::string& reason) { return send_status(std::to_string(code), reason); }

  // Asked by the listener's sweep (another thread): the reason this
  // connection is over one of its time-outs, or null.
  const char* timed_out(uint32_t now) const;
  // A request head must arrive whole within this time of its first byte
  // (one byte a second would otherwise hold a descriptor for ever).
  static constexpr uint32_t kHeadTimeoutMs = 10000;
  // A request body that stops arriving for this long is given up.
  static constexpr uint32_t kBodyStallMs = 20000;
  // A keep-alive connection with nothing to do is closed after this long.
  static constexpr uint32_t kIdleTimeoutMs = 15000;

  // Set for HTTP/1.0 requests whose reply is streamed: close once the last
  // streamed byte has left.
  bool close_after_output = false;
  // Owned by the derived session, released by its destruction.
  void* work_buffer = nullptr;
  HttpFile file;
  HttpParse parser;
  // "Origin" of the request being answered (echoed in the CORS headers).
  std::string origin;
  // Version text of the request being answered; every answer uses it.
  std::string version;
  // The stream this connection plays as HTTP-FLV or WebSocket-FLV.
  std::string stream_url;
  // Set by a successful WebSocket upgrade; from then on every received byte
  // goes to it. The session's destructor releases it.
  std::unique_ptr<WebSocketHandler> websocket;

 protected:
  // Requests the derived session has not handled yet are taken one at a
  // time while no streamed reply is in progress (answers must leave in
  // request order). True when the session is still streaming a reply.
  virtual bool output_in_progress() { return false; }
  // Handles queued requests until one starts a streamed reply.
  void handle_queued_requests();
  // Tells the peer why its request was refused before the connection
  // closes: 400 unreadable, 413 body too large, 431 head too large, 500 the
  // server could not take it.
  void answer_refused_request(int parse_result);
  static std::string refusal_reason(int status);
  // Records, for the sweep, what the connection is doing; called on the
  // worker after every receive and output pass.
  void note_activity();

 private:
  int receive();
  int pump_output();

  // Written on the worker, read by the sweep.
  std::atomic<uint32_t> request_started_{0};  // first byte of an unfinished head (0: none)
  std::atomic<uint32_t> last_progress_{0};    // last byte received or answer finished
  std::atomic<bool> reading_request_{false};  // a head or body is partly read
  std::atomic<bool> reading_body_{false};
  std::atomic<bool> busy_{false};             // streaming, upgraded or answering
};
