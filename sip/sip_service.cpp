// Start, stop and housekeeping of the GB28181 service.
#include "sip/sip_service.h"

#include <atomic>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "net/thread_pool_manager.h"
#include "sip/sip_manager.h"

namespace {

// The scheduler runs the housekeeping pass at this period while the service runs.
constexpr uint16_t kHousekeepingPeriodMs = 6000;
bool g_timer_registered = false;
std::atomic<bool> g_sip_running{false};

// The manager singleton's address is the scheduler key, so start and stop name the same task.
int64_t timer_key() { return reinterpret_cast<int64_t>(&SIPManager::instance()); }

int housekeeping(timer_task* /*task*/) {
  SIPManager::instance().on_timer();
  return 2023;
}

}  // namespace

std::wstring start_sip_service() {
  SIPManager& manager = SIPManager::instance();
  std::wstring error = manager.start();
  // Disabled, nothing runs: no housekeeping either.
  g_sip_running = error.empty() && g_sip_config.enable;
  // A second start without a stop adds no second task. A failed add_task leaves g_timer_registered
  // false, so a later start tries again.
  if (!g_sip_running || g_timer_registered) return error;
  timer_task task;
  task.key = timer_key();
  task.owner = &manager;
  task.period = kHousekeepingPeriodMs;
  task.last_run = Brennick::tick_count();
  task.callback = &housekeeping;
  g_timer_registered = Brennick::CThreadPoolManager::instance().add_task(task);
  return error;
}

bool sip_service_running() { return g_sip_running; }

// The flag and the task go before the manager stops, so on_timer is not run while the manager
// shuts down.
void stop_sip_service() {
  g_sip_running = false;
  // After del_task returns no housekeeping pass runs any more.
  if (g_timer_registered) Brennick::CThreadPoolManager::instance().del_task(timer_key());
  g_timer_registered = false;
  SIPManager::instance().stop();
}
