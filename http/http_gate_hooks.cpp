// Installed handlers of the API, WHIP/WHEP and ".wms" routes.
#include "http/http_gate_hooks.h"

#include <mutex>
#include <utility>

namespace {

// One mutex guards all four handlers; storing an empty function clears a handler, and loading it
// then returns an empty function.
struct gate_hooks {
  std::mutex lock;
  http_api_function api;
  http_webrtc_function whip;
  http_webrtc_function whep;
  http_wms_function wms;
};

gate_hooks& hooks() {
  // Never destroyed: sessions may still ask while the process exits.
  static gate_hooks* instance = new gate_hooks();
  return *instance;
}

// Takes a pointer to one member, so every setter shares the same locked assignment; the handler is
// moved in while the lock is held.
template <typename T>
void store(T gate_hooks::*member, T handler) {
  std::lock_guard<std::mutex> guard(hooks().lock);
  hooks().*member = std::move(handler);
}

// Returns a copy made under the lock, so the caller invokes the handler after the lock is
// released, and a concurrent set cannot change it mid-call.
template <typename T>
T load(T gate_hooks::*member) {
  std::lock_guard<std::mutex> guard(hooks().lock);
  return hooks().*member;
}

}  // namespace

void set_http_api_dispatch(http_api_function handler) { store(&gate_hooks::api, std::move(handler)); }
void set_whip_handler(http_webrtc_function handler) { store(&gate_hooks::whip, std::move(handler)); }
void set_whep_handler(http_webrtc_function handler) { store(&gate_hooks::whep, std::move(handler)); }
void set_wms_handler(http_wms_function handler) { store(&gate_hooks::wms, std::move(handler)); }

http_api_function get_http_api_dispatch() { return load(&gate_hooks::api); }
http_webrtc_function get_whip_handler() { return load(&gate_hooks::whip); }
http_webrtc_function get_whep_handler() { return load(&gate_hooks::whep); }
http_wms_function get_wms_handler() { return load(&gate_hooks::wms); }
