// The management API under "/api/": one handler per keyword of the path,
// searched in a fixed order anywhere in the path. Installed into the HTTP
// service's API gate by install_api_handlers().
#pragma once

#include <string>

class HTTPSession;
class HttpPackage;

// 0 when a handler took the request (it has answered); 1009 when no keyword
// matched (nothing was sent).
int http_api_dispatch(const std::string& path, HTTPSession& session, HttpPackage& request);

void install_api_handlers();
void remove_api_handlers();
