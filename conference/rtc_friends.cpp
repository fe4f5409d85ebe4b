// Friend groups ("rosters"), friend requests and their answers, the removal
// of a friend, and the user profile commands.
//
// A request names its sender only through the connection: the "fid" a
// client writes is replaced by its own user id, and an answer needs a
// request that was really made, so nobody can file friendships between
// other users.
#include <json/json.h>

#include "conference/rtc_manager.h"
#include "conference/rtc_reply.h"
#include "http/websocket.h"

using namespace rtc_reply;

namespace {

// Roster ids below this are refused by add_numbered_group and del_numbered_group through kRosters,
// so a client can only create or delete roster numbers 6 and up; ids 0 to 5 stay as they are in
// user_group.
constexpr int32_t kFirstFreeRoster = 6;
// Type of a stored friend request in user_offmsg; has_friend_request looks for exactly this type
// from the asker to the asked user.
constexpr int kFriendRequest = 0;
// The "cmd" value of ack_user that creates the friendship; any other value is treated as a
// refusal, and the cmd itself becomes the type of the stored answer.
constexpr int kAccepted = 1;

// Widens an id so it binds as a 64-bit integer parameter; a uint32_t keeps its value, e.g.
// 4294967295 stays positive instead of turning into -1.
int64_t bind_id(uint32_t id) { return static_cast<int64_t>(id); }

}  // namespace

// Ids of zero or below are answered false without a query; otherwise the answer is the query's own
// result, and the rows are not inspected.
bool RtcManager::user_exists(int64_t id) {
  if (id <= 0) return false;
  Sqlite3DB::Rows rows;
  return db.query(rows, "select id from user_base where id=?", {id});
}

// Leaves out untouched when the friend view has no row for the pair (owner, friend_id), so callers
// get an absent or null member in that case; status is 1 only while friend_id has a registered
// connection.
void RtcManager::friend_record(uint32_t owner, uint32_t friend_id, Json::Value& out) {
  Sqlite3DB::Rows rows;
  if (!db.query(rows, "select gid, fid, name, sex, face, signature from user_view_friend where id=? and fid=?",
                {bind_id(owner), bind_id(friend_id)}))
    return;
  const Sqlite3DB::Row& row = rows.front();
  Json::Value record;
  record["name"] = Sqlite3DB::text(row, "name");
  record["face"] = Sqlite3DB::text(row, "face");
  record["signature"] = Sqlite3DB::text(row, "signature");
  record["id"] = static_cast<int32_t>(Sqlite3DB::integer(row, "fid"));
  record["gid"] = static_cast<int32_t>(Sqlite3DB::integer(row, "gid"));
  record["sex"] = static_cast<int32_t>(Sqlite3DB::integer(row, "sex"));
  record["status"] = online_connection(friend_id) != nullptr ? 1 : 0;
  out = record;
}

// Returns 0 when the notice went out live, 1 when it was stored for a later login, and -1 when the
// store failed; callers treat only a negative result as a failure.
int RtcManager::notify_or_store(uint32_t recipient, const Json::Value& notice, const std::string& insert,
                                const Sqlite3DB::Params& params) {
  {
    // The send happens under the lock, so the recipient cannot leave the
    // registry while the notice is being queued on its connection.
    CAutoLock guard(online_lock);
    const auto it = online_users_.find(recipient);
    if (it != online_users_.end()) {
      send_json(*it->second, notice);
      return 0;
    }
  }
  // The database write runs after the guard's scope ends, so a slow insert never holds the
  // online-user lock.
  return db.exec(insert, params) ? 1 : -1;
}

// Two sources in turn: the in-memory pairs (asker, asked) that on_ask_user records while the
// service runs, then a stored row of type kFriendRequest from asker to asked.
bool RtcManager::has_friend_request(uint32_t asker, uint32_t asked) {
  {
    CAutoLock guard(online_lock);
    if (friend_requests_.count({asker, asked}) != 0) return true;
  }
  // A request stored for an offline user, from before a restart.
  Sqlite3DB::Rows rows;
  return db.query(rows, "select fid from user_offmsg where fid=? and tid=? and type=?",
                  {bind_id(asker), bind_id(asked), int64_t{kFriendRequest}});
}

namespace {

// The roster flavour of the numbered-group helpers. Its move statement sends the friends of a
// deleted roster back to group 0.
const RtcManager::numbered_group_kind kRosters = {
    "add_roster", "del_roster", kFirstFreeRoster, "roster id error.", "roster id error!", "roster name too long.",
    "insert into user_group(id, gid, gname) values(?,?,?)", "delete from user_group where id=? and gid=?",
    "update user_friend set gid=0 where id=? and gid=?"};

}  // namespace

