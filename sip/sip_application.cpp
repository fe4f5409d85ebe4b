// One GB28181 channel's media into the hub.
#include "sip/sip_application.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "foundation/string_util.h"
#include "media/codec_config.h"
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
  // Video and audio ports by turns, so that neither waits for the other's
  // backlog; RTCP is received so that the device sees the ports open, and
  // is not read.
  RTPUdpServer* const media[] = {&rtp_server_, &audio_rtp_server_};
  RTPUdpServer* const reports[] = {&rtcp_server_, &audio_rtcp_server_};
  for (bool more = true; more;) {
    more = false;
    for (int i = 0; i < 2; ++i) {
      if (udp_event* packet = media[i]->decoder().pop_queued()) {
        more = true;
        ++count;
        if (packet->length <= udp_event::capacity && publisher_ && packet->length >= 12)
          on_rtp(packet->data, packet->length);
        media[i]->free_event(packet);
      }
      if (udp_event* report = reports[i]->decoder().pop_queued()) reports[i]->free_event(report);
    }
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
  for (RTPUdpServer* server : {&rtp_server_, &rtcp_server_, &audio_rtp_server_, &audio_rtcp_server_}) {
    server->name = name_;
    // With address reuse a second process could bind the same port and take
    // the device's datagrams; without it a busy port fails and the next is tried.
    server->reuse_address = 0;
    Brennick::RTPDecoder& decoder = server->decoder();
    decoder.set_other_video_payload_type(kVideoPayloadType);
    decoder.set_g711_payload_type(kAudioPayloadType);
    decoder.set_other_audio_payload_type(kAlawPayloadType);
    decoder.set_aac_payload_type(kAacPayloadType);
    decoder.start(true);
  }
  rtp_port_ = bind_pair(rtp_server_, rtcp_server_);
  if (rtp_port_ == 0) {
    LogInfo("sip-app(%p) start rtp server failed (no port)!", static_cast<void*>(this));
    return false;
  }
  audio_rtp_port_ = bind_pair(audio_rtp_server_, audio_rtcp_server_);
  // Audio still has a way in: inside the program stream, or beside it on the
  // video port, which takes audio payload types too.
  if (audio_rtp_port_ == 0)
    LogInfo("sip-app(%p) start audio rtp server failed (no port), audio shares port %d!", static_cast<void*>(this),
            static_cast<int>(rtp_port_));
  return true;
}

uint16_t SIPApplication::bind_pair(RTPUdpServer& rtp, RTPUdpServer& rtcp) {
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
      if (rtp.start_on(std::string(), port).empty()) {
        bound = true;
        break;
      }
      refused.push_back(port);
    }
    if (!bound) break;
    const std::wstring error = rtcp.start_on(std::string(), static_cast<uint16_t>(port + 1));
    if (error.empty()) {
      give_back();
      return port;
    }
    rtp.stop();
    refused.push_back(port);
    LogInfo("sip-app(%p) start rtcp server failed (%s)!", static_cast<void*>(this), wideToNarrow(error).c_str());
  }
  give_back();
  return 0;
}

void SIPApplication::stop_rtp() {
  for (RTPUdpServer* server : {&rtp_server_, &rtcp_server_, &audio_rtp_server_, &audio_rtcp_server_}) {
    server->stop();
    server->decoder().reset();
  }
  if (rtp_port_ != 0) free_port(rtp_port_);
  if (audio_rtp_port_ != 0) free_port(audio_rtp_port_);
  rtp_port_ = 0;
  audio_rtp_port_ = 0;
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
  audio_started_ = false;
  aac_fragment_.clear();
}

namespace {

// The value after `key` up to the end of its line in an SDP text; "" when
// the key is absent.
std::string sdp_line_value(const std::string& sdp, const std::string& key) {
  size_t at = 0;
  while ((at = sdp.find(key, at)) != std::string::npos) {
    if (at == 0 || sdp[at - 1] == '\n') {
      const size_t begin = at + key.size();
      const size_t end = sdp.find_first_of("\r\n", begin);
      return sdp.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    at += key.size();
  }
  return {};
}

uint32_t leading_number(const std::string& text, size_t at = 0) {
  uint32_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && value < 1000000; ++at)
    value = value * 10 + static_cast<uint32_t>(text[at] - '0');
  return value;
}

int sampling_index(uint32_t rate) {
  for (int index = 0; index < 13; ++index)
    if (aac_sampling_frequency(index) == rate) return index;
  return -1;
}

}  // namespace

