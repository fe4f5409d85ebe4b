// H.265 parameter sets and slice segment headers, first-edition syntax.
#include "media/hevc_parser.h"

#include <algorithm>

namespace HEVC {

// Reads n bits, most significant first, from the byte at position, with bit_index counting down
// from 7. Past the end each bit reads as 0 and overrun is set.
uint32_t hevc_bit_cursor::read_bits(int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t bit = 0;
    if (position < size) {
      bit = (data[position] >> bit_index) & 1u;
      if (--bit_index < 0) {
        bit_index = 7;
        // Emulation-prevention bytes are dropped on the fly. Only when a byte is finished does the
        // next byte get checked for being an 03 that follows two zeros.
        int32_t finished = position;
        position += 1;
        // Emulation prevention: 00 00 03 -> skip the 03 while reading.
        if (finished > 0 && data[finished] == 0 && data[finished - 1] == 0 && position < size &&
            data[position] == 3)
          position += 1;
      }
    } else {
      overrun = true;
    }
    v = (v << 1) | bit;
  }
  return v;
}

// Decodes an unsigned Exp-Golomb code. Past the end every bit reads as 0, so a code read there
// runs to 32 zeros and sets bad_code.
uint32_t hevc_bit_cursor::read_ue() {
  int zeros = 0;
  while (read_bits(1) == 0) {
    if (++zeros >= 32) {
      bad_code = true;
      return 0;
    }
  }
  // Since zeros is at most 31, the value fits in 32 bits.
  uint64_t v = read_bits(zeros);
  return uint32_t((uint64_t(1) << zeros) - 1 + v);
}

// Maps the unsigned code to signed values: odd k gives +(k+1)/2 and even k gives -k/2. So k = 0,
// 1, 2, 3 become 0, 1, -1, 2.
int32_t hevc_bit_cursor::read_se() {
  uint32_t k = read_ue();
  return (k & 1) ? int32_t((uint64_t(k) + 1) / 2) : -int32_t(k / 2);
}

// Counts the rest of the current byte plus every later byte, with emulation-prevention bytes still
// ahead included. For example, size 10, position 8 and bit_index 3 give (10-8-1)*8 + 4 = 12.
int64_t hevc_bit_cursor::bits_left() const {
  if (position >= size) return 0;
  return int64_t(size - position - 1) * 8 + bit_index + 1;
}

namespace {

// Bits needed to code a value below n: Ceil(Log2(n)).
int ceil_log2(uint64_t n) {
  // Examples: n = 5 gives 3, and n = 1 or 0 gives 0. A zero width means that the index field is
  // absent.
  int bits = 0;
  while ((uint64_t(1) << bits) < n) ++bits;
  return bits;
}

// Reading context: a cursor plus the unit whose error flag a range
// violation raises. Every loop checks ok() so a broken unit stops at once.
struct reader {
  hevc_bit_cursor& c;
  NALUnit& unit;
  // Set only by check(). It is kept apart from overrun, so that read_parameter_set can drop range
  // breakers while still keeping short units.
  bool out_of_range = false;

  uint32_t u(int n) { return c.read_bits(n); }
  bool flag() { return c.read_bits(1) != 0; }
  uint32_t ue() { return c.read_ue(); }
  int32_t se() { return c.read_se(); }
  // Every loop tests this, so a unit that broke a range or ran short stops reading at once.
  bool ok() const { return !unit.error && !c.failed(); }
  // Marks the unit when a value leaves the standard's range.
  bool check(bool condition) {
    if (!condition) {
      unit.error = 1;
      out_of_range = true;
    }
    return condition;
  }
};

// Reads profile_tier_level in full for the general layer. Sub-layer fields are kept only where
// their present flags are set. Callers keep max_sub_layers_minus1 at 6 or less.
void read_ptl(reader& r, profile_tier_level& ptl, int max_sub_layers_minus1) {
  ptl.general_profile_space = uint8_t(r.u(2));
  ptl.general_tier_flag = uint8_t(r.u(1));
  ptl.general_profile_idc = uint8_t(r.u(5));
  for (int j = 0; j < 32; ++j) ptl.general_profile_compatibility_flag[j] = uint8_t(r.u(1));
  ptl.general_progressive_source_flag = uint8_t(r.u(1));
  ptl.general_interlaced_source_flag = uint8_t(r.u(1));
  ptl.general_non_packed_constraint_flag = uint8_t(r.u(1));
  ptl.general_frame_only_constraint_flag = uint8_t(r.u(1));
  // These 44 bits are 43 reserved bits plus general_inbld_flag, read in two parts because
  // read_bits returns 32 bits.
  r.u(32);  // 43 reserved bits and general_inbld_flag
  r.u(12);
  ptl.general_level_idc = uint8_t(r.u(8));
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    ptl.sub_layer_profile_present_flag[i] = uint8_t(r.u(1));
    ptl.sub_layer_level_present_flag[i] = uint8_t(r.u(1));
  }
  // When sub-layers exist, the flag pairs are padded to eight entries with 2 reserved bits each.
  if (max_sub_layers_minus1 > 0)
    for (int i = max_sub_layers_minus1; i < 8; ++i) r.u(2);
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    if (ptl.sub_layer_profile_present_flag[i]) {
      ptl.sub_layer_profile_space[i] = uint8_t(r.u(2));
      ptl.sub_layer_tier_flag[i] = uint8_t(r.u(1));
      ptl.sub_layer_profile_idc[i] = uint8_t(r.u(5));
      // 80 bits are skipped: 32 compatibility flags, 4 source and constraint flags, and 44
      // reserved or inbld bits.
      r.u(32);  // compatibility flags
      r.u(32);  // four source/constraint flags and 43 + 1 reserved bits
      r.u(16);
    }
    if (ptl.sub_layer_level_present_flag[i]) ptl.sub_layer_level_idc[i] = uint8_t(r.u(8));
  }
}

// Appends count entries per call, so each vector ends up one entry per CPB of this sub-layer.
void read_sub_layer_hrd(reader& r, sub_layer_hrd_parameters& s, uint32_t count, bool sub_pic) {
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    s.bit_rate_value_minus1.push_back(r.ue());
    s.cpb_size_value_minus1.push_back(r.ue());
    if (sub_pic) {
      s.cpb_size_du_value_minus1.push_back(r.ue());
      s.bit_rate_du_value_minus1.push_back(r.ue());
    }
    s.cbr_flag.push_back(uint8_t(r.u(1)));
  }
}

