// Call relay, direct messages and the camera and monitor roles, driven
// through in-memory signalling connections: exact push and reply texts, the
// sender check of relayed messages, stored messages delivered at the next
// login, the camera challenge under a manual clock, relays between monitors
// and cameras by connection id, and devices kept to their own role.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>
#include <time.h>

#include <deque>
#include <string>
#include <vector>

#include "conference/rtc_manager_fixture.h"
#include "foundation/clock.h"
#include "foundation/digest.h"
#include "http/websocket.h"

namespace {

using namespace conference_test;

// An object holding only code; comparing a whole reply against it fails if any other member is
// present.
Json::Value code_only(const char* code) {
  Json::Value value;
  value["code"] = code;
  return value;
}

class RtcCallsTest : public RtcManagerTest {
 protected:
  // A registered user, logged in on its own connection.
  uint32_t online_user(Client& client, const std::string& name) {
    // The connection stays logged in as the new user with password "pw"; take() clears the texts
    // from registration so later takes see only new pushes.
    const uint32_t id = register_user(client, name, "pw");
    client.take();
    return id;
  }
  // extra goes inside data just before its closing brace, so it must start with a comma; for
  // example call("ask_call", 1, 2) gives {"msg":"ask_call","data":{"fid":1,"tid":2}}.
  std::string call(const char* word, uint32_t fid, uint32_t tid, const std::string& extra = "") {
    return std::string("{\"msg\":\"") + word + "\",\"data\":{\"fid\":" + std::to_string(fid) +
           ",\"tid\":" + std::to_string(tid) + extra + "}}";
  }
};

TEST_F(RtcCallsTest, EachCallWordReachesThePeerUnchangedAndTheSenderHearsNothing) {
  Client a, b;
  const uint32_t ida = online_user(a, "a");
  const uint32_t idb = online_user(b, "b");
  for (const char* word : {"ask_call", "agree_call", "refuse_call", "stop_call", "offer_call", "answer_call",
                           "candidate_call"}) {
    // Starting at -5 makes the check below fail unless send stores 0.
    int result = -5;
    // The caller receives no text at all. The nested array with a null shows the data passes
    // through untouched.
    EXPECT_TRUE(send(a, call(word, ida, idb, ",\"sdp\":\"v=0\\r\\n\",\"n\":[1,{\"x\":null}]"), &result).empty())
        << word;
    EXPECT_EQ(result, 0) << word;
    const auto pushed = b.take();
    ASSERT_EQ(pushed.size(), 1u) << word;
    // The peer receives the request in styled form with keys sorted and tab indents, so fid, n,
    // sdp and tid appear in alphabetical order.
    const std::string expected = std::string("{\n\t\"data\" : \n\t{\n\t\t\"fid\" : ") + std::to_string(ida) +
                                 ",\n\t\t\"n\" : \n\t\t[\n\t\t\t1,\n\t\t\t{\n\t\t\t\t\"x\" : null\n\t\t\t}\n\t\t],\n"
                                 "\t\t\"sdp\" : \"v=0\\r\\n\",\n\t\t\"tid\" : " +
                                 std::to_string(idb) + "\n\t},\n\t\"msg\" : \"" + word + "\"\n}\n";
    EXPECT_EQ(pushed[0], expected) << word;
  }
}

TEST_F(RtcCallsTest, CallRelayRefusals) {
  Client a, b, c;
  const uint32_t ida = online_user(a, "a");
  const uint32_t idb = online_user(b, "b");
  const uint32_t idc = online_user(c, "c");
  // A user who is registered but not logged in anywhere.
  const uint32_t gone = registered_offline("gone", "pw");
  struct Case {
    Client* from;
    uint32_t fid, tid;
    const char* reply;  // null: nothing at all
  };
  // Every case gives result 2008. Only an online caller naming an offline callee gets a reply; a
  // named caller who is offline, or is online on another connection, gets silence.
  const Case cases[] = {
      // The callee is offline.
      {&a, ida, gone, "{\n\t\"code\" : \"peer offline\",\n\t\"msg\" : \"offer_call\"\n}\n"},
      // The caller named is offline.
      {&a, gone, idb, nullptr},
      // c speaks as a, who is online on another connection: treated as offline.
      {&c, ida, idb, nullptr},
      {&c, ida, gone, nullptr},
  };
  for (const Case& k : cases) {
    int result = 0;
    const auto texts = send(*k.from, call("offer_call", k.fid, k.tid), &result);
    EXPECT_EQ(result, 2008);
    if (k.reply == nullptr) {
      EXPECT_TRUE(texts.empty()) << k.fid << " " << k.tid;
    } else {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(texts[0], k.reply);
    }
    EXPECT_TRUE(a.take().empty());
    // Neither a nor b receives anything in any case.
    EXPECT_TRUE(b.take().empty());
  }
  (void)idc;
}

TEST_F(RtcCallsTest, DirectMessagesOnlineAndStoredForTheNextLogin) {
  Client a, b;
  const uint32_t ida = online_user(a, "a");
  const uint32_t idb = online_user(b, "b");
  const std::string online_request = "{\"msg\":\"msg_user\",\"data\":{\"fid\":" + std::to_string(ida) +
                                     ",\"tid\":" + std::to_string(idb) +
                                     ",\"type\":3,\"time\":1700000000123,\"msg\":\"hi\",\"x\":1}}";
  int result = -5;
  // The sender gets a code "0" acknowledgement. The peer gets the request without code, keeping
  // its extra members and its 64-bit time.
  EXPECT_EQ(send(a, online_request, &result), std::vector<std::string>{"{\n\t\"code\" : \"0\",\n\t\"msg\" : \"msg_user\"\n}\n"});
  EXPECT_EQ(result, 0);
  const auto pushed = b.take_json();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["msg"].asString(), "msg_user");
  EXPECT_FALSE(pushed[0].isMember("code"));
  EXPECT_EQ(pushed[0]["data"]["x"].asInt(), 1);
  EXPECT_EQ(pushed[0]["data"]["time"].asInt64(), 1700000000123);

