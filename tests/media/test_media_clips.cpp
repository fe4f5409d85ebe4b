// The codec helpers against real encoders: clips made with ffmpeg (libx264,
// libx265, the native AAC encoder) in a temporary folder, checked against
// ffprobe and against ffmpeg's own muxers and decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "media/codec_config.h"
#include "media/flv_tag_writer.h"
#include "media/hevc_hvcc.h"
#include "media/hevc_parser.h"
#include "media/mp4_config.h"
#include "codec_test_util.h"

using namespace codec_test;

namespace {

// Prefix for every clip command: no stdin, so a run cannot wait for input; errors only; and -y so
// the output file is written without a prompt.
const char* kQuiet = "ffmpeg -nostdin -hide_banner -v error -y ";

// Shared by all tests below: one temporary folder for the whole suite, filled lazily by clip, so a
// clip made by one test is reused by any later test that asks for the same name.
class MediaClips : public ::testing::Test {
 protected:
  // Runs once before the first test. Without ffmpeg no folder is made and dir_ stays null, and
  // SetUp then skips every test.
  static void SetUpTestSuite() {
    if (!have_ffmpeg()) return;
    dir_ = new temp_dir();
  }
  // Runs once after the last test. Deleting dir_ is also fine when it was never created, since it
  // is then null.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Both conditions are checked for each test, so a suite without a folder skips instead of
  // dereferencing a null dir_.
  void SetUp() override {
    if (!have_ffmpeg() || !dir_) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
  }

  // Makes (once) and returns the path of a clip.
  static std::string clip(const std::string& name, const std::string& args) {
    // The file name alone is the cache key: a second call with the same name but other args
    // returns the first clip unchanged.
    std::string path = dir_->file(name);
    if (!std::filesystem::exists(path)) {
      int rc = 1;
      // The output path goes last, after all args. stderr is folded into the captured text, so a
      // failing encoder's message appears in the expectation below.
      std::string err = run(kQuiet + args + " " + path + " 2>&1", &rc);
      // EXPECT rather than ASSERT, so the path is still returned; a later read or probe of the
      // missing file then fails with its own message.
      EXPECT_EQ(rc, 0) << args << "\n" << err;
    }
    return path;
  }

  // Returns the requested stream fields as strings, e.g. "1280", "720", "30/1". csv=p=0 drops the
  // section name so only the values remain.
  static std::vector<std::string> probe(const std::string& path, const std::string& stream,
                                        const std::string& entries) {
    std::string out = run("ffprobe -v error -select_streams " + stream + " -show_entries stream=" + entries +
                          " -of csv=p=0 " + path);
    std::vector<std::string> fields;
    // Only the first output line counts, so a file with several matching streams still yields one
    // stream's fields.
    std::stringstream in(out.substr(0, out.find('\n')));
    std::string field;
    while (std::getline(in, field, ',')) fields.push_back(field);
    return fields;
  }

