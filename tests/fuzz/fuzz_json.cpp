// AutoJson on arbitrary bodies: a result code, never an escaping exception;
// a parsed document re-parses from its own serialisation.
#include <json/json.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/auto_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  AutoJson json;
  int result = json.parse(text);
  if (result != 0 && result != 110 && result != 1001) std::abort();
  if (result == 0) {
    if (!json.root || !json.reader) std::abort();
    Json::StreamWriterBuilder writer;
    std::string written = Json::writeString(writer, *json.root);
    AutoJson again;
    if (again.parse(written) != 0) std::abort();
  } else if (json.root || json.reader) {
    std::abort();
  }
  return 0;
}
