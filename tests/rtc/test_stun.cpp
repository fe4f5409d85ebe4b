// STUN parsing, building and credential checks against the RFC 5769 test
// vectors, golden responses computed by an independent reader, and the
// malformed inputs a peer can send.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rtc/stun_message.h"

namespace {

using bytes = std::vector<uint8_t>;
using message_ptr = std::unique_ptr<stun_message, stun_message_deleter>;

// Turns hex text into bytes, taking digits in pairs and skipping every other character, so spaces
// and line splits inside the literals do not matter. For example, "0a 1B" gives {0x0a, 0x1b}. A
// lone trailing digit is dropped.
bytes hex(const char* text) {
  bytes out;
  // A value of -1 means no high nibble is waiting. Any other value is the high half of the next
  // byte.
  int nibble = -1;
  for (const char* p = text; *p; ++p) {
    int v;
    if (*p >= '0' && *p <= '9') v = *p - '0';
    else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') v = *p - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      // The waiting digit becomes the high nibble and v the low one, then the state resets for the
      // next pair.
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

// A parsed message refers into its datagram, so the two are kept together.
struct owned_message {
  // Members are destroyed in reverse order of declaration, so message goes before the bytes it
  // points into.
  std::unique_ptr<bytes> data;
  message_ptr message;
  // This is true only when stun_parse accepted the datagram. That lets EXPECT_FALSE(parse(...))
  // assert a rejection.
  explicit operator bool() const { return message != nullptr; }
  stun_message* operator->() const { return message.get(); }
};

// Copies b onto the heap, so the parser reads a buffer the test owns and can still change
// afterwards. The copy lives as long as the returned message.
owned_message parse(const bytes& b) {
  auto data = std::make_unique<bytes>(b);
  message_ptr message(stun_parse(data->data(), data->size()));
  return {std::move(data), std::move(message)};
}

// Copies the length bytes the message spans from raw. This works for a parsed message and for one
// that was just built.
bytes wire(const stun_message& m) { return bytes(m.raw, m.raw + m.length); }

// The short-term password the RFC 5769 vectors are signed with. It is also the key for the golden
// responses below.
const char* const short_term_password = "VOgYmcXo6WrTqBz/QlBxDz";

// RFC 5769 2.1: SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME, MESSAGE-INTEGRITY, FINGERPRINT.
const bytes sample_request = hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff"
    "80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");

// RFC 5769 2.2: XOR-MAPPED-ADDRESS 192.0.2.1:32853.
const bytes sample_ipv4_response = hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");

// RFC 5769 2.3: XOR-MAPPED-ADDRESS [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const bytes sample_ipv6_response = hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");

// RFC 5769 2.4: long-term credentials (USERNAME, NONCE, REALM, MESSAGE-INTEGRITY).
const bytes sample_long_term_request = hex(
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
    "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
    "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
    "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
    "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");

// Our Binding success responses to the 2.1 request, signed with its password;
// MESSAGE-INTEGRITY and FINGERPRINT computed with Python's hmac and zlib.
const bytes golden_ipv4_success = hex(
    "01 01 00 2c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 74 c9 37 1e bf 31 48 54 85 18 69 9c 3e 31 74 c2 0d d9 e6 8a"
    "80 28 00 04 fa e4 04 3a");
// The IPv6 counterpart, signed the same way. Its address attribute is compared with the 2.3 vector
// in BuilderReproducesSuccessResponses.
const bytes golden_ipv6_success = hex(
    "01 01 00 38 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 ee 33 a0 55 53 19 ee c1 0a d5 fb fd f8 73 3d 19 6e 55 2b 3c"
    "80 28 00 04 5d ed 71 86");
// An error response carries no MESSAGE-INTEGRITY, only FINGERPRINT, as
// BuilderReproducesErrorResponse expects.
const bytes golden_error_401 = hex(
    "01 11 00 10 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "00 09 00 04 00 00 04 01"
    "80 28 00 04 ed 50 56 a4");

// The port goes into network order. The result of inet_pton is not checked, so an unparsable
// literal leaves the value-initialised zero address.
sockaddr_in ipv4_peer(const char* address, uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  inet_pton(AF_INET, address, &peer.sin_addr);
  return peer;
}

// Same as ipv4_peer, but for an IPv6 literal and a sockaddr_in6.
sockaddr_in6 ipv6_peer(const char* address, uint16_t port) {
  sockaddr_in6 peer{};
  peer.sin6_family = AF_INET6;
  peer.sin6_port = htons(port);
  inet_pton(AF_INET6, address, &peer.sin6_addr);
  return peer;
}

// Independent check of a message's MESSAGE-INTEGRITY at `attribute_offset`:
// the header length is set to end right after it, as the sender signed it.
bool integrity_matches(const bytes& m, size_t attribute_offset, std::string_view key) {
  // Keeps only the bytes before the MESSAGE-INTEGRITY attribute; anything after it, such as
  // FINGERPRINT, is not signed.
  bytes signed_part(m.begin(), m.begin() + attribute_offset);
  // This is the header length the sender had when signing: everything through the 24-byte
  // integrity attribute, minus the 20-byte header. For an attribute at offset 60, covered is 60 +
  // 24 - 20 = 64.
  size_t covered = attribute_offset + 24 - 20;
  // The length is written big-endian into header bytes 2 and 3, overriding whatever the received
  // header says.
  signed_part[2] = static_cast<uint8_t>(covered >> 8);
  signed_part[3] = static_cast<uint8_t>(covered);
  auto digest = stun_hmac_sha1(key, signed_part.data(), signed_part.size());
  // The stored HMAC starts 4 bytes into the attribute, after its type and length. A missing digest
  // counts as a mismatch.
  return digest && std::memcmp(digest->data(), m.data() + attribute_offset + 4, 20) == 0;
}

// A 20-byte header for `body` with the given type.
bytes with_header(uint16_t type, const bytes& body) {
  // Type and length go in big-endian, followed by the fixed magic cookie. Only the low 16 bits of
  // body.size() fit in the length field.
  bytes m = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
             static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size()),
             0x21, 0x12, 0xa4, 0x42};
  // This is the transaction id of the RFC 2.1 request, so hand-made messages share it with the
  // vectors and golden responses.
  bytes tid = hex("b7 e7 a7 01 bc 34 d6 86 fa 87 df ae");
  m.insert(m.end(), tid.begin(), tid.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// Extends the header length to cover the new 8-byte attribute before computing the CRC, because
// the CRC covers the header with its final length.
void append_fingerprint(bytes& m) {
  // For a bare 20-byte header, length = 20 + 8 - 20 = 8.
  size_t length = m.size() + 8 - 20;
  m[2] = static_cast<uint8_t>(length >> 8);
  m[3] = static_cast<uint8_t>(length);
  uint32_t crc = stun_crc32(m.data(), m.size()) ^ stun_fingerprint_xor;
  // Attribute type 0x8028 with a 4-byte value: the XORed CRC, most significant byte first.
  bytes attr = {0x80, 0x28, 0x00, 0x04, static_cast<uint8_t>(crc >> 24),
                static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
                static_cast<uint8_t>(crc)};
  m.insert(m.end(), attr.begin(), attr.end());
}

}  // namespace

// ---- helpers ------------------------------------------------------------------

TEST(StunHelpers, Crc32KnownAnswers) {
  // "123456789" is the standard CRC-32 check input, and 0xCBF43926 is its well-known result. Empty
  // input must give 0.
  const std::string check = "123456789";
  EXPECT_EQ(stun_crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()),
            0xCBF43926u);
  EXPECT_EQ(stun_crc32(nullptr, 0), 0u);
}

