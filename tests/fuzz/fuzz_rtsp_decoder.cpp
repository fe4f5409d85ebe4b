// Fuzz target for the RTSP stream decoder and message model: the input (after
// one plan byte) is fed whole and in pieces; when neither run fails, both must
// yield the same messages and frames. Every queued message is re-serialised
// and parsed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ring_buffer.h"
#include "rtsp/rtsp_decoder.h"
#include "rtsp/rtsp_package.h"

namespace {

// Messages and frames go to separate queues, so each keeps its own order.
struct outcome {
  bool failed = false;
  std::vector<std::string> messages;
  std::vector<std::string> frames;
};

void drain(RTSPDecoder& decoder, outcome& out) {
  while (std::unique_ptr<RTSPPackage> m{decoder.pop_message()}) {
    const std::string head = m->head_text();
    out.messages.push_back(head + m->body() + m->url(true));
    (void)m->content_length();
    (void)m->header("CSeq");
    RTSPPackage again;
    (void)again.parse_head(head);
    std::string path, scheme, host, rest;
    (void)rtsp_url_path(m->url(false), path);
    (void)split_rtsp_url(m->url(true), scheme, host, rest);
  }
  while (std::unique_ptr<RTSPTcpData> f{decoder.pop_frame()}) {
    if (f->packet == nullptr || f->packet->length > Brennick::udp_event::capacity) abort();
    out.frames.push_back(f->frame_bytes());
  }
}

outcome run(const uint8_t* data, size_t size, uint32_t max_header, size_t first_step) {
  outcome out;
  RTSPDecoder decoder;
  decoder.max_header = max_header;
  size_t at = 0;
  size_t step = first_step;
  while (at < size) {
    const size_t n = step < size - at ? step : size - at;
    ring_buffer ring;
    ring.write(data + at, static_cast<int32_t>(n));
    const int r = decoder.decode(ring);
    at += n;
    step = step * 7 % 113 + 1;
    drain(decoder, out);
    if (r != 0 && r != 2023) {
      out.failed = true;
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 200000) return 0;
  const uint8_t plan = data[0];
  data += 1;
  size -= 1;
  const uint32_t max_header = 8192;
  outcome whole = run(data, size, max_header, size);
  outcome pieces = run(data, size, max_header, 1 + (plan & 0x1F));
  if (!whole.failed && !pieces.failed && (whole.messages != pieces.messages || whole.frames != pieces.frames)) abort();
  // A tiny head limit reaches the "too long" path.
  (void)run(data, size, plan >> 3, 1 + (plan & 7));
  return 0;
}
