// DASH stream output: cuts at key frames, segment files and the live MPD,
// the live trim, codecs DASH cannot carry, and record-mode backups.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/string_util.h"
#include "http/dash_output.h"
#include "http_test_support.h"
#include "rtmp/swap_io_test_util.h"

using namespace swap_io_test;

namespace {

using http_test::config_guard;

class DashOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_http_config.livepath = folder.wide() + L"/";
    // These values are in seconds. With 3, a cut happens at the first key frame at least 3000 ms
    // after the previous cut. The live trim keeps 8 segments, as the tests below trace.
    g_http_config.dashduration = 3;
    g_http_config.dashlivecache = 8;
    g_http_config.dashreccache = 20;
    g_http_config.recmode = 0;
    param.url = StreamUrl("rtmp://10.0.0.5/live/" + stream);
    // The lambda reads the fixture member through this at call time. A test that sets has_video to
    // false after building HTTPDash therefore changes what the output sees.
    param.has_video = [this] { return has_video; };
  }

  // The path is built from stream, not from param.url, so a test that renames the stream must set
  // both, as the record tests do.
  std::string live_dir() const { return folder.path + "/10.0.0.5/" + stream; }
  std::string file(const std::string& name) const { return live_dir() + "/" + name; }

  // H.264 with a key frame every key_ms and AAC every 23 ms.
  void feed(HTTPDash& dash, uint32_t from, uint32_t to, uint32_t key_ms, bool with_audio = true) {
    // The loop runs once per millisecond. Video comes every 40 ms and is a key frame when t is a
    // multiple of key_ms, so key_ms must itself be a multiple of 40. With 1000, key frames land at
    // 0, 1000, 2000 and so on. Audio comes every 23 ms.
    for (uint32_t t = from; t < to; ++t) {
      if (t % 40 == 0) dash.write_video(*video(t, t % key_ms == 0 ? key_frame() : inter_frame()));
      if (with_audio && t % 23 == 0) dash.write_audio(*audio(t, aac_frame()));
    }
  }

  // Only media segments are counted: live.mpd fails the extension test, and init.m4v or init.m4a
  // is skipped by its stem.
  size_t count_files(const std::string& ext) const {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(live_dir()))
      if (entry.path().extension() == ext && entry.path().stem() != "init") ++n;
    return n;
  }

  config_guard guard;
  temp_folder folder;
  std::string stream = "cam1";
  stream_output_param param;
  bool has_video = true;
};

}  // namespace

TEST_F(DashOutputTest, CutsAtKeyFramesAndWritesTheLiveMpd) {
  HTTPDash dash(param);
  ASSERT_EQ(dash.on_video_header(7, avc_header()), 0);
  ASSERT_EQ(dash.on_audio_header(aac_config()), 0);
  EXPECT_EQ(dash.video_set, 0);
  EXPECT_EQ(dash.audio_set, 1);
  EXPECT_TRUE(exists(file("init.m4v")));
  EXPECT_TRUE(exists(file("init.m4a")));

  // Key frames every second, "dashduration" 3: the first key frame (time 0,
  // stored as 1) opens; boundaries at 4000 and 7000 (the first key frames at
  // least 3 s after the previous one).
  feed(dash, 0, 7100, 1000);
  // The second cut is at 4000, not 3000. The opening cut is stored as 1, and 3000 - 1 = 2999 falls
  // short of the 3000 ms minimum, so the key frame at 3000 is passed over.
  EXPECT_EQ(dash.last_cut, 7000u);
  EXPECT_TRUE(exists(file("0.m4v")));
  EXPECT_TRUE(exists(file("4000.m4v")));
  EXPECT_FALSE(exists(file("3000.m4v")));
  // Only finished segments are listed. The segment opened at 7000 is still being written, so there
  // are two entries, not three.
  ASSERT_EQ(dash.video_segments.size(), 2u);
  EXPECT_EQ(dash.video_segments[1].start_ms, 4000u);
  const std::string mpd = read_all(file("live.mpd"));
  EXPECT_NE(mpd.find("type=\"dynamic\""), std::string::npos) << mpd;
  // The timeline starts from 0, not the stored 1. Each d is the gap to the next cut: 4000 - 0,
  // then 7000 - 4000.
  EXPECT_NE(mpd.find("<S t=\"0\" d=\"4000\"/>"), std::string::npos) << mpd;
  EXPECT_NE(mpd.find("<S t=\"4000\" d=\"3000\"/>"), std::string::npos) << mpd;
  EXPECT_NE(mpd.find("media=\"cam1/$Time$.m4v\""), std::string::npos) << mpd;
  // No temporary copy of the MPD may remain beside it once it is written.
  EXPECT_FALSE(exists(file("live.mpd.tmp")));
}

