// SRT stream applications: players, the relay, and the bridge of an SRT
// publisher into the stream hub.
#include "srt/srt_application.h"

#include <srt/srt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "media/hevc_hvcc.h"
#include "rtmp/bridge_publisher.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "srt/srt_session.h"

namespace {

const uint32_t kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

uint32_t adts_rate(int index) { return index >= 0 && index < 13 ? kAdtsRates[index] : 0; }

uint8_t flv_rate_code(uint32_t rate) {
  switch (rate) {
    case 5512:
      return 0;
    case 11025:
      return 1;
    case 22050:
      return 2;
    case 44100:
    case 48000:
      return 3;
    default:
      return 255;
  }
}

}  // namespace

SRTApplication::SRTApplication() { lock_.Init(); }

int64_t SRTApplication::ts_clock::extend(int64_t raw) {
  constexpr int64_t kWrap = int64_t{1} << 33;
  raw &= kWrap - 1;
  if (!started) {
    started = true;
    last = raw;
    return raw;
  }
  // The continuation of the previous time nearest to it: reordered frames
  // stay just behind it, a wrap moves on by one period.
  int64_t value = last - (last & (kWrap - 1)) + raw;
  if (value - last > kWrap / 2)
    value -= kWrap;
  else if (last - value > kWrap / 2)
    value += kWrap;
  last = value;
  return value;
}

SRTApplication::~SRTApplication() {
  stop_bridge();
  release_demuxer();
}

void SRTApplication::set_url(const std::string& url) {
  CAutoLock guard(lock_);
  url_ = url;
}

std::string SRTApplication::get_url() {
  CAutoLock guard(lock_);
  return url_;
}

std::string SRTApplication::describe() const {
  char text[48];
  std::snprintf(text, sizeof(text), "srt-app(%p)", static_cast<const void*>(this));
  return text;
}

bool SRTApplication::has_publisher() {
  CAutoLock guard(lock_);
  return publisher_ != nullptr;
}

bool SRTApplication::publisher_is(const SRTSession* session) {
  CAutoLock guard(lock_);
  return session && publisher_ == session;
}

bool SRTApplication::publisher_is_hub_output() {
  CAutoLock guard(lock_);
  return publisher_ && publisher_->is_hub_output();
}

void SRTApplication::set_publisher(SRTSession* session) {
  CAutoLock guard(lock_);
  publisher_ = session;
  session->application.store(this);
  to_hub_ = g_srt_config.hasrtmp;
}

int SRTApplication::start_bridge() {
  if (bridge_started_) return 0;
  if (bridge_.start([this](task_args* args) { return run_bridge(args); }) != 0) return -1;
  bridge_started_ = true;
  return 0;
}

void SRTApplication::stop_bridge() {
  if (bridge_started_) {
    bridge_.stop();
    bridge_started_ = false;
  }
  CAutoLock guard(lock_);
  release_demuxer();
}

void SRTApplication::release_demuxer() {
  if (demuxer_) ts_demux_destroy(demuxer_);
  demuxer_ = nullptr;
}

void SRTApplication::start_hub_publisher(SRTSession* session) {
  std::string url;
  {
    CAutoLock guard(lock_);
    if (publisher_ != session || !to_hub_ || hub_publisher_) return;
    url = session->get_url();
  }
  StreamUrl parsed;
  const bool parsed_ok = parsed.parse(url);
  const std::string hub_url = parsed_ok ? parsed.rtmpStreamUrl() : std::string();
  if (!parsed_ok || !checkUrlApp(url, g_rtmp_config.live + "," + kRecordAppName)) {
    LogInfo("srt-app(%p) to rtmp-publisher failed.(bad url, %s)", static_cast<void*>(this), url.c_str());
    return;
  }
  if (RTMPManager::instance().has_publisher(hub_url)) {
    LogInfo("srt-app(%p) to rtmp-publisher failed.(exist, %s)", static_cast<void*>(this), hub_url.c_str());
    return;
  }
  auto* hub = new (std::nothrow) RTMPBridgeSession();
  if (!hub) {
    LogInfo("srt-app(%p) to rtmp-publisher failed.(no memory)", static_cast<void*>(this));
    return;
  }
  hub->set_source(stream_source(kSourceSrt, url), parsed);
  // Another publisher may have taken the stream since the check above.
  if (hub->publish() != kAdmitOk) {
    LogInfo("srt-app(%p) to rtmp-publisher failed.(exist, %s)", static_cast<void*>(this), hub_url.c_str());
    delete hub;
    return;
  }
  CAutoLock guard(lock_);
  if (publisher_ != session || hub_publisher_) {
    guard.Unlock();
    delete hub;
    return;
  }
  hub_publisher_ = hub;
}

bool SRTApplication::remove_publisher(SRTSession* session, RTMPBridgeSession*& hub_publisher) {
  CAutoLock guard(lock_);
  if (!session || publisher_ != session) return false;
  hub_publisher = hub_publisher_;
  hub_publisher_ = nullptr;
  publisher_ = nullptr;
  for (SRTSession* player : players_) player->waiting_key = true;
  return true;
}

