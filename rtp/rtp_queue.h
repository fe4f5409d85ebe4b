// Receive queues for RTP: RTPStream puts the datagrams of one stream (one
// SSRC of one medium) back in sequence order and releases whole frames (runs
// of packets sharing one timestamp) to the depacketizer once enough later
// frames are queued behind them; RTPDecoder is the first check of every
// datagram of an RTSP or GB28181 port pair and either queues it for the
// owning application (queue mode) or feeds per-medium RTPStreams (direct).
//
// Threads: put()/input() run on UDP workers (any number); assemble() and the
// queue drain run on the consumer's thread. Packets dropped inside put() and
// queue-mode input() are released while the queue lock is held, so a release
// function must not call back into the same stream or decoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "foundation/jmutex.h"
#include "foundation/log.h"
#include "net/udp_server.h"
#include "rtp/rtp_depacketizer.h"

namespace Brennick {

// Selects a stream's depacketizer.
using rtp_payload_kind = int32_t;
constexpr rtp_payload_kind rtp_kind_aac = 1;       // RFC 3640 AU headers
constexpr rtp_payload_kind rtp_kind_pcmu = 2;      // G.711 mu-law, payload type 0
constexpr rtp_payload_kind rtp_kind_pcma = 3;      // G.711 A-law, payload type 8
constexpr rtp_payload_kind rtp_kind_h264 = 10;     // RFC 6184
constexpr rtp_payload_kind rtp_kind_h265 = 11;     // RFC 7798
constexpr rtp_payload_kind rtp_kind_ps_h264 = 12;  // MPEG-PS carrying H.264

// Pool index of a datagram that belongs to no worker pool.
constexpr uint16_t rtp_no_pool = 0xFFFF;

using rtp_release_function = std::function<void(udp_event*)>;

class RTPStream {
 public:
  static constexpr size_t max_pooled_frames = 181;

  // Null when memory is short.
  static RTPStream* create(rtp_payload_kind kind);
  virtual ~RTPStream();
  RTPStream(const RTPStream&) = delete;
  RTPStream& operator=(const RTPStream&) = delete;

  // Takes ownership of one datagram (length = whole datagram, header in
  // network order). Keeps at most `limit` packets, dropping the oldest.
  void put(udp_event* packet, uint32_t limit);

  // Releases at most one frame: depacketized into `frames` when its packets
  // are consecutive, dropped otherwise. -1 for an AAC stream without its
  // AU-header size, else 0.
  int assemble(std::vector<depacketized_frame_ptr>& frames);

  // Frame records come from and go back to a small per-stream pool.
  depacketized_frame_ptr new_frame();
  void release_frame(depacketized_frame_ptr frame);

  // Hands a packet back to its pool, or frees it.
  void release_packet(udp_event* packet);

  // Frees every queued packet and pooled frame, then follows `ssrc`.
  void reset(uint32_t ssrc);

  void set_depth(uint32_t depth) { depth_ = depth; }
  void set_au_header_size(int32_t bits) { au_header_size_ = bits; }
  void set_release_function(rtp_release_function release) { release_ = std::move(release); }

  uint32_t depth() const { return depth_; }
  int32_t au_header_size() const { return au_header_size_; }
  uint32_t ssrc() const { return ssrc_; }
  rtp_payload_kind kind() const { return kind_; }
  size_t queued_count();
  // Host-order sequence numbers of the queue, front first.
  std::vector<uint16_t> queued_sequences();
  size_t pooled_frames();

 protected:
  explicit RTPStream(rtp_payload_kind kind);

 private:
  int pop();
  void free_queue_locked();

  uint32_t depth_ = 2;
  int32_t au_header_size_ = 0;
  // Read and written by every putting thread outside the queue lock.
  std::atomic<uint32_t> ssrc_{0};
  uint32_t frame_count_ = 0;
  uint32_t highest_timestamp_ = 0;
  std::atomic<int32_t> packet_count_{0};
  LogHuge log_;
  rtp_payload_kind kind_;
  JMutex queue_lock_;
  std::vector<udp_event*> output_;
  std::deque<udp_event*> queue_;
  JMutex pool_lock_;
  std::deque<depacketized_frame_ptr> frame_pool_;
  rtp_release_function release_;
};

class RTPDecoder {
 public:
  static constexpr uint32_t max_datagram = 1500;

  explicit RTPDecoder(std::string name = std::string());
  virtual ~RTPDecoder();
  RTPDecoder(const RTPDecoder&) = delete;
  RTPDecoder& operator=(const RTPDecoder&) = delete;

  // 0 accepted, 1001 too short, 110 refused. Takes ownership in every case.
  int input(udp_event* packet);

  // Sets started and queue mode together.
  void start(bool queue_mode);
  void reset();

  void set_aac_payload_type(uint16_t type);
  void set_g711_payload_type(uint16_t type);
  void set_h264_payload_type(uint16_t type);
  void set_h265_payload_type(uint16_t type);
  void set_other_video_payload_type(uint16_t type) { other_video_type_ = type; }
  // Queue mode: one more audio type queued as it comes (a G.711 A-law
  // beside mu-law, say); 0 none.
  void set_other_audio_payload_type(uint16_t type) { other_audio_type_ = type; }
  void set_direct_queue_limit(uint32_t limit) { direct_limit_ = limit; }
  void set_release_function(rtp_release_function release);

  uint32_t audio_clock_ssrc();
  uint32_t video_clock_ssrc();

  // Queue mode: the oldest queued datagram (still in network order), owned by
  // the caller from then on; null when the queue is empty.
  udp_event* pop_queued();
  size_t queued_count();

  bool started() const { return started_ != 0; }
  bool queue_mode() const { return queue_mode_ != 0; }
  RTPStream* audio_stream() { return audio_; }
  RTPStream* video_stream() { return video_; }

 private:
  void release_packet(udp_event* packet);
  void delete_streams();

  uint8_t started_ = 0;
  uint8_t queue_mode_ = 0;
  uint16_t last_video_seq_ = 0;
  uint16_t last_audio_seq_ = 0;
  std::string name_;
  LogHuge log_;
  JMutex lock_;
  RTPStream* audio_ = nullptr;
  RTPStream* video_ = nullptr;
  std::deque<udp_event*> queue_;
  uint32_t direct_limit_ = 100000;
  uint32_t audio_clock_ssrc_ = 0;
  uint32_t video_clock_ssrc_ = 0;
  uint16_t other_video_type_ = 0;
  uint16_t other_audio_type_ = 0;
  uint16_t g711_type_ = 0;
  uint16_t aac_type_ = 97;
  uint16_t h264_type_ = 0;
  uint16_t h265_type_ = 0;
  rtp_release_function release_;
};

}  // namespace Brennick
