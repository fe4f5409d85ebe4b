// RTMP session commands: the handshake through the connection, the connect
// reply sequence, the bad-input table, stream ids, names and log texts.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/clock.h"
#include "rtmp/rtmp_handshake.h"
#include "session_test_util.h"

using session_test::client;
using session_test::code_of;
using session_test::name_of;
using session_test::values_of;

namespace {

// Each test starts and ends with the default configuration, so global settings a test changes
// (center id, NAT address) do not reach the next one.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfig();
    session_test::ensure_hub();
  }
  void TearDown() override { ResetConfig(); }
};

// Four-byte big-endian encoding, e.g. 60000 gives 00 00 EA 60.
std::string be32(uint32_t v) { return rtmp_test::be(v, 4); }

// A C0 of 6 (the encrypted handshake version) is refused with 110 and nothing is written back.
TEST_F(SessionTest, HandshakeRefusesEncryptedVersion) {
  RTMPServerSession s(0, nullptr);
  client c(s);
  EXPECT_EQ(c.feed_raw(std::string(1, '\x06')), 110);
  EXPECT_EQ(s.error_text, "only plaintext handshake supported");
  EXPECT_TRUE(c.take_bytes().empty());
}

// S0 goes out as soon as C0 arrives, but S1 and S2 only once all 1536 bytes of C1 are in; S1
// starts with 03 and seven zero bytes, S2 echoes C1, and a C2 of any content completes the
// handshake.
TEST_F(SessionTest, HandshakeInSegmentsSimple) {
  RTMPServerSession s(0, nullptr);
  client c(s);
  EXPECT_EQ(c.feed_raw(std::string(1, '\x03')), 0);
  EXPECT_EQ(c.take_bytes(), std::string(1, '\x03'));
  std::string c1(kHandshakeBlockSize, '\0');
  for (size_t i = 8; i < c1.size(); ++i) c1[i] = static_cast<char>(i * 7);
  EXPECT_EQ(c.feed_raw(c1.substr(0, 1000)), 0);
  EXPECT_TRUE(c.take_bytes().empty());  // nothing before the whole C1
  EXPECT_EQ(c.feed_raw(c1.substr(1000)), 0);
  std::string answer = c.take_bytes();
  ASSERT_EQ(answer.size(), 2 * kHandshakeBlockSize);
  EXPECT_EQ(answer.substr(0, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(answer.substr(kHandshakeBlockSize), c1);
  EXPECT_EQ(s.handshake_state, kHandshakeWaitC2);
  EXPECT_EQ(c.feed_raw(std::string(kHandshakeBlockSize, 'x')), 0);
  EXPECT_EQ(s.handshake_state, kHandshakeDone);
}

// C0, C1, C2 and a connect in a single feed are processed in order: the output is 1 + 2*1536
// handshake bytes followed by the five connect replies, the fourth being _result.
TEST_F(SessionTest, HandshakeAndConnectInOneSegment) {
  RTMPServerSession s(0, nullptr);
  client c(s);
  std::string bytes(1, '\x03');
  bytes += std::string(kHandshakeBlockSize, '\0');  // simple C1
  bytes += std::string(kHandshakeBlockSize, 'c');   // C2
  bytes += session_test::chunked(
      20, 0, session_test::command("connect", 1, {AMFValue(session_test::connect_object("live", "rtmp://h/live"))}));
  EXPECT_EQ(c.feed_raw(bytes), 0);
  std::string out = c.take_bytes();
  ASSERT_GT(out.size(), 1 + 2 * kHandshakeBlockSize);
  // What follows the handshake answer are the connect replies.
  session_test::reply_decoder d;
  size_t used = 0;
  const std::string rest = out.substr(1 + 2 * kHandshakeBlockSize);
  ASSERT_EQ(d.decode(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), &used), 0);
  ASSERT_EQ(d.messages.size(), 5u);
  EXPECT_EQ(name_of(d.messages[3]), "_result");
}

TEST_F(SessionTest, ConnectReplySequence) {
  RTMPServerSession s(0, nullptr);
  client c(s);
  c.skip_handshake();
  ASSERT_EQ(c.connect("live", "rtmp://10.0.0.5:1935/live"), 0);
  EXPECT_EQ(s.app_url, "rtmp://10.0.0.5/live");
  auto m = c.replies();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].type, 5);
  EXPECT_EQ(m[0].payload, be32(12582912));
  EXPECT_EQ(m[1].type, 6);
  EXPECT_EQ(m[1].payload, be32(12582912) + std::string(1, '\x02'));
  EXPECT_EQ(m[2].type, 1);
  EXPECT_EQ(m[2].payload, be32(60000));
  EXPECT_EQ(s.out_chunk_size, 60000u);
  auto result = values_of(m[3]);
  ASSERT_EQ(result.size(), 4u);
  EXPECT_EQ(result[0].as_string(), "_result");
  EXPECT_EQ(result[1].as_number(), 1);
  EXPECT_EQ(amf_get(*result[2].object_ptr(), "fmsVer").as_string(), "FMS/3,0,1,123");
  EXPECT_EQ(amf_get(*result[2].object_ptr(), "capabilities").as_number(), 31);
  EXPECT_EQ(amf_get(*result[3].object_ptr(), "code").as_string(), "NetConnection.Connect.Success");
  EXPECT_EQ(amf_get(*result[3].object_ptr(), "description").as_string(), "Connection succeeded.");
  EXPECT_EQ(amf_get(*result[3].object_ptr(), "objectEncoding").as_number(), 3);
  // Properties of the first object in the order written.
  EXPECT_LT(m[3].payload.find("fmsVer"), m[3].payload.find("capabilities"));
  EXPECT_LT(m[3].payload.find("level"), m[3].payload.find("code"));
  EXPECT_EQ(name_of(m[4]), "onBWDone");
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(m[i].stream_id, 0u) << i;
}