TEST(StunHelpers, HmacSha1KnownAnswers) {
  // RFC 2202 test cases 1 and 2.
  struct {
    std::string key, data;
    const char* digest;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
  };
  // Each digest is compared as raw bytes against the hex answer, and the key is printed when a
  // case fails.
  for (const auto& c : cases) {
    auto digest = stun_hmac_sha1(c.key, reinterpret_cast<const uint8_t*>(c.data.data()),
                                 c.data.size());
    ASSERT_TRUE(digest);
    EXPECT_EQ(bytes(digest->begin(), digest->end()), hex(c.digest)) << c.key;
  }
  // An empty key over empty data still has to produce a digest.
  EXPECT_TRUE(stun_hmac_sha1("", nullptr, 0));
}

// After cleanup, and even after a repeated cleanup, the next HMAC call must rebuild its state and
// still give the right answer.
TEST(StunHelpers, HmacSurvivesCleanupAndRecreates) {
  ASSERT_TRUE(hmac_sha1_init());
  hmac_sha1_cleanup();
  hmac_sha1_cleanup();  // a second stop is harmless
  const std::string data = "what do ya want for nothing?";
  auto digest = stun_hmac_sha1("Jefe", reinterpret_cast<const uint8_t*>(data.data()), data.size());
  ASSERT_TRUE(digest);
  EXPECT_EQ(bytes(digest->begin(), digest->end()),
            hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));
}

