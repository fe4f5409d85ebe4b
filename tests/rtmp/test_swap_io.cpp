// Recording and segment output swap: record-path choice, the hand-off to the
// http:task thread, header operations, fragmented-MP4 recording with its
// rotation, and the wiring from a stream application.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/string_util.h"
#include "hub_test_util.h"
#include "rtmp/rtmp_application.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/swap_io.h"
#include "swap_io_test_util.h"

using namespace swap_io_test;

namespace {

// A writer that notes every call.
class fake_writer : public stream_segment_writer {
 public:
  // Both writers of one swap append to the same events vector and prefix their name, so a single
  // list shows the order of calls across hls and dash.
  explicit fake_writer(std::vector<std::string>* events, std::string name) : events_(events), name_(std::move(name)) {}
  int on_audio_format(uint32_t format) override {
    note("format" + std::to_string(format));
    // Setting this flag is what the swap's header checks see: in
    // HeaderOperationsReachWritersThatLackThem a repeated identical AAC header produces no events
    // once both flags are set.
    audio_header_seen = true;
    return 0;
  }
  int on_audio_header(const std::string& header) override {
    // Records only the header size; aac_config() yields "aac4", so its header is four bytes.
    note("aac" + std::to_string(header.size()));
    audio_header_seen = true;
    return 0;
  }
  int on_video_header(uint32_t codec, const std::string&) override {
    note("video-header" + std::to_string(codec));
    video_header_seen = true;
    return 0;
  }
  int set_codecs(int32_t audio, int32_t video) override {
    note("codecs" + std::to_string(audio) + "," + std::to_string(video));
    return 0;
  }
  void reset() override { note("reset"); }
  int write_audio(const SharedBuffer& message) override {
    // The timestamp in the note lets tests check which frame reached which writer and in what
    // order.
    note("a@" + std::to_string(message.timestamp));
    // Hook for SlowBatchIsReported, which advances the manual clock inside each write to make a
    // batch look slow.
    if (on_write) on_write();
    return 0;
  }
  int write_video(const SharedBuffer& message) override {
    note("v@" + std::to_string(message.timestamp));
    if (on_write) on_write();
    return 0;
  }
  std::string url() override { return "http://x/" + name_; }
  std::string describe(bool) override { return name_ + "-writer"; }
  std::function<void()> on_write;

 private:
  void note(const std::string& text) { events_->push_back(name_ + ":" + text); }
  std::vector<std::string>* events_;
  std::string name_;
};

class SwapIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Config is reset before the hooks are saved, and TearDown restores both, so settings changed
    // by one test do not leak into the next.
    ResetConfig();
    saved_hooks = swap_io_hooks();
    saved_factories = hub_outputs();
    g_http_config.enable = true;
    g_http_config.recparallel.clear();
    swap_io_services hooks;
    // registered mirrors what the swap has registered; OpenBuildsWritersAndRegisters and
    // StopDropsTheQueueAndResetsTheWriters check it is removed again.
    hooks.add_swap_io = [this](RTMPSwapIo* io) { registered.push_back(io); };
    hooks.remove_swap_io = [this](RTMPSwapIo* io) { std::erase(registered, io); };
    // Keeps the parameter the swap passed so a test can query has_video after the swap has opened.
    hooks.new_hls = [this](const stream_output_param& p) -> stream_segment_writer* {
      last_param = p;
      return hls = new fake_writer(&events, "hls");
    };
    hooks.new_dash = [this](const stream_output_param&) -> stream_segment_writer* {
      return dash = new fake_writer(&events, "dash");
    };
    hooks.count_viewers = [](const std::string& url, size_t& h, size_t& d) {
      h = url.size();
      d = 2;
    };
    set_swap_io_services(hooks);
    param.url = StreamUrl("rtmp://10.0.0.5/live/cam1");
  }
  void TearDown() override {
    set_swap_io_services(saved_hooks);
    set_hub_output_factories(saved_factories);
    ResetConfig();
  }

  // The swap's name is built from the second argument, giving "rtmp-app(obj: test) io swap".
  std::unique_ptr<RTMPSwapIo> open_swap() {
    auto swap = std::make_unique<RTMPSwapIo>();
    swap->open(param, "rtmp-app(obj: test)", "rtmp://10.0.0.5/live/cam1");
    return swap;
  }

  swap_io_services saved_hooks;
  hub_output_factories saved_factories;
  std::vector<RTMPSwapIo*> registered;
  std::vector<std::string> events;
  // Point at the writers the factories last returned, so after a second open they refer to the
  // newest swap's writers.
  fake_writer* hls = nullptr;
  fake_writer* dash = nullptr;
  stream_output_param param;
  stream_output_param last_param;
};

}  // namespace

