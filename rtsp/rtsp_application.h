// RTSPApplication: one RTSP stream, keyed by its RTSP URL in RTSPManager. It
// has at most one publisher session and any number of player sessions, and
// joins the RTSP side to the stream hub both ways:
// - an RTSP client publishes: the application keeps its SDP, receives its RTP
//   (UDP port pair or interleaved), relays every packet to its players on
//   its "swap:in" thread and, with rtsp/hasrtmp, converts it to RTMP frames
//   for an internal hub publisher;
// - an RTMP stream is offered to RTSP players: the internal bridge session is
//   the publisher, the tracks come from the RTMP sequence headers and every
//   RTMP audio/video message is packetized once for all players.
//
// Threads: RTSP workers (session requests), the UDP workers of the two
// servers (queue datagrams into the decoders), the swap:in thread (drain,
// relay, convert), the RTMP fan-out thread of a bridged stream
// (on_rtmp_audio/on_rtmp_video) and housekeeping (check_idle).
// Lock order: RTSPManager's lock, this application's lock, then a decoder's
// lock or a connection's send queue. The swap task is stopped without the
// application lock held.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "foundation/jmutex.h"
#include "media/codec_config.h"
#include "media/stream_records.h"
#include "rtmp/media_buffer.h"
#include "rtmp/swap_task.h"
#include "rtp/rtp_packetizer.h"
#include "rtp/rtp_rtmp.h"
#include "rtp/rtp_udp_server.h"
#include "rtp/sdp_parse.h"

class RTSPSession;
class RTMPBridgeSession;

// Why a player's video is held back until a key frame.
enum rtsp_key_wait : uint8_t {
  kKeyWaitNone = 0,
  // Its connection was congested: packets were dropped, numbering went on.
  kKeyWaitCongested = 1,
  // It has just started (PLAY): nothing was sent yet, so the numbering
  // starts with the key frame and a decoder never sees a frame it cannot use.
  kKeyWaitStart = 2,
};

// One player session's view of one track, built by the session's SETUP and
// copied into the track's list.
struct rtsp_player_track {
  uint8_t playing = 0;            // set by PLAY, cleared by PAUSE
  uint8_t waiting_key_frame = kKeyWaitNone;
  // Peer address: the player's UDP destination; port 0 for an interleaved
  // player.
  RtpSendContext context;
  std::string track_url;
  RTSPSession* session = nullptr;  // not owned
  // Interleaved channels the player chose in SETUP; -1: not chosen.
  int16_t channel = -1;
  int16_t rtcp_channel = -1;
  // UDP: where the player takes RTCP (its client_port + 1); family 0: none.
  sockaddr_storage rtcp_peer{};
  // Sender-report state of what went to this player.
  uint32_t sent_packets = 0;
  uint32_t sent_octets = 0;
  uint32_t last_timestamp = 0;
  uint64_t last_sent_ms = 0;
  uint64_t last_report_ms = 0;
  bool sent_any = false;
};

struct rtsp_track {
  std::string control;  // the track's URL or its suffix; empty: no track
  std::deque<rtsp_player_track> records;
  // Audio 10 G.711 A-law, 11 mu-law, 12 AAC; video 0 H.264, 1 H.265; -1 none.
  int32_t codec = -1;
  uint32_t ssrc = 0;
  int32_t payload_type = 0;
  // The newest packet relayed or built for the track (RTP-Info of a PLAY).
  uint16_t last_seq = 0;
  uint32_t last_timestamp = 0;
  bool seen = false;
};

// UDP (the peer address has a port, or is of no IP family) or interleaved.
bool rtsp_record_uses_udp(const rtsp_player_track& record);
// RFC 7798 aggregation packet of the context's parameter sets (VPS, SPS,
// PPS), numbered with its fragment_seq; false when it would not fit.
bool rtsp_build_h265_parameter_packet(const RtpSendContext& context, Brennick::udp_event& packet);
// Waits (bounded) until the hub publishers of removed RTSP publishers have
// left the hub; they leave on a thread of their own.
void rtsp_drain_hub_unpublish();

class RTSPApplication {
 public:
  // Idle passes of the drain loop before it sleeps 5 ms instead of 1 ms.
  static constexpr int kFastIdlePasses = 50;
  static constexpr int kMaxBindTries = 300;

  RTSPApplication();
  virtual ~RTSPApplication();
  RTSPApplication(const RTSPApplication&) = delete;
  RTSPApplication& operator=(const RTSPApplication&) = delete;

  // ---- life ----
  void set_url(const std::string& url);
  std::string get_url();
  bool is_empty();
  bool has_publisher();

  // ---- publisher ----
  void set_publisher(RTSPSession* session);
  // False unless session is the publisher.
  bool remove_publisher(RTSPSession* session);
  // host: the host part of the local address of the publisher's connection.
  bool on_announce(const std::string& sdp_text, const std::string& host);
  // Takes an RTP/RTCP port pair and binds both servers.
  bool start_udp();
  // 0 interleaved, 1 UDP: how the publisher's media arrives (its first SETUP).
  void set_publisher_transport(uint8_t mode);
  uint8_t publisher_transport() const { return publisher_udp_.load(); }
  // ";server_port=" RTP port "-" RTP port + 1
  std::string server_port_text();
  uint16_t rtp_port() const { return rtp_port_.load(); }
  void add_track_url(const std::string& url);
  // "url=" + track URL for every track, joined by ", ".
  std::string rtp_info();
  // For one player: "url=" + its track URL + ";seq=" + the first sequence
  // number it will get + ";rtptime=" + the RTP time it starts from, per
  // track it set up; rtp_info() when it set up none.
  std::string rtp_info(RTSPSession* player);
  // Whether a SETUP URL names one of the stream's tracks.
  bool has_track(const std::string& url);
  // Whether it names a track of the publisher's ANNOUNCE, carried or left
  // out (a publisher sets up every track it announced).
  bool announced_track(const std::string& url);
  // Interleaved channels of the publisher that carry RTCP (not relayed).
  void add_publisher_rtcp_channel(uint8_t channel);
  // The publisher's UDP packets are taken from this host only.
  void set_publisher_source(const sockaddr_storage& host);
  std::string sdp_text();
  void build_session_sdp(const std::string& host, bool ipv6);

