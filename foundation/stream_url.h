// The stream URL record that keys every stream of every protocol, and the
// small builders that turn one protocol's address of a stream into another's,
// substituting the configured public ("nat") addresses.
#pragma once

#include <string>

extern const char* const kRecordAppName;  // "rec"

struct StreamUrl {
  std::string scheme, user, pass, authority, app, stream, query;

  StreamUrl() = default;
  explicit StreamUrl(const std::string& text) { parse(text); }

  bool parse(const std::string& text);
  std::string userAuthority() const;
  std::string liveUrl() const;
  std::string host() const;
  std::string rtmpAppUrl() const;
  std::string rtmpStreamUrl() const;
  std::string rtspUrl() const;
  std::string srtAddress() const;
};

bool rtmpStreamKey(const std::string& url, std::string& key);
bool isRtmpAppUrl(const std::string& url);
// True when the url parses and its application is one of the comma-separated
// names in `apps` (any application when `apps` is empty).
bool checkUrlApp(const std::string& url, const std::string& apps);
std::string mapRecUrlToLive(const std::string& url);
bool splitRtmpUrl(const std::string& url, std::string& scheme, std::string& hostPort, std::string& rest);
bool splitRtmpStreamUrl(const std::string& url, std::string& appUrl, std::string& stream);
void splitQuery(std::string& text, std::string& query);
void addDefaultRtmpPort(std::string& hostPort);
std::string authorityHost(const std::string& hostPort);
std::string rtmpToHttpUrl(bool secure, const std::string& url, bool websocket, const std::string& suffix);
std::string httpToRtmpUrl(const std::string& host, const std::string& path, const std::string& suffix);
// Both return empty text when the virtual host or a path element could
// leave the served folder (see is_safe_path_name).
std::string httpVhostPath(const std::string& host, const std::string& path);
std::string httpRecVhostPath(const std::string& host, const std::string& path);
std::string makeHttpUrl(bool secure, const std::string& text, const std::string& insertion);
std::string strPrefix(const std::string& text, const std::string& delimiter, bool wholeWhenAbsent);
std::string strBeforeLastOrEmpty(const std::string& text, const std::string& delimiter);
std::string strReplaceBefore(const std::string& text, const std::string& search, const std::string& replacement,
                             size_t limit = std::string::npos);

// The one check for every name that becomes a file or folder name (host,
// application, stream, upload and note names): non-empty, not "." or "..",
// no "/" or "\", no NUL or other control character.
bool is_safe_path_name(const std::string& name);
// Every "/"-separated element of a relative path passes is_safe_path_name
// (empty elements from a leading or doubled "/" are allowed).
bool is_safe_relative_path(const std::string& path);
