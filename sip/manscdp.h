// MANSCDP, the XML command set GB28181 carries in SIP MESSAGE bodies: the
// reader of what devices send (keepalive, catalog, alarm) and the writers
// of what the platform sends (the catalog query, the INVITE's SDP offer).
// Pure code over the XML document class: no sockets, no threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sip/sip_records.h"

struct manscdp_alarm {
  std::string device_id, priority, time, method, description, type, type_param;
};

struct manscdp_message {
  std::string root;      // "Notify", "Response" or "Query"
  std::string cmd_type;  // text of "CmdType"
  std::string device_id;
  // Catalog items: (ParentID, channel), in document order.
  std::vector<std::pair<std::string, SipChannel>> items;
  manscdp_alarm alarm;
};

// Reads a body taken as UTF-8. False when it does not parse or has none of
// the three roots; the command type may be any text. Catalog items are read
// only for "Catalog", alarm fields only for "Alarm".
// The body as text, decoded by the encoding its XML declaration names.
std::wstring manscdp_body_text(const std::string& body);

bool manscdp_parse(const std::string& body, manscdp_message& out);

// The catalog query body: root "Query" with "CmdType" "Catalog", "SN" and
// "DeviceID", no XML declaration.
std::string manscdp_catalog_query(const std::string& sn, const std::string& device_id);

// The SDP offer of an INVITE for one channel: MPEG-PS/MPEG-4/H.264 video on
// rtp_port, PCMU/PCMA/AAC audio on audio_rtp_port (each with RTCP on the
// next port up).
std::string sip_invite_sdp(const std::string& channel_id, const std::string& server_host, int rtp_port,
                           int audio_rtp_port);
