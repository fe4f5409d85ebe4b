// The signalling manager and its dispatcher, driven through in-memory
// WebSocket connections: exact reply texts, registration and login with the
// login proof and its pushes, logoff and device closes, bound SQL values,
// acknowledgement, id allocation and the reload of group chats at start.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conference/rtc_manager_fixture.h"
#include "http/websocket.h"

namespace {

using namespace conference_test;

// Bad input gets an exact styled reply text, with tabs and a trailing newline, and a send result,
// and no case ever binds a user to the connection.
TEST_F(RtcManagerTest, DispatcherAnswersBadInputWithExactTexts) {
  struct Case {
    const char* request;
    const char* reply;
    int result;
  };
  // Empty and cut-off JSON give "bad json" with msg "error" and result 0. An empty object, or
  // msg_user before login, gives "bad command" and -1. An unknown "type" gives "bad type" and 110,
  // and even a register request answers with msg "login". An array or an object msg gives "bad
  // type" with no msg field. Fields of the wrong kind inside data give "bad type" with the command
  // name.
  const Case cases[] = {
      {"", "{\n\t\"code\" : \"bad json\",\n\t\"msg\" : \"error\"\n}\n", 0},
      {"{\"msg\":", "{\n\t\"code\" : \"bad json\",\n\t\"msg\" : \"error\"\n}\n", 0},
      {"{}", "{\n\t\"code\" : \"bad command\",\n\t\"msg\" : \"\"\n}\n", -1},
      {"{\"msg\":\"msg_user\"}", "{\n\t\"code\" : \"bad command\",\n\t\"msg\" : \"msg_user\"\n}\n", -1},
      {"{\"msg\":\"login\",\"type\":\"printer\"}", "{\n\t\"code\" : \"bad type\",\n\t\"msg\" : \"login\"\n}\n",
       110},
      {"{\"msg\":\"register\",\"type\":7}", "{\n\t\"code\" : \"bad type\",\n\t\"msg\" : \"login\"\n}\n", 110},
      {"[1,2]", "{\n\t\"code\" : \"bad type\"\n}\n", -1},
      {"{\"msg\":\"register\",\"data\":{\"name\":\"a\",\"pwd\":\"b\",\"sex\":\"male\"}}",
       "{\n\t\"code\" : \"bad type\",\n\t\"msg\" : \"register\"\n}\n", -1},
      {"{\"msg\":\"login\",\"data\":{\"id\":\"100000\",\"password\":\"x\"}}",
       "{\n\t\"code\" : \"bad type\",\n\t\"msg\" : \"login\"\n}\n", -1},
      {"{\"msg\":\"login\",\"data\":[1]}", "{\n\t\"code\" : \"bad type\",\n\t\"msg\" : \"login\"\n}\n", -1},
      {"{\"msg\":{\"a\":1}}", "{\n\t\"code\" : \"bad type\"\n}\n", -1},
  };
  // A fresh client for each case keeps any binding from carrying over.
  for (const Case& c : cases) {
    Client client;
    // Starting at 99 shows that send really wrote each expected result.
    int result = 99;
    const auto texts = send(client, c.request, &result);
    ASSERT_EQ(texts.size(), 1u) << c.request;
    EXPECT_EQ(texts[0], c.reply) << c.request;
    EXPECT_EQ(result, c.result) << c.request;
    EXPECT_EQ(client.ws->user_id, 0u) << c.request;
  }
}

TEST_F(RtcManagerTest, RegisterThenLoginWithTheProofAndThreePushes) {
  Client first;
  const auto texts = send(first, "{\"msg\":\"register\",\"data\":{\"name\":\"ann\",\"pwd\":\"abc\",\"sex\":2,"
                                 "\"mobile\":\"12\"}}");
  ASSERT_EQ(texts.size(), 1u);
  // On a fresh database the first user gets 100000. ice is an empty list, and the connection is
  // bound at once.
  EXPECT_EQ(texts[0],
            "{\n\t\"code\" : \"0\",\n\t\"data\" : \n\t{\n\t\t\"face\" : \"\",\n\t\t\"file\" : \"\",\n\t\t\"ice\" : [],"
            "\n\t\t\"id\" : 100000,\n\t\t\"name\" : \"ann\",\n\t\t\"sex\" : 2\n\t},\n\t\"msg\" : \"register\"\n}\n");
  EXPECT_EQ(first.ws->user_id, 100000u);
  first.close();
  // Closing the registering connection takes the user offline.
  EXPECT_EQ(manager->online_count(), 0u);

  // The proof is pinned to a fixed text, so any change in how proofs are computed breaks this line
  // and every login that uses it.
  EXPECT_EQ(rtc_login_proof(100000, "abc"), "a03d96dc33669d869af965f7420345ca");
  Client second;
  // The reply order is list_user, list_group_chat, list_offmsg, then the login reply itself.
  const auto messages = login(second, 100000, "a03d96dc33669d869af965f7420345ca");
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(json_text(messages[0]), "{\"code\":\"0\",\"data\":{\"rosters\":null,\"users\":null},\"msg\":\"list_user\"}");
  // A user without group chats gets a list_group_chat reply with no data key.
  EXPECT_EQ(json_text(messages[1]), "{\"code\":\"0\",\"msg\":\"list_group_chat\"}");
  EXPECT_EQ(json_text(messages[2]), "{\"code\":\"0\",\"data\":{\"groups\":null,\"users\":null},\"msg\":\"list_offmsg\"}");
  EXPECT_EQ(json_text(messages[3]),
            "{\"code\":\"0\",\"data\":{\"face\":\"\",\"file\":\"\",\"ice\":[],\"id\":100000,\"name\":\"ann\",\"sex\":2},"
            "\"msg\":\"login\"}");
  EXPECT_EQ(second.ws->user_id, 100000u);
  EXPECT_EQ(second.ws->name, "ann");

  // A logged-in user cannot log in or register again.
  EXPECT_EQ(send_one(second, "{\"msg\":\"login\",\"data\":{}}")["code"].asString(), "bad command");
}

TEST_F(RtcManagerTest, LoginRefusals) {
  const uint32_t id = registered_offline("bob", "pw");
  const std::string proof = rtc_login_proof(id, "pw");
  // The upper-case copy is refused below, so the proof is compared with case.
  std::string upper = proof;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  struct Case {
    int64_t id;
    std::string proof;
    const char* code;
  };
  // Ids 0 and -5 fail the id check. The next id up has no user. A wrong-case proof and an empty
  // proof both fail verification.
  const Case cases[] = {
      {0, proof, "user id error."},
      {-5, proof, "user id error."},
      {id + 1, proof, "read user failed."},
      {id, upper, "verify user failed."},
      {id, "", "verify user failed."},
  };
  for (const Case& c : cases) {
    Client client;
    Json::Value request;
    request["msg"] = "login";
    // Json::Int64 keeps -5 a signed number in the request text.
    request["data"]["id"] = Json::Int64(c.id);
    request["data"]["password"] = c.proof;
    EXPECT_EQ(send_one(client, json_text(request))["code"].asString(), c.code) << c.id;
    EXPECT_EQ(client.ws->user_id, 0u);
  }
  Client empty;
  EXPECT_EQ(send_one(empty, "{\"msg\":\"register\",\"data\":{\"name\":\"x\",\"pwd\":\"\"}}")["code"].asString(),
            "name or password can not as null.");
  // The refused registration used an id: the next one is one higher.
  Client next;
  EXPECT_EQ(register_user(next, "y", "z"), id + 2);
}

TEST_F(RtcManagerTest, SecondLoginIsRefusedAndItsCloseLeavesTheFirst) {
  // The first login holds the id. The second is refused with "user exist" and stays unbound.
  const uint32_t id = registered_offline("carol", "pw");
  Client first;
  ASSERT_EQ(login(first, id, rtc_login_proof(id, "pw")).size(), 4u);
  Client second;
  const auto refused = login(second, id, rtc_login_proof(id, "pw"));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(json_text(refused[0]), "{\"code\":\"user exist\",\"msg\":\"login\"}");
  EXPECT_EQ(second.ws->user_id, 0u);
  // Closing the refused connection leaves the id mapped to the first.
  second.close();
  EXPECT_EQ(manager->online_connection(id), first.ws.get());
  first.close();
  EXPECT_EQ(manager->online_connection(id), nullptr);
}

TEST_F(RtcManagerTest, CloseOfAConnectionThatNoLongerOwnsTheIdKeepsTheOwner) {
  const uint32_t id = registered_offline("dan", "pw");
  Client owner;
  ASSERT_EQ(login(owner, id, rtc_login_proof(id, "pw")).size(), 4u);
  // A stale connection that still carries the id.
  Client stale;
  // The id is set without a login, so the manager never mapped this connection to it.
  stale.ws->user_id = id;
  stale.close();
  EXPECT_EQ(manager->online_connection(id), owner.ws.get());
}

TEST_F(RtcManagerTest, DeviceCloseDoesNotLogOffTheGuestWithTheSameId) {
  // A friend of id 1, online: a device's close must not tell it anything,
  // whether or not guest 1 is online.
  Client listener;
  const uint32_t friend_id = register_user(listener, "pal", "pw");
  // Id 1 is not a registered user. The rows make it and the listener friends in both directions.
  ASSERT_TRUE(manager->db.exec("insert into user_friend(id, gid, fid) values(1,0,?),(?,0,1)",
                               {int64_t{friend_id}, int64_t{friend_id}}));
  // Each close uses user_id 1 with a device role, and the listener must receive nothing from any
  // of them.
  auto close_devices = [&](const char* when) {
    for (const char* role : {"camera", "monitor"}) {
      Client device;
      device.ws->user_id = 1;
      device.ws->role = role;
      device.close();
      EXPECT_TRUE(listener.take().empty()) << role << when;
    }
  };
  close_devices(" without guest 1");
  // Guest 1 through the guest login (no authorisation address configured).
  Client guest;
  // With create true, the guest login makes room r1, and on an empty manager the guest gets id 1.
  Json::Value reply =
      send_one(guest, "{\"msg\":\"login\",\"data\":{\"name\":\"g\",\"room\":\"r1\",\"password\":\"p\",\"create\":true}}");
  ASSERT_EQ(reply["code"].asString(), "0");
  ASSERT_EQ(reply["data"]["id"].asUInt(), 1u);
  close_devices(" with guest 1");
  // After the device closes, the id still maps to the guest's connection.
  EXPECT_EQ(manager->online_connection(1), guest.ws.get());
  // A device cannot become a user on the same connection.
  Client device;
  device.ws->user_id = 1;
  device.ws->role = "camera";
  // A connection with a device role is refused the way a logged-in one is.
  EXPECT_EQ(send_one(device, "{\"msg\":\"register\",\"data\":{\"name\":\"n\",\"pwd\":\"p\"}}")["code"].asString(),
            "bad command");
  // The guest's own close is a logoff its friend hears of.
  guest.close();
  // Two notices arrive, one for each friendship row between id 1 and the listener.
  EXPECT_EQ(listener.take().size(), 2u);
}

TEST_F(RtcManagerTest, LogoffTellsOnlineFriendsOncePerFriendshipRow) {
  const uint32_t leaving = registered_offline("erin", "pw");
  const uint32_t mutual = registered_offline("finn", "pw");
  const uint32_t offline = registered_offline("gus", "pw");
  // leaving and mutual are linked in both directions, and leaving to gus in one.
  ASSERT_TRUE(manager->db.exec("insert into user_friend(id, gid, fid) values(?,0,?),(?,0,?),(?,0,?)",
                               {int64_t{leaving}, int64_t{mutual}, int64_t{mutual}, int64_t{leaving},
                                int64_t{leaving}, int64_t{offline}}));
  Client a;
  const auto pushes = login(a, leaving, rtc_login_proof(leaving, "pw"));
  ASSERT_EQ(pushes.size(), 4u);
  // leaving's rows name mutual and gus, so its friend list has two entries.
  EXPECT_EQ(pushes[0]["data"]["users"].size(), 2u);
  Client b;
  const auto friend_login = login(b, mutual, rtc_login_proof(mutual, "pw"));
  ASSERT_EQ(friend_login.size(), 4u);
  // The friend list shows who is online.
  ASSERT_EQ(friend_login[0]["data"]["users"].size(), 1u);
  EXPECT_EQ(friend_login[0]["data"]["users"][0]["status"].asInt(), 1);
  a.close();
  const auto notices = b.take();
  // The two rows between leaving and mutual give two identical notices. gus has no connection, so
  // nothing goes to it.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], "{\n\t\"data\" : " + std::to_string(leaving) + ",\n\t\"msg\" : \"user_logoff\"\n}\n");
  EXPECT_EQ(notices[1], notices[0]);
}

TEST_F(RtcManagerTest, QuotesInValuesRoundTripUnchanged) {
  // The name mixes both quote kinds with SQL-looking text that must be stored as plain data.
  const std::string name = "o'neil \"q\" name');drop table user_base;--";
  const std::string pwd = "p\"w'd";
  Client client;
  const uint32_t id = register_user(client, name, pwd);
  client.close();
  // Exactly one row remains, so the text ran as no statement.
  EXPECT_EQ(sqlite_cli(manager->database_path, "select count(*) from user_base"), "1\n");
  Client again;
  const auto messages = login(again, id, rtc_login_proof(id, pwd));
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[3]["data"]["name"].asString(), name);
}

