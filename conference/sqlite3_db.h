// The conferencing service's one SQLite connection ("ims.db") and the schema
// it creates. Every failure is a false result; nothing throws.
//
// One instance is shared by all signalling worker threads. The connection is
// opened in serialized mode so that concurrent statements on it are safe; the
// wrapper's own lock only keeps open/close from pulling the handle away from
// a statement that is running.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

class Sqlite3DB {
 public:
  // One result row: column name -> value as text. NULL values are absent.
  using Row = std::map<std::string, std::string>;
  using Rows = std::vector<Row>;
  // A value bound to a "?" placeholder: NULL, integer or text.
  using Param = std::variant<std::nullptr_t, int64_t, std::string>;
  using Params = std::vector<Param>;

  Sqlite3DB() = default;
  Sqlite3DB(const Sqlite3DB&) = delete;
  Sqlite3DB& operator=(const Sqlite3DB&) = delete;
  virtual ~Sqlite3DB();

  // Opens (creating when missing) the file for reading and writing. A
  // connection that is already open is closed first. On failure prints
  // "openDatabase error: <message>" to standard output and returns false.
  bool open(const std::string& path);
  // Closes the connection (if any) and clears the path.
  void close();
  bool is_open() const;
  std::string path() const;

  // Creates the eleven schema objects in order; false at the first failure
  // (so false on a file that already holds the views).
  bool createTables();

  // Runs every statement of the text; false when SQLite reports an error.
  bool exec(const std::string& sql);
  // Appends the result rows to `rows` (NULL values left out, all-NULL rows
  // dropped, a later duplicate column name wins). True when `rows` is not
  // empty afterwards; a failing statement adds nothing.
  bool query(Rows& rows, const std::string& sql);

  // Same, for exactly one statement whose "?" placeholders take `params` in
  // order. Values are bound, never pasted into the text, so quotes in them
  // cannot change the statement. False for a count mismatch or extra
  // statements after the first.
  bool exec(const std::string& sql, const Params& params);
  bool query(Rows& rows, const std::string& sql, const Params& params);

  // Reading a row as the conferencing operations do: an absent column is
  // the empty text; a number that is absent or not decimal reads as 0.
  static std::string text(const Row& row, const std::string& column);
  static int64_t integer(const Row& row, const std::string& column);

 private:
  bool run_bound(Rows* rows, const std::string& sql, const Params& params);

  mutable std::shared_mutex handle_lock_;
  sqlite3* connection_ = nullptr;
  std::string path_;
};
