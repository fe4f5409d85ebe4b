/*
 * Fills the process-wide configuration structs from an XML document. LoadConfigFrom enters the
 * root "config" element and calls each section loader in turn. Each loader enters its own section,
 * reads keys through small helpers that report whether the key exists, and leaves the section, so
 * the next loader starts at the root level again. Values change only for keys that are present,
 * often after clamping or after zero is replaced by a default. The authorisation URL is the one
 * value written and read under a mutex, and ResetConfig returns everything to its built-in
 * defaults.
 */
#include "foundation/config.h"

#include <mutex>

#include "foundation/file_util.h"
#include "foundation/startup.h"
#include "foundation/string_util.h"
#include "foundation/xml_doc.h"

GeneralConfig g_general_config;
NatConfig g_nat_config;
SockConfig g_sock_config;
MemoryConfig g_memory_config;
RtcConfig g_rtc_config;
RtmpConfig g_rtmp_config;
RtspConfig g_rtsp_config;
HttpConfig g_http_config;
SrtConfig g_srt_config;
CenterConfig g_center_config;
ImsConfig g_ims_config;
SipConfig g_sip_config;

namespace {

void (*g_ipblack_loader)() = nullptr;

// A function-local static, so the mutex exists before any caller, whatever the order of static
// initialisation.
std::mutex& authurl_lock() {
  static std::mutex lock;
  return lock;
}

// Each key is looked up from the start of the current level, so element order
// in the file does not matter and the first of duplicates wins.
bool find_key(CXmlDoc& doc, const wchar_t* name) {
  doc.rewind();
  return doc.find_element(name);
}

// False means the key is absent and out is left as it was; an empty element still returns true.
bool read_text(CXmlDoc& doc, const wchar_t* name, std::wstring& out) {
  if (!find_key(doc, name)) return false;
  out = doc.get_text();
  return true;
}

bool read_narrow(CXmlDoc& doc, const wchar_t* name, std::string& out) {
  std::wstring text;
  if (!read_text(doc, name, text)) return false;
  out = wideToNarrow(text);
  return true;
}

// Only the exact text "true" sets the flag; "TRUE", "1" or any other present text clears it.
bool read_flag(CXmlDoc& doc, const wchar_t* name, bool& out) {
  std::wstring text;
  if (!read_text(doc, name, text)) return false;
  out = (text == L"true");
  return true;
}

bool read_number(CXmlDoc& doc, const wchar_t* name, uint32_t& out) {
  std::wstring text;
  if (!read_text(doc, name, text)) return false;
  out = config_parse_number(text);
  return true;
}

uint32_t attr_number(CXmlDoc& doc, const wchar_t* name) { return config_parse_number(doc.get_attribute(name)); }

// Enters a section found at the current level; the caller leaves it.
bool enter_section(CXmlDoc& doc, const wchar_t* name) {
  // On success the cursor is inside the section, and each loader pairs this with one
  // leave_element.
  if (!find_key(doc, name)) return false;
  return doc.enter_element();
}

void read_port(CXmlDoc& doc, const wchar_t* name, uint16_t& port, uint16_t substitute) {
  uint32_t n;
  if (!read_number(doc, name, n)) return;
  // Truncated to 16 bits before the zero test: 65536 becomes 0 and so takes the substitute, while
  // 65537 becomes port 1.
  port = static_cast<uint16_t>(n);
  if (port == 0) port = substitute;
}

void read_kilobytes(CXmlDoc& doc, const wchar_t* name, uint32_t& value) {
  uint32_t n;
  if (!read_number(doc, name, n)) return;
  if (n >= 2147483648u) return;  // "-1" and the like leave the value
  value = config_kilobytes(n);
}

// Drops a default port only when it ends the text: "host:1935" becomes "host", while "host:19350"
// is kept.
std::string strip_port_suffix(const std::string& text, const std::string& suffix) {
  size_t pos = text.rfind(suffix);
  if (pos != std::string::npos && pos + suffix.size() == text.size()) return text.substr(0, pos);
  return text;
}

// Caps first, then maps 0 to the substitute. With limit 2048 and substitute 512, 5000 gives 2048
// and 0 gives 512.
uint32_t clamp_memory(uint32_t value, uint32_t limit, uint32_t substitute) {
  if (value > limit) return limit;
  return value == 0 ? substitute : value;
}

}  // namespace

