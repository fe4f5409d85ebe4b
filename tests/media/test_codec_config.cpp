// Codec configuration helpers: known-answer vectors and crafted inputs.
#include <gtest/gtest.h>

#include <chrono>

#include "media/codec_config.h"
#include "codec_test_util.h"

using codec_test::bit_writer;
using codec_test::bytes;
using codec_test::escape_rbsp;
using codec_test::hex;
using codec_test::u8;

namespace {

// The defaults describe a baseline 1920x1088 frame: 120 macroblocks of 16 columns and 68 map units
// of 16 rows. poc type 2 is used and no VUI is written.
struct h264_sps_options {
  int profile = 66;
  uint32_t chroma = 1;  // chroma_format_idc for the high profiles
  uint32_t width_mbs = 120;
  // Counted in map units. With frame_mbs_only false each unit spans 32 rows, so 34 units also give
  // 1088.
  uint32_t height_units = 68;
  bool frame_mbs_only = true;
  // Offsets are in the SPS crop units, not pixels.
  uint32_t crop[4] = {0, 0, 0, 0};  // left right top bottom
  bool vui = false;
  bool timing = false;
  uint32_t num_units_in_tick = 1001;
  uint32_t time_scale = 60000;
  int poc_type = 2;
  uint32_t poc_cycle = 0;
};

// Writes the SPS fields in H.264 order, then inserts emulation-prevention bytes. Only profiles 100
// and 244 carry the chroma fields.
std::string make_h264_sps(const h264_sps_options& o) {
  bit_writer w;
  w.put(0x67, 8);
  w.put(uint32_t(o.profile), 8);
  w.put(0xC0, 8);
  w.put(31, 8);
  w.ue(0);
  if (o.profile == 100 || o.profile == 244) {
    w.ue(o.chroma);
    if (o.chroma == 3) w.put(0, 1);  // separate_colour_plane_flag
    w.ue(0);
    w.ue(0);
    w.put(0, 1);
    w.put(0, 1);  // no scaling matrix
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(uint32_t(o.poc_type));
  // Type 1 writes its cycle count and one offset per entry. Offsets stop at 300, which still
  // exceeds the 255 the parser accepts.
  if (o.poc_type == 0) w.ue(2);
  if (o.poc_type == 1) {
    w.put(0, 1);
    w.se(0);
    w.se(0);
    w.ue(o.poc_cycle);
    for (uint32_t i = 0; i < o.poc_cycle && i < 300; ++i) w.se(1);
  }
  w.ue(1);
  w.put(0, 1);
  // Both dimensions are coded minus one.
  w.ue(o.width_mbs - 1);
  w.ue(o.height_units - 1);
  w.put(o.frame_mbs_only, 1);
  // mb_adaptive_frame_field_flag exists only when frame_mbs_only is 0.
  if (!o.frame_mbs_only) w.put(0, 1);
  w.put(1, 1);
  bool crop = o.crop[0] || o.crop[1] || o.crop[2] || o.crop[3];
  // The cropping flag is set when any offset is nonzero. Four ue offsets then follow in left,
  // right, top, bottom order.
  w.put(crop, 1);
  if (crop)
    for (uint32_t c : o.crop) w.ue(c);
  w.put(o.vui, 1);
  if (o.vui) {
    // All four presence flags are 0, so timing_info_present_flag comes next.
    w.put(0, 4);  // aspect, overscan, video signal, chroma loc
    w.put(o.timing, 1);
    if (o.timing) {
      w.put(o.num_units_in_tick, 32);
      w.put(o.time_scale, 32);
      w.put(1, 1);
    }
    w.put(0, 5);
  }
  w.trailing();
  return escape_rbsp(w.bytes());
}

struct size_fps {
  bool ok;
  int32_t width, height, fps;
};

// fps is seeded with -5 so a case can see the parser leave it untouched, and width and height
// start at -1. true marks the input as a bare SPS.
size_fps parse_sps(const std::string& sps, int32_t fps_before = -5) {
  size_fps r{false, -1, -1, fps_before};
  r.ok = h264_parse_sps_size_fps(true, sps, r.width, r.height, r.fps);
  return r;
}

// Bits are read MSB first: 0xA5 0x0F is 10100101 00001111. Three bits give 101 = 5, nine more give
// 001010000 = 0x50, and four give 1111 = 0xF. With all 16 bits used, the next read fails and
// returns 0.
TEST(BitReader, ReadsAcrossBytesAndFlagsOverrun) {
  const uint8_t data[] = {0xA5, 0x0F};
  bit_reader r(data, sizeof(data));
  EXPECT_EQ(r.read_bits(0), 0u);
  EXPECT_EQ(r.read_bits(3), 5u);
  EXPECT_EQ(r.read_bits(9), 0x50u);
  EXPECT_EQ(r.read_bits(4), 0xFu);
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.read_bits(1), 0u);
  EXPECT_TRUE(r.failed());
}

// 0xFFFFFFFE is the largest value whose code has 31 leading zeros, since value + 1 = 2^32 - 1.
TEST(BitReader, ExpGolombKnownValuesAndLengthCap) {
  bit_writer w;
  for (uint32_t v : {0u, 1u, 2u, 7u, 255u, 0xFFFFFFFEu}) w.ue(v);
  w.trailing();
  bit_reader r(w.bytes().data(), w.bytes().size());
  for (uint64_t v : {0ull, 1ull, 2ull, 7ull, 255ull, 0xFFFFFFFEull}) EXPECT_EQ(r.read_ue(), v);
  EXPECT_FALSE(r.failed());

  // 32 leading zeros: no element we read is that wide.
  std::vector<uint8_t> zeros(4, 0);
  zeros.push_back(0x80);
  zeros.push_back(0xFF);
  bit_reader long_code(zeros.data(), zeros.size());
  EXPECT_EQ(long_code.read_ue(), 0u);
  EXPECT_TRUE(long_code.failed());
  EXPECT_EQ(long_code.read_bits(8), 0u) << "reads after an error yield 0";

  // The bits split as 010, 011, 00100: codes 1, 2, 3, which read_se maps to +1, -1, +2.
  const uint8_t se_codes[] = {0b01001100, 0b10000000};  // 1 -> +1, 2 -> -1, 3 -> +2
  bit_reader s(se_codes, sizeof(se_codes));
  EXPECT_EQ(s.read_se(), 1);
  EXPECT_EQ(s.read_se(), -1);
  EXPECT_EQ(s.read_se(), 2);
}

// Zero runs are counted on the input. In the first case, after 00 00 03 is dropped, the single
// following 00 does not make the next 03 an escape. A final 03 after two zeros is also dropped.
TEST(EmulationPrevention, DecidedOnReceivedBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {bytes({0, 0, 3, 0, 3}), bytes({0, 0, 0, 3})},
      {bytes({0, 0, 3, 1, 0, 0, 3, 2}), bytes({0, 0, 1, 0, 0, 2})},
      {bytes({0, 3, 0, 0}), bytes({0, 3, 0, 0})},
      {bytes({0, 0}), bytes({0, 0})},
      {bytes({0, 0, 3}), bytes({0, 0})},
  };
  for (auto c : cases) {
    std::string buffer = c.in;
    size_t length = buffer.size();
    // length is in and out: the buffer is rewritten in place and length shrinks, so only that
    // prefix is compared.
    nal_strip_emulation_prevention(reinterpret_cast<uint8_t*>(buffer.data()), length);
    EXPECT_EQ(hex(buffer.substr(0, length)), hex(c.out)) << hex(c.in);
  }
}

