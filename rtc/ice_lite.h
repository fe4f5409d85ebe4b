// ICE-lite responder of one server-side peer connection: answers the
// browser's STUN Binding requests with the short-term credentials that the
// server put in its SDP, and reports the source of every request that passes
// as the peer's media address. It never sends checks of its own and keeps no
// timer: the owner judges liveness from its last received packet.
//
// Also the generator of those credentials (rtc_random_string).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

struct stun_message;

// Results of IceServer::process_stun.
enum ice_result : int {
  ice_result_ok = 0,                  // answered with success, or ignored by rule
  ice_result_not_binding = -1,        // method other than Binding
  ice_result_no_fingerprint = -2,     // request or response without FINGERPRINT
  ice_result_missing_attribute = -3,  // no MESSAGE-INTEGRITY, PRIORITY or USERNAME
  ice_result_unauthorized = -4,       // wrong username fragment or password
  ice_result_unchecked = -5,          // integrity cannot be checked, or no usable peer
};

inline constexpr size_t ice_ufrag_length = 4;
inline constexpr size_t ice_pwd_length = 24;

// `count` characters of [0-9a-z], each equally likely, from the system's
// CSPRNG. Safe to call from any thread.
std::string rtc_random_string(size_t count);
// Bytes and 32-bit values from the same CSPRNG (ids a peer must not guess).
bool rtc_random_bytes(uint8_t* out, size_t count);
uint32_t rtc_random_u32();

struct ice_credentials {
  std::string ufrag;
  std::string pwd;
};
// New credentials: the password is drawn first, then the username fragment.
ice_credentials make_ice_credentials();

class IceServer {
 public:
  // Transmits a built response to `peer` on the path the owner chose.
  using send_callback =
      std::function<void(const uint8_t* bytes, size_t length, const sockaddr* peer)>;
  // Told after each request that passed all checks.
  using selected_callback = std::function<void(bool via_tcp)>;

  IceServer(std::string ufrag, std::string pwd);
  virtual ~IceServer();
  IceServer(const IceServer&) = delete;
  IceServer& operator=(const IceServer&) = delete;

  // Install both before the first packet can arrive. The callbacks run on the
  // receiving thread without any lock of this object held, so they may call
  // back into it.
  void set_send_callback(send_callback callback);
  void set_selected_callback(selected_callback callback);

  // Checks one received STUN message (the caller keeps and frees it) that
  // came from `peer` (IPv4 or IPv6); answers it when `send` is true. Returns
  // an ice_result. A refused request changes neither the selected address nor
  // the credentials.
  int process_stun(bool send, const stun_message& message, const sockaddr* peer);

  // A new offer/answer exchange replaced the credentials: requests signed with
  // the old ones are still answered until the first one signed with the new.
  void set_credentials(const std::string& ufrag, const std::string& pwd);

  std::string local_ufrag() const;
  std::string local_pwd() const;
  std::string previous_ufrag() const;
  std::string previous_pwd() const;

  // Source of the last request that passed all checks; false before the first.
  bool selected_address(sockaddr_storage* address) const;

 private:
  // Guards the credentials, the selection and the callbacks: a UDP worker, an
  // RTP-over-TCP worker and the signalling thread may all reach one responder.
  mutable std::mutex mutex_;
  std::string local_ufrag_;
  std::string local_pwd_;
  std::string previous_ufrag_;
  std::string previous_pwd_;
  sockaddr_storage selected_address_{};
  bool has_selected_address_ = false;
  send_callback send_;
  selected_callback selected_;
};
