// SIPServer: the SIP endpoint of the GB28181 service, playing the platform
// side. Devices register under Digest authentication, report keepalives,
// catalogs and alarms in MANSCDP MESSAGEs, and are invited to send one
// channel's media as MPEG-PS over RTP.
//
// Transports: UDP, and TCP on the same port (messages framed by their
// Content-Length); requests to a device that registered over TCP go over
// the connection its REGISTER came on, and once that has closed over a
// connection of our own to the address its Via names. The "sip:server" thread reads both
// and runs the transaction timers. Answers go where the top Via says
// (received/rport, RFC 3581), and every address this endpoint writes is one
// of its own: the configured public one, or the one the device reached. Transactions are kept as far as the service
// needs them: retransmitted requests get the answer already sent, our own
// requests are retransmitted until answered (RFC 3261 timers A/E, give-up
// after 32 s), 2xx retransmissions of an INVITE get the ACK again.
//
// The event thread sleeps in poll() until a socket is readable or the next
// timer (a retransmission, a time-out, an expiry) is due; with nothing
// pending it sleeps without a time-out. Other threads that send or start a
// transaction wake it through an eventfd, so it recomputes what to wait
// for; stop wakes it the same way.
//
// The library lock (lock_) guards the socket, the transaction and call
// tables; it is never held while the manager is called, so the manager may
// call make_call/hang_up/query_catalog from any thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/jmutex.h"
#include "net/thread.h"
#include "net/udp_server.h"
#include "sip/sip_message.h"
#include "sip/sip_records.h"

// Where a message came from or goes to.
struct sip_peer {
  // UDP: where datagrams go. TCP requests: where a new connection goes
  // when `connection` has closed.
  sockaddr_storage address{};
  int32_t connection = 0;  // TCP connection id; 0 for UDP
  std::string local_host;  // our address the message arrived on
  bool may_connect = false;  // a request to a device, not an answer
};

class SIPServer {
 public:
  SIPServer();
  ~SIPServer();
  SIPServer(const SIPServer&) = delete;
  SIPServer& operator=(const SIPServer&) = delete;

  // Binds the "sip" port on all addresses of the configured family.
  std::wstring start(const std::string& address);
  std::wstring stop();
  std::string local_address(const std::string& hint);

  // A call id for make_call, taken before the INVITE goes out so that the
  // caller can know its call by it from the first answer on.
  int32_t reserve_call_id();
  // call.call_id: one from reserve_call_id, or 0 for a fresh one.
  int make_call(const SipCall& call);
  int hang_up(const SipCall& call);
  int query_catalog(const std::string& sn, const SipDevice& device);

  bool running() const { return running_.load(); }
  // The port in our URIs: the configured one, or the bound one when 0 was asked.
  uint16_t sip_port() const { return port_; }

  // One received datagram, as the event thread handles it (arrived on the
  // loopback address unless said otherwise).
  void handle_datagram(const char* data, size_t length, const sockaddr_storage& peer);
  void handle_message(const char* data, size_t length, const sip_peer& peer);
  // Retransmissions and time-outs due at `now` (ms tick).
  void run_timers(uint32_t now);

  static constexpr uint32_t kTimerT1 = 500;
  static constexpr uint32_t kTimerT2 = 4000;
  static constexpr uint32_t kTransactionTimeout = 64 * kTimerT1;
  // An issued nonce is honoured this long.
  static constexpr uint32_t kNonceLifetime = 3600 * 1000;
  static constexpr size_t kMaxNonces = 4096;
  static constexpr size_t kMaxCachedAnswers = 1024;
  static constexpr size_t kMaxDatagram = 65535;
  static constexpr size_t kMaxTcpHead = 16384;
  static constexpr size_t kMaxTcpBody = 65536;
  static constexpr size_t kMaxTcpOutput = 1 << 20;
  static constexpr size_t kMaxTcpConnections = 1024;
  // A connection that never completes a message, or falls silent.
  static constexpr uint32_t kTcpHeadTimeout = 30 * 1000;
  static constexpr uint32_t kTcpIdleTimeout = 15 * 60 * 1000;
  // A connection of ours to a device that does not complete.
  static constexpr uint32_t kTcpConnectTimeout = 5 * 1000;
  // DSCP AF31 (26) in the TOS byte / traffic class.
  static constexpr int kSignallingTos = 26 << 2;
  // The listening TCP socket (-1 when none); for tests.
  int tcp_listener() const { return tcp_listener_; }
  int udp_socket() const { return socket_.fd; }
  // Waits the event thread began without a time-out (nothing pending);
  // tests watch it to know the thread sleeps.
  uint64_t idle_sleeps() const { return idle_sleeps_.load(); }

