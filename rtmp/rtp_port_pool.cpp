// RTP port-pair booking.
#include "rtmp/rtp_port_pool.h"

#include <algorithm>

namespace {
// Below this the ports belong to system services; 0 means "no port".
constexpr uint32_t kLowestPort = 1024;
// The RTCP partner P + 1 must still be a port.
constexpr uint32_t kHighestPort = 65534;
}  // namespace

uint16_t RtpPortPool::alloc(uint16_t configured_min, uint16_t configured_max) {
  CAutoLock guard(lock_);
  const uint32_t min = std::max<uint32_t>(configured_min, kLowestPort);
  const uint32_t max = std::min<uint32_t>(configured_max, kHighestPort);
  if (min > max) return 0;
  if (ports_.size() >= max - min && max > min) return 0;
  const uint32_t turn = (max - min) / 2 + 1;
  for (uint32_t examined = 0; examined < turn; ++examined) {
    uint32_t candidate;
    if (cursor_ == 0 || cursor_ < min)
      candidate = min;
    else if (cursor_ >= max)
      candidate = std::min(min + 2, max);
    else
      candidate = cursor_ + 2;
    // A candidate past the top (a cursor within 1 of max) wraps instead.
    if (candidate > max) candidate = std::min(min + 2, max);
    cursor_ = static_cast<uint16_t>(candidate);
    if (ports_.insert(cursor_).second) return cursor_;
  }
  return 0;
}

void RtpPortPool::free(uint16_t port) {
  CAutoLock guard(lock_);
  ports_.erase(port);
}

size_t RtpPortPool::in_use() {
  CAutoLock guard(lock_);
  return ports_.size();
}
