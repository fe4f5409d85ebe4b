// ICE-lite responder and the generator of its credentials.
#include "rtc/ice_lite.h"

#include <cstring>
#include <memory>
#include <utility>

#include "rtc/stun_message.h"

namespace {

constexpr char credential_alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr uint32_t credential_alphabet_size = sizeof(credential_alphabet) - 1;
// Any value will do as long as it stays the same for the whole process run.
constexpr uint32_t random_start_value = 0x1CE5EED5u;

std::mutex random_mutex;
uint32_t random_state = random_start_value;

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

std::string rtc_random_string(size_t count) {
  std::string text(count, '0');
  std::lock_guard<std::mutex> lock(random_mutex);
  for (char& character : text) {
    random_state = random_state * 214013u + 2531011u;
    // Bit 15 is masked off as well: the sequence of issued credentials depends on it.
    character = credential_alphabet[((random_state >> 4) & 0x0FFF7FFFu) % credential_alphabet_size];
  }
  return text;
}

void rtc_random_reset() {
  std::lock_guard<std::mutex> lock(random_mutex);
  random_state = random_start_value;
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
