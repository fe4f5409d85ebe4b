/*
 * Adapts a CSSLSocket session to the operation table that connections and clients call through.
 * ssl_handler::start builds the session and gives it two callbacks bound to the handler: writes go
 * through sock_send, reads either take only what has already arrived or block with a time-out
 * through sock_recv. Server sessions start inside op_create; client sessions only record fd and
 * error cell there and start in op_start_client, after op_set_server_name has set the host. The
 * wrappers that return a status give 115 for a missing session, except op_flush_pending, which
 * gives 0.
 */
#include "net/ssl_handler.h"

#include <sys/socket.h>

#include <cerrno>

#include "net/socket_base.h"
#include "net/tls_engine.h"

namespace Brennick {

namespace {

constexpr int32_t cipher_ring_start = 8192;
// What the blocking client reads wait at most (the socket layer caps one wait at 3000 ms).
constexpr int client_read_timeout_ms = 6000;

// Takes only what has already arrived.
int recv_now(int fd, uint8_t* buffer, int32_t* length) {
  while (true) {
    // MSG_DONTWAIT keeps this from blocking even on a blocking socket; nothing waiting gives 112,
    // the peer's close 106, other errors 107.
    const ssize_t n = ::recv(fd, buffer, static_cast<size_t>(*length), MSG_DONTWAIT);
    if (n > 0) {
      *length = static_cast<int32_t>(n);
      return 0;
    }
    *length = 0;
    if (n == 0) return 106;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 112 : 107;
  }
}

}  // namespace

ssl_handler::ssl_handler() {
  // Give the ring its first storage now; a receive lands at its start.
  static const uint8_t zeros[cipher_ring_start] = {};
  // Writing and at once consuming 8192 zero bytes leaves the ring with storage but nothing
  // readable; if the write fails the ring is left as constructed.
  if (cipher_ring.write(zeros, cipher_ring_start) == 0) cipher_ring.consume(cipher_ring_start);
}

ssl_handler::~ssl_handler() {
  if (engine) engine->shutdown();
}

int ssl_handler::start(bool client, int socket_fd, int* cell) {
  // A second start changes nothing and returns 0, keeping the first fd and callbacks.
  if (engine) return 0;
  fd = socket_fd;
  // A null cell falls back to the handler's own field, so the write callback always has somewhere
  // to store errno.
  error_cell = cell != nullptr ? cell : &scratch_error_;
  engine = std::make_unique<CSSLSocket>(!client);
  // The callbacks capture this and read fd and error_cell on each call; the session holding them
  // is owned by engine, so it is destroyed with the handler.
  auto write_out = [this](const uint8_t* bytes, int32_t* length, bool blocking) {
    return sock_send(fd, bytes, length, error_cell, blocking);
  };
  auto read_in = [this](uint8_t* buffer, int32_t* length, bool wait) {
    if (!wait) return recv_now(fd, buffer, length);
    // A waiting read asks for 6000 ms, which sock_recv caps at 3000 ms.
    return sock_recv(fd, buffer, length, client_read_timeout_ms);
  };
  if (!client) return engine->start_server(write_out, read_in);
  engine->set_server_name(server_name);
  return engine->start_client(write_out, read_in);
}

namespace {

ssl_handler* op_create(int fd, bool server_role, int* error_cell) {
  auto* session = new ssl_handler;
  if (!server_role) {
    // The client's handshake runs later, in start_client, once its host is known.
    session->fd = fd;
    session->error_cell = error_cell;
    return session;
  }
  // A server session that fails to start is deleted, and the caller gets null rather than a
  // half-built session.
  if (session->start(false, fd, error_cell) != 0) {
    delete session;
    return nullptr;
  }
  return session;
}

void op_destroy(ssl_handler* session) { delete session; }

int op_start_client(ssl_handler* session) {
  if (session == nullptr) return 115;
  // Reuses the fd and error cell that op_create recorded for the client.
  return session->start(true, session->fd, session->error_cell);
}

ring_buffer* op_cipher_ring(ssl_handler* session) { return session != nullptr ? &session->cipher_ring : nullptr; }

int op_handle_data(ssl_handler* session, const uint8_t* bytes, int32_t n, tls_plain_sink sink, void* context) {
  if (session == nullptr || !session->engine) return 115;
  return session->engine->handle_data(bytes, n, sink, context);
}

int op_write_data(ssl_handler* session, const uint8_t* bytes, int32_t n, int32_t* written, bool blocking) {
  int32_t length = n;
  int result = 115;
  if (session != nullptr && session->engine) result = session->engine->write_data(bytes, length, blocking);
  else length = 0;
  if (written != nullptr) *written = length;
  return result;
}

int op_read(ssl_handler* session, uint8_t* buffer, int32_t* n) {
  if (session == nullptr || !session->engine || n == nullptr) return 115;
  return session->engine->read(buffer, *n);
}

void op_set_server_name(ssl_handler* session, const char* host) {
  // A null host is stored as empty, which start_client treats as no SNI and no host check.
  if (session != nullptr) session->server_name = host != nullptr ? host : "";
}

void op_close_notify(ssl_handler* session) {
  if (session != nullptr && session->engine) session->engine->close_notify();
}

int op_flush_pending(ssl_handler* session) {
  if (session == nullptr || !session->engine) return 0;
  return session->engine->flush_pending(false);
}

// Built once by an immediately invoked lambda; entries not assigned here keep the values
// tls_engine_ops gives them by default.
const tls_engine_ops operations = [] {
  tls_engine_ops ops;
  ops.create = op_create;
  ops.destroy = op_destroy;
  ops.start_client = op_start_client;
  ops.cipher_ring = op_cipher_ring;
  ops.handle_data = op_handle_data;
  ops.write_data = op_write_data;
  ops.read = op_read;
  ops.set_server_name = op_set_server_name;
  ops.flush_pending = op_flush_pending;
  ops.close_notify = op_close_notify;
  return ops;
}();

}  // namespace

// The table is static, so the pointer stays valid for the life of the program and can be passed to
// set_tls_engine.
const tls_engine_ops* ssl_engine_operations() { return &operations; }

}  // namespace Brennick
