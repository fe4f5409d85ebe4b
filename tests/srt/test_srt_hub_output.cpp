// The SRT output of hub streams: RTMP messages muxed into MPEG-TS, sent in
// 1316-byte chunks only while the stream has players; a waiting player's
// video starts at a key chunk that begins with the tables and the key frame.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "rtmp/bridge_publisher.h"
#include "srt_test_util.h"

namespace {

using namespace srt_test;

std::unique_ptr<SharedBuffer> message(uint8_t type, uint32_t timestamp, const std::string& payload) {
  auto buffer = std::make_unique<SharedBuffer>();
  buffer->reserve(static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(buffer->data, payload.data(), payload.size());
  buffer->length = static_cast<uint32_t>(payload.size());
  buffer->type = type;
  buffer->timestamp = timestamp;
  return buffer;
}

std::string avc_header() {
  std::string avcc;
  h264_build_avcc(kSps, kPps, avcc);
  return std::string("\x17\x00\x00\x00\x00", 5) + avcc;
}

std::string avc_frame(bool key, size_t bytes = 2500) {
  std::string nal(1, static_cast<char>(key ? 0x65 : 0x41));
  nal.append(bytes, '\x5A');
  std::string out(key ? "\x17\x01\x00\x00\x00" : "\x27\x01\x00\x00\x00", 5);
  const uint32_t n = static_cast<uint32_t>(nal.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  return out + nal;
}

const std::string kAacHeader("\xAF\x00\x11\x88", 4);  // AAC LC 48 kHz mono

std::string aac_frame(char fill) { return std::string("\xAF\x01", 2) + std::string(30, fill); }

class SrtHubOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfig();
    output = std::make_unique<SRTSession>(StreamUrl("rtmp://127.0.0.1/live/s"), nullptr);
    ASSERT_TRUE(output->has_muxer());
    app.set_publisher(output.get());
  }
  void TearDown() override {
    app.remove_player(&player);
    RTMPBridgeSession* hub = nullptr;
    app.remove_publisher(output.get(), hub);
    output->application.store(nullptr);  // not registered: nothing to leave
    output.reset();
  }
  std::string received() {
    std::string all;
    for (auto& chunk : app.chunks) {
      EXPECT_EQ(chunk.player, &player);
      all += chunk.data;
    }
    return all;
  }

  recording_application app;
  std::unique_ptr<SRTSession> output;
  SRTSession player{7, "127.0.0.1:9000/live/s"};
};

TEST_F(SrtHubOutput, NothingIsMuxedWithoutPlayers) {
  EXPECT_EQ(output->init_video(7, reinterpret_cast<const uint8_t*>(avc_header().data()), avc_header().size()), 0);
  EXPECT_EQ(output->write_video(*message(9, 0, avc_frame(true))), -2);
  EXPECT_EQ(output->write_audio(*message(8, 0, aac_frame('a'))), -1);  // no audio set up
  EXPECT_EQ(output->init_audio(reinterpret_cast<const uint8_t*>(kAacHeader.data()), kAacHeader.size()), 0);
  EXPECT_EQ(output->write_audio(*message(8, 0, aac_frame('a'))), -2);
  EXPECT_TRUE(app.chunks.empty());
  EXPECT_EQ(output->player_count(), 0u);
}

TEST_F(SrtHubOutput, WaitingPlayerStartsAtTheKeyFrame) {
  ASSERT_EQ(output->init_video(7, reinterpret_cast<const uint8_t*>(avc_header().data()), avc_header().size()), 0);
  ASSERT_EQ(output->init_audio(reinterpret_cast<const uint8_t*>(kAacHeader.data()), kAacHeader.size()), 0);
  app.add_player(&player);
  EXPECT_EQ(output->player_count(), 1u);
  // Mid-GOP: inter frames are withheld from the waiting player.
  for (uint32_t t = 0; t < 200; t += 40) EXPECT_EQ(output->write_video(*message(9, t, avc_frame(false))), 0);
  for (const auto& chunk : app.chunks) EXPECT_EQ(chunk.data.size() % TS_PACKET_SIZE, 0u);
  const size_t before_key = app.chunks.size();
  EXPECT_EQ(before_key, 0u);
  uint32_t t = 200;
  EXPECT_EQ(output->write_video(*message(9, t, avc_frame(true))), 0);
  for (int i = 0; i < 10; ++i) {
    t += 40;
    EXPECT_EQ(output->write_video(*message(9, t, avc_frame(false))), 0);
    EXPECT_EQ(output->write_audio(*message(8, t, aac_frame(static_cast<char>('a' + i)))), 0);
    // The sequence-header message is no frame: it must not be muxed.
    EXPECT_EQ(output->write_audio(*message(8, t, kAacHeader)), 0);
  }
  ASSERT_FALSE(app.chunks.empty());
  for (const auto& chunk : app.chunks) EXPECT_EQ(chunk.data.size(), kSrtChunkSize);
  // The first chunk the player gets begins with the tables.
  const std::string& first = app.chunks.front().data;
  EXPECT_EQ(static_cast<uint8_t>(first[0]), 0x47);
  EXPECT_EQ(static_cast<uint8_t>(first[1]) & 0x1F, 0x00);
  EXPECT_EQ(static_cast<uint8_t>(first[2]), 0x00);  // PID 0: PAT

  const std::vector<ts_demux_frame> frames = demux_all(received());
  ASSERT_FALSE(frames.empty());
  std::vector<ts_demux_frame> video, audio;
  for (const auto& f : frames) (f.stream_type == TS_STREAM_H264 ? video : audio).push_back(f);
  ASSERT_FALSE(video.empty());
  // The key frame with its parameter sets, at its own time.
  EXPECT_EQ(video[0].dts, 200 * 90);
  EXPECT_NE(video[0].payload.find(kSps), std::string::npos);
  EXPECT_NE(video[0].payload.find(kPps), std::string::npos);
  for (size_t i = 1; i < video.size(); ++i) EXPECT_EQ(video[i].dts, (200 + 40 * static_cast<int64_t>(i)) * 90);
  // Audio: ADTS frames only, one per real frame, none from the header message.
  ASSERT_FALSE(audio.empty());
  for (size_t i = 0; i < audio.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& p = audio[i].payload;
    ASSERT_EQ(p.size(), 37u);
    EXPECT_EQ(static_cast<uint8_t>(p[0]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(p[1]) & 0xF0, 0xF0);
    EXPECT_EQ(p.substr(7), std::string(30, static_cast<char>('a' + i)));
  }
}

// What a player that joins mid-GOP receives of interleaved audio and small
// inter frames, then a key frame at key_time and more frames after it.
std::string join_mid_gop(size_t inter_bytes, uint32_t key_time) {
  recording_application app;
  SRTSession output(StreamUrl("rtmp://127.0.0.1/live/s"), nullptr);
  SRTSession player{7, "127.0.0.1:9000/live/s"};
  app.set_publisher(&output);
  output.init_video(7, reinterpret_cast<const uint8_t*>(avc_header().data()), avc_header().size());
  output.init_audio(reinterpret_cast<const uint8_t*>(kAacHeader.data()), kAacHeader.size());
  app.add_player(&player);
  uint32_t t = 0;
  for (; t < key_time; t += 20) {
    output.write_video(*message(9, t, avc_frame(false, inter_bytes)));
    output.write_audio(*message(8, t, aac_frame('a')));
  }
  output.write_video(*message(9, t, avc_frame(true)));
  for (int i = 0; i < 12; ++i) {
    t += 20;
    output.write_audio(*message(8, t, aac_frame('b')));
    output.write_video(*message(9, t, avc_frame(false, inter_bytes)));
  }
  std::string all;
  for (const auto& chunk : app.chunks) all += chunk.data;
  app.remove_player(&player);
  RTMPBridgeSession* hub = nullptr;
  app.remove_publisher(&output, hub);
  output.application.store(nullptr);
  return all;
}

TEST(SrtHubOutputJoin, InterFramesInAudioChunksDoNotReachAWaitingPlayer) {
  ResetConfig();
  // Chunks are completed by whichever frame is being muxed: with small inter
  // frames, many a chunk finished by audio carries whole inter frames (and
  // the tables, which a demuxer needs to see them).
  for (size_t inter_bytes : {60, 150, 250, 400, 700}) {
    SCOPED_TRACE(inter_bytes);
    std::vector<ts_demux_frame> video;
    size_t audio = 0;
    for (const auto& f : demux_all(join_mid_gop(inter_bytes, 1000)))
      (f.stream_type == TS_STREAM_H264 ? video.push_back(f) : void(++audio));
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video[0].dts, 1000 * 90);
    EXPECT_NE(video[0].payload.find(kSps), std::string::npos);
    for (size_t i = 1; i < video.size(); ++i) EXPECT_EQ(video[i].dts, (1000 + 20 * static_cast<int64_t>(i)) * 90);
    EXPECT_GT(audio, 0u);
  }
}

TEST_F(SrtHubOutput, BadHeadersStopTheirMedium) {
  app.add_player(&player);
  EXPECT_EQ(output->init_audio(reinterpret_cast<const uint8_t*>("\xAF\x00\x11"), 3), -1);
  EXPECT_FALSE(output->audio_ready());
  EXPECT_EQ(output->write_audio(*message(8, 0, aac_frame('a'))), -1);
  const std::string short_avc("\x17\x00\x00\x00\x00\x01", 6);
  EXPECT_EQ(output->init_video(7, reinterpret_cast<const uint8_t*>(short_avc.data()), short_avc.size()), -1);
  EXPECT_EQ(output->init_video(99, reinterpret_cast<const uint8_t*>(avc_header().data()), avc_header().size()), -1);
  EXPECT_FALSE(output->video_ready());
  EXPECT_EQ(output->write_video(*message(9, 0, avc_frame(true))), -1);
}

TEST_F(SrtHubOutput, VideoMessageChecks) {
  ASSERT_EQ(output->init_video(7, reinterpret_cast<const uint8_t*>(avc_header().data()), avc_header().size()), 0);
  app.add_player(&player);
  struct check_case {
    std::string payload;
    int result;
  };
  const check_case cases[] = {
      {"", -3},
      {std::string("\x17\x01\x00\x00\x00", 5), -4},
      {std::string("\x57\x01\x00\x00\x00\x01", 6), -6},  // command frame
      {std::string("\x12\x01\x00\x00\x00\x01", 6), -3},  // another codec: no video header
      {avc_header(), 0},                                   // sequence header: nothing muxed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(output->write_video(*message(9, 0, c.payload)), c.result);
  }
  // A later switch to H.265 keeps muxing on the first video track.
  EXPECT_EQ(output->set_codec(-1, 1), 0);
  EXPECT_EQ(output->write_video(*message(9, 0, avc_frame(true, 8000))), 0);
  EXPECT_FALSE(app.chunks.empty());
}

}  // namespace
