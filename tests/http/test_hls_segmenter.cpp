// HLS segmenter: live window, playlist texts, segment deletion, HLS backups,
// and a real clip muxed to TS, cut at key frames and read back by ffmpeg.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/string_util.h"
#include "http/hls_segmenter.h"
#include "media/test_ts_support.h"
#include "media/ts_mux.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using media_test::temp_dir;

// Saves and restores the configuration values these tests change.
struct config_guard {
  HttpConfig saved = g_http_config;
  ~config_guard() { g_http_config = saved; }
};

// Records what the segmenter asks of its storage.
class recording_maker : public HlsMaker {
 public:
  explicit recording_maker(bool record = false) : HlsMaker(record, "live", "cam1", -1) {}
  void backup(bool) override { ++backups; }
  void write_live_m3u8(const std::string& text) override { live.push_back(text); }
  void write_ts(const void*, size_t len) override { segment_bytes += len; }
  void write_rec_m3u8(const std::string& text, const std::wstring&) override { rec.push_back(text); }
  void open_ts(std::wstring& name, int32_t n) override { name = std::to_wstring(n) + L".ts"; }
  void delete_ts(int32_t n) override { deleted.push_back(n); }

  uint64_t start() const { return segment_start; }
  using HlsMaker::has_segment;
  size_t live_size() const { return live_list.size(); }
  size_t rec_size() const { return rec_list.size(); }
  void rec_playlist() { update_rec_m3u8(L"2024-03-01/10-00-00"); }

  std::vector<std::string> live, rec;
  std::vector<int32_t> deleted;
  int backups = 0;
};

std::string live_text(int first, const std::vector<std::string>& durations, int target) {
  std::string t = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
                  "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
  for (size_t i = 0; i < durations.size(); ++i)
    t += "#EXTINF:" + durations[i] + ",\ncam1/" + std::to_string(first + int(i)) + ".ts\n";
  return t;
}

}  // namespace

TEST(HlsMaker, FirstPlaylistAfterWindowThenSlides) {
  config_guard guard;
  g_http_config.hlssegment = 3;
  g_http_config.hlsduration = 4;
  recording_maker m;
  for (int k = 1; k <= 3; ++k) m.new_segment(uint64_t(k) * 4000, 4000);
  EXPECT_TRUE(m.live.empty());
  m.new_segment(16000, 4000);
  ASSERT_EQ(m.live.size(), 1u);
  EXPECT_EQ(m.live[0], live_text(0, {"4", "4", "4"}, 4));
  m.new_segment(20000, 4000);
  ASSERT_EQ(m.live.size(), 2u);
  EXPECT_EQ(m.live[1], live_text(1, {"4", "4", "4"}, 4));
  EXPECT_EQ(m.live_size(), 3u);
}

TEST(HlsMaker, TargetDurationCoversRoundedSegmentsAndNeverGoesDown) {
  config_guard guard;
  g_http_config.hlssegment = 3;
  g_http_config.hlsduration = 4;
  recording_maker m;
  m.new_segment(1000, 0);
  for (uint64_t len : {4000u, 5005u, 4980u}) m.new_segment(1000, len);
  ASSERT_EQ(m.live.size(), 1u);
  EXPECT_EQ(m.live[0], live_text(0, {"4", "5.005", "4.98"}, 5));
  // The long segments leave the window; the target stays where it was.
  for (int k = 0; k < 4; ++k) m.new_segment(1000, 4000);
  EXPECT_EQ(m.live.back(), live_text(4, {"4", "4", "4"}, 5));
  // A segment that outgrows it raises it (rounded: 6.4 s counts as 6).
  m.new_segment(1000, 6400);
  EXPECT_NE(m.live.back().find("#EXT-X-TARGETDURATION:6\n"), std::string::npos);
}

// A stream starting at time 0 is measured from 0: with "hlsduration" 2 and
// key frames every 2 s the first segment is 2 s long, not 4.
TEST(HlsMaker, StartAtZeroMeasuresFromZero) {
  recording_maker m;
  EXPECT_FALSE(m.has_segment());
  m.new_segment(0, 0);
  EXPECT_TRUE(m.has_segment());
  EXPECT_EQ(m.start(), 0u);
  m.new_segment(5000, 5000);
  EXPECT_EQ(m.start(), 5000u);
}

