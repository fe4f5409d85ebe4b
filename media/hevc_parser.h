// H.265 high-level syntax reader: VPS, SPS, PPS and slice segment headers,
// each read into an object that keeps the syntax elements under their
// standard names. The RTP-to-RTMP assembler feeds every NAL unit and reads
// the slice_type of the last slice to tell I, P and B pictures apart.
// Every count read from the stream is checked against the standard's range
// before it sizes anything; a unit that breaks a range is marked with its
// error flag and left partly filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace HEVC {

// Bit cursor that skips emulation-prevention bytes while reading, so the
// NAL unit is neither copied nor changed.
struct hevc_bit_cursor {
  // Borrowed pointer to the NAL unit bytes; the cursor has no destructor and frees nothing, so the
  // buffer must outlive every read.
  const uint8_t* data = nullptr;
  int32_t size = 0;
  int32_t position = 0;   // byte
  // Bits are taken from the most significant end first, so reading 3 bits at bit_index 7 of a byte
  // 0b101xxxxx returns 5 and leaves bit_index at 4.
  int32_t bit_index = 7;  // 7 (MSB) down to 0
  // Once set it stays set. Reads past the end return 0 and do not stop, so a reader must test
  // failed() after a group of reads to tell real zeros from missing data.
  bool overrun = false;   // a read reached past the end

  hevc_bit_cursor(const uint8_t* bytes, int32_t length) : data(bytes), size(length) {}
  // Up to 32 bits lets a whole u(32) element, such as vps_time_scale or a 32-bit entry point
  // offset, come back in one call.
  uint32_t read_bits(int n);  // n <= 32; past the end reads 0
  uint32_t read_bit() { return read_bits(1); }
  // Exp-Golomb; 32 or more leading zeros yield 0 and set `bad_code`.
  uint32_t read_ue();
  // Maps the ue code number k to a signed value: odd k gives (k+1)/2 and even k gives -k/2, so
  // codes 1, 2, 3 and 4 give 1, -1, 2 and -2.
  int32_t read_se();
  bool bad_code = false;
  bool failed() const { return overrun || bad_code; }
  // A 64-bit count stays exact for any int32 byte size, where size times 8 could pass the int32
  // limit.
  int64_t bits_left() const;
};

// Read in both the VPS and the SPS. The sub-layer arrays are indexed by sub-layer, and there are
// at most 7 sub-layers (max_sub_layers_minus1 up to 6), so 8 slots always suffice.
struct profile_tier_level {
  uint8_t general_profile_space = 0;
  uint8_t general_tier_flag = 0;
  uint8_t general_profile_idc = 0;
  // One flag for each profile index j from 0 to 31; all 32 are coded in the stream.
  uint8_t general_profile_compatibility_flag[32] = {};
  uint8_t general_progressive_source_flag = 0;
  uint8_t general_interlaced_source_flag = 0;
  uint8_t general_non_packed_constraint_flag = 0;
  uint8_t general_frame_only_constraint_flag = 0;
  uint8_t general_level_idc = 0;
  // Only entries below max_sub_layers_minus1 are coded. When that count is nonzero, the stream
  // pads with 2-bit reserved fields up to index 8 before the sub-layer profile data.
  uint8_t sub_layer_profile_present_flag[8] = {};
  uint8_t sub_layer_level_present_flag[8] = {};
  uint8_t sub_layer_profile_space[8] = {};
  uint8_t sub_layer_tier_flag[8] = {};
  uint8_t sub_layer_profile_idc[8] = {};
  uint8_t sub_layer_level_idc[8] = {};
};

// Each vector holds cpb_cnt_minus1+1 entries for one sub-layer. The du vectors carry data only
// when sub_pic_hrd_params_present_flag is set.
struct sub_layer_hrd_parameters {
  std::vector<uint32_t> bit_rate_value_minus1;
  std::vector<uint32_t> cpb_size_value_minus1;
  std::vector<uint32_t> cpb_size_du_value_minus1;
  std::vector<uint32_t> bit_rate_du_value_minus1;
  std::vector<uint8_t> cbr_flag;
};

