// Fuzz target for the IM UDP intake: the input is cut into datagrams (each
// led by a two-byte big-endian length) from two alternating senders, and each datagram is
// read on its own. Every message that comes out must carry its datagram's
// sender and whole frames only.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "conference/im_frame.h"
#include "conference/im_packet_pool.h"
#include "conference/im_server.h"
#include "foundation/log.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct expectation {
  uint16_t port;
};

void take(IMCSSPacket* message, void* user) {
  const auto* expected = static_cast<const expectation*>(user);
  check(!im_packet_from_tcp(message));
  check(ntohs(reinterpret_cast<const sockaddr_in*>(&message->peer)->sin_port) == expected->port);
  for (const IMCSSPacket* p = message; p; p = p->next) check(p->payload_length() <= kImMaxPayload);
  release_im_message(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    Brennick::CLogFile::instance().Stop();
    IMCSSMemory::instance().start();
    return true;
  }();
  (void)ready;
  size_t at = 0;
  uint16_t port = 1000;
  while (at + 2 <= size) {
    const size_t length = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 2);
    at += 2;
    sockaddr_storage sender{};
    sender.ss_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&sender)->sin_port = htons(port);
    expectation expected{port};
    IMUdpServer::read_datagram(data + at, length, sender, &take, &expected);
    at += length;
    port = port == 1000 ? 2000 : 1000;
  }
  return 0;
}