// The unit pointers refer into data, so each is copied into a string here. kind is 1 after a
// four-byte start code and 2 after a three-byte one.
std::vector<std::pair<int, std::string>> split(const std::string& data, bool* ok = nullptr) {
  std::vector<nal_unit_ref> units;
  bool result = annexb_split_nalus(u8(data), data.size(), units);
  if (ok) *ok = result;
  std::vector<std::pair<int, std::string>> out;
  for (auto& u : units) out.emplace_back(u.kind, std::string(reinterpret_cast<const char*>(u.data), size_t(u.size)));
  return out;
}

TEST(AnnexB, SplitsAtBothStartCodeForms) {
  auto units = split(bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88}));
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], std::make_pair(1, bytes({0x67, 0x42})));
  EXPECT_EQ(units[1], std::make_pair(1, bytes({0x68, 0xCE})));
  EXPECT_EQ(units[2], std::make_pair(2, bytes({0x65, 0x88})));

  // Two three-byte start codes back to back give an empty unit of kind 2.
  units = split(bytes({0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0, 0, 1, 0x41}));
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[1], std::make_pair(2, std::string())) << "adjacent start codes give an empty entry";
  EXPECT_EQ(units[2], std::make_pair(2, bytes({0x41})));
}

// Extra zeros before 00 00 01 count as a four-byte start code of kind 1, not as payload of the
// previous unit. Zeros at the end are dropped as well.
TEST(AnnexB, ExtraZerosBeforeAStartCodeDoNotMergeUnits) {
  // zero_byte padding (trailing_zero_8bits) before a 4-byte start code.
  auto units = split(bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 0, 0, 1, 0x65, 0x88, 0, 0}));
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].second, bytes({0x67, 0x42}));
  EXPECT_EQ(units[1].second, bytes({0x68, 0xCE}));
  EXPECT_EQ(units[2].second, bytes({0x65, 0x88}));
  EXPECT_EQ(units[1].first, 1);
}

