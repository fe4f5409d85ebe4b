// Loading config.xml: defaults, substitutes, clamps and parsing rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "foundation/config.h"
#include "foundation/file_util.h"

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfig();
    dir_ = std::filesystem::temp_directory_path() / ("velmora-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ResetConfig();
    std::filesystem::remove_all(dir_);
  }
  void load(const std::string& body) {
    auto path = dir_ / "config.xml";
    std::ofstream(path, std::ios::binary) << body;
    LoadConfigFrom(path.wstring());
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigTest, MissingFileKeepsBuiltInValues) {
  LoadConfigFrom((dir_ / "absent.xml").wstring());
  EXPECT_EQ(g_rtmp_config.port, 1935);
  EXPECT_EQ(g_rtmp_config.live, "live");
  EXPECT_EQ(g_general_config.rtp_min, 30000);
  EXPECT_EQ(g_general_config.rtp_max, 60000);
  EXPECT_EQ(g_sock_config.mtu, 1500u);
  EXPECT_EQ(g_http_config.flvblock, 2097152u);  // 2048 KB, not 2048 bytes
  EXPECT_EQ(g_rtc_config.codec_audio, "opus");
  EXPECT_EQ(g_rtc_config.codec_video, "vp8");
  EXPECT_EQ(g_http_config.livepath, getModuleDir(true) + L"live/");
  EXPECT_TRUE(g_sip_config.mode.empty());
}

TEST(ConfigNumber, ParsesLikeUnsignedDecimal) {
  struct Case {
    const wchar_t* text;
    uint32_t value;
  } cases[] = {
      {L"12", 12},          {L"  7x", 7},     {L"+5", 5},           {L"-1", 4294967295u},
      {L"abc", 0},          {L"", 0},         {L"99999999999", 4294967295u},
      {L"4294967295", 4294967295u},           {L"\t42", 42},
  };
  for (auto& c : cases) EXPECT_EQ(config_parse_number(c.text), c.value) << std::wstring(c.text).size();
}

TEST_F(ConfigTest, GeneralKeys) {
  load(R"(<config><bindcpu>True</bindcpu><bindcpu>true</bindcpu>
      <rtp min="70000" max="60000"/>
      <nat><rtmp>1.2.3.4:1935</rtmp><http>1.2.3.4:8080</http><https>1.2.3.4:443</https><rtsp>:554</rtsp></nat>
      </config>)");
  EXPECT_FALSE(g_general_config.bindcpu);  // first of duplicates, case-sensitive
  EXPECT_EQ(g_general_config.rtp_min, 4464);  // low 16 bits of 70000
  EXPECT_EQ(g_general_config.rtp_max, 60000);
  EXPECT_EQ(g_general_config.rtp_que, 20000u);
  EXPECT_EQ(g_nat_config.rtmp, "1.2.3.4");
  EXPECT_EQ(g_nat_config.http, "1.2.3.4:8080");
  EXPECT_EQ(g_nat_config.https, "1.2.3.4:443");
  EXPECT_EQ(g_nat_config.rtsp, "");
}

TEST_F(ConfigTest, RtpRangeRule) {
  load(R"(<config><rtp/></config>)");
  EXPECT_EQ(g_general_config.rtp_min, 30000);
  EXPECT_EQ(g_general_config.rtp_max, 60000);
  EXPECT_EQ(g_general_config.rtp_que, 20000u);
  load(R"(<config><rtp min="40000" max="40000" que="5"/></config>)");
  EXPECT_EQ(g_general_config.rtp_min, 30000);
  EXPECT_EQ(g_general_config.rtp_max, 60000);
  EXPECT_EQ(g_general_config.rtp_que, 5u);
}

