// Fuzz target for the SRT stream id of a caller: whatever is accepted must
// name exactly host/app/stream with safe application and stream names, a
// role that is publisher or player, and an authorisation target that is a
// path; the stream key of the session url is the app/stream pair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/stream_url.h"
#include "srt/srt_manager.h"
#include "srt/stream_id.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool same_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void run(const std::string& text, const std::string& host, const std::string& port) {
  srt_stream_id id;
  const int result = parse_srt_stream_id(text, host, port, id);
  check(result == kStreamIdOk || result == kStreamIdMalformed || result == kStreamIdBadRole);
  if (result != kStreamIdOk) return;
  check(same_ignoring_case(id.role, "publisher") || same_ignoring_case(id.role, "player"));
  check(id.publisher == same_ignoring_case(id.role, "publisher"));
  const size_t first = id.resource.find('/');
  check(first != std::string::npos);
  const size_t second = id.resource.find('/', first + 1);
  check(second != std::string::npos && id.resource.find('/', second + 1) == std::string::npos);
  const std::string app = id.resource.substr(first + 1, second - first - 1);
  const std::string stream = id.resource.substr(second + 1);
  check(is_safe_path_name(app) && is_safe_path_name(stream));
  const std::string target = srt_auth_target(id);
  check(!target.empty() && target[0] == '/');
  std::string key;
  check(srtStreamKey("srt://" + id.resource, key));
  check(key == app + "/" + stream);
  StreamUrl url;
  if (url.parse("srt://" + id.resource)) check(url.app == app && url.stream == stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  run(text, "10.0.0.5", "9000");
  run(text, "fe80::1", "9000");
  run(text, "", "");
  return 0;
}
