// RTMPServerSession: one accepted RTMP or RTMPS connection after its
// handshake: the protocol control messages, the AMF commands (connect,
// createStream, publish, play, pause...), the publisher's metadata and media,
// its registration with the stream registry, its log name and the idle rule.
//
// A session takes one role for its life: publisher of one stream (with
// optional announced sub-streams, never registered) or player of one stream.
// It holds at most one registration (kind and stream URL), made only after
// admission and undone when the connection closes; a command that asks for
// the other role is refused.
//
// Threads: commands and media run on the connection's worker; check_max_idle
// on the housekeeping thread; replies and fan-out go through send_message.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "media/media_meta.h"
#include "rtmp/amf.h"
#include "rtmp/rtmp_handler.h"

// The authorisation callback the sessions ask (type, role, target); the
// HTTP service installs its own at start-up. Without one, a configured
// "authurl" refuses every client.
using rtmp_auth_check = bool (*)(const std::string& type, const std::string& role, const std::string& target);
void set_rtmp_auth_check(rtmp_auth_check check);
// Asks the installed callback with type "rtmp".
bool rtmp_check_auth(const std::string& role, const std::string& target);
// The asynchronous form the sessions of the listener use when it is
// installed: the call runs elsewhere and done(verdict) is called on that
// thread (or at once); the session resumes on its own worker. Admission
// then never holds the threads that deliver media.
using rtmp_auth_check_async = void (*)(const std::string& type, const std::string& role, const std::string& target,
                                       std::function<void(bool)> done);
void set_rtmp_auth_check_async(rtmp_auth_check_async check);
// Time an accepted connection has to finish its handshake and publish or
// play: "sock/conntimeout" seconds, 10 s when that is 0.
uint32_t rtmp_admission_limit_ms();

// Registers session as the publisher of url unless the stream already has
// one or (limit_new_streams) a new stream would exceed "maxcount": the tests
// and the registration are one step for all publishers, RTMP and bridged.
enum : int { kAdmitOk = 0, kAdmitHasPublisher = 1, kAdmitMaxCount = 2, kAdmitNoMemory = 3 };
int rtmp_admit_publisher(const std::string& url, RTMPSession* session, bool limit_new_streams);

// "rtmp-player" (2), "rtmp-publisher" (3), "rtmp-none" otherwise.
std::string rtmp_role_name(uint32_t role);
// An ISO 8601 duration: PT0S, PT2S, PT1M1S, PT1H0M0S, P1DT1H1M2S.
std::string rtmp_duration_text(uint64_t ms);
// The property's text when it is a string, else empty.
std::string amf_get_string(const AMFObject& object, const std::string& key);

// One further stream a publisher announces on its connection.
struct RTMPSubSession {
  virtual ~RTMPSubSession() = default;
  uint32_t stream_id = 0;
  std::string unused_text1, unused_text2;
  std::string name;
  std::string unused_text3;
  AMFObject unused_object;
  RTMPApplication* application = nullptr;
};

class RTMPServerSession : public RTMPHandler, public MediaMeta {
 public:
  RTMPServerSession(int fd, Brennick::CIocpServer* server);
  ~RTMPServerSession() override;

  // ---- message layer ----
  bool handle_message() override;
  std::string describe(std::string& text, bool detail) override;
  // Drops the buffers, stops queuing, undoes the registration.
  void on_close() override;

  // Replays a command that waited for the authorisation verdict, then goes
  // on with the bytes held back meanwhile.
  int handleResume() override;
  int handleData() override;
  bool input_held() const override { return awaiting_verdict_.load(); }
  bool awaiting_verdict() const { return awaiting_verdict_.load(); }

  // ---- hub ----
  void check_max_idle() override;
  std::string uptime_text() const override { return get_age(); }

  // ---- commands ----
  bool amf_cmd(AMFReader& reader);
  bool handle_connect(double txid, AMFReader& reader);
  bool handle_createstream(double txid);
  bool handle_releasestream(double txid);
  bool handle_deletestream(AMFReader& reader);
  bool handle_getstreamlength(double txid, AMFReader& reader);
  bool handle_fcpublish(double txid, AMFReader& reader);
  bool handle_publish(double txid, AMFReader& reader);
  bool handle_fcunpublish(AMFReader& reader);
  bool handle_play(AMFReader& reader);
  bool handle_play2(double txid, AMFReader& reader);
  bool handle_pause(double txid, AMFReader& reader);
  bool start_play();
  bool handle_amf_meta(const SharedBuffer& message, uint32_t stream_id);
  bool handle_setdataframe(AMFReader& reader);
  bool handle_onmetadata(AMFReader& reader);

