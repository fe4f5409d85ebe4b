// Bit cursor and the AAC / AVC configuration records the MP4 and DASH writers
// need: AudioSpecificConfig (for "mp4a.40.%u") and the avcC or a raw H.264
// stream (for "avc1.%02x%02x%02x"). Deliberately independent of the codec
// helpers in codec_config.h. Results: a count/length, or a negative error.
#pragma once

#include <cstddef>
#include <cstdint>

// MSB-first cursor; the caller owns it and the bytes.
struct mpeg4_bits {
  uint8_t* data = nullptr;  // readers never write through it
  uint32_t size = 0;        // bytes
  uint32_t bits = 0;        // position in bits from the start
  int32_t error = 0;        // -1 once a read or write would pass the end
};

// Next bit; past the end: 0, error -1, position unchanged.
int mpeg4_bits_read(mpeg4_bits* bits);
// Next n bits (n <= 64) MSB first; n > 64 or past the end: 0, error -1,
// position unchanged.
uint64_t mpeg4_bits_read_n(mpeg4_bits* bits, int n);
// Writes the low n bits of value at the position: the first partial byte is
// ORed in, whole bytes are stored. 0, or -1 (nothing written) when n > 64 or
// the bits would pass the end.
int mpeg4_bits_write_n(uint64_t value, mpeg4_bits* bits, int n);

struct mpeg4_aac_config {
  uint8_t profile;                          // audio object type
  uint8_t sampling_frequency_index;
  uint8_t channel_configuration;
  uint32_t sampling_frequency;              // Hz
  uint32_t extension_frequency;             // Hz of the SBR extension
  uint8_t extension_audio_object_type;      // 5 for SBR
  uint8_t extension_channel_configuration;
  uint8_t channels;
  int32_t sbr;
  int32_t ps;
  uint8_t pce[64];                          // program_config_element copy
  int32_t npce;                             // bytes used in pce
};

struct mpeg4_param_set {
  uint16_t bytes;
  uint8_t* data;  // points into mpeg4_avc_config::data
};

// Holds pointers into its own data area: do not copy it by value while in use.
struct mpeg4_avc_config {
  uint8_t profile;
  uint8_t compatibility;
  uint8_t level;
  uint8_t nal_length_size;  // 1-4
  uint8_t sps_count;        // <= 32
  uint8_t pps_count;        // <= 255
  mpeg4_param_set sps[32];
  mpeg4_param_set pps[256];
  uint8_t data[4096];
  int32_t data_used;
};

// Hz for a sampling-frequency index; 0 outside 0-12.
uint32_t mpeg4_aac_frequency(int index);

// -1 (bad/short), 2 (two-byte form) or the bytes the configuration occupies.
int mpeg4_aac_config_load(const uint8_t* data, size_t bytes, mpeg4_aac_config* aac);

// avcC -> bytes consumed, or -1. The counts are those of the sets actually
// held, never more than the record declares.
int mpeg4_avc_config_load(const uint8_t* data, size_t bytes, mpeg4_avc_config* avc);

// avcC, or an H.264 stream with Annex-B start codes or length prefixes:
// returns `bytes` when at least one SPS and one PPS are held, else 0.
int mpeg4_avc_config_from_stream(const uint8_t* data, size_t bytes, mpeg4_avc_config* avc);

// Exp-Golomb at *bit_offset (advanced). 0xFFFFFFFF when the code is longer
// than 32 bits or runs past the end (no valid id reaches that value).
uint32_t mpeg4_read_ue(const uint8_t* data, size_t bytes, size_t* bit_offset);