TEST_F(DashOutputTest, FirstKeyFrameAtTimeZeroIsKept) {
  HTTPDash dash(param);
  ASSERT_EQ(dash.on_video_header(7, avc_header()), 0);
  dash.write_video(*video(0, key_frame()));
  // The stored 1 keeps an opened set distinct from a last_cut of 0, which means no cut has
  // happened yet.
  EXPECT_EQ(dash.last_cut, 1u);
  // Frames before the first key frame of the set are not kept.
  HTTPDash late(param);
  ASSERT_EQ(late.on_video_header(7, avc_header()), 0);
  // An inter frame before any key frame opens nothing, so last_cut stays 0.
  late.write_video(*video(40, inter_frame()));
  EXPECT_EQ(late.last_cut, 0u);
}

TEST_F(DashOutputTest, H265GetsAudioOnlyAndG711Nothing) {
  {
    HTTPDash dash(param);
    // Both video headers are refused with -1 and video_set stays -1, so only audio is segmented.
    EXPECT_EQ(dash.on_video_header(12, std::string("\x1C\x00\x00\x00\x00\x01\x02", 7)), -1);
    EXPECT_EQ(dash.on_video_header(static_cast<uint32_t>(kFourccHvc1), std::string(20, 1)), -1);
    EXPECT_EQ(dash.video_set, -1);
    ASSERT_EQ(dash.on_audio_header(aac_config()), 0);
    // With has_video false, the audio alone must still yield segments: about 7 s of AAC has to
    // produce at least two .m4a files.
    has_video = false;
    for (uint32_t t = 23; t < 7000; t += 23) dash.write_audio(*audio(t, aac_frame()));
    EXPECT_EQ(count_files(".m4v"), 0u);
    EXPECT_GE(count_files(".m4a"), 2u);
    EXPECT_FALSE(exists(file("init.m4v")));
  }
  HTTPDash g711(param);
  // No audio header was given and the frame is G.711, so write_audio refuses it with -1.
  EXPECT_EQ(g711.write_audio(*audio(20, g711_frame(7))), -1);
}

TEST_F(DashOutputTest, LiveTrimKeepsTheCacheAndYoungSegments) {
  // With a 1 s duration, each key frame at least 1000 ms after the last cut closes a segment,
  // which gives one segment per second.
  g_http_config.dashduration = 1;
  HTTPDash dash(param);
  ASSERT_EQ(dash.on_video_header(7, avc_header()), 0);
  // A segment every second; the trim needs more than 8 entries and an oldest
  // one at least 2 s older than the newest.
  feed(dash, 0, 20040, 1000, false);
  EXPECT_EQ(dash.video_segments.size(), 8u);
  EXPECT_EQ(count_files(".m4v"), 8u);
  EXPECT_EQ(dash.video_segments.front().start_ms, 12000u);
  EXPECT_FALSE(exists(file("0.m4v")));

  // An oldest entry younger than 2 s stops the trim, above the cache too.
  g_http_config.dashlivecache = 1;
  stream_output_param other = param;
  other.url = StreamUrl("rtmp://10.0.0.5/live/young");
  HTTPDash young(other);
  ASSERT_EQ(young.on_video_header(7, avc_header()), 0);
  for (uint32_t t : {0u, 2000u, 3000u, 4000u}) young.write_video(*video(t, key_frame()));
  ASSERT_EQ(young.video_segments.size(), 2u);
  EXPECT_EQ(young.video_segments[0].start_ms, 2000u);
  EXPECT_EQ(young.video_segments[1].start_ms, 3000u);
}

