// Shared helpers of the media tests: a bit writer for hand-made parameter
// sets, and running ffmpeg/ffprobe on clips made in a temporary folder.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace codec_test {

class bit_writer {
 public:
  void put(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) put_bit(int((value >> i) & 1));
  }
  void ue(uint32_t value) {
    uint64_t v = uint64_t(value) + 1;
    int bits = 0;
    while ((v >> bits) > 1) ++bits;
    put(0, bits);
    put(v, bits + 1);
  }
  void se(int32_t value) { ue(value > 0 ? uint32_t(2 * value - 1) : uint32_t(-2 * int64_t(value))); }
  // rbsp_trailing_bits
  void trailing() {
    put_bit(1);
    while (bit_ % 8) put_bit(0);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void put_bit(int b) {
    if (bit_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(0x80 >> (bit_ % 8));
    ++bit_;
  }
  std::vector<uint8_t> bytes_;
  int bit_ = 0;
};

// Inserts emulation-prevention bytes: the form a NAL unit travels in.
inline std::string escape_rbsp(const std::vector<uint8_t>& rbsp) {
  std::string out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(char(b));
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

inline const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

inline std::string hex(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int v : list) s.push_back(char(v));
  return s;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), std::streamsize(data.size()));
}

// Runs a shell command and returns its standard output.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  int rc = pclose(pipe);
  if (status) *status = rc;
  return out;
}

inline bool have_ffmpeg() {
  static int state = -1;
  if (state < 0) {
    int rc = 1;
    run("ffmpeg -hide_banner -version >/dev/null 2>&1 && ffprobe -hide_banner -version >/dev/null 2>&1", &rc);
    state = rc == 0 ? 1 : 0;
  }
  return state == 1;
}

// A private folder under /tmp, removed with the object.
class temp_dir {
 public:
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return folder_ / name; }

 private:
  test_support::temp_folder folder_{"velmora-media"};
  std::filesystem::path path_{folder_.path};
};

// The payload of the first box of type `fourcc` anywhere in an MP4 file
// (sample-entry children included, found by scanning for the type).
inline std::string find_box(const std::string& file, const char* fourcc) {
  size_t at = 0;
  while ((at = file.find(fourcc, at)) != std::string::npos) {
    if (at >= 4) {
      auto b = [&](size_t i) { return uint32_t(uint8_t(file[i])); };
      uint32_t size = b(at - 4) << 24 | b(at - 3) << 16 | b(at - 2) << 8 | b(at - 1);
      if (size >= 8 && at - 4 + size <= file.size()) return file.substr(at + 4, size - 8);
    }
    at += 4;
  }
  return {};
}

// --- hand-made H.265 SPS ---------------------------------------------------
struct hevc_sps_options {
  uint32_t width = 1920;
  uint32_t height = 1088;
  uint32_t crop_bottom = 0;  // in chroma rows (4:2:0: two luma lines each)
  uint32_t short_term_sets = 1;
  bool inter_predicted_second_set = false;
  bool timing = false;
  uint32_t num_units_in_tick = 1;
  uint32_t time_scale = 50;
  bool hrd_fixed_rate = false;  // hrd with fixed_pic_rate_general_flag 1
  uint32_t long_term_count = 0;
};

inline void write_hevc_ptl(bit_writer& w) {
  w.put(0, 2);           // profile space
  w.put(0, 1);           // tier
  w.put(1, 5);           // Main
  w.put(0x60000000, 32); // compatibility: Main, Main10
  w.put(0x9, 4);         // progressive, frame only
  w.put(0, 44);
  w.put(93, 8);          // level 3.1
}

