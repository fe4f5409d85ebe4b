// The configuration the HTTP client and the authorisation callback read: the
// process configuration (foundation/config.h) plus the callback's time bound.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/config.h"

struct authurl_values {
  bool https = false;
  std::string host;
  std::string path;
  // Bound on one whole callback (connect plus reads), milliseconds. Not a
  // file key: a dead authorisation server must not hold an I/O thread longer.
  uint32_t call_limit_ms = 5000;
};

// Stores the URL into the process configuration (as SetAuthUrl does after
// parsing); tests and the management API use it with pre-split values.
void set_authurl(bool https, const std::string& host, const std::string& path);
void set_authurl_call_limit(uint32_t milliseconds);
authurl_values get_authurl();
