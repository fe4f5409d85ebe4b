// "/api/config": the running configuration as one JSON document (GET), and
// changes to "config.xml" from a document of the same shape (POST).
//
// A POST writes only the members it carries, into elements the file already
// has, and accepts both spellings of the two members whose names differ
// between the directions, so posting the GET document back changes nothing.
// The file is replaced whole (the document layer writes a temporary file and
// renames it), and the two values that take effect at once are applied only
// once the save succeeded.
#include <sys/socket.h>

#include <functional>
#include <map>
#include <vector>

#include "api/api_common.h"
#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/startup.h"
#include "foundation/string_util.h"
#include "http/http_package.h"
#include "http/http_session.h"
#include "net/address.h"
#include "net/tls_config.h"
#include "net/tls_context.h"
#include "rtc/dtls_certificate.h"

namespace {

// How write_member turns a posted value into element text: a port as a decimal number that also
// goes through the clash checks, uint as an unsigned decimal, boolean as "true" or "false", text
// converted from narrow to wide.
enum class kind { port, uint, boolean, text };

// One member of a section: its GET name, the other accepted POST name, the
// element it is written to, and how the running value is read.
struct member {
  // The name GET reports and the first name POST looks for.
  const char* name;
  // Looked up only when name is absent, so a body that carries both spellings is written from the
  // GET name.
  const char* alias;  // another accepted spelling, or null
  // write_member skips members with a null element, such as "enable" under "http" and "ssl" under
  // "ims", so posting them changes nothing.
  const wchar_t* element;  // null: reported by GET only
  kind type;
  // Called each time the value is wanted, so GET and the clash check see the value of that moment,
  // not the value when the table was built.
  std::function<Json::Value()> running;
  // Ports: the protocol and the label of the clash text.
  int protocol = 0;
  // The start of the clash text; check_port adds the number and ") is used", so "srt port(" with
  // 9000 gives "srt port(9000) is used".
  const char* label = nullptr;
  // Only switches built with tls set trigger the key and certificate check: the "ssl" members of
  // rtmp, rtsp, http and sip.
  bool tls = false;  // an "ssl" switch whose key and certificate are checked
};

// Each section element is searched one level below the root "config" element.
struct section {
  const char* name;
  const wchar_t* element;  // null: the root itself
  std::vector<member> members;
};

Json::Value text(const std::string& value) { return Json::Value(value); }

member port(const char* name, const wchar_t* element, uint16_t* value, int protocol, const char* label) {
  // The lambda keeps the pointer and reads the global on each call, widening the uint16 to int for
  // JSON.
  member m{name, nullptr, element, kind::port, [value] { return Json::Value(static_cast<int>(*value)); }};
  m.protocol = protocol;
  m.label = label;
  return m;
}
member flag(const char* name, const wchar_t* element, bool* value, bool tls = false) {
  member m{name, nullptr, element, kind::boolean, [value] { return Json::Value(*value); }};
  m.tls = tls;
  return m;
}
member number(const char* name, const char* alias, const wchar_t* element, uint32_t* value) {
  return member{name, alias, element, kind::uint, [value] { return Json::Value(static_cast<Json::UInt>(*value)); }};
}
member string_member(const char* name, const wchar_t* element, std::string* value) {
  return member{name, nullptr, element, kind::text, [value] { return text(*value); }};
}
member tls_path(const char* name, const wchar_t* element, std::string Brennick::ssl_config::*field) {
  // Reads the field from ssl_current_config() on each call through a member pointer, so GET
  // reports the paths in use at that moment.
  return member{name, nullptr, element, kind::text, [field] { return text(Brennick::ssl_current_config().*field); }};
}

// Built once, on the first call. The order matters for POST. "ssl" comes before every section with
// an ssl switch, so the key and certificate paths posted in the same request are already recorded
// when a switch is checked. Sections are written and port-checked in this order, so of two
// clashing ports the later one is named.
const std::vector<section>& sections() {
  static const std::vector<section> table = {
      {"nat",
       L"nat",
       {string_member("rtmp", L"rtmp", &g_nat_config.rtmp), string_member("rtsp", L"rtsp", &g_nat_config.rtsp),
        string_member("turn", L"turn", &g_nat_config.turn), string_member("http", L"http", &g_nat_config.http),
        string_member("https", L"https", &g_nat_config.https), string_member("srt", L"srt", &g_nat_config.srt),
        string_member("sip", L"sip", &g_nat_config.sip), string_member("rtp", L"rtp", &g_nat_config.rtp),
        member{"ims", nullptr, L"ims", kind::text, [] { return text(""); }}}},
      {"ssl",
       L"ssl",
       {tls_path("server_ca", L"serverca", &Brennick::ssl_config::serverca),
        tls_path("server_key", L"serverkey", &Brennick::ssl_config::serverkey),
        tls_path("server_cert", L"servercert", &Brennick::ssl_config::servercert),
        tls_path("client_ca", L"clientca", &Brennick::ssl_config::clientca),
        tls_path("client_key", L"clientkey", &Brennick::ssl_config::clientkey),
        tls_path("client_cert", L"clientcert", &Brennick::ssl_config::clientcert)}},
      {"rtmp",
       L"rtmp",
       {port("port", L"port", &g_rtmp_config.port, SOCK_STREAM, "rtmp port("),
        flag("ssl", L"ssl", &g_rtmp_config.ssl, true),
        member{"gop_cache", "gop_enable", L"gopenable", kind::boolean,
               [] { return Json::Value(g_rtmp_config.gopenable); }},
        number("chunk_size", nullptr, L"chunksize", &g_rtmp_config.chunksize),
        flag("has_rtsp", L"hasrtsp", &g_rtmp_config.hasrtsp), flag("has_hls", L"hashls", &g_rtmp_config.hashls),
        flag("has_dash", L"hasdash", &g_rtmp_config.hasdash),
        flag("has_webrtc", L"haswebrtc", &g_rtc_config.enable), flag("has_srt", L"hassrt", &g_rtmp_config.hassrt),
        number("max_idle", nullptr, L"maxidle", &g_rtmp_config.maxidle)}},
      {"rtsp",
       L"rtsp",
       {port("port", L"port", &g_rtsp_config.port, SOCK_STREAM, "rtsp port("),
        flag("ssl", L"ssl", &g_rtsp_config.ssl, true), flag("enable", L"enable", &g_rtsp_config.enable),
        flag("has_rtmp", L"hasrtmp", &g_rtsp_config.hasrtmp),
        number("max_idle", nullptr, L"maxidle", &g_rtsp_config.maxidle)}},
      {"http",
       L"http",
       {port("port", L"port", &g_http_config.port, SOCK_STREAM, "http port("),
        flag("enable", nullptr, &g_http_config.enable),
        port("sport", L"sport", &g_http_config.sport, SOCK_STREAM, "https port("),
        flag("ssl", L"ssl", &g_http_config.ssl, true),
        number("io_shrink", nullptr, L"ioshrink", &g_http_config.ioshrink),
        number("hls_segment", nullptr, L"hlssegment", &g_http_config.hlssegment),
        number("hls_duration", nullptr, L"hlsduration", &g_http_config.hlsduration),
        number("hls_cache", nullptr, L"hlslivecache", &g_http_config.hlslivecache),
        number("dash_cache", nullptr, L"dashlivecache", &g_http_config.dashlivecache),
        number("rec_mode", nullptr, L"recmode", &g_http_config.recmode),
        number("rec_duration", nullptr, L"recduration", &g_http_config.recduration),
        number("dash_duration", "dashduration", L"dashduration", &g_http_config.dashduration)}},
      {"turn",
       L"rtc",
       {port("port", L"port", &g_rtc_config.port, SOCK_STREAM, "turn port("),
        flag("enable", L"enable", &g_rtc_config.enable)}},
      {"srt",
       L"srt",
       {port("port", L"port", &g_srt_config.port, SOCK_DGRAM, "srt port("),
        flag("enable", L"enable", &g_srt_config.enable), flag("has_rtmp", L"hasrtmp", &g_srt_config.hasrtmp)}},
      {"sip",
       L"sip",
       {port("port", L"port", &g_sip_config.port, SOCK_DGRAM, "sip port("),
        flag("enable", L"enable", &g_sip_config.enable), flag("ssl", L"ssl", &g_sip_config.ssl, true),
        flag("has_rtmp", L"hasrtmp", &g_sip_config.hasrtmp),
        number("max_idle", nullptr, L"maxidle", &g_sip_config.maxidle)}},
      {"ims",
       L"ims",
       {port("port", L"tcpport", &g_ims_config.tcpport, SOCK_STREAM, "ims tcp port("),
        flag("enable", L"enable", &g_ims_config.enable),
        member{"ssl", nullptr, nullptr, kind::boolean, [] { return Json::Value(false); }}}},
  };
  return table;
}

bool valid_auth_url(const std::string& url) {
  // An empty URL is accepted.
  if (url.empty()) return true;
  size_t scheme = 0;
  if (url.rfind("http://", 0) == 0) scheme = 7;
  else if (url.rfind("https://", 0) == 0) scheme = 8;
  else return false;
  return url.size() > scheme && url[scheme] != '/';
}

void api_config_get(HTTPSession& session) {
  // The "global" members come from separate globals outside the table; every table member,
  // including those a POST cannot write, appears under its section name.
  Json::Value doc(Json::objectValue);
  doc["global"]["auth_url"] = GetAuthUrl();
  doc["global"]["rtp_min"] = g_general_config.rtp_min;
  doc["global"]["rtp_max"] = g_general_config.rtp_max;
  doc["global"]["ipv6"] = g_sock_config.ipv6;
  for (const section& s : sections())
    for (const member& m : s.members) doc[s.name][m.name] = m.running();
  api::reply_json(session, doc);
}

// Everything a POST found, checked and wrote, applied only after the save.
struct post_state {
  // Each failed check_port overwrites this, so only the last clash found is reported.
  std::string error;
  // Set when an enabled ssl switch fails the file check; it is answered only when there is no port
  // error, because error is tested first.
  bool tls_failed = false;
  // Taken from server_key and server_cert in the posted "ssl" section; they stay empty when the
  // body does not carry those members.
  std::string key_path, cert_path;
  // Zero means no http port was posted into an existing element; the reply then falls back to the
  // running port.
  int posted_http_port = 0;
  // The URL is written to the file at once but reaches the running service only after the save.
  bool set_auth = false;
  std::string auth_url;
  // Set only by turn.enable; rtmp.has_webrtc reads the same global but is only written to the
  // file.
  bool set_rtc = false;
  bool rtc_enable = false;
  // Ports posted in this request, by protocol, so that two services never
  // get the same one.
  std::map<std::pair<int, int>, std::string> ports;
};

// Makes two tests. First, a second claim on the same (protocol, port) within this request. Second,
// only when the posted port differs from the running one, is_port_used probes the port. An
// unchanged port is never probed, because its own service already holds it.
void check_port(post_state& state, const member& m, int value, uint16_t running) {
  const auto key = std::make_pair(m.protocol, value);
  auto [it, fresh] = state.ports.emplace(key, m.label);
  if (!fresh) {
    state.error = std::string(m.label) + std::to_string(value) + ") is used";
    return;
  }
  if (value != running && Brennick::is_port_used(static_cast<uint16_t>(value), m.protocol))
    state.error = std::string(m.label) + std::to_string(value) + ") is used";
}

// Writes one posted member into its element when both exist.
void write_member(CXmlDoc& doc, const section& s, const member& m, const Json::Value& posted, post_state& state) {
  if (m.element == nullptr) return;
  // The GET name is tried first, then the alias; under "rtmp", either "gop_cache" or "gop_enable"
  // writes the gopenable element.
  const char* name = posted.isMember(m.name) ? m.name : (m.alias && posted.isMember(m.alias) ? m.alias : nullptr);
  if (name == nullptr) return;  // absent members leave their elements alone
  const Json::Value& value = posted[name];
  // Every member search starts again from the first child of the section, so elements may stand in
  // the file in any order.
  doc.ResetMainPos();
  const bool present = doc.FindElem(m.element);
  std::wstring written;
  switch (m.type) {
    case kind::port: {
      // asInt throws Json::LogicError on a value it cannot convert, and the dispatcher answers
      // that with 500.
      const int port = value.asInt();
      written = std::to_wstring(port);
      if (present) {
        doc.SetDataAt(written);
        // The value compared against is read through the member's own reader, before any change
        // from this request is applied.
        check_port(state, m, port, static_cast<uint16_t>(m.running().asInt()));
        // Only the plain http port is reported back; a posted sport is not.
        if (std::string(s.name) == "http" && std::string(m.name) == "port") state.posted_http_port = port;
      }
      // The IM UDP port follows the TCP one when both were configured alike.
      if (std::string(s.name) == "ims" && g_ims_config.udpport == g_ims_config.tcpport) {
        doc.ResetMainPos();
        if (doc.FindElem(L"udpport")) {
          doc.SetDataAt(written);
          // A copy with the UDP protocol and its own label, so the UDP port is checked against
          // other UDP ports and against the running UDP port.
          member udp = m;
          udp.protocol = SOCK_DGRAM;
          udp.label = "ims udp port(";
          check_port(state, udp, port, g_ims_config.udpport);
        }
      }
      // Ports return here, so the ssl, turn and tls steps below never apply to them.
      return;
    }
    case kind::uint:
      written = std::to_wstring(value.asUInt());
      break;
    case kind::boolean:
      written = value.asBool() ? L"true" : L"false";
      break;
    case kind::text:
      written = narrowToWide(value.asString());
      break;
  }
  // A member whose element the file lacks is neither created nor has any further effect: no key
  // path is recorded and no rtc change is queued.
  if (!present) return;
  doc.SetDataAt(written);
  if (std::string(s.name) == "ssl") {
    if (std::string(m.name) == "server_key") state.key_path = value.asString();
    if (std::string(m.name) == "server_cert") state.cert_path = value.asString();
  }
  if (std::string(s.name) == "turn" && std::string(m.name) == "enable") {
    state.set_rtc = true;
    state.rtc_enable = value.asBool();
  }
  // Runs only when the element exists and the switch is posted true; posting false never checks
  // the files.
  if (m.tls && value.asBool() && check_key_cert_files(state.key_path, state.cert_path) != 0) state.tls_failed = true;
}

// The global elements sit directly under the root, and each is searched from its first child. A
// bad auth URL is only logged: the request goes on, and the reply shows no error.
void write_global(CXmlDoc& doc, const Json::Value& global, post_state& state) {
  if (global.isMember("auth_url")) {
    const std::string url = global["auth_url"].asString();
    doc.ResetMainPos();
    if (!valid_auth_url(url)) {
      LogInfo("set auth url failed( bad url: %s )", url.c_str());
    } else {
      state.set_auth = true;
      state.auth_url = url;
      if (doc.FindElem(L"authurl")) doc.SetDataAt(narrowToWide(url));
    }
  }
  for (const char* bound : {"rtp_min", "rtp_max"}) {
    if (!global.isMember(bound)) continue;
    const int value = global[bound].asInt();
    doc.ResetMainPos();
    if (doc.FindElem(L"rtp")) doc.SetAttribAt(bound[4] == 'i' ? L"min" : L"max", std::to_wstring(value));
  }
  if (global.isMember("ipv6")) {
    const bool ipv6 = global["ipv6"].asBool();
    doc.ResetMainPos();
    // The ipv6 element sits inside sock, so the position enters sock and leaves it again.
    if (doc.FindElem(L"sock") && doc.IntoElem()) {
      if (doc.FindElem(L"ipv6")) doc.SetDataAt(ipv6 ? L"true" : L"false");
      doc.OutOfElem();
    }
  }
}

// Locks the file, loads and parses, and writes every posted member into the document. It then
// refuses on a clash or a TLS failure, backs up, saves and applies. A refusal before the save
// leaves both the file and the running values as they were.
void api_config_post(HTTPSession& session, HttpPackage& request) {
  // Held for the whole handler, so a second POST waits and then loads the file this one saved.
  CAutoLock guard(api::file_lock(kConfigFile));
  api::posted_document posted;
  if (!api::open_for_post(session, request, kConfigFile, L"config", "Open config failed", posted)) return;
  CXmlDoc& doc = posted.doc;
  const Json::Value& body = posted.body;
  // open_for_post accepts any JSON, so an array or a scalar is refused here.
  if (!body.isObject()) {
    session.send_status("400", "Parse json failed");
    return;
  }
  post_state state;
  // Enters the root "config" element; each section lookup is made relative to it.
  doc.IntoElem();
  if (body.isMember("global")) write_global(doc, body["global"], state);
  for (const section& s : sections()) {
    if (!body.isMember(s.name)) continue;
    const Json::Value& values = body[s.name];
    doc.ResetMainPos();
    // A posted section that the file lacks is skipped without an answer.
    if (!doc.FindElem(s.element) || !doc.IntoElem()) continue;
    for (const member& m : s.members) write_member(doc, s, m, values, state);
    doc.OutOfElem();
  }
  doc.OutOfElem();
  if (!state.error.empty()) {
    session.send_status("500", state.error);
    return;
  }
  if (state.tls_failed) {
    session.send_status("500", "ssl no config");
    return;
  }
  // The old backup is removed and the current file copied before the new one is saved; if the copy
  // or the save fails, the answer is 500 and nothing is applied.
  deleteFile(kApiCallFile);
  if (!copyFile(kConfigFile, kApiCallFile) || !doc.Save(kConfigFile)) {
    session.send_status("500", "Backup config file failed");
    return;
  }
  if (state.set_auth) SetAuthUrl(state.auth_url);
  if (state.set_rtc) g_rtc_config.enable = state.rtc_enable;
  Json::Value reply(Json::objectValue);
  // Posting http.port 8080 gives http_port 8080 even while the server still listens on the old
  // port.
  reply["http_port"] = state.posted_http_port != 0 ? state.posted_http_port : static_cast<int>(g_http_config.port);
  reply["bak_config"] = "apicall.xml";
  api::reply_json(session, reply);
}

}  // namespace

int api_config(HTTPSession& session, HttpPackage& request) {
  // Both directions require a caller on this machine.
  return api::read_or_write<&api_config_get, &api_config_post>(session, request);
}
