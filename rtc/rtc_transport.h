// RtcTransport: one server-side WebRTC peer connection of the WHIP/WHEP relay
// and of the conference rooms. It answers the browser's offer (or offers a
// show to a room watcher), and runs ICE-lite, DTLS-SRTP and RTP/RTCP on a
// route-mode UDP socket shared with the other peer connections of its
// application or room, or on an RTP-over-TCP connection.
//
// Threads: configuration, start and the SDP builders run on the signalling
// thread before media can arrive; the callbacks and the packet handler run on
// the UDP or TCP workers.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtp/rtp_tcp_server.h"
#include "rtp/sdp_parse.h"

class IceServer;
class DtlsTransport;
class RTPUdpServer;
namespace erizo {
class SrtpChannel;
}
namespace Brennick {
class RateCounter;
class RtpReceiveStats;
struct udp_event;
}  // namespace Brennick

struct IceCandidate {
  uint8_t protocol = 1;  // 1 UDP, 0 TCP
  uint16_t port = 0;
  std::string address;
};

enum rtc_path_mode : int {
  rtc_path_none = 0,  // no valid binding yet
  rtc_path_udp = 1,
  rtc_path_tcp = 2,
};

class RtcTransport : public rtp_tcp_peer {
 public:
  // Sends one frame over the bound RTP-over-TCP connection (which adds the
  // length prefix); 0 when queued.
  using tcp_send_fn = std::function<int(const uint8_t* bytes, size_t length)>;
  // Receives every decrypted RTP packet.
  using rtp_out_fn = std::function<void(const uint8_t* packet, size_t length)>;

  static constexpr uint32_t udp_candidate_priority = 1076302079;  // (2^24)*64 + (2^8)*10000 + 255
  static constexpr const char* audio_label = "Corvane_a0";
  static constexpr const char* video_label = "Corvane_v0";

  // Null when memory runs out.
  static RtcTransport* create();
  ~RtcTransport() override;
  RtcTransport(const RtcTransport&) = delete;
  RtcTransport& operator=(const RtcTransport&) = delete;

  // The signalling connection's local address text ("address:port").
  void set_host(const std::string& local_address);
  const std::string& host() const { return host_; }
  void set_name(const std::string& name) { name_ = name; }
  const std::string& name() const { return name_; }
  // Two "a=rtpmap:<pt> <codec>" lines; a line that cannot be read leaves
  // that side's payload type and codec as they were.
  void set_codecs(const std::string& audio_rtpmap, const std::string& video_rtpmap);
  // Registers "local ufrag:peer ufrag" for RTP-over-TCP lookup. False before
  // start or when the name is taken (nothing registered then).
  bool set_ice_username(const std::string& peer_ufrag);
  const std::string& stun_user_name() const { return stun_user_; }
  void set_rtp_out(rtp_out_fn callback) { rtp_out_ = std::move(callback); }
  // For a viewer: the publisher whose key frames are replayed to it.
  void set_keyframe_source(RtcTransport* source) { keyframe_source_ = source; }
  RtcTransport* keyframe_source() const { return keyframe_source_; }

  // Makes the ICE, DTLS and SRTP objects and registers on the server; a
  // second call does nothing. False when `udp_server` is null or the DTLS
  // identity is missing.
  bool start(RTPUdpServer* udp_server);
  bool started() const { return udp_server_ != nullptr; }
  // Removes both handler ids from the UDP server; owners call it before
  // deleting the transport.
  void unbind_udp();

  // Both are empty before start; the text has session lines only when at
  // least one audio or video section with a mid was written.
  std::string create_answer(const std::list<SdpMediaInfo>& infos, bool sendonly);
  // The peer's SDP (offer or answer): its "a=fingerprint:sha-256" becomes the
  // only certificate the DTLS handshake accepts. False before start, when
  // the SDP names no SHA-256 fingerprint, or when the handshake already
  // completed with another certificate; the owner then drops the transport.
  bool set_peer_sdp(const std::string& sdp);
  std::string create_offer(const std::list<SdpMediaInfo>& infos);

  // RTP-over-TCP connection: attach replaces, detach closes the path.
  void attach_tcp(tcp_send_fn sender);
  void detach_tcp();
  // The connection an RTP-over-TCP handler bound to this transport.
  void attach_tcp_link(const std::shared_ptr<rtp_tcp_link>& link);

  // Frames of the bound RTP-over-TCP connection.
  void on_tcp_stun(const uint8_t* bytes, size_t length, const sockaddr* peer) override;
  void on_tcp_rtp(const uint8_t* bytes, size_t length) override;
  void on_tcp_rtcp(const uint8_t* bytes, size_t length) override;
  void on_tcp_dtls(const uint8_t* bytes, size_t length) override;

  // The route-mode handler: 0 accepted, -1 refused.
  int on_packet(Brennick::udp_event* datagram, bool pending);
  // -1 when there is no responder or the bytes are not STUN; else the
  // responder's result.
  // own_user_only: stay silent (-1, nothing sent) unless the USERNAME names
  // this transport's own ufrag.
  int on_stun(const uint8_t* bytes, size_t length, bool via_tcp, const sockaddr* peer, bool own_user_only = false);
  // "own ufrag:anything".
  bool names_own_ufrag(const std::string& username) const;
  void on_rtp(const uint8_t* packet, size_t length);
  void on_rtcp(const uint8_t* packet, size_t length);

