// SRTP state of one WebRTC peer connection: an outbound libsrtp session that
// protects the RTP and RTCP we send and an inbound one that unprotects what
// the peer sends, both keyed from the material the DTLS handshake exported.
//
// The two sessions are not locked here: the sending thread uses only the
// outbound one and the receiving worker only the inbound one. Sessions are
// created once, before the channel is marked active, and never replaced
// while active.
#pragma once

#include <srtp2/srtp.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace erizo {

// Size of the work buffers the peer connections protect into; a packet must
// be shorter than this and leave room for the SRTP trailer.
inline constexpr int srtp_buffer_size = 2048;

// Status returned by the status-returning operations for an inactive channel
// (libsrtp's own statuses are all non-negative).
inline constexpr int srtp_channel_inactive = -1;

class SrtpChannel {
 public:
  enum session_slot { outbound_slot = 0, inbound_slot = 1 };

  SrtpChannel();
  virtual ~SrtpChannel();
  SrtpChannel(const SrtpChannel&) = delete;
  SrtpChannel& operator=(const SrtpChannel&) = delete;

  // Process-wide libsrtp start and release. Counted, so that the
  // conferencing service and the stream delivery can each start and stop it
  // without pulling it from under the other; the first start calls srtp_init,
  // the last release srtp_shutdown. init_library -> false when srtp_init fails.
  static bool init_library();
  static void shutdown_library();
  static bool library_ready();

  // Profile name as DTLS negotiated it ("SRTP_AES128_CM_SHA1_80", ...).
  void set_profile(const std::string& profile) { profile_ = profile; }
  const std::string& profile() const { return profile_; }

  bool active() const { return active_; }
  // Marks the channel usable; refused (false) unless both sessions exist.
  bool set_active();

  // Builds the policy for the current profile and creates the session in
  // `slot` (any-inbound SSRC when `inbound`, else any-outbound). False for an
  // unknown profile, a material whose length is not the profile's key+salt,
  // a library that was not started, an active channel, or a libsrtp failure.
  // A session left in the slot by an earlier attempt is freed first.
  bool create_session(session_slot slot, const std::string& material, bool inbound);

  // The whole installation the DTLS done callback runs: store the profile and,
  // unless already active, create both sessions and go active. True when the
  // channel is active afterwards.
  bool install(const std::string& profile, const std::string& local_material,
               const std::string& remote_material);

  // Protects the RTP packet in place with the outbound session; `length` is
  // the plain length in and the protected length out. 0, or -1 when inactive,
  // when the packet is not a well-formed RTP packet, when the trailer would
  // not fit in `capacity` bytes, or when libsrtp refuses.
  int protect_rtp(uint8_t* packet, int* length, int capacity = srtp_buffer_size);

  // The others return libsrtp's status (0 success, 9 replay, 7 authentication
  // failure, ...), srtp_channel_inactive when inactive, and
  // srtp_err_status_bad_param for a packet that is too short, malformed, or
  // too long for `capacity`.
  int protect_rtcp(uint8_t* packet, int* length, int capacity = srtp_buffer_size);
  int unprotect_rtp(uint8_t* packet, int* length);
  int unprotect_rtcp(uint8_t* packet, int* length);

  // Plain key+salt length the profile expects (30, 28 or 44), 0 when unknown.
  static size_t material_length(const std::string& profile);

 private:
  srtp_t& session(session_slot slot) { return slot == inbound_slot ? inbound_ : outbound_; }

  bool active_ = false;
  srtp_t outbound_ = nullptr;
  srtp_t inbound_ = nullptr;
  std::string profile_;
};

}  // namespace erizo
