// The command-line port check: which lines are requests, their texts and
// exit codes, probed against sockets this test holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/port_check.h"

namespace {

// A socket bound to a kernel-chosen loopback port, held for the test.
struct held_port {
  // Binding port zero on any address lets the kernel choose a free port, and getsockname reads it
  // back. A TCP socket also listens, so a probe finds that port in use.
  explicit held_port(int type) {
    fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (type == SOCK_STREAM) listen(fd, 1);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  // Closing the socket at scope end frees the port, which the idle check below relies on.
  ~held_port() { close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(PortCheck, LinesThatAreNoRequestStartNormally) {
  // A request must begin with tcp or udp at the very first character. A leading space, another
  // prefix, or the start word with a capital makes the line an ordinary start.
  for (const char* line : {"", "start", " tcp 80", "xtcp 80", "Start tcp 80"}) {
    EXPECT_FALSE(run_port_check(line).is_request) << line;
  }
}

// Both errors exit with -1. A wrong count of space-separated pieces, including an empty piece
// between two spaces, gives the parameter text. A single port piece outside 1..65535 gives the
// range text, including one with no digits or too long for any integer type.
TEST(PortCheck, MalformedAndOutOfRangeRequests) {
  struct {
    const char* line;
    const char* output;
  } cases[] = {
      {"tcp", "bad port check parameter!\r\n"},
      {"udp", "bad port check parameter!\r\n"},
      {"tcp 80 90", "bad port check parameter!\r\n"},
      {"tcp  80", "bad port check parameter!\r\n"},  // an empty piece
      {"tcp 0", "bad port check range!\r\n"},
      {"tcp 70000", "bad port check range!\r\n"},
      {"tcp 65536", "bad port check range!\r\n"},
      {"udp -5", "bad port check range!\r\n"},
      {"tcp abc", "bad port check range!\r\n"},
      {"tcp 99999999999999999999", "bad port check range!\r\n"},
  };
  for (const auto& c : cases) {
    port_check_result result = run_port_check(c.line);
    EXPECT_TRUE(result.is_request) << c.line;
    EXPECT_EQ(result.exit_code, -1) << c.line;
    EXPECT_EQ(result.output, c.output) << c.line;
  }
}

// A busy port answers 1 with "is used" and a free one answers 0 with "is idle". The protocol is
// always printed in lower case.
TEST(PortCheck, UsedPortsAnswerOneAndIdlePortsZero) {
  held_port tcp(SOCK_STREAM);
  held_port udp(SOCK_DGRAM);
  const std::string t = std::to_string(tcp.port), u = std::to_string(udp.port);
  struct {
    std::string line;
    int code;
    std::string output;
  } cases[] = {
      {"tcp " + t, 1, "tcp:" + t + " is used\n"},
      {"TCP " + t, 1, "tcp:" + t + " is used\n"},     // the line is lower-cased
      {"tcpx " + t, 1, "tcp:" + t + " is used\n"},    // only the start counts
      {"tcp " + t + "abc", 1, "tcp:" + t + " is used\n"},  // leading digits
      {"udp " + u, 1, "udp:" + u + " is used\n"},
  };
  for (const auto& c : cases) {
    port_check_result result = run_port_check(c.line);
    EXPECT_EQ(result.exit_code, c.code) << c.line;
    EXPECT_EQ(result.output, c.output) << c.line;
  }
  int idle_port;
  {
    held_port probe(SOCK_STREAM);
    idle_port = probe.port;
  }
  port_check_result idle = run_port_check("tcp " + std::to_string(idle_port));
  EXPECT_EQ(idle.exit_code, 0);
  EXPECT_EQ(idle.output, "tcp:" + std::to_string(idle_port) + " is idle\n");
}

}  // namespace
