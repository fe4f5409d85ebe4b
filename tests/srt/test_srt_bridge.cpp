// The hub bridge of an SRT publisher: MPEG-TS datagrams demuxed into RTMP
// frames with sequence headers built from the stream, timestamps from the
// first decodable video frame, audio held back until video started, and a
// new sequence header when the parameter sets change.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "rtmp/bridge_publisher.h"
#include "srt_test_util.h"

namespace {

using namespace srt_test;

class SrtBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfig();
    publisher = new SRTSession(-1, "127.0.0.1:9000/live/cam1");
    publisher->player = 0;
    app.set_publisher(publisher);
  }
  void TearDown() override {
    RTMPBridgeSession* hub = nullptr;
    app.remove_publisher(publisher, hub);
    EXPECT_EQ(hub, nullptr);
    delete publisher;
    ResetConfig();
  }
  // Feeds and drains until nothing waits.
  void run(const std::string& ts, size_t datagram = kSrtChunkSize) {
    feed(*publisher, ts, datagram);
    while (app.bridge_pass()) {
    }
  }
  std::vector<hub_frame> of_kind(bool audio) {
    std::vector<hub_frame> out;
    for (auto& f : app.frames)
      if (f.audio == audio) out.push_back(f);
    return out;
  }

  recording_application app;
  SRTSession* publisher = nullptr;
};

TEST_F(SrtBridge, PublishesFromTheFirstDecodableVideoFrame) {
  ts_writer ts;
  const int64_t base = 900000;  // 10 s: the stream's own clock, not zero
  // No parameter sets yet, and audio before any video: nothing reaches the hub.
  ts.put(ts.video, false, base, base, access_unit(false));
  ts.put(ts.audio, false, base + 900, base + 900, adts_frames(2));
  ts.put(ts.video, true, base + 3600, base + 3600, access_unit(true, kSps));
  ts.put(ts.audio, false, base + 4500, base + 4500, adts_frames(3));   // 48 kHz: +0, +21, +42 ms
  ts.put(ts.video, false, base + 7200, base + 7200, access_unit(false));  // +40 ms
  ts.put(ts.audio, false, base + 13500, base + 13500, adts_frames(1));   // +100 ms after the audio origin
  ts.put(ts.video, true, base + 10800, base + 10800, access_unit(true, kSps2));  // new SPS: +80 ms
  ts.put(ts.video, false, base + 14400, base + 14400, access_unit(false));
  ts.put(ts.audio, false, base + 18000, base + 18000, adts_frames(1));
  run(ts.bytes);

  EXPECT_EQ(app.video_codec, 0);
  EXPECT_EQ(app.audio_codec, 12);
  const auto video = of_kind(false);
  ASSERT_GE(video.size(), 5u);
  // Sequence header and first frame at 0, both key.
  EXPECT_EQ(video[0].packet_type, 0);
  EXPECT_EQ(video[0].frame_type, 1);
  std::string avcc;
  ASSERT_TRUE(h264_build_avcc(kSps, kPps, avcc));
  EXPECT_EQ(video[0].data, avcc);
  EXPECT_EQ(video[0].pts, 0);
  EXPECT_EQ(video[1].packet_type, 1);
  EXPECT_EQ(video[1].frame_type, 1);
  EXPECT_EQ(video[1].dts, 0);
  // Length-prefixed slice without the parameter sets.
  ASSERT_GE(video[1].data.size(), 5u);
  EXPECT_EQ(video[1].data.substr(0, 4), std::string("\x00\x00\x01\x2D", 4));
  EXPECT_EQ(static_cast<uint8_t>(video[1].data[4]), 0x65);
  // Inter frame at 40 ms.
  EXPECT_EQ(video[2].frame_type, 2);
  EXPECT_EQ(video[2].dts, 40);
  // The SPS change: a new sequence header just before the frame that carried it.
  std::string avcc2;
  ASSERT_TRUE(h264_build_avcc(kSps2, kPps, avcc2));
  EXPECT_EQ(video[3].packet_type, 0);
  EXPECT_EQ(video[3].data, avcc2);
  EXPECT_EQ(video[3].dts, 80);
  EXPECT_EQ(video[4].packet_type, 1);
  EXPECT_EQ(video[4].frame_type, 1);
  EXPECT_EQ(video[4].dts, 80);

  const auto audio = of_kind(true);
  ASSERT_GE(audio.size(), 5u);
  EXPECT_EQ(audio[0].packet_type, 0);
  EXPECT_EQ(audio[0].data, std::string("\x11\x88", 2));  // AAC LC, 48 kHz, mono
  // One origin for both media: the first decodable video frame (base +
  // 3600). The audio PES 10 ms after it gives 10, 31, 52 at 48 kHz.
  const int64_t expected[] = {10, 31, 52, 110};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(audio[i + 1].packet_type, 1);
    EXPECT_EQ(audio[i + 1].pts, expected[i]);
    // FLV's AAC header is always 44 kHz, 16-bit, stereo, whatever the stream.
    EXPECT_EQ(audio[i + 1].sound_rate, 3);
    EXPECT_EQ(audio[i + 1].sound_size, 1);
    EXPECT_EQ(audio[i + 1].sound_type, 1);
    EXPECT_EQ(audio[i + 1].data, std::string(20, static_cast<char>(0x21 + (i < 3 ? i : 0))));
  }
  // Every buffer went back to the pool.
  EXPECT_EQ(publisher->free_buffers(), publisher->buffers_made());
}