TEST_F(RtcManagerTest, ListOffmsgDeliversAndReadyUserDeletesBelowTypeTen) {
  const uint32_t id = registered_offline("hal", "pw");
  // The date is larger than 32 bits can hold, and the message has both quote kinds. Both are
  // passed as bound values.
  ASSERT_TRUE(manager->db.exec(
      "insert into user_offmsg(fid, tid, type, date, msg) values(7,?,1,5000000000,?)", {int64_t{id}, "it's \"hi\""}));
  // Of the two group rows, only type 9 comes in the login push, as the expected text shows.
  ASSERT_TRUE(manager->db.exec(
      "insert into group_offmsg(id, fid, tid, type, date, msg) values(100001,7,?,9,1,'g9'),(100001,7,?,10,2,'g10')",
      {int64_t{id}, int64_t{id}}));
  Client client;
  const auto messages = login(client, id, rtc_login_proof(id, "pw"));
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(json_text(messages[2]["data"]),
            "{\"groups\":[{\"fid\":7,\"gid\":100001,\"msg\":\"g9\",\"time\":1,\"type\":9}],"
            "\"users\":[{\"fid\":7,\"msg\":\"it's \\\"hi\\\"\",\"time\":5000000000,\"type\":1}]}");
  EXPECT_EQ(send(client, "{\"msg\":\"ready_user\",\"data\":null}")[0],
            "{\n\t\"code\" : \"0\",\n\t\"msg\" : \"ready_user\"\n}\n");
  // ready_user clears user_offmsg. In group_offmsg only the type-10 row is left, so rows below ten
  // are deleted.
  EXPECT_EQ(sqlite_cli(manager->database_path, "select count(*) from user_offmsg; select type from group_offmsg"),
            "0\n10\n");
  // Accepted words without an effect answer nothing.
  EXPECT_TRUE(send(client, "{\"msg\":\"candidate_show\",\"data\":{}}").empty());
  // Command names are case-sensitive: the upper-case form is unknown.
  EXPECT_EQ(send_one(client, "{\"msg\":\"MSG_USER\"}")["code"].asString(), "bad command");
}

