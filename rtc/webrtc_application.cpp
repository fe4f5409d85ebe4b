/*
 * Bridges one RTMP stream to its WebRTC viewers. init subscribes to the RTMPApplication's audio
 * and video notifications, wires the AAC-to-resampler-to-Opus chain and, in VP8 mode, the
 * transcoder, then binds a UDP server on an allocated port. The media callbacks store codec state
 * from sequence headers under lock_ and fan frames out through for_each_viewer, which also expires
 * idle viewers. create_transport builds each viewer's offer from that state, set_viewer_answer and
 * find_transport look viewers up by token (their audio SSRC), and close undoes init in reverse
 * order.
 */
#include "rtc/webrtc_application.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <cstdio>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "foundation/string_util.h"
#include "media/codec_config.h"
#include "media/hevc_hvcc.h"
#include "rtmp/flv_codec_util.h"
#include "rtmp/rtmp_application.h"
#include "rtmp/rtmp_manager.h"
#include "rtp/sdp_builder.h"

namespace {

// Number of ports init draws before it gives up and logs that no socket exists.
constexpr int kSocketAttempts = 300;
constexpr uint8_t kFlvAac = 10;
constexpr uint8_t kFlvAlaw = 7;
constexpr uint8_t kFlvUlaw = 8;

bool is_h265_codec(int32_t codec) {
  // Accepts kFourccHvc1 or the configured codech265 id, but never 0 or 7, even when the
  // configuration names them; 7 goes to the AVC path in on_video.
  return codec == kFourccHvc1 || (codec != 0 && codec != 7 && codec == int32_t(g_rtmp_config.codech265));
}

}  // namespace

std::string webrtc_host_of(const std::string& local_address) {
  // "[v6]:port" or "v6:port" (the address text itself holds colons) or
  // "v4:port": the host is everything before the last colon.
  if (!local_address.empty() && local_address.front() == '[') {
    const size_t close = local_address.find(']');
    // "[x:y]:5000" yields "x:y"; a bracket that is never closed yields an empty host.
    return close == std::string::npos ? std::string() : local_address.substr(1, close - 1);
  }
  const size_t colon = local_address.rfind(':');
  // "host:5000" yields "host"; text with no colon is returned whole.
  return colon == std::string::npos ? local_address : local_address.substr(0, colon);
}

// lock_ is initialised before any callback or viewer can take it.
WebRtcApplication::WebRtcApplication() { lock_.Init(); }

WebRtcApplication::~WebRtcApplication() {
  // The owner runs close(); this only guards against an owner that forgot.
  if (subscribed_ || !transports_.empty() || port_ != 0) close();
}

// Reads the global configuration on every call, so each use sees its current value.
bool WebRtcApplication::vp8_mode() { return g_rtmp_config.webrtc_vcodec == 2; }

std::string WebRtcApplication::describe() const {
  char address[32];
  // The object's address tells apart instances that serve the same URL in the logs.
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(this));
  return "webrtc-app(obj: " + std::string(address) + ", url: " + label_url_ + ")";
}

