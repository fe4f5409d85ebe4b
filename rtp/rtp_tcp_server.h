// RTP over TCP: the WebRTC-over-TCP listener. Browsers doing ICE over TCP
// send STUN, DTLS, SRTP and SRTCP packets, each behind a 16-bit big-endian
// length (RFC 4571). A connection stays unbound until a STUN request names
// a waiting peer connection; from then on every frame goes to it, and that
// peer sends its own packets back through the connection.
//
// The peer connection lives in a library above this one: the two sides meet
// in an rtp_tcp_link, which either side can clear while the other still
// holds it. The link's lock is recursive: a delivery holds it, and the peer
// answers (sends) on the same thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/epoll_server.h"
#include "net/tcp_handler.h"

class RTPHandler;

// What a bound connection hands its frames to.
class rtp_tcp_peer {
 public:
  virtual ~rtp_tcp_peer() = default;
  virtual void on_tcp_stun(const uint8_t* bytes, size_t length, const sockaddr* peer) = 0;
  virtual void on_tcp_rtp(const uint8_t* bytes, size_t length) = 0;
  virtual void on_tcp_rtcp(const uint8_t* bytes, size_t length) = 0;
  virtual void on_tcp_dtls(const uint8_t* bytes, size_t length) = 0;
};

struct rtp_tcp_link {
  std::recursive_mutex lock;
  rtp_tcp_peer* peer = nullptr;    // cleared by the peer when it ends
  RTPHandler* handler = nullptr;   // cleared by the connection when it closes

  // Sends one packet over the connection, if it is still there: 0 queued,
  // 107 when it is gone, else RTPHandler::send_rtp's result.
  int send(const uint8_t* bytes, size_t length);
  // The peer's end: no frame reaches it after this returns.
  void forget_peer(const rtp_tcp_peer* peer);
};

enum class rtp_tcp_frame_kind { stun, rtcp, rtp, dtls, other };
rtp_tcp_frame_kind classify_tcp_frame(const uint8_t* bytes, size_t length);

class RTPHandler : public CTcpHandler {
 public:
  // Offered each STUN frame of an unbound connection; binds the handler
  // (bind_transport) when the frame names a waiting peer.
  using binder = std::function<void(const uint8_t* bytes, size_t length, RTPHandler& handler)>;

  RTPHandler(int fd, Brennick::CIocpServer* server, binder bind);
  ~RTPHandler() override;

  int handleData() override;
  std::string describe() { return std::string(); }

  // Null closes the connection.
  void bind_transport(rtp_tcp_peer* peer);
  bool bound();
  std::shared_ptr<rtp_tcp_link> link() const { return link_; }
  // One packet behind its 2-byte length, in one send buffer: 0, 1005 when
  // no buffer can be had or the packet is too long for the framing.
  int send_rtp(const uint8_t* bytes, size_t length);
  // The close steps: the peer stops sending here, buffers are released.
  void on_close();

  int32_t frame_capacity = 0;

 private:
  void deliver(const uint8_t* bytes, size_t length);

  std::unique_ptr<uint8_t[]> frame_;
  std::shared_ptr<rtp_tcp_link> link_;
  binder bind_;
  std::string peer_text_;
};

class RTPTcpServer : public Brennick::CAppTcpServer {
 public:
  RTPTcpServer();
  ~RTPTcpServer() override;

  void set_binder(RTPHandler::binder bind) { bind_ = std::move(bind); }
  // Plain TCP: browsers' ICE-TCP has no TLS layer, so no keys are needed.
  std::wstring start_server(const std::string& ip, uint16_t port, int threads) override;
  int on_accept(Brennick::tcp_event* event) override;
  int on_close(Brennick::tcp_event* event) override;

 private:
  RTPHandler::binder bind_;
};
