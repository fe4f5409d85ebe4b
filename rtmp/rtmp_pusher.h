// The outgoing RTMP (or RTMPS) publish connection through which a stream is
// forwarded to another server: connect, client handshake, connect /
// releaseStream / FCPublish / createStream / publish, the publisher's
// metadata, then the stream's audio and video.
//
// Lifecycle: construct; connect(target, timeout) (socket, poll thread,
// handshake); configure (set_stream_name, set_connect_props, set_metadata,
// set_rule_kind, set_publish_url); start_publish(); media flows through
// send_message() until the connection breaks (is_closed()) or the owner
// calls stop(); stop() may be called more than once and comes before delete.
//
// Threads: connect, start_publish and the waits run on the thread that
// builds forwards; handleData and everything it calls (handle_message, the
// command answers) on the client's poll thread; send_message on the
// stream's swap:out thread. The send-queue lock (output.lock) guards the
// closed flag, the queue and the per-connection encoder state; the step
// flags are atomics written by the poll thread and read by the waiter.
//
// Media is encoded for this connection only (header compression, the
// message stream id the target assigned): the stream's shared encoding
// carries message stream 1, which a target may not have given us.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/ring_buffer.h"
#include "net/client_sock.h"
#include "rtmp/amf.h"
#include "rtmp/hub_session.h"
#include "rtmp/policy_tables.h"

class RTMPAppBase;

class RTMPPusher : public Brennick::CClientSock, public RTMPForwardBase {
 public:
  enum : uint32_t { kStateMessages = 3, kStateHandshake = 4 };
  // The largest message a publish connection accepts from its target: it
  // only ever receives commands and control messages.
  static constexpr uint32_t kMaxIncomingMessage = 1u << 20;

  RTMPPusher(RTMPAppBase* application, bool tls);
  ~RTMPPusher() override;

  // ---- client socket ----
  // 0, or 102 when no host of the target answered, the poll thread did not
  // start or the handshake failed (the connection is stopped then).
  int connect(const std::string& target, int timeout_ms);
  void on_close() override;
  int handleData(const uint8_t* bytes, int32_t n) override;
  // Leaves the owner's forward list, stops the poll thread and closes.
  void stop() override;

  // ---- message layer ----
  bool handle_message() override;
  // -1 closed, -2 media before the publish was accepted, 1005 no send
  // buffer, else the output request's result (0).
  int send_message(SharedBuffer* buffer) override;
  JMutex* send_lock() override { return &output.lock; }
  std::string describe(std::string& text, bool detail) override;
  bool is_closed() override;
  bool is_publishing() override;

  // ---- configuration (before start_publish) ----
  void set_stream_name(const std::string& name) { stream_name_ = name; }
  void set_metadata(const AMFObject& metadata) { metadata_ = metadata; }
  void set_rule_kind(uint8_t kind) { rule_kind_ = kind; }
  // The URL published to; when it splits into an application URL and a
  // stream name they replace the forwarder's.
  void set_publish_url(const std::string& url);
  // A copy of the publisher's connect object, marked with this server's
  // RTMP port ("corvane") and central-server id ("center_id").
  void set_connect_props(const AMFObject& object);

  // Sends connect and waits for the publish to be accepted: 0, or 112.
  int start_publish();

  // A fresh task for the same forward (5 tries).
  forward_task make_task() override;
  bool matches(const forward_task& task) override;

  std::string target() const { return target_; }
  std::string stream_name() const { return stream_name_; }
  std::string app_url() const { return app_url_; }
  std::string rewrite() const { return rewrite_; }
  uint8_t rule_kind() const { return rule_kind_; }
  bool tls_enabled() const { return tls_wanted; }
  uint32_t state() const { return state_.load(); }
  const AMFObject& connect_props() const { return connect_props_; }

  // Called once by the first stop(): the owner drops the forward from its
  // list (RTMPAppBase::delete_forward). Set by whoever owns the forward.
  std::function<void(RTMPPusher&)> on_stopped;

 private:
  int start_handshake();
  int read_handshake();
  // 0 once flag is set; 108 when the connection closed; 112 when no
  // message arrived for rtmp/fwdtimeout.
  int wait_step(const std::atomic<bool>& flag);
  void send_connect();
  bool handle_amfcmd(const SharedBuffer& message, bool amf3);
  bool handle_result(double transaction, AMFReader& reader);
  bool handle_status(AMFReader& reader);
  bool handle_data_message(const SharedBuffer& message, uint32_t message_stream);
  void send_command(const std::string& payload);
  void send_ping_response(uint32_t value);
  void send_window_ack_size(uint32_t size);
  void send_metadata();
  // Queues raw bytes (handshake blocks) on the connection.
  bool queue_bytes(const uint8_t* bytes, size_t n);
  // A control buffer of the stream's (a sequence header) as this connection
  // must send it: with its message stream id, and with the compression state
  // of its chunk stream reset. Null when it cannot be had.
  Brennick::tcp_send_data* adapt_control(SharedBuffer& buffer);
  bool fail(const std::string& text);
  // Every received message and handshake block restarts the step wait.
  void touch();

  RTMPAppBase* application_;
  bool closed_ = false;  // under output.lock
  uint8_t rule_kind_ = kRuleVhost;
  std::atomic<bool> handshake_done_{false};
  std::atomic<bool> published_{false};
  std::atomic<bool> stopped_{false};
  std::string target_;
  std::string rewrite_;
  std::string app_url_;
  std::string stream_name_;
  AMFObject connect_props_;
  AMFObject metadata_;
  std::atomic<uint32_t> wait_tick_{0};
  std::atomic<uint32_t> state_{kStateHandshake};
  std::unique_ptr<ring_buffer> input_;
};
