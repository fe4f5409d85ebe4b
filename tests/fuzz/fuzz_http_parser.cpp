// Fuzz target for the HTTP parser: the input is cut into pieces at positions
// taken from its first bytes and fed as a server connection and as a client
// reading a reply, with small limits so that every limit path is reachable.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/http_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t plan = data[0];
  data += 1;
  size -= 1;
  for (int mode = 0; mode < 2; ++mode) {
    HttpParse parser;
    parser.max_header = 64 + (plan & 0x3F) * 8;
    parser.max_body = 256;
    parser.read_to_close = mode == 1;
    parser.spool_dir = "/tmp";
    size_t at = 0;
    size_t step = 1 + (plan >> 4);
    while (at < size) {
      size_t n = step < size - at ? step : size - at;
      int r = parser.parse(data + at, n);
      at += n;
      step = step * 3 % 97 + 1;
      while (std::unique_ptr<HttpPackage> m = parser.pop()) {
        // Touch what handlers read.
        (void)m->url(true);
        (void)m->encoded_target();
        (void)m->head_text();
        (void)m->content_length();
      }
      if (r != 0 && r != 2023) break;
    }
    parser.finish();
    while (std::unique_ptr<HttpPackage> m = parser.pop()) (void)m->head_and_body();
  }
  // One shot into a caller-owned message, as the client of old did.
  HttpParse parser;
  HttpPackage target;
  parser.parse(data, size, &target);
  return 0;
}
