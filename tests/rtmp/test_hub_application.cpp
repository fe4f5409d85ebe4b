// The stream application's fan-out and GOP cache, driven by synthetic
// messages and by an ffmpeg-made FLV clip, seen through capturing players.
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "hub_test_util.h"

namespace {

using hub_test::captured;
using hub_test::fake_session;

// Builds one entry of a test's expected picture, e.g. "c9/7@200" for a control-state message of
// type 9 on chunk stream 7 at timestamp 200, or "m8/6@210" for a media-state message; anything not
// kBufferMedia is shown as "c".
std::string ctl(const captured& m) {
  // A compact picture of one queued message: kind, type, csid, timestamp.
  return std::string(m.state == kBufferMedia ? "m" : "c") + std::to_string(m.type) + "/" + std::to_string(m.csid) +
         "@" + std::to_string(m.timestamp);
}

// Keeps the order in which snapshot() returns the captured messages, so a test compares the whole
// delivery sequence, not only its contents.
std::vector<std::string> picture(fake_session& s) {
  std::vector<std::string> out;
  for (const captured& m : s.snapshot()) out.push_back(ctl(m));
  return out;
}

// Each test gets a fresh application bound to its own manager; the four fake sessions are plain
// members, so any of them can be made publisher, player or neither.
class app_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears g_rtmp_config before the application exists, so gopenable, gopque or metadata-driven
    // settings left by an earlier test cannot shape this one.
    ResetConfig();
    app = std::make_unique<RTMPApplication>(&manager);
    app->set_url("rtmp://127.0.0.1/live/cam");
  }
  void TearDown() override {
    // The application is destroyed before the config is reset, so its teardown still sees the
    // config it ran with.
    app.reset();
    ResetConfig();
  }
  // The swap pool is not started here: each feed drains the application's
  // swap on the test thread, so every step is deterministic.
  void feed(uint8_t type, uint32_t ts, const std::string& body) {
    // Messages come from the application's own buffer_cache, and on_media only queues them; the
    // run() call right after delivers them, so when feed returns every fake session already holds
    // what this message caused.
    app->on_media(hub_test::make_message(app->buffer_cache, type, ts, body));
    app->app_swap.run();
  }
  // RTMP message type 9 is video and 8 is audio; the tests pass tag bodies in FLV layout.
  void video(uint32_t ts, const std::string& body) { feed(9, ts, body); }
  void audio(uint32_t ts, const std::string& body) { feed(8, ts, body); }

  // Declared before app, so the manager outlives the application that holds a pointer to it
  // (members are destroyed in reverse order).
  RTMPManager manager;
  fake_session publisher{"publisher"};
  fake_session second{"second"};
  fake_session player{"player"};
  fake_session late{"late"};
  // Declared last, so it is destroyed first, before the sessions it may still point to.
  std::unique_ptr<RTMPApplication> app;
};

// The player joins after key frame a and inter frame b, so c and d are dropped until key frame e;
// it then gets the stored video header stamped at e's time 200, e itself, and the stored AAC
// header stamped 20 ms before the first audio frame (210 - 20 = 190).
TEST_F(app_fixture, MidGopJoinerStartsAtNextKeyFrameWithHeader) {
  app->set_publisher(&publisher, true);
  video(0, hub_test::avc_header());
  audio(0, hub_test::aac_header());
  video(40, hub_test::key_frame('a'));
  video(80, hub_test::inter_frame('b'));
  app->add_player(&player);
  video(120, hub_test::inter_frame('c'));
  audio(130, hub_test::aac_frame('d'));
  video(200, hub_test::key_frame('e'));
  audio(210, hub_test::aac_frame('f'));
  video(240, hub_test::inter_frame('g'));
  const std::vector<std::string> expected = {"c18/5@0",  "c9/7@200",  "m9/7@200", "c8/6@190",
                                             "m8/6@210", "m9/7@240"};
  // The first entry is the metadata (type 18, csid 5) that add_player sends at join time.
  EXPECT_EQ(picture(player), expected);
  auto messages = player.snapshot();
  // The control-state copies carry the stored sequence headers, not re-encoded frames.
  EXPECT_EQ(messages[1].payload, hub_test::avc_header());
  EXPECT_EQ(messages[2].payload, hub_test::key_frame('e'));
  EXPECT_EQ(messages[3].payload, hub_test::aac_header());
}

// With no video header seen there is no key frame to wait for, so audio flows from the first frame
// after join, preceded by the stored AAC header.
TEST_F(app_fixture, AudioOnlyPlayerGetsHeaderAndAudioAtOnce) {
  app->set_publisher(&publisher, true);
  audio(0, hub_test::aac_header());
  app->add_player(&player);
  // 5 ms into the stream: the header's "20 ms earlier" must not wrap.
  audio(5, hub_test::aac_frame('a'));
  audio(28, hub_test::aac_frame('b'));
  // The header's time is 5 - 20, which would be negative; the expected "c8/6@0" shows it is held
  // at zero instead.
  const std::vector<std::string> expected = {"c18/5@0", "c8/6@0", "m8/6@5", "m8/6@28"};
  EXPECT_EQ(picture(player), expected);
}

