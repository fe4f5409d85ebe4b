// hvcC record: parameter-set readers, serialiser and parser.
#include "media/hevc_hvcc.h"

#include <algorithm>
#include <cstring>

namespace {

// Bit position over a private, emulation-prevention-free copy of a unit.
// Bits past the end read as zero; `failed` tells a caller to stop looping.
struct nal_bits {
  // Points into the caller's stripped copy and owns nothing, so that copy must outlive the reader.
  const uint8_t* data;
  // The length in bits of the copy, fixed at construction; reads beyond it return zero bits.
  int64_t size_bits;
  // It may run past size_bits, because reads and skips never stop at the end. failed() uses that
  // to tell a caller the unit ran short.
  int64_t position = 0;
  // This is set only by read_ue, when a code has too many leading zeros to be a field value.
  bool bad_code = false;

  nal_bits(const uint8_t* bytes, size_t size) : data(bytes), size_bits(int64_t(size) * 8) {}

  // Ending exactly on the last bit is not a failure. Only a read or skip beyond the last bit makes
  // position exceed size_bits.
  bool failed() const { return bad_code || position > size_bits; }

  // Reads n bits with the most significant bit first and packs them into the low end of the
  // result. For example, with byte 0xA0 at position 0, read_bits(3) gives binary 101, which is 5.
  // Callers pass n up to 48 here.
  uint64_t read_bits(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      int bit = 0;
      if (position < size_bits) bit = (data[position / 8] >> (7 - position % 8)) & 1;
      v = (v << 1) | uint64_t(bit);
      ++position;
    }
    return v;
  }

  // This has no bounds check. An overshoot is caught later by failed(), which compares position
  // against size_bits.
  void skip(int64_t n) { position += n; }

  // Decodes an unsigned Exp-Golomb code. It counts zero bits up to the first 1, then reads that
  // many more bits; the value is 2^zeros - 1 + those bits. For example, 00101 has two zeros and
  // then 01, so the value is 3 + 1 = 4. Signed fields are also read through this function and
  // discarded, because both codes use the same number of bits.
  uint32_t read_ue() {
    int zeros = 0;
    while (true) {
      if (position >= size_bits) {
        // The position is set past the end so that failed() reports the truncated code on the
        // caller's next check.
        position = size_bits + 1;  // the terminating bit is missing
        return 0;
      }
      if (read_bits(1)) break;
      // More than 31 zeros encodes no value any field here may take.
      if (++zeros > 31) {
        bad_code = true;
        return 0;
      }
    }
    // Since zeros is at most 31 here, the sum fits in 32 bits: at most (2^31 - 1) + (2^31 - 1).
    uint64_t v = read_bits(zeros);
    return uint32_t(((uint64_t(1) << zeros) - 1) + v);
  }
};

// Reads profile_tier_level and merges it into the record, so that the VPS and the SPS together
// decide one set of values. The profile space is overwritten, the tier and profile take the larger
// value, and the compatibility and constraint flags are ANDed into the all-ones starting values.
void read_ptl(nal_bits& r, hvcc_record& record, int max_sub_layers_minus1) {
  uint8_t profile_space = uint8_t(r.read_bits(2));
  uint8_t tier = uint8_t(r.read_bits(1));
  uint8_t profile_idc = uint8_t(r.read_bits(5));
  uint32_t compatibility = uint32_t(r.read_bits(32));
  uint64_t constraints = r.read_bits(48);
  uint8_t level = uint8_t(r.read_bits(8));

  record.general_profile_space = profile_space;
  // When this set's tier is above the tier merged so far, its level replaces the merged level.
  // Otherwise the larger of the two levels is kept.
  if (record.general_tier_flag < tier) record.general_level_idc = level;
  else record.general_level_idc = std::max(record.general_level_idc, level);
  record.general_tier_flag = std::max(record.general_tier_flag, tier);
  record.general_profile_idc = std::max(record.general_profile_idc, profile_idc);
  record.general_profile_compatibility_flags &= compatibility;
  record.general_constraint_indicator_flags &= constraints;

  // Eight slots are enough because both callers reject max_sub_layers_minus1 above 6 before
  // calling.
  uint8_t profile_present[8] = {}, level_present[8] = {};
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = uint8_t(r.read_bits(1));
    level_present[i] = uint8_t(r.read_bits(1));
  }
  // When sub-layers exist, the flag list is padded to eight pairs of 2 bits each. For example,
  // max_sub_layers_minus1 = 2 reads 2 pairs and skips 6 pairs, which is 12 bits.
  if (max_sub_layers_minus1 > 0)
    for (int i = max_sub_layers_minus1; i < 8; ++i) r.skip(2);
  for (int i = 0; i < max_sub_layers_minus1; ++i) {
    // A sub-layer profile is 88 bits: 2 + 1 + 5 + 32 compatibility bits + 4 flags + 44 reserved
    // bits. A sub-layer level is 8 bits.
    if (profile_present[i]) r.skip(88);
    if (level_present[i]) r.skip(8);
  }
}

