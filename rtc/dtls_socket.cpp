#include "rtc/dtls_socket.h"

#include <openssl/err.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "foundation/log.h"
#include "rtc/bf_dwrap.h"
#include "rtc/dtls_certificate.h"

namespace {

const char* const srtp_profiles = "SRTP_AES128_CM_SHA1_80";
const long connection_mtu = 1472;
const char* const srtp_label = "EXTRACTOR-dtls_srtp";

void ignore_info(const SSL*, int, int) {}

// The browser's certificate is self-signed by design; what authenticates it
// is the fingerprint in its SDP, not a chain.
int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }

std::string first_error_text() {
  char text[1024] = {};
  unsigned long code = ERR_get_error();
  if (code) ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return text;
}

}  // namespace

bool dtls_is_dtls(const uint8_t* bytes) { return bytes && bytes[0] >= 20 && bytes[0] <= 64; }

dtls_srtp_sizes dtls_srtp_profile_sizes(const std::string& profile) {
  if (profile == "SRTP_AEAD_AES_256_GCM") return {0, 32, 12};
  if (profile == "SRTP_AEAD_AES_128_GCM") return {1, 16, 12};
  if (profile == "SRTP_AES128_CM_SHA1_80") return {2, 16, 14};
  if (profile == "SRTP_AES128_CM_SHA1_32") return {3, 16, 14};
  return {};
}

namespace dtls {

DtlsSocketContext::DtlsSocketContext() {
  ctx_ = SSL_CTX_new(DTLS_method());
  if (!ctx_) {
    LogError("dtls-context(obj: %p) create ssl context failed(%s)", this, first_error_text().c_str());
    return;
  }
  // Without an identity the context is still made; the handshake fails later
  // and is reported through the receiver.
  X509* cert = dtls_acquire_certificate();
  EVP_PKEY* key = dtls_acquire_private_key();
  if (cert && SSL_CTX_use_certificate(ctx_, cert) != 1)
    LogError("dtls-context(obj: %p) use certificate failed(%s)", this, first_error_text().c_str());
  if (key && SSL_CTX_use_PrivateKey(ctx_, key) != 1)
    LogError("dtls-context(obj: %p) use private key failed(%s)", this, first_error_text().c_str());
  X509_free(cert);
  EVP_PKEY_free(key);
  SSL_CTX_set_info_callback(ctx_, ignore_info);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU);
  // Returns 0 on success, unlike most of its neighbours.
  if (SSL_CTX_set_tlsext_use_srtp(ctx_, srtp_profiles) != 0)
    LogError("dtls-context(obj: %p) set srtp profiles failed(%s)", this, first_error_text().c_str());
  SSL_CTX_set_verify_depth(ctx_, 2);
  SSL_CTX_set_read_ahead(ctx_, 1);
  ERR_clear_error();
}

DtlsSocketContext::~DtlsSocketContext() {
  connection_.reset();
  SSL_CTX_free(ctx_);
}

DtlsConnection* DtlsSocketContext::create_connection() {
  if (!connection_) connection_ = std::make_unique<DtlsConnection>(this);
  return connection_.get();
}

std::string DtlsSocketContext::get_fingerprint() const {
  if (!connection_) return {};
  return dtls_certificate_fingerprint();
}

DtlsConnection::DtlsConnection(DtlsSocketContext* context) : context_(context) {
  lock_.Init();
  if (!context_ || !context_->ssl_context()) return;
  SSL* ssl = SSL_new(context_->ssl_context());
  if (!ssl) {
    LogError("dtls-connection(obj: %p) create ssl failed(%s)", this, first_error_text().c_str());
    return;
  }
  SSL_set_mtu(ssl, connection_mtu);
  SSL_set_accept_state(ssl);
  SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);

  BIO* in_mem = BIO_new(BIO_s_mem());
  BIO* out_mem = BIO_new(BIO_s_mem());
  BIO* in_chain = in_mem ? dtls_wrap_bio(in_mem) : nullptr;
  BIO* out_chain = out_mem ? dtls_wrap_bio(out_mem) : nullptr;
  if (!in_chain || !out_chain) {
    LogError("dtls-connection(obj: %p) create bio failed", this);
    if (in_chain) BIO_free_all(in_chain); else BIO_free(in_mem);
    if (out_chain) BIO_free_all(out_chain); else BIO_free(out_mem);
    SSL_free(ssl);
    return;
  }
  SSL_set_bio(ssl, in_chain, out_chain);
  in_mem_ = in_mem;
  out_mem_ = out_mem;
  ssl_ = ssl;
  // Arms the handshake; with nothing to read it stops at once.
  ERR_clear_error();
  SSL_accept(ssl_);
  ERR_clear_error();
}

DtlsConnection::~DtlsConnection() {
  CAutoLock guard(lock_);
  SSL_free(ssl_);
  ssl_ = nullptr;
}