struct hrd_parameters {
  uint8_t nal_hrd_parameters_present_flag = 0;
  uint8_t vcl_hrd_parameters_present_flag = 0;
  uint8_t sub_pic_hrd_params_present_flag = 0;
  uint8_t tick_divisor_minus2 = 0;
  uint8_t du_cpb_removal_delay_increment_length_minus1 = 0;
  uint8_t sub_pic_cpb_params_in_pic_timing_sei_flag = 0;
  uint8_t dpb_output_delay_du_length_minus1 = 0;
  uint8_t bit_rate_scale = 0;
  uint8_t cpb_size_scale = 0;
  uint8_t cpb_size_du_scale = 0;
  // 23 is the value inferred when the element is absent, which gives 24-bit delay fields in
  // buffering period and picture timing SEI.
  uint8_t initial_cpb_removal_delay_length_minus1 = 23;
  uint8_t au_cpb_removal_delay_length_minus1 = 23;
  uint8_t dpb_output_delay_length_minus1 = 23;
  uint8_t fixed_pic_rate_general_flag[8] = {};
  uint8_t fixed_pic_rate_within_cvs_flag[8] = {};
  uint32_t elemental_duration_in_tc_minus1[8] = {};
  uint8_t low_delay_hrd_flag[8] = {};
  // Range 0 to 31. For the same sub-layer index it sizes the vectors in nal_sub_layer and
  // vcl_sub_layer.
  uint32_t cpb_cnt_minus1[8] = {};
  sub_layer_hrd_parameters nal_sub_layer[8];
  sub_layer_hrd_parameters vcl_sub_layer[8];
};

struct vui_parameters {
  uint8_t aspect_ratio_info_present_flag = 0;
  uint8_t aspect_ratio_idc = 0;
  uint16_t sar_width = 0;
  uint16_t sar_height = 0;
  uint8_t overscan_info_present_flag = 0;
  uint8_t overscan_appropriate_flag = 0;
  uint8_t video_signal_type_present_flag = 0;
  // Nonzero defaults here and below are the values inferred when the enclosing present flag is 0,
  // so a reader can use them without testing the flag.
  uint8_t video_format = 5;
  uint8_t video_full_range_flag = 0;
  uint8_t colour_description_present_flag = 0;
  uint8_t colour_primaries = 2;
  uint8_t transfer_characteristics = 2;
  uint8_t matrix_coeffs = 2;
  uint8_t chroma_loc_info_present_flag = 0;
  uint32_t chroma_sample_loc_type_top_field = 0;
  uint32_t chroma_sample_loc_type_bottom_field = 0;
  uint8_t neutral_chroma_indication_flag = 0;
  uint8_t field_seq_flag = 0;
  uint8_t frame_field_info_present_flag = 0;
  uint8_t default_display_window_flag = 0;
  uint32_t def_disp_win_left_offset = 0;
  uint32_t def_disp_win_right_offset = 0;
  uint32_t def_disp_win_top_offset = 0;
  uint32_t def_disp_win_bottom_offset = 0;
  uint8_t vui_timing_info_present_flag = 0;
  uint32_t vui_num_units_in_tick = 0;
  uint32_t vui_time_scale = 0;
  uint8_t vui_poc_proportional_to_timing_flag = 0;
  uint32_t vui_num_ticks_poc_diff_one_minus1 = 0;
  uint8_t vui_hrd_parameters_present_flag = 0;
  hrd_parameters hrd;
  uint8_t bitstream_restriction_flag = 0;
  uint8_t tiles_fixed_structure_flag = 0;
  uint8_t motion_vectors_over_pic_boundaries_flag = 0;
  uint8_t restricted_ref_pic_lists_flag = 0;
  uint32_t min_spatial_segmentation_idc = 0;
  uint32_t max_bytes_per_pic_denom = 2;
  uint32_t max_bits_per_min_cu_denom = 1;
  uint32_t log2_max_mv_length_horizontal = 15;
  uint32_t log2_max_mv_length_vertical = 15;
};

