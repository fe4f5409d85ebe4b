// Server side of one browser that plays a hub stream over WebRTC: the offer
// the server writes, the viewer's ICE-lite binding on the stream's shared UDP
// port, the DTLS-SRTP handshake, and the send-only RTP path (packetize,
// protect, send). RTP and RTCP from the viewer are dropped.
//
// The owning stream application creates the transport, asks it for the
// offer, feeds it media from the stream's media thread under its own lock,
// and removes it (handler ids first, then the object) when it goes idle.
// Datagrams arrive on the UDP socket's worker thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rtc/dtls_transport.h"
#include "rtc/ice_lite.h"
#include "rtc/srtp_channel.h"
#include "rtp/rtp_packetizer.h"
#include "rtp/rtp_udp_server.h"

// Codec kinds of the offer's sections.
enum webrtc_codec_kind : int {
  webrtc_kind_none = -1,
  webrtc_kind_h264 = 0,
  webrtc_kind_vp8 = 2,
  webrtc_kind_pcma = 10,
  webrtc_kind_pcmu = 11,
  webrtc_kind_opus = 13,
};

// One offered section: payload type, codec kind, fmtp parameters.
struct webrtc_media_triple {
  int payload_type = 0;
  int kind = webrtc_kind_none;
  std::string fmtp;
};

// Viewers that stay silent this long are dropped by the application.
inline constexpr uint32_t webrtc_idle_timeout_ms = 60000;

class WebRtcTransport {
 public:
  WebRtcTransport();
  virtual ~WebRtcTransport();
  WebRtcTransport(const WebRtcTransport&) = delete;
  WebRtcTransport& operator=(const WebRtcTransport&) = delete;

  // The SDP offer (CR LF lines), empty when both kinds are none. Registers
  // the transport's two pending handlers on `server` (route mode), which the
  // owner must remove with remove_handler before deleting the transport.
  std::string create_offer(RTPUdpServer* server, const webrtc_media_triple& audio,
                           const webrtc_media_triple& video);

  // Packet sink: protects one finished RTP packet and sends it to the viewer.
  // 0 sent; -1 dropped (not ready, too long, protect or send failure).
  int send_packet(const Brennick::udp_event& packet);

  // Media senders; all do nothing before ready.
  void send_opus(const uint8_t* bytes, size_t length);
  void send_g711(int kind, const uint8_t* bytes, size_t length, uint32_t timestamp);
  void send_parameter_sets(uint32_t timestamp);
  void send_h264(bool key_frame, bool last_unit, const uint8_t* unit, size_t length, uint32_t timestamp);
  void send_vp8(const uint8_t* frame, size_t length, uint32_t timestamp, bool key_frame);

  // The viewer's answer SDP: its SHA-256 fingerprint becomes the only peer
  // certificate the DTLS handshake accepts. False when it names none, or
  // when the handshake already completed with another certificate (the
  // transport then stops sending; its owner drops it).
  bool set_peer_answer(const std::string& sdp);

  // Receive side, called by the UDP socket's routing: 0 accepts, negative refuses.
  int on_pending_datagram(Brennick::udp_event* datagram);
  int on_datagram(Brennick::udp_event* datagram);

  // What the application reads and writes.
  uint32_t activity_tick() const { return activity_tick_.load(std::memory_order_relaxed); }
  bool ready() const { return ready_.load(std::memory_order_acquire); }
  bool h264_mode() const { return h264_mode_ != 0; }
  bool waiting_for_key_frame() const { return waiting_key_frame_ != 0; }
  void set_host(const std::string& host) { host_ = host; }
  const std::string& host() const { return host_; }
  RtpSendContext& video_context() { return video_ctx_; }
  RtpSendContext& audio_context() { return audio_ctx_; }
  uint32_t video_ssrc() const { return video_ssrc_; }
  uint32_t audio_ssrc() const { return audio_ssrc_; }
  // The ids under which the transport waits on the socket (SSRCs sign-extended).
  uint64_t video_handler_id() const { return handler_id(video_ssrc_); }
  uint64_t audio_handler_id() const { return handler_id(audio_ssrc_); }
  static uint64_t handler_id(uint32_t ssrc) { return uint64_t(int64_t(int32_t(ssrc))); }

  IceServer& ice() { return *ice_; }
  DtlsTransport& dtls() { return *dtls_; }
  erizo::SrtpChannel& srtp() { return *srtp_; }
  bool peer_address(sockaddr_storage* out) const;

 private:
  static bool looks_like_stun(const Brennick::udp_event& datagram);
  void on_keys(const std::string& profile, const std::string& local_material,
               const std::string& remote_material);
  void send_raw(const uint8_t* bytes, size_t length, const sockaddr_storage& to);
  int fragment_limit() const;
  // Runs one single-packet build and hands the packet to the sink.
  int pack_one(RtpSendContext& context, Brennick::udp_event& record, bool stap_a);
  Brennick::udp_event* record(std::unique_ptr<Brennick::udp_event>& slot);

  std::shared_ptr<IceServer> ice_;
  std::shared_ptr<DtlsTransport> dtls_;
  std::shared_ptr<erizo::SrtpChannel> srtp_;
  uint8_t h264_mode_ = 0;
  std::atomic<bool> ready_{false};
  uint8_t waiting_key_frame_ = 1;
  uint32_t video_ssrc_ = 0;
  std::unique_ptr<Brennick::udp_event> video_record_;
  uint32_t audio_ssrc_ = 0;
  std::unique_ptr<Brennick::udp_event> audio_record_;
  std::string host_;
  std::atomic<uint32_t> activity_tick_{0};
  RTPUdpServer* server_ = nullptr;
  // Written on the socket worker when the viewer binds, read by the sender.
  mutable std::mutex peer_lock_;
  sockaddr_storage peer_{};
  bool has_peer_ = false;
  RtpSendContext video_ctx_;
  RtpSendContext audio_ctx_;
  Brennick::RTMP_RTP video_packer_;
  Brennick::rtp_packet_sink sink_;
};
