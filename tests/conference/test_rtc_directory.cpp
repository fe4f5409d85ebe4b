// Friends, profile, notes, group chats and searches over in-memory
// signalling connections: the reply and notice texts, offline storage, and
// the refusals that keep one user from acting as another or reaching files
// outside the notes and repository folders.
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conference/rtc_manager_fixture.h"

namespace {

using namespace conference_test;
namespace fs = std::filesystem;

// Fixture on top of RtcManagerTest whose helpers let each test read as a request and its expected
// code. Each helper works through one User's own client connection, so replies land on that
// connection and pushes on the receiver's.
class RtcDirectoryTest : public RtcManagerTest {
 protected:
  // A registered, logged-in user on its own connection.
  struct User {
    Client client;
    // Holds the id that registration returns. It stays 0 until online() runs, and tests put it
    // into request texts with std::to_string.
    uint32_t id = 0;
  };
  // Every user made here shares the password "pw", the same one that registered_offline users get
  // in this file.
  void online(User& user, const std::string& name) { user.id = register_user(user.client, name, "pw"); }
  // Returns the single parsed reply to one request sent on this user's connection.
  Json::Value ask(User& user, const std::string& text) { return send_one(user.client, text); }
  // "0" means success in these tests; anything else is the exact error text the server answers
  // with.
  std::string code(User& user, const std::string& text) { return ask(user, text)["code"].asString(); }
  // Runs SQL on the manager's database file through the sqlite command-line helper. The output has
  // one line per row, ending in "\n", with columns joined by "|".
  std::string count(const std::string& sql) { return sqlite_cli(manager->database_path, sql); }
};

// Checks that the server replaces a claimed fid with the connection's real user id, that a push
// carries no code field, and that ack_user succeeds only while a matching request is pending.
TEST_F(RtcDirectoryTest, FriendRequestsNameTheirRealSenderAndNeedAnAsk) {
  User a, b, c;
  online(a, "a");
  online(b, "b");
  online(c, "c");
  // a claims to be c: b sees a.
  const std::string ask_text = "{\"msg\":\"ask_user\",\"data\":{\"fid\":" + std::to_string(c.id) +
                               ",\"tid\":" + std::to_string(b.id) + ",\"time\":5,\"msg\":\"hi\"}}";
  const Json::Value reply = ask(a, ask_text);
  // The echoed data drops the request's "msg" text and carries a's id as fid in place of c's. Keys
  // come out sorted in json_text's rendering.
  EXPECT_EQ(json_text(reply), "{\"code\":\"0\",\"data\":{\"fid\":" + std::to_string(a.id) + ",\"tid\":" +
                                  std::to_string(b.id) + ",\"time\":5},\"msg\":\"ask_user\"}");
  // take_json drains what b's connection has received so far, so later checks on b start from an
  // empty queue.
  const auto pushed = b.client.take_json();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["data"]["fid"].asUInt(), a.id);
  EXPECT_EQ(pushed[0]["data"]["msg"].asString(), "hi");
  // A push to the receiver is a notice, not a reply, so it has no code field.
  EXPECT_FALSE(pushed[0].isMember("code"));

  // b answers a request c never made: refused, no friendship written.
  const std::string forged = "{\"msg\":\"ack_user\",\"data\":{\"cmd\":1,\"fid\":" + std::to_string(b.id) +
                             ",\"tid\":" + std::to_string(c.id) + "}}";
  // No pending request from c to b exists, so the server refuses before writing anything, which
  // the zero row count on the next line confirms.
  EXPECT_EQ(code(b, forged), "no friend request!");
  EXPECT_EQ(count("select count(*) from user_friend"), "0\n");

