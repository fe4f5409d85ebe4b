// Rooms and shows: the room object's show bookkeeping, the presence and
// live-room commands with their exact replies and pushes, the show
// commands' refusals, and what a close does to live rooms.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "conference/rtc_chat_room.h"
#include "conference/rtc_manager_fixture.h"
#include "rtc/dtls_certificate.h"
#include "rtc/srtp_channel.h"
#include "rtc/stun_message.h"

namespace {

using conference_test::Client;
using conference_test::json_text;
using conference_test::RtcManagerTest;

// A browser-shaped publisher offer: opus and VP8, ICE credentials and a
// fingerprint in each section.
std::string publisher_offer(const std::string& ufrag) {
  // The same credential block goes into both media sections, so the audio and video sections share
  // the ufrag passed in; only the ufrag varies between calls.
  const std::string ice = "a=ice-ufrag:" + ufrag +
                          "\r\na=ice-pwd:q8Jz1bR0cN2xW7vYtK5mP3sL\r\n"
                          "a=fingerprint:sha-256 3A:1F:9C:00:7B:2E:44:D1:8A:6C:55:E0:19:B3:7D:42:0F:9E:21:C8:6A:"
                          "3B:D4:70:11:5F:8E:2C:93:A7:4B:06\r\na=setup:actpass\r\n";
  // Both sections are sendonly and grouped under BUNDLE mids 0 and 1; the answer tests later look
  // for the VP8 payload type 96 from the video section to survive into the server's reply.
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n" +
         ice +
         "a=mid:0\r\na=sendonly\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
         "a=fmtp:111 minptime=10;useinbandfec=1\r\na=ssrc:1001 cname:x\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n" +
         ice + "a=mid:1\r\na=sendonly\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\na=ssrc:2002 cname:x\r\n";
}

// The watcher's answer to the server's offer (or its own offer): only the
// ICE credentials and the fingerprint matter to the server.
std::string watcher_sdp(const std::string& ufrag, const std::string& pwd) {
  // A single recvonly video section with mid 1 and setup active; the ufrag and pwd are parameters
  // so each watch in a test can carry distinct credentials.
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:" +
         ufrag + "\r\na=ice-pwd:" + pwd +
         "\r\na=fingerprint:sha-256 3A:1F:9C:00:7B:2E:44:D1:8A:6C:55:E0:19:B3:7D:42:0F:9E:21:C8:6A:"
         "3B:D4:70:11:5F:8E:2C:93:A7:4B:06\r\na=setup:active\r\na=mid:1\r\na=recvonly\r\na=rtcp-mux\r\n"
         "a=rtpmap:96 VP8/90000\r\n";
}

// An ASSERT inside this void helper ends only the helper, not the calling test; the certificate is
// initialised only when dtls_certificate_ready reports nonzero, so repeated suites reuse one
// certificate.
void prepare_crypto() {
  ASSERT_TRUE(hmac_sha1_init());
  ASSERT_TRUE(erizo::SrtpChannel::init_library());
  if (dtls_certificate_ready() != 0) ASSERT_EQ(dtls_init_certificate_from("", ""), 0);
}

// The room is a member initialiser, so every test starts with a fresh room and no shows, while the
// crypto setup runs once per suite.
class RoomTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { prepare_crypto(); }
  RtcChatRoom room{7, 1, "r"};
};

// Type 2 is limited to one show per room while type 1 is not, and types 0 and 3 are refused
// outright; remove_shows returns false once nothing matches.
TEST_F(RoomTest, ScreenShowsAreOneAtATimeAndOtherTypesNever) {
  EXPECT_TRUE(room.can_add_show(2));
  EXPECT_FALSE(room.can_add_show(3));
  EXPECT_FALSE(room.can_add_show(0));
  // The first successful add_show is what gives the room a nonzero port.
  ASSERT_TRUE(room.add_show(10, 2, "127.0.0.1:443"));
  EXPECT_NE(room.port(), 0);
  EXPECT_FALSE(room.can_add_show(2));
  EXPECT_TRUE(room.can_add_show(1));
  EXPECT_TRUE(room.remove_shows(10, 2));
  EXPECT_TRUE(room.can_add_show(2));
  EXPECT_FALSE(room.remove_shows(10, 2));
}

// kAnyType makes remove_shows drop both of owner 10's shows, type 1 and type 2; the survivors keep
// their insertion order, 20 then 30.
TEST_F(RoomTest, RemovingEveryShowOfAnOwnerKeepsTheOthersInOrder) {
  ASSERT_TRUE(room.add_show(10, 1, ""));
  ASSERT_TRUE(room.add_show(20, 1, ""));
  ASSERT_TRUE(room.add_show(10, 2, ""));
  ASSERT_TRUE(room.add_show(30, 1, ""));
  EXPECT_TRUE(room.remove_shows(10, RtcChatRoom::kAnyType));
  std::vector<uint32_t> owners;
  for (const auto& show : room.shows()) owners.push_back(show->owner);
  EXPECT_EQ(owners, (std::vector<uint32_t>{20, 30}));
}

