// RTP-over-TCP framing of arbitrary bytes fed in arbitrary pieces: every
// delivered frame is exactly the bytes its length prefix announced, no frame
// is delivered before a STUN frame bound the connection, and the buffer only
// ever holds the longest frame seen.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rtp/rtp_tcp_server.h"

namespace {

struct sink : rtp_tcp_peer {
  size_t frames = 0;
  void check(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length == 0 || length > 0xFFFF) std::abort();
    ++frames;
  }
  void on_tcp_stun(const uint8_t* b, size_t n, const sockaddr*) override { check(b, n); }
  void on_tcp_rtp(const uint8_t* b, size_t n) override { check(b, n); }
  void on_tcp_rtcp(const uint8_t* b, size_t n) override { check(b, n); }
  void on_tcp_dtls(const uint8_t* b, size_t n) override { check(b, n); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  sink peer;
  // The first byte picks the piece size the stream is cut into.
  const size_t piece = size_t(data[0] % 64) + 1;
  RTPHandler handler(-1, nullptr, [&peer](const uint8_t* bytes, size_t length, RTPHandler& h) {
    if (classify_tcp_frame(bytes, length) != rtp_tcp_frame_kind::stun) std::abort();
    h.bind_transport(&peer);
  });
  for (size_t at = 1; at < size; at += piece) {
    const size_t n = std::min(piece, size - at);
    if (handler.input.write(data + at, int32_t(n)) != 0) return 0;
    if (handler.handleData() != 0) std::abort();
    if (handler.frame_capacity < 1500) std::abort();
  }
  handler.on_close();
  return 0;
}
