// Searches of users and group chats by name or id, and the page-wise list of
// the users online now.
#include <json/json.h>

#include "conference/rtc_manager.h"
#include "conference/rtc_reply.h"
#include "http/websocket.h"

using namespace rtc_reply;

namespace {

// Each search returns at most this many rows, after skipping "idx" rows.
constexpr int64_t kSearchRows = 300;
constexpr int32_t kMaxPage = 1000;

// The 64-bit column value is truncated to 32 bits.
int32_t to_int32(const Sqlite3DB::Row& row, const char* column) {
  return static_cast<int32_t>(Sqlite3DB::integer(row, column));
}

}  // namespace

int RtcManager::on_find_user(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("find_user");
  reply["code"] = "0";
  const int64_t skip = data["idx"].asInt();
  const std::string text = data["msg"].asString();
  Sqlite3DB::Rows rows;
  // Matches names that start with the text, or the id the text begins with. "42abc" also looks up
  // id 42; a text with no leading number looks up id 0.
  db.query(rows, "select id, name, sex from user_base where (name like ? or id=?) limit ? offset ?",
           {text + "%%", int64_t{leading_int32(text)}, kSearchRows, skip});
  // online_lock is taken only after the query, for the status lookups.
  CAutoLock guard(online_lock);
  for (const auto& row : rows) {
    Json::Value user;
    const int32_t id = to_int32(row, "id");
    user["name"] = Sqlite3DB::text(row, "name");
    user["id"] = id;
    user["sex"] = to_int32(row, "sex");
    // Status is 1 when the user has an entry in the online map.
    user["status"] = online_users_.count(static_cast<uint32_t>(id)) != 0 ? 1 : 0;
    reply["data"].append(user);
  }
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_find_group_chat(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("find_group_chat");
  reply["code"] = "0";
  const int64_t skip = data["idx"].asInt();
  const std::string text = data["msg"].asString();
  Sqlite3DB::Rows rows;
  db.query(rows,
           "select id, name, face, bulletin, memo, owner from group_base where (name like ? or id=?) limit ? "
           "offset ?",
           {text + "%%", int64_t{leading_int32(text)}, kSearchRows, skip});
  for (const auto& row : rows) {
    Json::Value group;
    group["name"] = Sqlite3DB::text(row, "name");
    group["face"] = Sqlite3DB::text(row, "face");
    group["id"] = to_int32(row, "id");
    reply["data"].append(group);
  }
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_list_online(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("list_online");
  const int32_t index = data["idx"].asInt();
  const int32_t page = data["page"].asInt();
  if (page < 1 || page > kMaxPage || index < 0) return fail(connection, reply, "bad parameter", kInvalidArgument);
  // In 64 bits, so the largest index times 1000 still fits and cannot wrap.
  const int64_t start = int64_t{index} * page;
  const int64_t end = start + page;
  CAutoLock guard(online_lock);
  reply["code"] = "0";
  int64_t counter = 0;
  for (const auto& entry : online_users_) {
    // The caller's own connection is skipped and not counted, so positions count only the other
    // users.
    if (entry.second == &connection) continue;
    if (counter >= end) break;
    // Positions are overall ones: a later page starts with nulls.
    if (counter >= start) reply["data"][static_cast<Json::ArrayIndex>(counter)] = entry.first;
    ++counter;
  }
  send_json(connection, reply);
  return 0;
}
