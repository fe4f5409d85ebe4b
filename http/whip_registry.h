// The two WebRTC registries of the HTTP service: the WHIP/WHEP relay
// applications keyed by stream (with their publisher and player endpoints),
// and the ICE user names of WebRTC transports, through which a WebRTC-over-TCP
// connection finds the transport its first STUN request names.
//
// The relay objects themselves belong to the WebRTC service, a library built
// above this one; the registry sees them through the small interfaces below
// and creates applications through a factory that service installs.
//
// Lock order: the application registry's lock, then one application's own
// lock (taken inside its operations); the STUN registry's lock, then the
// transport's own lock (taken inside the bind callback). Neither registry
// lock is held while calling into another subsystem except in those orders.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/jmutex.h"

class HttpWebRtcApplication;
class RtcTransport;  // a WebRTC peer connection of the WebRTC service (opaque here)

// One SDP attribute line as its blank-separated values after "a=" (for
// "a=rtpmap:96 H264/90000": "rtpmap:96", "H264/90000"). Empty when the offer
// has no such line.
using sdp_line_values = std::vector<std::string>;

// A WHIP publisher or WHEP player, owned by the registry once added.
class WebRtcEndpoint {
 public:
  // Each endpoint gets a process-unique id: the resource id clients name
  // in their DELETE.
  WebRtcEndpoint();
  WebRtcEndpoint(const WebRtcEndpoint&) = delete;
  WebRtcEndpoint& operator=(const WebRtcEndpoint&) = delete;
  virtual ~WebRtcEndpoint() = default;

  // Builds the SDP answer for the endpoint's offer once it has joined its
  // application; empty when the endpoint has no transport. Called under the
  // application registry's lock.
  virtual void create_answer(std::string& answer) = 0;

  uint64_t id() const { return id_; }

 private:
  uint64_t id_;
};

class WebRtcWhipEndpoint : public WebRtcEndpoint {
 public:
  std::string app_name;
  std::string stream_name;
  // Copied from the publisher's offer by create_answer: the chosen audio and
  // video rtpmap lines and the fmtp line of each one's payload type. Written
  // once, read only under the application registry's lock afterwards.
  sdp_line_values audio_rtpmap;
  sdp_line_values video_rtpmap;
  sdp_line_values audio_fmtp;
  sdp_line_values video_fmtp;
};

class WebRtcWhepEndpoint : public WebRtcEndpoint {};

// One WHIP/WHEP relay: a publisher, its players and the UDP socket they
// share. The registry owns it; its destructor leaves the publisher endpoint
// alone (the registry deletes that).
class HttpWebRtcApplication {
 public:
  HttpWebRtcApplication() = default;
  HttpWebRtcApplication(const HttpWebRtcApplication&) = delete;
  HttpWebRtcApplication& operator=(const HttpWebRtcApplication&) = delete;
  virtual ~HttpWebRtcApplication() = default;

  // Binds the UDP socket and keeps the URL (url()). False when no socket
  // could be bound.
  virtual bool init(const std::string& url) = 0;
  virtual void set_publisher(WebRtcWhipEndpoint* endpoint) = 0;
  // True when id names the publisher: the socket is stopped and the
  // players are detached (take_players still hands them over).
  virtual bool remove_publisher(uint64_t id) = 0;
  virtual WebRtcWhipEndpoint* publisher() const = 0;
  virtual void take_players(std::deque<WebRtcWhepEndpoint*>& out) = 0;
  virtual void add_player(WebRtcWhepEndpoint* endpoint) = 0;
  // True when id named a player; it is detached, the caller deletes it.
  virtual WebRtcWhepEndpoint* remove_player(uint64_t id) = 0;
  // True when the publisher's transport is gone or idle for 12 s or more
  // (every player handed over in dead); else only the players idle that long.
  virtual bool check_timeout(std::deque<WebRtcWhepEndpoint*>& dead) = 0;
  virtual void stop_server() = 0;
  virtual const std::string& url() const = 0;

