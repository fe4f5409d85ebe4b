// The conferencing database: the schema as the sqlite3 tool sees it, query
// result rules, text round trips, failures and reopening.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conference/sqlite3_db.h"
#include "conference/conference_test_util.h"

namespace fs = std::filesystem;

namespace {

using conference_test::sqlite_cli;
using conference_test::TempDir;


// std::getline splits at each newline, so a trailing newline adds no empty last element and empty
// text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Splits one line of the sqlite3 tool's default output, whose fields are separated by '|'.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '|')) out.push_back(field);
  // std::getline drops a trailing empty field, so it is added back. For example, "a||" yields "a"
  // and "" from getline, and this line adds the third field "".
  if (!line.empty() && line.back() == '|') out.emplace_back();
  return out;
}

// Writes two upper-case hex digits per byte, high nibble first, so byte 0x0A becomes "0A" and an
// embedded NUL becomes "00". The format is the same one SQL hex() prints, which lets results be
// compared with the tool's output.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Column {
  const char* name;
  const char* type;
  int pk;  // position in the primary key, 0 when not part of it
};

// One expected schema object; columns are in declaration order, and without_rowid is compared with
// the tool's table_list flag.
struct SchemaObject {
  const char* name;
  const char* type;  // "table" or "view"
  bool without_rowid;
  std::vector<Column> columns;
};

// What the service's database must hold, object by object.
const std::vector<SchemaObject>& expected_schema() {
  // There are 11 objects: seven WITHOUT ROWID tables with keyed columns, the two offmsg tables
  // with a rowid and no key, and two views. The counts 7 and 11 checked below follow from this
  // list, and note_book's key has three columns, ending with name.
  static const std::vector<SchemaObject> schema = {
      {"user_base", "table", true,
       {{"id", "int", 1}, {"name", "text", 0}, {"password", "text", 0}, {"face", "text", 0}, {"sex", "int", 0},
        {"age", "int", 0}, {"mobile", "text", 0}, {"signature", "text", 0}, {"time", "text", 0}}},
      {"user_group", "table", true, {{"id", "int", 1}, {"gid", "int", 2}, {"gname", "text", 0}}},
      {"user_friend", "table", true, {{"id", "int", 1}, {"gid", "int", 0}, {"fid", "int", 2}, {"memo", "text", 0}}},
      {"user_offmsg", "table", false,
       {{"fid", "int", 0}, {"tid", "int", 0}, {"type", "int", 0}, {"date", "int64", 0}, {"msg", "text", 0}}},
      {"user_view_friend", "view", false,
       {{"id", "int", 0}, {"gid", "int", 0}, {"fid", "int", 0}, {"name", "text", 0}, {"sex", "int", 0},
        {"face", "text", 0}, {"signature", "text", 0}}},
      {"group_base", "table", true,
       {{"id", "int", 1}, {"name", "text", 0}, {"face", "text", 0}, {"bulletin", "text", 0}, {"memo", "text", 0},
        {"owner", "int", 0}, {"verify", "boolean", 0}, {"time", "text", 0}}},
      {"group_user", "table", true, {{"id", "int", 1}, {"uid", "int", 2}}},
      {"group_offmsg", "table", false,
       {{"id", "int", 0}, {"fid", "int", 0}, {"tid", "int", 0}, {"type", "int", 0}, {"date", "int64", 0},
        {"msg", "text", 0}}},
      {"group_view_user", "view", false,
       {{"id", "int", 0}, {"uid", "int", 0}, {"name", "text", 0}, {"sex", "int", 0}, {"face", "text", 0}}},
      {"note_group", "table", true, {{"id", "int", 1}, {"cid", "int", 2}, {"name", "text", 0}}},
      {"note_book", "table", true,
       {{"id", "int", 1}, {"cid", "int", 2}, {"ctime", "int64", 0}, {"mtime", "int64", 0}, {"name", "text", 3}}},
  };
  return schema;
}

// Opens a new file and lays down the schema; which step failed is in the message.
testing::AssertionResult fresh_database(Sqlite3DB& db, const std::string& path) {
  if (!db.open(path)) return testing::AssertionFailure() << "open " << path;
  // createTables is reached only after open succeeds, so a bad path reports the open step.
  if (!db.createTables()) return testing::AssertionFailure() << "createTables on " << path;
  return testing::AssertionSuccess();
}

