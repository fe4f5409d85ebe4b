// RFC 2617 digest computations over MD5.
#include "http/digest_auth.h"

#include <strings.h>

#include <cstring>

#include "foundation/digest.h"

namespace {

// MD5 over the pieces of one digest input.
class md5_stream {
 public:
  // Each object hashes one input: pieces are added in order, with colon() between fields, and
  // final is called once.
  md5_stream() { MD5Init(&context_); }
  md5_stream(const md5_stream&) = delete;
  md5_stream& operator=(const md5_stream&) = delete;

  md5_stream& add(const void* data, size_t length) {
    // A null or empty piece adds nothing, so a missing field hashes like an empty one.
    if (data && length) MD5Update(&context_, data, length);
    return *this;
  }
  md5_stream& add(const char* text) { return add(text, text ? strlen(text) : 0); }
  md5_stream& colon() { return add(":", 1); }
  void final(uint8_t digest[16]) { MD5Final(digest, &context_); }

 private:
  md5_context context_;
};

bool equals_ignore_case(const char* text, const char* expected) {
  // A null text never matches.
  return text && strcasecmp(text, expected) == 0;
}

}  // namespace

// Writes 32 lower-case hex characters, high nibble first, then the terminating zero at index 32;
// byte 0xA5 becomes "a5".
void digest_to_hex(const uint8_t digest[16], char text[kDigestHexSize]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    text[i * 2] = kHex[digest[i] >> 4];
    text[i * 2 + 1] = kHex[digest[i] & 0x0F];
  }
  text[32] = '\0';
}

void DigestCalcHA1(const char* algorithm, const char* user, const char* realm,
                   const char* password, const char* nonce, const char* cnonce,
                   char ha1_hex[kDigestHexSize]) {
  uint8_t ha1[16];
  // H(A1) is MD5(user:realm:password).
  md5_stream().add(user).colon().add(realm).colon().add(password).final(ha1);
  if (equals_ignore_case(algorithm, "md5-sess")) {
    // The session key hashes the raw 16 bytes, not their hex text.
    md5_stream().add(ha1, 16).colon().add(nonce).colon().add(cnonce).final(ha1);
  }
  digest_to_hex(ha1, ha1_hex);
}

void DigestCalcResponse(const char ha1_hex[kDigestHexSize], const char* nonce,
                        const char* nonce_count, const char* cnonce, const char* qop,
                        const char* method, const char* digest_uri,
                        const char entity_hash_hex[kDigestHexSize],
                        char response_hex[kDigestHexSize]) {
  // "auth-int" also sets with_qop. Any other or null qop uses the older form, without nonce count
  // and cnonce.
  const bool auth_int = equals_ignore_case(qop, "auth-int");
  const bool with_qop = auth_int || equals_ignore_case(qop, "auth");

  uint8_t ha2[16];
  md5_stream a2;
  a2.add(method).colon().add(digest_uri);
  // Hash texts are at most 32 characters; a shorter one is never read past.
  if (auth_int) a2.colon().add(entity_hash_hex, entity_hash_hex ? strnlen(entity_hash_hex, 32) : 0);
  a2.final(ha2);
  char ha2_hex[kDigestHexSize];
  digest_to_hex(ha2, ha2_hex);

  uint8_t response[16];
  md5_stream r;
  // The request-digest is MD5(HA1:nonce:nc:cnonce:qop:HA2) with qop, otherwise MD5(HA1:nonce:HA2).
  r.add(ha1_hex, ha1_hex ? strnlen(ha1_hex, 32) : 0).colon().add(nonce).colon();
  if (with_qop) r.add(nonce_count).colon().add(cnonce).colon().add(qop).colon();
  // ha2_hex was just written by digest_to_hex, so it always has 32 characters.
  r.add(ha2_hex, 32).final(response);
  digest_to_hex(response, response_hex);
}
