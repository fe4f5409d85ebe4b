// What the UDP services keep away from themselves: peers on the UDP black
// list of "ipblack.xml", and the SRT control packets the SRT library cannot
// be trusted with.
#pragma once

#include <sys/socket.h>

#include <string>

// True when the address (its port is ignored) is on the UDP black list.
bool udp_peer_black_listed(const sockaddr* address);

// A UDP socket bound to the address, for the SRT library to take over
// (srt_bind_acquire), with a kernel filter that drops SRT message drop
// requests before the library sees them: the library release this system
// is built against loops for ever on a request whose range is reversed and
// burns seconds on a huge one, and a live receiver with too-late drop has no
// use for the request. -1 on failure, with errno set; error names the step.
int open_shielded_srt_socket(const sockaddr_storage& address, bool dual_stack, std::string& error);

// The filter alone, on any UDP socket; false when the kernel refused it.
bool attach_srt_drop_request_filter(int fd);
