/*
 * Keeps the process's single DTLS certificate and key in two globals behind one mutex.
 * Initialisation either loads a certificate (DER, then PEM) and a key (PEM, then PKCS#12 with no
 * password) from files, or builds a self-signed RSA certificate; the pair is stored only when both
 * halves succeed. Readers take new OpenSSL references under the lock, so what they hold stays
 * valid after dtls_free_certificate.
 */
#include "rtc/dtls_certificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "net/tls_context.h"

namespace {

// The text after "sip:" in the subject of a generated certificate.
const char* const identity_text = "velmora-rtc";
// Ten years.
const long cert_lifetime_seconds = 315360000L;
// Neither a certificate nor a key file is anywhere near this; anything larger
// is not what the operator meant to configure.
const size_t max_identity_file = 1 << 20;

std::mutex identity_lock;
X509* identity_cert = nullptr;
EVP_PKEY* identity_key = nullptr;

// Only the oldest queued error is described and the rest are discarded; an empty queue gives an
// empty string.
std::string openssl_error_text() {
  char text[256] = {};
  unsigned long code = ERR_get_error();
  if (code) ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return text;
}

bool read_whole_file(const std::string& path, std::vector<unsigned char>& out) {
  out.clear();
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return false;
  unsigned char chunk[2048];
  size_t got;
  bool ok = true;
  while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) {
    // The check comes before appending, so a file over 1 MiB fails without the buffer ever growing
    // past the limit. An empty file succeeds with out left empty, and callers reject that.
    if (out.size() + got > max_identity_file) {
      ok = false;
      break;
    }
    out.insert(out.end(), chunk, chunk + got);
  }
  if (ferror(file)) ok = false;
  fclose(file);
  return ok;
}

X509* load_cert(const std::string& path) {
  std::vector<unsigned char> bytes;
  if (!read_whole_file(path, bytes) || bytes.empty()) return nullptr;
  const unsigned char* p = bytes.data();
  // d2i_X509 advances its pointer argument, hence the separate p; a failed DER parse leaves errors
  // queued, and they are cleared before the PEM attempt.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  if (cert) return cert;
  ERR_clear_error();
  BIO* mem = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (!mem) return nullptr;
  cert = PEM_read_bio_X509(mem, nullptr, nullptr, nullptr);
  BIO_free(mem);
  return cert;
}

// No pass phrase is ever supplied: an encrypted PEM key must fail, not prompt.
int no_pass_phrase(char*, int, int, void*) { return 0; }

// 0 with the key, 1 not PEM and not PKCS#12, 2 PKCS#12 without a usable key.
int load_key(const std::string& path, EVP_PKEY** key) {
  *key = nullptr;
  std::vector<unsigned char> bytes;
  if (!read_whole_file(path, bytes) || bytes.empty()) return 1;
  BIO* mem = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (!mem) return 1;
  *key = PEM_read_bio_PrivateKey(mem, nullptr, no_pass_phrase, nullptr);
  BIO_free(mem);
  if (*key) return 0;
  ERR_clear_error();
  const unsigned char* p = bytes.data();
  // Input that is not PEM is tried as DER PKCS#12 with no password; its certificate is discarded
  // and only the key is kept.
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
  if (!p12) return 1;
  X509* inner_cert = nullptr;
  int ok = PKCS12_parse(p12, nullptr, key, &inner_cert, nullptr);
  PKCS12_free(p12);
  X509_free(inner_cert);
  if (ok != 1 || !*key) {
    EVP_PKEY_free(*key);
    *key = nullptr;
    return 2;
  }
  return 0;
}

// Takes four random bytes, or a hash of the thread id if the generator fails, and masks them to 31
// bits so the serial stays positive: 0xFFFFFFFF becomes 2147483647.
long serial_value() {
  uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1) {
    value = static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  }
  return static_cast<long>(value & 0x7fffffffu);
}

bool add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both this certificate because it signs itself; no config database is
  // attached.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Called with identity_lock held.