TEST(AnnexB, AcceptsLeadingThreeByteStartCode) {
  auto units = split(bytes({0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE}));
  ASSERT_EQ(units.size(), 2u) << "no empty entry of kind 0 in front";
  EXPECT_EQ(units[0], std::make_pair(2, bytes({0x67, 0x42})));
  EXPECT_EQ(units[1], std::make_pair(2, bytes({0x68, 0xCE})));
}

// Each buffer makes the splitter return false and leave units empty. The cases are four-byte
// inputs, bytes before the first start code, a 00 01 prefix, and zeros with no 01.
TEST(AnnexB, RefusesShortOrUnframedBuffers) {
  for (auto data : {bytes({0, 0, 0, 1}), bytes({0, 0, 1, 0x65}), bytes({0x65, 0, 0, 0, 1, 0x41}),
                    bytes({0, 1, 0x65, 0x88, 0x99}), bytes({0, 0, 0, 0, 0, 0})}) {
    bool ok = true;
    auto units = split(data, &ok);
    EXPECT_FALSE(ok) << hex(data);
    EXPECT_TRUE(units.empty());
  }
}

TEST(Adts, TemplateFromConfigAndRoundTrip) {
  adts_header h;
  // A one-byte config is refused.
  EXPECT_FALSE(aac_adts_from_config(bytes({0x12}), h));
  ASSERT_TRUE(aac_adts_from_config(bytes({0x12, 0x10}), h));
  uint8_t out[7];
  aac_write_adts_header(h, out);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), 7)), "FF F1 50 80 00 FF FC");

  // 7 header bytes plus 371 payload bytes give 378. The round trip must return it with the fields
  // taken from the config.
  h.aac_frame_length = 7 + 371;
  aac_write_adts_header(h, out);
  adts_header back;
  aac_parse_adts_header(out, back);
  EXPECT_EQ(back.syncword, 0xFFF);
  EXPECT_EQ(back.profile, 1);
  EXPECT_EQ(back.sampling_frequency_index, 4);
  EXPECT_EQ(back.channel_configuration, 2);
  EXPECT_EQ(back.aac_frame_length, 378);
  EXPECT_EQ(back.adts_buffer_fullness, 0x7FF);
  EXPECT_EQ(back.protection_absent, 1);
}

