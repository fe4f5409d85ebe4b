#include "net/ssl_socket.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "net/tls_context.h"

namespace Brennick {

namespace {

bool is_address_literal(const std::string& name) {
  std::string bare = name;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in6_addr scratch{};
  return inet_pton(AF_INET, bare.c_str(), &scratch) == 1 || inet_pton(AF_INET6, bare.c_str(), &scratch) == 1;
}

std::string strip_brackets(const std::string& name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') return name.substr(1, name.size() - 2);
  return name;
}

}  // namespace

CSSLSocket::CSSLSocket(bool is_server) : is_server_(is_server) { lock_.Init(); }

CSSLSocket::~CSSLSocket() { shutdown(); }

bool CSSLSocket::handshake_done() const {
  CAutoLock guard(lock_);
  return ssl_ != nullptr && SSL_is_init_finished(ssl_);
}

size_t CSSLSocket::pending_bytes() const {
  CAutoLock guard(lock_);
  size_t n = pending_.size();
  if (wbio_ != nullptr) n += BIO_ctrl_pending(wbio_);
  return n;
}

std::string CSSLSocket::requested_server_name() const {
  CAutoLock guard(lock_);
  if (ssl_ == nullptr) return std::string();
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? std::string(name) : std::string();
}

std::string CSSLSocket::protocol_version() const {
  CAutoLock guard(lock_);
  if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return std::string();
  return SSL_get_version(ssl_);
}

// A TLS object from the role's context and two memory buffers. 0, or the
// start_server codes.
int CSSLSocket::build(const char* new_error) {
  SSL_CTX* ctx = is_server_ ? ssl_acquire_server_context() : ssl_acquire_client_context();
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  SSL_CTX_free(ctx);  // the TLS object holds its own reference
  if (ssl == nullptr) {
    LogInfo("%s", new_error);
    return 255;
  }
  BIO* rbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr) {
    LogInfo("error: cannot allocate read bio.");
    SSL_free(ssl);
    return 254;
  }
  BIO* wbio = BIO_new(BIO_s_mem());
  if (wbio == nullptr) {
    LogInfo("error: cannot allocate write bio.");
    BIO_free(rbio);
    SSL_free(ssl);
    return 253;
  }
  // An empty buffer means "wait for more", not end of stream.
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_mem_eof_return(wbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  ssl_ = ssl;
  rbio_ = rbio;
  wbio_ = wbio;
  return 0;
}

int CSSLSocket::start_server(write_fn write_out, read_fn read_in) {
  CAutoLock guard(lock_);
  if (ssl_ != nullptr) return 0;
  write_out_ = std::move(write_out);
  read_in_ = std::move(read_in);
  ERR_clear_error();
  const int built = build("server ssl_new error.");
  if (built != 0) return built;
  SSL_set_accept_state(ssl_);
  return 0;
}

int CSSLSocket::start_client(write_fn write_out, read_fn read_in) {
  CAutoLock guard(lock_);
  if (ssl_ != nullptr) return 0;
  write_out_ = std::move(write_out);
  read_in_ = std::move(read_in);
  ERR_clear_error();
  if (build("ssl_new client error.") != 0) return 1005;
  SSL_set_connect_state(ssl_);
  if (!server_name_.empty()) {
    const std::string name = strip_brackets(server_name_);
    // RFC 6066 keeps address literals out of SNI.
    if (!is_address_literal(server_name_)) SSL_set_tlsext_host_name(ssl_, name.c_str());
    if ((SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      const int set = is_address_literal(server_name_) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                                       : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
      if (set != 1) {
        ssl_log_errors("ssl-sock bind connect", ssl_, 0);
        shutdown();
        return 2018;
      }
    }
  }
  CAutoLock handshakes(ssl_client_handshake_lock());
  const uint32_t started = tick_count();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return flush(true) == 0 ? 0 : 2018;
  const int kind = SSL_get_error(ssl_, result);
  if (kind == SSL_ERROR_WANT_READ) {
    const int flushed = flush(true);
    if (flushed != 0) return flushed;
    return pump_client(started);
  }
  if (kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_NONE) return 0;
  ssl_log_errors("ssl-sock bind connect", ssl_, static_cast<unsigned long>(kind));
  shutdown();
  return 2018;
}

// Drives a client handshake with blocking reads until it completes.
int CSSLSocket::pump_client(uint32_t started) {
  if (SSL_is_init_finished(ssl_)) return 0;
  int pulled = pull();
  if (pulled != 0) return pulled;
  while (true) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
      // TLS 1.3 completes with our Finished still in the write buffer; a
      // server that speaks first would otherwise wait for it forever.
      const int flushed = flush(true);
      return flushed == 0 ? 0 : flushed;
    }
    if (tick_count() - started > client_handshake_limit_ms) return 112;
    const int kind = SSL_get_error(ssl_, result);
    if (kind == SSL_ERROR_WANT_READ) {
      const int flushed = flush(true);
      if (flushed == 111) LogInfo("ssl-sock handshake C write block!");
      if (flushed != 0) return flushed;
      pulled = pull();
      if (pulled != 0) return pulled;
    } else if (kind == SSL_ERROR_WANT_WRITE) {
      pulled = pull();
      if (pulled != 0) return pulled;
    } else {
      ssl_log_errors("ssl-sock handshake C", ssl_, static_cast<unsigned long>(kind));
      return 118;
    }
  }
}