  // Someone else cannot write as a: nothing is sent or stored.
  Client c;
  online_user(c, "c");
  // A connection not logged in as fid gets no reply, and nothing is pushed or stored.
  EXPECT_TRUE(send(c, online_request, &result).empty());
  EXPECT_EQ(result, 2008);
  EXPECT_TRUE(b.take().empty());

  // b goes offline: the text, quotes and all, waits for b's next login.
  b.close();
  // The backslash-quote pairs are JSON escapes, so the stored and returned text has plain quotes;
  // the rest of the text is stored exactly as sent.
  const std::string text = "it's \\\"quoted\\\"); drop table user_base;--";
  const std::string offline_request = "{\"msg\":\"msg_user\",\"data\":{\"fid\":" + std::to_string(ida) +
                                      ",\"tid\":" + std::to_string(idb) + ",\"type\":2,\"time\":-7,\"msg\":\"" +
                                      text + "\"}}";
  EXPECT_EQ(send_one(a, offline_request)["code"].asString(), "0");
  // sqlite_cli prints one row with columns joined by "|"; time goes into the date column, and -7
  // is stored unchanged.
  EXPECT_EQ(sqlite_cli(manager->database_path, "select fid, tid, type, date, msg from user_offmsg;"),
            std::to_string(ida) + "|" + std::to_string(idb) + "|2|-7|it's \"quoted\"); drop table user_base;--\n");
  Client again;
  // Logging b in gives four texts; the third carries the stored messages under data.users.
  const auto texts = login(again, idb, rtc_login_proof(idb, "pw"));
  ASSERT_EQ(texts.size(), 4u);
  const Json::Value& stored = texts[2]["data"]["users"][0];
  EXPECT_EQ(stored["msg"].asString(), "it's \"quoted\"); drop table user_base;--");
  EXPECT_EQ(stored["fid"].asUInt(), ida);
  EXPECT_EQ(stored["type"].asInt(), 2);
  EXPECT_EQ(stored["time"].asInt64(), -7);
}

