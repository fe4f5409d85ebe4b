// Presence in rooms and group chats, and the live-room commands: entering
// and leaving a room's chat, finding, listing, joining and leaving rooms,
// room messages, the show-list push, and the room side of a close.
//
// Locks: every command holds the room lock from the registry look-up until
// its reply and pushes are queued (send_text only queues). Request values
// are read before it is taken. The group query of login_group_chat runs
// before the lock.
#include <json/json.h>

#include <memory>
#include <vector>

#include "conference/rtc_manager.h"
#include "conference/rtc_reply.h"
#include "foundation/log.h"
#include "http/websocket.h"

using namespace rtc_reply;

namespace {

// list_room pages hold 1 to 1000 rooms; find_room stops past 200 ids.
constexpr int64_t kMaxPage = 1000;
constexpr Json::ArrayIndex kMaxFound = 200;
// join_room admits nobody into a room that already has more members.
constexpr size_t kMaxJoinMembers = 100;
// list_room replies with this code when the page or index is out of range.
constexpr int kBadParameter = 110;
// push_show_list returns this when no show other than the caller's exists. No push is sent then,
// and every handler here ignores the value.
constexpr int kNothingListed = 1001;

// Sends one text to every member except `except`; a member that cannot
// take it does not stop the others.
void fan_out(const RtcChatRoom& room, uint32_t except, const std::string& text) {
  // Members stored with a null connection are skipped. The caller formats the text once, and it is
  // queued to each member.
  for (const auto& member : room.members)
    if (member.first != except && member.second != nullptr) member.second->send_text(text);
}

// Status 1 marks a present user; leave_push sends the same "group_user" message with status 0 for
// a departure.
Json::Value live_user_entry(const WebSocketHandler& connection) {
  Json::Value entry;
  entry["id"] = connection.user_id;
  entry["status"] = 1;
  entry["sex"] = connection.sex;
  entry["name"] = connection.name;
  return entry;
}

std::string leave_push(uint32_t user, uint32_t room) {
  Json::Value push;
  push["msg"] = "group_user";
  push["data"]["id"] = user;
  push["data"]["status"] = 0;
  push["data"]["gid"] = room;
  return RtcManager::styled_text(push);
}

std::string user_group_push(const char* state, uint32_t user, uint32_t room) {
  Json::Value push;
  push["msg"] = "user_group";
  push["data"]["state"] = state;
  push["data"]["peer"] = user;
  push["data"]["group"] = room;
  return RtcManager::styled_text(push);
}

// The member entry and "group_user" push of a chat entry: the caller is
// added and every other member hears of it with its own entry.
void enter_chat(RtcChatRoom& room, WebSocketHandler& connection, const Json::Value& own) {
  // Assigning by id replaces any connection already stored for the same user.
  room.members[connection.user_id] = &connection;
  Json::Value push;
  push["msg"] = "group_user";
  push["data"] = own;
  push["data"]["gid"] = room.id;
  // The caller's own entry goes to the other members and is not sent back to the caller.
  fan_out(room, connection.user_id, RtcManager::styled_text(push));
}

}  // namespace

int RtcManager::push_show_list(WebSocketHandler& connection, uint32_t room_id) {
  // Every caller already holds room_lock. The room is looked up by id, so the push names the gid
  // of the request.
  RtcChatRoom* room = find_room(room_id);
  if (room == nullptr) return 0;
  Json::Value push;
  push["msg"] = "list_show";
  push["data"]["gid"] = room_id;
  Json::Value& list = push["data"]["show"];
  for (const auto& show : room->shows()) {
    // A user is never offered its own show.
    if (show->owner == connection.user_id) continue;
    Json::Value item;
    item["id"] = show->owner;
    item["type"] = show->type;
    list.append(item);
  }
  // When no item is appended, "show" stays null and nothing is pushed.
  if (list.isNull()) return kNothingListed;
  send_json(connection, push);
  return 0;
}

