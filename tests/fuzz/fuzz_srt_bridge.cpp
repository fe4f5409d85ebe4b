// Fuzz target for the hub bridge of an SRT publisher: arbitrary datagrams
// through the TS demuxer, the ADTS walk and the Annex-B conversions; every
// RTMP frame handed to the hub must lie inside what was produced and carry
// a sane header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "srt/srt_application.h"
#include "srt/srt_session.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

class fuzz_application : public SRTApplication {
 protected:
  void send_chunk(SRTSession*, const uint8_t*, size_t) override {}
  bool hub_ready() override { return true; }
  void hub_set_audio_codec(int32_t codec) override { check(codec == 12); }
  void hub_set_video_codec(int32_t codec) override { check(codec == 0 || codec == 1); }
  void hub_put_audio(const uint8_t* data, uint32_t length, const rtmp_audio_hdr& header) override {
    check(header.sound_format == 10 && header.pts >= 0 && header.pts == header.dts);
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < length; ++i) sink = sink ^ data[i];
  }
  void hub_put_video(const uint8_t* data, uint32_t length, const rtmp_video_hdr& header) override {
    check(header.frame_type == 1 || header.frame_type == 2);
    check(header.pts >= 0 && header.dts >= 0);
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < length; ++i) sink = sink ^ data[i];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_application app;
  auto* publisher = new SRTSession(-1, "127.0.0.1:9000/live/fuzz");
  publisher->player = 0;
  app.set_publisher(publisher);
  // Datagram sizes follow the live-mode rule of whole 188-byte packets, with
  // an odd tail now and then.
  size_t pos = 0;
  while (pos < size) {
    cache_buffer* buffer = publisher->get_free_buffer();
    if (!buffer) break;
    size_t n = size - pos;
    if (n > kSrtChunkSize) n = kSrtChunkSize;
    std::memcpy(buffer->data, data + pos, n);
    buffer->start = 0;
    buffer->end = static_cast<uint32_t>(n);
    publisher->push_received(buffer);
    pos += n;
    app.bridge_pass();
  }
  RTMPBridgeSession* hub = nullptr;
  app.remove_publisher(publisher, hub);
  check(hub == nullptr);
  delete publisher;
  return 0;
}