// The table name is spliced into the SQL text. Because query yields no rows when the statement
// fails, that case reads as 0.
size_t count_rows(Sqlite3DB& db, const std::string& table) {
  Sqlite3DB::Rows rows;
  db.query(rows, "select count(*) from " + table);
  // sqlite names an unaliased expression column after its text, so the key is "count(*)".
  return rows.empty() ? 0 : static_cast<size_t>(Sqlite3DB::integer(rows[0], "count(*)"));
}

TEST(Sqlite3DB, FreshFileGetsTheWholeSchemaAsTheCliSeesIt) {
  TempDir dir;
  // An empty path means the temporary folder could not be made, and nothing below would be
  // meaningful.
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.file("ims.db");
  {
    // The object lives only inside this block, so the file is left alone before the tool reads it.
    Sqlite3DB db;
    ASSERT_TRUE(db.open(path));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(db.path(), path);
    ASSERT_TRUE(db.createTables());
  }

  // Exactly these objects and nothing else (no extra index, no defaults).
  std::set<std::string> want;
  // Builds "type|name" strings that match the tool's output for the query below.
  for (const SchemaObject& o : expected_schema()) want.insert(std::string(o.type) + "|" + o.name);
  const auto master = lines(sqlite_cli(path, "select type, name from sqlite_master;"));
  // Comparing sets ignores the order of sqlite_master, but any extra object, such as an index,
  // still makes the sets differ.
  EXPECT_EQ(std::set<std::string>(master.begin(), master.end()), want);

  std::string schema_text = sqlite_cli(path, ".schema");
  // Lower-cases the schema text so keyword case in the stored statements does not matter.
  for (char& c : schema_text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t without_rowid = 0;
  // Each search restarts one character past the last hit, so every occurrence is counted once.
  for (size_t at = schema_text.find("without rowid"); at != std::string::npos;
       at = schema_text.find("without rowid", at + 1)) {
    ++without_rowid;
  }
  // Seven is the number of entries in expected_schema with without_rowid set.
  EXPECT_EQ(without_rowid, 7u) << schema_text;
  for (const SchemaObject& o : expected_schema()) {
    SCOPED_TRACE(o.name);
    // A table head ends in "(" with no space, and a view head ends in " as ". The first letter of
    // o.type tells "table" from "view", so this check also pins the spacing of the stored
    // statement.
    const std::string head = std::string("create ") + o.type + " " + o.name + (o.type[0] == 't' ? "(" : " as ");
    EXPECT_NE(schema_text.find(head), std::string::npos) << schema_text;

    const auto list = lines(sqlite_cli(path, std::string("pragma table_list('") + o.name + "');"));
    // table_list prints exactly one row for a named object that exists.
    ASSERT_EQ(list.size(), 1u);
    const auto entry = split(list[0]);  // schema|name|type|ncol|wr|strict
    ASSERT_EQ(entry.size(), 6u);
    EXPECT_EQ(entry[2], o.type);
    // ncol must equal the number of expected columns; for a view it is the view's output width.
    EXPECT_EQ(entry[3], std::to_string(o.columns.size()));
    EXPECT_EQ(entry[4], o.without_rowid ? "1" : "0");

    const auto info = lines(sqlite_cli(path, std::string("pragma table_info('") + o.name + "');"));
    // Rows come in column order, so index i pairs with the i-th expected column.
    ASSERT_EQ(info.size(), o.columns.size());
    for (size_t i = 0; i < info.size(); ++i) {
      const auto f = split(info[i]);  // cid|name|type|notnull|dflt_value|pk
      ASSERT_EQ(f.size(), 6u) << info[i];
      EXPECT_EQ(f[1], o.columns[i].name);
      // Declared types, NOT NULL, defaults and key positions are checked only for tables; view
      // columns are checked by name only.
      if (std::string(o.type) == "table") {
        // The tool prints declared types in upper case.
        std::string type = f[2];
        for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(type, o.columns[i].type) << f[1];
        // A primary key column of a without-rowid table is implicitly
        // NOT NULL; nothing else may be.
        EXPECT_EQ(f[3], o.columns[i].pk != 0 && o.without_rowid ? "1" : "0") << f[1];
        // The tool prints a NULL default as an empty field, so "" means no DEFAULT clause.
        EXPECT_EQ(f[4], "") << f[1];
        // The key position is checked as printed; for example, note_book's name column must show
        // "3".
        EXPECT_EQ(f[5], std::to_string(o.columns[i].pk)) << f[1];
      }
    }
  }
}

TEST(Sqlite3DB, ViewsJoinFriendsAndMembersToUsers) {
  TempDir dir;
  Sqlite3DB db;
  ASSERT_TRUE(fresh_database(db, dir.file("ims.db")));
  // The friendships run both ways with different gid values, and bob is the only member of group
  // 100000.
  ASSERT_TRUE(db.exec(
      "insert into user_base(id,name,sex,signature) values(100000,'ann',1,'hi');"
      "insert into user_base(id,name,sex,face) values(100001,'bob',2,'b.png');"
      "insert into user_friend(id,gid,fid) values(100000,0,100001),(100001,3,100000);"
      "insert into group_user(id,uid) values(100000,100001);"));

  Sqlite3DB::Rows rows;
  // Row 100000's friend is bob. His NULL signature is missing from the expected map because NULL
  // columns get no key.
  ASSERT_TRUE(db.query(rows, "select * from user_view_friend where id=100000"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Sqlite3DB::Row{{"id", "100000"}, {"gid", "0"}, {"fid", "100001"}, {"name", "bob"},
                                     {"sex", "2"}, {"face", "b.png"}}));
  rows.clear();
  // Row 100001's friend is ann, who has a signature and no face.
  ASSERT_TRUE(db.query(rows, "select * from user_view_friend where id=100001"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Sqlite3DB::text(rows[0], "signature"), "hi");
  EXPECT_EQ(Sqlite3DB::text(rows[0], "face"), "");  // NULL: absent, reads empty
  EXPECT_EQ(rows[0].count("face"), 0u);
  rows.clear();
  // The member row is joined to bob's user_base row.
  ASSERT_TRUE(db.query(rows, "select * from group_view_user"));
  EXPECT_EQ(rows, (Sqlite3DB::Rows{{{"id", "100000"}, {"uid", "100001"}, {"name", "bob"}, {"sex", "2"},
                                    {"face", "b.png"}}}));
}

TEST(Sqlite3DB, SecondCreateTablesFailsAtTheViewsAndLosesNothing) {
  TempDir dir;
  Sqlite3DB db;
  ASSERT_TRUE(fresh_database(db, dir.file("ims.db")));
  // user_offmsg has a rowid and no key, so two identical rows both insert.
  ASSERT_TRUE(db.exec("insert into user_offmsg values(1,2,3,4,'a'),(1,2,3,4,'a');"));
  EXPECT_FALSE(db.createTables());
  EXPECT_EQ(count_rows(db, "user_offmsg"), 2u);  // identical rows are allowed
  Sqlite3DB::Rows rows;
  ASSERT_TRUE(db.query(rows, "select count(*) from sqlite_master"));
  // Still 11 objects, the same count as after the first createTables.
  EXPECT_EQ(Sqlite3DB::integer(rows[0], "count(*)"), 11);
}

TEST(Sqlite3DB, QueryResultRules) {
  TempDir dir;
  Sqlite3DB db;
  ASSERT_TRUE(fresh_database(db, dir.file("ims.db")));

  // One query with the expected return value and the expected rows.
  struct Case {
    const char* sql;
    bool result;
    Sqlite3DB::Rows rows;
  };
  // Across these cases, query returns true only when rows ends up non-empty, so an empty table and
  // a broken statement look alike. In the union case, the all-NULL middle row is dropped, and each
  // other row keeps only its non-NULL columns.
  const Case cases[] = {
      // The single row holds only NULL: no rows at all.
      {"select max(id) from user_base", false, {}},
      {"select count(*) from user_base", true, {{{"count(*)", "0"}}}},
      {"select 1 as a, null as b union all select null, null union all select null, 'x'", true,
       {{{"a", "1"}}, {{"b", "x"}}}},
      // The later of two same-named columns wins.
      {"select 1 as a, 2 as a", true, {{{"a", "2"}}}},
      {"select * from user_base", false, {}},
      {"select * from no_such_table", false, {}},
      {"selec nonsense", false, {}},
  };
  // Each statement runs once through the plain overload and once through the overload with an
  // empty value list, and both must agree.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Sqlite3DB::Rows rows;
    EXPECT_EQ(db.query(rows, c.sql), c.result);
    EXPECT_EQ(rows, c.rows);
    Sqlite3DB::Rows bound;
    EXPECT_EQ(db.query(bound, c.sql, {}), c.result);
    EXPECT_EQ(bound, c.rows);
  }

  // A failing statement leaves what the caller already had; rows append.
  const Sqlite3DB::Rows before{{{"k", "v"}}};
  Sqlite3DB::Rows rows = before;
  // This returns true although the statement fails, because rows still holds the caller's row. The
  // same SQL with empty rows returned false above.
  EXPECT_TRUE(db.query(rows, "select * from no_such_table"));
  EXPECT_EQ(rows, before);
  // The new row goes after the existing one instead of replacing it.
  EXPECT_TRUE(db.query(rows, "select 7 as n"));
  EXPECT_EQ(rows, (Sqlite3DB::Rows{{{"k", "v"}}, {{"n", "7"}}}));

  // exec runs every statement of its text.
  EXPECT_TRUE(db.exec("insert into note_group values(1,1,'a'); insert into note_group values(1,2,'b');"));
  // Two rows show that the second statement in the text ran too.
  EXPECT_EQ(count_rows(db, "note_group"), 2u);
  EXPECT_FALSE(db.exec("insert into note_group values(1,1,'dup')"));  // primary key
  EXPECT_FALSE(db.exec("delete from no_such_table"));
}

TEST(Sqlite3DB, TextRoundTripsThroughBoundValuesAndTheCli) {
  TempDir dir;
  const std::string path = dir.file("ims.db");
  Sqlite3DB db;
  ASSERT_TRUE(fresh_database(db, path));

  // Quotes and SQL-like text would break a statement built by splicing. The three-argument string
  // keeps its embedded NUL, which a plain literal would cut off.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "it's",
      "say \"hi\"",
      "x'); drop table user_offmsg; --",
      "x\"); drop table user_offmsg; --",
      "msg",  // equals a column name: must stay text
      "\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x8E\xA5 caf\xC3\xA9",
      std::string("a\0b", 3),
  };
  // tid numbers the texts 1 to 9, and each row is later found by its tid.
  int64_t tid = 0;
  for (const std::string& t : texts) {
    // The integers are the two ends of the 64-bit range, and nullptr binds SQL NULL to the type
    // column.
    ASSERT_TRUE(db.exec("insert into user_offmsg(fid,tid,type,date,msg) values(?,?,?,?,?)",
                        {int64_t{INT64_MIN}, ++tid, nullptr, int64_t{INT64_MAX}, t}));
  }
  EXPECT_EQ(count_rows(db, "user_offmsg"), texts.size());

  tid = 0;
  for (const std::string& t : texts) {
    // The trace uses hex because some texts cannot be printed.
    SCOPED_TRACE(hex(t));
    ++tid;
    Sqlite3DB::Rows rows;
    ASSERT_TRUE(db.query(rows, "select * from user_offmsg where tid=?", {tid}));
    ASSERT_EQ(rows.size(), 1u);
    // The NULL type column has no key in the row.
    EXPECT_EQ(rows[0].count("type"), 0u);
    EXPECT_EQ(Sqlite3DB::text(rows[0], "msg"), t);
    EXPECT_EQ(Sqlite3DB::integer(rows[0], "fid"), INT64_MIN);
    EXPECT_EQ(Sqlite3DB::integer(rows[0], "date"), INT64_MAX);
    // The whole-table path sees C strings: same text up to an embedded NUL.
    Sqlite3DB::Rows plain;
    ASSERT_TRUE(db.query(plain, "select msg from user_offmsg where tid=" + std::to_string(tid)));
    ASSERT_EQ(plain.size(), 1u);
    // For example, the text made from "a\0b" reads back here as "a".
    EXPECT_EQ(Sqlite3DB::text(plain[0], "msg"), std::string(t.c_str()));
    // And the stored bytes are exactly the text, as another client reads them.
    const auto cli = lines(sqlite_cli(path, "select hex(msg), typeof(msg), typeof(type) from user_offmsg "
                                            "where tid=" + std::to_string(tid) + ";"));
    ASSERT_EQ(cli.size(), 1u);
    EXPECT_EQ(cli[0], hex(t) + "|text|null");
  }
}