TEST_F(ConfigTest, AuthUrl) {
  struct Case {
    const char* url;
    bool ok;
    const char* rebuilt;
  } cases[] = {
      {"http://auth.example", true, "http://auth.example:80"},
      {"https://auth.example/check?x=1", true, "https://auth.example:443/check?x=1"},
      {"http://h:8000/p", true, "http://h:8000/p"},
      {"ftp://h/p", false, "http://h:8000/p"},  // refused: previous values stay
      {"http:///p", false, "http://h:8000/p"},
      {"", true, ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(SetAuthUrl(c.url), c.ok) << c.url;
    EXPECT_EQ(GetAuthUrl(), c.rebuilt) << c.url;
  }
}

TEST_F(ConfigTest, SockSizesAndMtu) {
  load(R"(<config><sock><sockrecv>128</sockrecv><socksend>-1</socksend><mtu>1473</mtu>
      <tcpsendcache>4194304</tcpsendcache><ipv6>true</ipv6></sock></config>)");
  EXPECT_EQ(g_sock_config.sockrecv, 131072u);
  EXPECT_EQ(g_sock_config.socksend, 65536u);        // -1 leaves the value
  EXPECT_EQ(g_sock_config.mtu, 1500u);              // outside 209..1472
  EXPECT_EQ(g_sock_config.tcpsendcache, 4294967295u);  // saturates, never wraps to 0
  EXPECT_TRUE(g_sock_config.ipv6);
  load(R"(<config><sock><mtu>1472</mtu><sockrecv>0</sockrecv></sock></config>)");
  EXPECT_EQ(g_sock_config.mtu, 1472u);
  EXPECT_EQ(g_sock_config.sockrecv, 0u);
}

TEST_F(ConfigTest, MemoryClampsAndLastRecvWins) {
  load(R"(<config><memory><send min="0" mid="5000" max="65"/><send min="1" mid="1" max="1"/>
      <recv min="10" mid="10" max="10"/><recv min="20"/></memory></config>)");
  EXPECT_EQ(g_memory_config.send_min, 512u);
  EXPECT_EQ(g_memory_config.send_mid, 1024u);
  EXPECT_EQ(g_memory_config.send_max, 64u);
  EXPECT_EQ(g_memory_config.recv_min, 20u);
  EXPECT_EQ(g_memory_config.recv_mid, 64u);  // absent attribute reads 0: substitute
  EXPECT_EQ(g_memory_config.recv_max, 8u);
}

TEST_F(ConfigTest, RtcSection) {
  load(R"(<config><rtc><codec audio="aac" video="H264"/><keyframeinterval>31</keyframeinterval>
      <keyframemode>2</keyframemode><host rtmp="a" http="b"/><host rtmp="c"/><port>0</port></rtc></config>)");
  EXPECT_EQ(g_rtc_config.codec_audio, "opus");
  EXPECT_EQ(g_rtc_config.codec_video, "vp8");
  EXPECT_EQ(g_rtc_config.keyframeinterval, 30);
  EXPECT_EQ(g_rtc_config.keyframemode, 0);
  ASSERT_EQ(g_rtc_config.hosts.size(), 1u);
  EXPECT_EQ(g_rtc_config.port, 8888);
  load(R"(<config><rtc><codec video="av1"/><keyframeinterval>0</keyframeinterval></rtc></config>)");
  EXPECT_EQ(g_rtc_config.codec_video, "av1");
  EXPECT_EQ(g_rtc_config.keyframeinterval, 3);
}

TEST_F(ConfigTest, RtmpSection) {
  load(R"(<config><rtmp><live></live><chunksize>100</chunksize><gopque>0</gopque><maxsize>1000</maxsize>
      <rtp aac="100"/><webrtc vcodec="VP8"/><gopenable>true</gopenable><swapsize>5000</swapsize></rtmp></config>)");
  EXPECT_EQ(g_rtmp_config.live, "live");
  EXPECT_EQ(g_rtmp_config.chunksize, 128u);
  EXPECT_EQ(g_rtmp_config.gopque, 0u);
  EXPECT_EQ(g_rtmp_config.maxsize, 1048576u);
  EXPECT_EQ(g_rtmp_config.rtp_aac, 100);
  EXPECT_EQ(g_rtmp_config.rtp_h264, 0);
  EXPECT_EQ(g_rtmp_config.rtp_h265, 0);
  EXPECT_EQ(g_rtmp_config.webrtc_vcodec, 0);
  EXPECT_TRUE(g_rtmp_config.gopenable);
  EXPECT_EQ(g_rtmp_config.swapsize, 1024u);
  load(R"(<config><rtmp><gopque>500</gopque><webrtc vcodec="vp8"/></rtmp></config>)");
  EXPECT_EQ(g_rtmp_config.gopque, 240u);
  EXPECT_EQ(g_rtmp_config.webrtc_vcodec, 2);
}

TEST_F(ConfigTest, HttpSection) {
  std::string paths;
  for (int i = 0; i < 600; ++i) paths += "<path>/r" + std::to_string(i) + "</path><path></path>";
  load("<config><http><flvblock>0</flvblock><livepath>/srv/live</livepath><recmode>3</recmode>"
       "<recduration>0</recduration><hlsreccache>0</hlsreccache><hlsduration>0</hlsduration>"
       "<recparallel>" + paths + "</recparallel></http></config>");
  EXPECT_EQ(g_http_config.flvblock, 2097152u);
  EXPECT_EQ(g_http_config.livepath, L"/srv/live/");
  EXPECT_EQ(g_http_config.recmode, 0u);
  EXPECT_EQ(g_http_config.recduration, 3u);
  EXPECT_EQ(g_http_config.hlsreccache, 30u);
  EXPECT_EQ(g_http_config.hlsduration, 3u);
  EXPECT_EQ(g_http_config.recparallel.size(), 513u);
  load("<config><http><flvblock>4096</flvblock><livepath></livepath></http></config>");
  EXPECT_EQ(g_http_config.flvblock, 4194304u);
  // An empty livepath must not turn the filesystem root into the live folder.
  EXPECT_EQ(g_http_config.livepath, getModuleDir(true) + L"live/");
}

TEST_F(ConfigTest, SrtCenterImsSip) {
  load(R"(<config><srt><cache>0</cache></srt><center><reconnect>3</reconnect><heartbeat>0</heartbeat></center>
      <sip><mode>TCP</mode><port>0</port></sip><ims><tcpport>0</tcpport></ims></config>)");
  EXPECT_EQ(g_srt_config.cache, 300u);
  EXPECT_EQ(g_center_config.reconnect, 10);
  EXPECT_EQ(g_center_config.heartbeat, 180);
  EXPECT_EQ(g_sip_config.mode, "udp");
  EXPECT_EQ(g_sip_config.port, 0);
  EXPECT_EQ(g_ims_config.tcpport, 6666);
  load(R"(<config><srt><cache>5000</cache></srt><center><reconnect>4</reconnect></center></config>)");
  EXPECT_EQ(g_srt_config.cache, 2400u);
  EXPECT_EQ(g_center_config.reconnect, 4);
  load(R"(<config><srt><cache>1</cache></srt></config>)");
  EXPECT_EQ(g_srt_config.cache, 1u);
}

TEST_F(ConfigTest, PortSettersSubstituteDefaults) {
  SetRtmpPort(0);
  SetHttpSport(0);
  SetSrtPort(7000);
  EXPECT_EQ(g_rtmp_config.port, 1935);
  EXPECT_EQ(g_http_config.sport, 8181);
  EXPECT_EQ(g_srt_config.port, 7000);
}

}  // namespace
