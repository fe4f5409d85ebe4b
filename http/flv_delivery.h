// The HTTP side of HTTP-FLV and WebSocket-FLV delivery that does not belong
// to one connection: the 13-byte FLV file header a subscription starts with,
// the two framings the hub's FLV swap wraps every tag in, and the factory
// through which each published stream gets its FLV swap.
#pragma once

#include <cstddef>
#include <string>

#include "rtmp/flv_swap.h"

constexpr size_t kFlvFileHeaderSize = 13;

// The stream flags a subscription accepts: 1 video only, 4 audio only, 5 both.
inline bool flv_flags_valid(int flags) { return flags == 1 || flags == 4 || flags == 5; }

// "FLV", version 1, the flags, header size 9 and a first previous-tag size
// of 0; empty for flags a subscription does not accept.
std::string flv_file_header(int flags);

// HTTP chunks for HTTP-FLV subscribers, binary WebSocket frames for
// WebSocket-FLV ones.
flv_framing http_flv_framing();

// Registers the FLV swap factory with the stream hub: every stream published
// from then on (with rtmp/hasflv on) delivers to HTTP-FLV and WebSocket-FLV
// subscribers. Called when the HTTP service starts, before RTMP does.
void install_flv_delivery();
