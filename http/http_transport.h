// The byte pipe under the outgoing HTTP client: connect, send, receive, each
// bounded by one deadline on the process tick clock. The plain form is a
// blocking-style TCP socket driven by poll(); a TLS form plugs in here once
// the network layer's TLS client exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class http_transport {
 public:
  virtual ~http_transport() = default;
  // 0 connected; 102 no connection (refused, unresolvable, or not before the
  // deadline).
  virtual int connect(const std::string& host, uint16_t port, uint64_t deadline) = 0;
  // 0 when every byte went out; 104 on failure; 112 at the deadline.
  virtual int send_all(const char* data, size_t length, uint64_t deadline) = 0;
  // 0 with length > 0 bytes read, or length 0 at the end of the stream; 105
  // on failure; 112 at the deadline.
  virtual int receive(char* buffer, size_t& length, uint64_t deadline) = 0;
  virtual void disconnect() = 0;
};

// Null when the kind is not available (TLS, until the network layer's TLS
// client is in place).
std::unique_ptr<http_transport> make_http_transport(bool tls);

// Splits "host:port" or "[v6]:port"; the port must be 1..65535. False for
// anything else.
bool split_host_port(const std::string& text, std::string& host, uint16_t& port);
