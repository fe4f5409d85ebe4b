// The DTLS side of one WebRTC peer connection: an OpenSSL DTLS context with
// the process-wide identity, and its single server-role connection whose
// handshake runs entirely in memory. The owner moves every datagram; the
// connection reports outgoing records and the handshake outcome through a
// DtlsReceiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/jmutex.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

// First-byte demultiplexing: DTLS records start with 20..64.
bool dtls_is_dtls(const uint8_t* bytes);

// Largest datagram handle_packet takes: one record of the largest size DTLS
// allows (2^14 plaintext + 2048 expansion + 13-byte header). Nothing a real
// peer sends comes close; the cap keeps a hostile peer from sizing our buffers.
inline constexpr size_t dtls_max_datagram = 16384 + 2048 + 13;

// Key and salt sizes of an SRTP profile; false for a profile we cannot key.
struct dtls_srtp_sizes {
  int id = 4;
  size_t key = 0;
  size_t salt = 0;
};
dtls_srtp_sizes dtls_srtp_profile_sizes(const std::string& profile);

namespace dtls {

class DtlsReceiver {
 public:
  virtual void write_out(const uint8_t* bytes, size_t length) = 0;
  // Materials are key followed by salt, one per side.
  virtual void on_handshake_done(const std::string& profile, const std::string& client_material,
                                 const std::string& server_material) = 0;
  virtual void on_handshake_failed(const std::string& error_text) = 0;
  virtual ~DtlsReceiver() = default;
};

class DtlsSocketContext;

class DtlsConnection {
 public:
  explicit DtlsConnection(DtlsSocketContext* context);
  virtual ~DtlsConnection();
  DtlsConnection(const DtlsConnection&) = delete;
  DtlsConnection& operator=(const DtlsConnection&) = delete;

  // True when the datagram was DTLS and was fed to the handshake.
  bool handle_packet(const uint8_t* bytes, size_t length);
  bool handshake_completed() const { return completed_; }

  // When set (from the peer's "a=fingerprint:sha-256"), a peer certificate
  // with any other fingerprint fails the handshake. Empty accepts any. False
  // when the handshake already completed with a certificate of another
  // fingerprint (the owner must then drop the keys).
  bool set_expected_fingerprint(const std::string& fingerprint);
  // The completed handshake's peer certificate fingerprint; empty before.
  std::string peer_fingerprint();

 private:
  void handshake_step();
  void read_after_handshake();
  void complete();
  void flush_output();
  void report_failure(const std::string& text);

  DtlsSocketContext* context_;
  SSL* ssl_ = nullptr;
  BIO* in_mem_ = nullptr;   // owned through the SSL's read chain
  BIO* out_mem_ = nullptr;  // owned through the SSL's write chain
  bool completed_ = false;
  std::string expected_fingerprint_;
  std::string peer_fingerprint_;
  JMutex lock_;
};

class DtlsSocketContext {
 public:
  DtlsSocketContext();
  virtual ~DtlsSocketContext();
  DtlsSocketContext(const DtlsSocketContext&) = delete;
  DtlsSocketContext& operator=(const DtlsSocketContext&) = delete;

  // Makes the one connection of this context (a second call returns it again).
  DtlsConnection* create_connection();
  DtlsConnection* connection() const { return connection_.get(); }

  void set_receiver(DtlsReceiver* receiver) { receiver_ = receiver; }
  DtlsReceiver* receiver() const { return receiver_; }
  SSL_CTX* ssl_context() const { return ctx_; }

  // Fingerprint of the process-wide certificate; empty without a connection.
  std::string get_fingerprint() const;

 private:
  SSL_CTX* ctx_ = nullptr;
  std::unique_ptr<DtlsConnection> connection_;
  DtlsReceiver* receiver_ = nullptr;
};

}  // namespace dtls
