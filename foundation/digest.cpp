/*
 * Implements Base64 encoding and decoding with the standard alphabet, plus the MD5 and SHA-1
 * digests. MD5 is a C-style triple of calls. MD5Init sets the state, MD5Update takes bytes over
 * any number of calls and keeps a partial 64-byte block in the context, and MD5Final pads, writes
 * the digest and wipes the context; md5_hex runs all three. SHA1 keeps its chaining words, a
 * partial block and a count of compressed blocks between update calls, and final pads, returns 20
 * bytes and resets. rotate_left serves both hashes.
 */
#include "foundation/digest.h"

#include <algorithm>
#include <cstring>
#include <istream>

// ---------------------------------------------------------------- Base64

namespace {

// Each character's index is its 6-bit value; kDecode below inverts this table, so the two must
// change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, -1 for anything else.
struct decode_table {
  int8_t value[256];
  // Built at compile time: every byte first maps to -1, then each alphabet character maps to its
  // position, so '=' and NUL stay -1.
  constexpr decode_table() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr decode_table kDecode;

}  // namespace

std::string base64Encode(const std::string& bytes) {
  std::string text;
  if (bytes.empty()) return text;
  // Four characters per started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form a 24-bit big-endian group, read out as four 6-bit indexes from the top.
    uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(kAlphabet[(group >> 6) & 63]);
    text.push_back(kAlphabet[group & 63]);
  }
  // One or two bytes remain. For "Ma" the group is 0x4D6100, which gives T, W, E and one '=', so
  // "TWE=". A single remaining byte gets two '='.
  if (i < n) {
    uint32_t group = uint32_t{in[i]} << 16;
    if (i + 1 < n) group |= uint32_t{in[i + 1]} << 8;
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(i + 1 < n ? kAlphabet[(group >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

std::string base64Decode(const std::string& text) {
  // The text ends at its first "=" or NUL; all before it must be alphabet.
  size_t length = 0;
  // Every character is checked before any decoding, so a bad one returns empty with no partial
  // output.
  while (length < text.size() && text[length] != '=' && text[length] != '\0') {
    if (kDecode.value[static_cast<uint8_t>(text[length])] < 0) return std::string();
    ++length;
  }
  std::string bytes;
  // Exactly the decoded size: 3 bytes per full group, 1 or 2 for a partial one.
  size_t expected = length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1);
  bytes.reserve(expected);
  uint32_t group = 0;
  int held = 0;
  for (size_t i = 0; i < length; ++i) {
    // Each character adds 6 bits at the bottom; after four characters the 24 bits are three bytes,
    // high byte first.
    group = (group << 6) | static_cast<uint32_t>(kDecode.value[static_cast<uint8_t>(text[i])]);
    if (++held == 4) {
      bytes.push_back(static_cast<char>(group >> 16));
      bytes.push_back(static_cast<char>(group >> 8));
      bytes.push_back(static_cast<char>(group));
      group = 0;
      held = 0;
    }
  }
  // The leftover bits are shifted so the top 8 of 12 bits (held 2) or the top 16 of 18 bits (held
  // 3) are output; the low 4 or 2 bits are dropped.
  if (held == 2) {
    bytes.push_back(static_cast<char>(group >> 4));
  } else if (held == 3) {
    bytes.push_back(static_cast<char>(group >> 10));
    bytes.push_back(static_cast<char>(group >> 2));
  }
  return bytes;
}

// ---------------------------------------------------------------- MD5

namespace {

// The 64 per-step additive constants, used one per step in order.
constexpr uint32_t kMd5Sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Rotation amounts by round; within a round they cycle every four steps.
constexpr int kMd5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Callers pass 1 to 30, so neither shift reaches 32, which would be undefined.
inline uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void md5_transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  // MD5 reads the block as 16 little-endian words, unlike SHA-1 below.
  for (int i = 0; i < 16; ++i)
    x[i] = uint32_t{block[i * 4]} | (uint32_t{block[i * 4 + 1]} << 8) | (uint32_t{block[i * 4 + 2]} << 16) |
           (uint32_t{block[i * 4 + 3]} << 24);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // Each of the 64 steps picks a round function and message word by round. The four registers then
  // rotate roles: d moves into a, c into d, b into c, and the new value into b.
  for (int i = 0; i < 64; ++i) {
    int round = i / 16;
    uint32_t f;
    int word;
    switch (round) {
      case 0: f = (b & c) | (~b & d); word = i; break;
      case 1: f = (d & b) | (~d & c); word = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; word = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); word = (7 * i) % 16; break;
    }
    uint32_t next = b + rotate_left(a + f + kMd5Sine[i] + x[word], kMd5Shift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adding the starting words back chains each block's result into the next.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void MD5Init(md5_context* context) {
  // Fixed initial chaining words; count and buffer start at zero for an empty message.
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count[0] = context->count[1] = 0;
  std::memset(context->buffer, 0, sizeof context->buffer);
}

void MD5Update(md5_context* context, const void* data, size_t length) {
  const auto* input = static_cast<const uint8_t*>(data);
  // The number of bytes already buffered, taken from the bit count before this call adds length.
  size_t index = (context->count[0] >> 3) & 63;
  // The 64-bit sum carries from the low count word into the high one.
  uint64_t bits = (uint64_t{context->count[1]} << 32 | context->count[0]) + (uint64_t{length} << 3);
  context->count[0] = static_cast<uint32_t>(bits);
  context->count[1] = static_cast<uint32_t>(bits >> 32);
  size_t room = 64 - index;
  size_t i = 0;
  // When the input fills the buffer, the buffer is completed and compressed, and whole 64-byte
  // blocks then go straight from input. Any tail is buffered from index 0.
  if (length >= room) {
    std::memcpy(context->buffer + index, input, room);
    md5_transform(context->state, context->buffer);
    for (i = room; i + 64 <= length; i += 64) md5_transform(context->state, input + i);
    index = 0;
  }
  if (length > i) std::memcpy(context->buffer + index, input + i, length - i);
}

void MD5Final(uint8_t digest[16], md5_context* context) {
  uint8_t length[8];
  // The little-endian bit count is captured before padding, because the two MD5Update calls below
  // raise it.
  for (int i = 0; i < 4; ++i) {
    length[i] = static_cast<uint8_t>(context->count[0] >> (8 * i));
    length[i + 4] = static_cast<uint8_t>(context->count[1] >> (8 * i));
  }
  static const uint8_t kPadding[64] = {0x80};
  size_t index = (context->count[0] >> 3) & 63;
  // Padding brings the length to 56 mod 64 so the 8 length bytes end a block. Index 55 pads 1 byte
  // (0x80 only), while index 56 pads 64, a full extra block.
  size_t pad = index < 56 ? 56 - index : 120 - index;
  MD5Update(context, kPadding, pad);
  MD5Update(context, length, 8);
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) digest[i * 4 + k] = static_cast<uint8_t>(context->state[i] >> (8 * k));
  std::memset(context, 0, sizeof *context);
}

std::string md5_hex(const std::string& bytes) {
  md5_context context;
  MD5Init(&context);
  MD5Update(&context, bytes.data(), bytes.size());
  uint8_t digest[16];
  MD5Final(digest, &context);
  static const char kHex[] = "0123456789abcdef";
  // Two lower-case hex digits per digest byte, high nibble first.
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    text[i * 2] = kHex[digest[i] >> 4];
    text[i * 2 + 1] = kHex[digest[i] & 15];
  }
  return text;
}

// ---------------------------------------------------------------- SHA-1

SHA1::SHA1() { reset(); }

SHA1::~SHA1() = default;

void SHA1::reset() {
  // Fixed initial words. transforms_ counts the whole 64-byte blocks compressed, which final uses
  // for the message length.
  digest_[0] = 0x67452301;
  digest_[1] = 0xefcdab89;
  digest_[2] = 0x98badcfe;
  digest_[3] = 0x10325476;
  digest_[4] = 0xc3d2e1f0;
  buffer_.clear();
  transforms_ = 0;
}

namespace {

void sha1_transform(uint32_t digest[5], uint32_t w[80]) {
  // Expands the 16 loaded words to 80 in place, so w must hold 80 words and is overwritten.
  for (int i = 16; i < 80; ++i) w[i] = rotate_left(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
  // Four stages of 20 steps, each with its own function and constant; the second and fourth stages
  // share the parity function.
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    uint32_t next = rotate_left(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotate_left(b, 30);
    b = a;
    a = next;
  }
  digest[0] += a;
  digest[1] += b;
  digest[2] += c;
  digest[3] += d;
  digest[4] += e;
}

void load_words(const uint8_t* block, uint32_t w[80]) {
  // Big-endian words: block bytes 0..3 become w[0], with byte 0 highest.
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t{block[i * 4]} << 24) | (uint32_t{block[i * 4 + 1]} << 16) |
           (uint32_t{block[i * 4 + 2]} << 8) | block[i * 4 + 3];
}

}  // namespace

void SHA1::transform_block() {
  // Requires buffer_ to hold exactly 64 bytes; it is compressed and then emptied for the next
  // block.
  uint32_t w[80];
  load_words(reinterpret_cast<const uint8_t*>(buffer_.data()), w);
  sha1_transform(digest_, w);
  ++transforms_;
  buffer_.clear();
}

void SHA1::update(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // Takes only what fits in the buffer, so a full block is compressed as soon as it forms and
    // buffer_ never exceeds 64 bytes.
    size_t take = std::min(bytes.size() - at, 64 - buffer_.size());
    buffer_.append(bytes, at, take);
    at += take;
    if (buffer_.size() == 64) transform_block();
  }
}

void SHA1::update(std::istream& stream) {
  char chunk[64];
  for (;;) {
    // Reads at most the room left. A short read, at end of stream or on error, leaves its bytes
    // buffered and returns, so later calls continue the same message.
    stream.read(chunk, static_cast<std::streamsize>(64 - buffer_.size()));
    buffer_.append(chunk, static_cast<size_t>(stream.gcount()));
    if (buffer_.size() != 64) return;
    transform_block();
  }
}

std::string SHA1::final() {
  // Example: a 3-byte message has no transforms and 3 buffered bytes, so 24 bits.
  uint64_t bit_length = (transforms_ * 64 + buffer_.size()) * 8;
  uint8_t block[64] = {};
  std::memcpy(block, buffer_.data(), buffer_.size());
  block[buffer_.size()] = 0x80;
  uint32_t w[80];
  // With 56 or more bytes buffered, the marker and the 8-byte length cannot share a block, so this
  // block is compressed and a zeroed block carries the length.
  if (buffer_.size() + 1 > 56) {
    load_words(block, w);
    sha1_transform(digest_, w);
    std::memset(block, 0, sizeof block);
  }
  load_words(block, w);
  // The bit length fills the last two words, high word first; otherwise those words are zero from
  // the padding.
  w[14] = static_cast<uint32_t>(bit_length >> 32);
  w[15] = static_cast<uint32_t>(bit_length);
  sha1_transform(digest_, w);

  std::string result(20, '\0');
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) result[i * 4 + k] = static_cast<char>(digest_[i] >> (24 - 8 * k));
  // A second final with no update in between returns the digest of an empty message.
  reset();
  return result;
}

std::string sha1(const std::string& bytes) {
  SHA1 hash;
  hash.update(bytes);
  return hash.final();
}