void generate_identity() {
  LogInfo("generating new self-signed cert for %s", identity_text);
  // 2048 bits and SHA-256: the system OpenSSL's default security level refuses
  // smaller keys and SHA-1 signatures in a context's own certificate.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) {
    LogError("create_cert build rsa failed(%s)", openssl_error_text().c_str());
    return;
  }
  X509* cert = X509_new();
  std::string aor = std::string("sip:") + identity_text;
  X509_NAME* name = X509_NAME_new();
  bool ok = cert && name;
  // A version field of 2 means X.509 v3, which the extensions below require.
  ok = ok && X509_set_version(cert, 2) == 1;
  ok = ok && ASN1_INTEGER_set(X509_get_serialNumber(cert), serial_value()) == 1;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_IA5STRING,
                                        reinterpret_cast<const unsigned char*>(aor.c_str()), -1, -1,
                                        0) == 1;
  ok = ok && X509_set_subject_name(cert, name) == 1 && X509_set_issuer_name(cert, name) == 1;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), 0) &&
       X509_gmtime_adj(X509_getm_notAfter(cert), cert_lifetime_seconds);
  ok = ok && X509_set_pubkey(cert, key) == 1;
  // aor already begins with sip:, so the entries read URI:sip:sip:velmora-rtc,
  // URI:im:sip:velmora-rtc and URI:pres:sip:velmora-rtc.
  ok = ok && add_extension(cert, NID_subject_alt_name,
                           "URI:sip:" + aor + ",URI:im:" + aor + ",URI:pres:" + aor);
  ok = ok && add_extension(cert, NID_basic_constraints, "CA:FALSE");
  ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  // The certificate keeps its own copies of the name, so the name is freed on both paths.
  X509_NAME_free(name);
  if (!ok) {
    LogError("create_cert sign failed(%s)", openssl_error_text().c_str());
    X509_free(cert);
    EVP_PKEY_free(key);
    return;
  }
  // Ownership passes to the globals only after every step has succeeded; on any failure both stay
  // null.
  identity_cert = cert;
  identity_key = key;
}

}  // namespace

int dtls_init_certificate() {
  Brennick::ssl_config paths = Brennick::ssl_current_config();
  return dtls_init_certificate_from(paths.servercert, paths.serverkey);
}

int dtls_init_certificate_from(const std::string& cert_path, const std::string& key_path) {
  std::lock_guard<std::mutex> guard(identity_lock);
  // An existing complete pair is kept, while a lone certificate or key is freed and rebuilt.
  if (identity_cert && identity_key) return 0;
  X509_free(identity_cert);
  EVP_PKEY_free(identity_key);
  identity_cert = nullptr;
  identity_key = nullptr;

  // key_path is ignored here, and 0 is returned whether or not generation succeeded;
  // dtls_certificate_ready tells the two cases apart.
  if (cert_path.empty()) {
    generate_identity();
    return 0;
  }
  X509* cert = load_cert(cert_path);
  if (!cert) {
    std::string why = openssl_error_text();
    // A missing, empty or oversized file queues no OpenSSL error, hence the fallback text.
    if (why.empty()) why = "cannot read " + cert_path;
    LogError("load cert failed %s", why.c_str());
    return -1;
  }
  EVP_PKEY* key = nullptr;
  int why = load_key(key_path, &key);
  if (why != 0) {
    ERR_clear_error();
    // failed0 means the file was unreadable or in neither format; failed1 means a PKCS#12 file
    // without a usable key.
    LogError(why == 1 ? "load key failed0" : "load key failed1");
    X509_free(cert);
    return -2;
  }
  identity_cert = cert;
  identity_key = key;
  return 0;
}

int dtls_certificate_ready() {
  std::lock_guard<std::mutex> guard(identity_lock);
  return identity_cert && identity_key ? 0 : -1;
}

void dtls_free_certificate() {
  std::lock_guard<std::mutex> guard(identity_lock);
  X509_free(identity_cert);
  EVP_PKEY_free(identity_key);
  identity_cert = nullptr;
  identity_key = nullptr;
}

int check_key_cert_files(const std::string& key_path, const std::string& cert_path) {
  if (key_path.empty() || cert_path.empty()) return -1;
  X509* cert = load_cert(cert_path);
  EVP_PKEY* key = nullptr;
  // The key file is read only when the certificate loaded; a missing certificate counts as failure
  // 1.
  int why = cert ? load_key(key_path, &key) : 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return cert && why == 0 ? 0 : -1;
}

X509* dtls_acquire_certificate() {
  std::lock_guard<std::mutex> guard(identity_lock);
  // Taking the reference under the lock keeps dtls_free_certificate from freeing the certificate
  // between the read and the up-ref.
  if (identity_cert) X509_up_ref(identity_cert);
  return identity_cert;
}

EVP_PKEY* dtls_acquire_private_key() {
  std::lock_guard<std::mutex> guard(identity_lock);
  if (identity_key) EVP_PKEY_up_ref(identity_key);
  return identity_key;
}

std::string dtls_fingerprint_of(X509* cert) {
  if (!cert) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1 || length != 32) return {};
  static const char hex[] = "0123456789ABCDEF";
  std::string text;
  // Each byte gives two hex digits, and every byte after the first gets a leading colon: 32 bytes
  // make 95 characters, and bytes 0xAB, 0x01 give AB:01.
  text.reserve(length * 3);
  for (unsigned int i = 0; i < length; ++i) {
    if (i) text.push_back(':');
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 15]);
  }
  return text;
}

std::string dtls_certificate_fingerprint() {
  // Works on its own reference, so a concurrent dtls_free_certificate cannot free the certificate
  // mid-digest.
  X509* cert = dtls_acquire_certificate();
  std::string text = dtls_fingerprint_of(cert);
  X509_free(cert);
  return text;
}
