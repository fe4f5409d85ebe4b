// Room identity, membership and the room's UDP socket.
#include "conference/rtc_chat_room.h"

#include <utility>

#include "foundation/log.h"
#include "rtmp/rtmp_manager.h"

namespace {
constexpr int kSocketAttempts = 300;
}

RtcChatRoom::RtcChatRoom(uint32_t room_id, uint32_t room_owner, std::string room_name)
    : id(room_id), owner(room_owner), name(std::move(room_name)) {}

RtcChatRoom::~RtcChatRoom() { stop(); }

bool RtcChatRoom::start() {
  if (port_ != 0) return true;
  if (!alloc_port) alloc_port = [] { return RTMPManager::instance().alloc_rtp_port(); };
  if (!free_port) free_port = [](uint16_t p) { RTMPManager::instance().free_rtp_port(p); };
  for (int attempt = 0; attempt < kSocketAttempts; ++attempt) {
    const uint16_t candidate = alloc_port();
    // An empty pool will not refill while we loop.
    if (candidate == 0) break;
    if (server_.start_on(std::string(), candidate).empty()) {
      port_ = candidate;
      return true;
    }
    free_port(candidate);
  }
  LogError("rtc-room( %u ) no udp socket for media", id);
  return false;
}

void RtcChatRoom::stop() {
  if (port_ == 0) return;
  server_.stop();
  if (free_port) free_port(port_);
  port_ = 0;
}

bool RtcChatRoom::remove_member(uint32_t user, const WebSocketHandler* connection) {
  const auto it = members.find(user);
  if (it == members.end() || it->second != connection) return false;
  members.erase(it);
  return true;
}
