// HLS stream output: segment cuts on key frames and on audio, TS framing of
// AAC and H.264, header failures and the track rules of a second publisher.
#include <gtest/gtest.h>

#include <string>

#include "foundation/config.h"
#include "http/hls_output.h"
#include "http_test_support.h"
#include "media/test_ts_support.h"
#include "rtmp/swap_io_test_util.h"

using namespace swap_io_test;

namespace {

using http_test::config_guard;

class HlsOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_http_config.livepath = folder.wide() + L"/";
    g_http_config.hlsduration = 5;
    g_http_config.hlssegment = 3;
    g_http_config.hlslivecache = 4;
    g_http_config.recparallel.clear();
    param.url = StreamUrl("rtmp://10.0.0.5/live/cam1");
    param.has_video = [this] { return has_video; };
  }

  std::string live_dir() const { return folder.path + "/10.0.0.5/cam1"; }
  std::string segment(int n) const { return live_dir() + "/" + std::to_string(n) + ".ts"; }

  // Feeds an H.264 stream: a key frame every key_ms, inter frames every 40 ms.
  void feed_video(HTTPHls& hls, uint32_t from, uint32_t to, uint32_t key_ms) {
    for (uint32_t t = from; t < to; t += 40) {
      auto frame = video(t, t % key_ms == 0 ? key_frame() : inter_frame());
      hls.write_video(*frame);
    }
  }

  config_guard guard;
  temp_folder folder;
  stream_output_param param;
  bool has_video = true;
};

// Hex bytes of a text, for readable failures.
std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

TEST_F(HlsOutputTest, VideoCutsAtFirstKeyFrameAtOrPastTheDuration) {
  HTTPHls hls(param);
  ASSERT_EQ(hls.on_video_header(7, avc_header()), 0);
  EXPECT_TRUE(hls.video_header_seen);
  EXPECT_EQ(hls.video_codec, 0);
  EXPECT_EQ(hls.nal_length_size, 4);
  EXPECT_GE(hls.video_track, 0);

  // Key frames every 2 s, "hlsduration" 5: cuts at 0, 6, 12, 18 and 24 s.
  feed_video(hls, 0, 24040, 2000);
  ASSERT_TRUE(exists(segment(0)));
  ASSERT_TRUE(exists(segment(4)));
  EXPECT_FALSE(exists(segment(5)));
  const std::string playlist = read_all(live_dir() + "/live.m3u8");
  EXPECT_NE(playlist.find("#EXT-X-MEDIA-SEQUENCE:1\n"), std::string::npos) << playlist;
  EXPECT_NE(playlist.find("#EXTINF:6,\ncam1/1.ts\n#EXTINF:6,\ncam1/2.ts\n#EXTINF:6,\ncam1/3.ts\n"), std::string::npos)
      << playlist;
  EXPECT_NE(playlist.find("#EXT-X-TARGETDURATION:6\n"), std::string::npos);

  // Every segment is whole TS packets, and a finished one starts with the
  // tables and a key frame with its delimiter and parameter sets.
  const std::string first = read_all(segment(1));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.size() % 188, 0u);
  EXPECT_EQ(first[0], 0x47);
  const std::string au = std::string("\x00\x00\x00\x01\x09\xF0\x00\x00\x00\x01", 10) + make_sps();
  EXPECT_NE(first.find(au), std::string::npos) << hex_of(first.substr(0, 400));
  // Every finished segment opens with the PAT and then the PMT it names.
  for (int n = 0; n <= 3; ++n) EXPECT_TRUE(media_test::opens_with_tables(read_all(segment(n)))) << n;
}

// A stream whose first key frame is at time 0 is measured from 0: with
// "hlsduration" 2 and key frames every 2 s, every segment lasts 2 s and the
// target stays 2 from the first playlist on.
TEST_F(HlsOutputTest, FirstSegmentFromTimeZeroIsNotLonger) {
  g_http_config.hlsduration = 2;
  HTTPHls hls(param);
  ASSERT_EQ(hls.on_video_header(7, avc_header()), 0);
  feed_video(hls, 0, 6040, 2000);
  const std::string playlist = read_all(live_dir() + "/live.m3u8");
  EXPECT_NE(playlist.find("#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2,\ncam1/0.ts\n"
                          "#EXTINF:2,\ncam1/1.ts\n#EXTINF:2,\ncam1/2.ts\n"),
            std::string::npos)
      << playlist;
}

TEST_F(HlsOutputTest, KeyFrameIsBuiltWithDelimiterAndParameterSets) {
  HTTPHls hls(param);
  ASSERT_EQ(hls.on_video_header(7, avc_header()), 0);
  hls.write_video(*video(40, key_frame(80)));
  const std::string expected = std::string("\x00\x00\x00\x01\x09\xF0", 6) + std::string("\x00\x00\x00\x01", 4) +
                               make_sps() + std::string("\x00\x00\x00\x01", 4) + make_pps() +
                               std::string("\x00\x00\x00\x01", 4) + idr_unit();
  EXPECT_EQ(hex_of(hls.frame_buffer), hex_of(expected));
  hls.write_video(*video(80, inter_frame()));
  EXPECT_EQ(hex_of(hls.frame_buffer), hex_of(std::string("\x00\x00\x00\x01", 4) + slice_unit()));
}

