// The room show commands: announcing, negotiating, watching and ending the
// media streams members publish through the server.
//
// Locks: each command holds the room lock from the registry look-up until
// its reply and pushes are queued; the room's show operations take the
// show lock inside it. Request values are read before the lock.
#include <json/json.h>

#include <string>

#include "conference/rtc_manager.h"
#include "conference/rtc_reply.h"
#include "foundation/log.h"
#include "http/http_handler.h"
#include "http/websocket.h"
#include "net/address.h"

using namespace rtc_reply;

namespace {

constexpr int kMaxShows = 3;

// The local address of the signalling connection: the host of the
// candidates in the server's SDP.
std::string host_address(const WebSocketHandler& connection) {
  return connection.owner != nullptr ? Brennick::get_sock_name(connection.owner->fd) : std::string();
}

// The other members hear of the sender's reply: the same text without its
// code, naming the sender as "fid".
void send_others(const RtcChatRoom& room, uint32_t sender, Json::Value push) {
  push.removeMember("code");
  push["data"]["fid"] = sender;
  const std::string text = RtcManager::styled_text(push);
  for (const auto& member : room.members)
    if (member.first != sender && member.second != nullptr) member.second->send_text(text);
}

// The look-up and membership checks every show command starts with; null
// after the refusal was sent. The caller holds the room lock.
RtcChatRoom* member_room(RtcManager& manager, WebSocketHandler& connection, Json::Value& reply, int32_t gid,
                         const int32_t* peer, int& result) {
  RtcChatRoom* room = manager.find_room(static_cast<uint32_t>(gid));
  const char* refusal = nullptr;
  if (room == nullptr) {
    refusal = "room not exist";
    result = kNoSuchRoom;
  } else if (room->members.count(connection.user_id) == 0) {
    refusal = "user no in room";
    result = kNotFound;
  } else if (peer != nullptr && room->members.count(static_cast<uint32_t>(*peer)) == 0) {
    refusal = "peer no in room";
    result = kNotFound;
  }
  if (refusal == nullptr) return room;
  reply["code"] = refusal;
  RtcManager::send_json(connection, reply);
  return nullptr;
}

}  // namespace

int RtcManager::on_on_show(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("on_show");
  const int32_t gid = data["gid"].asInt();
  const int32_t type = data["type"].asInt();
  const uint32_t caller = connection.user_id;
  const std::string host = host_address(connection);
  reply["data"]["gid"] = gid;
  reply["data"]["type"] = type;
  CAutoLock guard(room_lock);
  int result = 0;
  RtcChatRoom* room = member_room(*this, connection, reply, gid, nullptr, result);
  if (room == nullptr) return result;
  if (room->shows().size() >= kMaxShows) return fail(connection, reply, "room show reach max count", kRoomLimit);
  if (!room->can_add_show(type)) return fail(connection, reply, "room show reach max screen", kRoomLimit);
  // Without a socket every answer would name a port nobody listens on.
  if (!room->start()) return fail(connection, reply, "room show no media port", kRoomLimit);
  room->add_show(caller, type, host);
  reply["code"] = "0";
  send_json(connection, reply);
  LogInfo("rtc-manager user( %u ) on show in room( %u )", caller, static_cast<uint32_t>(gid));
  return 0;
}

int RtcManager::on_whip_show(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("whip_show");
  return publish_offer(connection, data, reply);
}

int RtcManager::on_offer_show(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("offer_show");
  return publish_offer(connection, data, reply);
}

int RtcManager::publish_offer(WebSocketHandler& connection, const Json::Value& data, Json::Value& reply) {
  const int32_t gid = data["gid"].asInt();
  const int32_t type = data["type"].asInt();
  std::string sdp = data["sdp"].asString();
  const uint32_t caller = connection.user_id;
  reply["data"]["gid"] = gid;
  reply["data"]["type"] = type;
  CAutoLock guard(room_lock);
  int result = 0;
  RtcChatRoom* room = member_room(*this, connection, reply, gid, nullptr, result);
  if (room == nullptr) return result;
  if (room->answer_show_offer(caller, type, sdp)) reply["data"]["sdp"] = sdp;
  reply["code"] = "0";
  send_json(connection, reply);
  Json::Value push = reply;
  push["data"].removeMember("sdp");
  push["msg"] = "on_show";
  send_others(*room, caller, push);
  return 0;
}

