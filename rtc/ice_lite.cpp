// ICE-lite responder and the generator of its credentials.
#include "rtc/ice_lite.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "rtc/stun_message.h"

namespace {

constexpr char credential_alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr uint32_t credential_alphabet_size = sizeof(credential_alphabet) - 1;
// Bytes at or above this are redrawn, so every character is equally likely
// (252 = 7 x 36).
constexpr uint8_t unbiased_limit = 252;

using message_ptr = std::unique_ptr<stun_message, stun_message_deleter>;

size_t address_size(const sockaddr* address) {
  if (address == nullptr) return 0;
  if (address->sa_family == AF_INET) return sizeof(sockaddr_in);
  if (address->sa_family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

// Builds `response` into a zeroed buffer (the padding of USERNAME is taken
// from it) and hands it to `send` when both exist and the build fitted.
void transmit(const IceServer::send_callback& send, stun_message& response,
              const sockaddr* peer) {
  if (!send) return;
  uint8_t buffer[stun_buffer_size] = {};
  response.build(buffer, sizeof(buffer));
  if (response.length == 0) return;
  send(buffer, response.length, peer);
}

}  // namespace

bool rtc_random_bytes(uint8_t* out, size_t count) {
  if (count == 0) return true;
  if (out == nullptr || count > size_t(INT32_MAX)) return false;
  return RAND_bytes(out, int(count)) == 1;
}

uint32_t rtc_random_u32() {
  uint8_t bytes[4] = {};
  // A failing system generator leaves nothing safe to hand out.
  if (!rtc_random_bytes(bytes, sizeof(bytes))) std::abort();
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

std::string rtc_random_string(size_t count) {
  // Credentials are the only secret between the offer and the viewer's
  // binding request: they come from the system's CSPRNG, never from a
  // sequence a caller could replay.
  std::string text;
  text.reserve(count);
  uint8_t pool[64];
  while (text.size() < count) {
    if (!rtc_random_bytes(pool, sizeof(pool))) std::abort();
    for (uint8_t byte : pool) {
      if (byte >= unbiased_limit) continue;
      text.push_back(credential_alphabet[byte % credential_alphabet_size]);
      if (text.size() == count) break;
    }
  }
  return text;
}

ice_credentials make_ice_credentials() {
  ice_credentials credentials;
  credentials.pwd = rtc_random_string(ice_pwd_length);
  credentials.ufrag = rtc_random_string(ice_ufrag_length);
  return credentials;
}

IceServer::IceServer(std::string ufrag, std::string pwd)
    : local_ufrag_(std::move(ufrag)), local_pwd_(std::move(pwd)) {}

IceServer::~IceServer() = default;

void IceServer::set_send_callback(send_callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  send_ = std::move(callback);
}

void IceServer::set_selected_callback(selected_callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  selected_ = std::move(callback);
}

int IceServer::process_stun(bool send, const stun_message& message, const sockaddr* peer) {
  const size_t peer_size = address_size(peer);
  // Without an address there is nobody to answer and nothing to select.
  if (peer_size == 0) return ice_result_unchecked;

  send_callback sender;
  if (send) {
    std::lock_guard<std::mutex> lock(mutex_);
    sender = send_;
  }
  const bool is_request = message.msg_class == stun_class_request;
  auto refuse = [&](uint16_t code, int result) {
    if (is_request) {
      message_ptr response(message.make_error_response(code));
      transmit(sender, *response, peer);
    }
    return result;
  };

  if (message.method != stun_method_binding) return refuse(400, ice_result_not_binding);
  if (!message.has_fingerprint && message.msg_class != stun_class_indication) {
    return refuse(400, ice_result_no_fingerprint);
  }
  if (!is_request) return ice_result_ok;
  if (message.integrity == nullptr || message.priority == 0 || message.username.empty()) {
    return refuse(400, ice_result_missing_attribute);
  }

  // Decided under the lock, acted on after it: the check and the update are
  // one step, so a credential change on the signalling thread cannot slip in
  // between, and no callback runs with the lock held.
  int outcome = ice_result_ok;
  std::string matched_pwd;
  selected_callback on_selected;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int check = message.check_integrity(local_ufrag_, local_pwd_);
    if (check == stun_integrity_valid) {
      // The peer has moved to the new credentials: the old ones are finished.
      previous_ufrag_.clear();
      previous_pwd_.clear();
      matched_pwd = local_pwd_;
    } else if (check == stun_integrity_wrong) {
      if (!previous_ufrag_.empty() && !previous_pwd_.empty() &&
          message.check_integrity(previous_ufrag_, previous_pwd_) == stun_integrity_valid) {
        matched_pwd = previous_pwd_;
      } else {
        outcome = ice_result_unauthorized;
      }
    } else {
      outcome = ice_result_unchecked;
    }
    if (outcome == ice_result_ok) {
      std::memset(&selected_address_, 0, sizeof(selected_address_));
      std::memcpy(&selected_address_, peer, peer_size);
      has_selected_address_ = true;
      on_selected = selected_;
    }
  }
  if (outcome == ice_result_unauthorized) return refuse(401, outcome);
  if (outcome == ice_result_unchecked) return refuse(400, outcome);

  message_ptr response(message.make_success_response());
  response->mapped_address = peer;
  response->set_password(matched_pwd);
  transmit(sender, *response, peer);
  if (on_selected) on_selected(message.via_tcp != 0);
  return ice_result_ok;
}

void IceServer::set_credentials(const std::string& ufrag, const std::string& pwd) {
  std::lock_guard<std::mutex> lock(mutex_);
  previous_pwd_ = std::move(local_pwd_);
  local_pwd_ = pwd;
  previous_ufrag_ = std::move(local_ufrag_);
  local_ufrag_ = ufrag;
}

std::string IceServer::local_ufrag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return local_ufrag_;
}

std::string IceServer::local_pwd() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return local_pwd_;
}

std::string IceServer::previous_ufrag() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return previous_ufrag_;
}

std::string IceServer::previous_pwd() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return previous_pwd_;
}

bool IceServer::selected_address(sockaddr_storage* address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!has_selected_address_) return false;
  if (address != nullptr) *address = selected_address_;
  return true;
}