  // Owned by the fixture: made in SetUpTestSuite, deleted in TearDownTestSuite, and null whenever
  // ffmpeg is missing.
  static temp_dir* dir_;
};

temp_dir* MediaClips::dir_ = nullptr;

// Turns an ffprobe rational into whole frames per second, rounded down to compare with the
// parsers' integer rates. "60000/1001" is 59.94 and gives 59; "30" has no slash, divides by 1 and
// gives 30.
int truncated_rate(const std::string& rational) {
  auto slash = rational.find('/');
  double num = std::stod(rational.substr(0, slash));
  double den = slash == std::string::npos ? 1 : std::stod(rational.substr(slash + 1));
  return int(std::floor(num / den));
}

// --- FLV reading, enough for ffmpeg's own output -------------------------------
struct flv_tag {
  // The FLV tag type byte; 8 is audio and 9 is video, as the tests below filter them.
  int type;
  uint32_t timestamp;
  std::string payload;
};

// Anything that does not start with "FLV" or is shorter than the 13 bytes of header and first size
// field gives an empty list.
std::vector<flv_tag> read_flv(const std::string& file) {
  std::vector<flv_tag> tags;
  if (file.size() < 13 || file.compare(0, 3, "FLV") != 0) return tags;
  // Tags start after the 9-byte header and the 4-byte previous-tag-size behind it, the layout
  // ffmpeg writes.
  size_t p = 13;
  auto b = [&](size_t i) { return uint32_t(uint8_t(file[i])); };
  // Each tag has an 11-byte header. The loop stops at the first tag whose body and trailing 4-byte
  // size do not fit, so a cut-off file yields only its complete tags.
  while (p + 11 <= file.size()) {
    uint32_t size = b(p + 1) << 16 | b(p + 2) << 8 | b(p + 3);
    // The fourth byte holds timestamp bits 24-31, e.g. bytes 00 00 28 with extension 01 give
    // 0x01000028.
    uint32_t ts = b(p + 4) << 16 | b(p + 5) << 8 | b(p + 6) | b(p + 7) << 24;
    if (p + 11 + size + 4 > file.size()) break;
    tags.push_back({int(b(p)), ts, file.substr(p + 11, size)});
    // Skips the header, the body and the previous-tag-size field, whose value is not checked.
    p += 11 + size + 4;
  }
  return tags;
}

// 13 bytes: signature, version 1, flags with 4 for audio and 1 for video, a data offset of 9 and a
// zero first previous-tag-size. This matches the offset read_flv starts from.
std::string flv_file_header(bool audio, bool video) {
  return bytes({'F', 'L', 'V', 1, (audio ? 4 : 0) | (video ? 1 : 0), 0, 0, 0, 9, 0, 0, 0, 0});
}

// AudioSpecificConfig out of an MP4's esds: the DecoderSpecificInfo (tag 5).
std::string asc_from_mp4(const std::string& mp4) {
  // Scans the esds box for a 0x05 byte followed by a plausible size, and returns empty if none
  // fits.
  std::string esds = find_box(mp4, "esds");
  for (size_t i = 4; i + 2 < esds.size(); ++i) {
    if (uint8_t(esds[i]) != 0x05) continue;
    size_t p = i + 1, length = 0;
    // The descriptor size takes up to four bytes of 7 bits each and continues while the top bit is
    // set; e.g. 80 80 80 02 and a lone 02 both give 2.
    for (int k = 0; k < 4 && p < esds.size(); ++k) {
      uint8_t c = uint8_t(esds[p++]);
      length = length << 7 | (c & 0x7F);
      if (!(c & 0x80)) break;
    }
    // A size outside 2-8, or one running past the end, marks a 0x05 byte that is not a tag, and
    // the scan moves on to the next byte.
    if (length >= 2 && length <= 8 && p + length <= esds.size()) return esds.substr(p, length);
  }
  return {};
}

// --- picture size, frame rate, sample rate and channels vs ffprobe -----------
TEST_F(MediaClips, VideoSizeAndRateMatchFfprobe) {
  // Each case encodes a clip with the given codec, size and rate; extra bounds its length by time
  // or by frame count.
  struct Case {
    const char* name;
    const char* codec;
    const char* size;
    const char* rate;
    const char* extra;
  } cases[] = {
      {"h264_720p30.mp4", "libx264", "1280x720", "30", "-t 0.2"},
      {"h264_1080p25.mp4", "libx264", "1920x1080", "25", "-frames:v 3"},
      {"h264_ntsc60.mp4", "libx264", "320x240", "60000/1001", "-t 0.2"},
      {"hevc_720p30.mp4", "libx265", "1280x720", "30", "-t 0.2"},
      {"hevc_1080p25.mp4", "libx265", "1920x1080", "25", "-frames:v 3"},
      {"hevc_ntsc60.mp4", "libx265", "320x240", "60000/1001", "-t 0.2"},
  };
  for (const auto& c : cases) {
    std::string path = clip(c.name, std::string("-f lavfi -i testsrc=size=") + c.size + ":rate=" + c.rate + " " +
                                         c.extra + " -c:v " + c.codec +
                                         " -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p");
    // ffprobe's width, height and rate are the reference for both codec paths below.
    auto fields = probe(path, "v:0", "width,height,r_frame_rate");
    ASSERT_EQ(fields.size(), 3u) << c.name;
    // fps is rounded down, so the 60000/1001 cases expect 59 from the parsers.
    int width = std::stoi(fields[0]), height = std::stoi(fields[1]), fps = truncated_rate(fields[2]);
    std::string mp4 = read_file(path);
    int32_t w = 0, h = 0, f = 0;
    if (std::string(c.codec) == "libx264") {
      // Prefixing the avcC record with a 5-byte FLV video tag header gives it the sequence-header
      // form that these parse functions take.
      std::string payload = bytes({0x17, 0, 0, 0, 0}) + find_box(mp4, "avcC");
      // Called first with false on the whole tag payload, and below with true on the SPS extracted
      // from it; both must give the same size.
      ASSERT_TRUE(h264_parse_sps_size_fps(false, payload, w, h, f)) << c.name;
      video_param_sets sets;
      int length_size = 0;
      ASSERT_EQ(h264_parse_avc_seq_header(payload, length_size, sets), 0) << c.name;
      int32_t w2 = 0, h2 = 0, f2 = 0;
      ASSERT_TRUE(h264_parse_sps_size_fps(true, sets.sps, w2, h2, f2));
      EXPECT_EQ(w2, w);
      EXPECT_EQ(h2, h);
      auto avc = std::make_unique<mpeg4_avc_config>();
      std::string record = find_box(mp4, "avcC");
      // The record must be consumed exactly, and an x264 clip carries one SPS and one PPS.
      EXPECT_EQ(mpeg4_avc_config_load(u8(record), record.size(), avc.get()), int(record.size()));
      EXPECT_EQ(avc->sps_count, 1);
      EXPECT_EQ(avc->pps_count, 1);
    } else {
      // HEVC uses the same wrapping with tag byte 0x1C; size and rate come from the hvcC record
      // the parser fills.
      std::string payload = bytes({0x1C, 0, 0, 0, 0}) + find_box(mp4, "hvcC");
      hvcc_record record;
      video_param_sets sets;
      ASSERT_EQ(hevc_parse_hevc_seq_header(payload, record, sets), 0) << c.name;
      w = record.width;
      h = record.height;
      f = record.fps;
      // 3 means 4-byte NAL length prefixes.
      EXPECT_EQ(record.lengthSizeMinusOne, 3);
    }
    EXPECT_EQ(w, width) << c.name;
    EXPECT_EQ(h, height) << c.name;
    EXPECT_EQ(f, fps) << c.name;
  }
}

TEST_F(MediaClips, AudioRateAndChannelsMatchFfprobe) {
  struct Case {
    const char* name;
    int rate, channels;
  } cases[] = {{"aac_lc_mono.mp4", 44100, 1}, {"aac_lc_stereo.mp4", 48000, 2}, {"aac_lc_22k.mp4", 22050, 2}};
  for (const auto& c : cases) {
    std::string path = clip(c.name, "-f lavfi -i sine=sample_rate=" + std::to_string(c.rate) + " -t 0.3 -ac " +
                                        std::to_string(c.channels) + " -c:a aac");
    auto fields = probe(path, "a:0", "sample_rate,channels");
    ASSERT_EQ(fields.size(), 2u) << c.name;
    // The AudioSpecificConfig comes straight from the esds box and is read by two parsers
    // independently.
    std::string asc = asc_from_mp4(read_file(path));
    ASSERT_GE(asc.size(), 2u) << c.name;
    audio_info info;
    // 0xAF 0x00 wraps it as an FLV AAC tag body whose byte 1 is packet type 0, the sequence
    // header, as the FLV payloads in later tests also show.
    ASSERT_TRUE(aac_parse_flv_config(bytes({0xAF, 0x00}) + asc, info));
    EXPECT_EQ(int(info.sample_rate), std::stoi(fields[0])) << c.name;
    EXPECT_EQ(int(info.channels), std::stoi(fields[1])) << c.name;
    mpeg4_aac_config aac;
    // The loader returns the bytes consumed, which for a two-byte LC config is at least 2.
    ASSERT_GE(mpeg4_aac_config_load(u8(asc), asc.size(), &aac), 2) << c.name;
    EXPECT_EQ(int(aac.sampling_frequency), std::stoi(fields[0])) << c.name;
    EXPECT_EQ(int(aac.channels), std::stoi(fields[1])) << c.name;
    // Object type 2 is AAC LC, which ffmpeg's native encoder writes.
    EXPECT_EQ(aac.profile, 2) << c.name;
  }
}

// HE-AAC: no HE encoder is at hand, so the LC frames of a 24 kHz clip are
// announced with an SBR configuration in an FLV we write ourselves; ffprobe
// reads the same configuration independently. Stereo uses explicit
// signalling (object type 5); mono the backward-compatible sync extension
// with parametric stereo ruled out, since a decoder otherwise assumes PS and
// outputs two channels.
TEST_F(MediaClips, HeAacConfigurationMatchesFfprobe) {
  // One pass per channel count, each with its own 24 kHz LC source in FLV.
  for (int channels : {1, 2}) {
    std::string source = clip("core24k_" + std::to_string(channels) + ".flv",
                              "-f lavfi -i sine=sample_rate=24000 -t 0.3 -ac " + std::to_string(channels) +
                                  " -c:a aac -f flv");
    auto tags = read_flv(read_file(source));
    // The stereo config is 5+4+4+4+5+3 = 25 bits, padded to 4 bytes; the mono one is
    // 5+4+4+3+11+5+1+4+11+1 = 49 bits, padded to 7 bytes.
    bit_writer w;
    if (channels == 2) {
      w.put(5, 5);  // SBR
      w.put(6, 4);  // 24000
      // Channel configuration 2 comes before the extension rate, as the explicit form orders them.
      w.put(2, 4);
      w.put(3, 4);  // extension 48000
      w.put(2, 5);  // LC
      // The trailing three zero bits end the core's GASpecificConfig.
      w.put(0, 3);
    } else {
      w.put(2, 5);  // LC
      w.put(6, 4);  // 24000
      // Mono: channel configuration 1, then the core's three zero bits before the sync extension.
      w.put(1, 4);
      w.put(0, 3);
      w.put(0x2B7, 11);
      w.put(5, 5);  // SBR
      w.put(1, 1);
      w.put(3, 4);  // 48000
      w.put(0x548, 11);
      w.put(0, 1);  // no parametric stereo
    }
    std::string asc(w.bytes().begin(), w.bytes().end());
    HTTPFlv flv;
    std::string out = flv_file_header(true, false);
    for (const auto& t : tags) {
      // Only audio tags with at least the two-byte header are copied; script data tags are
      // dropped.
      if (t.type != 8 || t.payload.size() < 2) continue;
      std::string payload = t.payload;
      // In the packet type 0 tag, the config is replaced by ours and byte 0 is kept. Raw LC frames
      // pass through unchanged with their timestamps.
      if (payload[1] == 0) payload = bytes({uint8_t(payload[0]), 0}) + asc;
      ASSERT_EQ(flv.write_tag(8, payload, t.timestamp, out), 0);
    }
    std::string path = dir_->file("he_" + std::to_string(channels) + ".flv");
    write_file(path, out);
    auto fields = probe(path, "a:0", "sample_rate,channels");
    ASSERT_EQ(fields.size(), 2u);
    // 48000 is the extension rate, twice the 24 kHz core, so ffprobe has honoured the SBR
    // signalling.
    EXPECT_EQ(fields[0], "48000");
    audio_info info;
    // Our FLV parser must report the output rate rather than the core rate, and the same channel
    // count as ffprobe.
    ASSERT_TRUE(aac_parse_flv_config(bytes({0xAF, 0x00}) + asc, info));
    EXPECT_EQ(int(info.sample_rate), std::stoi(fields[0])) << channels;
    EXPECT_EQ(int(info.channels), std::stoi(fields[1])) << channels;
    mpeg4_aac_config aac;
    // Every byte of the 4- or 7-byte config must be consumed.
    ASSERT_EQ(mpeg4_aac_config_load(u8(asc), asc.size(), &aac), int(asc.size()));
    EXPECT_EQ(int(aac.extension_frequency), std::stoi(fields[0]));
    EXPECT_EQ(int(aac.channels), std::stoi(fields[1]));
    EXPECT_EQ(aac.sbr, 1);
  }
}

// --- ADTS ----------------------------------------------------------------------
TEST_F(MediaClips, AdtsFromConfigMatchesFfmpegAdtsMuxer) {
  // The layouts are the channel counts passed to -ac.
  for (const char* layout : {"1", "2"}) {
    std::string name = std::string("adts_src_") + layout;
    std::string mp4 = clip(name + ".mp4", std::string("-f lavfi -i sine=sample_rate=44100 -t 0.5 -ac ") + layout +
                                              " -c:a aac");
    // The same AAC frames three ways: in MP4, as ffmpeg's ADTS stream (the reference) and in FLV
    // (the source of raw frames).
    std::string reference = clip(name + ".aac", "-i " + mp4 + " -c:a copy -f adts");
    std::string flv = clip(name + ".flv", "-i " + mp4 + " -c:a copy -f flv");
    std::string asc = asc_from_mp4(read_file(mp4));
    adts_header header;
    // One header is derived from the config and reused; only the frame length changes per frame.
    ASSERT_TRUE(aac_adts_from_config(asc, header));
    std::string ours;
    int frames = 0;
    for (const auto& t : read_flv(read_file(flv))) {
      // Packet type 1 tags carry one raw AAC frame after the two-byte header; the sequence header
      // tag is skipped.
      if (t.type != 8 || t.payload.size() < 2 || t.payload[1] != 1) continue;
      std::string raw = t.payload.substr(2);
      // The length includes the 7-byte header, which carries no CRC; e.g. a 371-byte frame gives
      // 378.
      header.aac_frame_length = int32_t(7 + raw.size());
      uint8_t h[7];
      aac_write_adts_header(header, h);
      ours.append(reinterpret_cast<char*>(h), 7).append(raw);
      ++frames;
    }
    // 0.5 s at 44100 Hz is about 21 frames of 1024 samples, so more than 10 shows the FLV was read
    // through.
    ASSERT_GT(frames, 10);
    std::string expected = read_file(reference);
    ASSERT_EQ(ours.size(), expected.size()) << layout;
    // On failure, the message gives the offset of the first differing byte.
    EXPECT_TRUE(ours == expected) << "first difference at "
                                  << std::mismatch(ours.begin(), ours.end(), expected.begin()).first - ours.begin();
    // And back: every header parses to its own frame length.
    size_t p = 0;
    while (p + 7 <= ours.size()) {
      adts_header parsed;
      aac_parse_adts_header(u8(ours) + p, parsed);
      ASSERT_EQ(parsed.syncword, 0xFFF);
      // Each step jumps by the parsed length, so a wrong length throws the walk off the frame
      // boundaries.
      p += size_t(parsed.aac_frame_length);
    }
    // Landing exactly on the end means every header's length matched its frame.
    EXPECT_EQ(p, ours.size());
  }
}

// --- Annex-B <-> length-prefixed round trips -----------------------------------
struct access_unit {
  // Points into the stream string passed to access_units, so it is valid only while that string
  // lives unchanged.
  const uint8_t* data;
  size_t size;
};

// Splits an Annex-B file at its access unit delimiters.
std::vector<access_unit> access_units(const std::string& stream, bool h264) {
  std::vector<nal_unit_ref> units;
  // EXPECT, so a split failure is reported but the units found so far are still used.
  EXPECT_TRUE(annexb_split_nalus(u8(stream), stream.size(), units));
  std::vector<const uint8_t*> starts;
  for (const auto& u : units) {
    if (u.size <= 0) continue;
    // The NAL type sits in the low 5 bits of the first byte for H.264 and in bits 1-6 for HEVC; 9
    // and 35 are the access unit delimiters.
    int type = h264 ? (u.data[0] & 0x1F) : ((u.data[0] >> 1) & 0x3F);
    // Backs up over the start code, 4 bytes when kind is 1 and 3 otherwise, so each unit begins
    // with its own start code.
    if (type == (h264 ? 9 : 35)) starts.push_back(u.data - (u.kind == 1 ? 4 : 3));
  }
  std::vector<access_unit> out;
  const uint8_t* end = u8(stream) + stream.size();
  for (size_t i = 0; i < starts.size(); ++i) {
    // A unit runs up to the next delimiter's start code, or to the end of the stream for the last
    // one; bytes before the first delimiter belong to no unit.
    const uint8_t* stop = i + 1 < starts.size() ? starts[i + 1] : end;
    out.push_back({starts[i], size_t(stop - starts[i])});
  }
  return out;
}

// Decodes the file and returns one MD5 per decoded frame; input_format forces a demuxer for raw
// streams.
std::vector<std::string> frame_hashes(const std::string& path, const std::string& input_format = "") {
  int rc = 1;
  std::string out = run("ffmpeg -nostdin -v error " + input_format + " -i " + path + " -f framemd5 - 2>&1", &rc);
  std::vector<std::string> hashes;
  std::stringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last comma-separated field of a framemd5 line; lines starting with # are
    // headers.
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  EXPECT_EQ(rc, 0) << out;
  return hashes;
}

// Returns ffmpeg's error text from a full decode to the null muxer, plus the exit status when it
// is nonzero; an empty string means the decode reported nothing.
std::string decode_errors(const std::string& path, const std::string& input_format = "") {
  int rc = 1;
  std::string err = run("ffmpeg -nostdin -v error " + input_format + " -i " + path + " -f null - 2>&1", &rc);
  if (rc != 0) err += " (exit status " + std::to_string(rc) + ")";
  return err;
}

TEST_F(MediaClips, H264AnnexBToFlvDecodesCleanly) {
  // 25 frames in 1 s, a key frame every 10 and no B-frames, so decode order equals display order.
  // aud=insert gives every access unit a delimiter to split at.
  std::string source = clip("rt.h264",
                            "-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v libx264 -preset ultrafast -bf 0 -g 10 "
                            "-bsf:v h264_metadata=aud=insert -f h264");
  std::string stream = read_file(source);
  auto units = access_units(stream, true);
  ASSERT_EQ(units.size(), 25u);

  video_param_sets sets;
  std::string body;
  HTTPFlv flv;
  std::string out = flv_file_header(false, true);
  int keys = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    int result;
    if (i == 0) {
      // The first unit carries SPS and PPS; conversion fills sets and the length-prefixed body.
      ASSERT_EQ(h264_annexb_to_avcc(units[i].data, units[i].size, sets, body), 0);
      std::string header = bytes({0x17, 0, 0, 0, 0});
      // The avcC record is appended to the 5-byte header to form the sequence-header tag, written
      // at time 0 ahead of any frame.
      ASSERT_TRUE(h264_build_avcc(sets.sps, sets.pps, header));
      flv.write_tag(9, header, 0, out);
      // The first frame is counted as a key frame.
      result = 1;
    } else {
      // Only nonzero results are accepted here; 1 marks a key frame and any other nonzero value a
      // non-key frame.
      result = annexb_to_avcc_update_params(true, units[i].data, units[i].size, sets, body);
      ASSERT_NE(result, 0) << "parameter sets of an unchanged stream are unchanged (unit " << i << ")";
    }
    // Key frames at 0, 10 and 20 give the expected 3.
    keys += result == 1;
    // 0x17 marks key frames and 0x27 the rest. Byte 1 = 1 says a coded frame follows, and the
    // three zero bytes give a zero composition offset, which matches a stream without B-frames.
    std::string frame = bytes({result == 1 ? 0x17 : 0x27, 1, 0, 0, 0}) + body;
    // 40 ms per frame at 25 fps, e.g. frame 7 at 280.
    flv.write_tag(9, frame, int64_t(i) * 40, out);
  }
  EXPECT_EQ(keys, 3);
  std::string path = dir_->file("rt_h264.flv");
  write_file(path, out);
  EXPECT_EQ(decode_errors(path), "");
  // Identical hashes frame by frame mean the FLV decodes to the same pictures as the raw source.
  EXPECT_EQ(frame_hashes(path), frame_hashes(source));

