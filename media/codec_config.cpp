// AAC / H.264 / H.265 configuration helpers shared by every protocol bridge.
#include "media/codec_config.h"

#include <cstring>

namespace {

// Indexed by the AAC sampling frequency index 0 to 12; aac_sampling_frequency returns 0 for any
// other index.
constexpr uint32_t kSamplingFrequencies[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                               22050, 16000, 12000, 11025, 8000,  7350};

bool same_bytes(const std::string& stored, const nal_unit_ref& unit) {
  // The sizes are compared first, so memcmp never reads past either buffer.
  return stored.size() == size_t(unit.size) && std::memcmp(stored.data(), unit.data, size_t(unit.size)) == 0;
}

void append_length_prefixed(std::string& out, const nal_unit_ref& unit) {
  const uint32_t n = uint32_t(unit.size);
  // A 4-byte big-endian length precedes each unit; a 300-byte unit gets 00 00 01 2C.
  const char prefix[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  out.append(prefix, 4);
  out.append(reinterpret_cast<const char*>(unit.data), n);
}

// The converters run per frame; one scratch list per thread spares an
// allocation for each of them.
std::vector<nal_unit_ref>& scratch_units() {
  // thread_local keeps the capacity across calls, while clear empties the contents. The reference
  // stays usable until the next scratch_units call on the same thread, which is why each converter
  // fetches it once.
  thread_local std::vector<nal_unit_ref> units;
  units.clear();
  return units;
}

}  // namespace

uint64_t bit_reader::read_bits(int n) {
  // Checked before the error flag, so a zero-width read neither sets nor reports an error.
  if (n == 0) return 0;
  // The error is sticky: after it is set, every read returns 0. Parsers can read on and test
  // failed() once.
  if (n < 0 || n > 64 || error) {
    error = 1;
    return 0;
  }
  uint64_t value = 0;
  while (n > 0) {
    // Running out of bytes mid-value discards the bits already gathered.
    if (cur >= end) {
      error = 1;
      return 0;
    }
    int available = 8 - bit_offset;
    int take = n < available ? n : available;
    uint32_t byte = *cur;
    // With bit_offset 3 and n 8, the first pass takes the byte's low 5 bits. The next pass takes
    // the top 3 bits of the following byte.
    uint32_t bits = (byte >> (available - take)) & ((1u << take) - 1u);
    value = (value << take) | bits;
    bit_offset += take;
    n -= take;
    if (bit_offset == 8) {
      ++cur;
      bit_offset = 0;
    }
  }
  return value;
}

uint64_t bit_reader::read_ue() {
  int zeros = 0;
  while (true) {
    uint64_t bit = read_bits(1);
    if (error) return 0;
    if (bit) break;
    // No syntax element we read is wider than 32 bits; a longer run is a
    // crafted or corrupt unit.
    if (++zeros > 31) {
      error = 1;
      return 0;
    }
  }
  uint64_t value = read_bits(zeros);
  if (error) return 0;
  // Exp-Golomb decoding: for bits 00101, zeros is 2 and the suffix is 01, so the value is 3 + 1 =
  // 4.
  return ((uint64_t(1) << zeros) - 1) + value;
}

int64_t bit_reader::read_se() {
  uint64_t k = read_ue();
  // Maps ue values 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2. A failed read gives 0.
  return (k & 1) ? int64_t((k + 1) / 2) : -int64_t(k / 2);
}

std::string video_param_sets::h264_annexb() const {
  static const char kStart[4] = {0, 0, 0, 1};
  std::string block;
  // Room for two 4-byte start codes plus both sets; the sets are stored without start codes.
  block.reserve(8 + sps.size() + pps.size());
  block.append(kStart, 4).append(sps).append(kStart, 4).append(pps);
  return block;
}

std::string video_param_sets::h265_annexb() const {
  static const char kStart[4] = {0, 0, 0, 1};
  std::string block;
  // Same as h264_annexb, with three start codes for VPS, SPS and PPS.
  block.reserve(12 + vps.size() + sps.size() + pps.size());
  block.append(kStart, 4).append(vps).append(kStart, 4).append(sps).append(kStart, 4).append(pps);
  return block;
}

uint32_t aac_sampling_frequency(int index) {
  return (index >= 0 && index < 13) ? kSamplingFrequencies[index] : 0;
}

void nal_strip_emulation_prevention(uint8_t* data, size_t& length) {
  // Inputs shorter than 3 bytes cannot hold 00 00 03 and are left as they are.
  if (!data || length < 3) return;
  size_t write = 0;
  int zeros = 0;  // zero bytes just before, counted on the received bytes
  for (size_t read = 0; read < length; ++read) {
    uint8_t byte = data[read];
    if (zeros >= 2 && byte == 3) {
      // The counter resets after a dropped 03, so in 00 00 03 03 only the first 03 goes. length
      // shrinks by one for each dropped byte.
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    data[write++] = byte;
  }
  length = write;
}

bool aac_adts_from_config(const uint8_t* config, size_t size, adts_header& out) {
  if (!config || size < 2) return false;
  // Reads the first two AudioSpecificConfig bytes. For 12 10: object type 2 gives profile 1, the
  // index is ((0x12 << 1) & 0xF) | 0 = 4 (44100 Hz), and the channels are 2.
  uint8_t a = config[0], b = config[1];
  out = adts_header{};
  out.syncword = 0xFFF;
  out.id = 0;
  out.layer = 0;
  out.protection_absent = 1;
  out.profile = (a >> 3) - 1;
  out.sampling_frequency_index = ((a << 1) & 0xF) | (b >> 7);
  out.channel_configuration = (b >> 3) & 0xF;
  // Counts only the 7 header bytes; protection_absent 1 means no CRC follows.
  out.aac_frame_length = 7;
  // 0x7FF is the ADTS buffer-fullness value for variable bitrate.
  out.adts_buffer_fullness = 0x7FF;
  out.number_of_raw_data_blocks_in_frame = 0;
  return true;
}

bool aac_adts_from_config(const std::string& config, adts_header& out) {
  return aac_adts_from_config(reinterpret_cast<const uint8_t*>(config.data()), config.size(), out);
}

bool aac_write_adts_header(const adts_header& h, uint8_t out[7]) {
  uint64_t v = 0;
  // Each field is masked to its width, so out-of-range values are truncated rather than spilling
  // into the next field.
  auto put = [&v](int32_t field, int width) { v = (v << width) | (uint64_t(uint32_t(field)) & ((1ull << width) - 1)); };
  put(h.syncword, 12);
  put(h.id, 1);
  put(h.layer, 2);
  put(h.protection_absent, 1);
  put(h.profile, 2);
  put(h.sampling_frequency_index, 4);
  put(h.private_bit, 1);
  put(h.channel_configuration, 3);
  put(h.original_copy, 1);
  put(h.home, 1);
  put(h.copyright_identification_bit, 1);
  put(h.copyright_identification_start, 1);
  put(h.aac_frame_length, 13);
  put(h.adts_buffer_fullness, 11);
  put(h.number_of_raw_data_blocks_in_frame, 2);
  // The widths add up to 56 bits, written most significant byte first.
  for (int i = 0; i < 7; ++i) out[i] = uint8_t(v >> (8 * (6 - i)));
  return true;
}

bool aac_parse_adts_header(const uint8_t in[7], adts_header& h) {
  uint64_t v = 0;
  for (int i = 0; i < 7; ++i) v = (v << 8) | in[i];
  // The inverse of aac_write_adts_header, reading fields from bit 56 down. No field, not even the
  // syncword, is checked, so the result is always true.
  int shift = 56;
  auto take = [&](int width) {
    shift -= width;
    return int32_t((v >> shift) & ((1ull << width) - 1));
  };
  h.syncword = take(12);
  h.id = take(1);
  h.layer = take(2);
  h.protection_absent = take(1);
  h.profile = take(2);
  h.sampling_frequency_index = take(4);
  h.private_bit = take(1);
  h.channel_configuration = take(3);
  h.original_copy = take(1);
  h.home = take(1);
  h.copyright_identification_bit = take(1);
  h.copyright_identification_start = take(1);
  h.aac_frame_length = take(13);
  h.adts_buffer_fullness = take(11);
  h.number_of_raw_data_blocks_in_frame = take(2);
  return true;
}

bool aac_parse_flv_config(const uint8_t* data, size_t size, audio_info& info) {
  if (!data || size == 0) return false;
  bit_reader reader(data, size);
  reader.read_bits(16);  // FLV sound flags and AAC packet type
  auto read_rate = [&reader]() -> uint32_t {
    int index = int(reader.read_bits(4));
    // Index 15 is the escape for an explicit 24-bit frequency.
    return index == 15 ? uint32_t(reader.read_bits(24)) : aac_sampling_frequency(index);
  };
  uint32_t object_type = uint32_t(reader.read_bits(5));
  // Object type 31 is an escape: the real type is 32 plus the next 6 bits.
  if (object_type == 31) object_type = 32 + uint32_t(reader.read_bits(6));
  uint32_t rate = read_rate();
  info.channels = uint8_t(reader.read_bits(4));
  int channel_configuration = info.channels;
  // Types 5 and 29 carry an extension frequency directly after the channel field.
  if (object_type == 5 || object_type == 29) {
    rate = read_rate();  // SBR/PS: output rate
  } else if (object_type >= 1 && object_type <= 4 && channel_configuration != 0) {
    // Backward-compatible HE-AAC puts SBR in a sync extension behind the
    // GASpecificConfig; without it the core rate would be reported as the
    // stream's rate, half of what a player outputs.
    reader.read_bits(1);                            // frameLengthFlag
    if (reader.read_bits(1)) reader.read_bits(14);  // dependsOnCoreCoder
    if (reader.read_bits(1)) reader.read_bits(1);   // extensionFlag, extensionFlag3
    // Counts the bits left before the optional sync extension. It needs 16: an 11-bit sync word
    // and a 5-bit type.
    size_t left = size_t(reader.end - reader.cur) * 8 - size_t(reader.bit_offset);
    if (!reader.failed() && left >= 16 && reader.read_bits(11) == 0x2B7) {
      uint64_t extension = reader.read_bits(5);
      // Extension type 5 plus a set sbrPresentFlag means an extension frequency follows; a failed
      // read or a zero keeps the core rate.
      if (extension == 5 && reader.read_bits(1)) {
        uint32_t extended = read_rate();
        if (!reader.failed() && extended) rate = extended;
      }
    }
  }
  // Any non-empty input returns true; fields whose reads failed hold 0.
  info.sample_rate = rate;
  return true;
}

bool aac_parse_flv_config(const std::string& payload, audio_info& info) {
  return aac_parse_flv_config(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), info);
}

bool annexb_split_nalus(const uint8_t* data, size_t size, std::vector<nal_unit_ref>& out) {
  // The size must fit in nal_unit_ref's int32 size field.
  if (!data || size <= 4 || size > 0x7FFFFFFF) return false;
  // Any number (two or more) of zero bytes, then 01.
  size_t lead = 0;
  while (lead < size && data[lead] == 0) ++lead;
  // The input must begin with a start code, as in 00 00 00 01 67..., where lead is 3.
  if (lead < 2 || lead >= size || data[lead] != 1) return false;

  size_t i = 0;     // scan index
  size_t a = 0;     // start of the current unit
  uint8_t kind = 0; // 0 before the first start code
  // A unit never ends in a zero byte; zeros before a start code are
  // trailing_zero_8bits / the zero_byte of a 4-byte code, not unit data.
  auto emit = [&](size_t stop) {
    while (stop > a && data[stop - 1] == 0) --stop;
    out.push_back(nal_unit_ref{kind, int32_t(stop - a), data + a});
  };
  while (i + 2 < size) {
    if (data[i] != 0) {
      const void* zero = std::memchr(data + i + 1, 0, size - i - 1);
      if (!zero) break;
      // memchr jumps straight to the next zero byte, since only a zero can begin a start code.
      i = size_t(static_cast<const uint8_t*>(zero) - data);
      continue;
    }
    if (data[i + 1] != 0) {
      // A start code at i or i+1 would need data[i+1] to be zero, so both positions are skipped.
      i += 2;
      continue;
    }
    uint8_t c = data[i + 2];
    if (c >= 2) {
      // A byte of 2 or more after 00 00 rules out start codes at i, i+1 and i+2.
      i += 3;
      continue;
    }
    if (c == 1) {  // 00 00 01
      // The previous unit ends at i. kind records whether the new unit's code had 3 bytes (2) or 4
      // bytes (1).
      if (kind) emit(i);
      a = i + 3;
      kind = 2;
      i += 3;
      continue;
    }
    // A trailing 00 00 00 stops the scan; the final emit trims those zeros.
    if (i + 3 >= size) break;
    uint8_t d = data[i + 3];
    if (d == 1) {  // 00 00 00 01
      if (kind) emit(i);
      a = i + 4;
      kind = 1;
      i += 4;
    } else if (d == 0) {
      ++i;  // a longer zero run: the start code may begin one byte later
    } else {
      i += 4;
    }
  }
  // The last unit runs to the end of the input; an empty one is not emitted.
  if (kind && size > a) emit(size);
  return true;
}

int annexb_to_avcc_update_params(bool h264, const uint8_t* data, size_t size, video_param_sets& sets,
                                 std::string& out) {
  auto& units = scratch_units();
  // If splitting fails, units stays empty, out ends up empty and the result is 2.
  annexb_split_nalus(data, size, units);
  out.clear();
  bool changed = false, key = false;
  auto update = [&changed](std::string& stored, const nal_unit_ref& unit) {
    if (same_bytes(stored, unit)) return;
    stored.assign(reinterpret_cast<const char*>(unit.data), size_t(unit.size));
    changed = true;
  };
  for (const auto& unit : units) {
    if (unit.size <= 0) continue;
    if (h264) {
      int type = unit.data[0] & 0x1F;
      switch (type) {
        // Types 5 and 15 mark a key frame. SEI and parameter sets are stored rather than
        // forwarded, and type 9 (access unit delimiter) is dropped.
        case 5:
        case 15:
          key = true;
          append_length_prefixed(out, unit);
          break;
        case 6: update(sets.sei, unit); break;
        case 7: update(sets.sps, unit); break;
        case 8: update(sets.pps, unit); break;
        case 9: break;
        default: append_length_prefixed(out, unit);
      }
    } else {
      // The HEVC unit type sits in bits 1 to 6 of the first header byte; types 16 to 21 count as
      // key frames.
      int type = (unit.data[0] >> 1) & 0x3F;
      if (type >= 16 && type <= 21) {
        key = true;
        append_length_prefixed(out, unit);
      } else if (type == 32) {
        update(sets.vps, unit);
      } else if (type == 33) {
        update(sets.sps, unit);
      } else if (type == 34) {
        update(sets.pps, unit);
      } else {
        append_length_prefixed(out, unit);
      }
    }
  }
  // 0 when any stored parameter set changed, else 1 for a key frame, else 2.
  return changed ? 0 : key ? 1 : 2;
}

int h264_annexb_to_avcc(const uint8_t* data, size_t size, video_param_sets& sets, std::string& out) {
  auto& units = scratch_units();
  annexb_split_nalus(data, size, units);
  out.clear();
  for (const auto& unit : units) {
    if (unit.size <= 0) continue;
    auto bytes = reinterpret_cast<const char*>(unit.data);
    switch (unit.data[0] & 0x1F) {
      // Unlike the update variant, the sets are always overwritten and nothing reports a change.
      case 7: sets.sps.assign(bytes, size_t(unit.size)); break;
      case 8: sets.pps.assign(bytes, size_t(unit.size)); break;
      case 6: sets.sei.assign(bytes, size_t(unit.size)); break;
      case 9: break;
      default: append_length_prefixed(out, unit);
    }
  }
  // Sets kept from earlier calls count too, so 0 only means both are now non-empty.
  return (!sets.sps.empty() && !sets.pps.empty()) ? 0 : -1;
}

int hevc_annexb_to_avcc(const uint8_t* data, size_t size, video_param_sets& sets, std::string& out) {
  auto& units = scratch_units();
  annexb_split_nalus(data, size, units);
  out.clear();
  for (const auto& unit : units) {
    if (unit.size <= 0) continue;
    auto bytes = reinterpret_cast<const char*>(unit.data);
    switch ((unit.data[0] >> 1) & 0x3F) {
      case 32: sets.vps.assign(bytes, size_t(unit.size)); break;
      case 33: sets.sps.assign(bytes, size_t(unit.size)); break;
      case 34: sets.pps.assign(bytes, size_t(unit.size)); break;
      default: append_length_prefixed(out, unit);
    }
  }
  // 0 once VPS, SPS and PPS have all been seen, in this call or an earlier one.
  return (!sets.vps.empty() && !sets.sps.empty() && !sets.pps.empty()) ? 0 : -1;
}

namespace {

void skip_h264_scaling_list(bit_reader& r, int entries) {
  int last = 8, next = 8;
  for (int j = 0; j < entries && !r.failed(); ++j) {
    if (next != 0) {
      int64_t delta = r.read_se();
      // next_scale = (last + delta_scale + 256) % 256; a 0 ends the list early.
      next = int((last + delta + 256) % 256);
    }
    last = next == 0 ? last : next;
    if (next == 0) break;  // the rest of the list repeats the last scale
  }
}

// Reads an SPS (emulation prevention already removed). false when the SPS
// is unusable before the picture size is known.
bool read_h264_sps(const uint8_t* sps, size_t size, int32_t& width, int32_t& height, int32_t& fps) {
  bit_reader r(sps, size);
  // The NAL header byte must carry type 7.
  if ((r.read_bits(8) & 0x1F) != 7 || r.failed()) return false;
  uint32_t profile_idc = uint32_t(r.read_bits(8));
  r.read_bits(16);  // constraint flags, level_idc
  if (r.read_ue() > 31) return false;  // seq_parameter_set_id
  uint64_t chroma_format_idc = 1;
  bool separate_planes = false;
  if (profile_idc == 100 || profile_idc == 110 || profile_idc == 122 || profile_idc == 244 ||
      profile_idc == 44 || profile_idc == 83 || profile_idc == 86 || profile_idc == 118) {
    chroma_format_idc = r.read_ue();
    if (chroma_format_idc > 3) return false;
    if (chroma_format_idc == 3) separate_planes = r.read_bits(1) != 0;
    r.read_ue();                                  // bit_depth_luma_minus8
    r.read_ue();                                  // bit_depth_chroma_minus8
    r.read_bits(1);                               // qpprime_y_zero_transform_bypass_flag
    if (r.read_bits(1)) {                         // seq_scaling_matrix_present_flag
      // 4:4:4 has 12 lists, other formats 8. The first 6 are 4x4 lists with 16 entries, the rest
      // 8x8 lists with 64.
      int lists = chroma_format_idc == 3 ? 12 : 8;
      for (int i = 0; i < lists && !r.failed(); ++i)
        if (r.read_bits(1)) skip_h264_scaling_list(r, i < 6 ? 16 : 64);
    }
  }
  r.read_ue();  // log2_max_frame_num_minus4
  uint64_t poc_type = r.read_ue();
  if (poc_type == 0) {
    r.read_ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type == 1) {
    r.read_bits(1);
    r.read_ue();
    r.read_ue();
    uint64_t cycle = r.read_ue();
    if (cycle > 255) return false;  // num_ref_frames_in_pic_order_cnt_cycle range
    for (uint64_t i = 0; i < cycle && !r.failed(); ++i) r.read_ue();
  }
  r.read_ue();      // max_num_ref_frames
  r.read_bits(1);   // gaps_in_frame_num_value_allowed_flag
  uint64_t width_mbs = r.read_ue() + 1;
  // Height is in map units, which are doubled below for field coding.
  uint64_t height_units = r.read_ue() + 1;
  uint64_t frame_mbs_only = r.read_bits(1);
  if (!frame_mbs_only) r.read_bits(1);  // mb_adaptive_frame_field_flag
  r.read_bits(1);                       // direct_8x8_inference_flag
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (r.read_bits(1)) {
    left = r.read_ue();
    right = r.read_ue();
    top = r.read_ue();
    bottom = r.read_ue();
  }
  if (r.failed()) return false;
  // Largest level allows 139264 macroblocks per frame; anything past a few
  // thousand a side is not a picture.
  if (width_mbs > 4096 || height_units > 4096) return false;
  // Crop units: chroma subsampling (none for monochrome or separate colour
  // planes), doubled vertically for field coding.
  uint64_t chroma_array_type = separate_planes ? 0 : chroma_format_idc;
  uint64_t crop_x = (chroma_array_type == 1 || chroma_array_type == 2) ? 2 : 1;
  uint64_t crop_y = (chroma_array_type == 1 ? 2 : 1) * (2 - frame_mbs_only);
  int64_t w = int64_t(width_mbs * 16) - int64_t(crop_x * (left + right));
  // For 1920x1080 4:2:0 progressive: width_mbs 120 and height_units 68, with bottom crop 4 and
  // crop_y 2, give w = 1920 and h = 1088 - 8 = 1080.
  int64_t h = int64_t(height_units * (2 - frame_mbs_only) * 16) - int64_t(crop_y * (top + bottom));
  // Crops that would wrap the arithmetic or leave no picture are rejected.
  if (left + right > 65536 || top + bottom > 65536 || w <= 0 || h <= 0) return false;
  width = int32_t(w);
  height = int32_t(h);

  // Without VUI the size is returned and fps keeps the caller's value.
  if (!r.read_bits(1)) return true;  // vui_parameters_present_flag
  if (r.read_bits(1)) {              // aspect_ratio_info_present_flag
    // Aspect ratio code 255 (Extended_SAR) is followed by a 16-bit width and a 16-bit height.
    if (r.read_bits(8) == 255) r.read_bits(32);
  }
  if (r.read_bits(1)) r.read_bits(1);  // overscan
  if (r.read_bits(1)) {                // video_signal_type_present_flag
    r.read_bits(4);
    if (r.read_bits(1)) r.read_bits(24);
  }
  if (r.read_bits(1)) {  // chroma_loc_info_present_flag
    r.read_ue();
    r.read_ue();
  }
  if (r.read_bits(1)) {  // timing_info_present_flag
    uint64_t num_units_in_tick = r.read_bits(32);
    uint64_t time_scale = r.read_bits(32);
    // A zero tick or scale carries no rate; keep what the caller had.
    if (!r.failed() && num_units_in_tick != 0 && time_scale != 0) {
      // For 60000 / (2 × 1001) the rate is 29.97, truncated to 29.
      float rate = float(time_scale) / (2.0f * float(num_units_in_tick));
      // The upper bound keeps the float-to-int conversion in range.
      if (rate >= 1.0f && rate < 2147483520.0f) fps = int32_t(rate);
    }
  }
  return true;
}

}  // namespace

bool h264_parse_sps_size_fps(bool raw_sps, const uint8_t* data, size_t size, int32_t& width, int32_t& height,
                             int32_t& fps) {
  if (!data || size == 0) return false;
  const uint8_t* sps = data;
  size_t sps_size = size;
  if (!raw_sps) {
    // 5-byte FLV video header, configurationVersion, profile, compatibility,
    // level, length size, SPS count, 16-bit SPS length, SPS.
    if (size < 14 || (data[10] & 0x1F) == 0) return false;
    size_t declared = (size_t(data[11]) << 8) | data[12];
    sps = data + 13;
    // The declared length is clamped to the bytes actually present.
    sps_size = declared < size - 13 ? declared : size - 13;
  }
  // Emulation bytes are stripped in a copy, which leaves the caller's buffer untouched; sps_size
  // shrinks to match.
  std::vector<uint8_t> copy(sps, sps + sps_size);
  nal_strip_emulation_prevention(copy.data(), sps_size);
  return read_h264_sps(copy.data(), sps_size, width, height, fps);
}

bool h264_parse_sps_size_fps(bool raw_sps, const std::string& data, int32_t& width, int32_t& height,
                             int32_t& fps) {
  return h264_parse_sps_size_fps(raw_sps, reinterpret_cast<const uint8_t*>(data.data()), data.size(), width,
                                 height, fps);
}

bool h264_build_avcc(const std::string& sps, const std::string& pps, std::string& out) {
  // The profile bytes come from the SPS, and both lengths are 16-bit fields.
  if (sps.size() < 4 || sps.size() > 0xFFFF || pps.size() > 0xFFFF) return false;
  out.push_back(char(0x01));
  out.append(sps, 1, 3);
  // 0xFF carries the reserved bits and a 4-byte length size; 0xE1 carries the reserved bits and
  // one SPS.
  out.push_back(char(0xFF));
  out.push_back(char(0xE1));
  out.push_back(char(sps.size() >> 8));
  out.push_back(char(sps.size()));
  out.append(sps);
  out.push_back(char(0x01));
  out.push_back(char(pps.size() >> 8));
  out.push_back(char(pps.size()));
  out.append(pps);
  return true;
}

int h264_parse_avc_seq_header(const uint8_t* p, size_t size, int& nal_length_size, video_param_sets& sets) {
  if (!p || size < 13) return -1;
  // The offsets assume a 5-byte FLV video header; the low two bits of p[9] are lengthSizeMinusOne.
  nal_length_size = (p[9] & 3) + 1;
  if ((p[10] & 0x1F) != 1) return -2;
  size_t sps_length = (size_t(p[11]) << 8) | p[12];
  if (size < 13 + sps_length) return -3;
  // The SPS is stored before the PPS is checked, so results -4 to -6 still leave sets.sps updated.
  sets.sps.assign(reinterpret_cast<const char*>(p + 13), sps_length);
  if (size < 16 + sps_length) return -4;
  if ((p[13 + sps_length] & 0x1F) != 1) return -5;
  size_t pps_length = (size_t(p[14 + sps_length]) << 8) | p[15 + sps_length];
  if (size < 16 + sps_length + pps_length) return -6;
  sets.pps.assign(reinterpret_cast<const char*>(p + 16 + sps_length), pps_length);
  return 0;
}

int h264_parse_avc_seq_header(const std::string& payload, int& nal_length_size, video_param_sets& sets) {
  return h264_parse_avc_seq_header(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                                   nal_length_size, sets);
}

int h264_classify_slice(nal_slice_info& info) {
  if (info.type == 1 || info.type == 2 || info.type == 5) {
    size_t span = (info.data && info.size > 2) ? size_t(info.size) - 2 : 0;
    // Reads after the one-byte NAL header. With no data the reader is empty, the reads fail and
    // give 0, and the slice counts as P (kind 16).
    bit_reader r(info.data ? info.data + 1 : nullptr, span);
    r.read_ue();  // first_mb_in_slice
    uint64_t slice_type = r.read_ue();
    if (slice_type > 9) slice_type = 0;
    if (slice_type >= 5) slice_type -= 5;
    info.kind = (slice_type == 1) ? 17 : (slice_type == 2 || slice_type == 4) ? 15 : 16;
  } else if (info.type == 6 || info.type == 7 || info.type == 8) {
    // SEI, SPS and PPS keep their type as kind; any other type leaves kind unchanged.
    info.kind = info.type;
  }
  return 0;
}
