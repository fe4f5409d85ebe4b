// The reading routes: service status, live streams, WHIP streams, folder
// listings of recordings and downloads, statistics and the build time.
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/api_common.h"
#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "foundation/string_util.h"
#include "http/http_manager.h"
#include "http/http_package.h"
#include "http/http_session.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_server.h"
#include "rtmp/stream_status.h"
#include "rtsp/rtsp_manager.h"
#include "sip/sip_manager.h"
#include "sip/sip_service.h"
#include "srt/srt_manager.h"

namespace {

Json::Value listener(int port, bool run) {
  Json::Value value(Json::objectValue);
  value["port"] = port;
  value["run"] = run;
  return value;
}

// Kinds of a stream's url list and whether "/api/live" lists them.
struct url_kind {
  const char* name;
  bool listed;
};
// Indexed by a stream's url kind number, so the order is the numbering: 13 entries, indexes 0 to
// 12.
constexpr url_kind kUrlKinds[] = {
    {"none", false},     {"app", false},      {"player", false},    {"rtmp", true},     {"webrtc", true},
    {"forward", false},  {"ws-flv", true},    {"http-flv", true},   {"http-hls", true}, {"http-dash", true},
    {"rtsp", true},      {"srt", true},       {"m-attr", false},
};

// A folder name taken from a request must stay one name inside its root.
bool safe_folder_name(const std::string& name) {
  // Rejects empty, "." and "..", and any slash, backslash or NUL, so joining the name to a folder
  // adds exactly one level.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

void append_port(std::string& host) {
  // Port 1935 is left out; any other rtmp port is appended, so 1936 gives "h:1936".
  if (g_rtmp_config.port != 1935) host += ":" + std::to_string(g_rtmp_config.port);
}

}  // namespace

std::string stream_url_kind_name(int32_t kind) {
  // A kind that is negative or 13 and above gives an empty name.
  if (kind < 0 || kind >= static_cast<int32_t>(sizeof(kUrlKinds) / sizeof(kUrlKinds[0]))) return "";
  return kUrlKinds[kind].name;
}

int api_status(HTTPSession& session, HttpPackage&) {
  Json::Value doc(Json::objectValue);
  HTTPManager& http = HTTPManager::instance();
  doc["start_time"] = RTMPManager::instance().get_start_time();
  // Each service entry pairs its configured port with whether its server is listening now.
  doc["rtmp"] = listener(g_rtmp_config.port, rtmp_server().listening());
  doc["rtmp"]["ssl"] = g_rtmp_config.ssl;
  doc["rtsp"] = listener(g_rtsp_config.port, RTSPManager::instance().server().listening());
  doc["rtsp"]["ssl"] = g_rtsp_config.ssl;
  doc["http"] = listener(g_http_config.port, http.http_server.listening());
  // https reports the sport setting and carries no ssl member.
  doc["https"] = listener(g_http_config.sport, http.https_server.listening());
  doc["srt"] = listener(g_srt_config.port, SRTManager::instance().running());
  doc["turn"] = listener(g_rtc_config.port, http.rtc_tcp_running());
  // Whether the SIP service really started, not merely whether it is wanted.
  doc["sip"] = listener(g_sip_config.port, sip_service_running());
  doc["sip"]["ssl"] = g_sip_config.ssl;
  return api::reply_json(session, doc);
}

int api_live(HTTPSession& session, HttpPackage& request) {
  RTMPManager& hub = RTMPManager::instance();
  // Without a name the reply lists the hub's app URLs; with a name it describes that stream.
  const std::string name = request.query("name");
  if (name.empty()) {
    Json::Value doc(Json::objectValue);
    doc["stream"] = Json::Value(Json::arrayValue);
    for (const std::string& url : hub.get_app_urls()) doc["stream"].append(url);
    return api::reply_json(session, doc, "text/plain");
  }
  const std::string vhost = request.query("vhost");
  // vhost overrides the Host header; either one goes through authorityHost before the rtmp port is
  // added.
  std::string host = authorityHost(vhost.empty() ? request.header("Host") : vhost);
  append_port(host);
  const std::string url =
      std::string(g_rtmp_config.ssl ? "rtmps" : "rtmp") + "://" + host + "/" + g_rtmp_config.live + "/" + name;
  // cmd=count answers plain text, one viewer-count line per CRLF.
  if (request.query("cmd") == "count") {
    std::string text;
    for (const std::string& line : hub.get_viewer_counts(url)) text += line + "\r\n";
    return session.send_response(text, "text/plain");
  }
  const stream_info info = hub.get_stream_info(url);
  // Only logged; the reply is still built from whatever info holds.
  if (info.outputs.empty() && vhost.empty()) LogInfo("get stream( %s ) info failed( no vhost ).", url.c_str());
  Json::Value doc(Json::objectValue);
  Json::Value& audio = doc["media"]["audio"];
  audio["codec"] = info.audio.text;
  audio["samplerate"] = info.audio.sample_rate;
  audio["channel"] = info.audio.channels;
  audio["samplebit"] = info.audio.bits;
  Json::Value& video = doc["media"]["video"];
  video["codec"] = info.video.codec;
  video["width"] = info.video.width;
  video["height"] = info.video.height;
  video["fps"] = info.video.fps;
  video["gop"] = info.gop_size;
  Json::Value& app = doc["app"];
  app["rec"] = info.record;
  app["from"] = info.source;
  app["rate"] = "";  // the hub keeps no bit-rate text for its publishers
  app["duration"] = info.uptime;
  // Null when there are no viewers, not an empty array.
  doc["online"] = Json::Value();
  for (const stream_viewers& viewers : info.viewers) {
    Json::Value entry(Json::objectValue);
    entry["name"] = viewers.kind;
    entry["count"] = viewers.count;
    doc["online"].append(entry);
  }
  doc["urls"] = Json::Value(Json::arrayValue);
  for (const stream_output& output : info.outputs) {
    // Kinds outside the table or marked as not listed are left out, such as app, player and
    // forward.
    if (output.kind < 0 || output.kind >= static_cast<int32_t>(sizeof(kUrlKinds) / sizeof(kUrlKinds[0])) ||
        !kUrlKinds[output.kind].listed)
      continue;
    Json::Value entry(Json::objectValue);
    entry["url"] = output.url;
    entry["type"] = kUrlKinds[output.kind].name;
    doc["urls"].append(entry);
  }
  return api::reply_json(session, doc, "text/plain");
}

int api_whip(HTTPSession& session, HttpPackage& request) {
  // A name parameter is refused; this route only lists.
  if (!request.query("name").empty()) return session.send_status("403", "Forbidden");
  Json::Value doc(Json::objectValue);
  doc["whip"] = Json::Value(Json::arrayValue);
  for (const std::string& text : HTTPManager::instance().list_whip_streams()) {
    const size_t split = text.find(';');
    // Only entries with exactly one ';' are kept: "app;cam" gives app "app" and name "cam", while
    // "a;b;c" and entries without ';' are dropped.
    if (split == std::string::npos || text.find(';', split + 1) != std::string::npos) continue;
    Json::Value entry(Json::objectValue);
    entry["app"] = text.substr(0, split);
    entry["name"] = text.substr(split + 1);
    doc["whip"].append(entry);
  }
  return api::reply_json(session, doc, "text/plain");
}

int api_rec_list(HTTPSession& session, HttpPackage& request) {
  std::string host = request.query("vhost");
  if (host.empty()) {
    const std::string header = request.header("Host");
    // A bracketed IPv6 host keeps its brackets and has its colons turned into '-', so "[::1]:8080"
    // becomes "[--1]" before the rtmp port is appended.
    const size_t open = header.find('[');
    if (open != std::string::npos) {
      const size_t close = header.find(']', open);
      if (close == std::string::npos) return session.send_status("400", "Bad Request");
      host = header.substr(open, close - open + 1);
      for (char& c : host)
        if (c == ':') c = '-';
    } else {
      // A plain host loses any ":port" part; the rtmp port is then appended as for live URLs.
      host = header.substr(0, header.find(':'));
    }
    append_port(host);
  }
  // The host is worked out first, so a malformed bracketed Host answers 400 even on paths other
  // than "/api/rec".
  if (request.url() != "/api/rec") return session.send_status("501", "Not Implemented");
  // The host names one folder below "rec": it never climbs out of it.
  if (!safe_folder_name(host)) return session.send_status("400", "Bad Request");
  std::vector<std::wstring> dirs;
  // Lists only the subfolders of the host's folder, not its files.
  listDirectories((getModuleDir(true) + L"rec/" + utf8ToWide(host)).c_str(), dirs);
  Json::Value doc;
  for (const std::wstring& dir : dirs) doc["dirs"].append(wideToUtf8(dir));
  return api::reply_json(session, doc);
}

int api_vod_list(HTTPSession& session, HttpPackage& request) {
  const std::string path = request.url();
  // Drops the first five characters, so "/api/vod/a/" gives "vod/a/", which is then joined to the
  // module folder.
  const std::string below = path.size() > 5 ? path.substr(5) : std::string();
  // Every segment must be a plain name: the listing stays inside "vod".
  size_t start = 0;
  while (start <= below.size()) {
    const size_t slash = below.find('/', start);
    const std::string segment = below.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A final empty segment after a slash is allowed, so "vod/a/" passes; an empty remainder, a
    // doubled slash or ".." answers 400.
    if (!(segment.empty() && slash == std::string::npos && start != 0) && !safe_folder_name(segment))
      return session.send_status("400", "Bad Request");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::wstring folder = getModuleDir(true) + utf8ToWide(below);
  std::vector<std::wstring> dirs;
  std::vector<file_info> files;
  listDirectories(folder.c_str(), dirs);
  listFiles(folder.c_str(), nullptr, files);
  Json::Value doc(Json::objectValue);
  // Both lists start as null and stay null when empty.
  doc["files"] = Json::Value();
  doc["dirs"] = Json::Value();
  for (const file_info& file : files) doc["files"].append(wideToUtf8(file.name));
  for (const std::wstring& dir : dirs) doc["dirs"].append(wideToUtf8(dir));
  return api::reply_json(session, doc);
}

int api_statistics(HTTPSession& session, HttpPackage&) {
  // Unlike the other reading routes in this file, statistics need a caller on this machine.
  if (!api::local_caller(session)) return 0;
  std::string text = RTMPManager::instance().dump();
  text += HTTPManager::instance().dump();
  text += RTSPManager::instance().dump();
  text += SRTManager::instance().dump();
  text += SIPManager::instance().dump();
  return session.send_response(text, "text/plain;charset=utf8");
}

std::string format_build_time(const std::string& date, const std::string& time) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Stays 0 when no month name matches.
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (date.find(kMonths[i]) != std::string::npos) {
      month = i + 1;
      break;
    }
  // __DATE__ has the form "Mmm dd yyyy": the year is the last four characters and the day is
  // characters 4 and 5, where atoi skips the leading space of a one-digit day.
  const int year = date.size() >= 4 ? std::atoi(date.substr(date.size() - 4).c_str()) : 0;
  const int day = date.size() >= 6 ? std::atoi(date.substr(4, 2).c_str()) : 0;
  char text[96];
  // snprintf truncates the text to fit the 96-byte buffer.
  std::snprintf(text, sizeof(text), "build time : %04d-%02d-%02d %s", year, month, day, time.c_str());
  return text;
}

// __DATE__ and __TIME__ are fixed when this file is compiled, so the result never changes while
// the program runs.
std::string get_build_time() { return format_build_time(__DATE__, __TIME__); }

int api_version(HTTPSession& session, HttpPackage&) { return session.send_response(get_build_time(), "application/text"); }