TEST_F(RtcCallsTest, AFailedStoreAnswersWithTheRequest) {
  Client a;
  const uint32_t ida = online_user(a, "a");
  // Without the table, storing a message for an offline peer fails.
  ASSERT_TRUE(manager->db.exec("drop table user_offmsg"));
  int result = 0;
  const auto texts =
      send(a, "{\"msg\":\"msg_user\",\"data\":{\"fid\":" + std::to_string(ida) + ",\"tid\":5,\"msg\":\"m\"}}", &result);
  EXPECT_EQ(result, 2021);
  ASSERT_EQ(texts.size(), 1u);
  // The failure reply sends the request data back with code "insert db error!".
  EXPECT_EQ(texts[0], "{\n\t\"code\" : \"insert db error!\",\n\t\"data\" : \n\t{\n\t\t\"fid\" : " + std::to_string(ida) +
                          ",\n\t\t\"msg\" : \"m\",\n\t\t\"tid\" : 5\n\t},\n\t\"msg\" : \"msg_user\"\n}\n");
}

// ---------------------------------------------------------------- devices

class RtcDevicesTest : public RtcManagerTest {
 protected:
  // The camera salt is compared with a UTC time text, so TZ is pinned to UTC and tzset makes the C
  // library read it again; the earlier value, or its absence, is restored afterwards.
  void SetUp() override {
    RtcManagerTest::SetUp();
    const char* tz = getenv("TZ");
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    RtcManagerTest::TearDown();
  }

