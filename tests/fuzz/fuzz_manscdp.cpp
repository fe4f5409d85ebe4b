// A MANSCDP body as a device sends it in a MESSAGE.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/manscdp.h"
#include "sip/sip_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  manscdp_message parsed;
  if (!manscdp_parse(std::string(reinterpret_cast<const char*>(data), size), parsed)) return 0;
  for (const auto& [parent, channel] : parsed.items) {
    if (sip_is_safe_token(channel.id)) (void)sip_invite_sdp(channel.id, "127.0.0.1", 30000, 30002);
  }
  return 0;
}