TEST(SwapIoPath, RecordPathIndexFromTheStreamName) {
  // With one path the index is -1, meaning no recording path; otherwise it is the byte sum modulo
  // the path count, so anagrams share a path.
  EXPECT_EQ(stream_name_sum("ab"), 'a' + 'b');
  EXPECT_EQ(stream_name_sum(std::string("\xFF\xFE", 2)), 3) << "bytes count as signed";
  EXPECT_EQ(record_path_index("cam1", 0), -1);
  struct row {
    const char* a;
    const char* b;
  };
  // Names with the same byte sum land on the same path and thread.
  for (const row& r : {row{"cam1", "mac1"}, row{"ab", "ba"}, row{"stream-7", "7-stream"}})
    EXPECT_EQ(record_path_index(r.a, 2), record_path_index(r.b, 2)) << r.a;
  // 'a' is 97, and 97 % 2 gives index 1.
  EXPECT_EQ(record_path_index("a", 2), 'a' % 2);
}

TEST_F(SwapIoTest, OpenBuildsWritersAndRegisters) {
  g_http_config.recparallel = {L"/tmp/a", L"/tmp/b"};
  auto swap = open_swap();
  EXPECT_EQ(swap->kind, static_cast<uint32_t>(kSwapIo));
  EXPECT_EQ(swap->path_index, record_path_index("cam1", 2));
  // open writes the chosen index back into the caller's param.
  EXPECT_EQ(param.rec_path_index, swap->path_index);
  EXPECT_EQ(swap->name(), "rtmp-app(obj: test) io swap");
  ASSERT_NE(swap->hls(), nullptr);
  ASSERT_NE(swap->dash(), nullptr);
  EXPECT_EQ(registered, std::vector<RTMPSwapIo*>{swap.get()});
  // has_video is a callable that reads the swap's live state: false at open, true once a video
  // header arrives.
  ASSERT_TRUE(last_param.has_video);
  EXPECT_FALSE(last_param.has_video());
  swap->on_video_header(7, true, hub_test::avc_header());
  EXPECT_TRUE(last_param.has_video());
  EXPECT_EQ(swap->viewer_count(kOutputHls), std::string("rtmp://10.0.0.5/live/cam1").size());
  EXPECT_EQ(swap->viewer_count(kOutputDash), 2u);
  std::vector<stream_output> outputs;
  swap->describe_outputs(outputs);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].kind, kOutputHls);
  EXPECT_EQ(outputs[1].url, "http://x/dash");
  // Destroying the swap unregisters it.
  swap.reset();
  EXPECT_TRUE(registered.empty());
}

TEST_F(SwapIoTest, NoWritersWithoutTheHttpService) {
  // With the HTTP service disabled and no SSL, no writers are built; turning SSL on is enough to
  // get an HLS writer, while hasdash = false still keeps DASH off.
  g_http_config.enable = false;
  g_http_config.ssl = false;
  auto swap = open_swap();
  EXPECT_EQ(swap->hls(), nullptr);
  EXPECT_EQ(swap->dash(), nullptr);
  g_http_config.ssl = true;
  g_rtmp_config.hasdash = false;
  auto second = open_swap();
  EXPECT_NE(second->hls(), nullptr);
  EXPECT_EQ(second->dash(), nullptr);
}

