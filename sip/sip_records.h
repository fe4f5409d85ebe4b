// The records the GB28181 service passes between its manager, its SIP
// endpoint and the management API: accepted platforms, registered devices,
// their catalog channels and the description of one call.
#pragma once

#include <cstdint>
#include <deque>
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
  std::string server_host;  // host of the REGISTER's request URI: our address as the device sees it
  uint32_t tick = 0;        // registration or last keepalive
  // channel id -> application; most recently added first.
  std::deque<std::pair<std::string, SIPApplication*>> applications;
  std::deque<SipChannel> channels;  // catalog order
};

// What the manager and the SIP endpoint exchange about one call.
struct SipCall {
  std::string device_id, channel_id, device_host;
  std::string sdp;
  std::string route_target;  // "sip:" host ":" port of the device
  std::string server_host;
  uint16_t device_port = 0;
  uint16_t rtp_port = 0;
  int32_t call_id = 0;
  int32_t dialog_id = 0;
};
