/*
 * Keeps the process's TLS state in one never-freed tls_state guarded by its mutex. ssl_startup
 * counts starts; only the first one initialises OpenSSL, reads the ssl paths from the configured
 * file and builds the client and server contexts. ssl_cleanup frees both contexts only when the
 * count drops back to zero. Callers take their own context references through acquire, so a later
 * cleanup cannot free a context still in use. The two handshake locks are created once through
 * call_once, whatever the start count.
 */
#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <mutex>

#include "foundation/log.h"
#include "net/ssl_handler.h"
#include "net/tls_engine.h"

namespace Brennick {

namespace {

// If OpenSSL can select no cipher from this list, SSL_CTX_set_cipher_list fails and no client
// context is built.
constexpr const char* client_cipher_list =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:"
    "ECDHE-RSA-RC4-SHA:ECDHE-RSA-AES256-SHA:DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:RC4-SHA:!aNULL:!eNULL:!EXPORT:"
    "!DES:!3DES:!MD5:!DSS:!PKS";

// The start count and the contexts are touched by service start and stop
// paths, which may run on different threads; engines read the contexts from
// workers at any time.
struct tls_state {
  std::mutex lock;
  int start_count = 0;
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
  ssl_config paths;
  std::wstring config_file = L"config.xml";
};

tls_state& state() {
  static tls_state* instance = new tls_state;  // never destroyed: engines may outlive main's statics
  return *instance;
}

// Creates and initialises a JMutex only when the slot is empty. It is never freed, so returned
// references stay valid for the whole process; it is only called inside call_once, so it never
// races.
JMutex& make_lock(JMutex*& slot) {
  if (slot == nullptr) {
    slot = new JMutex;
    slot->Init();
  }
  return *slot;
}

JMutex* client_lock = nullptr;
JMutex* server_lock = nullptr;
std::once_flag locks_once;

// Concurrent first callers of either lock wait here until both locks exist. The locks do not
// depend on ssl_startup, so they can be taken before a start or after the last cleanup.
void create_locks() {
  std::call_once(locks_once, [] {
    make_lock(client_lock);
    make_lock(server_lock);
  });
}

// Hands back OpenSSL's own pre-verification result unchanged.
int keep_library_verdict(int preverify_ok, X509_STORE_CTX*) { return preverify_ok; }

// Returns null on any failure and frees the partly built context. Without both a client
// certificate and a key it still returns a context, after the optional CA setup; for example,
// clientca alone gives a client that verifies servers but presents no identity.
SSL_CTX* build_client_context(const ssl_config& paths) {
  const bool has_identity = !paths.clientcert.empty() && !paths.clientkey.empty();
  if (!has_identity) LogInfo("ssl client no config.");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    LogInfo("create client ctx is failed.");
    return nullptr;
  }
  if (SSL_CTX_set_cipher_list(ctx, client_cipher_list) != 1) {
    LogInfo("failed to set cipher list: %s", client_cipher_list);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (!paths.clientca.empty()) {
    // With clientca set, the server must present a certificate that verifies against that file or
    // the default system paths added below; otherwise the handshake fails.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, paths.clientca.c_str(), nullptr) != 1) {
      LogInfo("failed to load client CA file %s", paths.clientca.c_str());
      SSL_CTX_free(ctx);
      return nullptr;
    }
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      LogInfo("call to SSL_CTX_set_default_verify_paths failed");
      SSL_CTX_free(ctx);
      return nullptr;
    }
  }
  if (!has_identity) return ctx;
  if (SSL_CTX_use_certificate_file(ctx, paths.clientcert.c_str(), SSL_FILETYPE_PEM) != 1) {
    LogInfo("failed to load client certificate from %s", paths.clientcert.c_str());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, paths.clientkey.c_str(), SSL_FILETYPE_PEM) != 1) {
    LogInfo("failed to load client private key from %s", paths.clientkey.c_str());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    LogInfo("ssl_ctx_check_private_key failed");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  // Only contexts with an identity get these modes, because the return at 287 comes first.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_NO_AUTO_CHAIN);
  return ctx;
}