// answer_show_offer rewrites the publisher's offer in place into the server's answer: recvonly,
// VP8 kept as payload 96, and a host candidate on the room's port.
TEST_F(RoomTest, WatcherPeerConnectionsAndTheirSdp) {
  ASSERT_TRUE(room.add_show(10, 1, "127.0.0.1:443"));
  std::string sdp = publisher_offer("Pub1");
  ASSERT_TRUE(room.answer_show_offer(10, 1, sdp));
  EXPECT_NE(sdp.find("a=recvonly"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=rtpmap:96 VP8/90000"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find(" " + std::to_string(room.port()) + " typ host"), std::string::npos) << sdp;

  // No show: the caller's text stays; a show without that watcher: empty.
  std::string text = "keep";
  // The two failures differ: with no show for owner 99 the caller's string is untouched, but with
  // a show and no peer connection for watcher 20 it is cleared to empty.
  EXPECT_FALSE(room.answer_watcher_offer(99, 1, 20, text));
  EXPECT_EQ(text, "keep");
  text = watcher_sdp("Wat1", "pppppppppppppppppppppp");
  EXPECT_FALSE(room.answer_watcher_offer(10, 1, 20, text));
  EXPECT_EQ(text, "");
  // Before any watch_show there is no peer connection to take an answer, so set_watcher_answer
  // fails even with a well-formed answer.
  EXPECT_FALSE(room.set_watcher_answer(10, 1, 20, watcher_sdp("Wat1", "p")));

  std::string offer;
  // watch_show creates the watcher's peer connection and fills offer with a server offer, actpass
  // and sendonly, for the watcher to answer.
  ASSERT_TRUE(room.watch_show(10, 1, 20, offer, "127.0.0.1:443"));
  EXPECT_NE(offer.find("a=setup:actpass"), std::string::npos) << offer;
  EXPECT_NE(offer.find("a=sendonly"), std::string::npos) << offer;
  EXPECT_TRUE(room.is_watching(10, 1, 20));
  EXPECT_FALSE(room.is_watching(10, 1, 21));
  // Only an answer with a media section is accepted; the bare "v=0" line is refused.
  EXPECT_TRUE(room.set_watcher_answer(10, 1, 20, watcher_sdp("Wat1", "pppppppppppppppppppppp")));
  EXPECT_FALSE(room.set_watcher_answer(10, 1, 20, "v=0\r\n"));  // no media section

  // The watcher's own offer on its peer connection gets a sendonly answer.
  text = watcher_sdp("Wat2", "qqqqqqqqqqqqqqqqqqqqqq");
  // The watcher offers setup active, so the server's answer on the existing peer connection takes
  // the passive role and sends only.
  ASSERT_TRUE(room.answer_watcher_offer(10, 1, 20, text));
  EXPECT_NE(text.find("a=sendonly"), std::string::npos) << text;
  EXPECT_NE(text.find("a=setup:passive"), std::string::npos) << text;

  // A second watch makes a second peer connection; one removal ends both.
  ASSERT_TRUE(room.watch_show(10, 1, 20, offer, ""));
  // The room-level API lets one watcher hold two peer connections on the same show; the command
  // layer refuses this (see the second watch_show below).
  EXPECT_EQ(room.find_show(10, 1)->watcher_count(), 2u);
  EXPECT_TRUE(room.remove_watcher(10, 1, 20));
  EXPECT_EQ(room.find_show(10, 1)->watcher_count(), 0u);
  // Show 10 type 2 does not exist, so there is nothing to remove and the call fails.
  EXPECT_FALSE(room.remove_watcher(10, 2, 20));
}

TEST_F(RoomTest, RemovingAMemberEndsItsShowAndEveryWatch) {
  // Null placeholders are enough here: remove_member works from the member id and the room's
  // shows, not from the stored pointer.
  room.members[10] = nullptr;
  room.members[20] = nullptr;
  room.members[30] = nullptr;
  ASSERT_TRUE(room.add_show(10, 1, ""));
  ASSERT_TRUE(room.add_show(30, 1, ""));
  ASSERT_TRUE(room.add_show(20, 1, ""));
  std::string offer;
  ASSERT_TRUE(room.watch_show(10, 1, 20, offer, ""));
  ASSERT_TRUE(room.watch_show(30, 1, 20, offer, ""));
  // Removing member 20 ends its own show and both of its watches on shows 10 and 30, and erases
  // its member entry; a second removal finds nothing and returns false.
  EXPECT_TRUE(room.remove_member(20));
  EXPECT_EQ(room.find_show(20, 1), nullptr);
  EXPECT_FALSE(room.is_watching(10, 1, 20));
  EXPECT_FALSE(room.is_watching(30, 1, 20));
  EXPECT_EQ(room.shows().size(), 2u);
  EXPECT_EQ(room.members.count(20), 0u);
  EXPECT_FALSE(room.remove_member(20));
}

TEST_F(RoomTest, ARoomWithoutASocketMakesNoShow) {
  // A port allocator returning 0 makes the socket bind fail, so add_show refuses and leaves
  // neither a show nor a port behind.
  room.alloc_port = [] { return uint16_t{0}; };
  EXPECT_FALSE(room.add_show(10, 1, ""));
  EXPECT_TRUE(room.shows().empty());
  EXPECT_EQ(room.port(), 0);
}

// The signalling side. Guests get rooms of their own; registered users
// enter them by id.
class RoomCommandTest : public RtcManagerTest {
 protected:
  // Builds on RtcManagerTest, which supplies send, send_one, register_user and the manager these
  // helpers reach into.
  static void SetUpTestSuite() { prepare_crypto(); }

  // A guest logged in to (and, with create, owner of) the named live room.
  uint32_t guest(Client& client, const std::string& name, const std::string& room, bool create) {
    Json::Value request;
    request["msg"] = "login";
    request["data"]["name"] = name;
    request["data"]["room"] = room;
    request["data"]["password"] = "p";
    request["data"]["create"] = create;
    const Json::Value reply = send_one(client, json_text(request));
    EXPECT_EQ(reply["code"].asString(), "0") << json_text(reply);
    return reply["data"]["id"].asUInt();
  }
  // The data argument must already be JSON text, since it is pasted in unquoted; the result holds
  // every text the send produced, e.g. a reply plus a users_group message for join_room.
  std::vector<std::string> ask(Client& client, const std::string& word, const std::string& data) {
    return send(client, "{\"msg\":\"" + word + "\",\"data\":" + data + "}");
  }
  // Re-serialising through json_text makes comparisons independent of the server's layout; the
  // expected strings are written with keys in sorted order, as jsoncpp's object map emits them,
  // and a parse failure yields null.
  static std::string flat(const std::string& styled) {
    Json::Value value;
    Json::Reader().parse(styled, value);
    return json_text(value);
  }
  std::vector<std::string> ask_flat(Client& client, const std::string& word, const std::string& data) {
    std::vector<std::string> out;
    for (const std::string& text : ask(client, word, data)) out.push_back(flat(text));
    return out;
  }
  // Drains the client's queue through take(), so an empty result means nothing was pushed since
  // the previous drain.
  std::vector<std::string> pushes(Client& client) {
    std::vector<std::string> out;
    for (const std::string& text : client.take()) out.push_back(flat(text));
    return out;
  }
  // Takes room_lock around find_room, as every direct read of the manager's rooms in these tests
  // does.
  bool room_exists(uint32_t id) {
    CAutoLock guard(manager->room_lock);
    return manager->find_room(id) != nullptr;
  }
  using texts = std::vector<std::string>;
};

// The first entrant gets users null; the second gets ann listed with status 1, and ann is pushed
// bob's arrival.
TEST_F(RoomCommandTest, EnteringAndLeavingALiveRoomChat) {
  Client a, b;
  const uint32_t ga = guest(a, "ann", "live", true);
  const uint32_t gb = guest(b, "bob", "live", false);
  ASSERT_EQ(ga, 1u);
  ASSERT_EQ(gb, 2u);
  EXPECT_EQ(ask_flat(a, "login_room_chat", "{\"gid\":1}"),
            texts{"{\"code\":\"0\",\"data\":{\"gid\":1,\"users\":null},\"msg\":\"login_room_chat\"}"});
  EXPECT_EQ(ask_flat(b, "login_room_chat", "{\"gid\":1}"),
            texts{"{\"code\":\"0\",\"data\":{\"gid\":1,\"users\":[{\"id\":1,\"name\":\"ann\",\"sex\":0,"
                  "\"status\":1}]},\"msg\":\"login_room_chat\"}"});
  EXPECT_EQ(pushes(a), texts{"{\"data\":{\"gid\":1,\"id\":2,\"name\":\"bob\",\"sex\":0,\"status\":1},"
                             "\"msg\":\"group_user\"}"});
  // Twice: refused with code, no push, the show list again (none here).
  EXPECT_EQ(ask_flat(b, "login_room_chat", "{\"gid\":1}"),
            texts{"{\"code\":\"user is already in group\",\"msg\":\"login_room_chat\"}"});
  // The refused repeat entry must not notify ann again.
  EXPECT_TRUE(pushes(a).empty());
  // The codes differ between the two commands: login's "room not exist." ends with a period,
  // logoff's does not.
  EXPECT_EQ(ask_flat(b, "login_room_chat", "{\"gid\":9}"),
            texts{"{\"code\":\"room not exist.\",\"msg\":\"login_room_chat\"}"});
  EXPECT_EQ(ask_flat(b, "logoff_room_chat", "{\"gid\":9}"),
            texts{"{\"code\":\"room not exist\",\"msg\":\"logoff_room_chat\"}"});
  EXPECT_EQ(ask_flat(b, "logoff_room_chat", "{\"gid\":1}"), texts{"{\"code\":\"0\",\"msg\":\"logoff_room_chat\"}"});
  // Leaving pushes the same group_user message with status 0 and without the name and sex fields.
  EXPECT_EQ(pushes(a), texts{"{\"data\":{\"gid\":1,\"id\":2,\"status\":0},\"msg\":\"group_user\"}"});
  // Not a member any more: still "0", nothing pushed.
  EXPECT_EQ(ask_flat(b, "logoff_room_chat", "{\"gid\":1}"), texts{"{\"code\":\"0\",\"msg\":\"logoff_room_chat\"}"});
  EXPECT_TRUE(pushes(a).empty());
  // A text gid is a conversion failure answered by the dispatcher.
  EXPECT_EQ(ask_flat(b, "login_room_chat", "{\"gid\":\"1\"}").size(), 1u);
}

TEST_F(RoomCommandTest, GroupChatPresenceListsTheGroupsMembers) {
  Client owner, member, outsider;
  // Registered users, unlike guests, get a face field and, here, sex 1 in every listing and push.
  const uint32_t o = register_user(owner, "olga", "pw");
  const uint32_t m = register_user(member, "mike", "pw");
  register_user(outsider, "otto", "pw");
  const Json::Value made = send_one(owner, "{\"msg\":\"add_group_chat\",\"data\":{\"name\":\"team\"}}");
  const uint32_t gid = made["data"]["id"].asUInt();
  // The member row is inserted straight into group_user with positional parameters, bypassing any
  // command.
  ASSERT_TRUE(manager->db.exec("insert into group_user(id, uid) values(?,?)", {int64_t{gid}, int64_t{m}}));
  const std::string g = std::to_string(gid);
  // mike is listed with status 0 because he has a group_user row but has not yet entered the group
  // chat.
  EXPECT_EQ(ask_flat(owner, "login_group_chat", "{\"gid\":" + g + "}"),
            texts{"{\"code\":\"0\",\"data\":{\"gid\":" + g + ",\"users\":[{\"face\":\"\",\"id\":" +
                  std::to_string(m) + ",\"name\":\"mike\",\"sex\":1,\"status\":0}]},\"msg\":\"login_group_chat\"}"});
  const texts in = ask_flat(member, "login_group_chat", "{\"gid\":" + g + "}");
  ASSERT_EQ(in.size(), 1u);
  EXPECT_NE(in[0].find("\"id\":" + std::to_string(o) + ",\"name\":\"olga\",\"sex\":1,\"status\":1"),
            std::string::npos)
      << in[0];
  // The owner's push for mike's entry carries the full profile with status 1.
  EXPECT_EQ(pushes(owner), texts{"{\"data\":{\"face\":\"\",\"gid\":" + g + ",\"id\":" + std::to_string(m) +
                                 ",\"name\":\"mike\",\"sex\":1,\"status\":1},\"msg\":\"group_user\"}"});
  // Somebody without a row of the group is let in; the others hear only
  // the group id.
  EXPECT_EQ(ask(outsider, "login_group_chat", "{\"gid\":" + g + "}").size(), 1u);
  // The outsider has no group_user row, so the owner's push carries only the gid.
  EXPECT_EQ(pushes(owner), texts{"{\"data\":{\"gid\":" + g + "},\"msg\":\"group_user\"}"});
  // Discards whatever the member was pushed meanwhile, so the following asks are checked on their
  // own.
  member.take();
  EXPECT_EQ(ask_flat(member, "login_group_chat", "{\"gid\":" + g + "}"),
            texts{"{\"code\":\"user is already in room\",\"msg\":\"login_group_chat\"}"});
  EXPECT_EQ(ask_flat(member, "login_group_chat", "{\"gid\":5}"),
            texts{"{\"code\":\"group not exist.\",\"msg\":\"login_group_chat\"}"});
  EXPECT_EQ(ask_flat(member, "logoff_group_chat", "{\"gid\":5}"),
            texts{"{\"code\":\"group not exist\",\"msg\":\"logoff_group_chat\"}"});
  EXPECT_EQ(ask_flat(member, "logoff_group_chat", "{\"gid\":" + g + "}"),
            texts{"{\"code\":\"0\",\"msg\":\"logoff_group_chat\"}"});
  EXPECT_EQ(pushes(owner), texts{"{\"data\":{\"gid\":" + g + ",\"id\":" + std::to_string(m) +
                                 ",\"status\":0},\"msg\":\"group_user\"}"});
}

// Five guests create room0 to room4, which get room ids 1 to 5 in creation order.
TEST_F(RoomCommandTest, FindListJoinLeaveAndRoomMessages) {
  std::vector<std::unique_ptr<Client>> owners;
  for (int i = 0; i < 5; ++i) {
    owners.push_back(std::make_unique<Client>());
    guest(*owners.back(), "o" + std::to_string(i), "room" + std::to_string(i), true);
  }
  Client& a = *owners[0];
  Client& b = *owners[1];
  EXPECT_EQ(ask_flat(a, "find_room", "{\"room\":3}"), texts{"{\"code\":\"0\",\"data\":[3],\"msg\":\"find_room\"}"});
  // An unmatched find_room still answers code 0, just without a data key.
  EXPECT_EQ(ask_flat(a, "find_room", "{\"room\":8}"), texts{"{\"code\":\"0\",\"msg\":\"find_room\"}"});

  struct Page {
    const char* data;
    const char* reply;
  };
  // The entries work out as follows: idx 1 with page 2 starts at position 2, and the reply writes
  // the rooms at their absolute positions, so slots 0 and 1 are null and ids 3 and 4 follow; page
  // must lie in 1 to 1000 and idx must not be negative.
  const Page pages[] = {
      {"{\"idx\":0,\"page\":10}", "{\"code\":\"0\",\"data\":[1,2,3,4,5],\"msg\":\"list_room\"}"},
      {"{\"idx\":1,\"page\":10}", "{\"code\":\"0\",\"msg\":\"list_room\"}"},
      {"{\"idx\":1,\"page\":2}", "{\"code\":\"0\",\"data\":[null,null,3,4],\"msg\":\"list_room\"}"},
      // idx x page is 2^32 x 125: in 32 bits it wraps to the first page.
      {"{\"idx\":536870912,\"page\":1000}", "{\"code\":\"0\",\"msg\":\"list_room\"}"},
      {"{\"idx\":2147483647,\"page\":1000}", "{\"code\":\"0\",\"msg\":\"list_room\"}"},
      {"{\"idx\":0,\"page\":0}", "{\"code\":\"bad parameter\",\"msg\":\"list_room\"}"},
      {"{\"idx\":0,\"page\":1001}", "{\"code\":\"bad parameter\",\"msg\":\"list_room\"}"},
      {"{\"idx\":-1,\"page\":5}", "{\"code\":\"bad parameter\",\"msg\":\"list_room\"}"},
  };
  for (const Page& p : pages) EXPECT_EQ(ask_flat(a, "list_room", p.data), texts{p.reply}) << p.data;

  // Room id 0 is refused with the "room id too long." code rather than as a missing room.
  EXPECT_EQ(ask_flat(a, "join_room", "{\"room\":0}"), texts{"{\"code\":\"room id too long.\",\"msg\":\"join_room\"}"});
  EXPECT_EQ(ask_flat(a, "join_room", "{\"room\":77}"), texts{"{\"code\":\"room not exist.\",\"msg\":\"join_room\"}"});
  // join_room answers with two texts: the reply and a users_group listing the other members, which
  // has no users key when the room is empty.
  EXPECT_EQ(ask_flat(a, "join_room", "{\"room\":3}"),
            (texts{"{\"code\":\"0\",\"msg\":\"join_room\"}", "{\"data\":{\"group\":3},\"msg\":\"users_group\"}"}));
  EXPECT_EQ(ask_flat(b, "join_room", "{\"room\":3}"),
            (texts{"{\"code\":\"0\",\"msg\":\"join_room\"}",
                   "{\"data\":{\"group\":3,\"users\":[1]},\"msg\":\"users_group\"}"}));
  EXPECT_EQ(pushes(a), texts{"{\"data\":{\"group\":3,\"peer\":2,\"state\":\"on\"},\"msg\":\"user_group\"}"});
  // A repeat join is refused, yet the users_group list is still sent.
  EXPECT_EQ(ask_flat(b, "join_room", "{\"room\":3}"),
            (texts{"{\"code\":\"user is already in room\",\"msg\":\"join_room\"}",
                   "{\"data\":{\"group\":3,\"users\":[1]},\"msg\":\"users_group\"}"}));

  // Room messages reach every other member, also from a non-member.
  Client& c = *owners[2];
  // c is not a member of room 3, yet the message is delivered; the reply echoes data without the
  // msg text, while the push carries all fields, including the extra x.
  EXPECT_EQ(ask_flat(c, "msg_group_chat", "{\"gid\":3,\"msg\":\"hi\",\"x\":1}"),
            texts{"{\"code\":\"0\",\"data\":{\"gid\":3,\"x\":1},\"msg\":\"msg_group_chat\"}"});
  const texts delivered{"{\"data\":{\"gid\":3,\"msg\":\"hi\",\"x\":1},\"msg\":\"msg_group_chat\"}"};
  EXPECT_EQ(pushes(a), delivered);
  EXPECT_EQ(pushes(b), delivered);
  EXPECT_EQ(ask_flat(c, "msg_group_chat", "{\"gid\":30,\"msg\":\"hi\"}"),
            texts{"{\"code\":\"room not exist\",\"data\":{\"gid\":30},\"msg\":\"msg_group_chat\"}"});

  // Leaving a missing room is refused; a successful leave pushes state off to the remaining
  // members.
  EXPECT_EQ(ask_flat(b, "leave_room", "{\"room\":30}"), texts{"{\"code\":\"room not exist\",\"msg\":\"leave_room\"}"});
  EXPECT_EQ(ask_flat(b, "leave_room", "{\"room\":3}"), texts{"{\"code\":\"0\",\"msg\":\"leave_room\"}"});
  EXPECT_EQ(pushes(a), texts{"{\"data\":{\"group\":3,\"peer\":2,\"state\":\"off\"},\"msg\":\"user_group\"}"});
}

TEST_F(RoomCommandTest, JoinRefusesTheHundredAndSecondMemberEvenIfAlreadyIn) {
  Client a;
  guest(a, "a", "crowd", true);
  ask(a, "join_room", "{\"room\":1}");
  {
    CAutoLock guard(manager->room_lock);
    RtcChatRoom* room = manager->find_room(1);
    // With a already in, these hundred placeholders bring the room to 101 members, and the cap is
    // checked before membership, so even a's repeat join gets the max-count code.
    for (uint32_t id = 1000; id < 1100; ++id) room->members[id] = nullptr;
  }
  EXPECT_EQ(ask_flat(a, "join_room", "{\"room\":1}"),
            texts{"{\"code\":\"room max user count.\",\"msg\":\"join_room\"}"});
  CAutoLock guard(manager->room_lock);
  RtcChatRoom* room = manager->find_room(1);
  // The placeholders are erased again under the lock so the room ends the test holding only a.
  for (uint32_t id = 1000; id < 1100; ++id) room->members.erase(id);
}

TEST_F(RoomCommandTest, ACloseDropsOnlyTheLiveRoomsItLeftEmptyAndNotAnOnlineOwners) {
  Client owner, visitor, stranger, late;
  guest(owner, "own", "mine", true);    // room 1, owner 1, nobody entered
  guest(visitor, "vis", "yours", true); // room 2, owner 2
  guest(stranger, "str", "other", true);  // room 3, owner 3
  // The stranger enters and leaves its own room 3 before any close, so room 3 is already empty
  // when the visitor closes.
  ask(visitor, "join_room", "{\"room\":1}");
  ask(stranger, "join_room", "{\"room\":3}");
  ask(stranger, "leave_room", "{\"room\":3}");
  // The visitor leaves room 1 empty, but its owner is online: it stays.
  // Room 2 is the visitor's own and empty: it goes. Room 3, emptied
  // earlier by its online owner, is none of this close's business.
  visitor.close();
  // room_exists checks each id under room_lock after the close has been handled.
  EXPECT_TRUE(room_exists(1));
  EXPECT_FALSE(room_exists(2));
  EXPECT_TRUE(room_exists(3));
  // A guest that just made its room keeps it through others' closes.
  guest(late, "late", "fresh", true);
  // Room 3's owner is now gone and the room empty, so this close drops it; room 1 survives because
  // its owner is still online.
  stranger.close();
  EXPECT_TRUE(room_exists(1));
  EXPECT_FALSE(room_exists(3));
  EXPECT_TRUE(room_exists(2));  // "fresh" got the free id 2
  // The owner's own close drops the room nobody is in.
  owner.close();
  // With its owner gone and no member left, room 1 is dropped on this close.
  EXPECT_FALSE(room_exists(1));
}

TEST_F(RoomCommandTest, ShowCommandsRefuseAndNegotiate) {
  Client a, b, c;
  // c logs in to the room but never joins it, so it serves for the membership refusals.
  guest(a, "a", "stage", true);
  guest(b, "b", "stage", false);
  guest(c, "c", "stage", false);
  ask(a, "join_room", "{\"room\":1}");
  ask(b, "join_room", "{\"room\":1}");
  // Drops the push a received when b joined, so later checks on a start empty.
  a.take();
  // Refusals: room, membership, peer membership.
  EXPECT_EQ(ask_flat(a, "on_show", "{\"gid\":9,\"type\":1}"),
            texts{"{\"code\":\"room not exist\",\"data\":{\"gid\":9,\"type\":1},\"msg\":\"on_show\"}"});
  EXPECT_EQ(ask_flat(c, "on_show", "{\"gid\":1,\"type\":1}"),
            texts{"{\"code\":\"user no in room\",\"data\":{\"gid\":1,\"type\":1},\"msg\":\"on_show\"}"});
  EXPECT_EQ(ask_flat(c, "whep_show", "{\"gid\":1,\"tid\":1,\"type\":1,\"sdp\":\"\"}"),
            texts{"{\"code\":\"user no in room\",\"msg\":\"whep_show\"}"});
  EXPECT_EQ(ask_flat(b, "answer_show", "{\"gid\":1,\"tid\":3,\"type\":1,\"sdp\":\"\"}"),
            texts{"{\"code\":\"peer no in room\",\"msg\":\"answer_show\"}"});
  // Type 3 is refused with the same max-screen code that a second type 2 gets below.
  EXPECT_EQ(ask_flat(a, "on_show", "{\"gid\":1,\"type\":3}"),
            texts{"{\"code\":\"room show reach max screen\",\"data\":{\"gid\":1,\"type\":3},\"msg\":\"on_show\"}"});
  EXPECT_EQ(ask_flat(a, "off_show", "{\"gid\":1,\"type\":1}"), texts{"{\"code\":\"user no onshow\",\"msg\":\"off_show\"}"});

  // whip_show without on_show: code "0", no sdp, the others still hear it.
  EXPECT_EQ(ask_flat(a, "whip_show", "{\"gid\":1,\"type\":1,\"sdp\":\"x\"}"),
            texts{"{\"code\":\"0\",\"data\":{\"gid\":1,\"type\":1},\"msg\":\"whip_show\"}"});
  EXPECT_EQ(pushes(b), texts{"{\"data\":{\"fid\":1,\"gid\":1,\"type\":1},\"msg\":\"on_show\"}"});

  EXPECT_EQ(ask_flat(a, "on_show", "{\"gid\":1,\"type\":1}"),
            texts{"{\"code\":\"0\",\"data\":{\"gid\":1,\"type\":1},\"msg\":\"on_show\"}"});
  // a may hold a type 1 and a type 2 show together; the type 2 takes the room's only screen slot,
  // so b's type 2 is refused next.
  EXPECT_EQ(ask_flat(a, "on_show", "{\"gid\":1,\"type\":2}").size(), 1u);
  EXPECT_EQ(ask_flat(b, "on_show", "{\"gid\":1,\"type\":2}"),
            texts{"{\"code\":\"room show reach max screen\",\"data\":{\"gid\":1,\"type\":2},\"msg\":\"on_show\"}"});
  EXPECT_EQ(ask_flat(b, "on_show", "{\"gid\":1,\"type\":1}").size(), 1u);
  // b's second type 1 show is refused with the max-count code.
  EXPECT_EQ(ask_flat(b, "on_show", "{\"gid\":1,\"type\":1}"),
            texts{"{\"code\":\"room show reach max count\",\"data\":{\"gid\":1,\"type\":1},\"msg\":\"on_show\"}"});
  EXPECT_TRUE(pushes(b).empty());  // on_show pushes nothing

  // With a's show in place, offer_show returns the server's answer, which must begin with "v=0",
  // and again pushes on_show to b.
  Json::Value whip;
  whip["msg"] = "offer_show";
  whip["data"]["gid"] = 1;
  whip["data"]["type"] = 1;
  whip["data"]["sdp"] = publisher_offer("Pub1");
  const Json::Value answered = send_one(a, json_text(whip));
  EXPECT_EQ(answered["code"].asString(), "0");
  EXPECT_EQ(answered["data"]["sdp"].asString().rfind("v=0\r\n", 0), 0u) << json_text(answered);
  EXPECT_EQ(pushes(b), texts{"{\"data\":{\"fid\":1,\"gid\":1,\"type\":1},\"msg\":\"on_show\"}"});

  // Server-offer watching, then a second watch is refused.
  const Json::Value watched = send_one(b, "{\"msg\":\"watch_show\",\"data\":{\"gid\":1,\"tid\":1,\"type\":1,"
                                          "\"watch\":true}}");
  EXPECT_EQ(watched["code"].asString(), "0");
  EXPECT_NE(watched["data"]["sdp"].asString().find("a=setup:actpass"), std::string::npos);
  EXPECT_EQ(ask_flat(b, "watch_show", "{\"gid\":1,\"tid\":1,\"type\":1,\"watch\":true}"),
            texts{"{\"code\":\"user is watching\",\"data\":{\"gid\":1,\"tid\":1,\"type\":1,\"watch\":true},"
                  "\"msg\":\"watch_show\"}"});
  Json::Value answer;
  answer["msg"] = "answer_show";
  answer["data"]["gid"] = 1;
  answer["data"]["tid"] = 1;
  answer["data"]["type"] = 1;
  answer["data"]["sdp"] = watcher_sdp("Wat1", "pppppppppppppppppppppp");
  // The answer is applied to b's peer connection and the reply carries only the gid.
  EXPECT_EQ(ask_flat(b, "answer_show", json_text(answer["data"])),
            texts{"{\"code\":\"0\",\"data\":{\"gid\":1},\"msg\":\"answer_show\"}"});
  // watch false ends b's watch and echoes the request data.
  EXPECT_EQ(ask_flat(b, "watch_show", "{\"gid\":1,\"tid\":1,\"type\":1,\"watch\":false}"),
            texts{"{\"code\":\"0\",\"data\":{\"gid\":1,\"tid\":1,\"type\":1,\"watch\":false},\"msg\":\"watch_show\"}"});

  // Client-offer watching: mode 1 gives no sdp, whep_show answers.
  EXPECT_EQ(ask_flat(b, "watch_show", "{\"gid\":1,\"tid\":1,\"type\":1,\"watch\":true,\"mode\":1}"),
            texts{"{\"code\":\"0\",\"data\":{\"gid\":1,\"tid\":1,\"type\":1,\"watch\":true},\"msg\":\"watch_show\"}"});
  Json::Value whep = answer;
  whep["data"]["sdp"] = watcher_sdp("Wat2", "qqqqqqqqqqqqqqqqqqqqqq");
  const Json::Value whep_reply = send_one(b, "{\"msg\":\"whep_show\",\"data\":" + json_text(whep["data"]) + "}");
  EXPECT_NE(whep_reply["data"]["sdp"].asString().find("a=sendonly"), std::string::npos) << json_text(whep_reply);
  // Without a peer connection on the show the answer is empty.
  EXPECT_EQ(ask_flat(a, "whep_show", "{\"gid\":1,\"tid\":2,\"type\":1,\"sdp\":\"v=0\"}"),
            texts{"{\"code\":\"0\",\"data\":{\"gid\":1,\"sdp\":\"\",\"tid\":2,\"type\":1},\"msg\":\"whep_show\"}"});

  // A newcomer's show list leaves out its own shows.
  EXPECT_EQ(ask_flat(b, "join_room", "{\"room\":1}").back(),
            "{\"data\":{\"gid\":1,\"show\":[{\"id\":1,\"type\":1},{\"id\":1,\"type\":2}]},\"msg\":\"list_show\"}");

  // off_show with -1 ends every show of the caller.
  EXPECT_EQ(ask_flat(a, "off_show", "{\"gid\":1,\"type\":-1}"),
            texts{"{\"code\":\"0\",\"data\":{\"gid\":1,\"type\":-1},\"msg\":\"off_show\"}"});
  EXPECT_EQ(pushes(b), texts{"{\"data\":{\"fid\":1,\"gid\":1,\"type\":-1},\"msg\":\"off_show\"}"});
  CAutoLock guard(manager->room_lock);
  EXPECT_EQ(manager->find_room(1)->shows().size(), 1u);
}

// A guest's room has port 0 until a show needs a socket; with the allocator forced to 0, on_show
// is refused with the no-media-port code and no show is created.
TEST_F(RoomCommandTest, ARoomWithoutASocketRefusesShows) {
  Client a;
  guest(a, "a", "quiet", true);
  ask(a, "join_room", "{\"room\":1}");
  {
    CAutoLock guard(manager->room_lock);
    RtcChatRoom* room = manager->find_room(1);
    // Rooms bind their socket only when a show needs it.
    EXPECT_EQ(room->port(), 0);
    room->alloc_port = [] { return uint16_t{0}; };
  }
  EXPECT_EQ(ask_flat(a, "on_show", "{\"gid\":1,\"type\":1}"),
            texts{"{\"code\":\"room show no media port\",\"data\":{\"gid\":1,\"type\":1},\"msg\":\"on_show\"}"});
  CAutoLock guard(manager->room_lock);
  EXPECT_TRUE(manager->find_room(1)->shows().empty());
}

}  // namespace
