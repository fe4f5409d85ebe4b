// Group chats: creation and destruction, leaving, asking to join and the
// owner's answer, invitations and their answers. Each group chat is also a
// room of the room registry while the service runs.
//
// Locks: the room lock covers room look-ups and changes; the online-user
// lock is taken only after it was released (notify_or_store).
#include <json/json.h>

#include <memory>
#include <vector>

#include "conference/rtc_manager.h"
#include "conference/rtc_reply.h"
#include "foundation/log.h"
#include "http/websocket.h"

using namespace rtc_reply;

namespace {

// Types stored in group_offmsg: ask uses 0, an owner's answer uses its cmd, an invitation uses 3,
// and its answers use 4 and 5; list_offmsg delivers every type below 10.
constexpr int kInvited = 3;
constexpr int kInvitationAccepted = 4;
constexpr int kInvitationRejected = 5;
// The cmd of ack_group_chat that admits the asking user.
constexpr int kAccepted = 1;

int64_t bind_id(uint32_t id) { return static_cast<int64_t>(id); }

// E.g. gid 7 gives "group chat(7) not exist".
std::string no_group_text(int64_t gid) { return "group chat(" + std::to_string(gid) + ") not exist"; }

// Column order matches the parameters in deliver_group_notice: group, sender, recipient, type,
// time, text.
const char* const kStoreGroupNotice = "insert into group_offmsg(id, fid, tid, type, date, msg) values(?,?,?,?,?,?)";

}  // namespace

int RtcManager::on_add_group_chat(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("add_group_chat");
  const std::string name = data["name"].asString();
  const std::string bulletin = data["bulletin"].asString();
  const uint32_t caller = connection.user_id;
  // An id of 0 means none is left and is answered as the room limit.
  const uint32_t gid = alloc_group_id();
  if (gid == 0) return fail(connection, reply, "group chat max count.", kRoomLimit);
  if (name.empty()) return fail(connection, reply, "name can not as null.", kInvalidArgument);
  if (!db.exec("insert into group_base(id, name, face, bulletin, memo, owner, verify) values(?,?,'',?,'',?,1)",
               {bind_id(gid), name, bulletin, bind_id(caller)}))
    return fail(connection, reply, "write db error!", kDatabaseFailed);

  auto room = std::make_unique<RtcChatRoom>(gid, caller, name);
  room->bulletin = bulletin;
  // The room lock is held to the end of the function, so the membership insert, the reply and the
  // log happen with the new room already registered.
  CAutoLock guard(room_lock);
  rooms_[gid] = std::move(room);
  // The creator's membership row; its result is not checked.
  db.exec("insert into group_user(id, uid) values(?,?)", {bind_id(gid), bind_id(caller)});
  reply["code"] = "0";
  reply["data"]["id"] = gid;
  reply["data"]["name"] = name;
  send_json(connection, reply);
  LogInfo("rtc-manager user( %u ) create group chat( %u:%s )", caller, gid, name.c_str());
  return 0;
}

