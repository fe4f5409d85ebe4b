// Fuzz target for multipart bodies: the body is parsed whole and again in
// pieces cut at positions taken from its first bytes, and both must give the
// same parts. Every part head goes through the file-name check, whose
// accepted names must be single safe names. The input is also read as a
// "Range" value, whose accepted ranges must lie inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/stream_url.h"
#include "http/file_range.h"
#include "http/multipart_parser.h"

namespace {

struct part {
  std::string head, data;
  int ends = 0;
  bool complete = false;
  bool operator==(const part& o) const {
    return head == o.head && data == o.data && ends == o.ends && complete == o.complete;
  }
};

class collect : public multipart_sink {
 public:
  int on_part_begin(const std::string& head) override {
    parts.push_back({head, "", 0, false});
    std::string name;
    if (upload_file_name(head, name)) {
      if (!is_safe_path_name(name) || name.size() > kMultipartMaxName || name.find('/') != std::string::npos)
        std::abort();
    }
    return 0;
  }
  int on_part_data(const char* bytes, size_t n) override {
    if (parts.empty() || n == 0) std::abort();
    parts.back().data.append(bytes, n);
    return 0;
  }
  int on_part_end(bool complete) override {
    parts.back().ends++;
    parts.back().complete = complete;
    return 0;
  }
  std::vector<part> parts;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t plan = data[0];
  const size_t boundary_len = data[1] % 8;
  data += 2;
  size -= 2;
  if (size < boundary_len) return 0;
  const std::string boundary(reinterpret_cast<const char*>(data), boundary_len);
  const std::string body(reinterpret_cast<const char*>(data) + boundary_len, size - boundary_len);

  collect whole;
  multipart_stream one(boundary, &whole);
  int r1 = one.feed(body.data(), body.size());
  if (r1 == 0) r1 = one.finish();

  collect pieces;
  multipart_stream many(boundary, &pieces);
  int r2 = 0;
  size_t at = 0;
  size_t step = 1 + (plan & 0x1F);
  while (at < body.size() && r2 == 0) {
    size_t n = step < body.size() - at ? step : body.size() - at;
    r2 = many.feed(body.data() + at, n);
    at += n;
    step = step * 7 % 61 + 1;
  }
  if (r2 == 0) r2 = many.finish();

  // The cut points must not change what the parser sees, up to a failure.
  if (r1 != r2) std::abort();
  if (r1 == 0 && !(whole.parts == pieces.parts)) std::abort();

  for (const std::string& piece : multipart_split(body, boundary)) (void)piece;

  HttpFile file;
  file.remaining = plan * 37;
  uint64_t length = 0;
  std::string content_range;
  http_status_pair status;
  if (file.prepare_range(body, length, content_range, status) == 0) {
    if (file.start + length > file.remaining) std::abort();
  }
  return 0;
}
