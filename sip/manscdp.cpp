// MANSCDP bodies and the INVITE offer.
#include "sip/manscdp.h"

#include <cstdio>

#include "foundation/string_util.h"
#include "foundation/xml_doc.h"

namespace {

// Text of the named child of the current level, searched from its first
// element; empty when absent.
std::string child_text(CXmlDoc& doc, const wchar_t* name) {
  doc.ResetMainPos();
  if (!doc.FindElem(name)) return {};
  return wideToNarrow(doc.GetData());
}

void read_catalog(CXmlDoc& doc, manscdp_message& out) {
  // DeviceList counts only after DeviceID, searching forward from CmdType.
  doc.ResetMainPos();
  // The search runs forward from the current position, so CmdType must come before DeviceID and
  // DeviceList. A DeviceID placed earlier is not picked up here.
  if (!doc.FindElem(L"CmdType")) return;
  if (doc.FindElem(L"DeviceID")) out.device_id = wideToNarrow(doc.GetData());
  if (!doc.FindElem(L"DeviceList")) return;
  if (!doc.IntoElem()) return;
  while (doc.FindElem(L"Item")) {
    // An Item that cannot be entered adds no channel, and the loop moves on to the next Item.
    if (!doc.IntoElem()) continue;
    SipChannel channel;
    // child_text starts each lookup from the Item's first child, so the fields may come in any
    // order. A missing field leaves an empty string.
    const std::string parent = child_text(doc, L"ParentID");
    channel.name = child_text(doc, L"Name");
    channel.id = child_text(doc, L"DeviceID");
    channel.model = child_text(doc, L"Model");
    channel.status = child_text(doc, L"Status");
    channel.address = child_text(doc, L"Address");
    // Leaving the Item before the next FindElem makes the search go on among the Items that follow
    // this one.
    doc.OutOfElem();
    out.items.emplace_back(parent, std::move(channel));
  }
  doc.OutOfElem();
}

void read_alarm(CXmlDoc& doc, manscdp_message& out) {
  manscdp_alarm& alarm = out.alarm;
  alarm.device_id = child_text(doc, L"DeviceID");
  // The alarm's DeviceID is copied to out.device_id, so callers find it in the same field as for
  // every other command.
  out.device_id = alarm.device_id;
  alarm.priority = child_text(doc, L"AlarmPriority");
  alarm.time = child_text(doc, L"AlarmTime");
  alarm.method = child_text(doc, L"AlarmMethod");
  alarm.description = child_text(doc, L"AlarmDescription");
  doc.ResetMainPos();
  // AlarmType and AlarmTypeParam are read only from inside Info. Without Info they stay empty.
  if (doc.FindElem(L"Info") && doc.IntoElem()) {
    alarm.type = child_text(doc, L"AlarmType");
    alarm.type_param = child_text(doc, L"AlarmTypeParam");
    doc.OutOfElem();
  }
}

}  // namespace

std::wstring manscdp_body_text(const std::string& body) {
  // Devices declare GB2312 or GB18030 for their Chinese names: the
  // declaration decides, UTF-8 when there is none.
  const size_t head_end = body.find("?>");
  // The declaration must open the body and close within its first 256 bytes. Otherwise the body is
  // decoded as UTF-8.
  if (body.compare(0, 5, "<?xml") == 0 && head_end != std::string::npos && head_end < 256) {
    // The head is widened byte by byte, which is enough for the ASCII-only declaration.
    const std::wstring head(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(head_end + 2));
    const std::wstring encoding = findDeclaredEncoding(head);
    const int32_t code_page = encodingToCodePage(encoding);
    // An unnamed or unknown encoding, or code page 65001 (UTF-8), falls through to the UTF-8 path.
    if (!encoding.empty() && code_page > 0 && code_page != 65001)
      return XmlTextConverter::to_document(encoding, body.data(), body.size());
  }
  return utf8ToWideNoCheck(body);
}

bool manscdp_parse(const std::string& body, manscdp_message& out) {
  // The message is cleared first, so nothing from an earlier parse remains, even when this returns
  // false.
  out = manscdp_message();
  CXmlDoc doc;
  if (!doc.SetDoc(manscdp_body_text(body))) return false;
  // The roots are tried in this order, each from the top of the document, and the first one found
  // is taken.
  static const wchar_t* const kRoots[] = {L"Notify", L"Response", L"Query"};
  for (const wchar_t* root : kRoots) {
    doc.ResetMainPos();
    if (doc.FindElem(root)) {
      out.root = wideToNarrow(root);
      break;
    }
  }
  // Entering the root makes the lookups below search its children.
  if (out.root.empty() || !doc.IntoElem()) return false;
  out.cmd_type = child_text(doc, L"CmdType");
  if (out.cmd_type == "Catalog") {
    read_catalog(doc, out);
  } else if (out.cmd_type == "Alarm") {
    read_alarm(doc, out);
  } else {
    // Any other command, such as a keepalive, yields only its DeviceID.
    out.device_id = child_text(doc, L"DeviceID");
  }
  return true;
}

std::string manscdp_catalog_query(const std::string& sn, const std::string& device_id) {
  CXmlDoc doc;
  doc.AddElem(L"Query");
  // Elements added after IntoElem become children of Query.
  doc.IntoElem();
  doc.AddElem(L"CmdType", L"Catalog");
  doc.AddElem(L"SN", narrowToWide(sn));
  doc.AddElem(L"DeviceID", narrowToWide(device_id));
  doc.OutOfElem();
  return wideToNarrow(doc.document_text);
}

std::string sip_invite_sdp(const std::string& channel_id, const std::string& server_host, int rtp_port,
                           int audio_rtp_port) {
  // Built without a fixed-size buffer: a long IPv6 host must not cut the
  // offer short.
  const std::string port = std::to_string(rtp_port);
  const std::string audio_port = std::to_string(audio_rtp_port);
  std::string sdp;
  sdp += "v=0\r\n";
  sdp += "o=" + channel_id + " 0 0 IN IP4 " + server_host + "\r\n";
  sdp += "s=Play\r\n";
  sdp += "c=IN IP4 " + server_host + "\r\n";
  sdp += "t=0 0\r\n";
  // Payload types 96, 97 and 98 are mapped to PS, MPEG-4 and H.264 by the rtpmap lines below.
  sdp += "m=video " + port + " RTP/AVP 96 97 98\r\n";
  sdp += "a=rtpmap:96 PS/90000\r\n";
  sdp += "a=rtpmap:97 MPEG4/90000\r\n";
  sdp += "a=rtpmap:98 H264/90000\r\n";
  sdp += "a=recvonly\r\n";
  // The y= line gives each media section its own SSRC value, one for video and a different one for
  // audio.
  sdp += "y=0100000001\r\n";
  sdp += "m=audio " + audio_port + " RTP/AVP 0 8 102\r\n";
  sdp += "a=rtpmap:0 PCMU/8000/1\r\n";
  sdp += "a=rtpmap:8 PCMA/8000/1\r\n";
  sdp += "a=rtpmap:102 mpeg4-generic/44100/2\r\n";
  sdp += "a=recvonly\r\n";
  sdp += "y=0100000002\r\n";
  return sdp;
}
