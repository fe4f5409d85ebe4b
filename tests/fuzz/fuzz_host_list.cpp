// Address texts from peers and configuration: host lists and the local-host
// gate must answer every text without crashing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> hosts;
  uint16_t port = 0;
  if (Brennick::parse_host_list(text, hosts, port)) {
    for (const std::string& host : hosts) (void)Brennick::make_host_port(host, port);
  }
  (void)Brennick::is_local_host(text);
  return 0;
}