// With common false, only the per-sub-layer part is read, and the NAL and VCL present flags keep
// their values in h.
void read_hrd(reader& r, hrd_parameters& h, bool common, int max_sub_layers_minus1) {
  if (common) {
    h.nal_hrd_parameters_present_flag = uint8_t(r.u(1));
    h.vcl_hrd_parameters_present_flag = uint8_t(r.u(1));
    if (h.nal_hrd_parameters_present_flag || h.vcl_hrd_parameters_present_flag) {
      h.sub_pic_hrd_params_present_flag = uint8_t(r.u(1));
      if (h.sub_pic_hrd_params_present_flag) {
        h.tick_divisor_minus2 = uint8_t(r.u(8));
        h.du_cpb_removal_delay_increment_length_minus1 = uint8_t(r.u(5));
        h.sub_pic_cpb_params_in_pic_timing_sei_flag = uint8_t(r.u(1));
        h.dpb_output_delay_du_length_minus1 = uint8_t(r.u(5));
      }
      h.bit_rate_scale = uint8_t(r.u(4));
      h.cpb_size_scale = uint8_t(r.u(4));
      if (h.sub_pic_hrd_params_present_flag) h.cpb_size_du_scale = uint8_t(r.u(4));
      h.initial_cpb_removal_delay_length_minus1 = uint8_t(r.u(5));
      h.au_cpb_removal_delay_length_minus1 = uint8_t(r.u(5));
      h.dpb_output_delay_length_minus1 = uint8_t(r.u(5));
    }
  }
  for (int i = 0; i <= max_sub_layers_minus1 && r.ok(); ++i) {
    h.fixed_pic_rate_general_flag[i] = uint8_t(r.u(1));
    // When the general fixed-rate flag is set, the within-CVS flag is not coded and is taken as 1.
    h.fixed_pic_rate_within_cvs_flag[i] = h.fixed_pic_rate_general_flag[i] ? 1 : uint8_t(r.u(1));
    if (h.fixed_pic_rate_within_cvs_flag[i]) h.elemental_duration_in_tc_minus1[i] = r.ue();
    else h.low_delay_hrd_flag[i] = uint8_t(r.u(1));
    // A low-delay sub-layer codes no CPB count, so cpb_cnt_minus1 keeps its earlier value.
    if (!h.low_delay_hrd_flag[i]) h.cpb_cnt_minus1[i] = r.ue();
    // The cap of 31 bounds each sub-layer read at 32 CPBs and keeps the +1 from overflowing.
    if (!r.check(h.cpb_cnt_minus1[i] <= 31)) return;
    if (h.nal_hrd_parameters_present_flag)
      read_sub_layer_hrd(r, h.nal_sub_layer[i], h.cpb_cnt_minus1[i] + 1, h.sub_pic_hrd_params_present_flag);
    if (h.vcl_hrd_parameters_present_flag)
      read_sub_layer_hrd(r, h.vcl_sub_layer[i], h.cpb_cnt_minus1[i] + 1, h.sub_pic_hrd_params_present_flag);
  }
}

void read_scaling_list_data(reader& r, scaling_list_data& s) {
  for (int size_id = 0; size_id < 4 && r.ok(); ++size_id) {
    for (int matrix = 0; matrix < (size_id == 3 ? 2 : 6) && r.ok(); ++matrix) {
      s.scaling_list_pred_mode_flag[size_id][matrix] = uint8_t(r.u(1));
      if (!s.scaling_list_pred_mode_flag[size_id][matrix]) {
        s.scaling_list_pred_matrix_id_delta[size_id][matrix] = r.ue();
        continue;
      }
      int coefficients = std::min(64, 1 << (4 + 2 * size_id));
      // A DC coefficient exists only for sizes 2 and 3, so it is stored at size_id - 2.
      if (size_id > 1) s.scaling_list_dc_coef_minus8[size_id - 2][matrix] = r.se();
      auto& list = s.scaling_list_delta_coef[size_id][matrix];
      // Up to 64 signed deltas are read. Size 0 lists have 16.
      for (int i = 0; i < coefficients && r.ok(); ++i) list.push_back(r.se());
    }
  }
}

// idx == num_short_term_ref_pic_sets is the slice-header case.
void read_st_ref_pic_set(reader& r, st_ref_pic_set& set, uint32_t idx, const SPS& sps) {
  // Set 0 never has a prediction flag. The flag keeps its initial value and the set is coded
  // explicitly.
  if (idx != 0) set.inter_ref_pic_set_prediction_flag = uint8_t(r.u(1));
  if (set.inter_ref_pic_set_prediction_flag) {
    // delta_idx_minus1 is coded only in a slice header. For SPS sets it stays 0, so each such set
    // predicts from the one before it.
    if (idx == sps.num_short_term_ref_pic_sets) set.delta_idx_minus1 = r.ue();
    // The reference index idx - 1 - delta_idx_minus1 must name a set already stored. For example,
    // idx 3 with delta 1 refers to set 1.
    if (!r.check(set.delta_idx_minus1 < idx && idx - 1 - set.delta_idx_minus1 < sps.st_rps.size())) return;
    set.delta_rps_sign = uint8_t(r.u(1));
    set.abs_delta_rps_minus1 = r.ue();
    if (!r.check(set.abs_delta_rps_minus1 <= 32767)) return;
    const auto& reference = sps.st_rps[idx - (set.delta_idx_minus1 + 1)];
    uint32_t count = 0;
    // The loop runs the reference count plus one times, so the upper bound is inclusive.
    for (uint32_t j = 0; j <= reference.NumDeltaPocs && r.ok(); ++j) {
      uint8_t used = uint8_t(r.u(1));
      // use_delta_flag is coded only when used is 0; otherwise it is stored as 1.
      uint8_t use_delta = used ? 1 : uint8_t(r.u(1));
      set.used_by_curr_pic_flag.push_back(used);
      set.use_delta_flag.push_back(use_delta);
      if (used || use_delta) ++count;
    }
    // The count of entries kept sizes any later prediction from this set.
    set.NumDeltaPocs = count;
    return;
  }
  set.num_negative_pics = r.ue();
  set.num_positive_pics = r.ue();
  // The bound is the highest sub-layer's buffering value, which read_sps reads before the sets. It
  // is 15 when that list is empty.
  uint32_t dpb = sps.sps_max_dec_pic_buffering_minus1.empty() ? 15 : sps.sps_max_dec_pic_buffering_minus1.back();
  // Beyond the decoded picture buffer the set is not a valid one; its
  // entries would size tables from a publisher's number.
  if (!r.check(set.num_negative_pics <= dpb && set.num_positive_pics <= dpb && dpb <= 15)) return;
  for (uint32_t i = 0; i < set.num_negative_pics && r.ok(); ++i) {
    set.delta_poc_s0_minus1.push_back(r.ue());
    set.used_by_curr_pic_s0_flag.push_back(uint8_t(r.u(1)));
  }
  for (uint32_t i = 0; i < set.num_positive_pics && r.ok(); ++i) {
    set.delta_poc_s1_minus1.push_back(r.ue());
    set.used_by_curr_pic_s1_flag.push_back(uint8_t(r.u(1)));
  }
  // The count is stored so that later sets, and slice headers that predict from this one, know how
  // many entries it has.
  set.NumDeltaPocs = set.num_negative_pics + set.num_positive_pics;
}

