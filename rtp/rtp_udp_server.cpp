// Receive side of the RTP UDP sockets: peer routing and the decoder feed.
#include "rtp/rtp_udp_server.h"

#include <netinet/in.h>

#include <cstring>

#include "net/address.h"
#include "net/ip_black_list.h"

using Brennick::udp_event;

namespace {
// An RTP fixed header is 12 bytes; anything shorter is a keep-alive or NAT
// probe, which the sender expects to see come back.
constexpr uint16_t kRtpHeaderBytes = 12;
// A flood of forged source addresses must not grow the table without end.

bool same_host(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family == AF_INET && b.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6 && b.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
  // One side IPv4, the other IPv4-mapped IPv6: compare by the black-list key,
  // which maps both to the IPv4 address.
  if ((a.ss_family == AF_INET || a.ss_family == AF_INET6) && (b.ss_family == AF_INET || b.ss_family == AF_INET6)) {
    return Brennick::black_list_key(a) == Brennick::black_list_key(b);
  }
  return false;
}

}  // namespace

RTPUdpServer::RTPUdpServer(bool route) : Brennick::CAppUdpServer(route), route_(route) {
  lock_.Init();
  peers_lock_.Init();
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

void RTPUdpServer::set_allowed_source(const sockaddr_storage& host) {
  CAutoLock guard(peers_lock_);
  allowed_source_ = host;
}

bool RTPUdpServer::admit_peer(const sockaddr_storage& peer) {
  {
    CAutoLock guard(peers_lock_);
    if (allowed_source_.ss_family != 0 && !same_host(allowed_source_, peer)) return false;
  }
  return !black_list_.listed(peer);
}

int RTPUdpServer::on_recv(udp_event* datagram) {
  if (datagram == nullptr) return 0;
  if (!route_) {
    if (!admit_peer(datagram->peer)) {
      free_event(datagram);
      return 111;
    }
    if (datagram->length < kRtpHeaderBytes) {
      // A keep-alive or NAT probe: answered only when the sender is the one
      // host this port serves, never to whoever a forged address names.
      bool known;
      {
        CAutoLock guard(peers_lock_);
        known = allowed_source_.ss_family != 0;
      }
      // Echo before the decoder returns the record to its pool.
      if (known) send_to(datagram->data, datagram->length, datagram->peer);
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
  // An unknown sender: refused here when black-listed, before any handler
  // sees it (the worker reuses the record, nothing to free). The verdict is
  // kept per peer: a listed sender that keeps sending costs no list lookup.
  if (!admit_peer(datagram->peer)) return 0;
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
