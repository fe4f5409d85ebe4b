// The fixed start and stop sequence of the services. Start runs IM, SRT,
// HTTP, RTSP, SIP, RTMP and WebRTC, each when its switch allows; the first
// failure stops every step before it (enabled or not: a service that is not
// running ignores its stop) and yields the step's prefix followed by the
// service's own error text. Stop runs RTMP, IM, SIP, SRT, HTTP, RTSP and
// WebRTC, each whose switch is on (RTMP and WebRTC always).
#pragma once

#include <array>
#include <functional>
#include <string>

enum service_step_id { kServiceIm, kServiceSrt, kServiceHttp, kServiceRtsp, kServiceSip, kServiceRtmp, kServiceWebRtc, kServiceCount };

struct service_step {
  const char* name = "";
  // Whether the step runs, read from the configuration at the time of the
  // call; null means always.
  std::function<bool()> enabled;
  // Empty text on success, the service's error text otherwise; null means
  // nothing to start yet (counts as success).
  std::function<std::wstring()> start;
  // Must be safe when the service never started or already stopped.
  std::function<void()> stop;
};

using service_table = std::array<service_step, kServiceCount>;

// The failure prefix of each start step, in start order.
const wchar_t* service_failure_prefix(service_step_id id);

class ServiceControl {
 public:
  explicit ServiceControl(service_table steps) : steps_(std::move(steps)) {}

  // Empty on success; else the message to show (prefix + error text), after
  // the roll-back. before_last_step runs between RTMP and WebRTC, where the
  // success text is built from what has started.
  std::wstring start_all(const std::function<void()>& before_last_step = {});
  void stop_all();

  service_table& steps() { return steps_; }

 private:
  bool is_enabled(service_step_id id) const;
  void stop_step(service_step_id id);

  service_table steps_;
};

// The steps bound to the process's real services.
service_table default_service_table();