 private:
  struct client_transaction {
    std::string branch;
    std::string method;
    std::string text;
    sip_peer target;
    uint32_t next_send = 0;
    uint32_t interval = kTimerT1;
    uint32_t deadline = 0;
    bool retransmit = true;
    int32_t call_id = 0;  // INVITE and BYE
  };
  struct call_record {
    int32_t call_id = 0;
    int32_t dialog_id = 0;
    std::string call_id_text;
    std::string from;        // our From header value with tag
    std::string to_uri;      // "sip:channel@host:port"
    std::string to;          // To header value, with the remote tag once answered
    std::string remote_target;
    std::string server_host;
    std::string subject;
    std::string invite_sdp;
    std::string invite_branch;
    uint32_t cseq = 20;
    bool answered = false;
    bool has_reference = false;
    std::string reference;
    std::string ack_text;
    sip_peer ack_target;
    sip_peer target;  // where the INVITE went
  };
  struct cached_answer {
    std::string text;
    sip_peer peer;
    uint32_t expires = 0;
  };
  struct released_call {
    bool has_reference = false;
    std::string reference;
    // A call that ended before any answer (refused or timed out): its
    // channel's application is let go so that the channel is invited again.
    bool unanswered = false;
    int32_t call_id = 0;
    std::string subject;
  };

  struct tcp_connection {
    int32_t id = 0;
    int fd = -1;
    std::string input, output;
    sip_peer peer;
    uint32_t opened = 0, last_active = 0;
    bool framed = false;  // at least one whole message came
    bool connecting = false;  // ours, until the device accepts it
    bool outgoing = false;
  };

  static int event_loop(task_args* args);
  // Under lock_: milliseconds until the earliest timer of the tables and
  // connections, -1 when none is pending.
  int next_timeout_locked(uint32_t now) const;
  // Rouses the event thread when called from another thread (under lock_,
  // so the thread recomputes its wait after the caller's change).
  void wake_event_loop_locked();
  void receive_pending();
  std::wstring start_tcp();
  void accept_pending();
  // Reads what waits; complete messages are appended to out. False when the
  // connection is to be closed.
  bool read_connection_locked(tcp_connection& connection, std::vector<std::pair<std::string, sip_peer>>& out);
  bool flush_connection_locked(tcp_connection& connection);
  // A live connection to the address (one of ours or the device's own), or
  // a new one of ours; 0 when none can be opened.
  int32_t reach_locked(const sockaddr_storage& address);
  void close_connection_locked(int32_t id);
  void expire_connections_locked(uint32_t now);
  // Where the answer to a request goes (RFC 3261 18.2.2, RFC 3581).
  sip_peer answer_target(const osip_message_t* request, const sip_peer& peer) const;
  // Our address as this peer sees it: the configured public SIP address, or
  // the local address its message arrived on.
  std::string own_host(const sip_peer& peer);

  // Answers; each is remembered for retransmissions of the request.
  void send_answer(const osip_message_t* request, osip_message_t* answer, const sip_peer& peer);
  void reply(const osip_message_t* request, int code, const sip_peer& peer);
  void challenge(const osip_message_t* request, const sip_peer& peer);
  void answer_register(const osip_message_t* request, const sip_peer& peer);

  void on_request(const osip_message_t* request, const sip_peer& peer);
  void on_register(const osip_message_t* request, const sip_peer& peer);
  void on_message(const osip_message_t* request, const sip_peer& peer);
  void on_keepalive(const osip_message_t* request, const sip_peer& peer);
  void on_catalog(const osip_message_t* request, const sip_peer& peer, const struct manscdp_message& body);
  void on_bye(const osip_message_t* request, const sip_peer& peer);
  void on_response(const osip_message_t* response);
  void on_call_answered(int32_t call_id, const osip_message_t* response);
  void on_call_released(const released_call& call);

  // Under lock_.
  bool send_locked(const std::string& text, const sip_peer& target);
  void start_transaction_locked(const std::string& branch, const std::string& method, const std::string& text,
                                const sip_peer& target, int32_t call_id);
  call_record* find_call_locked(int32_t call_id);
  call_record* find_dialog_locked(int32_t dialog_id);
  call_record* find_call_by_text_locked(const std::string& call_id_text);
  void release_call_locked(int32_t call_id, std::vector<released_call>& released);
  bool take_nonce_locked(const std::string& nonce, uint32_t now);
  static std::string answer_key(const osip_message_t* request);

  std::string new_branch() const;
  // A request inside the established dialog of record (ACK, BYE), routed
  // through route_target ("sip:host:port").
  sip_request_fields dialog_request(const call_record& record, const char* method, uint32_t cseq,
                                    const std::string& route_target) const;
  static bool resolve_target(const std::string& host, uint16_t port, sockaddr_storage& out);

  Brennick::CUdpServer socket_{true};
  Brennick::CBaseThread thread_;
  std::string address_;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;  // eventfd; the event thread drains it
  std::atomic<uint64_t> idle_sleeps_{0};

  JMutex lock_;
  std::deque<client_transaction> transactions_;
  std::deque<call_record> calls_;
  std::map<std::string, cached_answer> answers_;
  std::map<std::string, uint32_t> nonces_;  // nonce -> issue tick
  int32_t next_call_id_ = 0;
  int32_t next_dialog_id_ = 0;
  std::vector<char> buffer_;
  int tcp_listener_ = -1;
  std::map<int32_t, tcp_connection> connections_;  // under lock_
  int32_t next_connection_id_ = 0;
};