// The player is already present before any header arrives, so headers reach it only as the
// messages themselves, in media state, never as stored control copies.
TEST_F(app_fixture, ChangedAacHeaderIsResentRepeatedOneIsNot) {
  app->set_publisher(&publisher, true);
  app->add_player(&player);
  audio(0, hub_test::aac_header(0x10));
  audio(30, hub_test::aac_frame('a'));
  audio(60, hub_test::aac_header(0x10));  // same bytes: an ordinary message
  audio(90, hub_test::aac_header(0x08));  // new bytes: stored header first
  // A header message is sent as itself, never also as the stored copy.
  const std::vector<std::string> expected = {"c18/5@0", "m8/6@0", "m8/6@30", "m8/6@60", "m8/6@90"};
  EXPECT_EQ(picture(player), expected);
  // Exactly five messages: a changed header adds no extra control copy.
  ASSERT_EQ(player.snapshot().size(), expected.size());
  EXPECT_EQ(player.snapshot()[4].payload, hub_test::aac_header(0x08));
}

// Both players join before any media; only second is paused, and the test expects it to receive
// nothing but the join-time metadata.
TEST_F(app_fixture, PausedPlayerReceivesNothing) {
  app->set_publisher(&publisher, true);
  app->add_player(&player);
  app->add_player(&second);
  {
    // The paused flag is changed under subscriber_lock, the same lock these tests take when they
    // read fan-out state such as gop_catchup.
    CAutoLock guard(app->subscriber_lock);
    second.paused = true;
  }
  // An extended-header AV1 frame (outside the handled video set) and AAC.
  const std::string av1 = std::string("\x91", 1) + "av01" + std::string("\x00\x01\x02", 3);
  video(0, av1);
  audio(0, hub_test::aac_header());
  audio(20, hub_test::aac_frame('a'));
  // Three media messages: the AV1 frame, the AAC header and the AAC frame, all passed through
  // although AV1 lies outside the handled video set.
  EXPECT_EQ(player.media_count(), 3u);
  EXPECT_EQ(second.media_count(), 0u);
  EXPECT_EQ(picture(second), std::vector<std::string>{"c18/5@0"});
}

// With the GOP cache on, a late player starts from the cached key frame and is then fed one cached
// message per new message, so it stays a fixed distance behind live.
TEST_F(app_fixture, GopCatchUpStaysLagBehindWithAacHeaderFirst) {
  g_rtmp_config.gopenable = true;
  app->set_publisher(&publisher, true);
  video(0, hub_test::avc_header());
  audio(0, hub_test::aac_header());
  video(40, hub_test::key_frame('k'));
  audio(50, hub_test::aac_frame('1'));
  video(80, hub_test::inter_frame('2'));
  audio(90, hub_test::aac_frame('3'));
  video(120, hub_test::inter_frame('4'));
  // At join the cache holds K(40) A(50) P(80) A(90) P(120); the sequence headers are kept apart
  // from it.
  app->add_player(&player);
  // Cached: VH AH K A P A P + this one: K is 5 places before the newest.
  video(160, hub_test::inter_frame('5'));
  {
    CAutoLock guard(app->subscriber_lock);
    EXPECT_TRUE(player.gop_catchup);
    // Cache after 160: K A P A P P, indices 0..5, so the key frame sits 5 places before the
    // newest.
    EXPECT_EQ(player.gop_lag, 5u);
  }
  audio(170, hub_test::aac_frame('6'));
  video(200, hub_test::inter_frame('7'));
  // After 160 the player gets both headers and K; 170 brings A(50) and 200 brings P(80), one
  // cached message per feed, so the lag stays 5. The AAC header is stamped 20 ms before K (40 -
  // 20).
  const std::vector<std::string> expected = {"c18/5@0", "c8/6@20", "c9/7@40", "m9/7@40", "m8/6@50", "m9/7@80"};
  EXPECT_EQ(picture(player), expected);
  auto messages = player.snapshot();
  EXPECT_EQ(messages[1].payload, hub_test::aac_header());
  EXPECT_EQ(messages[3].payload, hub_test::key_frame('k'));
  EXPECT_EQ(messages[5].payload, hub_test::inter_frame('2'));
}