// Reads the VUI in order. The HRD part is bounded by its own checks before the restriction fields
// are reached.
void read_vui(reader& r, vui_parameters& v, int max_sub_layers_minus1) {
  v.aspect_ratio_info_present_flag = uint8_t(r.u(1));
  if (v.aspect_ratio_info_present_flag) {
    v.aspect_ratio_idc = uint8_t(r.u(8));
    if (v.aspect_ratio_idc == 255) {
      v.sar_width = uint16_t(r.u(16));
      v.sar_height = uint16_t(r.u(16));
    }
  }
  v.overscan_info_present_flag = uint8_t(r.u(1));
  if (v.overscan_info_present_flag) v.overscan_appropriate_flag = uint8_t(r.u(1));
  v.video_signal_type_present_flag = uint8_t(r.u(1));
  if (v.video_signal_type_present_flag) {
    v.video_format = uint8_t(r.u(3));
    v.video_full_range_flag = uint8_t(r.u(1));
    v.colour_description_present_flag = uint8_t(r.u(1));
    if (v.colour_description_present_flag) {
      v.colour_primaries = uint8_t(r.u(8));
      v.transfer_characteristics = uint8_t(r.u(8));
      v.matrix_coeffs = uint8_t(r.u(8));
    }
  }
  v.chroma_loc_info_present_flag = uint8_t(r.u(1));
  if (v.chroma_loc_info_present_flag) {
    v.chroma_sample_loc_type_top_field = r.ue();
    v.chroma_sample_loc_type_bottom_field = r.ue();
  }
  v.neutral_chroma_indication_flag = uint8_t(r.u(1));
  v.field_seq_flag = uint8_t(r.u(1));
  v.frame_field_info_present_flag = uint8_t(r.u(1));
  v.default_display_window_flag = uint8_t(r.u(1));
  if (v.default_display_window_flag) {
    v.def_disp_win_left_offset = r.ue();
    v.def_disp_win_right_offset = r.ue();
    v.def_disp_win_top_offset = r.ue();
    v.def_disp_win_bottom_offset = r.ue();
  }
  v.vui_timing_info_present_flag = uint8_t(r.u(1));
  if (v.vui_timing_info_present_flag) {
    v.vui_num_units_in_tick = r.u(32);
    v.vui_time_scale = r.u(32);
    v.vui_poc_proportional_to_timing_flag = uint8_t(r.u(1));
    if (v.vui_poc_proportional_to_timing_flag) v.vui_num_ticks_poc_diff_one_minus1 = r.ue();
    v.vui_hrd_parameters_present_flag = uint8_t(r.u(1));
    if (v.vui_hrd_parameters_present_flag) read_hrd(r, v.hrd, true, max_sub_layers_minus1);
  }
  // Stops before the restriction fields when the HRD broke a range or the unit ran short.
  if (!r.ok()) return;
  v.bitstream_restriction_flag = uint8_t(r.u(1));
  if (v.bitstream_restriction_flag) {
    v.tiles_fixed_structure_flag = uint8_t(r.u(1));
    v.motion_vectors_over_pic_boundaries_flag = uint8_t(r.u(1));
    v.restricted_ref_pic_lists_flag = uint8_t(r.u(1));
    v.min_spatial_segmentation_idc = r.ue();
    v.max_bytes_per_pic_denom = r.ue();
    v.max_bits_per_min_cu_denom = r.ue();
    v.log2_max_mv_length_horizontal = r.ue();
    v.log2_max_mv_length_vertical = r.ue();
  }
}

void read_sub_layer_ordering(reader& r, bool all, int max_sub_layers_minus1, std::vector<uint32_t>& buffering,
                             std::vector<uint32_t>& reorder, std::vector<uint32_t>& latency) {
  // The vectors are sized one entry per sub-layer and zeroed. Without info for all sub-layers,
  // only the last entry is filled.
  buffering.assign(size_t(max_sub_layers_minus1) + 1, 0);
  reorder.assign(size_t(max_sub_layers_minus1) + 1, 0);
  latency.assign(size_t(max_sub_layers_minus1) + 1, 0);
  for (int i = all ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
    buffering[size_t(i)] = r.ue();
    reorder[size_t(i)] = r.ue();
    latency[size_t(i)] = r.ue();
  }
}

