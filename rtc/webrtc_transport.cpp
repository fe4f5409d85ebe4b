/*
 * One viewer's WebRTC leg: an ICE-lite responder, a DTLS handshake and an SRTP channel sharing the
 * application's UDP socket. create_offer writes the SDP, fixes the SSRCs, starting timestamps and
 * socket, and registers this transport's handlers on the server, so it must run before any send.
 * Incoming datagrams go first through on_pending_datagram, which accepts only STUN requests, then
 * through on_datagram, which feeds STUN to ICE and DTLS records to the DTLS context. When DTLS
 * finishes, on_keys installs SRTP and sets ready_. The send_* methods fill an RtpSendContext and
 * hand each packet to sink_, which encrypts it and sends it to the ICE-selected peer; peer_ is
 * shared across threads under peer_lock_.
 */
#include "rtc/webrtc_transport.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "net/address.h"
#include "net/net_config.h"
#include "rtc/stun_message.h"

using Brennick::udp_event;

namespace {

// The stack buffer SRTP protects in place; send_packet refuses packets of this length or more, so
// the protected packet can grow inside it.
constexpr size_t packet_work_size = erizo::srtp_buffer_size;
constexpr int opus_payload_type = 111;
constexpr uint32_t opus_frame_ticks = 960;  // 20 ms at 48 kHz
constexpr int h264_payload_type = 100;
constexpr int vp8_payload_type = 96;
// Both contexts start here in create_offer; G.711 and H.264 then overwrite it with the caller's
// timestamp, while Opus keeps adding 960 from it (20, 980, 1940, ...).
constexpr uint32_t first_rtp_timestamp = 20;

// Bytes to copy for the address's family; 0 for null or any other family, which makes the ICE send
// callback drop the packet.
size_t address_length(const sockaddr* address) {
  if (address == nullptr) return 0;
  if (address->sa_family == AF_INET) return sizeof(sockaddr_in);
  if (address->sa_family == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

bool is_ipv6_text(const std::string& address) { return address.find(':') != std::string::npos; }

void append_line(std::string& out, const std::string& line) {
  out += line;
  out += "\r\n";
}

}  // namespace

// Every callback wired here captures this, which is why the destructor clears each one.
WebRtcTransport::WebRtcTransport() {
  // The pwd is drawn before the ufrag so that a reset generator gives the
  // same credential pairs in the same order.
  const ice_credentials credentials = make_ice_credentials();
  ice_ = std::make_shared<IceServer>(credentials.ufrag, credentials.pwd);
  dtls_ = std::make_shared<DtlsTransport>();
  srtp_ = std::make_shared<erizo::SrtpChannel>();

  // Random ids: the audio SSRC is also the token handed to the caller, and
  // neither may tell anyone anything about this process (such as where its
  // heap lies). 31 bits, never 0; the application keeps them unique among
  // its viewers.
  do video_ssrc_ = rtc_random_u32() & 0x7FFFFFFFu; while (video_ssrc_ == 0);
  // The 0x7FFFFFFF mask limits each SSRC to 1..2^31-1; the audio draw repeats until it differs
  // from the video one.
  do audio_ssrc_ = rtc_random_u32() & 0x7FFFFFFFu; while (audio_ssrc_ == 0 || audio_ssrc_ == video_ssrc_);

  // Until ICE selects a pair, has_peer_ stays false and both DTLS writes and media sends are
  // dropped.
  ice_->set_selected_callback([this](bool) {
    sockaddr_storage selected{};
    if (!ice_->selected_address(&selected)) return;
    std::lock_guard<std::mutex> guard(peer_lock_);
    peer_ = selected;
    has_peer_ = true;
  });
  // Only the family's own size is copied, so send_raw always receives a zero-padded
  // sockaddr_storage.
  ice_->set_send_callback([this](const uint8_t* bytes, size_t length, const sockaddr* to) {
    const size_t size = address_length(to);
    if (size == 0) return;
    sockaddr_storage target{};
    std::memcpy(&target, to, size);
    send_raw(bytes, length, target);
  });
  dtls_->set_done_callback([this](const std::string& profile, const std::string& local_material,
                                  const std::string& remote_material) {
    on_keys(profile, local_material, remote_material);
  });
  dtls_->set_write_callback([this](const uint8_t* bytes, size_t length) {
    sockaddr_storage to{};
    if (peer_address(&to)) send_raw(bytes, length, to);
  });
  dtls_->set_failure_callback([this](const std::string& text) {
    LogError("webrtc-transport(%p) - dtls failed: %s", static_cast<void*>(this), text.c_str());
  });
  // Every packed RTP packet, from pack_one and from the H.264 and VP8 packers, passes through
  // send_packet and so is encrypted or dropped.
  sink_ = [this](const udp_event& packet) { return send_packet(packet); };
}

WebRtcTransport::~WebRtcTransport() {
  // The DTLS context may outlive us through another owner; it must not call back into us.
  dtls_->set_write_callback(nullptr);
  dtls_->set_done_callback(nullptr);
  dtls_->set_failure_callback(nullptr);
  ice_->set_send_callback(nullptr);
  ice_->set_selected_callback(nullptr);
}

// ready_ is set only when the SRTP keys install, so a refused profile leaves the viewer silent
// rather than sending plain RTP.
void WebRtcTransport::on_keys(const std::string& profile, const std::string& local_material,
                              const std::string& remote_material) {
  // Outbound (what we send) from our own material, inbound from the viewer's.
  if (!srtp_->install(profile, local_material, remote_material)) {
    LogError("webrtc-transport(%p) - srtp keys for %s refused", static_cast<void*>(this), profile.c_str());
    return;
  }
  ready_.store(true, std::memory_order_release);
}

// out may be null to test only whether a peer is known.
bool WebRtcTransport::peer_address(sockaddr_storage* out) const {
  std::lock_guard<std::mutex> guard(peer_lock_);
  if (!has_peer_) return false;
  if (out != nullptr) *out = peer_;
  return true;
}

void WebRtcTransport::send_raw(const uint8_t* bytes, size_t length, const sockaddr_storage& to) {
  // The cap at INT32_MAX keeps the int32_t length passed to send_to from wrapping.
  if (server_ == nullptr || bytes == nullptr || length == 0 || length > size_t(INT32_MAX)) return;
  server_->send_to(bytes, int32_t(length), to);
}

// Returns an empty offer when neither medium is known; the BUNDLE group then names only what is
// present, e.g. audio alone gives "audio".
std::string WebRtcTransport::create_offer(RTPUdpServer* server, const webrtc_media_triple& audio,
                                          const webrtc_media_triple& video) {
  const bool has_audio = audio.kind != webrtc_kind_none;
  const bool has_video = video.kind != webrtc_kind_none;
  if (!has_audio && !has_video) return {};
  const bool ipv6 = Brennick::net_config().ipv6;

  std::string sdp;
  append_line(sdp, "v=0");
  append_line(sdp, std::string("o=- 1495799811084970 1495799811084970 IN ") + (ipv6 ? "IP6 ::1" : "IP4 127.0.0.1"));
  append_line(sdp, "s=Velmora");
  append_line(sdp, "t=0 0");
  // The server never sends checks: a full agent must know to take the
  // controlling role and nominate, or it waits for a nomination forever.
  append_line(sdp, "a=ice-lite");
  append_line(sdp, std::string("a=group:BUNDLE ") +
                       (has_audio && has_video ? "audio video" : has_audio ? "audio" : "video"));
  append_line(sdp, "a=msid-semantic: WMS Velmora");

  video_ctx_.ssrc = video_ssrc_;
  audio_ctx_.ssrc = audio_ssrc_;
  video_ctx_.timestamp = first_rtp_timestamp;
  audio_ctx_.timestamp = first_rtp_timestamp;
  server_ = server;

  const auto& locals = Brennick::local_ip_list();
  const std::string first_local = locals.empty() ? std::string() : locals.front().address;
  const uint16_t port = server ? server->port : 0;
  const std::string fingerprint = dtls_->get_fingerprint();
  const std::string ufrag = ice_->local_ufrag();
  const std::string pwd = ice_->local_pwd();

  auto section = [&](bool is_audio, const webrtc_media_triple& m) {
    const std::string media = is_audio ? "audio" : "video";
    const std::string pt = std::to_string(m.payload_type);
    // The media port stays at 9; the real port is carried only in the candidate lines below.
    append_line(sdp, "m=" + media + " 9 UDP/TLS/RTP/SAVPF " + pt);
    // An empty address list still gives a well-formed connection line.
    append_line(sdp, std::string("c=IN ") + (is_ipv6_text(first_local) ? "IP6 " : "IP4 ") +
                         (first_local.empty() ? "0.0.0.0" : first_local));
    append_line(sdp, "a=ice-ufrag:" + ufrag);
    append_line(sdp, "a=ice-pwd:" + pwd);
    append_line(sdp, "a=ice-options:trickle");
    append_line(sdp, "a=fingerprint:sha-256 " + fingerprint);
    append_line(sdp, "a=setup:actpass");
    append_line(sdp, "a=mid:" + media);
    append_line(sdp, "a=sendonly");
    append_line(sdp, "a=rtcp-mux");
    append_line(sdp, "a=connection:new");

    // The G.711 rtpmaps name the static payload types 8 and 0, the same values send_g711 writes
    // into the context.
    switch (m.kind) {
      case webrtc_kind_h264:
        append_line(sdp, "a=rtpmap:" + pt + " H264/90000");
        append_line(sdp, "a=fmtp:" + pt + " " + m.fmtp);
        break;
      case webrtc_kind_vp8:
        append_line(sdp, "a=rtpmap:" + pt + " VP8/90000");
        break;
      case webrtc_kind_pcma:
        append_line(sdp, "a=rtpmap:8 pcma/8000/1");
        append_line(sdp, "a=framerate:25");
        break;
      case webrtc_kind_pcmu:
        append_line(sdp, "a=rtpmap:0 pcmu/8000/1");
        append_line(sdp, "a=framerate:25");
        break;
      case webrtc_kind_opus:
        append_line(sdp, "a=rtpmap:" + pt + " opus/48000/2");
        append_line(sdp, "a=fmtp:" + pt + " " + m.fmtp);
        break;
      default:
        break;
    }

    const std::string ssrc = std::to_string(is_audio ? audio_ssrc_ : video_ssrc_);
    const std::string stream = is_audio ? "stream_a0" : "stream_v0";
    const std::string track = is_audio ? "track_a0" : "track_v0";
    append_line(sdp, "a=ssrc:" + ssrc + " cname:" + media);
    append_line(sdp, "a=ssrc:" + ssrc + " msid:" + stream + " " + track);
    append_line(sdp, "a=ssrc:" + ssrc + " mslabel:" + stream);
    append_line(sdp, "a=ssrc:" + ssrc + " label:" + track);

    // Candidate source, first match wins: the NAT config's RTP address, then host_, then every
    // local address; each uses the socket's port.
    const std::string prefix = is_audio ? "a=candidate:4 1 udp 123456 " : "a=candidate:4 1 udp 654321 ";
    const std::string suffix = " " + std::to_string(port) + " typ host";
    if (!g_nat_config.rtp.empty()) {
      append_line(sdp, prefix + g_nat_config.rtp + suffix);
    } else if (!host_.empty()) {
      append_line(sdp, prefix + host_ + suffix);
    } else {
      for (const auto& local : locals) append_line(sdp, prefix + local.address + suffix);
    }
  };

  if (has_audio) section(true, audio);
  if (has_video) {
    // Set only when a video section is written; send_vp8 refuses to send while it is 1.
    h264_mode_ = video.kind == webrtc_kind_h264 ? 1 : 0;
    section(false, video);
  }

  // The same handler is registered under both ids; its first flag routes a datagram to the
  // credential check or to normal handling.
  if (server != nullptr) {
    UdpPeerHandler handler;
    handler.address.ss_family = ipv6 ? AF_INET6 : AF_INET;
    handler.handler = [this](udp_event* datagram, bool first) {
      return first ? on_pending_datagram(datagram) : on_datagram(datagram);
    };
    server->add_handler(video_handler_id(), handler);
    server->add_handler(audio_handler_id(), handler);
  }
  // The activity clock starts at offer time and is refreshed by each parsed STUN message in
  // on_datagram.
  activity_tick_.store(Brennick::tick_count(), std::memory_order_relaxed);
  return sdp;
}

// STUN: the top two bits of the first byte are zero (value below 3) and bytes 4 to 7 hold the
// magic cookie 0x2112A442.
bool WebRtcTransport::looks_like_stun(const udp_event& datagram) {
  if (datagram.length < stun_header_size || datagram.length > udp_event::capacity) return false;
  const uint8_t* p = datagram.data;
  return p[0] < 3 && p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42;
}

// Results: -1 when not STUN, -2 when unparsable, ice_result_unchecked for any non-request,
// otherwise whatever the ICE server returns for the request.
int WebRtcTransport::on_pending_datagram(udp_event* datagram) {
  if (datagram == nullptr || !looks_like_stun(*datagram)) return -1;
  std::unique_ptr<stun_message, stun_message_deleter> message(stun_parse(datagram->data, datagram->length));
  if (!message) return -2;
  // Only a request that proves the credentials may claim the transport: an
  // indication or a response carries none, and accepting one would let any
  // sender bind the viewer's slot and lock the real viewer out.
  if (message->msg_class != stun_class_request) return ice_result_unchecked;
  return ice_->process_stun(false, *message, reinterpret_cast<const sockaddr*>(&datagram->peer));
}

// First bytes 20 to 64 are DTLS records; everything else, RTP and RTCP included, is ignored.
// Returns -1 only for STUN-looking data that fails to parse.
int WebRtcTransport::on_datagram(udp_event* datagram) {
  if (datagram == nullptr || datagram->length == 0 || datagram->length > udp_event::capacity) return 0;
  if (looks_like_stun(*datagram)) {
    std::unique_ptr<stun_message, stun_message_deleter> message(stun_parse(datagram->data, datagram->length));
    if (!message) return -1;
    activity_tick_.store(Brennick::tick_count(), std::memory_order_relaxed);
    ice_->process_stun(true, *message, reinterpret_cast<const sockaddr*>(&datagram->peer));
    return 0;
  }
  const uint8_t first = datagram->data[0];
  if (first >= 20 && first <= 64) dtls_->handle_packet(datagram->data, datagram->length);
  // RTP and RTCP from a viewer are of no use to a send-only stream.
  return 0;
}

// When the answer is refused after the handshake has completed, ready_ is cleared so every send
// path stops at once.
bool WebRtcTransport::set_peer_answer(const std::string& sdp) {
  if (dtls_->expect_peer_sdp(sdp)) return true;
  // Keys made with a certificate the viewer's answer does not name are not
  // used for a single packet more.
  if (dtls_->connection() != nullptr && dtls_->connection()->handshake_completed()) {
    ready_.store(false, std::memory_order_release);
  }
  return false;
}

// The packet is copied because protection works in place and the caller's event is reused. Any
// failure, whether not ready, bad length, SRTP error, no peer or a failed send, yields -1.
int WebRtcTransport::send_packet(const udp_event& packet) {
  if (!ready() || packet.length == 0 || packet.length >= packet_work_size ||
      packet.length > udp_event::capacity) {
    return -1;
  }
  uint8_t work[packet_work_size];
  std::memcpy(work, packet.data, packet.length);
  int length = packet.length;
  // Never fall back to plain RTP: a packet that cannot be protected is dropped.
  if (!srtp_->active() || srtp_->protect_rtp(work, &length, int(sizeof(work))) != 0) return -1;
  sockaddr_storage to{};
  if (!peer_address(&to) || server_ == nullptr) return -1;
  return server_->send_to(work, length, to) == 0 ? 0 : -1;
}

// MTU floored at 200, less 70 bytes of headers, capped by the budget: an MTU of 1500 gives 1430
// before the cap, an MTU of 100 gives 130.
int WebRtcTransport::fragment_limit() const {
  const int limit = int(std::max<uint32_t>(g_sock_config.mtu, 200)) - 70;
  return std::min(limit, rtp_max_fragment_budget);
}

// The event is made once and reused for every later packet; it is null only when allocation fails.
udp_event* WebRtcTransport::record(std::unique_ptr<udp_event>& slot) {
  if (!slot) slot.reset(Brennick::new_udp_event());
  return slot.get();
}

// Builds one packet; the sequence number advances only when building succeeds, and it is shared
// with the fragmenting packers through fragment_seq.
int WebRtcTransport::pack_one(RtpSendContext& context, udp_event& out, bool stap_a) {
  // The context's sequence lives in fragment_seq; the single-packet builder reads single_seq.
  context.single_seq = context.fragment_seq;
  const int built = stap_a ? rtp_pack_stap_a(context, out) : rtp_pack_single(context, out);
  if (built != 0) return -1;
  ++context.fragment_seq;
  sink_(out);
  return 0;
}

// A viewer that is not ready returns before the timestamp moves; a ready one advances it by one
// frame even when bytes is null or empty.
void WebRtcTransport::send_opus(const uint8_t* bytes, size_t length) {
  if (!ready()) return;
  audio_ctx_.payload_type = opus_payload_type;
  audio_ctx_.marker_on_last = 0;
  audio_ctx_.frame_data = bytes;
  audio_ctx_.frame_length = uint32_t(std::min<size_t>(length, UINT32_MAX));
  udp_event* out = record(audio_record_);
  if (out != nullptr && bytes != nullptr && length > 0) pack_one(audio_ctx_, *out, false);
  audio_ctx_.frame_data = nullptr;
  // Opus runs on its own 48 kHz clock: one 20 ms frame per packet, made or not.
  audio_ctx_.timestamp += opus_frame_ticks;
}

// Payload type 8 for PCMA, 0 for PCMU, with the caller's timestamp used unchanged.
void WebRtcTransport::send_g711(int kind, const uint8_t* bytes, size_t length, uint32_t timestamp) {
  if (!ready() || bytes == nullptr || length == 0) return;
  if (kind != webrtc_kind_pcma && kind != webrtc_kind_pcmu) return;
  audio_ctx_.payload_type = kind == webrtc_kind_pcma ? 8 : 0;
  audio_ctx_.marker_on_last = 0;
  audio_ctx_.timestamp = timestamp;
  audio_ctx_.frame_data = bytes;
  audio_ctx_.frame_length = uint32_t(std::min<size_t>(length, UINT32_MAX));
  udp_event* out = record(audio_record_);
  if (out != nullptr) pack_one(audio_ctx_, *out, false);
  audio_ctx_.frame_data = nullptr;
}

// One STAP-A with no frame data; clearing waiting_key_frame_ lets the following H.264 units
// through.
void WebRtcTransport::send_parameter_sets(uint32_t timestamp) {
  if (!ready()) return;
  video_ctx_.timestamp = timestamp;
  video_ctx_.payload_type = h264_payload_type;
  video_ctx_.frame_data = nullptr;
  video_ctx_.frame_length = 0;
  video_ctx_.marker_on_last = 0;
  waiting_key_frame_ = 0;
  udp_event* out = record(video_record_);
  if (out != nullptr) pack_one(video_ctx_, *out, true);
}

// While waiting_key_frame_ is set, only key-frame units pass. The marker bit goes on the packet
// carrying the last unit of the access unit.
void WebRtcTransport::send_h264(bool key_frame, bool last_unit, const uint8_t* unit, size_t length,
                                uint32_t timestamp) {
  if (!ready() || unit == nullptr || length == 0 || length > UINT32_MAX) return;
  if (waiting_key_frame_ && !key_frame) return;
  video_ctx_.marker_on_last = last_unit ? 1 : 0;
  video_ctx_.timestamp = timestamp;
  video_ctx_.payload_type = h264_payload_type;
  video_ctx_.frame_data = unit;
  video_ctx_.frame_length = uint32_t(length);
  video_packer_.pack_h264(video_ctx_, sink_, fragment_limit());
  video_ctx_.frame_data = nullptr;
}

// Refused in H.264 mode. Each frame ends with a marker, and a key frame ends the wait for one.
void WebRtcTransport::send_vp8(const uint8_t* frame, size_t length, uint32_t timestamp, bool key_frame) {
  if (!ready() || h264_mode_ || frame == nullptr || length == 0 || length > UINT32_MAX) return;
  if (waiting_key_frame_ && !key_frame) return;
  video_ctx_.timestamp = timestamp;
  video_ctx_.payload_type = vp8_payload_type;
  video_ctx_.marker_on_last = 1;
  video_ctx_.frame_data = frame;
  video_ctx_.frame_length = uint32_t(length);
  waiting_key_frame_ = 0;
  video_packer_.pack_vp8(video_ctx_, sink_, fragment_limit());
  video_ctx_.frame_data = nullptr;
}