// gopque bounds the cache at 4 frames: K, 1, 2, 3 fit and 4 is the fifth, so caching is switched
// off and the cache emptied; a player already catching up must still get every frame.
TEST_F(app_fixture, GopOverflowGivesCachedPlayersTheirBacklogAndGoesOnLive) {
  g_rtmp_config.gopenable = true;
  g_rtmp_config.gopque = 4;
  app->set_publisher(&publisher, true);
  video(0, hub_test::avc_header());
  video(40, hub_test::key_frame('k'));
  video(80, hub_test::inter_frame('1'));
  app->add_player(&player);
  video(120, hub_test::inter_frame('2'));  // joins from the cache, two behind
  video(160, hub_test::inter_frame('3'));
  video(200, hub_test::inter_frame('4'));  // a fifth frame of this GOP: over the bound
  // The bound was crossed, so caching stops for the rest of this GOP.
  EXPECT_FALSE(app->gop_enabled);
  EXPECT_EQ(app->gop_cache_size(), 0u);
  video(240, hub_test::inter_frame('5'));
  // A new key frame turns caching back on and starts a new cache.
  video(280, hub_test::key_frame('K'));  // the next GOP is cached again
  EXPECT_TRUE(app->gop_enabled);
  // Every frame once, in order, from the cached key frame on: nothing was
  // taken away when the cache gave up.
  std::vector<std::string> frames;
  // Keeps only AVC frame packets (byte 1 == 1), leaving out sequence headers (byte 1 == 0) and
  // audio, so the list holds exactly the frames the player saw.
  for (const auto& m : player.snapshot())
    if (m.type == 9 && m.payload.size() > 1 && m.payload[1] == 1) frames.push_back(m.payload);
  const std::vector<std::string> expected = {hub_test::key_frame('k'),   hub_test::inter_frame('1'),
                                             hub_test::inter_frame('2'), hub_test::inter_frame('3'),
                                             hub_test::inter_frame('4'), hub_test::inter_frame('5'),
                                             hub_test::key_frame('K')};
  EXPECT_EQ(frames, expected);
}

// Sequence header, K1 and a leave two cached entries; K2 restarts the cache, so after trim_gop it
// holds K2 and b, with K2 at the front and one key frame counted.
TEST_F(app_fixture, EachKeyFrameStartsTheCacheAgain) {
  g_rtmp_config.gopenable = true;
  app->set_publisher(&publisher, true);
  video(0, hub_test::avc_header());
  video(40, hub_test::key_frame('1'));
  video(80, hub_test::inter_frame('a'));
  EXPECT_EQ(app->gop_cache_size(), 2u);  // the sequence header is kept apart
  video(120, hub_test::key_frame('2'));
  video(160, hub_test::inter_frame('b'));
  app->trim_gop(false);
  // Taken for the rest of the test because gop_cache, gop_key_frames and the test's reads happen
  // under subscriber_lock.
  CAutoLock guard(app->subscriber_lock);
  ASSERT_EQ(app->gop_cache.size(), 2u);
  EXPECT_EQ(app->gop_cache.front()->timestamp, 120u);
  EXPECT_EQ(app->gop_key_frames, 1u);
}

// The player joins at lag 3 (K1 a b c); key frame 2 starts a new GOP, yet a, b and c must not be
// discarded while the player still owes them.
TEST_F(app_fixture, KeyFrameKeepsWhatCatchingUpPlayersAreOwed) {
  g_rtmp_config.gopenable = true;
  app->set_publisher(&publisher, true);
  video(0, hub_test::avc_header());
  video(40, hub_test::key_frame('1'));
  video(80, hub_test::inter_frame('a'));
  video(120, hub_test::inter_frame('b'));
  app->add_player(&player);
  video(160, hub_test::inter_frame('c'));  // joins three behind
  video(200, hub_test::key_frame('2'));    // a new GOP; a, b, c still owed
  // The feeds at 200, 240, 280 and 320 deliver a, b, c and K2, one per feed, so exactly these five
  // frames have arrived.
  video(240, hub_test::inter_frame('d'));
  video(280, hub_test::inter_frame('e'));
  video(320, hub_test::inter_frame('f'));
  std::vector<std::string> frames;
  for (const auto& m : player.snapshot())
    if (m.type == 9 && m.payload.size() > 1 && m.payload[1] == 1) frames.push_back(m.payload);
  const std::vector<std::string> expected = {hub_test::key_frame('1'), hub_test::inter_frame('a'),
                                             hub_test::inter_frame('b'), hub_test::inter_frame('c'),
                                             hub_test::key_frame('2')};
  EXPECT_EQ(frames, expected);
}

