// Fuzz target for the server side of an RTMP connection: the handshake
// (C0, C1 with or without a digest, C2) and then the chunk stream and the
// session's commands, fed the way the network delivers them: the first byte
// picks the segment size. Replies are drained and dropped; the session is
// closed at the end so that whatever it registered is undone.
#include <cstddef>
#include <cstdint>

#include "net/send_buffer.h"
#include "rtmp/rtmp_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const size_t kPieces[] = {1, 7, 100, 1537, 4096, 1 << 20};
  const size_t piece = kPieces[data[0] % (sizeof(kPieces) / sizeof(kPieces[0]))];
  ++data;
  --size;
  RTMPServerSession session(0, nullptr);
  for (size_t offset = 0; offset < size; offset += piece) {
    const size_t n = size - offset < piece ? size - offset : piece;
    if (session.input.write(data + offset, static_cast<int32_t>(n)) != 0) break;
    const int result = session.handleData();
    {
      CAutoLock guard(session.output.lock);
      for (auto& queue : session.output.queues) {
        queue.clear();
        queue.sent = 0;
        queue.queued = 0;
      }
    }
    if (result != 0) break;
  }
  session.on_close();
  return 0;
}
