// The SRT registry and the relay: applications made by their first session
// and deleted with their last, one publisher per key, the status text, the
// receive-buffer cache, and the relay of a publisher's datagrams to players.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "rtmp/bridge_publisher.h"
#include "srt/srt_manager.h"
#include "srt_test_util.h"

namespace {

using namespace srt_test;

class SrtManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfig();
    // Registration only: the hub is not involved here.
    g_srt_config.hasrtmp = false;
  }
  void TearDown() override { ResetConfig(); }
  SRTManager& manager = SRTManager::instance();
};

TEST_F(SrtManagerTest, ApplicationsLiveWithTheirSessions) {
  auto player = std::make_unique<SRTSession>(11, "10.0.0.5:9000/live/a");
  auto publisher = std::make_unique<SRTSession>(12, "10.0.0.5:9000/live/a");
  auto second = std::make_unique<SRTSession>(13, "other.host/live/a");
  auto other = std::make_unique<SRTSession>(14, "10.0.0.5:9000/live/b");

  // A player before any publisher creates the application...
  ASSERT_TRUE(manager.add_player(player.get()));
  SRTApplication* app = manager.find_application("live/a");
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(app->has_publisher());
  // ...which a later publisher of the same key feeds.
  ASSERT_TRUE(manager.add_publisher(publisher.get()));
  EXPECT_EQ(manager.find_application("live/a"), app);
  EXPECT_TRUE(app->publisher_is(publisher.get()));
  EXPECT_EQ(publisher->player, 0);
  // One publisher per key, whatever host the caller named.
  EXPECT_FALSE(manager.add_publisher(second.get()));
  EXPECT_EQ(second->application.load(), nullptr);

  ASSERT_TRUE(manager.add_player(other.get()));
  const std::string dump = manager.dump();
  EXPECT_NE(dump.find("srt-manager"), std::string::npos);
  EXPECT_NE(dump.find("the application count: 2\r\n"), std::string::npos);
  EXPECT_NE(dump.find("  url: live/a\r\n"), std::string::npos);
  EXPECT_NE(dump.find("  url: live/b\r\n"), std::string::npos);

  EXPECT_FALSE(manager.delete_publisher(second.get()));
  EXPECT_TRUE(manager.delete_publisher(publisher.get()));
  EXPECT_FALSE(manager.delete_publisher(publisher.get()));
  EXPECT_EQ(manager.find_application("live/a"), app);  // the player keeps it
  EXPECT_TRUE(manager.delete_player(player.get()));
  EXPECT_EQ(manager.find_application("live/a"), nullptr);
  EXPECT_FALSE(manager.delete_player(player.get()));
  // Deleting the only player of a stream without publisher deletes it.
  EXPECT_TRUE(manager.delete_player(other.get()));
  EXPECT_EQ(manager.application_count(), 0u);
}

TEST_F(SrtManagerTest, RecordApplicationSharesTheLiveKey) {
  auto publisher = std::make_unique<SRTSession>(21, "10.0.0.5:9000/rec/cam");
  auto player = std::make_unique<SRTSession>(22, "10.0.0.5:9000/live/cam");
  ASSERT_TRUE(manager.add_publisher(publisher.get()));
  ASSERT_TRUE(manager.add_player(player.get()));
  EXPECT_EQ(manager.application_count(), 1u);
  EXPECT_NE(manager.find_application("live/cam"), nullptr);
  EXPECT_TRUE(manager.delete_player(player.get()));
  EXPECT_TRUE(manager.delete_publisher(publisher.get()));
  EXPECT_EQ(manager.application_count(), 0u);
}

TEST_F(SrtManagerTest, BufferCacheIsBounded) {
  g_srt_config.cache = 3;
  SRTSession session(31, "10.0.0.5:9000/live/c");
  std::vector<cache_buffer*> taken;
  while (cache_buffer* buffer = session.get_free_buffer()) {
    taken.push_back(buffer);
    ASSERT_LE(taken.size(), 10u);
  }
  EXPECT_EQ(taken.size(), 4u);  // cache + 1
  for (cache_buffer* buffer : taken) session.return_buffer(buffer);
  EXPECT_EQ(session.free_buffers(), 4u);
  cache_buffer* again = session.get_free_buffer();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->start, 0u);
  EXPECT_EQ(again->end, 0u);
  session.return_buffer(again);
}

