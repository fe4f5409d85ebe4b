// Text forms of the audio and video descriptions.
#include <gtest/gtest.h>

#include "media/stream_records.h"

namespace {

TEST(StreamRecords, AudioDescriptions) {
  audio_info a;
  a.text = "aac";
  a.sample_rate = 44100;
  a.channels = 2;
  a.bits = 16;
  // The compact form (true) joins the codec and key:value pairs with single spaces, while the long
  // form labels each field and separates them with commas.
  EXPECT_EQ(a.describe(true), "aac sample:44100 channel:2 bit:16");
  EXPECT_EQ(a.describe(false), "audio codec: aac, sample: 44100, channel: 2, bit: 16");
  // A default audio_info has empty text and zero numbers, so the compact form begins with the
  // space that would follow the codec.
  EXPECT_EQ(audio_info().describe(true), " sample:0 channel:0 bit:0");
}

TEST(StreamRecords, VideoDescriptions) {
  video_info v;
  v.codec = "h265";
  v.width = 1920;
  v.height = 1080;
  v.fps = 25;
  EXPECT_EQ(v.describe(true), "h265 size:1920x1080 fps:25");
  EXPECT_EQ(v.describe(false), "video codec: h265, size: 1920x1080, fps: 25");
}

}  // namespace
