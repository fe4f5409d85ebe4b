// The one DTLS identity of the process: a certificate and private key that
// every WebRTC peer connection presents as DTLS server. Loaded from the "ssl"
// section of config.xml when "servercert" is set, otherwise generated as a
// self-signed RSA certificate. Created at service start, read-only afterwards.
#pragma once

#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

// 0 (also when the identity already exists), -1 certificate file failed,
// -2 key file failed. Uses the paths of the last TLS start-up.
int dtls_init_certificate();
// The same with explicit paths; an empty cert_path generates the identity.
int dtls_init_certificate_from(const std::string& cert_path, const std::string& key_path);
// 0 when both certificate and key exist, else -1.
int dtls_certificate_ready();
void dtls_free_certificate();
// 0 when both paths are set and both files load, else -1. Touches nothing.
int check_key_cert_files(const std::string& key_path, const std::string& cert_path);

// New references to the identity (caller frees), or null when absent.
X509* dtls_acquire_certificate();
EVP_PKEY* dtls_acquire_private_key();

// "AB:CD:..." (95 characters) over the DER form; empty when absent or on failure.
std::string dtls_fingerprint_of(X509* cert);
std::string dtls_certificate_fingerprint();
