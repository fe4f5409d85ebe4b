/*
 * Relays one WHIP publisher's RTP to its WHEP viewers, all served by one UDP socket on a pool
 * port. The publisher parses the offer, picks the configured codecs, answers through its
 * RtcTransport and installs an RTP-out callback that copies each packet to every viewer transport
 * in its fan-out list. A viewer answers with the codec and fmtp its owner reports for the
 * publisher, so its owner must be set before create_answer. The application binds the socket,
 * starts every transport on it, links viewers to the publisher's fan-out and key-frame source, and
 * sweeps idle peers.
 */
#include "rtc/whip_relay.h"

#include <algorithm>
#include <list>
#include <new>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "http/http_manager.h"
#include "rtc/rtc_transport.h"
#include "rtmp/rtmp_manager.h"

namespace {

// Upper bound on pool ports tried in init; each port that fails to bind goes back to the pool
// before the next is taken.
constexpr int kSocketAttempts = 300;
// No datagram for this long ends a peer.
constexpr uint32_t kIdleMs = 12000;

// A missing transport counts as idle. Unsigned subtraction survives tick wrap: now 5 and last
// receive 0xFFFFFFF0 give 21 ms, not idle.
bool idle(const RtcTransport* transport, uint32_t now) {
  return transport == nullptr || now - transport->last_receive_tick() >= kIdleMs;
}

// A line with neither type nor values yields an empty value set.
sdp_line_values values_of(const SdpLine& line) {
  if (line.type.empty() && line.values.empty()) return {};
  return line.values;
}

// The offer's ICE ufrag names the browser in the STUN user name an
// RTP-over-TCP connection presents.
void register_ice_user(RtcTransport& transport, const SdpParse& offer) {
  SdpLine ufrag;
  // Falls back to the audio section when the video lookup fails or its ufrag is empty.
  if (offer.find_ice_ufrag("video", ufrag) != 0 || ufrag.attribute_value().empty()) {
    offer.find_ice_ufrag("audio", ufrag);
  }
  const std::string peer = ufrag.attribute_value();
  if (!peer.empty()) transport.set_ice_username(peer);
}

}  // namespace

// ---- publisher ----

WhipRelayPublisher::WhipRelayPublisher() { fanout_lock_.Init(); }

// Clearing the RTP-out callback first stops relay() from being called into a publisher being
// destroyed; viewer transports in the fan-out are not owned and are only forgotten.
WhipRelayPublisher::~WhipRelayPublisher() {
  if (transport_) {
    transport_->set_rtp_out(nullptr);
    transport_->unbind_udp();
  }
  transport_.reset();
  CAutoLock guard(fanout_lock_);
  fanout_.clear();
}

bool WhipRelayPublisher::set_offer(const std::string& app, const std::string& name, const std::string& sdp) {
  // Needs at least one audio or video section; the raw text is kept for set_peer_sdp in
  // create_answer.
  if (offer_.parse(sdp) != 0) return false;
  SdpMedia media;
  if (offer_.find_media("audio", media) != 0 && offer_.find_media("video", media) != 0) return false;
  offer_text_ = sdp;
  app_name = app;
  stream_name = name;
  return true;
}

void WhipRelayPublisher::create_answer(std::string& answer) {
  answer.clear();
  // Without an attached transport the answer stays empty.
  if (!transport_) return;
  SdpLine audio_line, video_line, audio_fmtp_line, video_fmtp_line;
  offer_.find_rtpmap("audio", g_rtc_config.codec_audio, audio_line);
  offer_.find_rtpmap("video", g_rtc_config.codec_video, video_line);
  // The fmtp lookup needs the payload type, so it runs only when the rtpmap was found.
  if (!audio_line.values.empty()) offer_.find_fmtp("audio", audio_line.payload_type(), audio_fmtp_line);
  if (!video_line.values.empty()) offer_.find_fmtp("video", video_line.payload_type(), video_fmtp_line);
  audio_rtpmap = values_of(audio_line);
  video_rtpmap = values_of(video_line);
  audio_fmtp = values_of(audio_fmtp_line);
  video_fmtp = values_of(video_fmtp_line);

  transport_->set_codecs(audio_line.to_string(), video_line.to_string());
  // The lambda captures this; the destructor clears it before the publisher goes away.
  transport_->set_rtp_out([this](const uint8_t* packet, size_t length) { relay(packet, length); });
  if (owner_ != nullptr) {
    owner_->audio_description = audio_line.rtpmap_encoding();
    owner_->video_description = video_line.rtpmap_encoding();
  }
  std::list<SdpMediaInfo> infos;
  offer_.get_answer_media_infos(audio_line, video_line, infos);
  answer = transport_->create_answer(infos, false);
  if (answer.empty()) return;
  // A missing fingerprint is only logged; the answer is still returned.
  if (!transport_->set_peer_sdp(offer_text_)) {
    LogError("webrtc whip(%s/%s) offer names no usable fingerprint", app_name.c_str(), stream_name.c_str());
  }
  register_ice_user(*transport_, offer_);
}

