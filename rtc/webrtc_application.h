// WebRTC delivery of one hub stream: listens to the stream's audio and video
// messages, owns the stream's UDP socket on a pool port and the viewers bound
// to it, and turns each message into RTP for every ready viewer. AAC becomes
// Opus, G.711 goes out as received, H.264 goes out as received or (when the
// "webrtc" vcodec is VP8) is transcoded once for all viewers. H.265 is never
// offered.
//
// The media paths run on the stream's fan-out thread, create_transport on an
// HTTP worker; the lock guards only the viewer list. Viewers are deleted
// outside it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "foundation/jmutex.h"
#include "rtc/ffmpeg_decoders.h"
#include "rtc/ffmpeg_encoders.h"
#include "rtc/ffmpeg_swr.h"
#include "rtc/vp8_transcoder.h"
#include "rtc/webrtc_transport.h"
#include "rtmp/media_buffer.h"
#include "rtp/rtp_udp_server.h"

class RTMPApplication;
class RTMPManager;

// Audio kinds of the stream as far as it has been seen.
enum webrtc_audio_kind : int {
  webrtc_audio_unknown = -1,
  webrtc_audio_pcma = 10,
  webrtc_audio_pcmu = 11,
  webrtc_audio_aac = 12,
};

// Video kinds of the stream as far as it has been seen.
enum webrtc_video_kind : int {
  webrtc_video_unknown = -1,
  webrtc_video_h264 = 0,
  webrtc_video_h265 = 1,
};

// The host part of a connection's local address text ("host:port",
// "[v6]:port" or "v6:port"): what the offer names as the viewer's candidate.
std::string webrtc_host_of(const std::string& local_address);

class WebRtcApplication {
 public:
  // The port pool the socket's port comes from; by default the one of the
  // hub application's registry (or the process registry when it has none).
  using port_alloc_fn = std::function<uint16_t()>;
  using port_free_fn = std::function<void(uint16_t)>;

  WebRtcApplication();
  virtual ~WebRtcApplication();
  WebRtcApplication(const WebRtcApplication&) = delete;
  WebRtcApplication& operator=(const WebRtcApplication&) = delete;

  // Subscribes to the stream, wires the codec chain and opens the socket.
  void init(RTMPApplication* app);
  // Adds a viewer; the offer is empty while nothing is known to offer.
  // false when the stored H.264 parameter sets are unusable.
  bool create_transport(const std::string& local_address, std::string& offer, uint32_t& token);
  // The answer SDP of the viewer holding `token`: its DTLS handshake must
  // then present the certificate the answer names. False for an unknown
  // token or an answer without a SHA-256 fingerprint; a viewer already keyed
  // by another certificate is deleted.
  bool set_viewer_answer(uint32_t token, const std::string& sdp);
  // Removes and deletes t when it is one of this application's viewers.
  void delete_transport(WebRtcTransport* t);
  // Unsubscribes, deletes every viewer, stops the socket, closes the codecs
  // and returns the port. Run before the object is deleted.
  void close();
  bool has_transports();

  // The hub's listeners: one RTMP audio or video message each. Always 0.
  int on_audio(SharedBuffer* msg);
  int on_video(SharedBuffer* msg);

  std::string describe() const;
  uint16_t port() const { return port_; }
  int audio_kind() const { return audio_kind_; }
  int video_kind() const { return video_kind_; }
  size_t transport_count();
  const Vp8Transcoder& transcoder() const { return transcoder_; }
  const FFmpegSwr& resampler() const { return swr_; }
  const FFmpegAacDecoder& aac_decoder() const { return aac_; }
  // The viewer made for the last token handed out, or null (tests, manager).
  WebRtcTransport* find_transport(uint32_t token);

  // Seam for the owner of the port pool (set before init).
  port_alloc_fn alloc_port;
  port_free_fn free_port;

 private:
  void on_aac_header(const std::string& header);
  void on_g711(SharedBuffer* msg);
  void on_opus_packet(const AVPacket* packet);
  void on_vp8_packet(const AVPacket* packet);
  void on_avc_header(SharedBuffer* msg);
  void on_hevc_header(SharedBuffer* msg);
  void on_video_h264(SharedBuffer* msg);
  // Runs send on every live viewer under the lock; idle ones are deleted after.
  void for_each_viewer(const std::function<void(WebRtcTransport*)>& send);
  void drop_transport(WebRtcTransport* t);
  static bool vp8_mode();

  uint16_t port_ = 0;
  RTMPApplication* app_ = nullptr;
  std::function<int(SharedBuffer*)> audio_notify_;
  std::function<int(SharedBuffer*)> video_notify_;
  int nal_length_size_ = 4;
  int audio_kind_ = webrtc_audio_unknown;
  int video_kind_ = webrtc_video_unknown;
  uint16_t vps_length_ = 0;
  uint16_t sps_length_ = 0;
  uint16_t pps_length_ = 0;
  std::string param_sets_;  // Annex-B: (VPS,) SPS, PPS each after 00 00 00 01
  uint8_t audio_bits_ = 0;
  uint8_t audio_channels_ = 0;
  uint32_t audio_rate_ = 0;
  uint32_t config_rate_ = 0;      // from the AudioSpecificConfig
  uint32_t config_channels_ = 0;
  RTPUdpServer server_{true};
  std::string label_url_;
  std::string annexb_;
  FFmpegSwr swr_;
  FFmpegOpusEncoder opus_;
  FFmpegAacDecoder aac_;
  Vp8Transcoder transcoder_;
  JMutex lock_;
  std::deque<WebRtcTransport*> transports_;
  std::vector<payload_nalu> nalus_;
  bool subscribed_ = false;
};
