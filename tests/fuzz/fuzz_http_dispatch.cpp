// Fuzz target for the request dispatcher: the input is fed as received bytes
// to an HTTP session without a socket, so every request the parser accepts
// runs the framing checks, the head hook (body limits, 100-continue) and the
// dispatch by method and path with its predicates, path decoding, ranges,
// conditional requests, preflights and HEAD answers. Every answer queued
// must begin with a well-formed status line of HTTP/1.0 or 1.1: a request's
// own text (a version, a reason) never reaches it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/config.h"
#include "http/http_config.h"
#include "http/http_session.h"
#include "net/send_buffer.h"

namespace {

std::string drain(HTTPSession& session) {
  std::string out;
  CAutoLock guard(session.output.lock);
  for (auto& queue : session.output.queues) {
    while (!queue.empty()) {
      Brennick::tcp_send_data* buffer = queue.front();
      out.append(reinterpret_cast<const char*>(buffer->data) + queue.sent,
                 static_cast<size_t>(buffer->len - queue.sent));
      queue.pop();
    }
  }
  return out;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

void check_status_line(const std::string& out) {
  if (out.empty()) return;
  // Interim and final answers follow each other; the first is enough to
  // pin the form, and a body (a home page) may follow any of them.
  if (out.size() < 13) std::abort();
  if (out.compare(0, 9, "HTTP/1.1 ") != 0 && out.compare(0, 9, "HTTP/1.0 ") != 0) std::abort();
  if (!digit(out[9]) || !digit(out[10]) || !digit(out[11]) || out[12] != ' ') std::abort();
  const size_t line_end = out.find("\r\n");
  if (line_end == std::string::npos) std::abort();
  for (size_t i = 0; i < line_end; ++i)
    if (static_cast<unsigned char>(out[i]) < 0x20) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = [] {
    // Gated routes ask an authorisation server that refuses at once (no
    // listener on port 1): nothing is uploaded into the program folder.
    set_authurl(false, "127.0.0.1:1", "/auth");
    set_authurl_call_limit(200);
    g_http_config.httpmaxbody = 4096;
    g_http_config.httpmaxheader = 1024;
    return true;
  }();
  (void)configured;
  HTTPSession session(-1, nullptr, false);
  // Two reads: the same bytes split at a point the input chooses.
  const size_t split = size > 0 ? data[0] % (size + 1) : 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (const std::string& piece : {bytes.substr(0, split), bytes.substr(split)}) {
    if (piece.empty()) continue;
    session.input.write(piece.data(), static_cast<int32_t>(piece.size()));
    const int result = session.handleData();
    check_status_line(drain(session));
    if (result != 0) break;
  }
  return 0;
}