void WhipRelayPublisher::relay(const uint8_t* packet, size_t length) {
  if (length < 2 || !transport_) return;
  // The payload type is the low seven bits of byte 1, above the marker bit: 0xE0 gives 96.
  const bool is_audio = (packet[1] & 0x7F) == transport_->audio_payload_type();
  // Held across every send, so add_viewer and remove_viewer wait until the packet has reached all
  // viewers.
  CAutoLock guard(fanout_lock_);
  for (RtcTransport* viewer : fanout_) viewer->send_rtp(is_audio, packet, length);
}

void WhipRelayPublisher::add_viewer(RtcTransport* viewer) {
  CAutoLock guard(fanout_lock_);
  // A viewer already in the list is not added twice.
  if (std::find(fanout_.begin(), fanout_.end(), viewer) == fanout_.end()) fanout_.push_back(viewer);
}

bool WhipRelayPublisher::remove_viewer(RtcTransport* viewer) {
  CAutoLock guard(fanout_lock_);
  auto found = std::find(fanout_.begin(), fanout_.end(), viewer);
  if (found == fanout_.end()) return false;
  fanout_.erase(found);
  return true;
}

size_t WhipRelayPublisher::viewer_count() {
  CAutoLock guard(fanout_lock_);
  return fanout_.size();
}

// ---- viewer ----

WhepRelayViewer::~WhepRelayViewer() {
  if (transport_) transport_->unbind_udp();
  transport_.reset();
}

bool WhepRelayViewer::set_offer(const std::string& sdp) {
  if (offer_.parse(sdp) != 0) return false;
  SdpMedia media;
  if (offer_.find_media("audio", media) != 0 && offer_.find_media("video", media) != 0) return false;
  offer_text_ = sdp;
  return true;
}

void WhepRelayViewer::create_answer(std::string& answer) {
  answer.clear();
  // Codec matching needs the owner's publisher codecs, so the answer stays empty until set_owner.
  if (!transport_ || owner_ == nullptr) return;
  SdpLine audio_line, video_line;
  offer_.match_rtpmap("audio", owner_->publisher_audio_codec(), owner_->publisher_audio_fmtp(), audio_line);
  offer_.match_rtpmap("video", owner_->publisher_video_codec(), owner_->publisher_video_fmtp(), video_line);
  transport_->set_codecs(audio_line.to_string(), video_line.to_string());
  std::list<SdpMediaInfo> infos;
  offer_.get_answer_media_infos(audio_line, video_line, infos);
  answer = transport_->create_answer(infos, true);
  if (answer.empty()) return;
  if (!transport_->set_peer_sdp(offer_text_)) LogError("webrtc whep offer names no usable fingerprint");
  register_ice_user(*transport_, offer_);
}

// ---- application ----

WhipRelayApplication::WhipRelayApplication(port_pool pool) : pool_(std::move(pool)) {
  lock_.Init();
  // Missing pool functions fall back to the RTMP manager's RTP port pool.
  if (!pool_.alloc) pool_.alloc = [] { return RTMPManager::instance().alloc_rtp_port(); };
  if (!pool_.free) pool_.free = [](uint16_t port) { RTMPManager::instance().free_rtp_port(port); };
}

WhipRelayApplication::~WhipRelayApplication() {
  server_.stop();
  // The pool is finite: a port kept past its application's end would be
  // lost for the life of the service.
  if (port_ != 0) pool_.free(port_);
  port_ = 0;
}