// Each payload is a complete FLV audio body with the config starting at its third byte. The cases
// noted cover SBR signalling and an explicit rate.
TEST(AacFlvConfig, RatesAndChannels) {
  struct Case {
    std::string payload;
    uint32_t rate;
    int channels;
  } cases[] = {
      {bytes({0xAF, 0x00, 0x12, 0x10}), 44100, 2},
      {bytes({0xAF, 0x00, 0x11, 0x88}), 48000, 1},
      // object type 5 (SBR), core index 6 (24000), stereo, extension index 3
      {bytes({0xAF, 0x00, 0x2B, 0x11, 0x88, 0x00}), 48000, 2},
      // LC 22050 mono with a sync extension: SBR at 44100, no PS
      {bytes({0xAF, 0x00, 0x13, 0x88, 0x56, 0xE5, 0xA5, 0x48, 0x00}), 44100, 1},
      // explicit 24-bit rate
      {bytes({0xAF, 0x00, 0x17, 0x80, 0x0F, 0xA0, 0x10}), 8000, 2},
  };
  for (const auto& c : cases) {
    audio_info info;
    ASSERT_TRUE(aac_parse_flv_config(c.payload, info)) << hex(c.payload);
    EXPECT_EQ(info.sample_rate, c.rate) << hex(c.payload);
    EXPECT_EQ(info.channels, c.channels) << hex(c.payload);
  }
  audio_info info;
  EXPECT_FALSE(aac_parse_flv_config(std::string(), info));
  // An empty payload is refused, but a single byte passes because missing bytes read as zero.
  EXPECT_TRUE(aac_parse_flv_config(bytes({0xAF}), info)) << "short payloads read as zeros";
}

// 68 × 16 = 1088 minus a bottom crop of 4 units × 2 rows gives 1080. Field coding gives 34 × 32 =
// 1088 minus 2 × 4 = 1080, and 4:4:4 crops 8 single rows. 60000 / (2 × 1001) ≈ 29.97 comes out as
// 29. A zero tick keeps the seeded -5.
TEST(H264Sps, SizeAndFrameRate) {
  h264_sps_options p1080;
  p1080.crop[3] = 4;
  h264_sps_options high = p1080;
  high.profile = 100;
  high.vui = high.timing = true;
  high.num_units_in_tick = 1001;
  high.time_scale = 60000;
  h264_sps_options no_tick = high;
  no_tick.num_units_in_tick = 0;
  h264_sps_options interlaced;
  interlaced.frame_mbs_only = false;
  interlaced.height_units = 34;
  interlaced.crop[3] = 2;
  h264_sps_options full_chroma;  // 4:4:4: crop offsets count luma rows
  full_chroma.profile = 244;
  full_chroma.chroma = 3;
  full_chroma.crop[3] = 8;
  h264_sps_options poc1;
  poc1.poc_type = 1;
  poc1.poc_cycle = 3;
  poc1.width_mbs = 20;
  poc1.height_units = 15;
  struct Case {
    const char* name;
    h264_sps_options options;
    int32_t width, height, fps;
  } cases[] = {
      {"1080p baseline with bottom crop 4", p1080, 1920, 1080, -5},
      {"high profile with timing 60000/1001", high, 1920, 1080, 29},
      {"num_units_in_tick 0 leaves the rate", no_tick, 1920, 1080, -5},
      {"field coding doubles crop units", interlaced, 1920, 1080, -5},
      {"4:4:4 crops in luma rows", full_chroma, 1920, 1080, -5},
      {"poc type 1 cycle", poc1, 320, 240, -5},
  };
  for (const auto& c : cases) {
    auto r = parse_sps(make_h264_sps(c.options));
    EXPECT_TRUE(r.ok) << c.name;
    EXPECT_EQ(r.width, c.width) << c.name;
    EXPECT_EQ(r.height, c.height) << c.name;
    EXPECT_EQ(r.fps, c.fps) << c.name;
  }
}

