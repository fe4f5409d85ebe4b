// Base64, MD5 and SHA-1: published vectors, and agreement with OpenSSL's
// independent implementations over every block boundary.
#include "foundation/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <sstream>

namespace {

// Lower-case hex, two characters per byte with the high nibble first. This lets digests be
// compared with published hex strings and printed readably on failure.
std::string hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(kHex[c >> 4]);
    text.push_back(kHex[c & 15]);
  }
  return text;
}

// One-shot EVP_Digest. n receives the digest length (16 for MD5, 20 for SHA-1), and that length
// sizes the returned string.
std::string openssl_digest(const EVP_MD* md, const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Each byte is the low 8 bits of one mt19937 draw. Fixed seeds make every run use the same data.
std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Feeds the whole input in a single MD5Update. Split updates are covered by
// AgreesWithOpenSslInAnyPieces.
std::string our_md5(const std::string& bytes) {
  md5_context context;
  MD5Init(&context);
  MD5Update(&context, bytes.data(), bytes.size());
  uint8_t digest[16];
  MD5Final(digest, &context);
  return std::string(reinterpret_cast<char*>(digest), 16);
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  for (Case c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg=="},
                 Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}, Case{"abc", "YWJj"}, Case{"ab", "YWI="}}) {
    EXPECT_EQ(base64Encode(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(base64Decode(c.encoded), c.plain) << c.encoded;
  }
}

TEST(Base64, DecodeStopsAtPaddingOrNulAndRejectsForeignCharacters) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // The rows show how decoding stops. It stops at '=' or an embedded NUL and keeps what was
  // decoded before. Whitespace, CRLF or URL-safe characters inside the text give an empty result.
  // A final lone character adds no byte, and "AAB=" yields two zero bytes.
  const Case cases[] = {
      {"YWI", "ab"},
      {"YWI=garbage", "ab"},
      {"YWJj=\n\n", "abc"},
      {std::string("YWJj\0!!", 7), "abc"},
      {"YWJj\r\nYWJj", ""},
      {"YW Jj", ""},
      {"-_-_", ""},
      {"YWJj-", ""},
      {"Y", ""},        // a lone character makes no byte
      {"=YWJj", ""},    // decoding ends before anything
      {"YWJjZ", "abc"}, // trailing single character adds nothing
      {"AAB=", std::string("\0\0", 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
}

TEST(Base64, RoundTripsAndStaysWithinItsBound) {
  std::mt19937 rng(4648);
  // Sizes 0..299 cover every length remainder mod 3, so each padding case is round-tripped many
  // times.
  for (size_t n = 0; n < 300; ++n) {
    std::string bytes = random_bytes(rng, n);
    std::string text = base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64Decode(text), bytes);
  }
  // Any input at all: the output never exceeds input * 3 / 4 + 10.
  static const char kMix[] = "ABCxyz019+/=\0-_ \n\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string text(rng() % 64, 'A');
    // About one character in four comes from kMix: padding, URL-safe, whitespace, a high byte and
    // the embedded NUL. sizeof - 1 drops only the literal's terminating NUL.
    for (auto& c : text) c = rng() % 4 == 0 ? kMix[rng() % (sizeof kMix - 1)] : static_cast<char>('a' + rng() % 26);
    EXPECT_LE(base64Decode(text).size(), text.size() * 3 / 4 + 10);
  }
}

TEST(Sha1, FipsVectors) {
  EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(sha1("abc").size(), 20u);
}

TEST(Sha1, WebSocketAcceptKey) {
  std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // WebSocket accept key: Base64 of the SHA-1 of the client key followed by the fixed protocol
  // GUID.
  EXPECT_EQ(base64Encode(sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Sha1, AgreesWithOpenSslAcrossBlockEndings) {
  std::mt19937 rng(1801);
  // Lengths 0..200 cross each point where padding spills into an extra 64-byte block.
  for (size_t n = 0; n <= 200; ++n) {
    std::string bytes = random_bytes(rng, n);
    ASSERT_EQ(hex(sha1(bytes)), hex(openssl_digest(EVP_sha1(), bytes))) << n;
  }
}

TEST(Sha1, PiecewiseStreamAndReuseGiveTheSameDigest) {
  std::mt19937 rng(7);
  std::string bytes = random_bytes(rng, 1000);
  std::string expected = sha1(bytes);
  SHA1 hash;
  for (size_t at = 0; at < bytes.size();) {
    // Pieces are 0..129 bytes, so empty updates and pieces spanning block boundaries both occur.
    size_t n = std::min<size_t>(bytes.size() - at, rng() % 130);
    hash.update(bytes.substr(at, n));
    at += n;
  }
  EXPECT_EQ(hash.final(), expected);
  // final() resets: the same object hashes the next message from scratch.
  std::istringstream stream(bytes);
  // The stream overload must give the same digest as string pieces. A second final() with no input
  // in between gives the empty-input digest.
  hash.update(stream);
  EXPECT_EQ(hash.final(), expected);
  EXPECT_EQ(hash.final(), sha1(""));
}

TEST(Md5, Rfc1321Vectors) {
  struct Case {
    const char* text;
    const char* digest;
  };
  for (Case c : {Case{"", "d41d8cd98f00b204e9800998ecf8427e"}, Case{"a", "0cc175b9c0f1b6a831c399e269772661"},
                 Case{"abc", "900150983cd24fb0d6963f7d28e17f72"},
                 Case{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
                 Case{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                      "57edf4a22be3c955ac49da2e2107b67a"}}) {
    EXPECT_EQ(hex(our_md5(c.text)), c.digest) << c.text;
    EXPECT_EQ(md5_hex(c.text), c.digest);
  }
}

TEST(Md5, FinalWipesTheContext) {
  md5_context context;
  MD5Init(&context);
  MD5Update(&context, "abc", 3);
  uint8_t digest[16];
  MD5Final(digest, &context);
  md5_context zero;
  std::memset(&zero, 0, sizeof zero);
  // After MD5Final, every byte of the context, state and buffered input alike, must equal a zeroed
  // struct.
  EXPECT_EQ(std::memcmp(&context, &zero, sizeof zero), 0);
}

TEST(Md5, AgreesWithOpenSslInAnyPieces) {
  std::mt19937 rng(1321);
  // Each size from 0 to 130 is tested, then every 17th. Pieces of 0..69 bytes, empty ones
  // included, are checked against OpenSSL.
  for (size_t n = 0; n <= 300; n += (n < 130 ? 1 : 17)) {
    std::string bytes = random_bytes(rng, n);
    md5_context context;
    MD5Init(&context);
    for (size_t at = 0; at < n;) {
      size_t piece = std::min<size_t>(n - at, rng() % 70);
      MD5Update(&context, bytes.data() + at, piece);
      at += piece;
    }
    uint8_t digest[16];
    MD5Final(digest, &context);
    ASSERT_EQ(hex(std::string(reinterpret_cast<char*>(digest), 16)), hex(openssl_digest(EVP_md5(), bytes))) << n;
  }
}

}  // namespace
