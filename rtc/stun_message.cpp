// STUN message parsing and building for the ICE-lite responder.
#include "rtc/stun_message.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/socket.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>

namespace {

// Big-endian: bytes 0x01 0x02 give 0x0102, that is 258.
uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t read_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Takes size_t so computed lengths pass directly; only the low 16 bits are stored.
void write_u16(uint8_t* p, size_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

void write_u32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8.
size_t padded(size_t length) { return (length + 3) & ~size_t{3}; }

// ---- CRC-32 -----------------------------------------------------------------

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  // Each entry is byte i run through eight shift-and-reduce steps, so the CRC loop can process a
  // whole byte per lookup.
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    table[i] = c;
  }
  return table;
}

// constexpr, so the table is built at compile time and no initialisation order matters.
constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

// ---- HMAC-SHA1 --------------------------------------------------------------

// The fetched HMAC algorithm is shared; every computation takes its own
// reference and context, so worker threads never share a result buffer.
std::mutex hmac_mutex;
// Shared algorithm handle, guarded by hmac_mutex; created lazily and released by
// hmac_sha1_cleanup.
EVP_MAC* hmac_algorithm = nullptr;

// Fetches on first use and returns the handle with one extra reference, which the caller must
// release with EVP_MAC_free. A failed fetch leaves the handle null, so the next call tries again.
EVP_MAC* acquire_hmac() {
  std::lock_guard<std::mutex> lock(hmac_mutex);
  if (hmac_algorithm == nullptr) hmac_algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (hmac_algorithm == nullptr || EVP_MAC_up_ref(hmac_algorithm) != 1) return nullptr;
  return hmac_algorithm;
}

struct byte_span {
  const uint8_t* data;
  size_t size;
};

// Feeds the parts in order into one HMAC, so bytes scattered in memory digest as one input;
// check_integrity relies on this to put a patched header copy in front of the received body. Empty
// parts are skipped, any failure gives nullopt, and the context and algorithm reference are
// released on every path.
std::optional<stun_digest> hmac_sha1_parts(std::string_view key,
                                           std::initializer_list<byte_span> parts) {
  EVP_MAC* mac = acquire_hmac();
  if (mac == nullptr) return std::nullopt;
  std::optional<stun_digest> result;
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  if (context != nullptr) {
    // A writable array because the parameter constructor takes char*; the size 0 lets the library
    // measure the string.
    char digest_name[] = "SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty password is still a key: give the library a valid pointer.
    static const unsigned char empty_key = 0;
    const unsigned char* key_bytes =
        key.empty() ? &empty_key : reinterpret_cast<const unsigned char*>(key.data());
    bool ok = EVP_MAC_init(context, key_bytes, key.size(), params) == 1;
    for (const byte_span& part : parts) {
      if (!ok) break;
      if (part.size != 0) ok = EVP_MAC_update(context, part.data, part.size) == 1;
    }
    stun_digest digest{};
    size_t written = 0;
    // A digest shorter than 20 bytes is not returned.
    if (ok && EVP_MAC_final(context, digest.data(), &written, digest.size()) == 1 &&
        written == digest.size()) {
      result = digest;
    }
    EVP_MAC_CTX_free(context);
  }
  EVP_MAC_free(mac);
  return result;
}

// Type bits: M0-3 at 0-3, C0 at 4, M4-6 at 5-7, C1 at 8, M7-11 at 9-13.
uint16_t message_type(uint16_t msg_class, uint16_t method) {
  // Binding success (method 1, class 2) gives 0x0101; binding error (class 3) gives 0x0111.
  return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                               ((method & 0x0F80) << 2) | ((msg_class & 1) << 4) |
                               ((msg_class & 2) << 7));
}

bool address_family_supported(const sockaddr* address) {
  // Only IPv4 and IPv6 can be encoded into XOR-MAPPED-ADDRESS.
  return address != nullptr &&
         (address->sa_family == AF_INET || address->sa_family == AF_INET6);
}

}  // namespace

