// One conference room: a live room (id below 100000) or a group chat (id
// 100000 and above), with its members and the UDP socket from the RTP port
// pool on which the room's media will run. Shows and their relay plug in
// here when rooms carry media.
//
// Threads: every operation runs under the signalling manager's room lock;
// the object has no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "rtp/rtp_udp_server.h"

class WebSocketHandler;

class RtcChatRoom {
 public:
  RtcChatRoom(uint32_t id, uint32_t owner, std::string name);
  RtcChatRoom(const RtcChatRoom&) = delete;
  RtcChatRoom& operator=(const RtcChatRoom&) = delete;
  virtual ~RtcChatRoom();

  // Binds the room's socket to a pool port (up to 300 ports are tried). A
  // room without a socket still exists; false tells the caller so.
  bool start();
  // Closes the socket and gives its port back to the pool.
  void stop();

  // Drops a member entry, but only the one of this connection: a user id
  // that another connection holds now stays. True when one was removed.
  bool remove_member(uint32_t user, const WebSocketHandler* connection);

  uint16_t port() const { return port_; }
  bool is_live_room() const { return id < kLiveRoomBound; }

  // Live rooms have ids below this bound, group chats from it upward.
  static constexpr uint32_t kLiveRoomBound = 100000;

  uint32_t id;
  uint32_t owner;
  std::string name;
  std::string bulletin;
  // user id -> that member's signalling connection (not owned).
  std::map<uint32_t, WebSocketHandler*> members;

  // Port pool, replaceable by tests; the hub's RTP port pool by default.
  std::function<uint16_t()> alloc_port;
  std::function<void(uint16_t)> free_port;

 private:
  RTPUdpServer server_{true};
  uint16_t port_ = 0;
};
