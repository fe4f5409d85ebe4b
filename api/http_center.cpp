/*
 * Keeps this server registered with a central server and relays stream events to it through one
 * mutex-guarded queue. Stream hub callbacks and the forward API push events from any thread. poll,
 * run from an HTTP worker, retries registration with a growing wait until it succeeds; once
 * registered, it drains the queue and sends a heartbeat when one is due. Draining runs forward
 * tasks locally, sends each find as a streamfind request whose answer makes the listed peers be
 * asked to forward, and reports starts and stops in one streaminfo post. The registered flag, set
 * from each register and heartbeat reply, picks poll's branch and gates the queueing of starts and
 * stops.
 */
#include "api/http_center.h"

#include <json/json.h>

#include <memory>

#include "api/api_common.h"
#include "api/api_router.h"
#include "foundation/auto_json.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "http/http_client.h"
#include "http/http_manager.h"
#include "http/http_package.h"
#include "http/http_parse.h"
#include "http/http_session.h"
#include "rtmp/policy_tables.h"
#include "rtmp/rtmp_manager.h"

namespace {

// Builds the JSON array of streaminfo entries; for an empty list nothing is appended, so the value
// stays null rather than an empty array.
Json::Value stream_entries(const std::vector<center_stream>& list) {
  Json::Value entries;
  for (const center_stream& s : list) {
    Json::Value entry(Json::objectValue);
    entry["type"] = s.kind;
    entry["url"] = s.url;
    entry["main"] = s.main;
    entries.append(entry);
  }
  return entries;
}

center_stream stream_event(int32_t type, const std::string& kind, const std::string& url, bool main) {
  center_stream event;
  event.type = type;
  event.kind = kind;
  event.url = url;
  event.main = main;
  return event;
}

}  // namespace

HTTPCenter::HTTPCenter() { lock_.Init(); }

HTTPCenter::~HTTPCenter() = default;

HTTPCenter& HTTPCenter::instance() {
  // A function-local static built on first use, so the hooks, the HTTP worker and the forward API
  // share one queue and one registration state.
  static HTTPCenter center;
  return center;
}

bool HTTPCenter::configured() {
  // All four center settings must be non-empty; otherwise the request methods return -1 without
  // posting, and heartbeat and the find path also clear the registration.
  return !g_center_config.id.empty() && !g_center_config.url.empty() && !g_center_config.rtmp.empty() &&
         !g_center_config.http.empty();
}

void HTTPCenter::push(const center_stream& event) {
  {
    CAutoLock guard(lock_);
    // At 1024 waiting events the oldest is discarded, so the newest event always gets in.
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back(event);
  }
  // The center's client runs on the first HTTP worker, asleep when idle.
  HTTPManager::instance().task.wake(0);
}

size_t HTTPCenter::queued() {
  // Locked because pushes may come from other threads while the worker drains.
  CAutoLock guard(lock_);
  return queue_.size();
}

int HTTPCenter::stream_on(const std::string& kind, const std::string& url, bool main) {
  // Only main streams are reported, and only while registered; register_server sends the current
  // main streams itself.
  if (main && registered_.load()) push(stream_event(kCenterStreamOn, kind, url, main));
  return 0;
}

int HTTPCenter::stream_off(const std::string& kind, const std::string& url, bool main) {
  if (main && registered_.load()) push(stream_event(kCenterStreamOff, kind, url, main));
  return 0;
}

int HTTPCenter::stream_find(const std::string& kind, const std::string& url) {
  // Unlike starts and stops, a find is queued even before registration; it waits until a
  // registered poll drains it, unless the cap pushes it out first.
  push(stream_event(kCenterStreamFind, kind, url, false));
  return 0;
}

bool HTTPCenter::queue_forward(const center_stream& task) {
  {
    CAutoLock guard(lock_);
    // Unlike push, a full queue refuses the new task instead of dropping an old one, so the
    // forward API can answer ret -1 for it.
    if (queue_.size() >= kMaxQueued) return false;
    queue_.push_back(task);
  }
  HTTPManager::instance().task.wake(0);
  return true;
}

bool HTTPCenter::poll() {
  // Elapsed times are unsigned differences, which stay correct when the tick counter wraps.
  const uint32_t now = Brennick::tick_count();
  if (registered_.load()) {
    const int sent = send_events();
    // The configured heartbeat is scaled by 1000 ticks; with heartbeat 30, one is sent once 30000
    // ticks have passed since the last.
    if (now - last_ >= static_cast<uint32_t>(g_center_config.heartbeat) * 1000u) {
      // Resetting retries here makes the first reconnect after a lost registration wait only one
      // reconnect interval.
      retries_ = 0;
      last_ = now;
      return heartbeat() == 0;
    }
    return sent > 0;
  }
  // Each failed attempt adds one interval to the wait: with reconnect 5, attempts are 5000, 10000,
  // … 35000 ticks apart; then retries_ passes 6, is reset, and the cycle restarts at 5000.
  if (now - last_ < static_cast<uint32_t>(g_center_config.reconnect) * (retries_ + 1) * 1000u) return false;
  ++retries_;
  last_ = now;
  const int result = register_server();
  if (retries_ > 6) retries_ = 0;
  // A non-200 reply still counts as work done here, but it leaves registered_ false.
  return result > 0;
}