void WebRtcApplication::init(RTMPApplication* app) {
  if (app == nullptr) return;
  label_url_ = rtmpToHttpUrl(true, app->get_url(), false, ".wms");
  audio_notify_ = [this](SharedBuffer* msg) { return on_audio(msg); };
  video_notify_ = [this](SharedBuffer* msg) { return on_video(msg); };
  app_ = app;
  app->add_notify_audio(this, audio_notify_);
  app->add_notify_video(this, video_notify_);
  // Set after both subscriptions so close knows it must unsubscribe.
  subscribed_ = true;

  aac_.on_frame = [this](AVFrame* frame) {
    int count = 0;
    // The frame-checking overload: a decoder whose output changed must not
    // make the resampler read past the planes.
    if (swr_.convert(frame, opus_.pcm, count) != swr_ok) return -1;
    opus_.encode(uint32_t(frame->pkt_dts));
    return 0;
  };
  opus_.on_packet = [this](AVPacket* packet) { on_opus_packet(packet); };
  if (vp8_mode()) {
    const std::string name = describe();
    transcoder_.start([this](AVPacket* packet) { on_vp8_packet(packet); },
                      [name](int result) { LogError("%s - inital h264 decoder failed(%d)", name.c_str(), result); });
  }

  // Allocator hooks set beforehand are kept; only missing ones fall back to the application's
  // manager, or the process-wide one.
  if (!alloc_port || !free_port) {
    RTMPManager* manager = app->manager() != nullptr ? app->manager() : &RTMPManager::instance();
    if (!alloc_port) alloc_port = [manager] { return manager->alloc_rtp_port(); };
    if (!free_port) free_port = [manager](uint16_t p) { manager->free_rtp_port(p); };
  }
  // An empty error from start_on means the port is bound. A port that fails is returned at once,
  // and an allocator result of 0 ends the search, leaving port_ at 0, which create_transport
  // checks.
  for (int attempt = 0; attempt < kSocketAttempts; ++attempt) {
    const uint16_t candidate = alloc_port();
    if (candidate == 0) break;
    port_ = candidate;
    if (server_.start_on(std::string(), candidate).empty()) return;
    free_port(candidate);
    port_ = 0;
  }
  LogError("%s - no udp socket for webrtc", describe().c_str());
}

int WebRtcApplication::on_audio(SharedBuffer* msg) {
  if (msg == nullptr || app_ == nullptr || msg->data == nullptr) return 0;
  const uint32_t codec = app_->audio_codec;
  if (codec == kFlvAlaw || codec == kFlvUlaw) {
    // G.711 has fixed parameters, so they are stored once, on the first packet: 8 kHz mono 16-bit.
    if (audio_channels_ == 0) {
      CAutoLock guard(lock_);
      audio_bits_ = 16;
      audio_channels_ = 1;
      audio_rate_ = 8000;
      audio_kind_ = codec == kFlvAlaw ? webrtc_audio_pcma : webrtc_audio_pcmu;
      LogInfo("%s inital g711 header", describe().c_str());
    }
    // Packets are only unpacked when at least one viewer exists.
    if (has_transports()) on_g711(msg);
  } else if (codec == kFlvAac) {
    // An AAC sequence header has 10 in the tag's high nibble and packet type 0 in the second byte.
    if (msg->length >= 2 && (msg->data[0] >> 4) == kFlvAac && msg->data[1] == 0) {
      on_aac_header(msg->to_string());
    } else if (msg->length > 2 && msg->timestamp > 0 && has_transports()) {
      // Millisecond timestamps become sample counts: at 48000 Hz a timestamp of 1000 gives 48 *
      // 1000 = 48000.
      aac_.decode(msg->data + 2, int(msg->length - 2), (audio_rate_ / 1000) * msg->timestamp);
    }
  }
  return 0;
}

