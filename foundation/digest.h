// Base64 (RFC 4648), MD5 (RFC 1321) and SHA-1 (FIPS 180-1) in the forms the
// servers use: WebSocket accept keys, SDP parameter sets, HTTP entity tags
// and digest authentication. No shared state; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

// Standard alphabet with "=" padding, no line breaks; empty in, empty out.
std::string base64Encode(const std::string& bytes);
// Decoding stops at the first "=" or NUL; any character outside the alphabet
// before that makes the result empty. A trailing partial group yields the
// whole bytes it holds. Never longer than input * 3 / 4 + 10 bytes.
std::string base64Decode(const std::string& text);

struct md5_context {
  uint32_t state[4];
  uint32_t count[2];  // bits hashed, low word first
  uint8_t buffer[64];
};
void MD5Init(md5_context* context);
void MD5Update(md5_context* context, const void* data, size_t length);
// Writes the 16-byte digest, then wipes the whole context.
void MD5Final(uint8_t digest[16], md5_context* context);
// Lower-case hexadecimal MD5 of a byte string (entity tags, HTTP digests).
std::string md5_hex(const std::string& bytes);

class SHA1 {
 public:
  SHA1();
  virtual ~SHA1();
  void update(const std::string& bytes);
  void update(std::istream& stream);
  // The 20 raw digest bytes; the object is reset for the next message.
  std::string final();

 private:
  void reset();
  void transform_block();

  uint32_t digest_[5];
  std::string buffer_;
  uint64_t transforms_ = 0;
};

// 20 raw bytes of the SHA-1 digest of a byte string.
std::string sha1(const std::string& bytes);