bool DtlsConnection::set_expected_fingerprint(const std::string& fingerprint) {
  CAutoLock guard(lock_);
  expected_fingerprint_ = fingerprint;
  // The peer's description can come after its handshake did: the certificate
  // that keyed the session must still be the one it names.
  if (!completed_ || fingerprint.empty()) return true;
  return strcasecmp(peer_fingerprint_.c_str(), fingerprint.c_str()) == 0;
}

std::string DtlsConnection::peer_fingerprint() {
  CAutoLock guard(lock_);
  return peer_fingerprint_;
}

bool DtlsConnection::handle_packet(const uint8_t* bytes, size_t length) {
  if (!ssl_ || !bytes || length == 0 || length > dtls_max_datagram || !dtls_is_dtls(bytes)) return false;
  try {
    CAutoLock guard(lock_);
    BIO_reset(in_mem_);
    BIO_reset(out_mem_);
    if (BIO_write(in_mem_, bytes, static_cast<int>(length)) != static_cast<int>(length)) return false;
    if (completed_)
      read_after_handshake();
    else
      handshake_step();
    return true;
  } catch (...) {
    // A receiver's callback threw; the datagram is lost, the connection lives on.
    ERR_clear_error();
    return false;
  }
}

void DtlsConnection::handshake_step() {
  if (completed_) return;
  ERR_clear_error();
  int ret = SSL_do_handshake(ssl_);
  int error = SSL_get_error(ssl_, ret);
  std::string error_text = first_error_text();
  if (ret == 1) {
    completed_ = true;
    complete();
  } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
    if (error_text.empty()) error_text = "dtls handshake error " + std::to_string(error);
    report_failure(error_text);
  }
  flush_output();
}

void DtlsConnection::read_after_handshake() {
  // Our final flight may have been lost: the peer then sends its own last
  // flight again, and only OpenSSL's record layer, reading it, answers with
  // ours once more. Alerts and close_notify are taken here too. DTLS-SRTP
  // carries no application data, so whatever reads as data is dropped.
  unsigned char scratch[2048];
  for (int rounds = 0; rounds < 16; ++rounds) {
    ERR_clear_error();
    if (SSL_read(ssl_, scratch, sizeof(scratch)) <= 0) break;
  }
  ERR_clear_error();
  flush_output();
}

void DtlsConnection::flush_output() {
  size_t pending = BIO_ctrl_pending(out_mem_);
  if (pending == 0) return;
  std::vector<uint8_t> out(pending);
  int got = BIO_read(out_mem_, out.data(), static_cast<int>(out.size()));
  if (got <= 0) return;
  DtlsReceiver* receiver = context_->receiver();
  if (receiver) receiver->write_out(out.data(), static_cast<size_t>(got));
}

void DtlsConnection::report_failure(const std::string& text) {
  DtlsReceiver* receiver = context_->receiver();
  if (receiver) receiver->on_handshake_failed(text);
}

void DtlsConnection::complete() {
  // Each way out reports a failure: a peer left without keys would otherwise
  // wait for media that can never flow, with nothing in the log to say why.
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) {
    report_failure("no peer certificate");
    return;
  }
  std::string fingerprint = dtls_fingerprint_of(peer);
  X509_free(peer);
  if (fingerprint.empty()) {
    report_failure("peer certificate fingerprint failed");
    return;
  }
  peer_fingerprint_ = fingerprint;
  if (!expected_fingerprint_.empty() && strcasecmp(fingerprint.c_str(), expected_fingerprint_.c_str()) != 0) {
    report_failure("peer certificate fingerprint mismatch");
    return;
  }
  SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl_);
  std::string profile = selected && selected->name ? selected->name : "";
  dtls_srtp_sizes sizes = dtls_srtp_profile_sizes(profile);
  if (sizes.key == 0) {
    report_failure("no usable srtp profile");
    return;
  }
  unsigned char material[88];
  size_t total = 2 * (sizes.key + sizes.salt);
  static_assert(sizeof(material) >= 2 * (32 + 12));
  if (SSL_export_keying_material(ssl_, material, total, srtp_label, strlen(srtp_label), nullptr, 0, 0) != 1) {
    report_failure("export keying material failed " + first_error_text());
    return;
  }
  const char* m = reinterpret_cast<const char*>(material);
  std::string client(m, sizes.key);
  std::string server(m + sizes.key, sizes.key);
  client.append(m + 2 * sizes.key, sizes.salt);
  server.append(m + 2 * sizes.key + sizes.salt, sizes.salt);
  OPENSSL_cleanse(material, sizeof(material));
  DtlsReceiver* receiver = context_->receiver();
  if (receiver) receiver->on_handshake_done(profile, client, server);
}

}  // namespace dtls