TEST_F(DashOutputTest, RecordBackupSkippedWhenQueuesAreSmall) {
  g_http_config.recmode = 2;
  param.record = true;
  // The record folder lies outside the temporary folder. The process id keeps concurrent runs
  // apart, and the folder is deleted explicitly once the scope ends.
  stream = "skip" + std::to_string(getpid());
  param.url = StreamUrl("rtmp://10.0.0.5/live/" + stream);
  const std::wstring rec = getRecordDir() + L"10.0.0.5/" + narrowToWide(stream);
  {
    HTTPDash dash(param);
    ASSERT_EQ(dash.on_video_header(7, avc_header()), 0);
    // Feeding up to 4040 with dashduration 3 gives a single cut, at 4000, so there is one finished
    // segment.
    feed(dash, 0, 4040, 1000, false);  // one stored segment
    ASSERT_EQ(dash.video_segments.size(), 1u);
    http_test::log_capture log;
    dash.backup();
    // The log text is matched word for word, spelling included.
    EXPECT_NE(log.text().find("skiped backup because queue too small"), std::string::npos);
  }
  deleteDirectory(rec, L"", false);
}

TEST_F(DashOutputTest, RecordBackupCopiesEverySegmentWithRunningOffsets) {
  g_http_config.recmode = 2;
  param.record = true;
  stream = "rec" + std::to_string(getpid());
  param.url = StreamUrl("rtmp://10.0.0.5/live/" + stream);
  const std::wstring rec = getRecordDir() + L"10.0.0.5/" + narrowToWide(stream);
  {
    HTTPDash dash(param);
    ASSERT_EQ(dash.on_video_header(7, avc_header()), 0);
    ASSERT_EQ(dash.on_audio_header(aac_config()), 0);
    feed(dash, 0, 10040, 1000);
    const size_t audio_count = dash.audio_segments.size();
    const size_t video_count = dash.video_segments.size();
    ASSERT_GE(video_count, 2u);
    ASSERT_GE(audio_count, 2u);
    // Sizes and names are gathered audio first, then video, which is the order the record index
    // must follow.
    int64_t total = 0;
    std::vector<std::string> names;
    for (const auto* list : {&dash.audio_segments, &dash.video_segments})
      for (const auto& entry : *list) {
        total += getFileSize(entry.path);
        names.push_back(wideToUtf8(getFileName(entry.path)));
      }
    // backup empties both live queues, and the audio paths move to audio_kept.
    dash.backup();
    EXPECT_TRUE(dash.audio_segments.empty());
    EXPECT_TRUE(dash.video_segments.empty());
    EXPECT_EQ(dash.audio_kept.size(), audio_count);
    // The record copies stay in the live folder for live players.
    EXPECT_TRUE(exists(wideToUtf8(dash.audio_kept.front())));

    std::vector<std::wstring> days;
    ASSERT_EQ(listDirectories(rec.c_str(), days), 0);
    const std::wstring day = rec + L"/" + days[0];
    std::vector<file_info> files;
    ASSERT_EQ(listFiles(day.c_str(), L".info", files), 0);
    // Stripping the 5-character ".info" gives the base name shared by the .dash, .m4a, .m4v and
    // .mpd files.
    const std::wstring base = day + L"/" + files[0].name.substr(0, files[0].name.size() - 5);
    const std::string index = read_all(wideToUtf8(base + L".info"));
    // The .dash file is exactly as long as all segments together, so it holds each of them once.
    EXPECT_EQ(getFileSize(base + L".dash"), total);
    EXPECT_TRUE(exists(wideToUtf8(base + L".m4a")));
    EXPECT_TRUE(exists(wideToUtf8(base + L".m4v")));
    EXPECT_NE(read_all(wideToUtf8(base + L".mpd")).find("type=\"static\""), std::string::npos);
    // Audio lines first, then video; each offset is the sum of the sizes before.
    int64_t offset = 0;
    size_t line_start = 0, line = 0;
    // Each index line has the form name|size|offset and ends in CRLF. The offset must equal the
    // sum of the sizes before it: sizes 300 and 500 give offsets 0, 300 and 800.
    while (line_start < index.size()) {
      const size_t end = index.find("\r\n", line_start);
      ASSERT_NE(end, std::string::npos);
      const std::string text = index.substr(line_start, end - line_start);
      ASSERT_LT(line, names.size());
      // The first and last bars are used, so the size is whatever lies between them.
      const size_t bar1 = text.find('|'), bar2 = text.rfind('|');
      EXPECT_EQ(text.substr(0, bar1), names[line]);
      EXPECT_EQ(std::stoll(text.substr(bar2 + 1)), offset) << text;
      offset += std::stoll(text.substr(bar1 + 1, bar2 - bar1 - 1));
      line_start = end + 2;
      ++line;
    }
    EXPECT_EQ(line, names.size());
    EXPECT_EQ(offset, total);
  }
  deleteDirectory(rec, L"", false);
}

