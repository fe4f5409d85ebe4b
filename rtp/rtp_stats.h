// Receive-side accounting of one incoming RTP stream (one SSRC): the RFC 3550
// sequence and jitter state, byte rates per spatial/temporal layer, the last
// sender report and a 0..10 link-quality score, plus the receiver-report
// blocks built from them. Not thread-safe: the owner serialises all calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "net/udp_server.h"
#include "rtp/rtcp_packets.h"

namespace Brennick {

// Windowed byte counter over a fixed ring of 100 buckets.
class RateCounter {
 public:
  static constexpr uint16_t bucket_count = 100;

  RateCounter(float scale, uint32_t window);
  ~RateCounter();

  void update(uint32_t bytes, uint64_t time);

  uint32_t total() const { return total_; }
  uint32_t window_bytes() const { return window_bytes_; }
  uint32_t window() const { return window_; }
  uint32_t bucket_width() const { return bucket_width_; }
  float scale() const { return scale_; }
  // Number of buckets currently holding samples (0..100).
  int live_buckets() const;

 private:
  struct bucket {
    uint32_t bytes = 0;
    uint64_t start = 0;
  };
  void clear_all();
  void expire_oldest();

  uint32_t window_;
  float scale_;
  uint32_t bucket_width_;
  std::array<bucket, bucket_count> buckets_{};
  uint64_t current_start_ = 0;
  int32_t current_ = -1;
  uint64_t oldest_start_ = 0;
  int32_t oldest_ = -1;
  uint32_t window_bytes_ = 0;
  uint32_t total_ = 0;
  std::array<uint32_t, 3> cached_{};
};

// Packet and byte counts per spatial (row) and temporal (entry) layer.
class RtpLayerTable {
 public:
  struct entry {
    explicit entry(uint32_t window) : rate(8000.0f, window) {}
    uint32_t packets = 0;
    RateCounter rate;
  };

  RtpLayerTable(uint8_t spatial, uint8_t temporal, uint32_t window);

  // kind 0 audio / 1 video; codec 100 audio, 200 VP8, 201 VP9, 202 H.264.
  // `packet` is in the inspection form: length after the fixed header, `rtp`
  // the payload offset (-1 when the header extension does not fit).
  // True unless the packet was recognised as a key frame.
  bool classify(uint8_t kind, uint16_t codec, const udp_event& packet, uint64_t now);

  const entry& at(size_t spatial, size_t temporal) const { return rows_[spatial][temporal]; }
  size_t spatial_count() const { return rows_.size(); }
  size_t temporal_count() const { return rows_.front().size(); }

 private:
  std::vector<std::vector<entry>> rows_;
};


class RtpReceiveStats {
 public:
  static constexpr uint32_t no_bad_seq = 65537;
  static constexpr size_t score_history_size = 24;
  static constexpr size_t max_packet_size = udp_event::capacity;

  RtpReceiveStats(uint32_t ssrc, uint8_t kind, uint16_t codec, uint32_t clock_rate,
                  uint8_t spatial_layers, uint8_t temporal_layers, bool long_window);

  // False when the packet is rejected (sequence check, or not a sane RTP packet).
  bool on_rtp(const uint8_t* packet, size_t length, bool& out_key_frame);
  void on_sender_report(const uint8_t* packet, size_t length);
  // Null before the first accepted packet.
  std::unique_ptr<RtcpReportBlock> make_report_block();

  // Read-only view for the owner and for tests.
  uint32_t ssrc() const { return ssrc_; }
  uint16_t max_seq() const { return max_seq_; }
  uint32_t cycles() const { return cycles_; }
  uint32_t base_seq() const { return base_seq_; }
  uint32_t bad_seq() const { return bad_seq_; }
  uint32_t bad_count() const { return bad_count_; }
  uint32_t received() const { return received_; }
  bool initialised() const { return initialised_; }
  uint32_t last_ts() const { return last_ts_; }
  uint64_t last_ts_time() const { return last_ts_time_; }
  double jitter() const { return jitter_; }
  uint32_t lsr() const { return lsr_; }
  uint64_t sr_arrival() const { return sr_arrival_; }
  uint64_t sr_ntp_ms() const { return sr_ntp_ms_; }
  uint32_t sr_rtp_ts() const { return sr_rtp_ts_; }
  uint8_t score() const { return score_; }
  const std::deque<uint8_t>& score_history() const { return score_history_; }
  uint64_t score_rise_time() const { return score_rise_time_; }
  const RtpLayerTable& layers() const { return layers_; }
  const RateCounter& total_rate() const { return total_rate_; }

  // The quality value of one interval before smoothing.
  static uint8_t interval_score(uint32_t expected, uint32_t received);

 private:
  bool check_sequence(uint16_t seq, uint32_t timestamp, uint64_t now);
  uint32_t expected() const { return cycles_ + max_seq_ - base_seq_ + 1; }

  uint32_t ssrc_;
  uint8_t kind_;
  uint16_t codec_;
  uint32_t clock_rate_;

  uint16_t max_seq_ = 0;
  uint32_t cycles_ = 0;
  uint32_t base_seq_ = 0;
  uint32_t bad_seq_ = no_bad_seq;
  uint32_t bad_count_ = 0;
  bool initialised_ = false;
  uint32_t received_ = 0;

  uint32_t last_ts_ = 0;
  uint64_t last_ts_time_ = 0;

  int32_t prev_transit_ = 0;
  double jitter_ = 0.0;

  uint32_t lsr_ = 0;
  uint64_t sr_arrival_ = 0;
  uint64_t sr_ntp_ms_ = 0;
  uint32_t sr_rtp_ts_ = 0;

  uint32_t cumulative_lost_ = 0;
  uint8_t fraction_lost_ = 0;
  uint32_t expected_prior_block_ = 0;
  uint32_t received_prior_block_ = 0;

  uint8_t score_ = 10;
  std::deque<uint8_t> score_history_;
  uint64_t score_rise_time_ = 0;
  uint32_t expected_prior_sr_ = 0;
  uint32_t received_prior_sr_ = 0;

  RtpLayerTable layers_;
  RateCounter total_rate_;
  // Datagram-sized work area for the payload inspection, allocated once.
  std::unique_ptr<udp_event> work_;
};

}  // namespace Brennick
