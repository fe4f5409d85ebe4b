// Server half of the RTMP handshake over byte blocks.
#include "rtmp/rtmp_handshake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>

namespace {

// Each block has an 8-byte head and then two parts of this size, so the schema 0 digest part
// starts at 8 + 764 = 772.
constexpr size_t kPartSize = 764;
// 764 - 4 - 32 = 728 keeps every digest inside its part: the largest position is 4 + 727, and the
// 32 digest bytes then end at byte 763 of the part.
constexpr size_t kDigestSpan = 728;  // part size less the offset bytes and the digest

// The published handshake keys: the client's text part, and the server's
// identity text followed by 32 fixed bytes.
const uint8_t kClientKey[kHandshakeClientKeySize] = {
    0x47, 0x65, 0x6E, 0x75, 0x69, 0x6E, 0x65, 0x20, 0x41, 0x64, 0x6F, 0x62, 0x65, 0x20, 0x46,
    0x6C, 0x61, 0x73, 0x68, 0x20, 0x50, 0x6C, 0x61, 0x79, 0x65, 0x72, 0x20, 0x30, 0x30, 0x31,
};
// All 68 bytes key the HMAC that derives the S2 key; only the first kHandshakeServerKeyTextSize
// bytes sign S1.
const uint8_t kServerKey[kHandshakeServerKeySize] = {
    0x47, 0x65, 0x6E, 0x75, 0x69, 0x6E, 0x65, 0x20, 0x41, 0x64, 0x6F, 0x62, 0x65, 0x20, 0x46, 0x6C, 0x61,
    0x73, 0x68, 0x20, 0x4D, 0x65, 0x64, 0x69, 0x61, 0x20, 0x53, 0x65, 0x72, 0x76, 0x65, 0x72, 0x20, 0x30,
    0x30, 0x31, 0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E,
    0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};

// Only the first 45 characters are ever chosen.
const char kFillerAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The first 45 characters are a to z and then A to S, so digits and T to Z never appear as filler.
constexpr int kFillerChoices = 45;

}  // namespace

const uint8_t* handshake_client_key() { return kClientKey; }
const uint8_t* handshake_server_key() { return kServerKey; }

// Schema 0 gives 8 + 764 = 772 (digest part second); any other value gives 8 (digest part first).
size_t handshake_digest_part(int schema) { return schema == 0 ? 8 + kPartSize : 8; }

// The four offset bytes sum to at most 1020 before the modulo. Example: offset bytes 16, 32, 48,
// 64 sum to 160, and 160 % 728 = 160; at part_offset 8 the digest sits at 8 + 4 + 160 = 172. With
// a null digest, only the position is returned.
size_t handshake_digest_at(const uint8_t* block, size_t part_offset, uint8_t* digest) {
  const uint8_t* part = block + part_offset;
  const size_t sum = static_cast<size_t>(part[0]) + part[1] + part[2] + part[3];
  const size_t position = part_offset + 4 + sum % kDigestSpan;
  if (digest) std::memcpy(digest, block + position, kHandshakeDigestSize);
  return position;
}

// out must have room for 32 bytes; the length HMAC reports is not checked.
void handshake_hmac(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length, uint8_t* out) {
  unsigned int out_length = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(key_length), data, length, out, &out_length);
}

// The block is hashed without its digest: 1536 - 32 = 1504 joined bytes. This needs position + 32
// <= 1536, and positions from handshake_digest_at reach at most 772 + 4 + 727 = 1503.
void handshake_block_digest(const uint8_t* block, size_t position, const uint8_t* key, size_t key_length,
                            uint8_t* out) {
  uint8_t joined[kHandshakeBlockSize - kHandshakeDigestSize];
  std::memcpy(joined, block, position);
  std::memcpy(joined + position, block + position + kHandshakeDigestSize,
              kHandshakeBlockSize - position - kHandshakeDigestSize);
  handshake_hmac(key, key_length, joined, sizeof(joined), out);
}

