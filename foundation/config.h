// Process-wide configuration values, loaded once from "config.xml" and read
// directly by every subsystem. Each value holds its built-in default from
// process start; a missing file, section or key leaves it. The values carry
// no lock: they are written on the main thread before services start and
// later only as whole values by the front end and the management API.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CXmlDoc;

struct GeneralConfig {
  bool bindcpu = false;
  bool auth_https = false;      // authurl scheme
  std::string auth_host;        // host:port
  std::string auth_path;        // path and query, "/..." or empty
  uint16_t rtp_min = 30000;     // rtp@min
  uint16_t rtp_max = 60000;     // rtp@max
  uint32_t rtp_que = 20000;     // rtp@que
  bool iocache_enable = false;  // read, unused
};

struct NatConfig {
  std::string rtmp, rtsp, http, https, srt, sip, turn, rtp;
  std::string ims;  // set by nothing in the file; reported by the API
};

struct SockConfig {
  bool ipv6 = false;
  uint32_t sockrecv = 65536;        // bytes
  uint32_t socksend = 65536;        // bytes
  uint32_t mtu = 1500;
  uint32_t tcpsendcache = 8388608;  // bytes
  // Seconds a new connection has to finish its handshake or request head
  // and be admitted (0: each service's own default).
  uint32_t conntimeout = 0;
};

struct MemoryConfig {
  uint32_t send_min = 512, send_mid = 64, send_max = 8;
  uint32_t recv_min = 512, recv_mid = 64, recv_max = 8;
};

struct RtcConfig {
  std::string ip;
  uint16_t port = 8888;
  bool enable = true;
  std::string codec_audio = "opus";
  std::string codec_video = "vp8";
  uint16_t keyframemode = 0;
  uint16_t keyframeinterval = 3;  // seconds
  std::vector<std::pair<std::wstring, std::wstring>> hosts;  // (rtmp, http)
};

struct RtmpConfig {
  std::string ip;
  uint16_t port = 1935;
  bool ssl = false;
  std::string live = "live";
  uint16_t maxcount = 0;
  uint32_t chunksize = 60000;
  uint32_t gopque = 64;
  bool gopenable = false;
  uint32_t maxsize = 125829120;
  uint32_t maxidle = 3;        // seconds
  uint32_t playwait = 60;      // seconds a player waits for a stream's publisher
  uint32_t fwdtimeout = 6000;  // milliseconds
  uint32_t swapsize = 128;
  uint32_t shrinksize = 128;
  uint32_t codech265 = 12;
  bool hasflv = true, hashls = true, hasdash = true, hasrtsp = true, hassrt = false;
  uint16_t rtp_aac = 97, rtp_h264 = 96, rtp_h265 = 98;
  uint16_t webrtc_vcodec = 0;  // 2 = transcode H.264 to VP8
};

struct RtspConfig {
  std::string ip;
  uint16_t port = 554;
  bool enable = true;
  bool ssl = false;
  uint32_t maxidle = 3;
  uint32_t rtspmaxheader = 8192;
  bool hasrtmp = true;
};

struct HttpConfig {
  std::string ip;
  uint16_t port = 8080;
  uint16_t sport = 8181;
  std::wstring home;
  bool enable = true;
  bool ssl = false;
  uint32_t ioshrink = 24;
  uint32_t httpchunk = 8192;
  uint32_t httpmaxbody = 67108864;
  uint32_t httpmaxheader = 8192;
  uint32_t flvblock = 2097152;  // bytes (2048 KB)
  std::wstring denyfile;
  std::wstring denypath;
  std::wstring livepath;  // set by LoadConfig: program folder + "live/"
  uint32_t hlsreccache = 20;
  uint32_t hlslivecache = 4;
  uint32_t hlssegment = 3;
  uint32_t hlsduration = 5;
  uint32_t dashreccache = 20;
  uint32_t dashlivecache = 8;
  uint32_t dashduration = 3;
  uint32_t recmode = 0;
  uint32_t recduration = 1;  // minutes
  std::vector<std::wstring> recparallel;
};

struct SrtConfig {
  std::string ip;
  uint16_t port = 9000;
  bool enable = true;
  bool hasrtmp = true;
  uint32_t maxidle = 3;
  uint32_t cache = 1200;
};

struct CenterConfig {
  std::string id;
  uint16_t reconnect = 10;
  uint16_t heartbeat = 180;
  std::string url, rtmp, http;
};

struct ImsConfig {
  std::string ip;
  uint16_t tcpport = 6666;
  uint16_t udpport = 6666;
  bool enable = true;
};

struct SipConfig {
  std::string mode;  // "tcp" or "udp"; empty until loaded
  std::string ip;
  uint16_t port = 5060;
  bool ssl = false;
  bool hasrtmp = true;
  uint32_t maxidle = 3;
  bool enable = true;
};

extern GeneralConfig g_general_config;
extern NatConfig g_nat_config;
extern SockConfig g_sock_config;
extern MemoryConfig g_memory_config;
extern RtcConfig g_rtc_config;
extern RtmpConfig g_rtmp_config;
extern RtspConfig g_rtsp_config;
extern HttpConfig g_http_config;
extern SrtConfig g_srt_config;
extern CenterConfig g_center_config;
extern ImsConfig g_ims_config;
extern SipConfig g_sip_config;

// Restores every value to its built-in default (tests, and a fresh load).
void ResetConfig();

// Reads "config.xml" from the working directory, then the black list.
void LoadConfig();
// Same, from a given file (tests).
void LoadConfigFrom(const std::wstring& file);

void LoadGeneralConfig(CXmlDoc& doc);
void LoadSockConfig(CXmlDoc& doc);
void LoadMemoryConfig(CXmlDoc& doc);
void LoadRtcConfig(CXmlDoc& doc);
void LoadRtmpConfig(CXmlDoc& doc);
void LoadRtspConfig(CXmlDoc& doc);
void LoadHttpConfig(CXmlDoc& doc);
void LoadSrtConfig(CXmlDoc& doc);
void LoadCenterConfig(CXmlDoc& doc);
void LoadImsConfig(CXmlDoc& doc);
void LoadSipConfig(CXmlDoc& doc);

bool SetAuthUrl(const std::string& url);
std::string GetAuthUrl();

// The authorisation URL as one consistent snapshot. The management API may
// replace it while I/O threads read it, so unlike the other values the three
// texts are stored and copied under a lock.
struct AuthUrlValues {
  bool https = false;
  std::string host;  // always with a port
  std::string path;  // "/..." or empty
};
AuthUrlValues GetAuthUrlValues();
void SetAuthUrlValues(const AuthUrlValues& values);

void SetSrtPort(uint16_t port);
void SetRtmpPort(uint16_t port);
void SetRtspPort(uint16_t port);
void SetImsTcpPort(uint16_t port);
void SetRtcPort(uint16_t port);
void SetHttpPort(uint16_t port);
void SetHttpSport(uint16_t port);

// The configuration's number rule: unsigned decimal after optional blanks and
// one sign, saturating at 4294967295, "-n" negated modulo 2^32, junk = 0.
uint32_t config_parse_number(const std::wstring& text);
// Kilobytes to bytes for the socket sizes; values that would not fit in 32
// bits saturate instead of wrapping to a tiny or zero size.
uint32_t config_kilobytes(uint32_t kilobytes);

// The black list lives with the address code of the network layer, above
// this library; it registers its loader here and LoadConfig runs it last.
void SetIpBlackLoader(void (*loader)());