  // The real answer files both directions and tells a.
  const Json::Value accepted =
      ask(b, "{\"msg\":\"ack_user\",\"data\":{\"cmd\":1,\"tid\":" + std::to_string(a.id) + ",\"time\":6}}");
  // The reply to the real answer carries a's record, and status 1 shows a online because a's
  // client is still connected.
  EXPECT_EQ(accepted["code"].asString(), "0");
  EXPECT_EQ(accepted["data"]["user"]["id"].asUInt(), a.id);
  EXPECT_EQ(accepted["data"]["user"]["status"].asInt(), 1);
  // a gets exactly one push, holding b's full record with empty face and signature and gid 0.
  const auto told = a.client.take_json();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(json_text(told[0]["data"]["user"]),
            "{\"face\":\"\",\"gid\":0,\"id\":" + std::to_string(b.id) +
                ",\"name\":\"b\",\"sex\":1,\"signature\":\"\",\"status\":1}");
  // There are two rows, one for each direction. a registered first and got the lower id, so its
  // row sorts first.
  EXPECT_EQ(count("select id, fid from user_friend order by id"),
            std::to_string(a.id) + "|" + std::to_string(b.id) + "\n" + std::to_string(b.id) + "|" +
                std::to_string(a.id) + "\n");
  // A second answer to the same request is refused.
  EXPECT_EQ(code(b, "{\"msg\":\"ack_user\",\"data\":{\"cmd\":1,\"tid\":" + std::to_string(a.id) + "}}"),
            "no friend request!");
  // Asking oneself and asking an id that no one holds (99) give distinct error texts.
  EXPECT_EQ(code(a, "{\"msg\":\"ask_user\",\"data\":{\"tid\":" + std::to_string(a.id) + "}}"), "user ask self!");
  EXPECT_EQ(code(a, "{\"msg\":\"ask_user\",\"data\":{\"tid\":99}}"), "user not exist!");
}

// A friend request to a user without a connection is stored and then delivered in the
// offline-message push at that user's login.
TEST_F(RtcDirectoryTest, RequestsToOfflineUsersWaitForTheirLogin) {
  User a;
  online(a, "a");
  // The account exists but no connection stays open for it, so the request cannot be pushed at
  // once.
  const uint32_t offline = registered_offline("d", "pw");
  EXPECT_EQ(code(a, "{\"msg\":\"ask_user\",\"data\":{\"tid\":" + std::to_string(offline) +
                        ",\"time\":77,\"msg\":\"it's me\"}}"),
            "0");
  Client d;
  const auto pushes = login(d, offline, rtc_login_proof(offline, "pw"));
  // Login answers with four messages. Index 2 is the list_offmsg push, as the login order checked
  // in the manager tests shows.
  ASSERT_EQ(pushes.size(), 4u);
  // The stored entry keeps the real sender, the request's time and text, and type 0.
  EXPECT_EQ(json_text(pushes[2]["data"]["users"]),
            "[{\"fid\":" + std::to_string(a.id) + ",\"msg\":\"it's me\",\"time\":77,\"type\":0}]");
  // Declining is forwarded as the request data with the real sender.
  EXPECT_EQ(send_one(d, "{\"msg\":\"ack_user\",\"data\":{\"cmd\":2,\"fid\":1,\"tid\":" + std::to_string(a.id) + "}}")
                ["code"]
                    .asString(),
            "0");
  // cmd 2 is a decline. a gets exactly one push, and its fid is d's real id, not the 1 that d
  // sent.
  const auto told = a.client.take_json();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0]["data"]["cmd"].asInt(), 2);
  EXPECT_EQ(told[0]["data"]["fid"].asUInt(), offline);
}

// Roster and profile commands are run as a table in order, so each case sees the state the earlier
// ones left.
TEST_F(RtcDirectoryTest, RostersAndProfile) {
  User a;
  online(a, "a");
  struct Case {
    std::string request;
    std::string code;
  };
  // Id 5 is refused and id 6 accepted. A 127-character name passes and 128 fails, so 127 is the
  // longest name kept. Adding id 6 a second time fails at the database write. The add and delete
  // error texts differ in their final punctuation and must match exactly. mdf_user type 1 checks
  // the old password before storing the new one. Id 6 is deleted last because the earlier cases
  // use it.
  const Case cases[] = {
      {"{\"msg\":\"add_roster\",\"data\":{\"id\":5,\"name\":\"x\"}}", "roster id error."},
      {"{\"msg\":\"add_roster\",\"data\":{\"id\":6,\"name\":\"" + std::string(127, 'n') + "\"}}", "0"},
      {"{\"msg\":\"add_roster\",\"data\":{\"id\":6,\"name\":\"again\"}}", "write db error!"},
      {"{\"msg\":\"add_roster\",\"data\":{\"id\":7,\"name\":\"" + std::string(128, 'n') + "\"}}",
       "roster name too long."},
      {"{\"msg\":\"mdf_roster\",\"data\":{\"id\":6,\"name\":\"it's\"}}", "0"},
      {"{\"msg\":\"del_roster\",\"data\":5}", "roster id error!"},
      {"{\"msg\":\"get_user\",\"data\":0}", "user id error."},
      {"{\"msg\":\"get_user\",\"data\":99}", "read user failed."},
      {"{\"msg\":\"mdf_user\",\"data\":{\"type\":1,\"old\":\"nope\",\"new\":\"x\"}}", "bad old password"},
      {"{\"msg\":\"mdf_user\",\"data\":{\"type\":1,\"old\":\"pw\",\"new\":\"n\\\"e'w\"}}", "0"},
      {"{\"msg\":\"mdf_user\",\"data\":{\"type\":2}}", "0"},
      {"{\"msg\":\"del_roster\",\"data\":6}", "0"},
  };
  // Only the first 70 characters of a failing request are printed, so the long names don't flood
  // the output.
  for (const Case& c : cases) EXPECT_EQ(code(a, c.request), c.code) << c.request.substr(0, 70);
  // The new password reads back from user_base exactly as sent, with its double and single quotes.
  EXPECT_EQ(count("select password from user_base"), "n\"e'w\n");
  // The profile returned for one's own id has face, file, id, name and sex, but no status, unlike
  // the friend records.
  const Json::Value user = ask(a, "{\"msg\":\"get_user\",\"data\":" + std::to_string(a.id) + "}");
  EXPECT_EQ(json_text(user["data"]), "{\"face\":\"\",\"file\":\"\",\"id\":" + std::to_string(a.id) +
                                         ",\"name\":\"a\",\"sex\":1}");
}

