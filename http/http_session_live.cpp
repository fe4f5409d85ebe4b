// Live HLS and DASH requests: the mapping of a request path to a file of the
// live folder, playlists and manifests read whole on an "http:task" thread,
// segments streamed through the output pump, and the short wait with "404"
// answers for files that are not written yet.
#include <cstring>
#include <utility>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "foundation/string_util.h"
#include "http/http_manager.h"
#include "http/http_session.h"
#include "http/route_rules.h"
#include "http/stream_outputs.h"
#include "net/thread.h"

namespace {

constexpr int32_t kMissingFileWaitMs = 2000;
constexpr uint32_t kMaxNotFound = 32;

struct live_route {
  const char* suffix;
  const char* content_type;  // segments only; playlists get theirs when read
  HttpSessionType type;
  bool playlist;
  const char* url_marker;  // where the stream URL is cut
};

const live_route kLiveRoutes[] = {
    {".ts", "video/MP2T", http_session_hls, false, "/"},
    {".m4a", "audio/mp4", http_session_dash, false, "/"},
    {".m4v", "video/mp4", http_session_dash, false, "/"},
    {"/init.mp4", "video/mp4", http_session_dash, false, "/"},
    {".m4s", "video/mp4", http_session_dash, false, "/"},
    {".m3u8", "", http_session_hls, true, ".m3u8"},
    {".mpd", "", http_session_dash, true, ".mpd"},
};

bool ends_with(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

const live_route* find_route(const std::string& vhost_path) {
  for (const live_route& route : kLiveRoutes)
    if (ends_with(vhost_path, route.suffix)) return &route;
  return nullptr;
}

// The file under the live folder for a relative path (host/stream/name).
std::wstring live_file_of(const std::string& relative) {
  const std::wstring wide = utf8ToWideOrEmpty(relative);
  return wide.empty() ? std::wstring() : g_http_config.livepath + wide;
}

}  // namespace

int HTTPSession::handle_hls_dash(const std::string& vhost_path, HttpPackage& request) {
  dash_manifest = false;
  hls_playlist = false;
  playlist_head_only = false;
  file.reset();
  const std::string path = request.url();
  const std::string host = request.header("host");

  const live_route* route = find_route(vhost_path);
  if (!route) {
    file.reset();
    send_status("301", "Moved Permanently");
    return 1001;
  }
  type = route->type;
  const std::string stream_key_url = httpToRtmpUrl(host, path, route->url_marker);

  std::string relative = vhost_path;
  bool is_rec = false;
  std::string app;
  if (route->playlist) {
    if (!check_auth("player", request)) return 0;
    if (!split_app_path(relative, is_rec, app)) {
      file.reset();
      send_status("400", "Bad request");
      return 110;
    }
    const size_t at = relative.rfind(route->suffix);
    relative.insert(at, "/live");
    if (route->type == http_session_hls)
      hls_playlist = true;
    else
      dash_manifest = true;
  } else {
    // A segment path outside the live application is looked up as it is.
    split_app_path(relative, is_rec, app);
  }

  std::wstring live_file = live_file_of(relative);
  if (!live_file.empty() && !fileExists(live_file)) {
    // Not under the host asked for: the stream's own folder, as HTTP-FLV
    // finds a stream whatever host name the viewer used.
    std::string key;
    const std::string folder = rtmpStreamKey(stream_key_url, key) ? find_live_folder(key) : std::string();
    const size_t slash = relative.find('/');
    if (!folder.empty() && slash != std::string::npos && relative.compare(0, slash, folder) != 0)
      live_file = live_file_of(folder + relative.substr(slash));
  }
  task_file = live_file;
  HTTPManager& manager = HTTPManager::instance();

  if (live_file.empty() || !fileExists(live_file)) {
    // Without task threads nobody would ever answer the wait.
    if (!manager.task.running()) {
      send_status("404", "Not found");
      return 0;
    }
    tick = Brennick::tick_count();
    type = http_session_wait_file;
    queued_on_task.store(true);
    manager.task.add_session(this);
    return 0;
  }
  not_found_count = 0;

  if (route->playlist) {
    if (!manager.task.running()) {
      send_status("500", "read async file failed.");
      return 0;
    }
    if (viewer_url.empty() && !stream_key_url.empty()) {
      viewer_url = stream_key_url;
      manager.add_hls_dash_player(stream_key_url, this);
    }
    // HTTP allows no body in the answer to a HEAD.
    playlist_head_only = request.is_head();
    queued_on_task.store(true);
    manager.task.add_session(this);
    return 0;
  }

  if (file.open(live_file) != 0) {
    LogInfo("open file %s failed", native_path(live_file).c_str());
    file.reset();
    send_status("500", "open file failed");
    return 1006;
  }
  if (request.version() == "HTTP/1.0") close_after_output = true;
  file.seek_start();
  HttpResponse response(version);
  response.ok_200(route->content_type, std::to_string(file.remaining), origin);
  if (request.is_head()) file.reset();
  send_string(response.head_text());
  return 0;
}

int HTTPSession::on_task() {
  if (type == http_session_wait_file) {
    if (!tick_elapsed(&tick, kMissingFileWaitMs)) return 2019;
    if (not_found_count > kMaxNotFound) {
      close();
      LogInfo("%s force closed(too many request:404)", describe().c_str());
    } else {
      ++not_found_count;
      send_status("404", "Not found");
    }
    // The wait is over: the connection goes back to the kind of file it
    // asked for, so that its next request is read.
    const std::string name = wideToUtf8(task_file);
    type = (ends_with(name, ".ts") || ends_with(name, ".m3u8")) ? http_session_hls : http_session_dash;
    return 0;
  }
  if (hls_playlist || dash_manifest) {
    // Taken here so that a later playlist request of another route on the
    // same connection gets its body.
    const bool head_only = std::exchange(playlist_head_only, false);
    const std::string body = readFile(task_file);
    if (body.empty()) {
      send_status("500", "read async file failed.");
      return 0;
    }
    HttpResponse response("HTTP/1.1");
    response.ok_200(hls_playlist ? "application/vnd.apple.mpegurl" : "application/dash+xml",
                    std::to_string(body.size()), origin);
    send_string(head_only ? response.head_text() : response.head_text() + body);
    return 0;
  }
  send_rec_listing();
  return 0;
}
