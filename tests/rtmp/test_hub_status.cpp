// Status records and descriptions of a stream.
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "hub_test_util.h"

namespace {

using hub_test::fake_session;

// Each test starts from a freshly reset global config and a new application bound to one stream
// URL on its own manager. TearDown destroys the application before resetting the config again, so
// global settings a test changes (such as hashls) do not reach the next test.
class status_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfig();
    app = std::make_unique<RTMPApplication>(&manager);
    app->set_url("rtmp://127.0.0.1/live/cam");
  }
  void TearDown() override {
    app.reset();
    ResetConfig();
  }
  RTMPManager manager;
  fake_session publisher{"publisher"};
  std::vector<std::unique_ptr<fake_session>> players;
  // app is declared after the manager and the sessions it points at, so even without TearDown it
  // is destroyed before them.
  std::unique_ptr<RTMPApplication> app;

  // Players are named p0, p1, … in order. The listing test relies on this when it expects
  // "rtmp-player(obj: p0)" as the first entry. The application gets raw pointers and players keeps
  // ownership.
  void add_players(int n) {
    for (int i = 0; i < n; ++i) {
      players.push_back(std::make_unique<fake_session>("p" + std::to_string(i)));
      app->add_player(players.back().get());
    }
  }
  // Returns the descriptions of every output of one kind, in the order fill_stream_info listed
  // them.
  static std::vector<std::string> kinds_and_texts(const stream_info& info, int32_t kind) {
    std::vector<std::string> out;
    for (const stream_output& o : info.outputs)
      if (o.kind == kind) out.push_back(o.description);
    return out;
  }
};

// Kind 7 is swapped for 9, so the last two rows check that both 6 and a value past the named kinds
// give "unknown".
TEST(StreamSourceNameTest, Names) {
  const char* names[] = {"rtmp", "rtsp", "srt", "forward", "sip", "mpegts", "unknown", "unknown"};
  for (uint8_t kind = 0; kind < 8; ++kind)
    EXPECT_EQ(stream_source_name(stream_source(kind == 7 ? 9 : kind, "")), names[kind]) << int(kind);
}

TEST_F(status_fixture, NameOfTheApplication) {
  char address[32];
  // The description embeds the object's address as %p prints it, so the expected text is built the
  // same way instead of being hard-coded.
  std::snprintf(address, sizeof(address), "%p", static_cast<void*>(app.get()));
  EXPECT_EQ(app->describe(), std::string("rtmp-app(obj: ") + address + ", url: rtmp://127.0.0.1/live/cam)");
}

TEST_F(status_fixture, PlayersListedUpToEightThenSummarised) {
  app->set_publisher(&publisher, true);
  add_players(8);
  stream_info info;
  app->fill_stream_info(info);
  EXPECT_EQ(kinds_and_texts(info, kOutputRtmpPlayer).size(), 8u);
  EXPECT_EQ(kinds_and_texts(info, kOutputRtmpPlayer)[0], "rtmp-player(obj: p0)");
  // A ninth player collapses the eight per-player entries into one "all" entry with size 9. Only
  // that single entry is found after the second fill, so a fill replaces the earlier outputs
  // instead of adding to them.
  add_players(1);
  app->fill_stream_info(info);
  EXPECT_EQ(kinds_and_texts(info, kOutputRtmpPlayer), std::vector<std::string>{"rtmp-player(obj: all, size: 9)"});
}

TEST_F(status_fixture, WithPublisherEntriesAndViewerCounts) {
  g_rtmp_config.hashls = false;
  g_rtmp_config.hasdash = false;
  app->set_publisher(&publisher, true);
  add_players(2);
  stream_info info;
  app->fill_stream_info(info);
  EXPECT_EQ(info.owner, app.get());
  EXPECT_EQ(info.source, "rtmp");
  EXPECT_EQ(info.address, "127.0.0.1:50000");
  EXPECT_EQ(info.uptime, "00:00:01");
  // rfind from position 0 only matches at the start, so this checks that pools begins with "task:
  // ".
  EXPECT_EQ(info.pools.rfind("task: ", 0), 0u);
  ASSERT_EQ(info.viewers.size(), 2u);
  EXPECT_EQ(info.viewers[0].kind, "rtmp");
  EXPECT_EQ(info.viewers[0].count, 2);
  ASSERT_GE(info.outputs.size(), 4u);
  EXPECT_EQ(info.outputs[0].kind, kOutputRtmpPublisher);
  EXPECT_EQ(info.outputs[0].url, "rtmp://127.0.0.1/live/cam");
  EXPECT_EQ(info.outputs[1].kind, kOutputHttpFlv);
  EXPECT_EQ(info.outputs[1].description, "http-flv(obj: all, url: " + info.outputs[1].url + ")");
  EXPECT_EQ(info.outputs[2].kind, kOutputWebSocketFlv);
  EXPECT_EQ(info.outputs[3].kind, kOutputWebRtc);
  std::deque<std::string> counts;
  app->viewer_counts(counts);
  // The forward viewers are listed even with a count of zero.
  EXPECT_EQ(counts, (std::deque<std::string>{"rtmp:2", "fwd:0"}));
}

