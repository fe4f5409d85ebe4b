// RTPUdpServer: the UDP socket of every RTP endpoint. One of two modes, fixed
// at construction:
// - route mode (WebRTC applications, the WHIP/WHEP relay, conference rooms):
//   one socket serves many peers; each datagram goes to the handler bound to
//   its sender's address, and a datagram from an unknown sender is offered to
//   the handlers still waiting for their peer until one claims it;
// - decoder mode (RTSP publishers, GB28181 channels): one socket per RTP or
//   RTCP port of one stream; every datagram goes into the server's own
//   RTPDecoder.
// The owner binds (CServerBase::start_at, CUnionUdpServer::start_on) and sends
// (CUdpServer::send_to) through the base; this class is the receive side.
// Both modes drop datagrams of peers on the UDP black list, judged at a
// peer's first datagram; a decoder-mode owner may also name the one host it
// takes datagrams from (an RTSP publisher's address).
//
// Threads: on_recv runs on the "us:select:work" workers. In route mode the
// lock is held across the lookup and the handler call, so the handlers of one
// server run one at a time and must not call add_handler/remove_handler of
// the same server. In decoder mode the decoder's own locks guard its queues.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "foundation/jmutex.h"
#include "net/ip_black_list.h"
#include "net/udp_server.h"
#include "rtp/rtp_queue.h"

// Called as handler(datagram, first). first: the datagram comes from an
// address not yet bound to this handler (an offer): 0 claims the peer, any
// other value declines. In route mode the datagram is the worker's reused
// record: copy what must outlive the call.
using udp_peer_handler_fn = std::function<int(Brennick::udp_event* datagram, bool first)>;

struct UdpPeerHandler {
  sockaddr_storage address{};  // the registering side fills in the family only
  udp_peer_handler_fn handler;
};

class RTPUdpServer : public Brennick::CAppUdpServer {
 public:
  explicit RTPUdpServer(bool route);
  ~RTPUdpServer() override;
  RTPUdpServer(const RTPUdpServer&) = delete;
  RTPUdpServer& operator=(const RTPUdpServer&) = delete;

  // A handler waiting for its peer; re-registering an id replaces its entry
  // and unbinds it, so it must claim its peer again.
  void add_handler(uint64_t id, const UdpPeerHandler& handler);
  void remove_handler(uint64_t id);

  // Route mode: 0. Decoder mode: the decoder's result (1001 for a datagram
  // too short for an RTP header, which is echoed only to the allowed source,
  // so the port cannot reflect traffic to a forged address); 111 for a
  // datagram refused by the black list or the source filter.
  int on_recv(Brennick::udp_event* datagram) override;

  // Decoder mode: take datagrams only from this host (its port is not
  // compared: senders pick their source port freely). A family of 0 clears
  // the filter.
  void set_allowed_source(const sockaddr_storage& host);

  bool route_mode() const { return route_; }
  Brennick::RTPDecoder& decoder() { return decoder_; }

  // A record from the first worker's pool (allocated when the pool is
  // empty), or null while the server has no pools (not started, or route
  // mode). For packets that arrive by other roads (interleaved frames) and
  // should end up in this server's pools.
  Brennick::udp_event* take_event();
  // Back to the pool of the worker the record names, or deleted.
  void release_event(Brennick::udp_event* event) { free_event(event); }

  // Tests and status.
  size_t pending_count();
  size_t bound_count();

 private:
  // Whether the sender of a datagram may be served: the source filter, then
  // the UDP black list at the peer's first datagram (remembered after).
  bool admit_peer(const sockaddr_storage& peer);

  bool route_;
  Brennick::RTPDecoder decoder_;
  JMutex peers_lock_;
  sockaddr_storage allowed_source_{};
  Brennick::udp_peer_verdicts black_list_;
  JMutex lock_;
  std::unordered_map<uint64_t, UdpPeerHandler> pending_;
  std::unordered_map<uint64_t, std::pair<uint64_t, udp_peer_handler_fn>> bound_;
};