void WebRtcApplication::on_aac_header(const std::string& header) {
  // Needs the two FLV bytes plus at least two bytes of AudioSpecificConfig.
  if (header.size() <= 3) return;
  audio_info flags;
  flv_parse_sound_flags(uint8_t(header[0]), flags);
  if (flags.sample_rate == 0) return;
  // The FLV flags are coarse (AAC always says 44 kHz stereo): the decoder and
  // the resampler follow the AudioSpecificConfig, so a new one with another
  // rate or channel count rebuilds the chain even under unchanged flags.
  audio_info config;
  const bool config_ok = aac_parse_flv_config(header, config) && config.sample_rate != 0 && config.channels != 0;
  const uint32_t config_rate = config_ok ? config.sample_rate : 0;
  const uint32_t config_channels = config_ok ? config.channels : 0;
  // An identical header leaves the running chain untouched instead of reopening it.
  if (flags.bits == audio_bits_ && flags.channels == audio_channels_ && flags.sample_rate == audio_rate_ &&
      config_rate == config_rate_ && config_channels == config_channels_) {
    return;
  }
  {
    CAutoLock guard(lock_);
    audio_bits_ = flags.bits;
    audio_channels_ = flags.channels;
    audio_rate_ = flags.sample_rate;
    audio_kind_ = webrtc_audio_aac;
  }
  config_rate_ = config_rate;
  config_channels_ = config_channels;
  if (!config_ok) {
    // Without a readable configuration the chain stays closed: nothing is
    // decoded rather than something decoded wrongly.
    swr_.close();
    aac_.close();
    opus_.close();
    LogError("%s - bad aac sequence header", describe().c_str());
    return;
  }
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, config.channels);
  // Only a native-order layout has a channel mask; any other order passes 0 to the resampler.
  const uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
  av_channel_layout_uninit(&layout);
  swr_.close();
  swr_.init(int(config.sample_rate), mask);
  aac_.close();
  aac_.init(int(config.sample_rate), config.channels, audio_bits_,
            reinterpret_cast<const uint8_t*>(header.data()) + 2, header.size() - 2);
  opus_.close();
  opus_.init();
  LogInfo("%s inital aac header", describe().c_str());
}

// Sends to every viewer active within webrtc_idle_timeout_ms and removes the rest.
void WebRtcApplication::for_each_viewer(const std::function<void(WebRtcTransport*)>& send) {
  std::vector<WebRtcTransport*> idle;
  {
    CAutoLock guard(lock_);
    const uint32_t now = Brennick::tick_count();
    for (WebRtcTransport* t : transports_) {
      // Unsigned subtraction stays correct across tick wraparound: now 5 and activity 0xFFFFFFFB
      // give 10.
      if (now - t->activity_tick() < webrtc_idle_timeout_ms)
        send(t);
      else
        idle.push_back(t);
    }
  }
  // Idle viewers are deleted after the lock is released, since delete_transport takes lock_
  // itself.
  for (WebRtcTransport* t : idle) delete_transport(t);
}

void WebRtcApplication::on_g711(SharedBuffer* msg) {
  if (msg->length < 2) return;
  const int kind = audio_kind_ == webrtc_audio_pcma ? webrtc_kind_pcma : webrtc_kind_pcmu;
  const uint32_t ts = (audio_rate_ / 1000) * msg->timestamp;
  // The first byte is the FLV audio tag header; the rest is the G.711 payload.
  const uint8_t* payload = msg->data + 1;
  const size_t size = msg->length - 1;
  for_each_viewer([&](WebRtcTransport* t) { t->send_g711(kind, payload, size, ts); });
}

void WebRtcApplication::on_opus_packet(const AVPacket* packet) {
  if (packet == nullptr || packet->data == nullptr || packet->size <= 0) return;
  for_each_viewer([&](WebRtcTransport* t) { t->send_opus(packet->data, size_t(packet->size)); });
}

void WebRtcApplication::on_vp8_packet(const AVPacket* packet) {
  if (packet == nullptr || packet->data == nullptr || packet->size <= 0) return;
  // The packet's dts, already in 90 kHz units from push_frame, is used as the RTP timestamp.
  const uint32_t ts = uint32_t(packet->dts);
  const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  for_each_viewer([&](WebRtcTransport* t) { t->send_vp8(packet->data, size_t(packet->size), ts, key); });
}

