// DASH generator: cutting, timeline, MPD text, and a real A/V stream opened
// by ffprobe through the MPD.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "foundation/clock.h"
#include "media/dash_mpd.h"
#include "test_fmp4_support.h"
#include "test_ts_support.h"

using namespace media_test;

namespace {

// Drives the DASH generator through its C API with a recorder callback that captures every
// delivered init segment, media segment and playlist update, then checks the results by walking
// the fMP4 boxes and by matching the MPD text against regexes. Sets are added first, and each
// successful add delivers an init segment and returns the set index. Frames are then fed with
// dash_mpd_input, which cuts segments at video key frames, and dash_mpd_write renders the MPD. The
// last case muxes an FLV file made by ffmpeg, writes the segments and the MPD to a temporary
// directory, and has xmllint, ffprobe and ffmpeg open them.
const uint8_t kAvcc[] = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x1F, 1, 0, 2, 0x68, 0xEE};
const uint8_t kAsc[] = {0x12, 0x10};

// One recorded callback invocation, holding its own copy of the payload so later checks can parse
// it after the generator has reused its buffers.
struct delivered {
  int adaptation;
  std::vector<uint8_t> bytes;
  int64_t pts, dts, duration;
  std::string name;  // empty: playlist update
};

// Records every callback. answer is returned for named deliveries and update_answer for playlist
// updates (null name), so a case can make the generator see a refusal from either kind.
struct recorder {
  std::vector<delivered> calls;
  int answer = 0;
  int update_answer = 0;
  std::string dir;  // when set, segments are stored as files
  static int callback(void* param, int adaptation, const void* data, size_t bytes, int64_t pts, int64_t dts,
                      int64_t duration, const char* name) {
    auto* r = static_cast<recorder*>(param);
    delivered d{adaptation, {}, pts, dts, duration, name ? name : ""};
    if (data) d.bytes.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
    // Only named deliveries are written, which lets the FLV case compare each file on disk with
    // the captured bytes.
    if (!r->dir.empty() && name) write_file(r->dir + "/" + name, data, bytes);
    r->calls.push_back(std::move(d));
    return name ? r->answer : r->update_answer;
  }
  // Keeps media segments only, dropping playlist updates (empty name) and init segments, which are
  // recognised by "init" in the name.
  std::vector<delivered> segments() const {
    std::vector<delivered> out;
    for (const auto& c : calls)
      if (!c.name.empty() && c.name.find("init") == std::string::npos) out.push_back(c);
    return out;
  }
};

// Renders into a DASH_MPD_BUFFER-sized buffer and keeps only the n bytes that dash_mpd_write
// reports.
std::string mpd_text(dash_mpd* mpd) {
  std::vector<char> buffer(DASH_MPD_BUFFER);
  size_t n = dash_mpd_write(mpd, buffer.data());
  return std::string(buffer.data(), n);
}

// Returns the (t, d) pairs of one SegmentTimeline in document order, where set 0 is the first
// timeline and set 1 the second.
std::vector<std::pair<int64_t, int64_t>> timeline_of(const std::string& text, int set) {
  std::vector<std::pair<int64_t, int64_t>> out;
  size_t pos = 0;
  // Searching from pos + 1 steps past the previous match, so iteration i lands on the (i+1)-th
  // occurrence.
  for (int i = 0; i <= set; ++i) pos = text.find("<SegmentTimeline>", pos + 1);
  size_t end = text.find("</SegmentTimeline>", pos);
  // Accepts a negative t but only a non-negative d.
  std::regex s_re("<S t=\"(-?[0-9]+)\" d=\"([0-9]+)\"/>");
  std::string part = text.substr(pos, end - pos);
  for (std::sregex_iterator it(part.begin(), part.end(), s_re), last; it != last; ++it)
    out.push_back({std::stoll((*it)[1]), std::stoll((*it)[2])});
  return out;
}

}  // namespace

