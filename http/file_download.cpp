// Validators, download heads and home-page answers.
#include "http/file_download.h"

#include "foundation/digest.h"
#include "foundation/file_util.h"
#include "foundation/string_util.h"
#include "http/route_rules.h"

file_validators file_validators_of(const std::wstring& path) {
  file_validators out;
  out.last_modified = getFileHttpTime(native_path(path));
  out.etag = "\"" + md5_hex(out.last_modified) + "\"";
  return out;
}

bool validators_match(const file_validators& validators, const std::string& if_none_match,
                      const std::string& if_modified_since) {
  // A file that cannot be examined has no modification time; its tag (of
  // the empty text) is the same for every missing file and proves nothing.
  if (validators.last_modified.empty()) return false;
  return (!if_none_match.empty() && if_none_match == validators.etag) ||
         (!if_modified_since.empty() && if_modified_since == validators.last_modified);
}

std::string home_content_type(const std::string& path) {
  if (path == "/" || path.find(".html") != std::string::npos) return "text/html";
  if (path.find(".js") != std::string::npos) return "text/javascript";
  if (path.find(".css") != std::string::npos) return "text/css";
  return "application/octet-stream";
}

std::wstring served_file_path(const std::wstring& root, const std::string& path) {
  if (root.empty() || !is_safe_request_path(path)) return std::wstring();
  std::wstring wide = narrowToWide(path);
  // A text that does not survive the round trip names another file.
  if (wide.empty() || wideToNarrow(wide) != path) return std::wstring();
  return root + wide;
}

int prepare_download(HttpFile& file, const std::wstring& local, const HttpPackage& request,
                     const std::string& content_type, const std::string& origin, std::string& head,
                     http_status_pair& status) {
  const std::string range = request.header("Range");
  const file_validators validators = file_validators_of(local);
  if (validators_match(validators, request.header("If-None-Match"), request.header("If-Modified-Since"))) {
    set_status_pair(status, "304", "Not Modified");
    return 304;
  }
  if (local.empty() || file.open(local) != 0) {
    file.reset();
    set_status_pair(status, "500", "open file failed");
    return 1006;
  }
  const uint64_t size = file.remaining;

  HttpResponse response(request.version());
  if (!range.empty()) {
    uint64_t length = 0;
    std::string content_range;
    http_status_pair range_status;
    if (file.prepare_range(range, length, content_range, range_status) != 0) {
      file.reset();
      status = range_status;
      return 2003;
    }
    response.ok_200(content_type, std::to_string(length), origin);
    response.set_code(range_status.code);
    response.set_reason(range_status.reason);
    if (!content_range.empty()) response.add_header("Content-Range", content_range + "/" + std::to_string(size));
    file.remaining = length;
  } else {
    file.start = 0;
    response.ok_200(content_type, std::to_string(size), origin);
    response.add_header("Accept-Ranges", "bytes");
  }
  response.add_header("ETag", validators.etag);
  response.add_header("Last-Modified", validators.last_modified);
  if (file.seek_start() != 0) {
    file.reset();
    set_status_pair(status, "500", "open file failed");
    return 1006;
  }
  head = response.head_text();
  return 0;
}

std::string build_home_answer(const std::string& path, const std::string& file, const HttpPackage& request,
                              const std::string& origin) {
  const std::string content_type = home_content_type(path);
  const std::wstring local = narrowToWide(file);
  HttpResponse response(request.version());
  const file_validators validators = file_validators_of(local);
  if (validators_match(validators, request.header("If-None-Match"), request.header("If-Modified-Since"))) {
    response.build_error("304", "Not Modified", origin);
    return response.head_text();
  }
  const std::string body = file.empty() ? std::string() : readFile(local);
  if (body.empty()) {
    response.build_error("404", "Not found", origin);
  } else {
    response.ok_200(content_type, std::to_string(body.size()), origin);
  }
  response.add_header("ETag", validators.etag);
  response.add_header("Last-Modified", validators.last_modified);
  return response.head_text() + body;
}
