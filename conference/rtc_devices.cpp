// Device connections of the signalling channel: cameras, which log in by a
// salted challenge and answer requests, and monitors, which look live streams
// up by name and send requests to cameras. Both are kept in registries of
// their own, and a device's messages carry connection ids, never addresses.
//
// Locks: each registry's lock is taken only inside its operations and never
// with the online-user or room lock; a registry hands a text to a connection
// under its lock, so the connection cannot leave while it is being queued.
#include <json/json.h>

#include <ctime>
#include <deque>
#include <limits>

#include "conference/rtc_manager.h"
#include "conference/rtc_reply.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/digest.h"
#include "foundation/log.h"
#include "http/http_handler.h"
#include "http/websocket.h"
#include "net/address.h"
#include "rtmp/rtmp_manager.h"

using namespace rtc_reply;

namespace {

constexpr int kBadMessage = 1009;
constexpr int kBadToId = 110;
constexpr int kRegistryRefused = 2023;
constexpr int kAlreadyRegistered = 2024;
constexpr int kRelaySid = 100;

bool present(const Json::Value& message, const char* key) {
  return message.isMember(key) && !message[key].isNull();
}

// The local time now, to the millisecond, from the process clock. The day
// is padded with a blank: cameras in the field hash this exact text.
std::string challenge_time_text() {
  const int64_t now = Brennick::wall_clock_ms();
  const time_t seconds = static_cast<time_t>(now / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%2d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now % 1000));
  return text;
}

std::string peer_text(const WebSocketHandler& connection) {
  return connection.owner != nullptr ? connection.owner->peer_address() : std::string();
}

int socket_of(const WebSocketHandler& connection) { return connection.owner != nullptr ? connection.owner->fd : -1; }

// An unsigned decimal number and nothing else.
bool parse_connection_id(const std::string& text, uint64_t& id) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  id = value;
  return true;
}

// The public address of the streams for a monitor, up to the key: the
// configured outside host when there is one, else the address the monitor
// itself reached us on.
std::string stream_url_prefix(const WebSocketHandler& connection) {
  const bool tls = connection.owner != nullptr && connection.owner->tls_wanted;
  std::string host = tls ? g_nat_config.https : g_nat_config.http;
  if (host.empty() && connection.owner != nullptr) host = Brennick::get_sock_name(connection.owner->fd);
  return std::string(tls ? "https://" : "http://") + host + "/";
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The camera digest a camera must return: it proves it saw the server salt.
std::string camera_digest(const std::string& server_salt, const std::string& camera_salt, const std::string& name) {
  return md5_hex(server_salt + name) + md5_hex(server_salt + camera_salt);
}

int add_device(RtcManager::device_registry& registry, WebSocketHandler& connection, const std::string& name,
               uint32_t id) {
  {
    CAutoLock guard(registry.lock);
    if (!registry.entries.emplace(&connection, RtcManager::device_registry::entry{name, id}).second)
      return kAlreadyRegistered;
  }
  LogInfo("the %s(obj: %p, name: %s, ip: %s, sock: %d) login success", registry.kind,
          static_cast<void*>(&connection), name.c_str(), peer_text(connection).c_str(), socket_of(connection));
  return 0;
}

int remove_device(RtcManager::device_registry& registry, WebSocketHandler& connection) {
  std::string name;
  {
    CAutoLock guard(registry.lock);
    const auto it = registry.entries.find(&connection);
    if (it == registry.entries.end()) return 0;
    name = it->second.name;
    registry.entries.erase(it);
  }
  if (!name.empty())
    LogInfo("the %s(obj: %p, name: %s, ip: %s, sock: %d) logoff", registry.kind, static_cast<void*>(&connection),
            name.c_str(), peer_text(connection).c_str(), socket_of(connection));
  return 0;
}

int send_to_device(RtcManager::device_registry& registry, uint64_t id, const std::string& text) {
  CAutoLock guard(registry.lock);
  for (auto& [connection, entry] : registry.entries)
    if (entry.id == id) return connection->send_text(text);
  return kNoSuchRoom;
}

}  // namespace