// Worker threads verify requests at the same time; none may see another's digest.
TEST(StunHelpers, ConcurrentHmacGivesEachThreadItsOwnDigest) {
  // The request is parsed once and read from all four threads at the same time.
  auto request = parse(sample_request);
  ASSERT_TRUE(request);
  std::vector<std::thread> threads;
  // Each thread increments only its own slot, so the counters need no locking.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, so every thread keeps its own index while request and failures are
    // shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Alternate right and wrong keys so a shared result would show.
        bool right = (i + t) % 2 == 0;
        // A right key must give 0 and a wrong key 1. Any other result counts as a failure for this
        // thread.
        int result = request->check_integrity("evtj", right ? short_term_password : "nope");
        if (result != (right ? 0 : 1)) ++failures[t];
      }
    });
  }
  // A service stopping meanwhile releases the shared state under their feet.
  threads.emplace_back([] {
    // Cleanup runs over and over while the HMAC threads are still working.
    for (int i = 0; i < 1000; ++i) hmac_sha1_cleanup();
  });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(StunHelpers, U64BigEndianRoundTrip) {
  uint8_t buffer[8];
  // The value is stored most significant byte first, which is the order the ICE-CONTROLLED value
  // has in the 2.1 vector.
  stun_write_u64(buffer, 0x932ff9b151263b36ull);
  EXPECT_EQ(bytes(buffer, buffer + 8), hex("93 2f f9 b1 51 26 3b 36"));
  EXPECT_EQ(stun_read_u64(buffer), 0x932ff9b151263b36ull);
}

// ---- RFC 5769 vectors ---------------------------------------------------------

TEST(StunVectors, SampleRequestParsesAndAuthenticates) {
  // The parse runs on a mutable copy, so the comparison at the end can show that nothing in it was
  // written.
  bytes copy = sample_request;
  message_ptr m(stun_parse(copy.data(), copy.size()));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->msg_class, stun_class_request);
  EXPECT_EQ(m->method, stun_method_binding);
  EXPECT_EQ(m->username, "evtj:h6vY");
  EXPECT_EQ(m->priority, 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled, 0x932ff9b151263b36ull);
  EXPECT_EQ(m->ice_controlling, 0u);
  EXPECT_FALSE(m->use_candidate);
  EXPECT_TRUE(m->has_fingerprint);
  EXPECT_EQ(m->length, sample_request.size());
  // The parsed message points into the caller's buffer rather than copying it. The transaction id
  // sits at offset 8, after type, length and cookie.
  EXPECT_EQ(m->raw, copy.data());
  EXPECT_EQ(m->transaction_id, copy.data() + 8);
  // Stepping back 28 bytes from the end passes the 8-byte FINGERPRINT and the 20-byte HMAC value.
  // So integrity points at the value, not at the attribute header.
  EXPECT_EQ(m->integrity, copy.data() + sample_request.size() - 28);

  EXPECT_EQ(m->check_integrity("evtj", short_term_password), stun_integrity_valid);
  // This password differs from the right one only in the case of its last letter.
  EXPECT_EQ(m->check_integrity("evtj", "VOkJxbRl1RmTxUk/WvJxBT"), stun_integrity_wrong);
  // Checking must not touch the received bytes (another reader may hold them).
  EXPECT_EQ(copy, sample_request);
}

TEST(StunVectors, ResponsesParseAndCarryValidIntegrity) {
  struct {
    const char* name;
    const bytes* message;
  } cases[] = {{"ipv4", &sample_ipv4_response}, {"ipv6", &sample_ipv6_response}};
  for (const auto& c : cases) {
    auto m = parse(*c.message);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->msg_class, stun_class_success) << c.name;
    EXPECT_EQ(m->method, stun_method_binding) << c.name;
    EXPECT_TRUE(m->has_fingerprint) << c.name;
    // integrity_matches takes the attribute offset size - 32, which is the 24-byte
    // MESSAGE-INTEGRITY attribute followed by the 8-byte FINGERPRINT.
    ASSERT_NE(m->integrity, nullptr) << c.name;
    // Responses are not ours to authenticate...
    EXPECT_EQ(m->check_integrity("evtj", short_term_password), stun_integrity_unchecked);
    // ...but the vector's digest agrees with our HMAC.
    EXPECT_TRUE(integrity_matches(*c.message, c.message->size() - 32, short_term_password))
        << c.name;
  }
}

