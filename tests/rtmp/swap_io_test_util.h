// Message builders for the tests of the disk and segment output (swap,
// HLS and DASH writers): FLV audio and video tag bodies with hand-made H.264
// parameter sets, wrapped in SharedBuffers, and a temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "media/codec_config.h"
#include "media/codec_test_util.h"
#include "rtmp/media_buffer.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace swap_io_test {

using test_support::log_capture;

struct temp_folder : test_support::temp_folder {
  temp_folder() : test_support::temp_folder("velmora_swapio") {}
};

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Baseline SPS of width_mbs x height_mbs macroblocks.
inline std::string make_sps(uint32_t width_mbs = 20, uint32_t height_mbs = 15) {
  codec_test::bit_writer w;
  w.put(0x67, 8);
  w.put(66, 8);
  w.put(0xC0, 8);
  w.put(30, 8);
  w.ue(0);  // sps id
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(2);  // pic_order_cnt_type
  w.ue(1);  // max_num_ref_frames
  w.put(0, 1);
  w.ue(width_mbs - 1);
  w.ue(height_mbs - 1);
  w.put(1, 1);  // frame_mbs_only
  w.put(1, 1);  // direct_8x8_inference
  w.put(0, 1);  // no cropping
  w.put(0, 1);  // no VUI
  w.trailing();
  return codec_test::escape_rbsp(w.bytes());
}

inline std::string make_pps() { return std::string("\x68\xCE\x38\x80", 4); }

// FLV AVC sequence header: 17 00 000000 + avcC.
inline std::string avc_header(const std::string& sps = make_sps(), const std::string& pps = make_pps()) {
  std::string out("\x17\x00\x00\x00\x00", 5);
  h264_build_avcc(sps, pps, out);
  return out;
}

// FLV AVC frame with 4-byte length-prefixed NAL units.
inline std::string avc_frame(bool key, int32_t cts, const std::vector<std::string>& units) {
  std::string out;
  out.push_back(char(key ? 0x17 : 0x27));
  out.push_back(1);
  out.push_back(char((cts >> 16) & 0xFF));
  out.push_back(char((cts >> 8) & 0xFF));
  out.push_back(char(cts & 0xFF));
  for (const std::string& unit : units) {
    const uint32_t n = static_cast<uint32_t>(unit.size());
    out.push_back(char(n >> 24));
    out.push_back(char(n >> 16));
    out.push_back(char(n >> 8));
    out.push_back(char(n));
    out += unit;
  }
  return out;
}

inline std::string idr_unit() { return std::string("\x65\x88\x84\x00\x33\x44", 6); }
inline std::string slice_unit() { return std::string("\x41\x9A\x02\x03\x04", 5); }

inline std::string key_frame(int32_t cts = 0) { return avc_frame(true, cts, {idr_unit()}); }
inline std::string inter_frame(int32_t cts = 0) { return avc_frame(false, cts, {slice_unit()}); }

// AAC-LC 44.1 kHz stereo: AudioSpecificConfig 12 10.
inline std::string aac_config(const std::string& asc = std::string("\x12\x10", 2)) {
  return std::string("\xAF\x00", 2) + asc;
}
inline std::string aac_frame(size_t bytes = 16, char fill = 0x21) { return std::string("\xAF\x01", 2) + std::string(bytes, fill); }
// G.711 A-law (7) or mu-law (8), 8 kHz mono 16-bit flags.
inline std::string g711_frame(uint8_t format, size_t bytes = 160, char fill = 0x55) {
  std::string out(1, char(format << 4 | 0x02));
  return out + std::string(bytes, fill);
}

// A media message owning its buffer.
inline std::unique_ptr<SharedBuffer> message(uint8_t type, uint32_t timestamp, const std::string& body) {
  auto buffer = std::make_unique<SharedBuffer>();
  buffer->reserve(static_cast<uint32_t>(body.size() + 1));
  std::copy(body.begin(), body.end(), buffer->data);
  buffer->length = static_cast<uint32_t>(body.size());
  buffer->type = type;
  buffer->timestamp = timestamp;
  buffer->state = kBufferMedia;
  return buffer;
}

inline std::unique_ptr<SharedBuffer> audio(uint32_t timestamp, const std::string& body) {
  return message(8, timestamp, body);
}
inline std::unique_ptr<SharedBuffer> video(uint32_t timestamp, const std::string& body) {
  return message(9, timestamp, body);
}

}  // namespace swap_io_test