// Columns: application, tcUrl, accepted or refused with 110, expected app_url and record flag;
// "rec/sub" is accepted with record set and an app_url ending in /live, a tcUrl path after the
// application (/cam1) is dropped, and rtmps keeps port 443.
TEST_F(SessionTest, ConnectApplicationsAndUrls) {
  struct row {
    const char* app;
    const char* tc_url;
    bool ok;
    const char* app_url;
    bool record;
  } rows[] = {
      {"live", "rtmp://10.0.0.5:1935/live", true, "rtmp://10.0.0.5/live", false},
      {"live/sub", "rtmp://h/live", true, "rtmp://h/live", false},
      // Whole names only: one that merely contains "rec" or "live" is
      // another application.
      {"myrecord", "rtmp://h/rec", false, "", false},
      {"mylive", "rtmp://h/mylive", false, "", false},
      {"rec/sub", "rtmp://h/rec", true, "rtmp://h/live", true},
      {"live", "rtmp://host/live/cam1", true, "rtmp://host/live", false},
      {"live", "rtmps://h:443/live", true, "rtmps://h:443/live", false},
      {"vod", "rtmp://h/vod", false, "", false},
      {"live", "http://h/live", false, "", false},
  };
  for (const row& r : rows) {
    RTMPServerSession s(0, nullptr);
    client c(s);
    c.skip_handshake();
    EXPECT_EQ(c.connect(r.app, r.tc_url), r.ok ? 0 : 110) << r.app << " " << r.tc_url;
    if (r.ok) {
      EXPECT_EQ(s.app_url, r.app_url) << r.tc_url;
      EXPECT_EQ(s.RTMPSession::record, r.record) << r.app;
    }
  }
  // A refused application leaves its name in the error text.
  RTMPServerSession s(0, nullptr);
  client c(s);
  c.skip_handshake();
  c.connect("vod", "rtmp://h/vod");
  EXPECT_EQ(s.error_text, "unsupported application: vod");
}

// A connect whose center_id equals this server's configured id is refused as a loop; with the id
// cleared the same field passes, the "corvane" property marks the source as a forward, and
// objectEncoding 0 is echoed in the _result info.
TEST_F(SessionTest, ConnectLoopGuardAndEncoding) {
  g_center_config.id = "center-7";
  {
    RTMPServerSession s(0, nullptr);
    client c(s);
    c.skip_handshake();
    AMFObject o = session_test::connect_object("live", "rtmp://h/live");
    o["center_id"] = AMFValue("center-7");
    EXPECT_EQ(c.call("connect", 1, {AMFValue(o)}), 110);
    EXPECT_EQ(s.error_text, "forward maybe loopback");
  }
  g_center_config.id.clear();
  {
    RTMPServerSession s(0, nullptr);
    client c(s);
    c.skip_handshake();
    AMFObject o = session_test::connect_object("live", "rtmp://h/live");
    o["center_id"] = AMFValue("center-7");
    o["objectEncoding"] = AMFValue::number(0);
    o["corvane"] = AMFValue("1");  // the forward client's spelling
    EXPECT_EQ(c.call("connect", 1, {AMFValue(o)}), 0);
    EXPECT_EQ(s.source.kind, kSourceForward);
    auto m = c.replies();
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(amf_get(*values_of(m[3])[3].object_ptr(), "objectEncoding").as_number(), 0);
  }
}