inline std::string make_hevc_sps(const hevc_sps_options& o) {
  bit_writer w;
  w.put(0x4201, 16);  // NAL header, type 33
  w.put(0, 4);        // sps_video_parameter_set_id
  w.put(0, 3);        // sps_max_sub_layers_minus1
  w.put(1, 1);        // temporal id nesting
  write_hevc_ptl(w);
  w.ue(0);            // sps id
  w.ue(1);            // 4:2:0
  w.ue(o.width);
  w.ue(o.height);
  w.put(o.crop_bottom ? 1 : 0, 1);
  if (o.crop_bottom) {
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(o.crop_bottom);
  }
  w.ue(0);  // bit depth luma
  w.ue(0);  // bit depth chroma
  w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4
  w.put(1, 1);
  w.ue(4);  // max_dec_pic_buffering_minus1
  w.ue(0);
  w.ue(0);
  w.ue(0);  // log2_min_luma_coding_block_size_minus3
  w.ue(3);  // -> 64x64 CTB
  w.ue(0);
  w.ue(3);
  w.ue(0);
  w.ue(0);
  w.put(0, 1);  // scaling lists
  w.put(0, 2);  // amp, sao
  w.put(0, 1);  // pcm
  w.ue(o.short_term_sets);
  for (uint32_t i = 0; i < o.short_term_sets; ++i) {
    if (i > 0) w.put(o.inter_predicted_second_set && i == 1 ? 1 : 0, 1);
    if (o.inter_predicted_second_set && i == 1) {
      w.put(0, 1);  // delta_rps_sign
      w.ue(0);      // abs_delta_rps_minus1
      // set 0 has 1 delta POC: two flag pairs
      w.put(1, 1);  // used_by_curr_pic_flag
      w.put(0, 1);  // used_by_curr_pic_flag
      w.put(1, 1);  // use_delta_flag
      continue;
    }
    w.ue(1);  // num_negative_pics
    w.ue(0);  // num_positive_pics
    w.ue(0);
    w.put(1, 1);
  }
  w.put(o.long_term_count ? 1 : 0, 1);
  if (o.long_term_count) {
    w.ue(o.long_term_count);
    for (uint32_t i = 0; i < o.long_term_count && i < 64; ++i) w.put(i, 9);
  }
  w.put(1, 1);  // temporal mvp
  w.put(0, 1);  // strong intra smoothing
  w.put(o.timing ? 1 : 0, 1);  // vui
  if (o.timing) {
    w.put(0, 1);  // aspect
    w.put(0, 1);  // overscan
    w.put(0, 1);  // video signal
    w.put(0, 1);  // chroma loc
    w.put(0, 3);
    w.put(0, 1);  // default display window
    w.put(1, 1);  // timing
    w.put(o.num_units_in_tick, 32);
    w.put(o.time_scale, 32);
    w.put(0, 1);  // poc proportional
    w.put(o.hrd_fixed_rate ? 1 : 0, 1);
    if (o.hrd_fixed_rate) {
      w.put(1, 1);  // nal hrd present
      w.put(0, 1);  // vcl
      w.put(0, 1);  // sub pic
      w.put(0, 8);  // bit rate scale, cpb size scale
      w.put(0, 15); // three lengths
      w.put(1, 1);  // fixed_pic_rate_general_flag
      w.ue(0);      // elemental_duration_in_tc_minus1 (no low_delay flag follows)
      w.ue(1);      // cpb_cnt_minus1 -> two entries
      for (int i = 0; i < 2; ++i) {
        w.ue(1000);
        w.ue(2000);
        w.put(0, 1);
      }
    }
    w.put(0, 1);  // bitstream restriction
  }
  w.put(0, 1);  // sps extension
  w.trailing();
  return escape_rbsp(w.bytes());
}

inline std::string make_hevc_vps() {
  bit_writer w;
  w.put(0x4001, 16);
  w.put(0, 4);
  w.put(3, 2);
  w.put(0, 6);
  w.put(0, 3);
  w.put(1, 1);
  w.put(0xFFFF, 16);
  write_hevc_ptl(w);
  w.put(1, 1);
  w.ue(4);
  w.ue(0);
  w.ue(0);
  w.put(0, 6);
  w.ue(0);
  w.put(0, 1);  // timing
  w.put(0, 1);  // extension
  w.trailing();
  return escape_rbsp(w.bytes());
}

inline std::string make_hevc_pps(bool tiles, bool entropy_sync, uint32_t pps_id = 0, bool dependent = false) {
  bit_writer w;
  w.put(0x4401, 16);
  w.ue(pps_id);
  w.ue(0);
  w.put(dependent ? 1 : 0, 1);  // dependent_slice_segments_enabled_flag
  w.put(0, 6);
  w.ue(0);
  w.ue(0);
  w.se(0);
  w.put(0, 2);
  w.put(0, 1);  // cu_qp_delta
  w.se(0);
  w.se(0);
  w.put(0, 4);
  w.put(tiles ? 1 : 0, 1);
  w.put(entropy_sync ? 1 : 0, 1);
  if (tiles) {
    w.ue(1);
    w.ue(1);
    w.put(1, 1);  // uniform
    w.put(1, 1);
  }
  w.put(1, 1);  // loop filter across slices
  w.put(0, 1);  // deblocking control
  w.put(0, 1);  // scaling list
  w.put(0, 1);  // lists modification
  w.ue(0);
  w.put(0, 1);
  w.put(0, 1);
  w.trailing();
  return escape_rbsp(w.bytes());
}

}  // namespace codec_test