TEST(StunVectors, LongTermRequestParsesWithoutFingerprint) {
  auto m = parse(sample_long_term_request);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->username, "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9");
  EXPECT_FALSE(m->has_fingerprint);
  ASSERT_NE(m->integrity, nullptr);
  // Only short-term credentials are checked: this name has no "ufrag:" form.
  EXPECT_EQ(m->check_integrity("x", "TheMatrIX"), stun_integrity_wrong);

  // The digest itself is plain HMAC-SHA1 keyed with MD5(user:realm:password).
  std::string key_input = m->username + ":example.org:TheMatrIX";
  // An MD5 digest is 16 bytes, which is why key is sized that way. EVP_Digest returns 1 on success
  // and writes the actual digest size into key_length.
  unsigned char key[16];
  unsigned int key_length = 0;
  ASSERT_EQ(EVP_Digest(key_input.data(), key_input.size(), key, &key_length, EVP_md5(), nullptr), 1);
  std::string key_text(reinterpret_cast<char*>(key), key_length);
  // This vector has no FINGERPRINT, so the 24-byte MESSAGE-INTEGRITY attribute is last. Its header
  // length already ends after it, so the signed part is everything before those 24 bytes with no
  // length rewrite.
  auto digest = stun_hmac_sha1(key_text, sample_long_term_request.data(),
                               sample_long_term_request.size() - 24);
  ASSERT_TRUE(digest);
  EXPECT_EQ(std::memcmp(digest->data(), m->integrity, 20), 0);
}

TEST(StunVectors, BuilderReproducesSuccessResponses) {
  auto request = parse(sample_request);
  ASSERT_TRUE(request);
  sockaddr_in v4 = ipv4_peer("192.0.2.1", 32853);
  sockaddr_in6 v6 = ipv6_peer("2001:db8:1234:5678:11:2233:4455:6677", 32853);
  struct {
    const char* name;
    const sockaddr* peer;
    const bytes* golden;
    const bytes* vector;
    size_t address_size;
  } cases[] = {
      {"ipv4", reinterpret_cast<const sockaddr*>(&v4), &golden_ipv4_success,
       &sample_ipv4_response, 12},
      {"ipv6", reinterpret_cast<const sockaddr*>(&v6), &golden_ipv6_success,
       &sample_ipv6_response, 24},
  };
  for (const auto& c : cases) {
    // Each round builds a fresh success response from the same parsed request, so the transaction
    // id is the 2.1 one.
    message_ptr response(request->make_success_response());
    // The pointer must stay valid until build runs; v4 and v6 live for the whole test.
    response->mapped_address = c.peer;
    response->set_password(short_term_password);
    // The zeroed buffer makes any byte the builder leaves untouched show up in the golden
    // comparison.
    uint8_t buffer[stun_buffer_size] = {};
    response->build(buffer);
    ASSERT_NE(response->length, 0u) << c.name;
    EXPECT_EQ(wire(*response), *c.golden) << c.name;
    EXPECT_TRUE(response->has_fingerprint);
    EXPECT_EQ(response->transaction_id, buffer + 8);
    // As in the parsed case, integrity points at the 20-byte HMAC value, 28 bytes before the end.
    EXPECT_EQ(response->integrity, buffer + response->length - 28);
    // The XOR-MAPPED-ADDRESS attribute is the RFC's, byte for byte.
    bytes ours(buffer + 20, buffer + 20 + c.address_size);
    // In both vectors the address attribute starts at 36: the 20-byte header plus a 16-byte
    // attribute before it. Ours starts at 20 because it is the first attribute. The sizes are 4 +
    // 8 bytes for IPv4 and 4 + 20 for IPv6.
    bytes theirs(c.vector->begin() + 36, c.vector->begin() + 36 + c.address_size);
    EXPECT_EQ(ours, theirs) << c.name;
  }
}

TEST(StunVectors, BuilderReproducesErrorResponse) {
  auto request = parse(sample_request);
  ASSERT_TRUE(request);
  // An error response made from a parsed request keeps that request's transaction id.
  message_ptr response(request->make_error_response(401));
  response->set_password(short_term_password);  // ignored: errors are unsigned
  // set_password leaves the password empty for an error response.
  EXPECT_TRUE(response->password.empty());
  uint8_t buffer[stun_buffer_size] = {};
  response->build(buffer);
  EXPECT_EQ(wire(*response), golden_error_401);
  EXPECT_EQ(response->integrity, nullptr);

  // Even a password forced into the field does not sign an error response.
  response->password = short_term_password;
  // Rebuilding into the same buffer with a non-empty password must still give the unsigned bytes.
  response->build(buffer);
  EXPECT_EQ(wire(*response), golden_error_401);
}

