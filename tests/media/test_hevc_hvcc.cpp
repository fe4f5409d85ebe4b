// hvcC record: parameter-set readers, serialiser, parser and the FLV form.
#include <gtest/gtest.h>

#include "media/hevc_hvcc.h"
#include "codec_test_util.h"

using codec_test::bytes;
using codec_test::hevc_sps_options;
using codec_test::hex;
using codec_test::make_hevc_pps;
using codec_test::make_hevc_sps;
using codec_test::make_hevc_vps;
using codec_test::u8;

namespace {

int parse_sps(const std::string& sps, hvcc_record& record) { return hevc_parse_sps(u8(sps), sps.size(), record); }

// A fixed 23-byte record header whose last byte is numOfArrays. ParseHeaderLimits shows the field
// values it yields.
std::string header23(int arrays) {
  std::string h = bytes({0x01, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93, 0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0,
                         0x0F, arrays});
  return h;
}

TEST(HevcHvcc, InitialState) {
  hvcc_record r;
  r.numOfArrays = 9;
  r.arrays[3].nalus.push_back("x");
  // init must also clear what an earlier use left behind: the array count and the units stored in
  // the arrays.
  hevc_hvcc_init(r);
  EXPECT_EQ(r.configurationVersion, 1);
  EXPECT_EQ(r.lengthSizeMinusOne, 3);
  EXPECT_EQ(r.general_profile_compatibility_flags, 0xFFFFFFFFu);
  EXPECT_EQ(r.general_constraint_indicator_flags, 0xFFFFFFFFFFFFull);
  EXPECT_EQ(r.min_spatial_segmentation_idc, 4097);
  EXPECT_EQ(r.numOfArrays, 0);
  EXPECT_TRUE(r.arrays[3].nalus.empty());
}

TEST(HevcHvcc, ParseHeaderLimits) {
  hvcc_record r;
  std::string h = header23(0);
  // On success the parser returns the number of bytes it used: 23 with no arrays.
  EXPECT_EQ(hevc_parse_hvcc(r, u8(h), h.size()), 23);
  EXPECT_EQ(r.general_profile_idc, 1);
  EXPECT_EQ(r.general_level_idc, 93);
  EXPECT_EQ(r.chromaFormat, 1);
  EXPECT_EQ(r.numTemporalLayers, 1);
  EXPECT_EQ(r.temporalIdNested, 1);
  EXPECT_EQ(r.lengthSizeMinusOne, 3);
  // One byte short of the header is refused, and so is any configurationVersion other than 1.
  EXPECT_EQ(hevc_parse_hvcc(r, u8(h), 22), -1);
  std::string v2 = h;
  v2[0] = 2;
  EXPECT_EQ(hevc_parse_hvcc(r, u8(v2), v2.size()), -1);
}

TEST(HevcHvcc, RefusesMoreArraysThanSlots) {
  // 65 empty arrays: each header fits in the input, but the record has 64.
  std::string h = header23(65);
  // Each array is three bytes: a header byte and a 16-bit unit count of zero.
  for (int i = 0; i < 65; ++i) h += bytes({0x20, 0, 0});
  hvcc_record r;
  EXPECT_EQ(hevc_parse_hvcc(r, u8(h), h.size()), -1);
  std::string big = header23(255);
  for (int i = 0; i < 255; ++i) big += bytes({0x20, 0, 0});
  hvcc_record r2;
  EXPECT_EQ(hevc_parse_hvcc(r2, u8(big), big.size()), -1);

  std::string ok = header23(64);
  for (int i = 0; i < 64; ++i) ok += bytes({0x20, 0, 0});
  hvcc_record r3;
  // Exactly 64 arrays are accepted, and the whole input is consumed.
  EXPECT_EQ(hevc_parse_hvcc(r3, u8(ok), ok.size()), int(ok.size()));
}

TEST(HevcHvcc, RefusesOverrunsAndTooManyUnits) {
  // One unit whose 16-bit length, 5, runs past the 2 bytes that follow.
  std::string h = header23(1) + bytes({0xA0, 0, 1, 0, 5, 1, 2});
  hvcc_record r;
  EXPECT_EQ(hevc_parse_hvcc(r, u8(h), h.size()), -1);
  // A single array claiming 65 one-byte units is refused.
  std::string many = header23(1) + bytes({0xA0, 0, 65});
  for (int i = 0; i < 65; ++i) many += bytes({0, 1, 0x40});
  hvcc_record r2;
  EXPECT_EQ(hevc_parse_hvcc(r2, u8(many), many.size()), -1);
}

TEST(HevcHvcc, TwoPpsInOneArray) {
  std::string vps = make_hevc_vps(), sps = make_hevc_sps({}), pps0 = make_hevc_pps(false, false, 0),
              pps1 = make_hevc_pps(false, false, 1);
  hvcc_record r;
  hevc_hvcc_add_nal_array(r, 0, 32, vps);
  hevc_hvcc_add_nal_array(r, 1, 33, sps);
  hevc_hvcc_add_nal_array(r, 2, 34, pps0);
  // The second PPS is appended by hand, and numNalus is raised to match, so the count and the
  // stored units agree.
  r.arrays[2].nalus.push_back(pps1);
  r.arrays[2].numNalus = 2;
  // A 5-byte prefix is already present: the record is appended after it, as in an FLV sequence
  // header, which is why parsing starts at offset 5.
  std::string out = bytes({0x1C, 0, 0, 0, 0});
  ASSERT_EQ(hevc_write_hvcc(r, out), 0);

  hvcc_record back;
  ASSERT_EQ(hevc_parse_hvcc(back, u8(out) + 5, out.size() - 5), int(out.size() - 5));
  ASSERT_EQ(back.numOfArrays, 3);
  ASSERT_EQ(back.arrays[2].nalus.size(), 2u);
  EXPECT_EQ(back.arrays[2].nalus[1], pps1);

  video_param_sets sets;
  hvcc_record seq;
  // Takes the whole FLV body, prefix included. The first PPS of the array is the one returned, and
  // the size comes from the SPS.
  ASSERT_EQ(hevc_parse_hevc_seq_header(out, seq, sets), 0);
  EXPECT_EQ(sets.pps, pps0);
  EXPECT_EQ(sets.vps, vps);
  EXPECT_EQ(seq.width, 1920);
  EXPECT_EQ(seq.height, 1088);
  // The prefix alone, with no record after it, fails.
  EXPECT_EQ(hevc_parse_hevc_seq_header(bytes({0x1C, 0, 0, 0, 0}), seq, sets), -1);
}

TEST(HevcHvcc, WriteAdjustsAndChecksCounts) {
  hvcc_record r;
  hevc_hvcc_add_nal_array(r, 0, 32, "V");
  hevc_hvcc_add_nal_array(r, 1, 33, "S");
  hevc_hvcc_add_nal_array(r, 2, 34, "P");
  r.parallelismType = 3;
  r.avgFrameRate = 25;
  std::string out;
  ASSERT_EQ(hevc_write_hvcc(r, out), 0);
  // Offsets 13 to 15 hold the segmentation and parallelism fields.
  EXPECT_EQ(hex(out.substr(13, 3)), "F0 00 FC") << "unknown segmentation -> 0, parallelism 0";
  // Offset 19 holds avgFrameRate, which is written as 0 even though 25 was set.
  EXPECT_EQ(hex(out.substr(19, 2)), "00 00");
  // The low two bits of byte 21 are lengthSizeMinusOne: 3 means 4-byte unit lengths.
  EXPECT_EQ(uint8_t(out[21]) & 3, 3);

  hvcc_record seventeen;
  for (int i = 0; i < 17; ++i) seventeen.arrays[0].nalus.push_back("V");
  seventeen.arrays[0].NAL_unit_type = 32;
  seventeen.arrays[0].numNalus = 17;
  seventeen.numOfArrays = 1;
  hevc_hvcc_add_nal_array(seventeen, 1, 33, "S");
  hevc_hvcc_add_nal_array(seventeen, 2, 34, "P");
  std::string none;
  // 17 units in the VPS array are refused, and nothing is written.
  EXPECT_EQ(hevc_write_hvcc(seventeen, none), -1);
  EXPECT_TRUE(none.empty());

  hvcc_record no_vps;
  hevc_hvcc_add_nal_array(no_vps, 0, 33, "S");
  hevc_hvcc_add_nal_array(no_vps, 1, 34, "P");
  // Without a VPS array, or with no arrays at all, writing fails.
  EXPECT_EQ(hevc_write_hvcc(no_vps, none), -1);
  hvcc_record empty;
  EXPECT_EQ(hevc_write_hvcc(empty, none), -1);
  EXPECT_TRUE(none.empty());
  // Index 64 is past the 64 array slots.
  EXPECT_EQ(hevc_hvcc_add_nal_array(empty, 64, 32, "V"), -1);
}

TEST(HevcHvcc, SpsSizeAndFrameRate) {
  hevc_sps_options cropped;
  cropped.crop_bottom = 4;
  hevc_sps_options timed;
  timed.timing = true;
  hevc_sps_options no_tick = timed;
  no_tick.num_units_in_tick = 0;
  hevc_sps_options ntsc = timed;
  ntsc.num_units_in_tick = 1001;
  ntsc.time_scale = 60000;
  hevc_sps_options hrd = ntsc;
  hrd.hrd_fixed_rate = true;
  // fps is time_scale divided by num_units_in_tick and truncated: 60000 / 1001 = 59.94 gives 59,
  // and 50 / 1 gives 50. A tick of 0 leaves fps at 0 with no division.
  struct Case {
    const char* name;
    hevc_sps_options options;
    int32_t width, height, fps;
  } cases[] = {
      {"coded 1920x1088", {}, 1920, 1088, 0},
      {"conformance window crops 8 lines", cropped, 1920, 1080, 0},
      {"time scale 50, tick 1", timed, 1920, 1088, 50},
      {"tick 0 leaves fps", no_tick, 1920, 1088, 0},
      {"60000/1001", ntsc, 1920, 1088, 59},
      {"with hrd parameters", hrd, 1920, 1088, 59},
  };
  for (const auto& c : cases) {
    hvcc_record r;
    ASSERT_EQ(parse_sps(make_hevc_sps(c.options), r), 0) << c.name;
    EXPECT_EQ(r.width, c.width) << c.name;
    EXPECT_EQ(r.height, c.height) << c.name;
    EXPECT_EQ(r.fps, c.fps) << c.name;
    EXPECT_EQ(r.chromaFormat, 1) << c.name;
    EXPECT_EQ(r.general_profile_idc, 1) << c.name;
  }
}

TEST(HevcHvcc, SpsCountLimits) {
  hevc_sps_options sets64;
  sets64.short_term_sets = 64;
  hevc_sps_options sets65;
  sets65.short_term_sets = 65;
  hevc_sps_options predicted;
  predicted.short_term_sets = 2;
  predicted.inter_predicted_second_set = true;
  hevc_sps_options long_term_ok;
  long_term_ok.long_term_count = 32;
  hevc_sps_options long_term_bad;
  long_term_bad.long_term_count = 33;
  struct Case {
    const char* name;
    hevc_sps_options options;
    int result;
  } cases[] = {{"64 short-term sets", sets64, 0},
               {"65 short-term sets", sets65, -1},
               {"inter-predicted set", predicted, 0},
               {"32 long-term pictures", long_term_ok, 0},
               {"33 long-term pictures", long_term_bad, -1}};
  for (const auto& c : cases) {
    hvcc_record r;
    EXPECT_EQ(parse_sps(make_hevc_sps(c.options), r), c.result) << c.name;
  }
  hvcc_record r;
  EXPECT_EQ(hevc_parse_sps(nullptr, 0, r), -1);
  EXPECT_EQ(hevc_parse_vps(nullptr, 0, r), -1);
  EXPECT_EQ(hevc_parse_pps(nullptr, 0, r), -1);
  // A long run of zero bytes: every Exp-Golomb read is over-long.
  std::string zeros = bytes({0x42, 0x01}) + std::string(64, '\0');
  // After the 2-byte NAL header, 64 zero bytes make every Exp-Golomb prefix longer than any valid
  // code.
  EXPECT_EQ(parse_sps(zeros, r), -1);
}

TEST(HevcHvcc, PpsParallelism) {
  struct Case {
    bool tiles, sync;
    int type;
  } cases[] = {{false, false, 1}, {true, false, 2}, {false, true, 3}, {true, true, 0}};
  for (const auto& c : cases) {
    hvcc_record r;
    std::string pps = make_hevc_pps(c.tiles, c.sync);
    ASSERT_EQ(hevc_parse_pps(u8(pps), pps.size(), r), 0);
    EXPECT_EQ(r.parallelismType, c.type) << c.tiles << c.sync;
  }
}

TEST(HevcHvcc, EmulationPreventionStaysInTheRecord) {
  // A VPS whose escaped form holds 00 00 03: read correctly, stored as sent.
  std::string vps = make_hevc_vps();
  ASSERT_NE(vps.find(bytes({0, 0, 3})), std::string::npos);
  video_param_sets sets;
  sets.vps = vps;
  sets.sps = make_hevc_sps({});
  sets.pps = make_hevc_pps(false, false);
  std::string out;
  ASSERT_TRUE(hevc_build_hvcc(sets, out));
  hvcc_record back;
  ASSERT_GT(hevc_parse_hvcc(back, u8(out), out.size()), 0);
  // The record keeps the escaped bytes as sent, while the fields below were read with the escapes
  // removed.
  EXPECT_EQ(back.arrays[0].nalus.at(0), vps);
  EXPECT_EQ(back.general_level_idc, 93);
  EXPECT_EQ(back.general_profile_compatibility_flags, 0x60000000u);
  EXPECT_EQ(back.numTemporalLayers, 1);

  std::string untouched = "keep";
  video_param_sets missing;
  // With no parameter sets, the build still reports true and leaves out exactly as it was.
  EXPECT_TRUE(hevc_build_hvcc(missing, untouched));
  EXPECT_EQ(untouched, "keep");
}

}  // namespace
