// Reading a viewer's media in the WebRTC tests: one datagram from the
// viewer's socket, unprotected with the viewer's SRTP channel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "rtc/srtp_channel.h"
#include "support/loopback.h"

namespace test_support {

// The next media datagram, unprotected; empty when none came in time.
inline std::string receive_unprotected(const udp_peer& socket, erizo::SrtpChannel& srtp, int timeout_ms) {
  std::string packet = socket.receive(timeout_ms);
  if (packet.empty()) return packet;
  int length = int(packet.size());
  packet.resize(erizo::srtp_buffer_size);
  EXPECT_EQ(srtp.unprotect_rtp(reinterpret_cast<uint8_t*>(packet.data()), &length), 0);
  packet.resize(size_t(length));
  return packet;
}

}  // namespace test_support