int WebRtcApplication::on_video(SharedBuffer* msg) {
  if (msg == nullptr || msg->data == nullptr || msg->length == 0) return 0;
  if (msg->is_sequence_header()) {
    const int32_t codec = msg->video_codec();
    if (codec == 7)
      on_avc_header(msg);
    else if (is_h265_codec(codec))
      on_hevc_header(msg);
    return 0;
  }
  // Until a sequence header has set video_kind_, frames are ignored.
  if (video_kind_ != webrtc_video_h264 && video_kind_ != webrtc_video_h265) return 0;
  if (msg->length <= 5 || !has_transports()) return 0;
  if (((msg->data[0] >> 4) & 7) == 5) return 0;
  const int32_t codec = msg->data[0] & 0x0F;
  if (codec != 7 && !is_h265_codec(codec)) return 0;
  const uint8_t packet_type = msg->data[1];
  if (packet_type == 1) {
    // H.265 is never offered, so its frames go nowhere.
    if (msg->timestamp == 0 || video_kind_ != webrtc_video_h264) return 0;
    if (vp8_mode()) {
      // Only queued here: the decode and encode run on the transcoder's thread.
      annexb_.clear();
      if (msg->avcc_to_annexb(nal_length_size_, param_sets_, annexb_)) {
        // Frame type 1 in the tag's high bits marks a key frame, which lets the transcoder stop
        // skipping.
        const bool key = ((msg->data[0] >> 4) & 7) == 1;
        // Millisecond times are scaled by 90 to the 90 kHz video clock: 40 ms becomes 3600.
        transcoder_.push_frame(std::move(annexb_), int64_t(msg->presentation_time()) * 90,
                               int64_t(msg->timestamp) * 90, key);
        // The moved-from string is reset so the next frame starts from a defined empty buffer.
        annexb_ = std::string();
      }
    } else {
      on_video_h264(msg);
    }
  } else if (packet_type == 0 && video_kind_ == webrtc_video_h264 && msg->length > 9) {
    // The NAL length size is the low two bits of byte 9 plus one: 0xFF gives 4.
    nal_length_size_ = (msg->data[9] & 3) + 1;
  }
  return 0;
}

void WebRtcApplication::on_avc_header(SharedBuffer* msg) {
  video_param_sets sets;
  int length_size = 4;
  const int rc = h264_parse_avc_seq_header(msg->data, msg->length, length_size, sets);
  if (rc != 0) {
    LogError("%s - get_sps_pps failed(%d)", describe().c_str(), rc);
    return;
  }
  // Lengths are stored in 16-bit fields, and a NAL length size outside 1 to 4 cannot be split.
  if (sets.sps.size() > 0xFFFF || sets.pps.size() > 0xFFFF || length_size < 1 || length_size > 4) {
    LogError("%s - get_sps_pps failed(%d)", describe().c_str(), -1);
    return;
  }
  {
    CAutoLock guard(lock_);
    nal_length_size_ = length_size;
    sps_length_ = uint16_t(sets.sps.size());
    pps_length_ = uint16_t(sets.pps.size());
    vps_length_ = 0;
    // Readers take the SPS at offset 4 and the PPS at sps_length_ + 8: with a 25-byte SPS the PPS
    // starts at 33.
    param_sets_ = sets.h264_annexb();
    video_kind_ = webrtc_video_h264;
  }

  int32_t width = 0, height = 0, fps = 25;
  h264_parse_sps_size_fps(true, sets.sps, width, height, fps);
  // The transcoder is reconfigured outside the lock; it queues the job for its own thread.
  if (vp8_mode()) transcoder_.configure(width, height, fps > 0 ? fps : 25, sets.h264_annexb());
}

void WebRtcApplication::on_hevc_header(SharedBuffer* msg) {
  hvcc_record record;
  video_param_sets sets;
  const int rc = hevc_parse_hevc_seq_header(msg->data, msg->length, record, sets);
  if (rc != 0) {
    LogError("%s - get_vps_sps_pps failed(%d)", describe().c_str(), rc);
    return;
  }
  nal_length_size_ = (record.lengthSizeMinusOne & 3) + 1;
  if (record.width > 0 && record.height > 0 && sets.vps.size() <= 0xFFFF && sets.sps.size() <= 0xFFFF &&
      sets.pps.size() <= 0xFFFF) {
    CAutoLock guard(lock_);
    vps_length_ = uint16_t(sets.vps.size());
    sps_length_ = uint16_t(sets.sps.size());
    pps_length_ = uint16_t(sets.pps.size());
    param_sets_ = sets.h265_annexb();
    video_kind_ = webrtc_video_h265;
  } else {
    LogError("%s - bad sps-pps data(width & height)", describe().c_str());
  }
}