TEST(Sqlite3DB, ReadsWhatTheCliWrote) {
  TempDir dir;
  const std::string path = dir.file("ims.db");
  {
    Sqlite3DB db;
    ASSERT_TRUE(fresh_database(db, path));
  }
  // The tool prints nothing for a successful insert, and the doubled quote is SQL's escape for a
  // single quote.
  ASSERT_EQ(sqlite_cli(path,
                       "insert into user_base(id,name,password,mobile,time) values"
                       "(100000,'o''neil','p\"w',NULL,'2026-01-02 03:04:05'),"
                       "(100001,'\xE6\x9D\x8E',NULL,'123',NULL);"),
            "");
  // This open is not followed by createTables, because the file already holds the schema.
  Sqlite3DB db;
  ASSERT_TRUE(db.open(path));
  Sqlite3DB::Rows rows;
  ASSERT_TRUE(db.query(rows, "select id,name,password,mobile,time,face from user_base order by id"));
  // Every NULL or never-set column, such as face, is missing from its row.
  EXPECT_EQ(rows, (Sqlite3DB::Rows{
                      {{"id", "100000"}, {"name", "o'neil"}, {"password", "p\"w"}, {"time", "2026-01-02 03:04:05"}},
                      {{"id", "100001"}, {"name", "\xE6\x9D\x8E"}, {"mobile", "123"}}}));
}