TEST_F(HlsOutputTest, AudioOnlyStreamCutsOnAudio) {
  has_video = false;
  HTTPHls hls(param);
  ASSERT_EQ(hls.on_aac_header(aac_config()), 0);
  EXPECT_EQ(hls.audio_codec, 12);
  EXPECT_TRUE(hls.audio_header_seen);

  // A frame at time 0 is not muxed and opens nothing.
  hls.write_audio(*audio(0, aac_frame()));
  EXPECT_FALSE(exists(segment(0)));
  for (uint32_t t = 23; t < 11000; t += 23) hls.write_audio(*audio(t, aac_frame()));
  // Opened at 23 ms; cuts at the first frames at or past 5023 and 10023 ms.
  EXPECT_TRUE(exists(segment(2)));
  EXPECT_FALSE(exists(segment(3)));
}

TEST_F(HlsOutputTest, AacPayloadLimitAndAdtsLength) {
  has_video = false;
  HTTPHls hls(param);
  ASSERT_EQ(hls.on_aac_header(aac_config()), 0);
  hls.write_audio(*audio(10, aac_frame(2048, 0x5A)));
  hls.write_audio(*audio(20, aac_frame(2049, 0x6B)));
  hls.write_audio(*audio(6000, aac_frame(16)));  // closes segment 0
  const std::string ts = read_all(segment(0));
  ASSERT_FALSE(ts.empty());
  // ADTS header of a 2048-byte frame: length 2055 in the 13-bit field.
  const size_t at = ts.find(std::string("\xFF\xF1", 2));
  ASSERT_NE(at, std::string::npos);
  const uint8_t* h = reinterpret_cast<const uint8_t*>(ts.data() + at);
  const uint32_t length = ((h[3] & 3u) << 11) | (uint32_t(h[4]) << 3) | (h[5] >> 5);
  EXPECT_EQ(length, 2055u);
  EXPECT_EQ(ts.find(std::string(64, 0x6B)), std::string::npos) << "the 2049-byte frame must be skipped";
  // A changed AAC header reaching the writer is not muxed as a frame.
  EXPECT_EQ(hls.write_audio(*audio(6100, aac_config())), 0);
}

TEST_F(HlsOutputTest, HeaderFailures) {
  HTTPHls hls(param);
  http_test::log_capture log;
  EXPECT_EQ(hls.on_video_header(7, std::string("\x17\x00\x00\x00\x00\x01", 6)), -1);
  EXPECT_EQ(hls.video_codec, -1);
  EXPECT_TRUE(hls.parameter_sets.empty());
  EXPECT_FALSE(hls.video_header_seen);
  EXPECT_EQ(hls.on_video_header(2, avc_header()), -1);
  EXPECT_EQ(hls.on_aac_header(std::string("\xAF\x00\x12", 3)), -1);
  EXPECT_EQ(hls.audio_codec, -1);
  EXPECT_EQ(hls.set_audio_format(3), -1);
  const std::string text = log.text();
  EXPECT_NE(text.find("- bad sps_pps(bad format)"), std::string::npos) << text;
  EXPECT_NE(text.find("bad aac header"), std::string::npos) << text;
  EXPECT_NE(text.find("- bad pcm header"), std::string::npos) << text;
  // Without a valid header no frame is muxed.
  EXPECT_EQ(hls.write_video(*video(40, key_frame())), -1);
  EXPECT_EQ(hls.write_audio(*audio(40, aac_frame())), -1);
}

TEST_F(HlsOutputTest, SecondPublisherKeepsTheFirstTracks) {
  HTTPHls hls(param);
  ASSERT_EQ(hls.on_aac_header(aac_config()), 0);
  const int32_t aac_track = hls.audio_track;
  ASSERT_GE(aac_track, 0);
  hls.reset();
  EXPECT_FALSE(hls.audio_header_seen);
  EXPECT_EQ(hls.audio_codec, -1);
  http_test::log_capture log;
  hls.set_codecs(10, -1);  // G.711 A-law from the new publisher's metadata
  EXPECT_NE(log.text().find("add pcma track failed"), std::string::npos);
  EXPECT_EQ(hls.audio_track, aac_track);
}

TEST_F(HlsOutputTest, G711FramesLoseTheirTagHeader) {
  has_video = false;
  HTTPHls hls(param);
  ASSERT_EQ(hls.set_audio_format(8), 0);
  EXPECT_EQ(hls.audio_codec, 11);
  hls.write_audio(*audio(20, g711_frame(8, 160, 0x3C)));
  hls.write_audio(*audio(6000, g711_frame(8, 160, 0x3C)));
  const std::string ts = read_all(segment(0));
  EXPECT_NE(ts.find(std::string(120, 0x3C)), std::string::npos);
  EXPECT_EQ(ts.find(std::string(1, char(8 << 4 | 0x02)) + std::string(120, 0x3C)), std::string::npos);
}

TEST_F(HlsOutputTest, UrlAndDescription) {
  g_http_config.port = 8080;
  g_http_config.ssl = false;
  HTTPHls hls(param);
  EXPECT_EQ(hls.url(), "http://10.0.0.5:8080/live/cam1.m3u8");
  const std::string text = hls.describe(true);
  EXPECT_EQ(text.rfind("http-hls(obj: 0x", 0), 0u) << text;
  EXPECT_NE(text.find(", url: http://10.0.0.5:8080/live/cam1.m3u8, rec: no)"), std::string::npos) << text;
}

TEST_F(HlsOutputTest, DestructionClearsTheLiveFolder) {
  {
    HTTPHls hls(param);
    ASSERT_EQ(hls.on_video_header(7, avc_header()), 0);
    feed_video(hls, 0, 20040, 2000);
    ASSERT_TRUE(exists(live_dir() + "/live.m3u8"));
  }
  EXPECT_FALSE(exists(live_dir() + "/live.m3u8"));
  EXPECT_FALSE(exists(segment(3)));
  EXPECT_TRUE(exists(live_dir()));
}