  int32_t w = 0, h = 0, f = 0;
  ASSERT_TRUE(h264_parse_sps_size_fps(true, sets.sps, w, h, f));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  auto avc = std::make_unique<mpeg4_avc_config>();
  // Reading the first access unit, delimiter included, must consume all of it and find one SPS and
  // one PPS.
  EXPECT_EQ(mpeg4_avc_config_from_stream(units[0].data, units[0].size, avc.get()), int(units[0].size));
  EXPECT_EQ(avc->sps_count, 1);
  EXPECT_EQ(avc->pps_count, 1);
}

TEST_F(MediaClips, HevcAnnexBToLengthPrefixedAndBack) {
  // Same layout as the H.264 case: no B-frames, a key frame every 10, delimiters inserted.
  std::string source = clip("rt.hevc",
                            "-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v libx265 -preset ultrafast "
                            "-x265-params log-level=error:bframes=0:keyint=10 -bsf:v hevc_metadata=aud=insert -f hevc");
  std::string stream = read_file(source);
  auto units = access_units(stream, false);
  ASSERT_EQ(units.size(), 25u);

  video_param_sets sets;
  std::string hvcc;
  std::vector<std::pair<bool, std::string>> frames;
  std::string body;
  for (size_t i = 0; i < units.size(); ++i) {
    int result;
    if (i == 0) {
      // The first unit holds the parameter sets, and the hvcC record is built from the ones it
      // collected.
      ASSERT_EQ(hevc_annexb_to_avcc(units[i].data, units[i].size, sets, body), 0);
      ASSERT_TRUE(hevc_build_hvcc(sets, hvcc));
      result = 1;
    } else {
      result = annexb_to_avcc_update_params(false, units[i].data, units[i].size, sets, body);
      ASSERT_NE(result, 0) << i;
    }
    // Each converted body is kept with its key flag for the rebuild below.
    frames.emplace_back(result == 1, body);
  }

  // Wrap back: parameter sets from the hvcC before each key frame, every
  // length-prefixed unit behind a start code.
  hvcc_record record;
  // The record must parse back in full, every byte consumed.
  ASSERT_EQ(hevc_parse_hvcc(record, u8(hvcc), hvcc.size()), int(hvcc.size()));
  video_param_sets from_record;
  for (int i = 0; i < record.numOfArrays; ++i) {
    // Type 32 is taken as VPS, 33 as SPS and anything else as PPS; at(0) throws on an array
    // without units.
    auto& a = record.arrays[i];
    (a.NAL_unit_type == 32 ? from_record.vps : a.NAL_unit_type == 33 ? from_record.sps : from_record.pps) =
        a.nalus.at(0);
  }
  std::string rebuilt;
  int keys = 0;
  for (const auto& [key, data] : frames) {
    if (key) {
      // Annex-B parameter sets go before each key frame so decoding can start there.
      rebuilt += from_record.h265_annexb();
      ++keys;
    }
    size_t p = 0;
    while (p + 4 <= data.size()) {
      // Each unit has a 4-byte big-endian length, e.g. 00 00 01 2C is a 300-byte unit.
      size_t n = size_t(uint8_t(data[p])) << 24 | size_t(uint8_t(data[p + 1])) << 16 |
                 size_t(uint8_t(data[p + 2])) << 8 | uint8_t(data[p + 3]);
      // A length running past the body stops the test instead of reading beyond it.
      ASSERT_LE(p + 4 + n, data.size());
      rebuilt += bytes({0, 0, 0, 1}) + data.substr(p + 4, n);
      p += 4 + n;
    }
    // Leftover bytes too short for a full prefix would show here.
    ASSERT_EQ(p, data.size());
  }
  EXPECT_EQ(keys, 3);
  std::string path = dir_->file("rt_rebuilt.hevc");
  write_file(path, rebuilt);
  // -f hevc is needed because the raw file has no container for ffmpeg to detect.
  EXPECT_EQ(decode_errors(path, "-f hevc"), "");
  EXPECT_EQ(frame_hashes(path, "-f hevc"), frame_hashes(source, "-f hevc"));
}