// Walks the scaling-list syntax only to move the position past it; no value is kept. Six matrices
// are read for each size, but only two for the largest size.
void skip_scaling_lists(nal_bits& r) {
  for (int size_id = 0; size_id < 4 && !r.failed(); ++size_id) {
    int matrices = size_id == 3 ? 2 : 6;
    for (int matrix = 0; matrix < matrices && !r.failed(); ++matrix) {
      if (!r.read_bits(1)) {
        r.read_ue();  // scaling_list_pred_matrix_id_delta
        continue;
      }
      // The number of coefficients is capped at 64. Size 0 gives 16 coefficients, size 1 gives 64,
      // and sizes 2 and 3 would give 256 and 1024 but are cut to 64.
      int coefficients = std::min(64, 1 << (4 + 2 * size_id));
      if (size_id > 1) r.read_ue();  // scaling_list_dc_coef_minus8
      for (int i = 0; i < coefficients && !r.failed(); ++i) r.read_ue();
    }
  }
}

// Returns false when the set breaks the standard's ranges.
bool skip_st_ref_pic_set(nal_bits& r, int index, int count, uint32_t num_delta_pocs[64]) {
  // The prediction flag exists only for sets after the first, and the && makes sure it is not read
  // for set 0.
  if (index > 0 && r.read_bits(1)) {  // inter_ref_pic_set_prediction_flag
    if (index >= count) return false;
    r.skip(1);                         // delta_rps_sign
    r.read_ue();                       // abs_delta_rps_minus1
    uint32_t used = 0;
    // In the SPS the set is predicted from the set just before it. The loop runs that set's count
    // plus one times, so the upper bound is inclusive.
    for (uint32_t j = 0; j <= num_delta_pocs[index - 1] && !r.failed(); ++j) {
      bool used_by_curr = r.read_bits(1);
      // use_delta_flag is present only when used_by_curr_pic_flag is 0. Either flag set counts the
      // entry into the new set.
      bool use_delta = used_by_curr ? false : r.read_bits(1);
      if (used_by_curr || use_delta) ++used;
    }
    // The count is stored so that the next set can be predicted from this one.
    num_delta_pocs[index] = used;
    return true;
  }
  uint32_t negative = r.read_ue();
  uint32_t positive = r.read_ue();
  // Both are bounded by the decoded picture buffer size (at most 16).
  if (negative > 16 || positive > 16 || negative + positive > 16) return false;
  // This cannot exceed 16 after the check above, so the next set's prediction loop is bounded.
  num_delta_pocs[index] = negative + positive;
  // Each entry is a delta_poc_minus1 code followed by one used flag.
  for (uint32_t i = 0; i < negative + positive && !r.failed(); ++i) {
    r.read_ue();
    r.skip(1);
  }
  return true;
}

