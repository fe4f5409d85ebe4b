// The HTTP connection layer: request parsing over the input ring, the output
// pump that streams files after the queued answers, and the answer helpers.
#include "http/http_handler.h"

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "http/http_package.h"
#include "net/epoll_server.h"
#include "net/send_buffer.h"

HTTPHandler::HTTPHandler(int socket_fd, Brennick::CIocpServer* owner, bool tls_on)
    : CTcpHandler(socket_fd, tls_on, owner) {
  parser.max_header = g_http_config.httpmaxheader;
  parser.max_body = g_http_config.httpmaxbody;
  last_progress_.store(Brennick::tick_count());
}

HTTPHandler::~HTTPHandler() = default;

const char* HTTPHandler::timed_out(uint32_t now) const {
  // A connection that streams, waits for its answer or was upgraded is in
  // use however quiet its peer is.
  if (busy_.load()) return nullptr;
  const uint32_t progress = last_progress_.load();
  if (reading_request_.load()) {
    if (reading_body_.load()) return now - progress > kBodyStallMs ? "request body stalled" : nullptr;
    const uint32_t started = request_started_.load();
    return started != 0 && now - started > kHeadTimeoutMs ? "request head time-out" : nullptr;
  }
  return now - progress > kIdleTimeoutMs ? "idle time-out" : nullptr;
}

void HTTPHandler::note_activity() {
  const uint32_t now = Brennick::tick_count();
  const bool reading = !websocket && parser.busy();
  if (!reading) {
    request_started_.store(0);
  } else if (request_started_.load() == 0 || !reading_request_.load()) {
    request_started_.store(now == 0 ? 1 : now);
  }
  reading_body_.store(reading && parser.reading_body());
  reading_request_.store(reading);
  const bool busy = websocket != nullptr || parser.has_message() || output_in_progress();
  busy_.store(busy);
  last_progress_.store(now);
  // For the listener: a keep-alive connection waiting for its next request
  // goes before busy ones when descriptors run out. Its time-outs stay with
  // timed_out() and the listener's sweep.
  if (admitted()) set_idle(!reading && !busy);
}

int HTTPHandler::handleData() {
  const int result = receive();
  note_activity();
  return result;
}

int HTTPHandler::receive() {
  if (websocket) return websocket->on_read(input);

  const ring_buffer::regions stored = input.peek_regions();
  const uint8_t* spans[2] = {stored.first, stored.second};
  const int32_t lengths[2] = {stored.first_len, stored.second_len};
  int32_t consumed = 0;
  for (int i = 0; i < 2; ++i) {
    if (lengths[i] <= 0) break;
    const int result = parser.parse(spans[i], static_cast<size_t>(lengths[i]));
    if (result != 1006) consumed += lengths[i];
    if (result == 0 || result == 2023) {
      // The parser owns every byte it was given; answering may start a
      // stream, after which further requests wait for it to finish.
      if (result == 0 || parser.has_message()) handle_queued_requests();
      continue;
    }
    LogInfo("http-session(obj: %p, ip: %s) parse data failed(%d)", static_cast<void*>(this),
            peer_address().c_str(), result);
    input.consume(consumed);
    answer_refused_request(result);
    // The connection layer sends what is queued, then closes gracefully.
    return 110;
  }
  input.consume(consumed);
  return 0;
}

std::string HTTPHandler::refusal_reason(int status) {
  switch (status) {
    case 401:
      return "Unauthorized(third)";
    case 413:
      return "Payload Too Large";
    case 417:
      return "Expectation Failed";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Bad Request";
  }
}

void HTTPHandler::answer_refused_request(int parse_result) {
  // Mid-stream (a file or FLV body still going out, or earlier requests not
  // answered yet) a status line would be taken for part of another answer:
  // then the close alone has to tell.
  if (websocket || closing.load() || parser.has_message() || output_in_progress()) return;
  std::string code = "400";
  std::string reason = "Bad Request";
  switch (parser.last_refusal()) {
    case HttpParse::refusal::body_too_large:
      code = "413";
      reason = "Payload Too Large";
      break;
    case HttpParse::refusal::head_too_large:
      code = "431";
      reason = "Request Header Fields Too Large";
      break;
    case HttpParse::refusal::bad_version:
      code = "505";
      reason = "HTTP Version Not Supported";
      break;
    case HttpParse::refusal::by_owner:
      code = std::to_string(parser.refused_status());
      reason = refusal_reason(parser.refused_status());
      break;
    default:
      if (parse_result == 1005 || parse_result == 1006) {
        code = "500";
        reason = "Internal Server Error";
      }
      break;
  }
  // The refused request's own Origin and version were never read.
  origin.clear();
  if (version.empty()) version = "HTTP/1.1";
  send_status(code, reason);
}

void HTTPHandler::handle_queued_requests() {
  // A connection that closes or upgrades stops reading requests: the rest
  // belong to no answer.
  while (parser.has_message() && !websocket && !closing.load() && !output_in_progress()) {
    handle_message();
    // An HTTP/1.0 answer says "Connection: Close". A streamed one closes
    // after its last block; any other ends the connection once what is
    // queued has left.
    if (close_after_output && !websocket && !output_in_progress()) close();
  }
}

int HTTPHandler::handleOutput() {
  const int result = pump_output();
  note_activity();
  return result;
}

int HTTPHandler::pump_output() {
  bool last_piece_queued = false;
  for (;;) {
    const int sent = CTcpHandler::handleOutput();
    // Would block, error, closing: streaming resumes (or ends) with the
    // connection; the file remembers where it stopped.
    if (sent != 0) return sent;
    // Drained, and the write interest has been released.
    if (last_piece_queued) break;
    const int filled = fill_output();
    if (filled == -1) return 0;
    if (filled == 2020) return 2020;
    // Out of memory for the next block: give up the stream rather than spin.
    if (filled == 1005) return 1005;
    if (filled == 2009) last_piece_queued = true;
  }
  if (close_after_output) {
    // A graceful close: everything has been written and the peer gets a
    // normal end of stream. Reporting the pass as failed would make the
    // connection layer reset the connection, which can discard the reply's
    // tail in the peer's receive buffer.
    close();
    return 0;
  }
  // Requests that arrived while the file streamed are answered now, in order.
  handle_queued_requests();
  return 0;
}

int HTTPHandler::send_response(const std::string& body, const std::string& content_type) {
  HttpResponse response(version);
  response.ok_200(content_type, std::to_string(body.size()), origin);
  return send_string(response.head_text() + body);
}

int HTTPHandler::send_status(const std::string& code, const std::string& reason) {
  HttpResponse response(version);
  response.build_error(code, reason, origin);
  return send_string(response.head_text());
}
