// Stateless helpers that move AAC, H.264 and H.265 between the four forms the
// bridges meet: FLV sequence headers (AudioSpecificConfig, avcC), ADTS,
// Annex-B byte streams and 4-byte length-prefixed NAL units. Nothing here
// keeps state between calls; all input may come from a publisher, so every
// reader is bounded by its input and refuses absurd counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/stream_records.h"

// MSB-first bit cursor over [cur, end). Once a read runs past the end the
// error flag stays set and every later read yields 0.
struct bit_reader {
  const uint8_t* cur = nullptr;
  const uint8_t* end = nullptr;
  int32_t bit_offset = 0;  // bits of *cur already consumed
  int32_t error = 0;

  bit_reader() = default;
  bit_reader(const uint8_t* data, size_t size) : cur(data), end(data + size) {}

  // n in 0..64; past the end: 0 and error set.
  uint64_t read_bits(int n);
  // Exp-Golomb; more than 31 leading zeros sets the error (no value we read
  // needs more) and yields 0.
  uint64_t read_ue();
  int64_t read_se();
  bool failed() const { return error != 0; }
};

// ADTS fixed + variable header (no CRC), one field per member in wire order.
struct adts_header {
  int32_t syncword = 0;                            // 12
  int32_t id = 0;                                  // 1
  int32_t layer = 0;                               // 2
  int32_t protection_absent = 0;                   // 1
  int32_t profile = 0;                             // 2
  int32_t sampling_frequency_index = 0;            // 4
  int32_t private_bit = 0;                         // 1
  int32_t channel_configuration = 0;               // 3
  int32_t original_copy = 0;                       // 1
  int32_t home = 0;                                // 1
  int32_t copyright_identification_bit = 0;        // 1
  int32_t copyright_identification_start = 0;      // 1
  int32_t aac_frame_length = 0;                    // 13, header included
  int32_t adts_buffer_fullness = 0;                // 11
  int32_t number_of_raw_data_blocks_in_frame = 0;  // 2
};

// One NAL unit inside a caller's Annex-B buffer (start code excluded); valid
// only while that buffer is.
struct nal_unit_ref {
  uint8_t kind = 0;  // 1: 4-byte start code before it, 2: 3-byte start code
  int32_t size = 0;
  const uint8_t* data = nullptr;
};

// Current parameter sets of one video stream, each a whole NAL unit with its
// header and without start code.
struct video_param_sets {
  std::string sps;
  std::string pps;
  std::string vps;  // H.265 only
  std::string sei;  // last H.264 SEI seen by the converters

  // 00 00 00 01 sps 00 00 00 01 pps
  std::string h264_annexb() const;
  // 00 00 00 01 vps 00 00 00 01 sps 00 00 00 01 pps
  std::string h265_annexb() const;
};

// One H.264 NAL unit as the RTP-to-RTMP assembler classifies it.
struct nal_slice_info {
  uint8_t type = 0;
  int32_t size = 0;
  const uint8_t* data = nullptr;  // header byte first
  uint8_t kind = 0;               // 15 I/SI, 16 P/SP, 17 B, or 6/7/8
};

// AudioSpecificConfig sampling-frequency table; 0 for indexes 13-15.
uint32_t aac_sampling_frequency(int index);

// Removes emulation-prevention bytes (00 00 03 -> 00 00) in place.
void nal_strip_emulation_prevention(uint8_t* data, size_t& length);

// ADTS template from the first two AudioSpecificConfig bytes; false when
// fewer than 2 bytes. Set aac_frame_length = 7 + raw size per frame.
bool aac_adts_from_config(const uint8_t* config, size_t size, adts_header& out);
bool aac_adts_from_config(const std::string& config, adts_header& out);
bool aac_write_adts_header(const adts_header& header, uint8_t out[7]);
// Unpacks without checking; the caller compares syncword with 0xFFF.
bool aac_parse_adts_header(const uint8_t in[7], adts_header& out);
// Channels and sample rate from an FLV AAC sequence-header payload (2-byte
// FLV audio header, then the AudioSpecificConfig). false when empty.
bool aac_parse_flv_config(const uint8_t* data, size_t size, audio_info& info);
bool aac_parse_flv_config(const std::string& payload, audio_info& info);

// Splits an Annex-B buffer into NAL units, appended to `out` in order. The
// buffer must be longer than 4 bytes and begin with a start code (00 00 01,
// 00 00 00 01, or more leading zeros); otherwise false and nothing appended.
// Zero bytes before a start code are not part of the preceding unit.
bool annexb_split_nalus(const uint8_t* data, size_t size, std::vector<nal_unit_ref>& out);

// Annex-B access unit -> 4-byte length-prefixed NAL units in `out` (cleared
// first), tracking the parameter sets. h264 false means H.265.
// Returns 0 when a parameter set (or the H.264 SEI) changed, 1 for a key
// frame, 2 for any other frame.
int annexb_to_avcc_update_params(bool h264, const uint8_t* data, size_t size,
                                 video_param_sets& sets, std::string& out);
// First access unit of a stream: parameter sets taken without comparison.
// 0, or -1 unless sps and pps are known afterwards.
int h264_annexb_to_avcc(const uint8_t* data, size_t size, video_param_sets& sets, std::string& out);
// 0, or -1 unless vps, sps and pps are known afterwards.
int hevc_annexb_to_avcc(const uint8_t* data, size_t size, video_param_sets& sets, std::string& out);

// Picture size (after cropping) and frame rate from an H.264 SPS. raw_sps
// true: `data` is the SPS NAL unit; false: an FLV AVC sequence-header
// payload. The frame rate is left as it was when the SPS has no usable
// timing information. false when no SPS was found or it is unreadable.
bool h264_parse_sps_size_fps(bool raw_sps, const uint8_t* data, size_t size,
                             int32_t& width, int32_t& height, int32_t& fps);
bool h264_parse_sps_size_fps(bool raw_sps, const std::string& data,
                             int32_t& width, int32_t& height, int32_t& fps);

// Appends an avcC with one SPS and one PPS and 4-byte NAL lengths.
bool h264_build_avcc(const std::string& sps, const std::string& pps, std::string& out);

// FLV AVC sequence header (5-byte tag header + avcC) with exactly one SPS and
// one PPS. 0, or -1 (short), -2 (SPS count), -3/-4 (SPS truncated),
// -5 (PPS count), -6 (PPS truncated).
int h264_parse_avc_seq_header(const uint8_t* data, size_t size, int& nal_length_size,
                              video_param_sets& sets);
int h264_parse_avc_seq_header(const std::string& payload, int& nal_length_size,
                              video_param_sets& sets);

// Updates info.kind from the NAL type (and the slice type for slices).
int h264_classify_slice(nal_slice_info& info);