// For each CPB it skips the bit rate and the size codes, plus the two sub-picture codes when
// sub_pic is set, then the one-bit cbr_flag. It returns false once the unit has run short.
bool skip_sub_layer_hrd(nal_bits& r, uint32_t cpb_count, bool sub_pic) {
  for (uint32_t i = 0; i < cpb_count && !r.failed(); ++i) {
    r.read_ue();
    r.read_ue();
    if (sub_pic) {
      r.read_ue();
      r.read_ue();
    }
    r.skip(1);
  }
  return !r.failed();
}

bool skip_hrd(nal_bits& r, int max_sub_layers_minus1) {
  bool nal_present = r.read_bits(1);
  bool vcl_present = r.read_bits(1);
  bool sub_pic = false;
  if (nal_present || vcl_present) {
    sub_pic = r.read_bits(1);
    // These 19 bits are the tick divisor (8 bits), the DU removal delay length (5), one flag and
    // the DU output delay length (5).
    if (sub_pic) r.skip(19);
    // Bit-rate scale and CPB size scale, 4 bits each.
    r.skip(8);
    if (sub_pic) r.skip(4);
    // The three 5-bit delay lengths.
    r.skip(15);
  }
  for (int i = 0; i <= max_sub_layers_minus1 && !r.failed(); ++i) {
    bool fixed_general = r.read_bits(1);
    // When the general fixed-rate flag is set, the within-CVS flag is not coded and is taken as
    // set.
    bool fixed_within_cvs = fixed_general ? true : bool(r.read_bits(1));
    bool low_delay = false;
    if (fixed_within_cvs) r.read_ue();
    else low_delay = r.read_bits(1);
    // A low-delay sub-layer codes no CPB count, so it counts as one CPB.
    uint32_t cpb_cnt_minus1 = low_delay ? 0 : r.read_ue();
    // The cap of 31 bounds the sub-layer loops at 32 iterations and keeps the +1 below from
    // overflowing.
    if (cpb_cnt_minus1 > 31) return false;
    if (nal_present && !skip_sub_layer_hrd(r, cpb_cnt_minus1 + 1, sub_pic)) return false;
    if (vcl_present && !skip_sub_layer_hrd(r, cpb_cnt_minus1 + 1, sub_pic)) return false;
  }
  return !r.failed();
}

bool read_vui(nal_bits& r, hvcc_record& record, int max_sub_layers_minus1) {
  if (r.read_bits(1)) {                     // aspect_ratio_info_present_flag
    // An aspect-ratio index of 255 is followed by an explicit 16-bit width and 16-bit height.
    if (r.read_bits(8) == 255) r.skip(32);  // sar_width, sar_height
  }
  if (r.read_bits(1)) r.skip(1);  // overscan
  if (r.read_bits(1)) {           // video_signal_type_present_flag
    // Video format (3 bits) and the full-range flag (1 bit). A 24-bit colour description follows
    // only when its flag is set.
    r.skip(4);
    if (r.read_bits(1)) r.skip(24);
  }
  if (r.read_bits(1)) {  // chroma_loc_info_present_flag
    r.read_ue();
    r.read_ue();
  }
  // The neutral-chroma, field_seq and frame_field_info flags.
  r.skip(3);
  if (r.read_bits(1)) {  // default_display_window_flag
    for (int i = 0; i < 4; ++i) r.read_ue();
  }
  if (r.failed()) return false;
  if (r.read_bits(1)) {  // vui_timing_info_present_flag
    uint32_t num_units_in_tick = uint32_t(r.read_bits(32));
    uint32_t time_scale = uint32_t(r.read_bits(32));
    // No tick length means no rate: keep the one we have.
    if (!r.failed() && num_units_in_tick != 0) {
      // The rate is time_scale divided by num_units_in_tick. For example, 90000 / 3750 gives 24,
      // and 30000 / 1001 is cut to 29 by the int conversion.
      double rate = double(time_scale) / double(num_units_in_tick);
      // This range keeps the conversion to int32_t defined. A rate outside it leaves the earlier
      // fps in place.
      if (rate >= 1.0 && rate < 2147483647.0) record.fps = int32_t(rate);
    }
    if (r.read_bits(1)) r.read_ue();  // vui_num_ticks_poc_diff_one_minus1
    if (r.read_bits(1) && !skip_hrd(r, max_sub_layers_minus1)) return false;
  }
  if (r.read_bits(1)) {  // bitstream_restriction_flag
    // The three restriction flags before min_spatial_segmentation_idc.
    r.skip(3);
    uint32_t min_spatial = r.read_ue();
    if (min_spatial > 4095) return false;
    // Keeps the smallest value across all parameter sets. The record starts at 4097 ("not yet
    // known"), so the first set read always replaces it.
    if (!r.failed()) record.min_spatial_segmentation_idc = uint16_t(std::min<uint32_t>(record.min_spatial_segmentation_idc, min_spatial));
    // max_bytes_per_pic_denom, max_bits_per_min_cu_denom and the two motion-vector length limits.
    for (int i = 0; i < 4; ++i) r.read_ue();
  }
  return !r.failed();
}