// When the publisher leaves, players stay attached and are told so in-band; a returning publisher
// with a different header then reaches them without a reconnect.
TEST_F(app_fixture, PublisherLeaveAndReturnKeepsPlayers) {
  app->set_publisher(&publisher, true);
  app->add_player(&player);
  video(0, hub_test::avc_header(0x42));
  video(40, hub_test::key_frame('a'));
  // delete_publisher returns true only for the session that is the publisher.
  EXPECT_TRUE(app->delete_publisher(&publisher));
  EXPECT_EQ(player.closes, 0);
  EXPECT_EQ(app->player_count(), 1u);
  EXPECT_FALSE(app->is_empty());
  EXPECT_EQ(publisher.application(), nullptr);
  app->set_publisher(&second, true);
  video(0, hub_test::avc_header(0x4d));
  video(40, hub_test::inter_frame('x'));
  auto messages = player.snapshot();
  ASSERT_GE(messages.size(), 2u);
  // The returning publisher's header reaches the started player once, as
  // the header message itself, then its frames.
  EXPECT_EQ(ctl(messages[messages.size() - 2]), "m9/7@0");
  EXPECT_EQ(messages[messages.size() - 2].payload, hub_test::avc_header(0x4d));
  EXPECT_EQ(messages.back().payload, hub_test::inter_frame('x'));
  std::vector<std::string> codes;
  for (const auto& m : messages) {
    // 28 characters keep "NetStream.Play.PublishNotify" whole and cut the unpublish status to
    // "NetStream.Play.UnpublishNoti", enough to tell the two apart.
    if (m.type == 20 && m.payload.find("NetStream.Play.") != std::string::npos)
      codes.push_back(m.payload.substr(m.payload.find("NetStream.Play."), 28));
    // Type 4 is an RTMP user control message; its first two bytes are the event type, where 0x0001
    // is Stream EOF, and any other event is counted here as Begin.
    if (m.type == 4) codes.push_back(m.payload.substr(0, 2) == std::string("\x00\x01", 2) ? "EOF" : "Begin");
  }
  const std::vector<std::string> expected = {"NetStream.Play.UnpublishNoti", "EOF", "Begin",
                                             "NetStream.Play.PublishNotify"};
  // Order on leave and return: unpublish status, stream EOF, then stream begin and the publish
  // status.
  EXPECT_EQ(codes, expected);
}

// A leave from a session that is not the publisher, or from null, returns false and touches
// nothing: the swap keeps running, media still flows and the stored video header stays.
TEST_F(app_fixture, StrayPublisherLeavingChangesNothing) {
  app->set_publisher(&publisher, true);
  app->add_player(&player);
  video(0, hub_test::avc_header());
  EXPECT_FALSE(app->delete_publisher(&second));
  EXPECT_FALSE(app->delete_publisher(nullptr));
  EXPECT_EQ(app->get_publisher(), &publisher);
  EXPECT_FALSE(app->app_swap.stopped());
  video(40, hub_test::key_frame('a'));
  EXPECT_EQ(player.snapshot().back().payload, hub_test::key_frame('a'));
  CAutoLock guard(app->subscriber_lock);
  EXPECT_EQ(app->video_header, hub_test::avc_header());
}

// On leave the video state is cleared (codec 0, no header seen, no cached key frames) while
// audio_codec keeps 17.
TEST_F(app_fixture, ReturningAudioOnlyPublisherReachesNewPlayers) {
  app->set_publisher(&publisher, true);
  video(0, hub_test::avc_header());
  audio(0, hub_test::aac_header());
  video(40, hub_test::key_frame('a'));
  ASSERT_TRUE(app->delete_publisher(&publisher));
  {
    CAutoLock guard(app->subscriber_lock);
    EXPECT_EQ(app->video_codec, 0u);
    EXPECT_EQ(app->audio_codec, 17u);
    EXPECT_FALSE(app->video_header_seen);
    EXPECT_EQ(app->gop_key_frames, 0u);
  }
  // The new publisher sends only audio, so with no video header seen a new player is not held back
  // waiting for a key frame.
  app->set_publisher(&second, true);
  audio(0, hub_test::aac_header(0x08));
  app->add_player(&player);
  audio(30, hub_test::aac_frame('z'));
  // The stored AAC header is stamped 20 ms before the first frame: 30 - 20 = 10.
  const std::vector<std::string> expected = {"c18/5@0", "c8/6@10", "m8/6@30"};
  EXPECT_EQ(picture(player), expected);
}

// update_metadata reads the publisher's metadata and sends it to players; on_metadata afterwards
// does not change the stored values even though framerate is gone and videocodecid became 12.
TEST_F(app_fixture, MetadataRules) {
  publisher.metadata["framerate"] = AMFValue::number(29.97);
  publisher.metadata["videocodecid"] = AMFValue::number(7);
  publisher.metadata["audiocodecid"] = AMFValue::number(10);
  app->set_publisher(&publisher, true);
  app->add_player(&player);
  EXPECT_TRUE(app->update_metadata());
  publisher.metadata.erase("framerate");
  publisher.metadata["videocodecid"] = AMFValue::number(12);
  EXPECT_TRUE(app->on_metadata());
  CAutoLock guard(app->subscriber_lock);
  // 29.97 is kept as the whole number 29.
  EXPECT_EQ(app->fps, 29u);
  EXPECT_EQ(app->video_codec, 7u);
  EXPECT_EQ(app->audio_codec, 10u);
  // add_player and update_metadata sent it; on_metadata does not.
  EXPECT_EQ(picture(player), (std::vector<std::string>{"c18/5@0", "c18/5@0"}));
}