TEST(DashMpd, SetsAndInitSegments) {
  recorder r;
  dash_mpd* mpd = dash_mpd_create(1, recorder::callback, &r);
  EXPECT_EQ(dash_mpd_add_video(mpd, "live/a-", 0x21, 320, 240, kAvcc, 3), -1);  // fewer than 4 bytes
  // A one-byte audio configuration is refused in the same way.
  EXPECT_EQ(dash_mpd_add_audio(mpd, "live/a-", 0x40, 2, 16, 44100, kAsc, 1), -1);
  // A 128-character prefix is refused.
  EXPECT_EQ(dash_mpd_add_video(mpd, std::string(128, 'p').c_str(), 0x21, 320, 240, kAvcc, sizeof(kAvcc)), -1);
  const uint8_t junk[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  // This configuration is rejected with -22, a code distinct from the length and prefix failures
  // above.
  EXPECT_EQ(dash_mpd_add_video(mpd, "v", 0x21, 320, 240, junk, sizeof(junk)), -22);
  // After four failed adds the first success still gets set 0, so failures consume no index.
  ASSERT_EQ(dash_mpd_add_video(mpd, "live/a-", 0x21, 320, 240, kAvcc, sizeof(kAvcc)), 0);
  ASSERT_EQ(r.calls.size(), 1u);
  // The callback numbers adaptations from 1, while the add call returned index 0.
  EXPECT_EQ(r.calls[0].adaptation, 1);
  EXPECT_EQ(r.calls[0].name, "live/a-init.m4v");
  EXPECT_EQ(top_level(boxes_of(r.calls[0].bytes)), (std::vector<std::string>{"ftyp", "moov"}));
  // Six audio sets take indices 1 to 6; the last one is reported to the callback as adaptation 7.
  for (int i = 1; i < 7; ++i) EXPECT_EQ(dash_mpd_add_audio(mpd, "live/a-", 0x40, 2, 16, 44100, kAsc, 2), i);
  EXPECT_EQ(r.calls.back().name, "live/a-init.m4a");
  EXPECT_EQ(r.calls.back().adaptation, 7);
  // An eighth set is refused, so seven sets is the limit here.
  EXPECT_EQ(dash_mpd_add_audio(mpd, "live/a-", 0x40, 2, 16, 44100, kAsc, 2), -1);
  std::string text = mpd_text(mpd);
  EXPECT_NE(text.find("codecs=\"avc1.64001f\""), std::string::npos);
  EXPECT_NE(text.find("codecs=\"mp4a.40.2\""), std::string::npos);
  dash_mpd_destroy(mpd);
}

// Configuration given as Annex-B parameter sets: the init segment carries a
// real avcC record built from them, not the raw bytes.
TEST(DashMpd, AnnexBConfigBuildsAvcc) {
  recorder r;
  dash_mpd* mpd = dash_mpd_create(1, recorder::callback, &r);
  const uint8_t annexb[] = {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0xAC, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
  // An empty prefix is accepted.
  ASSERT_EQ(dash_mpd_add_video(mpd, "", 0x21, 320, 240, annexb, sizeof(annexb)), 0);
  auto boxes = boxes_of(r.calls[0].bytes);
  auto stsd = find_boxes(boxes, "moov/trak/mdia/minf/stbl/stsd");
  ASSERT_EQ(stsd.size(), 1u);
  // stsd begins with 8 bytes of version, flags and entry count, followed by the visual sample
  // entry's 86 bytes (an 8-byte header plus 78 bytes of fields) before the avcC box.
  const uint8_t* avcc_box = stsd[0]->body + 8 + 86;
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(avcc_box + 4), 4), "avcC");
  // The avcC body runs from after its 8-byte header to its declared size.
  std::vector<uint8_t> avcc(avcc_box + 8, avcc_box + be32(avcc_box));
  const std::vector<uint8_t> expected = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 5, 0x67, 0x64, 0, 0x1F, 0xAC,
                                         1, 0, 4, 0x68, 0xEE, 0x3C, 0x80};
  EXPECT_EQ(avcc, expected);
  dash_mpd_destroy(mpd);
}

