// The records the GB28181 service passes between its manager, its SIP
// endpoint and the management API: accepted platforms, registered devices,
// their catalog channels and the description of one call.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

class SIPApplication;

// One platform entry of "gb28181.xml".
struct SipPlatform {
  std::wstring name;
  std::wstring id;      // our SIP identity towards devices of the platform
  std::wstring devid;   // the user name devices register with
  std::wstring realm;   // Digest realm of the challenge
  std::wstring passwd;  // shared Digest secret
};

// One catalog channel of a device.
struct SipChannel {
  std::string name, id, model, status, address;
};

// One registered device. The applications are owned by the manager's
// registry (created and deleted only there, under its lock); copies of a
// device made outside the registry carry none.
struct SipDevice {
  std::string id;           // the registering user name
  std::string host, port;   // first Via of the REGISTER
  std::string server_host;  // our own address as the device reached it (never a name the device chose)
  uint32_t tick = 0;        // registration or last keepalive
  int32_t connection = 0;   // the TCP connection its REGISTER came on; 0 over UDP
  // channel id -> application; most recently added first.
  std::deque<std::pair<std::string, SIPApplication*>> applications;
  std::deque<SipChannel> channels;  // catalog order
  // Channels whose INVITE was refused or went unanswered: how often in a
  // row, and the tick before which they are not invited again.
  struct invite_backoff {
    uint32_t refusals = 0;
    uint32_t not_before = 0;
  };
  std::map<std::string, invite_backoff> backoff;
};

// What the manager and the SIP endpoint exchange about one call.
struct SipCall {
  std::string device_id, channel_id, device_host;
  std::string sdp;
  std::string route_target;  // "sip:" host ":" port of the device
  std::string server_host;  // our address towards the device (Via, From, Contact)
  std::string media_host;   // our address for its media (SDP c= and o=)
  int32_t connection = 0;   // TCP connection of the device; 0 over UDP
  uint16_t device_port = 0;
  uint16_t rtp_port = 0;
  uint16_t audio_rtp_port = 0;  // 0: audio shares rtp_port
  int32_t call_id = 0;
  int32_t dialog_id = 0;
};
