// One-to-one calls and direct messages. The server carries no call media:
// it hands each call message to the other party as the sender wrote it, and
// stores a direct message for a recipient who is offline.
//
// Locks: the online-user lock alone, held across the look-ups and the
// hand-over (sending only queues), and in msg_user across the store too.
#include <json/json.h>

#include "conference/rtc_manager.h"
#include "conference/rtc_reply.h"
#include "foundation/log.h"
#include "http/websocket.h"

using namespace rtc_reply;

namespace {

// The sender named by "fid" must be the requesting connection itself: an
// online id sent from another connection is treated as offline, or anyone
// could speak for any online user.
bool speaks_for(const std::unordered_map<uint32_t, WebSocketHandler*>& online, int32_t fid,
                const WebSocketHandler& connection) {
  const auto it = online.find(static_cast<uint32_t>(fid));
  return it != online.end() && it->second == &connection;
}

WebSocketHandler* online_user(const std::unordered_map<uint32_t, WebSocketHandler*>& online, int32_t id) {
  const auto it = online.find(static_cast<uint32_t>(id));
  return it == online.end() ? nullptr : it->second;
}

}  // namespace

int RtcManager::relay_call(WebSocketHandler& connection, const Json::Value& data, const char* word,
                           const char* log_line) {
  const int32_t tid = data["tid"].asInt();
  const int32_t fid = data["fid"].asInt();
  Json::Value push;
  push["msg"] = word;
  push["data"] = data;
  const std::string text = styled_text(push);

  CAutoLock guard(online_lock);
  if (!speaks_for(online_users_, fid, connection)) return kNotFound;
  WebSocketHandler* peer = online_user(online_users_, tid);
  if (peer == nullptr) {
    Json::Value reply = make(word);
    return fail(connection, reply, "peer offline", kNotFound);
  }
  peer->send_text(text);
  if (log_line != nullptr) LogInfo(log_line, static_cast<uint32_t>(fid), static_cast<uint32_t>(tid));
  return 0;
}

int RtcManager::on_ask_call(WebSocketHandler& c, const Json::Value& d) {
  return relay_call(c, d, "ask_call", "rtc-manager user( %u ) ask call to user( %u )");
}
int RtcManager::on_agree_call(WebSocketHandler& c, const Json::Value& d) {
  return relay_call(c, d, "agree_call", "rtc-manager user( %u ) agree call to user( %u )");
}
int RtcManager::on_refuse_call(WebSocketHandler& c, const Json::Value& d) {
  return relay_call(c, d, "refuse_call", "rtc-manager user( %u ) refuse call to user( %u )");
}
int RtcManager::on_stop_call(WebSocketHandler& c, const Json::Value& d) {
  return relay_call(c, d, "stop_call", "rtc-manager user( %u ) stop call to user( %u )");
}
int RtcManager::on_offer_call(WebSocketHandler& c, const Json::Value& d) {
  return relay_call(c, d, "offer_call", "rtc-manager user( %u ) offer call to user( %u )");
}
int RtcManager::on_answer_call(WebSocketHandler& c, const Json::Value& d) {
  return relay_call(c, d, "answer_call", "rtc-manager user( %u ) answer call to user( %u )");
}
int RtcManager::on_candidate_call(WebSocketHandler& c, const Json::Value& d) {
  // Candidates come in bursts: not worth a line each.
  return relay_call(c, d, "candidate_call", nullptr);
}

int RtcManager::on_msg_user(WebSocketHandler& connection, const Json::Value& data) {
  // Every value is read before the lock: a conversion error must not
  // unwind through it.
  const int32_t tid = data["tid"].asInt();
  const int32_t fid = data["fid"].asInt();
  const int32_t type = data["type"].asInt();
  const int64_t time = data["time"].asInt64();
  const std::string text = data["msg"].asString();
  Json::Value message = make("msg_user");
  message["data"] = data;

  CAutoLock guard(online_lock);
  if (!speaks_for(online_users_, fid, connection)) return kNotFound;
  if (WebSocketHandler* recipient = online_user(online_users_, tid)) {
    send_json(*recipient, message);
  } else if (!db.exec("insert into user_offmsg(fid, tid, type, date, msg) values(?,?,?,?,?)",
                      {int64_t{fid}, int64_t{tid}, int64_t{type}, time, text})) {
    return fail(connection, message, "insert db error!", kAlreadyExists);
  }
  message["code"] = "0";
  message.removeMember("data");
  send_json(connection, message);
  return 0;
}