void read_vps(reader& r, VPS& v) {
  v.vps_video_parameter_set_id = uint8_t(r.u(4));
  v.vps_base_layer_internal_flag = uint8_t(r.u(1));
  v.vps_base_layer_available_flag = uint8_t(r.u(1));
  v.vps_max_layers_minus1 = uint8_t(r.u(6));
  v.vps_max_sub_layers_minus1 = uint8_t(r.u(3));
  v.vps_temporal_id_nesting_flag = uint8_t(r.u(1));
  // The 16 reserved bits.
  r.u(16);
  // This runs after the fixed fields. The limit of 6 keeps read_ptl's sub-layer loops within eight
  // entries.
  if (!r.check(v.vps_max_sub_layers_minus1 <= 6)) return;
  read_ptl(r, v.ptl, v.vps_max_sub_layers_minus1);
  v.vps_sub_layer_ordering_info_present_flag = uint8_t(r.u(1));
  read_sub_layer_ordering(r, v.vps_sub_layer_ordering_info_present_flag, v.vps_max_sub_layers_minus1,
                          v.vps_max_dec_pic_buffering_minus1, v.vps_max_num_reorder_pics,
                          v.vps_max_latency_increase_plus1);
  v.vps_max_layer_id = uint8_t(r.u(6));
  v.vps_num_layer_sets_minus1 = r.ue();
  // The bound comes before the resize, so no more than 1024 layer sets are allocated.
  if (!r.check(v.vps_num_layer_sets_minus1 <= 1023) || !r.ok()) return;
  // Entry 0 stays empty, because layer set 0 codes no flags.
  v.layer_id_included_flag.resize(size_t(v.vps_num_layer_sets_minus1) + 1);
  for (uint32_t i = 1; i <= v.vps_num_layer_sets_minus1 && r.ok(); ++i) {
    auto& flags = v.layer_id_included_flag[i];
    // Each layer set holds one flag per layer id, up to 64 of them.
    for (int j = 0; j <= v.vps_max_layer_id; ++j) flags.push_back(uint8_t(r.u(1)));
  }
  v.vps_timing_info_present_flag = uint8_t(r.u(1));
  if (v.vps_timing_info_present_flag) {
    v.vps_num_units_in_tick = r.u(32);
    v.vps_time_scale = r.u(32);
    v.vps_poc_proportional_to_timing_flag = uint8_t(r.u(1));
    if (v.vps_poc_proportional_to_timing_flag) v.vps_num_ticks_poc_diff_one_minus1 = r.ue();
    v.vps_num_hrd_parameters = r.ue();
    // There can be no more HRD parameter sets than layer sets, which bounds the loop.
    if (!r.check(v.vps_num_hrd_parameters <= v.vps_num_layer_sets_minus1 + 1)) return;
    for (uint32_t i = 0; i < v.vps_num_hrd_parameters && r.ok(); ++i) {
      v.hrd_layer_set_idx.push_back(r.ue());
      // The first HRD set always carries the common parameters.
      v.cprms_present_flag.push_back(i > 0 ? uint8_t(r.u(1)) : 1);
      v.hrd.emplace_back();
      read_hrd(r, v.hrd.back(), v.cprms_present_flag.back(), v.vps_max_sub_layers_minus1);
    }
  }
  if (!r.ok()) return;
  v.vps_extension_flag = uint8_t(r.u(1));
}

// The order of reads matters: the sub-layer ordering is read before the reference picture sets,
// because read_st_ref_pic_set bounds against its last value.
void read_sps(reader& r, SPS& s) {
  s.sps_video_parameter_set_id = uint8_t(r.u(4));
  s.sps_max_sub_layers_minus1 = uint8_t(r.u(3));
  s.sps_temporal_id_nesting_flag = uint8_t(r.u(1));
  if (!r.check(s.sps_max_sub_layers_minus1 <= 6)) return;
  read_ptl(r, s.ptl, s.sps_max_sub_layers_minus1);
  s.sps_seq_parameter_set_id = r.ue();
  s.chroma_format_idc = r.ue();
  // The SPS id keys the map in read_parameter_set, so it must stay at 15 or less.
  if (!r.check(s.sps_seq_parameter_set_id <= 15 && s.chroma_format_idc <= 3)) return;
  if (s.chroma_format_idc == 3) s.separate_colour_plane_flag = uint8_t(r.u(1));
  s.pic_width_in_luma_samples = r.ue();
  s.pic_height_in_luma_samples = r.ue();
  s.conformance_window_flag = uint8_t(r.u(1));
  if (s.conformance_window_flag) {
    s.conf_win_left_offset = r.ue();
    s.conf_win_right_offset = r.ue();
    s.conf_win_top_offset = r.ue();
    s.conf_win_bottom_offset = r.ue();
  }
  s.bit_depth_luma_minus8 = r.ue();
  s.bit_depth_chroma_minus8 = r.ue();
  s.log2_max_pic_order_cnt_lsb_minus4 = r.ue();
  // The width and height are bounded here, so read_slice's CTB counts stay small. Bit depths and
  // the POC LSB width are checked in the same step.
  if (!r.check(s.pic_width_in_luma_samples > 0 && s.pic_width_in_luma_samples <= 32768 &&
               s.pic_height_in_luma_samples > 0 && s.pic_height_in_luma_samples <= 32768 &&
               s.bit_depth_luma_minus8 <= 8 && s.bit_depth_chroma_minus8 <= 8 &&
               s.log2_max_pic_order_cnt_lsb_minus4 <= 12))
    return;
  s.sps_sub_layer_ordering_info_present_flag = uint8_t(r.u(1));
  read_sub_layer_ordering(r, s.sps_sub_layer_ordering_info_present_flag, s.sps_max_sub_layers_minus1,
                          s.sps_max_dec_pic_buffering_minus1, s.sps_max_num_reorder_pics,
                          s.sps_max_latency_increase_plus1);
  s.log2_min_luma_coding_block_size_minus3 = r.ue();
  s.log2_diff_max_min_luma_coding_block_size = r.ue();
  s.log2_min_luma_transform_block_size_minus2 = r.ue();
  s.log2_diff_max_min_luma_transform_block_size = r.ue();
  s.max_transform_hierarchy_depth_inter = r.ue();
  s.max_transform_hierarchy_depth_intra = r.ue();
  // CTBs are 16, 32 or 64 samples wide; the slice header shifts by this.
  if (!r.check(s.log2_min_luma_coding_block_size_minus3 <= 3 && s.log2_diff_max_min_luma_coding_block_size <= 3 &&
               s.log2_min_luma_coding_block_size_minus3 + s.log2_diff_max_min_luma_coding_block_size <= 3))
    return;
  s.scaling_list_enabled_flag = uint8_t(r.u(1));
  if (s.scaling_list_enabled_flag) {
    s.sps_scaling_list_data_present_flag = uint8_t(r.u(1));
    if (s.sps_scaling_list_data_present_flag) read_scaling_list_data(r, s.scaling_list);
  }
  s.amp_enabled_flag = uint8_t(r.u(1));
  s.sample_adaptive_offset_enabled_flag = uint8_t(r.u(1));
  s.pcm_enabled_flag = uint8_t(r.u(1));
  if (s.pcm_enabled_flag) {
    s.pcm_sample_bit_depth_luma_minus1 = uint8_t(r.u(4));
    s.pcm_sample_bit_depth_chroma_minus1 = uint8_t(r.u(4));
    s.log2_min_pcm_luma_coding_block_size_minus3 = r.ue();
    s.log2_diff_max_min_pcm_luma_coding_block_size = r.ue();
    s.pcm_loop_filter_disabled_flag = uint8_t(r.u(1));
  }
  s.num_short_term_ref_pic_sets = r.ue();
  // The cap of 64 bounds the loop. Reading stops if the unit already failed.
  if (!r.check(s.num_short_term_ref_pic_sets <= 64) || !r.ok()) return;
  for (uint32_t i = 0; i < s.num_short_term_ref_pic_sets && r.ok(); ++i) {
    st_ref_pic_set set;
    // Set i is read while only sets 0..i-1 are in st_rps, so prediction can refer only backwards.
    read_st_ref_pic_set(r, set, i, s);
    s.st_rps.push_back(std::move(set));
  }
  if (!r.ok()) return;
  s.long_term_ref_pics_present_flag = uint8_t(r.u(1));
  if (s.long_term_ref_pics_present_flag) {
    s.num_long_term_ref_pics_sps = r.ue();
    if (!r.check(s.num_long_term_ref_pics_sps <= 32)) return;
    for (uint32_t i = 0; i < s.num_long_term_ref_pics_sps && r.ok(); ++i) {
      // The LSB width is at most 16 bits, because of the check on
      // log2_max_pic_order_cnt_lsb_minus4.
      s.lt_ref_pic_poc_lsb_sps.push_back(r.u(int(s.log2_max_pic_order_cnt_lsb_minus4) + 4));
      s.used_by_curr_pic_lt_sps_flag.push_back(uint8_t(r.u(1)));
    }
  }
  s.sps_temporal_mvp_enabled_flag = uint8_t(r.u(1));
  s.strong_intra_smoothing_enabled_flag = uint8_t(r.u(1));
  s.vui_parameters_present_flag = uint8_t(r.u(1));
  if (s.vui_parameters_present_flag) read_vui(r, s.vui, s.sps_max_sub_layers_minus1);
  if (!r.ok()) return;
  s.sps_extension_flag = uint8_t(r.u(1));
}