// Each createStream gets the next stream id, 1 then 2, and its reply echoes the caller's
// transaction (3 for the second).
TEST_F(SessionTest, CreateStreamCountsUp) {
  RTMPServerSession s(0, nullptr);
  client c(s);
  c.skip_handshake();
  ASSERT_EQ(c.connect(), 0);
  c.replies();
  ASSERT_EQ(c.call("createStream", 2, {AMFValue::null()}), 0);
  ASSERT_EQ(c.call("createStream", 3, {AMFValue::null()}), 0);
  auto m = c.replies();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(values_of(m[0])[3].as_number(), 1);
  EXPECT_EQ(values_of(m[1])[3].as_number(), 2);
  EXPECT_EQ(values_of(m[1])[1].as_number(), 3);
}

// A ping request (user control event 6) is answered with event 7 and the same four timestamp bytes
// 00 00 12 34.
TEST_F(SessionTest, PingAndQuietCommands) {
  RTMPServerSession s(0, nullptr);
  client c(s);
  c.skip_handshake();
  ASSERT_EQ(c.send(4, 0, std::string("\x00\x06\x00\x00\x12\x34", 6), 2), 0);
  auto m = c.replies();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type, 4);
  EXPECT_EQ(m[0].payload, std::string("\x00\x07\x00\x00\x12\x34", 6));
  // Answered with nothing: _checkbw, an unknown command, getStreamLength of
  // a name, aggregates, acknowledgements.
  EXPECT_EQ(c.call("_checkbw", 4, {AMFValue::null()}), 0);
  EXPECT_EQ(c.call("FCSubscribe", 5, {AMFValue::null(), AMFValue("cam1")}), 0);
  EXPECT_EQ(c.call("getStreamLength", 6, {AMFValue::null(), AMFValue("cam1")}), 0);
  EXPECT_EQ(c.send(22, 1, "xyz"), 0);
  EXPECT_EQ(c.send(3, 0, be32(100), 2), 0);
  EXPECT_EQ(c.send(5, 0, be32(100), 2), 0);
  EXPECT_TRUE(c.replies().empty());
  // getStreamLength with a number in place of the name is answered with a length of 0, while a
  // string name above gets no reply.
  EXPECT_EQ(c.call("getStreamLength", 7, {AMFValue::null(), AMFValue::number(3)}), 0);
  m = c.replies();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(values_of(m[0])[3].as_number(), 0);
}