// Each row builds a fresh application with one forward and checks what the forward gets: only the
// two audio messages, in media state, with no stored header in front.
TEST_F(app_fixture, ForwardsGetHeadersByTheirOwnRules) {
  struct row {
    const char* name;
    uint32_t audio_codec;  // from the metadata
    bool aac;
    std::vector<std::string> expected;
  } rows[] = {
      // G.711 needs no header; the stream has no video here.
      {"g711", 7, false, {"m8/6@0", "m8/6@20"}},
      // AAC: nothing before the header; the header message itself goes
      // first (not also a stored copy of it).
      {"aac", 17, true, {"m8/6@0", "m8/6@20"}},
  };
  for (const row& r : rows) {
    // Called by hand to replace the fixture's application with a fresh one for this row; the first
    // row simply replaces the one SetUp already made.
    SetUp();
    // Handed to the application by add_forward and not deleted here: delete_publisher below stops
    // and deletes it.
    auto* forward = new hub_test::fake_forward;
    // Only the non-AAC row sets audiocodecid; the AAC row relies on the application's value
    // without metadata.
    if (r.audio_codec != 17) publisher.metadata["audiocodecid"] = AMFValue::number(r.audio_codec);
    app->set_publisher(&publisher, true);
    app->update_metadata();
    app->add_forward(forward);
    const std::string g711 = std::string("\x72\x01\x02", 3);
    if (r.aac) {
      audio(0, hub_test::aac_header());
      audio(20, hub_test::aac_frame('a'));
    } else {
      audio(0, g711);
      audio(20, g711);
    }
    std::vector<std::string> got;
    for (const captured& m : forward->messages) got.push_back(ctl(m));
    EXPECT_EQ(got, r.expected) << r.name;
    // Leaving stops and deletes the forwards.
    EXPECT_TRUE(app->delete_publisher(&publisher));
    EXPECT_EQ(app->forward_count(), 0u);
    publisher.metadata.clear();
    // Destroys this row's application before the next SetUp makes another; TearDown's reset then
    // finds nothing.
    app.reset();
  }
}

// Frames outside the handled video set still reach players but are neither forwarded nor put into
// the GOP cache.
TEST_F(app_fixture, VideoOutsideTheHandledSetIsNotForwarded) {
  auto* forward = new hub_test::fake_forward;
  app->set_publisher(&publisher, true);
  app->add_forward(forward);
  app->add_player(&player);
  const std::string av1 = std::string("\x91", 1) + "av01" + std::string("\x00\x01\x02", 3);
  video(0, av1);
  video(40, av1);
  EXPECT_TRUE(forward->messages.empty());
  EXPECT_EQ(player.media_count(), 2u);
  {
    CAutoLock guard(app->subscriber_lock);
    EXPECT_TRUE(app->gop_cache.empty());
  }
  // Leaving stops and deletes the forward this test allocated.
  app->delete_publisher(&publisher);
}

// A duplicate add_player is ignored, so one delete_player leaves the application empty.
TEST_F(app_fixture, AddingAPlayerTwiceKeepsOne) {
  app->add_player(&player);
  app->add_player(&player);
  EXPECT_EQ(app->player_count(), 1u);
  app->delete_player(&player);
  EXPECT_TRUE(app->is_empty());
}

// ---- the FLV harness ----

class flv_fixture : public app_fixture {
 protected:
  // The clip is made once per process and reused; an empty path means ffmpeg could not make it and
  // the test is skipped before its body runs.
  void SetUp() override {
    app_fixture::SetUp();
    static std::string clip = hub_test::make_flv_clip("hub_clip.flv");
    if (clip.empty()) GTEST_SKIP() << "ffmpeg not available";
    tags = hub_test::read_flv(clip);
    // Later tests index around the second key frame and need enough tags around it.
    ASSERT_GT(tags.size(), 50u);
  }
  // Replays tags [from, to) clamped to the clip's length: script tags (type 18) become the
  // publisher's metadata and are pushed with update_metadata, audio and video go through feed,
  // anything else is skipped.
  void play(size_t from, size_t to) {
    for (size_t i = from; i < to && i < tags.size(); ++i) {
      const hub_test::flv_tag& tag = tags[i];
      if (tag.type == 18) {
        publisher.metadata = hub_test::flv_metadata(tag);
        app->update_metadata();
      } else if (tag.type == 8 || tag.type == 9) {
        feed(tag.type, tag.timestamp, tag.body);
      }
    }
  }
  // 0x17 in the first byte marks an AVC key frame and 1 in the second a frame packet, so sequence
  // headers are not counted; keys is only incremented when the earlier conditions hold, because &&
  // stops at the first false one. Returns 0 if the clip has fewer than two.
  size_t index_of_second_key() const {
    int keys = 0;
    for (size_t i = 0; i < tags.size(); ++i) {
      if (tags[i].type == 9 && tags[i].body.size() > 1 && tags[i].body[0] == 0x17 && tags[i].body[1] == 1 &&
          ++keys == 2)
        return i;
    }
    return 0;
  }
  std::vector<hub_test::flv_tag> tags;
};