// --- hvcC built from parameter sets vs the one ffmpeg wrote ------------------
TEST_F(MediaClips, BuiltHvccMatchesMp4FieldByField) {
  for (const char* name : {"hevc_720p30.mp4", "hevc_1080p25.mp4"}) {
    // Reuses the clips of VideoSizeAndRateMatchFfprobe when present; otherwise it makes them with
    // the same size and rate.
    std::string path = dir_->file(name);
    if (!std::filesystem::exists(path)) {
      std::string size = std::string(name).find("720") != std::string::npos ? "1280x720:rate=30" : "1920x1080:rate=25";
      path = clip(name, "-f lavfi -i testsrc=size=" + size +
                            " -frames:v 3 -c:v libx265 -preset ultrafast -x265-params log-level=error");
    }
    std::string theirs_bytes = find_box(read_file(path), "hvcC");
    hvcc_record theirs;
    ASSERT_GT(hevc_parse_hvcc(theirs, u8(theirs_bytes), theirs_bytes.size()), 0) << name;
    video_param_sets sets;
    // Only the first unit of each VPS, SPS and PPS array is taken; arrays of other types are
    // ignored.
    for (int i = 0; i < theirs.numOfArrays; ++i) {
      const auto& a = theirs.arrays[i];
      if (a.nalus.empty()) continue;
      if (a.NAL_unit_type == 32) sets.vps = a.nalus[0];
      if (a.NAL_unit_type == 33) sets.sps = a.nalus[0];
      if (a.NAL_unit_type == 34) sets.pps = a.nalus[0];
    }
    std::string ours_bytes;
    ASSERT_TRUE(hevc_build_hvcc(sets, ours_bytes));
    hvcc_record ours;
    ASSERT_GT(hevc_parse_hvcc(ours, u8(ours_bytes), ours_bytes.size()), 0);
// Casting both sides to uint64_t lets fields of any width compare, and print as numbers rather
// than characters.
#define SAME(field) EXPECT_EQ(uint64_t(ours.field), uint64_t(theirs.field)) << name << " " #field
    SAME(configurationVersion);
    SAME(general_profile_space);
    SAME(general_tier_flag);
    SAME(general_profile_idc);
    SAME(general_profile_compatibility_flags);
    SAME(general_constraint_indicator_flags);
    SAME(general_level_idc);
    SAME(min_spatial_segmentation_idc);
    SAME(parallelismType);
    SAME(chromaFormat);
    SAME(bitDepthLumaMinus8);
    SAME(bitDepthChromaMinus8);
    SAME(numTemporalLayers);
    SAME(temporalIdNested);
    SAME(lengthSizeMinusOne);
#undef SAME
    // Our record carries the three parameter sets; ffmpeg may add SEI arrays.
    for (int i = 0; i < 3; ++i) {
      // Only our first three arrays are checked, each against ffmpeg's array of the same type
      // wherever it sits in their record.
      const auto& mine = ours.arrays[i];
      auto match = std::find_if(theirs.arrays, theirs.arrays + theirs.numOfArrays,
                                [&](const hvcc_nal_array& a) { return a.NAL_unit_type == mine.NAL_unit_type; });
      ASSERT_NE(match, theirs.arrays + theirs.numOfArrays) << name;
      // The units must be byte-identical, not merely equal in count.
      EXPECT_EQ(mine.nalus, match->nalus) << name << " type " << int(mine.NAL_unit_type);
    }
  }
}