TEST(DashMpd, CutsTimelineAndTimes) {
  recorder r;
  dash_mpd* mpd = dash_mpd_create(1, recorder::callback, &r);
  ASSERT_EQ(dash_mpd_add_video(mpd, "v-", 0x21, 320, 240, kAvcc, sizeof(kAvcc)), 0);
  ASSERT_EQ(dash_mpd_add_audio(mpd, "a-", 0x40, 2, 16, 44100, kAsc, 2), 1);
  // Set indices outside 0..1 are refused with -1.
  EXPECT_EQ(dash_mpd_input(mpd, -1, "x", 1, 0, 0, 0), -1);
  EXPECT_EQ(dash_mpd_input(mpd, 2, "x", 1, 0, 0, 0), -1);
  std::vector<uint8_t> frame(100, 1);
  // Audio from 123000, video key frames from 123456 every 2000 ms, 8 GOPs.
  int64_t a = 123000;
  // Video every 40 ms, with 20 ms audio interleaved so that audio never runs ahead of the next
  // video frame.
  for (int64_t v = 123456; v < 123456 + 8 * 2000; v += 40) {
    while (a < v) {
      ASSERT_EQ(dash_mpd_input(mpd, 1, frame.data(), 20, a, a, 0), 0);
      a += 20;
    }
    // Key frames fall at 123456, 125456, and so on: 8 of them, each 2000 ms apart.
    ASSERT_EQ(dash_mpd_input(mpd, 0, frame.data(), frame.size(), v, v, (v - 123456) % 2000 == 0), 0);
  }
  // The audio before the first key frame went out with it; then one
  // segment per set per GOP.
  auto segs = r.segments();
  // The eighth GOP stays open because no later key frame closes it, so 7 GOPs are cut per set,
  // plus the early audio: 1 + 14 = 15.
  ASSERT_EQ(segs.size(), 1u + 7 * 2);
  EXPECT_EQ(segs[0].name, "a-123000.m4a");
  EXPECT_EQ(segs[1].name, "v-123456.m4v");
  // The duration equals the 2000 ms spacing of the key frames.
  EXPECT_EQ(segs[1].duration, 2000);
  // Segment names, SegmentTimeline and tfdt agree on one time for each set.
  for (const auto& s : segs) {
    auto boxes = boxes_of(s.bytes);
    EXPECT_EQ(top_level(boxes), (std::vector<std::string>{"styp", "sidx", "moof", "mdat"}));
    auto tfdt = find_boxes(boxes, "moof/traf/tfdt");
    ASSERT_EQ(tfdt.size(), 1u);
    // tfdt version 1 carries a 64-bit time and version 0 a 32-bit one, both after the 4-byte
    // version/flags word.
    uint64_t decode_time = tfdt[0]->body[0] == 1 ? be64(tfdt[0]->body + 4) : be32(tfdt[0]->body + 4);
    EXPECT_EQ(int64_t(decode_time), s.dts) << s.name;
    EXPECT_NE(s.name.find(std::to_string(s.dts)), std::string::npos);
    // The segment lasts what the timeline says: sidx subsegment duration.
    EXPECT_EQ(int64_t(be32(find_boxes(boxes, "sidx")[0]->body + 36)), s.duration) << s.name;
  }
  std::string text = mpd_text(mpd);
  auto video = timeline_of(text, 0), audio = timeline_of(text, 1);
  ASSERT_EQ(video.size(), 5u);  // dynamic: the last 5 of 7
  // Of the 7 cut GOPs, the 5 kept drop the first two, so the oldest entry starts at 123456 + 4000.
  EXPECT_EQ(video.front().first, 123456 + 2 * 2000);
  // The entries are contiguous: each t equals the previous t + d.
  for (size_t i = 1; i < video.size(); ++i) EXPECT_EQ(video[i].first, video[i - 1].first + video[i - 1].second);
  ASSERT_EQ(audio.size(), 5u);
  for (size_t i = 1; i < audio.size(); ++i) EXPECT_EQ(audio[i].first, audio[i - 1].first + audio[i - 1].second);
  EXPECT_NE(text.find("minimumUpdatePeriod=\"PT2S\""), std::string::npos);
  // This case and the rows below all fit depth = 5 × the update period + 1 s; for 2 s that gives
  // 11 s.
  EXPECT_NE(text.find("timeShiftBufferDepth=\"PT11S\""), std::string::npos);
  // End of input: every set is cut, the update callback's answer returned.
  size_t before = r.segments().size();
  r.update_answer = 5;
  // A null, zero-byte frame ends input; its dts is the time just after the last frame, as the FLV
  // case does with last + 40.
  EXPECT_EQ(dash_mpd_input(mpd, 1, nullptr, 0, 0, a, 0), 5);
  // One more segment per set: the open eighth GOP of video and of audio.
  EXPECT_EQ(r.segments().size(), before + 2);
  EXPECT_TRUE(r.calls.back().name.empty());
  // A refused segment stops the cut and is reported.
  r.update_answer = 0;
  r.answer = 9;
  // A key frame after the end opens a fresh segment; the result of this call is not checked.
  dash_mpd_input(mpd, 0, frame.data(), 10, a + 100, a + 100, 1);
  // Ending input now cuts that segment, the callback refuses it with 9, and the 9 comes back.
  EXPECT_EQ(dash_mpd_input(mpd, 0, nullptr, 0, 0, a + 200, 0), 9);
  r.answer = 0;
  dash_mpd_destroy(mpd);
}

