// Fuzz target for the WebSocket frame parser: the input is fed in pieces whose
// sizes come from its first byte, with small limits so that every limit path
// is reachable; messages are re-serialised and parsed back, and the same bytes
// go through a connection handler via a ring.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/ring_buffer.h"
#include "http/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t plan = data[0];
  data += 1;
  size -= 1;

  WebSocketParse parser;
  parser.max_frame_payload = 256 + (plan & 0x0F) * 64;
  parser.max_queued_bytes = 2048;
  parser.max_queued_frames = 16;
  size_t at = 0;
  size_t step = 1 + (plan >> 4);
  while (at < size) {
    const size_t n = step < size - at ? step : size - at;
    size_t consumed = 0;
    const int r = parser.feed(data + at, n, consumed);
    if (consumed > n) __builtin_trap();
    at += n;
    step = step * 5 % 61 + 1;
    ws_package m;
    while (parser.pop(m) == 0) {
      // Whatever was parsed must come back unchanged through the writer.
      WebSocketParse again;
      const std::string frame = ws_serialize(m);
      size_t used = 0;
      // A parsed control frame already obeys the control rules, and a joined
      // message is a data frame, so the writer's output is always accepted.
      if (again.feed(frame.data(), frame.size(), used) != 0) __builtin_trap();
      ws_package back;
      if (again.pop(back) == 0 && back.payload != m.payload) __builtin_trap();
    }
    if (r != 0 && r != 2023) break;
  }

  ring_buffer ring;
  WebSocketHandler handler;
  size_t sent = 0;
  handler.send_callback = [&sent](const std::string& frame) { sent += frame.size(); };
  handler.parser.max_frame_payload = 4096;
  if (ring.write(data, static_cast<int32_t>(size < 65536 ? size : 65536)) == 0) (void)handler.on_read(ring);
  return 0;
}
