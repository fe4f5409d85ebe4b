// Registration, login with its three pushes, and the acknowledgement of
// stored messages.
//
// Passwords are stored as the client sent them and the login proof is a
// fixed digest over the stored text; existing databases and clients depend
// on both.
#include <json/json.h>

#include "conference/rtc_manager.h"
#include "conference/rtc_reply.h"
#include "foundation/digest.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "foundation/sys_time.h"
#include "http/http_manager.h"
#include "http/url_coding.h"
#include "http/websocket.h"

using namespace rtc_reply;

namespace {

// Lengths are in bytes, as size() counts them.
constexpr size_t kMaxGuestName = 256;
constexpr size_t kMaxRoomName = 256;
constexpr size_t kMaxGuestPassword = 128;
// Group notices of a type below this are pushed at login and cleared by on_ready_user; rows of
// type 10 or more are left for other uses.
constexpr int kDeliveredGroupTypes = 10;

int64_t bind_id(uint32_t id) { return static_cast<int64_t>(id); }

// A list member that exists with the value null until a row arrives.
Json::Value& null_list(Json::Value& parent, const char* key) {
  // Setting null makes the key present even when no row arrives; append on a null value turns it
  // into an array on the first row.
  Json::Value& list = parent[key];
  list = Json::Value::null;
  return list;
}

// {"msg": word, "code": "0"}; its "data", to fill.
Json::Value& start_push(Json::Value& push, const char* word) {
  push["msg"] = word;
  push["code"] = "0";
  return push["data"];
}

int32_t to_int32(const Sqlite3DB::Row& row, const char* column) {
  return static_cast<int32_t>(Sqlite3DB::integer(row, column));
}

}  // namespace

// The current local time as CSysTime formats it, widened; on_register narrows it back to UTF-8 for
// the time column.
std::wstring local_time_wstring() {
  CSysTime now;
  now.SetNow();
  return utf8ToWideOrEmpty(now.Format());
}

// The hex digest of the id's decimal text, followed by the stored password, digested again; e.g.
// for id 42 it is md5_hex(md5_hex("42") + password).
std::string rtc_login_proof(uint32_t id, const std::string& password) {
  return md5_hex(md5_hex(std::to_string(id)) + password);
}

// "code" carries the error text ("0" means success) and the returned value goes back to the
// dispatcher.
int RtcManager::fail(WebSocketHandler& connection, Json::Value& reply, const char* code, int result) {
  reply["code"] = code;
  send_json(connection, reply);
  return result;
}

int RtcManager::on_register(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("register");
  // Every value is read before an id is drawn or a lock is taken.
  const std::string name = data["name"].asString();
  const std::string password = data["pwd"].asString();
  const std::string mobile = data["mobile"].asString();
  const int sex = data["sex"].asInt();
  const std::string time = wideToUtf8(local_time_wstring());

  // An id is drawn before name and password are checked.
  const uint32_t id = alloc_user_id();
  if (name.empty() || password.empty())
    return fail(connection, reply, "name or password can not as null.", kInvalidArgument);
  if (!db.exec("insert into user_base(id, name, password, sex, mobile, time) values(?,?,?,?,?,?)",
               {bind_id(id), name, password, int64_t{sex}, mobile, time}))
    return fail(connection, reply, "write db error!", kDatabaseFailed);

  // The lock is held from the registry check to the welcome, so the new user appears in the
  // registry and receives its reply in one step.
  CAutoLock guard(online_lock);
  // The user row is already written when this refuses an id that is online.
  if (online_users_.count(id) != 0) return fail(connection, reply, "user exist", kAlreadyExists);
  connection.set_face(std::string());
  take_online(connection, id, sex, name);
  LogInfo("rtc-manager user( %u ) register", id);
  Json::Value out;
  out["id"] = id;
  out["sex"] = sex;
  out["face"] = "";
  out["name"] = name;
  out["file"] = "";
  send_welcome(connection, reply, out);
  return 0;
}

// Callers must hold the online-user lock; both of them do. The connection gets its identity before
// its pointer enters the registry.
void RtcManager::take_online(WebSocketHandler& connection, uint32_t id, int sex, const std::string& name) {
  connection.user_id = id;
  connection.sex = static_cast<int16_t>(sex);
  connection.set_name(name);
  online_users_[id] = &connection;
  assign_connection_id(connection);
}

void RtcManager::send_welcome(WebSocketHandler& connection, Json::Value& reply, const Json::Value& data) {
  reply["code"] = "0";
  reply["data"] = data;
  // Clients always get an array, empty when no ICE servers are configured.
  reply["data"]["ice"] = ice_servers_ ? *ice_servers_ : Json::Value(Json::arrayValue);
  send_json(connection, reply);
}

int RtcManager::on_login(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("login");
  // A missing or null "id" selects the guest path.
  if (data["id"].isNull()) return guest_login(connection, data, reply);
  return user_login(connection, data, reply);
}