// ---- parsing edge cases -------------------------------------------------------

TEST(StunParse, RefusesMalformedMessages) {
  // A well-formed 24-byte MESSAGE-INTEGRITY attribute. Its digest is never checked, because every
  // case that uses it fails on structure.
  const bytes mi = hex("00 08 00 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  bytes bad_fingerprint = sample_request;
  // Flipping one bit of the CRC makes the FINGERPRINT disagree with the bytes before it.
  bad_fingerprint.back() ^= 1;
  bytes trailing = with_header(0x0001, {});
  // The header claims a 0-byte body but two more bytes follow.
  trailing.insert(trailing.end(), {0, 0});
  bytes bad_cookie = with_header(0x0001, {});
  bad_cookie[7] = 0x43;
  bytes after_fingerprint = with_header(0x0001, {});
  // Appending the FINGERPRINT sets the length to 8. The zero-length attribute after it adds 4,
  // which fits in the low length byte.
  append_fingerprint(after_fingerprint);
  {
    bytes extra = hex("00 22 00 00");
    after_fingerprint.insert(after_fingerprint.end(), extra.begin(), extra.end());
    after_fingerprint[3] += 4;
  }
  bytes unknown_after_integrity = mi;
  unknown_after_integrity.insert(unknown_after_integrity.end(), {0x00, 0x22, 0x00, 0x00});
  bytes integrity_twice = mi;
  integrity_twice.insert(integrity_twice.end(), mi.begin(), mi.end());

  struct {
    const char* name;
    bytes message;
  } cases[] = {
      {"19 bytes", bytes(sample_request.begin(), sample_request.begin() + 19)},
      {"first byte 3", with_header(0x0301, {})},
      {"first byte 0x80", with_header(0x8001, {})},
      {"bad cookie", bad_cookie},
      {"length beyond size", [] { auto m = with_header(0x0001, {}); m[3] = 4; return m; }()},
      {"length not multiple of 4", with_header(0x0001, hex("00 22"))},
      {"2 bytes trailing garbage", trailing},
      {"value past end", with_header(0x0001, hex("00 22 00 08 00 00 00 00"))},
      {"integrity 16 bytes", with_header(0x0001, bytes(mi.begin(), mi.end() - 4))},
      {"priority 3 bytes", with_header(0x0001, hex("00 24 00 03 00 00 00 00"))},
      {"priority 8 bytes", with_header(0x0001, hex("00 24 00 08 00 00 00 00 00 00 00 00"))},
      {"use-candidate 4 bytes", with_header(0x0001, hex("00 25 00 04 00 00 00 00"))},
      {"controlled 4 bytes", with_header(0x0001, hex("80 29 00 04 00 00 00 00"))},
      {"controlling 4 bytes", with_header(0x0001, hex("80 2a 00 04 00 00 00 00"))},
      {"error-code 3 bytes", with_header(0x0111, hex("00 09 00 03 00 00 04 00"))},
      {"fingerprint 8 bytes", with_header(0x0001, hex("80 28 00 08 00 00 00 00 00 00 00 00"))},
      {"wrong fingerprint", bad_fingerprint},
      {"attribute after fingerprint", after_fingerprint},
      {"unknown after integrity", with_header(0x0001, unknown_after_integrity)},
      {"integrity twice", with_header(0x0001, integrity_twice)},
  };
  // Each message is copied by parse, and a null result is the expected rejection.
  for (const auto& c : cases) {
    EXPECT_FALSE(parse(c.message)) << c.name;
  }
  // A null pointer is refused even when it comes with a length that would be enough for a header.
  EXPECT_EQ(stun_parse(nullptr, 20), nullptr);
}

// The class bits sit at 0x0010 and 0x0100, and the method fills the remaining 12 bits. For
// example, 0x0111 gives class 3 and method 1. For 0x0200, bit 9 moves down two places to method
// 0x080. For 0x00E0, bits 5-7 move down one place to method 0x070.
TEST(StunParse, DecodesClassAndMethodBits) {
  struct {
    uint16_t type, msg_class, method;
  } cases[] = {
      {0x0001, 0, 1}, {0x0011, 1, 1}, {0x0101, 2, 1}, {0x0111, 3, 1}, {0x0003, 0, 3},
      {0x000F, 0, 0x00F}, {0x00E0, 0, 0x070}, {0x0200, 0, 0x080}, {0x02EF, 0, 0x0FF},
  };
  for (const auto& c : cases) {
    auto m = parse(with_header(c.type, {}));
    ASSERT_TRUE(m) << std::hex << c.type;
    EXPECT_EQ(m->msg_class, c.msg_class) << std::hex << c.type;
    EXPECT_EQ(m->method, c.method) << std::hex << c.type;
    // And the builder writes the same type back.
    m->msg_class = c.msg_class;
    uint8_t buffer[stun_buffer_size] = {};
    // Building a parsed message writes a new header into buffer, so the type comes out of the same
    // class and method fields.
    m->build(buffer);
    ASSERT_NE(m->length, 0u);
    EXPECT_EQ((buffer[0] << 8) | buffer[1], c.type);
  }
}

TEST(StunParse, BareBindingRequestParsesButCannotBeChecked) {
  auto m = parse(with_header(0x0001, {}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->msg_class, 0);
  EXPECT_EQ(m->method, 1);
  EXPECT_TRUE(m->username.empty());
  EXPECT_EQ(m->integrity, nullptr);
  EXPECT_FALSE(m->has_fingerprint);
  // A request with no MESSAGE-INTEGRITY is reported as unchecked, not as wrong.
  EXPECT_EQ(m->check_integrity("evtj", short_term_password), stun_integrity_unchecked);
}

TEST(StunParse, AttributesAndSkips) {
  // Unknown 0x0022 before MESSAGE-INTEGRITY is skipped (with its padding);
  // a message without FINGERPRINT parses.
  bytes body = hex("00 22 00 03 61 62 63 00  00 24 00 04 00 00 00 07  00 25 00 00"
                   "00 06 00 02 61 62 00 00  00 06 00 02 3a 63 00 00  00 20 00 05 01 02 03 04 05 00 00 00");
  auto m = parse(with_header(0x0001, body));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->priority, 7u);
  EXPECT_TRUE(m->use_candidate);
  EXPECT_EQ(m->username, "ab:c");  // two USERNAMEs append
  EXPECT_FALSE(m->has_fingerprint);

  // The same unknown attribute right before MESSAGE-INTEGRITY is still skipped.
  auto before_integrity = parse(with_header(
      0x0001, hex("00 22 00 00  00 08 00 14 00 00 00 00 00 00 00 00 00 00 00 00"
                  "00 00 00 00 00 00 00 00")));
  ASSERT_TRUE(before_integrity);
  EXPECT_NE(before_integrity->integrity, nullptr);

  auto error = parse(with_header(0x0111, hex("00 09 00 04 00 00 04 01")));
  ASSERT_TRUE(error);
  // error_code combines the class digit times 100 with the number byte, giving 401 here and 487
  // below. A reason phrase that follows is allowed and padded to 4 bytes.
  EXPECT_EQ(error->error_code, 401);
  auto with_reason = parse(with_header(0x0111, hex("00 09 00 06 00 00 04 57 4f 4b 00 00")));
  ASSERT_TRUE(with_reason);
  EXPECT_EQ(with_reason->error_code, 487);
}

// A maximal message (header length 65532) walks past offset 65535; a 16-bit
// offset would wrap back into the header and re-read it.
TEST(StunParse, MaximalMessageWalksPastSixteenBitOffsets) {
  // The body is 4 + 65520 = 65524 bytes and the message 65544. FINGERPRINT brings it to 65552, so
  // the header length becomes 65532, the largest multiple of 4 that fits in 16 bits.
  bytes value(65520, 'u');
  bytes body = {0x00, 0x06, static_cast<uint8_t>(value.size() >> 8),
                static_cast<uint8_t>(value.size())};
  body.insert(body.end(), value.begin(), value.end());
  bytes m = with_header(0x0001, body);
  append_fingerprint(m);
  ASSERT_EQ(m.size(), 65552u);
  auto parsed = parse(m);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->username.size(), value.size());
  EXPECT_TRUE(parsed->has_fingerprint);

  // One unknown attribute whose end lands exactly on 65552 (0x10010).
  bytes one(65532, 0);
  // Type 0x0022 is unknown to the parser. Its declared length is 65528, so 4 + 65528 fills the
  // 65532-byte body exactly.
  one[1] = 0x22;
  one[2] = static_cast<uint8_t>(65528 >> 8);
  one[3] = static_cast<uint8_t>(65528 & 0xff);
  bytes big = with_header(0x0001, one);
  ASSERT_EQ(big.size(), 65552u);
  EXPECT_TRUE(parse(big));
}

