// Arbitrary datagrams into the server side of a DTLS handshake: the input is
// a series of datagrams, each preceded by a two-byte big-endian length. No
// input may crash, hang or produce SRTP keys.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtc/dtls_certificate.h"
#include "rtc/dtls_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool identity = dtls_init_certificate_from("", "") == 0;
  (void)identity;
  DtlsTransport transport;
  size_t written = 0;
  transport.set_write_callback([&written](const uint8_t*, size_t n) { written += n; });
  transport.set_done_callback([](const std::string&, const std::string&, const std::string&) { std::abort(); });
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t length = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (length > size - pos) length = size - pos;
    transport.handle_packet(data + pos, length);
    pos += length;
  }
  return 0;
}
