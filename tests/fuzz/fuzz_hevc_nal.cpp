// HEVC parameter-set and slice-header parser fed a whole Annex-B stream, so
// slices are read against the (mutated) parameter sets before them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/codec_config.h"
#include "media/hevc_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HEVC::Parser parser;
  std::vector<nal_unit_ref> units;
  if (annexb_split_nalus(data, size, units)) {
    for (const auto& u : units)
      if (u.size > 0) parser.parse_nal(u.data, size_t(u.size));
  } else {
    parser.parse_nal(data, size);
  }
  if (parser.last_slice && parser.last_slice->slice_type > 2 && !parser.last_slice->error) __builtin_trap();
  return 0;
}