  // A camera through the challenge; its connection id.
  uint32_t camera_login(Client& camera, const std::string& name) {
    const Json::Value challenge = send_one(
        camera, "{\"msg\":\"login\",\"type\":\"camera\",\"name\":\"" + name + "\",\"salt\":\"c-salt\"}");
    const std::string server_salt = challenge["salt"].asString();
    // The camera's digest is md5(server salt + name) followed by md5(server salt + client salt),
    // in hex; the reply's id is the connection id.
    const std::string digest = md5_hex(server_salt + name) + md5_hex(server_salt + "c-salt");
    const Json::Value reply = send_one(
        camera, "{\"msg\":\"login\",\"type\":\"camera\",\"name\":\"" + name + "\",\"digest\":\"" + digest + "\"}");
    EXPECT_EQ(reply["code"].asString(), "0");
    return reply["id"].asUInt();
  }
  uint32_t monitor_login(Client& monitor, const std::string& name) {
    const Json::Value reply = send_one(
        monitor, "{\"msg\":\"login\",\"type\":\"monitor\",\"name\":\"" + name + "\",\"passwd\":\"any\"}");
    EXPECT_EQ(reply["code"].asString(), "0");
    // Monitors get their id back as a string.
    return static_cast<uint32_t>(std::stoul(reply["id"].asString()));
  }

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(RtcDevicesTest, CameraChallengeFollowsTheProcessClock) {
  // 2023-11-05 09:08:07.045 UTC; the day is blank-padded in the hashed text.
  Brennick::manual_clock clock(1000, 1699175287045);
  const std::string server_salt = "064b076a7c111a90f3982c7759e0be7a";
  Client camera;
  // When a request carries a salt, its digest is ignored and the server answers with a fresh
  // challenge.
  const auto first =
      send(camera, "{\"msg\":\"login\",\"type\":\"camera\",\"name\":\"cam1\",\"salt\":\"abc\",\"digest\":\"x\"}");
  // The server's digest is md5(client salt + server salt) followed by md5(client salt + name), the
  // reverse order of the camera's digest.
  const std::string server_digest = md5_hex("abc" + server_salt) + md5_hex(std::string("abccam1"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "{\n\t\"code\" : \"0\",\n\t\"digest\" : \"" + server_digest +
                          "\",\n\t\"msg\" : \"login\",\n\t\"name\" : \"cam1\",\n\t\"salt\" : \"" + server_salt +
                          "\",\n\t\"type\" : \"camera\"\n}\n");
  // The same millisecond gives the same salt; the next one another.
  EXPECT_EQ(send_one(camera, "{\"msg\":\"login\",\"type\":\"camera\",\"name\":\"cam1\",\"salt\":\"abc\"}")["salt"],
            server_salt);
  clock.advance(1);
  const std::string next_salt =
      send_one(camera, "{\"msg\":\"login\",\"type\":\"camera\",\"name\":\"cam1\",\"salt\":\"abc\"}")["salt"].asString();
  // After one millisecond the salt becomes the md5 of the time text ending in .046.
  EXPECT_EQ(next_salt, md5_hex("2023-11- 5 09:08:07.046"));

  // A digest over the replaced salt fails and leaves the challenge standing.
  auto response = [&](const std::string& salt) {
    const std::string digest = md5_hex(salt + "cam1") + md5_hex(salt + "abc");
    return send_one(camera, "{\"msg\":\"login\",\"type\":\"camera\",\"name\":\"cam1\",\"digest\":\"" + digest +
                                "\"}")["code"]
        .asString();
  };
  // Only the latest salt verifies. The failure leaves user_id at 0 and the new challenge still
  // usable.
  EXPECT_EQ(response(server_salt), "verify failed");
  EXPECT_EQ(camera.ws->user_id, 0u);
  EXPECT_EQ(response(next_salt), "0");
  EXPECT_EQ(camera.ws->user_id, 1u);
}

TEST_F(RtcDevicesTest, CameraLoginReplies) {
  Client camera;
  struct Case {
    const char* request;
    const char* reply;
    int result;
  };
  // A null msg gives a code-only "bad msg" with result 1009. A login with no salt and no digest
  // gives "bad msg", echoing msg and type, also 1009. An unknown msg gives "no support" with
  // result 0. A digest sent before any challenge gives "verify failed".
  const Case cases[] = {
      {"{\"msg\":null,\"type\":\"camera\",\"name\":\"c\",\"salt\":\"s\"}", "{\n\t\"code\" : \"bad msg\"\n}\n", 1009},
      {"{\"msg\":\"login\",\"type\":\"camera\",\"name\":\"c\"}",
       "{\n\t\"code\" : \"bad msg\",\n\t\"msg\" : \"login\",\n\t\"type\" : \"camera\"\n}\n", 1009},
      {"{\"msg\":\"hello\",\"type\":\"camera\",\"name\":\"c\",\"salt\":\"s\"}",
       "{\n\t\"code\" : \"no support\",\n\t\"msg\" : \"hello\",\n\t\"type\" : \"camera\"\n}\n", 0},
      // No challenge yet: the digest over empty salts is what is expected.
      {"{\"msg\":\"login\",\"type\":\"camera\",\"name\":\"c\",\"digest\":\"00\"}",
       "{\n\t\"code\" : \"verify failed\",\n\t\"msg\" : \"login\",\n\t\"name\" : \"c\",\n\t\"type\" : \"camera\"\n}\n",
       0},
  };
  for (const Case& c : cases) {
    int result = -5;
    const auto texts = send(camera, c.request, &result);
    ASSERT_EQ(texts.size(), 1u) << c.request;
    EXPECT_EQ(texts[0], c.reply) << c.request;
    EXPECT_EQ(result, c.result) << c.request;
  }
  // With no challenge both salts are empty, so md5("c") + md5("") logs in.
  const std::string empty_salts = md5_hex("c") + md5_hex("");
  const Json::Value reply =
      send_one(camera, "{\"msg\":\"login\",\"type\":\"camera\",\"name\":\"c\",\"digest\":\"" + empty_salts + "\"}");
  EXPECT_EQ(reply["code"].asString(), "0");
  EXPECT_EQ(reply["id"].asUInt(), manager->connection_id(*camera.ws));
  EXPECT_EQ(camera.ws->role, "camera");
  EXPECT_EQ(camera.ws->name, "c");
  // find_camera maps the name to the connection id until the connection closes, after which it
  // returns 0.
  EXPECT_EQ(manager->find_camera("c"), reply["id"].asUInt());
  // Logged in: a second login is not supported; "set" and a "get" without
  // "code" send nothing anywhere.
  EXPECT_EQ(send_one(camera, "{\"msg\":\"login\",\"type\":\"camera\",\"name\":\"c\",\"salt\":\"s\"}")["code"],
            "no support");
  // From a logged-in camera, "set" and a "get" without code produce no text anywhere.
  EXPECT_TRUE(send(camera, "{\"msg\":\"set\",\"type\":\"camera\",\"code\":\"0\",\"data\":{\"name\":\"n\"}}").empty());
  EXPECT_TRUE(send(camera, "{\"msg\":\"get\",\"type\":\"camera\",\"from\":1}").empty());
  camera.close();
  EXPECT_EQ(manager->find_camera("c"), 0u);
}

TEST_F(RtcDevicesTest, MonitorAndCameraRelayByConnectionId) {
  Client camera, monitor;
  const uint32_t camera_id = camera_login(camera, "cam1");
  // A monitor login without passwd gets a code-only "bad msg".
  EXPECT_EQ(send_one(monitor, "{\"msg\":\"login\",\"type\":\"monitor\",\"name\":\"m\"}"),
            code_only("bad msg"));
  const uint32_t monitor_id = monitor_login(monitor, "m");
  EXPECT_NE(camera_id, monitor_id);
  EXPECT_EQ(monitor.ws->role, "monitor");

  // Monitor to camera.
  const std::string get = "{\"msg\":\"get\",\"type\":\"monitor\",\"sid\":7,\"to\":\"" + std::to_string(camera_id) +
                          "\",\"from\":\"me\",\"data\":{\"name\":\"zoom\",\"v\":2}}";
  const auto replies = send(monitor, get);
  ASSERT_EQ(replies.size(), 1u);
  // The monitor's own reply echoes its request with code "0" and data cut down to name. The camera
  // receives the full data, from and to as numbers, type camera, and sid replaced by 100.
  EXPECT_EQ(replies[0], "{\n\t\"code\" : \"0\",\n\t\"data\" : \n\t{\n\t\t\"name\" : \"zoom\"\n\t},\n\t\"from\" : \"me\","
                        "\n\t\"msg\" : \"get\",\n\t\"sid\" : 7,\n\t\"to\" : \"" + std::to_string(camera_id) +
                        "\",\n\t\"type\" : \"monitor\"\n}\n");
  const auto relayed = camera.take();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0], "{\n\t\"data\" : \n\t{\n\t\t\"name\" : \"zoom\",\n\t\t\"v\" : 2\n\t},\n\t\"from\" : " +
                            std::to_string(monitor_id) + ",\n\t\"msg\" : \"get\",\n\t\"sid\" : 100,\n\t\"to\" : " +
                            std::to_string(camera_id) + ",\n\t\"type\" : \"camera\"\n}\n");

