// HTTPSession: the server side of one accepted HTTP or HTTPS connection. It
// dispatches every parsed request by method and path to one route handler,
// holds the state those handlers share (session kind, streamed file, viewer
// registration, FLV subscription), pumps file output and unregisters itself
// from every registry when the connection closes.
//
// Threads: handle_message(), fill_output() and on_close() run on the
// connection's completion worker, one at a time. send_frame() is called by
// the stream hub's FLV fan-out (publisher or "swap:out" thread) and on_task()
// by an "http:task" thread; both only queue on the connection under its
// send-queue lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "http/http_handler.h"
#include "http/http_package.h"
#include "media/media_meta.h"
#include "net/verdict_wait.h"
#include "rtmp/flv_swap.h"
#include "rtmp/media_buffer.h"

namespace Brennick {
class CIocpServer;
class tcp_send_data;
}  // namespace Brennick

// The kind of a session; set by the route that answers the request.
enum HttpSessionType : int32_t {
  http_session_plain = 0,     // plain request (initial)
  http_session_flv = 1,       // HTTP-FLV subscriber
  http_session_hls = 2,       // live playlist or TS segment, recorded segment
  http_session_dash = 3,      // live manifest or segment
  http_session_websocket = 4, // WebSocket-FLV subscriber or signalling socket
  http_session_download = 5,  // file download
  http_session_wait_file = 6, // waiting for a live file that does not exist yet
};

class HTTPSession : public HTTPHandler, public flv_subscriber {
 public:
  // https: the listener's TLS flag (it selects the words of describe()).
  HTTPSession(int fd, Brennick::CIocpServer* server, bool https);
  ~HTTPSession() override;

  // Takes the oldest complete request from the parser, dispatches it and
  // deletes it. 0.
  int handle_message() override;
  // Queues the next file block of a HLS, DASH or download session.
  int fill_output() override;
  // Log prefix: "http-flv(obj: ...)", "https-hls(obj: ...)", "websock-flv..."
  // ...; empty for the plain, DASH and waiting kinds.
  std::string describe() override;
  // The listener's close hook: drops the connection's buffers and the FLV
  // subscription. (CTcpHandler::close() stays the protocol-initiated close.)
  void on_close();
  using CTcpHandler::close;

  // The authorisation gate shared by the handlers: local peers are admitted
  // without a call; otherwise the authorisation URL decides. A refusal
  // answers 401 "Unauthorized(third)" and returns false. While a request is
  // dispatched from handle_message() the call goes to the authorisation
  // workers instead: the gate then returns false without an answer, the
  // request is held and dispatched again once the verdict is in.
  bool check_auth(const std::string& role, const HttpPackage& request);
  // The same decision without an answer (always a direct call).
  bool admitted(const std::string& role, const HttpPackage& request);
  // A held request is waiting for its authorisation verdict.
  bool awaiting_verdict() const { return awaiting_verdict_.load(); }
  // The connection's worker, when the verdict has come: the held request is
  // dispatched again, then the bytes that arrived meanwhile are read.
  int handleResume() override;
  // Nothing is read while a verdict is awaited: later requests stay in the
  // input ring, so answers keep their order.
  int handleData() override;

  // ---- route handlers; every one answers the request itself ----
  // GET under "/" + live application + "/": HTTP-FLV, WebSocket-FLV, live
  // HLS and DASH, the signalling socket.
  int handle_live(const std::string& path, const std::string& host, HttpPackage& request);
  // 0 subscribed; -1 refused or failed before the answer; -2 the hub
  // refused the subscription.
  int handle_http_flv(const std::string& url, HttpPackage& request);
  // 0 upgraded (and subscribed when url is not empty); -1, -2, -3 failures.
  // An empty url only upgrades the connection.
  int upgrade_websocket(const std::string& url, HttpPackage& request);
  // Called by the hub for every framed piece (keep: the drop policy must let
  // it pass); queues or drops it. The result of the write-interest request
  // (0 when none was needed).
  int send_frame(Brennick::tcp_send_data* buffer, bool is_audio, bool keep) override;
  // The FLV delivery's view of the session (type, per-subscriber state, and
  // the close when the stream ends).
  uint32_t flv_type() override;
  bool flv_until_close() override { return flv_until_close_; }
  MediaMeta& flv_meta() override;
  void close_flv() override;
  // The send callback of the WebSocket handler: queues the bytes.
  void websocket_send(const std::string& bytes);