int RtcManager::on_off_show(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("off_show");
  const int32_t gid = data["gid"].asInt();
  const int32_t type = data["type"].asInt();
  const uint32_t caller = connection.user_id;
  CAutoLock guard(room_lock);
  int result = 0;
  RtcChatRoom* room = member_room(*this, connection, reply, gid, nullptr, result);
  if (room == nullptr) return result;
  if (!room->remove_shows(caller, type)) return fail(connection, reply, "user no onshow", kNotFound);
  LogInfo("rtc-manager user( %u ) off show in room( %u )", caller, static_cast<uint32_t>(gid));
  reply["code"] = "0";
  reply["data"]["gid"] = gid;
  reply["data"]["type"] = type;
  send_json(connection, reply);
  send_others(*room, caller, reply);
  return 0;
}

int RtcManager::on_watch_show(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("watch_show");
  const int32_t gid = data["gid"].asInt();
  const int32_t tid = data["tid"].asInt();
  const int32_t type = data["type"].asInt();
  const bool watch = data["watch"].asBool();
  const Json::Value& mode_value = data["mode"];
  const bool client_offers = !mode_value.isNull() && mode_value.asInt() == 1;
  const uint32_t caller = connection.user_id;
  const std::string host = host_address(connection);
  CAutoLock guard(room_lock);
  int result = 0;
  RtcChatRoom* room = member_room(*this, connection, reply, gid, &tid, result);
  if (room == nullptr) return result;
  reply["code"] = "0";
  reply["data"]["gid"] = gid;
  reply["data"]["tid"] = tid;
  reply["data"]["type"] = type;
  reply["data"]["watch"] = watch;
  const auto publisher = static_cast<uint32_t>(tid);
  if (watch) {
    if (room->is_watching(publisher, type, caller)) return fail(connection, reply, "user is watching", kAlreadyExists);
    std::string offer;
    if (room->watch_show(publisher, type, caller, offer, host) && !client_offers) reply["data"]["sdp"] = offer;
    LogInfo("rtc-manager user( %u ) on watch user( %u ) in room( %u )", caller, publisher,
            static_cast<uint32_t>(gid));
  } else {
    room->remove_watcher(publisher, type, caller);
    LogInfo("rtc-manager user( %u ) off watch user( %u ) in room( %u )", caller, publisher,
            static_cast<uint32_t>(gid));
  }
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_whep_show(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("whep_show");
  const int32_t gid = data["gid"].asInt();
  const int32_t tid = data["tid"].asInt();
  const int32_t type = data["type"].asInt();
  std::string sdp = data["sdp"].asString();
  const uint32_t caller = connection.user_id;
  CAutoLock guard(room_lock);
  int result = 0;
  RtcChatRoom* room = member_room(*this, connection, reply, gid, &tid, result);
  if (room == nullptr) return result;
  if (!room->answer_watcher_offer(static_cast<uint32_t>(tid), type, caller, sdp)) {
    LogInfo("rtc-manager user( %u ) can't whep show( %u : bad ice ) in room( %u )", caller,
            static_cast<uint32_t>(tid), static_cast<uint32_t>(gid));
    sdp.clear();
  }
  reply["code"] = "0";
  reply["data"]["gid"] = gid;
  reply["data"]["tid"] = tid;
  reply["data"]["type"] = type;
  reply["data"]["sdp"] = sdp;
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_answer_show(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("answer_show");
  const int32_t gid = data["gid"].asInt();
  const int32_t tid = data["tid"].asInt();
  const int32_t type = data["type"].asInt();
  const std::string sdp = data["sdp"].asString();
  const uint32_t caller = connection.user_id;
  CAutoLock guard(room_lock);
  int result = 0;
  RtcChatRoom* room = member_room(*this, connection, reply, gid, &tid, result);
  if (room == nullptr) return result;
  if (!room->set_watcher_answer(static_cast<uint32_t>(tid), type, caller, sdp)) {
    LogInfo("rtc-manager user( %u ) can't watch show( %u : bad ice ) in room( %u )", caller,
            static_cast<uint32_t>(tid), static_cast<uint32_t>(gid));
  }
  reply["code"] = "0";
  reply["data"]["gid"] = gid;
  send_json(connection, reply);
  return 0;
}
