// Fragmented-MP4 file recorder: its own rules, and files played by ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "media/fmp4_writer.h"
#include "test_fmp4_support.h"
#include "test_ts_support.h"

using namespace media_test;

namespace {

// Decoder configuration that the tests without ffmpeg pass to add_h264_track; the writer receives
// its bytes unchanged.
const uint8_t kAvcc[] = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x1F, 1, 0, 2, 0x68, 0xEE};
// Audio configuration passed to add_aac_track in the tests without ffmpeg.
const uint8_t kAsc[] = {0x12, 0x10};

// Widens each char to one wchar_t, the form fmp4_writer::open takes; the temp_dir paths used here
// are passed through this way.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// POSIX access with F_OK tests only whether the path exists, not whether it can be read or
// written.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Only channels and sample rate vary between callers; the sample size is fixed at 16 bits.
audio_info aac_info(int channels, int sample_rate) {
  audio_info info;
  info.channels = channels;
  info.bits = 16;
  info.sample_rate = sample_rate;
  return info;
}

// NAN marks a field that the ffprobe line did not supply.
struct probe_stream {
  std::string codec;
  double start = NAN, duration = NAN;
};

// Asks ffprobe for one CSV line per stream, "codec,start,duration", and splits each line on its
// first two commas; for example "h264,0.000000,2.000000" gives codec h264, start 0 and duration 2.
// Streams are kept in the order ffprobe lists them.
std::vector<probe_stream> probe_streams(const std::string& path) {
  std::string out = run("ffprobe -v error -show_entries stream=codec_name,start_time,duration -of csv=p=0 '" + path + "'");
  std::vector<probe_stream> streams;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    // The last line may have no newline, so the line runs to the end of the output.
    if (eol == std::string::npos) eol = out.size();
    std::string line = out.substr(pos, eol - pos);
    pos = eol + 1;
    // Blank lines are skipped so they do not become empty streams.
    if (line.empty()) continue;
    probe_stream s;
    // When there is no first comma, a + 1 wraps to 0 and b is npos as well, so the whole line
    // becomes the codec name.
    size_t a = line.find(','), b = line.find(',', a + 1);
    s.codec = line.substr(0, a);
    // The start field is not checked for "N/A"; atof turns anything that is not a number into 0.
    if (a != std::string::npos) s.start = atof(line.substr(a + 1, b - a - 1).c_str());
    // A duration of "N/A" leaves the field NAN, so callers can tell it apart from 0.
    if (b != std::string::npos && line.substr(b + 1) != "N/A") s.duration = atof(line.substr(b + 1).c_str());
    streams.push_back(s);
  }
  return streams;
}

// Reads the container-level duration; if ffprobe prints nothing, atof yields 0.
double format_duration(const std::string& path) {
  return atof(run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'").c_str());
}

// Records the FLV's frames the way the recording swap does.
void record_flv(const std::string& flv, const std::string& mp4) {
  fmp4_writer w;
  ASSERT_EQ(w.open(wide(mp4)), 0);
  auto tags = read_flv(flv);
  for (const auto& t : tags) {
    // FLV tag type 9 is video. The header tag carries the decoder configuration, and 160x120
    // matches the ffmpeg test source that callers generate.
    if (t.type == 9 && t.header) {
      ASSERT_EQ(w.add_h264_track(160, 120, t.body.data(), t.body.size()), 0);
    } else if (t.type == 9) {
      ASSERT_EQ(w.write_video(t.body.data(), t.body.size(), t.pts, t.dts, t.key ? 1 : 0), 0);
    } else if (t.codec == 10 && t.header) {
      ASSERT_EQ(w.add_aac_track(aac_info(1, 8000), t.body.data(), t.body.size()), 0);
    } else if (t.codec == 7 || t.codec == 8) {
      // Runs on every G.711 tag. WriterRules shows that repeated calls return 0 and keep the first
      // track, so the track is made when the first audio tag arrives.
      ASSERT_EQ(w.add_g711_track(t.codec == 8), 0);
      ASSERT_EQ(w.write_audio(t.body.data(), t.body.size(), t.pts, t.dts), 0);
    } else {
      // Raw AAC frames, and any other non-video tag, go straight to write_audio.
      ASSERT_EQ(w.write_audio(t.body.data(), t.body.size(), t.pts, t.dts), 0);
    }
  }
  EXPECT_EQ(w.close(), 0);
}

}  // namespace

