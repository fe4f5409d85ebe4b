// One GB28181 channel's media into the hub.
#include "sip/sip_application.h"

#include <chrono>
#include <new>
#include <thread>

#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "foundation/string_util.h"
#include "rtmp/bridge_publisher.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "rtmp/stream_status.h"

using Brennick::udp_event;

SIPApplication::SIPApplication() = default;

SIPApplication::~SIPApplication() {
  // The manager stops an application before deleting it; this only covers
  // an application that never was.
  if (swap_started_) swap_.stop();
  if (publisher_) {
    publisher_->unpublish();
    delete publisher_;
    publisher_ = nullptr;
  }
  // Packets still held by the assembler go back while the servers exist;
  // after that the assembler frees whatever it is left with.
  assembler_.reset();
  assembler_.release = nullptr;
}

bool SIPApplication::publisher_tick(uint32_t& tick) const {
  if (!publisher_) return false;
  tick = publisher_->last_active;
  return true;
}

void SIPApplication::start(const std::string& url) {
  started_ = 1;
  assembler_.release = [this](udp_event* event) { rtp_server_.free_event(event); };
  assembler_.set_frame_callbacks(
      [this](const uint8_t* data, uint32_t length, const rtmp_audio_hdr& header) {
        if (!publisher_) return -1;
        // The bridge needs the codec before the first frame of a kind.
        if (header.sound_format == 7) publisher_->set_audio_codec(10);
        else if (header.sound_format == 8) publisher_->set_audio_codec(11);
        else if (header.sound_format == 10) publisher_->set_audio_codec(12);
        return publisher_->put_audio(data, length, header) ? 0 : -1;
      },
      [this](const uint8_t* data, uint32_t length, const rtmp_video_hdr& header) {
        if (!publisher_) return -1;
        if (header.codec_id == 7) publisher_->set_video_codec(0);
        else if (header.codec_id == g_rtmp_config.codech265) publisher_->set_video_codec(1);
        return publisher_->put_video(data, length, header) ? 0 : -1;
      });
  assembler_.set_g711(kAudioPayloadType);
  assembler_.set_video_payload(kVideoPayloadType, Brennick::rtp_kind_ps_h264);

  publisher_url_ = StreamUrl(url).rtmpStreamUrl();
  StreamUrl parsed;
  const std::string applications = g_rtmp_config.live + "," + kRecordAppName;
  if (parsed.parse(publisher_url_) && checkUrlApp(publisher_url_, applications)) {
    RTMPManager& hub = RTMPManager::instance();
    if (hub.has_publisher(publisher_url_)) {
      LogInfo("sip-app(%p) to rtmp-publisher failed.(exist, %s)", static_cast<void*>(this), publisher_url_.c_str());
    } else {
      auto* session = new (std::nothrow) RTMPBridgeSession();
      if (!session) {
        LogInfo("sip-app(%p) to rtmp-publisher failed.(no memory)", static_cast<void*>(this));
      } else {
        session->set_source(stream_source(kSourceSip, url), parsed);
        const int admitted = session->publish();
        if (admitted == kAdmitOk) {
          publisher_ = session;
        } else {
          // Another publisher got there between the check and the publish.
          LogInfo("sip-app(%p) to rtmp-publisher failed.(%s, %s)", static_cast<void*>(this),
                  admitted == kAdmitHasPublisher ? "exist" : "no memory", publisher_url_.c_str());
          delete session;
        }
      }
    }
    name_ = "sip:" + publisher_url_;
  } else {
    LogInfo("sip-app(%p) to rtmp-publisher failed.(bad url, %s)", static_cast<void*>(this), publisher_url_.c_str());
  }

  feeding_ = 1;
  swap_started_ = swap_.start([this](task_args* args) { return feed(args); }) == 0;
  start_rtp();
}

int SIPApplication::drain() {
  int count = 0;
  while (true) {
    udp_event* packet = rtp_server_.decoder().pop_queued();
    if (!packet) break;
    ++count;
    if (packet->length > udp_event::capacity) {
      rtp_server_.free_event(packet);
    } else if (publisher_ && packet->length >= 12) {
      assembler_.input(packet);
    } else {
      rtp_server_.free_event(packet);
    }
    // RTCP is received so that the device sees the port open; it is not read.
    if (udp_event* report = rtcp_server_.decoder().pop_queued()) rtcp_server_.free_event(report);
  }
  return count;
}

int SIPApplication::feed(task_args* /*args*/) {
  int idle_passes = 0;
  while (!swap_.stop_requested()) {
    if (feeding_ && drain() > 0) {
      idle_passes = 0;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_passes < 50 ? 1 : 5));
    if (idle_passes < 50) ++idle_passes;
  }
  return 0;
}

bool SIPApplication::start_rtp() {
  for (RTPUdpServer* server : {&rtp_server_, &rtcp_server_}) {
    server->name = name_;
    // With address reuse a second process could bind the same port and take
    // the device's datagrams; without it a busy port fails and the next is tried.
    server->reuse_address = 0;
    Brennick::RTPDecoder& decoder = server->decoder();
    decoder.set_other_video_payload_type(kVideoPayloadType);
    decoder.set_g711_payload_type(kAudioPayloadType);
    decoder.start(true);
  }
  RTMPManager& hub = RTMPManager::instance();
  while (true) {
    uint16_t port = 0;
    bool bound = false;
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
      port = hub.alloc_rtp_port();
      if (port == 0) break;
      // A port that cannot be bound is in use elsewhere: it stays booked.
      if (rtp_server_.start_on(std::string(), port).empty()) {
        bound = true;
        break;
      }
    }
    if (!bound) {
      LogInfo("sip-app(%p) start rtp server failed (no port)!", static_cast<void*>(this));
      return false;
    }
    const std::wstring error = rtcp_server_.start_on(std::string(), static_cast<uint16_t>(port + 1));
    if (error.empty()) {
      rtp_port_ = port;
      return true;
    }
    rtp_server_.stop();
    LogInfo("sip-app(%p) start rtcp server failed (%s)!", static_cast<void*>(this), wideToNarrow(error).c_str());
  }
}

void SIPApplication::stop_rtp() {
  rtp_server_.stop();
  rtcp_server_.stop();
  rtp_server_.decoder().reset();
  rtcp_server_.decoder().reset();
  if (rtp_port_ != 0) RTMPManager::instance().free_rtp_port(rtp_port_);
  rtp_port_ = 0;
}

void SIPApplication::stop(const std::string& url) {
  // The feeding thread returns datagrams to the servers' pools: it ends
  // before the servers (and their pools) do.
  if (swap_started_) {
    swap_.stop();
    swap_started_ = false;
  }
  feeding_ = 0;
  stop_rtp();
  if (publisher_) {
    publisher_->unpublish();
    delete publisher_;
    publisher_ = nullptr;
    assembler_.reset();
  }
}

bool SIPApplication::on_answer(const std::string& sdp, const std::string& /*server_host*/) {
  if (sdp_.parse(sdp) != 0) {
    LogInfo("sip-app(%p) parse bad sdp format!", static_cast<void*>(this));
    return false;
  }
  return true;
}
