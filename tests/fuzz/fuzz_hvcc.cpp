// hvcC parsing, the FLV HEVC sequence header and re-serialising what was read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/hevc_hvcc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hvcc_record record;
  int used = hevc_parse_hvcc(record, data, size);
  if (used > int(size) || record.numOfArrays > kHvccMaxArrays) __builtin_trap();
  std::string out;
  if (used > 0) hevc_write_hvcc(record, out);

  hvcc_record header;
  video_param_sets sets;
  hevc_parse_hevc_seq_header(data, size, header, sets);
  std::string rebuilt;
  hevc_build_hvcc(sets, rebuilt);
  return 0;
}
