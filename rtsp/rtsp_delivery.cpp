// Delivery of a bridged RTMP stream to RTSP players: the tracks built from
// the RTMP sequence headers, and every audio/video message packetized once
// and sent to each playing player by UDP or interleaved, with the player's
// own sequence numbers and a key-frame wait for congested connections.
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "rtmp/flv_codec_util.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_session.h"
#include "rtp/rtcp_packets.h"
#include "rtp/sdp_builder.h"

using Brennick::udp_event;

namespace {

// choose_send picks one of these per record and packet; send_packet sends and counts only kSendUdp
// and kSendInterleaved, the other two return 111 uncounted.
enum send_mode { kSendUdp = 0, kSendInterleaved = 1, kSendWithheld = 2, kSendSkipped = 3 };

// Interleaved channels of a player that did not choose its own.
constexpr int kVideoChannel = 0;
// With these defaults video uses channels 0 and 1 and audio 2 and 3, the RTCP channel being one
// above the RTP one.
constexpr int kAudioChannel = 2;
// RFC 3550 6.2 asks for about 5 s between reports at these rates.
constexpr uint64_t kSenderReportIntervalMs = 5000;
// Name written into every sender report by rtcp_make_sr.
const char* const kReportName = "Corvane";

int channel_for(const rtsp_player_track& record, bool video) {
  if (record.channel >= 0) return record.channel;
  return video ? kVideoChannel : kAudioChannel;
}

int rtcp_channel_for(const rtsp_player_track& record, bool video) {
  if (record.rtcp_channel >= 0) return record.rtcp_channel;
  return channel_for(record, video) + 1;
}

// Example: MTU 1500 gives 1460 bytes per packet; a configured 100 is raised to 200 and gives 160.
int mtu_budget() {
  // Room for the IP and UDP headers and the RTP header's slack; a tiny
  // configured MTU must not turn the budget negative.
  return int(std::max<uint32_t>(g_sock_config.mtu, 200)) - 40;
}

// Bytes 2 and 3 of the RTP header hold the sequence number big-endian, so seq 0x1234 writes 0x12
// then 0x34. A packet built once is restamped per player, each keeping its own numbering.
void write_sequence(udp_event& packet, uint16_t seq) {
  packet.data[2] = uint8_t(seq >> 8);
  packet.data[3] = uint8_t(seq);
}

}  // namespace