uint32_t stun_crc32(const uint8_t* bytes, size_t count) {
  uint32_t crc = 0xFFFFFFFFu;
  // Empty input returns 0: the initial all-ones value is complemented back.
  for (size_t i = 0; i < count; ++i) crc = crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

uint64_t stun_read_u64(const uint8_t* bytes) {
  return (uint64_t{read_u32(bytes)} << 32) | read_u32(bytes + 4);
}

void stun_write_u64(uint8_t* bytes, uint64_t value) {
  write_u32(bytes, static_cast<uint32_t>(value >> 32));
  write_u32(bytes + 4, static_cast<uint32_t>(value));
}

bool hmac_sha1_init() {
  // Fetches the shared algorithm and drops the extra reference at once, leaving only the shared
  // one held until cleanup.
  EVP_MAC* mac = acquire_hmac();
  if (mac == nullptr) return false;
  EVP_MAC_free(mac);
  return true;
}

void hmac_sha1_cleanup() {
  std::lock_guard<std::mutex> lock(hmac_mutex);
  EVP_MAC_free(hmac_algorithm);
  hmac_algorithm = nullptr;
}

std::optional<stun_digest> stun_hmac_sha1(std::string_view key_text, const uint8_t* bytes,
                                          size_t count) {
  // A null pointer with count 0 is accepted and digests an empty message, because empty parts are
  // skipped.
  if (bytes == nullptr && count != 0) return std::nullopt;
  return hmac_sha1_parts(key_text, {byte_span{bytes, count}});
}

// ---- parsing ----------------------------------------------------------------

stun_message* stun_parse(const uint8_t* bytes, size_t size) {
  // Every later read assumes the full 20-byte header is present.
  if (bytes == nullptr || size < stun_header_size) return nullptr;
  // The two top type bits are zero in STUN, which also keeps RTP and DTLS out.
  if (bytes[0] > 2) return nullptr;
  if (read_u32(bytes + 4) != stun_magic_cookie) return nullptr;
  size_t body = read_u16(bytes + 2);
  // The length field must match the datagram exactly and be a multiple of 4: 44 bytes need a
  // length of 24, so trailing or truncated bytes are refused.
  if (body != size - stun_header_size || body % 4 != 0) return nullptr;

  auto message = std::make_unique<stun_message>();
  uint16_t type = read_u16(bytes);
  // C1 is bit 0 of byte 0, C0 is bit 4 of byte 1: type 0x0101 gives class 2.
  message->msg_class = static_cast<uint16_t>(((bytes[0] & 1) << 1) | ((bytes[1] >> 4) & 1));
  // Inverse of message_type: the class bits drop out and the method bits close up again.
  message->method =
      static_cast<uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
  // Points into the caller's buffer; nothing is copied.
  message->transaction_id = bytes + 8;

  // Offsets are size_t: a message may reach 65552 bytes, past a 16-bit offset.
  size_t offset = stun_header_size;
  bool seen_integrity = false;
  bool seen_fingerprint = false;
  size_t fingerprint_offset = 0;
  // Loops while an attribute header fits; the check after the loop requires the attributes to end
  // exactly at the message end.
  while (size - offset >= 4) {
    if (seen_fingerprint) return nullptr;  // FINGERPRINT is always last
    uint16_t attribute = read_u16(bytes + offset);
    size_t value_length = read_u16(bytes + offset + 2);
    size_t value = offset + 4;
    // A value longer than what remains refuses the message.
    if (value_length > size - value) return nullptr;
    // Nothing but FINGERPRINT is covered after MESSAGE-INTEGRITY, so refuse it.
    if (seen_integrity && attribute != stun_attr_fingerprint) return nullptr;
    const uint8_t* data = bytes + value;
    switch (attribute) {
      case stun_attr_username:
        // Repeated USERNAME attributes are appended to each other.
        message->username.append(reinterpret_cast<const char*>(data), value_length);
        break;
      case stun_attr_message_integrity:
        if (value_length != stun_integrity_size) return nullptr;
        message->integrity = data;
        seen_integrity = true;
        break;
      case stun_attr_error_code:
        if (value_length < 4) return nullptr;
        // Hundreds in byte 2, remainder in byte 3: 4 and 1 give 401.
        message->error_code = static_cast<uint16_t>(data[2] * 100 + data[3]);
        break;
      case stun_attr_priority:
        if (value_length != 4) return nullptr;
        message->priority = read_u32(data);
        break;
      case stun_attr_use_candidate:
        if (value_length != 0) return nullptr;
        message->use_candidate = true;
        break;
      case stun_attr_fingerprint:
        if (value_length != 4) return nullptr;
        seen_fingerprint = true;
        // The CRC covers every byte before the FINGERPRINT attribute header.
        fingerprint_offset = offset;
        break;
      case stun_attr_ice_controlled:
        if (value_length != 8) return nullptr;
        message->ice_controlled = stun_read_u64(data);
        break;
      case stun_attr_ice_controlling:
        if (value_length != 8) return nullptr;
        message->ice_controlling = stun_read_u64(data);
        break;
      default:
        break;  // skipped whatever its comprehension range
    }
    // Skips the padding too: a 5-byte value advances past 8 bytes.
    offset = value + padded(value_length);
  }
  if (offset != size) return nullptr;

  if (seen_fingerprint) {
    // The header length already counts FINGERPRINT, since it had to equal the whole datagram.
    uint32_t expected = stun_crc32(bytes, fingerprint_offset) ^ stun_fingerprint_xor;
    if (read_u32(bytes + fingerprint_offset + 4) != expected) return nullptr;
    message->has_fingerprint = true;
  }
  // Set only on success; the caller owns the result and frees it with stun_message_free.
  message->raw = bytes;
  message->length = static_cast<uint32_t>(size);
  return message.release();
}

void stun_message_free(stun_message* message) { delete message; }

// ---- responses and building -------------------------------------------------

stun_message* stun_message::make_success_response() const {
  // Only class, method and the copied transaction id are set; the other fields keep their
  // defaults.
  auto response = new stun_message;
  response->msg_class = stun_class_success;
  response->method = method;
  if (transaction_id != nullptr) {
    std::memcpy(response->transaction_copy_, transaction_id, stun_transaction_id_size);
    response->transaction_id = response->transaction_copy_;
  }
  return response;
}

stun_message* stun_message::make_error_response(uint16_t code) const {
  // Built through make_success_response, so the transaction id copy is shared code; only class and
  // code differ.
  stun_message* response = make_success_response();
  response->msg_class = stun_class_error;
  response->error_code = code;
  return response;
}

void stun_message::set_password(const std::string& text) {
  if (msg_class == stun_class_error) return;
  password = text;
}

void stun_message::build(uint8_t* buffer, size_t capacity) {
  // Reset first so any early return leaves length 0 and no stale pointers.
  length = 0;
  raw = nullptr;
  integrity = nullptr;
  has_fingerprint = false;
  if (buffer == nullptr) return;

  const bool write_username = !username.empty();
  const bool write_address = msg_class == stun_class_success &&
                             method == stun_method_binding &&
                             address_family_supported(mapped_address);
  const bool address_v6 = write_address && mapped_address->sa_family == AF_INET6;
  const bool write_error = msg_class == stun_class_error && error_code != 0;
  const bool write_integrity = !password.empty() && msg_class != stun_class_error;

  // Each attribute is a 4-byte header plus a padded value: a binding success with IPv4 address and
  // password totals 20 + 12 + 24 + 8 = 64.
  size_t total = stun_header_size;
  if (write_username) total += 4 + padded(username.size());
  if (priority != 0) total += 8;
  if (ice_controlling != 0) total += 12;
  if (ice_controlled != 0) total += 12;
  if (use_candidate) total += 4;
  if (write_address) total += address_v6 ? 24 : 12;
  if (write_error) total += 8;
  if (write_integrity) total += 24;
  total += 8;  // FINGERPRINT
  // Refused before any byte is written.
  if (total > stun_buffer_size || total > capacity) return;

  // The transaction id may point into this very buffer (a rebuild): move it first.
  uint8_t* p = buffer;
  if (transaction_id != nullptr) {
    std::memmove(p + 8, transaction_id, stun_transaction_id_size);
  } else {
    std::memset(p + 8, 0, stun_transaction_id_size);
  }
  write_u16(p, message_type(msg_class, method));
  // The header length counts everything, FINGERPRINT included.
  write_u16(p + 2, total - stun_header_size);
  write_u32(p + 4, stun_magic_cookie);
  size_t offset = stun_header_size;

  // Writes type and length and moves offset onto the value, which the caller writes next.
  auto attribute_header = [&](uint16_t type, size_t value_length) {
    write_u16(p + offset, type);
    write_u16(p + offset + 2, value_length);
    offset += 4;
  };

  if (write_username) {
    attribute_header(stun_attr_username, username.size());
    std::memcpy(p + offset, username.data(), username.size());
    // The padding is zeroed: a 9-byte username gets 3 zero bytes.
    size_t pad = padded(username.size()) - username.size();
    std::memset(p + offset + username.size(), 0, pad);
    offset += username.size() + pad;
  }
  if (priority != 0) {
    attribute_header(stun_attr_priority, 4);
    write_u32(p + offset, priority);
    offset += 4;
  }
  if (ice_controlling != 0) {
    attribute_header(stun_attr_ice_controlling, 8);
    stun_write_u64(p + offset, ice_controlling);
    offset += 8;
  }
  if (ice_controlled != 0) {
    attribute_header(stun_attr_ice_controlled, 8);
    stun_write_u64(p + offset, ice_controlled);
    offset += 8;
  }
  if (use_candidate) attribute_header(stun_attr_use_candidate, 0);
  if (write_address) {
    attribute_header(stun_attr_xor_mapped_address, address_v6 ? 20 : 8);
    p[offset] = 0;
    p[offset + 1] = address_v6 ? 2 : 1;
    uint8_t cookie[4];
    write_u32(cookie, stun_magic_cookie);
    if (address_v6) {
      sockaddr_in6 peer;
      std::memcpy(&peer, mapped_address, sizeof(peer));
      // The port is converted to host order, XORed with the cookie's high 16 bits, then written
      // big-endian.
      write_u16(p + offset + 2, ntohs(peer.sin6_port) ^ (stun_magic_cookie >> 16));
      const uint8_t* address = peer.sin6_addr.s6_addr;
      // The last 12 address bytes are XORed with the transaction id at p + 8, which is why it was
      // written before any attribute.
      for (int i = 0; i < 4; ++i) p[offset + 4 + i] = address[i] ^ cookie[i];
      for (size_t i = 0; i < stun_transaction_id_size; ++i) {
        p[offset + 8 + i] = address[4 + i] ^ p[8 + i];
      }
      offset += 20;
    } else {
      sockaddr_in peer;
      std::memcpy(&peer, mapped_address, sizeof(peer));
      write_u16(p + offset + 2, ntohs(peer.sin_port) ^ (stun_magic_cookie >> 16));
      // IPv4 uses the whole cookie as mask.
      write_u32(p + offset + 4, ntohl(peer.sin_addr.s_addr) ^ stun_magic_cookie);
      offset += 8;
    }
  }
  if (write_error) {
    attribute_header(stun_attr_error_code, 4);
    p[offset] = 0;
    p[offset + 1] = 0;
    // 401 becomes 4 and 1.
    p[offset + 2] = static_cast<uint8_t>(error_code / 100);
    p[offset + 3] = static_cast<uint8_t>(error_code % 100);
    offset += 4;
  }
  if (write_integrity) {
    // The digest sees a length that ends with MESSAGE-INTEGRITY (RFC 5389 15.4).
    write_u16(p + 2, offset + 24 - stun_header_size);
    std::optional<stun_digest> digest = hmac_sha1_parts(password, {byte_span{p, offset}});
    if (!digest) return;  // nothing usable was written: length stays 0
    attribute_header(stun_attr_message_integrity, stun_integrity_size);
    std::memcpy(p + offset, digest->data(), digest->size());
    // integrity points into the caller's buffer.
    integrity = p + offset;
    offset += stun_integrity_size;
    // Restores the full length, so the FINGERPRINT CRC sees the final header.
    write_u16(p + 2, total - stun_header_size);
  }
  // The CRC covers MESSAGE-INTEGRITY too, since it precedes FINGERPRINT.
  uint32_t fingerprint = stun_crc32(p, offset) ^ stun_fingerprint_xor;
  attribute_header(stun_attr_fingerprint, 4);
  write_u32(p + offset, fingerprint);
  offset += 4;

  raw = p;
  // The message now refers into buffer, which must outlive any use of raw, integrity or
  // transaction_id.
  transaction_id = p + 8;
  length = static_cast<uint32_t>(offset);
  has_fingerprint = true;
}

int stun_message::check_integrity(const std::string& local_ufrag,
                                  const std::string& local_pwd) const {
  // Responses are not checked here.
  if (msg_class == stun_class_success || msg_class == stun_class_error) {
    return stun_integrity_unchecked;
  }
  if (integrity == nullptr || username.empty() || raw == nullptr) return stun_integrity_unchecked;
  // MESSAGE-INTEGRITY must lie inside the message, after the header.
  if (integrity < raw + stun_header_size + 4 ||
      integrity + stun_integrity_size > raw + length) {
    return stun_integrity_unchecked;
  }
  // The username must be local_ufrag then a colon: with ufrag "abcd", "abcd:xy" passes, "abcd" and
  // "abcdx:y" fail.
  if (username.size() <= local_ufrag.size() ||
      username.compare(0, local_ufrag.size(), local_ufrag) != 0 ||
      username[local_ufrag.size()] != ':') {
    return stun_integrity_wrong;
  }
  // Digest over a header whose length ends at MESSAGE-INTEGRITY (a following
  // FINGERPRINT is not covered); the received bytes themselves stay untouched.
  size_t attribute_offset = static_cast<size_t>(integrity - raw) - 4;
  uint8_t header[stun_header_size];
  std::memcpy(header, raw, sizeof(header));
  // Integrity at raw + 48 gives attribute offset 44 and length 44 + 24 - 20 = 48.
  write_u16(header + 2, attribute_offset + 4 + stun_integrity_size - stun_header_size);
  std::optional<stun_digest> digest =
      hmac_sha1_parts(local_pwd, {byte_span{header, sizeof(header)},
                                  byte_span{raw + stun_header_size,
                                            attribute_offset - stun_header_size}});
  if (!digest) return stun_integrity_unchecked;
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(digest->data(), integrity, stun_integrity_size) == 0
             ? stun_integrity_valid
             : stun_integrity_wrong;
}