// Segments that could not be written (a full disk) are never listed; the
// media sequence still moves by one per segment leaving the window, and
// the failure is logged once until writing works again.
TEST(HlsMaker, UnwrittenSegmentsAreLeftOutAndLoggedOnce) {
  config_guard guard;
  g_http_config.hlssegment = 3;
  g_http_config.hlsduration = 1;
  class failing_maker : public recording_maker {
   public:
    bool finish_ts() override { return fail.count(static_cast<int>(sequence) - 1) == 0; }
    std::set<int> fail;
  } m;
  m.fail = {1, 2, 5};
  test_support::log_capture log;
  for (int k = 0; k <= 9; ++k) m.new_segment(uint64_t(k) * 1000, 1000);
  const std::string text = log.text();
  // Written: 0 3 4 6 7 8. The playlists list only those.
  ASSERT_GE(m.live.size(), 2u);
  for (const std::string& list : m.live)
    for (int n : m.fail) EXPECT_EQ(list.find("cam1/" + std::to_string(n) + ".ts"), std::string::npos) << list;
  EXPECT_NE(m.live.back().find("#EXT-X-MEDIA-SEQUENCE:3\n#EXTINF:1,\ncam1/6.ts\n#EXTINF:1,\ncam1/7.ts\n"
                               "#EXTINF:1,\ncam1/8.ts\n"),
            std::string::npos)
      << m.live.back();
  // The unwritten files are removed, and each failure run is reported once.
  for (int n : m.fail) EXPECT_NE(std::find(m.deleted.begin(), m.deleted.end(), n), m.deleted.end()) << n;
  size_t reports = 0;
  for (size_t at = 0; (at = text.find("could not be written", at)) != std::string::npos; ++at) ++reports;
  EXPECT_EQ(reports, 2u) << text;
  EXPECT_NE(text.find("are written again"), std::string::npos);
}

TEST(HlsMaker, ZeroConfigurationBecomesOne) {
  config_guard guard;
  g_http_config.hlssegment = 0;
  g_http_config.hlsduration = 0;
  recording_maker m;
  m.new_segment(0, 0);
  m.new_segment(1000, 1000);
  ASSERT_EQ(m.live.size(), 1u);
  EXPECT_EQ(m.live[0], live_text(0, {"1"}, 1));
}

TEST(HlsMaker, LiveCacheDeletesBehindTheWindow) {
  config_guard guard;
  g_http_config.hlssegment = 3;
  g_http_config.hlslivecache = 8;
  recording_maker m;
  for (int k = 1; k <= 10; ++k) m.new_segment(uint64_t(k) * 1000, 1000);
  EXPECT_TRUE(m.deleted.empty());
  m.new_segment(11000, 1000);  // opens segment 10
  EXPECT_EQ(m.deleted, std::vector<int32_t>{0});
}

// A segment that left the playlist stays on disk for the playlist's length
// plus one segment, whatever "hlslivecache" says: a player that loaded an
// earlier playlist may still ask for it.
TEST(HlsMaker, RemovedSegmentsOutliveEveryPlaylistNamingThem) {
  for (uint32_t cache : {0u, 1u, 2u, 4u}) {
    SCOPED_TRACE(cache);
    config_guard guard;
    g_http_config.hlssegment = 3;
    g_http_config.hlslivecache = cache;
    recording_maker m;
    for (int k = 1; k <= 14; ++k) {
      m.new_segment(uint64_t(k) * 1000, 1000);
      if (m.live.empty()) continue;
      const std::string& list = m.live.back();
      const int first = std::stoi(list.substr(list.find("#EXT-X-MEDIA-SEQUENCE:") + 22));
      // The 3 listed before this window, and one more, are still there.
      for (int32_t n : m.deleted) EXPECT_LT(n, first - 3 - 1) << n;
    }
    EXPECT_FALSE(m.deleted.empty());
  }
}

TEST(HlsMaker, RecordModeKeepsFilesAndBacksUpOnTime) {
  config_guard guard;
  g_http_config.recmode = 0;
  g_http_config.recduration = 1;
  Brennick::manual_clock clock;
  recording_maker m(true);
  m.new_segment(0, 0);
  for (int k = 1; k <= 10; ++k) m.new_segment(uint64_t(k) * 1000, 1000);
  EXPECT_TRUE(m.deleted.empty());
  EXPECT_EQ(m.rec_size(), 10u);
  clock.advance(60000);  // not strictly above one minute yet
  m.new_segment(11000, 1000);
  EXPECT_EQ(m.backups, 0);
  clock.advance(1);
  m.new_segment(12000, 1000);
  EXPECT_EQ(m.backups, 1);

  g_http_config.recmode = 1;  // MP4 recording: this segmenter behaves as live-only
  recording_maker mp4(true);
  for (int k = 0; k <= 10; ++k) mp4.new_segment(uint64_t(k) * 1000, 1000);
  EXPECT_FALSE(mp4.deleted.empty());
  EXPECT_EQ(mp4.rec_size(), 0u);
}

