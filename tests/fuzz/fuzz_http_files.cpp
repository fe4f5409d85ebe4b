// Fuzz target for the file routes' handling of peer text. The input is a
// request path line, a "Content-Type" line and a body. The path is mapped to
// a download file, a recording path and segment, and a WebRTC stream key;
// every mapped file must stay under its root (no "." or ".." element). The
// body is stored as an in-memory multipart upload into a scratch folder,
// whose stored names must be single safe names inside that folder.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/file_util.h"
#include "foundation/stream_url.h"
#include "http/file_download.h"
#include "http/rec_request.h"
#include "http/upload_request.h"
#include "http/whip_registry.h"

namespace {

std::string take_line(const uint8_t*& data, size_t& size) {
  std::string line;
  while (size > 0) {
    char c = static_cast<char>(*data++);
    --size;
    if (c == '\n') break;
    line.push_back(c);
  }
  return line;
}

// No element of the path after root may step up or stay in place.
void check_under(const std::wstring& root, const std::wstring& path) {
  if (path.empty()) return;
  if (path.compare(0, root.size(), root) != 0) std::abort();
  std::wstring element;
  for (size_t i = root.size(); i <= path.size(); ++i) {
    if (i == path.size() || path[i] == L'/' || path[i] == L'\\') {
      if (element == L"." || element == L"..") std::abort();
      element.clear();
    } else {
      element.push_back(path[i]);
    }
  }
}

const std::string& scratch() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/velmora_fuzz_files_XXXXXX";
    char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = take_line(data, size);
  const std::string content_type = take_line(data, size);
  const std::string body(reinterpret_cast<const char*>(data), size);

  const std::wstring root = L"/srv/velmora";
  check_under(root, served_file_path(root, path));
  home_content_type(path);

  const std::string rec_path = httpRecVhostPath("127.0.0.1:8080", path);
  if (!rec_path.empty()) {
    classify_rec_path(rec_path);
    rec_segment segment;
    if (locate_rec_segment(root + L"/", root + L"/rec/", rec_path, segment) == 0)
      check_under(root, segment.local_name);
  }

  std::string key;
  webrtc_url_key(path, key);
  if (key.size() > path.size()) std::abort();

  const std::string boundary = multipart_boundary_of(content_type);
  if (boundary.size() > content_type.size()) std::abort();
  if (body.empty() || boundary.empty()) return 0;

  const std::wstring wide_root(scratch().begin(), scratch().end());
  std::filesystem::remove_all(scratch() + "/vod");
  std::filesystem::create_directories(scratch() + "/vod");
  std::string names;
  store_upload_parts(wide_root, "/vod", body, boundary, names);
  size_t start = 0;
  while (start < names.size()) {
    size_t end = names.find("\r\n", start);
    if (end == std::string::npos) std::abort();
    const std::string name = names.substr(start, end - start);
    if (!is_safe_path_name(name)) std::abort();
    if (!fileExists(wide_root + L"/vod/" + std::wstring(name.begin(), name.end())) &&
        !std::filesystem::exists(scratch() + "/vod/" + name))
      std::abort();
    start = end + 2;
  }
  // Nothing may appear beside the upload folder.
  for (const auto& entry : std::filesystem::directory_iterator(scratch()))
    if (entry.path().filename() != "vod") std::abort();
  return 0;
}
