/*
 * Runs the service table in its fixed start order with roll-back, and stops the services in a
 * separate fixed order. Each step's switch is read at the time of every call.
 */
#include "desktop/service_control.h"

#include "foundation/log.h"

namespace {

const wchar_t* const kFailurePrefix[kServiceCount] = {
    L"启动 IM 失败: ",   L"启动 SRT 失败: ",       L"启动 HTTP 失败: ",         L"启动 RTSP 失败: ",
    L"启动 SIP 失败: ",  L"启动 RTMP 失败: \r\n", L"启动 WebRTC 失败: \r\n",
};

// The order of the normal stop differs from the reverse start order: RTMP
// goes first so that no new stream reaches a bridge being stopped.
const service_step_id kStopOrder[kServiceCount] = {kServiceRtmp, kServiceIm,   kServiceSip,   kServiceSrt,
                                                   kServiceHttp, kServiceRtsp, kServiceWebRtc};

}  // namespace

const wchar_t* service_failure_prefix(service_step_id id) { return kFailurePrefix[id]; }

bool ServiceControl::is_enabled(service_step_id id) const {
  const service_step& step = steps_[id];
  return !step.enabled || step.enabled();
}

void ServiceControl::stop_step(service_step_id id) {
  if (steps_[id].stop) steps_[id].stop();
}

// The hook runs just before WebRTC's switch is checked, whatever that switch says. On failure the
// earlier steps are stopped in start order, not in reverse, and the failing step itself is not
// stopped. For example, if SIP fails, IM, SRT, HTTP and RTSP are stopped, and the message is SIP's
// prefix followed by its error text.
std::wstring ServiceControl::start_all(const std::function<void()>& before_last_step) {
  for (int i = 0; i < kServiceCount; ++i) {
    const auto id = static_cast<service_step_id>(i);
    if (id == kServiceWebRtc && before_last_step) before_last_step();
    if (!is_enabled(id)) continue;
    const service_step& step = steps_[id];
    LogInfo("service-control start %s service", step.name);
    std::wstring error = step.start ? step.start() : std::wstring();
    if (error.empty()) continue;
    LogError("service-control start %s service failed, roll back", step.name);
    for (int j = 0; j < i; ++j) stop_step(static_cast<service_step_id>(j));
    return kFailurePrefix[id] + error;
  }
  return std::wstring();
}

// Each switch is read at stop time and is not remembered from the start.
void ServiceControl::stop_all() {
  for (service_step_id id : kStopOrder) {
    if (!is_enabled(id)) continue;
    LogInfo("service-control stop %s service", steps_[id].name);
    stop_step(id);
  }
}
