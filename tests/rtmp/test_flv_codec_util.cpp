/*
 * Checks FLV and codec helpers: sound-flag parsing, codec names, metadata codec ids (including how
 * g_rtmp_config.codech265 moves the H.265 id), fresh MediaMeta and parameter-set defaults, and
 * where recordings are stored. record_dir_path runs against a manual clock and a UTC time zone so
 * the date folder is fixed, and it creates the directory it returns. Tests that change
 * g_rtmp_config or g_http_config set the values back at their end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/stream_url.h"
#include "foundation/string_util.h"
#include "media/codec_config.h"
#include "media/media_meta.h"
#include "rtmp/flv_codec_util.h"
#include "rtmp/media_buffer.h"

namespace {

TEST(FlvCodecUtil, SoundFlags) {
  struct Case {
    uint8_t flags;
    uint8_t bits, channels;
    uint32_t rate;
  } cases[] = {{0xAF, 16, 2, 44100}, {0x72, 16, 1, 5512}, {0x24, 8, 1, 11025}, {0x29, 8, 2, 22050}};
  // Bits 3-2 pick the rate, bit 1 selects 16 over 8 bits, bit 0 selects stereo: 0x29 has rate bits
  // 10 for 22050, size bit 0 for 8 bits and channel bit 1 for stereo.
  for (const auto& c : cases) {
    audio_info info;
    EXPECT_EQ(flv_parse_sound_flags(c.flags, info), 0);
    EXPECT_EQ(info.bits, c.bits) << int(c.flags);
    EXPECT_EQ(info.channels, c.channels) << int(c.flags);
    EXPECT_EQ(info.sample_rate, c.rate) << int(c.flags);
  }
}

TEST(FlvCodecUtil, CodecNames) {
  EXPECT_EQ(flv_audio_codec_name(0), "linear_pcm_pe");
  EXPECT_EQ(flv_audio_codec_name(10), "aac");
  EXPECT_EQ(flv_audio_codec_name(17), "disabled");
  EXPECT_EQ(flv_audio_codec_name(18), "unknown");
  EXPECT_EQ(flv_video_codec_name(7), "h264");
  EXPECT_EQ(flv_video_codec_name(9), "reserved");
  EXPECT_EQ(flv_video_codec_name(10), "unknown");
  EXPECT_EQ(flv_video_codec_name(12), "h265");
  EXPECT_EQ(flv_video_codec_name(static_cast<uint32_t>(kFourccHvc1)), "h265");
  EXPECT_EQ(flv_video_codec_name(static_cast<uint32_t>(kFourccAv01)), "av1");
  EXPECT_EQ(flv_video_codec_name(static_cast<uint32_t>(kFourccVp09)), "vp9");
  // codech265 chooses which numeric id means H.265; once it is 10, id 12 becomes unknown, so it is
  // reset to 12 afterwards.
  g_rtmp_config.codech265 = 10;
  EXPECT_EQ(flv_video_codec_name(10), "h265");
  EXPECT_EQ(flv_video_codec_name(12), "unknown");
  g_rtmp_config.codech265 = 12;
}

TEST(FlvCodecUtil, MetadataCodecIds) {
  struct Case {
    const char* key;
    AMFValue value;
    int32_t id;
  } cases[] = {
      {"videocodecid", AMFValue::number(7), 0},
      {"videocodecid", AMFValue::number(12), 1},
      {"videocodecid", AMFValue::number(7.9), 0},
      {"videocodecid", AMFValue::number(10), -1},
      {"videocodecid", AMFValue("avc1"), 0},
      {"videocodecid", AMFValue("hev1"), -1},
      {"audiocodecid", AMFValue::number(10), 12},
      {"audiocodecid", AMFValue::number(7), 10},
      {"audiocodecid", AMFValue::number(8), 11},
      {"audiocodecid", AMFValue::number(2), -1},
      {"audiocodecid", AMFValue("mp4a"), 12},
      {"audiocodecid", AMFValue::boolean(true), -1},
      {"audiocodecid", AMFValue::number(std::numeric_limits<double>::quiet_NaN()), -1},
      {"audiocodecid", AMFValue::number(1e300), -1},
      {"audiocodecid", AMFValue::integer(10), 12},
  };
  // amf_codec_id maps numbers, integers and FourCC strings to internal ids, truncating fractions
  // so 7.9 acts as 7, and gives -1 for unmapped ids, booleans, NaN and out-of-range numbers;
  // metadata_codec turns every -1 into 255.
  for (const auto& c : cases) {
    AMFObject md;
    md.emplace(c.key, c.value);
    EXPECT_EQ(amf_codec_id(md, c.key), c.id) << c.key;
    EXPECT_EQ(metadata_codec(md, c.key), c.id < 0 ? 255 : c.id) << c.key;
  }
  AMFObject empty;
  EXPECT_EQ(amf_codec_id(empty, "videocodecid"), -1);
  EXPECT_EQ(metadata_codec(empty, "videocodecid"), 255);
}

// The subscriber base and parameter sets are shared with the media formats.
TEST(MediaDescription, FreshMetaAndEmptyParameterSets) {
  MediaMeta meta;
  EXPECT_FALSE(meta.video_header_seen);
  EXPECT_FALSE(meta.audio_header_seen);
  EXPECT_EQ(meta.audio_codec, -1);
  EXPECT_EQ(meta.video_codec, -1);
  video_param_sets sets;
  // Empty parameter sets still emit one four-byte start code each: two for H.264, three for H.265
  // in VPS, SPS, PPS order.
  EXPECT_EQ(sets.h264_annexb(), std::string("\0\0\0\1\0\0\0\1", 8));
  EXPECT_EQ(sets.h265_annexb(), std::string("\0\0\0\1\0\0\0\1\0\0\0\1", 12));
  sets.sps = "S";
  sets.pps = "P";
  sets.vps = "V";
  EXPECT_EQ(sets.h265_annexb(), std::string("\0\0\0\1V\0\0\0\1S\0\0\0\1P", 15));
}

TEST(FlvCodecUtil, RecordDirPath) {
  // The fixed clock together with UTC pins the date folder.
  Brennick::manual_clock clock(1000, 1709294400000);  // 2024-03-01 12:00 UTC
  setenv("TZ", "UTC", 1);
  tzset();
  // Index -1 uses getRecordDir(); the path is root, host, stream name and date, with the port and
  // application name left out.
  std::wstring path = record_dir_path(-1, StreamUrl("rtmp://10.0.0.5/live/cam1"));
  EXPECT_EQ(path, getRecordDir() + L"10.0.0.5/cam1/2024-03-01");
  EXPECT_TRUE(isDirectory(path));
  std::filesystem::remove_all(native_path(getRecordDir() + L"10.0.0.5"));

  char tmpl[] = "/tmp/velmora_rec_XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::wstring root = narrowToWide(tmpl);
  // Index 0 picks the first recparallel root, and the missing separator is added before the host.
  g_http_config.recparallel = {root};  // no trailing separator
  path = record_dir_path(0, StreamUrl("rtmp://example.org:1936/live/s1"));
  EXPECT_EQ(path, root + L"/example.org/s1/2024-03-01");
  EXPECT_TRUE(isDirectory(path));
  // Names from the peer never climb out of the root; unknown indexes fail.
  EXPECT_EQ(record_dir_path(0, StreamUrl("rtmp://example.org/live/..")), L"");
  StreamUrl bad("rtmp://example.org/live/s1");
  bad.stream = "a/../../b";
  EXPECT_EQ(record_dir_path(0, bad), L"");
  EXPECT_EQ(record_dir_path(1, StreamUrl("rtmp://example.org/live/s1")), L"");
  EXPECT_EQ(record_dir_path(-2, StreamUrl("rtmp://example.org/live/s1")), L"");
  // Clears the extra roots so later tests see only the default directory.
  g_http_config.recparallel.clear();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