// ---- credentials --------------------------------------------------------------

TEST(StunIntegrity, UsernameMustBeLocalUfragColonAnything) {
  struct {
    const char* username;
    int expected;
  } cases[] = {
      {"abcd:peer", stun_integrity_valid},
      {"abcd:", stun_integrity_valid},
      {"abcd:x:y", stun_integrity_valid},
      {"abcde:peer", stun_integrity_wrong},
      {"abcd", stun_integrity_wrong},
      {"abc:peer", stun_integrity_wrong},
      {"ABCD:peer", stun_integrity_wrong},
      {"xbcd:peer", stun_integrity_wrong},
  };
  for (const auto& c : cases) {
    stun_message request;
    request.method = stun_method_binding;
    request.username = c.username;
    request.priority = 1;
    // The request is signed with the same password that check_integrity gets, so only the username
    // decides each outcome.
    request.set_password("secret-password");
    uint8_t buffer[stun_buffer_size] = {};
    request.build(buffer);
    // The message is parsed from its own wire bytes, so the check runs on the MESSAGE-INTEGRITY
    // the builder wrote.
    auto parsed = parse(wire(request));
    ASSERT_TRUE(parsed) << c.username;
    EXPECT_EQ(parsed->check_integrity("abcd", "secret-password"), c.expected) << c.username;
  }
}