TEST_F(SrtBridge, TimesCarryOnAcrossTheClockWrap) {
  // An encoder whose 33-bit clock starts 40 ms before it wraps: the frames
  // after the wrap keep counting up instead of all landing at 0.
  const int64_t wrap = int64_t{1} << 33;
  const int64_t base = wrap - 3600;
  auto at = [&](int64_t t) { return t % wrap; };
  ts_writer ts;
  ts.put(ts.video, true, at(base), at(base), access_unit(true, kSps));
  ts.put(ts.audio, false, at(base + 900), at(base + 900), adts_frames(1));
  ts.put(ts.video, false, at(base + 3600), at(base + 3600), access_unit(false));    // +40 ms, wrapped
  ts.put(ts.audio, false, at(base + 9900), at(base + 9900), adts_frames(1));        // +110 ms, wrapped
  ts.put(ts.video, false, at(base + 7200), at(base + 7200), access_unit(false));    // +80 ms
  ts.put(ts.video, false, at(base + 10800), at(base + 10800), access_unit(false));  // +120 ms
  ts.put(ts.audio, false, at(base + 18900), at(base + 18900), adts_frames(1));
  ts.put(ts.video, false, at(base + 14400), at(base + 14400), access_unit(false));
  run(ts.bytes);

  const auto video = of_kind(false);
  ASSERT_GE(video.size(), 5u);
  EXPECT_EQ(video[1].dts, 0);
  EXPECT_EQ(video[2].dts, 40);
  EXPECT_EQ(video[2].pts, 40);
  EXPECT_EQ(video[3].dts, 80);
  EXPECT_EQ(video[4].dts, 120);
  const auto audio = of_kind(true);
  ASSERT_GE(audio.size(), 3u);
  // Audio counts from the same origin as video (the first key frame).
  EXPECT_EQ(audio[1].pts, 10);
  EXPECT_EQ(audio[2].pts, 110);
}

TEST_F(SrtBridge, AudioOnlyStreamNeverReachesTheHub) {
  ts_writer ts;
  for (int i = 0; i < 6; ++i) ts.put(ts.audio, false, 9000 + i * 1920, 9000 + i * 1920, adts_frames(1));
  run(ts.bytes);
  EXPECT_TRUE(app.frames.empty());
  EXPECT_EQ(app.audio_codec, -1);
}

TEST_F(SrtBridge, NothingWithoutTheHubPublisher) {
  app.ready = false;
  ts_writer ts;
  ts.put(ts.video, true, 0, 0, access_unit(true, kSps));
  ts.put(ts.video, false, 3600, 3600, access_unit(false));
  run(ts.bytes);
  EXPECT_TRUE(app.frames.empty());
}

