// The HTTP session's file routes: recordings under "/rec/", downloads from
// "/vod" and "/ims", home pages and multipart uploads.
#include <string>
#include <vector>

#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "foundation/string_util.h"
#include "http/file_download.h"
#include "http/http_manager.h"
#include "http/http_session.h"
#include "http/multipart_parser.h"
#include "http/rec_request.h"
#include "http/route_rules.h"
#include "http/upload_request.h"
#include "http/url_coding.h"
#include "net/send_buffer.h"

namespace {

// Hands the session to its "http:task" thread. A pool that does not run
// would never answer, and the session would hold back every later request
// of the connection: answer at once instead.
bool queue_on_task(HTTPSession& session) {
  HTTPTask& task = HTTPManager::instance().task;
  if (!task.running()) return false;
  session.queued_on_task = true;
  task.add_session(&session);
  return true;
}

// A reason text goes into the status line: no line breaks or other controls.
std::string reason_text(const std::string& text) {
  std::string out;
  for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  return out.empty() ? std::string("Internal Server Error") : out;
}

// By the file's whole extension (its text after the last "."), lower case.
std::string download_content_type(const std::wstring& local) {
  const std::string ext = to_lower_copy(wideToNarrow(substr_after(getFileExt(local), L".")));
  std::string type = ext.empty() ? std::string() : HTTPManager::instance().find_mime(ext);
  return type.empty() ? std::string("application/octet-stream") : type;
}

// A recorded ".ts", ".m4a" or ".m4v": a plain file or an entry of a box file.
int send_rec_segment(HTTPSession& session, const std::string& rec_path) {
  rec_segment segment;
  if (locate_rec_segment(getModuleDir(true), getRecordDir(), rec_path, segment) != 0) {
    session.file.reset();
    session.send_status("400", "Bad Request");
    return 0;
  }
  session.hls_playlist = false;
  session.dash_manifest = false;
  session.type = http_session_hls;
  session.file.reset();

  if (fileExists(segment.local_name)) {
    if (!segment.dash) {
      session.send_status("501", "Not Implemented");
      return 0;
    }
    const std::string bytes = readFile(segment.local_name);
    if (bytes.empty()) {
      session.send_status("500", "read file failed");
      return 0;
    }
    HttpResponse response(session.version);
    response.ok_200("application/octet-stream", std::to_string(bytes.size()), session.origin);
    session.send_string(response.head_text() + bytes);
    return 0;
  }

  const int opened = open_rec_box_entry(session.file, segment);
  if (opened == 400) {
    session.send_status("400", "Bad Request");
    return 0;
  }
  if (opened != 0) {
    session.send_status("500", "open box file failed");
    return 0;
  }
  HttpResponse response(session.version);
  response.ok_200(segment.content_type, std::to_string(session.file.remaining), session.origin);
  session.close_after_output = session.version == "HTTP/1.0";
  session.send_string(response.head_text());
  return 0;
}

}  // namespace

int HTTPSession::handle_rec(const std::string& path, const std::string& host, HttpPackage& request) {
  // Empty when the host or a path element could leave the recording tree.
  const std::string rec_path = httpRecVhostPath(host, path);
  if (rec_path.empty()) {
    file.reset();
    send_status("400", "Bad Request");
    return 0;
  }
  switch (classify_rec_path(rec_path)) {
    case rec_route::mp4:
      return send_file(rec_path, request);
    case rec_route::playlist:
      return handle_rec_playlist(rec_path, request);
    case rec_route::segment:
      return send_rec_segment(*this, rec_path);
    case rec_route::other:
      break;
  }
  const std::vector<std::string> pieces = rec_path_pieces(rec_path);
  listing_name = pieces.size() >= 4 ? narrowToWide(pieces[3]) : std::wstring();
  if (pieces.size() >= 5) return handle_rec_playlist(rec_path, request);
  hls_playlist = false;
  dash_manifest = false;
  task_file = getModuleDir(false) + narrowToWide(rec_path);
  if (!queue_on_task(*this)) send_status("500", "read async file failed.");
  return 0;
}

int HTTPSession::handle_rec_playlist(const std::string& rec_path, HttpPackage& request) {
  if (!check_auth("player", request)) return 0;
  std::string normalised = rec_path;
  bool is_rec = false;
  std::string app;
  split_app_path(normalised, is_rec, app);
  // Exactly one of the two: a flag left from an earlier request on this
  // connection would pick the wrong content type.
  const bool manifest = rec_path.size() >= 4 && rec_path.compare(rec_path.size() - 4, 4, ".mpd") == 0;
  dash_manifest = manifest;
  hls_playlist = !manifest;
  task_file = getModuleDir(false) + narrowToWide(rec_path);
  if (!queue_on_task(*this)) send_status("500", "read async file failed.");
  return 0;
}