// Reads ciphertext from the socket into the session: waits for the first
// block, then takes what has already arrived.
int CSSLSocket::pull() {
  uint8_t block[block_size];
  bool fed = false;
  while (true) {
    int32_t length = block_size;
    const int result = read_in_ ? read_in_(block, &length, !fed) : 107;
    // Nothing more waiting after full blocks: what was fed is the whole flight.
    if (result == 112 && fed) return 0;
    if (result != 0) return result;
    if (length > 0) {
      if (BIO_write(rbio_, block, length) <= 0) return BIO_should_retry(rbio_) ? result : 118;
      fed = true;
    }
    if (length < block_size) return 0;
  }
}

// Writes pending ciphertext first, then what the session produced since, in
// order. A would-block keeps the unwritten rest in pending_.
int CSSLSocket::flush(bool blocking) {
  if (ssl_ == nullptr) return 118;
  if (!pending_.empty()) {
    int32_t length = static_cast<int32_t>(pending_.size());
    const int result = write_out_ ? write_out_(reinterpret_cast<const uint8_t*>(pending_.data()), &length, blocking) : 107;
    if (result == 111) {
      if (length > 0) pending_.erase(0, static_cast<size_t>(length));
      return 111;
    }
    if (result != 0) return result;
    pending_.clear();
  }
  uint8_t block[block_size];
  while (true) {
    const int n = BIO_read(wbio_, block, block_size);
    if (n <= 0) return BIO_should_retry(wbio_) ? 0 : 118;
    int32_t length = n;
    const int result = write_out_ ? write_out_(block, &length, blocking) : 107;
    if (result == 111) {
      if (length < 0) length = 0;
      if (length < n) pending_.append(reinterpret_cast<const char*>(block) + length, static_cast<size_t>(n - length));
      return 111;
    }
    if (result != 0) return result;
    if (n < block_size) return 0;
  }
}

int CSSLSocket::flush_pending(bool blocking) {
  CAutoLock guard(lock_);
  if (ssl_ == nullptr) return pending_.empty() ? 0 : 118;
  if (pending_.empty() && BIO_ctrl_pending(wbio_) == 0) return 0;
  return flush(blocking);
}

// One server handshake step, serialised with every other server handshake.
// Its flight is written after the process-wide lock is let go, and without
// waiting: a peer that does not read must not hold up every other
// handshake. What the socket does not take stays pending for the output
// pass (117).
int CSSLSocket::handshake_step() {
  int result;
  int kind = SSL_ERROR_NONE;
  {
    CAutoLock handshakes(ssl_server_handshake_lock());
    result = SSL_do_handshake(ssl_);
    if (result != 1) kind = SSL_get_error(ssl_, result);
  }
  if (result == 1 && !is_server_) return 0;
  if (result == 1 || kind == SSL_ERROR_WANT_READ) {
    const int flushed = flush(false);
    return flushed == 111 ? 117 : flushed;
  }
  if (kind == SSL_ERROR_WANT_WRITE) return 117;
  ssl_log_errors("ssl-sock handshake S", ssl_, static_cast<unsigned long>(kind));
  return 118;
}

// Decrypts everything the read buffer holds: 0, or 118 for a TLS failure or
// the peer's close (after what came before it).
int CSSLSocket::read_plaintext(std::string& plain) {
  uint8_t block[block_size];
  while (true) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, block, block_size);
    if (n > 0) {
      plain.append(reinterpret_cast<const char*>(block), static_cast<size_t>(n));
      continue;
    }
    const int kind = SSL_get_error(ssl_, n);
    switch (kind) {
      case SSL_ERROR_SSL:
      case SSL_ERROR_WANT_X509_LOOKUP:
        ssl_log_errors("ssl-sock handle data", ssl_, static_cast<unsigned long>(kind));
        return 118;
      case SSL_ERROR_ZERO_RETURN:
        return 118;  // the peer ended TLS
      default:
        if (kind > 6) {
          ssl_log_errors("ssl-sock handle data", ssl_, static_cast<unsigned long>(kind));
          return 118;
        }
        return 0;
    }
  }
}

