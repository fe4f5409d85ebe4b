/*
 * Carries WebRTC media over TCP: each accepted socket gets an RTPHandler that cuts its byte stream
 * into frames behind 2-byte lengths, classifies each frame by its first bytes and passes it to the
 * peer bound to the connection. Until a peer is bound, only STUN frames go anywhere, to the
 * server's binder, which may attach one through bind_transport. Handler and peer meet in a shared
 * rtp_tcp_link under its recursive lock, where each clears its own pointer. The peer's replies
 * come back through the link into send_rtp, which writes the same framing.
 */
#include "rtp/rtp_tcp_server.h"

#include <sys/socket.h>

#include <cstring>
#include <new>

#include "foundation/config.h"
#include "foundation/log.h"
#include "net/address.h"
#include "net/send_buffer.h"
#include "rtmp/media_buffer.h"

namespace {

constexpr uint32_t stun_cookie = 0x2112A442;

}  // namespace

// Returns 107 without touching the socket once on_close or the destructor has cleared the handler.
int rtp_tcp_link::send(const uint8_t* bytes, size_t length) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  return handler != nullptr ? handler->send_rtp(bytes, length) : 107;
}

// Clears the peer only if it is still the one passed in, so a call from a peer that is no longer
// bound leaves the current one in place.
void rtp_tcp_link::forget_peer(const rtp_tcp_peer* gone) {
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (peer == gone) peer = nullptr;
}

// RTCP and RTP both have 2 in the top bits of byte 0, so the narrower RTCP test (second byte 192
// to 223) must run first; a frame too short for every test, such as 3 bytes, ends as other.
rtp_tcp_frame_kind classify_tcp_frame(const uint8_t* p, size_t length) {
  if (length >= 20 && p[0] < 3) {
    const uint32_t cookie = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    if (cookie == stun_cookie) return rtp_tcp_frame_kind::stun;
  }
  if (length >= 4 && (p[0] >> 6) == 2 && p[1] >= 192 && p[1] <= 223) return rtp_tcp_frame_kind::rtcp;
  if (length >= 12 && (p[0] >> 6) == 2) return rtp_tcp_frame_kind::rtp;
  if (length >= 13 && p[0] >= 20 && p[0] <= 63) return rtp_tcp_frame_kind::dtls;
  return rtp_tcp_frame_kind::other;
}

RTPHandler::RTPHandler(int fd, Brennick::CIocpServer* server, binder bind)
    : CTcpHandler(fd, false, server), link_(std::make_shared<rtp_tcp_link>()), bind_(std::move(bind)) {
  link_->handler = this;
  // The listener fills in `peer` only after accepting: ask the socket.
  sockaddr_storage from{};
  socklen_t size = sizeof(from);
  if (fd >= 0 && getpeername(fd, reinterpret_cast<sockaddr*>(&from), &size) == 0) {
    peer_text_ = Brennick::sockaddr_to_string(from);
  }
  LogInfo("webrtc rtp-tcp(%s) handler build", peer_text_.c_str());
}

RTPHandler::~RTPHandler() {
  {
    std::lock_guard<std::recursive_mutex> guard(link_->lock);
    link_->handler = nullptr;
    link_->peer = nullptr;
  }
  LogInfo("webrtc rtp-tcp(%s) handler destroy", peer_text_.c_str());
}

void RTPHandler::bind_transport(rtp_tcp_peer* peer) {
  {
    std::lock_guard<std::recursive_mutex> guard(link_->lock);
    link_->peer = peer;
  }
  // Bound to a peer connection: no longer a stranger's socket held open.
  if (peer != nullptr) admit();
  if (peer == nullptr) close();
}

bool RTPHandler::bound() {
  std::lock_guard<std::recursive_mutex> guard(link_->lock);
  return link_->peer != nullptr;
}

int RTPHandler::send_rtp(const uint8_t* bytes, size_t length) {
  // The prefix can express at most 65535 bytes, so null, empty and longer packets get 1005 before
  // a buffer is taken; a 1200-byte packet gets the prefix 0x04 0xB0.
  if (bytes == nullptr || length == 0 || length > 0xFFFF) return 1005;
  Brennick::tcp_send_data* buffer = get_send_data();
  if (buffer == nullptr) return 1005;
  buffer->add_ref();
  const uint8_t prefix[2] = {uint8_t(length >> 8), uint8_t(length)};
  const int32_t n = static_cast<int32_t>(length);
  if (buffer->append(prefix, 2) != 2 || buffer->append(bytes, n) != n) {
    buffer->release();
    return 1005;
  }
  const int result = send_data(buffer);
  buffer->release();
  return result;
}