// Note names and repository paths that would step out of their folders are refused, and a file
// placed outside them survives.
TEST_F(RtcDirectoryTest, NoteNamesAndRepositoryPathsStayUnderTheirRoots) {
  // This is set before the user logs in, so that user's note folder resolves under the temporary
  // directory.
  manager->ims_root = fs::path(dir.file("ims")).wstring();
  const fs::path root = dir.file("ims");
  User a;
  online(a, "a");
  // Each user's notes live under note/<user id>. The file "keep" is made there beforehand, so the
  // later delete has something real to remove.
  const fs::path books = root / "note" / std::to_string(a.id);
  fs::create_directories(books);
  fs::create_directories(root / "repo" / "docs");
  std::ofstream(books / "keep") << "x";
  // The file sits two levels above the user's note folder, where "../../victim" would reach.
  std::ofstream(root / "victim") << "x";
  std::ofstream(root / "repo" / "readme") << "x";

  struct Case {
    std::string request;
    std::string code;
  };
  // Notegroup id 2 is refused and 3 accepted. The time 8000000000 is larger than 32 bits can hold
  // and comes back unchanged. Names with "..", a parent step or the control character U+0001 are
  // refused. Repository paths that climb above the root are refused whether they use forward
  // slashes or backslashes, since the last case decodes to /a\..\.. once the C++ and JSON escapes
  // are removed.
  const Case cases[] = {
      {"{\"msg\":\"add_notegroup\",\"data\":{\"id\":2,\"name\":\"g\"}}", "notegroup id error."},
      {"{\"msg\":\"add_notegroup\",\"data\":{\"id\":3,\"name\":\"g\"}}", "0"},
      {"{\"msg\":\"add_notebook\",\"data\":{\"id\":3,\"time\":8000000000,\"name\":\"keep\"}}", "0"},
      {"{\"msg\":\"add_notebook\",\"data\":{\"id\":3,\"time\":1,\"name\":\"../x\"}}", "notebook name illegal."},
      {"{\"msg\":\"del_notebook\",\"data\":{\"id\":3,\"name\":\"../../victim\"}}", "notebook name illegal."},
      {"{\"msg\":\"del_notebook\",\"data\":{\"id\":3,\"name\":\"..\"}}", "notebook name illegal."},
      {"{\"msg\":\"del_notebook\",\"data\":{\"id\":3,\"name\":\"a\\u0001b\"}}", "notebook name illegal."},
      {"{\"msg\":\"get_repo\",\"data\":{\"path\":\"/../..\"}}", "bad path"},
      {"{\"msg\":\"get_repo\",\"data\":{\"path\":\"/docs/../../\"}}", "bad path"},
      {"{\"msg\":\"get_repo\",\"data\":{\"path\":\"/a\\\\..\\\\..\"}}", "bad path"},
  };
  for (const Case& c : cases) EXPECT_EQ(code(a, c.request), c.code) << c.request;
  // The refused delete left the file outside the notes folder in place.
  EXPECT_TRUE(fs::exists(root / "victim"));

  // With a group id, get_notegroup lists that group's books. ctime and mtime both equal the time
  // given at add.
  EXPECT_EQ(json_text(ask(a, "{\"msg\":\"get_notegroup\",\"data\":{\"id\":3}}")["data"]),
            "{\"book\":[{\"ctime\":8000000000,\"mtime\":8000000000,\"name\":\"keep\"}],\"id\":3}");
  EXPECT_EQ(code(a, "{\"msg\":\"del_notebook\",\"data\":{\"id\":3,\"name\":\"keep\"}}"), "0");
  // Deleting by a plain name removes the file from disk.
  EXPECT_FALSE(fs::exists(books / "keep"));
  // Id 0 returns the list of groups under "list", not the books under "book".
  EXPECT_EQ(json_text(ask(a, "{\"msg\":\"get_notegroup\",\"data\":{\"id\":0}}")["data"]),
            "{\"id\":0,\"list\":[{\"id\":3,\"name\":\"g\"}]}");
  // An empty path lists the repository root, with folders under "dirs" and plain files under
  // "files".
  EXPECT_EQ(json_text(ask(a, "{\"msg\":\"get_repo\",\"data\":{\"path\":\"\"}}")["data"]),
            "{\"dirs\":[\"docs\"],\"files\":[\"readme\"],\"path\":\"\"}");
  // An empty folder gives null for both lists, not empty arrays.
  EXPECT_EQ(json_text(ask(a, "{\"msg\":\"get_repo\",\"data\":{\"path\":\"/docs\"}}")["data"]),
            "{\"dirs\":null,\"files\":null,\"path\":\"/docs\"}");
}

