#include "foundation/stream_url.h"

#include <algorithm>

#include "foundation/config.h"
#include "foundation/string_util.h"

const char* const kRecordAppName = "rec";

namespace {

// rfind with start position 0 can only match at index 0, so this is a prefix test that never scans
// the rest of the text.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// ASCII case-insensitive equality, used to match schemes such as "RTSP" against "rtsp". The length
// check runs first, so the loop never indexes past either string.
bool iequals(const std::string& a, const char* b) {
  size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Cuts "rtmp://" or "rtmps://" from the front; false for other schemes.
bool cut_rtmp_scheme(std::string& text) {
  if (starts_with(text, "rtmp://")) {
    text.erase(0, 7);
    return true;
  }
  if (starts_with(text, "rtmps://")) {
    text.erase(0, 8);
    return true;
  }
  return false;
}

// Gives the URL's host without port or credentials, and falls back to the raw authority.
std::string host_or_authority(const StreamUrl& url) {
  std::string host = url.host();
  return host.empty() ? url.authority : host;
}

}  // namespace

bool StreamUrl::parse(const std::string& text) {
  std::string rest = text;
  size_t pos = rest.find("://");
  if (pos == std::string::npos) return false;
  scheme = rest.substr(0, pos);
  rest.erase(0, pos + 3);
  if (scheme.empty()) return false;

  pos = rest.find('/');
  if (pos == std::string::npos) return false;
  authority = rest.substr(0, pos);
  rest.erase(0, pos + 1);
  if (authority.empty()) return false;

  // The last '@' ends the credentials. The user then ends at the first ':', so a password may
  // itself contain ':'.
  pos = authority.rfind('@');
  if (pos != std::string::npos) {
    std::string info = authority.substr(0, pos);
    authority.erase(0, pos + 1);
    size_t colon = info.find(':');
    if (colon != std::string::npos) {
      user = info.substr(0, colon);
      pass = info.substr(colon + 1);
    } else {
      user = info;
    }
  }

  pos = rest.find('/');
  if (pos == std::string::npos) return false;
  app = rest.substr(0, pos);
  rest.erase(0, pos + 1);
  if (app.empty()) return false;
  // Exactly one path element may follow the app. This test runs before the query is split off, so
  // a '/' inside the query also rejects the URL.
  if (rest.find('/') != std::string::npos) return false;

  pos = rest.find('?');
  if (pos != std::string::npos) {
    stream = rest.substr(0, pos);
    query = rest.substr(pos + 1);
  } else {
    stream = rest;
  }
  return !stream.empty();
}

// The password is written only together with a user; a password with an empty user is dropped.
std::string StreamUrl::userAuthority() const {
  if (!user.empty() && !pass.empty()) return user + ":" + pass + "@" + authority;
  if (!user.empty()) return user + "@" + authority;
  return authority;
}

// Keeps the scheme, credentials, authority, stream and query, but replaces the app with the
// configured live application name.
std::string StreamUrl::liveUrl() const {
  std::string url = scheme + "://" + userAuthority() + "/" + g_rtmp_config.live + "/" + stream;
  if (!query.empty()) url += "?" + query;
  return url;
}

// Strips the port. "[::1]:1935" gives "[::1]" and "h:80" gives "h". An unclosed '[' or a leading
// ':' returns the whole authority unchanged.
std::string StreamUrl::host() const {
  if (authority.empty()) return std::string();
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    return close == std::string::npos ? authority : authority.substr(0, close + 1);
  }
  size_t colon = authority.find(':');
  if (colon == std::string::npos || colon == 0) return authority;
  return authority.substr(0, colon);
}

