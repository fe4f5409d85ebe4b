// Publishing and playing sessions against the process's stream registry:
// admission (one publisher, maxcount, authorisation), names, sub-streams,
// pause and resume, and the registration each session leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtmp/rtmp_application.h"
#include "session_test_util.h"

using session_test::client;
using session_test::code_of;
using session_test::name_of;
using session_test::values_of;

namespace {

// One record per call to the fake authorisation callback; the tests read role and target to check
// what the session asked about.
struct auth_call {
  std::string type, role, target;
};
// Every call fake_auth receives, in order; SetUp clears it, so counts and back() refer only to the
// running test.
std::vector<auth_call> g_calls;
// The answer fake_auth gives; SetUp sets it to true and a test sets it to false to see the refusal
// paths.
bool g_allow = true;

// Installed through set_rtmp_auth_check, it records its arguments before answering, so a refused
// request is still counted and its target can be checked.
bool fake_auth(const std::string& type, const std::string& role, const std::string& target) {
  g_calls.push_back({type, role, target});
  return g_allow;
}

// Uses the process-wide RTMPManager, so any registration a test leaves behind is seen by the next;
// the tests therefore check that closing removes what they added.
class StreamsTest : public ::testing::Test {
 protected:
  // The recorded calls and the answer are reset before the callback is installed, so the first
  // request of a test starts from an empty record and a yes.
  void SetUp() override {
    ResetConfig();
    session_test::ensure_hub();
    g_calls.clear();
    g_allow = true;
    set_rtmp_auth_check(&fake_auth);
  }
  // Removing the callback and the auth URL keeps a later test from being refused the way
  // ConfiguredButUnreachableCallbackRefuses is.
  void TearDown() override {
    set_rtmp_auth_check(nullptr);
    SetAuthUrl("");
    ResetConfig();
  }
  RTMPManager& hub() { return RTMPManager::instance(); }
};

// A connected session ready for stream commands.
struct peer {
  // After the handshake and connect, replies() drains the connect answers, so a test's later
  // replies() holds only what its own commands produced.
  explicit peer(const std::string& app = "live") : c(s) {
    c.skip_handshake();
    EXPECT_EQ(c.connect(app, "rtmp://127.0.0.1/live"), 0);
    c.replies();
  }
  // Closing on scope exit removes whatever publisher or player registration the session made;
  // checks placed after a peer's block rely on this.
  ~peer() { s.on_close(); }
  // s is declared before c, so the session exists when c is bound to it in the constructor's
  // initialiser list.
  RTMPServerSession s{0, nullptr};
  client c;
};

// Registry keys are this prefix plus the stream name, for example kUrl + "cam1" for a publish of
// "cam1" under app "live".
const std::string kUrl = "rtmp://127.0.0.1/live/";

TEST_F(StreamsTest, EncoderSequence) {
  peer p;
  ASSERT_EQ(p.c.call("releaseStream", 2, {AMFValue::null(), AMFValue("cam1")}), 0);
  ASSERT_EQ(p.c.call("FCPublish", 3, {AMFValue::null(), AMFValue("cam1")}), 0);
  ASSERT_EQ(p.c.call("createStream", 4, {AMFValue::null()}), 0);
  // The trailing argument is the message stream the command is sent on; the onStatus reply below
  // comes back with stream_id 1.
  ASSERT_EQ(p.c.call("publish", 5, {AMFValue::null(), AMFValue("cam1"), AMFValue("live")}, 1), 0);
  auto m = p.c.replies();
  // The six replies are, in order: the releaseStream result, the FCPublish result and onFCPublish,
  // the createStream result carrying 1, onStatus, and the publish result.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(name_of(m[0]), "_result");
  EXPECT_EQ(values_of(m[0])[3].kind(), AMF_UNDEFINED);
  EXPECT_EQ(name_of(m[1]), "_result");
  EXPECT_EQ(name_of(m[2]), "onFCPublish");
  EXPECT_EQ(code_of(m[2]), "NetStream.Publish.Start");
  EXPECT_EQ(values_of(m[3])[3].as_number(), 1);
  EXPECT_EQ(name_of(m[4]), "onStatus");
  EXPECT_EQ(m[4].stream_id, 1u);
  EXPECT_EQ(code_of(m[4]), "NetStream.Publish.Start");
  EXPECT_EQ(amf_get(*values_of(m[4])[3].object_ptr(), "details").as_string(), "cam1");
  EXPECT_EQ(name_of(m[5]), "_result");
  EXPECT_EQ(values_of(m[5])[3].kind(), AMF_NULL);
  EXPECT_TRUE(hub().has_publisher(kUrl + "cam1"));
  ASSERT_EQ(g_calls.size(), 1u);  // FCPublish asked; publish of the same name did not
  EXPECT_EQ(g_calls[0].role, "publisher");
  EXPECT_EQ(g_calls[0].target, "/live/cam1");
  // Once the session is closed, the stream has neither publisher nor players and its application
  // is gone from the registry.
  p.s.on_close();
  EXPECT_FALSE(hub().has_publisher(kUrl + "cam1"));
  EXPECT_EQ(hub().find_application(kUrl + "cam1"), nullptr);
}

TEST_F(StreamsTest, SecondPublisherRefusedFirstKeepsStream) {
  peer first;
  ASSERT_EQ(first.c.call("publish", 1, {AMFValue::null(), AMFValue("cam2")}, 1), 0);
  {
    peer second;
    // A refused FCPublish and a refused publish produce differently worded error texts; both are
    // checked here.
    EXPECT_EQ(second.c.call("FCPublish", 2, {AMFValue::null(), AMFValue("cam2")}), 110);
    EXPECT_EQ(second.s.error_text, "already has a publisher(" + kUrl + "cam2)");
    EXPECT_EQ(second.s.role, kRoleNone);  // refused: no role, no stream-off
  }
  {
    peer third;
    EXPECT_EQ(third.c.call("publish", 2, {AMFValue::null(), AMFValue("cam2")}, 1), 110);
    EXPECT_EQ(third.s.error_text, "already have a publisher(" + kUrl + "cam2)");
  }
  auto app = hub().find_application(kUrl + "cam2");
  ASSERT_NE(app, nullptr);
  // The refused sessions leave the first publisher registered on the stream.
  EXPECT_EQ(app->get_publisher(), &first.s);
}

TEST_F(StreamsTest, MaxCountRefusesOnlyNewStreams) {
  // With maxcount 1, the application the waiting player creates counts as the single stream, so
  // only names that would need a new application are refused.
  g_rtmp_config.maxcount = 1;
  peer player;
  ASSERT_EQ(player.c.call("play", 0, {AMFValue::null(), AMFValue("wait1")}, 1), 0);
  // The stream the waiting player created may still be published.
  peer publisher;
  EXPECT_EQ(publisher.c.call("FCPublish", 1, {AMFValue::null(), AMFValue("wait1")}), 0) << publisher.s.error_text;
  peer other;
  EXPECT_EQ(other.c.call("FCPublish", 1, {AMFValue::null(), AMFValue("other1")}), 110);
  EXPECT_EQ(other.s.error_text, "add publisher failed ( maxcount )");
  peer other2;
  EXPECT_EQ(other2.c.call("publish", 1, {AMFValue::null(), AMFValue("other2")}, 1), 110);
  EXPECT_EQ(other2.s.error_text, "add publisher failed( maxcount )");
  // A refused FCPublish leaves no application behind.
  EXPECT_EQ(hub().find_application(kUrl + "other1"), nullptr);
}

TEST_F(StreamsTest, NameDerivation) {
  {
    peer p("live/cam3");
    // With an empty publish name, the part of the app after "live/" becomes the stream name.
    ASSERT_EQ(p.c.call("publish", 1, {AMFValue::null(), AMFValue("")}, 1), 0) << p.s.error_text;
    EXPECT_EQ(p.s.stream_name, "cam3");
  }
  {
    peer p("live/sub");
    ASSERT_EQ(p.c.call("publish", 1, {AMFValue::null(), AMFValue("cam4")}, 1), 0);
    // With a name given, the app's trailing part is prefixed to it: "live/sub" and "cam4" give
    // "subcam4".
    EXPECT_EQ(p.s.stream_name, "subcam4");
  }
  {
    peer p;
    ASSERT_EQ(p.c.call("publish", 1, {AMFValue::null(), AMFValue("cam5?token=abc")}, 1), 0);
    EXPECT_EQ(p.s.stream_name, "cam5");
    // The query is split off at '?' and kept apart, yet the callback's target keeps it, and the
    // registry key uses the bare name.
    EXPECT_EQ(p.s.stream_query, "token=abc");
    ASSERT_FALSE(g_calls.empty());
    EXPECT_EQ(g_calls.back().target, "/live/cam5?token=abc");
    EXPECT_TRUE(hub().has_publisher(kUrl + "cam5"));
  }
  {
    peer p;
    EXPECT_EQ(p.c.call("FCPublish", 1, {AMFValue::null(), AMFValue("")}), 110);
    EXPECT_EQ(p.s.error_text, "stream name cannot be empty.");
  }
  {
    peer p;
    EXPECT_EQ(p.c.call("publish", 1, {AMFValue::null(), AMFValue("a/b")}, 1), 110);
    EXPECT_EQ(p.s.error_text, "bad stream name( a/b )");
  }
  {
    peer p("rec");
    ASSERT_EQ(p.c.call("publish", 1, {AMFValue::null(), AMFValue("cam6")}, 1), 0);
    // The target starts with the connected app, here "/rec" and not "/live".
    EXPECT_EQ(g_calls.back().target, "/rec/cam6");
  }
}

TEST_F(StreamsTest, AuthorisationRefusals) {
  g_allow = false;
  {
    peer p;
    EXPECT_EQ(p.c.call("publish", 1, {AMFValue::null(), AMFValue("cam7")}, 1), 110);
    EXPECT_EQ(p.s.error_text, " rtmp publisher auth failed!");
    EXPECT_FALSE(hub().has_publisher(kUrl + "cam7"));
    // A refused publish leaves the session without a role.
    EXPECT_EQ(p.s.role, kRoleNone);
  }
  {
    peer p;
    EXPECT_EQ(p.c.call("play", 0, {AMFValue::null(), AMFValue("cam7?token=abc")}, 1), 110);
    EXPECT_EQ(p.s.error_text, " rtmp player auth failed!");
    EXPECT_EQ(g_calls.back().target, "/live/cam7?token=abc");
    EXPECT_EQ(g_calls.back().role, "player");
    // A refused play creates no application.
    EXPECT_EQ(hub().find_application(kUrl + "cam7"), nullptr);
  }
  {
    // play2 asks like play does.
    peer p;
    AMFObject o;
    o["streamName"] = AMFValue("cam7");
    // Counting from here shows that play2 asks the callback exactly once.
    const size_t before = g_calls.size();
    EXPECT_EQ(p.c.call("play2", 3, {AMFValue::null(), AMFValue(o)}, 1), 110);
    EXPECT_EQ(g_calls.size(), before + 1);
    EXPECT_EQ(p.s.error_text, " rtmp player auth failed!");
  }
}

// A play before connect is refused before anything is sent or the
// callback is asked about a stream with no application URL.
TEST_F(StreamsTest, PlayBeforeConnectAsksNobodyAndSendsNothing) {
  {
    RTMPServerSession s(0, nullptr);
    client c(s);
    c.skip_handshake();
    EXPECT_EQ(c.call("play", 0, {AMFValue::null(), AMFValue("cam31")}, 1), 110);
    EXPECT_EQ(s.error_text, "play before connect( cam31 )");
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(c.replies().empty());
    s.on_close();
  }
  {
    RTMPServerSession s(0, nullptr);
    client c(s);
    c.skip_handshake();
    AMFObject o;
    o["streamName"] = AMFValue("cam31");
    EXPECT_EQ(c.call("play2", 3, {AMFValue::null(), AMFValue(o)}, 1), 110);
    EXPECT_EQ(s.error_text, "play before connect( cam31 )");
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(c.replies().empty());
    s.on_close();
  }
}

TEST_F(StreamsTest, ConfiguredButUnreachableCallbackRefuses) {
  // No callback installed while "authurl" is configured: nobody may pass.
  set_rtmp_auth_check(nullptr);
  // SetAuthUrl accepts the URL; with no callback installed, the publish below is still refused.
  ASSERT_TRUE(SetAuthUrl("http://127.0.0.1:9/check"));
  peer p;
  EXPECT_EQ(p.c.call("publish", 1, {AMFValue::null(), AMFValue("cam30")}, 1), 110);
  EXPECT_EQ(p.s.error_text, " rtmp publisher auth failed!");
}

TEST_F(StreamsTest, GrantCoversOnlyItsStream) {
  peer p;
  ASSERT_EQ(p.c.call("play", 0, {AMFValue::null(), AMFValue("cam8")}, 1), 0);
  // The first play of cam8 asks once, and the repeat does not ask again.
  ASSERT_EQ(g_calls.size(), 1u);
  ASSERT_EQ(p.c.call("play", 0, {AMFValue::null(), AMFValue("cam8")}, 1), 0);
  EXPECT_EQ(g_calls.size(), 1u);  // the same stream: granted already
  g_allow = false;
  AMFObject o;
  o["streamName"] = AMFValue("cam9");
  // A different stream asks again (count 2) and gets the new answer, a refusal.
  EXPECT_EQ(p.c.call("play2", 3, {AMFValue::null(), AMFValue(o)}, 1), 110);
  EXPECT_EQ(g_calls.size(), 2u);
}

TEST_F(StreamsTest, PlayerSequenceAndRegistration) {
  peer p;
  ASSERT_EQ(p.c.call("createStream", 2, {AMFValue::null()}), 0);
  ASSERT_EQ(p.c.call("play", 0, {AMFValue::null(), AMFValue("cam10?token=1")}, 1), 0);
  auto m = p.c.replies();
  // The five replies are the createStream result, a type 4 message, Play.Reset, Play.Start on
  // stream 1, and the type 18 |RtmpSampleAccess.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[1].type, 4);
  EXPECT_EQ(m[1].payload, std::string("\x00\x00\x00\x00\x00\x01", 6));
  EXPECT_EQ(code_of(m[2]), "NetStream.Play.Reset");
  EXPECT_EQ(code_of(m[3]), "NetStream.Play.Start");
  EXPECT_EQ(m[3].stream_id, 1u);
  EXPECT_EQ(m[4].type, 18);
  EXPECT_EQ(name_of(m[4]), "|RtmpSampleAccess");
  EXPECT_EQ(p.s.stream_name, "cam10");
  auto app = hub().find_application(kUrl + "cam10");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->player_count(), 1u);