int RtcManager::on_login_room_chat(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("login_room_chat");
  const int32_t gid = data["gid"].asInt();
  const uint32_t caller = connection.user_id;
  // Built before the lock is taken, like every request value.
  const Json::Value own = live_user_entry(connection);

  CAutoLock guard(room_lock);
  RtcChatRoom* room = find_room(static_cast<uint32_t>(gid));
  if (room == nullptr) return fail(connection, reply, "room not exist.", kNoSuchRoom);
  // Only a new member gets the member list and causes a push. A repeated login is still answered,
  // with a text code, and still gets the show list.
  if (room->members.count(caller) == 0) {
    reply["code"] = "0";
    reply["data"]["gid"] = gid;
    Json::Value& users = reply["data"]["users"];
    // The list is taken before enter_chat adds the caller, so it holds only the members already
    // present.
    for (const auto& member : room->members)
      if (member.first != caller && member.second != nullptr) users.append(live_user_entry(*member.second));
    enter_chat(*room, connection, own);
    LogInfo("rtc-manager user( %u ) join room ( %u )", caller, static_cast<uint32_t>(gid));
  } else {
    reply["code"] = "user is already in group";
  }
  send_json(connection, reply);
  // Follows the reply in both branches, still under room_lock.
  push_show_list(connection, static_cast<uint32_t>(gid));
  return 0;
}

int RtcManager::on_login_group_chat(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("login_group_chat");
  const int32_t gid = data["gid"].asInt();
  const uint32_t caller = connection.user_id;
  Sqlite3DB::Rows rows;
  // The group's users come from the database before the lock is taken. The caller's own entry is
  // built from its row and stays null when the caller is not among them.
  db.query(rows, "select uid, name, sex, face from group_view_user where id=?", {int64_t{gid}});
  Json::Value own;
  for (const auto& row : rows) {
    if (Sqlite3DB::integer(row, "uid") != int64_t{caller}) continue;
    own["id"] = caller;
    own["status"] = 1;
    // Sex is stored as text: "1" gives 1, and an empty or non-numeric value gives 0.
    own["sex"] = leading_int32(Sqlite3DB::text(row, "sex"));
    own["name"] = Sqlite3DB::text(row, "name");
    own["face"] = Sqlite3DB::text(row, "face");
    break;
  }

  CAutoLock guard(room_lock);
  RtcChatRoom* room = find_room(static_cast<uint32_t>(gid));
  if (room == nullptr) return fail(connection, reply, "group not exist.", kNoSuchRoom);
  if (room->members.count(caller) == 0) {
    reply["code"] = "0";
    reply["data"]["gid"] = gid;
    Json::Value& users = reply["data"]["users"];
    for (const auto& row : rows) {
      const int64_t uid = Sqlite3DB::integer(row, "uid");
      if (uid == int64_t{caller}) continue;
      Json::Value entry;
      entry["id"] = static_cast<Json::Int64>(uid);
      entry["name"] = Sqlite3DB::text(row, "name");
      entry["face"] = Sqlite3DB::text(row, "face");
      entry["sex"] = leading_int32(Sqlite3DB::text(row, "sex"));
      // Status shows whether that group user is in the room's live member map now: 1 if present, 0
      // if not.
      entry["status"] = room->members.count(static_cast<uint32_t>(uid)) != 0 ? 1 : 0;
      users.append(entry);
    }
    enter_chat(*room, connection, own);
    LogInfo("rtc-manager user( %u ) login group chat( %u )", caller, static_cast<uint32_t>(gid));
  } else {
    reply["code"] = "user is already in room";
  }
  send_json(connection, reply);
  push_show_list(connection, static_cast<uint32_t>(gid));
  return 0;
}

namespace {

// logoff_room_chat and logoff_group_chat.
struct logoff_kind {
  // Reply msg word, also used to build the reply.
  const char* word;
  // Code text sent when the room does not exist.
  const char* missing;
  // Log format, filled with the user id and then the room id.
  const char* log_line;
};

}  // namespace

