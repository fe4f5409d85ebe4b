// ssl_handler: the TLS side of one connection or client. It owns the
// session (CSSLSocket) bound to the socket and the ring into which a server
// connection receives ciphertext. ssl_engine_operations() is the table the
// TLS layer installs for connections and clients (net/tls_engine.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/ring_buffer.h"
#include "net/ssl_socket.h"

namespace Brennick {

struct tls_engine_ops;

class ssl_handler {
 public:
  ssl_handler();
  ssl_handler(const ssl_handler&) = delete;
  ssl_handler& operator=(const ssl_handler&) = delete;
  virtual ~ssl_handler();

  // Builds and starts the session on fd (socket errors recorded in
  // *error_cell): 0, or the session's start result. Nothing (0) when it
  // exists already. As client this is the blocking handshake.
  int start(bool client, int fd, int* error_cell);

  int fd = -1;
  int* error_cell = nullptr;
  std::unique_ptr<CSSLSocket> engine;
  ring_buffer cipher_ring;
  // The host a client connects to: its SNI and certificate name.
  std::string server_name;

 private:
  int scratch_error_ = 0;  // the error cell when the owner gives none
};

// The operations connections and clients reach TLS through.
const tls_engine_ops* ssl_engine_operations();

}  // namespace Brennick