int RtcManager::add_camera(WebSocketHandler& connection, const std::string& name) {
  return add_device(cameras, connection, name, assign_connection_id(connection));
}
int RtcManager::remove_camera(WebSocketHandler& connection) { return remove_device(cameras, connection); }
int RtcManager::send_to_camera(uint64_t id, const std::string& text) { return send_to_device(cameras, id, text); }
int RtcManager::add_monitor(WebSocketHandler& connection, const std::string& name) {
  return add_device(monitors, connection, name, assign_connection_id(connection));
}
int RtcManager::remove_monitor(WebSocketHandler& connection) { return remove_device(monitors, connection); }
int RtcManager::send_to_monitor(uint64_t id, const std::string& text) { return send_to_device(monitors, id, text); }

uint32_t RtcManager::find_camera(const std::string& name) {
  CAutoLock guard(cameras.lock);
  for (const auto& [connection, entry] : cameras.entries)
    if (entry.name == name) return entry.id;
  return 0;
}

int RtcManager::on_camera_message(WebSocketHandler& connection, const Json::Value& message) {
  Json::Value reply;
  if (!present(message, "msg") || !present(message, "type")) return fail(connection, reply, "bad msg", kBadMessage);
  const std::string word = message["msg"].asString();
  reply["msg"] = word;
  reply["type"] = message["type"].asString();

  if (connection.user_id != 0) {
    // Only a logged-in camera speaks as one: a monitor's or a user's
    // connection would otherwise answer requests under a camera's id.
    if (connection.role != "camera") return fail(connection, reply, "no support", 0);
    if (word == "get") {
      if (!present(message, "code")) {
        LogInfo("the camera( %p ) bad response(get no code)", static_cast<void*>(&connection));
        return 0;
      }
      const uint64_t monitor = message["from"].asUInt64();
      Json::Value relay;
      relay["msg"] = "get";
      relay["sid"] = kRelaySid;
      relay["to"] = std::to_string(monitor);
      relay["from"] = std::to_string(connection_id(connection));
      relay["type"] = "monitor";
      relay["data"] = message["data"];
      const int result = send_to_monitor(monitor, styled_text(relay));
      if (result != 0)
        LogInfo("the camera( %p ) send response to monitor( %p) failed( %d )", static_cast<void*>(&connection),
                reinterpret_cast<void*>(static_cast<uintptr_t>(monitor)), result);
      return 0;
    }
    if (word == "set") {
      const Json::Value& data = message["data"];
      if (present(message, "code") && data.isObject() && present(data, "name"))
        LogInfo("the camera( %p ) response ok(set: %s)", static_cast<void*>(&connection),
                data["name"].asString().c_str());
      else
        LogInfo("the camera( %p ) response bad format(set)", static_cast<void*>(&connection));
      return 0;
    }
    return fail(connection, reply, "no support", 0);
  }

  if (!present(message, "name") || (!present(message, "salt") && !present(message, "digest")))
    return fail(connection, reply, "bad msg", kBadMessage);
  const std::string name = message["name"].asString();
  if (word != "login") {
    LogInfo("the camera( %s ) login failed( %s )", name.c_str(), word.c_str());
    return fail(connection, reply, "no support", 0);
  }
  if (present(message, "salt")) {
    // Challenge: the connection keeps both salts until the response.
    const std::string camera_salt = message["salt"].asString();
    const std::string server_salt = md5_hex(challenge_time_text());
    reply["code"] = "0";
    reply["name"] = name;
    reply["salt"] = server_salt;
    reply["digest"] = md5_hex(camera_salt + server_salt) + md5_hex(camera_salt + name);
    connection.set_face(server_salt);
    connection.set_name(camera_salt);
    send_json(connection, reply);
    return 0;
  }
  reply["name"] = name;
  if (message["digest"].asString() != camera_digest(connection.face, connection.name, name))
    return fail(connection, reply, "verify failed", 0);
  if (add_camera(connection, name) != 0) return fail(connection, reply, "server busy", kRegistryRefused);
  reply["code"] = "0";
  reply["id"] = connection_id(connection);
  connection.user_id = 1;
  connection.set_face(std::string());
  connection.set_name(name);
  connection.role = message["type"].asString();
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_monitor_message(WebSocketHandler& connection, const Json::Value& message) {
  Json::Value reply;
  if (!present(message, "msg") || !present(message, "type")) return fail(connection, reply, "bad msg", kBadMessage);
  const std::string word = message["msg"].asString();
  const std::string type = message["type"].asString();

  if (connection.user_id == 0) {
    if (!present(message, "name") || !present(message, "passwd"))
      return fail(connection, reply, "bad msg", kBadMessage);
    const std::string name = message["name"].asString();
    // No monitor credentials are kept: the password is required, not checked.
    (void)message["passwd"].asString();
    reply["msg"] = word;
    reply["type"] = type;
    if (word != "login") {
      LogInfo("the monitor( %s ) login failed( %s )", name.c_str(), word.c_str());
      return fail(connection, reply, "no support", 0);
    }
    reply["name"] = name;
    if (add_monitor(connection, name) != 0) return fail(connection, reply, "server busy", kRegistryRefused);
    reply["code"] = "0";
    reply["id"] = std::to_string(connection_id(connection));
    connection.user_id = 1;
    connection.set_name(name);
    connection.role = type;
    send_json(connection, reply);
    return 0;
  }

  reply["msg"] = word;
  reply["type"] = type;
  // Only a logged-in monitor asks cameras: a camera's connection would
  // otherwise send requests under a monitor's id.
  if (connection.role != "monitor") return fail(connection, reply, "no support", 0);
  if (word == "query") return monitor_query(connection, message, reply);
  if (word != "get" && word != "set") return fail(connection, reply, "no support", 0);

  uint64_t camera = 0;
  const bool parsed = parse_connection_id(message["to"].asString(), camera);
  if (word == "set" && !parsed) return fail(connection, reply, "bad to id", kBadToId);
  reply["sid"] = message["sid"];
  reply["to"] = message["to"];
  reply["from"] = message["from"];
  reply["data"]["name"] = message["data"]["name"];
  if (!parsed) return fail(connection, reply, "bad to id", kBadToId);
  if (word == "get" && message.isMember("code")) {
    // The monitor's own acknowledgement of an answer: nothing to relay.
    LogInfo("the monitor( %p ) request ok(get : %s )", static_cast<void*>(&connection),
            message["data"]["name"].asString().c_str());
    return 0;
  }
  Json::Value relay;
  relay["msg"] = word;
  relay["sid"] = kRelaySid;
  relay["to"] = Json::UInt64(camera);
  relay["from"] = connection_id(connection);
  relay["type"] = "camera";
  relay["data"] = message["data"];
  const int result = send_to_camera(camera, styled_text(relay));
  reply["code"] = result == 0 ? std::string("0") : std::to_string(result);
  send_json(connection, reply);
  return result;
}

int RtcManager::monitor_query(WebSocketHandler& connection, const Json::Value& message, Json::Value& reply) {
  if (!present(message, "name") || !present(message, "idx") || message["name"].asString().empty())
    return fail(connection, reply, "bad query parameter", kBadMessage);
  const std::string name = message["name"].asString();
  const std::deque<std::string> keys = RTMPManager::instance().find_app_urls(name);
  if (keys.empty()) return fail(connection, reply, "not found stream", kBadMessage);
  fill_stream_query(reply, keys, name, message["idx"], find_camera(name.front() == '/' ? name.substr(1) : name),
                    stream_url_prefix(connection));
  send_json(connection, reply);
  return 0;
}

void RtcManager::fill_stream_query(Json::Value& reply, const std::deque<std::string>& keys, const std::string& name,
                                   const Json::Value& idx, uint32_t camera, const std::string& url_prefix) {
  const std::string tail = name.front() == '/' ? name : "/" + name;
  reply["code"] = "0";
  reply["find"] = false;
  reply["idx"] = idx;
  Json::Value& data = reply["data"];
  Json::ArrayIndex next = 0;
  for (const std::string& key : keys) {
    Json::Value entry;
    entry["url"] = url_prefix + key;
    entry["id"] = std::to_string(camera);
    entry["name"] = name;
    if (ends_with(key, tail)) {
      // An exact match leads the list and ends the walk; entries written
      // before it at later places stay.
      reply["find"] = true;
      data[0] = entry;
      return;
    }
    data[next++] = entry;
  }
}