TEST(Sqlite3DB, FailuresAreFalseResultsNotCrashes) {
  TempDir dir;
  // This object is never opened: every call returns false and leaves rows untouched.
  Sqlite3DB never;
  Sqlite3DB::Rows rows;
  EXPECT_FALSE(never.is_open());
  EXPECT_FALSE(never.createTables());
  EXPECT_FALSE(never.exec("select 1"));
  EXPECT_FALSE(never.exec("select ?", {int64_t{1}}));
  EXPECT_FALSE(never.query(rows, "select 1"));
  EXPECT_FALSE(never.query(rows, "select ?", {int64_t{1}}));
  EXPECT_TRUE(rows.empty());

  // A path below a regular file and a folder cannot be database files.
  const std::string plain_file = dir.file("not-a-folder");
  // Creates a regular file, so that a path below it cannot be a database.
  std::ofstream(plain_file) << "x";
  for (const std::string& bad : {plain_file + "/ims.db", dir.path(), std::string("/proc/imsdb/ims.db")}) {
    SCOPED_TRACE(bad);
    Sqlite3DB db;
    // Captures stdout to check the message printed when open fails.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(db.open(bad));
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(printed.rfind("openDatabase error: ", 0), 0u) << printed;
    EXPECT_EQ(printed.back(), '\n');
    EXPECT_FALSE(db.is_open());
    // After a failed open, path() reads empty.
    EXPECT_EQ(db.path(), "");
    EXPECT_FALSE(db.createTables());
    EXPECT_FALSE(db.exec("select 1"));
    // The same object still opens a good path afterwards.
    EXPECT_TRUE(db.open(dir.file("after.db")));
    EXPECT_TRUE(db.exec("select 1"));
  }

  Sqlite3DB db;
  ASSERT_TRUE(fresh_database(db, dir.file("ims.db")));
  EXPECT_FALSE(db.exec("insert into"));
  EXPECT_FALSE(db.exec("select * from user_base where id=?", {}));                        // too few values
  EXPECT_FALSE(db.exec("select 1", {int64_t{1}}));                                        // too many
  // Bound exec refuses text with two statements; the next check shows that even the first insert
  // did not run.
  EXPECT_FALSE(db.exec("insert into note_group values(?,1,'a'); drop table note_group", {int64_t{1}}));
  EXPECT_EQ(count_rows(db, "note_group"), 0u);  // the refused text ran nothing
  EXPECT_TRUE(db.exec("select 1;  ", {}));       // a trailing separator is fine

  // After close, path() reads empty again and every call fails.
  db.close();
  EXPECT_FALSE(db.is_open());
  EXPECT_EQ(db.path(), "");
  EXPECT_FALSE(db.exec("select 1"));
  EXPECT_FALSE(db.query(rows, "select 1"));
  EXPECT_FALSE(db.createTables());
  db.close();  // twice is harmless
}