void read_pps(reader& r, PPS& p) {
  p.pps_pic_parameter_set_id = r.ue();
  p.pps_seq_parameter_set_id = r.ue();
  // The PPS id keys pps_map, and the SPS id is looked up by slices.
  if (!r.check(p.pps_pic_parameter_set_id <= 63 && p.pps_seq_parameter_set_id <= 15)) return;
  p.dependent_slice_segments_enabled_flag = uint8_t(r.u(1));
  p.output_flag_present_flag = uint8_t(r.u(1));
  p.num_extra_slice_header_bits = uint8_t(r.u(3));
  p.sign_data_hiding_enabled_flag = uint8_t(r.u(1));
  p.cabac_init_present_flag = uint8_t(r.u(1));
  p.num_ref_idx_l0_default_active_minus1 = r.ue();
  p.num_ref_idx_l1_default_active_minus1 = r.ue();
  // The cap of 14 matches the 15-entry weight tables filled by read_pred_weight_table.
  if (!r.check(p.num_ref_idx_l0_default_active_minus1 <= 14 && p.num_ref_idx_l1_default_active_minus1 <= 14))
    return;
  p.init_qp_minus26 = r.se();
  p.constrained_intra_pred_flag = uint8_t(r.u(1));
  p.transform_skip_enabled_flag = uint8_t(r.u(1));
  p.cu_qp_delta_enabled_flag = uint8_t(r.u(1));
  if (p.cu_qp_delta_enabled_flag) p.diff_cu_qp_delta_depth = r.ue();
  p.pps_cb_qp_offset = r.se();
  p.pps_cr_qp_offset = r.se();
  p.pps_slice_chroma_qp_offsets_present_flag = uint8_t(r.u(1));
  p.weighted_pred_flag = uint8_t(r.u(1));
  p.weighted_bipred_flag = uint8_t(r.u(1));
  p.transquant_bypass_enabled_flag = uint8_t(r.u(1));
  p.tiles_enabled_flag = uint8_t(r.u(1));
  p.entropy_coding_sync_enabled_flag = uint8_t(r.u(1));
  if (p.tiles_enabled_flag) {
    p.num_tile_columns_minus1 = r.ue();
    p.num_tile_rows_minus1 = r.ue();
    // The largest level allows 20 x 22 tiles; 64 a side is generous.
    if (!r.check(p.num_tile_columns_minus1 < 64 && p.num_tile_rows_minus1 < 64) || !r.ok()) return;
    p.uniform_spacing_flag = uint8_t(r.u(1));
    if (!p.uniform_spacing_flag) {
      // Explicit sizes are given for all but the last column and the last row.
      for (uint32_t i = 0; i < p.num_tile_columns_minus1 && r.ok(); ++i) p.column_width_minus1.push_back(r.ue());
      for (uint32_t i = 0; i < p.num_tile_rows_minus1 && r.ok(); ++i) p.row_height_minus1.push_back(r.ue());
    }
    p.loop_filter_across_tiles_enabled_flag = uint8_t(r.u(1));
  }
  p.pps_loop_filter_across_slices_enabled_flag = uint8_t(r.u(1));
  p.deblocking_filter_control_present_flag = uint8_t(r.u(1));
  if (p.deblocking_filter_control_present_flag) {
    p.deblocking_filter_override_enabled_flag = uint8_t(r.u(1));
    p.pps_deblocking_filter_disabled_flag = uint8_t(r.u(1));
    if (!p.pps_deblocking_filter_disabled_flag) {
      p.pps_beta_offset_div2 = r.se();
      p.pps_tc_offset_div2 = r.se();
    }
  }
  p.pps_scaling_list_data_present_flag = uint8_t(r.u(1));
  if (p.pps_scaling_list_data_present_flag) read_scaling_list_data(r, p.scaling_list);
  // Stops before the final fields once a scaling list broke a range or the unit ran short.
  if (!r.ok()) return;
  p.lists_modification_present_flag = uint8_t(r.u(1));
  p.log2_parallel_merge_level_minus2 = r.ue();
  p.slice_segment_header_extension_present_flag = uint8_t(r.u(1));
  p.pps_extension_flag = uint8_t(r.u(1));
}

