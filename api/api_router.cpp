/*
 * Provides the helpers every handler shares and routes API paths to their handlers. JSON replies
 * all go through one styled writer. open_for_post makes the common checks before a writing handler
 * touches its file. file_lock hands out one mutex per file name, creates it on first use and keeps
 * it for the life of the program. http_api_dispatch runs the handler of the first keyword found in
 * the path and turns a Json::LogicError from a member of the wrong kind into a 500 answer.
 */
#include "api/api_router.h"

#include <map>
#include <memory>
#include <sstream>

#include "api/api_common.h"
#include "foundation/auto_json.h"
#include "http/http_gate_hooks.h"
#include "http/http_package.h"
#include "http/http_session.h"
#include "net/address.h"

namespace api {

std::string json_text(const Json::Value& value) {
  std::ostringstream out;
  Json::StyledStreamWriter writer("\t");
  writer.write(out, value);
  return out.str();
}

int reply_json(HTTPSession& session, const Json::Value& value, const std::string& content_type) {
  return session.send_response(json_text(value), content_type);
}

bool local_caller(HTTPSession& session) {
  if (Brennick::is_local_host(session.peer_address())) return true;
  session.send_status("403", "Forbidden");
  return false;
}

JMutex& file_lock(const std::wstring& file) {
  static JMutex table_lock;
  static std::map<std::wstring, std::unique_ptr<JMutex>> locks;
  // A static initializer runs exactly once, thread-safely, so the table lock is initialised before
  // any caller locks it.
  static const bool ready = (table_lock.Init(), true);
  (void)ready;
  CAutoLock guard(table_lock);
  // unique_ptr keeps each mutex at a fixed address while the map grows, so the returned reference
  // stays valid after the table lock is released.
  std::unique_ptr<JMutex>& lock = locks[file];
  if (!lock) {
    lock = std::make_unique<JMutex>();
    lock->Init();
  }
  return *lock;
}

bool open_for_post(HTTPSession& session, HttpPackage& request, const std::wstring& file, const wchar_t* root,
                   const char* open_failed, posted_document& out) {
  if (!local_caller(session)) return false;
  const std::string& body = request.body_ref();
  // Only these two exact texts are refused; "{}" with surrounding spaces passes this test.
  if (body.empty() || body == "{}") {
    session.send_status("400", "Bad Request");
    return false;
  }
  // The file is checked before the body is parsed, so a missing file answers 500 even when the
  // body is malformed.
  if (!out.doc.Load(file) || !out.doc.FindElem(root)) {
    session.send_status("500", open_failed);
    return false;
  }
  AutoJson json;
  if (json.parse(body) != AutoJson::kOk) {
    session.send_status("400", "Parse json failed");
    return false;
  }
  out.body = *json.root;
  return true;
}

}  // namespace api

namespace {

using handler_fn = int (*)(HTTPSession&, HttpPackage&);

struct route {
  const char* keyword;
  handler_fn handler;
};

// Searched in this order as plain substrings anywhere in the path.
constexpr route kRoutes[] = {
    {"status", &api_status},   {"live", &api_live},         {"whip", &api_whip},
    {"rec", &api_rec_list},    {"vod", &api_vod_list},      {"policy", &api_policy},
    {"config", &api_config},   {"ipblack", &api_ipblack},   {"gb28181", &api_gb28181},
    {"forward", &api_forward}, {"version", &api_version},   {"statistics", &api_statistics},
};

}  // namespace

int http_api_dispatch(const std::string& path, HTTPSession& session, HttpPackage& request) {
  for (const route& r : kRoutes) {
    // The first match wins: a path that holds both "live" and "config" goes to api_live.
    if (path.find(r.keyword) == std::string::npos) continue;
    try {
      r.handler(session, request);
    } catch (const Json::LogicError& error) {
      // A member of the wrong kind: nothing was saved or applied.
      session.send_status("500", error.what());
    }
    // 0 whatever the handler returned.
    return 0;
  }
  return 1009;
}

void install_api_handlers() { set_http_api_dispatch(&http_api_dispatch); }

void remove_api_handlers() { set_http_api_dispatch(nullptr); }
