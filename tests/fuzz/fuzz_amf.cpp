// Fuzz target for the AMF reader: every value of the input is read until the
// reader fails or runs out, then written back and read again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/log.h"
#include "rtmp/amf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Failures are logged per nesting level; keep the log queue out of the run.
  static const bool quiet = [] {
    Brennick::CLogFile::instance().Stop();
    return true;
  }();
  (void)quiet;

  AMFReader reader(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
  std::string written;
  while (!reader.at_end()) {
    AMFValue value = amf_read(reader);
    if (value.is_error()) break;
    amf_write(written, value);
  }
  AMFReader again(written, "fuzz again");
  while (!again.at_end()) {
    if (amf_read(again).is_error()) break;
  }
  return 0;
}
