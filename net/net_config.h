// The configuration values the network layer reads, in one place: sock/ipv6,
// sock/sockrecv, sock/socksend, sock/tcpsendcache, memory/send@min/mid/max
// and rtp@que. Read live on every call (the front end may change them).
#pragma once

#include <cstdint>

namespace Brennick {

struct net_config_values {
  bool ipv6 = false;
  uint32_t sockrecv = 65536;
  uint32_t socksend = 65536;
  uint32_t tcpsendcache = 8388608;
  uint32_t send_min = 512;
  uint32_t send_mid = 64;
  uint32_t send_max = 8;
  uint32_t rtp_que = 20000;
};

net_config_values net_config();

// Tests: overrides the values until called with nullptr.
void set_net_config_override(const net_config_values* values);

}  // namespace Brennick