TEST(StunIntegrity, TamperedUnfingerprintedRequestFails) {
  stun_message request;
  request.method = stun_method_binding;
  request.username = "abcd:peer";
  request.priority = 0x12345678;
  request.set_password("pw");
  uint8_t buffer[stun_buffer_size] = {};
  request.build(buffer);
  // Drop the FINGERPRINT so tampering survives parsing.
  bytes m(buffer, buffer + request.length - 8);
  // The length is lowered in its low byte only, which needs that byte to be at least 8.
  m[3] -= 8;
  ASSERT_TRUE(parse(m));
  EXPECT_EQ(parse(m)->check_integrity("abcd", "pw"), stun_integrity_valid);
  // One bit of the message body changes, so the HMAC over the signed part no longer matches.
  m[20 + 16 + 4] ^= 0x01;  // a PRIORITY byte
  auto tampered = parse(m);
  ASSERT_TRUE(tampered);
  EXPECT_EQ(tampered->check_integrity("abcd", "pw"), stun_integrity_wrong);
}

// ---- building -----------------------------------------------------------------

TEST(StunBuild, RoundTripsEveryRequestAttribute) {
  // The fixed seed makes every run build the same 50 messages.
  std::mt19937 random(1234);
  for (int round = 0; round < 50; ++round) {
    stun_message request;
    request.method = stun_method_binding;
    size_t name_length = 1 + random() % 300;
    // Usernames of 1 to 300 arbitrary bytes, including NUL and bytes that are not valid UTF-8,
    // must come back unchanged.
    for (size_t i = 0; i < name_length; ++i) request.username += static_cast<char>(random());
    // Setting bit 0 keeps the value nonzero. The ICE-CONTROLLING value is also made nonzero the
    // same way.
    request.priority = random() | 1;
    request.ice_controlling = (uint64_t{random()} << 32) | random() | 1;
    // ICE-CONTROLLED is left at 0 on odd rounds, and the parse must then report 0 again.
    request.ice_controlled = round % 2 ? 0 : (uint64_t{random()} << 32) | 1;
    request.use_candidate = round % 3 == 0;
    std::string password(1 + random() % 40, 'p');
    request.set_password(password);
    uint8_t buffer[stun_buffer_size] = {};
    request.build(buffer);
    ASSERT_NE(request.length, 0u);
    auto parsed = parse(wire(request));
    ASSERT_TRUE(parsed) << round;
    EXPECT_EQ(parsed->username, request.username);
    EXPECT_EQ(parsed->priority, request.priority);
    EXPECT_EQ(parsed->ice_controlling, request.ice_controlling);
    EXPECT_EQ(parsed->ice_controlled, request.ice_controlled);
    EXPECT_EQ(parsed->use_candidate, request.use_candidate);
    EXPECT_TRUE(parsed->has_fingerprint);
    // The integrity attribute sits 32 bytes before the end: 24 for itself and 8 for FINGERPRINT.
    EXPECT_TRUE(integrity_matches(wire(request), request.length - 32, password));
  }
}