struct scaling_list_data {
  uint8_t scaling_list_pred_mode_flag[4][6] = {};
  uint32_t scaling_list_pred_matrix_id_delta[4][6] = {};
  int32_t scaling_list_dc_coef_minus8[4][6] = {};
  // Each list holds 16 deltas for sizeId 0 and 64 for the larger sizes. For sizeId 3, only
  // matrixId 0 and 3 are coded.
  std::vector<int32_t> scaling_list_delta_coef[4][6];
};

struct st_ref_pic_set {
  uint8_t inter_ref_pic_set_prediction_flag = 0;
  // Coded only for a set inside a slice header. A set inside the SPS always predicts from the set
  // just before it.
  uint32_t delta_idx_minus1 = 0;
  uint8_t delta_rps_sign = 0;
  uint32_t abs_delta_rps_minus1 = 0;
  // In prediction mode, both vectors hold the reference set's NumDeltaPocs plus one entries. A
  // reference with 2 negative and 1 positive pictures gives 4 flags each.
  std::vector<uint8_t> used_by_curr_pic_flag;
  std::vector<uint8_t> use_delta_flag;
  uint32_t num_negative_pics = 0;
  uint32_t num_positive_pics = 0;
  std::vector<uint32_t> delta_poc_s0_minus1;
  std::vector<uint8_t> used_by_curr_pic_s0_flag;
  std::vector<uint32_t> delta_poc_s1_minus1;
  std::vector<uint8_t> used_by_curr_pic_s1_flag;
  // For a directly coded set this is num_negative_pics plus num_positive_pics. A later set that
  // predicts from this one reads its flag count from this value.
  uint32_t NumDeltaPocs = 0;  // derived
};

struct ref_pic_lists_modification {
  uint8_t ref_pic_list_modification_flag_l0 = 0;
  // One entry per active reference index, each read in Ceil(Log2(NumPicTotalCurr)) bits; 3 current
  // pictures give 2-bit entries.
  std::vector<uint32_t> list_entry_l0;
  uint8_t ref_pic_list_modification_flag_l1 = 0;
  std::vector<uint32_t> list_entry_l1;
};

// The 16 slots cover num_ref_idx_active_minus1 up to 14. The inner 2 is Cb then Cr, which are read
// only when the stream has chroma.
struct pred_weight_table {
  uint32_t luma_log2_weight_denom = 0;
  // Added to luma_log2_weight_denom to give the chroma denominator, which must lie in 0 to 7.
  int32_t delta_chroma_log2_weight_denom = 0;
  uint8_t luma_weight_l0_flag[16] = {};
  uint8_t chroma_weight_l0_flag[16] = {};
  int32_t delta_luma_weight_l0[16] = {};
  int32_t luma_offset_l0[16] = {};
  int32_t delta_chroma_weight_l0[16][2] = {};
  int32_t delta_chroma_offset_l0[16][2] = {};
  uint8_t luma_weight_l1_flag[16] = {};
  uint8_t chroma_weight_l1_flag[16] = {};
  int32_t delta_luma_weight_l1[16] = {};
  int32_t luma_offset_l1[16] = {};
  int32_t delta_chroma_weight_l1[16][2] = {};
  int32_t delta_chroma_offset_l1[16][2] = {};
};

class NALUnit {
 public:
  virtual ~NALUnit() = default;
  // Virtual, so code holding a NALUnit pointer to any derived unit gets the header's type.
  virtual int32_t get_type() const { return nal_unit_type; }

  // When set, every field after the stopping point keeps its default, so later fields of that unit
  // cannot be relied on.
  uint8_t error = 0;  // parsing of the unit stopped early
  int32_t nal_unit_type = 0;
  uint8_t nuh_layer_id = 0;
  // TemporalId is this value minus 1; the standard forbids 0 here.
  uint8_t nuh_temporal_id_plus1 = 0;
};