// The owner destroys the group; any other caller only leaves it. The room is read under the lock,
// the lock is dropped for the database work, and then taken again to notify and change the
// registry; if the room vanished in between, nobody is notified but the caller still gets code
// "0".
int RtcManager::on_del_group_chat(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("del_group_chat");
  const int32_t gid = data["gid"].asInt();
  const uint32_t caller = connection.user_id;
  uint32_t owner = 0;
  std::string name;
  {
    CAutoLock guard(room_lock);
    // A gid of zero or below counts as missing without a look-up.
    RtcChatRoom* room = gid > 0 ? find_room(static_cast<uint32_t>(gid)) : nullptr;
    if (room == nullptr) return fail(connection, reply, no_group_text(gid).c_str(), kNoSuchRoom);
    owner = room->owner;
    name = room->name;
  }
  const bool destroy = owner == caller;
  if (destroy) {
    if (!db.exec("delete from group_base where id=? and owner=?", {int64_t{gid}, bind_id(caller)}))
      return fail(connection, reply, "write db error!", kDatabaseFailed);
    // Every membership goes with the group: rows left behind would make a
    // later group that reuses the id start with old members.
    db.exec("delete from group_user where id=?", {int64_t{gid}});
    db.exec("delete from group_offmsg where id=?", {int64_t{gid}});
  } else {
    // Leaving removes only the caller's membership and the caller's own pending notices for this
    // group.
    db.exec("delete from group_user where id=? and uid=?", {int64_t{gid}, bind_id(caller)});
    db.exec("delete from group_offmsg where id=? and tid=?", {int64_t{gid}, bind_id(caller)});
  }
  Json::Value notice;
  notice["msg"] = "del_group_chat";
  // true when the group was destroyed, false when the caller only left.
  notice["data"]["cmd"] = destroy;
  notice["data"]["gid"] = gid;
  notice["data"]["fid"] = caller;
  // Rendered once and sent as the same text to every other member.
  const std::string text = styled_text(notice);
  std::unique_ptr<RtcChatRoom> destroyed;
  {
    CAutoLock guard(room_lock);
    const auto it = rooms_.find(static_cast<uint32_t>(gid));
    if (it != rooms_.end()) {
      for (auto& member : it->second->members)
        if (member.first != caller && member.second != nullptr) member.second->send_text(text);
      if (destroy) {
        // Moved out of the map so that stop() at the end runs after the room lock is released.
        destroyed = std::move(it->second);
        rooms_.erase(it);
        LogInfo("rtc-manager user( %d ) destroy group chat( %d:%s )", static_cast<int>(caller), gid, name.c_str());
      } else {
        it->second->remove_member(caller, &connection);
        LogInfo("rtc-manager user( %d ) exit group chat( %d:%s )", static_cast<int>(caller), gid, name.c_str());
      }
    }
  }
  if (destroyed) destroyed->stop();
  reply["code"] = "0";
  reply["data"] = notice["data"];
  send_json(connection, reply);
  return 0;
}

// The join and invitation commands echo the request in their replies, need
// the group's room, and hand their notice to the recipient now or store it
// for its next login.
RtcManager::group_notice_request RtcManager::read_group_notice(WebSocketHandler& connection, const Json::Value& data,
                                                               const char* word, bool caller_is_fid) {
  // Fields are read once here; ask and invite pass caller_is_fid true, while the owner's answer
  // and the invitation answers keep the client's "fid" in data and reply.
  group_notice_request request;
  request.word = word;
  request.tid = data["tid"].asInt64();
  request.gid = data["gid"].asInt();
  request.time = data["time"].asInt64();
  request.text = data["msg"].asString();
  request.caller = connection.user_id;
  request.data = data;
  // The sender is the connection, whatever "fid" says.
  if (caller_is_fid) request.data["fid"] = request.caller;
  request.reply = make(word);
  request.reply["data"] = without_msg(request.data);
  return request;
}

// The check runs under the room lock, so it can read the room and write membership rows while the
// room cannot be removed. Returns 0 when the check gives null; a missing room fails with
// kNoSuchRoom and a refusal text fails with kInvalidArgument, and either non-zero result tells the
// caller to stop.
int RtcManager::check_group_room(WebSocketHandler& connection, group_notice_request& request,
                                 const std::string& missing, const group_room_check& check) {
  CAutoLock guard(room_lock);
  RtcChatRoom* room = request.gid > 0 ? find_room(static_cast<uint32_t>(request.gid)) : nullptr;
  if (room == nullptr) return fail(connection, request.reply, missing.c_str(), kNoSuchRoom);
  if (const char* refused = check(*room)) return fail(connection, request.reply, refused, kInvalidArgument);
  return 0;
}

int RtcManager::deliver_group_notice(WebSocketHandler& connection, group_notice_request& request, uint32_t recipient,
                                     const Json::Value& notice, int type, const char* store_error,
                                     const Json::Value* group) {
  // The sender is the connection's user and the recipient is the given id, whatever the client's
  // fid says.
  if (notify_or_store(recipient, notice, kStoreGroupNotice,
                      {int64_t{request.gid}, bind_id(request.caller), bind_id(recipient), int64_t{type}, request.time,
                       request.text}) < 0)
    return fail(connection, request.reply, store_error, kDatabaseFailed);
  request.reply["code"] = "0";
  // Only the reply of an accepted invitation carries the group record.
  if (group != nullptr) request.reply["data"]["group"] = *group;
  send_json(connection, request.reply);
  return 0;
}