int HTTPCenter::post(const std::string& verb, const std::string& body, std::string& reply) {
  // Any non-zero result of http_post becomes -1; the reply text is left for the caller.
  return http_post(g_center_config.url + "/" + verb, body, reply) == 0 ? 0 : -1;
}

// The central server's answer body carries an HTTP message of its own, parsed here with the same
// header and body limits as client requests.
std::unique_ptr<HttpPackage> HTTPCenter::embedded(const std::string& answer, const char* null_log) {
  HttpParse parser;
  parser.max_header = g_http_config.httpmaxheader;
  parser.max_body = g_http_config.httpmaxbody;
  // A reply without Content-Length runs to the end of what the server sent.
  parser.read_to_close = true;
  // Both calls must succeed; finish completes a message whose body runs to the end of the answer.
  if (parser.parse(answer.data(), answer.size()) != 0 || parser.finish() != 0) {
    LogInfo("http-center parse data format %s failed.", answer.c_str());
    return nullptr;
  }
  std::unique_ptr<HttpPackage> message = parser.pop();
  if (!message) LogInfo(null_log, g_center_config.id.c_str());
  return message;
}

int HTTPCenter::register_server() {
  if (!configured()) return -1;
  Json::Value body(Json::objectValue);
  body["id"] = g_center_config.id;
  body["service"]["rtmp"]["url"] = g_center_config.rtmp;
  body["service"]["http"]["url"] = g_center_config.http;
  std::deque<center_stream> streams;
  RTMPManager::instance().get_stream_list(streams);
  // The stream-on positions follow the order of get_stream_list.
  Json::Value& on = body["stream-on"];
  Json::ArrayIndex index = 0;
  for (const center_stream& s : streams) {
    // A forwarded stream keeps its place in the list, as a null.
    if (s.main) {
      on[index]["url"] = s.url;
      on[index]["type"] = "rtmp";
      on[index]["main"] = true;
    } else {
      on[index] = Json::Value();
    }
    ++index;
  }
  std::string answer;
  if (post("register", api::json_text(body), answer) != 0) return -1;
  std::unique_ptr<HttpPackage> message = embedded(answer, "http-center login get null package.");
  if (!message) return -1;
  // registered_ follows the embedded status code, not just whether the post went through.
  registered_ = message->code() == "200";
  if (!registered_) LogInfo("http-center login return failed(%s).", message->code().c_str());
  // Returns 1 for any parsed reply, accepted or not.
  return 1;
}

int HTTPCenter::heartbeat() {
  if (!configured()) {
    registered_ = false;
    return -1;
  }
  Json::Value body(Json::objectValue);
  body["id"] = g_center_config.id;
  std::string answer;
  // A failed post marks the server unregistered, so the next poll goes back to registering.
  if (post("heartbeat", api::json_text(body), answer) != 0) {
    registered_ = false;
    return -1;
  }
  std::unique_ptr<HttpPackage> message = embedded(answer, "http-center hearbeat get null package.");
  // A null embedded package leaves registered_ as it was.
  if (!message) return -1;
  // A non-200 reply clears registered_ yet still returns 0.
  registered_ = message->code() == "200";
  return 0;
}

int HTTPCenter::send_events() {
  // The swap takes every queued event at once and empties the shared queue, so the blocking
  // requests below run without the lock while new events keep queueing.
  std::deque<center_stream> events;
  {
    CAutoLock guard(lock_);
    if (queue_.empty()) return 0;
    events.swap(queue_);
  }
  std::vector<center_stream> on, off;
  for (const center_stream& event : events) {
    switch (event.type) {
      // Forward tasks and finds run in queue order as they are met, all before the single
      // streaminfo post; starts and stops are only collected.
      case kCenterForwardTask:
        RTMPManager::instance().exec_forward_task(event);
        break;
      case kCenterStreamOn:
        on.push_back(event);
        break;
      case kCenterStreamFind:
        stream_find_request(event.url);
        break;
      case kCenterStreamOff:
        off.push_back(event);
        break;
      default:
        break;
    }
  }
  // The streaminfo post goes out even when the batch held only forward tasks or finds; the empty
  // lists are sent as null.
  Json::Value body(Json::objectValue);
  body["id"] = g_center_config.id;
  body["stream-on"] = stream_entries(on);
  body["stream-off"] = stream_entries(off);
  std::string answer;
  if (post("streaminfo", api::json_text(body), answer) != 0) return -1;
  // 1 means the reply parsed, whatever its embedded status.
  return embedded(answer, "http-center(%s) get null package.") ? 1 : -1;
}