TEST_F(SrtBridge, DamagedInputIsSkipped) {
  // Odd-sized datagrams, garbage between packets and ADTS frames with bad
  // lengths cost only themselves.
  ts_writer ts;
  ts.put(ts.video, true, 0, 0, access_unit(true, kSps));
  std::string bad_adts = adts_frames(2);
  bad_adts[3] = static_cast<char>(bad_adts[3] | 0x03);  // frame length beyond the PES
  ts.put(ts.audio, false, 900, 900, bad_adts);
  ts.put(ts.video, false, 3600, 3600, access_unit(false));
  ts.put(ts.audio, false, 4500, 4500, adts_frames(1));
  ts.put(ts.video, false, 7200, 7200, access_unit(false));
  std::string noisy = std::string(100, '\x47') + ts.bytes;
  run(noisy, 1000);
  run(ts.bytes);
  const auto video = of_kind(false);
  EXPECT_FALSE(video.empty());
}

TEST_F(SrtBridge, PublishesWithoutHoldingTheApplicationLock) {
  // The hub's threads take the SRT manager's and the application's locks
  // (hub outputs, players): a bridge that publishes under the application
  // lock can deadlock against them. Another thread must get the lock while
  // a message is being published.
  int blocked = 0, published = 0;
  app.on_publish = [&] {
    ++published;
    auto other = std::async(std::launch::async, [&] { return app.player_count(); });
    if (other.wait_for(std::chrono::seconds(5)) != std::future_status::ready) ++blocked;
  };
  ts_writer ts;
  ts.put(ts.video, true, 0, 0, access_unit(true, kSps));
  ts.put(ts.audio, false, 900, 900, adts_frames(1));
  ts.put(ts.video, false, 3600, 3600, access_unit(false));
  run(ts.bytes);
  app.on_publish = nullptr;
  EXPECT_GT(published, 0);
  EXPECT_EQ(blocked, 0);
}

TEST_F(SrtBridge, VideoKeepsItsCompositionOffset) {
  // B-frames: the first key frame is shown 80 ms after it is decoded. One
  // origin (its decode time) keeps presentation at or after decode.
  ts_writer ts;
  ts.put(ts.video, true, 7200 + 7200, 7200, access_unit(true, kSps));
  ts.put(ts.video, false, 7200 + 3600 + 3600, 7200 + 3600, access_unit(false));
  ts.put(ts.video, false, 7200 + 7200 + 14400, 7200 + 7200, access_unit(false));
  run(ts.bytes);
  const auto video = of_kind(false);
  ASSERT_GE(video.size(), 3u);
  for (size_t i = 1; i < video.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(video[i].pts, video[i].dts);
  }
  EXPECT_EQ(video[1].dts, 0);
  EXPECT_EQ(video[1].pts, 80);
}

TEST_F(SrtBridge, DatagramsNeedNotHoldWholePackets) {
  // srt-live-transmit cuts its input into 1456-byte messages: packets
  // straddle datagrams, and the frames must come out all the same.
  ts_writer ts;
  for (int i = 0; i < 30; ++i) {
    ts.put(ts.video, i % 10 == 0, i * 3600, i * 3600, access_unit(i % 10 == 0, i % 10 == 0 ? kSps : ""));
    ts.put(ts.audio, false, i * 3600, i * 3600, adts_frames(1));
  }
  run(ts.bytes, kSrtChunkSize);
  const std::vector<hub_frame> aligned = app.frames;
  recording_application other;
  SRTSession cut(-1, "127.0.0.1:9000/live/cut");
  cut.player = 0;
  other.set_publisher(&cut);
  feed(cut, ts.bytes, kSrtPayloadSize);
  while (other.bridge_pass()) {
  }
  ASSERT_GT(aligned.size(), 40u);
  ASSERT_EQ(other.frames.size(), aligned.size());
  for (size_t i = 0; i < aligned.size(); ++i) {
    EXPECT_EQ(other.frames[i].data, aligned[i].data) << i;
    EXPECT_EQ(other.frames[i].dts, aligned[i].dts) << i;
  }
  RTMPBridgeSession* hub = nullptr;
  other.remove_publisher(&cut, hub);
}

}  // namespace
