// Fuzz target for the join points of a relayed MPEG-TS stream: a join point
// is the start of a whole packet inside the datagram, and the kept tables
// are whole packets (PAT then PMT).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "srt/ts_start_point.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ts_start_point scanner;
  // The input as a few datagrams, as a publisher would send them.
  // The input as datagrams of uneven sizes, as publishers send them.
  for (size_t at = 0, step = 1316; at < size; at += step, step = step == 1316 ? 1456 : 1316) {
    const size_t length = size - at < step ? size - at : step;
    const int start = scanner.scan(data + at, length);
    if (start >= 0 && (static_cast<size_t>(start) + 188 > length || data[at + start] != 0x47)) std::abort();
    const std::string tables = scanner.tables();
    if (!tables.empty() && (tables.size() != 376 || tables[0] != 0x47 || tables[188] != 0x47)) std::abort();
  }
  return 0;
}