uint32_t config_parse_number(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
  bool negative = false;
  // At most one sign is accepted. For "--5" the second sign stops the digit scan before any digit,
  // so the result is 0.
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  uint64_t value = 0;
  bool any = false;
  while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') {
    any = true;
    // Accumulation stops once the value passes 2^32-1, so the 64-bit product can never overflow
    // however many digits follow; the clamp below then saturates.
    if (value <= 0xFFFFFFFFull) value = value * 10 + static_cast<uint64_t>(text[i] - L'0');
    ++i;
  }
  if (!any) return 0;
  if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
  uint32_t result = static_cast<uint32_t>(value);
  // Negation wraps modulo 2^32: "-1" gives 4294967295.
  return negative ? static_cast<uint32_t>(0u - result) : result;
}

// The product is taken in 64 bits. 4194304 KB would be 4294967296 bytes and saturates to
// 4294967295, where 32-bit arithmetic would give 0.
uint32_t config_kilobytes(uint32_t kilobytes) {
  uint64_t bytes = static_cast<uint64_t>(kilobytes) * 1024u;
  return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

// Assigns fresh default-constructed structs, which also empties the list fields, rtc hosts and
// http recparallel, that the loaders only append to.
void ResetConfig() {
  g_general_config = GeneralConfig();
  g_nat_config = NatConfig();
  g_sock_config = SockConfig();
  g_memory_config = MemoryConfig();
  g_rtc_config = RtcConfig();
  g_rtmp_config = RtmpConfig();
  g_rtsp_config = RtspConfig();
  g_http_config = HttpConfig();
  g_srt_config = SrtConfig();
  g_center_config = CenterConfig();
  g_ims_config = ImsConfig();
  g_sip_config = SipConfig();
}

void SetIpBlackLoader(void (*loader)()) { g_ipblack_loader = loader; }

void LoadConfig() { LoadConfigFrom(kConfigFile); }

void LoadConfigFrom(const std::wstring& file) {
  // Set before parsing, so that a non-empty livepath key in the file overrides it.
  g_http_config.livepath = getModuleDir(true) + L"live/";
  CXmlDoc doc;
  doc.load_file(file);  // whatever parsed is used, well-formed or not
  doc.rewind();
  // Without a root config element no section is read and every value keeps what it had, but the
  // black-list loader below still runs.
  if (doc.find_element(L"config") && doc.enter_element()) {
    LoadGeneralConfig(doc);
    LoadSockConfig(doc);
    LoadMemoryConfig(doc);
    LoadRtcConfig(doc);
    LoadRtmpConfig(doc);
    LoadRtspConfig(doc);
    LoadHttpConfig(doc);
    LoadSrtConfig(doc);
    LoadCenterConfig(doc);
    LoadImsConfig(doc);
    LoadSipConfig(doc);
    doc.leave_element();
  }
  if (g_ipblack_loader) g_ipblack_loader();
}

AuthUrlValues GetAuthUrlValues() {
  // Copied under the lock, so a reader never sees a host from one SetAuthUrl call paired with a
  // path from another.
  std::lock_guard<std::mutex> guard(authurl_lock());
  const auto& g = g_general_config;
  return AuthUrlValues{g.auth_https, g.auth_host, g.auth_path};
}

void SetAuthUrlValues(const AuthUrlValues& values) {
  std::lock_guard<std::mutex> guard(authurl_lock());
  auto& g = g_general_config;
  g.auth_https = values.https;
  g.auth_host = values.host;
  g.auth_path = values.path;
}

bool SetAuthUrl(const std::string& url) {
  // An empty URL clears the scheme, host and path, after which GetAuthUrl returns an empty text.
  if (url.empty()) {
    SetAuthUrlValues(AuthUrlValues());
    return true;
  }
  bool https;
  size_t scheme_len;
  if (url.rfind("http://", 0) == 0) {
    https = false;
    scheme_len = 7;
  } else if (url.rfind("https://", 0) == 0) {
    https = true;
    scheme_len = 8;
  } else {
    return false;
  }
  // The host runs from the scheme to the first slash. The path keeps that slash and everything
  // after it, query included, or is empty when there is no slash.
  size_t slash = url.find('/', scheme_len);
  std::string host = url.substr(scheme_len, slash == std::string::npos ? std::string::npos : slash - scheme_len);
  std::string path = slash == std::string::npos ? std::string() : url.substr(slash);
  if (host.empty()) return false;
  // Any colon counts as a port: host "media" becomes "media:443" under https, while "media:8443"
  // is kept as written.
  if (host.find(':') == std::string::npos) host += https ? ":443" : ":80";
  if (!path.empty() && path[0] != '/') path.insert(path.begin(), '/');
  SetAuthUrlValues(AuthUrlValues{https, host, path});
  return true;
}

std::string GetAuthUrl() {
  AuthUrlValues v = GetAuthUrlValues();
  // An empty host means no URL is set. Otherwise the URL is rebuilt from one snapshot, with the
  // port always written out.
  if (v.host.empty()) return std::string();
  return (v.https ? "https://" : "http://") + v.host + v.path;
}

// Each setter maps port 0 to the same default that the struct and its section loader use.
void SetSrtPort(uint16_t port) { g_srt_config.port = port ? port : 9000; }
void SetRtmpPort(uint16_t port) { g_rtmp_config.port = port ? port : 1935; }
void SetRtspPort(uint16_t port) { g_rtsp_config.port = port ? port : 554; }
void SetImsTcpPort(uint16_t port) { g_ims_config.tcpport = port ? port : 6666; }
void SetRtcPort(uint16_t port) { g_rtc_config.port = port ? port : 8888; }
void SetHttpPort(uint16_t port) { g_http_config.port = port ? port : 8080; }
void SetHttpSport(uint16_t port) { g_http_config.sport = port ? port : 8181; }

void LoadGeneralConfig(CXmlDoc& doc) {
  auto& g = g_general_config;
  std::wstring ignored;
  read_text(doc, L"elapse", ignored);
  read_flag(doc, L"bindcpu", g.bindcpu);
  std::string auth;
  if (read_narrow(doc, L"authurl", auth)) {
    SetAuthUrl(auth);  // a malformed URL keeps the previous values
    attr_number(doc, L"timeout");
  }
  // Inside nat, find_key rewinds to the start of the nat level, so these keys are matched only
  // among nat's children. After leave_element, lookups return to the config level.
  if (enter_section(doc, L"nat")) {
    auto& n = g_nat_config;
    // Only the three addresses with a well-known default port have that port stripped; https, srt
    // and the others are stored as written.
    if (read_narrow(doc, L"rtmp", n.rtmp)) n.rtmp = strip_port_suffix(n.rtmp, ":1935");
    if (read_narrow(doc, L"rtsp", n.rtsp)) n.rtsp = strip_port_suffix(n.rtsp, ":554");
    if (read_narrow(doc, L"http", n.http)) n.http = strip_port_suffix(n.http, ":80");
    read_narrow(doc, L"https", n.https);
    read_narrow(doc, L"srt", n.srt);
    read_narrow(doc, L"sip", n.sip);
    read_narrow(doc, L"turn", n.turn);
    read_narrow(doc, L"rtp", n.rtp);
    doc.leave_element();
  }
  if (find_key(doc, L"iocache")) {
    attr_number(doc, L"size");
    // Only an enable attribute with the exact text "true" enables the cache; any other value
    // clears it.
    g.iocache_enable = doc.get_attribute(L"enable") == L"true";
  }
  if (find_key(doc, L"rtp")) {
    // Each bound is truncated to 16 bits. A range whose min is not below its max, two zeros
    // included, falls back to 30000 to 60000.
    g.rtp_min = static_cast<uint16_t>(attr_number(doc, L"min"));
    g.rtp_max = static_cast<uint16_t>(attr_number(doc, L"max"));
    g.rtp_que = attr_number(doc, L"que");
    if (g.rtp_min >= g.rtp_max) {
      g.rtp_min = 30000;
      g.rtp_max = 60000;
    }
    if (g.rtp_que == 0) g.rtp_que = 20000;
  }
}

void LoadSockConfig(CXmlDoc& doc) {
  if (!enter_section(doc, L"sock")) return;
  auto& s = g_sock_config;
  uint32_t n;
  read_flag(doc, L"ipv6", s.ipv6);
  read_number(doc, L"conntimeout", s.conntimeout);
  read_kilobytes(doc, L"sockrecv", s.sockrecv);
  read_kilobytes(doc, L"socksend", s.socksend);
  // An mtu outside 209 to 1472 leaves the previous value, which is 1500 by default.
  if (read_number(doc, L"mtu", n) && n >= 209 && n <= 1472) s.mtu = n;
  read_kilobytes(doc, L"tcpsendcache", s.tcpsendcache);
  read_number(doc, L"tcprecvcache", n);
  doc.leave_element();
}

void LoadMemoryConfig(CXmlDoc& doc) {
  if (!enter_section(doc, L"memory")) return;
  auto& m = g_memory_config;
  if (find_key(doc, L"send")) {
    // Each level has its own cap and zero substitute: a mid of 2000 is capped to 1024, and a max
    // of 0 becomes 8.
    m.send_min = clamp_memory(attr_number(doc, L"min"), 2048, 512);
    m.send_mid = clamp_memory(attr_number(doc, L"mid"), 1024, 64);
    m.send_max = clamp_memory(attr_number(doc, L"max"), 64, 8);
  }
  // Rewinds the memory level because the send lookup left the cursor on that element; find_element
  // then visits each recv in document order.
  doc.rewind();
  while (doc.find_element(L"recv")) {  // every "recv" in turn: the last stands
    m.recv_min = clamp_memory(attr_number(doc, L"min"), 2048, 512);
    m.recv_mid = clamp_memory(attr_number(doc, L"mid"), 1024, 64);
    m.recv_max = clamp_memory(attr_number(doc, L"max"), 64, 8);
  }
  doc.leave_element();
}

void LoadRtcConfig(CXmlDoc& doc) {
  if (!enter_section(doc, L"rtc")) return;
  auto& r = g_rtc_config;
  uint32_t n;
  read_narrow(doc, L"ip", r.ip);
  read_port(doc, L"port", r.port, 8888);
  read_flag(doc, L"enable", r.enable);
  // Once a codec element exists, audio is always reset to opus. The video attribute must match one
  // of the five names exactly, or vp8 is used.
  if (find_key(doc, L"codec")) {
    std::string video = wideToNarrow(doc.get_attribute(L"video"));
    r.codec_audio = "opus";
    static const char* const kVideo[] = {"vp8", "vp9", "h264", "h265", "av1"};
    r.codec_video = "vp8";
    for (const char* name : kVideo)
      if (video == name) r.codec_video = video;
  }
  std::wstring text;
  // Only the text "1" selects mode 1; anything else, including "2", gives 0.
  if (read_text(doc, L"keyframemode", text)) r.keyframemode = text == L"1" ? 1 : 0;
  // Clamped to at most 30 seconds, with 0 becoming 3: 45 gives 30.
  if (read_number(doc, L"keyframeinterval", n)) r.keyframeinterval = static_cast<uint16_t>(n > 30 ? 30 : (n == 0 ? 3 : n));
  doc.rewind();
  while (doc.find_element(L"host")) {
    std::wstring rtmp = doc.get_attribute(L"rtmp"), http = doc.get_attribute(L"http");
    // Pairs lacking either attribute are skipped. Accepted pairs are appended, so a second load
    // without ResetConfig adds to the earlier list.
    if (!rtmp.empty() && !http.empty()) r.hosts.emplace_back(rtmp, http);
  }
  doc.leave_element();
}

void LoadRtmpConfig(CXmlDoc& doc) {
  if (!enter_section(doc, L"rtmp")) return;
  auto& r = g_rtmp_config;
  uint32_t n;
  read_narrow(doc, L"ip", r.ip);
  read_port(doc, L"port", r.port, 1935);
  read_flag(doc, L"ssl", r.ssl);
  // An empty live element restores "live"; a missing one keeps the current name.
  if (read_narrow(doc, L"live", r.live) && r.live.empty()) r.live = "live";
  // Truncated to 16 bits, so 70000 becomes 4464.
  if (read_number(doc, L"maxcount", n)) r.maxcount = static_cast<uint16_t>(n);
  // These bounds are applied only when the key exists: chunksize at least 128, gopque at most 240,
  // maxsize at least 1 MiB, and swapsize and shrinksize at most 1024.
  if (read_number(doc, L"chunksize", r.chunksize) && r.chunksize < 128) r.chunksize = 128;
  if (read_number(doc, L"gopque", r.gopque) && r.gopque > 240) r.gopque = 240;
  read_flag(doc, L"gopenable", r.gopenable);
  if (read_number(doc, L"maxsize", r.maxsize) && r.maxsize < 1048576) r.maxsize = 1048576;
  read_number(doc, L"maxidle", r.maxidle);
  read_number(doc, L"playwait", r.playwait);
  read_number(doc, L"fwdtimeout", r.fwdtimeout);
  if (read_number(doc, L"swapsize", r.swapsize) && r.swapsize > 1024) r.swapsize = 1024;
  if (read_number(doc, L"shrinksize", r.shrinksize) && r.shrinksize > 1024) r.shrinksize = 1024;
  read_number(doc, L"codech265", r.codech265);
  read_flag(doc, L"hasflv", r.hasflv);
  read_flag(doc, L"hashls", r.hashls);
  read_flag(doc, L"hasdash", r.hasdash);
  read_flag(doc, L"hasrtsp", r.hasrtsp);
  read_flag(doc, L"hassrt", r.hassrt);
  if (find_key(doc, L"rtp")) {
    r.rtp_aac = static_cast<uint16_t>(attr_number(doc, L"aac"));
    r.rtp_h264 = static_cast<uint16_t>(attr_number(doc, L"h264"));
    r.rtp_h265 = static_cast<uint16_t>(attr_number(doc, L"h265"));
  }
  if (find_key(doc, L"webrtc")) {
    // Only "vp8" selects 2; any other vcodec sets 0.
    r.webrtc_vcodec = doc.get_attribute(L"vcodec") == L"vp8" ? 2 : 0;
    doc.get_attribute(L"acodec");
  }
  doc.leave_element();
}

void LoadRtspConfig(CXmlDoc& doc) {
  if (!enter_section(doc, L"rtsp")) return;
  auto& r = g_rtsp_config;
  read_narrow(doc, L"ip", r.ip);
  read_port(doc, L"port", r.port, 554);
  read_flag(doc, L"enable", r.enable);
  read_flag(doc, L"ssl", r.ssl);
  read_number(doc, L"maxidle", r.maxidle);
  // Zero takes the 8192-byte default instead of being stored.
  if (read_number(doc, L"rtspmaxheader", r.rtspmaxheader) && r.rtspmaxheader == 0) r.rtspmaxheader = 8192;
  read_flag(doc, L"hasrtmp", r.hasrtmp);
  doc.leave_element();
}

void LoadHttpConfig(CXmlDoc& doc) {
  if (!enter_section(doc, L"http")) return;
  auto& h = g_http_config;
  uint32_t n;
  // Applied only after a successful read, so a missing key keeps its value while an explicit 0
  // takes the listed default.
  auto zero_to = [](uint32_t& v, uint32_t substitute) {
    if (v == 0) v = substitute;
  };
  read_narrow(doc, L"ip", h.ip);
  read_port(doc, L"port", h.port, 8080);
  read_port(doc, L"sport", h.sport, 8181);
  read_text(doc, L"home", h.home);
  read_flag(doc, L"enable", h.enable);
  read_flag(doc, L"ssl", h.ssl);
  // Capped at 512; unlike the size keys below, zero is stored as read.
  if (read_number(doc, L"ioshrink", h.ioshrink) && h.ioshrink > 512) h.ioshrink = 512;
  if (read_number(doc, L"httpchunk", h.httpchunk)) zero_to(h.httpchunk, 8192);
  if (read_number(doc, L"httpmaxbody", h.httpmaxbody)) zero_to(h.httpmaxbody, 67108864);
  if (read_number(doc, L"httpmaxheader", h.httpmaxheader)) zero_to(h.httpmaxheader, 8192);
  // Given in kilobytes, with 0 meaning 2048: 0 becomes 2097152 bytes and 4 becomes 4096.
  if (read_number(doc, L"flvblock", n)) h.flvblock = config_kilobytes(n == 0 ? 2048 : n);
  read_text(doc, L"denyfile", h.denyfile);
  read_text(doc, L"denypath", h.denypath);
  std::wstring livepath;
  // An empty element would make "/" the live folder, the filesystem root on
  // this platform; it keeps the default instead.
  if (read_text(doc, L"livepath", livepath) && !livepath.empty()) h.livepath = livepath + L"/";
  if (read_number(doc, L"hlsreccache", h.hlsreccache)) zero_to(h.hlsreccache, 30);
  if (read_number(doc, L"hlslivecache", h.hlslivecache)) zero_to(h.hlslivecache, 4);
  if (read_number(doc, L"hlssegment", h.hlssegment)) zero_to(h.hlssegment, 3);
  if (read_number(doc, L"hlsduration", h.hlsduration)) zero_to(h.hlsduration, 3);
  if (read_number(doc, L"dashreccache", h.dashreccache)) zero_to(h.dashreccache, 20);
  if (read_number(doc, L"dashlivecache", h.dashlivecache)) zero_to(h.dashlivecache, 8);
  if (read_number(doc, L"dashduration", h.dashduration)) zero_to(h.dashduration, 3);
  // Only modes 1 and 2 are kept; any other number selects 0.
  if (read_number(doc, L"recmode", n)) h.recmode = (n == 1 || n == 2) ? n : 0;
  if (read_number(doc, L"recduration", h.recduration)) zero_to(h.recduration, 3);
  if (enter_section(doc, L"recparallel")) {
    // After entering, the cursor is rewound to the first child so that every path element is
    // visited; this nested section is left before http is.
    doc.rewind();
    while (doc.find_element(L"path")) {
      std::wstring path = doc.get_text();
      // Empty path elements are skipped and add nothing to the list.
      if (path.empty()) continue;
      h.recparallel.push_back(path);
      // The size test follows the push, so the loop ends once the list holds more than 512
      // entries, counting any kept from an earlier load.
      if (h.recparallel.size() > 512) break;
    }
    doc.leave_element();
  }
  doc.leave_element();
}

void LoadSrtConfig(CXmlDoc& doc) {
  if (!enter_section(doc, L"srt")) return;
  auto& s = g_srt_config;
  read_narrow(doc, L"ip", s.ip);
  read_port(doc, L"port", s.port, 9000);
  read_flag(doc, L"enable", s.enable);
  read_flag(doc, L"hasrtmp", s.hasrtmp);
  read_number(doc, L"maxidle", s.maxidle);
  // The cache is capped at 2400, and zero becomes 300; a missing key keeps 1200 or the earlier
  // value.
  if (read_number(doc, L"cache", s.cache)) {
    if (s.cache > 2400) s.cache = 2400;
    else if (s.cache == 0) s.cache = 300;
  }
  doc.leave_element();
}

void LoadCenterConfig(CXmlDoc& doc) {
  if (!enter_section(doc, L"center")) return;
  auto& c = g_center_config;
  uint32_t n;
  read_narrow(doc, L"id", c.id);
  // Values up to 3 take the defaults, 10 for reconnect and 180 for heartbeat. Larger values are
  // truncated to 16 bits.
  if (read_number(doc, L"reconnect", n)) c.reconnect = n <= 3 ? 10 : static_cast<uint16_t>(n);
  if (read_number(doc, L"heartbeat", n)) c.heartbeat = n <= 3 ? 180 : static_cast<uint16_t>(n);
  read_narrow(doc, L"url", c.url);
  read_narrow(doc, L"rtmp", c.rtmp);
  read_narrow(doc, L"http", c.http);
  doc.leave_element();
}

void LoadImsConfig(CXmlDoc& doc) {
  if (!enter_section(doc, L"ims")) return;
  auto& i = g_ims_config;
  read_narrow(doc, L"ip", i.ip);
  // Both ports use 6666 as their zero substitute.
  read_port(doc, L"tcpport", i.tcpport, 6666);
  read_port(doc, L"udpport", i.udpport, 6666);
  read_flag(doc, L"enable", i.enable);
  doc.leave_element();
}

void LoadSipConfig(CXmlDoc& doc) {
  if (!enter_section(doc, L"sip")) return;
  auto& s = g_sip_config;
  uint32_t n;
  std::string mode;
  // Any mode other than exactly "tcp" becomes "udp"; without the key the mode stays empty.
  if (read_narrow(doc, L"mode", mode)) s.mode = mode == "tcp" ? "tcp" : "udp";
  read_narrow(doc, L"ip", s.ip);
  // Unlike the other ports, 0 is stored as read after 16-bit truncation, with no default
  // substituted.
  if (read_number(doc, L"port", n)) s.port = static_cast<uint16_t>(n);
  read_flag(doc, L"ssl", s.ssl);
  read_flag(doc, L"hasrtmp", s.hasrtmp);
  read_number(doc, L"maxidle", s.maxidle);
  read_flag(doc, L"enable", s.enable);
  doc.leave_element();
}