void SRTApplication::add_player(SRTSession* session) {
  CAutoLock guard(lock_);
  session->application.store(this);
  for (SRTSession* player : players_) {
    if (player == session) return;
  }
  players_.push_back(session);
}

bool SRTApplication::remove_player(SRTSession* session) {
  CAutoLock guard(lock_);
  for (auto it = players_.begin(); it != players_.end(); ++it) {
    if (*it == session) {
      players_.erase(it);
      return true;
    }
  }
  return false;
}

bool SRTApplication::is_empty() {
  CAutoLock guard(lock_);
  return !publisher_ && players_.empty();
}

size_t SRTApplication::player_count() {
  CAutoLock guard(lock_);
  return players_.size();
}

bool SRTApplication::has_waiting_player() {
  CAutoLock guard(lock_);
  for (SRTSession* player : players_) {
    if (player->waiting_key) return true;
  }
  return false;
}

void SRTApplication::send_chunk(SRTSession* player, const uint8_t* data, size_t length) {
  // Non-blocking socket: a full send buffer loses this chunk for that player.
  srt_sendmsg2(player->socket(), reinterpret_cast<const char*>(data), static_cast<int>(length), nullptr);
}

void SRTApplication::send_to_players(const uint8_t* data, size_t length, uint8_t type, bool key) {
  CAutoLock guard(lock_);
  for (SRTSession* player : players_) {
    if (player->socket() < 0) continue;
    if (type == 9 && player->waiting_key) {
      if (!key) continue;
      player->waiting_key = false;
    }
    send_chunk(player, data, length);
  }
}

void SRTApplication::close() {
  stop_bridge();
  SRTSession* publisher = nullptr;
  RTMPBridgeSession* hub = nullptr;
  std::deque<SRTSession*> players;
  {
    CAutoLock guard(lock_);
    publisher = publisher_;
    publisher_ = nullptr;
    hub = hub_publisher_;
    hub_publisher_ = nullptr;
    players.swap(players_);
  }
  delete hub;
  if (publisher && !publisher->is_hub_output()) {
    publisher->application.store(nullptr);
    delete publisher;
  } else if (publisher) {
    publisher->application.store(nullptr);
  }
  for (SRTSession* player : players) {
    player->application.store(nullptr);
    delete player;
  }
}

// ---- hub bridge ----

int SRTApplication::run_bridge(task_args* args) {
  uint32_t idle = 0;
  while (!bridge_.stop_requested()) {
    if (bridge_pass()) {
      idle = 0;
      continue;
    }
    ++idle;
    usleep(idle < 50 ? 1000 : 5000);
  }
  CAutoLock guard(lock_);
  release_demuxer();
  return 0;
}

bool SRTApplication::bridge_pass() {
  CAutoLock guard(lock_);
  if (!publisher_) return false;
  if (!demuxer_) {
    demuxer_ = ts_demux_create(publisher_->get_url());
    if (!demuxer_) return false;
  }
  std::deque<cache_buffer*> buffers;
  if (!publisher_->take_received(buffers)) return false;
  for (cache_buffer* buffer : buffers) {
    uint32_t pos = buffer->start;
    while (buffer->end >= pos + TS_PACKET_SIZE) {
      if (ts_demux_input(buffer->data + pos, demuxer_) != 0) break;
      pos += TS_PACKET_SIZE;
    }
    while (!demuxer_->completed.empty()) {
      ts_demux_frame* frame = demuxer_->completed.front();
      demuxer_->completed.pop_front();
      switch (frame->stream_type) {
        case TS_STREAM_AAC:
          put_aac(*frame);
          break;
        case TS_STREAM_H264:
          put_h264(*frame);
          break;
        case TS_STREAM_H265:
          put_h265(*frame);
          break;
        default:
          break;
      }
      ts_demux_release_frame(demuxer_, frame);
    }
    publisher_->return_buffer(buffer);
  }
  return true;
}

bool SRTApplication::hub_ready() { return hub_publisher_ != nullptr; }

void SRTApplication::hub_set_audio_codec(int32_t codec) {
  if (hub_publisher_ && hub_publisher_->audio_codec == -1) hub_publisher_->set_audio_codec(codec);
}

void SRTApplication::hub_set_video_codec(int32_t codec) {
  if (hub_publisher_ && hub_publisher_->video_codec == -1) hub_publisher_->set_video_codec(codec);
}

void SRTApplication::hub_put_audio(const uint8_t* data, uint32_t length, const rtmp_audio_hdr& header) {
  if (hub_publisher_) hub_publisher_->put_audio(data, length, header);
}

void SRTApplication::hub_put_video(const uint8_t* data, uint32_t length, const rtmp_video_hdr& header) {
  if (hub_publisher_) hub_publisher_->put_video(data, length, header);
}