int RtcManager::read_user(uint32_t id, Json::Value& user) {
  Sqlite3DB::Rows rows;
  db.query(rows, "select id, name, password, face, sex, age, mobile, signature from user_base where id=?",
           {bind_id(id)});
  // Anything but exactly one row, including a failed query, reads as kDatabaseFailed.
  if (rows.size() != 1) return kDatabaseFailed;
  const Sqlite3DB::Row& row = rows.front();
  user["id"] = id;
  user["sex"] = to_int32(row, "sex");
  user["name"] = Sqlite3DB::text(row, "name");
  user["face"] = Sqlite3DB::text(row, "face");
  // Only these fields reach the record, and "password" is there for login and is removed before
  // the record is sent.
  user["file"] = "";
  user["password"] = Sqlite3DB::text(row, "password");
  return 0;
}

int RtcManager::user_login(WebSocketHandler& connection, const Json::Value& data, Json::Value& reply) {
  const int id = data["id"].asInt();
  const std::string proof = data["password"].asString();
  if (id <= 0) return fail(connection, reply, "user id error.", kInvalidArgument);
  const auto uid = static_cast<uint32_t>(id);

  Json::Value user;
  if (read_user(uid, user) != 0) return fail(connection, reply, "read user failed.", kInvalidArgument);
  // The proof is computed from the stored password and compared with what the client sent as
  // "password".
  const std::string expected = rtc_login_proof(uid, user["password"].asString());
  user.removeMember("password");
  if (expected != proof) return fail(connection, reply, "verify user failed.", kInvalidArgument);

  Json::Value users;
  Json::Value groups;
  // The friend and group lists are read before the lock is taken; the stored messages are read
  // under it.
  list_user(uid, users);
  list_group_chat(uid, groups);

  CAutoLock guard(online_lock);
  if (online_users_.count(uid) != 0) return fail(connection, reply, "user exist", kAlreadyExists);
  Json::Value messages;
  list_offmsg(uid, messages);
  connection.set_face(user["face"].asString());
  // Nobody sees the registry between these steps: the lock is held.
  take_online(connection, uid, user["sex"].asInt(), user["name"].asString());
  // The pushes go out in this order: friends, group chats, stored messages, then the login reply.
  send_json(connection, users);
  send_json(connection, groups);
  send_json(connection, messages);
  send_welcome(connection, reply, user);
  // Released before logging so the log write does not hold the registry.
  guard.Unlock();
  LogInfo("rtc-manager user( %u ) login", uid);
  return 0;
}

int RtcManager::guest_login(WebSocketHandler& connection, const Json::Value& data, Json::Value& reply) {
  const std::string name = data["name"].asString();
  const std::string room_name = data["room"].asString();
  const std::string password = data["password"].asString();
  const int sex = data["sex"].asInt();
  const bool create = data["create"].asBool();
  if (name.empty() || name.size() > kMaxGuestName)
    return fail(connection, reply, "user name length illegal", kInvalidArgument);
  if (room_name.empty() || room_name.size() > kMaxRoomName)
    return fail(connection, reply, "room name illegal ", kInvalidArgument);
  if (password.empty() || password.size() > kMaxGuestPassword)
    return fail(connection, reply, "password length illegal", kInvalidArgument);

  // Every piece is a query value of its own: a "&" or "=" in the password
  // must not add parameters to what the authorisation service reads.
  const std::string role = url_encode(name) + "&meeting=" + url_encode(room_name) + "&passwd=" + url_encode(password);
  // Any false answer from the authorisation check is refused with kAuthRefused.
  if (!HTTPManager::check_auth_url("rtc", role, "/tamberly")) return fail(connection, reply, "auth failed", kAuthRefused);

  uint32_t gid = 0;
  uint32_t guest = 0;
  {
    CAutoLock rooms(room_lock);
    RtcChatRoom* found = nullptr;
    // Linear scan; the first live room with this exact name wins.
    for (auto& entry : rooms_) {
      if (entry.second->is_live_room() && entry.second->name == room_name) {
        found = entry.second.get();
        break;
      }
    }
    // "create" must match reality: creating an existing name and joining a missing one are both
    // refused.
    if (found != nullptr && create) return fail(connection, reply, "room already exists.", kInvalidArgument);
    if (found == nullptr && !create) return fail(connection, reply, "room no exist.", kInvalidArgument);
    if (found != nullptr) {
      gid = found->id;
      // When joining, the room lock is dropped before alloc_guest_id takes the online-user lock.
      rooms.Unlock();
      guest = alloc_guest_id();
      if (guest == 0) return fail(connection, reply, "reach max user", kInvalidArgument);
    } else {
      // Room lock before the online-user lock, which alloc_guest_id takes.
      guest = alloc_guest_id();
      if (guest == 0) return fail(connection, reply, "reach max user", kInvalidArgument);
      gid = alloc_room_id();
      if (gid == 0) return fail(connection, reply, "reach max room", kRoomLimit);
      // The guest who creates the room becomes its owner.
      auto room = std::make_unique<RtcChatRoom>(gid, guest, room_name);
      rooms_.emplace(gid, std::move(room));
      rooms.Unlock();
      LogInfo("rtc-manager create new room( %u )", gid);
    }
  }

  CAutoLock guard(online_lock);
  // Checked again under the online-user lock, which was not held while the guest id was drawn.
  if (online_users_.count(guest) != 0) return fail(connection, reply, "user already exist", kAlreadyExists);
  take_online(connection, guest, sex, name);
  Json::Value out;
  out["id"] = guest;
  out["sex"] = sex;
  out["name"] = name;
  out["gid"] = gid;
  out["gname"] = room_name;
  send_welcome(connection, reply, out);
  guard.Unlock();
  LogInfo("rtc-manager live( %s ) login", name.c_str());
  return 0;
}