TEST(HlsMaker, RecordPlaylistText) {
  recording_maker empty;
  empty.rec_playlist();
  ASSERT_EQ(empty.rec.size(), 1u);
  EXPECT_EQ(empty.rec[0],
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-TARGETDURATION:0\n#EXT-X-MEDIA-SEQUENCE:-1\n"
            "#EXT-X-ENDLIST\n");

  config_guard guard;
  g_http_config.recmode = 0;
  g_http_config.hlssegment = 1;
  recording_maker m(true);
  m.new_segment(0, 0);
  for (uint64_t len : {2500u, 1200u, 2960u}) m.new_segment(1, len);
  m.rec_playlist();
  EXPECT_EQ(m.rec[0],
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXTINF:2.5,\ncam1/2024-03-01/10-00-00/0.ts\n#EXTINF:1.2,\ncam1/2024-03-01/10-00-00/1.ts\n"
            "#EXTINF:2.96,\ncam1/2024-03-01/10-00-00/2.ts\n#EXT-X-ENDLIST\n");
}

TEST(HlsMakerImp, UnsafeNamesWriteNothing) {
  config_guard guard;
  temp_dir tmp;
  g_http_config.livepath = narrowToWide(tmp.path) + L"/live/";
  for (const char* url : {"rtmp://10.0.0.5/live/..", "rtmp://../live/cam1", "rtmp://10.0.0.5/live/a\\b"}) {
    SCOPED_TRACE(url);
    {
      HlsMakerImp m(-1, false, StreamUrl(url));
      EXPECT_TRUE(m.dir().empty());
      for (int k = 0; k < 6; ++k) {
        m.new_segment(uint64_t(k) * 1000, 1000);
        m.write_ts("x", 1);
      }
    }
    std::error_code ec;
    EXPECT_FALSE(fs::exists(tmp / "live", ec) && !fs::is_empty(tmp / "live", ec));
  }
}

TEST(HlsMakerImp, FolderNameAndCleanup) {
  config_guard guard;
  temp_dir tmp;
  g_http_config.livepath = narrowToWide(tmp.path) + L"/live/";
  g_http_config.hlssegment = 2;
  std::string dir = tmp.path + "/live/[--1]/cam1";  // the port is not part of the folder
  {
    HlsMakerImp m(-1, false, StreamUrl("rtmp://[::1]:1935/live/cam1"));
    EXPECT_EQ(m.app_name(), "live");
    EXPECT_EQ(native_path(m.dir()), dir);
    EXPECT_TRUE(fs::is_directory(dir));
    for (int k = 0; k < 4; ++k) {
      m.new_segment(uint64_t(k) * 1000, 1000);
      m.write_ts("abc", 3);
    }
    media_test::write_file(dir + "/keep.txt", "k", 1);
    EXPECT_TRUE(fs::exists(dir + "/live.m3u8"));
    EXPECT_EQ(fs::file_size(dir + "/0.ts"), 3u);
  }
  EXPECT_TRUE(fs::exists(dir + "/keep.txt"));
  EXPECT_FALSE(fs::exists(dir + "/live.m3u8"));
  EXPECT_FALSE(fs::exists(dir + "/3.ts"));
}

// A full disk, for real: one segment file is the device that always says
// "no space left". Its segment stays out of the playlist and off the disk.
TEST(HlsMakerImp, SegmentOnAFullDiskIsNotListed) {
  config_guard guard;
  temp_dir tmp;
  g_http_config.livepath = narrowToWide(tmp.path) + L"/live/";
  g_http_config.hlssegment = 2;
  const std::string dir = tmp.path + "/live/fulltest/cam1";
  HlsMakerImp m(-1, false, StreamUrl("rtmp://fulltest/live/cam1"));
  std::error_code ec;
  fs::create_symlink("/dev/full", dir + "/1.ts", ec);
  if (ec) GTEST_SKIP() << "cannot link /dev/full: " << ec.message();
  for (int k = 0; k < 5; ++k) {
    m.new_segment(uint64_t(k) * 1000, 1000);
    m.write_ts("abc", 3);
  }
  const std::string list = readFile(dir + "/live.m3u8");
  EXPECT_EQ(list.find("cam1/1.ts"), std::string::npos) << list;
  EXPECT_NE(list.find("cam1/2.ts\n#EXTINF:1,\ncam1/3.ts\n"), std::string::npos) << list;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/1.ts")));
}