int SRTApplication::put_aac(const ts_demux_frame& frame) {
  if (!video_config_sent_ || !hub_ready()) {
    audio_origin_ = 0;
    return 0;
  }
  hub_set_audio_codec(12);
  const auto* data = reinterpret_cast<const uint8_t*>(frame.payload.data());
  const size_t size = frame.payload.size();
  const int64_t pts = audio_clock_.extend(frame.pts);
  size_t pos = 0;
  int64_t index = 0;
  while (size - pos > 7) {
    adts_header header;
    aac_parse_adts_header(data + pos, header);
    const uint32_t rate = adts_rate(header.sampling_frequency_index);
    if (header.syncword != 0xFFF || header.aac_frame_length < 8 || rate == 0) break;
    const size_t header_length = header.protection_absent ? 7 : 9;
    const size_t frame_length = static_cast<size_t>(header.aac_frame_length);
    if (frame_length < header_length || frame_length > size - pos) break;

    rtmp_audio_hdr audio;
    audio.sound_format = 10;
    audio.sound_rate = flv_rate_code(rate);
    if (header.channel_configuration > 1) audio.sound_size = audio.sound_type = 1;
    if (!audio_config_sent_) {
      audio_config_sent_ = true;
      audio_origin_ = pts;
      uint8_t config[2];
      config[0] = static_cast<uint8_t>(((header.profile + 1) << 3) | (header.sampling_frequency_index >> 1));
      config[1] = static_cast<uint8_t>(((header.sampling_frequency_index & 1) << 7) |
                                       (header.channel_configuration << 3));
      audio.aac_packet_type = 0;
      audio.pts = audio.dts = 0;
      hub_put_audio(config, 2, audio);
    }
    const int64_t frame_ms = 1024000 / rate;
    const int64_t pes_ms = (pts - audio_origin_) / 90;
    audio.aac_packet_type = 1;
    audio.pts = audio.dts = std::max<int64_t>(0, frame_ms * index + pes_ms);
    hub_put_audio(data + pos + header_length, static_cast<uint32_t>(frame_length - header_length), audio);
    pos += frame_length;
    ++index;
  }
  return 0;
}

int SRTApplication::put_h264(const ts_demux_frame& frame) { return put_video_frame(true, frame); }

int SRTApplication::put_h265(const ts_demux_frame& frame) { return put_video_frame(false, frame); }

int SRTApplication::put_video_frame(bool h264, const ts_demux_frame& frame) {
  if (!hub_ready()) return 0;
  hub_set_video_codec(h264 ? 0 : 1);
  rtmp_video_hdr video;
  video.codec_id = h264 ? 7 : static_cast<uint8_t>(g_rtmp_config.codech265);
  video.frame_type = 2;
  video.packet_type = 1;
  const auto* data = reinterpret_cast<const uint8_t*>(frame.payload.data());
  const size_t size = frame.payload.size();
  const int64_t pts = video_pts_clock_.extend(frame.pts);
  const int64_t dts = video_dts_clock_.extend(frame.dts);
  std::string config;
  if (!video_config_sent_) {
    const int result = h264 ? h264_annexb_to_avcc(data, size, params_, work_) : hevc_annexb_to_avcc(data, size, params_, work_);
    if (result != 0) {
      video_pts_origin_ = video_dts_origin_ = 0;
      return -1;
    }
    if (h264)
      h264_build_avcc(params_.sps, params_.pps, config);
    else
      hevc_build_hvcc(params_, config);
    video_config_sent_ = true;
    video_pts_origin_ = pts;
    video_dts_origin_ = dts;
    video.frame_type = 1;
    video.packet_type = 0;
    video.pts = video.dts = 0;
    hub_put_video(reinterpret_cast<const uint8_t*>(config.data()), static_cast<uint32_t>(config.size()), video);
    video.packet_type = 1;
    if (!work_.empty())
      hub_put_video(reinterpret_cast<const uint8_t*>(work_.data()), static_cast<uint32_t>(work_.size()), video);
    return 0;
  }
  // A frame from before the origins (a reordered or restarted stream) is
  // stamped at the origin rather than wrapping to a time far in the future.
  video.pts = std::max<int64_t>(0, (pts - video_pts_origin_) / 90);
  video.dts = std::max<int64_t>(0, (dts - video_dts_origin_) / 90);
  const int result = annexb_to_avcc_update_params(h264, data, size, params_, work_);
  if (result == 0) {
    if (h264)
      h264_build_avcc(params_.sps, params_.pps, config);
    else
      hevc_build_hvcc(params_, config);
    video.frame_type = 1;
    video.packet_type = 0;
    if (!config.empty())
      hub_put_video(reinterpret_cast<const uint8_t*>(config.data()), static_cast<uint32_t>(config.size()), video);
    video.packet_type = 1;
  } else if (result == 1) {
    video.frame_type = 1;
  }
  if (!work_.empty())
    hub_put_video(reinterpret_cast<const uint8_t*>(work_.data()), static_cast<uint32_t>(work_.size()), video);
  return 0;
}