// Group ids are chosen by the client and rows are keyed by the caller's user id, so each user
// numbers their own groups; the reply echoes the accepted id and name.
int RtcManager::add_numbered_group(WebSocketHandler& connection, const Json::Value& data,
                                   const numbered_group_kind& kind) {
  Json::Value reply = make(kind.add_word);
  const int32_t id = data["id"].asInt();
  const std::string name = data["name"].asString();
  if (id < kind.first_free) return fail(connection, reply, kind.add_id_error, kInvalidArgument);
  // size() counts bytes, not characters, and a name of exactly kMaxGroupName bytes is already
  // refused.
  if (name.size() >= kMaxGroupName) return fail(connection, reply, kind.name_too_long, kInvalidArgument);
  if (!db.exec(kind.insert_group, {bind_id(connection.user_id), int64_t{id}, name}))
    return fail(connection, reply, "write db error!", kDatabaseFailed);
  reply["code"] = "0";
  reply["data"]["id"] = id;
  reply["data"]["name"] = name;
  send_json(connection, reply);
  return 0;
}

int RtcManager::del_numbered_group(WebSocketHandler& connection, const Json::Value& data,
                                   const numbered_group_kind& kind) {
  Json::Value reply = make(kind.del_word);
  // Here the payload itself is the id, a bare number, whereas the add command reads an object with
  // "id" and "name".
  const int32_t id = data.asInt();
  if (id < kind.first_free) return fail(connection, reply, kind.del_id_error, kInvalidArgument);
  const int64_t uid = bind_id(connection.user_id);
  if (!db.exec(kind.delete_group, {uid, int64_t{id}})) return fail(connection, reply, "delete db error!", kDatabaseFailed);
  // No transaction: when the move fails the group is gone already.
  if (!db.exec(kind.move_items, {uid, int64_t{id}})) return fail(connection, reply, "update db error!", kDatabaseFailed);
  reply["code"] = "0";
  reply["data"] = id;
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_add_roster(WebSocketHandler& connection, const Json::Value& data) {
  return add_numbered_group(connection, data, kRosters);
}

int RtcManager::on_del_roster(WebSocketHandler& connection, const Json::Value& data) {
  return del_numbered_group(connection, data, kRosters);
}

// Unlike add and delete there is no lowest-id check, so any group row of the caller can be
// renamed, including numbers below kFirstFreeRoster.
int RtcManager::on_mdf_roster(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("mdf_roster");
  const int32_t id = data["id"].asInt();
  const std::string name = data["name"].asString();
  if (name.size() >= kMaxGroupName) return fail(connection, reply, "roster name too long.", kInvalidArgument);
  if (!db.exec("update user_group set gname=? where id=? and gid=?", {name, bind_id(connection.user_id), int64_t{id}}))
    return fail(connection, reply, "update db error!", kDatabaseFailed);
  reply["code"] = "0";
  reply["data"]["id"] = id;
  reply["data"]["name"] = name;
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_move_roster(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("move_roster");
  const int32_t friend_id = data["id"].asInt();
  data["old"].asInt();  // read, as clients send it, and not used
  // The target group is not checked against user_group; the friend row simply takes the new gid.
  const int32_t target = data["new"].asInt();
  if (!db.exec("update user_friend set gid=? where id=? and fid=?",
               {int64_t{target}, bind_id(connection.user_id), int64_t{friend_id}}))
    return fail(connection, reply, "update db error!", kDatabaseFailed);
  reply["code"] = "0";
  // The reply echoes the whole request, including the unused "old".
  reply["data"] = data;
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_ask_user(WebSocketHandler& connection, const Json::Value& data) {
  const int64_t tid = data["tid"].asInt64();
  const int64_t time = data["time"].asInt64();
  const std::string text = data["msg"].asString();
  const uint32_t caller = connection.user_id;
  // The copy goes both to the recipient and into the reply; overwriting "fid" makes the caller the
  // named sender whatever the client wrote.
  Json::Value request = data;
  request["fid"] = caller;
  Json::Value reply = make("ask_user");
  reply["data"] = request;
  // Compared as 64-bit values, so a tid above the 32-bit range can never match the caller.
  if (tid == int64_t{caller}) return fail(connection, reply, "user ask self!", kInvalidArgument);
  if (!user_exists(tid)) return fail(connection, reply, "user not exist!", kNotFound);

  Json::Value notice;
  notice["msg"] = "ask_user";
  notice["data"] = request;
  const auto asked = static_cast<uint32_t>(tid);
  {
    CAutoLock guard(online_lock);
    // The pair is recorded before the notice leaves, so an answer that comes straight back already
    // passes has_friend_request.
    friend_requests_.insert({caller, asked});
  }
  if (notify_or_store(asked, notice, "insert into user_offmsg(fid, tid, type, date, msg) values(?,?,?,?,?)",
                      {bind_id(caller), tid, int64_t{kFriendRequest}, time, text}) < 0)
    return fail(connection, reply, "insert db error!", kDatabaseFailed);
  reply["code"] = "0";
  // The text went to the recipient only; the caller's reply keeps the other request fields, such
  // as tid and time.
  reply["data"].removeMember("msg");
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_ack_user(WebSocketHandler& connection, const Json::Value& data) {
  // Here tid names the user who asked, and the caller is the one who was asked.
  const int cmd = data["cmd"].asInt();
  const int64_t tid = data["tid"].asInt64();
  const int64_t time = data["time"].asInt64();
  const std::string text = data["msg"].asString();
  const uint32_t caller = connection.user_id;
  Json::Value request = data;
  request["fid"] = caller;
  Json::Value reply = make("ack_user");
  if (!user_exists(tid)) return fail(connection, reply, "user not exist!", kNotFound);
  const auto asker = static_cast<uint32_t>(tid);
  // Without a pending request in either form the answer is refused, so no friendship can be
  // created that was not asked for.
  if (!has_friend_request(asker, caller)) return fail(connection, reply, "no friend request!", kNotFound);

  if (cmd == kAccepted) {
    // The first row may exist from an earlier answer; the second decides.
    db.exec("insert into user_friend(id, gid, fid) values(?,0,?)", {bind_id(caller), tid});
    if (!db.exec("insert into user_friend(id, gid, fid) values(?,0,?)", {tid, bind_id(caller)})) {
      reply["data"] = request;
      return fail(connection, reply, "insert db error!", kDatabaseFailed);
    }
  }
  {
    CAutoLock guard(online_lock);
    // After this a repeated answer passes only while the stored kFriendRequest row is still in
    // user_offmsg, which on_ready_user deletes for the asked user.
    friend_requests_.erase({asker, caller});
  }
  Json::Value notice;
  notice["msg"] = "ack_user";
  if (cmd == kAccepted) {
    notice["data"]["cmd"] = kAccepted;
    // The asker gets the caller's entry as it appears in the asker's own friend list (owner asker,
    // friend caller).
    friend_record(asker, caller, notice["data"]["user"]);
  } else {
    notice["data"] = request;
  }
  // The stored row uses cmd as its type, e.g. an acceptance is stored as type 1 from caller to
  // asker with the answer's text.
  if (notify_or_store(asker, notice, "insert into user_offmsg(fid, tid, type, date, msg) values(?,?,?,?,?)",
                      {bind_id(caller), tid, int64_t{cmd}, time, text}) < 0) {
    reply["data"] = request;
    return fail(connection, reply, "insert db error!", kDatabaseFailed);
  }
  reply["code"] = "0";
  if (cmd == kAccepted) {
    reply["data"]["cmd"] = kAccepted;
    // Mirror of the notice: the caller receives the asker's entry from the caller's own list.
    friend_record(caller, asker, reply["data"]["user"]);
  } else {
    reply["data"] = request;
  }
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_del_user(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("del_user");
  // The payload is the friend id as a bare number; only the caller's row (caller, friend) is
  // deleted, and the friend's row for the caller is left in place.
  const int64_t friend_id = data.asInt64();
  reply["data"] = data;
  if (!db.exec("delete from user_friend where id=? and fid=?", {bind_id(connection.user_id), friend_id}))
    return fail(connection, reply, "delete db error!", kDatabaseFailed);
  reply["code"] = "0";
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_get_user(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("get_user");
  const int32_t id = data.asInt();
  // Any positive id can be read, friend or not.
  if (id <= 0) return fail(connection, reply, "user id error.", kInvalidArgument);
  Json::Value user;
  if (read_user(static_cast<uint32_t>(id), user) != 0) return fail(connection, reply, "read user failed.", kInvalidArgument);
  // The stored password is removed before the record goes to the client.
  user.removeMember("password");
  reply["code"] = "0";
  reply["data"] = user;
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_mdf_user(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("mdf_user");
  const int type = data["type"].asInt();
  const std::string old_password = data["old"].asString();
  const std::string new_password = data["new"].asString();
  // Only type 1, a password change, touches the database; any other type gets code "0" with its
  // type echoed.
  if (type == 1) {
    const int64_t uid = bind_id(connection.user_id);
    Sqlite3DB::Rows rows;
    db.query(rows, "select password from user_base where id=?", {uid});
    // The query's return value is ignored; exactly one row decides whether the user was found.
    if (rows.size() != 1) return fail(connection, reply, "read db failed", kDatabaseFailed);
    // The stored text is compared byte for byte with "old" as sent by the client.
    if (Sqlite3DB::text(rows.front(), "password") != old_password)
      return fail(connection, reply, "bad old password", kInvalidArgument);
    if (!db.exec("update user_base set password=? where id=?", {new_password, uid}))
      return fail(connection, reply, "update db failed", kDatabaseFailed);
  }
  reply["code"] = "0";
  reply["data"]["type"] = type;
  send_json(connection, reply);
  return 0;
}
