// HTTP Digest values against RFC 2617 and independently computed vectors.
#include <gtest/gtest.h>

#include <string>

#include "http/digest_auth.h"

namespace {

const char kNonce[] = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
const char kCnonce[] = "0a4f113b";

std::string ha1(const char* algorithm) {
  char out[kDigestHexSize];
  DigestCalcHA1(algorithm, "Mufasa", "testrealm@host.com", "Circle Of Life", kNonce, kCnonce, out);
  return out;
}

std::string response(const std::string& ha1_hex, const char* qop, const char* entity = nullptr) {
  char out[kDigestHexSize];
  DigestCalcResponse(ha1_hex.c_str(), kNonce, "00000001", kCnonce, qop, "GET", "/dir/index.html",
                     entity, out);
  return out;
}

TEST(DigestAuth, Rfc2617Section35) {
  EXPECT_EQ(ha1(nullptr), "939e7578ed9e3c518a452acee763bce9");
  EXPECT_EQ(response(ha1(nullptr), "auth"), "6629fae49393a05397450978507c4ef1");
}

TEST(DigestAuth, QopVariants) {
  const std::string key = ha1("MD5");
  EXPECT_EQ(key, "939e7578ed9e3c518a452acee763bce9");
  // "AUTH" selects the qop form; the text itself is hashed as given.
  EXPECT_EQ(response(key, "AUTH"), "389109b310bc4cfc538ebec7701e34bd");
  // Without qop, and for a qop we do not know, the RFC 2069 form.
  EXPECT_EQ(response(key, nullptr), "670fd8c2df070c60b045671b8b24ff02");
  EXPECT_EQ(response(key, "auth-conf"), "670fd8c2df070c60b045671b8b24ff02");
  // auth-int adds the entity hash (MD5 of "entity body").
  EXPECT_EQ(response(key, "auth-int", "5b64a4ef2faf135617e24b9ec51a3973"),
            "f2cba6775e9f67ac8ede2cd02ccb6dd7");
}

TEST(DigestAuth, SessionVariantHashesRawDigest) {
  EXPECT_EQ(ha1("MD5-sess"), "71f45625a6e5fcdd072ce44e8e101a01");
  EXPECT_EQ(ha1("md5-SESS"), "71f45625a6e5fcdd072ce44e8e101a01");
  EXPECT_EQ(ha1("sha-256"), "939e7578ed9e3c518a452acee763bce9");
}

TEST(DigestAuth, HexText) {
  const uint8_t digest[16] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff,
                              0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x90};
  char text[kDigestHexSize];
  digest_to_hex(digest, text);
  EXPECT_STREQ(text, "00017f80abcdefff1020304050607090");
}

TEST(DigestAuth, ShortHashTextIsNotReadPast) {
  char out[kDigestHexSize];
  DigestCalcResponse("abc", kNonce, "00000001", kCnonce, "auth-int", "GET", "/", "12", out);
  EXPECT_EQ(std::string(out).size(), 32u);
}

}  // namespace
