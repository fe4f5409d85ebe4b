// The server half of the RTMP handshake: HMAC known answers, both digest
// placements checked the way a client checks a server, the simple echo, and
// the fall-back from a badly signed C1.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtmp/rtmp_handshake.h"

namespace {

using block = std::vector<uint8_t>;

std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// An independent client-side digest computation: OpenSSL's HMAC over the
// block with the 32 digest bytes cut out.
void reference_digest(const block& b, size_t pos, const uint8_t* key, size_t key_len, uint8_t* out) {
  std::vector<uint8_t> joined(b.begin(), b.begin() + static_cast<long>(pos));
  joined.insert(joined.end(), b.begin() + static_cast<long>(pos + 32), b.end());
  unsigned int n = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(key_len), joined.data(), joined.size(), out, &n);
}

size_t reference_position(const block& b, size_t part) {
  return part + 4 + (size_t(b[part]) + b[part + 1] + b[part + 2] + b[part + 3]) % 728;
}

// A client C1 signed for the given digest placement (0: second part).
block signed_c1(int schema, uint8_t seed) {
  block c1(kHandshakeBlockSize);
  for (size_t i = 0; i < c1.size(); ++i) c1[i] = static_cast<uint8_t>(i * 31 + seed);
  c1[4] = 9;  // a client version: asks for the digest handshake
  c1[5] = 0;
  c1[6] = 124;
  c1[7] = 2;
  const size_t part = schema == 0 ? 772 : 8;
  const size_t pos = reference_position(c1, part);
  reference_digest(c1, pos, handshake_client_key(), kHandshakeClientKeySize, c1.data() + pos);
  return c1;
}