std::string StreamUrl::rtmpAppUrl() const {
  // The scheme comes from the RTMP ssl setting, not from the parsed scheme.
  std::string url = g_rtmp_config.ssl ? "rtmps://" : "rtmp://";
  if (!g_nat_config.rtmp.empty()) {
    url += g_nat_config.rtmp;
  } else {
    // An RTSP or SRT stream whose protocol has a nat address is pointed at the configured RTMP ip
    // instead of the URL's own host.
    if ((iequals(scheme, "rtsp") && !g_nat_config.rtsp.empty()) || (iequals(scheme, "srt") && !g_nat_config.srt.empty()))
      url += g_rtmp_config.ip;
    else
      url += host();
    if (g_rtmp_config.port != 1935) url += ":" + std::to_string(g_rtmp_config.port);
  }
  return url + "/" + g_rtmp_config.live;
}

std::string StreamUrl::rtmpStreamUrl() const { return rtmpAppUrl() + "/" + stream; }

// Unlike the RTMP builders, this keeps the parsed app. Port 554 is left implicit, and any other
// configured port is appended.
std::string StreamUrl::rtspUrl() const {
  std::string where;
  if (!g_nat_config.rtsp.empty()) {
    where = g_nat_config.rtsp;
  } else {
    where = host_or_authority(*this);
    if (g_rtsp_config.port != 554) where += ":" + std::to_string(g_rtsp_config.port);
  }
  return "rtsp://" + where + "/" + app + "/" + stream;
}

// Returns no scheme, and the SRT port is always written. For a port of 10080 this gives
// "h:10080/live/cam1".
std::string StreamUrl::srtAddress() const {
  std::string where = !g_nat_config.srt.empty()
                          ? g_nat_config.srt
                          : host_or_authority(*this) + ":" + std::to_string(g_srt_config.port);
  return where + "/" + app + "/" + stream;
}

bool rtmpStreamKey(const std::string& url, std::string& key) {
  key = url;
  if (!cut_rtmp_scheme(key)) return false;
  size_t slash = key.find('/');
  if (slash == std::string::npos) return false;
  key.erase(0, slash + 1);
  size_t q = key.find('?');
  if (q != std::string::npos) key.erase(q);
  return true;
}

bool isRtmpAppUrl(const std::string& url) {
  std::string rest = url;
  if (!cut_rtmp_scheme(rest)) return false;
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  rest.erase(0, slash + 1);
  return !rest.empty() && rest[0] != '/' && rest.find('/') == std::string::npos;
}

// The URL must parse even when `apps` is empty. Each name is trimmed of spaces only, because
// strTrim uses just the first character it is given.
bool checkUrlApp(const std::string& url, const std::string& apps) {
  StreamUrl parsed;
  if (!parsed.parse(url)) return false;
  if (apps.empty()) return true;
  // Whole names only: "mylive" must not admit "my" or "live".
  std::vector<std::string> names;
  strSplit(apps, ",", names);
  for (auto& name : names)
    if (strTrim(name, " ") == parsed.app) return true;
  return false;
}

// Returns empty text for an unparsable URL, the live form for a "rec" app, and any other URL
// unchanged.
std::string mapRecUrlToLive(const std::string& url) {
  StreamUrl parsed;
  if (!parsed.parse(url)) return std::string();
  if (parsed.app == kRecordAppName) return parsed.liveUrl();
  return url;
}

bool splitRtmpUrl(const std::string& url, std::string& scheme, std::string& hostPort, std::string& rest) {
  std::string text = url;
  std::string s;
  if (starts_with(text, "rtmp://")) s = "rtmp://";
  else if (starts_with(text, "rtmps://")) s = "rtmps://";
  else return false;
  text.erase(0, s.size());
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  scheme = s;
  hostPort = text.substr(0, slash);
  rest = text.substr(slash + 1);
  return true;
}

bool splitRtmpStreamUrl(const std::string& url, std::string& appUrl, std::string& stream) {
  size_t scheme_len;
  if (starts_with(url, "rtmp://")) scheme_len = 7;
  else if (starts_with(url, "rtmps://")) scheme_len = 8;
  else return false;
  size_t first = url.find('/', scheme_len);
  if (first == std::string::npos) return false;
  size_t second = url.find('/', first + 1);
  if (second == std::string::npos) return false;
  appUrl = url.substr(0, second);
  stream = url.substr(second + 1);
  return true;
}