// Both the server certificate and the key are required. Without them there is no server context
// and ssl_has_server_context answers false.
SSL_CTX* build_server_context(const ssl_config& paths) {
  if (paths.servercert.empty() || paths.serverkey.empty()) {
    LogInfo("ssl server no config.");
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    ERR_print_errors_fp(stdout);
    LogInfo("create server ctx is failed.");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_read_ahead(ctx, 1);
  // The server never asks clients for a certificate; serverca, when given, is only loaded into the
  // context's verification store.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, keep_library_verdict);
  if (!paths.serverca.empty() && SSL_CTX_load_verify_locations(ctx, paths.serverca.c_str(), nullptr) != 1) {
    LogInfo("failed to load server ca file %s", paths.serverca.c_str());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (SSL_CTX_use_certificate_file(ctx, paths.servercert.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stdout);
    LogInfo("use server cert fail.");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, paths.serverkey.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stdout);
    LogInfo("use server private key fail.");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_print_errors_fp(stdout);
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_NO_AUTO_CHAIN);
  // These options are OR-ed into those set earlier; they do not replace them.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_SSLv3);
  return ctx;
}

// The pointer-to-member selects the server or the client slot. The reference is taken under the
// same lock that ssl_cleanup frees under, so the result is either null or stays valid until the
// caller frees it, even if cleanup runs right after.
SSL_CTX* acquire(SSL_CTX* tls_state::*which) {
  tls_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  SSL_CTX* ctx = s.*which;
  if (ctx != nullptr) SSL_CTX_up_ref(ctx);
  return ctx;
}

}  // namespace

int ssl_start_count() {
  tls_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.start_count;
}

bool ssl_has_server_context() {
  tls_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.server != nullptr;
}

bool ssl_has_client_context() {
  tls_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.client != nullptr;
}

ssl_config ssl_current_config() {
  tls_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.paths;
}

void ssl_set_config_file(const std::wstring& file) {
  tls_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.config_file = file;
}

SSL_CTX* ssl_acquire_server_context() { return acquire(&tls_state::server); }
SSL_CTX* ssl_acquire_client_context() { return acquire(&tls_state::client); }

JMutex& ssl_client_handshake_lock() {
  create_locks();
  return *client_lock;
}

JMutex& ssl_server_handshake_lock() {
  create_locks();
  return *server_lock;
}

// The do-while logs the passed code even when it is 0, then pops codes from this thread's queue
// until it is empty. For example, code 0 with an empty queue gives one line.
void ssl_log_errors(const char* context, const void* session, unsigned long code) {
  char text[512];
  do {
    ERR_error_string_n(code, text, sizeof(text));
    LogError("%s obj: %p, err: %d, %s", context, session, static_cast<int>(code), text);
    code = ERR_get_error();
  } while (code != 0);
}

}  // namespace Brennick

// Everything runs under the state lock, so concurrent starts cannot build twice. The first start
// (count 0 to 1) does the work and returns 0; the next returns 2 without rebuilding.
int ssl_startup() {
  using namespace Brennick;
  tls_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.start_count > 0) return ++s.start_count;
  ++s.start_count;
  create_locks();
  // Loads the error strings that give ssl_log_errors readable text.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  ERR_clear_error();
  // A missing file or section leaves the paths empty. Then there is a client context without
  // identity and no server context, and the start still returns 0.
  load_ssl_config(s.config_file, s.paths);
  s.client = build_client_context(s.paths);
  s.server = build_server_context(s.paths);
  // Errors left by a failed build, already logged, are cleared so they do not show up in this
  // thread's first session.
  ERR_clear_error();
  // The operations stay installed after the last release: sessions made
  // earlier are still destroyed through them, and new ones fail cleanly
  // without a context.
  set_tls_engine(ssl_engine_operations());
  return 0;
}

int ssl_cleanup() {
  using namespace Brennick;
  tls_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  // An unbalanced cleanup at count 0 is ignored, so the count never goes negative.
  if (s.start_count <= 0) return 0;
  if (--s.start_count > 0) return 0;
  // Only the layer's own references are dropped; contexts acquired by sessions or callers stay
  // alive until those holders free them.
  SSL_CTX_free(s.server);
  SSL_CTX_free(s.client);
  s.server = nullptr;
  s.client = nullptr;
  ERR_clear_error();
  // This thread's share of the library state only; the global state stays
  // so that a later start works.
  OPENSSL_thread_stop();
  return 0;
}