class VPS : public NALUnit {
 public:
  uint8_t vps_video_parameter_set_id = 0;
  uint8_t vps_base_layer_internal_flag = 0;
  uint8_t vps_base_layer_available_flag = 0;
  uint8_t vps_max_layers_minus1 = 0;
  uint8_t vps_max_sub_layers_minus1 = 0;
  uint8_t vps_temporal_id_nesting_flag = 0;
  profile_tier_level ptl;
  uint8_t vps_sub_layer_ordering_info_present_flag = 0;
  // Sized vps_max_sub_layers_minus1+1. When vps_sub_layer_ordering_info_present_flag is 0, the
  // stream codes values only for the highest sub-layer.
  std::vector<uint32_t> vps_max_dec_pic_buffering_minus1;
  std::vector<uint32_t> vps_max_num_reorder_pics;
  std::vector<uint32_t> vps_max_latency_increase_plus1;
  uint8_t vps_max_layer_id = 0;
  uint32_t vps_num_layer_sets_minus1 = 0;
  // Indexed by layer set, then by layer id up to vps_max_layer_id. Layer set 0 is never coded.
  std::vector<std::vector<uint8_t>> layer_id_included_flag;
  uint8_t vps_timing_info_present_flag = 0;
  uint32_t vps_num_units_in_tick = 0;
  uint32_t vps_time_scale = 0;
  uint8_t vps_poc_proportional_to_timing_flag = 0;
  uint32_t vps_num_ticks_poc_diff_one_minus1 = 0;
  uint32_t vps_num_hrd_parameters = 0;
  std::vector<uint32_t> hrd_layer_set_idx;
  // The entry for the first hrd set is not coded and is inferred to be 1.
  std::vector<uint8_t> cprms_present_flag;
  std::vector<hrd_parameters> hrd;
  uint8_t vps_extension_flag = 0;
};

class SPS : public NALUnit {
 public:
  uint8_t sps_video_parameter_set_id = 0;
  uint8_t sps_max_sub_layers_minus1 = 0;
  uint8_t sps_temporal_id_nesting_flag = 0;
  profile_tier_level ptl;
  uint32_t sps_seq_parameter_set_id = 0;
  // Range 0 to 3. separate_colour_plane_flag is coded only when this is 3.
  uint32_t chroma_format_idc = 0;
  uint8_t separate_colour_plane_flag = 0;
  uint32_t pic_width_in_luma_samples = 0;
  uint32_t pic_height_in_luma_samples = 0;
  uint8_t conformance_window_flag = 0;
  // Offsets count chroma samples. With 4:2:0 (chroma_format_idc 1), a 1920x1088 picture with
  // conf_win_bottom_offset 4 loses 8 rows and is output as 1920x1080.
  uint32_t conf_win_left_offset = 0;
  uint32_t conf_win_right_offset = 0;
  uint32_t conf_win_top_offset = 0;
  uint32_t conf_win_bottom_offset = 0;
  uint32_t bit_depth_luma_minus8 = 0;
  uint32_t bit_depth_chroma_minus8 = 0;
  // The slice header reads slice_pic_order_cnt_lsb in this value plus 4 bits; a value of 4 gives
  // 8-bit order counts.
  uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
  uint8_t sps_sub_layer_ordering_info_present_flag = 0;
  std::vector<uint32_t> sps_max_dec_pic_buffering_minus1;
  std::vector<uint32_t> sps_max_num_reorder_pics;
  std::vector<uint32_t> sps_max_latency_increase_plus1;
  uint32_t log2_min_luma_coding_block_size_minus3 = 0;
  uint32_t log2_diff_max_min_luma_coding_block_size = 0;
  uint32_t log2_min_luma_transform_block_size_minus2 = 0;
  uint32_t log2_diff_max_min_luma_transform_block_size = 0;
  uint32_t max_transform_hierarchy_depth_inter = 0;
  uint32_t max_transform_hierarchy_depth_intra = 0;
  uint8_t scaling_list_enabled_flag = 0;
  uint8_t sps_scaling_list_data_present_flag = 0;
  scaling_list_data scaling_list;
  uint8_t amp_enabled_flag = 0;
  uint8_t sample_adaptive_offset_enabled_flag = 0;
  uint8_t pcm_enabled_flag = 0;
  uint8_t pcm_sample_bit_depth_luma_minus1 = 0;
  uint8_t pcm_sample_bit_depth_chroma_minus1 = 0;
  uint32_t log2_min_pcm_luma_coding_block_size_minus3 = 0;
  uint32_t log2_diff_max_min_pcm_luma_coding_block_size = 0;
  uint8_t pcm_loop_filter_disabled_flag = 0;
  uint32_t num_short_term_ref_pic_sets = 0;
  // Holds at most 64 sets. A slice either names one of them by index or codes its own set, which
  // is numbered num_short_term_ref_pic_sets.
  std::vector<st_ref_pic_set> st_rps;
  uint8_t long_term_ref_pics_present_flag = 0;
  uint32_t num_long_term_ref_pics_sps = 0;
  std::vector<uint32_t> lt_ref_pic_poc_lsb_sps;
  std::vector<uint8_t> used_by_curr_pic_lt_sps_flag;
  uint8_t sps_temporal_mvp_enabled_flag = 0;
  uint8_t strong_intra_smoothing_enabled_flag = 0;
  uint8_t vui_parameters_present_flag = 0;
  vui_parameters vui;
  uint8_t sps_extension_flag = 0;
};

