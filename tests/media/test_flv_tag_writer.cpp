// FLV tag writer: byte vectors of the tag layout and its edge cases.
#include <gtest/gtest.h>

#include "media/flv_tag_writer.h"
#include "codec_test_util.h"

using codec_test::bytes;
using codec_test::hex;

namespace {

// Checks HTTPFlv's tag serialisation byte for byte. Each tag is an 11-byte header (type, 3-byte
// size, the timestamp's low three bytes followed by its top byte, three zero bytes), then the
// payload, then a 4-byte previous-tag size of 11 + payload. write_tag and the audio/video helpers
// append to the caller's string. write_frame writes audio and video messages, writes nothing for
// an empty one, and returns -1 for the command and script types tried, leaving the output
// untouched.
struct fake_message {
  uint8_t type;
  uint32_t timestamp;
  const char* data;
  uint32_t length;
};

TEST(FlvTagWriter, StartsWithCleanSubscriberState) {
  HTTPFlv flv;
  EXPECT_FALSE(flv.audio_header_seen);
  EXPECT_FALSE(flv.video_header_seen);
  EXPECT_EQ(flv.audio_codec, -1);
  EXPECT_EQ(flv.video_codec, -1);
}

TEST(FlvTagWriter, KnownTags) {
  struct Case {
    const char* name;
    uint8_t type;
    std::string payload;
    int64_t timestamp;
    std::string expected;
  } cases[] = {
      {"empty script tag", 18, "", 0, bytes({0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0B})},
      {"timestamp bytes rotate the top byte into the extension", 9, "\x17", 0x12345678,
       bytes({0x09, 0, 0, 1, 0x34, 0x56, 0x78, 0x12, 0, 0, 0, 0x17, 0, 0, 0, 0x0C})},
      {"script tag ignores the timestamp", 18, "ab", 5000,
       bytes({0x12, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 0, 0, 0, 0x0D})},
      {"unknown type becomes script data", 10, "x", 77,
       bytes({0x12, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'x', 0, 0, 0, 0x0C})},
      {"3-byte audio payload", 8, "\xAF\x01\x21", 40,
       bytes({0x08, 0, 0, 3, 0, 0, 40, 0, 0, 0, 0, 0xAF, 0x01, 0x21, 0, 0, 0, 0x0E})},
      {"64-bit timestamp keeps its low 32 bits", 8, "", int64_t(0x1FFFFFFFFLL),
       bytes({0x08, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x0B})},
  };
  // A fresh writer for each case, so no state carries over between cases.
  for (const auto& c : cases) {
    HTTPFlv flv;
    std::string out;
    EXPECT_EQ(flv.write_tag(c.type, c.payload, c.timestamp, out), 0) << c.name;
    EXPECT_EQ(hex(out), hex(c.expected)) << c.name;
  }
}

TEST(FlvTagWriter, AppendsToWhatIsThere) {
  HTTPFlv flv;
  std::string out = "FLV";
  const uint8_t audio[3] = {0xAF, 0x01, 0x21};
  EXPECT_EQ(flv.write_audio_tag(0, audio, 3, out), 0);
  EXPECT_EQ(flv.write_video_tag(0, audio, 3, out), 0);
  // 3 prefix bytes plus two tags of 11 + 3 + 4 = 18 bytes each.
  ASSERT_EQ(out.size(), 3u + 18 + 18);
  EXPECT_EQ(out.substr(0, 3), "FLV");
  EXPECT_EQ(uint8_t(out[3]), 8);
  EXPECT_EQ(uint8_t(out[21]), 9);
}

TEST(FlvTagWriter, WriteFrameByMessageType) {
  HTTPFlv flv;
  std::string out;
  EXPECT_EQ(flv.write_frame(fake_message{8, 0, "", 0}, out), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(flv.write_frame(fake_message{20, 5, "cmd", 3}, out), -1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(flv.write_frame(fake_message{18, 5, "meta", 4}, out), -1);
  EXPECT_TRUE(out.empty());
  // Timestamp 0x01000002 becomes 0, 0, 2, followed by the top byte 1 in the extension.
  EXPECT_EQ(flv.write_frame(fake_message{9, 0x01000002, "\x27\x01", 2}, out), 0);
  EXPECT_EQ(hex(out), hex(bytes({0x09, 0, 0, 2, 0, 0, 2, 1, 0, 0, 0, 0x27, 0x01, 0, 0, 0, 0x0D})));
}

TEST(FlvTagWriter, RefusesPayloadBeyondTheSizeField) {
  HTTPFlv flv;
  // 0x1000000 bytes no longer fits the 3-byte size field; one byte less does, adding 15 bytes (11
  // of header, 4 of trailer).
  std::string big(0x1000000, 'x');
  std::string out;
  EXPECT_EQ(flv.write_tag(18, big, 0, out), -1);
  EXPECT_TRUE(out.empty());
  big.pop_back();
  EXPECT_EQ(flv.write_tag(18, big, 0, out), 0);
  EXPECT_EQ(out.size(), big.size() + 15);
}

}  // namespace
