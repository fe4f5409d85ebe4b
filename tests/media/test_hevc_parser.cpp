// H.265 parameter-set and slice-header parser.
#include <gtest/gtest.h>

#include "media/hevc_parser.h"
#include "codec_test_util.h"

using codec_test::bit_writer;
using codec_test::bytes;
using codec_test::escape_rbsp;
using codec_test::hevc_sps_options;
using codec_test::make_hevc_pps;
using codec_test::make_hevc_sps;
using codec_test::make_hevc_vps;
using codec_test::u8;

namespace {

// Settings for make_slice. Each field matches one choice in the slice-segment header that the test
// SPS and PPS allow.
struct slice_options {
  int nal_type = 19;  // IDR_W_RADL
  uint32_t pps_id = 0;
  bool first = true;
  uint32_t address = 0;
  // Must equal the bits needed to address every CTB of the stored SPS's picture.
  int address_bits = 0;
  uint32_t slice_type = 2;
  bool entry_points = false;  // the PPS has entropy coding sync
  bool dependent = false;     // the PPS enables dependent segments
  uint32_t num_entry_points = 0;
  uint32_t offset_len_minus1 = 7;
};

// Writes a slice-segment header field by field in H.265 order, but only the fields the test
// parameter sets make present, then trailing bits and emulation prevention.
std::string make_slice(const slice_options& o) {
  bit_writer w;
  // NAL header: a forbidden zero bit, a 6-bit type, a 6-bit layer id of 0 and temporal_id_plus1 of
  // 1. Type 19 gives 0x2601.
  w.put(uint32_t(o.nal_type) << 9 | 1, 16);
  w.put(o.first, 1);
  // IRAP types 16 to 23 carry no_output_of_prior_pics_flag.
  if (o.nal_type >= 16 && o.nal_type <= 23) w.put(0, 1);
  w.ue(o.pps_id);
  if (!o.first) {
    // dependent_slice_segment_flag is present only on segments that are not first, when the PPS
    // enables dependent segments.
    if (o.dependent) w.put(1, 1);
    w.put(o.address, o.address_bits);
  }
  // A dependent segment ends its header after the address; the rest comes from the segment before
  // it.
  if (o.dependent) {
    w.trailing();
    return escape_rbsp(w.bytes());
  }
  w.ue(o.slice_type);
  // IDR_W_RADL (19) and IDR_N_LP (20) carry no picture order count or reference set.
  if (o.nal_type != 19 && o.nal_type != 20) {
    w.put(5, 8);  // slice_pic_order_cnt_lsb
    w.put(1, 1);  // short_term_ref_pic_set_sps_flag (one set: no index)
    w.put(1, 1);  // slice_temporal_mvp_enabled_flag
  }
  // Types 0 and 1, B and P, carry the reference fields.
  if (o.slice_type < 2) {
    w.put(0, 1);  // num_ref_idx_active_override_flag
    if (o.slice_type == 0) w.put(0, 1);  // mvd_l1_zero_flag
    if (o.slice_type == 0) w.put(1, 1);  // collocated_from_l0_flag
    w.ue(0);      // five_minus_max_num_merge_cand
  }
  w.se(3);        // slice_qp_delta
  w.put(1, 1);    // slice_loop_filter_across_slices_enabled_flag
  if (o.entry_points) {
    w.ue(o.num_entry_points);
    if (o.num_entry_points) {
      w.ue(o.offset_len_minus1);
      // At most 16 offsets are written, so a large count runs out of bytes. EntryPointsAreBounded
      // relies on this.
      for (uint32_t i = 0; i < o.num_entry_points && i < 16; ++i) w.put(i, int(o.offset_len_minus1) + 1);
    }
  }
  w.trailing();
  return escape_rbsp(w.bytes());
}

void feed(HEVC::Parser& parser, const std::string& nal) { parser.parse_nal(u8(nal), nal.size()); }

// Fed in dependency order, because the slices and the PPS refer to sets stored before them.
void feed_parameter_sets(HEVC::Parser& parser, const hevc_sps_options& sps = {}, bool entropy_sync = false) {
  feed(parser, make_hevc_vps());
  feed(parser, make_hevc_sps(sps));
  feed(parser, make_hevc_pps(false, entropy_sync));
}

TEST(HevcParser, SliceBeforeAnyPpsIsFlagged) {
  HEVC::Parser parser;
  EXPECT_EQ(parser.last_slice, nullptr);
  feed(parser, make_slice({}));
  ASSERT_NE(parser.last_slice, nullptr);
  // With no PPS stored, the slice is kept but flagged. Its slice_type stays 0 and get_type still
  // reports NAL type 19.
  EXPECT_EQ(parser.last_slice->error, 1);
  EXPECT_EQ(parser.last_slice->slice_type, 0u);
  EXPECT_EQ(parser.last_slice->get_type(), 19);
}

TEST(HevcParser, SliceTypesAgainstStoredSets) {
  HEVC::Parser parser;
  feed_parameter_sets(parser);
  ASSERT_EQ(parser.vps_map.size(), 1u);
  ASSERT_EQ(parser.sps_map.size(), 1u);
  ASSERT_EQ(parser.pps_map.size(), 1u);
  EXPECT_EQ(parser.sps_map[0]->pic_width_in_luma_samples, 1920u);
  struct Case {
    int nal_type;
    uint32_t slice_type;
  } cases[] = {{19, 2}, {1, 1}, {0, 0}, {21, 2}, {1, 2}};
  for (const auto& c : cases) {
    slice_options o;
    o.nal_type = c.nal_type;
    o.slice_type = c.slice_type;
    feed(parser, make_slice(o));
    ASSERT_NE(parser.last_slice, nullptr);
    EXPECT_EQ(parser.last_slice->error, 0) << c.nal_type;
    EXPECT_EQ(parser.last_slice->slice_type, c.slice_type) << c.nal_type;
    EXPECT_EQ(parser.last_slice->slice_qp_delta, 3) << c.nal_type;
  }
}

TEST(HevcParser, NonSliceUnitsLeaveLastSlice) {
  HEVC::Parser parser;
  feed_parameter_sets(parser);
  feed(parser, make_slice({}));
  auto before = parser.last_slice;
  feed(parser, bytes({0x46, 0x01, 0x50}));              // access unit delimiter
  feed(parser, bytes({0x4E, 0x01, 0x05, 0x01, 0x80}));  // prefix SEI
  feed(parser, bytes({0x50, 0x01, 0x80}));              // suffix SEI
  feed(parser, bytes({0x60, 0x01}));                    // type 48, unspecified
  // None of these units replaces the pointer to the last slice.
  EXPECT_EQ(parser.last_slice, before);
}

TEST(HevcParser, ParameterSetsAreReplacedById) {
  HEVC::Parser parser;
  feed_parameter_sets(parser);
  auto first_sps = parser.sps_map[0];
  hevc_sps_options small;
  small.width = 640;
  small.height = 384;  // 10 x 6 CTBs of 64: addresses take 6 bits
  feed(parser, make_hevc_sps(small));
  ASSERT_EQ(parser.sps_map.size(), 1u);
  // The map entry for id 0 now points at a new object.
  EXPECT_NE(parser.sps_map[0], first_sps);
  EXPECT_EQ(first_sps->pic_width_in_luma_samples, 1920u) << "a holder keeps the old object";

  slice_options o;
  o.nal_type = 1;
  o.slice_type = 1;
  o.first = false;
  // 37 fits in the 6 bits, and it is below the 60 CTBs of the 640x384 picture.
  o.address = 37;
  o.address_bits = 6;
  feed(parser, make_slice(o));
  ASSERT_NE(parser.last_slice, nullptr);
  EXPECT_EQ(parser.last_slice->error, 0);
  EXPECT_EQ(parser.last_slice->slice_segment_address, 37u);
  EXPECT_EQ(parser.last_slice->slice_type, 1u);
}

TEST(HevcParser, EmulationPreventionSkippedWithoutTouchingInput) {
  hevc_sps_options timed;
  timed.timing = true;
  timed.num_units_in_tick = 1;  // 00 00 00 01 on the wire needs escaping
  timed.time_scale = 50;
  std::string sps = make_hevc_sps(timed);
  ASSERT_NE(sps.find(bytes({0, 0, 3})), std::string::npos);
  const std::string sent = sps;
  HEVC::Parser parser;
  feed(parser, sps);
  // Escapes are skipped while reading, and the caller's bytes are left as they were.
  EXPECT_EQ(sps, sent);
  ASSERT_EQ(parser.sps_map.count(0), 1u);
  const auto& s = *parser.sps_map[0];
  EXPECT_EQ(s.error, 0);
  EXPECT_EQ(s.vui.vui_num_units_in_tick, 1u);
  EXPECT_EQ(s.vui.vui_time_scale, 50u);
}

TEST(HevcParser, InterPredictedReferenceSet) {
  hevc_sps_options o;
  o.short_term_sets = 2;
  o.inter_predicted_second_set = true;
  HEVC::Parser parser;
  feed(parser, make_hevc_sps(o));
  ASSERT_EQ(parser.sps_map.count(0), 1u);
  const auto& s = *parser.sps_map[0];
  ASSERT_EQ(s.st_rps.size(), 2u);
  EXPECT_EQ(s.st_rps[1].inter_ref_pic_set_prediction_flag, 1);
  // An inter-predicted set has one used_by_curr_pic_flag for each delta POC of its reference set
  // plus one.
  EXPECT_EQ(s.st_rps[1].used_by_curr_pic_flag.size(), s.st_rps[0].NumDeltaPocs + 1);
  EXPECT_EQ(s.st_rps[1].NumDeltaPocs, 2u);
  EXPECT_EQ(s.sps_temporal_mvp_enabled_flag, 1) << "fields after the sets line up";
}

TEST(HevcParser, HrdWithFixedPictureRate) {
  hevc_sps_options o;
  o.timing = true;
  o.hrd_fixed_rate = true;
  HEVC::Parser parser;
  feed(parser, make_hevc_sps(o));
  ASSERT_EQ(parser.sps_map.count(0), 1u);
  const auto& hrd = parser.sps_map[0]->vui.hrd;
  EXPECT_EQ(hrd.fixed_pic_rate_general_flag[0], 1);
  EXPECT_EQ(hrd.fixed_pic_rate_within_cvs_flag[0], 1);
  EXPECT_EQ(hrd.low_delay_hrd_flag[0], 0);
  // cpb_cnt_minus1 of 1 gives two entries in each sub-layer vector.
  EXPECT_EQ(hrd.cpb_cnt_minus1[0], 1u);
  ASSERT_EQ(hrd.nal_sub_layer[0].bit_rate_value_minus1.size(), 2u);
  EXPECT_EQ(hrd.nal_sub_layer[0].cpb_size_value_minus1[1], 2000u);
  EXPECT_EQ(parser.sps_map[0]->sps_extension_flag, 0);
}

TEST(HevcParser, OutOfRangeCountsAreRefused) {
  HEVC::Parser parser;
  hevc_sps_options too_many_sets;
  too_many_sets.short_term_sets = 65;
  feed(parser, make_hevc_sps(too_many_sets));
  // A refused SPS is not stored at all.
  EXPECT_TRUE(parser.sps_map.empty());
  hevc_sps_options too_many_long_term;
  too_many_long_term.long_term_count = 33;
  feed(parser, make_hevc_sps(too_many_long_term));
  EXPECT_TRUE(parser.sps_map.empty());
  feed(parser, bytes({0x42, 0x01}) + std::string(40, '\0'));  // all codes over-long
  EXPECT_TRUE(parser.sps_map.empty());

  // VPS with 5000 layer sets.
  bit_writer w;
  w.put(0x4001, 16);
  w.put(0, 4);
  w.put(3, 2);
  w.put(0, 6);
  w.put(0, 3);
  w.put(1, 1);
  w.put(0xFFFF, 16);
  codec_test::write_hevc_ptl(w);
  w.put(1, 1);
  w.ue(4);
  w.ue(0);
  w.ue(0);
  w.put(63, 6);
  // vps_num_layer_sets_minus1 = 4999, or 5000 sets, each needing 64 layer_id_included flags. The
  // unit ends long before that, and no VPS is stored.
  w.ue(4999);
  w.trailing();
  feed(parser, escape_rbsp(w.bytes()));
  EXPECT_TRUE(parser.vps_map.empty());
}

TEST(HevcParser, EntryPointsAreBounded) {
  HEVC::Parser parser;
  feed_parameter_sets(parser, {}, true);
  slice_options o;
  o.entry_points = true;
  o.num_entry_points = 3;
  feed(parser, make_slice(o));
  ASSERT_NE(parser.last_slice, nullptr);
  EXPECT_EQ(parser.last_slice->error, 0);
  ASSERT_EQ(parser.last_slice->entry_point_offset_minus1.size(), 3u);
  // make_slice writes offset i at index i, so the third offset is 2.
  EXPECT_EQ(parser.last_slice->entry_point_offset_minus1[2], 2u);

  // 1920x1088 in 64-pixel CTBs is 30 * 17 = 510.
  o.num_entry_points = 100000;  // more than the picture's 510 CTBs
  feed(parser, make_slice(o));
  EXPECT_EQ(parser.last_slice->error, 1);
  // On error the offsets are cleared, while the fields before them keep their values.
  EXPECT_TRUE(parser.last_slice->entry_point_offset_minus1.empty());
  EXPECT_EQ(parser.last_slice->slice_type, 2u) << "fields read so far are kept";

  o.num_entry_points = 500;  // allowed by the picture, not by the bytes present
  feed(parser, make_slice(o));
  EXPECT_EQ(parser.last_slice->error, 1);

  o.num_entry_points = 2;
  // 33-bit offsets, one bit more than the parser accepts.
  o.offset_len_minus1 = 32;
  feed(parser, make_slice(o));
  EXPECT_EQ(parser.last_slice->error, 1);
}

TEST(HevcParser, DependentSegmentKeepsTheSliceType) {
  HEVC::Parser parser;
  feed(parser, make_hevc_vps());
  feed(parser, make_hevc_sps({}));
  feed(parser, make_hevc_pps(false, false, 0, true));
  slice_options independent;
  independent.nal_type = 1;
  independent.slice_type = 1;
  feed(parser, make_slice(independent));
  ASSERT_EQ(parser.last_slice->slice_type, 1u);
  slice_options dependent;
  dependent.nal_type = 1;
  dependent.first = false;
  dependent.dependent = true;
  dependent.address = 200;
  // 2^9 = 512 is the first power of two that covers 510 CTBs.
  dependent.address_bits = 9;  // 510 CTBs
  feed(parser, make_slice(dependent));
  EXPECT_EQ(parser.last_slice->error, 0);
  EXPECT_EQ(parser.last_slice->dependent_slice_segment_flag, 1);
  EXPECT_EQ(parser.last_slice->slice_segment_address, 200u);
  // The dependent segment takes slice type 1 from the independent segment before it.
  EXPECT_EQ(parser.last_slice->slice_type, 1u);
}

TEST(HevcParser, DependentSegmentBehindABrokenOneIsFlagged) {
  HEVC::Parser parser;
  feed(parser, make_hevc_vps());
  feed(parser, make_hevc_sps({}));
  feed(parser, make_hevc_pps(false, false, 0, true));
  slice_options dependent;
  dependent.nal_type = 1;
  dependent.first = false;
  dependent.dependent = true;
  dependent.address_bits = 9;
  feed(parser, make_slice(dependent));  // no segment before it
  // A dependent segment with no segment before it is flagged.
  EXPECT_EQ(parser.last_slice->error, 1);

  slice_options bad;
  bad.nal_type = 1;
  bad.slice_type = 7;  // out of range: parsing stops with the type stored
  feed(parser, make_slice(bad));
  ASSERT_EQ(parser.last_slice->error, 1);
  feed(parser, make_slice(dependent));
  EXPECT_EQ(parser.last_slice->error, 1);
  // The rejected type 7 is not passed on to the following dependent segment.
  EXPECT_LE(parser.last_slice->slice_type, 2u);
}

TEST(HevcParser, TruncatedUnitsReadAsZeros) {
  HEVC::Parser parser;
  feed_parameter_sets(parser);
  std::string slice = make_slice({});
  // Every prefix length from 0 to the full slice is fed. The test only requires that parsing
  // returns.
  for (size_t n = 0; n <= slice.size(); ++n) feed(parser, slice.substr(0, n));
  std::string sps = make_hevc_sps({});
  for (size_t n = 0; n <= sps.size(); ++n) {
    // A fresh parser for each SPS prefix, so no SPS stored from an earlier prefix can affect the
    // next.
    HEVC::Parser fresh;
    feed(fresh, sps.substr(0, n));
  }
  SUCCEED();
}

}  // namespace
