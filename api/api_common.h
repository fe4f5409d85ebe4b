// What every management API handler shares: the JSON reply text, the
// local-only test, the opening steps of the handlers that rewrite a
// configuration file, and one lock per file so that two writers of the same
// file never interleave their load, change and save.
#pragma once

#include <json/json.h>

#include <string>

#include "foundation/jmutex.h"
#include "foundation/xml_doc.h"
#include "http/http_package.h"

class HTTPSession;
class HttpPackage;

namespace api {

// The JSON library's styled text: one member per line, tab indents, a final
// line feed; an empty document is "null" and a line feed.
std::string json_text(const Json::Value& value);
int reply_json(HTTPSession& session, const Json::Value& value, const std::string& content_type = "application/json");

// True when the caller is on this machine; otherwise answers 403 "Forbidden".
bool local_caller(HTTPSession& session);

// The lock that serialises the writers of one configuration file.
JMutex& file_lock(const std::wstring& file);

// The opening steps of a writing handler: a local caller, a body that is
// neither empty nor "{}", the file loaded with its root element found (the
// caller enters it) and the body parsed. False when an answer was sent.
struct posted_document {
  CXmlDoc doc;
  Json::Value body;
};
bool open_for_post(HTTPSession& session, HttpPackage& request, const std::wstring& file, const wchar_t* root,
                   const char* open_failed, posted_document& out);

// A local-only route whose POST writes and whose other methods read.
template <void (*get)(HTTPSession&), void (*post)(HTTPSession&, HttpPackage&)>
int read_or_write(HTTPSession& session, HttpPackage& request) {
  if (!local_caller(session)) return 0;
  if (request.is_post()) {
    post(session, request);
  } else {
    get(session);
  }
  return 0;
}

}  // namespace api

// Handlers by route.
int api_status(HTTPSession& session, HttpPackage& request);
int api_live(HTTPSession& session, HttpPackage& request);
int api_whip(HTTPSession& session, HttpPackage& request);
int api_rec_list(HTTPSession& session, HttpPackage& request);
int api_vod_list(HTTPSession& session, HttpPackage& request);
int api_policy(HTTPSession& session, HttpPackage& request);
int api_config(HTTPSession& session, HttpPackage& request);
int api_ipblack(HTTPSession& session, HttpPackage& request);
int api_gb28181(HTTPSession& session, HttpPackage& request);
int api_forward(HTTPSession& session, HttpPackage& request);
int api_version(HTTPSession& session, HttpPackage& request);
int api_statistics(HTTPSession& session, HttpPackage& request);

// "build time : YYYY-MM-DD HH:MM:SS" of this program; the date parser is
// exposed for tests.
std::string get_build_time();
std::string format_build_time(const std::string& date, const std::string& time);
