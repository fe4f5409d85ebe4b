// HTTP Digest (RFC 2617, MD5) values: H(A1) of a user and the request-digest
// a client sends in the "response" parameter. The SIP service checks
// REGISTER requests with them. Hashes travel as 32 lower-case hex characters
// plus a terminating zero.
#pragma once

#include <cstdint>

constexpr int kDigestHexSize = 33;

// algorithm may be null; "md5-sess" (any case) selects the session variant.
void DigestCalcHA1(const char* algorithm, const char* user, const char* realm,
                   const char* password, const char* nonce, const char* cnonce,
                   char ha1_hex[kDigestHexSize]);

// qop may be null; "auth" and "auth-int" (any case) add nonce count, cnonce
// and qop; entity_hash_hex is read only for "auth-int".
void DigestCalcResponse(const char ha1_hex[kDigestHexSize], const char* nonce,
                        const char* nonce_count, const char* cnonce, const char* qop,
                        const char* method, const char* digest_uri,
                        const char entity_hash_hex[kDigestHexSize],
                        char response_hex[kDigestHexSize]);

void digest_to_hex(const uint8_t digest[16], char text[kDigestHexSize]);
