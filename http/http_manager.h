// The HTTP service manager. For now it holds the authorisation callback that
// every protocol asks before admitting a publisher or player; the listeners,
// registries and delivery arrive with the HTTP service.
#pragma once

#include <string>

class HTTPManager {
 public:
  // Asks the configured "authurl" whether a client may proceed: a GET to its
  // host and path followed by target, then "type=" and "&role=". True when
  // no authurl is configured or the server answers exactly 200; any other
  // status, a network failure or the call's time limit means refused.
  //
  // type: "rtmp", "rtsp", "srt", "http" or "rtc". role: "publisher",
  // "player", or for HTTP "download", "upload", "api", "whip", "whep",
  // "iptv". target: the client's path and query in URL form (escapes
  // allowed; HTTP handlers pass HttpPackage::encoded_target()).
  //
  // Blocks the calling thread for the whole call; keeps no state, takes no
  // lock of the caller's.
  static bool check_auth_url(const std::string& type, const std::string& role,
                             const std::string& target);
};
