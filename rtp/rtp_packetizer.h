// RTP packetizers: one media frame (an AAC access unit, a G.711 or Opus
// frame, one H.264 or H.265 NAL unit, one VP8 frame) becomes RTP packets
// built in udp_event records. Nothing here touches a socket; the fragmenting
// path hands each packet to a caller's sink.
//
// Lifecycle: a caller keeps one RtpSendContext per track and peer and one
// Brennick::RTMP_RTP per delivery; for each frame it sets the context's
// frame, timestamp and marker_on_last, then calls a single-packet builder or
// RTMP_RTP::pack_h264 / pack_vp8. One thread at a time.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "media/codec_config.h"
#include "net/udp_server.h"

// Largest packet a single-packet builder writes.
constexpr size_t rtp_max_single_packet = 1500;
// FU-A and H.265 FU packets never exceed size bytes (VP8 fragments size + 12);
// the size is clamped so that every packet stays inside a udp_event.
constexpr int rtp_max_fragment_budget = Brennick::udp_event::capacity - 12;
// More packets than half the sequence space cannot be put back in order by a
// receiver; a frame that needs more is refused.
constexpr int rtp_max_packets_per_frame = 32768;

struct RtpSendContext {
  sockaddr_storage peer{};  // port 0: the peer is served interleaved
  uint16_t spare_counter = 0;
  uint16_t single_seq = 0;    // written by rtp_pack_aac / rtp_pack_single
  uint16_t fragment_seq = 0;  // stamped by RTMP_RTP::send_packets, rtp_pack_stap_a
  uint8_t marker_on_last = 0;
  uint16_t payload_type = 0;  // low 7 bits written
  uint32_t ssrc = 0;
  uint32_t timestamp = 0;
  uint32_t frame_length = 0;
  const uint8_t* frame_data = nullptr;  // not owned
  uint8_t spare_flag = 0;
  video_param_sets param_sets;  // sps, pps and a third unit (vps) for STAP-A

  // Address family from the "sock" section's "ipv6".
  RtpSendContext();
};

// Single-packet builders: 0, or -1 (nothing written) when the packet would
// exceed rtp_max_single_packet or the frame is missing.
int rtp_pack_aac(const RtpSendContext& context, Brennick::udp_event& packet);
int rtp_pack_single(const RtpSendContext& context, Brennick::udp_event& packet);
int rtp_pack_stap_a(const RtpSendContext& context, Brennick::udp_event& packet);

// Packet counts the fragmenting builders need for the context's frame at
// this size budget; -1 when the frame cannot be sent.
int rtp_count_vp8_frags(const RtpSendContext& context, int size);
int rtp_count_fu_a(const RtpSendContext& context, int size);
int rtp_count_h265_fu(const RtpSendContext& context, int size);

// Fragmenting builders: number of packets written into `packets`, or -1
// (also when `packets` is too short). Sequence numbers are written as 0.
int rtp_pack_vp8_frags(const RtpSendContext& context, std::span<Brennick::udp_event> packets, int size);
int rtp_pack_fu_a(const RtpSendContext& context, std::span<Brennick::udp_event> packets, int size);
int rtp_pack_h265_fu(const RtpSendContext& context, std::span<Brennick::udp_event> packets, int size);

// n records with length 0 and header offset unset; null when n is out of
// range or memory is short.
std::unique_ptr<Brennick::udp_event[]> rtp_alloc_packets(int n);

namespace Brennick {

using rtp_packet_sink = std::function<int(const udp_event&)>;

class RTMP_RTP {
 public:
  RTMP_RTP() = default;
  virtual ~RTMP_RTP() = default;
  RTMP_RTP(const RTMP_RTP&) = delete;
  RTMP_RTP& operator=(const RTMP_RTP&) = delete;

  // 0, or -1 when nothing could be built.
  int pack_vp8(RtpSendContext& context, const rtp_packet_sink& sink, int size);
  int pack_h264(RtpSendContext& context, const rtp_packet_sink& sink, int size);
  int pack_h265(RtpSendContext& context, const rtp_packet_sink& sink, int size);

  // Numbers the first `count` packets from context.fragment_seq, marks only
  // the last (and only when marker_on_last), and hands each to the sink.
  // Throws std::bad_function_call for an empty sink.
  void send_packets(RtpSendContext& context, int count, const rtp_packet_sink& sink);

  int capacity() const { return capacity_; }
  udp_event* packets() { return packets_.get(); }

  uint32_t audio_ssrc = 0;
  uint32_t video_ssrc = 0;

 private:
  // Grows the array to at least `count`; false when that fails (the array is
  // then empty, so no later frame uses a freed one).
  bool reserve(int count);

  int capacity_ = 0;
  std::unique_ptr<udp_event[]> packets_;
};

}  // namespace Brennick