int CSSLSocket::handle_data(const uint8_t* ciphertext, int32_t n, plain_sink sink, void* context) {
  std::string plain;
  int status = 0;
  bool flight_pending = false;
  {
    CAutoLock guard(lock_);
    if (ssl_ == nullptr) return 118;
    plain.swap(undelivered_);
    ERR_clear_error();
    if (ciphertext != nullptr && n > 0) {
      if (BIO_write(rbio_, ciphertext, n) <= 0 && !BIO_should_retry(rbio_)) return 118;
    }
    if (!SSL_is_init_finished(ssl_)) {
      const int step = handshake_step();
      if ((step != 0 && step != 117) || !SSL_is_init_finished(ssl_)) return step;
      flight_pending = step == 117;
      // Application data that came with the peer's last handshake message is
      // already here; a client that sent its request with Finished waits for
      // the answer and sends nothing more.
    }
    status = read_plaintext(plain);
  }
  // The protocol runs without the session lock: it may write through this
  // session, or close its connection and wait for an output pass that is
  // itself waiting for the lock.
  size_t at = 0;
  while (at < plain.size()) {
    const size_t count = std::min(plain.size() - at, static_cast<size_t>(block_size));
    const int sunk = sink != nullptr
                         ? sink(context, reinterpret_cast<const uint8_t*>(plain.data()) + at, static_cast<int32_t>(count))
                         : 0;
    at += count;
    if (sunk != 0) {
      // Plaintext after a refusal stays for the next input, as it would in
      // the library had it not been read yet.
      if (at < plain.size()) {
        CAutoLock guard(lock_);
        undelivered_ = plain.substr(at);
      }
      return sunk;
    }
  }
  return status == 0 && flight_pending ? 117 : status;
}

int CSSLSocket::write_data(const uint8_t* plaintext, int32_t& length, bool blocking) {
  CAutoLock guard(lock_);
  const int32_t asked = length;
  length = 0;
  if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return 2020;
  int32_t taken = 0;
  if (plaintext != nullptr && asked > 0) {
    ERR_clear_error();
    const int written = SSL_write(ssl_, plaintext, asked);
    if (written <= 0) {
      LogInfo("ssl-sock write data failed(%d)", written);
      return 2020;
    }
    taken = written;
  }
  const int flushed = flush(blocking);
  if (flushed == 0 || flushed == 117) {
    length = taken;
    return 0;
  }
  LogInfo("ssl-sock write data ret(%d)", flushed);
  if (flushed == 111) length = taken;
  return flushed;
}

int CSSLSocket::read(uint8_t* buffer, int32_t& length) {
  CAutoLock guard(lock_);
  const int32_t wanted = length;
  length = 0;
  if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return 2020;
  if (buffer == nullptr || wanted <= 0) return 0;
  int32_t got = 0;
  const uint32_t started = tick_count();
  while (got < wanted) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buffer + got, wanted - got);
    if (n > 0) {
      got += n;
      continue;
    }
    const int kind = SSL_get_error(ssl_, n);
    if (kind == SSL_ERROR_WANT_READ) {
      const int pulled = pull();
      if (pulled == 0) continue;
      // A silent peer must not hold a reader forever: retry time-outs only
      // within the read's own bound.
      if (pulled == 112 && tick_count() - started < read_limit_ms) continue;
      if (pulled == 106) {
        ERR_clear_error();
        const int last = SSL_read(ssl_, buffer + got, wanted - got);
        if (last > 0) got += last;
        length = got;
        return got == wanted ? 0 : 106;
      }
      length = got;
      return pulled;
    }
    if (kind == SSL_ERROR_SSL || kind == SSL_ERROR_WANT_X509_LOOKUP || kind > 6) {
      ssl_log_errors("ssl-sock read data", ssl_, static_cast<unsigned long>(kind));
      length = got;
      return 118;
    }
    length = got;
    return 0;
  }
  length = got;
  return 0;
}

void CSSLSocket::close_notify() {
  CAutoLock guard(lock_);
  if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return;
  if (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) return;
  SSL_shutdown(ssl_);
  (void)flush(false);
  ERR_clear_error();
}

void CSSLSocket::shutdown() {
  CAutoLock guard(lock_);
  if (ssl_ == nullptr) return;
  (void)BIO_reset(rbio_);
  (void)BIO_reset(wbio_);
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  SSL_free(ssl_);  // frees both buffers with it
  ERR_clear_error();
  ssl_ = nullptr;
  rbio_ = nullptr;
  wbio_ = nullptr;
  pending_.clear();
}

}  // namespace Brennick
