// What the stream hub needs of the RTMP connections it serves: the session
// that publishes or plays a stream (RTMPSession) and the outgoing forward of
// a stream to another server (RTMPForwardBase). Both are message layers
// (RTMPBase): the hub queues shared chunk encodings with send_message and
// per-connection messages (sequence headers, metadata) with send_packet.
// The RTMP service and the forwarding client supply the connection side.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "rtmp/amf.h"
#include "rtmp/chunk_encoder.h"
#include "rtmp/policy_tables.h"
#include "rtmp/stream_status.h"

class RTMPApplication;

class RTMPSession : public RTMPBase {
 public:
  RTMPSession() = default;
  ~RTMPSession() override = default;

  // Read by the hub; written by the session's command handling before it
  // registers with the hub.
  std::string app_url;  // the connect command's tcUrl
  std::string stream_name;
  AMFObject connect_object;
  AMFObject metadata;
  stream_source source;
  bool record = false;  // publishes into the record application "rec"

  // A player's place in its stream's fan-out; read and written only under
  // the application's subscriber lock. (RTMPBase::paused stops every send.)
  bool video_started = false;
  bool audio_header_sent = false;
  bool gop_catchup = false;
  uint32_t gop_lag = 0;
  // Tick since which a player has waited for a publisher of its stream.
  uint32_t waiting_since = 0;

  // The stream URL: application URL, "/", stream name.
  virtual std::string get_url() const;
  // The "onMetaData" data message body of the metadata object.
  virtual void build_metadata(std::string& out) const;

  // The stream this session publishes or plays. The registry clears it (under
  // the session's own lock) before it deletes an application, so feed_media
  // never reaches a deleted one.
  void set_application(RTMPApplication* application);
  RTMPApplication* application() const;
  // A publisher's media message into its stream; without a stream the buffer
  // is deleted. Always takes the buffer.
  void feed_media(SharedBuffer* buffer);

  // ---- supplied by the connection ----
  // False for the internal sessions of bridged sources.
  virtual bool has_socket() const = 0;
  // Closes the connection (queued data is still sent).
  virtual void close_session() = 0;
  // For closing after the caller lets go of the lock that keeps this session
  // alive: called under that lock, it returns a closer that stays safe to
  // run once the session may have left (empty without a connection). The
  // connection overrides it with one that holds the connection meanwhile;
  // this one suits sessions that outlive their caller.
  virtual std::function<void()> closer() {
    if (!has_socket()) return {};
    return [this] { close_session(); };
  }
  // Closes the session when it has been idle longer than rtmp/maxidle.
  virtual void check_max_idle() = 0;
  virtual std::string peer_address_text() const = 0;
  virtual std::string uptime_text() const = 0;

 private:
  mutable std::mutex application_lock_;
  RTMPApplication* application_ = nullptr;
};

class RTMPForwardBase : public RTMPBase {
 public:
  // The forward's own view of the fan-out, under the application's lock.
  bool video_started = false;
  bool audio_header_sent = false;

  // Read under the forward's own lock (after the application's).
  virtual bool is_closed() = 0;
  // The remote server accepted the publish.
  virtual bool is_publishing() = 0;
  // Disconnects; the owner deletes it afterwards.
  virtual void stop() = 0;
  // Serves the same target and rewrite as the task.
  virtual bool matches(const forward_task& task) = 0;
  // A task that would rebuild this forward (fresh tries).
  virtual forward_task make_task() = 0;
};