// Leaving the scope must delete the MPD, the init segment and each media segment, yet keep the
// stream folder itself.
TEST_F(DashOutputTest, DestructionRemovesTheLiveFiles) {
  {
    HTTPDash dash(param);
    ASSERT_EQ(dash.on_video_header(7, avc_header()), 0);
    feed(dash, 0, 8040, 1000);
    ASSERT_TRUE(exists(file("live.mpd")));
  }
  EXPECT_FALSE(exists(file("live.mpd")));
  EXPECT_FALSE(exists(file("init.m4v")));
  EXPECT_EQ(count_files(".m4v"), 0u);
  EXPECT_TRUE(exists(live_dir()));
}

TEST_F(DashOutputTest, UrlAndDescription) {
  // Port 8080 without TLS gives an http URL built from the stream URL's host and app, followed by
  // the stream name plus .mpd.
  g_http_config.port = 8080;
  g_http_config.ssl = false;
  HTTPDash dash(param);
  EXPECT_EQ(dash.url(), "http://10.0.0.5:8080/live/cam1.mpd");
  EXPECT_NE(dash.describe(true).find(", url: http://10.0.0.5:8080/live/cam1.mpd, rec: no)"), std::string::npos);
  EXPECT_EQ(dash.describe(false).rfind("http-dash(obj: ", 0), 0u);
}

TEST_F(DashOutputTest, UnsafeStreamNameWritesNothing) {
  // With ".." as the stream name, dir() comes back empty and the folder must stay empty. The
  // header result is not checked, because only the set index matters.
  param.url.stream = "..";
  HTTPDash dash(param);
  EXPECT_TRUE(dash.dir().empty());
  dash.on_video_header(7, avc_header());
  EXPECT_EQ(dash.video_set, -1) << "the set cannot deliver its init segment";
  EXPECT_TRUE(std::filesystem::is_empty(folder.path));
}

// Files left by an earlier run of the stream are replaced, never appended
// to: a player would otherwise read the old bytes first.
TEST_F(DashOutputTest, RestartReplacesOldSegmentFiles) {
  std::filesystem::create_directories(live_dir());
  // Each name the new run will write first holds 5000 stale bytes, so output appended to the old
  // file would start with x characters.
  const std::string stale(5000, 'x');
  for (const char* name : {"init.m4v", "0.m4v", "4000.m4v"}) ASSERT_EQ(writeFile(file(name), stale), 0);
  {
    HTTPDash dash(param);
    ASSERT_EQ(dash.on_video_header(7, avc_header()), 0);
    ASSERT_EQ(dash.on_audio_header(aac_config()), 0);
    feed(dash, 0, 7100, 1000);
    for (const char* name : {"init.m4v", "0.m4v", "4000.m4v"}) {
      SCOPED_TRACE(name);
      const std::string bytes = read_all(file(name));
      ASSERT_GT(bytes.size(), 8u);
      // Bytes 4 to 7 of an ISO BMFF file hold the first box type: ftyp opens an init segment and
      // styp a media segment. Stale data left at the front would fail this check.
      EXPECT_EQ(bytes.find(stale.substr(0, 64)), std::string::npos);
      EXPECT_EQ(bytes.substr(4, 4), std::string(name).rfind("init", 0) == 0 ? "ftyp" : "styp");
    }
  }
}