static int logoff_chat(RtcManager& manager, WebSocketHandler& connection, const Json::Value& data,
                       const logoff_kind& kind) {
  Json::Value reply = make(kind.word);
  const int32_t gid = data["gid"].asInt();
  const uint32_t caller = connection.user_id;
  CAutoLock guard(manager.room_lock);
  RtcChatRoom* room = manager.find_room(static_cast<uint32_t>(gid));
  // A missing room is answered with a text code instead of fail(), and the handler then returns
  // kNoSuchRoom.
  if (room == nullptr) {
    reply["code"] = kind.missing;
    RtcManager::send_json(connection, reply);
    return kNoSuchRoom;
  }
  // Other members are told, and the log is written, only when a member was removed. The caller
  // gets code "0" either way, so a repeated logoff is still answered.
  if (room->remove_member(caller)) {
    fan_out(*room, caller, leave_push(caller, room->id));
    LogInfo(kind.log_line, caller, static_cast<uint32_t>(gid));
  }
  reply["code"] = "0";
  RtcManager::send_json(connection, reply);
  return 0;
}

int RtcManager::on_logoff_room_chat(WebSocketHandler& connection, const Json::Value& data) {
  static const logoff_kind kind{"logoff_room_chat", "room not exist", "rtc-manager user( %u ) logoff room chat( %u )"};
  return logoff_chat(*this, connection, data, kind);
}

int RtcManager::on_logoff_group_chat(WebSocketHandler& connection, const Json::Value& data) {
  static const logoff_kind kind{"logoff_group_chat", "group not exist",
                                "rtc-manager user( %u ) logoff group chat( %u )"};
  return logoff_chat(*this, connection, data, kind);
}

