// RTCP from a browser: walks the input as a compound packet and runs the
// check of each packet's type, then each check on the raw input as well.
#include <cstddef>
#include <cstdint>

#include "rtp/rtcp_packets.h"

namespace {

void check_one(const uint8_t* packet, size_t length) {
  int format = -1;
  uint32_t ssrcs[2] = {0xAAAAAAAA, 0xBBBBBBBB};
  rtcp_parse_rr(packet, length);
  rtcp_parse_sdes(packet, length);
  rtcp_parse_bye(packet, length);
  rtcp_parse_app(packet, length);
  rtcp_parse_rtpfb(packet, length);
  rtcp_parse_xr(packet, length);
  if (rtcp_parse_psfb(packet, length, format, ssrcs) == 0) {
    if (format < 1 || format > 31) __builtin_trap();
    if (format == 1 && length != 12 && (ssrcs[0] != 0 || ssrcs[1] != 0)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  while (pos < size) {
    int length = rtcp_packet_length(data + pos, size - pos);
    if (length < 4) break;
    if (size_t(length) > size - pos) __builtin_trap();
    check_one(data + pos, size_t(length));
    pos += size_t(length);
  }
  // The checks must also hold on lengths the walk never produces.
  for (size_t cut = 0; cut <= size && cut <= 64; ++cut) check_one(data, cut);
  check_one(data, size);
  return 0;
}
