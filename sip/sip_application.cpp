// One GB28181 channel's media into the hub.
#include "sip/sip_application.h"

#include <chrono>
#include <new>
#include <thread>
#include <vector>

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
}

bool SIPApplication::publisher_tick(uint32_t& tick) const {
  if (!publisher_) return false;
  tick = publisher_->last_active;
  return true;
}

void SIPApplication::start(const std::string& url) {
  started_ = 1;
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
    if (packet->length <= udp_event::capacity && publisher_ && packet->length >= 12)
      on_rtp(packet->data, packet->length);
    rtp_server_.free_event(packet);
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
  // Ports that could not be bound are in use elsewhere: they stay booked
  // while the search goes on (so it moves past them) and go back after it.
  std::vector<uint16_t> refused;
  auto give_back = [&] {
    for (uint16_t port : refused) free_port(port);
  };
  for (int round = 0; round < kPortAttempts; ++round) {
    uint16_t port = 0;
    bool bound = false;
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
      port = alloc_port();
      if (port == 0) break;
      if (rtp_server_.start_on(std::string(), port).empty()) {
        bound = true;
        break;
      }
      refused.push_back(port);
    }
    if (!bound) {
      give_back();
      LogInfo("sip-app(%p) start rtp server failed (no port)!", static_cast<void*>(this));
      return false;
    }
    const std::wstring error = rtcp_server_.start_on(std::string(), static_cast<uint16_t>(port + 1));
    if (error.empty()) {
      rtp_port_ = port;
      give_back();
      return true;
    }
    rtp_server_.stop();
    refused.push_back(port);
    LogInfo("sip-app(%p) start rtcp server failed (%s)!", static_cast<void*>(this), wideToNarrow(error).c_str());
  }
  give_back();
  LogInfo("sip-app(%p) start rtp server failed (no port)!", static_cast<void*>(this));
  return false;
}

void SIPApplication::stop_rtp() {
  rtp_server_.stop();
  rtcp_server_.stop();
  rtp_server_.decoder().reset();
  rtcp_server_.decoder().reset();
  if (rtp_port_ != 0) free_port(rtp_port_);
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
  }
  demux_.discontinuity();
  reorder_.clear();
  sequence_started_ = false;
}

bool SIPApplication::on_answer(const std::string& sdp, const std::string& /*server_host*/) {
  answer_sdp_ = sdp;
  if (sdp_.parse(sdp) != 0) {
    LogInfo("sip-app(%p) parse bad sdp format!", static_cast<void*>(this));
    return false;
  }
  return true;
}

// ---- the media path (feeding thread) ----

void SIPApplication::on_rtp(const uint8_t* data, size_t length) {
  if (length < 12 || (data[0] >> 6) != 2) return;
  size_t at = 12 + 4 * static_cast<size_t>(data[0] & 0x0F);
  if (data[0] & 0x10) {
    if (at + 4 > length) return;
    at += 4 + 4 * ((static_cast<size_t>(data[at + 2]) << 8) | data[at + 3]);
  }
  size_t end = length;
  if (data[0] & 0x20) {
    const size_t padding = data[length - 1];
    if (padding > end) return;
    end -= padding;
  }
  if (at > end) return;
  const uint8_t payload_type = data[1] & 0x7F;
  const uint16_t sequence = static_cast<uint16_t>((data[2] << 8) | data[3]);
  const uint32_t timestamp = (uint32_t{data[4]} << 24) | (uint32_t{data[5]} << 16) | (uint32_t{data[6]} << 8) | data[7];
  if (payload_type == kVideoPayloadType) {
    on_ps_payload(sequence, data + at, end - at);
  } else if (payload_type == kAudioPayloadType || payload_type == kAlawPayloadType) {
    // G.711 beside the program stream: its clock is its own, so it is
    // placed from the video time at its first packet on.
    if (!g711_started_) {
      g711_started_ = true;
      g711_first_timestamp_ = timestamp;
      g711_base_ = last_video_dts_;
    }
    const int64_t pts = g711_base_ + static_cast<int64_t>(timestamp - g711_first_timestamp_) * 45 / 4;
    converter_.put_g711(payload_type == kAudioPayloadType, data + at, end - at, pts);
  }
}

void SIPApplication::on_ps_payload(uint16_t sequence, const uint8_t* data, size_t length) {
  if (!sequence_started_) {
    sequence_started_ = true;
    next_sequence_ = sequence;
  }
  const uint16_t distance = static_cast<uint16_t>(sequence - next_sequence_);
  if (distance >= 0x8000) return;  // late or repeated
  reorder_[distance].assign(reinterpret_cast<const char*>(data), length);
  for (;;) {
    auto first = reorder_.begin();
    if (first == reorder_.end()) return;
    if (first->first != 0) {
      if (reorder_.size() <= kReorderDepth) return;
      // The missing packets are lost: what was half-read goes, and the
      // stream goes on from the next packet that came.
      demux_.discontinuity();
    }
    std::string payload = std::move(first->second);
    const uint16_t step = static_cast<uint16_t>(first->first + 1);
    reorder_.erase(first);
    std::map<uint16_t, std::string> moved;
    for (auto& [key, value] : reorder_) moved.emplace(static_cast<uint16_t>(key - step), std::move(value));
    reorder_.swap(moved);
    next_sequence_ = static_cast<uint16_t>(next_sequence_ + step);
    demux_.input(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  }
}

void SIPApplication::on_frame(const ps_frame& frame) {
  const auto* data = reinterpret_cast<const uint8_t*>(frame.payload.data());
  switch (frame.stream_type) {
    case 0x1B:
    case 0x24:
      last_video_dts_ = frame.dts;
      converter_.put_video(frame.stream_type == 0x1B, data, frame.payload.size(), frame.pts, frame.dts);
      break;
    case 0x0F:
      converter_.put_aac(data, frame.payload.size(), frame.pts);
      break;
    case 0x90:
    case 0x91:
      converter_.put_g711(frame.stream_type == 0x91, data, frame.payload.size(), frame.pts);
      break;
    default:
      break;
  }
}

uint16_t SIPApplication::alloc_port() { return RTMPManager::instance().alloc_rtp_port(); }

void SIPApplication::free_port(uint16_t port) { RTMPManager::instance().free_rtp_port(port); }

bool SIPApplication::hub_ready() { return publisher_ != nullptr; }

void SIPApplication::hub_set_audio_codec(int32_t codec) {
  if (publisher_ && publisher_->audio_codec == -1) publisher_->set_audio_codec(codec);
}

void SIPApplication::hub_set_video_codec(int32_t codec) {
  if (publisher_ && publisher_->video_codec == -1) publisher_->set_video_codec(codec);
}

void SIPApplication::hub_put_audio(const uint8_t* data, uint32_t length, const rtmp_audio_hdr& header) {
  if (publisher_) publisher_->put_audio(data, length, header);
}

void SIPApplication::hub_put_video(const uint8_t* data, uint32_t length, const rtmp_video_hdr& header) {
  if (publisher_) publisher_->put_video(data, length, header);
}