  // play2 of another stream changes the name but not the registration; the
  // close still removes the player from the stream it was added to.
  AMFObject o;
  o["streamName"] = AMFValue("cam11");
  ASSERT_EQ(p.c.call("play2", 3, {AMFValue::null(), AMFValue(o)}, 1), 0);
  EXPECT_EQ(p.s.stream_name, "cam11");
  // play2 of cam11 creates no application for it; only the name changes.
  EXPECT_EQ(hub().find_application(kUrl + "cam11"), nullptr);
  app.reset();
  p.s.on_close();
  EXPECT_EQ(hub().find_application(kUrl + "cam10"), nullptr);
}

TEST_F(StreamsTest, OneRolePerSession) {
  {
    peer p;
    ASSERT_EQ(p.c.call("play", 0, {AMFValue::null(), AMFValue("cam12")}, 1), 0);
    // A session that already plays is refused a publish, and no publisher is registered for the
    // other name.
    EXPECT_EQ(p.c.call("publish", 1, {AMFValue::null(), AMFValue("cam13")}, 1), 110);
    EXPECT_EQ(p.s.error_text, "a player cannot publish( cam13 )");
    EXPECT_FALSE(hub().has_publisher(kUrl + "cam13"));
  }
  // Closing the player emptied cam12, so its application is gone.
  EXPECT_EQ(hub().find_application(kUrl + "cam12"), nullptr);
  {
    peer p;
    ASSERT_EQ(p.c.call("publish", 1, {AMFValue::null(), AMFValue("cam14")}, 1), 0);
    // A publisher's play is refused without adding it as a player of its own stream.
    EXPECT_EQ(p.c.call("play", 0, {AMFValue::null(), AMFValue("cam14")}, 1), 110);
    EXPECT_EQ(p.s.error_text, "a publisher cannot play( cam14 )");
    auto app = hub().find_application(kUrl + "cam14");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->player_count(), 0u);
  }
  EXPECT_EQ(hub().find_application(kUrl + "cam14"), nullptr);
}

