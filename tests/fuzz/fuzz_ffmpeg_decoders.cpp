// Untrusted media bytes through the decoder wrappers: the first byte picks
// the decoder and the cut size, the rest is the payload.
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/log.h>
}

#include "rtc/ffmpeg_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  av_log_set_level(AV_LOG_QUIET);
  const uint8_t mode = data[0];
  const size_t cut = static_cast<size_t>(mode >> 1) * 16 + 1;
  ++data;
  --size;
  if (mode & 1) {
    FFmpegH264Decoder dec;
    dec.init();
    int frames = 0;
    dec.on_frame = [&](AVFrame*) { return ++frames; };
    for (size_t i = 0; i < size; i += cut) {
      size_t n = size - i < cut ? size - i : cut;
      dec.decode(data + i, n, static_cast<int64_t>(i), static_cast<int64_t>(i));
    }
    dec.flush();
    dec.close();
  } else {
    FFmpegAacDecoder dec;
    dec.init(44100, 2, 16);
    dec.on_frame = [](AVFrame*) { return 0; };
    for (size_t i = 0; i < size; i += cut) {
      size_t n = size - i < cut ? size - i : cut;
      dec.decode(data + i, static_cast<int>(n), static_cast<uint32_t>(i));
    }
    dec.close();
  }
  return 0;
}