  // Live HLS/DASH files and HEAD requests; vhost_path is httpVhostPath(host,
  // path). 0 answered or queued; 110 bad playlist path; 1001 unlisted
  // suffix; 1006 segment file cannot be opened.
  int handle_hls_dash(const std::string& vhost_path, HttpPackage& request);
  // Run by an "http:task" thread for each queued session: 2019 keeps it
  // queued, 0 takes it off the list.
  int on_task();

  // "/rec/...": recordings, their playlists and listings.
  int handle_rec(const std::string& path, const std::string& host, HttpPackage& request);
  int handle_rec_playlist(const std::string& rec_path, HttpPackage& request);
  // Run from on_task(): the listing of listing_name (or of the folders).
  int send_rec_listing();

  // "/vod" and "/ims" downloads, home pages.
  int handle_download(const std::string& path, HttpPackage& request);
  // head_only: the answer's head without its body (HEAD).
  int send_file(const std::string& path, HttpPackage& request, bool head_only = false);
  int send_home_file(const std::string& path, HttpPackage& request, bool head_only);
  // Answers with a file of local: the head (or a refusal), then its bytes
  // streamed from disk, head and first block in one send buffer. 0, or 1005
  // without a send buffer.
  int stream_file(const std::wstring& local, const std::string& content_type, HttpPackage& request,
                  bool head_only, bool empty_is_missing);
  int handle_home_file(const std::string& path, HttpPackage& request);

  // Multipart upload to "/vod" or "/ims". -1 when refused, else 0.
  int handle_upload(const std::string& path, HttpPackage& request);

  // API, IPTV and WebRTC gates.
  int handle_api(const std::string& path, HttpPackage& request);
  int handle_webrtc_socket(HttpPackage& request);
  int handle_iptv(HttpPackage& request);
  int handle_whip(HttpPackage& request);
  int handle_whep(HttpPackage& request);
  int handle_wms(const std::string& url, HttpPackage& request);

  // True for the HTTPS listener's sessions.
  bool is_https() const { return https_; }
  // The connection's identity counter (0 before it is registered).
  uint64_t connection_id() const;

  // ---- session state shared by the route handlers ----
  bool dash_manifest = false;
  bool hls_playlist = false;
  // The queued playlist request was a HEAD: the task answers the head only.
  bool playlist_head_only = false;
  // Handed to the HTTP task pool; the destructor takes it off the pool.
  // Cleared by the task thread when it drops the session from its list.
  std::atomic<bool> queued_on_task{false};
  ShrinkPolicy shrink_policy;
  // Registered as an HLS/DASH viewer of this stream URL (empty: not).
  std::string viewer_url;
  // Written by the route handlers on the worker and by the task thread that
  // answers a waiting session; read by both and by the viewer count.
  std::atomic<HttpSessionType> type{http_session_plain};
  uint32_t tick = 0;
  std::atomic<uint32_t> not_found_count{0};
  uint32_t dropped_audio = 0;
  uint32_t dropped_video = 0;
  MediaMeta meta;
  std::wstring listing_name;
  std::wstring task_file;

 protected:
  bool output_in_progress() override;

 private:
  void dispatch(HttpPackage& request);
  // Decided from a request's head before its body is read: how much body
  // its route takes, and (for uploads) the authorisation gate, so that no
  // body is held or spooled for a route that would refuse it.
  HttpParse::body_rules rules_for_request_head(HttpPackage& request);
  // The answer to a CORS preflight (OPTIONS) for a route a page may call.
  void answer_preflight(const HttpPackage& request);
  // HEAD of a download or a home page: the GET answer's head only.
  bool answer_head(const std::string& path, HttpPackage& request);
  // HTTP-FLV to an HTTP/1.0 client: bare tags, the body ends with the
  // connection. Set before the subscription, read by the hub's fan-out.
  bool flv_until_close_ = false;
  // Set once a stalled reader was cut off (fan-out thread only).
  bool flv_stalled_ = false;

  // ---- authorisation on the workers (see check_auth) ----
  // Starts the call for held_request_ and pauses the connection.
  void ask_authorisation(const std::string& role);
  // Connection worker only.
  bool dispatching_ = false;         // inside handle_message()'s dispatch
  std::string deferred_role_;        // the gate asked for this role elsewhere
  std::string refused_role_;         // the verdict for the replayed request
  std::string held_role_;
  std::unique_ptr<HttpPackage> held_request_;
  std::shared_ptr<verdict_wait> auth_wait_;
  // Read by the listener's sweep too.
  std::atomic<bool> awaiting_verdict_{false};

  const bool https_;
};