void RtcManager::append_rows(Json::Value& list, const std::string& sql, const Sqlite3DB::Params& params,
                             const std::function<Json::Value(const Sqlite3DB::Row&)>& convert) {
  Sqlite3DB::Rows rows;
  // A failed query leaves the list as it was, e.g. null after null_list.
  db.query(rows, sql, params);
  for (const auto& row : rows) list.append(convert(row));
}

int RtcManager::list_user(uint32_t id, Json::Value& push) {
  Json::Value& data = start_push(push, "list_user");
  append_rows(null_list(data, "rosters"), "select gid, gname from user_group where id=?", {bind_id(id)},
              [](const Sqlite3DB::Row& row) {
                Json::Value roster;
                roster["id"] = to_int32(row, "gid");
                roster["name"] = Sqlite3DB::text(row, "gname");
                return roster;
              });
  auto friend_entry = [this](const Sqlite3DB::Row& row) {
    Json::Value user;
    const int32_t fid = to_int32(row, "fid");
    user["name"] = Sqlite3DB::text(row, "name");
    user["face"] = Sqlite3DB::text(row, "face");
    user["signature"] = Sqlite3DB::text(row, "signature");
    user["id"] = fid;
    user["gid"] = to_int32(row, "gid");
    user["sex"] = to_int32(row, "sex");
    // Status is 1 when the friend has a registered connection at the time of listing.
    user["status"] = online_connection(static_cast<uint32_t>(fid)) != nullptr ? 1 : 0;
    return user;
  };
  append_rows(null_list(data, "users"), "select gid, fid, name, sex, face, signature from user_view_friend where id=?",
              {bind_id(id)}, friend_entry);
  return 0;
}

int RtcManager::list_group_chat(uint32_t id, Json::Value& push) {
  // Unlike the other pushes, "data" is only created by the first append, so with no group the push
  // has no "data" key.
  push["msg"] = "list_group_chat";
  push["code"] = "0";
  Sqlite3DB::Rows rows;
  db.query(rows, "select id, name, face, memo, owner, bulletin from group_view_base where uid=?", {bind_id(id)});
  for (const auto& row : rows) {
    Json::Value group;
    group["name"] = Sqlite3DB::text(row, "name");
    group["face"] = Sqlite3DB::text(row, "face");
    group["memo"] = Sqlite3DB::text(row, "memo");
    group["bulletin"] = Sqlite3DB::text(row, "bulletin");
    group["id"] = to_int32(row, "id");
    group["owner"] = to_int32(row, "owner");
    push["data"].append(group);
  }
  return 0;
}

int RtcManager::list_offmsg(uint32_t id, Json::Value& push) {
  Json::Value& data = start_push(push, "list_offmsg");
  // Group messages carry the fields of direct ones and their group.
  auto message = [](const Sqlite3DB::Row& row) {
    Json::Value out;
    out["msg"] = Sqlite3DB::text(row, "msg");
    out["fid"] = to_int32(row, "fid");
    out["type"] = to_int32(row, "type");
    out["time"] = Json::Int64(Sqlite3DB::integer(row, "date"));
    return out;
  };
  // Adds the group id on top of the fields of a direct message.
  auto group_message = [&message](const Sqlite3DB::Row& row) {
    Json::Value out = message(row);
    out["gid"] = to_int32(row, "id");
    return out;
  };
  append_rows(null_list(data, "users"), "select fid, type, date, msg from user_offmsg where tid=?", {bind_id(id)},
              message);
  append_rows(null_list(data, "groups"), "select id, fid, type, date, msg from group_offmsg where tid=? and type<?",
              {bind_id(id), int64_t{kDeliveredGroupTypes}}, group_message);
  return 0;
}

// The client acknowledges its stored messages: every direct one and the group ones below
// kDeliveredGroupTypes are deleted, while the online-user lock is held.
int RtcManager::on_ready_user(WebSocketHandler& connection, const Json::Value&) {
  Json::Value reply = make("ready_user");
  const uint32_t uid = connection.user_id;
  CAutoLock guard(online_lock);
  if (!db.exec("delete from user_offmsg where tid=?", {bind_id(uid)}))
    return fail(connection, reply, "delete user offmsg error!", kDatabaseFailed);
  if (!db.exec("delete from group_offmsg where tid=? and type<?", {bind_id(uid), int64_t{kDeliveredGroupTypes}}))
    return fail(connection, reply, "delete groupchat offmsg error!", kDatabaseFailed);
  reply["code"] = "0";
  send_json(connection, reply);
  return 0;
}