TEST_F(StreamsTest, SubStreams) {
  peer p;
  ASSERT_EQ(p.c.call("FCPublish", 1, {AMFValue::null(), AMFValue("cam15")}), 0);
  // A second FCPublish on the same session becomes a sub-stream with message stream 2, not yet a
  // registered publisher.
  ASSERT_EQ(p.c.call("FCPublish", 2, {AMFValue::null(), AMFValue("cam16")}), 0);
  ASSERT_EQ(p.s.sub_streams.size(), 1u);
  EXPECT_EQ(p.s.sub_streams[0].stream_id, 2u);
  EXPECT_FALSE(hub().has_publisher(kUrl + "cam16"));
  p.c.replies();
  ASSERT_EQ(p.c.call("publish", 3, {AMFValue::null(), AMFValue("cam16")}, 2), 0);
  auto m = p.c.replies();
  ASSERT_EQ(m.size(), 2u);
  // The publish on stream 2 answers on that stream, so the sub-stream is the one published.
  EXPECT_EQ(m[0].stream_id, 2u);  // the sub-stream's onStatus
  // Here FCUnpublish finds cam16 from "CAM16?x=1", a name differing in case and carrying a query;
  // the main stream cam15 stays published.
  ASSERT_EQ(p.c.call("FCUnpublish", 4, {AMFValue::null(), AMFValue("CAM16?x=1")}), 0);
  m = p.c.replies();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(code_of(m[0]), "NetStream.Unpublish.Success");
  EXPECT_EQ(m[0].stream_id, 2u);
  EXPECT_TRUE(p.s.sub_streams.empty());
  EXPECT_TRUE(hub().has_publisher(kUrl + "cam15"));
  ASSERT_EQ(p.c.call("FCPublish", 5, {AMFValue::null(), AMFValue("cam17")}), 0);
  // cam17 is again a sub-stream on stream 2, and audio sent on it before a publish is refused.
  EXPECT_EQ(p.c.send(8, 2, "\xaf\x01\x21\x10", 4), 110);
  EXPECT_EQ(p.s.error_text, "substream 2 audio data");
}

