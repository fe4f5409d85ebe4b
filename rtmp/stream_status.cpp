// Names of publisher sources.
#include "rtmp/stream_status.h"

std::string stream_source_name(uint8_t kind) {
  // Indexed by kind, so the order must follow the kSource values 0 to 5.
  static const char* const kNames[] = {"rtmp", "rtsp", "srt", "forward", "sip", "mpegts"};
  // Kind 6 or above falls past the table and yields "unknown".
  return kind < sizeof(kNames) / sizeof(kNames[0]) ? kNames[kind] : "unknown";
}

std::string stream_source_name(const stream_source& source) { return stream_source_name(source.kind); }
