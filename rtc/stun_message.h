// STUN messages as an ICE-lite responder needs them: parse a received Binding
// request, build its success or error response, and check or add
// MESSAGE-INTEGRITY (short-term credentials) and FINGERPRINT.
//
// The parser refers into the caller's buffer instead of copying it (only
// USERNAME is copied), so a parsed message is valid only while that buffer is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

// Responses are built into a caller buffer of this size; a larger one is refused.
inline constexpr size_t stun_buffer_size = 2048;
inline constexpr uint32_t stun_magic_cookie = 0x2112A442;
inline constexpr uint32_t stun_fingerprint_xor = 0x5354554E;
inline constexpr size_t stun_header_size = 20;
inline constexpr size_t stun_transaction_id_size = 12;
inline constexpr size_t stun_integrity_size = 20;

inline constexpr uint16_t stun_method_binding = 1;

enum stun_class : uint16_t {
  stun_class_request = 0,
  stun_class_indication = 1,
  stun_class_success = 2,
  stun_class_error = 3,
};

enum stun_attribute : uint16_t {
  stun_attr_username = 0x0006,
  stun_attr_message_integrity = 0x0008,
  stun_attr_error_code = 0x0009,
  stun_attr_xor_mapped_address = 0x0020,
  stun_attr_priority = 0x0024,
  stun_attr_use_candidate = 0x0025,
  stun_attr_fingerprint = 0x8028,
  stun_attr_ice_controlled = 0x8029,
  stun_attr_ice_controlling = 0x802A,
};

// Results of stun_message::check_integrity.
enum stun_integrity_result : int {
  stun_integrity_valid = 0,
  stun_integrity_wrong = 1,
  stun_integrity_unchecked = 2,
};

using stun_digest = std::array<uint8_t, stun_integrity_size>;

struct stun_message {
  stun_message() = default;
  // Pointers may refer into the object itself: copying would alias them.
  stun_message(const stun_message&) = delete;
  stun_message& operator=(const stun_message&) = delete;

  uint8_t via_tcp = 0;  // set by the receiving path: 1 for RTP-over-TCP
  uint16_t msg_class = stun_class_request;
  uint16_t method = 0;
  const uint8_t* transaction_id = nullptr;  // 12 bytes; null writes zeros
  const uint8_t* raw = nullptr;             // wire bytes (received or built)
  uint32_t length = 0;                      // wire length with header; 0 after a failed build
  std::string username;
  uint32_t priority = 0;
  uint64_t ice_controlling = 0;
  uint64_t ice_controlled = 0;
  bool use_candidate = false;
  const uint8_t* integrity = nullptr;  // 20 bytes inside raw, null when absent
  bool has_fingerprint = false;
  // Peer address for XOR-MAPPED-ADDRESS: a sockaddr_in or sockaddr_in6 that
  // the caller keeps alive until build.
  const sockaddr* mapped_address = nullptr;
  uint16_t error_code = 0;
  std::string password;  // MESSAGE-INTEGRITY key when building; empty = none

  // New class-2 message answering this one (same method and transaction id).
  stun_message* make_success_response() const;
  // New class-3 message answering this one with `code` (e.g. 400, 401).
  stun_message* make_error_response(uint16_t code) const;
  // Ignored on an error response: those never carry MESSAGE-INTEGRITY.
  void set_password(const std::string& text);
  // Writes the wire form into `buffer` and points raw, transaction_id and
  // integrity at it; length stays 0 when the message would not fit.
  void build(uint8_t* buffer, size_t capacity = stun_buffer_size);
  // 0 valid, 1 wrong name or digest, 2 cannot be checked.
  int check_integrity(const std::string& local_ufrag, const std::string& local_pwd) const;

 private:
  // A response keeps its own copy of the request's transaction id, so the
  // request (and the datagram it points into) may go before the build.
  uint8_t transaction_copy_[stun_transaction_id_size] = {};
};

// Parses one whole datagram or RTP-over-TCP frame; none when it is not a
// well-formed STUN message. The result refers into `bytes`.
stun_message* stun_parse(const uint8_t* bytes, size_t size);
void stun_message_free(stun_message* message);

struct stun_message_deleter {
  void operator()(stun_message* message) const { stun_message_free(message); }
};

// Creates the process-wide HMAC state; false when the crypto library cannot
// provide HMAC-SHA1. stun_hmac_sha1 creates it on first use as well.
bool hmac_sha1_init();
// Releases the process-wide HMAC state; calls still running keep their own
// reference, and a later call creates it again.
void hmac_sha1_cleanup();
// HMAC-SHA1 keyed with the bytes of `key_text`; none when it cannot be computed.
// Safe to call from any number of threads: each call has its own context and result.
std::optional<stun_digest> stun_hmac_sha1(std::string_view key_text, const uint8_t* bytes,
                                          size_t count);

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, initial and final complement).
uint32_t stun_crc32(const uint8_t* bytes, size_t count);
uint64_t stun_read_u64(const uint8_t* bytes);
void stun_write_u64(uint8_t* bytes, uint64_t value);