  // Camera's answer back to the monitor.
  EXPECT_TRUE(send(camera, "{\"msg\":\"get\",\"type\":\"camera\",\"code\":\"0\",\"from\":" +
                               std::to_string(monitor_id) + ",\"data\":{\"zoom\":3}}")
                  .empty());
  // The camera's answer, addressed by from, reaches the monitor with ids as strings, type monitor
  // and sid 100; the camera itself gets no reply.
  const auto answers = monitor.take();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], "{\n\t\"data\" : \n\t{\n\t\t\"zoom\" : 3\n\t},\n\t\"from\" : \"" + std::to_string(camera_id) +
                            "\",\n\t\"msg\" : \"get\",\n\t\"sid\" : 100,\n\t\"to\" : \"" +
                            std::to_string(monitor_id) + "\",\n\t\"type\" : \"monitor\"\n}\n");

  // The monitor's acknowledgement is not answered; bad and gone ids are.
  EXPECT_TRUE(send(monitor, "{\"msg\":\"get\",\"type\":\"monitor\",\"code\":\"0\",\"to\":\"1\",\"data\":{}}").empty());
  // A to value of "-1" or "x" gets "bad to id", and the "set" reply also echoes msg and type.
  EXPECT_EQ(send_one(monitor, "{\"msg\":\"get\",\"type\":\"monitor\",\"to\":\"-1\"}")["code"], "bad to id");
  EXPECT_EQ(send(monitor, "{\"msg\":\"set\",\"type\":\"monitor\",\"to\":\"x\",\"sid\":1}"),
            std::vector<std::string>{"{\n\t\"code\" : \"bad to id\",\n\t\"msg\" : \"set\",\n\t\"type\" : \"monitor\"\n}\n"});
  camera.close();
  int result = 0;
  const auto gone = send(monitor, "{\"msg\":\"set\",\"type\":\"monitor\",\"to\":\"" + std::to_string(camera_id) +
                                      "\",\"data\":{\"name\":\"n\"}}",
                         &result);
  ASSERT_EQ(gone.size(), 1u);
  // After the camera closes, its id fails with "2017" both in the reply text and as the result.
  EXPECT_NE(gone[0].find("\"code\" : \"2017\""), std::string::npos) << gone[0];
  EXPECT_EQ(result, 2017);
  // No stream of that name is live.
  EXPECT_EQ(send_one(monitor, "{\"msg\":\"query\",\"type\":\"monitor\",\"name\":\"cam1\",\"idx\":0}")["code"],
            "not found stream");
  // An empty name gets "bad query parameter".
  EXPECT_EQ(send_one(monitor, "{\"msg\":\"query\",\"type\":\"monitor\",\"name\":\"\",\"idx\":0}")["code"],
            "bad query parameter");
}