int RtcManager::leave_rooms(WebSocketHandler& connection) {
  const uint32_t uid = connection.user_id;
  // Rooms taken out of the registry are held here until the lock is released, and are then
  // stopped.
  std::vector<std::unique_ptr<RtcChatRoom>> emptied;
  {
    CAutoLock guard(room_lock);
    for (auto it = rooms_.begin(); it != rooms_.end();) {
      RtcChatRoom& room = *it->second;
      bool left = false;
      // A connection with user id 0 removes no membership.
      if (uid != 0 && room.remove_member(uid, &connection)) {
        left = true;
        fan_out(room, uid, leave_push(uid, room.id));
        LogInfo(room.is_live_room() ? "rtc-manager user( %u ) leave room ( %u )"
                                    : "rtc-manager user( %u ) leave group chat( %u )",
                uid, room.id);
      }
      // Only a room this close left empty goes (its owner's close counts
      // too, for a room nobody entered), and never while its owner is
      // online on another connection: a guest's new room has no members
      // until the guest enters it.
      bool destroy = room.is_live_room() && room.members.empty() && (left || room.owner == uid);
      if (destroy) {
        // online_lock is taken while room_lock is held, so room_lock comes first in this nesting.
        CAutoLock online(online_lock);
        const auto owner = online_users_.find(room.owner);
        // Example: owner 7 closes its only connection and the room is empty. If 7 is absent from
        // the online map or mapped to this connection, the room goes. If 7 is online on another
        // connection, the room stays.
        destroy = owner == online_users_.end() || owner->second == &connection;
      }
      if (destroy) {
        emptied.push_back(std::move(it->second));
        it = rooms_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closing sockets waits for their workers: not under the registry lock.
  for (auto& room : emptied) room->stop();
  return 0;
}

int RtcManager::on_find_room(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("find_room");
  const int32_t wanted = data["room"].asInt();
  CAutoLock guard(room_lock);
  Json::ArrayIndex written = 0;
  for (const auto& entry : rooms_) {
    // Both sides are widened to 64 bits, so a negative request such as -1 never matches room
    // 4294967295.
    if (int64_t{entry.first} != int64_t{wanted}) continue;
    reply["data"][written++] = entry.first;
    if (written > kMaxFound) break;
  }
  reply["code"] = "0";
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_list_room(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("list_room");
  const int32_t idx = data["idx"].asInt();
  const int32_t page = data["page"].asInt();
  if (page < 1 || page > kMaxPage || idx < 0) return fail(connection, reply, "bad parameter", kBadParameter);
  // In 64 bits: a far page must not wrap round to the first rooms.
  const int64_t start = int64_t{idx} * page;
  const int64_t end = start + page;
  CAutoLock guard(room_lock);
  int64_t position = 0;
  for (const auto& entry : rooms_) {
    if (position >= end) break;
    // Rooms at positions start to end-1 are stored at their overall positions. With idx 2 and page
    // 10 the positions are 20..29, so data holds nulls at 0..19 before them.
    if (position >= start) reply["data"][static_cast<Json::ArrayIndex>(position)] = entry.first;
    ++position;
  }
  reply["code"] = "0";
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_join_room(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("join_room");
  const int32_t wanted = data["room"].asInt();
  const uint32_t caller = connection.user_id;
  // The cast to int32 refuses user id 0 and every id of 2^31 and above.
  if (static_cast<int32_t>(caller) <= 0) return fail(connection, reply, "user must login", kNotLoggedIn);
  if (wanted <= 0) return fail(connection, reply, "room id too long.", kInvalidArgument);
  const auto gid = static_cast<uint32_t>(wanted);
  CAutoLock guard(room_lock);
  RtcChatRoom* room = find_room(gid);
  if (room == nullptr) return fail(connection, reply, "room not exist.", kNoSuchRoom);
  // The size check runs before the membership check, so a room with more than kMaxJoinMembers
  // members refuses even a user who is already in it.
  if (room->members.size() > kMaxJoinMembers) return fail(connection, reply, "room max user count.", kRoomLimit);
  if (room->members.count(caller) == 0) {
    reply["code"] = "0";
    room->members[caller] = &connection;
    // join_room and leave_room notify with "user_group" on and off, unlike the chat logins'
    // "group_user".
    fan_out(*room, caller, user_group_push("on", caller, gid));
    LogInfo("rtc-manager user( %u ) join room( %u )", caller, gid);
  } else {
    reply["code"] = "user is already in room";
  }
  send_json(connection, reply);
  Json::Value users;
  users["msg"] = "users_group";
  users["data"]["group"] = wanted;
  // Sent in both branches: every member id except the caller's, under the requested room id.
  for (const auto& member : room->members)
    if (member.first != caller) users["data"]["users"].append(member.first);
  send_json(connection, users);
  push_show_list(connection, gid);
  return 0;
}

int RtcManager::on_leave_room(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("leave_room");
  const int32_t wanted = data["room"].asInt();
  const uint32_t caller = connection.user_id;
  CAutoLock guard(room_lock);
  RtcChatRoom* room = find_room(static_cast<uint32_t>(wanted));
  if (room == nullptr) return fail(connection, reply, "room not exist", kNoSuchRoom);
  // Members are told only when the caller was removed; the reply is "0" either way.
  if (room->remove_member(caller)) {
    fan_out(*room, caller, user_group_push("off", caller, room->id));
    LogInfo("rtc-manager user( %u ) leave room( %u )", caller, room->id);
  }
  reply["code"] = "0";
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_msg_group_chat(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value message;
  message["msg"] = "msg_group_chat";
  message["data"] = data;
  const int32_t gid = data["gid"].asInt();
  const uint32_t caller = connection.user_id;
  CAutoLock guard(room_lock);
  RtcChatRoom* room = find_room(static_cast<uint32_t>(gid));
  if (room != nullptr) {
    // Members get the request data unchanged as "data". The text is formatted before "code" is
    // set, so they never see a code.
    fan_out(*room, caller, styled_text(message));
    message["code"] = "0";
  } else {
    message["code"] = "room not exist";
  }
  // The sender's echo carries the code and the data without its "msg".
  message["data"] = without_msg(data);
  send_json(connection, message);
  // The reply is sent in both cases; only the return value marks a missing room.
  return room != nullptr ? 0 : kNoSuchRoom;
}