TEST(Fmp4Recorder, WriterRules) {
  temp_dir dir;
  std::string path = dir / "rec.mp4";
  fmp4_writer w;
  // No track can be added before open succeeds.
  EXPECT_EQ(w.add_g711_track(true), -1);  // no file
  // Open fails when parent directories are missing, and it must leave both file and muxer null.
  EXPECT_EQ(w.open(wide(dir / "missing/deeper/rec.mp4")), -1);
  EXPECT_EQ(w.file, nullptr);
  EXPECT_EQ(w.muxer, nullptr);
  ASSERT_EQ(w.open(wide(path)), 0);
  EXPECT_EQ(w.add_g711_track(true), 0);
  // A second G.711 call, even with the other law, still returns 0 and changes nothing. audio_track
  // 0 shows that the audio track was created first.
  EXPECT_EQ(w.add_g711_track(false), 0);  // keeps the first
  EXPECT_EQ(w.audio_track, 0);
  EXPECT_EQ(w.add_h264_track(320, 240, kAvcc, sizeof(kAvcc)), 0);
  uint8_t frame[20] = {};
  // Video before the first key frame is refused with -1 rather than queued.
  EXPECT_EQ(w.write_video(frame, sizeof(frame), 0, 0, 0), -1);  // waits for a key frame
  EXPECT_EQ(w.write_video(frame, sizeof(frame), 40, 40, 1), 0);
  EXPECT_EQ(w.write_video(frame, sizeof(frame), 80, 80, 0), 0);
  // Audio at the same timestamp as the last video frame is accepted.
  EXPECT_EQ(w.write_audio(frame, sizeof(frame), 80, 80), 0);
  EXPECT_EQ(w.close(), 0);
  // close resets the track index to -1.
  EXPECT_EQ(w.audio_track, -1);
  auto bytes = read_file(path);
  auto boxes = boxes_of(bytes);
  // One stsd box per trak; the first belongs to the audio track because it was added first.
  auto stsd = find_boxes(boxes, "moov/trak/mdia/minf/stbl/stsd");
  ASSERT_EQ(stsd.size(), 2u);
  // Skips the 4-byte version/flags and the 4-byte entry count. The sample entry then begins with
  // its 4-byte size, so entry + 4 is its four-character type.
  const uint8_t* entry = stsd[0]->body + 8;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry + 4), 4), "ulaw");
  // In an ISO BMFF audio sample entry, offset 24 holds the 16-bit channel count followed by the
  // 16-bit sample size.
  EXPECT_EQ(be32(entry + 24) >> 16, 1u);  // channels
  EXPECT_EQ(be32(entry + 24) & 0xFFFF, 16u);
  // The sample rate is stored as 16.16 fixed point, so 8000 Hz reads as 8000 << 16.
  EXPECT_EQ(be32(entry + 32), 8000u << 16);
  // After close, the file ends with the fragment random-access box.
  EXPECT_EQ(top_level(boxes).back(), "mfra");
}

// A recording that never got a fragment is not left behind as an
// unplayable file.
TEST(Fmp4Recorder, EmptyRecordingIsRemoved) {
  temp_dir dir;
  std::string path = dir / "empty.mp4";
  fmp4_writer w;
  ASSERT_EQ(w.open(wide(path)), 0);
  EXPECT_EQ(w.add_h264_track(320, 240, kAvcc, sizeof(kAvcc)), 0);
  uint8_t frame[20] = {};
  // Without a key frame no fragment is ever written.
  EXPECT_EQ(w.write_video(frame, sizeof(frame), 0, 0, 0), -1);
  // open creates the file on disk immediately.
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(w.close(), 0);
  // close deletes the file when it holds no fragment.
  EXPECT_FALSE(exists(path));
}

// Audio-only recordings are cut on time, not only at close.
TEST(Fmp4Recorder, AudioOnlyIsCutPeriodically) {
  temp_dir dir;
  std::string path = dir / "audio.mp4";
  fmp4_writer w;
  ASSERT_EQ(w.open(wide(path)), 0);
  ASSERT_EQ(w.add_aac_track(aac_info(2, 44100), kAsc, sizeof(kAsc)), 0);
  uint8_t frame[30] = {};
  // 300 frames 23 ms apart, from 1000 to 1000 + 299 * 23 = 7877, which spans about 6.9 s.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(w.write_audio(frame, sizeof(frame), 1000 + i * 23, 1000 + i * 23), 0);
  // About 6.9 s: three fragments are on disk before close.
  auto before = read_file(path);
  EXPECT_EQ(find_boxes(boxes_of(before), "moof").size(), 3u);
  // close flushes the audio still queued as one more fragment, giving the fourth moof.
  w.close();
  auto after = read_file(path);
  EXPECT_EQ(find_boxes(boxes_of(after), "moof").size(), 4u);
}