// With no password, a message is 20 header bytes, plus 4 + the padded username, plus the 8-byte
// FINGERPRINT. For 2016 that is 20 + 4 + 2016 + 8 = 2048. For 2017 the username pads to 2020,
// giving 2052.
TEST(StunBuild, SizeLimit) {
  struct {
    size_t username_length;
    size_t capacity;
    uint32_t expected_length;
  } cases[] = {
      {2016, stun_buffer_size, 2048},  // exactly 2048 bytes
      {2017, stun_buffer_size, 0},     // padded to 2020: 2052
      {5000, stun_buffer_size, 0},
      {70000, 100000, 0},              // would not even fit the 16-bit length
      {100, 64, 0},                    // a smaller caller buffer is respected
  };
  for (const auto& c : cases) {
    stun_message m;
    m.method = stun_method_binding;
    m.username.assign(c.username_length, 'n');
    // The buffer is filled with 0xEE so that any byte written on a refused build shows up. The
    // vector is never smaller than stun_buffer_size, even when the capacity passed in is.
    std::vector<uint8_t> buffer(std::max(c.capacity, stun_buffer_size), 0xEE);
    m.build(buffer.data(), c.capacity);
    EXPECT_EQ(m.length, c.expected_length) << c.username_length;
    if (c.expected_length == 0) {
      EXPECT_EQ(m.raw, nullptr);
      EXPECT_FALSE(m.has_fingerprint);
      // On refusal, length is 0, raw is null and the first byte is untouched.
      EXPECT_EQ(buffer[0], 0xEE) << "nothing is written";
    } else {
      EXPECT_TRUE(parse(wire(m)));
    }
  }
}

TEST(StunBuild, XorMappedAddressOnlyForBindingSuccessToInetPeers) {
  auto request = parse(sample_request);
  ASSERT_TRUE(request);
  // A socket address that is neither IPv4 nor IPv6 must not produce an address attribute.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  sockaddr_in v4 = ipv4_peer("10.1.2.3", 5000);
  struct {
    const char* name;
    uint16_t msg_class, method;
    const sockaddr* peer;
    uint32_t expected_length;
  } cases[] = {
      {"unix peer", stun_class_success, 1, reinterpret_cast<const sockaddr*>(&local), 28},
      {"no peer", stun_class_success, 1, nullptr, 28},
      {"not binding", stun_class_success, 3, reinterpret_cast<const sockaddr*>(&v4), 28},
      {"indication", stun_class_indication, 1, reinterpret_cast<const sockaddr*>(&v4), 28},
      {"binding success", stun_class_success, 1, reinterpret_cast<const sockaddr*>(&v4), 40},
  };
  // With no password, the response is 20 header bytes plus 8 for FINGERPRINT, which is 28. Only a
  // Binding success to an IPv4 peer adds the 12-byte XOR-MAPPED-ADDRESS, which makes 40.
  for (const auto& c : cases) {
    message_ptr m(request->make_success_response());
    m->msg_class = c.msg_class;
    m->method = c.method;
    m->mapped_address = c.peer;
    uint8_t buffer[stun_buffer_size] = {};
    m->build(buffer);
    EXPECT_EQ(m->length, c.expected_length) << c.name;
  }
}

// A response keeps the request's transaction id even after the request and
// the datagram it pointed into are gone.
TEST(StunBuild, ResponseOutlivesRequestBuffer) {
  auto datagram = std::make_unique<bytes>(sample_request);
  message_ptr request(stun_parse(datagram->data(), datagram->size()));
  ASSERT_TRUE(request);
  // The error response is made while the request and its datagram still exist.
  message_ptr response(request->make_error_response(400));
  // The request is destroyed, and its datagram is overwritten and then freed. The id at bytes 8-20
  // can then survive only if the response keeps its own copy.
  request.reset();
  std::fill(datagram->begin(), datagram->end(), 0xAA);
  datagram.reset();
  uint8_t buffer[stun_buffer_size] = {};
  response->build(buffer);
  ASSERT_NE(response->length, 0u);
  EXPECT_EQ(bytes(buffer + 8, buffer + 20), hex("b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"));
  auto parsed = parse(wire(*response));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->error_code, 400);

  // Building again into the same buffer (transaction id now points into it).
  response->build(buffer);
  EXPECT_EQ(bytes(buffer + 8, buffer + 20), hex("b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"));
}