TEST(DashMpd, DurationsInHeaderAndBandwidth) {
  struct row {
    int64_t gop;
    const char* update;
    const char* depth;
  } rows[] = {{1999, "PT1S", "PT6S"}, {4500, "PT4S", "PT21S"}};
  for (const auto& c : rows) {
    recorder r;
    dash_mpd* mpd = dash_mpd_create(1, recorder::callback, &r);
    dash_mpd_add_video(mpd, "", 0x21, 320, 240, kAvcc, sizeof(kAvcc));
    std::vector<uint8_t> frame(500000, 1);
    dash_mpd_input(mpd, 0, frame.data(), frame.size(), 0, 0, 1);
    // The second key frame closes the first GOP, so its length, c.gop, is known.
    dash_mpd_input(mpd, 0, frame.data(), 10, c.gop, c.gop, 1);
    std::string text = mpd_text(mpd);
    EXPECT_NE(text.find(std::string("minimumUpdatePeriod=\"") + c.update), std::string::npos);
    EXPECT_NE(text.find(std::string("minBufferTime=\"") + c.update), std::string::npos);
    EXPECT_NE(text.find(std::string("timeShiftBufferDepth=\"") + c.depth), std::string::npos);
    dash_mpd_destroy(mpd);
  }
  recorder r;
  // Mode 0 gives a static MPD.
  dash_mpd* mpd = dash_mpd_create(0, recorder::callback, &r);
  dash_mpd_add_video(mpd, "", 0x21, 320, 240, kAvcc, sizeof(kAvcc));
  std::vector<uint8_t> frame(500000, 1);
  dash_mpd_input(mpd, 0, frame.data(), frame.size(), 0, 0, 1);
  dash_mpd_input(mpd, 0, frame.data(), 10, 4000, 4000, 1);
  // 500000 bytes over 4000 ms is 500000 × 8 / 4 = 1000000 bits per second.
  EXPECT_EQ(mpd->sets[0].bandwidth, 1000000);
  std::string text = mpd_text(mpd);
  EXPECT_NE(text.find("type=\"static\""), std::string::npos);
  dash_mpd_destroy(mpd);
}

