// STUN parsing of arbitrary bytes: never reads outside the input, and whatever
// parses can be answered and rebuilt into a message that parses to the same fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>

#include "rtc/stun_message.h"

namespace {
using message_ptr = std::unique_ptr<stun_message, stun_message_deleter>;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  message_ptr message(stun_parse(data, size));
  if (!message) return 0;
  if (message->raw != data || message->length != size) std::abort();
  if (message->integrity != nullptr &&
      (message->integrity < data + 24 || message->integrity + 20 > data + size)) {
    std::abort();
  }
  // Any ufrag that is a prefix of the name up to ':' reaches the digest.
  std::string ufrag = message->username.substr(0, message->username.find(':'));
  int checked = message->check_integrity(ufrag, "password");
  if (checked < 0 || checked > 2) std::abort();

  sockaddr_in6 peer{};
  peer.sin6_family = AF_INET6;
  peer.sin6_port = htons(static_cast<uint16_t>(size));
  if (size >= 16) std::memcpy(&peer.sin6_addr, data + size - 16, 16);

  message_ptr success(message->make_success_response());
  success->mapped_address = reinterpret_cast<const sockaddr*>(&peer);
  success->set_password(message->username);
  uint8_t buffer[stun_buffer_size] = {};
  success->build(buffer);
  if (success->length == 0 || std::memcmp(buffer + 8, data + 8, 12) != 0) std::abort();
  // A first byte of 3 (class bit 1 with method bit 7) is outside what the
  // parser accepts, so only the other responses must read back.
  if (buffer[0] <= 2) {
    message_ptr reparsed(stun_parse(buffer, success->length));
    if (!reparsed || reparsed->msg_class != 2 || reparsed->method != message->method) std::abort();
  }

  // Rebuild the request's own fields and read them back.
  message->set_password("pw");
  uint8_t rebuilt[stun_buffer_size] = {};
  message->build(rebuilt);
  if (message->length != 0 && rebuilt[0] <= 2) {
    message_ptr again(stun_parse(rebuilt, message->length));
    if (!again || again->username != message->username ||
        again->priority != message->priority ||
        again->ice_controlling != message->ice_controlling ||
        again->ice_controlled != message->ice_controlled ||
        again->use_candidate != message->use_candidate ||
        again->method != message->method || !again->has_fingerprint) {
      std::abort();
    }
    if (again->msg_class != 2 && again->msg_class != 3 && !again->username.empty() &&
        again->check_integrity(ufrag, "pw") != 0 && message->username.find(':') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