// Private copy without emulation prevention; the caller's unit is untouched.
std::vector<uint8_t> rbsp_copy(const uint8_t* nal, size_t size) {
  // Copies the unit so that removing emulation-prevention bytes leaves the caller's buffer
  // unchanged. The copy is then trimmed to the length left in `length`.
  std::vector<uint8_t> copy(nal, nal + size);
  size_t length = copy.size();
  nal_strip_emulation_prevention(copy.data(), length);
  copy.resize(length);
  return copy;
}

// Appends the low 16 bits of v, high byte first, as hvcC lengths and counts need.
void put16(std::string& out, uint32_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

}  // namespace

void hevc_hvcc_init(hvcc_record& record) { record = hvcc_record{}; }

// A VPS supplies only the temporal layer count and the general profile, tier and level. A unit
// that runs out of bits still returns 0, with the missing bits read as zeros.
int hevc_parse_vps(const uint8_t* nal, size_t size, hvcc_record& record) {
  if (!nal || size == 0) return -1;
  auto rbsp = rbsp_copy(nal, size);
  nal_bits r(rbsp.data(), rbsp.size());
  // Skips the two-byte NAL unit header.
  r.skip(16);
  // The VPS id (4 bits), two base-layer flags and the maximum layer count (6 bits).
  r.skip(12);
  int max_sub_layers_minus1 = int(r.read_bits(3));
  // The limit of 6 keeps read_ptl's eight-slot arrays in bounds.
  if (max_sub_layers_minus1 > 6) return -1;
  // numTemporalLayers keeps the largest count seen over the VPS and the SPS.
  record.numTemporalLayers = uint8_t(std::max<int>(record.numTemporalLayers, max_sub_layers_minus1 + 1));
  // The temporal nesting flag and 16 reserved bits.
  r.skip(17);
  read_ptl(r, record, max_sub_layers_minus1);
  return 0;
}

