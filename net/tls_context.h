// Process-wide TLS state: the reference-counted start and release of the TLS
// library, the server and client contexts built from the "ssl" section of
// config.xml, and the two locks that serialise handshakes.
//
// ssl_startup() also installs the engine operations (net/tls_engine.h) that
// connections and clients use to make their TLS sessions. The library itself
// is never torn down: once OpenSSL 3 has been cleaned up it cannot be
// initialised again, so a service stop followed by a start would lose TLS.
// The last release frees the contexts only.
#pragma once

#include <string>

#include "foundation/jmutex.h"
#include "net/tls_config.h"

typedef struct ssl_ctx_st SSL_CTX;

// 0 for the first start; otherwise the new start count (the contexts are not
// rebuilt).
int ssl_startup();
// Drops one start; the last frees both contexts. 0.
int ssl_cleanup();

namespace Brennick {

int ssl_start_count();
// Whether a listener that needs TLS can start: the server context exists.
bool ssl_has_server_context();
bool ssl_has_client_context();
// The paths read by the last first start.
ssl_config ssl_current_config();

// The configuration file the next first start reads; "config.xml" in the
// working directory unless changed (tests point it elsewhere).
void ssl_set_config_file(const std::wstring& file);

// A new reference to a context, or null when it is absent; the caller frees
// it (SSL_CTX_free) when done. A session holds its own reference through its
// TLS object, so releasing the layer never pulls a context from under it.
SSL_CTX* ssl_acquire_server_context();
SSL_CTX* ssl_acquire_client_context();

// Lock A: client handshakes; lock B: server handshake steps. Process-wide.
JMutex& ssl_client_handshake_lock();
JMutex& ssl_server_handshake_lock();

// Logs "%s obj: %p, err: %d, %s" for code and then for every code taken
// from this thread's error queue, which is left empty.
void ssl_log_errors(const char* context, const void* session, unsigned long code);

}  // namespace Brennick
