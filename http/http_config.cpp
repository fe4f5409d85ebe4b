/*
 * Keeps the authorisation URL in the process configuration and the callback's call limit in its
 * own atomic; get_authurl reads the two separately and returns them together.
 */
#include "http/http_config.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_call_limit_ms{5000};
}  // namespace

void set_authurl(bool https, const std::string& host, const std::string& path) {
  SetAuthUrlValues(AuthUrlValues{https, host, path});
}

void set_authurl_call_limit(uint32_t milliseconds) { g_call_limit_ms = milliseconds; }

authurl_values get_authurl() {
  AuthUrlValues v = GetAuthUrlValues();
  return authurl_values{v.https, v.host, v.path, g_call_limit_ms.load()};
}
