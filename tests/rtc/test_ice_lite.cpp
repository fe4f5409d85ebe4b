// ICE-lite responder: answers to Binding requests read back by an independent
// decoder and HMAC, every refusal with its error code, credential changes,
// the selected peer address, and the credential generator's sequence.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "rtc/ice_lite.h"
#include "rtc/stun_message.h"

namespace {

using bytes = std::vector<uint8_t>;
using message_ptr = std::unique_ptr<stun_message, stun_message_deleter>;

// The responder's own credentials; requests signed with them are valid.
const std::string server_ufrag = "k3q9";
const std::string server_pwd = "abcdefghij0123456789wxyz";
const std::string browser_ufrag = "Br0w";

// Reads a big-endian 16-bit field.
uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The defaults describe a valid Binding request from the browser signed with the server password;
// the refusal table changes one field at a time. The username puts the responder's ufrag first.
struct request_spec {
  uint16_t msg_class = stun_class_request;
  uint16_t method = stun_method_binding;
  std::string username = server_ufrag + ":" + browser_ufrag;
  std::string password = server_pwd;
  // The "no priority" case sets this to zero and expects a missing-attribute refusal.
  uint32_t priority = 0x6E7F1EFF;
  bool use_candidate = false;
  bool fingerprint = true;
};

// Fixed transaction id that every response must echo.
const uint8_t request_transaction[stun_transaction_id_size] = {
    0xB7, 0xE7, 0xA7, 0x01, 0xBC, 0x34, 0xD6, 0x86, 0xFA, 0x87, 0xDF, 0xAE};

// Builds the request with stun_message::build into a stack buffer; m.length is then the wire size
// and must not be zero.
bytes make_wire(const request_spec& spec) {
  stun_message m;
  m.msg_class = spec.msg_class;
  m.method = spec.method;
  m.transaction_id = request_transaction;
  m.username = spec.username;
  m.priority = spec.priority;
  m.use_candidate = spec.use_candidate;
  m.ice_controlling = 0x932FF9B151263B36ull;
  // An empty password is what the "no message integrity" case uses.
  m.password = spec.password;
  uint8_t buffer[stun_buffer_size] = {};
  m.build(buffer, sizeof(buffer));
  EXPECT_NE(m.length, 0u);
  bytes wire(buffer, buffer + m.length);
  if (!spec.fingerprint) {
    // MESSAGE-INTEGRITY was computed over a length that ends at itself, so it
    // stays valid when FINGERPRINT is cut off.
    wire.resize(wire.size() - 8);
    uint16_t body = static_cast<uint16_t>(wire.size() - stun_header_size);
    wire[2] = static_cast<uint8_t>(body >> 8);
    wire[3] = static_cast<uint8_t>(body);
  }
  return wire;
}

// A parsed message refers into its datagram, so the two are kept together.
struct received {
  // The bytes live on the heap so moving a received does not move the memory the message points
  // into.
  std::unique_ptr<bytes> data;
  message_ptr message;
};

received receive(const request_spec& spec, bool via_tcp = false) {
  auto data = std::make_unique<bytes>(make_wire(spec));
  message_ptr message(stun_parse(data->data(), data->size()));
  EXPECT_NE(message, nullptr);
  // Marks the request as arriving over TCP when asked.
  if (message) message->via_tcp = via_tcp ? 1 : 0;
  return {std::move(data), std::move(message)};
}

// Builds an IPv4 peer with the port in network order inside a zeroed sockaddr_storage.
sockaddr_storage ipv4_peer(const char* address, uint16_t port) {
  sockaddr_storage storage{};
  auto* peer = reinterpret_cast<sockaddr_in*>(&storage);
  peer->sin_family = AF_INET;
  peer->sin_port = htons(port);
  inet_pton(AF_INET, address, &peer->sin_addr);
  return storage;
}

// Same for IPv6; flow info and scope id stay zero.
sockaddr_storage ipv6_peer(const char* address, uint16_t port) {
  sockaddr_storage storage{};
  auto* peer = reinterpret_cast<sockaddr_in6*>(&storage);
  peer->sin6_family = AF_INET6;
  peer->sin6_port = htons(port);
  inet_pton(AF_INET6, address, &peer->sin6_addr);
  return storage;
}

const sockaddr* as_address(const sockaddr_storage& storage) {
  return reinterpret_cast<const sockaddr*>(&storage);
}

// Compares family, port and address only; any family other than AF_INET is compared as IPv6.
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port &&
         std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
}