void read_pred_weight_table(reader& r, Slice& s, const SPS& sps) {
  auto& w = s.pwt;
  // Separate colour planes count as chroma type 0, so no chroma weights are read.
  int chroma_array_type = sps.separate_colour_plane_flag ? 0 : int(sps.chroma_format_idc);
  w.luma_log2_weight_denom = r.ue();
  // The denominator is capped at 7.
  if (!r.check(w.luma_log2_weight_denom <= 7)) return;
  if (chroma_array_type != 0) w.delta_chroma_log2_weight_denom = r.se();
  auto read_list = [&](uint32_t active_minus1, uint8_t* luma_flag, uint8_t* chroma_flag, int32_t* delta_luma,
                       int32_t* luma_offset, int32_t (*delta_chroma)[2], int32_t (*chroma_offset)[2]) {
    // All luma flags come first, then all chroma flags, then the values for each flagged entry.
    // Entry counts are at most 15, from the check in read_slice.
    for (uint32_t i = 0; i <= active_minus1; ++i) luma_flag[i] = uint8_t(r.u(1));
    if (chroma_array_type != 0)
      for (uint32_t i = 0; i <= active_minus1; ++i) chroma_flag[i] = uint8_t(r.u(1));
    for (uint32_t i = 0; i <= active_minus1 && r.ok(); ++i) {
      if (luma_flag[i]) {
        delta_luma[i] = r.se();
        luma_offset[i] = r.se();
      }
      if (chroma_flag[i]) {
        for (int j = 0; j < 2; ++j) {
          delta_chroma[i][j] = r.se();
          chroma_offset[i][j] = r.se();
        }
      }
    }
  };
  read_list(s.num_ref_idx_l0_active_minus1, w.luma_weight_l0_flag, w.chroma_weight_l0_flag, w.delta_luma_weight_l0,
            w.luma_offset_l0, w.delta_chroma_weight_l0, w.delta_chroma_offset_l0);
  // Slice type 0 is a B slice, which also carries list 1. A P slice (type 1) has only list 0.
  if (s.slice_type == 0)
    read_list(s.num_ref_idx_l1_active_minus1, w.luma_weight_l1_flag, w.chroma_weight_l1_flag,
              w.delta_luma_weight_l1, w.luma_offset_l1, w.delta_chroma_weight_l1, w.delta_chroma_offset_l1);
}