// Recomputes the client-key HMAC over C1 without its carried digest and compares the two. digest
// is written only on a match.
bool handshake_verify_c1(const uint8_t* c1, int schema, uint8_t* digest) {
  uint8_t carried[kHandshakeDigestSize];
  const size_t position = handshake_digest_at(c1, handshake_digest_part(schema), carried);
  uint8_t expected[kHandshakeDigestSize];
  handshake_block_digest(c1, position, kClientKey, sizeof(kClientKey), expected);
  if (std::memcmp(expected, carried, kHandshakeDigestSize) != 0) return false;
  if (digest) std::memcpy(digest, carried, kHandshakeDigestSize);
  return true;
}

// std::rand() % 45 picks an index among the allowed characters only.
uint8_t handshake_filler() { return static_cast<uint8_t>(kFillerAlphabet[std::rand() % kFillerChoices]); }

// The search covers the same 45 characters, so a byte such as '0' or 'Z' is reported as not
// filler.
bool handshake_is_filler(uint8_t byte) {
  return byte != 0 && std::memchr(kFillerAlphabet, byte, kFillerChoices) != nullptr;
}

// Bytes 0-7 (time and version) become zero. The digest and S2 steps later overwrite only parts of
// the filler.
void handshake_fill_block(uint8_t* block) {
  std::memset(block, 0, 8);
  for (size_t i = 8; i < kHandshakeBlockSize; ++i) block[i] = handshake_filler();
}

// The version bytes are written before the digest is taken, because the S1 digest covers them. S1
// uses the same schema the client's C1 verified under.
void handshake_build_s1_s2(int schema, const uint8_t* c1_digest, uint8_t* s1, uint8_t* s2) {
  s1[4] = 4;
  s1[5] = 5;
  s1[6] = 0;
  s1[7] = 1;
  const size_t position = handshake_digest_at(s1, handshake_digest_part(schema), nullptr);
  handshake_block_digest(s1, position, kServerKey, kHandshakeServerKeyTextSize, s1 + position);

  // The S2 key is the HMAC, under the full 68-byte server key, of the client's 32-byte digest.
  uint8_t temporary_key[kHandshakeDigestSize];
  handshake_hmac(kServerKey, sizeof(kServerKey), c1_digest, kHandshakeDigestSize, temporary_key);
  // Replaces the zero head that handshake_fill_block left, and then signs the first 1504 bytes of
  // S2 into its last 32 bytes.
  for (size_t i = 0; i < 8; ++i) s2[i] = handshake_filler();
  const size_t signed_length = kHandshakeBlockSize - kHandshakeDigestSize;
  handshake_hmac(temporary_key, sizeof(temporary_key), s2, signed_length, s2 + signed_length);
}

void handshake_build_simple(const uint8_t* c1, uint8_t* s1, uint8_t* s2) {
  std::memset(s1, 0, 8);
  // Only byte 0 of the time field is set; the version bytes 4-7 stay zero, which marks a simple
  // handshake.
  s1[0] = kHandshakeVersion;
  for (size_t i = 8; i < kHandshakeBlockSize; ++i) s1[i] = handshake_filler();
  std::memcpy(s2, c1, kHandshakeBlockSize);
}

// The answer buffer holds S1 in its first 1536 bytes and S2 in the next 1536.
void handshake_answer_c1(const uint8_t* c1, uint8_t* s1_s2, int* schema, bool* complex_failed) {
  uint8_t* s1 = s1_s2;
  uint8_t* s2 = s1_s2 + kHandshakeBlockSize;
  *complex_failed = false;
  *schema = -1;
  // Any non-zero byte in C1's version field asks for the digest handshake.
  const bool complex = c1[4] | c1[5] | c1[6] | c1[7];
  if (complex) {
    uint8_t digest[kHandshakeDigestSize];
    // Schema 0 is tried first; the first schema that verifies wins.
    for (int s = 0; s <= 1; ++s) {
      if (handshake_verify_c1(c1, s, digest)) {
        *schema = s;
        break;
      }
    }
    // The blocks are filled first because handshake_build_s1_s2 writes only S1's version and
    // digest and S2's head and tail.
    if (*schema >= 0) {
      handshake_fill_block(s1);
      handshake_fill_block(s2);
      handshake_build_s1_s2(*schema, digest, s1, s2);
      return;
    }
    *complex_failed = true;
  }
  // This is reached both for a zero-version C1 and for a digest C1 that matched neither schema;
  // complex_failed tells the two apart.
  handshake_build_simple(c1, s1, s2);
}