// VPS first, so that a decoder reading them in order knows the VPS its SPS
// names.
bool rtsp_build_h265_parameter_packet(const RtpSendContext& context, udp_event& packet) {
  const std::string* units[3] = {&context.param_sets.vps, &context.param_sets.sps, &context.param_sets.pps};
  // 14 is the 12-byte RTP header plus the 2-byte payload header; each present set adds a 2-byte
  // length and its bytes, so VPS 24, SPS 40 and PPS 8 bytes give 92.
  size_t total = 14;
  for (const std::string* unit : units) {
    if (!unit->empty()) total += 2 + unit->size();
  }
  if (total > rtp_max_single_packet) return false;
  uint8_t* p = packet.data;
  // 0x80 is RTP version 2 with no padding, extension or CSRCs; the marker bit stays clear.
  p[0] = 0x80;
  p[1] = uint8_t(context.payload_type & 0x7F);
  // Carries fragment_seq, which the caller advances after sending.
  p[2] = uint8_t(context.fragment_seq >> 8);
  p[3] = uint8_t(context.fragment_seq);
  const uint32_t ts = context.timestamp, ssrc = context.ssrc;
  const uint8_t tail[8] = {uint8_t(ts >> 24),   uint8_t(ts >> 16),   uint8_t(ts >> 8),   uint8_t(ts),
                           uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  std::memcpy(p + 4, tail, 8);
  p[12] = 0x60;  // type 48, layer 0
  p[13] = 0x01;  // TID 1
  size_t pos = 14;
  for (const std::string* unit : units) {
    if (unit->empty()) continue;
    p[pos] = uint8_t(unit->size() >> 8);
    p[pos + 1] = uint8_t(unit->size());
    std::memcpy(p + pos + 2, unit->data(), unit->size());
    pos += 2 + unit->size();
  }
  packet.length = uint16_t(total);
  return true;
}

// ---------------------------------------------------------------- tracks

void RTSPApplication::set_decoder_payload_types(bool video, int32_t payload_type, int32_t codec) {
  // Both UDP servers' decoders get the same payload type; for video, codec 1 selects H.265 and any
  // other value H.264.
  for (RTPUdpServer* server : {&rtp_server_, &rtcp_server_}) {
    Brennick::RTPDecoder& decoder = server->decoder();
    if (!video) {
      decoder.set_aac_payload_type(uint16_t(payload_type));
    } else if (codec == 1) {
      decoder.set_h265_payload_type(uint16_t(payload_type));
    } else {
      decoder.set_h264_payload_type(uint16_t(payload_type));
    }
  }
}

// Keeps the publisher's codec only when it is 10 or 11, else uses 10; the lock is released before
// the two-argument overload takes it again.
void RTSPApplication::set_g711_track(const std::string& url) {
  int32_t codec = 10;
  {
    CAutoLock guard(lock_);
    if (publisher_ != nullptr && (publisher_->audio_codec == 10 || publisher_->audio_codec == 11)) {
      codec = publisher_->audio_codec;
    }
  }
  set_g711_track(url, codec);
}

void RTSPApplication::set_g711_track(const std::string& url, int32_t codec) {
  CAutoLock guard(lock_);
  // Static RTP payload types: 0 for codec 11 and 8 otherwise, any codec other than 11 being stored
  // as 10.
  const int32_t payload_type = codec == 11 ? 0 : 8;
  audio_ = audio_info{};
  audio_.bits = 16;
  audio_.channels = 1;
  audio_.sample_rate = 8000;
  sdp_.add_g711_track(uint16_t(payload_type));
  audio_track_.control = "streamid=1";
  audio_track_.payload_type = payload_type;
  audio_track_.codec = codec == 11 ? 11 : 10;
  // The SSRC comes from the RTP decoder's audio clock and is copied to the packetizer, which
  // stamps it into each packet.
  audio_track_.ssrc = rtp_server_.decoder().audio_clock_ssrc();
  packetizer_.audio_ssrc = audio_track_.ssrc;
  set_decoder_payload_types(false, payload_type, audio_track_.codec);
  // The URL is added once, however often the track is set.
  if (std::find(track_urls_.begin(), track_urls_.end(), url) == track_urls_.end()) track_urls_.push_back(url);
}

void RTSPApplication::set_aac_track(const std::string& url, const std::string& header) {
  CAutoLock guard(lock_);
  const int32_t payload_type = g_rtmp_config.rtp_aac;
  audio_ = audio_info{};
  // The header's first byte is read as FLV sound flags; the AAC configuration then fills audio_,
  // and its hex form goes into the SDP.
  if (!header.empty()) flv_parse_sound_flags(uint8_t(header[0]), audio_);
  aac_parse_flv_config(header, audio_);
  audio_.text = sdp_aac_config_hex(header);
  sdp_.add_aac_track(uint16_t(payload_type), audio_);
  audio_track_.control = "streamid=1";
  audio_track_.payload_type = payload_type;
  audio_track_.codec = 12;
  audio_track_.ssrc = rtp_server_.decoder().audio_clock_ssrc();
  packetizer_.audio_ssrc = audio_track_.ssrc;
  set_decoder_payload_types(false, payload_type, 12);
  if (std::find(track_urls_.begin(), track_urls_.end(), url) == track_urls_.end()) track_urls_.push_back(url);
}

void RTSPApplication::set_h264_track(const std::string& url, const video_param_sets& sets) {
  CAutoLock guard(lock_);
  rtp_server_.decoder().start(true);
  rtcp_server_.decoder().start(true);
  const int32_t payload_type = g_rtmp_config.rtp_h264;
  // Runs before the SDP is replaced, comparing each player's held sets with the new ones.
  refresh_video_records_locked(sets);
  sdp_.add_h264_track(uint16_t(payload_type), sets);
  video_track_.codec = 0;
  video_track_.control = "streamid=0";
  video_track_.payload_type = payload_type;
  video_track_.ssrc = rtp_server_.decoder().video_clock_ssrc();
  packetizer_.video_ssrc = video_track_.ssrc;
  set_decoder_payload_types(true, payload_type, 0);
  if (std::find(track_urls_.begin(), track_urls_.end(), url) == track_urls_.end()) track_urls_.push_back(url);
}

void RTSPApplication::set_h265_track(const std::string& url, const video_param_sets& sets) {
  CAutoLock guard(lock_);
  rtp_server_.decoder().start(true);
  rtcp_server_.decoder().start(true);
  const int32_t payload_type = g_rtmp_config.rtp_h265;
  refresh_video_records_locked(sets);
  sdp_.add_h265_track(uint16_t(payload_type), sets);
  video_track_.codec = 1;
  video_track_.control = "streamid=0";
  video_track_.payload_type = payload_type;
  video_track_.ssrc = rtp_server_.decoder().video_clock_ssrc();
  packetizer_.video_ssrc = video_track_.ssrc;
  set_decoder_payload_types(true, payload_type, 1);
  if (std::find(track_urls_.begin(), track_urls_.end(), url) == track_urls_.end()) track_urls_.push_back(url);
}

// New parameter sets from the source: players still decoding with the old
// ones get the new sets in band and wait for the key frame that uses them.
void RTSPApplication::refresh_video_records_locked(const video_param_sets& sets) {
  for (rtsp_player_track& record : video_track_.records) {
    const video_param_sets& held = record.context.param_sets;
    // Records holding no sets yet are skipped: send_video sends them sets in band before their
    // first frame anyway.
    if (held.sps.empty() || (held.sps == sets.sps && held.pps == sets.pps && held.vps == sets.vps)) continue;
    record.context.param_sets = video_param_sets{};
    // Clearing the held sets makes send_video send the new ones in band; a playing record not
    // already waiting must then wait for a key frame.
    if (record.playing && record.waiting_key_frame == kKeyWaitNone) record.waiting_key_frame = kKeyWaitCongested;
  }
}

void RTSPApplication::set_nal_length_size(int32_t size) {
  CAutoLock guard(lock_);
  // Sizes outside 1 to 4 are ignored and the previous size stays.
  if (size >= 1 && size <= 4) nal_length_size_ = size;
}

// ---------------------------------------------------------------- sending

int RTSPApplication::choose_send(rtsp_player_track& record, bool video, bool key) {
  // The start wait is checked before the transport, so UDP players also skip video until a key
  // frame ends it.
  if (video && record.waiting_key_frame == kKeyWaitStart) {
    if (!key) return kSendSkipped;
    record.waiting_key_frame = kKeyWaitNone;
  }
  if (rtsp_record_uses_udp(record)) return kSendUdp;
  if (record.session == nullptr) return kSendWithheld;
  // A congested connection drops the packet and arms a key-frame wait, so video resumes at a key
  // frame, not mid-picture; audio resumes with the first uncongested packet.
  if (record.session->congested.load()) {
    record.waiting_key_frame = 1;
    return kSendWithheld;
  }
  if (video && record.waiting_key_frame && !key) return kSendWithheld;
  record.waiting_key_frame = 0;
  return kSendInterleaved;
}

int RTSPApplication::send_packet(rtsp_player_track& record, int mode, bool video, const udp_event& packet) {
  int result;
  switch (mode) {
    case kSendUdp:
      result = rtp_server_.send_to(packet.data, packet.length, record.context.peer);
      break;
    case kSendInterleaved:
      result = send_interleaved(record.session, channel_for(record, video), &packet);
      break;
    default:
      // Withheld and skipped packets are neither sent nor counted, so sender report counts match
      // what left.
      return 111;
  }
  account_sent(record, video, packet);
  return result;
}

uint32_t RTSPApplication::clock_rate_locked(bool video) const {
  // 90 kHz for video and for audio without a sample rate; 8 kHz for G.711.
  if (video) return 90000;
  if (audio_track_.codec == 10 || audio_track_.codec == 11) return 8000;
  return audio_.sample_rate != 0 ? audio_.sample_rate : 90000;
}

void RTSPApplication::account_sent(rtsp_player_track& record, bool video, const udp_event& packet) {
  // Packets shorter than the 12-byte RTP header are not counted; octets exclude that header, and
  // the timestamp is read back from bytes 4 to 7.
  if (packet.length < 12) return;
  const uint64_t now = Brennick::tick_count64();
  record.sent_packets += 1;
  record.sent_octets += uint32_t(packet.length - 12);
  record.last_timestamp = uint32_t(packet.data[4]) << 24 | uint32_t(packet.data[5]) << 16 |
                          uint32_t(packet.data[6]) << 8 | packet.data[7];
  record.last_sent_ms = now;
  // The first counted packet sends a report at once, later ones at most every 5000 ms per record.
  if (record.sent_any && now - record.last_report_ms < kSenderReportIntervalMs) return;
  record.sent_any = true;
  send_sender_report(record, video, now);
}

// Receivers align audio and video by the NTP/RTP pairs of these reports
// (RFC 3550 6.4.1); without them each track starts on its own clock.
void RTSPApplication::send_sender_report(rtsp_player_track& record, bool video, uint64_t now_ms) {
  record.last_report_ms = now_ms;
  RtcpSenderInfo info;
  info.ssrc = video ? video_track_.ssrc : audio_track_.ssrc;
  const uint64_t wall_us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  info.ntp = rtcp_ntp_from_unix_us(wall_us);
  // Extrapolates from the last packet: video last sent 20 ms ago at timestamp 90000 reports 90000
  // + 20 × 90000 / 1000 = 91800.
  const uint64_t elapsed = now_ms - record.last_sent_ms;
  info.rtp_timestamp = uint32_t(record.last_timestamp + elapsed * clock_rate_locked(video) / 1000);
  info.packet_count = record.sent_packets;
  info.octet_count = record.sent_octets;
  udp_event report;
  const size_t length = rtcp_make_sr(info, kReportName, {report.data, sizeof(report.data)});
  if (length == 0) return;
  report.length = uint16_t(length);
  // UDP reports need a known RTCP peer address; interleaved ones are skipped while the connection
  // is congested.
  if (rtsp_record_uses_udp(record)) {
    if (record.rtcp_peer.ss_family != 0) rtcp_server_.send_to(report.data, report.length, record.rtcp_peer);
  } else if (record.session != nullptr && !record.session->congested.load()) {
    send_interleaved(record.session, rtcp_channel_for(record, video), &report);
  }
}

bool RTSPApplication::on_rtmp_audio(const SharedBuffer* message) {
  if (message == nullptr || message->data == nullptr) return true;
  CAutoLock guard(lock_);
  if (players_.empty()) return true;
  const int32_t codec = audio_track_.codec;
  if (codec != 10 && codec != 11 && codec != 12) return true;
  // The FLV audio tag's first byte precedes G.711 data; AAC adds a packet-type byte, so 2 are
  // skipped. A message no longer than that carries no frame.
  const uint32_t header = codec == 12 ? 2 : 1;
  if (message->length <= header) return true;
  // The clock runs at the sample rate itself: 44.1 kHz must not become 44000/s.
  const uint32_t timestamp = uint32_t(uint64_t(message->presentation_time()) * audio_.sample_rate / 1000);
  // Example: 1000 ms at 44100 Hz gives 44100; at 8000 Hz, 8000.
  audio_track_.last_timestamp = timestamp;
  const uint8_t* frame = message->data + header;
  const uint32_t frame_length = message->length - header;
  const int32_t payload_type = codec == 12 ? int32_t(g_rtmp_config.rtp_aac) : (codec == 11 ? 0 : 8);
  const uint32_t now = Brennick::tick_count();
  bool built = false;
  for (rtsp_player_track& record : audio_track_.records) {
    if (!record.playing || record.session == nullptr) continue;
    RtpSendContext& context = record.context;
    context.frame_data = frame;
    context.frame_length = frame_length;
    context.timestamp = timestamp;
    context.ssrc = packetizer_.audio_ssrc;
    context.payload_type = uint16_t(payload_type);
    context.marker_on_last = 1;
    record.session->last_active.store(now);
    // Built once, from the first playing record's context, and shared; only the sequence number
    // differs per player.
    if (!built) {
      const int result = codec == 12 ? rtp_pack_aac(context, audio_packet_) : rtp_pack_single(context, audio_packet_);
      // Too long for one packet: nobody gets it.
      if (result != 0) return true;
      built = true;
    }
    const int mode = choose_send(record, false, false);
    // The sequence number advances even when choose_send withholds the packet.
    write_sequence(audio_packet_, context.single_seq++);
    send_packet(record, mode, false, audio_packet_);
  }
  return true;
}

bool RTSPApplication::on_rtmp_video(const SharedBuffer* message) {
  int32_t codec;
  {
    CAutoLock guard(lock_);
    // Only the codec is read under the lock; send_video takes it again.
    if (players_.empty()) return true;
    codec = video_track_.codec;
  }
  if (codec == 0) return send_h264(message);
  if (codec == 1) return send_h265(message);
  // Any other codec value returns false.
  return false;
}

bool RTSPApplication::send_h264(const SharedBuffer* message) { return send_video(message, false); }

bool RTSPApplication::send_h265(const SharedBuffer* message) { return send_video(message, true); }

bool RTSPApplication::send_video(const SharedBuffer* message, bool h265) {
  if (message == nullptr || message->data == nullptr || message->length < 1) return false;
  CAutoLock guard(lock_);
  nal_list_.clear();
  if (!message->split_nalus(nal_length_size_, nal_list_)) return false;
  // In an FLV video tag the frame type in the first byte's upper bits is 1 for a key frame;
  // milliseconds times 90 give the 90 kHz RTP clock.
  const bool key = ((message->data[0] >> 4) & 0x07) == 1;
  const uint32_t timestamp = uint32_t(uint64_t(message->presentation_time()) * 90);
  video_track_.last_timestamp = timestamp;
  const int size = mtu_budget();
  const int32_t payload_type = video_track_.payload_type;
  const uint32_t now = Brennick::tick_count();
  for (size_t i = 0; i < nal_list_.size(); ++i) {
    const payload_nalu& unit = nal_list_[i];
    // The marker bit goes on the message's last unit, ending the access unit.
    const uint8_t marker = i + 1 == nal_list_.size() ? 1 : 0;
    int count = 0;  // packets of this unit, built for the first playing record
    for (rtsp_player_track& record : video_track_.records) {
      if (!record.playing || record.session == nullptr) continue;
      RtpSendContext& context = record.context;
      context.marker_on_last = marker;
      context.ssrc = packetizer_.video_ssrc;
      context.payload_type = uint16_t(payload_type);
      context.timestamp = timestamp;
      context.frame_data = unit.data;
      context.frame_length = unit.size;
      record.session->last_active.store(now);
      const int mode = choose_send(record, true, key);
      // A record still waiting for its first key frame gets nothing of this message, not even
      // parameter sets.
      if (mode == kSendSkipped) continue;
      auto sink = [this, &record, mode](const udp_event& packet) { return send_packet(record, mode, true, packet); };

      // The parameter sets go in band ahead of the first frame a player
      // actually receives (a key frame), and again after they changed.
      if (context.param_sets.sps.empty() && mode != kSendWithheld) {
        // The sets come from the SDP's sprop data; H.264 sets go in a STAP-A packet, H.265 in the
        // aggregation packet above, and sets too big for one packet are not sent.
        const bool have = h265 ? sdp_.get_h265_sprop(context.param_sets) == 0 : sdp_.get_h264_sprop(context.param_sets) == 0;
        if (have && !context.param_sets.sps.empty()) {
          const bool fits = h265 ? rtsp_build_h265_parameter_packet(context, parameter_packet_)
                                 : rtp_pack_stap_a(context, parameter_packet_) == 0;
          if (fits) {
            send_packet(record, mode, true, parameter_packet_);
            ++context.fragment_seq;
          }
        }
      }
      // The first sending record packs the unit with pack_h264 or pack_h265, sending as it goes,
      // and count keeps the packet number; later records call send_packets with that count.
      if (count == 0) {
        count = h265 ? rtp_count_h265_fu(context, size) : rtp_count_fu_a(context, size);
        // A count below 1 ends the record loop, so no remaining player gets this unit.
        if (count < 1) break;  // unusable unit: skipped for everyone
        const int packed = h265 ? packetizer_.pack_h265(context, sink, size) : packetizer_.pack_h264(context, sink, size);
        if (packed != 0) {
          count = 0;
          break;  // no packet array: skipped for everyone
        }
        continue;
      }
      packetizer_.send_packets(context, count, sink);
    }
  }
  return true;
}