int RtcManager::on_ask_group_chat(WebSocketHandler& connection, const Json::Value& data) {
  group_notice_request request = read_group_notice(connection, data, "ask_group_chat", true);
  uint32_t owner = 0;
  // The recipient of a join request is the owner, copied out while the room lock is held.
  if (const int refused = check_group_room(connection, request, no_group_text(request.gid), [&](RtcChatRoom& room) {
        owner = room.owner;
        return static_cast<const char*>(nullptr);
      }))
    return refused;
  // Checked after the lock is released, with the copied owner id.
  if (owner == request.caller) return fail(connection, request.reply, "group chat owner", kInvalidArgument);
  Json::Value notice = make(request.word);
  notice["data"] = request.data;
  return deliver_group_notice(connection, request, owner, notice, 0, "write db error!");
}

int RtcManager::on_ack_group_chat(WebSocketHandler& connection, const Json::Value& data) {
  const int cmd = data["cmd"].asInt();
  group_notice_request request = read_group_notice(connection, data, "ack_group_chat", false);
  // tid is the user who asked to join; the caller answers as owner.
  if (!user_exists(request.tid)) return fail(connection, request.reply, "user not exist!", kNotFound);
  Json::Value record;
  if (const int refused = check_group_room(connection, request, "room not exist", [&](RtcChatRoom& room) {
        // Only the owner admits members.
        if (room.owner != request.caller) return "not group chat owner";
        record = group_chat_record(room);
        // The membership row is written under the room lock; its result is not checked.
        if (cmd == kAccepted) db.exec("insert into group_user(id, uid) values(?,?)", {int64_t{request.gid}, request.tid});
        return static_cast<const char*>(nullptr);
      }))
    return refused;
  Json::Value notice = make(request.word);
  notice["data"]["fid"] = request.caller;
  if (cmd == kAccepted) notice["data"]["group"] = record;
  // The stored type is cmd itself, so an admission is stored as type 1.
  return deliver_group_notice(connection, request, static_cast<uint32_t>(request.tid), notice, cmd,
                              "insert db error!");
}

int RtcManager::on_invite_group_chat(WebSocketHandler& connection, const Json::Value& data) {
  group_notice_request request = read_group_notice(connection, data, "invite_group_chat", true);
  if (!user_exists(request.tid)) return fail(connection, request.reply, "user not exist!", kNotFound);
  if (const int refused = check_group_room(connection, request, no_group_text(request.gid), [&](RtcChatRoom& room) {
        // Refuses only an invitation addressed to the owner; the result is a plain text or null,
        // as check_group_room expects.
        return int64_t{room.owner} == request.tid ? "group chat owner" : nullptr;
      }))
    return refused;
  Json::Value notice = make(request.word);
  notice["data"] = request.data;
  // Stored as type kInvited, which list_offmsg delivers at the invitee's next login.
  return deliver_group_notice(connection, request, static_cast<uint32_t>(request.tid), notice, kInvited,
                              "write db error!");
}

// The caller is the invited user and tid is the one who invited; on acceptance the caller's
// membership row is written under the room lock.
int RtcManager::answer_invitation(WebSocketHandler& connection, const Json::Value& data, bool accept) {
  group_notice_request request =
      read_group_notice(connection, data, accept ? "accept_group_chat" : "reject_group_chat", false);
  if (!user_exists(request.tid)) return fail(connection, request.reply, "user not exist!", kNotFound);
  Json::Value record;
  bool stored = true;
  if (const int refused = check_group_room(connection, request, "room not exist", [&](RtcChatRoom& room) {
        if (accept) {
          record = group_chat_record(room);
          stored = db.exec("insert into group_user(id, uid) values(?,?)",
                           {int64_t{request.gid}, bind_id(request.caller)});
        }
        return static_cast<const char*>(nullptr);
      }))
    return refused;
  // A failed membership insert is reported only after the room lock has been released by
  // check_group_room.
  if (!stored) return fail(connection, request.reply, "insert db error!", kDatabaseFailed);
  Json::Value notice = make(request.word);
  // The raw request is forwarded, with the client's own "fid".
  notice["data"] = data;
  // The accepted group travels with the reply, not with a failure.
  return deliver_group_notice(connection, request, static_cast<uint32_t>(request.tid), notice,
                              accept ? kInvitationAccepted : kInvitationRejected, "insert db error!",
                              accept ? &record : nullptr);
}

int RtcManager::on_accept_group_chat(WebSocketHandler& connection, const Json::Value& data) {
  return answer_invitation(connection, data, true);
}

int RtcManager::on_reject_group_chat(WebSocketHandler& connection, const Json::Value& data) {
  return answer_invitation(connection, data, false);
}
