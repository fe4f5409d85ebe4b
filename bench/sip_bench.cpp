// The GB28181 registry under many devices: the 6000 ms housekeeping pass and
// the keepalive look-up, each of which holds the manager lock throughout.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "sip/sip_manager.h"

namespace {

std::vector<std::string> register_devices(SIPManager& manager, int count) {
  for (const auto& id : manager.device_ids()) manager.delete_device(id);
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof(id), "3402000000132%07d", i);
    SipDevice device;
    device.id = id;
    device.host = "127.0.0.1";
    device.port = std::to_string(10000 + i % 50000);
    device.server_host = "127.0.0.1";
    device.tick = Brennick::tick_count();
    manager.add_device(device);
    ids.push_back(id);
  }
  return ids;
}

// One housekeeping pass over devices that keep alive and have no channel
// waiting: the scan itself, which the keepalives of every device wait on.
void BM_SipHousekeepingPass(benchmark::State& state) {
  g_sip_config.enable = true;
  SIPManager& manager = SIPManager::instance();
  manager.calltimeout = 3600;
  register_devices(manager, static_cast<int>(state.range(0)));
  for (auto _ : state) manager.on_timer();
  state.SetItemsProcessed(state.iterations() * state.range(0));
  for (const auto& id : manager.device_ids()) manager.delete_device(id);
}
BENCHMARK(BM_SipHousekeepingPass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A keepalive's work under the lock: finding the device and refreshing its tick.
void BM_SipKeepaliveLookup(benchmark::State& state) {
  SIPManager& manager = SIPManager::instance();
  const std::vector<std::string> ids = register_devices(manager, static_cast<int>(state.range(0)));
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager.refresh_device(ids[next]));
    next = (next + 7919) % ids.size();
  }
  state.SetItemsProcessed(state.iterations());
  for (const auto& id : manager.device_ids()) manager.delete_device(id);
}
BENCHMARK(BM_SipKeepaliveLookup)->Arg(1000)->Arg(10000);

}  // namespace