TEST_F(SwapIoTest, FlushWritesOneQueueInOrder) {
  auto swap = open_swap();
  // flush_io returns the number of queued messages written; an empty queue gives 0 and touches no
  // writer.
  EXPECT_EQ(swap->flush_io(), 0);
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(swap->push(*audio(10, aac_frame())), 0);
  ASSERT_EQ(swap->push(*video(20, key_frame())), 0);
  EXPECT_EQ(swap->flush_io(), 2);
  // Each message goes to hls and then to dash before the next message is taken, in push order.
  const std::vector<std::string> expected = {"hls:a@10", "dash:a@10", "hls:v@20", "dash:v@20"};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(swap->flush_io(), 0);
  // The copies went back to the swap's own pool.
  EXPECT_NE(swap->pool_status(""), "0.0.0");
}

TEST_F(SwapIoTest, SlowBatchIsReported) {
  Brennick::manual_clock clock;
  // Each of the three writes advances the clock 200 inside the hls writer, so the batch takes 600
  // and the log carries task 3, time 600.
  g_http_config.ioshrink = 2;
  auto swap = open_swap();
  hls->on_write = [&clock] { clock.advance(200); };
  for (uint32_t t = 1; t <= 3; ++t) ASSERT_EQ(swap->push(*audio(t, aac_frame())), 0);
  log_capture log;
  EXPECT_EQ(swap->flush_io(), 3);
  EXPECT_NE(log.text().find("disk io too slow ( task: 3, time: 600)!!!"), std::string::npos);
}

TEST_F(SwapIoTest, HeaderOperationsReachWritersThatLackThem) {
  auto swap = open_swap();
  // A new swap has neither header, so the first audio and video headers go to every writer.
  EXPECT_TRUE(swap->lacks_audio());
  EXPECT_TRUE(swap->lacks_video());
  swap->on_aac_header(10, false, std::string("\xAF\x00\x12", 3));  // too short: ignored
  EXPECT_TRUE(events.empty());
  swap->on_aac_header(10, false, aac_config());
  swap->on_aac_header(10, false, aac_config());  // both have it now
  swap->on_aac_header(10, true, aac_config());   // changed: again
  EXPECT_FALSE(swap->lacks_audio());
  swap->on_video_header(7, false, avc_header());
  EXPECT_FALSE(swap->lacks_video());
  swap->set_codecs(12, 255);
  // The identical second AAC header is skipped; the third, flagged as changed, reaches both
  // writers again. set_codecs reaches only hls, and 255 arrives as -1.
  const std::vector<std::string> expected = {"hls:aac4",          "dash:aac4",          "hls:aac4", "dash:aac4",
                                             "hls:video-header7", "dash:video-header7", "hls:codecs12,-1"};
  EXPECT_EQ(events, expected);
}

TEST_F(SwapIoTest, StopDropsTheQueueAndResetsTheWriters) {
  auto swap = open_swap();
  for (uint32_t t = 1; t <= 3; ++t) swap->push(*audio(t, aac_frame()));
  EXPECT_EQ(swap->queued(), 3u);
  // stop empties the queue, unregisters, and resets each writer; afterwards push returns -1 and
  // flush writes nothing.
  swap->stop();
  EXPECT_EQ(swap->queued(), 0u);
  EXPECT_TRUE(registered.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"hls:reset", "dash:reset"}));
  EXPECT_EQ(swap->push(*audio(4, aac_frame())), -1);
  EXPECT_EQ(swap->flush_io(), 0);
}

// ---- recording (record mode 1) ----