TEST_F(SrtManagerTest, RelayToPlayers) {
  recording_application app;
  SRTSession publisher(41, "10.0.0.5:9000/live/r");
  SRTSession player(42, "10.0.0.5:9000/live/r");
  SRTSession no_socket(-1, "10.0.0.5:9000/live/r");
  publisher.player = 0;
  app.add_player(&player);
  app.add_player(&player);  // once
  app.add_player(&no_socket);
  EXPECT_EQ(app.player_count(), 2u);
  app.set_publisher(&publisher);

  // Without the hub bridge every buffer goes straight back to the pool.
  ts_writer ts;
  for (int i = 0; i < 20; ++i) ts.put(ts.video, i % 10 == 0, i * 3600, i * 3600, access_unit(i % 10 == 0, kSps));
  feed(publisher, ts.bytes);
  EXPECT_EQ(publisher.free_buffers(), publisher.buffers_made());
  std::string relayed;
  for (auto& chunk : app.chunks) {
    EXPECT_EQ(chunk.player, &player);
    relayed += chunk.data;
  }
  // The player joined before the first datagram: it gets the stream from
  // its tables on (the service table in front of them is not repeated).
  ASSERT_EQ(((ts.bytes[1] & 0x1F) << 8) | static_cast<uint8_t>(ts.bytes[2]), 0x11);
  EXPECT_TRUE(relayed == ts.bytes.substr(TS_PACKET_SIZE));

  // Video chunks of a hub output wait for a key chunk; a publisher that
  // leaves makes players wait again.
  app.chunks.clear();
  player.waiting_key = false;
  app.send_to_players(reinterpret_cast<const uint8_t*>("v1"), 2, 9, false);
  RTMPBridgeSession* hub = nullptr;
  ASSERT_TRUE(app.remove_publisher(&publisher, hub));
  EXPECT_FALSE(app.remove_publisher(&publisher, hub));
  EXPECT_TRUE(player.waiting_key);
  app.send_to_players(reinterpret_cast<const uint8_t*>("v2"), 2, 9, false);
  app.send_to_players(reinterpret_cast<const uint8_t*>("a3"), 2, 8, false);
  app.send_to_players(reinterpret_cast<const uint8_t*>("k4"), 2, 9, true);
  app.send_to_players(reinterpret_cast<const uint8_t*>("v5"), 2, 9, false);
  std::vector<std::string> got;
  for (auto& chunk : app.chunks) got.push_back(chunk.data);
  EXPECT_EQ(got, (std::vector<std::string>{"v1", "a3", "k4", "v5"}));
  EXPECT_TRUE(app.remove_player(&player));
  EXPECT_FALSE(app.remove_player(&player));
  EXPECT_TRUE(app.remove_player(&no_socket));
  EXPECT_TRUE(app.is_empty());
}

TEST_F(SrtManagerTest, StopDetachesThePlayersOfHubFedStreams) {
  // The library's cleanup closes every SRT socket; a player left in a
  // hub-fed application would be written to through a closed (and later
  // reused) socket number until the hub ends the stream.
  g_srt_config.enable = true;
  g_srt_config.ip = "127.0.0.1";
  g_srt_config.port = 0;
  ASSERT_EQ(manager.start(), L"");
  auto* output = new SRTSession(StreamUrl("rtmp://127.0.0.1/live/hubfed"), nullptr);
  ASSERT_TRUE(manager.add_publisher(output));
  auto* player = new SRTSession(77, "127.0.0.1:9000/live/hubfed");
  ASSERT_TRUE(manager.add_player(player));
  SRTApplication* app = manager.find_application("live/hubfed");
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(app->player_count(), 1u);
  manager.stop();
  EXPECT_EQ(app->player_count(), 0u);
  delete output;  // the hub ends the stream: the output closes its application
}