// One response read back without the parser under test's help for the parts
// it does not model (XOR-MAPPED-ADDRESS, where MESSAGE-INTEGRITY sits).
struct decoded_response {
  uint16_t type = 0;
  bytes transaction;
  std::optional<sockaddr_storage> mapped;
  // Where MESSAGE-INTEGRITY starts, kept for the HMAC check.
  std::optional<size_t> integrity_offset;  // offset of the attribute header
  std::optional<uint16_t> error_code;
  bool fingerprint_last = false;
};

// Walks the attributes: a 4-byte type and length header, then the value padded to a multiple of 4.
decoded_response decode(const bytes& wire) {
  decoded_response out;
  EXPECT_GE(wire.size(), stun_header_size);
  if (wire.size() < stun_header_size) return out;
  out.type = read_u16(wire.data());
  // The header's length field must equal the bytes after the 20-byte header.
  EXPECT_EQ(read_u16(wire.data() + 2), wire.size() - stun_header_size);
  // Bytes 8 to 19 are the transaction id, after type, length and the 4-byte magic cookie.
  out.transaction.assign(wire.begin() + 8, wire.begin() + 20);
  size_t offset = stun_header_size;
  while (offset + 4 <= wire.size()) {
    uint16_t type = read_u16(&wire[offset]);
    size_t length = read_u16(&wire[offset + 2]);
    const uint8_t* value = &wire[offset + 4];
    if (offset + 4 + length > wire.size()) {
      ADD_FAILURE() << "attribute runs past the end";
      return out;
    }
    if (type == stun_attr_xor_mapped_address) {
      sockaddr_storage storage{};
      // The port is XORed with the cookie's top 16 bits; 50000 (0xC350) is carried as 0xE242.
      uint16_t port = read_u16(value + 2) ^ 0x2112;
      if (value[1] == 1 && length == 8) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        uint8_t raw[4];
        const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        for (int i = 0; i < 4; ++i) raw[i] = value[4 + i] ^ cookie[i];
        std::memcpy(&a->sin_addr, raw, 4);
      } else if (value[1] == 2 && length == 20) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        uint8_t key[16] = {0x21, 0x12, 0xA4, 0x42};
        // For IPv6 the key is the cookie followed by the 12-byte transaction id.
        std::memcpy(key + 4, &wire[8], 12);
        for (int i = 0; i < 16; ++i) a->sin6_addr.s6_addr[i] = value[4 + i] ^ key[i];
      } else {
        ADD_FAILURE() << "bad XOR-MAPPED-ADDRESS";
      }
      out.mapped = storage;
    } else if (type == stun_attr_message_integrity) {
      out.integrity_offset = offset;
    } else if (type == stun_attr_error_code && length >= 4) {
      // Byte 2 is the class and byte 3 the number: 4 and 1 give 401.
      out.error_code = static_cast<uint16_t>(value[2] * 100 + value[3]);
    } else if (type == stun_attr_fingerprint) {
      // True only when FINGERPRINT's 8 bytes end the message.
      out.fingerprint_last = offset + 8 == wire.size();
    }
    // Value lengths round up to 4: a 5-byte value moves the offset by 4 + 8.
    offset += 4 + ((length + 3) & ~size_t{3});
  }
  return out;
}

// HMAC-SHA1 straight from the crypto library, not through the STUN helpers.
bool integrity_verifies(const bytes& wire, size_t attribute_offset, const std::string& key) {
  // The HMAC covers the message up to the integrity attribute, with the length field rewritten to
  // end just after that 24-byte attribute (4 header + 20 HMAC); at offset 48 that is 48 + 24 − 20
  // = 52.
  bytes covered(wire.begin(), wire.begin() + attribute_offset);
  uint16_t body = static_cast<uint16_t>(attribute_offset + 24 - stun_header_size);
  covered[2] = static_cast<uint8_t>(body >> 8);
  covered[3] = static_cast<uint8_t>(body);
  uint8_t digest[20];
  size_t digest_size = 0;
  // One-shot HMAC-SHA1 keyed with the password; a null return means the computation failed.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(),
                covered.data(), covered.size(), digest, sizeof(digest), &digest_size) ==
      nullptr) {
    return false;
  }
  // The stored HMAC is the 20 bytes after the attribute header.
  return digest_size == 20 && std::memcmp(digest, &wire[attribute_offset + 4], 20) == 0;
}

