// SIPApplication: turns the MPEG-PS over RTP of one catalog channel into a
// live stream of the hub. It takes an RTP/RTCP port pair, receives on it,
// and its own "swap:in" thread moves the queued packets through the
// RTP-to-RTMP assembler into an internal publisher of
// "rtmp://<server host>/live/<channel id>".
//
// Threads: start and on_answer run under the manager lock on "sip:server"
// or "thread:manager"; stop runs without it. Datagrams are queued by the
// "us:select:work" threads of the two UDP servers; only the "swap:in"
// thread takes them and feeds the hub.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "rtp/rtp_rtmp.h"
#include "rtp/rtp_udp_server.h"
#include "rtp/sdp_parse.h"
#include "rtmp/swap_task.h"

class RTMPBridgeSession;

class SIPApplication {
 public:
  SIPApplication();
  virtual ~SIPApplication();
  SIPApplication(const SIPApplication&) = delete;
  SIPApplication& operator=(const SIPApplication&) = delete;

  // Failures are logged; the application then runs without a publisher or
  // without ports.
  void start(const std::string& url);
  void stop(const std::string& url);
  bool on_answer(const std::string& sdp, const std::string& server_host);
  bool start_rtp();
  void stop_rtp();

  uint16_t rtp_port() const { return rtp_port_; }
  const std::string& name() const { return name_; }
  bool has_publisher() const { return publisher_ != nullptr; }
  // The tick of the publisher's last frame; false without a publisher.
  bool publisher_tick(uint32_t& tick) const;

  // The dialog of its INVITE, written by the manager when the call is answered.
  int32_t call_id = 0;
  int32_t dialog_id = 0;
  std::string route_target;

  static constexpr uint16_t kVideoPayloadType = 96;  // MPEG-PS
  static constexpr uint16_t kAudioPayloadType = 0;   // G.711 mu-law
  static constexpr int kPortAttempts = 300;

 private:
  int feed(task_args* args);
  int drain();

  uint8_t started_ = 0;
  std::atomic<uint8_t> feeding_{0};
  uint16_t rtp_port_ = 0;
  std::string name_;
  std::string publisher_url_;
  SdpParse sdp_;
  Brennick::RTP_RTMP assembler_;
  SwapInTask swap_;
  bool swap_started_ = false;
  RTPUdpServer rtp_server_{false};
  RTPUdpServer rtcp_server_{false};
  RTMPBridgeSession* publisher_ = nullptr;
};