  // ---- replies ----
  void send_result(double txid, const AMFValue& first, const AMFValue& second);
  void send_window_ack_size();
  void send_peer_bandwidth();
  void send_chunk_size();
  void send_bwdone();
  void send_user_control(bool begin);
  void send_ping_response(const uint8_t* bytes);
  // "onStatus" with level "status", the code and the description.
  void send_on_status(uint32_t chunk_stream, uint32_t message_stream, const char* code, const char* description);
  void send_status(uint32_t chunk_stream, uint32_t message_stream, const char* level, const char* code,
                   const std::string& description);

  // ---- naming ----
  std::string stream_url(const std::string& name) const;
  std::string get_stream_url() const { return stream_url(stream_name); }
  std::string get_url() const override { return get_stream_url(); }
  std::string get_app_url() const { return app_url; }
  std::string get_host() const;
  std::string get_age() const;
  // The bit rate of what the peer sent since the session began.
  std::string get_bitrate() const;
  bool is_valid_stream_name() const;

  // ---- fields ----
  bool player_registered = false;
  // The one grant of the authorisation callback: its role and stream name.
  bool authorised = false;
  std::string authorised_role;
  std::string authorised_name;
  bool gop_replay_active = false;
  uint32_t gop_replay_position = 0;
  uint32_t next_stream_id = 1;
  std::string stream_query;
  std::deque<RTMPSubSession> sub_streams;
  uint32_t creation_tick;
  uint32_t connect_tick = 0;
  bool connected = false;
  // The registration this session holds: kind (role) and stream URL. The
  // listener's idle sweep reads the kind from its own thread.
  std::atomic<uint32_t> registered_kind{kRoleNone};
  std::string registered_url;

 private:
  bool fail(const std::string& text);
  // Refusals answered before the connection ends: "_error" to connect, an
  // error "onStatus" to publish (with the error text set) and play.
  bool refuse_connect(double txid, const std::string& text);
  bool refuse_publish();
  bool refuse_play(const std::string& text);
  // Sets the stream name from a play argument (query cut, application path
  // prefixed); returns the full name with its query.
  std::string play_name(const std::string& argument);
  // The command object in front of every handler's arguments.
  bool read_command_object(AMFReader& reader, const char* name);
  // Name derivation of the publishing commands; false with error_text set.
  bool derive_publish_name(const std::string& argument, bool fcpublish, std::string& name, std::string& full_name);
  // Authorisation for (role, name): asked unless already granted for both.
  // False with awaiting_verdict_ set: the asynchronous call is out and the
  // command is replayed when it answers.
  bool authorise(const char* role, const std::string& name, const std::string& full_name);
  // Admitted: the stricter limits of a fresh connection no longer apply.
  void admit_session();
  // The main stream's admission and registration, as one step against the
  // registry; false with error_text set.
  bool register_publisher(const std::string& url, const char* has_publisher_text, const char* max_count_text);
  bool admit_publish(const std::string& name, const std::string& full_name, const char* has_publisher_text,
                     const char* max_count_text, bool* sub_stream);
  void replace_metadata(const AMFObject& object);
  // The paused flag, under the stream's lock (the fan-out reads it there)
  // and the send-queue lock (send_message reads it there).
  void set_paused(bool on);
  void apply_shrink_policy();

  // Keeps the published stream's buffer pool alive while the decoder
  // reassembles into it.
  std::shared_ptr<RTMPApplication> application_ref_;

  // An authorisation call in flight: shared with its callback, which holds
  // it weakly, so a session closed meanwhile is never touched.
  struct auth_wait {
    std::mutex lock;
    bool done = false;
    bool granted = false;
    std::string role, name;
  };
  std::shared_ptr<auth_wait> auth_wait_;
  std::atomic<bool> awaiting_verdict_{false};
  std::string held_command_;  // AMF0 payload of the command to replay
  std::string current_command_;
};
