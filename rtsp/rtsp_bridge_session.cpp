// The RTMP-to-RTSP bridge: the internal form of RTSPSession (registration and
// track set-up from the RTMP sequence headers) and its hub output.
#include "rtsp/rtsp_bridge_session.h"

#include <arpa/inet.h>

#include <new>

#include "foundation/config.h"
#include "foundation/log.h"
#include "media/hevc_hvcc.h"
#include "net/address.h"
#include "rtmp/media_buffer.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_session.h"

namespace {

bool is_hevc_codec(uint32_t codec_id) {
  return int32_t(codec_id) == kFourccHvc1 || (codec_id != 0 && codec_id == g_rtmp_config.codech265);
}

bool is_ipv6_host(const std::string& host) {
  in6_addr literal{};
  if (inet_pton(AF_INET6, host.c_str(), &literal) == 1) return true;
  sockaddr_storage address{};
  return Brennick::resolve_address(host.c_str(), 0, &address) && address.ss_family == AF_INET6;
}

}  // namespace

// ---------------------------------------------------------------- RTSPSession, internal form

bool RTSPSession::publish() {
  if (url.empty() || sdp_host.empty()) {
    if (g_nat_config.rtp.empty()) LogInfo("rtp nat address must be configured!!!");
    return false;
  }
  if (!RTSPManager::instance().add_publisher(url, this)) return false;
  if (application != nullptr) application->build_session_sdp(sdp_host, is_ipv6_host(sdp_host));
  return true;
}

int RTSPSession::init_pcm(int32_t codec) {
  audio_codec = codec;
  if (!audio_header_seen) {
    if (application != nullptr) application->set_g711_track(url + "/streamid=1", codec);
    start_publisher_media(0);
  } else {
    LogInfo("rtmp-rtsp(obj:%p, url:%s) - pcm inital changed.", static_cast<void*>(this), url.c_str());
  }
  audio_header_seen = true;
  return 0;
}

int RTSPSession::init_aac(const std::string& sequence_header) {
  // Flags byte, packet-type byte, then at least two AudioSpecificConfig bytes.
  if (sequence_header.size() <= 3) {
    audio_codec = -1;
    log_limiter.log("rtmp-rtsp(obj:%p, url:%s) - bad aac header", static_cast<void*>(this), url.c_str());
    return -1;
  }
  audio_codec = 12;
  // A new header (the encoder restarted with other settings) replaces the
  // track, so that players describing from now on get the new config.
  if (application != nullptr) application->set_aac_track(url + "/streamid=1", sequence_header);
  if (!audio_header_seen) {
    start_publisher_media(0);
  } else {
    LogInfo("rtmp-rtsp(obj:%p, url:%s) - aac inital changed.", static_cast<void*>(this), url.c_str());
  }
  audio_header_seen = true;
  return 0;
}

int RTSPSession::init_video(uint32_t codec_id, const std::string& sequence_header) {
  const bool hevc = is_hevc_codec(codec_id);
  if (!hevc && codec_id != 7) {
    video_codec = -1;
    log_limiter.log("rtmp-rtsp(obj:%p, url:%s) - bad sps_pps(codec).", static_cast<void*>(this), url.c_str());
    return -1;
  }
  {
    CAutoLock guard(param_lock);
    int result;
    if (hevc) {
      hvcc_record record;
      result = hevc_parse_hevc_seq_header(sequence_header, record, param_sets);
      if (result == 0) nal_length_size = int32_t(record.lengthSizeMinusOne & 3) + 1;
    } else {
      int length_size = 4;
      result = h264_parse_avc_seq_header(sequence_header, length_size, param_sets);
      if (result == 0) nal_length_size = length_size;
    }
    if (result != 0) {
      video_codec = -1;
      log_limiter.log(hevc ? "rtmp-rtsp(obj:%p, url:%s) - parse vps_sps_pps failed(%d)"
                           : "rtmp-rtsp(obj:%p, url:%s) - parse sps_pps failed(%d)",
                      static_cast<void*>(this), url.c_str(), result);
      return -1;
    }
    video_codec = hevc ? 1 : 0;
  }
  // A repeated header (new resolution, restarted encoder) replaces the track
  // and the SDP; players get the new parameter sets in band before their
  // next key frame.
  if (application != nullptr) {
    application->set_nal_length_size(nal_length_size);
    if (hevc) {
      application->set_h265_track(url + "/streamid=0", param_sets);
    } else {
      application->set_h264_track(url + "/streamid=0", param_sets);
    }
  }
  if (!video_header_seen) {
    start_publisher_media(0);
  } else {
    LogInfo(hevc ? "rtmp-rtsp(obj:%p, url:%s) - sps & pps & pps inital change."
                 : "rtmp-rtsp(obj:%p, url:%s) - sps & pps inital change.",
            static_cast<void*>(this), url.c_str());
  }
  video_header_seen = true;
  return 0;
}