void WebRtcApplication::on_video_h264(SharedBuffer* msg) {
  // Presentation time in milliseconds is scaled to the 90 kHz RTP clock.
  const uint32_t ts = uint32_t(uint64_t(msg->presentation_time()) * 90);
  nalus_.clear();
  if (!msg->split_nalus(nal_length_size_, nalus_) || nalus_.empty()) {
    nalus_.clear();
    return;
  }
  const bool key = ((msg->data[0] >> 4) & 7) == 1;
  // True only when param_sets_ reaches past the PPS start offset, so the substr calls below take
  // real data.
  const bool sets_ok = param_sets_.size() > size_t(sps_length_) + 8;
  for (size_t i = 0; i < nalus_.size(); ++i) {
    const bool last = i + 1 == nalus_.size();
    const payload_nalu unit = nalus_[i];
    for_each_viewer([&](WebRtcTransport* t) {
      if (!t->h264_mode()) return;
      if (key && sets_ok) {
        RtpSendContext& ctx = t->video_context();
        // Each key frame refreshes the viewer's parameter sets; they are sent ahead of it only
        // once the transport is ready.
        ctx.param_sets.sps = param_sets_.substr(4, sps_length_);
        ctx.param_sets.pps = param_sets_.substr(size_t(sps_length_) + 8, pps_length_);
        if (t->ready()) t->send_parameter_sets(ts);
      }
      // last is true for the final NAL unit of the access unit.
      t->send_h264(key, last, unit.data, unit.size, ts);
    });
  }
  nalus_.clear();
}

bool WebRtcApplication::create_transport(const std::string& local_address, std::string& offer, uint32_t& token) {
  offer.clear();
  // The media thread stores kinds and parameter sets under the same lock.
  CAutoLock guard(lock_);
  webrtc_media_triple audio;
  if (audio_kind_ == webrtc_audio_aac) {
    // Payload types 111, 8 and 0 are used; with no known audio kind the triple stays as
    // default-constructed.
    audio = {111, webrtc_kind_opus, "minptime=20;stereo=1"};
  } else if (audio_kind_ == webrtc_audio_pcma) {
    audio = {8, webrtc_kind_pcma, ""};
  } else if (audio_kind_ == webrtc_audio_pcmu) {
    audio = {0, webrtc_kind_pcmu, ""};
  }
  // Without a socket no viewer can ever bind: an offer naming port 0 (or a
  // port nobody listens on) would only make the browser wait for nothing.
  if (port_ == 0) {
    LogError("%s - no udp socket, no offer", describe().c_str());
    return false;
  }
  webrtc_media_triple video;
  std::string sps, pps;
  if (video_kind_ == webrtc_video_h264) {
    if (vp8_mode()) {
      video = {96, webrtc_kind_vp8, ""};
    } else {
      // An SPS length beyond the stored bytes refuses the offer instead of reading past it.
      if (param_sets_.size() < size_t(sps_length_) + 8) {
        LogError("%s - bad sps-pps (length)", describe().c_str());
        return false;
      }
      sps = param_sets_.substr(4, sps_length_);
      pps = param_sets_.substr(size_t(sps_length_) + 8, pps_length_);
      video = {100, webrtc_kind_h264,
               "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + sdp_h264_profile_level_id(sps) +
                   ";"};
    }
  }

  WebRtcTransport* t = nullptr;
  // Tokens and handler ids must be unique among the stream's viewers; a
  // collision of two random 31-bit ids is rare enough to simply draw again.
  for (int attempt = 0; attempt < 8 && t == nullptr; ++attempt) {
    t = new WebRtcTransport();
    for (const WebRtcTransport* other : transports_) {
      const uint32_t mine[] = {t->audio_ssrc(), t->video_ssrc()};
      const uint32_t theirs[] = {other->audio_ssrc(), other->video_ssrc()};
      bool clash = false;
      for (uint32_t a : mine)
        for (uint32_t b : theirs) clash = clash || a == b;
      if (clash) {
        delete t;
        t = nullptr;
        break;
      }
    }
  }
  if (t == nullptr) return false;
  t->set_host(webrtc_host_of(local_address));
  offer = t->create_offer(&server_, audio, video);
  // The audio SSRC doubles as the token that find_transport and set_viewer_answer match.
  token = t->audio_ssrc();
  t->video_context().param_sets.sps = sps;
  t->video_context().param_sets.pps = pps;
  transports_.push_back(t);
  LogInfo("%s add transport(%p)", describe().c_str(), static_cast<void*>(t));
  return true;
}

