// AAC configuration readers: AudioSpecificConfig (MP4 loader and FLV form)
// and ADTS headers.
#include <cstddef>
#include <cstdint>

#include "media/codec_config.h"
#include "media/mp4_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mpeg4_aac_config aac;
  int used = mpeg4_aac_config_load(data, size, &aac);
  // A loader result larger than the input would mean bytes were claimed past the buffer; the trap
  // makes the fuzzer report it as a crash.
  if (used > int(size)) __builtin_trap();
  // After a successful load, the program-config byte count must lie from 0 up to the size of the
  // pce array.
  if (used > 0 && (aac.npce < 0 || aac.npce > int(sizeof(aac.pce)))) __builtin_trap();

  audio_info info;
  aac_parse_flv_config(data, size, info);

  adts_header header;
  if (aac_adts_from_config(data, size, header)) {
    uint8_t out[7];
    aac_write_adts_header(header, out);
  }
  // The ADTS reader only gets inputs of at least 7 bytes, the same length the out array holds.
  if (size >= 7) aac_parse_adts_header(data, header);
  return 0;
}
