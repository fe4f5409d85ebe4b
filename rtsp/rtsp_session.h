// RTSPSession: one RTSP/1.0 client connection. Its requests make it the
// publisher of a stream (ANNOUNCE, SETUP, RECORD) or a player of one
// (DESCRIBE, SETUP, PLAY); it registers with RTSPManager, which keeps one
// RTSPApplication per stream. There is no state machine of its own: the
// state is which fields are set (publisher flag, application, transports).
//
// The same class has an internal form without a socket that offers an RTMP
// stream to RTSP players (built from a StreamUrl; its track set-up from the
// RTMP sequence headers lives with the RTMP-to-RTSP bridge).
//
// Threads: requests run on the connection's I/O worker, one at a time;
// check_idle runs on the housekeeping thread under RTSPManager's and the
// application's locks and only starts the close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "media/codec_config.h"
#include "media/media_meta.h"
#include "net/verdict_wait.h"
#include "rtsp/rtsp_handler.h"

class RTSPApplication;
class RTSPPackage;
class RTSPResponse;

// The authorisation callback (type, role, target) the sessions ask before
// admitting a publisher or player; the HTTP service's is installed at
// start-up. Without one every client is admitted.
using rtsp_auth_check = bool (*)(const std::string& type, const std::string& role, const std::string& target);
void set_rtsp_auth_check(rtsp_auth_check check);
// The same call made on another thread: done(verdict) runs there later (or
// at once). With one installed, connections ask it instead of blocking the
// I/O worker that also feeds other players.
using rtsp_auth_check_async = void (*)(const std::string& type, const std::string& role, const std::string& target,
                                       std::function<void(bool)> done);
void set_rtsp_auth_check_async(rtsp_auth_check_async check);

class RTSPSession : public RTSPHandler, public MediaMeta {
 public:
  // An accepted connection.
  RTSPSession(int fd, Brennick::CIocpServer* server);
  // The internal form of the RTMP-to-RTSP bridge: no socket, a publisher,
  // url = the stream's RTSP URL, sdp_host from the nat settings or the host.
  explicit RTSPSession(const StreamUrl& stream);
  ~RTSPSession() override;

  std::string describe() override;
  int handle_message() override;
  // The connection's worker, when a held request's verdict has come: the
  // request is answered with it, then the requests behind it.
  int handleResume() override;
  // A publisher over UDP has no reader for frames on its connection.
  bool keeps_frames() override;

  // Leaves the registry and drops the connection's buffers.
  void close();
  // Closes a connection that has been silent for rtsp/maxidle seconds.
  void check_idle();
  std::string get_url();
  // A publisher's first SETUP (or the bridge's first track) takes the
  // application's RTP port pair; mode 0 interleaved, 1 UDP.
  void start_publisher_media(uint8_t mode);
  // Players of the session's application; 0 without one.
  int player_count();

  // ---- the internal form (defined with the RTMP-to-RTSP bridge) ----
  bool publish();
  int init_pcm(int32_t codec);
  int init_aac(const std::string& sequence_header);
  int init_video(uint32_t codec_id, const std::string& sequence_header);

  // Method handlers; each queues one reply on the connection.
  int on_options(RTSPPackage& request);
  int on_announce(RTSPPackage& request);
  int on_describe(RTSPPackage& request);
  int on_setup(RTSPPackage& request);
  int on_play(RTSPPackage& request);
  int on_record(RTSPPackage& request);
  int on_pause(RTSPPackage& request);
  int on_teardown(RTSPPackage& request);
  int reply_cseq(RTSPPackage& request);
  int on_set_parameter(RTSPPackage& request);

  uint8_t transport = 0;         // last accepted SETUP: 0 interleaved, 1 UDP
  bool media_started = false;    // the publisher's port pair is taken
  uint32_t player_transport = 0; // 0 none yet, 1 UDP, 2 interleaved
  std::string url;
  RTSPApplication* application = nullptr;  // set by the application
  // Listed with a stream as publisher or player (the listener's sweep of
  // silent unregistered connections reads it from the housekeeping thread).
  std::atomic<bool> registered{false};

  // Used by the internal form only.
  std::string sdp_host;
  LogHuge log_limiter;
  int32_t nal_length_size = 4;
  video_param_sets param_sets;

 private:
  // Stream URL, authorisation and public address of ANNOUNCE and DESCRIBE;
  // false when the authorisation callback refuses, or when the call went to
  // another thread (deferred_role_ set: the request is answered later).
  bool admit_url(RTSPPackage& request, const char* role);
  // One request by its method.
  void handle_request(RTSPPackage& request);
  // Tells the listener whether the connection only waits for its client.
  void note_idle();
  // Holds the request and starts the call; the connection reads nothing
  // until the verdict is in.
  void ask_authorisation(std::unique_ptr<RTSPPackage> request, const std::string& role);
  // I/O worker only.
  bool dispatching_ = false;
  std::string deferred_role_;
  std::string verdict_role_;  // the replayed request's role and verdict
  bool verdict_granted_ = false;
  std::unique_ptr<RTSPPackage> held_request_;
  std::string held_role_;
  std::shared_ptr<verdict_wait> auth_wait_;
  int send_reply(const RTSPResponse& response, const std::string& body = std::string());
  int reply_status(RTSPPackage& request, const char* status, const char* reason);
  // A request's Session header names this connection's session (or is
  // absent).
  bool session_matches(RTSPPackage& request);
  // The id with the time-out after which a silent client is closed.
  std::string session_header() const;
  // The DESCRIBE request's URL, query kept, ending in "/".
  static std::string content_base(const RTSPPackage& request);
  // Next interleaved channel for a SETUP that chose none.
  uint16_t next_channel_ = 0;
  std::string local_host();
};
