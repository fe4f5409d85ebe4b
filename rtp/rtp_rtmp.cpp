// RTP to RTMP frame conversion: receive streams per medium, millisecond
// times, sequence headers, and one callback per audio frame or video access
// unit.
#include "rtp/rtp_rtmp.h"

#include <algorithm>
#include <utility>

#include "foundation/config.h"
#include "media/hevc_hvcc.h"

namespace Brennick {

namespace {

uint32_t packet_timestamp(const udp_event& packet) {
  return uint32_t(packet.data[4]) << 24 | uint32_t(packet.data[5]) << 16 | uint32_t(packet.data[6]) << 8 |
         uint32_t(packet.data[7]);
}

// FLV sound-rate index of an AAC sample rate. FLV names only four rates;
// for AAC players take the real rate from the AudioSpecificConfig, so every
// other rate (8, 16, 32 kHz ...) goes as index 3.
int aac_rate_index(uint32_t rate) {
  switch (rate) {
    case 5512: return 0;
    case 11025: return 1;
    case 22050: return 2;
    default: return 3;
  }
}

// Presentation delay given to every output time when the video may reorder
// pictures (B-frames): decode times then start that much before the first
// presentation time instead of below zero. Two frame intervals cover the
// usual encoders (a reference frame and one level of B-pyramid).
constexpr int32_t kReorderFrames = 2;
constexpr int64_t kMaxPresentationDelayMs = 500;

// i * 1024 samples in milliseconds, rounded to the nearest millisecond.
int64_t aac_frame_offset_ms(uint32_t i, uint32_t rate) {
  return (int64_t(i) * 1024 * 1000 + rate / 2) / rate;
}

void append_length_prefixed(std::string& out, const std::string& nal) {
  const uint32_t n = uint32_t(nal.size());
  const char prefix[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  out.append(prefix, 4);
  out.append(nal);
}

const uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

}  // namespace

RTP_RTMP::RTP_RTMP() { reset(); }

RTP_RTMP::~RTP_RTMP() { reset(); }

void RTP_RTMP::reset() {
  audio_clock_ = rtp_clock_unwrap{};
  video_clock_ = rtp_clock_unwrap{};
  presentation_delay_ms_ = -1;
  last_video_dts_ms_ = 0;
  video_dts_started_ = false;
  audio_payload_type_ = 0;
  video_payload_type_ = 0;
  audio_kind_ = 0;
  video_kind_ = 0;
  video_header_sent_ = 0;
  profile_ = 0;
  frames_since_key_ = 0;
  frame_rate_ = 25;
  video_frame_count_ = 0;
  last_audio_time_ = 0;
  audio_bits_ = 0;
  channels_ = 0;
  sample_rate_ = 0;
  au_header_size_ = 0;
  // Frame records belong to the streams' pools: hand them back first.
  for (auto* frames : {&audio_frames_, &h264_frames_, &h265_frames_}) frames->clear();
  delete audio_stream_;
  delete video_stream_;
  audio_stream_ = nullptr;
  video_stream_ = nullptr;
}

void RTP_RTMP::set_g711(int32_t payload_type) {
  audio_payload_type_ = payload_type;
  audio_kind_ = payload_type == 0 ? rtp_kind_pcmu : rtp_kind_pcma;
  audio_bits_ = 16;
  channels_ = 1;
  sample_rate_ = 8000;
}

void RTP_RTMP::set_aac(int32_t payload_type, const audio_info& audio) {
  audio_payload_type_ = payload_type;
  audio_kind_ = rtp_kind_aac;
  sample_rate_ = audio.sample_rate;
  au_header_size_ = audio.au_header_bits;
  channels_ = audio.channels;
  aac_config_ = audio.text;
}

void RTP_RTMP::set_h264(int32_t payload_type, const video_param_sets& sets) {
  video_payload_type_ = payload_type;
  video_kind_ = rtp_kind_h264;
  if (!sets.sps.empty() && !sets.pps.empty()) set_h264_sps(sets);
}

void RTP_RTMP::set_h264_sps(const video_param_sets& sets) {
  param_sets_.sps = sets.sps;
  param_sets_.pps = sets.pps;
  if (sets.sps.size() >= 2) profile_ = uint8_t(sets.sps[1]);
  int32_t width = 0, height = 0, fps = 0;
  h264_parse_sps_size_fps(true, sets.sps, width, height, fps);
  if (fps >= 1) {
    frame_rate_ = fps;
  } else {
    LogInfo("%p parser h264 fps failed.", static_cast<void*>(this));
  }
}

void RTP_RTMP::set_video_payload(int32_t payload_type, rtp_payload_kind kind) {
  video_payload_type_ = payload_type;
  video_kind_ = kind;
}

void RTP_RTMP::set_h265(const video_param_sets& sets) {
  param_sets_.vps = sets.vps;
  param_sets_.sps = sets.sps;
  param_sets_.pps = sets.pps;
  hvcc_record record;
  hevc_parse_vps(bytes_of(sets.vps), sets.vps.size(), record);
  hevc_parse_sps(bytes_of(sets.sps), sets.sps.size(), record);
  hevc_parse_pps(bytes_of(sets.pps), sets.pps.size(), record);
  if (record.fps >= 1) {
    frame_rate_ = record.fps;
  } else {
    LogInfo("%p parser h265 fps failed.", static_cast<void*>(this));
  }
  hevc_parser_.parse_nal(bytes_of(sets.vps), sets.vps.size());
  hevc_parser_.parse_nal(bytes_of(sets.sps), sets.sps.size());
  hevc_parser_.parse_nal(bytes_of(sets.pps), sets.pps.size());
}

void RTP_RTMP::set_frame_callbacks(rtp_audio_frame_fn audio, rtp_video_frame_fn video) {
  audio_callback_ = std::move(audio);
  video_callback_ = std::move(video);
}

void RTP_RTMP::release_packet(udp_event* packet) {
  if (packet == nullptr) return;
  if (release) {
    release(packet);
  } else {
    delete packet;
  }
}

bool RTP_RTMP::input(udp_event* packet) {
  if (packet == nullptr) return false;
  if (packet->length < 12) {
    release_packet(packet);
    return false;
  }
  const int32_t type = packet->data[1] & 0x7F;
  // An unset medium has kind 0; its payload type (0) must not catch G.711
  // mu-law packets.
  if (audio_kind_ != 0 && type == audio_payload_type_) {
    if (audio_stream_ == nullptr) {
      audio_stream_ = RTPStream::create(audio_kind_);
      if (audio_stream_ == nullptr) {
        release_packet(packet);
        LogInfo("rtp-rtmp no more memory for audio stream");
        return false;
      }
      audio_stream_->set_release_function(release);
      first_audio_timestamp_ = packet_timestamp(*packet);
      audio_clock_.start(first_audio_timestamp_);
      if (audio_kind_ == rtp_kind_aac) {
        const int rate_index = aac_rate_index(sample_rate_);
        if (sample_rate_ == 0) {
          delete audio_stream_;
          audio_stream_ = nullptr;
          release_packet(packet);
          LogInfo("rtp-rtmp bad sample rate ( %d )", int(sample_rate_));
          return false;
        }
        audio_stream_->set_depth(3);
        audio_stream_->set_au_header_size(int32_t(au_header_size_));
        rtmp_audio_hdr header;
        header.sound_format = 10;
        header.sound_rate = uint8_t(rate_index);
        header.sound_size = 1;
        header.sound_type = 1;
        header.aac_packet_type = 0;
        const uint32_t n = uint32_t(std::min<size_t>(aac_config_.size(), 2));
        if (audio_callback_) audio_callback_(bytes_of(aac_config_), n, header);
      }
    }
    audio_stream_->put(packet, g_general_config.rtp_que);
    if (audio_kind_ == rtp_kind_aac) {
      emit_aac();
    } else {
      emit_g711();
    }
    return true;
  }
  if (video_kind_ != 0 && type == video_payload_type_) {
    if (video_stream_ == nullptr) {
      video_stream_ = RTPStream::create(video_kind_);
      if (video_stream_ == nullptr) {
        release_packet(packet);
        LogInfo("rtp-rtmp no more memory for video stream");
        return false;
      }
      video_stream_->set_depth(2);
      video_stream_->set_release_function(release);
      first_video_timestamp_ = packet_timestamp(*packet);
      video_clock_.start(first_video_timestamp_);
    }
    video_stream_->put(packet, g_general_config.rtp_que);
    if (video_kind_ == rtp_kind_h264 || video_kind_ == rtp_kind_ps_h264) {
      emit_h264();
    } else if (video_kind_ == rtp_kind_h265) {
      emit_h265();
    }
    return true;
  }
  release_packet(packet);
  return false;
}

void RTP_RTMP::emit_g711() {
  if (sample_rate_ == 0) return;
  audio_stream_->assemble(audio_frames_);
  const int64_t delay = presentation_delay_ms();
  for (auto& record : audio_frames_) {
    const int64_t r = audio_clock_.extend(record->timestamp);
    const int64_t time = r * 1000 / int64_t(sample_rate_) + delay;
    rtmp_audio_hdr header;
    header.sound_format = audio_kind_ == rtp_kind_pcmu ? 8 : 7;
    header.sound_rate = 0;
    header.sound_size = 1;
    header.sound_type = 0;
    header.aac_packet_type = 0;
    header.pts = header.dts = time;
    if (audio_callback_) audio_callback_(bytes_of(record->data), uint32_t(record->data.size()), header);
    audio_stream_->release_frame(std::move(record));
  }
  audio_frames_.clear();
}

void RTP_RTMP::emit_aac() {
  if (sample_rate_ == 0) return;
  audio_stream_->assemble(audio_frames_);
  const int rate_index = aac_rate_index(sample_rate_);
  const int64_t delay = presentation_delay_ms();
  uint32_t i = 0;
  for (auto& record : audio_frames_) {
    const int64_t r = audio_clock_.extend(record->timestamp);
    int64_t time;
    if (sample_rate_ == 44100 && i < 24) {
      time = r * 10 / 441 + aac_frame_offset_ms(i, 44100);
    } else if (sample_rate_ == 48000 && i < 24) {
      time = r / 48 + aac_frame_offset_ms(i, 48000);
    } else {
      time = (r * 1000 + int64_t(i) * 1024 * 1000) / int64_t(sample_rate_);
    }
    time += delay;
    rtmp_audio_hdr header;
    header.sound_format = 10;
    header.sound_rate = uint8_t(rate_index);
    header.sound_size = 1;
    header.sound_type = 1;
    header.aac_packet_type = 1;
    header.pts = header.dts = time;
    last_audio_time_ = time;
    if (audio_callback_) audio_callback_(bytes_of(record->data), uint32_t(record->data.size()), header);
    audio_stream_->release_frame(std::move(record));
    ++i;
  }
  audio_frames_.clear();
}

int64_t rtp_clock_unwrap::extend(uint32_t timestamp) {
  // A signed 32-bit step follows both wrap-around and the backward steps of
  // pictures sent out of presentation order.
  extended += int32_t(timestamp - last);
  last = timestamp;
  return extended;
}

int64_t RTP_RTMP::presentation_delay_ms() {
  if (presentation_delay_ms_ >= 0) return presentation_delay_ms_;
  // Fixed at the first frame of either medium so that audio and video keep
  // their relative times. Baseline (and streams without video) never reorder.
  const bool reorders = video_kind_ != 0 && !(video_kind_ != rtp_kind_h265 && profile_ == 66);
  const int64_t interval = 1000 / std::max<int32_t>(frame_rate_, 1);
  presentation_delay_ms_ = reorders ? std::min(interval * kReorderFrames, kMaxPresentationDelayMs) : 0;
  return presentation_delay_ms_;
}

// Times of one access unit whose RTP time is r (90 kHz, from the first
// picture). Pictures arrive in decode order; their presentation times go
// back and forth with B-frames. Decode times advance by one frame interval,
// kept strictly increasing, never after the presentation time and never
// too far behind it (a wrong frame rate must not let them drift away).
void RTP_RTMP::video_times(int64_t r, int64_t& pts_ms, int64_t& dts_ms) {
  const int64_t delay = presentation_delay_ms();
  const int64_t interval = std::max<int64_t>(1000 / std::max<int32_t>(frame_rate_, 1), 1);
  int64_t pts = r / 90 + delay;
  int64_t dts;
  if (!video_dts_started_) {
    video_dts_started_ = true;
    dts = pts - delay;
  } else {
    const int64_t lowest = std::max(last_video_dts_ms_ + 1, pts - 3 * delay);
    dts = std::clamp(last_video_dts_ms_ + interval, lowest, std::max(pts, lowest));
    // Reordered deeper than the delay allows: present it no earlier than it
    // decodes rather than let decode times go back.
    if (dts > pts) pts = dts;
  }
  last_video_dts_ms_ = dts;
  pts_ms = pts;
  dts_ms = dts;
}

void RTP_RTMP::send_video_frame(const rtmp_video_hdr& header, bool h265) {
  if (frame_buffer_.empty()) return;
  if (!video_header_sent_) {
    std::string record;
    if (h265) {
      hevc_build_hvcc(param_sets_, record);
    } else {
      h264_build_avcc(param_sets_.sps, param_sets_.pps, record);
    }
    // Without a configuration record a decoder cannot use the frame either.
    if (record.empty()) return;
    video_header_sent_ = 1;
    rtmp_video_hdr sequence = header;
    sequence.frame_type = 1;
    sequence.packet_type = 0;
    if (video_callback_) video_callback_(bytes_of(record), uint32_t(record.size()), sequence);
  }
  ++video_frame_count_;
  if (video_callback_) video_callback_(bytes_of(frame_buffer_), uint32_t(frame_buffer_.size()), header);
}

void RTP_RTMP::emit_h264() {
  video_stream_->assemble(h264_frames_);
  frame_buffer_.clear();
  rtmp_video_hdr header;
  header.frame_type = 2;
  header.codec_id = 7;
  header.packet_type = 1;
  bool first = true;
  for (auto& record : h264_frames_) {
    const uint8_t type = record->type & 0x1F;
    bool stored = false;
    if (type == 7 && param_sets_.sps.empty()) {
      param_sets_.sps = record->data;
      stored = true;
    } else if (type == 8 && param_sets_.pps.empty()) {
      param_sets_.pps = record->data;
      stored = true;
    } else if (type == 6 && first_sei_.empty()) {
      first_sei_ = record->data;
    }
    if (stored && (video_kind_ == rtp_kind_h264 || video_kind_ == rtp_kind_ps_h264) && !param_sets_.sps.empty() &&
        !param_sets_.pps.empty()) {
      set_h264_sps(param_sets_);
    }
    if (param_sets_.sps.empty() || param_sets_.pps.empty() || type == 6 || type == 7 || type == 8 ||
        record->data.empty()) {
      video_stream_->release_frame(std::move(record));
      continue;
    }
    nal_slice_info info;
    info.type = type;
    info.size = int32_t(record->data.size());
    info.data = bytes_of(record->data);
    h264_classify_slice(info);
    if (first) {
      first = false;
      video_times(video_clock_.extend(record->timestamp), header.pts, header.dts);
    }
    append_length_prefixed(frame_buffer_, record->data);
    if (type == 5 || info.kind == 15) {
      header.frame_type = 1;
      frames_since_key_ = 0;
    }
    video_stream_->release_frame(std::move(record));
  }
  h264_frames_.clear();
  send_video_frame(header, false);
  frame_buffer_.clear();
}

void RTP_RTMP::emit_h265() {
  video_stream_->assemble(h265_frames_);
  frame_buffer_.clear();
  rtmp_video_hdr header;
  header.frame_type = 2;
  header.codec_id = uint8_t(g_rtmp_config.codech265);
  header.packet_type = 1;
  bool first = true;
  for (auto& record : h265_frames_) {
    const uint8_t type = record->type & 0x3F;
    if (type == 32 && param_sets_.vps.empty()) {
      param_sets_.vps = record->data;
    } else if (type == 33 && param_sets_.sps.empty()) {
      param_sets_.sps = record->data;
    } else if (type == 34 && param_sets_.pps.empty()) {
      param_sets_.pps = record->data;
    } else if (type == 39 && first_sei_.empty()) {
      first_sei_ = record->data;
    }
    if (param_sets_.vps.empty() || param_sets_.sps.empty() || param_sets_.pps.empty() || record->data.empty()) {
      video_stream_->release_frame(std::move(record));
      continue;
    }
    hevc_parser_.parse_nal(bytes_of(record->data), record->data.size());
    const auto& slice = hevc_parser_.last_slice;
    if (first) {
      first = false;
      video_times(video_clock_.extend(record->timestamp), header.pts, header.dts);
    }
    if ((type >= 16 && type <= 21) || (type >= 32 && type <= 34) || (slice && slice->slice_type == 2)) {
      header.frame_type = 1;
    }
    append_length_prefixed(frame_buffer_, record->data);
    video_stream_->release_frame(std::move(record));
  }
  h265_frames_.clear();
  send_video_frame(header, true);
  frame_buffer_.clear();
}

}  // namespace Brennick