bool SIPApplication::on_answer(const std::string& sdp, const std::string& /*server_host*/) {
  answer_sdp_ = sdp;
  if (sdp_.parse(sdp) != 0) {
    LogInfo("sip-app(%p) parse bad sdp format!", static_cast<void*>(this));
    return false;
  }
  // AAC sent on its own: "mpeg4-generic/<rate>[/<channels>]", and the
  // AudioSpecificConfig of its fmtp when given, which decides.
  const std::string rtpmap = sdp_line_value(sdp, "a=rtpmap:" + std::to_string(kAacPayloadType) + " ");
  const size_t slash = rtpmap.find('/');
  if (slash != std::string::npos) {
    const uint32_t rate = leading_number(rtpmap, slash + 1);
    if (sampling_index(rate) >= 0) aac_rate_ = rate;
    const size_t second = rtpmap.find('/', slash + 1);
    if (second != std::string::npos) {
      const uint32_t channels = leading_number(rtpmap, second + 1);
      if (channels >= 1 && channels <= 7) aac_channels_ = channels;
    }
  }
  const std::string fmtp = sdp_line_value(sdp, "a=fmtp:" + std::to_string(kAacPayloadType) + " ");
  std::string fmtp_lower = fmtp;
  for (char& c : fmtp_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t config_at = fmtp_lower.find("config=");
  if (config_at != std::string::npos) {
    uint32_t bits = 0;
    size_t digits = 0;
    for (size_t at = config_at + 7; at < fmtp_lower.size() && digits < 4; ++at, ++digits) {
      const char c = fmtp_lower[at];
      if (c >= '0' && c <= '9')
        bits = (bits << 4) | static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        bits = (bits << 4) | static_cast<uint32_t>(c - 'a' + 10);
      else
        break;
    }
    if (digits == 4) {
      const uint32_t object_type = bits >> 11, index = (bits >> 7) & 0x0F, channels = (bits >> 3) & 0x0F;
      if (object_type >= 1 && object_type <= 4) aac_object_type_ = object_type;
      if (aac_sampling_frequency(static_cast<int>(index)) != 0) aac_rate_ = aac_sampling_frequency(static_cast<int>(index));
      if (channels >= 1 && channels <= 7) aac_channels_ = channels;
    }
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
    int64_t pts = 0;
    if (audio_clock(timestamp, 8000, pts))
      converter_.put_g711(payload_type == kAudioPayloadType, data + at, end - at, pts);
  } else if (payload_type == kAacPayloadType) {
    on_aac_rtp((data[1] & 0x80) != 0, timestamp, data + at, end - at);
  }
}

bool SIPApplication::audio_clock(uint32_t timestamp, uint32_t rate, int64_t& pts) {
  // Audio from before the first video frame has no place yet: starting its
  // clock then would tie it to a video time of 0, far from the stream's own.
  if (!converter_.video_started()) return false;
  if (!audio_started_) {
    audio_started_ = true;
    audio_first_timestamp_ = timestamp;
    audio_base_ = last_video_dts_;
  }
  pts = audio_base_ + static_cast<int64_t>(static_cast<int32_t>(timestamp - audio_first_timestamp_)) * 90000 / rate;
  return true;
}

void SIPApplication::on_aac_rtp(bool last_of_frame, uint32_t timestamp, const uint8_t* data, size_t length) {
  // RFC 3640 AAC-hbr: a 16-bit AU-headers-length in bits, 16-bit AU headers
  // (13-bit size, 3-bit index), then the access units in order.
  if (length < 2) return;
  const size_t header_bits = (size_t{data[0]} << 8) | data[1];
  const size_t count = header_bits / 16;
  size_t unit = 2 + (header_bits + 7) / 8;
  if (count == 0 || unit > length) {
    aac_fragment_.clear();
    return;
  }
  const uint32_t rate = aac_rate_.load();
  for (size_t i = 0; i < count; ++i) {
    const size_t size = (size_t{data[2 + 2 * i]} << 5) | (data[3 + 2 * i] >> 3);
    const size_t present = std::min(size, length - unit);
    if (present < size || !aac_fragment_.empty()) {
      // One access unit over several packets (only ever alone in them): its
      // pieces are gathered up to the size its headers give.
      if (count != 1) {
        aac_fragment_.clear();
        return;
      }
      if (aac_fragment_.empty()) aac_fragment_size_ = size;
      if (size != aac_fragment_size_) {
        aac_fragment_.clear();
        return;
      }
      aac_fragment_.append(reinterpret_cast<const char*>(data + unit), length - unit);
      if (aac_fragment_.size() < aac_fragment_size_ && !last_of_frame) return;
      if (aac_fragment_.size() == aac_fragment_size_) {
        int64_t pts = 0;
        if (audio_clock(timestamp, rate, pts))
          put_aac_unit(reinterpret_cast<const uint8_t*>(aac_fragment_.data()), aac_fragment_.size(), pts);
      }
      aac_fragment_.clear();
      return;
    }
    int64_t pts = 0;
    if (audio_clock(static_cast<uint32_t>(timestamp + 1024 * i), rate, pts)) put_aac_unit(data + unit, size, pts);
    unit += size;
  }
}

void SIPApplication::put_aac_unit(const uint8_t* data, size_t length, int64_t pts) {
  // The bridge reads AAC as ADTS, as it comes in program and transport streams.
  const int index = sampling_index(aac_rate_.load());
  if (length == 0 || length + 7 > 0x1FFF || index < 0) return;
  const uint32_t object_type = aac_object_type_.load(), channels = aac_channels_.load();
  const uint8_t config[2] = {static_cast<uint8_t>((object_type << 3) | (index >> 1)),
                             static_cast<uint8_t>(((index & 1) << 7) | (channels << 3))};
  adts_header header;
  if (!aac_adts_from_config(config, sizeof(config), header)) return;
  header.aac_frame_length = static_cast<int32_t>(length + 7);
  adts_.resize(7);
  aac_write_adts_header(header, reinterpret_cast<uint8_t*>(adts_.data()));
  adts_.append(reinterpret_cast<const char*>(data), length);
  converter_.put_aac(reinterpret_cast<const uint8_t*>(adts_.data()), adts_.size(), pts);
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
