// Receive side of the RTP UDP sockets: peer routing and the decoder feed.
#include "rtp/rtp_udp_server.h"

#include "net/address.h"

using Brennick::udp_event;

namespace {
// An RTP fixed header is 12 bytes; anything shorter is a keep-alive or NAT
// probe, which the sender expects to see come back.
constexpr uint16_t kRtpHeaderBytes = 12;
}  // namespace

RTPUdpServer::RTPUdpServer(bool route) : Brennick::CAppUdpServer(route), route_(route) {
  lock_.Init();
  name = route ? "rtp route server" : "rtp decoder server";
  if (!route_) {
    decoder_.set_release_function([this](udp_event* event) { free_event(event); });
  }
}

RTPUdpServer::~RTPUdpServer() {
  // The workers call on_recv: they must be gone before the tables and the
  // decoder are.
  Brennick::CUnionUdpServer::stop();
  CAutoLock guard(lock_);
  pending_.clear();
  bound_.clear();
}

void RTPUdpServer::add_handler(uint64_t id, const UdpPeerHandler& handler) {
  CAutoLock guard(lock_);
  pending_[id] = handler;
  for (auto it = bound_.begin(); it != bound_.end(); ++it) {
    if (it->second.first == id) {
      bound_.erase(it);
      break;
    }
  }
}

void RTPUdpServer::remove_handler(uint64_t id) {
  CAutoLock guard(lock_);
  pending_.erase(id);
  for (auto it = bound_.begin(); it != bound_.end(); ++it) {
    if (it->second.first == id) {
      bound_.erase(it);
      break;
    }
  }
}

int RTPUdpServer::on_recv(udp_event* datagram) {
  if (datagram == nullptr) return 0;
  if (!route_) {
    if (datagram->length < kRtpHeaderBytes) {
      // Echo before the decoder returns the record to its pool.
      send_to(datagram->data, datagram->length, datagram->peer);
    }
    return decoder_.input(datagram);
  }

  const uint64_t key = Brennick::make_addr_key(datagram->peer, 1);
  CAutoLock guard(lock_);
  auto found = bound_.find(key);
  if (found != bound_.end()) {
    if (found->second.second) found->second.second(datagram, false);
    return 0;
  }
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (!it->second.handler) continue;
    if (it->second.handler(datagram, true) != 0) continue;
    bound_[key] = {it->first, it->second.handler};
    pending_.erase(it);
    break;
  }
  return 0;
}

udp_event* RTPUdpServer::take_event() {
  if (pools_.empty() || pools_[0] == nullptr) return nullptr;
  udp_event* event = pools_[0]->get();
  if (event != nullptr) {
    event->worker = 0;
    event->length = 0;
    event->rtp = -1;
  }
  return event;
}

size_t RTPUdpServer::pending_count() {
  CAutoLock guard(lock_);
  return pending_.size();
}

size_t RTPUdpServer::bound_count() {
  CAutoLock guard(lock_);
  return bound_.size();
}
