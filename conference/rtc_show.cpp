// A room show: the publisher's answer, the watchers' offers and answers,
// and the relay from the publisher to its watchers.
#include "conference/rtc_show.h"

#include <list>
#include <new>
#include <utility>

#include "foundation/config.h"
#include "foundation/log.h"
#include "rtc/ice_lite.h"

namespace {

// The watcher's SDP section that carries its ICE credentials: video, else
// audio. False when it has neither.
bool ice_section(const SdpParse& sdp, std::string& ufrag, std::string& pwd) {
  SdpMedia section;
  if (sdp.find_media("video", section) != 0 && sdp.find_media("audio", section) != 0) return false;
  SdpLine ufrag_line, pwd_line;
  section.find_attribute("ice-ufrag", ufrag_line);
  section.find_attribute("ice-pwd", pwd_line);
  ufrag = ufrag_line.attribute_value();
  pwd = pwd_line.attribute_value();
  return true;
}

// "96 profile-level-id=..." -> "profile-level-id=...".
std::string fmtp_parameters(const SdpLine& fmtp) { return fmtp.value(1); }

std::string codec_of(const SdpLine& rtpmap) {
  const std::string encoding = rtpmap.rtpmap_encoding();
  return encoding.substr(0, encoding.find('/'));
}

// Once unbound, no UDP worker is inside the transport; its destructor waits
// for an RTP-over-TCP delivery in progress.
void release(std::unique_ptr<RtcTransport>& transport) {
  if (!transport) return;
  transport->unbind_udp();
  transport.reset();
}

}  // namespace

std::unique_ptr<RtcShow> RtcShow::create() { return std::unique_ptr<RtcShow>(new (std::nothrow) RtcShow()); }

RtcShow::RtcShow() { lock_.Init(); }

RtcShow::~RtcShow() { close(); }

bool RtcShow::set_offer(const std::string& sdp) {
  offer.clear();
  offer_text_.clear();
  if (offer.parse(sdp) != 0) {
    offer.clear();
    return false;
  }
  offer_text_ = sdp;
  return true;
}

void RtcShow::choose_codecs(SdpLine& audio, SdpLine& video) const {
  offer.find_rtpmap("audio", g_rtc_config.codec_audio, audio);
  offer.find_rtpmap("video", g_rtc_config.codec_video, video);
}

std::string RtcShow::answer_offer() {
  if (!publisher) return std::string();
  audio_rtpmap = SdpLine();
  video_rtpmap = SdpLine();
  audio_fmtp = SdpLine();
  video_fmtp = SdpLine();
  choose_codecs(audio_rtpmap, video_rtpmap);
  if (!audio_rtpmap.values.empty()) offer.find_fmtp("audio", audio_rtpmap.payload_type(), audio_fmtp);
  if (!video_rtpmap.values.empty()) offer.find_fmtp("video", video_rtpmap.payload_type(), video_fmtp);

  SdpLine ufrag;
  offer.find_ice_ufrag("audio", ufrag);
  if (!ufrag.attribute_value().empty()) publisher->set_ice_username(ufrag.attribute_value());
  publisher->set_codecs(audio_rtpmap.to_string(), video_rtpmap.to_string());
  audio_payload_type_ = publisher->audio_payload_type();
  // Installed once: a later offer of the same show must not swap the
  // callback under a worker that is running it.
  if (!relaying_) publisher->set_rtp_out([this](const uint8_t* packet, size_t length) { relay(packet, length); });
  relaying_ = true;

  // The chosen codec's own fmtp goes into the answer, not the fmtp of the
  // section's first payload type.
  std::list<SdpMediaInfo> infos;
  offer.get_answer_media_infos(audio_rtpmap, video_rtpmap, infos);
  const std::string answer = publisher->create_answer(infos, false);
  if (!answer.empty() && !publisher->set_peer_sdp(offer_text_))
    LogError("rtc-show user( %u ) offer names no usable fingerprint", owner);
  return answer;
}

