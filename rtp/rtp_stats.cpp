// Receive statistics of one RTP stream; see rtp_stats.h.
#include "rtp/rtp_stats.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/clock.h"
#include "rtp/rtp_depacketizer.h"
#include "rtp/rtp_payload.h"

namespace Brennick {

namespace {

// Reads RTP header fields in network (big-endian) order, high byte first.
uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t read32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Clamps a negative wall-clock reading to 0 so the unsigned times used by the counters and reports
// never wrap to huge values.
uint64_t now_ms() {
  int64_t t = wall_clock_ms();
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

}  // namespace

// ---------------------------------------------------------------- RateCounter

RateCounter::RateCounter(float scale, uint32_t window)
    : window_(window), scale_(scale), bucket_width_(window / bucket_count < 2 ? 1 : window / bucket_count) {}

RateCounter::~RateCounter() = default;

// Empties the ring and the window sum; total_ keeps counting across clears.
void RateCounter::clear_all() {
  buckets_.fill(bucket{});
  current_ = -1;
  oldest_ = -1;
  current_start_ = 0;
  oldest_start_ = 0;
  window_bytes_ = 0;
}

// Callers reach this only with a live oldest bucket; its bytes leave the window sum and the next
// slot's start becomes the new lower bound for accepted times.
void RateCounter::expire_oldest() {
  bucket& b = buckets_[static_cast<size_t>(oldest_)];
  window_bytes_ -= b.bytes;
  b = bucket{};
  oldest_ = (oldest_ + 1) % bucket_count;
  oldest_start_ = buckets_[static_cast<size_t>(oldest_)].start;
}

// Ring distance from oldest to current, inclusive: current 2 and oldest 98 give (2 - 98 + 100) %
// 100 + 1 = 5 buckets.
int RateCounter::live_buckets() const {
  if (current_ < 0 || oldest_ < 0) return 0;
  return (current_ - oldest_ + bucket_count) % bucket_count + 1;
}

void RateCounter::update(uint32_t bytes, uint64_t t) {
  // Samples older than the oldest live bucket are dropped entirely, not even added to total_.
  if (oldest_ >= 0 && t < oldest_start_) return;
  total_ += bytes;

  // The t >= window_ test keeps t - window_ from underflowing, so nothing expires during the first
  // window of clock time.
  if (current_ >= 0 && oldest_ >= 0 && t >= window_) {
    const uint64_t cutoff = t - window_;
    if (cutoff >= oldest_start_) {
      // When even the current bucket started at or before the cutoff, every bucket is stale and
      // the ring restarts from empty, so this sample opens slot 0.
      if (cutoff >= current_start_) {
        clear_all();
      } else {
        // Stops at the current bucket at the latest, whose start is after cutoff.
        while (oldest_ != current_ && oldest_start_ <= cutoff) expire_oldest();
      }
    }
  }

  // A sample joins the current bucket while it is within bucket_width_ of that bucket's start:
  // with width 25 and start 1000, t = 1024 adds to it and t = 1025 opens the next slot.
  if (current_ >= 0 && t - current_start_ < bucket_width_) {
    buckets_[static_cast<size_t>(current_)].bytes += bytes;
  } else {
    const int32_t next = (current_ + 1) % bucket_count;
    // With a narrow bucket width more than 100 buckets fit in the window; the
    // ring must not lap its oldest bucket or those bytes would never expire.
    if (current_ >= 0 && next == oldest_) expire_oldest();
    current_ = next;
    current_start_ = t;
    buckets_[static_cast<size_t>(current_)] = bucket{bytes, t};
  }
  // The first bucket after construction or a clear is both oldest and current.
  if (oldest_ < 0) {
    oldest_ = current_;
    oldest_start_ = current_start_;
  }
  window_bytes_ += bytes;
  cached_.fill(0);
}

// ---------------------------------------------------------------- RtpLayerTable

RtpLayerTable::RtpLayerTable(uint8_t spatial, uint8_t temporal, uint32_t window) {
  // A table without rows or entries would leave nothing to clamp a layer to.
  const size_t rows = spatial == 0 ? 1 : spatial;
  const size_t entries = temporal == 0 ? 1 : temporal;
  rows_.resize(rows);
  for (auto& row : rows_) {
    row.reserve(entries);
    for (size_t i = 0; i < entries; ++i) row.emplace_back(window);
  }
}

bool RtpLayerTable::classify(uint8_t kind, uint16_t codec, const udp_event& packet, uint64_t now) {
  // A negative offset, which the header documents as a header extension that does not fit, or an
  // offset past the length leaves the packet unclassified and uncounted, and it is reported as not
  // a key frame.
  if (packet.rtp < 0 || packet.rtp > packet.length) return true;
  // data still holds the whole datagram while length counts only bytes after the 12-byte fixed
  // header, so the payload starts at 12 plus the offset.
  const uint8_t* payload = packet.data + 12 + packet.rtp;
  const size_t payload_length = size_t(packet.length - packet.rtp);
  uint8_t spatial = 0;
  uint8_t temporal = 0;
  bool key_frame = false;
  if (kind == 0 && codec == 100) {
    // audio has a single layer
  } else if (kind == 1 && codec == 200) {
    vp8_payloadDescriptor descriptor;
    vp8_parse_descriptor(payload, payload_length, descriptor);
    temporal = descriptor.get_temporal_layer();
    key_frame = descriptor.is_key_frame() != 0;
  } else if (kind == 1 && codec == 201) {
    vp9_payloadDescriptor descriptor;
    vp9_parse_descriptor(payload, payload_length, descriptor);
    spatial = descriptor.get_spatial_layer();
    temporal = descriptor.get_temporal_layer();
    key_frame = descriptor.is_key_frame() != 0;
  } else if (kind == 1 && codec == 202) {
    h264_payloadDescriptor descriptor;
    h264_parse_descriptor(packet, descriptor);
    temporal = descriptor.get_temporal_layer();
    key_frame = descriptor.is_key_frame() != 0;
  } else {
    return true;
  }
  // Layers beyond the table are clamped to its last row and column: with 2 rows a spatial layer of
  // 3 lands in row 1.
  const size_t row = spatial < rows_.size() ? spatial : rows_.size() - 1;
  const size_t column = temporal < rows_[row].size() ? temporal : rows_[row].size() - 1;
  entry& e = rows_[row][column];
  e.packets += 1;
  // Adds back the 12 header bytes so the rate counts whole datagrams.
  e.rate.update(uint32_t(packet.length) + 12, now);
  return !key_frame;
}

// ---------------------------------------------------------------- RtpReceiveStats

RtpReceiveStats::RtpReceiveStats(uint32_t ssrc, uint8_t kind, uint16_t codec, uint32_t clock_rate,
                                 uint8_t spatial_layers, uint8_t temporal_layers, bool long_window)
    : ssrc_(ssrc),
      kind_(kind),
      codec_(codec),
      clock_rate_(clock_rate),
      score_rise_time_(now_ms()),
      layers_(spatial_layers, temporal_layers, long_window ? 6000 : 2500),
      total_rate_(8000.0f, 2500),
      work_(new_udp_event()) {}

bool RtpReceiveStats::check_sequence(uint16_t seq, uint32_t timestamp, uint64_t now) {
  if (!initialised_) {
    // Starting from max_seq = seq - 1 would count a first packet of 0 as a
    // wrap and inflate the expected count by 65536; start at seq itself.
    base_seq_ = seq;
    max_seq_ = seq;
    bad_seq_ = no_bad_seq;
    last_ts_ = timestamp;
    last_ts_time_ = now;
    initialised_ = true;
    return true;
  }
  // The 16-bit difference makes forward steps small across the wrap: max_seq 65535 then seq 2
  // gives d = 3, and since 2 < 65535 one more cycle of 65536 is counted.
  const uint16_t d = static_cast<uint16_t>(seq - max_seq_);
  if (d < 3000) {
    if (seq < max_seq_) cycles_ += 65536;
    max_seq_ = seq;
  } else if (d <= 64036) {
    if (seq != bad_seq_) {
      bad_count_ += 1;
      bad_seq_ = static_cast<uint16_t>(seq + 1);
      return false;
    }
    // The sender restarted: counting continues from here, and the interval
    // baselines go with it so that expected minus received cannot underflow.
    base_seq_ = seq;
    max_seq_ = seq;
    bad_seq_ = no_bad_seq;
    cycles_ = 0;
    received_ = 0;
    expected_prior_block_ = 0;
    received_prior_block_ = 0;
    expected_prior_sr_ = 0;
    received_prior_sr_ = 0;
    last_ts_ = timestamp;
    last_ts_time_ = now;
    return true;
  } else {
    return true;  // late or duplicate: counted, state unchanged
  }
  // last_ts_ follows the timestamp only when it moves forward by 1 to 2^31 - 1 in 32-bit serial
  // arithmetic, so reordered or repeated timestamps leave it alone.
  const uint32_t ahead = timestamp - last_ts_;
  if (ahead >= 1 && ahead <= 0x7FFFFFFFu) {
    last_ts_ = timestamp;
    last_ts_time_ = now;
  }
  return true;
}

bool RtpReceiveStats::on_rtp(const uint8_t* packet, size_t length, bool& out_key_frame) {
  out_key_frame = false;
  // Over TCP a frame may exceed a datagram; such packets are refused.
  if (packet == nullptr || length < 12 || length > max_packet_size) return false;
  const uint16_t seq = read16(packet + 2);
  const uint32_t timestamp = read32(packet + 4);
  const uint64_t now = now_ms();
  if (!check_sequence(seq, timestamp, now)) return false;

  if (clock_rate_ != 0) {
    // Arrival time in RTP clock units, truncated to 32 bits: at 90000 Hz and now = 2000 ms it is
    // 180000.
    const uint32_t arrival = static_cast<uint32_t>(static_cast<uint64_t>(clock_rate_) * now / 1000);
    const int32_t transit = static_cast<int32_t>(arrival - timestamp);
    // A previous transit of exactly 0 counts as no earlier sample, so that packet adds no jitter.
    if (prev_transit_ != 0) {
      const int64_t d = static_cast<int64_t>(transit) - prev_transit_;
      // Moves the jitter one sixteenth of the way toward the new transit difference: from 0 with
      // |d| = 160 it becomes 10.
      jitter_ += (static_cast<double>(std::llabs(d)) - jitter_) / 16.0;
    }
    prev_transit_ = transit;
  }

  // Copies the packet into the inspection form that classify expects: the length after the fixed
  // header and the payload offset computed from the copied bytes; the earlier length check keeps
  // the copy within the work area.
  if (work_) {
    std::memcpy(work_->data, packet, length);
    work_->length = uint16_t(length - 12);
    work_->rtp = int16_t(rtp_depack_payload_offset(work_->data, work_->length));
    work_->worker = 0xFFFF;
    out_key_frame = !layers_.classify(kind_, codec_, *work_, now);
  }
  // Late and duplicate packets accepted by check_sequence are counted here too, which is why lost
  // counts below are clamped at zero.
  received_ += 1;
  total_rate_.update(static_cast<uint32_t>(length), now);
  return true;
}

// Scores 10 * (1 - lost/received)^4: expected 100 and received 90 give 80/90 = 0.889, to the
// fourth power 0.624, rounded to 6; once lost reaches received the score is 0.
uint8_t RtpReceiveStats::interval_score(uint32_t expected, uint32_t received) {
  if (expected == 0) return 10;
  if (received == 0) return 0;
  const uint32_t lost = expected >= received ? expected - received : 0;
  const uint32_t m = received < lost ? received : lost;
  const float ratio = static_cast<float>(received - m) / static_cast<float>(received);
  return static_cast<uint8_t>(std::lroundf(10.0f * ratio * ratio * ratio * ratio));
}

void RtpReceiveStats::on_sender_report(const uint8_t* packet, size_t length) {
  // Header, sender SSRC, NTP time and RTP timestamp must all be present.
  if (packet == nullptr || length < 20 || length > 1500) return;
  const uint64_t now = now_ms();
  const uint32_t msw = read32(packet + 8);
  const uint32_t lsw = read32(packet + 12);
  sr_arrival_ = now;
  // The middle 32 bits of the 64-bit NTP time: the low 16 bits of the seconds word and the high 16
  // bits of the fraction.
  lsr_ = (msw << 16) | (lsw >> 16);
  // The fraction word is scaled from 2^32 units to milliseconds: lsw = 2^31 adds 500 ms.
  sr_ntp_ms_ = static_cast<uint64_t>(msw) * 1000 +
               static_cast<uint64_t>(std::llround(static_cast<double>(lsw) * 1000.0 / 4294967296.0));
  sr_rtp_ts_ = read32(packet + 16);

  // Before the first accepted packet expected() would use an unset base, so the interval counts
  // from 0.
  const uint32_t expected_now = initialised_ ? expected() : 0;
  const uint32_t e = expected_now - expected_prior_sr_;
  const uint32_t r = received_ - received_prior_sr_;
  expected_prior_sr_ = expected_now;
  received_prior_sr_ = received_;
  const uint8_t value = interval_score(e, r);

  // Keeps the latest 24 interval scores; weights grow with position, so history [10, 4] gives
  // (10*1 + 4*2) / 3 = 6.
  if (score_history_.size() >= score_history_size) score_history_.pop_front();
  score_history_.push_back(value);
  double weighted = 0;
  double weights = 0;
  for (size_t i = 0; i < score_history_.size(); ++i) {
    weighted += static_cast<double>(score_history_[i]) * static_cast<double>(i + 1);
    weights += static_cast<double>(i + 1);
  }
  const uint8_t previous = score_;
  score_ = static_cast<uint8_t>(std::llround(weighted / weights));
  // Records when the smoothed score climbs back from 0.
  if (previous == 0 && score_ != 0) score_rise_time_ = now;
}

std::unique_ptr<RtcpReportBlock> RtpReceiveStats::make_report_block() {
  if (!initialised_) return nullptr;
  const uint64_t now = now_ms();
  const uint32_t expected_now = expected();
  // Duplicates can make received exceed expected; cumulative loss then reads 0 rather than
  // wrapping.
  cumulative_lost_ = expected_now > received_ ? expected_now - received_ : 0;

  // Interval counts since the previous block; the baselines move forward on every call, so each
  // block covers only its own interval.
  const uint32_t e = expected_now - expected_prior_block_;
  const uint32_t r = received_ - received_prior_block_;
  expected_prior_block_ = expected_now;
  received_prior_block_ = received_;
  const int64_t lost = static_cast<int64_t>(e) - static_cast<int64_t>(r);
  if (e == 0 || lost <= 0) {
    fraction_lost_ = 0;
  } else {
    // A nearly total loss rounds to 256, which as 8 bits would read as none.
    const long long fraction = std::llround(static_cast<double>(lost) * 256.0 / static_cast<double>(e));
    fraction_lost_ = static_cast<uint8_t>(fraction > 255 ? 255 : fraction);
  }

  auto block = std::make_unique<RtcpReportBlock>();
  block->ssrc = ssrc_;
  block->fraction_lost = fraction_lost_;
  // Cumulative loss is capped at the 24-bit maximum, 0x7FFFFF.
  block->cumulative_lost = cumulative_lost_ > 0x7FFFFFu ? 0x7FFFFFu : cumulative_lost_;
  // Extended highest sequence: cycles_ grows by 65536 per wrap, so two wraps and max_seq 10 give
  // 131082.
  block->ext_highest_seq = cycles_ + max_seq_;
  block->jitter = static_cast<uint32_t>(jitter_);
  if (sr_arrival_ != 0) {
    const uint64_t elapsed = now >= sr_arrival_ ? now - sr_arrival_ : 0;
    block->lsr = lsr_;
    // Delay since the last sender report in units of 1/65536 s: 1500 ms gives (1 << 16) | (500 *
    // 65536 / 1000) = 98304, which is 1.5 * 65536.
    block->dlsr = static_cast<uint32_t>(((elapsed / 1000) << 16) | ((elapsed % 1000) * 65536 / 1000));
  }
  return block;
}

}  // namespace Brennick
