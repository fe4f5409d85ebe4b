// Room identity, membership, shows and the room's UDP socket.
#include "conference/rtc_chat_room.h"

#include <utility>

#include "foundation/log.h"
#include "rtc/dtls_certificate.h"
#include "rtmp/rtmp_manager.h"

namespace {
// Upper bound on the ports one start() call tries. The loop ends early as soon as the pool hands
// out 0.
constexpr int kSocketAttempts = 300;
}

RtcChatRoom::RtcChatRoom(uint32_t room_id, uint32_t room_owner, std::string room_name)
    : id(room_id), owner(room_owner), name(std::move(room_name)) {}

// Running stop() here ends every show and returns the port to the pool, even when the owner never
// called stop().
RtcChatRoom::~RtcChatRoom() { stop(); }

bool RtcChatRoom::start() {
  // A nonzero port_ means the socket is bound: it is set only after a successful bind and reset to
  // 0 in stop(), so repeated calls reuse the bound socket.
  if (port_ != 0) return true;
  // Empty hooks fall back to the RTMP manager's port pool. Hooks already set beforehand are kept
  // as they are.
  if (!alloc_port) alloc_port = [] { return RTMPManager::instance().alloc_rtp_port(); };
  if (!free_port) free_port = [](uint16_t p) { RTMPManager::instance().free_rtp_port(p); };
  for (int attempt = 0; attempt < kSocketAttempts; ++attempt) {
    const uint16_t candidate = alloc_port();
    // An empty pool will not refill while we loop.
    if (candidate == 0) break;
    // An empty string from start_on counts as a successful bind. Any other result makes the room
    // try the next port.
    if (server_.start_on(std::string(), candidate).empty()) {
      port_ = candidate;
      return true;
    }
    // A port that would not bind goes back to the pool before the next draw, so failed attempts
    // hold no ports.
    free_port(candidate);
  }
  LogError("rtc-room( %u ) no udp socket for media", id);
  return false;
}

void RtcChatRoom::stop() {
  // Peer connections leave the socket before it closes.
  std::deque<std::unique_ptr<RtcShow>> gone;
  // Swapping first leaves shows_ empty before any show closes. Clearing then destroys the shows,
  // and their peer connections, before server_.stop() runs below.
  gone.swap(shows_);
  for (auto& show : gone) show->close();
  gone.clear();
  // An unbound room still has its shows ended above, but it has no socket to close and no port to
  // return.
  if (port_ == 0) return;
  server_.stop();
  if (free_port) free_port(port_);
  port_ = 0;
}

bool RtcChatRoom::can_add_show(int type) const {
  // Camera shows are unlimited. A screen show is allowed only while the room has no screen show,
  // whoever owns it. Any other type is refused.
  if (type == kCameraShow) return true;
  if (type != kScreenShow) return false;
  for (const auto& show : shows_)
    if (show->type == kScreenShow) return false;
  return true;
}

RtcShow* RtcChatRoom::find_show(uint32_t show_owner, int type) const {
  for (const auto& show : shows_)
    if (show->owner == show_owner && show->type == type) return show.get();
  return nullptr;
}

bool RtcChatRoom::add_show(uint32_t show_owner, int type, const std::string& host) {
  // The certificate and socket are checked first, because the transport starts on server_. On any
  // failure the unique_ptrs free the transport and show, and nothing is added to shows_.
  if (dtls_certificate_ready() != 0 || !start()) return false;
  std::unique_ptr<RtcTransport> transport(RtcTransport::create());
  std::unique_ptr<RtcShow> show = RtcShow::create();
  if (!transport || !show) return false;
  transport->set_host(host);
  transport->set_name(std::to_string(show_owner));
  if (!transport->start(&server_)) return false;
  show->owner = show_owner;
  show->type = type;
  show->publisher = std::move(transport);
  shows_.push_back(std::move(show));
  return true;
}

bool RtcChatRoom::remove_shows(uint32_t show_owner, int type) {
  bool removed = false;
  for (auto it = shows_.begin(); it != shows_.end();) {
    // With kAnyType every show of the owner is closed. Otherwise only the first match goes: an
    // owner with two camera shows loses one of them per call.
    if ((*it)->owner == show_owner && (type == kAnyType || (*it)->type == type)) {
      (*it)->close();
      it = shows_.erase(it);
      removed = true;
      if (type != kAnyType) break;
    } else {
      ++it;
    }
  }
  return removed;
}

bool RtcChatRoom::answer_show_offer(uint32_t show_owner, int type, std::string& sdp) {
  RtcShow* show = find_show(show_owner, type);
  if (show == nullptr) return false;
  // sdp is in and out: it holds the publisher's offer on entry and the show's answer on return.
  show->set_offer(sdp);
  sdp = show->answer_offer();
  return true;
}

bool RtcChatRoom::watch_show(uint32_t show_owner, int type, uint32_t watcher, std::string& sdp,
                             const std::string& host) {
  RtcShow* show = find_show(show_owner, type);
  if (show == nullptr || dtls_certificate_ready() != 0) return false;
  std::unique_ptr<RtcTransport> transport(RtcTransport::create());
  if (!transport) return false;
  transport->set_host(host);
  transport->set_name(std::to_string(watcher));
  // A show exists only on a bound socket.
  if (!transport->start(&server_)) return false;
  // The new transport passes to the show, and sdp receives the offer to send to the watcher.
  sdp = show->offer_to_watcher(std::move(transport));
  return true;
}

bool RtcChatRoom::set_watcher_answer(uint32_t show_owner, int type, uint32_t watcher, const std::string& sdp) {
  RtcShow* show = find_show(show_owner, type);
  return show != nullptr && show->set_watcher_answer(watcher, sdp) == 0;
}

bool RtcChatRoom::answer_watcher_offer(uint32_t show_owner, int type, uint32_t watcher, std::string& sdp) {
  RtcShow* show = find_show(show_owner, type);
  if (show == nullptr) return false;
  if (show->answer_watcher_offer(watcher, sdp) == 0) return true;
  sdp.clear();
  return false;
}

bool RtcChatRoom::is_watching(uint32_t show_owner, int type, uint32_t watcher) {
  RtcShow* show = find_show(show_owner, type);
  return show != nullptr && show->has_watcher(watcher) == RtcShow::kWatching;
}

bool RtcChatRoom::remove_watcher(uint32_t show_owner, int type, uint32_t watcher) {
  // kAnyOwner is 0, so owner id 0 always means every show here, and type is then ignored.
  if (show_owner == kAnyOwner) {
    for (auto& show : shows_) show->remove_watcher(watcher);
    return true;
  }
  RtcShow* show = find_show(show_owner, type);
  if (show == nullptr) return false;
  show->remove_watcher(watcher);
  return true;
}

bool RtcChatRoom::remove_member(uint32_t user, const WebSocketHandler* connection) {
  const auto it = members.find(user);
  // When the entry belongs to another connection, nothing is touched. A user who is not a member
  // still has shows and watching ended, but the call returns false.
  if (it != members.end() && connection != nullptr && it->second != connection) return false;
  remove_shows(user, kAnyType);
  remove_watcher(kAnyOwner, kAnyType, user);
  if (it == members.end()) return false;
  members.erase(it);
  return true;
}
