// The HTTP side of HTTP-FLV and WebSocket-FLV delivery that does not belong
// to one connection: the 13-byte FLV file header a subscription starts with,
// the two framings the hub's FLV swap wraps every tag in, and the factory
// through which each published stream gets its FLV swap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rtmp/flv_swap.h"

constexpr size_t kFlvFileHeaderSize = 13;

// The stream flags a subscription accepts: 1 video only, 4 audio only, 5 both.
inline bool flv_flags_valid(int flags) { return flags == 1 || flags == 4 || flags == 5; }

// "FLV", version 1, the flags, header size 9 and a first previous-tag size
// of 0; empty for flags a subscription does not accept.
std::string flv_file_header(int flags);

// A subscriber whose queue passes this many bytes is closed: above the drop
// limit only key frames and headers still queue, but a reader that never
// reads would grow even that without end.
constexpr uint64_t flv_hard_limit_bytes(uint32_t drop_limit_bytes) {
  const uint64_t limit = uint64_t(drop_limit_bytes) * 4;
  return limit < (uint64_t(8) << 20) ? (uint64_t(8) << 20) : limit;
}
// How many FLV subscribers were closed for passing that bound.
uint64_t flv_stalled_close_count();

// HTTP chunks for HTTP-FLV subscribers, binary WebSocket frames for
// WebSocket-FLV ones, bare tags for HTTP/1.0 subscribers.
flv_framing http_flv_framing();

// Registers the FLV swap factory with the stream hub: every stream published
// from then on (with rtmp/hasflv on) delivers to HTTP-FLV and WebSocket-FLV
// subscribers. Called when the HTTP service starts, before RTMP does.
void install_flv_delivery();
