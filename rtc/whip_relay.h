// The WHIP/WHEP relay: one application per published stream with its
// publisher, its viewers and the pool-port UDP socket all their peer
// connections share. The publisher's decrypted RTP goes, unchanged but for
// SSRC and payload type, to every viewer (no transcoding).
//
// Lock order: the HTTP manager's registry lock, then the application's lock,
// then the publisher's fan-out lock. The relay itself (publisher's UDP or TCP
// worker) takes only the fan-out lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "foundation/jmutex.h"
#include "http/whip_registry.h"
#include "rtp/rtp_udp_server.h"
#include "rtp/sdp_parse.h"

#include "rtc/rtc_transport.h"

class WhipRelayApplication;

// The publisher of one relayed stream.
class WhipRelayPublisher : public WebRtcWhipEndpoint {
 public:
  WhipRelayPublisher();
  ~WhipRelayPublisher() override;

  // False when the SDP model refuses the offer.
  bool set_offer(const std::string& app, const std::string& name, const std::string& sdp);
  // Takes ownership.
  void attach_transport(RtcTransport* transport) { transport_.reset(transport); }
  RtcTransport* transport() const { return transport_.get(); }
  void set_owner(WhipRelayApplication* owner) { owner_ = owner; }

  void create_answer(std::string& answer) override;

  void add_viewer(RtcTransport* viewer);
  bool remove_viewer(RtcTransport* viewer);
  size_t viewer_count();

 private:
  void relay(const uint8_t* packet, size_t length);

  SdpParse offer_;
  std::string offer_text_;
  std::unique_ptr<RtcTransport> transport_;
  WhipRelayApplication* owner_ = nullptr;
  JMutex fanout_lock_;
  std::deque<RtcTransport*> fanout_;
};

// One viewer of a relayed stream.
class WhepRelayViewer : public WebRtcWhepEndpoint {
 public:
  WhepRelayViewer() = default;
  ~WhepRelayViewer() override;

  bool set_offer(const std::string& sdp);
  void attach_transport(RtcTransport* transport) { transport_.reset(transport); }
  RtcTransport* transport() const { return transport_.get(); }
  void set_owner(WhipRelayApplication* owner) { owner_ = owner; }

  void create_answer(std::string& answer) override;

 private:
  SdpParse offer_;
  std::string offer_text_;
  std::unique_ptr<RtcTransport> transport_;
  WhipRelayApplication* owner_ = nullptr;
};

class WhipRelayApplication : public HttpWebRtcApplication {
 public:
  // The RTP port pool, replaceable by tests; by default the hub's.
  struct port_pool {
    std::function<uint16_t()> alloc;
    std::function<void(uint16_t)> free;
  };
  explicit WhipRelayApplication(port_pool pool = {});
  // Stops the socket and gives its port back to the pool.
  ~WhipRelayApplication() override;

  // Always true: an application without a socket still takes endpoints,
  // whose peers then stay silent until the idle sweep ends them.
  bool init(const std::string& url) override;
  void set_publisher(WebRtcWhipEndpoint* endpoint) override;
  bool remove_publisher(uint64_t id) override;
  WebRtcWhipEndpoint* publisher() const override { return publisher_; }
  void take_players(std::deque<WebRtcWhepEndpoint*>& out) override;
  void add_player(WebRtcWhepEndpoint* endpoint) override;
  WebRtcWhepEndpoint* remove_player(uint64_t id) override;
  bool check_timeout(std::deque<WebRtcWhepEndpoint*>& dead) override;
  void stop_server() override;
  const std::string& url() const override { return url_; }

  uint16_t port() const { return port_; }
  RTPUdpServer& udp_server() { return server_; }
  size_t viewer_count();

 private:
  port_pool pool_;
  std::string url_;
  uint16_t port_ = 0;
  RTPUdpServer server_{true};
  JMutex lock_;
  WhipRelayPublisher* publisher_ = nullptr;
  std::deque<WhepRelayViewer*> viewers_;
};

// Installs the application factory on the HTTP manager and the WHIP and
// WHEP request handlers on the HTTP gates; remove clears them.
void install_whip_relay();
void remove_whip_relay();

class HTTPSession;
class HttpPackage;
void whip_handle_request(HTTPSession& session, HttpPackage& request);
void whep_handle_request(HTTPSession& session, HttpPackage& request);