TEST(DashMpd, AudioNeverCutsAndBufferLimit) {
  recorder r;
  dash_mpd* mpd = dash_mpd_create(1, recorder::callback, &r);
  dash_mpd_add_audio(mpd, "", 0x40, 2, 16, 44100, kAsc, 2);
  std::vector<uint8_t> frame(300, 1);
  // Every frame is flagged as a key frame, yet audio alone cuts no segment.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(dash_mpd_input(mpd, 0, frame.data(), frame.size(), i * 23, i * 23, 1), 0);
  EXPECT_TRUE(r.segments().empty());
  // A segment that outgrows the buffer maximum fails with -7 and is not
  // delivered; the next one goes through.
  mpd->sets[0].maximum = 100000;
  EXPECT_EQ(dash_mpd_flush(mpd), -7);
  EXPECT_TRUE(r.segments().empty());
  // Ten frames, about 3000 bytes, fit under the maximum.
  for (int i = 0; i < 10; ++i) dash_mpd_input(mpd, 0, frame.data(), frame.size(), 20000 + i * 23, 20000 + i * 23, 0);
  EXPECT_EQ(dash_mpd_flush(mpd), 0);
  ASSERT_EQ(r.segments().size(), 1u);
  // The segment starts at the first frame after the failure, so the failed frames were dropped.
  EXPECT_EQ(r.segments()[0].dts, 20000);
  dash_mpd_destroy(mpd);
}

TEST(DashMpd, FlvStreamPlaysThroughMpd) {
  SKIP_WITHOUT_FFMPEG();
  temp_dir dir;
  std::string flv = dir / "src.flv";
  int status = 0;
  // -bf 0 turns off B-frames, and -g 50 at 25 fps gives 2 s GOPs: three of them in 6 s.
  run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=44100 "
      "-c:v libx264 -bf 0 -g 50 -c:a aac -t 6 '" + flv + "' 2>&1",
      &status);
  ASSERT_EQ(status, 0);
  recorder r;
  r.dir = dir.path;
  // A static MPD, so the timeline can be compared one to one with every delivered segment.
  dash_mpd* mpd = dash_mpd_create(0, recorder::callback, &r);
  int video = -1, audio = -1;
  int64_t last = 0;
  for (const auto& t : read_flv(flv)) {
    if (t.header) {
      // FLV tag type 9 is video; header tags carry the codec configuration instead of a frame.
      if (t.type == 9) video = dash_mpd_add_video(mpd, "s-", 0x21, 160, 120, t.body.data(), t.body.size());
      else audio = dash_mpd_add_audio(mpd, "s-", 0x40, 1, 16, 44100, t.body.data(), t.body.size());
      continue;
    }
    // Frames may only be fed once both sets exist.
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(dash_mpd_input(mpd, t.type == 9 ? video : audio, t.body.data(), t.body.size(), t.pts, t.dts,
                             t.key ? 1 : 0),
              0);
    if (t.type == 9) last = t.dts;
  }
  // Ends input one 25 fps frame (40 ms) past the last video dts, which closes the final GOP.
  dash_mpd_input(mpd, video, nullptr, 0, 0, last + 40, 0);
  std::vector<char> buffer(DASH_MPD_BUFFER);
  size_t n = dash_mpd_write(mpd, buffer.data());
  ASSERT_GT(n, 0u);
  write_file(dir / "stream.mpd", buffer.data(), n);
  std::string text(buffer.data(), n);
  dash_mpd_destroy(mpd);

  auto segs = r.segments();
  EXPECT_GE(segs.size(), 6u);  // three GOPs, two sets
  // Each stored file has the same size as the bytes the callback received.
  for (const auto& s : segs) EXPECT_EQ(read_file(dir / s.name).size(), s.bytes.size());
  for (int set = 0; set < 2; ++set) {
    auto timeline = timeline_of(text, set);
    std::vector<delivered> mine;
    for (const auto& s : segs)
      if (s.adaptation == set) mine.push_back(s);
    ASSERT_EQ(timeline.size(), mine.size());
    for (size_t i = 0; i < mine.size(); ++i) {
      // Each timeline entry matches its segment's start and duration.
      EXPECT_EQ(timeline[i].first, mine[i].dts);
      EXPECT_EQ(timeline[i].second, mine[i].duration);
      auto boxes = boxes_of(mine[i].bytes);
      auto sidx = find_boxes(boxes, "sidx");
      ASSERT_EQ(sidx.size(), 1u);
      EXPECT_EQ(int64_t(be32(sidx[0]->body + 36)), timeline[i].second) << mine[i].name;
      // (A lone audio frame before the first key frame has no known length.)
      if (i + 1 < mine.size() && timeline[i].second > 0) {
        EXPECT_EQ(timeline[i].first + timeline[i].second, timeline[i + 1].first);
      }
    }
  }
  // The XML check runs only where xmllint is installed.
  if (have_tool("xmllint")) {
    int lint = 0;
    std::string out = run("xmllint --noout '" + (dir / "stream.mpd") + "' 2>&1", &lint);
    EXPECT_EQ(lint, 0) << out;
  }
  std::string streams = run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + (dir / "stream.mpd") +
                            "' 2>&1");
  EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
  // Decoding the whole stream through the MPD prints nothing at error level.
  EXPECT_EQ(run("ffmpeg -v error -i '" + (dir / "stream.mpd") + "' -f null - 2>&1"), "");
}

