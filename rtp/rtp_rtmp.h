// RTP_RTMP: turns the RTP packets of one published session (an RTSP
// publisher or a GB28181 channel) into RTMP-ready frames. Each medium's
// packets go through an RTPStream (reorder, depacketize); the frames get
// millisecond times, the AAC/AVC/HEVC sequence headers are built, and each
// frame is handed to the audio or video callback with its FLV header record.
//
// Lifecycle: configure (set_g711 or set_aac; set_h264 or set_video_payload +
// set_h265; set_frame_callbacks; release) before the first packet, then
// input() per packet; reset() ends a session (streams deleted, sequence
// headers sent again, clocks restart at the next first packet) but keeps the
// parameter sets and the AAC configuration learnt so far.
//
// Not thread-safe: one thread (the owner's swap:in thread) makes every call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "media/codec_config.h"
#include "media/hevc_parser.h"
#include "media/stream_records.h"
#include "net/udp_server.h"
#include "rtmp/media_buffer.h"
#include "rtp/rtp_queue.h"

namespace Brennick {

// RTP timestamps of one medium widened to 64 bits from its first packet, so
// that times keep rising past the 32-bit wrap (about 13 h at 90 kHz).
struct rtp_clock_unwrap {
  uint32_t last = 0;
  int64_t extended = 0;
  void start(uint32_t first) {
    last = first;
    extended = 0;
  }
  // Time of `timestamp` since the first packet, in clock units.
  int64_t extend(uint32_t timestamp);
};

using rtp_audio_frame_fn = std::function<int(const uint8_t* data, uint32_t length, const rtmp_audio_hdr& header)>;
using rtp_video_frame_fn = std::function<int(const uint8_t* data, uint32_t length, const rtmp_video_hdr& header)>;

class RTP_RTMP {
 public:
  RTP_RTMP();
  virtual ~RTP_RTMP();
  RTP_RTMP(const RTP_RTMP&) = delete;
  RTP_RTMP& operator=(const RTP_RTMP&) = delete;

  void reset();

  // Payload type 0 is mu-law, anything else A-law.
  void set_g711(int32_t payload_type);
  // Sample rate, AU-header size and channels from `audio`; its text is the
  // AudioSpecificConfig (raw bytes).
  void set_aac(int32_t payload_type, const audio_info& audio);
  void set_h264(int32_t payload_type, const video_param_sets& sets);
  void set_h264_sps(const video_param_sets& sets);
  // H.265 set-up: the payload type and kind first, then set_h265 once VPS,
  // SPS and PPS are all known.
  void set_video_payload(int32_t payload_type, rtp_payload_kind kind);
  void set_h265(const video_param_sets& sets);
  void set_frame_callbacks(rtp_audio_frame_fn audio, rtp_video_frame_fn video);

  // Takes ownership of one RTP datagram (length = whole datagram, header in
  // network order). False when it was refused (payload type of neither
  // medium, no memory, unsupported AAC rate); the packet is released then.
  bool input(udp_event* packet);

  // Returns a packet to the pool it came from.
  rtp_release_function release;

  // Read-only views for the owner, logs and tests.
  int32_t audio_payload_type() const { return audio_payload_type_; }
  int32_t video_payload_type() const { return video_payload_type_; }
  rtp_payload_kind audio_kind() const { return audio_kind_; }
  rtp_payload_kind video_kind() const { return video_kind_; }
  int32_t frame_rate() const { return frame_rate_; }
  uint8_t profile() const { return profile_; }
  uint32_t sample_rate() const { return sample_rate_; }
  uint8_t channels() const { return channels_; }
  const video_param_sets& param_sets() const { return param_sets_; }
  const std::string& aac_config() const { return aac_config_; }
  bool has_audio_stream() const { return audio_stream_ != nullptr; }
  bool has_video_stream() const { return video_stream_ != nullptr; }

 private:
  void release_packet(udp_event* packet);
  void emit_g711();
  void emit_aac();
  void emit_h264();
  void emit_h265();
  void video_times(int64_t r, int64_t& pts_ms, int64_t& dts_ms);
  int64_t presentation_delay_ms();
  void send_video_frame(const rtmp_video_hdr& header, bool h265);

  int32_t audio_payload_type_ = 0;
  int32_t video_payload_type_ = 0;
  rtp_payload_kind audio_kind_ = 0;
  rtp_payload_kind video_kind_ = 0;
  uint8_t video_header_sent_ = 0;
  uint8_t profile_ = 0;
  uint32_t first_audio_timestamp_ = 0;
  uint32_t first_video_timestamp_ = 0;
  int32_t frames_since_key_ = 0;
  int32_t frame_rate_ = 25;
  int32_t video_frame_count_ = 0;
  rtp_clock_unwrap audio_clock_;
  rtp_clock_unwrap video_clock_;
  int64_t presentation_delay_ms_ = -1;  // fixed by the first frame after reset
  int64_t last_video_dts_ms_ = 0;
  bool video_dts_started_ = false;
  int64_t last_audio_time_ = 0;
  std::string first_sei_;
  std::string frame_buffer_;
  uint8_t audio_bits_ = 0;
  uint8_t channels_ = 1;
  uint32_t sample_rate_ = 0;
  uint32_t au_header_size_ = 0;
  std::string aac_config_;
  video_param_sets param_sets_;
  RTPStream* audio_stream_ = nullptr;
  RTPStream* video_stream_ = nullptr;
  std::vector<depacketized_frame_ptr> audio_frames_;
  std::vector<depacketized_frame_ptr> h264_frames_;
  std::vector<depacketized_frame_ptr> h265_frames_;
  HEVC::Parser hevc_parser_;
  rtp_audio_frame_fn audio_callback_;
  rtp_video_frame_fn video_callback_;
  LogHuge log_;
};

}  // namespace Brennick