  // The publisher's description, for the WHEP answer. Each needs a
  // publisher, which every registered application has while the registry's
  // lock is held, the only setting they are called in; "" without one.
  std::string publisher_audio_fmtp() const;
  std::string publisher_video_fmtp() const;
  std::string publisher_audio_codec() const;
  std::string publisher_video_codec() const;

  // Encodings of the publisher's chosen rtpmap lines ("opus/48000/2",
  // "H264/90000"), written by its answer.
  std::string audio_description;
  std::string video_description;
};

// The format parameters of an fmtp line (its second value); "" when absent.
std::string sdp_fmtp_params(const sdp_line_values& line);
// The encoding name of an rtpmap line (before the first "/" of its second
// value), as spelled in the offer; "" when the line is not an rtpmap line.
std::string sdp_rtpmap_codec(const sdp_line_values& line);

// The stream key of a "webrtc://host/app/stream?query" URL: "app/stream".
// False when the URL lacks "webrtc://" or the "/" after the host; key is then
// the URL unchanged, so such a URL keys by its own text.
bool webrtc_url_key(const std::string& url, std::string& key);

struct webrtc_application_info {
  HttpWebRtcApplication* application = nullptr;
  std::string audio_description;
  std::string video_description;
};

class WebRtcApplicationRegistry {
 public:
  using application_factory = std::function<HttpWebRtcApplication*()>;

  WebRtcApplicationRegistry();
  WebRtcApplicationRegistry(const WebRtcApplicationRegistry&) = delete;
  WebRtcApplicationRegistry& operator=(const WebRtcApplicationRegistry&) = delete;
  // Deletes every application with its endpoints.
  virtual ~WebRtcApplicationRegistry();

  // Installed by the WebRTC service; without one no application can be made.
  void set_application_factory(application_factory factory);

  // WHIP POST. True: endpoint is owned by the registry and answer holds its
  // SDP answer. False: the endpoint stays the caller's.
  bool add_publisher(const std::string& url, WebRtcWhipEndpoint* endpoint, std::string& answer);
  // WHIP DELETE: ends the application with all its players. True when id
  // names the publisher of the URL's application.
  bool delete_publisher(const std::string& url, uint64_t id);
  // WHEP POST. Same ownership rule as add_publisher.
  bool add_player(const std::string& url, WebRtcWhepEndpoint* endpoint, std::string& answer);
  // WHEP DELETE. True when id named a player there (it is deleted).
  bool delete_player(const std::string& url, uint64_t id);
  // The periodic sweep of dead publishers and idle players.
  void check_applications();
  // Ends every relay (the WebRTC service stopping: its peers must not
  // outlive the shared DTLS and SRTP state).
  void delete_all_applications();

  // "app;stream" of every application's publisher.
  std::deque<std::string> list_whip_streams();
  std::deque<std::string> list_application_urls();
  webrtc_application_info find_application(const std::string& url);
  size_t application_count();

 private:
  void delete_players(std::deque<WebRtcWhepEndpoint*>& players, const std::string& url);

  JMutex application_lock;
  std::unordered_map<std::string, HttpWebRtcApplication*> applications;
  application_factory factory_;
};

class StunUserRegistry {
 public:
  StunUserRegistry();
  StunUserRegistry(const StunUserRegistry&) = delete;
  StunUserRegistry& operator=(const StunUserRegistry&) = delete;
  virtual ~StunUserRegistry() = default;

  // False (nothing changed) when the name is taken or the transport is null.
  bool add_stun_user(const std::string& name, RtcTransport* transport);
  // True when the name was present and removed. With a transport, only an
  // entry of that transport is removed: a transport whose registration was
  // refused as a duplicate must not unregister the owner of the name.
  bool remove_stun_user(const std::string& name, RtcTransport* transport = nullptr);
  // Runs bind(transport) under the registry's lock when the name is known,
  // so the transport cannot be unregistered (and freed) meanwhile. False for
  // an unknown name.
  bool bind_tcp_handler(const std::string& name, const std::function<void(RtcTransport*)>& bind);
  size_t stun_user_count();

 private:
  JMutex stun_lock;
  std::unordered_map<std::string, RtcTransport*> stun_users;
};