// All five players join before the publisher, so every one of them starts at the same point and
// should receive the same messages.
TEST_F(flv_fixture, OneEncodingPerMessageSharedByEveryPlayer) {
  std::vector<std::unique_ptr<fake_session>> players;
  for (int i = 0; i < 5; ++i) {
    players.push_back(std::make_unique<fake_session>("p" + std::to_string(i)));
    app->add_player(players.back().get());
  }
  app->set_publisher(&publisher, true);
  play(0, tags.size());
  // Sequence headers reach players present at the start once, as the stored
  // copies; every other message is the one shared encoding.
  // Audio waits for the first key frame.
  std::vector<std::string> sent;
  bool started = false;
  for (const auto& tag : tags) {
    // A header is an AVC key-frame tag or an AAC tag (sound format 10 in the high nibble) whose
    // packet type byte is 0.
    const bool header = tag.body.size() > 1 && tag.body[1] == 0 &&
                        ((tag.type == 9 && tag.body[0] == 0x17) || (tag.type == 8 && (tag.body[0] >> 4) == 10));
    // Everything before the first non-header key frame, audio included, is dropped for these
    // players; from there on every non-header audio and video tag must arrive.
    if (tag.type == 9 && !header && tag.body[0] == 0x17) started = true;
    if ((tag.type == 8 || tag.type == 9) && !header && started) sent.push_back(tag.body);
  }
  std::vector<std::vector<captured>> media(players.size());
  for (size_t p = 0; p < players.size(); ++p)
    for (const captured& m : players[p]->snapshot())
      if (m.state == kBufferMedia) media[p].push_back(m);
  ASSERT_EQ(media[0].size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(media[0][i].payload, sent[i]) << i;
    for (size_t p = 1; p < players.size(); ++p) {
      ASSERT_EQ(media[p].size(), sent.size());
      // Equal encodings show the message was encoded once and shared by every player rather than
      // once per player.
      EXPECT_EQ(media[p][i].encoding, media[0][i].encoding) << "message " << i << " player " << p;
    }
  }
}

// Joining five tags before the second key frame means the player waits for that key frame, which
// is its first frame.
TEST_F(flv_fixture, MidGopJoinerFromTheClip) {
  app->set_publisher(&publisher, true);
  const size_t second_key = index_of_second_key();
  ASSERT_GT(second_key, 10u);
  play(0, second_key - 5);
  app->add_player(&player);
  play(second_key - 5, tags.size());
  auto messages = player.snapshot();
  // Metadata, then the header at the key frame's time, then that key frame.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0].type, 18u);
  // The stored video header is stamped with the key frame's own timestamp.
  EXPECT_EQ(ctl(messages[1]), "c9/7@" + std::to_string(tags[second_key].timestamp));
  EXPECT_EQ(messages[2].payload, tags[second_key].body);
  // The first audio is preceded by the AAC header.
  auto first_audio = std::find_if(messages.begin(), messages.end(),
                                  [](const captured& m) { return m.type == 8 && m.state == kBufferMedia; });
  ASSERT_NE(first_audio, messages.end());
  // The message just before the first media-state audio is a control-state audio message holding
  // the stored AAC header.
  EXPECT_EQ((first_audio - 1)->type, 8u);
  EXPECT_EQ((first_audio - 1)->state, kBufferControl);
  EXPECT_EQ((first_audio - 1)->payload.substr(0, 2), std::string("\xaf\x00", 2));
}