TEST_F(status_fixture, WithoutPublisherOnlyPlayers) {
  add_players(1);
  stream_info info;
  app->fill_stream_info(info);
  // Without a publisher, no owner and no viewer counts are reported, yet connected players still
  // appear as outputs.
  EXPECT_EQ(info.owner, nullptr);
  EXPECT_TRUE(info.viewers.empty());
  ASSERT_EQ(info.outputs.size(), 1u);
  EXPECT_EQ(info.outputs[0].kind, kOutputRtmpPlayer);
}

TEST_F(status_fixture, RtspSourceWithoutBridgeShowsItsUrl) {
  // An RTSP-sourced publisher with no bridge shows its source URL both in the rtsp output's url
  // and in its description.
  publisher.source = stream_source(kSourceRtsp, "rtsp://10.0.0.8/cam");
  app->set_publisher(&publisher, true);
  stream_info info;
  app->fill_stream_info(info);
  EXPECT_EQ(info.source, "rtsp");
  bool found = false;
  for (const stream_output& o : info.outputs) {
    if (o.kind != kOutputRtsp) continue;
    found = true;
    EXPECT_EQ(o.url, "rtsp://10.0.0.8/cam");
    EXPECT_EQ(o.description, "rtsp-src(obj: all, url: rtsp://10.0.0.8/cam)");
  }
  EXPECT_TRUE(found);
}

TEST_F(status_fixture, HeaderDescriptions) {
  // G.711 without an AAC header.
  publisher.metadata["audiocodecid"] = AMFValue::number(7);
  app->set_publisher(&publisher, true);
  app->on_metadata();
  // The metadata codec number alone fixes mono, 8000 Hz and a bits value of 1.
  audio_info audio = app->audio_description();
  EXPECT_EQ(audio.channels, 1);
  EXPECT_EQ(audio.sample_rate, 8000u);
  EXPECT_EQ(audio.bits, 1);
  // A 13-byte AVC header is too short to describe.
  {
    // The fields are set directly while subscriber_lock is held. The codec number alone still
    // names "h264", while size and rate stay 0.
    CAutoLock guard(app->subscriber_lock);
    app->video_codec = 7;
    app->video_header = hub_test::avc_header().substr(0, 13);
  }
  video_info video = app->video_description();
  EXPECT_EQ(video.width, 0);
  EXPECT_EQ(video.height, 0);
  EXPECT_EQ(video.fps, 0);
  EXPECT_EQ(video.codec, "h264");
}

TEST_F(status_fixture, AacDescriptionCompact) {
  app->set_publisher(&publisher, true);
  // Type 8 carries the AAC header into on_media. Running app_swap on the test thread hands it on
  // before the description is read.
  app->on_media(hub_test::make_message(app->buffer_cache, 8, 0, hub_test::aac_header(0x10)));
  app->app_swap.run();
  EXPECT_EQ(app->audio_description().describe(true), "aac sample:44100 channel:2 bit:16");
}

TEST_F(status_fixture, RegistryAnswersForUnknownStreams) {
  // An unknown URL yields an empty record and an empty count list rather than an error.
  stream_info info = manager.get_stream_info("rtmp://h/live/none");
  EXPECT_EQ(info.owner, nullptr);
  EXPECT_TRUE(info.outputs.empty());
  EXPECT_TRUE(manager.get_viewer_counts("rtmp://h/live/none").empty());
}

}  // namespace