bool WhipRelayApplication::init(const std::string& url) {
  for (int attempt = 0; attempt < kSocketAttempts; ++attempt) {
    // A zero port means the pool is empty and ends the search.
    const uint16_t candidate = pool_.alloc();
    if (candidate == 0) break;
    // An empty result from start_on counts as a bound socket.
    if (server_.start_on(std::string(), candidate).empty()) {
      port_ = candidate;
      break;
    }
    pool_.free(candidate);
  }
  if (port_ == 0) LogError("webrtc whip(%s) no udp socket", url.c_str());
  url_ = url;
  // True even when no port was bound.
  return true;
}

void WhipRelayApplication::set_publisher(WebRtcWhipEndpoint* endpoint) {
  CAutoLock guard(lock_);
  auto* publisher = static_cast<WhipRelayPublisher*>(endpoint);
  publisher_ = publisher;
  publisher->set_owner(this);
  // The publisher's transport starts on the application's shared socket.
  if (publisher->transport() != nullptr) publisher->transport()->start(&server_);
}

bool WhipRelayApplication::remove_publisher(uint64_t id) {
  CAutoLock guard(lock_);
  if (publisher_ == nullptr || publisher_->id() != id) return false;
  // Stopping the shared socket also silences the viewers; they leave the fan-out but stay in
  // viewers_.
  server_.stop();
  for (WhepRelayViewer* viewer : viewers_) publisher_->remove_viewer(viewer->transport());
  publisher_ = nullptr;
  return true;
}

void WhipRelayApplication::take_players(std::deque<WebRtcWhepEndpoint*>& out) {
  CAutoLock guard(lock_);
  // The caller receives every viewer and the list is emptied.
  for (WhepRelayViewer* viewer : viewers_) out.push_back(viewer);
  viewers_.clear();
}

void WhipRelayApplication::add_player(WebRtcWhepEndpoint* endpoint) {
  CAutoLock guard(lock_);
  auto* viewer = static_cast<WhepRelayViewer*>(endpoint);
  if (std::find(viewers_.begin(), viewers_.end(), viewer) != viewers_.end()) return;
  viewer->set_owner(this);
  RtcTransport* transport = viewer->transport();
  if (transport != nullptr) {
    // The key-frame source is set before start, and the viewer joins the fan-out only after its
    // transport is started.
    if (publisher_ != nullptr) transport->set_keyframe_source(publisher_->transport());
    transport->start(&server_);
    if (publisher_ != nullptr) publisher_->add_viewer(transport);
  }
  viewers_.push_back(viewer);
}

WebRtcWhepEndpoint* WhipRelayApplication::remove_player(uint64_t id) {
  CAutoLock guard(lock_);
  auto found = std::find_if(viewers_.begin(), viewers_.end(), [id](WhepRelayViewer* v) { return v->id() == id; });
  // Nullptr for an unknown id; otherwise the viewer leaves the fan-out and is handed to the
  // caller.
  if (found == viewers_.end()) return nullptr;
  WhepRelayViewer* viewer = *found;
  if (publisher_ != nullptr) publisher_->remove_viewer(viewer->transport());
  viewers_.erase(found);
  return viewer;
}

bool WhipRelayApplication::check_timeout(std::deque<WebRtcWhepEndpoint*>& dead) {
  CAutoLock guard(lock_);
  const uint32_t now = Brennick::tick_count();
  // An idle publisher ends every viewer and returns true; the publisher itself is left for the
  // caller to remove.
  if (publisher_ != nullptr && idle(publisher_->transport(), now)) {
    for (WhepRelayViewer* viewer : viewers_) {
      publisher_->remove_viewer(viewer->transport());
      dead.push_back(viewer);
    }
    viewers_.clear();
    return true;
  }
  // With a live publisher, only viewers idle on their own are removed.
  for (auto it = viewers_.begin(); it != viewers_.end();) {
    if (!idle((*it)->transport(), now)) {
      ++it;
      continue;
    }
    if (publisher_ != nullptr) publisher_->remove_viewer((*it)->transport());
    dead.push_back(*it);
    it = viewers_.erase(it);
  }
  return false;
}

// Takes no lock, unlike the other members.
void WhipRelayApplication::stop_server() { server_.stop(); }

size_t WhipRelayApplication::viewer_count() {
  CAutoLock guard(lock_);
  return viewers_.size();
}
