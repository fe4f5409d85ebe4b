// SRTP and SRTCP from an untrusted peer: unprotecting arbitrary datagrams
// stays inside the datagram and never grows it; a datagram taken as plain RTP
// or RTCP either is refused or protects within its buffer and comes back
// unchanged through the mirrored channel. The first byte picks the profile.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "rtc/srtp_channel.h"

namespace {

const char* const profiles[] = {"SRTP_AES128_CM_SHA1_80", "SRTP_AES128_CM_SHA1_32",
                                "SRTP_AEAD_AES_128_GCM", "SRTP_AEAD_AES_256_GCM"};

std::string material(size_t length, uint8_t seed) {
  std::string m(length, '\0');
  for (size_t i = 0; i < length; ++i) m[i] = static_cast<char>(seed + i * 29);
  return m;
}

struct pair_of_channels {
  erizo::SrtpChannel server, client;
  bool keyed = false;
  explicit pair_of_channels(const char* profile) {
    size_t n = erizo::SrtpChannel::material_length(profile);
    keyed = server.install(profile, material(n, 7), material(n, 99)) &&
            client.install(profile, material(n, 99), material(n, 7));
  }
};

std::unique_ptr<uint8_t[]> copy_of(const uint8_t* data, size_t size, size_t capacity) {
  auto buffer = std::make_unique<uint8_t[]>(capacity == 0 ? 1 : capacity);
  if (size > 0) std::memcpy(buffer.get(), data, size);
  return buffer;
}

void check_unprotect(erizo::SrtpChannel& ch, const uint8_t* data, size_t size, bool rtcp) {
  auto buffer = copy_of(data, size, size);
  int length = static_cast<int>(size);
  int rc = rtcp ? ch.unprotect_rtcp(buffer.get(), &length) : ch.unprotect_rtp(buffer.get(), &length);
  if (rc == 0 && (length < 0 || static_cast<size_t>(length) > size)) std::abort();
}

void check_round_trip(pair_of_channels& pc, const uint8_t* data, size_t size, bool rtcp) {
  const int capacity = static_cast<int>(size) + 16;
  auto buffer = copy_of(data, size, static_cast<size_t>(capacity));
  int length = static_cast<int>(size);
  int rc = rtcp ? pc.server.protect_rtcp(buffer.get(), &length, capacity)
                : pc.server.protect_rtp(buffer.get(), &length, capacity);
  if (rc != 0) return;
  if (length > capacity || length <= static_cast<int>(size)) std::abort();
  rc = rtcp ? pc.client.unprotect_rtcp(buffer.get(), &length)
            : pc.client.unprotect_rtp(buffer.get(), &length);
  if (rc != 0 || length != static_cast<int>(size)) std::abort();
  if (std::memcmp(buffer.get(), data, size) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = erizo::SrtpChannel::init_library();
  if (!ready || size == 0) return 0;
  const char* profile = profiles[data[0] % 4];
  ++data;
  --size;
  if (size > 1500) return 0;

  // Long-lived inbound state, as a real receiver has.
  static pair_of_channels* receivers[4] = {};
  pair_of_channels*& rx = receivers[profile == profiles[0] ? 0 : profile == profiles[1] ? 1
                                    : profile == profiles[2] ? 2 : 3];
  if (rx == nullptr) rx = new pair_of_channels(profile);
  if (!rx->keyed) std::abort();
  check_unprotect(rx->server, data, size, false);
  check_unprotect(rx->server, data, size, true);

  // Fresh channels so that the replay window cannot refuse the round trip.
  pair_of_channels fresh(profile);
  if (!fresh.keyed) std::abort();
  check_round_trip(fresh, data, size, false);
  check_round_trip(fresh, data, size, true);
  return 0;
}