// Every refusal ends the connection (110) with its text.
TEST_F(SessionTest, BadInputTable) {
  // One refused input: a description for the failure message, the message type and stream, its raw
  // payload and the exact error text.
  struct row {
    const char* what;
    uint8_t type;
    uint32_t stream_id;
    std::string payload;
    const char* error;
  };
  // A complete @setDataFrame message, refused below only because the session is not publishing.
  std::string setdata;
  amf_write_string(setdata, "@setDataFrame");
  amf_write_string(setdata, "onMetaData");
  amf_write_ecma_array(setdata, AMFObject());
  // A command whose name is the number 1 instead of a string.
  std::string numeric_name;
  amf_write_number(numeric_name, 1);
  amf_write_number(numeric_name, 1);
  // A connect whose transaction is the string "1" instead of a number.
  std::string string_txid;
  amf_write_string(string_txid, "connect");
  amf_write_string(string_txid, "1");
  const row rows[] = {
      {"chunk size 0", 1, 0, be32(0), " bad inchunk size 0"},
      {"chunk size sign", 1, 0, be32(0x80000000), " bad inchunk size -2147483648"},
      {"chunk size short", 1, 0, "\x01\x02", " not enough size(inchunk size)"},
      {"ack short", 3, 0, "\x01", "not enough size(ack)"},
      {"ucm short", 4, 0, std::string("\x00\x06\x00\x00", 4), "not enough size(ucme)"},
      {"winack short", 5, 0, "\x01", "not enough size(winacksize)"},
      {"audio", 8, 1, "\xaf\x01", " not a publisher(audio)"},
      {"video", 9, 1, "\x17\x01", "not a publisher(video)"},
      {"amf3 empty", 17, 0, "", " bad amf3(amf) cmd."},
      {"unknown type", 2, 0, be32(1), "unknown type 2"},
      {"shared object", 19, 0, "x", "unknown type 19"},
      {"empty data", 18, 1, "", "bad amf_meta"},
      {"truncated data", 18, 1, "\x02\x00\x09@set", "bad amf_meta exception"},
      {"setDataFrame not publisher", 18, 1, setdata, "not a publisher(setdataframe)"},
      {"method number", 20, 0, numeric_name, "amf_cmd bad method"},
      {"txid string", 20, 0, string_txid, "amf_cmd bad txid"},
      {"connect no object", 20, 0, session_test::command("connect", 1, {AMFValue("x")}), "handle_connect bad connect"},
      {"connect no tcUrl", 20, 0,
       session_test::command("connect", 1, {AMFValue(session_test::connect_object("live", "x"))}),
       "bad format tcurl: x"},
      {"deleteStream dump", 20, 0, session_test::command("deleteStream", 1, {}), "handle_deletestream bad dump"},
      {"getStreamLength", 20, 0, session_test::command("getStreamLength", 1, {AMFValue::null()}),
       "getstreamlength exception"},
      {"getStreamLength dump", 20, 0, session_test::command("getStreamLength", 1, {}), "getStreamLength bad dump"},
      {"FCPublish name", 20, 0, session_test::command("FCPublish", 1, {AMFValue::null(), AMFValue::number(1)}),
       "handle_fcpublish bad stream name"},
      {"FCPublish dump", 20, 0, session_test::command("FCPublish", 1, {}), "handle_fcpublish bad dump"},
      {"FCUnpublish name", 20, 0, session_test::command("FCUnpublish", 1, {AMFValue::null()}),
       "handle_fcunpublish bad stream name"},
      {"publish name", 20, 0, session_test::command("publish", 1, {AMFValue::null(), AMFValue::null()}),
       "handle_publish bad stream name"},
      {"publish dump", 20, 0, session_test::command("publish", 1, {}), "handle_publish bad dump"},
      {"play name", 20, 0, session_test::command("play", 1, {AMFValue::null(), AMFValue::number(2)}),
       "play bad stream name"},
      {"play slash", 20, 0, session_test::command("play", 1, {AMFValue::null(), AMFValue("live/cam1")}),
       "play bad stream name( live/cam1 )"},
      {"play empty", 20, 0, session_test::command("play", 1, {AMFValue::null(), AMFValue("")}),
       "play bad stream name(  )"},
      {"play dump", 20, 0, session_test::command("play", 1, {}), "handle_play bad dump"},
      {"play2 object", 20, 0, session_test::command("play2", 1, {AMFValue::null(), AMFValue("x")}), "play2 bad object"},
      {"play2 dump", 20, 0, session_test::command("play2", 1, {}), "handle_play2 bad dump"},
      {"pause flag", 20, 0, session_test::command("pause", 1, {AMFValue::null(), AMFValue::number(1)}),
       "handle_pause bad paused"},
      {"pause dump", 20, 0, session_test::command("pause", 1, {}), "handle_pause bad dump"},
  };
  // Each row runs in a new, already connected session; error texts are compared exactly, leading
  // spaces included, and chunk size 0x80000000 is reported as the signed value -2147483648.
  for (const row& r : rows) {
    RTMPServerSession s(0, nullptr);
    client c(s);
    c.skip_handshake();
    ASSERT_EQ(c.connect("live", "rtmp://h/live"), 0) << r.what;
    c.replies();
    EXPECT_EQ(c.send(r.type, r.stream_id, r.payload), 110) << r.what;
    EXPECT_EQ(s.error_text, r.error) << r.what;
  }
}

// publish and play before connect are both refused with 110 and the stream name in the text; the
// refused play leaves the session with no registered role.
TEST_F(SessionTest, StreamCommandsNeedConnect) {
  {
    RTMPServerSession s(0, nullptr);
    client c(s);
    c.skip_handshake();
    EXPECT_EQ(c.call("publish", 1, {AMFValue::null(), AMFValue("cam1")}, 1), 110);
    EXPECT_EQ(s.error_text, "publish before connect( cam1 )");
  }
  {
    RTMPServerSession s(0, nullptr);
    client c(s);
    c.skip_handshake();
    EXPECT_EQ(c.call("play", 0, {AMFValue::null(), AMFValue("cam1")}, 1), 110);
    EXPECT_EQ(s.error_text, "play before connect( cam1 )");
    EXPECT_EQ(s.registered_kind, kRoleNone);
  }
}