// Fills the temporal fields, the profile, tier and level, the chroma format, the bit depths and
// the displayed size. It also fills fps and min_spatial_segmentation_idc from the VUI. Every
// skipped field must be walked in order, because the VUI comes last in the unit.
int hevc_parse_sps(const uint8_t* nal, size_t size, hvcc_record& record) {
  if (!nal || size == 0) return -1;
  auto rbsp = rbsp_copy(nal, size);
  nal_bits r(rbsp.data(), rbsp.size());
  r.skip(16);
  r.skip(4);  // sps_video_parameter_set_id
  int max_sub_layers_minus1 = int(r.read_bits(3));
  if (max_sub_layers_minus1 > 6) return -1;
  record.numTemporalLayers = uint8_t(std::max<int>(record.numTemporalLayers, max_sub_layers_minus1 + 1));
  // Unlike numTemporalLayers, the nesting flag is simply overwritten by each SPS read.
  record.temporalIdNested = uint8_t(r.read_bits(1));
  read_ptl(r, record, max_sub_layers_minus1);

  if (r.read_ue() > 15) return -1;  // sps_seq_parameter_set_id
  uint32_t chroma_format_idc = r.read_ue();
  if (chroma_format_idc > 3) return -1;
  record.chromaFormat = uint8_t(chroma_format_idc);
  // The && makes sure the separate-planes bit is read only for 4:4:4 chroma (chroma_format_idc 3).
  bool separate_planes = chroma_format_idc == 3 && r.read_bits(1);

  uint32_t width = r.read_ue();
  uint32_t height = r.read_ue();
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (r.read_bits(1)) {  // conformance_window_flag
    left = r.read_ue();
    right = r.read_ue();
    top = r.read_ue();
    bottom = r.read_ue();
  }
  if (r.failed() || width > 32768 || height > 32768) return -1;
  // Offsets count in chroma samples; the displayed picture is the window.
  uint64_t sub_width = (chroma_format_idc == 1 || chroma_format_idc == 2) && !separate_planes ? 2 : 1;
  uint64_t sub_height = chroma_format_idc == 1 && !separate_planes ? 2 : 1;
  int64_t shown_width = int64_t(width) - int64_t(sub_width * (left + right));
  int64_t shown_height = int64_t(height) - int64_t(sub_height * (top + bottom));
  // A window that leaves no picture, or offsets so large that they wrap, is refused.
  if (shown_width <= 0 || shown_height <= 0) return -1;
  record.width = int32_t(shown_width);
  record.height = int32_t(shown_height);

  uint32_t luma_minus8 = r.read_ue();
  uint32_t chroma_minus8 = r.read_ue();
  uint32_t log2_max_poc_lsb_minus4 = r.read_ue();
  if (luma_minus8 > 8 || chroma_minus8 > 8 || log2_max_poc_lsb_minus4 > 12) return -1;
  record.bitDepthLumaMinus8 = uint8_t(luma_minus8);
  record.bitDepthChromaMinus8 = uint8_t(chroma_minus8);

  bool ordering_all = r.read_bits(1);
  // Without ordering info for all sub-layers, only the highest sub-layer's three codes are
  // present.
  for (int i = ordering_all ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
    r.read_ue();
    r.read_ue();
    r.read_ue();
  }
  // The coding-block and transform-block sizes and the two transform depths, each one code.
  for (int i = 0; i < 6; ++i) r.read_ue();
  // The data-present flag is read only when scaling lists are enabled, which the && ensures.
  if (r.read_bits(1) && r.read_bits(1)) skip_scaling_lists(r);
  // The AMP and SAO flags.
  r.skip(2);            // amp, sample adaptive offset
  if (r.read_bits(1)) {  // pcm_enabled_flag
    // The PCM sample bit depths (4 + 4 bits), two block-size codes and the loop-filter flag.
    r.skip(8);
    r.read_ue();
    r.read_ue();
    r.skip(1);
  }
  if (r.failed()) return -1;

  uint32_t sets = r.read_ue();
  if (sets > 64) return -1;
  // This holds each set's entry count, so that a later set can be predicted from an earlier one.
  uint32_t num_delta_pocs[64] = {};
  for (uint32_t i = 0; i < sets; ++i) {
    if (!skip_st_ref_pic_set(r, int(i), int(sets), num_delta_pocs) || r.failed()) return -1;
  }
  if (r.read_bits(1)) {  // long_term_ref_pics_present_flag
    uint32_t count = r.read_ue();
    if (count > 32) return -1;
    // The LSB width is log2_max_poc_lsb_minus4 + 4, which the check above keeps at 16 or less. For
    // example, a value of 4 gives 8 bits. Each entry skips that width plus one used flag.
    int lsb_bits = std::min<int>(int(log2_max_poc_lsb_minus4) + 4, 16);
    for (uint32_t i = 0; i < count && !r.failed(); ++i) r.skip(lsb_bits + 1);
  }
  r.skip(2);  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
  if (r.read_bits(1) && !read_vui(r, record, max_sub_layers_minus1)) return -1;
  return 0;
}

