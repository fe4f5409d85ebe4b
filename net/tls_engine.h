// Where connections hand their bytes to TLS. A connection that wants TLS asks
// the installed engine for a per-connection object; until the TLS layer
// installs its operations there is no engine, and such a connection answers
// 115 on every receive (server side) or fails its connect (client side).
#pragma once

#include <cstdint>

class ring_buffer;

namespace Brennick {

class ssl_handler;  // one TLS session over memory buffers, owned by its connection

// Receives each decrypted block; non-zero stops the decryption with that result.
using tls_plain_sink = int (*)(void* context, const uint8_t* bytes, int32_t n);

struct tls_engine_ops {
  // A session on fd in server or client role, its errors stored in *error_cell.
  // Null when none can be made (a client session does its blocking handshake
  // in start_client).
  ssl_handler* (*create)(int fd, bool server_role, int* error_cell) = nullptr;
  void (*destroy)(ssl_handler* session) = nullptr;
  // Blocking client handshake: 0 on success.
  int (*start_client)(ssl_handler* session) = nullptr;
  // The ring that receives ciphertext from the socket.
  ring_buffer* (*cipher_ring)(ssl_handler* session) = nullptr;
  // Decrypts n bytes of ciphertext, calling sink for each plaintext block:
  // 0, 117 (a handshake flight is pending: arm output so that the output
  // pass writes it) or an error such as 118.
  int (*handle_data)(ssl_handler* session, const uint8_t* bytes, int32_t n, tls_plain_sink sink, void* context) = nullptr;
  // Encrypts and writes; *written gets the plaintext bytes consumed. 0, 111
  // (would block, non-blocking mode) or an error.
  int (*write_data)(ssl_handler* session, const uint8_t* bytes, int32_t n, int32_t* written, bool blocking) = nullptr;
  // Blocking read of plaintext (request/response clients): 0 with *n set, or an error.
  int (*read)(ssl_handler* session, uint8_t* buffer, int32_t* n) = nullptr;
  // Names the host a client session reaches, before start_client: sent as
  // SNI, and checked against the certificate when the client verifies.
  void (*set_server_name)(ssl_handler* session, const char* host) = nullptr;
  // Writes ciphertext a would-block left behind (non-blocking): 0 none
  // left, 111 some remains (keep write interest), or an error. Every output
  // pass starts with it, so the end of a response cannot stall in the session
  // once the send queues are empty.
  int (*flush_pending)(ssl_handler* session) = nullptr;
  // Ends the session with a close_notify alert written to the socket at
  // once (non-blocking, best effort); before a graceful end of the socket.
  void (*close_notify)(ssl_handler* session) = nullptr;
};

// Installed once by the TLS layer at start-up; null uninstalls.
void set_tls_engine(const tls_engine_ops* ops);
const tls_engine_ops* tls_engine();

}  // namespace Brennick