// A video track whose key frame never comes must not hold the audio back:
// it reaches the file in timed fragments, and the video joins at its key frame.
TEST(Fmp4Recorder, AudioIsCutWhileVideoWaitsForAKeyFrame) {
  temp_dir dir;
  std::string path = dir / "nokey.mp4";
  fmp4_writer w;
  ASSERT_EQ(w.open(wide(path)), 0);
  ASSERT_EQ(w.add_aac_track(aac_info(2, 44100), kAsc, sizeof(kAsc)), 0);
  ASSERT_EQ(w.add_h264_track(320, 240, kAvcc, sizeof(kAvcc)), 0);
  uint8_t frame[30] = {};
  uint32_t most_queued = 0;
  // 1000 audio frames 23 ms apart, about 23 s. A non-key video frame is offered on every second
  // step, and each one is refused.
  for (int i = 0; i < 1000; ++i) {
    int64_t t = 1000 + i * 23;
    ASSERT_EQ(w.write_audio(frame, sizeof(frame), t, t), 0);
    if (i % 2 == 0) {
      EXPECT_EQ(w.write_video(frame, sizeof(frame), t, t, 0), -1);
    }
    // The peak of the muxer's queue is sampled after every write, because fragments flush the
    // queue between samples.
    most_queued = std::max(most_queued, w.muxer->queued_bytes);
  }
  // 23 s of audio: at most about 2 s of it is ever held in memory.
  EXPECT_LE(most_queued, 90u * sizeof(frame));
  auto before = read_file(path);
  EXPECT_EQ(find_boxes(boxes_of(before), "moof").size(), 11u);
  // One 23 ms step after the last audio frame: 1000 + 999 * 23 = 23977, so the next step is 24000.
  int64_t key = 1000 + 1000 * 23;
  // The first key frame is accepted, and from here video is written too.
  ASSERT_EQ(w.write_video(frame, sizeof(frame), key, key, 1), 0);
  ASSERT_EQ(w.write_audio(frame, sizeof(frame), key, key), 0);
  ASSERT_EQ(w.write_video(frame, sizeof(frame), key + 40, key + 40, 0), 0);
  EXPECT_EQ(w.close(), 0);
  auto bytes = read_file(path);
  auto boxes = boxes_of(bytes);
  auto tfhd = find_boxes(boxes, "moof/traf/tfhd");
  auto tfdt = find_boxes(boxes, "moof/traf/tfdt");
  // 11 moofs were on disk before the key frame, and one more audio-only moof follows. The last
  // moof holds two trafs, so there are 12 + 2 = 14 tfhd boxes.
  ASSERT_EQ(tfhd.size(), 14u);  // 12 audio-only fragments, then audio + video
  // tfhd body + 4 is the track_ID after version/flags; 2 is the video track because it was added
  // second.
  EXPECT_EQ(be32(tfhd[13]->body + 4), 2u);
  // The version-0 tfdt holds a 32-bit base decode time at body + 4. The video's time is counted
  // from the recording's first sample at 1000, not from the video's own first sample, so it is
  // 24000 - 1000.
  EXPECT_EQ(be32(tfdt[13]->body + 4), uint32_t(key - 1000));
  EXPECT_EQ(top_level(boxes).back(), "mfra");
}