TEST_F(SrtManagerTest, JoinPointsOfDatagramsThatCutPackets) {
  recording_application app;
  SRTSession publisher(61, "10.0.0.5:9000/live/k");
  SRTSession late(62, "10.0.0.5:9000/live/k");
  publisher.player = 0;
  app.set_publisher(&publisher);
  ts_writer ts;
  for (int i = 0; i < 50; ++i) ts.put(ts.video, i % 25 == 0, i * 3600, i * 3600, access_unit(i % 25 == 0, i % 25 == 0 ? kSps : ""));
  const size_t half = ts.bytes.size() / 3;
  feed(publisher, ts.bytes.substr(0, half), kSrtPayloadSize);
  app.add_player(&late);
  // The rest, still cut at 1456 bytes from where the first part ended.
  feed(publisher, ts.bytes.substr(half), kSrtPayloadSize);
  std::string got;
  for (auto& chunk : app.chunks) {
    // No message larger than a live-mode socket of ours can send.
    EXPECT_LE(chunk.data.size(), kSrtChunkSize);
    if (chunk.player == &late) got += chunk.data;
  }
  ASSERT_GT(got.size(), 2 * TS_PACKET_SIZE);
  const auto frames = demux_all(got);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().pts, 25 * 3600);
  app.remove_player(&late);
  RTMPBridgeSession* hub = nullptr;
  app.remove_publisher(&publisher, hub);
}

TEST_F(SrtManagerTest, RelayedStreamJoinsAtAKeyFrameWithFreshTables) {
  recording_application app;
  SRTSession publisher(51, "10.0.0.5:9000/live/j");
  SRTSession early(52, "10.0.0.5:9000/live/j");
  SRTSession late(53, "10.0.0.5:9000/live/j");
  publisher.player = 0;
  app.add_player(&early);
  app.set_publisher(&publisher);
  ts_writer ts;
  for (int i = 0; i < 60; ++i) {
    if (i == 17) {
      feed(publisher, ts.bytes);
      ts.bytes.clear();
      app.add_player(&late);  // joins in the middle of a group of pictures
    }
    ts.put(ts.video, i % 25 == 0, i * 3600, i * 3600, access_unit(i % 25 == 0, i % 25 == 0 ? kSps : ""));
    ts.put(ts.audio, false, i * 3600, i * 3600, adts_frames(1));
  }
  feed(publisher, ts.bytes);
  std::string early_bytes, late_bytes;
  for (auto& chunk : app.chunks) (chunk.player == &early ? early_bytes : late_bytes) += chunk.data;
  ASSERT_GE(late_bytes.size(), 3 * TS_PACKET_SIZE);
  // The late player starts with PAT and PMT, then the key frame at 25.
  EXPECT_EQ(static_cast<uint8_t>(late_bytes[0]), 0x47);
  EXPECT_EQ(((late_bytes[1] & 0x1F) << 8) | static_cast<uint8_t>(late_bytes[2]), 0);
  const auto frames = demux_all(late_bytes);
  ASSERT_FALSE(frames.empty());
  const ts_demux_frame* first_video = nullptr;
  for (auto& f : frames)
    if (f.stream_type == TS_STREAM_H264) {
      first_video = &f;
      break;
    }
  ASSERT_NE(first_video, nullptr);
  EXPECT_EQ(first_video->pts, 25 * 3600);
  // What follows the tables is the publisher's stream as it was sent.
  EXPECT_NE(early_bytes.find(late_bytes.substr(2 * TS_PACKET_SIZE)), std::string::npos);
  // The early player was there from the first key frame: it has it all.
  EXPECT_EQ(demux_all(early_bytes).front().pts, 0);
  app.remove_player(&early);
  app.remove_player(&late);
  RTMPBridgeSession* hub = nullptr;
  app.remove_publisher(&publisher, hub);
}

}  // namespace