// The player joins twelve tags after the second key frame with a cache large enough for the whole
// GOP, so it starts from that key frame and stays behind live.
TEST_F(flv_fixture, GopCatchUpFromTheClip) {
  g_rtmp_config.gopenable = true;
  // A one-second GOP of this clip is about 70 messages with its audio.
  g_rtmp_config.gopque = 240;
  app->set_publisher(&publisher, true);
  const size_t second_key = index_of_second_key();
  play(0, second_key + 12);
  app->add_player(&player);
  play(second_key + 12, tags.size());
  auto messages = player.snapshot();
  ASSERT_GE(messages.size(), 4u);
  // AAC header, video header, then the cached key frame itself.
  EXPECT_EQ(messages[1].type, 8u);
  EXPECT_EQ(messages[2].type, 9u);
  EXPECT_EQ(messages[2].state, kBufferControl);
  EXPECT_EQ(messages[3].payload, tags[second_key].body);
  // From there on every message once, in order, gop_lag behind.
  std::vector<std::string> media;
  for (const captured& m : messages)
    if (m.state == kBufferMedia) media.push_back(m.payload);
  std::vector<std::string> expected;
  for (size_t i = second_key; i < tags.size(); ++i)
    if (tags[i].type == 8 || tags[i].type == 9) expected.push_back(tags[i].body);
  // The player may still be behind at the end, so it has received at most the tags from the key
  // frame on; expected is cut to what arrived and compared in order.
  ASSERT_LE(media.size(), expected.size());
  expected.resize(media.size());
  EXPECT_EQ(media, expected);
  CAutoLock guard(app->subscriber_lock);
  EXPECT_TRUE(player.gop_catchup);
  EXPECT_EQ(media.size() + player.gop_lag, expected.size() + player.gop_lag);
}

// The fan-out on real swap:out threads, fed from a publisher thread.
TEST(HubThreadedTest, PublisherThreadToPlayersThroughThePool) {
  ResetConfig();
  RTMPManager manager;
  ASSERT_TRUE(manager.start_swap_out(2));
  fake_session publisher("publisher"), a("a"), b("b");
  ASSERT_TRUE(manager.add_player("rtmp://127.0.0.1/live/cam", &a));
  ASSERT_TRUE(manager.add_publisher("rtmp://127.0.0.1/live/cam", &publisher, true));
  ASSERT_TRUE(manager.add_player("rtmp://127.0.0.1/live/cam", &b));
  // This reference is dropped before the publisher leaves so the registry can release the
  // application.
  auto app = manager.find_application("rtmp://127.0.0.1/live/cam");
  ASSERT_TRUE(app);
  std::thread feeder([&] {
    publisher.feed_media(hub_test::make_message(app->buffer_cache, 9, 0, hub_test::avc_header()));
    publisher.feed_media(hub_test::make_message(app->buffer_cache, 8, 0, hub_test::aac_header()));
    for (uint32_t i = 0; i < 200; ++i) {
      // i = 0 is a key frame, so players waiting for one lose nothing; 200 video plus 200 audio
      // frames give the 400 waited for below.
      const std::string body = i % 25 == 0 ? hub_test::key_frame('k') : hub_test::inter_frame('p');
      publisher.feed_media(hub_test::make_message(app->buffer_cache, 9, 40 * i, body));
      publisher.feed_media(hub_test::make_message(app->buffer_cache, 8, 40 * i + 5, hub_test::aac_frame('a')));
    }
  });
  // Feeding is over, but delivery runs on the pool threads, so the test polls for up to 5 seconds.
  feeder.join();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Every frame; the sequence headers reach them once, as the stored copies
  // in front of the first key frame and audio frame (not counted here).
  while ((a.media_count() < 400 || b.media_count() < 400) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(a.media_count(), 400u);
  EXPECT_EQ(b.media_count(), 400u);
  app.reset();
  EXPECT_TRUE(manager.delete_publisher("rtmp://127.0.0.1/live/cam", &publisher));
  EXPECT_TRUE(manager.delete_player("rtmp://127.0.0.1/live/cam", &a));
  EXPECT_TRUE(manager.delete_player("rtmp://127.0.0.1/live/cam", &b));
  // All three participants gone, so the registry holds no application.
  EXPECT_EQ(manager.application_count(), 0u);
  manager.shutdown();
}

}  // namespace