TEST_F(StreamsTest, PauseHoldsMediaOnly) {
  peer p;
  ASSERT_EQ(p.c.call("play", 0, {AMFValue::null(), AMFValue("cam18")}, 1), 0);
  p.c.replies();
  ASSERT_EQ(p.c.call("pause", 7, {AMFValue::null(), AMFValue::boolean(true), AMFValue::number(0)}, 1), 0);
  auto m = p.c.replies();
  // Pausing answers with Pause.Notify, a type 4 message, and the result.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(code_of(m[0]), "NetStream.Pause.Notify");
  EXPECT_EQ(m[1].payload, std::string("\x00\x01\x00\x00\x00\x01", 6));
  EXPECT_EQ(name_of(m[2]), "_result");
  EXPECT_TRUE(p.s.paused);

  // While paused: media is held back, a ping is still answered.
  SharedBuffer* media = new_shared_buffer();
  ASSERT_TRUE(media->reserve(4));
  std::memcpy(media->data, "\xaf\x01\x21\x10", 4);
  media->length = 4;
  media->type = 8;
  media->state = kBufferMedia;
  p.s.send_message(media);
  delete media;
  // A type 4 message sent while paused still gets one type 4 reply.
  ASSERT_EQ(p.c.send(4, 0, std::string("\x00\x06\x00\x00\x00\x09", 6), 2), 0);
  m = p.c.replies();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type, 4);

  ASSERT_EQ(p.c.call("pause", 8, {AMFValue::null(), AMFValue::boolean(false), AMFValue::number(0)}, 1), 0);
  m = p.c.replies();
  std::vector<std::string> seen;
  for (auto& r : m) seen.push_back(r.type == 4 ? "ucm" : (code_of(r).empty() ? name_of(r) : code_of(r)));
  // Unpausing replays the play start sequence after the notify, and video_started is false again
  // afterwards.
  const std::vector<std::string> expected = {"NetStream.Unpause.Notify", "ucm",
                                             "NetStream.Play.Reset",     "NetStream.Play.Start",
                                             "|RtmpSampleAccess",        "_result"};
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(p.s.paused);
  EXPECT_FALSE(p.s.video_started);
}