void RtcShow::relay(const uint8_t* packet, size_t length) {
  if (length < 2) return;
  const bool is_audio = (packet[1] & 0x7F) == audio_payload_type_.load();
  CAutoLock guard(lock_);
  for (auto& watcher : watchers_) watcher->send_rtp(is_audio, packet, length);
}

std::string RtcShow::offer_to_watcher(std::unique_ptr<RtcTransport> transport) {
  SdpLine audio, video;
  choose_codecs(audio, video);
  transport->set_codecs(audio.to_string(), video.to_string());
  transport->set_keyframe_source(publisher.get());
  std::list<SdpMediaInfo> infos;
  offer.get_answer_media_infos(audio, video, infos);
  std::string sdp = transport->create_offer(infos);
  CAutoLock guard(lock_);
  watchers_.push_back(std::move(transport));
  return sdp;
}

int RtcShow::set_watcher_answer(uint32_t watcher, const std::string& sdp) {
  SdpParse answer;
  answer.parse(sdp);
  std::string ufrag, pwd;
  if (!ice_section(answer, ufrag, pwd)) return -1;
  const std::string name = std::to_string(watcher);
  CAutoLock guard(lock_);
  for (auto& transport : watchers_) {
    if (transport->name() != name) continue;
    transport->set_ice_username(ufrag);
    // The watcher keeps checking with the credentials of our offer, which
    // stay valid as the previous ones.
    if (transport->ice()) transport->ice()->set_credentials(ufrag, pwd);
    if (!transport->set_peer_sdp(sdp)) LogError("rtc-show watcher( %u ) answer names no usable fingerprint", watcher);
    return 0;
  }
  return -1;
}

int RtcShow::answer_watcher_offer(uint32_t watcher, std::string& sdp) {
  SdpParse watcher_offer;
  watcher_offer.parse(sdp);
  std::string ufrag, pwd;
  if (!ice_section(watcher_offer, ufrag, pwd)) return -1;
  const std::string name = std::to_string(watcher);
  CAutoLock guard(lock_);
  for (auto& transport : watchers_) {
    if (transport->name() != name) continue;
    if (transport->ice()) transport->ice()->set_credentials(ufrag, pwd);
    SdpLine audio, video;
    watcher_offer.match_rtpmap("audio", codec_of(audio_rtpmap), fmtp_parameters(audio_fmtp), audio);
    watcher_offer.match_rtpmap("video", codec_of(video_rtpmap), fmtp_parameters(video_fmtp), video);
    if (!ufrag.empty()) transport->set_ice_username(ufrag);
    transport->set_codecs(audio.to_string(), video.to_string());
    std::list<SdpMediaInfo> infos;
    watcher_offer.get_answer_media_infos(audio_rtpmap, video_rtpmap, infos);
    const std::string offer_text = sdp;
    sdp = transport->create_answer(infos, true);
    if (!transport->set_peer_sdp(offer_text))
      LogError("rtc-show watcher( %u ) offer names no usable fingerprint", watcher);
    return 0;
  }
  return -1;
}

int RtcShow::has_watcher(uint32_t watcher) {
  const std::string name = std::to_string(watcher);
  CAutoLock guard(lock_);
  for (auto& transport : watchers_)
    if (transport->name() == name) return kWatching;
  return 0;
}

void RtcShow::remove_watcher(uint32_t watcher) {
  const std::string name = std::to_string(watcher);
  std::deque<std::unique_ptr<RtcTransport>> gone;
  {
    CAutoLock guard(lock_);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if ((*it)->name() == name) {
        gone.push_back(std::move(*it));
        it = watchers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Unbinding waits for the socket's lock, which the relay holds while it
  // takes ours: never under the show lock.
  for (auto& transport : gone) release(transport);
}

size_t RtcShow::watcher_count() {
  CAutoLock guard(lock_);
  return watchers_.size();
}

void RtcShow::close() {
  if (publisher) publisher->unbind_udp();
  std::deque<std::unique_ptr<RtcTransport>> gone;
  {
    CAutoLock guard(lock_);
    gone.swap(watchers_);
  }
  for (auto& transport : gone) release(transport);
  release(publisher);
}