// --- HEVC slice types vs ffprobe's picture types ------------------------------
TEST_F(MediaClips, HevcSliceTypesMatchFfprobe) {
  // bframes=3 with b-adapt=0 keeps B-frames in the stream, so all three picture types occur.
  std::string source = clip("bframes.hevc",
                            "-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v libx265 -preset ultrafast "
                            "-x265-params log-level=error:bframes=3:b-adapt=0 -f hevc");
  std::string stream = read_file(source);
  std::vector<nal_unit_ref> units;
  ASSERT_TRUE(annexb_split_nalus(u8(stream), stream.size(), units));
  HEVC::Parser parser;
  std::string ours;
  for (const auto& u : units) {
    if (u.size <= 0) continue;
    // Every unit goes to the parser, not just slices, so the parameter sets are known when a slice
    // arrives.
    parser.parse_nal(u.data, size_t(u.size));
    int type = (u.data[0] >> 1) & 0x3F;
    // Types 0-9 and 16-21 are the coded slice types; other units are skipped after parsing.
    bool slice = type <= 9 || (type >= 16 && type <= 21);
    if (!slice) continue;
    ASSERT_NE(parser.last_slice, nullptr);
    ASSERT_EQ(parser.last_slice->error, 0);
    // Only the first slice segment counts, so a picture split into several slices is listed once.
    // slice_type 0, 1 and 2 index B, P and I, e.g. 2 gives 'I'.
    if (parser.last_slice->first_slice_segment_in_pic_flag) ours.push_back("BPI"[parser.last_slice->slice_type]);
  }

  // ffprobe lists frames in display order with their byte position; sorting
  // by position gives decode order, the order the parser saw them in.
  std::string out = run("ffprobe -v error -show_entries frame=pkt_pos,pict_type -of csv=p=0 " + source);
  std::vector<std::pair<long, char>> frames;
  std::stringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    long pos = -1;
    char type = 0;
    std::stringstream fields(line);
    std::string field;
    while (std::getline(fields, field, ',')) {
      // Fields are told apart by content rather than by position: a lone I, P or B is the type,
      // and an all-digit field is the byte position. Lines lacking either are dropped.
      if (field.size() == 1 && std::string("IPB").find(field[0]) != std::string::npos) type = field[0];
      else if (!field.empty() && std::all_of(field.begin(), field.end(), ::isdigit)) pos = std::stol(field);
    }
    if (type && pos >= 0) frames.emplace_back(pos, type);
  }
  // The pairs sort by position first.
  std::sort(frames.begin(), frames.end());
  std::string theirs;
  for (auto& f : frames) theirs.push_back(f.second);
  // 25 frames for 1 s at 25 fps; at least one B shows the comparison covers all three types.
  ASSERT_EQ(theirs.size(), 25u);
  EXPECT_NE(theirs.find('B'), std::string::npos);
  EXPECT_EQ(ours, theirs);
}

}  // namespace
