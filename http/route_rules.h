// The request dispatcher's path tests, the mapping of a request path to a
// file of the HTTP home folder with its two deny lists, and the split of a
// live or recording path into application and file path.
//
// Every function takes the decoded request path (no query) and reads the
// process configuration (g_http_config, g_rtmp_config) at call time; none
// keeps state, so all may be called from any thread.
#pragma once

#include <string>

// Route predicates. Comparisons are exact and case-sensitive.
bool is_api_path(const std::string& path);
bool is_vod_path(const std::string& path);    // "/vod" or "/vod/..."
bool is_ims_path(const std::string& path);    // "/ims" or "/ims/..."
bool is_wms_path(const std::string& path);    // "....wms"
bool is_rec_path(const std::string& path);    // "/rec/..."
bool is_live_path(const std::string& path);   // "/<live application>/..."
bool is_webrtc_socket_path(const std::string& path);
bool is_whip_path(const std::string& path);
bool is_whep_path(const std::string& path);
bool is_iptv_path(const std::string& path);   // "/iptv/..."

// True when a request path may be joined to a folder: it begins with "/",
// and neither the path nor its percent-decoded form has a "." or ".."
// element, a "\" or a control character (NUL included). The decoded form is
// checked too so that a doubly encoded "%252e%252e" cannot turn into a step
// upwards in any layer that decodes once more.
bool is_safe_request_path(const std::string& path);

// The home folder (http "home", narrow text) followed by "/index.html" for
// the path "/", otherwise by the path. Empty when no home folder is
// configured or the path fails is_safe_request_path, so the result always
// names something inside the home folder.
std::string home_file_path(const std::string& path);

// True when the file must not be served: its extension (without the dot) is
// an item of http "denyfile", or its folder below the home folder is an item
// of http "denypath". Items are whole texts, compared with case. "\" counts
// as "/" and doubled separators count once, as the file system sees them; a
// path with a "." or ".." element or a control character is always denied.
bool is_denied_file(const std::wstring& path);

// The whole home-file rule of the dispatcher: the mapped file (set into
// file) exists as a readable file and its request path is not denied. The
// path "/" is judged as "/index.html", the file it serves.
bool find_home_file(const std::string& path, std::string& file);

// When the path's application piece (the first of two pieces, else the
// second) is "rec" or the live application name: appends it to app, sets
// is_rec, replaces path by the remaining pieces joined with "/" and returns
// true. Otherwise, and for a path with an unsafe element (see
// is_safe_path_name), returns false and changes nothing.
bool split_app_path(std::string& path, bool& is_rec, std::string& app);
