// The GB28181 service as the process runs it: the manager's start and stop
// plus the 6000 ms housekeeping pass (SIPManager::on_timer) on the
// scheduler thread while the service runs.
#pragma once

#include <string>

// An empty text on success, the endpoint's error text otherwise.
std::wstring start_sip_service();
void stop_sip_service();
// True between a successful start and the stop.
bool sip_service_running();