namespace {

struct index_line {
  std::string name;
  long long size = 0, offset = 0;
};

std::vector<index_line> read_index(const std::string& path) {
  std::string text = readFile(path);
  std::vector<index_line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 2;
    char name[64] = {};
    index_line l;
    if (sscanf(line.c_str(), "%63[^|]|%lld|%lld", name, &l.size, &l.offset) == 3) {
      l.name = name;
      lines.push_back(l);
    }
  }
  return lines;
}

}  // namespace

TEST(HlsMakerImp, BackupsCopySegmentsAndIndexMatchesData) {
  config_guard guard;
  temp_dir tmp;
  Brennick::manual_clock clock(1000, 1'709'287'200'000);
  g_http_config.livepath = narrowToWide(tmp.path) + L"/live/";
  g_http_config.recparallel = {narrowToWide(tmp.path) + L"/rec"};  // no closing "/"
  g_http_config.recmode = 0;
  g_http_config.recduration = 1;
  g_http_config.hlssegment = 2;
  g_http_config.hlsreccache = 2;
  const std::string host = "hlstest" + std::to_string(getpid());
  const std::string module_rec = native_path(getRecordDir()) + host;
  struct remove_on_exit {
    std::string path;
    ~remove_on_exit() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } module_rec_cleanup{module_rec};
  const std::string date = wideToUtf8(make_date_dir_name());
  std::string time;  // the manual clock moves the wall clock too
  const std::string backup_dir = tmp.path + "/rec/" + host + "/cam1/" + date;
  const std::string live_dir = tmp.path + "/live/" + host + "/cam1";

  std::string expected_data;
  {
    HlsMakerImp m(0, true, StreamUrl("rtmp://" + host + "/live/cam1"));
    for (int k = 0; k < 5; ++k) {
      if (k == 4) {
        clock.advance(60001);
        time = wideToUtf8(make_time_dir_name());
      }
      m.new_segment(uint64_t(k) * 1000, 1000);
      std::string bytes(size_t(5000 + k * 777), char('a' + k));
      m.write_ts(bytes.data(), bytes.size());
      if (k < 4) expected_data += bytes;
    }
    // Segments 0..3 were copied; only the last hlsreccache of them remain.
    EXPECT_FALSE(fs::exists(live_dir + "/0.ts"));
    EXPECT_FALSE(fs::exists(live_dir + "/1.ts"));
    EXPECT_TRUE(fs::exists(live_dir + "/3.ts"));
    EXPECT_TRUE(readFile(backup_dir + "/" + time + ".ts") == expected_data);
    auto index = read_index(backup_dir + "/" + time + ".info");
    ASSERT_EQ(index.size(), 4u);
    long long sum = 0;
    for (size_t i = 0; i < index.size(); ++i) {
      EXPECT_EQ(index[i].name, std::to_string(i) + ".ts");
      EXPECT_EQ(index[i].offset, sum);
      sum += index[i].size;
    }
    EXPECT_EQ(sum, (long long)expected_data.size());
    std::string playlist = readFile(module_rec + "/cam1/" + date + "/" + time + ".m3u8");
    EXPECT_NE(playlist.find("#EXT-X-MEDIA-SEQUENCE:0\n"), std::string::npos);
    EXPECT_NE(playlist.find("cam1/" + date + "/" + time + "/3.ts\n#EXT-X-ENDLIST\n"), std::string::npos);
    // Stopping now, within the same second: the final backup must not
    // overwrite the first one, and includes the unflushed segment 4.
  }
  EXPECT_TRUE(readFile(backup_dir + "/" + time + ".ts") == expected_data);
  const std::string final_data = readFile(backup_dir + "/" + time + "(1).ts");
  EXPECT_TRUE(final_data == std::string(5000 + 4 * 777, 'e'));
  auto index = read_index(backup_dir + "/" + time + "(1).info");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].name, "4.ts");
  EXPECT_EQ(index[0].size, 5000 + 4 * 777);
  EXPECT_TRUE(fs::exists(module_rec + "/cam1/" + date + "/" + time + "(1).m3u8"));
  for (const auto& e : fs::directory_iterator(live_dir)) ADD_FAILURE() << "left behind: " << e.path();
}

namespace {

// Drives the TS muxer with the tags of an FLV clip and cuts at video key
// frames once a segment is at least the target length, as the stream output does.
struct clip_driver {
  HlsMakerImp& maker;
  ts_mux_ctx* mux = nullptr;
  int video_pid = -1, audio_pid = -1;
  bool started = false;
  uint64_t segment_start = 0;
  uint8_t slot[TS_PACKET_SIZE];

  static void* alloc(void* user, size_t) { return static_cast<clip_driver*>(user)->slot; }
  static void release(void*, void*) {}
  static int write(void* user, const void* packet, size_t bytes) {
    static_cast<clip_driver*>(user)->maker.write_ts(packet, bytes);
    return 0;
  }

