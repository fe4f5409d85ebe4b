// One conference room: a live room (id below 100000) or a group chat (id
// 100000 and above), with its members, its shows and the UDP socket from
// the RTP port pool on which every peer connection of the room runs. The
// socket is bound when the first show needs it, so rooms without media
// hold no port.
//
// Threads: every operation runs under the signalling manager's room lock;
// the room has no lock of its own. Media runs on the socket's workers and
// takes only the show locks (see RtcShow).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "conference/rtc_show.h"
#include "rtp/rtp_udp_server.h"

class WebSocketHandler;

class RtcChatRoom {
 public:
  // Show types.
  static constexpr int kCameraShow = 1;
  static constexpr int kScreenShow = 2;
  // remove_shows: every type; remove_watcher: every owner.
  static constexpr int kAnyType = -1;
  static constexpr uint32_t kAnyOwner = 0;

  RtcChatRoom(uint32_t id, uint32_t owner, std::string name);
  RtcChatRoom(const RtcChatRoom&) = delete;
  RtcChatRoom& operator=(const RtcChatRoom&) = delete;
  virtual ~RtcChatRoom();

  // Binds the room's socket to a pool port (up to 300 ports are tried);
  // true at once when it is bound. A failed bind is tried again at the next
  // call, since the pool may have ports again by then.
  bool start();
  // Ends every show, closes the socket and gives its port back.
  void stop();

  bool can_add_show(int type) const;
  // False when the DTLS identity is missing, the socket cannot be bound or
  // no peer connection can be made.
  bool add_show(uint32_t owner, int type, const std::string& host);
  // The owner's first show of that type, or with kAnyType all of them.
  bool remove_shows(uint32_t owner, int type);
  bool answer_show_offer(uint32_t owner, int type, std::string& sdp);
  bool watch_show(uint32_t owner, int type, uint32_t watcher, std::string& sdp, const std::string& host);
  bool set_watcher_answer(uint32_t owner, int type, uint32_t watcher, const std::string& sdp);
  // No show: false, sdp unchanged; the show refused: false, sdp empty.
  bool answer_watcher_offer(uint32_t owner, int type, uint32_t watcher, std::string& sdp);
  bool is_watching(uint32_t owner, int type, uint32_t watcher);
  // With kAnyOwner from every show; else from the show (owner, type), true
  // when that show exists.
  bool remove_watcher(uint32_t owner, int type, uint32_t watcher);

  // Ends the user's shows and watching here and drops its member entry, but
  // only while the entry is this connection's (null: whoever's): a user id
  // that another connection holds now keeps its entry and its media. True
  // when the entry was removed.
  bool remove_member(uint32_t user, const WebSocketHandler* connection = nullptr);

  RtcShow* find_show(uint32_t owner, int type) const;
  const std::deque<std::unique_ptr<RtcShow>>& shows() const { return shows_; }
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
  std::deque<std::unique_ptr<RtcShow>> shows_;
  RTPUdpServer server_{true};
  uint16_t port_ = 0;
};