void RTPHandler::on_close() {
  {
    std::lock_guard<std::recursive_mutex> guard(link_->lock);
    link_->handler = nullptr;
    link_->peer = nullptr;
  }
  frame_.reset();
  frame_capacity = 0;
  release_buffers();
  LogInfo("webrtc rtp-tcp(%s) close(%d)", peer_text_.c_str(), last_error);
}

int RTPHandler::handleData() {
  // Frames are copied into one reusable buffer, sized to the configured MTU (1500 when unset) and
  // replaced by one of exactly a frame's length when a longer frame arrives.
  const int32_t mtu = static_cast<int32_t>(g_sock_config.mtu > 0 ? g_sock_config.mtu : 1500);
  if (!frame_) {
    frame_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(mtu)]);
    if (!frame_) return 1005;
    frame_capacity = mtu;
  }
  while (input.used() >= 2) {
    uint8_t prefix[2];
    input.peek_at(prefix, 2, 0);
    const int32_t length = int32_t(prefix[0]) << 8 | prefix[1];
    if (length == 0) {
      input.consume(2);
      continue;
    }
    // A frame is taken only when whole: prefix 0x05 0xDC announces 1500 bytes, so 1502 must be
    // buffered, else the loop waits for more input.
    if (input.used() < length + 2) break;
    if (length > frame_capacity) {
      frame_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
      if (!frame_) {
        frame_capacity = 0;
        // If that buffer cannot be had, the whole frame is consumed so the stream stays aligned on
        // its prefixes.
        input.consume(length + 2);
        break;
      }
      frame_capacity = length;
    }
    input.read_after(frame_.get(), length, 2);
    deliver(frame_.get(), static_cast<size_t>(length));
    if (!frame_) break;
  }
  return 0;
}

void RTPHandler::deliver(const uint8_t* bytes, size_t length) {
  const rtp_tcp_frame_kind kind = classify_tcp_frame(bytes, length);
  // The lock is held across the binder and the peer callbacks; bind_transport and replies through
  // rtp_tcp_link::send take it again on this thread.
  std::lock_guard<std::recursive_mutex> guard(link_->lock);
  if (kind == rtp_tcp_frame_kind::stun) {
    // Only an unbound connection offers its STUN frames to the binder.
    if (link_->peer == nullptr && bind_) bind_(bytes, length, *this);
    if (link_->peer == nullptr) return;
    sockaddr_storage from{};
    socklen_t size = sizeof(from);
    getpeername(fd, reinterpret_cast<sockaddr*>(&from), &size);
    link_->peer->on_tcp_stun(bytes, length, reinterpret_cast<const sockaddr*>(&from));
    return;
  }
  // Non-STUN frames of an unbound connection, and frames classed as other, are dropped.
  if (link_->peer == nullptr) return;
  switch (kind) {
    case rtp_tcp_frame_kind::rtcp: link_->peer->on_tcp_rtcp(bytes, length); break;
    case rtp_tcp_frame_kind::rtp: link_->peer->on_tcp_rtp(bytes, length); break;
    case rtp_tcp_frame_kind::dtls: link_->peer->on_tcp_dtls(bytes, length); break;
    default: break;
  }
}

RTPTcpServer::RTPTcpServer() { name = "rtp tcp server"; }

RTPTcpServer::~RTPTcpServer() { stop(); }

std::wstring RTPTcpServer::start_server(const std::string& ip, uint16_t port, int threads) {
  return Brennick::CAppTcpServer::start_server(ip, port, threads);
}

int RTPTcpServer::on_accept(Brennick::tcp_event* event) {
  // Low memory or a failed allocation refuses the connection with 1005.
  if (low_memory()) return 1005;
  auto* handler = new (std::nothrow) RTPHandler(event->fd, this, bind_);
  if (handler == nullptr) return 1005;
  event->handler = handler;
  return 0;
}

int RTPTcpServer::on_close(Brennick::tcp_event* event) {
  auto* handler = static_cast<RTPHandler*>(event->handler);
  if (handler == nullptr) return 0;
  // on_close runs before delete so the link is cleared while the handler is whole; nulling the
  // event's pointer makes a second close do nothing.
  handler->on_close();
  delete handler;
  event->handler = nullptr;
  return 0;
}
