#include "conference/sqlite3_db.h"

#include <sqlite3.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <mutex>

namespace {

// Order matters: each view needs its tables. The views have no
// "if not exists", so a second run stops at the first of them.
const char* const kSchema[] = {
    "create table if not exists user_base(id int primary key, name text, password text, face text, "
    "sex int, age int, mobile text, signature text, time text) without rowid;",
    "create table if not exists user_group(id int, gid int, gname text, primary key (id,gid)) "
    "without rowid;",
    "create table if not exists user_friend(id int, gid int, fid int, memo text, primary key "
    "(id,fid)) without rowid;",
    "create table if not exists user_offmsg(fid int, tid int, type int, date int64, msg text);",
    "create view user_view_friend as select f.[id] as id, f.[gid] as gid, f.[fid] as fid, u.[name] "
    "as name, u.[sex] as sex, u.[face] as face, u.[signature] as signature from user_friend as f, "
    "user_base as u where f.[fid] == u.[id]",
    "create table if not exists group_base(id int primary key, name text, face text, bulletin text, "
    "memo text, owner int, verify boolean, time text) without rowid;",
    "create table if not exists group_user(id int, uid int, primary key (id,uid)) without rowid;",
    "create table if not exists group_offmsg(id int, fid int, tid int, type int, date int64, msg "
    "text);",
    "create view group_view_user as select g.[id] as id, u.[id] as uid, u.[name] as name, u.[sex] "
    "as sex, u.[face] as face from group_user as g, user_base as u where g.[uid] == u.[id]",
    "create table if not exists note_group(id int, cid int, name text, primary key (id,cid)) "
    "without rowid;",
    "create table if not exists note_book(id int, cid int, ctime int64, mtime int64, name text, "
    "primary key (id,cid,name)) without rowid;",
};

bool run_exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  sqlite3_free(error);
  return rc == SQLITE_OK;
}

// Adds a row unless every value in it was NULL.
void keep_row(Sqlite3DB::Rows& rows, Sqlite3DB::Row&& row) {
  if (!row.empty()) rows.push_back(std::move(row));
}

bool bind_all(sqlite3_stmt* stmt, const Sqlite3DB::Params& params) {
  if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(params.size())) return false;
  for (size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(stmt, index, *n);
    } else if (const auto* s = std::get_if<std::string>(&params[i])) {
      if (s->size() > static_cast<size_t>(INT_MAX)) return false;
      rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(stmt, index);
    }
    if (rc != SQLITE_OK) return false;
  }
  return true;
}

}  // namespace

Sqlite3DB::~Sqlite3DB() { close(); }

bool Sqlite3DB::open(const std::string& path) {
  if (sqlite3_initialize() != SQLITE_OK) return false;
  std::unique_lock lock(handle_lock_);
  if (connection_ != nullptr) {
    sqlite3_close_v2(connection_);
    connection_ = nullptr;
    path_.clear();
  }
  sqlite3* db = nullptr;
  // Serialized whatever the library's build default: every worker thread
  // shares this one connection.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::printf("openDatabase error: %s\n", sqlite3_errmsg(db));
    std::fflush(stdout);
    // A failed handle is good for nothing but its error text.
    sqlite3_close_v2(db);
    return false;
  }
  connection_ = db;
  path_ = path;
  return true;
}

void Sqlite3DB::close() {
  std::unique_lock lock(handle_lock_);
  if (connection_ != nullptr) sqlite3_close_v2(connection_);
  connection_ = nullptr;
  path_.clear();
}

bool Sqlite3DB::is_open() const {
  std::shared_lock lock(handle_lock_);
  return connection_ != nullptr;
}

std::string Sqlite3DB::path() const {
  std::shared_lock lock(handle_lock_);
  return path_;
}

bool Sqlite3DB::createTables() {
  std::shared_lock lock(handle_lock_);
  if (connection_ == nullptr) return false;
  for (const char* statement : kSchema) {
    if (!run_exec(connection_, statement)) return false;
  }
  return true;
}

bool Sqlite3DB::exec(const std::string& sql) {
  std::shared_lock lock(handle_lock_);
  if (connection_ == nullptr) return false;
  return run_exec(connection_, sql.c_str());
}

bool Sqlite3DB::query(Rows& rows, const std::string& sql) {
  std::shared_lock lock(handle_lock_);
  if (connection_ == nullptr) return !rows.empty();
  char** table = nullptr;
  int row_count = 0;
  int column_count = 0;
  char* error = nullptr;
  const int rc = sqlite3_get_table(connection_, sql.c_str(), &table, &row_count, &column_count, &error);
  sqlite3_free(error);
  if (rc == SQLITE_OK && table != nullptr) {
    // The first column_count entries are the names, then the rows.
    for (int r = 1; r <= row_count; ++r) {
      Row row;
      for (int c = 0; c < column_count; ++c) {
        const char* value = table[r * column_count + c];
        const char* name = table[c];
        if (value != nullptr) row[name != nullptr ? name : ""] = value;
      }
      keep_row(rows, std::move(row));
    }
  }
  sqlite3_free_table(table);
  return !rows.empty();
}

bool Sqlite3DB::exec(const std::string& sql, const Params& params) {
  return run_bound(nullptr, sql, params);
}

bool Sqlite3DB::query(Rows& rows, const std::string& sql, const Params& params) {
  Rows found;
  if (run_bound(&found, sql, params)) {
    for (Row& row : found) rows.push_back(std::move(row));
  }
  return !rows.empty();
}

bool Sqlite3DB::run_bound(Rows* rows, const std::string& sql, const Params& params) {
  std::shared_lock lock(handle_lock_);
  if (connection_ == nullptr) return false;
  if (sql.size() > static_cast<size_t>(INT_MAX)) return false;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(connection_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) !=
          SQLITE_OK ||
      stmt == nullptr) {
    sqlite3_finalize(stmt);
    return false;
  }
  // Parameters belong to one statement; a second one in the text would run
  // unbound, so the whole text is refused.
  if (tail != nullptr) {
    const int rest = static_cast<int>(sql.data() + sql.size() - tail);
    sqlite3_stmt* extra = nullptr;
    const int rc = sqlite3_prepare_v2(connection_, tail, rest, &extra, nullptr);
    const bool more = rc != SQLITE_OK || extra != nullptr;
    sqlite3_finalize(extra);
    if (more) {
      sqlite3_finalize(stmt);
      return false;
    }
  }
  if (!bind_all(stmt, params)) {
    sqlite3_finalize(stmt);
    return false;
  }
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (rows == nullptr) continue;
    Row row;
    const int columns = sqlite3_column_count(stmt);
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_NULL) continue;
      const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      const int bytes = sqlite3_column_bytes(stmt, c);
      const char* name = sqlite3_column_name(stmt, c);
      if (value == nullptr) continue;  // out of memory converting the value
      row[name != nullptr ? name : ""] = std::string(value, static_cast<size_t>(bytes));
    }
    keep_row(*rows, std::move(row));
  }
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}

std::string Sqlite3DB::text(const Row& row, const std::string& column) {
  const auto it = row.find(column);
  return it == row.end() ? std::string() : it->second;
}

int64_t Sqlite3DB::integer(const Row& row, const std::string& column) {
  const auto it = row.find(column);
  if (it == row.end()) return 0;
  const std::string& s = it->second;
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i + 1 < s.size() && s[i] == '+' && s[i + 1] != '-') ++i;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), value, 10);
  (void)end;
  // Leading digits count (as a decimal conversion reads them); nothing
  // numeric, or a value past 64 bits, reads as 0.
  return ec == std::errc() ? value : 0;
}