// Publishers rarely start at time 0 (here at 500 s). The live timeline must
// agree with the wall clock all the same: the presentation's time 0 is the
// first frame, available from when it arrived, and the MPD says so; the
// player's clock comes from this server, and the frame rate is measured.
TEST(DashMpd, LiveTimelineStartsAtTheFirstFrame) {
  recorder r;
  dash_mpd* mpd = dash_mpd_create(1, recorder::callback, &r);
  ASSERT_EQ(dash_mpd_add_video(mpd, "v-", 0x21, 320, 240, kAvcc, sizeof(kAvcc)), 0);
  ASSERT_EQ(dash_mpd_add_audio(mpd, "a-", 0x40, 2, 16, 44100, kAsc, 2), 1);
  std::vector<uint8_t> frame(100, 1);
  const int64_t start = 500000;
  // Both tracks every 33 ms for 12 s, with key frames only where the offset is a multiple of 2013
  // = 61 × 33, so GOPs are about 2 s long.
  for (int64_t v = start; v < start + 6 * 2000; v += 33) {
    ASSERT_EQ(dash_mpd_input(mpd, 1, frame.data(), 20, v, v, 0), 0);
    ASSERT_EQ(dash_mpd_input(mpd, 0, frame.data(), frame.size(), v, v, (v - start) % 2013 == 0), 0);
  }
  const std::string text = mpd_text(mpd);
  // Both sets measure from the first frame.
  const std::string offset = "presentationTimeOffset=\"" + std::to_string(start) + "\"";
  EXPECT_NE(text.find(offset), std::string::npos) << text;
  // The second search starts past the first match, so the offset must appear once per set.
  EXPECT_NE(text.find(offset, text.find(offset) + 1), std::string::npos) << text;
  // The newest segment ends a few seconds after the start, not 500 s.
  auto video = timeline_of(text, 0);
  ASSERT_FALSE(video.empty());
  // Measured from start, the newest segment ends within 20 s.
  EXPECT_LT(video.back().first + video.back().second - start, 20000);
  EXPECT_NE(text.find("<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:direct:2014\" value=\""), std::string::npos);
  // 1000 / 33 ≈ 30.3 frames per second, written as 30.
  EXPECT_NE(text.find("frameRate=\"30\""), std::string::npos) << "33 ms frames";
  dash_mpd_destroy(mpd);
}