class SwapIoRecordTest : public SwapIoTest {
 protected:
  void SetUp() override {
    SwapIoTest::SetUp();
    // Record mode 1 with a duration of 1: the rotation test below treats that as a one-minute
    // file. HLS and DASH are off, and the single record path gives path index 0.
    g_http_config.recmode = 1;
    g_http_config.recduration = 1;
    g_rtmp_config.hashls = false;
    g_rtmp_config.hasdash = false;
    g_http_config.recparallel = {folder.wide()};
    param.record = true;
  }
  std::vector<std::string> recordings() {
    // Lists every .mp4 under the temporary folder, sorted, to count how many files the recordings
    // produced.
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path))
      if (entry.path().extension() == ".mp4") out.push_back(entry.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Both clocks at the local midnight of a fixed day, so file names are
  // predictable and change with every second.
  Brennick::manual_clock clock{1000, 1700000000000};
  temp_folder folder;
};

TEST_F(SwapIoRecordTest, H264AndAacRotateAtTheFirstKeyFrameAfterTheDuration) {
  auto swap = open_swap();
  ASSERT_TRUE(swap->recording());
  EXPECT_EQ(swap->path_index, 0);
  const std::wstring first = swap->record_path();
  // The file goes under <record path>/<host>/<stream name>/.
  EXPECT_NE(first.find(folder.wide() + L"/10.0.0.5/cam1/"), std::wstring::npos);
  swap->on_video_header(7, false, avc_header());
  swap->on_aac_header(10, false, aac_config());
  EXPECT_EQ(swap->record_video_codec(), 7);
  EXPECT_EQ(swap->record_audio_codec(), 10);
  uint32_t t = 0;
  auto step = [&](uint32_t until) {
    // Timestamps and the clock both move 40 per frame, with a key frame every 2000 ms, so after
    // step(60000) both stand at 60000.
    for (; t < until; t += 40) {
      swap->push(*video(t, t % 2000 == 0 ? key_frame() : inter_frame()));
      swap->push(*audio(t + 1, aac_frame()));
      swap->flush_io();
      clock.advance(40);
    }
  };
  step(60000);
  EXPECT_EQ(swap->record_path(), first);
  // Past the minute: audio alone does not rotate a stream with video...
  swap->push(*audio(t, aac_frame()));
  swap->flush_io();
  EXPECT_EQ(swap->record_path(), first);
  // ...an inter frame neither; the next key frame does.
  step(61000);
  // This run began with a key frame at t=60000, when exactly 60000 had passed, and it did not
  // rotate: the duration must be exceeded, not just reached. The key frame at t=62000 in the next
  // run rotates.
  EXPECT_EQ(swap->record_path(), first);
  step(62040);
  EXPECT_NE(swap->record_path(), first);
  EXPECT_EQ(swap->record_video_codec(), 7) << "the new file gets the tracks again";
  EXPECT_EQ(swap->record_audio_codec(), 10);
  swap.reset();
  // Two files: the one before the rotation and the one after it.
  EXPECT_EQ(recordings().size(), 2u);
}

TEST_F(SwapIoRecordTest, AudioOnlyRotatesOnAudioAndOnAConfigChange) {
  auto swap = open_swap();
  const std::wstring first = swap->record_path();
  swap->on_aac_header(10, false, aac_config());
  for (uint32_t t = 23; t < 30000; t += 23) {
    swap->push(*audio(t, aac_frame()));
    swap->flush_io();
  }
  // With no video track, the first audio frame after the duration rotates the file.
  clock.advance(60001);
  swap->push(*audio(60100, aac_frame()));
  swap->flush_io();
  const std::wstring second = swap->record_path();
  EXPECT_NE(second, first);
  for (uint32_t t = 60123; t < 70000; t += 23) {
    swap->push(*audio(t, aac_frame()));
    swap->flush_io();
  }
  // Moves the clock to a later second so the new file gets a different name.
  clock.advance(2000);
  // A new AudioSpecificConfig (48 kHz) starts a new file.
  swap->on_aac_header(10, true, aac_config(std::string("\x11\x90", 2)));
  EXPECT_NE(swap->record_path(), second);
  EXPECT_EQ(swap->record_audio_codec(), 10);
}

