// Counted start and release of the WebRTC state shared between services.
#include "rtc/rtc_shared_state.h"

#include <mutex>

#include "rtc/dtls_certificate.h"
#include "rtc/srtp_channel.h"
#include "rtc/stun_message.h"

namespace {

// Guards state_users and serialises the first start and the last release, so a second acquire
// never sees the state half built.
std::mutex state_lock;
size_t state_users = 0;

}  // namespace

// Only the first acquirer creates anything. A failed step undoes the earlier ones in reverse order
// and leaves state_users at zero, so the next acquire starts again from nothing.
std::wstring rtc_shared_state_acquire() {
  std::lock_guard<std::mutex> guard(state_lock);
  if (state_users > 0) {
    ++state_users;
    return {};
  }
  if (!hmac_sha1_init()) return L"inital crypto failed!";
  if (dtls_init_certificate() != 0) {
    hmac_sha1_cleanup();
    return L"inital dtls socket context failed!";
  }
  if (!erizo::SrtpChannel::init_library()) {
    dtls_free_certificate();
    hmac_sha1_cleanup();
    return L"inital srtp channel failed!";
  }
  ++state_users;
  return {};
}

void rtc_shared_state_release() {
  std::lock_guard<std::mutex> guard(state_lock);
  if (state_users == 0) return;
  if (--state_users > 0) return;
  // Freed in the reverse of the order of creation: SRTP first, then the certificate, then the HMAC
  // state.
  erizo::SrtpChannel::shutdown_library();
  dtls_free_certificate();
  hmac_sha1_cleanup();
}

size_t rtc_shared_state_users() {
  std::lock_guard<std::mutex> guard(state_lock);
  return state_users;
}
