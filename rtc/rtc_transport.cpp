/*
 * Server side of one WebRTC peer connection. start creates the DTLS endpoint, the SRTP channel and
 * an ICE-lite responder with fresh credentials, then registers the transport's two SSRCs as
 * handlers on the shared UDP socket; TCP links attach later through attach_tcp_link. Incoming
 * datagrams and TCP frames are sorted into STUN, RTP, RTCP and DTLS. STUN goes to the responder,
 * whose success picks the peer address and fixes the path mode once, and a finished DTLS handshake
 * installs the SRTP keys. Media moves only when media_ready is true: inbound RTP is unprotected,
 * counted per SSRC, cached for key-frame replay and passed to rtp_out_, and outbound RTP takes
 * this transport's SSRC and payload type before send_protected encrypts it.
 */
#include "rtc/rtc_transport.h"

#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <span>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "http/http_manager.h"
#include "net/address.h"
#include "net/udp_server.h"
#include "rtc/dtls_transport.h"
#include "rtc/ice_lite.h"
#include "rtc/srtp_channel.h"
#include "rtc/stun_message.h"
#include "rtp/rtcp_packets.h"
#include "rtp/rtp_stats.h"
#include "rtp/rtp_udp_server.h"

namespace {

// Each transport takes two consecutive values (audio, video) that are also
// its handler ids on the shared socket, so stepping by two keeps every live
// transport's pair distinct.
std::atomic<uint32_t> next_ssrc_base{0x5A3C0000u};

uint32_t take_ssrc_base() {
  uint32_t base = next_ssrc_base.fetch_add(2);
  // 0 is not a usable SSRC for the feedback messages that name it.
  if (base == 0) base = next_ssrc_base.fetch_add(2);
  return base;
}

// The transport whose STUN request over TCP is being answered on this thread:
// the responder sends its answer before it reports the selection, so the
// first answer must follow the request's own path, not the path mode.
thread_local const RtcTransport* answering_over_tcp = nullptr;

std::string lower(std::string text) {
  // The char goes through unsigned char because std::tolower on a negative char value is
  // undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Accepts plain decimal digits only: no sign and no spaces, at most 10 characters, and a value no
// higher than 4294967295. Adding up in 64 bits catches "4294967296" by range instead of letting it
// wrap, and "12345678901" is refused by its length.
bool parse_u32(const std::string& text, uint32_t& out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

// Reads "a=rtpmap:<pt> <codec>" (trailing CR/LF allowed).
bool parse_rtpmap_line(const std::string& line, int& pt, std::string& codec) {
  static const std::string key = "a=rtpmap:";
  size_t at = line.find(key);
  if (at == std::string::npos) return false;
  size_t pos = at + key.size();
  size_t digits_end = pos;
  while (digits_end < line.size() && std::isdigit(static_cast<unsigned char>(line[digits_end]))) ++digits_end;
  uint32_t number = 0;
  // The payload type must follow the colon directly and lie in 0..127. For example, "a=rtpmap:111
  // opus/48000/2" gives 111, while "a=rtpmap: 111 ..." and "a=rtpmap:200 ..." are refused.
  if (!parse_u32(line.substr(pos, digits_end - pos), number) || number > 127) return false;
  size_t codec_start = line.find_first_not_of(' ', digits_end);
  // codec_start equal to digits_end means no space separates the number from the codec, as in
  // "a=rtpmap:111opus", and that line is refused.
  if (codec_start == std::string::npos || codec_start == digits_end) return false;
  // The codec runs up to the next space, CR or LF, so "opus/48000/2\r\n" gives "opus/48000/2" and
  // anything after a further space is dropped.
  size_t codec_end = line.find_first_of(" \r\n", codec_start);
  std::string text = line.substr(codec_start, codec_end == std::string::npos ? std::string::npos
                                                                                : codec_end - codec_start);
  if (text.empty()) return false;
  pt = static_cast<int>(number);
  codec = text;
  return true;
}

socklen_t address_length(const sockaddr* address) {
  // Any family other than AF_INET6 is sized as IPv4, so only those two families give a correct
  // length.
  return address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Gives the port in host order, or 0 for any other family; send_out and send_protected treat a
// port of 0 as having no destination.
uint16_t address_port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

}  // namespace

// Returns nullptr instead of throwing when the allocation fails.
RtcTransport* RtcTransport::create() { return new (std::nothrow) RtcTransport(); }

RtcTransport::RtcTransport() : ssrc_base_(take_ssrc_base()) {
  // Idle time counts from creation: a peer that has not yet sent its first
  // STUN request is new, not idle since the clock's origin.
  last_receive_ = Brennick::tick_count();
  // Only the family is set and the port stays 0, so no UDP send happens until ICE picks an address
  // or a datagram latches one.
  peer_address_.ss_family = g_sock_config.ipv6 ? AF_INET6 : AF_INET;
  const std::string video = lower(g_rtc_config.codec_video);
  // Any video codec other than vp9 or h264 keeps the member defaults for payload type and name.
  if (video == "vp9") {
    video_pt_ = 98;
    video_codec_ = "VP9/90000";
  } else if (video == "h264") {
    video_pt_ = 102;
    video_codec_ = "H264/90000";
  }
  receive_rate_ = std::make_unique<Brennick::RateCounter>(8000.0f, 1000);
}

// The transport is torn down in this order: remove its name from the STUN users, then drop its TCP
// sender and link, then clear the callbacks that capture this, and only then free the objects that
// hold them.
RtcTransport::~RtcTransport() {
  receive_streams_.clear();
  if (!stun_user_.empty()) {
    HTTPManager::instance().remove_stun_user(stun_user_, this);
    stun_user_.clear();
  }
  detach_tcp();
  std::shared_ptr<rtp_tcp_link> link;
  {
    std::lock_guard<std::mutex> guard(tcp_lock_);
    link.swap(tcp_link_);
  }
  // Waits for a delivery in progress on the connection's worker.
  if (link) link->forget_peer(this);
  receive_rate_.reset();
  // The responder and the DTLS endpoint hold callbacks into this object:
  // silence them before they can outlive it through another owner.
  if (ice_) {
    ice_->set_send_callback(nullptr);
    ice_->set_selected_callback(nullptr);
  }
  if (dtls_) {
    dtls_->set_write_callback(nullptr);
    dtls_->set_done_callback(nullptr);
  }
  srtp_.reset();
  dtls_.reset();
  ice_.reset();
  rtp_out_ = nullptr;
}

void RtcTransport::set_host(const std::string& local_address) {
  // IPv6 texts are "v6addr:port" or "[v6addr]:port": only the last ':'
  // separates the port there.
  if (!local_address.empty() && local_address[0] == '[') {
    // A bracketed host keeps what lies between the brackets, so "[::1]:8080" gives "::1". A
    // missing ']' gives an empty host.
    size_t close = local_address.find(']');
    host_ = close == std::string::npos ? std::string() : local_address.substr(1, close - 1);
    return;
  }
  size_t first = local_address.find(':');
  if (first != std::string::npos && local_address.find(':', first + 1) != std::string::npos) {
    host_ = local_address.substr(0, local_address.rfind(':'));
  } else {
    host_ = local_address.substr(0, first);
  }
}

// Each rtpmap replaces its codec only if the line parses; an unparsable line keeps the payload
// type and name set before.
void RtcTransport::set_codecs(const std::string& audio_rtpmap, const std::string& video_rtpmap) {
  int pt = 0;
  std::string codec;
  if (parse_rtpmap_line(audio_rtpmap, pt, codec)) {
    audio_pt_ = pt;
    audio_codec_ = codec;
  }
  if (parse_rtpmap_line(video_rtpmap, pt, codec)) {
    video_pt_ = pt;
    video_codec_ = codec;
  }
}

bool RtcTransport::set_ice_username(const std::string& peer_ufrag) {
  // Needs start to have created the responder. The registered name is "<local ufrag>:<peer
  // ufrag>", the USERNAME that the peer's binding requests carry. Any earlier registration is
  // dropped first, so a failed add leaves this transport with no name at all.
  if (!ice_ || peer_ufrag.empty()) return false;
  if (!stun_user_.empty()) {
    HTTPManager::instance().remove_stun_user(stun_user_, this);
    stun_user_.clear();
  }
  std::string name = ice_->local_ufrag() + ":" + peer_ufrag;
  if (!HTTPManager::instance().add_stun_user(name, this)) return false;
  stun_user_ = name;
  return true;
}

bool RtcTransport::start(RTPUdpServer* udp_server) {
  // Once a server is bound, later calls change nothing and report success.
  if (udp_server_ != nullptr) return true;
  if (udp_server == nullptr) return false;

  dtls_ = std::make_shared<DtlsTransport>();
  // These callbacks capture this as a raw pointer; the destructor clears them before it frees
  // their owners.
  dtls_->set_done_callback([this](const std::string& profile, const std::string& local_material,
                                  const std::string& remote_material) {
    on_dtls_done(profile, local_material, remote_material);
  });
  dtls_->set_write_callback([this](const uint8_t* bytes, size_t length) {
    send_out(bytes, length, peer_address());
  });
  srtp_ = std::make_shared<erizo::SrtpChannel>();
  std::string pwd = rtc_random_string(ice_pwd_length);
  std::string ufrag = rtc_random_string(ice_ufrag_length);
  ice_ = std::make_shared<IceServer>(ufrag, pwd);
  ice_->set_selected_callback([this](bool via_tcp) { on_ice_selected(via_tcp); });
  // An answer to a request that came over TCP goes back on that connection even before the path
  // mode is set. Other answers go through send_out, which follows the path mode or else sends by
  // UDP to the request's source.
  ice_->set_send_callback([this](const uint8_t* bytes, size_t length, const sockaddr* peer) {
    if (peer == nullptr) return;
    if (answering_over_tcp == this) {
      send_tcp(bytes, length);
      return;
    }
    sockaddr_storage target{};
    // Only as many bytes as the family needs are copied into zeroed storage.
    std::memcpy(&target, peer, address_length(peer));
    send_out(bytes, length, target);
  });
  udp_server_ = udp_server;

  UdpPeerHandler handler;
  handler.address.ss_family = g_sock_config.ipv6 ? AF_INET6 : AF_INET;
  handler.handler = [this](Brennick::udp_event* datagram, bool first) { return on_packet(datagram, first); };
  // Both SSRCs map to the same handler, so a datagram routed under either id reaches on_packet.
  udp_server_->add_handler(video_ssrc(), handler);
  udp_server_->add_handler(audio_ssrc(), handler);
  return true;
}

void RtcTransport::unbind_udp() {
  // udp_server_ is kept, so a later start still returns early and does not register again.
  if (udp_server_ == nullptr) return;
  udp_server_->remove_handler(video_ssrc());
  udp_server_->remove_handler(audio_ssrc());
}

void RtcTransport::attach_tcp(tcp_send_fn sender) {
  std::lock_guard<std::mutex> guard(tcp_lock_);
  tcp_sender_ = std::move(sender);
}

void RtcTransport::detach_tcp() {
  std::lock_guard<std::mutex> guard(tcp_lock_);
  tcp_sender_ = nullptr;
}

// The sender and the link are replaced together under tcp_lock_, so send_tcp never pairs a new
// sender with an old link. The lambda holds its own shared_ptr to the link. The previous link is
// told to forget this transport outside the lock, because forget_peer may wait for that link's
// worker.
void RtcTransport::attach_tcp_link(const std::shared_ptr<rtp_tcp_link>& link) {
  std::shared_ptr<rtp_tcp_link> previous;
  {
    std::lock_guard<std::mutex> guard(tcp_lock_);
    previous = tcp_link_;
    tcp_link_ = link;
    tcp_sender_ = [link](const uint8_t* bytes, size_t length) { return link->send(bytes, length); };
  }
  if (previous && previous != link) previous->forget_peer(this);
}

// The sender is copied under the lock and called outside it, so a slow socket write never holds
// tcp_lock_ while attach or detach runs.
void RtcTransport::send_tcp(const uint8_t* bytes, size_t length) {
  tcp_send_fn sender;
  {
    std::lock_guard<std::mutex> guard(tcp_lock_);
    sender = tcp_sender_;
  }
  if (sender) sender(bytes, length);
}

void RtcTransport::on_tcp_stun(const uint8_t* bytes, size_t length, const sockaddr* peer) {
  last_receive_ = Brennick::tick_count();
  receive_rate_->update(static_cast<uint32_t>(length), Brennick::tick_count64());
  on_stun(bytes, length, true, peer);
}

void RtcTransport::on_tcp_rtp(const uint8_t* bytes, size_t length) {
  last_receive_ = Brennick::tick_count();
  receive_rate_->update(static_cast<uint32_t>(length), Brennick::tick_count64());
  on_rtp(bytes, length);
}

void RtcTransport::on_tcp_rtcp(const uint8_t* bytes, size_t length) {
  // RTCP and DTLS over TCP refresh last_receive_ but, unlike STUN and RTP, are not counted in
  // receive_rate_.
  last_receive_ = Brennick::tick_count();
  on_rtcp(bytes, length);
}

void RtcTransport::on_tcp_dtls(const uint8_t* bytes, size_t length) {
  last_receive_ = Brennick::tick_count();
  if (dtls_) dtls_->handle_packet(bytes, length);
}

sockaddr_storage RtcTransport::peer_address() const {
  std::lock_guard<std::mutex> guard(peer_lock_);
  return peer_address_;
}

std::string RtcTransport::peer_text() const { return Brennick::sockaddr_to_string(peer_address()); }

void RtcTransport::send_out(const uint8_t* bytes, size_t length, const sockaddr_storage& peer) {
  if (bytes == nullptr || length == 0) return;
  // In TCP mode the peer argument is ignored. In UDP mode a port of 0, meaning nothing is selected
  // yet, or a length above INT32_MAX drops the packet.
  if (path_mode_.load() == rtc_path_tcp) {
    send_tcp(bytes, length);
    return;
  }
  if (udp_server_ == nullptr || address_port(peer) == 0 || length > INT32_MAX) return;
  udp_server_->send_to(bytes, static_cast<int32_t>(length), peer);
}

void RtcTransport::on_dtls_done(const std::string& profile, const std::string& local_material,
                                const std::string& remote_material) {
  if (!srtp_) return;
  if (!srtp_->install(profile, local_material, remote_material)) {
    LogError("rtc-transport user( %s ) handshake failed( %s ).", name_.c_str(), peer_text().c_str());
    return;
  }
  // Set only after the keys install, so media_ready never becomes true with a channel that cannot
  // unprotect.
  dtls_done_ = true;
  LogInfo("rtc-transport user( %s ) handshake completed( %s ).", name_.c_str(), peer_text().c_str());
}

void RtcTransport::on_ice_selected(bool via_tcp) {
  // Runs after each accepted binding request. The first one removes the STUN user registration, so
  // that name stops leading to this transport.
  if (!selected_once_.exchange(true) && !stun_user_.empty()) {
    HTTPManager::instance().remove_stun_user(stun_user_, this);
    stun_user_.clear();
  }
  ice_done_ = true;
  sockaddr_storage selected{};
  if (ice_ && ice_->selected_address(&selected)) {
    std::lock_guard<std::mutex> guard(peer_lock_);
    // The responder's choice is taken only until a non-STUN datagram latches the peer; after that,
    // on_packet decides where packets go.
    if (!peer_latched_) peer_address_ = selected;
  }
  int expected = rtc_path_none;
  // The path is fixed once: the exchange from rtc_path_none succeeds only for the first accepted
  // request, so a later request on the other transport leaves the mode unchanged.
  if (path_mode_.compare_exchange_strong(expected, via_tcp ? rtc_path_tcp : rtc_path_udp)) {
    LogInfo("rtc-transport user( %s ) stun completed( %s:%s ).", name_.c_str(), via_tcp ? "tcp" : "udp",
            Brennick::sockaddr_to_string(selected).c_str());
  }
}

bool RtcTransport::is_stun(const uint8_t* bytes, size_t length) {
  // A quick filter before parsing: the first byte must be at most 2 and bytes 4..7 must hold the
  // magic cookie. Parsing decides everything else.
  if (bytes == nullptr || length < stun_header_size || bytes[0] > 2) return false;
  uint32_t cookie = static_cast<uint32_t>(bytes[4]) << 24 | static_cast<uint32_t>(bytes[5]) << 16 |
                    static_cast<uint32_t>(bytes[6]) << 8 | bytes[7];
  return cookie == stun_magic_cookie;
}

int RtcTransport::on_stun(const uint8_t* bytes, size_t length, bool via_tcp, const sockaddr* peer,
                          bool own_user_only) {
  // Returns -1 when nothing was processed; otherwise returns the responder's ice_result, which is
  // 0 on success.
  if (!ice_ || !is_stun(bytes, length)) return -1;
  std::unique_ptr<stun_message, stun_message_deleter> message(stun_parse(bytes, length));
  if (!message) return -1;
  // Every transport waiting on the shared socket is offered a stranger's
  // request in turn: only the one whose ufrag it names may answer, or the
  // others' error responses would reach the browser before the success.
  if (own_user_only && !names_own_ufrag(message->username)) return -1;
  message->via_tcp = via_tcp ? 1 : 0;
  // The outer value is saved and restored rather than cleared, so a nested on_stun for another
  // transport on this thread does not wipe the marker of the call that is still in progress.
  const RtcTransport* outer = answering_over_tcp;
  answering_over_tcp = via_tcp ? this : nullptr;
  int result = ice_->process_stun(true, *message, peer);
  answering_over_tcp = outer;
  return result;
}

bool RtcTransport::names_own_ufrag(const std::string& username) const {
  if (!ice_) return false;
  // After a credential change the peer may go on checking with the ufrag
  // of our first SDP, which the responder still accepts: so must we, or a
  // second candidate address of that peer is never claimed.
  for (const std::string& own : {ice_->local_ufrag(), ice_->previous_ufrag()}) {
    // A username counts as ours when it starts with the current or the previous ufrag followed by
    // ':'. With ufrag "ab12", "ab12:xyz" matches, but "ab123:xyz" and "ab12" do not.
    if (!own.empty() && username.size() > own.size() && username.compare(0, own.size(), own) == 0 &&
        username[own.size()] == ':')
      return true;
  }
  return false;
}

// pending is true while the socket has not yet tied this source to a transport. In that state,
// only a STUN request that names our ufrag and passes the responder returns 0 and claims the
// source. Anything else returns -1 and changes nothing here.
int RtcTransport::on_packet(Brennick::udp_event* datagram, bool pending) {
  if (datagram == nullptr) return -1;
  const uint8_t* data = datagram->data;
  // Clamped to the event's capacity so every later read stays inside data.
  const size_t length = std::min<size_t>(datagram->length, Brennick::udp_event::capacity);
  const sockaddr* source = reinterpret_cast<const sockaddr*>(&datagram->peer);
  const uint64_t now = Brennick::tick_count64();

  if (pending) {
    if (!is_stun(data, length) || on_stun(data, length, false, source, true) != 0) return -1;
    // Only the peer this transport claimed keeps it alive.
    last_receive_ = Brennick::tick_count();
    receive_rate_->update(static_cast<uint32_t>(length), now);
    return 0;
  }

  last_receive_ = Brennick::tick_count();
  receive_rate_->update(static_cast<uint32_t>(length), now);
  // STUN on a claimed source still refreshes liveness, but it never moves the latched address.
  if (is_stun(data, length)) return on_stun(data, length, false, source);
  // The browser keeps checking every candidate pair but sends DTLS and media
  // only on the pair it selected, and drops what arrives on the others: the
  // source of its last non-STUN datagram (one of the addresses ICE bound to
  // us) is where ours go.
  {
    std::lock_guard<std::mutex> guard(peer_lock_);
    if (!peer_latched_ || std::memcmp(&peer_address_, &datagram->peer, sizeof(peer_address_)) != 0) {
      std::memcpy(&peer_address_, &datagram->peer, sizeof(peer_address_));
      peer_latched_ = true;
    }
  }
  // Sorted by the first byte. A value of 128..191 marks RTP version 2; among those, a second byte
  // of 192..223 is an RTCP packet type, which rtcp-mux carries on the same port. A value of 20..63
  // is a DTLS record. Anything else is dropped after the liveness update.
  if (length > 3 && data[0] >= 128 && data[0] <= 191 && data[1] >= 192 && data[1] <= 223) {
    on_rtcp(data, length);
  } else if (length > 11 && data[0] >= 128 && data[0] <= 191) {
    on_rtp(data, length);
  } else if (length > 12 && data[0] >= 20 && data[0] <= 63) {
    if (dtls_) dtls_->handle_packet(data, length);
  }
  return 0;
}

namespace {

// Room for the largest relayed packet plus any SRTP/SRTCP trailer.
constexpr size_t rtp_relay_limit = 2048;
constexpr int media_buffer_size = static_cast<int>(rtp_relay_limit) + 64;
// A peer decides how many packets share one timestamp: bound what one key
// frame may pin in memory.
constexpr size_t cache_max_packets = 4096;
// 4 MiB; together with the 4096-packet cap, whichever limit comes first stops the current key
// frame from growing.
constexpr size_t cache_max_bytes = 4u << 20;

uint32_t read_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

void write_be32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

uint64_t rtc_now_ms() { return Brennick::tick_count64(); }

}  // namespace

// Every media path checks this first: it needs an accepted binding, installed SRTP keys and an
// existing channel.
bool RtcTransport::media_ready() const { return ice_done_.load() && dtls_done_.load() && srtp_ != nullptr; }

void RtcTransport::on_rtp(const uint8_t* packet, size_t length) {
  // Drops a packet before readiness, outside 12..2048 bytes, or with a payload type other than the
  // negotiated ones. The 0x7F mask strips the marker bit.
  if (packet == nullptr || !rtp_out_ || !media_ready() || length < 12 || length > rtp_relay_limit) return;
  const int pt = packet[1] & 0x7F;
  if (pt != audio_pt_ && pt != video_pt_) return;
  const bool video = pt == video_pt_;

  uint8_t buffer[media_buffer_size];
  // SRTP is removed in place on a stack copy, so the caller's bytes stay untouched.
  std::memcpy(buffer, packet, length);
  int plain = static_cast<int>(length);
  const int status = srtp_->unprotect_rtp(buffer, &plain);
  if (status == 9) return;  // replayed: expected, not worth a line
  if (status != 0 || plain < 12) {
    LogError("rtc-transport user( %s ) unprotect rtp(payload:%d,len:%d) failed", name_.c_str(), pt,
             static_cast<int>(length));
    return;
  }

  const uint64_t now = rtc_now_ms();
  bool key_frame = false;
  {
    std::lock_guard<std::mutex> guard(media_lock_);
    // Bytes 8..11 hold the SSRC. A packet from an SSRC the SDP never announced is still relayed,
    // but it feeds no statistics and key_frame stays false.
    auto found = receive_streams_.find(read_be32(buffer + 8));
    if (found != receive_streams_.end()) found->second->on_rtp(buffer, static_cast<size_t>(plain), key_frame);
    // Receiver reports and key-frame requests are driven by incoming RTP and have no timer of
    // their own, so both stop while the publisher sends nothing.
    send_receiver_reports(now);
    send_keyframe_request(now);
  }
  if (video) cache_keyframe_packet(buffer, static_cast<size_t>(plain), key_frame);
  rtp_out_(buffer, static_cast<size_t>(plain));
}

// Holds one key frame. A packet that starts one resets the cache; later packets with the same RTP
// timestamp are appended within the limits; the first packet with another timestamp ends
// collection but keeps what was gathered. For example, a key frame at timestamp 1000 in 5 packets
// followed by timestamp 4000 leaves 5 cached packets and cache_count_ at 0.
void RtcTransport::cache_keyframe_packet(const uint8_t* packet, size_t length, bool starts_key_frame) {
  const uint32_t timestamp = read_be32(packet + 4);
  std::lock_guard<std::mutex> guard(cache_lock_);
  if (starts_key_frame) {
    cache_.clear();
    cache_.emplace_back(packet, packet + length);
    cache_bytes_ = length;
    cache_count_ = 1;
    cache_ssrc_ = read_be32(packet + 8);
    cache_timestamp_ = timestamp;
    cache_collecting_ = true;
    return;
  }
  if (cache_collecting_ && timestamp == cache_timestamp_) {
    // Past a limit, the rest of the frame is left out of the cache but is still relayed by on_rtp.
    if (cache_.size() >= cache_max_packets || cache_bytes_ + length > cache_max_bytes) return;
    cache_.emplace_back(packet, packet + length);
    cache_bytes_ += length;
    ++cache_count_;
    return;
  }
  // A later frame: the cached key frame stays for replay until the next one.
  cache_timestamp_ = timestamp;
  cache_count_ = 0;
  cache_collecting_ = false;
}

size_t RtcTransport::keyframe_cache_packets() const {
  std::lock_guard<std::mutex> guard(cache_lock_);
  return cache_.size();
}

uint32_t RtcTransport::keyframe_cache_ssrc() const {
  std::lock_guard<std::mutex> guard(cache_lock_);
  return cache_ssrc_;
}

void RtcTransport::send_receiver_reports(uint64_t now) {
  // Slightly under a second, so a report never slips past the second mark.
  if ((now - last_reports_ms_) * 115 < 100000) return;
  last_reports_ms_ = now;
  std::deque<std::unique_ptr<RtcpReportBlock>> blocks;
  for (auto& entry : receive_streams_) {
    std::unique_ptr<RtcpReportBlock> block = entry.second->make_report_block();
    if (block) blocks.push_back(std::move(block));
  }
  while (!blocks.empty()) {
    uint8_t buffer[media_buffer_size];
    int count = 0;
    size_t used = 0;
    rtcp_make_rr(blocks, count, std::span<uint8_t>(buffer, rtcp_buffer_size), used);
    // A pass that packs no block or writes no bytes ends the loop.
    if (count == 0 || used == 0) break;
    send_protected(buffer, static_cast<int>(used), media_buffer_size, true);
  }
}

void RtcTransport::send_keyframe_request(uint64_t now) {
  if (!keyframe_pending_.load()) return;
  // keyframeinterval is clamped to 1..30 seconds, so 0 becomes 1 s and 45 becomes 30 s. The first
  // request goes out at once.
  const uint64_t interval = static_cast<uint64_t>(std::clamp<int>(g_rtc_config.keyframeinterval, 1, 30)) * 1000;
  if (requested_once_ && now - last_request_ms_ < interval) return;
  // Taken before sending: a viewer asking while this request is on its way
  // must leave the flag set for the next one.
  if (!keyframe_pending_.exchange(false)) return;

  // The media SSRC is that of the cached key frame, which stays 0 until a first key frame is
  // cached. ssrcs holds our video SSRC as sender and the media SSRC, both in network order.
  const uint32_t media_ssrc = keyframe_cache_ssrc();
  const uint32_t ssrcs[2] = {htonl(video_ssrc()), htonl(media_ssrc)};
  uint8_t buffer[media_buffer_size];
  size_t used = 0;
  // keyframemode 1 sends a FIR whose entry carries the media SSRC and a sequence number that
  // advances with each FIR; any other mode sends a PLI.
  if (g_rtc_config.keyframemode == 1) {
    rtcp_fir_entry entry{};
    write_be32(entry.data(), media_ssrc);
    entry[4] = fir_sequence_++;
    rtcp_make_fir(ssrcs, std::span<const rtcp_fir_entry>(&entry, 1), std::span<uint8_t>(buffer, rtcp_buffer_size),
                  used);
  } else {
    rtcp_make_pli(ssrcs, std::span<uint8_t>(buffer, rtcp_buffer_size), used);
  }
  if (used > 0) send_protected(buffer, static_cast<int>(used), media_buffer_size, true);
  last_request_ms_ = now;
  requested_once_ = true;
}

void RtcTransport::on_rtcp(const uint8_t* packet, size_t length) {
  if (packet == nullptr || !media_ready() || length < 4 || length > rtp_relay_limit) return;
  uint8_t buffer[media_buffer_size];
  std::memcpy(buffer, packet, length);
  int plain = static_cast<int>(length);
  const int status = srtp_->unprotect_rtcp(buffer, &plain);
  if (status == 9) return;
  if (status != 0) {
    LogError("rtc-transport user( %s ) unprotect rtcp failed(payload:%d,len:%d", name_.c_str(), packet[1],
             static_cast<int>(length));
    return;
  }

  // The compound packet is walked one RTCP packet at a time using rtcp_packet_length; a length of
  // zero or less ends the walk.
  size_t offset = 0;
  const size_t total = static_cast<size_t>(std::max(plain, 0));
  while (total - offset >= 4) {
    const uint8_t* p = buffer + offset;
    const int size = rtcp_packet_length(p, total - offset);
    if (size <= 0) break;
    const size_t n = static_cast<size_t>(size);
    switch (p[1]) {
      case rtcp_sr:
        // A sender report is matched to its receive statistics by the sender SSRC in bytes 4..7.
        if (n >= 8) {
          std::lock_guard<std::mutex> guard(media_lock_);
          auto found = receive_streams_.find(read_be32(p + 4));
          if (found != receive_streams_.end()) found->second->on_sender_report(p, n);
        }
        break;
      case rtcp_rr: rtcp_parse_rr(p, n); break;
      case rtcp_sdes: rtcp_parse_sdes(p, n); break;
      case rtcp_bye: rtcp_parse_bye(p, n); break;
      case rtcp_app: rtcp_parse_app(p, n); break;
      case rtcp_rtpfb: rtcp_parse_rtpfb(p, n); break;
      case rtcp_xr: rtcp_parse_xr(p, n); break;
      case rtcp_psfb: {
        int format = 0;
        uint32_t ssrcs[2] = {0, 0};
        // Payload-specific feedback with format 1 and both SSRCs set asks for a key frame. The
        // viewer is served from the cache of keyframe_source_, which also marks that source to ask
        // its publisher for a fresh one.
        if (rtcp_parse_psfb(p, n, format, ssrcs) == 0 && format == 1 && ssrcs[0] != 0 && ssrcs[1] != 0) {
          RtcTransport* source = keyframe_source_;
          if (source != nullptr) source->replay_keyframe(*this);
        }
        break;
      }
      default: break;
    }
    offset += n;
  }
}

void RtcTransport::send_protected(uint8_t* buffer, int length, int capacity, bool rtcp) {
  if (!media_ready() || udp_server_ == nullptr) return;
  const sockaddr_storage peer = peer_address();
  // A port of 0 drops the packet before protect runs, so the outbound SRTP state does not advance
  // for a packet that is never sent.
  if (address_port(peer) == 0) return;
  int status = 0;
  {
    // The relay (publisher's UDP worker), the receiver reports and key-frame
    // replays send on different threads; the outbound session's roll-over
    // counters and key stream are not safe to share without this.
    std::lock_guard<std::mutex> guard(protect_lock_);
    status = rtcp ? srtp_->protect_rtcp(buffer, &length, capacity) : srtp_->protect_rtp(buffer, &length, capacity);
  }
  // Protect grows the packet within capacity; a failure or a length of zero or less sends nothing.
  if (status != 0 || length <= 0) return;
  if (path_mode_.load() == rtc_path_tcp) {
    send_tcp(buffer, static_cast<size_t>(length));
    return;
  }
  udp_server_->send_to(buffer, length, peer);
}

void RtcTransport::send_rtp(bool is_audio, const uint8_t* packet, size_t length) {
  if (packet == nullptr || length < 12 || length >= rtp_relay_limit) return;
  uint8_t buffer[media_buffer_size];
  std::memcpy(buffer, packet, length);
  write_be32(buffer + 8, is_audio ? audio_ssrc() : video_ssrc());
  // The SSRC and payload type are replaced with this transport's own while the marker bit is kept,
  // so a relayed publisher packet goes out as this viewer's stream.
  buffer[1] = static_cast<uint8_t>((buffer[1] & 0x80) | ((is_audio ? audio_pt_ : video_pt_) & 0x7F));
  send_protected(buffer, static_cast<int>(length), media_buffer_size, false);
}

void RtcTransport::send_rtcp(const uint8_t* packet, size_t length) {
  if (packet == nullptr || length < 4 || length >= rtp_relay_limit) return;
  uint8_t buffer[media_buffer_size];
  std::memcpy(buffer, packet, length);
  send_protected(buffer, static_cast<int>(length), media_buffer_size, true);
}

void RtcTransport::replay_keyframe(RtcTransport& viewer) {
  {
    std::lock_guard<std::mutex> guard(cache_lock_);
    // Sent while cache_lock_ is held, so the cache cannot change partway through a replay; each
    // packet passes through the viewer's own send_rtp and SRTP.
    for (const std::vector<uint8_t>& copy : cache_) viewer.send_rtp(false, copy.data(), copy.size());
  }
  // The next incoming RTP on this transport then asks its publisher for a new key frame.
  keyframe_pending_ = true;
}

const Brennick::RtpReceiveStats* RtcTransport::receive_stream(uint32_t ssrc) const {
  auto found = receive_streams_.find(ssrc);
  return found == receive_streams_.end() ? nullptr : found->second.get();
}

// A configured NAT address replaces the local ones; otherwise the host from set_host is used, or
// else every local IP. Protocol 1 is UDP and 0 is TCP, as build_sdp reads them.
std::vector<IceCandidate> RtcTransport::collect_candidates(uint16_t udp_port) const {
  std::vector<IceCandidate> out;
  const bool tcp = g_rtc_config.enable;
  if (!g_nat_config.rtp.empty()) {
    out.push_back({1, udp_port, g_nat_config.rtp});
    if (tcp) {
      const std::string& turn = g_nat_config.turn;
      size_t colon = turn.find(':');
      uint32_t port = 0;
      // A "nat"/"turn" without a usable port gives no TCP candidate rather
      // than one the browser cannot reach.
      if (colon != std::string::npos && colon > 0 && parse_u32(turn.substr(colon + 1), port) && port > 0 &&
          port <= 65535) {
        out.push_back({0, static_cast<uint16_t>(port), turn.substr(0, colon)});
      }
    }
  } else if (!host_.empty()) {
    out.push_back({1, udp_port, host_});
    if (tcp) out.push_back({0, g_rtc_config.port, host_});
  } else {
    for (const Brennick::local_ip& entry : Brennick::local_ip_list()) {
      out.push_back({1, udp_port, entry.address});
      if (tcp) out.push_back({0, g_rtc_config.port, entry.address});
    }
  }
  return out;
}

std::string RtcTransport::ice_lines() const {
  // Empty until start has created the responder and the DTLS endpoint; the same lines are repeated
  // in every media section.
  if (!ice_ || !dtls_) return std::string();
  return "a=ice-ufrag:" + ice_->local_ufrag() + "\r\na=ice-pwd:" + ice_->local_pwd() +
         "\r\na=ice-lite\r\na=ice-options:trickle\r\na=fingerprint:sha-256 " + dtls_->get_fingerprint() + "\r\n";
}

void RtcTransport::add_receive_streams(const SdpMediaInfo& info) {
  const bool video = info.media == "video";
  // The video codec kind follows the section's codec, or the configured default when it has none.
  uint16_t codec_kind = 100;
  if (video) {
    std::string codec = lower(info.codec);
    if (codec.empty()) codec = lower(g_rtc_config.codec_video);
    codec_kind = codec == "h264" ? 202 : codec == "vp9" ? 201 : 200;
  }
  uint32_t clock_rate = 0;
  // A missing or non-numeric clock rate falls back to 90000 for video and 48000 for audio.
  if (!parse_u32(info.clock_rate, clock_rate)) clock_rate = video ? 90000 : 48000;
  const char* kind_text = video ? "video" : "audio";
  for (const std::string& text : info.ssrcs) {
    uint32_t ssrc = 0;
    if (!parse_u32(text, ssrc)) continue;
    // SSRCs that are not plain decimal, or that are already tracked, are skipped, so the first
    // entry for an SSRC wins.
    if (receive_streams_.count(ssrc) != 0) {
      LogInfo("rtc-transport user( %s ) repeat %s rtp stream recv(%u)", name_.c_str(), kind_text, ssrc);
      continue;
    }
    receive_streams_.emplace(ssrc, std::make_unique<Brennick::RtpReceiveStats>(ssrc, video ? 1 : 0, codec_kind,
                                                                              clock_rate, 1, 1, false));
    LogInfo("rtc-transport user( %s ) add %s rtp stream recv(%u)", name_.c_str(), kind_text, ssrc);
  }
}

std::string RtcTransport::build_sdp(const std::list<SdpMediaInfo>& infos, bool offer, bool sendonly) {
  // Returns empty before start, or when no section is usable because the mid is missing or the
  // media is neither audio nor video.
  if (udp_server_ == nullptr) return std::string();
  std::string candidates;
  for (const IceCandidate& candidate : collect_candidates(udp_server_->port)) {
    if (candidate.protocol == 1) {
      candidates += "a=candidate:4 1 udp " + std::to_string(udp_candidate_priority) + " " + candidate.address +
                    " " + std::to_string(candidate.port) + " typ host\r\n";
    } else {
      candidates += "a=candidate:1 1 tcp 100 " + candidate.address + " " + std::to_string(candidate.port) +
                    " typ host tcptype passive\r\n";
    }
  }
  candidates += "a=end-of-candidates\r\n";

  // An answer rebuilds the receive statistics from the peer's announced SSRCs; an offer leaves
  // them as they are.
  if (!offer) receive_streams_.clear();
  const std::string ice = ice_lines();
  // An offer always sends, and an answer receives unless sendonly is set. The offer proposes
  // actpass; the answer takes passive, which leaves the DTLS client role to the peer.
  const char* direction = (offer || sendonly) ? "sendonly" : "recvonly";
  const char* setup = offer ? "actpass" : "passive";

  std::string sections;
  std::string mids;
  std::string labels;
  for (const SdpMediaInfo& info : infos) {
    if (info.mid.empty() || (info.media != "audio" && info.media != "video")) continue;
    const bool video = info.media == "video";
    const int pt = video ? video_pt_ : audio_pt_;
    const std::string label = video ? video_label : audio_label;
    const uint32_t ssrc = video ? video_ssrc() : audio_ssrc();
    const std::string p = std::to_string(pt);

    std::string s = "m=" + info.media + " 9 UDP/TLS/RTP/SAVPF " + p + "\r\n";
    s += "a=mid:" + info.mid + "\r\n";
    s += std::string("a=") + direction + "\r\n";
    s += "a=msid:" + label + " " + label + "\r\n";
    s += "a=rtcp-mux\r\n";
    s += info.extmap;
    s += ice;
    s += std::string("a=setup:") + setup + "\r\n";
    s += "a=rtpmap:" + p + " " + (video ? video_codec_ : audio_codec_) + "\r\n";
    if (video) {
      for (const char* fb : {"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}) {
        s += "a=rtcp-fb:" + p + " " + fb + "\r\n";
      }
      if (!info.fmtp.empty()) s += "a=fmtp:" + p + " " + info.fmtp + "\r\n";
    } else {
      // Audio uses the peer's fmtp when it has one, and otherwise minptime=10;useinbandfec=1.
      s += "a=fmtp:" + p + " " + (info.fmtp.empty() ? std::string("minptime=10;useinbandfec=1") : info.fmtp) +
           "\r\n";
    }
    const std::string id = std::to_string(ssrc);
    s += "a=ssrc:" + id + " cname:" + info.media + "\r\n";
    s += "a=ssrc:" + id + " msid:" + label + " " + label + "\r\n";
    s += "a=ssrc:" + id + " mslabel:" + label + "\r\n";
    s += "a=ssrc:" + id + " label:" + label + "\r\n";
    s += candidates;
    sections += s;

    if (!mids.empty()) mids += " ";
    mids += info.mid;
    if (!labels.empty()) labels += " ";
    labels += label;
    if (!offer) add_receive_streams(info);
  }
  // With no usable section, no session header is written either.
  if (sections.empty()) return sections;

  std::string session = "v=0\r\no=- 111 999 IN ";
  session += g_sock_config.ipv6 ? "IP6 ::1" : "IP4 127.0.0.1";
  // BUNDLE lists the mid of every kept section in order; msid-semantic lists their labels.
  session += "\r\ns=Corvane\r\nt=0 0\r\na=group:BUNDLE " + mids + "\r\na=msid-semantic: WMS " + labels + "\r\n";
  return session + sections;
}

std::string RtcTransport::create_answer(const std::list<SdpMediaInfo>& infos, bool sendonly) {
  return build_sdp(infos, false, sendonly);
}

// Fails before start, since dtls_ is created there.
bool RtcTransport::set_peer_sdp(const std::string& sdp) { return dtls_ && dtls_->expect_peer_sdp(sdp); }

std::string RtcTransport::create_offer(const std::list<SdpMediaInfo>& infos) { return build_sdp(infos, true, true); }