// Video key frame first, the audio that belongs before it second (as a live
// source interleaves them): both tracks keep their true start in ffprobe.
TEST(Fmp4Recorder, OutOfOrderFirstSamplesKeepTheirStartTimes) {
  SKIP_WITHOUT_FFMPEG();
  temp_dir dir;
  std::string flv = dir / "src.flv", mp4 = dir / "shifted.mp4";
  int status = 0;
  // -bf 0 rules out B-frames, so pts equals dts. -g 25 puts a key frame every second at 25 fps,
  // and pcm_mulaw produces FLV sound format 8.
  run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=8000 "
      "-c:v libx264 -bf 0 -g 25 -c:a pcm_mulaw -ar 8000 -ac 1 -t 2 '" + flv + "' 2>&1",
      &status);
  ASSERT_EQ(status, 0);
  // Video is moved 10 ms later than audio; the first tags stay in file
  // order, so the key frame at 1010 comes before audio at 1000.
  const int64_t kAudioBase = 1000, kVideoBase = 1010;
  fmp4_writer w;
  ASSERT_EQ(w.open(wide(mp4)), 0);
  int64_t first_audio = INT64_MIN, first_video = INT64_MIN;
  bool video_seen = false;
  for (const auto& t : read_flv(flv)) {
    if (t.type == 9 && t.header) {
      ASSERT_EQ(w.add_h264_track(160, 120, t.body.data(), t.body.size()), 0);
    } else if (t.type == 9) {
      if (first_video == INT64_MIN) first_video = t.dts + kVideoBase;
      video_seen = true;
      ASSERT_EQ(w.write_video(t.body.data(), t.body.size(), t.pts + kVideoBase, t.dts + kVideoBase, t.key ? 1 : 0), 0);
    } else if (t.codec == 8) {
      // The case only holds if a video tag, and so the key frame, reaches the writer before any
      // audio.
      ASSERT_TRUE(video_seen) << "the clip must start with video for this case";
      if (first_audio == INT64_MIN) first_audio = t.dts + kAudioBase;
      // Called on every mu-law tag; only the first call creates the track.
      ASSERT_EQ(w.add_g711_track(true), 0);
      ASSERT_EQ(w.write_audio(t.body.data(), t.body.size(), t.pts + kAudioBase, t.dts + kAudioBase), 0);
    }
  }
  ASSERT_EQ(w.close(), 0);
  ASSERT_GT(first_audio, INT64_MIN);
  // Audio starts earlier on the timeline even though it was written after video.
  ASSERT_LT(first_audio, first_video);
  auto got = probe_streams(mp4);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].codec, "h264");
  // If both first FLV tags sit at 0, the video starts at (1010 - 1000) / 1000 = 0.010 s. The
  // tolerance is 1.5 ms.
  EXPECT_NEAR(got[0].start, (first_video - first_audio) / 1000.0, 0.0015);
  EXPECT_EQ(got[1].codec, "pcm_mulaw");
  EXPECT_NEAR(got[1].start, 0.0, 0.0015);
  // A full decode to the null muxer at error level must print nothing.
  EXPECT_EQ(run("ffmpeg -v error -i '" + mp4 + "' -f null - 2>&1"), "");
}

TEST(Fmp4Recorder, FlvRecordingsPlayInFfmpeg) {
  SKIP_WITHOUT_FFMPEG();
  temp_dir dir;
  struct clip {
    const char* name;
    const char* audio;
    const char* codec;
  } clips[] = {{"aac", "-c:a aac -ar 8000 -ac 1", "aac"}, {"alaw", "-c:a pcm_alaw -ar 8000 -ac 1", "pcm_alaw"},
               {"mulaw", "-c:a pcm_mulaw -ar 8000 -ac 1", "pcm_mulaw"}};
  for (const auto& c : clips) {
    SCOPED_TRACE(c.name);
    std::string flv = dir / (std::string(c.name) + ".flv"), mp4 = dir / (std::string(c.name) + ".mp4");
    int status = 0;
    // -bf 2 allows B-frames here, so video pts and dts can differ.
    run(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=sample_rate=8000 "
                    "-c:v libx264 -bf 2 -g 25 ") +
            c.audio + " -t 2 '" + flv + "' 2>&1",
        &status);
    ASSERT_EQ(status, 0);
    record_flv(flv, mp4);
    auto src = probe_streams(flv);
    auto got = probe_streams(mp4);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(src.size(), 2u);
    EXPECT_EQ(got[0].codec, "h264");
    EXPECT_EQ(got[1].codec, c.codec);
    // Start times are matched by codec name, so the stream order of the FLV and the MP4 does not
    // matter.
    for (const auto& s : src) {
      for (const auto& g : got)
        if (g.codec == s.codec) {
          EXPECT_NEAR(g.start, s.start, 0.0015) << s.codec;
        }
    }
    // The container durations must agree within 0.1 s.
    EXPECT_NEAR(format_duration(mp4), format_duration(flv), 0.1);
    EXPECT_EQ(run("ffmpeg -v error -i '" + mp4 + "' -f null - 2>&1"), "");
  }
}