// With no '?', both `text` and `query` are left untouched.
void splitQuery(std::string& text, std::string& query) {
  size_t q = text.find('?');
  if (q == std::string::npos) return;
  query = text.substr(q + 1);
  text.erase(q);
}

// Any ':' counts as an existing port.
void addDefaultRtmpPort(std::string& hostPort) {
  if (hostPort.find(':') == std::string::npos) hostPort += ":1935";
}

// An unclosed '[' gives empty text here, whereas StreamUrl::host returns the whole text in that
// case.
std::string authorityHost(const std::string& hostPort) {
  if (hostPort.empty()) return std::string();
  if (hostPort[0] == '[') {
    size_t close = hostPort.find(']');
    return close == std::string::npos ? std::string() : hostPort.substr(0, close + 1);
  }
  return strBefore(hostPort, ":");
}

std::string rtmpToHttpUrl(bool secure, const std::string& url, bool websocket, const std::string& suffix) {
  const std::string port = std::to_string(secure ? g_http_config.sport : g_http_config.port);
  const std::string& nat = secure ? g_nat_config.https : g_nat_config.http;
  std::string text;
  if (starts_with(url, "rtmp://")) text = url.substr(4);
  else if (starts_with(url, "rtmps://")) text = url.substr(5);
  else return std::string();

  if (!nat.empty()) {
    size_t slash = text.find('/', 3);
    if (slash != std::string::npos) text = "://" + nat + text.substr(slash);
  } else {
    // Starts at 1 to step over the ':' of "://". After a '[', the search starts at ']' so that the
    // IPv6 colons are not taken for a port.
    size_t from = 1;
    if (text.find('[') != std::string::npos) {
      size_t close = text.find(']');
      if (close == std::string::npos) return std::string();
      from = close;
    }
    size_t slash_after_host = text.find('/', 3);
    size_t colon = text.find(':', from);
    // A colon counts as the port only if it comes before the first path slash; otherwise the HTTP
    // port is inserted before that slash.
    if (colon != std::string::npos && (slash_after_host == std::string::npos || colon < slash_after_host)) {
      size_t slash = text.find('/', colon);
      if (slash == std::string::npos) return std::string();
      text.replace(colon, slash - colon, ":" + port);
    } else {
      if (slash_after_host == std::string::npos) return std::string();
      text.insert(slash_after_host, ":" + port);
    }
  }
  const char* scheme = secure ? (websocket ? "wss" : "https") : (websocket ? "ws" : "http");
  return scheme + text + suffix;
}

std::string httpToRtmpUrl(const std::string& host, const std::string& path, const std::string& suffix) {
  const std::string scheme = g_rtmp_config.ssl ? "rtmps" : "rtmp";
  std::string h = host;
  size_t from = 0;
  if (h.find('[') != std::string::npos) {
    size_t close = h.find(']');
    if (close == std::string::npos) return std::string();
    from = close;
  }
  size_t colon = h.find(':', from);
  if (colon != std::string::npos) h.erase(colon);
  std::string p = path;
  size_t cut = suffix.empty() ? std::string::npos : p.rfind(suffix);
  if (cut != std::string::npos) p.erase(cut);
  if (!g_nat_config.rtmp.empty()) return scheme + "://" + g_nat_config.rtmp + p;
  if (g_rtmp_config.port == 1935) return scheme + "://" + h + p;
  return scheme + "://" + h + ":" + std::to_string(g_rtmp_config.port) + p;
}

namespace {

// Turns a host into a folder name. The nat RTMP host wins when set. A bracketed IPv6 host keeps
// its brackets but has its ':' changed to '-', so "[::1]:8080" becomes "[--1]".
std::string virtual_host(const std::string& host) {
  if (!g_nat_config.rtmp.empty()) return strBefore(g_nat_config.rtmp, ":");
  size_t open = host.find('[');
  if (open != std::string::npos) {
    size_t close = host.find(']', open);
    if (close == std::string::npos) return std::string();
    return strReplaceAll(host.substr(open, close - open + 1), ":", "-");
  }
  return strBefore(host, ":");
}

}  // namespace