TEST_F(SwapIoRecordTest, ConfigChangeWithVideoKeepsTheFile) {
  auto swap = open_swap();
  swap->on_video_header(7, false, avc_header());
  swap->on_aac_header(10, false, aac_config());
  const std::wstring first = swap->record_path();
  clock.advance(2000);
  swap->on_aac_header(10, true, aac_config(std::string("\x11\x90", 2)));
  // With a video track, a changed audio config does not start a new file.
  EXPECT_EQ(swap->record_path(), first);
}

TEST_F(SwapIoRecordTest, G711FramesAreWrittenWithoutTheirTagByte) {
  auto swap = open_swap();
  swap->on_audio_format(8);
  EXPECT_EQ(swap->record_audio_codec(), 8);
  for (uint32_t t = 20; t < 5000; t += 20) {
    swap->push(*audio(t, g711_frame(8, 160, 0x3C)));
    swap->flush_io();
  }
  const std::string path = wideToUtf8(swap->record_path());
  swap.reset();
  const std::string file = read_all(path);
  ASSERT_FALSE(file.empty());
  // Frames are stored back to back: runs of payload bytes never broken by
  // the FLV tag byte.
  EXPECT_NE(file.find(std::string(320, 0x3C)), std::string::npos);
  // The FLV tag byte followed by payload bytes must not appear anywhere in the file.
  EXPECT_EQ(file.find(std::string(1, char(8 << 4 | 0x02)) + std::string(16, 0x3C)), std::string::npos);
}

TEST_F(SwapIoRecordTest, UnopenableFileLeavesRecordingOff) {
  // The path cannot be created, so the fMP4 file fails to open: recording stays off and the
  // failure is logged.
  g_http_config.recparallel = {L"/proc/velmora-no-such-root"};
  log_capture log;
  auto swap = open_swap();
  EXPECT_FALSE(swap->recording());
  EXPECT_NE(log.text().find("io swap open fmp4 file failed"), std::string::npos);
}

// A publisher that reconnects within the same second starts a second file;
// the first one is never replaced.
TEST_F(SwapIoRecordTest, ReconnectWithinTheSameSecondKeepsEveryFile) {
  std::vector<std::wstring> paths;
  // The clock never moves, and each swap is destroyed at the end of its round, so all three open
  // in the same second and take the suffixes (1) and (2) rather than overwriting.
  for (int round = 0; round < 3; ++round) {
    auto swap = open_swap();
    ASSERT_TRUE(swap->recording());
    paths.push_back(swap->record_path());
    swap->on_video_header(7, false, avc_header());
    swap->push(*video(40, key_frame()));
    swap->flush_io();
  }
  EXPECT_EQ(recordings().size(), 3u);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0].substr(paths[0].size() - 4), L".mp4");
  EXPECT_EQ(paths[1], paths[0].substr(0, paths[0].size() - 4) + L"(1).mp4");
  EXPECT_EQ(paths[2], paths[0].substr(0, paths[0].size() - 4) + L"(2).mp4");
}

