// The process-wide WebRTC state that the ".wms" delivery and the conferencing
// service share: the HMAC state of STUN message integrity, the DTLS identity
// and the SRTP library. Each service acquires it at its start and releases it
// at its stop; the first acquire creates what is missing and only the last
// release frees it, so one service stopping never pulls it from under the
// other.
#pragma once

#include <cstddef>
#include <string>

// Empty on success, else the service's start error text ("inital crypto
// failed!", "inital dtls socket context failed!", "inital srtp channel
// failed!"); a failed acquire leaves the count as it was.
std::wstring rtc_shared_state_acquire();
// Frees the state when the count drops to zero; extra releases are ignored.
void rtc_shared_state_release();
size_t rtc_shared_state_users();