int HTTPSession::send_rec_listing() {
  std::string json;
  std::string error;
  if (!build_rec_listing(task_file, listing_name, json, error)) {
    send_status("500", reason_text(error));
    return 0;
  }
  send_response(json, "application/json");
  return 0;
}

int HTTPSession::handle_download(const std::string& path, HttpPackage& request) {
  if (!check_auth("download", request)) return -1;
  return send_file(path, request);
}

int HTTPSession::send_file(const std::string& path, HttpPackage& request, bool head_only) {
  file.reset();
  hls_playlist = false;
  dash_manifest = false;
  type = http_session_download;

  const std::wstring local = served_file_path(getModuleDir(false), path);
  if (local.empty()) {
    LogError("http-session(obj: %p, ip: %s) refused file path", static_cast<void*>(this), peer_address().c_str());
    send_status("400", "Bad Request");
    return 0;
  }
  return stream_file(local, download_content_type(local), request, head_only, false);
}

int HTTPSession::handle_home_file(const std::string& path, HttpPackage& request) {
  return send_home_file(path, request, false);
}

int HTTPSession::send_home_file(const std::string& path, HttpPackage& request, bool head_only) {
  file.reset();
  hls_playlist = false;
  dash_manifest = false;
  type = http_session_download;
  const std::wstring local = narrowToWide(home_file_path(path));
  std::string content_type = home_content_type(path);
  if (content_type.empty()) content_type = download_content_type(local);
  // An empty home page answers 404 like a missing one.
  return stream_file(local, content_type, request, head_only, true);
}

int HTTPSession::stream_file(const std::wstring& local, const std::string& content_type, HttpPackage& request,
                             bool head_only, bool empty_is_missing) {
  std::string head;
  http_status_pair status;
  const int prepared =
      prepare_download(file, local, request, content_type, origin, head, status, empty_is_missing);
  if (prepared != 0 || head_only) {
    // Bodiless answers, and the head of a HEAD request: nothing streams.
    file.reset();
    send_string(head);
    return 0;
  }
  task_file = local;
  close_after_output = request.version() == "HTTP/1.0";
  // The head leaves together with the first block: one write, so that a
  // small file never waits for the peer's delayed ACK between the two.
  Brennick::tcp_send_data* buffer = get_send_data();
  if (buffer == nullptr) {
    file.reset();
    return 1005;
  }
  buffer->add_ref();
  int read = -1;
  bool queued = false;
  {
    CAutoLock guard(output.lock);
    if (buffer->append(head.data(), static_cast<int32_t>(head.size())) == static_cast<int32_t>(head.size())) {
      read = file.read_block(buffer);
      queued = output.active_queue().push(buffer) == 0;
    }
  }
  buffer->release();
  if (!queued) {
    file.reset();
    return 1005;
  }
  // A read that failed leaves the rest to the output pump, which ends the
  // stream; an empty file has nothing more to send.
  if (read != 0 && read != 2009 && read != -1) file.reset();
  arm_output();
  return 0;
}

int HTTPSession::handle_upload(const std::string& path, HttpPackage& request) {
  if (!check_auth("upload", request)) return -1;
  const std::string content_type = request.header("Content-Type");
  if (content_type.empty() || content_type.find("multipart/form-data") == std::string::npos) {
    send_status("501", "Not Implemented");
    return 0;
  }
  const std::string boundary = multipart_boundary_of(content_type);
  std::string names;

  if (request.spool_file != nullptr) {
    const int saved = multipart_save(request.spool_file, path, boundary, names);
    request.remove_spool_file();
    if (saved != 0) {
      LogError("http-session(obj: %p, ip: %s) upload to %s failed(%d)", static_cast<void*>(this),
               peer_address().c_str(), path.c_str(), saved);
      // The files listed were stored whole; with none, nothing was.
      if (names.empty()) {
        send_status("500", "save file failed");
        return 0;
      }
    }
    send_response(names, "text/plain");
    return 0;
  }

  const int stored = store_upload_parts(getModuleDir(false), path, request.body_ref(), boundary, names);
  if (stored == 2018) {
    send_status("400", "Bad file path");
    return 0;
  }
  if (names.empty()) {
    file.reset();
    send_status("400", "Bad Request");
    return 0;
  }
  send_response(names, "text/plain");
  return 0;
}