  // ---- players ----
  void add_player(RTSPSession* session);
  bool remove_player(RTSPSession* session);
  void add_player_track(const rtsp_player_track& record);
  void remove_player_track(const rtsp_player_track& record);
  void start_player(RTSPSession* session);
  // PAUSE: the player's tracks stop until the next PLAY.
  void pause_player(RTSPSession* session);
  // TEARDOWN: the player's track records go; it stays listed until it closes
  // or sets up again.
  void remove_player_tracks(RTSPSession* session);
  size_t player_count();
  void check_idle();

  // ---- RTMP source (the bridge session is the publisher) ----
  // Track set-up from the RTMP sequence headers; url is the track's URL.
  void set_g711_track(const std::string& url);
  void set_g711_track(const std::string& url, int32_t codec);
  // header: the whole FLV AAC sequence-header message (flags, packet type,
  // AudioSpecificConfig).
  void set_aac_track(const std::string& url, const std::string& header);
  void set_h264_track(const std::string& url, const video_param_sets& sets);
  void set_h265_track(const std::string& url, const video_param_sets& sets);
  // Size of the NAL-unit length field of the source's configuration record.
  void set_nal_length_size(int32_t size);
  bool on_rtmp_audio(const SharedBuffer* message);
  bool on_rtmp_video(const SharedBuffer* message);
  bool send_h264(const SharedBuffer* message);
  bool send_h265(const SharedBuffer* message);

  // ---- views for sessions, status and tests ----
  int32_t audio_codec();
  int32_t video_codec();
  int32_t audio_payload_type();
  int32_t video_payload_type();
  uint32_t audio_ssrc();
  uint32_t video_ssrc();
  std::string audio_control();
  std::string video_control();
  audio_info audio_description();
  RTSPSession* publisher();
  RTMPBridgeSession* internal_publisher();
  RTPUdpServer& rtp_server() { return rtp_server_; }
  RTPUdpServer& rtcp_server() { return rtcp_server_; }
  Brennick::RTP_RTMP& converter() { return converter_; }

  // The swap:in body and its passes (public for tests that drive a pass
  // without the thread).
  int swap_loop();
  bool drain_udp();
  bool drain_tcp();
  void input_packet(Brennick::udp_event* packet);

 private:
  void relay_locked(Brennick::udp_event* packet);
  void create_internal_publisher();
  void apply_internal_codecs();
  void set_decoder_payload_types(bool video, int32_t payload_type, int32_t codec);
  // 0 UDP, 1 interleaved, 2 withheld for this record and message (its
  // numbering goes on), 3 skipped (a player waiting for its first key frame:
  // nothing is numbered for it).
  int choose_send(rtsp_player_track& record, bool video, bool key);
  int send_packet(rtsp_player_track& record, int mode, bool video, const Brennick::udp_event& packet);
  // Counts a packet that went to the record and sends it an RTCP sender
  // report when one is due.
  void account_sent(rtsp_player_track& record, bool video, const Brennick::udp_event& packet);
  void send_sender_report(rtsp_player_track& record, bool video, uint64_t now_ms);
  uint32_t clock_rate_locked(bool video) const;
  bool send_video(const SharedBuffer* message, bool h265);
  void touch_publisher_locked();
  void refresh_video_records_locked(const video_param_sets& sets);

  uint8_t started_ = 0;
  uint8_t to_rtmp_ = 0;
  std::atomic<uint8_t> publisher_udp_{0};
  std::atomic<uint16_t> rtp_port_{0};
  SdpParse sdp_;
  audio_info audio_;
  std::string url_;
  JMutex lock_;
  RTSPSession* publisher_ = nullptr;
  std::deque<RTSPSession*> players_;
  std::deque<std::string> track_urls_;
  rtsp_track audio_track_;
  rtsp_track video_track_;
  RTPUdpServer rtp_server_;
  RTPUdpServer rtcp_server_;
  Brennick::RTMP_RTP packetizer_;
  Brennick::RTP_RTMP converter_;
  SwapInTask swap_task_;
  bool swap_started_ = false;
  // Touched only by the swap:in thread while the publisher is set.
  RTMPBridgeSession* internal_publisher_ = nullptr;
  std::atomic<bool> codecs_changed_{false};
  std::bitset<256> publisher_rtcp_channels_;
  // Control texts of every section of the last ANNOUNCE.
  std::vector<std::string> announced_controls_;
  std::string rtmp_url_;
  std::string rtmp_source_text_;
  Brennick::udp_event audio_packet_;
  Brennick::udp_event parameter_packet_;
  int32_t nal_length_size_ = 4;
  std::vector<payload_nalu> nal_list_;
};