  explicit clip_driver(HlsMakerImp& m) : maker(m) {
    static const ts_mux_callbacks callbacks = {alloc, release, write};
    mux = ts_mux_create(&callbacks, this);
    video_pid = ts_mux_add_stream(mux, TS_STREAM_H264);
    audio_pid = ts_mux_add_stream(mux, TS_STREAM_AAC);
  }
  ~clip_driver() { ts_mux_destroy(mux); }

  void feed(const std::vector<media_test::flv_tag>& tags, uint64_t target_ms) {
    std::vector<std::vector<uint8_t>> params;
    std::vector<uint8_t> asc;
    for (const auto& t : tags) {
      if (t.header) {
        if (t.type == 9) media_test::avcc_params(t.body, &params);
        if (t.type == 8) asc = t.body;
        continue;
      }
      if (t.type == 9) {
        const uint64_t dts = uint64_t(t.dts);
        if (t.key && (!started || dts - segment_start >= target_ms)) {
          maker.new_segment(dts, started ? dts - segment_start : 0);
          ts_mux_force_tables(mux);
          segment_start = dts;
          started = true;
        }
        if (!started) continue;
        auto frame = media_test::to_annexb(t.body, params, t.key);
        ts_mux_input(mux, video_pid, t.key ? TS_MUX_FLAG_KEY_FRAME : 0, t.pts * 90, t.dts * 90, frame.data(),
                     frame.size());
      } else if (t.type == 8 && started && asc.size() >= 2) {
        auto frame = media_test::to_adts(t.body, asc);
        ts_mux_input(mux, audio_pid, 0, t.dts * 90, t.dts * 90, frame.data(), frame.size());
      }
    }
  }
};

}  // namespace

TEST(HlsMakerImp, ClipSegmentsReadBackByFfmpeg) {
  SKIP_WITHOUT_FFMPEG();
  config_guard guard;
  temp_dir tmp;
  int status = -1;
  media_test::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 "
                  "-c:v libx264 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -t 6 '" +
                      tmp / "clip.flv" + "' 2>&1",
                  &status);
  ASSERT_EQ(status, 0);
  auto tags = media_test::read_flv(tmp / "clip.flv");
  ASSERT_GT(tags.size(), 100u);

  g_http_config.livepath = narrowToWide(tmp.path) + L"/live/";
  g_http_config.hlsduration = 1;
  g_http_config.hlssegment = 3;
  g_http_config.hlslivecache = 2;
  const std::string host_dir = tmp.path + "/live/127.0.0.1";
  const std::string dir = host_dir + "/cam1";
  HlsMakerImp maker(-1, false, StreamUrl("rtmp://127.0.0.1/live/cam1"));
  {
    clip_driver driver(maker);
    driver.feed(tags, 1000);
  }
  // Key frames every second from 0 to 5 s: six cuts, segments 0..5, the
  // window holds 2..4; 0 and 1 left it but stay for players that loaded an
  // earlier playlist (whatever the cache of 2 says).
  EXPECT_EQ(readFile(dir + "/live.m3u8"), live_text(2, {"1", "1", "1"}, 1));
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"0.ts", "1.ts", "2.ts", "3.ts", "4.ts", "5.ts", "live.m3u8"}));

  // The URIs are relative to the stream's parent folder, as served over HTTP.
  // A live playlist makes ffmpeg wait for more segments; the copy is closed
  // so that it reads the listed ones and stops.
  const std::string copy = host_dir + "/live.m3u8";
  media_test::write_file(copy, (readFile(dir + "/live.m3u8") + "#EXT-X-ENDLIST\n").data(),
                         readFile(dir + "/live.m3u8").size() + 15);
  std::string errors =
      media_test::run("timeout 60 ffmpeg -nostdin -v error -i '" + copy + "' -f null - 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");
  std::string probe =
      media_test::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + dir + "/3.ts' 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(probe.find("h264"), std::string::npos);
  EXPECT_NE(probe.find("aac"), std::string::npos);
  auto packets = media_test::probe_packets(dir + "/3.ts");
  ASSERT_FALSE(packets.empty());
  EXPECT_NE(packets.front().flags.find('K'), std::string::npos);  // each segment starts at a key frame
  // Each segment opens with the PAT and then the PMT it names, so that a
  // player can start with any of them.
  for (int n = 0; n <= 4; ++n)
    EXPECT_TRUE(media_test::opens_with_tables(readFile(dir + "/" + std::to_string(n) + ".ts"))) << n;
}
