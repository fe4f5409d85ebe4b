/*
 * Returns a copy of the network settings, taken from the test override when one is set and
 * otherwise read fresh from the global sock, memory and general configuration on every call.
 */
#include "net/net_config.h"

#include <atomic>

#include "foundation/config.h"

namespace Brennick {

namespace {
std::atomic<const net_config_values*> override_values{nullptr};
}

net_config_values net_config() {
  if (const net_config_values* values = override_values.load()) return *values;
  net_config_values values;
  values.ipv6 = g_sock_config.ipv6;
  values.sockrecv = g_sock_config.sockrecv;
  values.socksend = g_sock_config.socksend;
  values.tcpsendcache = g_sock_config.tcpsendcache;
  values.send_min = g_memory_config.send_min;
  values.send_mid = g_memory_config.send_mid;
  values.send_max = g_memory_config.send_max;
  values.rtp_que = g_general_config.rtp_que;
  return values;
}

// Only the pointer is kept, so the object must stay alive until the override is cleared.
void set_net_config_override(const net_config_values* values) { override_values.store(values); }

}  // namespace Brennick