// false makes the parser take the SPS from the record after the five FLV header bytes. It reads
// 1920x1088 with no crop and 50 / (2 × 1) = 25 fps. Byte 10 is the record's SPS-count byte; 0xE0
// declares none.
TEST(H264Sps, FlvSequenceHeaderForm) {
  h264_sps_options o;
  o.vui = o.timing = true;
  o.num_units_in_tick = 1;
  o.time_scale = 50;
  std::string sps = make_h264_sps(o);
  std::string pps = bytes({0x68, 0xCE, 0x3C, 0x80});
  std::string payload = bytes({0x17, 0, 0, 0, 0});
  ASSERT_TRUE(h264_build_avcc(sps, pps, payload));
  int32_t w = 0, h = 0, fps = 0;
  ASSERT_TRUE(h264_parse_sps_size_fps(false, payload, w, h, fps));
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1088);
  EXPECT_EQ(fps, 25);

  std::string no_sps = payload;
  no_sps[10] = char(0xE0);
  EXPECT_FALSE(h264_parse_sps_size_fps(false, no_sps, w, h, fps));
  EXPECT_FALSE(h264_parse_sps_size_fps(true, std::string(), w, h, fps));
  EXPECT_FALSE(h264_parse_sps_size_fps(true, pps, w, h, fps)) << "not an SPS";
}