  static bool is_stun(const uint8_t* bytes, size_t length);

  // Relays one plain RTP packet to this transport's peer under this
  // transport's own SSRC and payload type; silently nothing when the path is
  // not up or the packet is 2048 bytes or longer.
  void send_rtp(bool is_audio, const uint8_t* packet, size_t length);
  void send_rtcp(const uint8_t* packet, size_t length);
  // Called on a publisher: sends its cached key frame to `viewer` and asks
  // the publisher's browser for a fresh one.
  void replay_keyframe(RtcTransport& viewer);

  size_t keyframe_cache_packets() const;
  uint32_t keyframe_cache_ssrc() const;
  bool keyframe_request_pending() const { return keyframe_pending_.load(); }

  int path_mode() const { return path_mode_.load(); }
  bool ice_done() const { return ice_done_.load(); }
  bool dtls_done() const { return dtls_done_.load(); }
  sockaddr_storage peer_address() const;
  uint32_t audio_ssrc() const { return ssrc_base_; }
  uint32_t video_ssrc() const { return ssrc_base_ + 1; }
  int audio_payload_type() const { return audio_pt_; }
  int video_payload_type() const { return video_pt_; }
  const std::string& audio_codec() const { return audio_codec_; }
  const std::string& video_codec() const { return video_codec_; }
  uint32_t last_receive_tick() const { return last_receive_.load(); }
  std::shared_ptr<IceServer> ice() const { return ice_; }
  std::shared_ptr<DtlsTransport> dtls() const { return dtls_; }
  std::shared_ptr<erizo::SrtpChannel> srtp() const { return srtp_; }
  size_t receive_stream_count() const { return receive_streams_.size(); }
  const Brennick::RtpReceiveStats* receive_stream(uint32_t ssrc) const;

  // The candidates every section lists, for a UDP server on `udp_port`.
  std::vector<IceCandidate> collect_candidates(uint16_t udp_port) const;

 protected:
  RtcTransport();

 private:
  std::string build_sdp(const std::list<SdpMediaInfo>& infos, bool offer, bool sendonly);
  void add_receive_streams(const SdpMediaInfo& info);
  std::string ice_lines() const;
  void send_out(const uint8_t* bytes, size_t length, const sockaddr_storage& peer);
  void on_dtls_done(const std::string& profile, const std::string& local_material,
                    const std::string& remote_material);
  void on_ice_selected(bool via_tcp);
  std::string peer_text() const;
  bool media_ready() const;
  // Protects `buffer` (plain `length` bytes, `capacity` room) and sends it.
  void send_protected(uint8_t* buffer, int length, int capacity, bool rtcp);
  void send_receiver_reports(uint64_t now);
  void send_keyframe_request(uint64_t now);
  void cache_keyframe_packet(const uint8_t* packet, size_t length, bool starts_key_frame);

  uint32_t ssrc_base_;
  std::string name_;
  std::string host_;
  std::string stun_user_;
  int audio_pt_ = 111;
  int video_pt_ = 96;
  std::string audio_codec_ = "opus/48000/2";
  std::string video_codec_ = "VP8/90000";

  std::atomic<int> path_mode_{rtc_path_none};
  std::atomic<bool> ice_done_{false};
  std::atomic<bool> dtls_done_{false};
  std::atomic<bool> selected_once_{false};
  std::atomic<uint32_t> last_receive_{0};

  mutable std::mutex peer_lock_;
  sockaddr_storage peer_address_{};
  // Set by the first DTLS, RTP or RTCP datagram: from then on the peer's own
  // choice of pair, not the last connectivity check, names the address.
  bool peer_latched_ = false;

  // Guards the sender only; it is called on a copy, outside the lock, since
  // a TCP delivery holds the connection's lock while this transport sends.
  std::mutex tcp_lock_;
  tcp_send_fn tcp_sender_;
  std::shared_ptr<rtp_tcp_link> tcp_link_;
  void send_tcp(const uint8_t* bytes, size_t length);

  RTPUdpServer* udp_server_ = nullptr;
  rtp_out_fn rtp_out_;
  RtcTransport* keyframe_source_ = nullptr;
  std::shared_ptr<IceServer> ice_;
  std::shared_ptr<DtlsTransport> dtls_;
  std::shared_ptr<erizo::SrtpChannel> srtp_;
  std::unique_ptr<Brennick::RateCounter> receive_rate_;
  std::map<uint32_t, std::unique_ptr<Brennick::RtpReceiveStats>> receive_streams_;

  // Receive statistics and the periodic report/request state: packets of one
  // peer may reach us on more than one worker thread.
  std::mutex media_lock_;
  uint64_t last_reports_ms_ = 0;
  uint64_t last_request_ms_ = 0;
  bool requested_once_ = false;
  uint8_t fir_sequence_ = 0;
  std::atomic<bool> keyframe_pending_{false};

  // Serialises the outbound SRTP/SRTCP session (sending threads differ).
  std::mutex protect_lock_;

  mutable std::mutex cache_lock_;
  std::deque<std::vector<uint8_t>> cache_;
  uint32_t cache_ssrc_ = 0;
  uint32_t cache_timestamp_ = 0;
  uint32_t cache_count_ = 0;
  size_t cache_bytes_ = 0;
  // True while packets still belong to the cached key frame; a later frame
  // must not be mixed into it.
  bool cache_collecting_ = false;
};
