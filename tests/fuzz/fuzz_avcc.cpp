// AVC configuration records and Annex-B handling: avcC loaders, the FLV AVC
// sequence header, the Annex-B splitter and the length-prefix converters.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/codec_config.h"
#include "media/mp4_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto avc = std::make_unique<mpeg4_avc_config>();
  int used = mpeg4_avc_config_load(data, size, avc.get());
  if (used > int(size)) __builtin_trap();
  // The stream reader fills the record the loader just wrote, so the checks below cover state left
  // by both calls.
  mpeg4_avc_config_from_stream(data, size, avc.get());
  // data_used counts the bytes of avc->data in use and must stay between 0 and the array's size.
  if (avc->data_used < 0 || avc->data_used > int(sizeof(avc->data))) __builtin_trap();
  // Each SPS entry must start in avc->data and end by data_used; for example, offset 10 with 5
  // bytes needs data_used of at least 15.
  for (int i = 0; i < avc->sps_count; ++i)
    if (avc->sps[i].data < avc->data || avc->sps[i].data + avc->sps[i].bytes > avc->data + avc->data_used)
      __builtin_trap();
  for (int i = 0; i < avc->pps_count; ++i)
    if (avc->pps[i].data < avc->data || avc->pps[i].data + avc->pps[i].bytes > avc->data + avc->data_used)
      __builtin_trap();

  video_param_sets sets;
  int length_size = 0;
  h264_parse_avc_seq_header(data, size, length_size, sets);

  std::vector<nal_unit_ref> units;
  annexb_split_nalus(data, size, units);
  // Every split unit must have a non-negative size and lie wholly inside the input buffer.
  for (const auto& u : units)
    if (u.size < 0 || u.data < data || u.data + u.size > data + size) __builtin_trap();

  std::string out;
  video_param_sets h264, h265;
  h264_annexb_to_avcc(data, size, h264, out);
  // The update call gets true alongside the h264 sets and false alongside the h265 sets; both
  // passes append to the same out string.
  annexb_to_avcc_update_params(true, data, size, h264, out);
  hevc_annexb_to_avcc(data, size, h265, out);
  annexb_to_avcc_update_params(false, data, size, h265, out);
  std::string record;
  // The record is built from whatever parameter sets the H.264 passes gathered, which may be none.
  h264_build_avcc(h264.sps, h264.pps, record);
  return 0;
}
