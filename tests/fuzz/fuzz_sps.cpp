// Parameter-set readers that yield picture size and frame rate: H.264 SPS
// (raw and inside an FLV sequence header) and the H.265 VPS/SPS/PPS readers
// behind the hvcC.
#include <cstddef>
#include <cstdint>

#include "media/codec_config.h"
#include "media/hevc_hvcc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t width = 0, height = 0, fps = 0;
  if (h264_parse_sps_size_fps(true, data, size, width, height, fps) && (width <= 0 || height <= 0))
    __builtin_trap();
  h264_parse_sps_size_fps(false, data, size, width, height, fps);

  hvcc_record record;
  hevc_parse_vps(data, size, record);
  if (hevc_parse_sps(data, size, record) == 0 && (record.width < 0 || record.height < 0)) __builtin_trap();
  hevc_parse_pps(data, size, record);

  if (size > 0) {
    nal_slice_info slice;
    slice.type = data[0] & 0x1F;
    slice.data = data;
    slice.size = int32_t(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);
    h264_classify_slice(slice);
  }
  return 0;
}