// Reads only as far as the tiles and entropy-sync flags, which decide parallelismType.
int hevc_parse_pps(const uint8_t* nal, size_t size, hvcc_record& record) {
  if (!nal || size == 0) return -1;
  auto rbsp = rbsp_copy(nal, size);
  nal_bits r(rbsp.data(), rbsp.size());
  r.skip(16);
  r.read_ue();  // pps_pic_parameter_set_id
  r.read_ue();  // pps_seq_parameter_set_id
  // The dependent-slice, output and 3 extra-bits fields, sign hiding and cabac_init_present, 7
  // bits in all.
  r.skip(7);
  // The two default reference-index counts and init_qp_minus26. The last is a signed code with the
  // same length as an unsigned one.
  r.read_ue();
  r.read_ue();
  r.read_ue();
  // The constrained-intra and transform-skip flags.
  r.skip(2);
  if (r.read_bits(1)) r.read_ue();  // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
  // The Cb and Cr QP offsets, both signed codes.
  r.read_ue();
  r.read_ue();
  // The chroma-offset-present, weighted-pred, weighted-bipred and transquant-bypass flags.
  r.skip(4);
  bool tiles = r.read_bits(1);
  bool entropy_sync = r.read_bits(1);
  if (r.failed()) return -1;
  // Both flags give 0, entropy sync alone gives 3, tiles alone give 2, and neither gives 1.
  if (tiles && entropy_sync) record.parallelismType = 0;
  else if (entropy_sync) record.parallelismType = 3;
  else if (tiles) record.parallelismType = 2;
  else record.parallelismType = 1;
  return 0;
}

// numOfArrays counts calls, up to 64, rather than distinct slots. Callers therefore fill slots 0,
// 1, 2 in order, as hevc_build_hvcc does. numNalus is set to 1 while the unit is appended to the
// slot's list.
int hevc_hvcc_add_nal_array(hvcc_record& record, int index, uint8_t type, const std::string& nal) {
  if (index < 0 || index >= kHvccMaxArrays) return -1;
  auto& slot = record.arrays[index];
  slot.array_completeness = 0;
  slot.NAL_unit_type = type;
  slot.numNalus = 1;
  slot.nalus.push_back(nal);
  if (record.numOfArrays < kHvccMaxArrays) record.numOfArrays++;
  return 0;
}