struct sent_packet {
  bytes data;
  sockaddr_storage peer{};
};

// A responder with both callbacks recording what they were told.
struct responder {
  std::shared_ptr<IceServer> ice = std::make_shared<IceServer>(server_ufrag, server_pwd);
  std::vector<sent_packet> sent;
  std::vector<bool> selections;

  responder() {
    // Records each datagram and its destination, copying only as much of the address as its family
    // needs.
    ice->set_send_callback([this](const uint8_t* data, size_t length, const sockaddr* peer) {
      sent_packet packet;
      packet.data.assign(data, data + length);
      std::memcpy(&packet.peer, peer,
                  peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
      sent.push_back(std::move(packet));
    });
    // Records whether each selection came over TCP.
    ice->set_selected_callback([this](bool via_tcp) { selections.push_back(via_tcp); });
  }

  // Returns 999 when the request does not parse, a value no test expects.
  int process(const request_spec& spec, const sockaddr_storage& peer, bool send = true,
              bool via_tcp = false) {
    received r = receive(spec, via_tcp);
    if (!r.message) return 999;
    return ice->process_stun(send, *r.message, as_address(peer));
  }

  // Empty when the responder has selected nothing yet.
  std::optional<sockaddr_storage> selected() const {
    sockaddr_storage address{};
    if (!ice->selected_address(&address)) return std::nullopt;
    return address;
  }
};

// A Binding success (0x0101) echoing the transaction, mapping back to the peer, signed with key,
// ending in FINGERPRINT, with no error, sent to that peer, and accepted by stun_parse.
void expect_success_response(const sent_packet& packet, const sockaddr_storage& peer,
                             const std::string& key) {
  decoded_response response = decode(packet.data);
  EXPECT_EQ(response.type, 0x0101);  // Binding success
  EXPECT_EQ(response.transaction,
            bytes(request_transaction, request_transaction + stun_transaction_id_size));
  ASSERT_TRUE(response.mapped.has_value());
  EXPECT_TRUE(same_address(*response.mapped, peer));
  ASSERT_TRUE(response.integrity_offset.has_value());
  EXPECT_TRUE(integrity_verifies(packet.data, *response.integrity_offset, key));
  EXPECT_TRUE(response.fingerprint_last);
  EXPECT_FALSE(response.error_code.has_value());
  EXPECT_TRUE(same_address(packet.peer, peer));
  // Our own parser accepts it too (its FINGERPRINT is right).
  message_ptr parsed(stun_parse(packet.data.data(), packet.data.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_TRUE(parsed->has_fingerprint);
}

// An error response of the given type and code: unsigned, with no mapped address, FINGERPRINT
// last, sent back to the requester.
void expect_error_response(const sent_packet& packet, uint16_t method_type, uint16_t code,
                           const sockaddr_storage& peer) {
  decoded_response response = decode(packet.data);
  EXPECT_EQ(response.type, method_type);
  EXPECT_EQ(response.transaction,
            bytes(request_transaction, request_transaction + stun_transaction_id_size));
  EXPECT_EQ(response.error_code, code);
  EXPECT_FALSE(response.integrity_offset.has_value());
  EXPECT_FALSE(response.mapped.has_value());
  EXPECT_TRUE(response.fingerprint_last);
  EXPECT_TRUE(same_address(packet.peer, peer));
}

// Two distinct IPv4 peers so the tests can see which source was selected.
const sockaddr_storage peer_a = ipv4_peer("192.0.2.10", 50000);
const sockaddr_storage peer_b = ipv4_peer("198.51.100.7", 61234);

// ---- answers and selection ---------------------------------------------------

TEST(IceLite, ValidRequestIsAnsweredAndSelectsItsSource) {
  responder r;
  EXPECT_FALSE(r.selected().has_value());
  EXPECT_EQ(r.process({}, peer_a), ice_result_ok);
  ASSERT_EQ(r.sent.size(), 1u);
  expect_success_response(r.sent[0], peer_a, server_pwd);
  // Signing with a different key fails, so the HMAC depends on the password.
  EXPECT_FALSE(integrity_verifies(r.sent[0].data, *decode(r.sent[0].data).integrity_offset,
                                  "another password"));
  ASSERT_TRUE(r.selected().has_value());
  EXPECT_TRUE(same_address(*r.selected(), peer_a));
  // One selection, reported as not over TCP.
  EXPECT_EQ(r.selections, std::vector<bool>{false});
}

TEST(IceLite, Ipv6PeerGetsItsAddressBack) {
  responder r;
  sockaddr_storage peer = ipv6_peer("2001:db8:1234:5678:9abc:def0:1357:2468", 40404);
  EXPECT_EQ(r.process({}, peer), ice_result_ok);
  ASSERT_EQ(r.sent.size(), 1u);
  expect_success_response(r.sent[0], peer, server_pwd);
  EXPECT_TRUE(same_address(*r.selected(), peer));
}

TEST(IceLite, SelectedCallbackIsToldThePath) {
  responder r;
  // Each selection reports the transport of the request that caused it.
  EXPECT_EQ(r.process({}, peer_a, true, /*via_tcp=*/true), ice_result_ok);
  EXPECT_EQ(r.process({}, peer_a, true, /*via_tcp=*/false), ice_result_ok);
  EXPECT_EQ(r.selections, (std::vector<bool>{true, false}));
}

TEST(IceLite, LastValidRequestWinsWithOrWithoutUseCandidate) {
  responder r;
  request_spec nominating;
  nominating.use_candidate = true;
  sockaddr_storage peer_c = ipv6_peer("2001:db8::c", 3478);

  EXPECT_EQ(r.process({}, peer_a), ice_result_ok);
  EXPECT_TRUE(same_address(*r.selected(), peer_a));
  EXPECT_EQ(r.process(nominating, peer_b), ice_result_ok);
  EXPECT_TRUE(same_address(*r.selected(), peer_b));
  // A later check without USE-CANDIDATE still moves the address: there is no
  // nomination state to hold on to the nominated pair.
  EXPECT_EQ(r.process({}, peer_c), ice_result_ok);
  EXPECT_TRUE(same_address(*r.selected(), peer_c));
  // Each valid check reported its own selection.
  EXPECT_EQ(r.selections.size(), 3u);
  ASSERT_EQ(r.sent.size(), 3u);
  expect_success_response(r.sent[2], peer_c, server_pwd);
}

TEST(IceLite, SendFalseChecksAndSelectsButTransmitsNothing) {
  responder r;
  // With send false the request is still checked and selects its source, but nothing goes out.
  EXPECT_EQ(r.process({}, peer_a, /*send=*/false), ice_result_ok);
  EXPECT_TRUE(r.sent.empty());
  EXPECT_TRUE(same_address(*r.selected(), peer_a));
  EXPECT_EQ(r.selections.size(), 1u);

  request_spec wrong;
  wrong.password = "not the password";
  // A refusal with send false sends no error either, and the selection stays.
  EXPECT_EQ(r.process(wrong, peer_b, /*send=*/false), ice_result_unauthorized);
  EXPECT_TRUE(r.sent.empty());
  EXPECT_TRUE(same_address(*r.selected(), peer_a));
}

TEST(IceLite, WorksWithoutCallbacks) {
  // No callbacks are set; processing and refusing must still work.
  IceServer ice(server_ufrag, server_pwd);
  received valid = receive({});
  EXPECT_EQ(ice.process_stun(true, *valid.message, as_address(peer_a)), ice_result_ok);
  sockaddr_storage selected{};
  ASSERT_TRUE(ice.selected_address(&selected));
  EXPECT_TRUE(same_address(selected, peer_a));
  request_spec allocate;
  // Method 3 is the Allocate request of the refusal table.
  allocate.method = 3;
  received refused = receive(allocate);
  EXPECT_EQ(ice.process_stun(true, *refused.message, as_address(peer_a)),
            ice_result_not_binding);
}

// The callbacks read the responder's state while inside process_stun; the test only finishes if
// those calls return.
TEST(IceLite, CallbacksMayCallBackIntoTheResponder) {
  IceServer ice(server_ufrag, server_pwd);
  int answers = 0;
  std::string seen_ufrag;
  ice.set_send_callback([&](const uint8_t*, size_t, const sockaddr*) {
    seen_ufrag = ice.local_ufrag();
    ++answers;
  });
  ice.set_selected_callback([&](bool) {
    sockaddr_storage selected{};
    // The new address is already stored when the selected callback runs.
    EXPECT_TRUE(ice.selected_address(&selected));
    EXPECT_TRUE(same_address(selected, peer_a));
  });
  received valid = receive({});
  EXPECT_EQ(ice.process_stun(true, *valid.message, as_address(peer_a)), ice_result_ok);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(seen_ufrag, server_ufrag);
}

// ---- refusals ------------------------------------------------------------------

struct refusal_case {
  const char* name;
  request_spec spec;
  int result;
  uint16_t error_code;  // 0: nothing is sent
  uint16_t error_type;  // expected message type of the error response
};

// Starts from the defaults and applies one change; captureless lambdas convert to the function
// pointer.
request_spec with(void (*change)(request_spec&)) {
  request_spec spec;
  change(spec);
  return spec;
}

// Each case first lets peer_a through, then sends the case from peer_b, and checks the result, any
// error response, and that selection and credentials are unchanged. 0x0111 is a Binding error
// response, 0x0113 an Allocate one.
TEST(IceLite, RefusalsAnswerAsRequiredAndChangeNothing) {
  const refusal_case cases[] = {
      {"allocate request", with([](request_spec& s) { s.method = 3; }), ice_result_not_binding,
       400, 0x0113},
      {"allocate success response",
       with([](request_spec& s) {
         s.method = 3;
         // A success response of another method is refused without an answer.
         s.msg_class = stun_class_success;
       }),
       ice_result_not_binding, 0, 0},
      {"binding request without fingerprint",
       with([](request_spec& s) { s.fingerprint = false; }), ice_result_no_fingerprint, 400,
       0x0111},
      {"binding success without fingerprint",
       with([](request_spec& s) {
         s.msg_class = stun_class_success;
         s.fingerprint = false;
       }),
       ice_result_no_fingerprint, 0, 0},
      {"binding error without fingerprint",
       with([](request_spec& s) {
         s.msg_class = stun_class_error;
         s.fingerprint = false;
       }),
       ice_result_no_fingerprint, 0, 0},
      {"binding indication without fingerprint",
       with([](request_spec& s) {
         s.msg_class = stun_class_indication;
         // Indications are accepted without FINGERPRINT and get no answer.
         s.fingerprint = false;
       }),
       ice_result_ok, 0, 0},
      {"binding indication", with([](request_spec& s) { s.msg_class = stun_class_indication; }),
       ice_result_ok, 0, 0},
      {"binding success response",
       with([](request_spec& s) { s.msg_class = stun_class_success; }), ice_result_ok, 0, 0},
      {"no message integrity", with([](request_spec& s) { s.password.clear(); }),
       ice_result_missing_attribute, 400, 0x0111},
      {"no priority", with([](request_spec& s) { s.priority = 0; }),
       ice_result_missing_attribute, 400, 0x0111},
      {"no username", with([](request_spec& s) { s.username.clear(); }),
       ice_result_missing_attribute, 400, 0x0111},
      {"wrong password", with([](request_spec& s) { s.password = "abcdefghij0123456789wxyZ"; }),
       ice_result_unauthorized, 401, 0x0111},
      {"other ufrag", with([](request_spec& s) { s.username = "zzzz:" + browser_ufrag; }),
       ice_result_unauthorized, 401, 0x0111},
      {"bare ufrag", with([](request_spec& s) { s.username = server_ufrag; }),
       ice_result_unauthorized, 401, 0x0111},
      {"one more character before the colon",
       with([](request_spec& s) { s.username = server_ufrag + "x:" + browser_ufrag; }),
       ice_result_unauthorized, 401, 0x0111},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    responder r;
    // A selection is made first so the check after the refusal can show it was kept.
    ASSERT_EQ(r.process({}, peer_a), ice_result_ok);
    r.sent.clear();
    EXPECT_EQ(r.process(c.spec, peer_b), c.result);
    if (c.error_code == 0) {
      EXPECT_TRUE(r.sent.empty());
    } else {
      ASSERT_EQ(r.sent.size(), 1u);
      expect_error_response(r.sent[0], c.error_type, c.error_code, peer_b);
    }
    EXPECT_TRUE(same_address(*r.selected(), peer_a));
    EXPECT_EQ(r.selections.size(), 1u);
    EXPECT_EQ(r.ice->local_ufrag(), server_ufrag);
    EXPECT_EQ(r.ice->local_pwd(), server_pwd);
  }
}

TEST(IceLite, UncheckableIntegrityGets400) {
  responder r;
  received request = receive({});
  // An integrity reference that does not lie after the header cannot be checked.
  request.message->integrity = request.message->raw;
  // The responder reports it cannot check integrity, answers 400 and selects nothing.
  EXPECT_EQ(r.ice->process_stun(true, *request.message, as_address(peer_b)),
            ice_result_unchecked);
  ASSERT_EQ(r.sent.size(), 1u);
  expect_error_response(r.sent[0], 0x0111, 400, peer_b);
  EXPECT_FALSE(r.selected().has_value());
}

TEST(IceLite, PeerWithoutInternetAddressIsRefusedSilently) {
  responder r;
  received request = receive({});
  // No peer, or an AF_UNIX one, gives unchecked and nothing sent or selected.
  EXPECT_EQ(r.ice->process_stun(true, *request.message, nullptr), ice_result_unchecked);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  std::strcpy(local.sun_path, "/tmp/x");
  EXPECT_EQ(r.ice->process_stun(true, *request.message, reinterpret_cast<sockaddr*>(&local)),
            ice_result_unchecked);
  EXPECT_TRUE(r.sent.empty());
  EXPECT_FALSE(r.selected().has_value());
  EXPECT_TRUE(r.selections.empty());
}

// ---- credential change ------------------------------------------------------------

TEST(IceLite, OldCredentialsServeUntilTheNewOnesAreUsed) {
  responder r;
  const std::string new_ufrag = "n3wu";
  const std::string new_pwd = "0123456789abcdefghijklmn";
  // Setting new credentials keeps the old pair as previous.
  r.ice->set_credentials(new_ufrag, new_pwd);
  EXPECT_EQ(r.ice->local_ufrag(), new_ufrag);
  EXPECT_EQ(r.ice->local_pwd(), new_pwd);
  EXPECT_EQ(r.ice->previous_ufrag(), server_ufrag);
  EXPECT_EQ(r.ice->previous_pwd(), server_pwd);

  request_spec old_signed;  // the defaults are the old credentials
  request_spec new_signed;
  new_signed.username = new_ufrag + ":" + browser_ufrag;
  new_signed.password = new_pwd;
  request_spec mixed;  // old name with the new password matches neither pair
  mixed.password = new_pwd;

  // The old pair still works and stays stored as previous.
  EXPECT_EQ(r.process(old_signed, peer_a), ice_result_ok);
  ASSERT_EQ(r.sent.size(), 1u);
  expect_success_response(r.sent[0], peer_a, server_pwd);
  EXPECT_EQ(r.ice->previous_pwd(), server_pwd);

  // This refusal sends a 401 as the second datagram, hence three sent after the next request.
  EXPECT_EQ(r.process(mixed, peer_b), ice_result_unauthorized);
  EXPECT_EQ(r.ice->previous_ufrag(), server_ufrag);  // a refusal keeps them
  EXPECT_TRUE(same_address(*r.selected(), peer_a));

  // The first request signed with the new pair clears the previous one.
  EXPECT_EQ(r.process(new_signed, peer_b), ice_result_ok);
  ASSERT_EQ(r.sent.size(), 3u);
  expect_success_response(r.sent[2], peer_b, new_pwd);
  EXPECT_EQ(r.ice->previous_ufrag(), "");
  EXPECT_EQ(r.ice->previous_pwd(), "");

  // Once cleared, the old pair is refused with 401 and the selection stays at peer_b.
  EXPECT_EQ(r.process(old_signed, peer_a), ice_result_unauthorized);
  ASSERT_EQ(r.sent.size(), 4u);
  expect_error_response(r.sent[3], 0x0111, 401, peer_a);
  EXPECT_TRUE(same_address(*r.selected(), peer_b));
}

TEST(IceLite, SelectionDoesNotExpireWithTime) {
  // Liveness belongs to the owner: hours without a request change nothing here.
  Brennick::manual_clock clock;
  responder r;
  EXPECT_EQ(r.process({}, peer_a), ice_result_ok);
  // The clock moves forward between the two requests; the first selection must still stand.
  clock.advance(6ull * 3600 * 1000);
  EXPECT_TRUE(same_address(*r.selected(), peer_a));
  EXPECT_EQ(r.process({}, peer_b), ice_result_ok);
  ASSERT_EQ(r.sent.size(), 2u);
  expect_success_response(r.sent[1], peer_b, server_pwd);
}

// Two threads send 300 requests each while the main thread switches credentials 100 times.
TEST(IceLite, ConcurrentRequestsAndCredentialChanges) {
  IceServer ice(server_ufrag, server_pwd);
  std::atomic<int> answers{0};
  ice.set_send_callback([&](const uint8_t*, size_t, const sockaddr*) { ++answers; });
  const bytes old_wire = make_wire({});
  request_spec new_signed;
  new_signed.username = "n3wu:" + browser_ufrag;
  new_signed.password = "0123456789abcdefghijklmn";
  const bytes new_wire = make_wire(new_signed);

  std::atomic<int> unexpected{0};
  auto worker = [&](const bytes& wire, const sockaddr_storage& peer) {
    // Each thread parses its datagram once and reuses the message.
    message_ptr message(stun_parse(wire.data(), wire.size()));
    for (int i = 0; i < 300; ++i) {
      int result = ice.process_stun(true, *message, as_address(peer));
      // A request whose credentials were just switched out is refused; any other result counts as
      // unexpected.
      if (result != ice_result_ok && result != ice_result_unauthorized) ++unexpected;
    }
  };
  std::thread a(worker, std::cref(old_wire), std::cref(peer_a));
  std::thread b(worker, std::cref(new_wire), std::cref(peer_b));
  for (int i = 0; i < 100; ++i) {
    if (i % 2 == 0) {
      // Even rounds set the new pair, odd ones the old; round 99 ends on the old pair.
      ice.set_credentials("n3wu", "0123456789abcdefghijklmn");
    } else {
      ice.set_credentials(server_ufrag, server_pwd);
    }
  }
  a.join();
  b.join();
  EXPECT_EQ(unexpected, 0);
  // Success and 401 both send a datagram, so every one of the 600 requests is answered.
  EXPECT_EQ(answers, 600);
  sockaddr_storage selected{};
  EXPECT_TRUE(ice.selected_address(&selected));
}

// ---- credential generator ------------------------------------------------------

TEST(IceCredentials, ForkedProcessesDrawDifferentCredentials) {
  // A replayable generator gives a child the parent's next credentials; the
  // system CSPRNG reseeds across fork, so a peer cannot predict them.
  int fds[2];
  // The child writes pwd then ufrag into the pipe and leaves with _exit.
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const ice_credentials c = make_ice_credentials();
    const std::string text = c.pwd + c.ufrag;
    ssize_t ignored = write(fds[1], text.data(), text.size());
    (void)ignored;
    _exit(0);
  }
  // The parent closes its write end so the read loop below sees end of file once the child exits.
  close(fds[1]);
  const ice_credentials mine = make_ice_credentials();
  char buffer[64] = {};
  ssize_t got = 0;
  // Reads until end of file, keeping one byte of the 64 spare.
  for (ssize_t n; (n = read(fds[0], buffer + got, sizeof(buffer) - 1 - size_t(got))) > 0;) got += n;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Exactly one password and one ufrag arrived.
  ASSERT_EQ(got, ssize_t(ice_pwd_length + ice_ufrag_length));
  EXPECT_NE(std::string(buffer, size_t(got)), mine.pwd + mine.ufrag);
  EXPECT_EQ(mine.pwd.size(), ice_pwd_length);
  EXPECT_EQ(mine.ufrag.size(), ice_ufrag_length);
  // A zero length gives an empty string.
  EXPECT_EQ(rtc_random_string(0), "");
}

TEST(IceCredentials, EveryCharacterOfTheAlphabetIsDrawnEvenly) {
  // 36 characters, 400 draws each expected, 14400 in all.
  const std::string text = rtc_random_string(36 * 400);
  std::map<char, int> counts;
  for (char c : text) ++counts[c];
  // Every one of the 36 characters must appear.
  ASSERT_EQ(counts.size(), 36u);
  // 400 expected per character; six standard deviations either way.
  for (const auto& [c, n] : counts) {
    // The standard deviation is about 19.7 (√(400 × 35/36)), so ±120 around 400 gives these
    // bounds.
    EXPECT_GT(n, 280) << c;
    EXPECT_LT(n, 520) << c;
  }
}

TEST(IceCredentials, ConcurrentDrawsStayInTheAlphabet) {
  // Four threads draw 200 passwords each at the same time.
  std::vector<std::string> drawn(4);
  std::vector<std::thread> threads;
  for (auto& text : drawn) {
    threads.emplace_back([&text] {
      for (int i = 0; i < 200; ++i) text += make_ice_credentials().pwd;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& text : drawn) {
    ASSERT_EQ(text.size(), 200u * ice_pwd_length);
    // Only digits and lowercase letters may appear.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  }
}

}  // namespace