TEST_F(StreamsTest, MetadataReplacedForPublisher) {
  peer p;
  ASSERT_EQ(p.c.call("publish", 1, {AMFValue::null(), AMFValue("cam19")}, 1), 0);
  std::string meta;
  amf_write_string(meta, "@setDataFrame");
  amf_write_string(meta, "onMetaData");
  AMFObject o;
  o["width"] = AMFValue::number(320);
  o["videocodecid"] = AMFValue::number(7);
  amf_write_ecma_array(meta, o);
  // The @setDataFrame onMetaData frame is stored on the session with its wrapper removed, so width
  // reads back as 320.
  ASSERT_EQ(p.c.send(18, 1, meta, 4), 0);
  EXPECT_EQ(amf_get(p.s.metadata, "width").as_number(), 320);
  std::string cue;
  amf_write_string(cue, "@setDataFrame");
  amf_write_string(cue, "onCuePoint");
  // Any other data frame from the publisher, such as onCuePoint, is refused.
  EXPECT_EQ(p.c.send(18, 1, cue, 4), 110);
  EXPECT_EQ(p.s.error_text, "can only set metadata");
}

TEST_F(StreamsTest, RegisteredSessionKeepsItsUrl) {
  peer p;
  ASSERT_EQ(p.c.call("publish", 1, {AMFValue::null(), AMFValue("cam31")}, 1), 0);
  // A connect after publish is refused, and app_url keeps the first connect's value.
  EXPECT_EQ(p.c.connect("live", "rtmp://other/live"), 110);
  EXPECT_EQ(p.s.error_text, "handle_connect connect again after publish or play");
  EXPECT_EQ(p.s.app_url, "rtmp://127.0.0.1/live");
}

TEST_F(StreamsTest, DeleteStreamRemovesSubStreamOnly) {
  peer p;
  ASSERT_EQ(p.c.call("FCPublish", 1, {AMFValue::null(), AMFValue("cam20")}), 0);
  ASSERT_EQ(p.c.call("FCPublish", 2, {AMFValue::null(), AMFValue("cam21")}), 0);
  ASSERT_EQ(p.c.call("deleteStream", 3, {AMFValue::null(), AMFValue::number(2)}), 0);
  EXPECT_TRUE(p.s.sub_streams.empty());
  // Deleting the main stream id 1 leaves cam20's publisher registered; only the sub-stream was
  // removed by the first deleteStream.
  ASSERT_EQ(p.c.call("deleteStream", 4, {AMFValue::null(), AMFValue::number(1)}), 0);
  EXPECT_TRUE(hub().has_publisher(kUrl + "cam20"));
}

}  // namespace