class PPS : public NALUnit {
 public:
  uint32_t pps_pic_parameter_set_id = 0;
  uint32_t pps_seq_parameter_set_id = 0;
  uint8_t dependent_slice_segments_enabled_flag = 0;
  uint8_t output_flag_present_flag = 0;
  // The slice header skips this many 1-bit reserved flags, read just before slice_type.
  uint8_t num_extra_slice_header_bits = 0;
  uint8_t sign_data_hiding_enabled_flag = 0;
  uint8_t cabac_init_present_flag = 0;
  // Range 0 to 14. A slice uses these counts unless its num_ref_idx_active_override_flag is set.
  uint32_t num_ref_idx_l0_default_active_minus1 = 0;
  uint32_t num_ref_idx_l1_default_active_minus1 = 0;
  int32_t init_qp_minus26 = 0;
  uint8_t constrained_intra_pred_flag = 0;
  uint8_t transform_skip_enabled_flag = 0;
  uint8_t cu_qp_delta_enabled_flag = 0;
  uint32_t diff_cu_qp_delta_depth = 0;
  int32_t pps_cb_qp_offset = 0;
  int32_t pps_cr_qp_offset = 0;
  uint8_t pps_slice_chroma_qp_offsets_present_flag = 0;
  uint8_t weighted_pred_flag = 0;
  uint8_t weighted_bipred_flag = 0;
  uint8_t transquant_bypass_enabled_flag = 0;
  uint8_t tiles_enabled_flag = 0;
  uint8_t entropy_coding_sync_enabled_flag = 0;
  uint32_t num_tile_columns_minus1 = 0;
  uint32_t num_tile_rows_minus1 = 0;
  uint8_t uniform_spacing_flag = 1;
  // Filled only when uniform_spacing_flag is 0, with num_tile_columns_minus1 entries; the width of
  // the last column is implied.
  std::vector<uint32_t> column_width_minus1;
  std::vector<uint32_t> row_height_minus1;
  uint8_t loop_filter_across_tiles_enabled_flag = 1;
  uint8_t pps_loop_filter_across_slices_enabled_flag = 0;
  uint8_t deblocking_filter_control_present_flag = 0;
  uint8_t deblocking_filter_override_enabled_flag = 0;
  uint8_t pps_deblocking_filter_disabled_flag = 0;
  int32_t pps_beta_offset_div2 = 0;
  int32_t pps_tc_offset_div2 = 0;
  uint8_t pps_scaling_list_data_present_flag = 0;
  scaling_list_data scaling_list;
  uint8_t lists_modification_present_flag = 0;
  uint32_t log2_parallel_merge_level_minus2 = 0;
  uint8_t slice_segment_header_extension_present_flag = 0;
  uint8_t pps_extension_flag = 0;
};