std::string httpVhostPath(const std::string& host, const std::string& path) {
  std::string vhost = virtual_host(host);
  // A Host header of ".." or one with separators would climb out of the live
  // folder once the result becomes a path.
  if (!is_safe_path_name(vhost) || !is_safe_relative_path(path)) return std::string();
  // The path is appended as given, so host "h:8080" with path "/live/a.m3u8" gives
  // "h/live/a.m3u8".
  return vhost + path;
}

std::string httpRecVhostPath(const std::string& host, const std::string& path) {
  std::string vhost = virtual_host(host);
  // The host goes in after "/rec/"; anywhere else it would split an element
  // of the path and could leave a "." behind.
  if (!is_safe_path_name(vhost) || !is_safe_relative_path(path) || path.compare(0, 5, "/rec/") != 0)
    return std::string();
  std::string out = path;
  // "/rec/cam1/x.mp4" with host "h" becomes "/rec/h/cam1/x.mp4".
  out.insert(5, vhost + "/");
  return out;
}

std::string makeHttpUrl(bool secure, const std::string& text, const std::string& insertion) {
  const char* scheme = secure ? "https://" : "http://";
  size_t slash = text.find('/');
  if (slash == std::string::npos) return scheme + text;
  const std::string& nat = secure ? g_nat_config.https : g_nat_config.http;
  if (!nat.empty()) return scheme + nat + insertion + text.substr(slash);

  std::string out = text;
  out.insert(slash, insertion);
  // The limit is the host's slash, so a '-' inside `insertion` or the path is kept.
  out = strReplaceBefore(out, "-", ":", slash);
  size_t from = 0;
  if (!out.empty() && out[0] == '[') {
    size_t close = out.find(']');
    if (close == std::string::npos) return std::string();
    from = close;
  }
  size_t colon = out.find(':', from);
  size_t insert_at = slash;
  if (colon != std::string::npos && colon < insert_at) {
    out.erase(colon, insert_at - colon);
    insert_at = colon;
  }
  // insert_at lies before `insertion`, so the port goes between the host and the inserted text.
  out.insert(insert_at, ":" + std::to_string(g_http_config.port));
  return scheme + out;
}

std::string strPrefix(const std::string& text, const std::string& delimiter, bool wholeWhenAbsent) {
  size_t pos = text.find(delimiter);
  // `wholeWhenAbsent` decides whether a missing delimiter yields the whole text or empty text.
  if (pos == std::string::npos) return wholeWhenAbsent ? text : std::string();
  return text.substr(0, pos);
}

std::string strBeforeLastOrEmpty(const std::string& text, const std::string& delimiter) {
  size_t pos = text.rfind(delimiter);
  return pos == std::string::npos ? std::string() : text.substr(0, pos);
}

// Replaces only matches that start before `limit`. After each replacement, `end` moves by the
// change in length so that it still marks the same original position. Text a replacement produced
// is never searched again. "a-b-c/x-y" with limit 5 gives "a:b:c/x-y".
std::string strReplaceBefore(const std::string& text, const std::string& search, const std::string& replacement,
                             size_t limit) {
  std::string out = text;
  if (search.empty()) return out;
  size_t pos = 0;
  size_t end = limit;
  while ((pos = out.find(search, pos)) != std::string::npos && pos < end) {
    out.replace(pos, search.size(), replacement);
    pos += replacement.size();
    if (end != std::string::npos) end = end + replacement.size() - search.size();
  }
  return out;
}

bool is_safe_path_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The check is done byte by byte, so multi-byte UTF-8 characters pass.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

bool is_safe_relative_path(const std::string& path) {
  std::string element;
  // Running to i == size flushes the last element. "/a/../b" fails on "..", while "//a" passes
  // because empty elements are skipped.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!element.empty() && !is_safe_path_name(element)) return false;
      element.clear();
    } else {
      element.push_back(path[i]);
    }
  }
  return true;
}
