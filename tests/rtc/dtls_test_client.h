// A browser-like OpenSSL DTLS 1.2 client for tests, driven through memory
// BIOs so the test decides where each flight goes (straight into a server
// object or over a socket), plus the self-signed identity browsers present.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

// Self-signed P-256 / SHA-256, valid for an hour: what a browser generates.
struct dtls_test_identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  explicit dtls_test_identity(const char* common_name = "browser", long serial = 7) {
    key = EVP_EC_gen("P-256");
    EXPECT_NE(key, nullptr);
    cert = X509_new();
    if (key == nullptr || cert == nullptr) return;
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  }
  ~dtls_test_identity() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
  dtls_test_identity(const dtls_test_identity&) = delete;
  dtls_test_identity& operator=(const dtls_test_identity&) = delete;
};

struct dtls_client_options {
  const char* srtp_profiles = "SRTP_AES128_CM_SHA1_80";
  bool present_certificate = true;
  // Peer verification with a callback that accepts anything still makes the
  // client read the server's certificate; SSL_VERIFY_NONE skips even that.
  int verify_mode = SSL_VERIFY_PEER;
  const char* common_name = "browser";
  long serial = 7;
};

// The SRTP keys split as a DTLS-SRTP exporter lays them out: both keys, then
// both salts; "client" is what the client sends with.
struct dtls_srtp_material {
  std::string client, server;
};

class dtls_test_client {
 public:
  explicit dtls_test_client(const dtls_client_options& options = {})
      : id(options.common_name, options.serial) {
    ctx = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_set_tlsext_use_srtp(ctx, options.srtp_profiles), 0);
    SSL_CTX_set_verify(ctx, options.verify_mode, options.verify_mode == SSL_VERIFY_NONE ? nullptr : accept_any);
    if (options.present_certificate) {
      EXPECT_EQ(SSL_CTX_use_certificate(ctx, id.cert), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, id.key), 1);
    }
    ssl = SSL_new(ctx);
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, 1200);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl, in_, out_);  // the SSL owns both BIOs from here
    SSL_set_connect_state(ssl);
  }
  ~dtls_test_client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  dtls_test_client(const dtls_test_client&) = delete;
  dtls_test_client& operator=(const dtls_test_client&) = delete;

  // Advances the handshake; 1 done, 0 wants more input, -1 failed.
  int step() {
    const int ret = SSL_do_handshake(ssl);
    if (ret == 1) return 1;
    const int err = SSL_get_error(ssl, ret);
    ERR_clear_error();
    return err == SSL_ERROR_WANT_READ ? 0 : -1;
  }

  // Everything the client has written since the last call (a whole flight).
  template <class Buffer = std::vector<uint8_t>>
  Buffer take_output() {
    Buffer data(BIO_ctrl_pending(out_), 0);
    if (!data.empty()) BIO_read(out_, data.data(), static_cast<int>(data.size()));
    return data;
  }

  template <class Buffer>
  void feed(const Buffer& data) {
    BIO_write(in_, data.data(), static_cast<int>(data.size()));
  }

  // Keys and salts for an AES-CM profile (16-byte keys, 14-byte salts).
  bool export_srtp_material(dtls_srtp_material* out, size_t key = 16, size_t salt = 14) const {
    unsigned char km[2 * (32 + 14)];
    const size_t total = 2 * (key + salt);
    if (total > sizeof(km)) return false;
    static const char label[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(ssl, km, total, label, strlen(label), nullptr, 0, 0) != 1) return false;
    const char* k = reinterpret_cast<const char*>(km);
    out->client = std::string(k, key) + std::string(k + 2 * key, salt);
    out->server = std::string(k + key, key) + std::string(k + 2 * key + salt, salt);
    return true;
  }

  dtls_test_identity id;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;

 private:
  static int accept_any(int, X509_STORE_CTX*) { return 1; }

  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

}  // namespace test_support