// Reads a slice segment header against the PPS named in it and that PPS's SPS. Either one missing
// flags the slice without reading further. A dependent segment takes slice_type from
// parser.last_slice, so units must be given in stream order.
void read_slice(reader& r, Slice& s, const Parser& parser) {
  s.first_slice_segment_in_pic_flag = uint8_t(r.u(1));
  // NAL types 16 to 23 carry no_output_of_prior_pics_flag.
  if (s.nal_unit_type >= 16 && s.nal_unit_type <= 23) s.no_output_of_prior_pics_flag = uint8_t(r.u(1));
  s.slice_pic_parameter_set_id = r.ue();
  auto pps_it = parser.pps_map.find(s.slice_pic_parameter_set_id);
  if (pps_it == parser.pps_map.end()) {
    s.error = 1;
    return;
  }
  const PPS& pps = *pps_it->second;
  auto sps_it = parser.sps_map.find(pps.pps_seq_parameter_set_id);
  if (sps_it == parser.sps_map.end()) {
    s.error = 1;
    return;
  }
  const SPS& sps = *sps_it->second;

  // The SPS's block sizes were range-checked when it was stored.
  uint32_t ctb_log2 = sps.log2_min_luma_coding_block_size_minus3 + 3 + sps.log2_diff_max_min_luma_coding_block_size;
  uint64_t ctb = uint64_t(1) << ctb_log2;
  // Ceiling division. For example, 1920x1080 with 64-sample CTBs gives 30 x 17 = 510 CTBs, so the
  // segment address takes ceil_log2(510) = 9 bits.
  uint64_t width_ctbs = (sps.pic_width_in_luma_samples + ctb - 1) / ctb;
  uint64_t height_ctbs = (sps.pic_height_in_luma_samples + ctb - 1) / ctb;
  uint64_t pic_size_ctbs = width_ctbs * height_ctbs;

  if (!s.first_slice_segment_in_pic_flag) {
    if (pps.dependent_slice_segments_enabled_flag) s.dependent_slice_segment_flag = uint8_t(r.u(1));
    s.slice_segment_address = r.u(ceil_log2(pic_size_ctbs));
  }
  bool sao_on = false;
  if (s.dependent_slice_segment_flag) {
    // A dependent segment carries on the header of the segment before it;
    // the assembler reads slice_type after every unit, so keep it right.
    // Behind a missing or broken segment there is no header to carry on.
    if (!parser.last_slice || parser.last_slice->error) {
      s.error = 1;
      return;
    }
    s.slice_type = parser.last_slice->slice_type;
  }
  if (!s.dependent_slice_segment_flag) {
    // One bit is read per extra header bit, at most 7. The bits are discarded.
    r.u(pps.num_extra_slice_header_bits);  // slice_reserved_flag
    s.slice_type = r.ue();
    if (!r.check(s.slice_type <= 2)) return;
    if (pps.output_flag_present_flag) s.pic_output_flag = uint8_t(r.u(1));
    if (sps.separate_colour_plane_flag) s.colour_plane_id = uint8_t(r.u(2));
    uint32_t num_pic_total_curr = 0;
    // NAL types 19 and 20 code no POC LSB, reference sets or temporal MVP flag.
    if (s.nal_unit_type != 19 && s.nal_unit_type != 20) {
      int lsb_bits = int(sps.log2_max_pic_order_cnt_lsb_minus4) + 4;
      // The SPS check already keeps this at 16 or less. The guard keeps the read within read_bits'
      // 32 bits.
      if (!r.check(lsb_bits <= 31)) return;
      s.slice_pic_order_cnt_lsb = r.u(lsb_bits);
      s.short_term_ref_pic_set_sps_flag = uint8_t(r.u(1));
      const st_ref_pic_set* current = nullptr;
      if (!s.short_term_ref_pic_set_sps_flag) {
        // Passing num_short_term_ref_pic_sets as the index marks the slice-header case, so
        // delta_idx_minus1 is read.
        read_st_ref_pic_set(r, s.st_rps, sps.num_short_term_ref_pic_sets, sps);
        current = &s.st_rps;
      } else {
        // The index is coded only when there are two or more sets. With one set it stays 0.
        if (sps.num_short_term_ref_pic_sets > 1)
          s.short_term_ref_pic_set_idx = r.u(ceil_log2(sps.num_short_term_ref_pic_sets));
        if (!r.check(s.short_term_ref_pic_set_idx < sps.st_rps.size())) return;
        current = &sps.st_rps[s.short_term_ref_pic_set_idx];
      }
      if (!r.ok()) return;
      // num_pic_total_curr counts the reference pictures used by this picture. It decides below
      // whether list modification is present and how wide its entries are.
      for (auto f : current->used_by_curr_pic_s0_flag) num_pic_total_curr += f;
      for (auto f : current->used_by_curr_pic_s1_flag) num_pic_total_curr += f;
      if (current->inter_ref_pic_set_prediction_flag)
        for (auto f : current->used_by_curr_pic_flag) num_pic_total_curr += f;
      if (sps.long_term_ref_pics_present_flag) {
        // The count of SPS candidates is coded only when the SPS lists some.
        if (sps.num_long_term_ref_pics_sps > 0) s.num_long_term_sps = r.ue();
        s.num_long_term_pics = r.ue();
        if (!r.check(s.num_long_term_sps <= sps.num_long_term_ref_pics_sps && s.num_long_term_pics <= 32) ||
            !r.ok())
          return;
        for (uint32_t i = 0; i < s.num_long_term_sps + s.num_long_term_pics && r.ok(); ++i) {
          bool used = false;
          if (i < s.num_long_term_sps) {
            uint32_t idx = 0;
            if (sps.num_long_term_ref_pics_sps > 1) idx = r.u(ceil_log2(sps.num_long_term_ref_pics_sps));
            // A zero-width index reads as 0, so the check still applies when the SPS lists a
            // single candidate.
            if (!r.check(idx < sps.used_by_curr_pic_lt_sps_flag.size())) return;
            s.lt_idx_sps.push_back(idx);
            used = sps.used_by_curr_pic_lt_sps_flag[idx];
          } else {
            s.poc_lsb_lt.push_back(r.u(lsb_bits));
            s.used_by_curr_pic_lt_flag.push_back(uint8_t(r.u(1)));
            used = s.used_by_curr_pic_lt_flag.back();
          }
          num_pic_total_curr += used ? 1 : 0;
          s.delta_poc_msb_present_flag.push_back(uint8_t(r.u(1)));
          // The MSB cycle is coded only when its present flag is set; otherwise 0 is stored.
          s.delta_poc_msb_cycle_lt.push_back(s.delta_poc_msb_present_flag.back() ? r.ue() : 0);
        }
      }
      if (sps.sps_temporal_mvp_enabled_flag) s.slice_temporal_mvp_enabled_flag = uint8_t(r.u(1));
    }
    if (sps.sample_adaptive_offset_enabled_flag) {
      s.slice_sao_luma_flag = uint8_t(r.u(1));
      int chroma_array_type = sps.separate_colour_plane_flag ? 0 : int(sps.chroma_format_idc);
      if (chroma_array_type != 0) s.slice_sao_chroma_flag = uint8_t(r.u(1));
    }
    // This is used at the end of the header to decide whether the loop-filter-across-slices flag
    // is coded.
    sao_on = s.slice_sao_luma_flag || s.slice_sao_chroma_flag;
    if (s.slice_type == 0 || s.slice_type == 1) {
      // The PPS defaults apply unless the override flag replaces them. A P slice overrides list 0
      // only.
      s.num_ref_idx_l0_active_minus1 = pps.num_ref_idx_l0_default_active_minus1;
      s.num_ref_idx_l1_active_minus1 = pps.num_ref_idx_l1_default_active_minus1;
      s.num_ref_idx_active_override_flag = uint8_t(r.u(1));
      if (s.num_ref_idx_active_override_flag) {
        s.num_ref_idx_l0_active_minus1 = r.ue();
        if (s.slice_type == 0) s.num_ref_idx_l1_active_minus1 = r.ue();
      }
      // Both lists are capped at 14, which keeps the weight table within its 15 entries.
      if (!r.check(s.num_ref_idx_l0_active_minus1 <= 14 && s.num_ref_idx_l1_active_minus1 <= 14) || !r.ok())
        return;
      if (pps.lists_modification_present_flag && num_pic_total_curr > 1) {
        // For example, 3 current pictures give 2-bit list entries.
        int entry_bits = ceil_log2(num_pic_total_curr);
        s.rplm.ref_pic_list_modification_flag_l0 = uint8_t(r.u(1));
        if (s.rplm.ref_pic_list_modification_flag_l0)
          for (uint32_t i = 0; i <= s.num_ref_idx_l0_active_minus1; ++i) s.rplm.list_entry_l0.push_back(r.u(entry_bits));
        if (s.slice_type == 0) {
          s.rplm.ref_pic_list_modification_flag_l1 = uint8_t(r.u(1));
          if (s.rplm.ref_pic_list_modification_flag_l1)
            for (uint32_t i = 0; i <= s.num_ref_idx_l1_active_minus1; ++i)
              s.rplm.list_entry_l1.push_back(r.u(entry_bits));
        }
      }
      if (s.slice_type == 0) s.mvd_l1_zero_flag = uint8_t(r.u(1));
      if (pps.cabac_init_present_flag) s.cabac_init_flag = uint8_t(r.u(1));
      if (s.slice_temporal_mvp_enabled_flag) {
        // The flag is coded only for B slices. P slices keep the field's initial value.
        if (s.slice_type == 0) s.collocated_from_l0_flag = uint8_t(r.u(1));
        if ((s.collocated_from_l0_flag && s.num_ref_idx_l0_active_minus1 > 0) ||
            (!s.collocated_from_l0_flag && s.num_ref_idx_l1_active_minus1 > 0))
          s.collocated_ref_idx = r.ue();
      }
      if ((pps.weighted_pred_flag && s.slice_type == 1) || (pps.weighted_bipred_flag && s.slice_type == 0))
        read_pred_weight_table(r, s, sps);
      if (!r.ok()) return;
      s.five_minus_max_num_merge_cand = r.ue();
    }
    s.slice_qp_delta = r.se();
    if (pps.pps_slice_chroma_qp_offsets_present_flag) {
      s.slice_cb_qp_offset = r.se();
      s.slice_cr_qp_offset = r.se();
    }
    if (pps.deblocking_filter_override_enabled_flag) s.deblocking_filter_override_flag = uint8_t(r.u(1));
    if (s.deblocking_filter_override_flag) {
      s.slice_deblocking_filter_disabled_flag = uint8_t(r.u(1));
      if (!s.slice_deblocking_filter_disabled_flag) {
        s.slice_beta_offset_div2 = r.se();
        s.slice_tc_offset_div2 = r.se();
      }
    } else {
      // Without an override, the slice takes the PPS's deblocking setting, which the flag below
      // depends on.
      s.slice_deblocking_filter_disabled_flag = pps.pps_deblocking_filter_disabled_flag;
    }
    if (pps.pps_loop_filter_across_slices_enabled_flag && (sao_on || !s.slice_deblocking_filter_disabled_flag))
      s.slice_loop_filter_across_slices_enabled_flag = uint8_t(r.u(1));
  }
  if (!r.ok()) return;
  if (pps.tiles_enabled_flag || pps.entropy_coding_sync_enabled_flag) {
    s.num_entry_point_offsets = r.ue();
    // At most one entry point per CTB of the picture.
    if (!r.check(s.num_entry_point_offsets <= pic_size_ctbs)) return;
    if (s.num_entry_point_offsets > 0) {
      s.offset_len_minus1 = r.ue();
      if (!r.check(s.offset_len_minus1 <= 31)) return;
      // The offsets must fit in what is left of the unit.
      if (!r.check(int64_t(s.num_entry_point_offsets) * (s.offset_len_minus1 + 1) <= r.c.bits_left())) return;
      // The reserve is bounded by the picture's CTB count and by the bits left, both checked
      // above.
      s.entry_point_offset_minus1.reserve(s.num_entry_point_offsets);
      for (uint32_t i = 0; i < s.num_entry_point_offsets && r.ok(); ++i)
        s.entry_point_offset_minus1.push_back(r.u(int(s.offset_len_minus1) + 1));
    }
  }
  if (pps.slice_segment_header_extension_present_flag) {
    s.slice_segment_header_extension_length = r.ue();
    // The cap of 256 bounds the loop. The extension bytes are read and discarded.
    if (!r.check(s.slice_segment_header_extension_length <= 256)) return;
    for (uint32_t i = 0; i < s.slice_segment_header_extension_length && r.ok(); ++i) r.u(8);
  }
}

