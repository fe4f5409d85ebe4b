// Base64 decoding of arbitrary text: never past its bound, and whatever it
// decodes re-encodes to the same prefix of the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string bytes = base64Decode(text);
  if (bytes.size() > text.size() * 3 / 4 + 10) std::abort();
  if (!bytes.empty()) {
    // Decoding kept only alphabet characters before the first "=" or NUL;
    // full groups among them must survive a round trip unchanged.
    std::string encoded = base64Encode(bytes);
    size_t whole = bytes.size() / 3 * 4;
    if (encoded.compare(0, whole, text, 0, whole) != 0) std::abort();
  }
  std::string again = base64Decode(base64Encode(text));
  if (again != text) std::abort();
  return 0;
}
