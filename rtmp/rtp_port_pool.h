// The process-wide book of RTP port pairs: a port P handed out stands for P
// (RTP) and P + 1 (RTCP). The pool only books numbers; callers bind, and
// return the port when their stream ends.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "foundation/jmutex.h"

class RtpPortPool {
 public:
  // The lock is shared with the forwarding rule tables of the registry.
  explicit RtpPortPool(JMutex& lock) : lock_(lock) {}

  // A free port of [min, max] stepping by 2 from the last one handed out, or
  // 0 when none is free. Only ports whose pair stays within 16 bits and that
  // are not privileged are handed out.
  uint16_t alloc(uint16_t min, uint16_t max);
  void free(uint16_t port);
  size_t in_use();

 private:
  JMutex& lock_;
  uint16_t cursor_ = 0;
  std::unordered_set<uint16_t> ports_;
};