template <typename Unit>
void read_header(hevc_bit_cursor& c, Unit& unit) {
  // Reads the two-byte NAL unit header: 1 forbidden bit, a 6-bit type, a 6-bit layer id and a
  // 3-bit temporal id.
  c.read_bits(1);  // forbidden_zero_bit
  unit.nal_unit_type = int32_t(c.read_bits(6));
  unit.nuh_layer_id = uint8_t(c.read_bits(6));
  unit.nuh_temporal_id_plus1 = uint8_t(c.read_bits(3));
}

// Reads one parameter set and keeps it under its id. A set that broke a range
// or held an over-long code is not kept: later slices would be read against
// garbage. A short one (zeros past its end) is kept with its error flag, as
// the standard's inferred values allow.
template <typename Set, typename Read, typename Map, typename Id>
void read_parameter_set(hevc_bit_cursor& cursor, const NALUnit& header, Read read, Map& map, Id Set::*id) {
  // The set is built apart from the map, so an earlier set with the same id is replaced only if
  // this one passes.
  auto set = std::make_shared<Set>();
  // Copies the header fields into the set's NALUnit base before reading.
  static_cast<NALUnit&>(*set) = header;
  reader r{cursor, *set};
  read(r, *set);
  // A short unit is kept with its error flag set. Only range breaks and over-long codes prevent
  // storing below.
  if (cursor.failed()) set->error = 1;
  // Storing under an existing id replaces the older set for every later slice.
  if (!r.out_of_range && !cursor.bad_code) map[(*set).*id] = set;
}

}  // namespace

void Parser::parse_nal(const uint8_t* data, size_t size) {
  // The size limit lets the cursor's int32_t length hold the unit.
  if (!data || size == 0 || size > 0x7FFFFFFF) return;
  hevc_bit_cursor cursor(data, int32_t(size));
  NALUnit header;
  read_header(cursor, header);
  int type = header.nal_unit_type;
  // Types 0 to 9 and 16 to 21 are read as slice segments. The types between them are ignored.
  if ((type >= 0 && type <= 9) || (type >= 16 && type <= 21)) {
    auto slice = std::make_shared<Slice>();
    static_cast<NALUnit&>(*slice) = header;
    reader r{cursor, *slice};
    read_slice(r, *slice, *this);
    // An over-long code marks the slice even when no range check failed.
    if (cursor.bad_code) slice->error = 1;
    // The slice becomes last_slice even when broken, so a dependent segment that follows it is
    // refused.
    last_slice = std::move(slice);
  } else if (type == 32) {
    read_parameter_set<VPS>(cursor, header, read_vps, vps_map, &VPS::vps_video_parameter_set_id);
  } else if (type == 33) {
    read_parameter_set<SPS>(cursor, header, read_sps, sps_map, &SPS::sps_seq_parameter_set_id);
  } else if (type == 34) {
    read_parameter_set<PPS>(cursor, header, read_pps, pps_map, &PPS::pps_pic_parameter_set_id);
  }
  // Access unit delimiters, SEI and every other type change nothing.
}

}  // namespace HEVC