TEST(Sqlite3DB, ReopeningKeepsRows) {
  TempDir dir;
  const std::string path = dir.file("ims.db");
  {
    Sqlite3DB db;
    ASSERT_TRUE(fresh_database(db, path));
    // verify is bound as the integer 1 and reads back as "1".
    ASSERT_TRUE(db.exec("insert into group_base(id,name,owner,verify) values(?,?,?,?)",
                        {int64_t{100000}, std::string("team"), int64_t{100001}, int64_t{1}}));
    ASSERT_TRUE(db.exec("insert into note_book values(100001,1,10,20,'book')"));
  }
  Sqlite3DB db;
  ASSERT_TRUE(db.open(path));
  EXPECT_EQ(db.path(), path);
  EXPECT_FALSE(db.createTables());  // the views already exist
  Sqlite3DB::Rows rows;
  ASSERT_TRUE(db.query(rows, "select * from group_base"));
  // Columns that were never set, such as face and bulletin, are missing from the row.
  EXPECT_EQ(rows, (Sqlite3DB::Rows{{{"id", "100000"}, {"name", "team"}, {"owner", "100001"}, {"verify", "1"}}}));
  EXPECT_EQ(count_rows(db, "note_book"), 1u);

  // Opening another file moves the connection there.
  ASSERT_TRUE(db.open(dir.file("other.db")));
  EXPECT_EQ(db.path(), dir.file("other.db"));
  rows.clear();
  // other.db is new and has no tables, so the query fails and rows stays empty.
  EXPECT_FALSE(db.query(rows, "select * from group_base"));
}

