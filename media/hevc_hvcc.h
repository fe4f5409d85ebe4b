// HEVC decoder configuration record (hvcC): built from a VPS, SPS and PPS,
// serialised, parsed back, and read out of an FLV HEVC sequence header. The
// SPS reader also yields picture size (conformance window applied) and fps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/codec_config.h"

struct hvcc_nal_array {
  uint8_t array_completeness = 0;
  uint8_t NAL_unit_type = 0;
  uint16_t numNalus = 0;
  std::vector<std::string> nalus;
};

struct hvcc_record {
  uint8_t configurationVersion = 1;
  uint8_t general_profile_space = 0;
  uint8_t general_tier_flag = 0;
  uint8_t general_profile_idc = 0;
  uint32_t general_profile_compatibility_flags = 0xFFFFFFFFu;
  uint64_t general_constraint_indicator_flags = 0xFFFFFFFFFFFFull;
  uint8_t general_level_idc = 0;
  uint16_t min_spatial_segmentation_idc = 4097;  // 4097: not yet known
  uint8_t parallelismType = 0;
  uint8_t chromaFormat = 0;
  uint8_t bitDepthLumaMinus8 = 0;
  uint8_t bitDepthChromaMinus8 = 0;
  uint16_t avgFrameRate = 0;
  uint8_t constantFrameRate = 0;
  uint8_t numTemporalLayers = 0;
  uint8_t temporalIdNested = 0;
  uint8_t lengthSizeMinusOne = 3;
  uint8_t numOfArrays = 0;
  hvcc_nal_array arrays[64];

  // From the SPS, not serialised.
  int32_t fps = 0;
  int32_t width = 0;   // displayed size: conformance window applied
  int32_t height = 0;
};

constexpr int kHvccMaxArrays = 64;

// Reset to the initial state above.
void hevc_hvcc_init(hvcc_record& record);

// Parameter-set readers (NAL unit header first, no start code; the input is
// not modified). 0, or -1 for an empty unit; the SPS reader also gives -1
// for more than 64 short-term reference picture sets, a bad reference index
// or any count beyond what the standard allows.
int hevc_parse_vps(const uint8_t* nal, size_t size, hvcc_record& record);
int hevc_parse_sps(const uint8_t* nal, size_t size, hvcc_record& record);
int hevc_parse_pps(const uint8_t* nal, size_t size, hvcc_record& record);

// Fills slot `index` with one NAL unit of `type`; -1 for an index outside
// the 64 slots.
int hevc_hvcc_add_nal_array(hvcc_record& record, int index, uint8_t type, const std::string& nal);

// Appends the serialised record. 0, or -1 (nothing written) unless the
// arrays hold 1-16 VPS, 1-32 SPS and 1-256 PPS.
int hevc_write_hvcc(hvcc_record& record, std::string& out);

// Reads an hvcC into `record` (reset by the caller). Bytes consumed, or -1
// (short, version not 1, more than 64 arrays or NAL units, overrun).
int hevc_parse_hvcc(hvcc_record& record, const uint8_t* data, size_t size);

// hvcC from vps, sps and pps, appended to `out`; always true (nothing is
// appended when a set is missing).
bool hevc_build_hvcc(const video_param_sets& sets, std::string& out);

// FLV HEVC sequence header (5-byte tag header + hvcC): fills `record` (size,
// fps, lengthSizeMinusOne) and replaces vps, sps and pps. 0 or -1.
int hevc_parse_hevc_seq_header(const uint8_t* data, size_t size, hvcc_record& record,
                               video_param_sets& sets);
int hevc_parse_hevc_seq_header(const std::string& payload, hvcc_record& record,
                               video_param_sets& sets);