// ---------------------------------------------------------------- hub output

RTSPHubOutput::RTSPHubOutput(const StreamUrl& url) : session_(new (std::nothrow) RTSPSession(url)) {}

RTSPHubOutput::~RTSPHubOutput() { close(); }

bool RTSPHubOutput::publish() { return session_ && session_->publish(); }

std::string RTSPHubOutput::get_url() { return session_ ? session_->get_url() : std::string(); }

std::string RTSPHubOutput::describe() { return session_ ? session_->describe() : std::string(); }

size_t RTSPHubOutput::player_count() {
  if (!session_ || closed_.load()) return 0;
  const int count = session_->player_count();
  return count > 0 ? size_t(count) : 0;
}

void RTSPHubOutput::close() {
  if (!session_ || closed_.exchange(true)) return;
  session_->audio_codec = -1;
  session_->video_codec = -1;
  publish_state();
  // Leaves the registry; the application goes when no player is left.
  session_->close();
  session_->application = nullptr;
}

void RTSPHubOutput::publish_state() {
  audio_ready_.store(session_->audio_header_seen);
  video_ready_.store(session_->video_header_seen);
  audio_codec_.store(session_->audio_codec);
  video_codec_.store(session_->video_codec);
}

void RTSPHubOutput::init_pcm(uint32_t codec) {
  if (!session_ || closed_.load() || (codec != 10 && codec != 11)) return;
  session_->init_pcm(int32_t(codec));
  publish_state();
}

void RTSPHubOutput::init_aac(const std::string& header) {
  if (!session_ || closed_.load()) return;
  session_->init_aac(header);
  publish_state();
}

void RTSPHubOutput::init_video(uint32_t codec, const std::string& header) {
  if (!session_ || closed_.load() || header.empty()) return;
  session_->init_video(codec, header);
  publish_state();
}

// The delivery passes only media RTSP can carry once the tracks exist; the
// application packs by its tracks' codecs, under its own lock.
void RTSPHubOutput::write_audio(SharedBuffer* message) {
  if (!session_ || closed_.load() || audio_codec_.load() == -1) return;
  if (RTSPApplication* application = session_->application) application->on_rtmp_audio(message);
}

void RTSPHubOutput::write_video(SharedBuffer* message) {
  if (!session_ || closed_.load() || video_codec_.load() == -1) return;
  if (RTSPApplication* application = session_->application) application->on_rtmp_video(message);
}

hub_bridge* new_rtsp_hub_output(RTMPApplication& /*application*/, const StreamUrl& url, hub_media_output* delivery) {
  if (!g_rtsp_config.enable || !g_rtmp_config.hasrtsp) return nullptr;
  auto* output = new (std::nothrow) RTSPHubOutput(url);
  if (output == nullptr) return nullptr;
  if (!output->publish()) {
    // Never registered: nothing to leave.
    output->session()->url.clear();
    delete output;
    return nullptr;
  }
  if (auto* swap = dynamic_cast<RTMPSwapFwd*>(delivery)) swap->set_rtsp_target(output);
  return output;
}

void install_rtsp_hub_output() {
  // The delivery is shared with the SRT bridge, which may have installed it.
  if (!hub_outputs().new_swap_fwd) install_bridge_delivery();
  hub_output_factories factories = hub_outputs();
  if (factories.new_rtsp_bridge) return;
  factories.new_rtsp_bridge = &new_rtsp_hub_output;
  set_hub_output_factories(factories);
}