int hevc_write_hvcc(hvcc_record& record, std::string& out) {
  // The version, the frame-rate fields and the two fields below are normalised before the check.
  // So even a refused record comes back changed.
  record.configurationVersion = 1;
  // A value still at 4097 (no SPS restriction seen) or otherwise out of range is written as 0. A
  // value of 0 then forces parallelismType 0.
  if (record.min_spatial_segmentation_idc > 4096) record.min_spatial_segmentation_idc = 0;
  if (record.min_spatial_segmentation_idc == 0) record.parallelismType = 0;
  record.avgFrameRate = 0;
  record.constantFrameRate = 0;
  if (record.numOfArrays == 0 || record.numOfArrays > kHvccMaxArrays) return -1;

  uint32_t vps = 0, sps = 0, pps = 0;
  for (int i = 0; i < record.numOfArrays; ++i) {
    const auto& array = record.arrays[i];
    // Only the units present are written, and each length is 16 bits.
    size_t present = std::min<size_t>(array.numNalus, array.nalus.size());
    for (size_t j = 0; j < present; ++j)
      if (array.nalus[j].size() > 0xFFFF) return -1;
    uint8_t type = array.NAL_unit_type & 0x3F;
    // The type counts use numNalus rather than the number of units held.
    if (type == 32) vps += array.numNalus;
    if (type == 33) sps += array.numNalus;
    if (type == 34) pps += array.numNalus;
  }
  if (vps < 1 || vps > 16 || sps < 1 || sps > 32 || pps < 1 || pps > 256) return -1;

  out.push_back(char(record.configurationVersion));
  // Packs the profile space (2 bits), the tier (1) and the profile idc (5) into one byte.
  out.push_back(char((record.general_profile_space & 3) << 6 | (record.general_tier_flag & 1) << 5 |
                     (record.general_profile_idc & 0x1F)));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(record.general_profile_compatibility_flags >> shift));
  // Takes the low 48 bits as six bytes, high byte first.
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(char(record.general_constraint_indicator_flags >> shift));
  out.push_back(char(record.general_level_idc));
  // Four reserved one-bits, then the 12-bit value.
  put16(out, 0xF000 | (record.min_spatial_segmentation_idc & 0xFFF));
  // The reserved bits are written as ones: 6 before parallelismType and chromaFormat, and 5 before
  // each bit depth.
  out.push_back(char(0xFC | (record.parallelismType & 3)));
  out.push_back(char(0xFC | (record.chromaFormat & 3)));
  out.push_back(char(0xF8 | (record.bitDepthLumaMinus8 & 7)));
  out.push_back(char(0xF8 | (record.bitDepthChromaMinus8 & 7)));
  put16(out, record.avgFrameRate);
  // Example: constantFrameRate 0, one temporal layer, nested 1 and lengthSizeMinusOne 3 give 0x0F.
  out.push_back(char((record.constantFrameRate & 3) << 6 | (record.numTemporalLayers & 7) << 3 |
                     (record.temporalIdNested & 1) << 2 | (record.lengthSizeMinusOne & 3)));
  out.push_back(char(record.numOfArrays));
  for (int i = 0; i < record.numOfArrays; ++i) {
    const auto& array = record.arrays[i];
    size_t present = std::min<size_t>(array.numNalus, array.nalus.size());
    // Each array starts with one byte holding the completeness bit and the 6-bit type, then a
    // 16-bit unit count.
    out.push_back(char((array.array_completeness & 1) << 7 | (array.NAL_unit_type & 0x3F)));
    put16(out, uint32_t(present));
    for (size_t j = 0; j < present; ++j) {
      put16(out, uint32_t(array.nalus[j].size()));
      out.append(array.nalus[j]);
    }
  }
  return 0;
}

// Reads the 23-byte fixed part, then each array's type byte, count and length-prefixed units.
// Units are appended, so a record that was not reset keeps its older units in front.
int hevc_parse_hvcc(hvcc_record& record, const uint8_t* data, size_t size) {
  if (!data || size < 23 || data[0] != 1) return -1;
  record.configurationVersion = data[0];
  record.general_profile_space = data[1] >> 6;
  record.general_tier_flag = (data[1] >> 5) & 1;
  record.general_profile_idc = data[1] & 0x1F;
  record.general_profile_compatibility_flags =
      uint32_t(data[2]) << 24 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 8 | data[5];
  uint64_t constraints = 0;
  for (int i = 6; i < 12; ++i) constraints = constraints << 8 | data[i];
  record.general_constraint_indicator_flags = constraints;
  record.general_level_idc = data[12];
  // The reserved bits are masked off, leaving only the 12-bit value.
  record.min_spatial_segmentation_idc = uint16_t((data[13] << 8 | data[14]) & 0xFFF);
  record.parallelismType = data[15] & 3;
  record.chromaFormat = data[16] & 3;
  record.bitDepthLumaMinus8 = data[17] & 7;
  record.bitDepthChromaMinus8 = data[18] & 7;
  record.avgFrameRate = uint16_t(data[19] << 8 | data[20]);
  record.constantFrameRate = data[21] >> 6;
  record.numTemporalLayers = (data[21] >> 3) & 7;
  record.temporalIdNested = (data[21] >> 2) & 1;
  record.lengthSizeMinusOne = data[21] & 3;
  // The record holds 64 array slots; a larger count would index past them.
  if (data[22] > kHvccMaxArrays) return -1;
  record.numOfArrays = data[22];
  size_t p = 23;
  int units = 0;
  for (int i = 0; i < record.numOfArrays; ++i) {
    // Each check above p keeps p at or below size, so size - p cannot wrap.
    if (size - p < 3) return -1;
    auto& array = record.arrays[i];
    array.array_completeness = data[p] >> 7;
    array.NAL_unit_type = data[p] & 0x3F;
    array.numNalus = uint16_t(data[p + 1] << 8 | data[p + 2]);
    p += 3;
    for (int j = 0; j < array.numNalus; ++j) {
      // The cap of 64 counts units across all arrays, not per array.
      if (++units > 64) return -1;
      if (size - p < 2) return -1;
      size_t length = size_t(data[p] << 8 | data[p + 1]);
      p += 2;
      if (size - p < length) return -1;
      array.nalus.emplace_back(reinterpret_cast<const char*>(data + p), length);
      p += length;
    }
  }
  // Returns the bytes consumed, which can be fewer than size when trailing data follows.
  return int(p);
}

