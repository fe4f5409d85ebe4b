/*
 * Wraps libsrtp for one peer connection: a process-wide start count guarded by a mutex, a table
 * mapping each DTLS profile name to its RTP and RTCP policies, and two sessions, an outbound one
 * for what we send and an inbound one for what the peer sends. install stores the profile, keys
 * the outbound session with the local material and the inbound one with the remote material, then
 * marks the channel active. Once it is active, create_session refuses, so a session is never
 * swapped while a thread protects with it. Each protect or unprotect call checks that the channel
 * is active and that the header fits the length before libsrtp sees the packet.
 */
#include "rtc/srtp_channel.h"

#include <cstring>
#include <mutex>

#include "foundation/log.h"

namespace erizo {

namespace {

// g_library_users counts init_library calls not yet matched by shutdown_library; the lock keeps
// the 0-to-1 srtp_init and the 1-to-0 srtp_shutdown from racing between users.
std::mutex g_library_lock;
int g_library_users = 0;

constexpr int rtp_fixed_header = 12;
constexpr int rtcp_fixed_header = 8;

// Policy halves for one profile name; false when the name is not one we key.
bool policy_for_profile(const std::string& profile, srtp_crypto_policy_t* rtp,
                        srtp_crypto_policy_t* rtcp) {
  if (profile == "SRTP_AES128_CM_SHA1_80") {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(rtcp);
  } else if (profile == "SRTP_AES128_CM_SHA1_32") {
    // The short tag is for RTP only; SRTCP keeps the full 80-bit tag.
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(rtcp);
  } else if (profile == "SRTP_AEAD_AES_128_GCM") {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(rtcp);
  } else if (profile == "SRTP_AEAD_AES_256_GCM") {
    srtp_crypto_policy_set_aes_gcm_256_16_auth(rtp);
    srtp_crypto_policy_set_aes_gcm_256_16_auth(rtcp);
  } else {
    return false;
  }
  return true;
}

// Header lengths are checked here rather than trusting every libsrtp build
// to do it: a CSRC count or extension length that points past the end would
// otherwise steer the cipher outside the packet.
bool rtp_header_fits(const uint8_t* packet, int length) {
  if (length < rtp_fixed_header || (packet[0] >> 6) != 2) return false;
  // The low nibble is the CSRC count, at 4 bytes each. Example: first byte 0x92 is version 2 with
  // X set and CC 2, so needed becomes 12+8=20.
  int needed = rtp_fixed_header + 4 * (packet[0] & 0x0F);
  if (packet[0] & 0x10) {
    // The 4-byte extension header must be present before its length word at needed+2..needed+3 is
    // read. For the 0x92 example, a length word of 3 gives needed = 20+4+12 = 36.
    if (length < needed + 4) return false;
    needed += 4 + 4 * ((packet[needed + 2] << 8) | packet[needed + 3]);
  }
  return length >= needed;
}

bool rtcp_header_fits(const uint8_t* packet, int length) {
  // Only the version and the fixed header are checked; the packet's own RTCP length field is not
  // compared with `length`.
  return length >= rtcp_fixed_header && (packet[0] >> 6) == 2;
}

}  // namespace

bool SrtpChannel::init_library() {
  std::lock_guard<std::mutex> guard(g_library_lock);
  if (g_library_users == 0) {
    srtp_err_status_t status = srtp_init();
    if (status != srtp_err_status_ok) {
      LogError("srtp-channel init library failed(%d)", static_cast<int>(status));
      return false;
    }
  }
  ++g_library_users;
  return true;
}

void SrtpChannel::shutdown_library() {
  std::lock_guard<std::mutex> guard(g_library_lock);
  // A release with no matching start is ignored, so the count never goes below zero.
  if (g_library_users == 0) return;
  if (--g_library_users == 0) srtp_shutdown();
}

bool SrtpChannel::library_ready() {
  std::lock_guard<std::mutex> guard(g_library_lock);
  return g_library_users > 0;
}

size_t SrtpChannel::material_length(const std::string& profile) {
  srtp_crypto_policy_t rtp{};
  srtp_crypto_policy_t rtcp{};
  if (!policy_for_profile(profile, &rtp, &rtcp)) return 0;
  // For these policies cipher_key_len covers key plus salt, so this is the full material length
  // DTLS must export.
  return static_cast<size_t>(rtp.cipher_key_len);
}

SrtpChannel::SrtpChannel() = default;

SrtpChannel::~SrtpChannel() {
  // active_ is cleared before the sessions are freed, so protect and unprotect calls refuse
  // instead of reaching a freed session.
  active_ = false;
  if (outbound_ != nullptr) srtp_dealloc(outbound_);
  if (inbound_ != nullptr) srtp_dealloc(inbound_);
  outbound_ = nullptr;
  inbound_ = nullptr;
  profile_.clear();
}

bool SrtpChannel::set_active() {
  if (outbound_ == nullptr || inbound_ == nullptr) return false;
  active_ = true;
  return true;
}

bool SrtpChannel::create_session(session_slot slot, const std::string& material, bool inbound) {
  // Replacing a session under a thread that is protecting with it is a race
  // we refuse outright.
  if (active_) return false;
  if (!library_ready()) {
    LogError("srtp-channel(obj: %p) create session without library", static_cast<void*>(this));
    return false;
  }

  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  if (!policy_for_profile(profile_, &policy.rtp, &policy.rtcp)) {
    LogError("srtp-channel(obj: %p) unknown profile(%s)", static_cast<void*>(this),
             profile_.c_str());
    return false;
  }
  if (material.size() != static_cast<size_t>(policy.rtp.cipher_key_len)) {
    LogError("srtp-channel(obj: %p) key length(%zu) does not match profile(%s)",
             static_cast<void*>(this), material.size(), profile_.c_str());
    return false;
  }

  // libsrtp copies the key into its own state; this copy only lives for the
  // call and is wiped afterwards.
  unsigned char key[64];
  std::memcpy(key, material.data(), material.size());

  // The any-SSRC types let one session cover every stream without setting up each SSRC.
  policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
  policy.ssrc.value = 0;
  policy.key = key;
  policy.window_size = 1024;
  // allow_repeat_tx lets a packet with an already-sent sequence number be protected again, as a
  // retransmission needs.
  policy.allow_repeat_tx = 1;
  policy.enc_xtn_hdr = nullptr;
  policy.enc_xtn_hdr_count = 0;
  policy.next = nullptr;

  srtp_t& target = session(slot);
  if (target != nullptr) {
    srtp_dealloc(target);
    target = nullptr;
  }
  srtp_err_status_t status = srtp_create(&target, &policy);
  // The stack copy is wiped whether srtp_create succeeded or failed.
  std::memset(key, 0, sizeof(key));
  if (status != srtp_err_status_ok) {
    // A failed slot is left null, so set_active refuses until a later attempt succeeds.
    target = nullptr;
    LogError("srtp-channel(obj: %p) create %s session failed(%d)", static_cast<void*>(this),
             inbound ? "inbound" : "outbound", static_cast<int>(status));
    return false;
  }
  return true;
}

bool SrtpChannel::install(const std::string& profile, const std::string& local_material,
                          const std::string& remote_material) {
  set_profile(profile);
  // When already active, this returns true with the sessions as they are; only the stored profile
  // name changes.
  if (active_) return true;
  if (!create_session(outbound_slot, local_material, false)) return false;
  // If this fails, the outbound session stays allocated and the channel stays inactive; a retry
  // frees it first.
  if (!create_session(inbound_slot, remote_material, true)) return false;
  return set_active();
}

// Unlike the other three operations, any failure here returns a flat -1, not a libsrtp status.
int SrtpChannel::protect_rtp(uint8_t* packet, int* length, int capacity) {
  if (!active_ || packet == nullptr || length == nullptr) return -1;
  if (!rtp_header_fits(packet, *length)) return -1;
  uint32_t trailer = 0;
  if (srtp_get_protect_trailer_length(outbound_, 0, 0, &trailer) != srtp_err_status_ok) return -1;
  // The plain packet plus the trailer must fit. Example: with capacity 2048 and a 10-byte trailer,
  // plain lengths up to 2038 pass.
  if (capacity < 0 || *length > capacity - static_cast<int>(trailer)) return -1;
  return srtp_protect(outbound_, packet, length) == srtp_err_status_ok ? 0 : -1;
}

int SrtpChannel::protect_rtcp(uint8_t* packet, int* length, int capacity) {
  if (!active_) return srtp_channel_inactive;
  if (packet == nullptr || length == nullptr || !rtcp_header_fits(packet, *length)) {
    return srtp_err_status_bad_param;
  }
  uint32_t trailer = 0;
  srtp_err_status_t status = srtp_get_protect_rtcp_trailer_length(outbound_, 0, 0, &trailer);
  if (status != srtp_err_status_ok) return status;
  // libsrtp counts the SRTCP index word in this trailer length.
  int room = static_cast<int>(trailer);
  if (capacity < 0 || *length > capacity - room) return srtp_err_status_bad_param;
  return srtp_protect_rtcp(outbound_, packet, length);
}

int SrtpChannel::unprotect_rtp(uint8_t* packet, int* length) {
  if (!active_) return srtp_channel_inactive;
  if (packet == nullptr || length == nullptr || !rtp_header_fits(packet, *length)) {
    return srtp_err_status_bad_param;
  }
  return srtp_unprotect(inbound_, packet, length);
}

int SrtpChannel::unprotect_rtcp(uint8_t* packet, int* length) {
  if (!active_) return srtp_channel_inactive;
  if (packet == nullptr || length == nullptr || !rtcp_header_fits(packet, *length)) {
    return srtp_err_status_bad_param;
  }
  return srtp_unprotect_rtcp(inbound_, packet, length);
}

}  // namespace erizo
