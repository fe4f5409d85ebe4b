// CSSLSocket: one TLS session run over two memory buffers instead of the
// socket. Received ciphertext is written into the session (handle_data, or
// pulled by a blocking client), and the ciphertext it produces is taken out
// and handed to write_out, so the socket stays with its owner.
//
// Lifecycle: built and started as server (start_server: accept state, the
// handshake is driven by received data) or as client (start_client: a
// blocking handshake) → established → shut down (shutdown, or destruction).
//
// Threads: a connection's receive path (handle_data) and its output pass
// (write_data, flush_pending) may run on two workers at once; the OpenSSL
// object takes one user at a time, so every entry point holds the session's
// own lock while it works on the object. handle_data releases it before it
// hands plaintext to its sink, so that the protocol step may write through
// the session or wait for the connection's output pass. Lock order: the
// session lock, then the process-wide handshake lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/jmutex.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace Brennick {

class CSSLSocket {
 public:
  // Writes ciphertext to the socket: 0, 111 (would block; *length becomes
  // the count written) or an error.
  using write_fn = std::function<int(const uint8_t* bytes, int32_t* length, bool blocking)>;
  // Reads ciphertext from the socket for blocking clients: 0 with *length
  // set, 112 time-out, 106 closed by the peer, or an error. With wait false
  // only what has already arrived is taken (112 at once when nothing has).
  using read_fn = std::function<int(uint8_t* buffer, int32_t* length, bool wait)>;
  // Receives each decrypted block; non-zero stops decryption with that result.
  using plain_sink = int (*)(void* context, const uint8_t* bytes, int32_t n);

  // Ciphertext moves between the session and the socket in blocks of this size.
  static constexpr int32_t block_size = 2014;
  // Longest a blocking client handshake may take in all, however the peer
  // paces its bytes.
  static constexpr uint32_t client_handshake_limit_ms = 15000;
  // Longest one blocking read() waits for the peer in all.
  static constexpr uint32_t read_limit_ms = 6000;

  explicit CSSLSocket(bool is_server);
  CSSLSocket(const CSSLSocket&) = delete;
  CSSLSocket& operator=(const CSSLSocket&) = delete;
  virtual ~CSSLSocket();

  // The name a client expects: sent as SNI (unless it is an address literal,
  // which SNI may not carry) and, when the client context verifies peers,
  // checked against the server's certificate. Set before start_client.
  void set_server_name(const std::string& name) { server_name_ = name; }

  // 0 handshake completed; 1005 the session cannot be built; 2018 handshake
  // failure; or a socket result from a blocking read (112, 106...).
  int start_client(write_fn write_out, read_fn read_in);
  // 0; 255 no TLS object (for instance no server context), 254 / 253 no
  // read / write buffer.
  int start_server(write_fn write_out, read_fn read_in);

  // Feeds received ciphertext and hands every plaintext block to sink. 0;
  // 117 a handshake flight is left pending (success for callers, who let
  // the output pass write it: flush_pending); 118
  // TLS failure or close by the peer; or the sink's or the socket's result.
  int handle_data(const uint8_t* ciphertext, int32_t n, plain_sink sink, void* context);
  // Encrypts the plaintext and writes the ciphertext. 0 (length = plaintext
  // count taken), 111 (taken, ciphertext partly pending), 2020 (handshake not
  // finished or the write failed), or a socket error.
  int write_data(const uint8_t* plaintext, int32_t& length, bool blocking);
  // Writes ciphertext left pending by an earlier would-block, then anything
  // else the session has produced. 0 nothing left, 111 some remains, or a
  // socket error.
  int flush_pending(bool blocking = false);
  // Blocking read for clients: 0 buffer filled; 2003 more than asked arrived;
  // a socket result (106, 112...) with length set to what was read; 118 TLS
  // failure; 2020 before the handshake finished.
  int read(uint8_t* buffer, int32_t& length);
  // Ends and frees the TLS object; the close notification goes into the
  // write buffer only (it is not written to the socket).
  void shutdown();
  // Sends the close notification (once, after a finished handshake) and
  // writes it without blocking; the object stays until shutdown().
  void close_notify();

  bool is_server() const { return is_server_; }
  bool handshake_done() const;
  // Bytes of ciphertext waiting for the socket.
  size_t pending_bytes() const;
  // The name the client asked for (server side), empty when none.
  std::string requested_server_name() const;
  // Negotiated protocol version text ("TLSv1.3"), empty before the handshake.
  std::string protocol_version() const;

 private:
  int build(const char* new_error);
  int flush(bool blocking);
  int pull();
  int pump_client(uint32_t started);
  int handshake_step();
  int read_plaintext(std::string& plain);

  const bool is_server_;
  mutable JMutex lock_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::string pending_;
  std::string undelivered_;  // plaintext a sink refused to take yet
  write_fn write_out_;
  read_fn read_in_;
  std::string server_name_;
};

}  // namespace Brennick
