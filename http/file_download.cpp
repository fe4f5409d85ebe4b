// Validators, conditional requests and download heads.
#include "http/file_download.h"

#include <sys/stat.h>

#include "foundation/digest.h"
#include "foundation/file_util.h"
#include "foundation/string_util.h"
#include "http/route_rules.h"
#include "http/url_coding.h"

namespace {

// Strips spaces and tabs at both ends; a text of only blanks gives an empty result.
std::string trim(const std::string& text) {
  const size_t from = text.find_first_not_of(" \t");
  if (from == std::string::npos) return std::string();
  return text.substr(from, text.find_last_not_of(" \t") - from + 1);
}

// The opaque part of a tag, without "W/"; weak tells which form it had.
std::string opaque_tag(const std::string& tag, bool& weak) {
  // Only an upper-case "W/" prefix counts as weak.
  weak = tag.size() >= 2 && tag.compare(0, 2, "W/") == 0;
  return weak ? tag.substr(2) : tag;
}

// Gives the lower-case extension of the last path segment. A dot before the last slash means there
// is none: "/a.b/c" gives "" and "/x/App.JS" gives "js".
std::string extension_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return to_lower_copy(path.substr(dot + 1));
}

}  // namespace

// Last-Modified comes from getFileHttpTime. The ETag is a quoted MD5 over that time plus the
// nanosecond mtime and size from stat, so a change within the same second, or a new size, gives a
// new tag. When the time or stat fails, only the time text is hashed.
file_validators file_validators_of(const std::wstring& path) {
  file_validators out;
  const std::string name = native_path(path);
  out.last_modified = getFileHttpTime(name);
  struct stat info {};
  if (!out.last_modified.empty() && stat(name.c_str(), &info) == 0) {
    out.etag = "\"" +
               md5_hex(out.last_modified + "|" + std::to_string(info.st_mtim.tv_sec) + "." +
                       std::to_string(info.st_mtim.tv_nsec) + "|" + std::to_string(info.st_size)) +
               "\"";
  } else {
    out.etag = "\"" + md5_hex(out.last_modified) + "\"";
  }
  return out;
}

bool validators_match(const file_validators& validators, const std::string& if_none_match,
                      const std::string& if_modified_since) {
  // A file that cannot be examined has no modification time; its tag (of
  // the empty text) is the same for every missing file and proves nothing.
  if (validators.last_modified.empty()) return false;
  // If-None-Match takes precedence, and while it is present If-Modified-Since is ignored. Tags
  // compare weakly: "W/" is dropped on both sides, and "*" matches any file that has a time.
  if (!trim(if_none_match).empty()) {
    bool ours_weak = false;
    const std::string ours = opaque_tag(validators.etag, ours_weak);
    for (const std::string& item : split_string_n(if_none_match, ",", 0)) {
      const std::string tag = trim(item);
      if (tag == "*") return true;
      bool weak = false;
      if (opaque_tag(tag, weak) == ours) return true;
    }
    return false;
  }
  // If-Modified-Since matches only when it equals our Last-Modified text exactly; it is not
  // compared as a date.
  return !if_modified_since.empty() && if_modified_since == validators.last_modified;
}

// An absent If-Range allows the range. A present one must equal our tag or our date text exactly,
// or the caller drops the range.
bool if_range_matches(const file_validators& validators, const std::string& if_range) {
  const std::string value = trim(if_range);
  if (value.empty()) return true;
  if (validators.last_modified.empty()) return false;
  // A weak tag never validates a range (RFC 9110 13.1.5).
  if (value[0] == '"' || value.compare(0, 2, "W/") == 0) return value == validators.etag;
  return value == validators.last_modified;
}

// Only the root and a few extensions get a type; anything else gets an empty text for the caller
// to handle.
std::string home_content_type(const std::string& path) {
  if (path == "/") return "text/html";
  const std::string ext = extension_of(path);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  return std::string();
}

// An empty result means refusal: there is no root, the path fails is_safe_request_path, or the
// conversion failed.
std::wstring served_file_path(const std::wstring& root, const std::string& path) {
  if (root.empty() || !is_safe_request_path(path)) return std::wstring();
  std::wstring wide = narrowToWide(path);
  // A text that does not survive the round trip names another file.
  if (wide.empty() || wideToNarrow(wide) != path) return std::wstring();
  return root + wide;
}

// Builds the head for a file download and positions the file. It returns 304 on a validator match,
// 0 with a 200 or 206 head, or refuse's code after writing an error head; refuse also resets the
// file.
int prepare_download(HttpFile& file, const std::wstring& local, const HttpPackage& request,
                     const std::string& content_type, const std::string& origin, std::string& head,
                     http_status_pair& status, bool empty_is_missing) {
  HttpResponse response(request.version());
  const auto refuse = [&](const std::string& code, const std::string& reason, int result) {
    file.reset();
    set_status_pair(status, code, reason);
    response.build_error(code, reason, origin);
    head = response.head_text();
    return result;
  };
  const file_validators validators = file_validators_of(local);
  // Validators are checked before the file is opened, so a match never opens it; a missing file
  // never matches because its time is empty.
  if (validators_match(validators, request.header("If-None-Match"), request.header("If-Modified-Since"))) {
    // A 304 carries the validators a cache needs to refresh its copy.
    set_status_pair(status, "304", "Not Modified");
    response.build_error("304", "Not Modified", origin);
    response.add_header("ETag", validators.etag);
    response.add_header("Last-Modified", validators.last_modified);
    head = response.head_text();
    return 304;
  }
  if (local.empty()) return refuse("500", "open file failed", 1006);
  if (file.open(local) != 0) {
    // Missing is 404; present but unreadable (a folder, no permission) is ours.
    struct stat info {};
    return stat(native_path(local).c_str(), &info) == 0 ? refuse("500", "open file failed", 1006)
                                                         : refuse("404", "Not found", 404);
  }
  const uint64_t size = file.remaining;
  // With empty_is_missing, a zero-length file gets 404.
  if (empty_is_missing && size == 0) return refuse("404", "Not found", 404);

  std::string range = request.header("Range");
  // A range of another version of the file would splice two files together.
  if (!if_range_matches(validators, request.header("If-Range"))) range.clear();
  uint64_t length = size;
  std::string content_range;
  http_status_pair range_status;
  file.start = 0;
  // On a bad range the head is rebuilt as an error, and the Content-Range text from prepare_range
  // is spliced in just before the blank line that ends the head.
  if (!range.empty() && file.prepare_range(range, length, content_range, range_status) != 0) {
    const int result = refuse(range_status.code, range_status.reason, 2003);
    // The refusal names the size so that the client can ask again.
    if (!content_range.empty()) head.replace(head.size() - 2, 2, "Content-Range: " + content_range + "\r\n\r\n");
    return result;
  }
  response.ok_200(content_type, std::to_string(length), origin);
  // Any result other than 206 serves the whole file from byte 0, whatever prepare_range set.
  if (range_status.code == "206") {
    response.set_code(range_status.code);
    response.set_reason(range_status.reason);
    response.add_header("Content-Range", content_range);
  } else {
    file.start = 0;
    length = size;
  }
  response.add_header("Accept-Ranges", "bytes");
  response.add_header("ETag", validators.etag);
  response.add_header("Last-Modified", validators.last_modified);
  // remaining now limits how much is sent: the range length, or the full size.
  file.remaining = length;
  if (file.seek_start() != 0) return refuse("500", "open file failed", 1006);
  head = response.head_text();
  set_status_pair(status, response.code(), response.reason());
  return 0;
}
