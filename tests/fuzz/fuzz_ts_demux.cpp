// Fuzz target: arbitrary bytes as a received MPEG-TS buffer.
#include <cstddef>
#include <cstdint>

#include "media/ts_demux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ts_demuxer* demuxer = ts_demux_create("fuzz");
  if (!demuxer) return 0;
  // Feed in two buffers so that state carries across calls.
  size_t half = (size / 188 / 2) * 188;
  ts_demux_input_buffer(demuxer, data, half);
  ts_demux_input_buffer(demuxer, data + half, size - half);
  ts_demux_flush(demuxer);
  while (!demuxer->completed.empty()) {
    ts_demux_frame* frame = demuxer->completed.front();
    demuxer->completed.pop_front();
    ts_demux_release_frame(demuxer, frame);
  }
  ts_demux_destroy(demuxer);
  return 0;
}
