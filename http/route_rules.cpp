// Route predicates, home-folder mapping and deny rules of the HTTP service.
#include "http/route_rules.h"

#include <cstddef>
#include <vector>

#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/stream_url.h"
#include "foundation/string_util.h"
#include "http/url_coding.h"

namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Exactly prefix, or prefix followed by "/" and anything.
bool is_folder_or_below(const std::string& path, const std::string& prefix) {
  return path == prefix || starts_with(path, prefix + "/");
}

// The wide path as the file system will see it: "\" is a separator there
// (native_path), and runs of separators count once. A leading "/" is
// supplied so that the folder text is always relative to the home folder.
// False when an element could step out of its folder or holds a control
// character.
bool normalise_served_path(const std::wstring& path, std::wstring& out) {
  out.assign(1, L'/');
  std::wstring element;
  auto finish_element = [&]() {
    if (element == L"." || element == L"..") return false;
    out += element;
    element.clear();
    return true;
  };
  for (wchar_t c : path) {
    if (c == L'/' || c == L'\\') {
      if (!finish_element()) return false;
      if (out.back() != L'/') out.push_back(L'/');
      continue;
    }
    if (static_cast<unsigned long>(c) < 0x20 || c == 0x7f) return false;
    element.push_back(c);
  }
  return finish_element();
}

}  // namespace

bool is_api_path(const std::string& path) {
  static const char* const kExact[] = {
      "/api/status", "/api/live",    "/api/whip",    "/api/policy",  "/api/version",
      "/api/config", "/api/ipblack", "/api/forward", "/api/gb28181", "/api/statistics",
  };
  for (const char* exact : kExact)
    if (path == exact) return true;
  return is_folder_or_below(path, "/api/vod") || is_folder_or_below(path, "/api/rec");
}

bool is_vod_path(const std::string& path) { return is_folder_or_below(path, "/vod"); }

bool is_ims_path(const std::string& path) { return is_folder_or_below(path, "/ims"); }

bool is_wms_path(const std::string& path) { return ends_with(path, ".wms"); }

bool is_rec_path(const std::string& path) { return starts_with(path, "/rec/"); }

bool is_live_path(const std::string& path) {
  return starts_with(path, "/" + g_rtmp_config.live + "/");
}

bool is_webrtc_socket_path(const std::string& path) { return starts_with(path, "/webrtc/socket"); }

bool is_whip_path(const std::string& path) { return starts_with(path, "/whip/v1"); }

bool is_whep_path(const std::string& path) { return starts_with(path, "/whep/v1"); }

bool is_iptv_path(const std::string& path) { return starts_with(path, "/iptv/"); }

bool is_safe_request_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  return is_safe_relative_path(path) && is_safe_relative_path(percent_decode_bytes(path));
}

std::string home_file_path(const std::string& path) {
  // Without a home folder the path would be taken from the file system's
  // root; without the leading "/" it would extend the folder's own name
  // ("/srv/www" + "2/x" is "/srv/www2/x"). Neither is inside the home.
  if (g_http_config.home.empty() || !is_safe_request_path(path)) return std::string();
  std::string home = wideToNarrow(g_http_config.home);
  if (home.empty()) return std::string();
  return home + (path == "/" ? std::string("/index.html") : path);
}

bool is_denied_file(const std::wstring& path) {
  std::wstring served;
  if (!normalise_served_path(path, served)) return true;

  const std::wstring& deny_files = g_http_config.denyfile;
  if (!deny_files.empty()) {
    std::wstring ext = substr_after(getFileExt(served), L".");
    if (list_contains(deny_files, L",", ext)) return true;
  }

  const std::wstring& deny_paths = g_http_config.denypath;
  std::wstring dir;
  if (!deny_paths.empty() && getFileDir(served, dir)) {
    if (list_contains(deny_paths, L",", substr_after(dir, L"/"))) return true;
  }
  return false;
}

bool find_home_file(const std::string& path, std::string& file) {
  std::string mapped = home_file_path(path);
  if (mapped.empty()) return false;
  // "/" serves index.html, so that is the name the deny lists must judge.
  const std::string served = path == "/" ? std::string("/index.html") : path;
  if (is_denied_file(narrowToWide(served))) return false;
  if (!fileExists(narrowToWide(mapped))) return false;
  file = mapped;
  return true;
}

bool split_app_path(std::string& path, bool& is_rec, std::string& app) {
  // The remaining pieces are joined to a media folder by the callers.
  if (!is_safe_relative_path(path)) return false;
  std::vector<std::string> pieces;
  split_string(path, "/", pieces);
  if (pieces.size() < 2) return false;

  const size_t app_index = pieces.size() == 2 ? 0 : 1;
  const std::string& piece = pieces[app_index];
  const bool rec = piece == kRecordAppName;
  if (piece.empty() || (!rec && piece != g_rtmp_config.live)) return false;

  std::string rest;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i == app_index) continue;
    rest += pieces[i];
    rest += '/';
  }
  rest.pop_back();
  app += piece;
  is_rec = rec;
  path = rest;
  return true;
}