// A rotation that fails does not leave the stream unrecorded for a whole
// period: the next key frame tries again, with the tracks it had.
TEST_F(SwapIoRecordTest, FailedRotationReopensAtTheNextKeyFrame) {
  auto swap = open_swap();
  swap->on_video_header(7, false, avc_header());
  swap->on_aac_header(10, false, aac_config());
  const std::wstring first = swap->record_path();
  auto frame = [&](uint32_t t, bool key) {
    swap->push(*video(t, key ? key_frame() : inter_frame()));
    swap->push(*audio(t + 1, aac_frame()));
    swap->flush_io();
    clock.advance(40);
  };
  frame(0, true);
  // Together with the 40 already advanced, this puts the clock past the duration, so the next key
  // frame must rotate.
  clock.advance(60001);
  g_http_config.recparallel = {L"/proc/velmora-no-such-root"};
  {
    log_capture log;
    frame(60040, true);  // rotation due: the new file cannot be opened
    frame(60080, true);  // still failing: not logged again
    EXPECT_EQ(swap->record_path(), L"");
    const std::string text = log.text();
    // find and rfind agree only if the failure message appears once.
    EXPECT_EQ(text.find("open fmp4 file failed"), text.rfind("open fmp4 file failed")) << text;
  }
  g_http_config.recparallel = {folder.wide()};
  frame(60120, false);
  // Reopening waits for a key frame even though the path is valid again.
  EXPECT_EQ(swap->record_path(), L"") << "an inter frame cannot start a file";
  frame(60160, true);
  EXPECT_NE(swap->record_path(), L"");
  EXPECT_NE(swap->record_path(), first);
  EXPECT_EQ(swap->record_video_codec(), 7);
  EXPECT_EQ(swap->record_audio_codec(), 10);
  swap.reset();
  // Two files: the first, and the one reopened at 60160; the failed attempts left none.
  EXPECT_EQ(recordings().size(), 2u);
}

// With the HTTP service off nothing would write a recording: no empty file
// is left behind, and the reason is logged once, not per stream.
TEST_F(SwapIoRecordTest, WithoutTheHttpServiceTheReasonIsLoggedOnce) {
  g_http_config.enable = false;
  g_http_config.ssl = false;
  log_capture log;
  auto a = open_swap();
  auto b = open_swap();
  EXPECT_FALSE(a->recording());
  EXPECT_FALSE(b->recording());
  const std::string text = log.text();
  const size_t at = text.find("not recorded");
  EXPECT_NE(at, std::string::npos) << text;
  // A second "not recorded" after the first match would mean the reason was logged once per
  // stream.
  EXPECT_EQ(text.find("not recorded", at + 1), std::string::npos) << text;
  EXPECT_TRUE(recordings().empty());
}

// ---- wiring from a stream application ----

TEST_F(SwapIoTest, ApplicationFeedsItsSwap) {
  // Makes a publishing application build an RTMPSwapIo as its io_swap.
  install_swap_io();
  RTMPManager manager;
  auto app = std::make_unique<RTMPApplication>(&manager);
  app->set_url("rtmp://10.0.0.5/live/cam1");
  hub_test::fake_session publisher{"publisher"};
  publisher.app_url = "rtmp://10.0.0.5/live";
  publisher.stream_name = "cam1";
  app->set_publisher(&publisher, true);
  ASSERT_NE(app->io_swap, nullptr);
  auto* swap = dynamic_cast<RTMPSwapIo*>(app->io_swap);
  ASSERT_NE(swap, nullptr);
  auto feed = [&](uint8_t type, uint32_t ts, const std::string& body) {
    app->on_media(hub_test::make_message(app->buffer_cache, type, ts, body));
    // Running app_swap hands each message from the application to the swap.
    app->app_swap.run();
  };
  feed(9, 0, avc_header());
  feed(8, 0, aac_config());
  feed(9, 40, key_frame());
  feed(8, 50, aac_frame());
  // Four messages are queued: the two header tags at timestamp 0 are written as frames too, after
  // the writers have already received them as headers.
  EXPECT_EQ(swap->flush_io(), 4);
  // Headers reach the writers on the fan-out thread at once; the frames
  // wait for the flush.
  const std::vector<std::string> expected = {
      "hls:video-header7", "dash:video-header7", "hls:aac4", "dash:aac4", "hls:v@0",  "dash:v@0",
      "hls:a@0",           "dash:a@0",           "hls:v@40", "dash:v@40", "hls:a@50", "dash:a@50"};
  EXPECT_EQ(events, expected);
  // Removing the publisher destroys the swap, which clears io_swap and unregisters it.
  app->delete_publisher(&publisher);
  EXPECT_EQ(app->io_swap, nullptr);
  EXPECT_TRUE(registered.empty());
}