TEST_F(RtcDirectoryTest, GroupChatsAdmitOnlyByTheOwnerAndLeaveNoRowsWhenDestroyed) {
  User owner, member, outsider;
  online(owner, "owner");
  online(member, "member");
  online(outsider, "outsider");
  const Json::Value made = ask(owner, "{\"msg\":\"add_group_chat\",\"data\":{\"name\":\"team\",\"bulletin\":\"b\"}}");
  ASSERT_EQ(made["code"].asString(), "0");
  const uint32_t gid = made["data"]["id"].asUInt();
  // The first group chat on a fresh database gets 100000, the same start as user ids.
  EXPECT_EQ(gid, 100000u);
  const std::string g = std::to_string(gid);

  // member names the outsider as fid. The owner's push still names member, so the sender always
  // comes from the connection.
  EXPECT_EQ(code(member, "{\"msg\":\"ask_group_chat\",\"data\":{\"gid\":" + g + ",\"fid\":" +
                             std::to_string(outsider.id) + ",\"msg\":\"let me in\"}}"),
            "0");
  const auto asked = owner.client.take_json();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["data"]["fid"].asUInt(), member.id);
  // Only the owner answers.
  EXPECT_EQ(code(outsider, "{\"msg\":\"ack_group_chat\",\"data\":{\"cmd\":1,\"gid\":" + g + ",\"tid\":" +
                               std::to_string(outsider.id) + "}}"),
            "not group chat owner");
  // tid names the user being admitted. Only this request, from the owner, is accepted.
  EXPECT_EQ(code(owner, "{\"msg\":\"ack_group_chat\",\"data\":{\"cmd\":1,\"gid\":" + g + ",\"tid\":" +
                            std::to_string(member.id) + "}}"),
            "0");
  const auto admitted = member.client.take_json();
  ASSERT_EQ(admitted.size(), 1u);
  // face and memo were never set at creation, so they come back null, while bulletin keeps "b".
  EXPECT_EQ(json_text(admitted[0]["data"]["group"]),
            "{\"bulletin\":\"b\",\"face\":null,\"id\":" + g + ",\"memo\":null,\"name\":\"team\",\"owner\":" +
                std::to_string(owner.id) + "}");
  // There are two membership rows: the owner's and the admitted member's.
  EXPECT_EQ(count("select count(*) from group_user where id=" + g), "2\n");
  // The error text for an unknown group includes its id in parentheses.
  EXPECT_EQ(code(member, "{\"msg\":\"ask_group_chat\",\"data\":{\"gid\":7}}"), "group chat(7) not exist");
  EXPECT_EQ(code(owner, "{\"msg\":\"invite_group_chat\",\"data\":{\"gid\":" + g + ",\"tid\":" +
                            std::to_string(owner.id) + "}}"),
            "group chat owner");

  // The reply echoes the deleting owner as fid and the group id, with cmd true.
  const Json::Value destroyed = ask(owner, "{\"msg\":\"del_group_chat\",\"data\":{\"gid\":" + g + "}}");
  EXPECT_EQ(json_text(destroyed["data"]), "{\"cmd\":true,\"fid\":" + std::to_string(owner.id) + ",\"gid\":" + g + "}");
  // sqlite_cli prints one line per statement, so "0\n0\n" means both tables are empty.
  EXPECT_EQ(count("select count(*) from group_user; select count(*) from group_base"), "0\n0\n");
  // The in-memory room for the group goes away with its rows.
  EXPECT_EQ(manager->room_count(), 0u);
}