int HTTPCenter::stream_find_request(const std::string& url) {
  if (!configured()) {
    registered_ = false;
    return -1;
  }
  Json::Value body(Json::objectValue);
  body["id"] = g_center_config.id;
  // The stream is sent as one rtmp entry in the stream-on shape that register uses.
  body["stream-on"][0]["type"] = "rtmp";
  body["stream-on"][0]["url"] = url;
  std::string answer;
  if (post("streamfind", api::json_text(body), answer) != 0) return -1;
  std::unique_ptr<HttpPackage> message = embedded(answer, "http-center hearbeat get null package.");
  if (!message) return -1;
  // A non-200 answer or a body that is not JSON both end here with 0, the same as success.
  if (message->code() != "200") return 0;
  AutoJson json;
  if (json.parse(message->body()) != AutoJson::kOk) return 0;
  try {
    // Each service entry gives a peer's stream URLs and its HTTP base; each peer listed gets its
    // own blocking forward request.
    for (const Json::Value& service : (*json.root)["service"]) {
      std::vector<std::string> urls;
      for (const Json::Value& u : service["peer"]["url"]) urls.push_back(u.asString());
      request_peer_forward(urls, service["peer"]["http"].asString());
    }
  } catch (const Json::LogicError&) {
    // A central server's malformed list is not this server's failure.
  }
  return 0;
}

// Posts to the peer's /api/forward a body shaped as api_forward reads it: the id, plus one stream
// per URL whose forward target is this server's rtmp address; only the success of the post counts,
// not the answer.
int HTTPCenter::request_peer_forward(const std::vector<std::string>& urls, const std::string& peer) {
  if (!configured()) {
    registered_ = false;
    return -1;
  }
  Json::Value body(Json::objectValue);
  body["id"] = g_center_config.id;
  for (const std::string& url : urls) {
    Json::Value entry(Json::objectValue);
    entry["url"] = url;
    entry["ssl"] = g_rtmp_config.ssl;
    entry["forward"] = g_center_config.rtmp;
    entry["rewrite"] = "";
    body["streams"].append(entry);
  }
  std::string answer;
  return http_post(peer + "/api/forward", api::json_text(body), answer) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- forward API

int api_forward(HTTPSession& session, HttpPackage& request) {
  const std::string& text = request.body_ref();
  // Requests with an empty body, or without an id and a streams member, are rejected with 400
  // before anything is queued.
  if (text.empty()) return session.send_status("400", "Bad Request");
  AutoJson json;
  if (json.parse(text) != AutoJson::kOk || !json.root->isObject() || !json.root->isMember("id") ||
      !json.root->isMember("streams"))
    return session.send_status("400", "Parse json failed");
  const Json::Value& body = *json.root;
  const std::string id = body["id"].asString();
  // A request carrying this server's own center id is refused.
  if (id == g_center_config.id) return session.send_status("400", "Center id loopback");
  // Without a central server no task would ever run: refuse rather than queue.
  const bool can_run = HTTPCenter::configured();
  Json::Value reply(Json::objectValue);
  Json::ArrayIndex index = 0;
  // Results are indexed by position, skipped entries included, so result[i] answers streams[i];
  // for three entries whose second lacks forward, result is [{…}, null, {…}].
  for (const Json::Value& stream : body["streams"]) {
    const Json::ArrayIndex i = index++;
    if (!stream.isMember("url") || !stream.isMember("forward")) continue;
    center_stream task;
    task.type = kCenterForwardTask;
    task.ssl = stream["ssl"].asBool();
    task.url = stream["url"].asString();
    task.target = stream["forward"].asString();
    task.rewrite = stream["rewrite"].asString();
    reply["result"][i]["url"] = task.url;
    // ret stays -1 in four cases: the target is this server, the URL has no publisher here, no
    // central server is configured, or the queue is full.
    int ret = -1;
    if (IsSelfRtmpAddress(task.target)) {
      LogInfo("http-api forward task(id: %s, url: %s) loopback", id.c_str(), task.url.c_str());
    } else if (!RTMPManager::instance().has_publisher(task.url)) {
      LogInfo("http-api forward task(id: %s, url: %s) no exists", id.c_str(), task.url.c_str());
    } else if (can_run && HTTPCenter::instance().queue_forward(task)) {
      ret = 0;
    }
    reply["result"][i]["ret"] = ret;
  }
  return api::reply_json(session, reply);
}

// ---------------------------------------------------------------- wiring

void install_api_services() {
  install_api_handlers();
  // The stream hub reports events by name; unknown names are ignored.
  RTMPManager::instance().hooks.center_event = [](const char* event, const std::string& protocol,
                                                  const std::string& url, bool main) {
    const std::string what = event;
    HTTPCenter& center = HTTPCenter::instance();
    if (what == "stream-on") center.stream_on(protocol, url, main);
    else if (what == "stream-off") center.stream_off(protocol, url, main);
    else if (what == "stream-find") center.stream_find(protocol, url);
  };
  // Reports 1 to the HTTP worker when poll did work, and 0 otherwise.
  HTTPManager::instance().hooks.center_poll = [] { return HTTPCenter::instance().poll() ? 1 : 0; };
}

void remove_api_services() {
  remove_api_handlers();
  // Clearing the hooks stops new events and polls; events already queued stay where they are.
  RTMPManager::instance().hooks.center_event = nullptr;
  HTTPManager::instance().hooks.center_poll = nullptr;
}