namespace {

// A disk/segment output stand-in: readiness, header hand-offs and copies.
struct fake_output : hub_media_output {
  // events belongs to the fixture, which outlives every fake_output it hands out.
  explicit fake_output(std::vector<std::string>* log) : events(log) {}
  // Readiness starts false and becomes true once a header or audio format arrives, so the
  // application can tell whether the output still lacks one.
  bool lacks_audio() override { return !audio_ready; }
  bool lacks_video() override { return !video_ready; }
  // Logs "A" or "V" plus the codec, with "!" when the header changed.
  void on_aac_header(uint32_t codec, bool changed, const std::string&) override {
    audio_ready = true;
    events->push_back("A" + std::to_string(codec) + (changed ? "!" : ""));
  }
  void on_audio_format(uint32_t codec) override {
    audio_ready = true;
    events->push_back("F" + std::to_string(codec));
  }
  void on_video_header(uint32_t codec, bool changed, const std::string&) override {
    video_ready = true;
    events->push_back("V" + std::to_string(codec) + (changed ? "!" : ""));
  }
  // Logs each pushed message as "a" or "v" plus its timestamp and reports success with 0.
  int push(const SharedBuffer& m) override {
    events->push_back((m.type == 8 ? "a" : "v") + std::to_string(m.timestamp));
    return 0;
  }
  void set_codecs(uint8_t audio, uint8_t video) override {
    events->push_back("C" + std::to_string(audio) + "/" + std::to_string(video));
  }
  std::string pool_status(const std::string& prefix) override { return prefix + "0.0.0"; }
  void describe_outputs(std::vector<stream_output>&) override {}
  size_t viewer_count(int32_t) override { return 0; }
  void stop() override { events->push_back("stop"); }
  std::vector<std::string>* events;
  bool audio_ready = false, video_ready = false;
};

// Installs the fake output factory before the application is built, so the application made in
// app_fixture::SetUp gets a fake_output writing to events.
class output_fixture : public app_fixture {
 protected:
  void SetUp() override {
    saved = hub_outputs();
    hub_output_factories factories;
    factories.new_swap_io = [this](RTMPApplication&, const StreamUrl&) -> hub_media_output* {
      return new fake_output(&events);
    };
    set_hub_output_factories(factories);
    app_fixture::SetUp();
  }
  void TearDown() override {
    // The application is destroyed first, then the saved factories are restored for later tests.
    app_fixture::TearDown();
    set_hub_output_factories(saved);
  }
  hub_output_factories saved;
  std::vector<std::string> events;
};

// Expected log: the video header as "V7!" and then pushed as v0, the AAC header as "A10!" then a0,
// then every frame. Each notify callback sees the header and one frame (2 each); audio at 70
// reaches the output but not the removed audio callback.
TEST_F(output_fixture, DiskOutputGetsHeadersWhenChangedOrLackingAndEveryFrame) {
  int audio_seen = 0, video_seen = 0;
  app->set_publisher(&publisher, true);
  app->add_notify_audio(this, [&](SharedBuffer*) { return ++audio_seen; });
  app->add_notify_video(this, [&](SharedBuffer*) { return ++video_seen; });
  video(0, hub_test::avc_header());
  audio(0, hub_test::aac_header());
  video(40, hub_test::key_frame('k'));
  audio(50, hub_test::aac_frame('a'));
  app->delete_notify_audio(this);
  audio(70, hub_test::aac_frame('b'));
  EXPECT_EQ(events, (std::vector<std::string>{"V7!", "v0", "A10!", "a0", "v40", "a50", "a70"}));
  EXPECT_EQ(audio_seen, 2);
  EXPECT_EQ(video_seen, 2);
  app->delete_notify_video(this);
  EXPECT_TRUE(app->delete_publisher(&publisher));
  // Leaving stops the output, and that is the last event.
  EXPECT_EQ(events.back(), "stop");
}

// The expected log is "C11/255" once from on_metadata, then "F8" once before the first frame, and
// no second "F8" for the next frame.
TEST_F(output_fixture, G711OutputGetsItsAudioFormat) {
  publisher.metadata["audiocodecid"] = AMFValue::number(8);
  app->set_publisher(&publisher, true);
  app->on_metadata();
  audio(0, std::string("\x82\x01\x02", 3));
  audio(20, std::string("\x82\x01\x02", 3));
  EXPECT_EQ(events, (std::vector<std::string>{"C11/255", "F8", "a0", "a20"}));
  app->delete_publisher(&publisher);
}

// Metadata arriving on the publisher's thread while the fan-out runs on a
// swap:out thread (run under ThreadSanitizer as well).
TEST_F(output_fixture, MetadataAndFanOutOnDifferentThreads) {
  ASSERT_TRUE(manager.start_swap_out(1));
  app->add_player(&player);
  app->set_publisher(&publisher, true);
  std::thread metadata([&] {
    for (int i = 0; i < 200; ++i) app->update_metadata();
  });
  publisher.feed_media(hub_test::make_message(app->buffer_cache, 9, 0, hub_test::avc_header()));
  publisher.feed_media(hub_test::make_message(app->buffer_cache, 8, 0, hub_test::aac_header()));
  publisher.feed_media(hub_test::make_message(app->buffer_cache, 9, 0, hub_test::key_frame('k')));
  for (uint32_t i = 0; i < 200; ++i)
    publisher.feed_media(hub_test::make_message(app->buffer_cache, 8, 10 + i, hub_test::aac_frame('x')));
  metadata.join();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // 201 is the key frame plus the 200 audio frames; the two headers reach the player as stored
  // control copies, which media_count does not count.
  while (player.media_count() < 201 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(player.media_count(), 201u);
  app->delete_publisher(&publisher);
  manager.shutdown();
}

}  // namespace
