// Note groups and note books, and the listing of the shared repository
// folder. Book names and repository paths come from clients and end up in
// file paths: they are checked so that nothing outside "ims/note/<user>"
// and "ims/repo" can be named.
#include <json/json.h>

#include <vector>

#include "conference/rtc_manager.h"
#include "conference/rtc_reply.h"
#include "foundation/file_util.h"
#include "foundation/string_util.h"
#include "http/websocket.h"

using namespace rtc_reply;

namespace {

// Ids below this are refused by add_notebook and del_notebook, and this value is also handed to
// the shared group helpers through kNoteGroups; get_notegroup reads id 0 as a request for the
// group list.
constexpr int32_t kFirstFreeNoteGroup = 3;

// Widens a user id to 64 bits before it is bound, so a large id keeps its value: 4294967295 binds
// as 4294967295, not as -1.
int64_t bind_id(uint32_t id) { return static_cast<int64_t>(id); }

}  // namespace

// A configured ims_root wins; when it is empty the folder is "ims" beside the module. Every note
// and repo path below starts from this folder.
std::wstring RtcManager::ims_folder() const { return ims_root.empty() ? getModuleDir(true) + L"ims" : ims_root; }

int RtcManager::on_get_notegroup(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("get_notegroup");
  const int32_t id = data["id"].asInt();
  const int64_t uid = bind_id(connection.user_id);
  reply["code"] = "0";
  Json::Value& out = reply["data"];
  out["id"] = id;
  Sqlite3DB::Rows rows;
  // Id 0 answers with the caller's groups under "list"; any other id answers with the books of
  // that group under "book".
  if (id == 0) {
    Json::Value& list = out["list"];
    // Starting from null, the member becomes an array on the first append, and it is sent as null
    // when the query returns no rows.
    list = Json::Value::null;
    db.query(rows, "select * from note_group where id=?", {uid});
    for (const auto& row : rows) {
      Json::Value group;
      group["name"] = Sqlite3DB::text(row, "name");
      // In note_group the owner's user id is the "id" column and the group's own number is "cid",
      // so "cid" is what the client gets as the group id.
      group["id"] = static_cast<int32_t>(Sqlite3DB::integer(row, "cid"));
      list.append(group);
    }
  } else {
    Json::Value& books = out["book"];
    books = Json::Value::null;
    db.query(rows, "select * from note_book where id=? and cid=?", {uid, int64_t{id}});
    for (const auto& row : rows) {
      Json::Value book;
      book["name"] = Sqlite3DB::text(row, "name");
      book["ctime"] = Json::Int64(Sqlite3DB::integer(row, "ctime"));
      book["mtime"] = Json::Int64(Sqlite3DB::integer(row, "mtime"));
      books.append(book);
    }
  }
  send_json(connection, reply);
  return 0;
}

namespace {

// The shared add and delete helpers take their reply words, lowest id, error texts and statements
// from here. The last statement sets cid to 0 on that user's books that were in the deleted group.
const RtcManager::numbered_group_kind kNoteGroups = {
    "add_notegroup", "del_notegroup", kFirstFreeNoteGroup, "notegroup id error.", "notegroup id error!",
    "notegroup name too long.", "insert into note_group(id, cid, name) values(?,?,?)",
    "delete from note_group where id=? and cid=?", "update note_book set cid=0 where id=? and cid=?"};

}  // namespace

int RtcManager::on_add_notegroup(WebSocketHandler& connection, const Json::Value& data) {
  return add_numbered_group(connection, data, kNoteGroups);
}

int RtcManager::on_del_notegroup(WebSocketHandler& connection, const Json::Value& data) {
  return del_numbered_group(connection, data, kNoteGroups);
}

int RtcManager::on_add_notebook(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("add_notebook");
  const int32_t id = data["id"].asInt();
  const int64_t time = data["time"].asInt64();
  const std::string name = data["name"].asString();
  if (id < kFirstFreeNoteGroup) return fail(connection, reply, "notebook id error.", kInvalidArgument);
  // The limit counts bytes of the UTF-8 text, so 127 bytes pass and 128 fail.
  if (name.size() >= kMaxGroupName) return fail(connection, reply, "notebook name too long.", kInvalidArgument);
  // The name is the book's file name later: a book that could not be
  // deleted safely is not created.
  if (!is_safe_file_name(name)) return fail(connection, reply, "notebook name illegal.", kInvalidArgument);
  // The one client time fills both ctime and mtime, stored as sent.
  if (!db.exec("insert into note_book(id, cid, ctime, mtime, name) values(?,?,?,?,?)",
               {bind_id(connection.user_id), int64_t{id}, time, time, name}))
    return fail(connection, reply, "write db error!", kDatabaseFailed);
  reply["code"] = "0";
  reply["data"]["id"] = id;
  reply["data"]["time"] = Json::Int64(time);
  reply["data"]["name"] = name;
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_del_notebook(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("del_notebook");
  const int32_t id = data["id"].asInt();
  const std::string name = data["name"].asString();
  if (id < kFirstFreeNoteGroup) return fail(connection, reply, "notebook id error!", kInvalidArgument);
  if (!is_safe_file_name(name)) return fail(connection, reply, "notebook name illegal.", kInvalidArgument);
  // The row is removed before the file, and both are keyed by the caller's id and the checked
  // name.
  if (!db.exec("delete from note_book where id=? and cid=? and name=?", {bind_id(connection.user_id), int64_t{id}, name}))
    return fail(connection, reply, "delete db error!", kDatabaseFailed);
  // The path is <ims>/note/<user id>/<name>. The name check above keeps it one file name inside
  // that user's folder.
  deleteFile(ims_folder() + L"/note/" + std::to_wstring(connection.user_id) + L"/" + utf8ToWideOrEmpty(name));
  reply["code"] = "0";
  reply["data"]["id"] = id;
  reply["data"]["name"] = name;
  send_json(connection, reply);
  return 0;
}

int RtcManager::on_get_repo(WebSocketHandler& connection, const Json::Value& data) {
  Json::Value reply = make("get_repo");
  const std::string path = data["path"].asString();
  // The path is echoed before it is checked, so a refused request's reply still names the path it
  // refused.
  reply["data"]["path"] = path;
  if (!is_safe_relative_path(path)) return fail(connection, reply, "bad path", kInvalidArgument);
  const std::wstring folder = ims_folder() + L"/repo" + utf8ToWideOrEmpty(path);
  std::vector<std::wstring> dirs;
  std::vector<file_info> files;
  listDirectories(folder.c_str(), dirs);
  listFiles(folder.c_str(), nullptr, files);
  reply["code"] = "0";
  Json::Value& file_list = reply["data"]["files"];
  Json::Value& dir_list = reply["data"]["dirs"];
  // Names go back as UTF-8. When nothing is listed, both "files" and "dirs" are sent as null.
  for (const file_info& file : files) file_list.append(wideToUtf8(file.name));
  for (const std::wstring& dir : dirs) dir_list.append(wideToUtf8(dir));
  send_json(connection, reply);
  return 0;
}