TEST(Sqlite3DB, SharedConnectionAcrossThreads) {
  TempDir dir;
  Sqlite3DB db;
  ASSERT_TRUE(fresh_database(db, dir.file("ims.db")));
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  // Each thread counts only in its own slot, so the counters need no lock.
  std::array<int, kThreads> failures{};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread writes only rows with id t, so after its i-th insert its own count must be
        // i+1, whatever the other threads have written.
        if (!db.exec("insert into group_offmsg values(?,?,?,?,?,?)",
                     {int64_t{t}, int64_t{i}, int64_t{0}, int64_t{1}, int64_t{i}, std::string("m")})) {
          ++failures[t];
        }
        Sqlite3DB::Rows rows;
        // The || short-circuits, so rows[0] is read only when query returned true, which means
        // rows is non-empty.
        if (!db.query(rows, "select count(*) from group_offmsg where id=?", {int64_t{t}}) ||
            Sqlite3DB::integer(rows[0], "count(*)") != i + 1) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  // 4 threads times 100 inserts give 400 rows.
  EXPECT_EQ(count_rows(db, "group_offmsg"), static_cast<size_t>(kThreads * kEach));
}

TEST(Sqlite3DB, ReadingNumbersAndTexts) {
  struct Case {
    const char* value;  // nullptr: column absent
    int64_t number;
  };
  // Per these expectations, a number is read from leading digits after optional leading space and
  // one sign, so "12abc" gives 12. A double sign, no digits, or a value beyond the 64-bit range
  // gives 0.
  const Case cases[] = {{nullptr, 0},   {"", 0},        {"abc", 0},  {"42", 42},
                        {"-7", -7},     {"12abc", 12},  {" 5", 5},   {"+3", 3},
                        {"+-3", 0},     {"99999999999999999999", 0}, {"100000", 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(absent)" : c.value);
    // The extra "other" key makes the lookup choose by name rather than take the only entry.
    Sqlite3DB::Row row{{"other", "1"}};
    if (c.value != nullptr) row["id"] = c.value;
    EXPECT_EQ(Sqlite3DB::integer(row, "id"), c.number);
    // text returns the stored string as is, or "" when the key is missing.
    EXPECT_EQ(Sqlite3DB::text(row, "id"), c.value == nullptr ? "" : c.value);
  }
}

}  // namespace