// Whether an element is present and how many bits several elements take depend on the PPS named by
// slice_pic_parameter_set_id and on that PPS's SPS, so those sets must be parsed before the slice.
class Slice : public NALUnit {
 public:
  uint8_t first_slice_segment_in_pic_flag = 0;
  uint8_t no_output_of_prior_pics_flag = 0;
  uint32_t slice_pic_parameter_set_id = 0;
  // In a dependent segment, most of the header, slice_type included, is not coded; those values
  // belong to the preceding independent segment.
  uint8_t dependent_slice_segment_flag = 0;
  // Read in Ceil(Log2(PicSizeInCtbsY)) bits. For example, 1920x1080 with 64x64 CTBs is 30 by 17,
  // or 510 CTBs, so 9 bits.
  uint32_t slice_segment_address = 0;
  uint32_t slice_type = 0;  // 0 B, 1 P, 2 I
  // 1 is inferred when the PPS's output_flag_present_flag is 0.
  uint8_t pic_output_flag = 1;
  uint8_t colour_plane_id = 0;
  uint32_t slice_pic_order_cnt_lsb = 0;
  uint8_t short_term_ref_pic_set_sps_flag = 0;
  st_ref_pic_set st_rps;
  // Read in Ceil(Log2(num_short_term_ref_pic_sets)) bits, and not read at all when there is one
  // set. For example, 5 sets give 3 bits.
  uint32_t short_term_ref_pic_set_idx = 0;
  uint32_t num_long_term_sps = 0;
  uint32_t num_long_term_pics = 0;
  // Entries below num_long_term_sps name an SPS candidate by index. Later entries code poc_lsb_lt
  // and used_by_curr_pic_lt_flag directly.
  std::vector<uint32_t> lt_idx_sps;
  std::vector<uint32_t> poc_lsb_lt;
  std::vector<uint8_t> used_by_curr_pic_lt_flag;
  std::vector<uint8_t> delta_poc_msb_present_flag;
  std::vector<uint32_t> delta_poc_msb_cycle_lt;
  uint8_t slice_temporal_mvp_enabled_flag = 0;
  uint8_t slice_sao_luma_flag = 0;
  uint8_t slice_sao_chroma_flag = 0;
  uint8_t num_ref_idx_active_override_flag = 0;
  uint32_t num_ref_idx_l0_active_minus1 = 0;
  uint32_t num_ref_idx_l1_active_minus1 = 0;
  ref_pic_lists_modification rplm;
  uint8_t mvd_l1_zero_flag = 0;
  uint8_t cabac_init_flag = 0;
  // 1 is inferred whenever the flag is not coded, which includes every P slice.
  uint8_t collocated_from_l0_flag = 1;
  uint32_t collocated_ref_idx = 0;
  pred_weight_table pwt;
  // MaxNumMergeCand is 5 minus this value, so values 0 to 4 give 1 to 5 candidates.
  uint32_t five_minus_max_num_merge_cand = 0;
  int32_t slice_qp_delta = 0;
  int32_t slice_cb_qp_offset = 0;
  int32_t slice_cr_qp_offset = 0;
  uint8_t deblocking_filter_override_flag = 0;
  uint8_t slice_deblocking_filter_disabled_flag = 0;
  int32_t slice_beta_offset_div2 = 0;
  int32_t slice_tc_offset_div2 = 0;
  uint8_t slice_loop_filter_across_slices_enabled_flag = 0;
  uint32_t num_entry_point_offsets = 0;
  uint32_t offset_len_minus1 = 0;
  // Each offset takes offset_len_minus1+1 bits, between 1 and 32, which read_bits can take in one
  // call.
  std::vector<uint32_t> entry_point_offset_minus1;
  uint32_t slice_segment_header_extension_length = 0;
};

class Parser {
 public:
  Parser() = default;
  ~Parser() = default;

  // One NAL unit, header first, no start code, emulation-prevention bytes
  // included. Effects: the parameter-set maps and last_slice.
  void parse_nal(const uint8_t* data, size_t size);

  std::map<uint32_t, std::shared_ptr<VPS>> vps_map;
  std::map<uint32_t, std::shared_ptr<SPS>> sps_map;
  std::map<uint32_t, std::shared_ptr<PPS>> pps_map;
  // A single pointer, so it holds at most one slice header at a time.
  std::shared_ptr<Slice> last_slice;
};

}  // namespace HEVC