TEST_F(RtcDevicesTest, EachDeviceSpeaksOnlyInItsOwnRole) {
  Client camera, monitor, other_monitor;
  const uint32_t camera_id = camera_login(camera, "cam1");
  const uint32_t monitor_id = monitor_login(monitor, "m1");
  monitor_login(other_monitor, "m2");
  // A monitor posing as a camera cannot answer another monitor in its name.
  EXPECT_EQ(send_one(other_monitor, "{\"msg\":\"get\",\"type\":\"camera\",\"code\":\"0\",\"from\":" +
                                        std::to_string(monitor_id) + ",\"data\":{}}")["code"],
            "no support");
  // The monitor refused here must also receive nothing.
  EXPECT_TRUE(monitor.take().empty());
  // A camera posing as a monitor cannot send requests to cameras.
  EXPECT_EQ(send_one(camera, "{\"msg\":\"get\",\"type\":\"monitor\",\"to\":\"" + std::to_string(camera_id) +
                                 "\",\"data\":{}}")["code"],
            "no support");
  // Nothing is relayed to the camera.
  EXPECT_TRUE(camera.take().empty());
  EXPECT_EQ(send_one(camera, "{\"msg\":\"query\",\"type\":\"monitor\",\"name\":\"cam1\",\"idx\":0}")["code"],
            "no support");
  // A user's connection never takes a device's word.
  Client user;
  register_user(user, "u", "pw");
  // Called directly for a user's connection, on_camera_message returns 0 and replies "no support".
  EXPECT_EQ(manager->on_camera_message(*user.ws, [] {
    Json::Value m;
    m["msg"] = "get";
    m["type"] = "camera";
    m["code"] = "0";
    m["from"] = 1;
    return m;
  }()),
            0);
  EXPECT_EQ(user.take_json().at(0)["code"].asString(), "no support");
}

}  // namespace

namespace {

TEST(RtcStreamQuery, AnExactKeyLeadsTheListAndEndsTheWalk) {
  struct Case {
    std::deque<std::string> keys;
    const char* name;
    bool find;
    std::vector<std::string> urls;
  };
  // A listed key contains the name (after a leading "/" is stripped). An exact match replaces the
  // first entry and ends the walk. Worked case: cam10 and mycam12 are listed, then cam1 overwrites
  // cam10, giving cam1, mycam12. With no exact match, find is false and every key containing the
  // name is listed.
  const Case cases[] = {
      // cam10 is written first, then cam1 takes its place at the head.
      {{"live/cam10", "live/cam1", "live/cam12"}, "cam1", true, {"p/live/cam1"}},
      {{"live/cam10", "live/mycam12", "live/cam1"}, "cam1", true, {"p/live/cam1", "p/live/mycam12"}},
      // In the other order the walk stops at once.
      {{"live/cam1", "live/cam10"}, "cam1", true, {"p/live/cam1"}},
      // A leading "/" is the same name.
      {{"live/xcam1", "live/cam1"}, "/cam1", true, {"p/live/cam1"}},
      {{"live/cam10", "live/mycam1"}, "cam1", false, {"p/live/cam10", "p/live/mycam1"}},
  };
  for (const Case& c : cases) {
    Json::Value reply;
    // Each url is the prefix "p/" plus the key. The number 7 comes back as the string "7", and "i"
    // comes back as idx.
    RtcManager::fill_stream_query(reply, c.keys, c.name, "i", 7, "p/");
    EXPECT_EQ(reply["code"].asString(), "0");
    EXPECT_EQ(reply["find"].asBool(), c.find) << c.name;
    EXPECT_EQ(reply["idx"].asString(), "i");
    std::vector<std::string> urls;
    for (const Json::Value& entry : reply["data"]) {
      urls.push_back(entry["url"].asString());
      EXPECT_EQ(entry["id"].asString(), "7");
      EXPECT_EQ(entry["name"].asString(), c.name);
    }
    EXPECT_EQ(urls, c.urls) << c.keys.front();
  }
}

}  // namespace