// The whole test is timed under one second, so every refusal must come back without long loops.
TEST(H264Sps, CraftedCountsFailFast) {
  h264_sps_options o;
  o.poc_type = 1;
  o.poc_cycle = 256;  // beyond the standard's 255
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(parse_sps(make_h264_sps(o)).ok);

  // A 32-zero run where the cycle count sits: would be ~4e9 iterations.
  bit_writer w;
  w.put(0x67, 8);
  w.put(66, 8);
  w.put(0, 8);
  w.put(31, 8);
  w.ue(0);
  w.ue(0);
  w.ue(1);
  w.put(0, 1);
  w.se(0);
  w.se(0);
  // 32 zeros and a 1 start a ue code longer than the reader accepts; the 32 ones would be its
  // value.
  w.put(0, 32);
  w.put(1, 1);
  w.put(0xFFFFFFFF, 32);
  EXPECT_FALSE(parse_sps(std::string(w.bytes().begin(), w.bytes().end())).ok);

  // Absurd sizes are refused instead of wrapping.
  h264_sps_options huge;
  // At 16 columns per macroblock this width cannot be represented.
  huge.width_mbs = 0x7FFFFFFF;
  EXPECT_FALSE(parse_sps(make_h264_sps(huge)).ok);
  h264_sps_options over_crop;
  // 2000 left-crop units of 2 columns each exceed the 1920-column width.
  over_crop.crop[0] = 2000;
  EXPECT_FALSE(parse_sps(make_h264_sps(over_crop)).ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// The record is version 1, the three bytes after the SPS header byte, 0xFF, 0xE1, then a 16-bit
// length and the SPS. A PPS count of 1, a length and the PPS follow. It is appended after "x". A
// two-byte SPS has no profile bytes, so out stays unchanged.
TEST(Avcc, BuildKnownBytes) {
  std::string sps = bytes({0x67, 0x42, 0xC0, 0x1F, 0xDA});
  std::string pps = bytes({0x68, 0xCE, 0x3C, 0x80});
  std::string out = "x";
  ASSERT_TRUE(h264_build_avcc(sps, pps, out));
  EXPECT_EQ(hex(out), hex("x" + bytes({0x01, 0x42, 0xC0, 0x1F, 0xFF, 0xE1, 0x00, 0x05, 0x67, 0x42, 0xC0, 0x1F, 0xDA,
                                       0x01, 0x00, 0x04, 0x68, 0xCE, 0x3C, 0x80})));
  std::string untouched;
  EXPECT_FALSE(h264_build_avcc(bytes({0x67, 0x42}), pps, untouched)) << "no profile bytes to copy";
  EXPECT_TRUE(untouched.empty());
}

// Offsets count from the payload start: byte 10 is the SPS count, 11–12 its length, 13–17 the SPS,
// 18 the PPS count. Each cut or changed copy trips a different result from -1 to -6.
TEST(Avcc, ParseSequenceHeaderResults) {
  std::string sps = bytes({0x67, 0x42, 0xC0, 0x1F, 0xDA});
  std::string pps = bytes({0x68, 0xCE, 0x3C, 0x80});
  std::string good = bytes({0x17, 0, 0, 0, 0});
  h264_build_avcc(sps, pps, good);

  video_param_sets sets;
  int length_size = 0;
  EXPECT_EQ(h264_parse_avc_seq_header(good, length_size, sets), 0);
  EXPECT_EQ(length_size, 4);
  EXPECT_EQ(sets.sps, sps);
  EXPECT_EQ(sets.pps, pps);

  std::string two_sps = good;
  two_sps[10] = char(0xE2);
  std::string short_sps = good.substr(0, 15);
  std::string cut_before_pps = good.substr(0, 19);
  std::string two_pps = good;
  two_pps[18] = 2;
  std::string cut_pps = good.substr(0, good.size() - 1);
  struct Case {
    const char* name;
    std::string payload;
    int result;
  } cases[] = {{"too short", good.substr(0, 12), -1},
               {"two SPS", two_sps, -2},
               {"SPS past the end", short_sps, -3},
               {"PPS header missing", cut_before_pps, -4},
               {"two PPS", two_pps, -5},
               {"PPS truncated", cut_pps, -6}};
  for (const auto& c : cases) {
    video_param_sets s;
    EXPECT_EQ(h264_parse_avc_seq_header(c.payload, length_size, s), c.result) << c.name;
  }
}

// Gives every unit a four-byte start code.
std::string annexb(std::initializer_list<std::string> units) {
  std::string out;
  for (const auto& u : units) out += bytes({0, 0, 0, 1}) + u;
  return out;
}

// The first conversion stores SPS, PPS and SEI and writes only the IDR, prefixed with its length
// 3. Later calls return 1 when nothing changed, 0 after storing a new PPS or SEI, and 2 when no
// parameter set or SEI is present. Each output still holds only the slice.
TEST(AnnexBToAvcc, SteadyStateTracksParameterSets) {
  std::string sps = bytes({0x67, 0x42, 0xC0, 0x1F, 0xDA});
  std::string pps = bytes({0x68, 0xCE, 0x3C, 0x80});
  std::string sei = bytes({0x06, 0x05, 0x01, 0xAA, 0x80});
  std::string idr = bytes({0x65, 0x88, 0x84});
  std::string aud = bytes({0x09, 0xF0});

  video_param_sets sets;
  std::string out;
  ASSERT_EQ(h264_annexb_to_avcc(u8(annexb({aud, sps, pps, sei, idr})), annexb({aud, sps, pps, sei, idr}).size(),
                                sets, out),
            0);
  EXPECT_EQ(hex(out), hex(bytes({0, 0, 0, 3}) + idr));
  EXPECT_EQ(sets.sei, sei);

  std::string same = annexb({aud, sps, pps, sei, idr});
  EXPECT_EQ(annexb_to_avcc_update_params(true, u8(same), same.size(), sets, out), 1);
  EXPECT_EQ(hex(out), hex(bytes({0, 0, 0, 3}) + idr)) << "parameter sets, SEI and AUD are not written";

  std::string new_pps = bytes({0x68, 0xCE, 0x3C, 0x81});
  std::string changed = annexb({sps, new_pps, idr});
  EXPECT_EQ(annexb_to_avcc_update_params(true, u8(changed), changed.size(), sets, out), 0);
  EXPECT_EQ(sets.pps, new_pps);

  std::string new_sei = bytes({0x06, 0x05, 0x01, 0xBB, 0x80});
  std::string sei_changed = annexb({new_sei, idr});
  EXPECT_EQ(annexb_to_avcc_update_params(true, u8(sei_changed), sei_changed.size(), sets, out), 0);
  EXPECT_EQ(hex(out), hex(bytes({0, 0, 0, 3}) + idr));

  std::string p_slice = annexb({bytes({0x41, 0x9A, 0x02})});
  EXPECT_EQ(annexb_to_avcc_update_params(true, u8(p_slice), p_slice.size(), sets, out), 2);

  video_param_sets empty;
  std::string only_slice = annexb({idr});
  // With no sets stored and none in the input, conversion fails with -1.
  EXPECT_EQ(h264_annexb_to_avcc(u8(only_slice), only_slice.size(), empty, out), -1);
}

// The HEVC output keeps the AUD, each unit with its four-byte length, while VPS, SPS and PPS go
// into sets. h265_annexb rebuilds them with start codes.
TEST(AnnexBToAvcc, Hevc) {
  std::string vps = bytes({0x40, 0x01, 0x0C});
  std::string sps = bytes({0x42, 0x01, 0x01});
  std::string pps = bytes({0x44, 0x01, 0xC1});
  std::string idr = bytes({0x26, 0x01, 0xAF});
  std::string trail = bytes({0x02, 0x01, 0xD0});
  std::string aud = bytes({0x46, 0x01, 0x50});
  video_param_sets sets;
  std::string out;
  std::string first = annexb({aud, vps, sps, pps, idr});
  ASSERT_EQ(hevc_annexb_to_avcc(u8(first), first.size(), sets, out), 0);
  EXPECT_EQ(hex(out), hex(bytes({0, 0, 0, 3}) + aud + bytes({0, 0, 0, 3}) + idr));
  EXPECT_EQ(annexb_to_avcc_update_params(false, u8(first), first.size(), sets, out), 1);
  std::string next = annexb({trail});
  EXPECT_EQ(annexb_to_avcc_update_params(false, u8(next), next.size(), sets, out), 2);
  video_param_sets none;
  EXPECT_EQ(hevc_annexb_to_avcc(u8(next), next.size(), none, out), -1);
  EXPECT_EQ(hex(sets.h265_annexb()), hex(annexb({vps, sps, pps})));
  // Empty sets still give one start code per set.
  EXPECT_EQ(video_param_sets().h264_annexb(), bytes({0, 0, 0, 1, 0, 0, 0, 1}));
}

// Slice types 7, 5/0 and 1 map to kinds 15, 16 and 17. An SPS ends with kind 7, and an AUD keeps
// the kind it came in with.
TEST(H264Slice, ClassifiesByType) {
  struct Case {
    std::string nal;
    uint8_t before, kind;
  } cases[] = {
      {bytes({0x65, 0x88, 0x80}), 0, 15},  // first_mb 0, slice_type 7 (I)
      {bytes({0x41, 0x9A, 0x00}), 0, 16},  // slice_type 5 (P)
      {bytes({0x01, 0xC0, 0x00}), 0, 16},  // slice_type 0 (P)
      {bytes({0x01, 0xA0, 0x00}), 0, 17},  // slice_type 1 (B)
      {bytes({0x07, 0x00}), 0, 7},
      {bytes({0x09, 0x10}), 3, 3},
  };
  for (const auto& c : cases) {
    nal_slice_info info;
    // The NAL type is the low five bits of the header byte.
    info.type = uint8_t(c.nal[0]) & 0x1F;
    info.data = u8(c.nal);
    info.size = int32_t(c.nal.size());
    info.kind = c.before;
    EXPECT_EQ(h264_classify_slice(info), 0);
    EXPECT_EQ(info.kind, c.kind) << hex(c.nal);
  }
}

}  // namespace