void WebRtcApplication::drop_transport(WebRtcTransport* t) {
  LogInfo("%s delete transport(%p)", describe().c_str(), static_cast<void*>(t));
  // Both handler ids are unregistered from the server before the transport object is deleted.
  server_.remove_handler(t->video_handler_id());
  server_.remove_handler(t->audio_handler_id());
  delete t;
}

// Removal happens under the lock and deletion after it; a pointer not in the list, or already
// removed, is ignored.
void WebRtcApplication::delete_transport(WebRtcTransport* t) {
  bool found = false;
  {
    CAutoLock guard(lock_);
    for (auto it = transports_.begin(); it != transports_.end(); ++it) {
      if (*it == t) {
        transports_.erase(it);
        found = true;
        break;
      }
    }
  }
  if (found) drop_transport(t);
}

bool WebRtcApplication::has_transports() {
  CAutoLock guard(lock_);
  return !transports_.empty();
}

size_t WebRtcApplication::transport_count() {
  CAutoLock guard(lock_);
  return transports_.size();
}

// Returns true only when the viewer with this token accepts the answer. A ready viewer keeps
// running; one whose completed DTLS handshake disagrees with the answer is deleted after the lock
// is released.
bool WebRtcApplication::set_viewer_answer(uint32_t token, const std::string& sdp) {
  WebRtcTransport* refused = nullptr;
  {
    CAutoLock guard(lock_);
    for (WebRtcTransport* t : transports_) {
      if (t->audio_ssrc() != token) continue;
      if (t->set_peer_answer(sdp)) return true;
      if (t->ready()) return false;
      // Keyed by a certificate the answer does not name: the viewer goes.
      if (t->dtls().connection() != nullptr && t->dtls().connection()->handshake_completed()) refused = t;
      break;
    }
  }
  if (refused != nullptr) {
    LogError("%s - viewer certificate is not the one its answer names", describe().c_str());
    delete_transport(refused);
  }
  return false;
}

WebRtcTransport* WebRtcApplication::find_transport(uint32_t token) {
  CAutoLock guard(lock_);
  for (WebRtcTransport* t : transports_) {
    if (t->audio_ssrc() == token) return t;
  }
  return nullptr;
}

void WebRtcApplication::close() {
  // Unsubscribing first stops new media from arriving while the rest is torn down.
  if (app_ != nullptr && subscribed_) {
    app_->delete_notify_audio(this);
    app_->delete_notify_video(this);
  }
  subscribed_ = false;
  // No VP8 packet may walk the viewers while they are deleted.
  transcoder_.stop();
  if (transcoder_.dropped_frames() > 0) {
    LogInfo("%s vp8 transcode dropped %llu frames", describe().c_str(),
            static_cast<unsigned long long>(transcoder_.dropped_frames()));
  }
  std::deque<WebRtcTransport*> list;
  {
    CAutoLock guard(lock_);
    // The list is swapped out under the lock and the transports are dropped outside it.
    list.swap(transports_);
  }
  for (WebRtcTransport* t : list) drop_transport(t);
  server_.stop();
  swr_.close();
  opus_.close();
  aac_.close();
  // The port goes back to the allocator only after the server that was bound to it has stopped.
  if (port_ != 0) {
    if (free_port) free_port(port_);
    port_ = 0;
  }
}
