// Helpers of the HTTP session tests: a session without a socket whose queued
// answers the test reads back, loopback clients for listener tests, and a
// scratch folder.
#pragma once

#include <sys/socket.h>

#include <fstream>
#include <string>
#include <vector>

#include "http/http_session.h"
#include "net/send_buffer.h"
#include "support/loopback.h"
#include "support/temp_folder.h"

namespace http_session_test {

// A session with no server: answers stay on its send queue (the arming of
// write interest fails harmlessly) where queued() reads them.
class detached_session {
 public:
  explicit detached_session(bool https = false) : session(-1, nullptr, https) {}

  // Appends bytes to the input ring and runs the receive step.
  int feed(const std::string& bytes) {
    session.input.write(bytes.data(), static_cast<int32_t>(bytes.size()));
    return session.handleData();
  }

  // Everything queued so far, in order; the queue is emptied.
  std::string queued() {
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

  HTTPSession session;
};

// Status lines of every answer in a stream of bodiless answers.
inline std::vector<std::string> status_lines(const std::string& answers) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while ((pos = answers.find("HTTP/1.", pos)) != std::string::npos) {
    const size_t end = answers.find("\r\n", pos);
    if (end == std::string::npos) break;
    lines.push_back(answers.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// A scratch folder removed with the object.
struct scoped_dir : test_support::temp_folder {
  scoped_dir() : test_support::temp_folder("velmora_http_session") {}
};

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

using test_support::read_exactly;
using test_support::send_all;
using test_support::wait_until;

inline int connect_loopback(uint16_t port) { return test_support::connect_loopback(port, 10); }

// Reads one answer: the head, then Content-Length bytes of body.
inline std::string read_answer(int fd) {
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd, &c, 1, 0) != 1) return out;
    out.push_back(c);
  }
  size_t length = 0;
  const size_t mark = out.find("Content-Length: ");
  if (mark != std::string::npos) length = std::stoul(out.substr(mark + 16));
  return out + read_exactly(fd, length);
}

// How the peer ended the stream: 0 an orderly end of stream, else the errno
// of the failed read (ECONNRESET for a reset); -1 when it stayed open.
inline int end_of_stream(int fd) {
  char c;
  const ssize_t n = recv(fd, &c, 1, 0);
  if (n == 0) return 0;
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : errno;
  return -2;  // more data than expected
}

}  // namespace http_session_test
