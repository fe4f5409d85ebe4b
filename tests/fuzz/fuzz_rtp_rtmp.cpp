// RTP-to-RTMP conversion of peer packets. The first byte picks the audio
// set-up (G.711 A-law, mu-law, AAC at several rates and AU-header sizes) and
// the video set-up (H.264 with or without parameter sets, H.265); the rest is
// a run of datagrams, each preceded by a 16-bit length. Every frame handed to
// a callback is read whole, so an overrun shows up under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rtp/rtp_rtmp.h"

namespace {

uint32_t checksum(const uint8_t* data, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum = sum * 31 + data[i];
  return sum;
}

constexpr uint32_t kRates[] = {44100, 48000, 8000, 22050, 0, 96000, 11025, 5512};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t setup = data[0];
  volatile uint32_t sink = 0;
  Brennick::RTP_RTMP converter;
  converter.release = [](Brennick::udp_event* packet) { delete packet; };
  converter.set_frame_callbacks(
      [&sink](const uint8_t* d, uint32_t n, const rtmp_audio_hdr&) {
        sink = sink + checksum(d, n);
        return 0;
      },
      [&sink](const uint8_t* d, uint32_t n, const rtmp_video_hdr&) {
        sink = sink + checksum(d, n);
        return 0;
      });
  switch (setup & 0x03) {
    case 0: converter.set_g711(8); break;
    case 1: converter.set_g711(0); break;
    default: {
      audio_info info;
      info.sample_rate = kRates[(setup >> 2) & 0x07];
      info.channels = 2;
      info.au_header_bits = uint16_t((setup & 0x20) ? 16 : 13);
      info.text = std::string("\x11\x90", 2);
      converter.set_aac(97, info);
      break;
    }
  }
  if (setup & 0x40) {
    converter.set_video_payload(98, Brennick::rtp_kind_h265);
  } else {
    video_param_sets sets;
    if (setup & 0x80) {
      sets.sps = std::string("\x67\x64\x00\x1f\xac\xd9\x40\x50\x05\xbb\x01\x10", 12);
      sets.pps = std::string("\x68\xeb\xe3\xcb\x22\xc0", 6);
    }
    converter.set_h264(96, sets);
  }
  size_t pos = 1;
  while (pos + 2 <= size) {
    size_t length = size_t(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    length = std::min(length, size - pos);
    length = std::min<size_t>(length, Brennick::udp_event::capacity);
    Brennick::udp_event* packet = Brennick::new_udp_event();
    if (packet == nullptr) break;
    std::memcpy(packet->data, data + pos, length);
    packet->length = uint16_t(length);
    packet->worker = Brennick::rtp_no_pool;
    converter.input(packet);
    pos += length;
  }
  return 0;
}
