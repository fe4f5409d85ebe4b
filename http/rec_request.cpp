// Recording paths, recorded segments in box files, recording listings.
#include "http/rec_request.h"

#include <json/json.h>

#include <exception>

#include "foundation/file_util.h"
#include "foundation/string_util.h"
#include "http/route_rules.h"
#include "http/url_coding.h"

namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

rec_route classify_rec_path(const std::string& rec_path) {
  // The order of the checks decides the route; a path matching none of the suffixes is other.
  if (ends_with(rec_path, ".mp4")) return rec_route::mp4;
  if (ends_with(rec_path, ".m3u8") || ends_with(rec_path, ".mpd")) return rec_route::playlist;
  if (ends_with(rec_path, ".ts") || ends_with(rec_path, ".m4a") || ends_with(rec_path, ".m4v"))
    return rec_route::segment;
  return rec_route::other;
}

std::vector<std::string> rec_path_pieces(const std::string& rec_path) {
  return split_string_n(rec_path, "/", 0);
}

int locate_rec_segment(const std::wstring& module_dir, const std::wstring& record_dir, const std::string& rec_path,
                       rec_segment& out) {
  // out is reset first, so a 400 leaves no field from an earlier call.
  out = rec_segment();
  if (ends_with(rec_path, ".ts")) {
    out.content_type = "video/MP2T";
    // rec/vhost/app/stream/a/b/folder/name.ts: the segment lives in the box
    // file folder.ts of the stream folder; pieces 4 and 5 are not used.
    std::vector<std::string> pieces = rec_path_pieces(rec_path);
    if (pieces.size() != 8) return 400;
    std::string local;
    // "/rec/v/live/cam/x/y/f/n.ts" becomes "rec/v/live/cam/f/n.ts", which is then joined to
    // module_dir; this relies on module_dir ending with a separator.
    for (size_t i : {0, 1, 2, 3, 6}) local += pieces[i] + "/";
    local += pieces[7];
    out.local_name = module_dir + narrowToWide(local);
    out.ts = true;
    return 0;
  }
  if (ends_with(rec_path, ".m4a") || ends_with(rec_path, ".m4v")) {
    out.content_type = ends_with(rec_path, ".m4a") ? "audio/mp4" : "video/mp4";
    std::string path = rec_path;
    bool is_rec = false;
    std::string app;
    // When split_app_path accepts the path, it drops the app piece from path and dash tells
    // whether that piece was the record app. Otherwise the path is used as given and dash stays
    // false. app is not used.
    if (split_app_path(path, is_rec, app)) out.dash = is_rec;
    out.local_name = record_dir + narrowToWide(path);
    return 0;
  }
  return 400;
}

int open_rec_box_entry(HttpFile& file, const rec_segment& segment) {
  size_t slash = segment.local_name.rfind(L'/');
  if (slash == std::wstring::npos) {
    file.reset();
    return 400;
  }
  const std::wstring folder = segment.local_name.substr(0, slash);
  const std::wstring name = segment.local_name.substr(slash + 1);
  // Local name ".../f/n.ts" with ts gives folder ".../f", entry "n.ts" and box ".../f.ts". With
  // neither flag the box is the folder path itself.
  const std::wstring box = folder + (segment.ts ? L".ts" : segment.dash ? L".dash" : L"");
  // An empty entry name, as from a local name ending in "/", is treated like an open failure, and
  // reset leaves no half-open file for the caller.
  if (name.empty() || file.open_section(box, folder, name) != 0) {
    file.reset();
    return 1006;
  }
  return 0;
}

bool build_rec_listing(const std::wstring& folder, const std::wstring& listing_name, std::string& json,
                       std::string& error) {
  try {
    Json::Value root(Json::objectValue);
    if (listing_name.empty()) {
      std::vector<std::wstring> names;
      listDirectories(folder.c_str(), names);
      Json::Value& dirs = root["dirs"];
      for (const std::wstring& name : names) dirs.append(wideToUtf8(name));
    } else {
      Json::Value& files = root["files"];
      // Each filter is listed separately, so the files appear grouped by filter in this order and
      // not sorted as one list.
      for (const wchar_t* filter : {L".mp4", L".mpd", L".m3u8"}) {
        std::vector<file_info> found;
        listFiles(folder.c_str(), filter, found);
        for (const file_info& info : found) files.append(wideToUtf8(info.name));
      }
    }
    Json::StreamWriterBuilder writer;
    json = Json::writeString(writer, root);
    return true;
  } catch (const std::exception& failure) {
    error = failure.what();
    return false;
  }
}
