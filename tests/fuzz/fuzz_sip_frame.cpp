// Fuzz target for the framing of SIP over TCP: a frame is never longer than
// the buffer nor than the limits allow, and framing a buffer message by
// message always ends (bad framing, need more, or empty).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sip/sip_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string buffer(reinterpret_cast<const char*>(data), size);
  constexpr size_t kHead = 512, kBody = 1024;
  while (!buffer.empty()) {
    const size_t length = sip_frame_length(buffer, kHead, kBody);
    if (length == 0 || length == kSipFrameBad) break;
    if (length > buffer.size() || length > kHead + kBody + 4) std::abort();
    buffer.erase(0, length);
  }
  return 0;
}