bool hevc_build_hvcc(const video_param_sets& sets, std::string& out) {
  // A fresh record starts from the defaults: all-ones flags to AND into, and 4097 for the
  // segmentation value.
  hvcc_record record;
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  // The results are ignored, and an empty set returns -1 without touching the record. The VPS is
  // read before the SPS, so the SPS's tier and level merge over the VPS's.
  hevc_parse_vps(bytes(sets.vps), sets.vps.size(), record);
  hevc_parse_sps(bytes(sets.sps), sets.sps.size(), record);
  hevc_parse_pps(bytes(sets.pps), sets.pps.size(), record);
  // A missing set gets no array, so the count check refuses the record
  // instead of writing one with an empty parameter set.
  int index = 0;
  if (!sets.vps.empty()) hevc_hvcc_add_nal_array(record, index++, 32, sets.vps);
  if (!sets.sps.empty()) hevc_hvcc_add_nal_array(record, index++, 33, sets.sps);
  if (!sets.pps.empty()) hevc_hvcc_add_nal_array(record, index++, 34, sets.pps);
  // When the write refuses the record, nothing is appended to out, so out's size shows whether a
  // record was made.
  hevc_write_hvcc(record, out);
  return true;
}

int hevc_parse_hevc_seq_header(const uint8_t* data, size_t size, hvcc_record& record, video_param_sets& sets) {
  // The input must hold more than the 5-byte tag header.
  if (!data || size <= 5) return -1;
  hevc_hvcc_init(record);
  if (hevc_parse_hvcc(record, data + 5, size - 5) < 0) return -1;
  for (int i = 0; i < record.numOfArrays; ++i) {
    const auto& array = record.arrays[i];
    if (array.numNalus == 0 || array.nalus.empty()) continue;
    // Only the first unit of each type is taken. A type the record lacks leaves that entry of
    // `sets` as it was.
    if (array.NAL_unit_type == 32) sets.vps = array.nalus.front();
    else if (array.NAL_unit_type == 33) sets.sps = array.nalus.front();
    else if (array.NAL_unit_type == 34) sets.pps = array.nalus.front();
  }
  auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  // The sets are read again to fill width, height and fps, which the hvcC does not carry. Their
  // general fields merge over the values parsed from the hvcC.
  hevc_parse_vps(bytes(sets.vps), sets.vps.size(), record);
  hevc_parse_sps(bytes(sets.sps), sets.sps.size(), record);
  hevc_parse_pps(bytes(sets.pps), sets.pps.size(), record);
  return 0;
}

int hevc_parse_hevc_seq_header(const std::string& payload, hvcc_record& record, video_param_sets& sets) {
  return hevc_parse_hevc_seq_header(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), record,
                                    sets);
}