TEST(HandshakeHmac, KnownAnswers) {
  // RFC 4231 test cases 1 and 2.
  uint8_t out[32];
  std::vector<uint8_t> key1(20, 0x0b);
  const std::string data1 = "Hi There";
  handshake_hmac(key1.data(), key1.size(), reinterpret_cast<const uint8_t*>(data1.data()), data1.size(), out);
  EXPECT_EQ(hex(out, 32), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  const std::string key2 = "Jefe";
  const std::string data2 = "what do ya want for nothing?";
  handshake_hmac(reinterpret_cast<const uint8_t*>(key2.data()), key2.size(),
                 reinterpret_cast<const uint8_t*>(data2.data()), data2.size(), out);
  EXPECT_EQ(hex(out, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HandshakeKeys, FormAndLength) {
  const uint8_t* client = handshake_client_key();
  const uint8_t* server = handshake_server_key();
  for (size_t i = 0; i < kHandshakeClientKeySize; ++i) EXPECT_TRUE(client[i] >= 0x20 && client[i] < 0x7F) << i;
  for (size_t i = 0; i < kHandshakeServerKeyTextSize; ++i) EXPECT_TRUE(server[i] >= 0x20 && server[i] < 0x7F) << i;
  // Both identity texts share their first 20 characters.
  EXPECT_EQ(std::memcmp(client, server, 20), 0);
  EXPECT_EQ(server[36], 0xF0);
  EXPECT_EQ(server[67], 0xAE);
}

TEST(HandshakeDigest, PositionFollowsOffsetBytes) {
  block b(kHandshakeBlockSize, 0);
  // Offsets summing to 728 + 5 wrap to 5.
  b[772] = 255;
  b[773] = 255;
  b[774] = 223;
  b[775] = 0;
  EXPECT_EQ(handshake_digest_at(b.data(), 772, nullptr), 772u + 4 + 5);
  b[8] = 1;
  b[9] = 2;
  EXPECT_EQ(handshake_digest_at(b.data(), 8, nullptr), 8u + 4 + 3);
  // The largest position leaves the digest inside the part.
  b[8] = 255;
  b[9] = 255;
  b[10] = 217;
  b[11] = 0;
  EXPECT_EQ(handshake_digest_at(b.data(), 8, nullptr), 8u + 4 + 727);
  EXPECT_LE(handshake_digest_at(b.data(), 8, nullptr) + 32, 8u + 764);
}

TEST(HandshakeVerify, EachSchemaOnlyWhereSigned) {
  for (int schema = 0; schema <= 1; ++schema) {
    for (uint8_t seed : {0, 7, 200}) {
      block c1 = signed_c1(schema, seed);
      uint8_t digest[32];
      EXPECT_TRUE(handshake_verify_c1(c1.data(), schema, digest)) << schema << " " << int(seed);
      EXPECT_EQ(std::memcmp(digest, c1.data() + reference_position(c1, schema == 0 ? 772 : 8), 32), 0);
      EXPECT_FALSE(handshake_verify_c1(c1.data(), 1 - schema, digest));
      c1[100] ^= 1;  // any signed byte changed
      EXPECT_FALSE(handshake_verify_c1(c1.data(), schema, digest));
    }
  }
}

// What a client checks of the server's answer: the S1 digest (keyed with the
// server key's text) in the placement the client used, and the S2 signature
// keyed with the HMAC of the client's own digest.
void expect_valid_answer(const block& c1, int schema, const uint8_t* s1s2) {
  block s1(s1s2, s1s2 + kHandshakeBlockSize);
  block s2(s1s2 + kHandshakeBlockSize, s1s2 + 2 * kHandshakeBlockSize);
  EXPECT_EQ(hex(s1.data(), 8), "0000000004050001");
  const size_t pos = reference_position(s1, schema == 0 ? 772 : 8);
  uint8_t expected[32];
  reference_digest(s1, pos, handshake_server_key(), 36, expected);
  EXPECT_EQ(hex(expected, 32), hex(s1.data() + pos, 32));

  const size_t client_pos = reference_position(c1, schema == 0 ? 772 : 8);
  uint8_t key[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), handshake_server_key(), 68, c1.data() + client_pos, 32, key, &n);
  uint8_t signature[32];
  HMAC(EVP_sha256(), key, 32, s2.data(), 1504, signature, &n);
  EXPECT_EQ(hex(signature, 32), hex(s2.data() + 1504, 32));

  // Every generated byte outside the digests is filler.
  for (size_t i = 8; i < kHandshakeBlockSize; ++i) {
    if (i >= pos && i < pos + 32) continue;
    ASSERT_TRUE(handshake_is_filler(s1[i])) << "S1 byte " << i;
  }
  for (size_t i = 0; i < 1504; ++i) ASSERT_TRUE(handshake_is_filler(s2[i])) << "S2 byte " << i;
}

TEST(HandshakeAnswer, ComplexBothSchemas) {
  for (int schema = 0; schema <= 1; ++schema) {
    block c1 = signed_c1(schema, 42);
    std::vector<uint8_t> answer(2 * kHandshakeBlockSize);
    int used = -2;
    bool failed = true;
    handshake_answer_c1(c1.data(), answer.data(), &used, &failed);
    EXPECT_EQ(used, schema);
    EXPECT_FALSE(failed);
    expect_valid_answer(c1, schema, answer.data());
  }
}

TEST(HandshakeAnswer, SimpleEchoesC1) {
  block c1(kHandshakeBlockSize);
  for (size_t i = 0; i < c1.size(); ++i) c1[i] = static_cast<uint8_t>(i ^ 0x5A);
  c1[4] = c1[5] = c1[6] = c1[7] = 0;
  std::vector<uint8_t> answer(2 * kHandshakeBlockSize);
  int schema = 7;
  bool failed = true;
  handshake_answer_c1(c1.data(), answer.data(), &schema, &failed);
  EXPECT_EQ(schema, -1);
  EXPECT_FALSE(failed);
  EXPECT_EQ(hex(answer.data(), 8), "0300000000000000");
  for (size_t i = 8; i < kHandshakeBlockSize; ++i) ASSERT_TRUE(handshake_is_filler(answer[i])) << i;
  EXPECT_TRUE(std::equal(c1.begin(), c1.end(), answer.begin() + kHandshakeBlockSize));
}

TEST(HandshakeAnswer, BadDigestFallsBackToSimple) {
  block c1 = signed_c1(0, 3);
  c1[1000] ^= 0xFF;
  std::vector<uint8_t> answer(2 * kHandshakeBlockSize);
  int schema = 0;
  bool failed = false;
  handshake_answer_c1(c1.data(), answer.data(), &schema, &failed);
  EXPECT_EQ(schema, -1);
  EXPECT_TRUE(failed);
  EXPECT_EQ(answer[0], 3);
  EXPECT_TRUE(std::equal(c1.begin(), c1.end(), answer.begin() + kHandshakeBlockSize));
}

TEST(HandshakeFiller, OnlyTheFirstFortyFiveCharacters) {
  std::vector<int> seen(256, 0);
  for (int i = 0; i < 20000; ++i) seen[handshake_filler()]++;
  int distinct = 0;
  for (int c = 0; c < 256; ++c) {
    if (!seen[c]) continue;
    ++distinct;
    EXPECT_TRUE(handshake_is_filler(static_cast<uint8_t>(c))) << c;
    EXPECT_TRUE(c >= 0x21 && c < 0x7F) << c;
  }
  EXPECT_EQ(distinct, 45);
}

}  // namespace