TEST_F(RtcManagerTest, ABadValueNeverLeavesALockHeld) {
  Client client;
  // Conversion errors in the guest login, which takes both locks.
  EXPECT_EQ(send_one(client, "{\"msg\":\"login\",\"data\":{\"name\":\"g\",\"room\":\"r\",\"password\":\"p\","
                             "\"create\":\"yes\"}}")["code"].asString(),
            "bad type");
  EXPECT_EQ(send_one(client, "{\"msg\":\"login\",\"data\":{\"name\":\"g\",\"room\":\"r\",\"password\":\"p\","
                             "\"sex\":{}}}")["code"].asString(),
            "bad type");
  // Another thread can still take both locks: a held one would block it.
  auto other = std::async(std::launch::async, [this] {
    Client second;
    return send_one(second, "{\"msg\":\"login\",\"data\":{\"name\":\"g\",\"room\":\"r\",\"password\":\"p\","
                            "\"create\":true}}")["code"].asString();
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // "0" also shows that the failed attempts left no room r behind, or this create would be refused
  // as existing.
  EXPECT_EQ(other.get(), "0");
}

TEST_F(RtcManagerTest, GuestLoginRules) {
  struct Case {
    std::string data;
    const char* code;
  };
  const std::string long_name(257, 'n');
  const std::string name_256(256, 'n');
  // A missing name counts as a bad length. The room error text ends in a space that must match.
  // Without create, an unknown room is refused. A name of 256 characters and a password of 128 are
  // the longest accepted. Creating live twice is refused.
  const Case cases[] = {
      {"{\"name\":\"" + long_name + "\",\"room\":\"r\",\"password\":\"p\"}", "user name length illegal"},
      {"{\"room\":\"r\",\"password\":\"p\"}", "user name length illegal"},
      {"{\"name\":\"n\",\"room\":\"\",\"password\":\"p\"}", "room name illegal "},
      {"{\"name\":\"n\",\"room\":\"r\",\"password\":\"" + std::string(129, 'p') + "\"}", "password length illegal"},
      {"{\"name\":\"n\",\"room\":\"nowhere\",\"password\":\"p\"}", "room no exist."},
      {"{\"name\":\"" + name_256 + "\",\"room\":\"live\",\"password\":\"" + std::string(128, 'p') +
           "\",\"create\":true}",
       "0"},
      {"{\"name\":\"n\",\"room\":\"live\",\"password\":\"p\",\"create\":true}", "room already exists."},
  };
  // The clients are kept alive so each guest stays logged in. kept[5] is the connection that
  // created live.
  std::vector<std::unique_ptr<Client>> kept;
  for (const Case& c : cases) {
    kept.push_back(std::make_unique<Client>());
    EXPECT_EQ(send_one(*kept.back(), "{\"msg\":\"login\",\"data\":" + c.data + "}")["code"].asString(), c.code)
        << c.data.substr(0, 60);
  }
  // Guests 1 and 2 in the same room, then 1 leaves and the next guest is 1.
  Client second;
  Json::Value joined = send_one(second, "{\"msg\":\"login\",\"data\":{\"name\":\"s\",\"room\":\"live\",\"password\":\"p\"}}");
  // gid 1 is live's room id. The id is 2 because kept[5] holds 1, and a guest's sex defaults to 0.
  EXPECT_EQ(json_text(joined["data"]), "{\"gid\":1,\"gname\":\"live\",\"ice\":[],\"id\":2,\"name\":\"s\",\"sex\":0}");
  kept[5]->close();
  // That close swept the live room, which has no members yet; the next
  // guest gets the lowest free id.
  Client third;
  // Joining fails now, even though guest 2 is still connected.
  EXPECT_EQ(send_one(third, "{\"msg\":\"login\",\"data\":{\"name\":\"t\",\"room\":\"live\",\"password\":\"p\"}}")
                ["code"].asString(),
            "room no exist.");
  const Json::Value made =
      send_one(third, "{\"msg\":\"login\",\"data\":{\"name\":\"t\",\"room\":\"live\",\"password\":\"p\",\"create\":true}}");
  // Both guest id 1 and room id 1 are free again and are given out once more.
  EXPECT_EQ(made["data"]["id"].asUInt(), 1u);
  EXPECT_EQ(made["data"]["gid"].asUInt(), 1u);
}

TEST_F(RtcManagerTest, ConnectionIdsAreCountersOfLiveConnections) {
  Client a, b, c;
  // Connection ids count up from 1. Asking again for an already numbered connection returns its
  // existing id.
  const uint32_t first = manager->assign_connection_id(*a.ws);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(manager->assign_connection_id(*b.ws), 2u);
  EXPECT_EQ(manager->assign_connection_id(*a.ws), 1u);
  // find_connection maps a counter back to its connection.
  EXPECT_EQ(manager->find_connection(2), b.ws.get());
  // Logged-in connections get theirs at login and lose it at close.
  const uint32_t id = register_user(c, "ids", "pw");
  ASSERT_NE(id, 0u);
  // The logged-in connection got 3 at login, after a and b took 1 and 2.
  const uint32_t cid = manager->connection_id(*c.ws);
  EXPECT_EQ(cid, 3u);
  c.close();
  // Closing removes the number, so looking it up finds nothing.
  EXPECT_EQ(manager->find_connection(cid), nullptr);
}

TEST_F(RtcManagerTest, IdAllocatorsSkipWhatIsTaken) {
  ASSERT_TRUE(manager->db.exec("insert into user_base(id, name) values(100000,'a'),(100001,'b')", {}));
  // With 100000 and 100001 taken, the next user id is 100002.
  EXPECT_EQ(manager->alloc_user_id(), 100002u);
  ASSERT_TRUE(manager->db.exec("insert into group_base(id, name) values(100000,'g')", {}));
  EXPECT_EQ(manager->alloc_group_id(), 100001u);
  // room_lock is held for the call, as the test also does around find_room.
  CAutoLock guard(manager->room_lock);
  EXPECT_EQ(manager->alloc_room_id(), 1u);
}

// Runs without the fixture: its own temporary folder, database, ICE file and manager.
TEST(RtcManagerStart, FreshDatabaseThenRestartReloadsGroupChats) {
  TempDir dir;
  {
    std::ofstream ice(dir.file("ice_server.json"));
    ice << "[{\"urls\":\"stun:127.0.0.1:3478\"}]";
  }
  RtcManager manager;
  manager.database_path = dir.file("ims.db");
  manager.ice_path = dir.file("ice_server.json");
  // init returns an empty wide string on success.
  ASSERT_EQ(manager.init(), L"");
  // A fresh database gets 11 entries in sqlite_master.
  EXPECT_EQ(sqlite_cli(manager.database_path, "select count(*) from sqlite_master"), "11\n");
  EXPECT_EQ(manager.room_count(), 0u);
  // With no users yet, the next user id is 100000.
  EXPECT_EQ(manager.peek_next_user_id(), 100000u);
  EXPECT_EQ(json_text(manager.ice_servers()), "[{\"urls\":\"stun:127.0.0.1:3478\"}]");
  // Rows added directly show that the restart derives its state from the database: the next user
  // id becomes 100041 + 1 = 100042, and both groups become rooms.
  ASSERT_TRUE(manager.db.exec("insert into user_base(id, name) values(100041,'a')", {}));
  ASSERT_TRUE(manager.db.exec(
      "insert into group_base(id, name, owner, bulletin) values(100000,'team',100041,'b'),(100007,'it''s',100041,'')",
      {}));
  // stop returns an empty string and drops every room.
  EXPECT_EQ(manager.stop(), L"");
  EXPECT_EQ(manager.room_count(), 0u);

  // The second init reuses the same database file.
  ASSERT_EQ(manager.init(), L"");
  EXPECT_EQ(manager.peek_next_user_id(), 100042u);
  ASSERT_EQ(manager.room_count(), 2u);
  {
    CAutoLock guard(manager.room_lock);
    RtcChatRoom* room = manager.find_room(100007);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->name, "it's");
    EXPECT_EQ(room->owner, 100041u);
    // No media socket until the group's first show.
    EXPECT_EQ(room->port(), 0);
    // The record shows null for face and memo, which were never set, and keeps the empty bulletin
    // as "".
    EXPECT_EQ(json_text(RtcManager::group_chat_record(*room)),
              "{\"bulletin\":\"\",\"face\":null,\"id\":100007,\"memo\":null,\"name\":\"it's\",\"owner\":100041}");
  }
  manager.stop();
  // These callbacks are static on WebSocketHandler, so they are reset before this local manager
  // goes out of scope.
  WebSocketHandler::set_close_callback(nullptr);
  WebSocketHandler::set_message_callback(nullptr);
}

}  // namespace