TEST_F(RtcDirectoryTest, SearchesPageAt300AndListOnlinePadsWithNulls) {
  std::string values;
  // 650 users named Ab0 to Ab649 are added straight to the database with ids from 200000. The
  // lower-case search "ab" matches them all, while "zed" matches none of them.
  for (int i = 0; i < 650; ++i) values += (i ? "," : "") + std::string("(") + std::to_string(200000 + i) + ",'Ab" + std::to_string(i) + "',1)";
  ASSERT_TRUE(manager->db.exec("insert into user_base(id, name, sex) values" + values, {}));
  User a;
  online(a, "zed");
  EXPECT_EQ(ask(a, "{\"msg\":\"find_user\",\"data\":{\"msg\":\"ab\",\"idx\":0}}")["data"].size(), 300u);
  // Starting at offset 600 leaves 650 - 600 = 50 matches, below the page size of 300.
  EXPECT_EQ(ask(a, "{\"msg\":\"find_user\",\"data\":{\"msg\":\"ab\",\"idx\":600}}")["data"].size(), 50u);
  // With no match, the reply has no data key at all, not an empty array.
  EXPECT_FALSE(ask(a, "{\"msg\":\"find_user\",\"data\":{\"msg\":\"nobody\",\"idx\":0}}").isMember("data"));
  // A numeric query matches by id, and status 1 shows the caller online.
  const Json::Value by_id = ask(a, "{\"msg\":\"find_user\",\"data\":{\"msg\":\"" + std::to_string(a.id) + "\"}}");
  ASSERT_EQ(by_id["data"].size(), 1u);
  EXPECT_EQ(by_id["data"][0]["status"].asInt(), 1);

  // Each User is held by pointer, so its connection stays at one address while the vector grows.
  std::vector<std::unique_ptr<User>> others;
  for (int i = 0; i < 5; ++i) {
    others.push_back(std::make_unique<User>());
    online(*others.back(), "o" + std::to_string(i));
  }
  // With a and five others online, this page has four slots: the first two are null padding and
  // the third is a numeric id.
  const Json::Value page = ask(a, "{\"msg\":\"list_online\",\"data\":{\"idx\":1,\"page\":2}}");
  ASSERT_EQ(page["data"].size(), 4u);
  EXPECT_TRUE(page["data"][0].isNull());
  EXPECT_TRUE(page["data"][1].isNull());
  EXPECT_TRUE(page["data"][2].isUInt());
  // A page of 0, a page above 1000 and a negative idx are all refused with the same text.
  for (const char* bad : {"{\"idx\":0,\"page\":0}", "{\"idx\":0,\"page\":1001}", "{\"idx\":-1,\"page\":5}"})
    EXPECT_EQ(code(a, std::string("{\"msg\":\"list_online\",\"data\":") + bad + "}"), "bad parameter") << bad;
}

}  // namespace

namespace {

using namespace conference_test;

// A group join request sent while the owner is offline is stored and then delivered in the groups
// list of the owner's offline-message push.
TEST_F(RtcManagerTest, GroupNoticesToOfflineUsersArriveAtTheirLogin) {
  Client owner;
  const uint32_t owner_id = register_user(owner, "owner", "pw");
  const Json::Value made = send_one(owner, "{\"msg\":\"add_group_chat\",\"data\":{\"name\":\"g\"}}");
  const std::string gid = std::to_string(made["data"]["id"].asUInt());
  // The owner's connection closes before the request, so the notice cannot be pushed at once.
  owner.close();
  Client asker;
  register_user(asker, "asker", "pw");
  EXPECT_EQ(send_one(asker, "{\"msg\":\"ask_group_chat\",\"data\":{\"gid\":" + gid + ",\"time\":3,\"msg\":\"in\"}}")
                ["code"]
                    .asString(),
            "0");
  Client back;
  const auto pushes = login(back, owner_id, rtc_login_proof(owner_id, "pw"));
  ASSERT_EQ(pushes.size(), 4u);
  // The stored notice names the asker by the id bound to its connection, even though the request
  // sent no fid.
  EXPECT_EQ(json_text(pushes[2]["data"]["groups"]),
            "[{\"fid\":" + std::to_string(asker.ws->user_id) + ",\"gid\":" + gid +
                ",\"msg\":\"in\",\"time\":3,\"type\":0}]");
}

}  // namespace