// None of these data messages is refused: a leading number is skipped before the name, onCuePoint
// and a lone @setDataFrame on stream 3 are ignored, and onMetaData from a session that publishes
// nothing leaves metadata empty.
TEST_F(SessionTest, DataOfOtherNamesAndStreamsIgnored) {
  RTMPServerSession s(0, nullptr);
  client c(s);
  c.skip_handshake();
  std::string cue;
  amf_write_number(cue, 5);  // skipped in front of the name
  amf_write_string(cue, "onCuePoint");
  EXPECT_EQ(c.send(18, 1, cue), 0);
  std::string other;
  amf_write_string(other, "@setDataFrame");
  EXPECT_EQ(c.send(18, 3, other), 0);
  // onMetaData from a session that publishes nothing describes no stream.
  std::string meta;
  amf_write_string(meta, "onMetaData");
  AMFObject o;
  o["width"] = AMFValue::number(320);
  amf_write_ecma_array(meta, o);
  EXPECT_EQ(c.send(18, 1, meta), 0);
  EXPECT_TRUE(s.metadata.empty());
}

TEST(SessionNames, DurationText) {
  struct row {
    uint64_t ms;
    const char* text;
  } rows[] = {{0, "PT0S"},       {1500, "PT2S"},           {61000, "PT1M1S"},   {3600000, "PT1H0M0S"},
              {65000, "PT1M5S"}, {90061001, "P1DT1H1M2S"}, {86400000, "P1DT0S"}};
  for (const row& r : rows) EXPECT_EQ(rtmp_duration_text(r.ms), r.text) << r.ms;
  EXPECT_EQ(rtmp_role_name(2), "rtmp-player");
  EXPECT_EQ(rtmp_role_name(3), "rtmp-publisher");
  EXPECT_EQ(rtmp_role_name(0), "rtmp-none");
  EXPECT_EQ(rtmp_role_name(1), "rtmp-none");
}

// get_host drops port 1935 from an rtmp URL but keeps 443 for rtmps; stream_url appends the name,
// and when g_nat_config.rtmp is set it replaces the host and port of app_url with that address.
TEST(SessionNames, HostUrlAndDescribe) {
  ResetConfig();
  RTMPServerSession s(0, nullptr);
  struct row {
    const char* url;
    const char* host;
  } rows[] = {{"rtmp://10.0.0.5:1935/live", "10.0.0.5"}, {"rtmps://h:443/live", "h:443"}, {"rtmp://h/live", "h"}};
  for (const row& r : rows) {
    s.app_url = r.url;
    EXPECT_EQ(s.get_host(), r.host) << r.url;
  }
  s.app_url = "rtmp://10.0.0.5/live";
  EXPECT_EQ(s.stream_url("cam1"), "rtmp://10.0.0.5/live/cam1");
  g_nat_config.rtmp = "203.0.113.9:1936";
  EXPECT_EQ(s.stream_url("cam1"), "rtmp://203.0.113.9:1936/live/cam1");
  s.app_url = "rtmp://203.0.113.9:1936/live";
  EXPECT_EQ(s.stream_url("cam1"), "rtmp://203.0.113.9:1936/live/cam1");
  ResetConfig();

  std::string text;
  s.describe(text, false);
  EXPECT_EQ(text.rfind("rtmp-none(obj: ", 0), 0u) << text;
  EXPECT_NE(text.find(", sock: 0)"), std::string::npos) << text;

  // The manual clock makes tick_count advance by exactly 65000 ms, so the connection time is
  // written as PT1M5S.
  Brennick::manual_clock clock;
  s.role = kRolePlayer;
  s.connect_tick = Brennick::tick_count();
  clock.advance(65000);
  s.describe(text, true);
  EXPECT_EQ(text.substr(text.size() - 15), ", time: PT1M5S)") << text;
  // As publisher the description also holds the stream's URL, built with the NAT address set in
  // app_url above, and the type.
  s.role = kRolePublisher;
  s.stream_name = "cam1";
  s.describe(text, true);
  EXPECT_NE(text.find(", url: rtmp://203.0.113.9:1936/live/cam1, type: rtmp, max frame: 0)"), std::string::npos)
      << text;
}

}  // namespace
