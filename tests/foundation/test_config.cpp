// Loading config.xml: defaults, substitutes, clamps and parsing rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/xml_doc.h"

namespace {

// Fixture for tests that load config.xml into the global config structs. Each test starts and ends
// with those globals reset. Each test also gets a scratch folder named after the process id, so
// two test processes running at once never write the same config.xml.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset comes first because the g_*_config globals outlive each test. Without it, a value
    // loaded by an earlier test would look like a built-in value here.
    ResetConfig();
    dir_ = std::filesystem::temp_directory_path() / ("velmora-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Resetting again here means later suites in the same binary see built-in values. remove_all
    // then deletes the folder with every file a test wrote into it.
    ResetConfig();
    std::filesystem::remove_all(dir_);
  }
  // Writes body byte for byte (binary mode, so CRLF stays as given) and loads it. The temporary
  // ofstream is destroyed at the end of its statement, so the file is flushed and closed before
  // LoadConfigFrom opens it. Several tests call this twice with no reset in between, so the second
  // load shows what a later file overrides or substitutes.
  void load(const std::string& body) {
    auto path = dir_ / "config.xml";
    std::ofstream(path, std::ios::binary) << body;
    LoadConfigFrom(path.wstring());
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigTest, MissingFileKeepsBuiltInValues) {
  // A path that does not exist is not an error here. The test checks only that every global keeps
  // its built-in value.
  LoadConfigFrom((dir_ / "absent.xml").wstring());
  EXPECT_EQ(g_rtmp_config.port, 1935);
  EXPECT_EQ(g_rtmp_config.live, "live");
  EXPECT_EQ(g_general_config.rtp_min, 30000);
  EXPECT_EQ(g_general_config.rtp_max, 60000);
  EXPECT_EQ(g_sock_config.mtu, 1500u);
  // flvblock is configured in KB and stored in bytes: 2048 * 1024 = 2097152.
  EXPECT_EQ(g_http_config.flvblock, 2097152u);  // 2048 KB, not 2048 bytes
  EXPECT_EQ(g_rtc_config.codec_audio, "opus");
  EXPECT_EQ(g_rtc_config.codec_video, "vp8");
  // The default live folder is built from the executable's folder, which ends in a separator when
  // passed true, followed by "live/".
  EXPECT_EQ(g_http_config.livepath, getModuleDir(true) + L"live/");
  EXPECT_TRUE(g_sip_config.mode.empty());
}

// config_parse_number is expected to work like unsigned decimal parsing. Leading blanks and tabs
// are skipped and a '+' or '-' sign is accepted. Digits are read up to the first non-digit, so "
// 7x" gives 7, and no digits at all gives 0. A negative number wraps, so "-1" gives 4294967295. A
// value too large for 32 bits saturates at 4294967295 rather than wrapping.
TEST(ConfigNumber, ParsesLikeUnsignedDecimal) {
  struct Case {
    const wchar_t* text;
    uint32_t value;
  } cases[] = {
      {L"12", 12},          {L"  7x", 7},     {L"+5", 5},           {L"-1", 4294967295u},
      {L"abc", 0},          {L"", 0},         {L"99999999999", 4294967295u},
      {L"4294967295", 4294967295u},           {L"\t42", 42},
  };
  // The string length is streamed to identify a failing row, since the empty and whitespace rows
  // would otherwise look alike in the output.
  for (auto& c : cases) EXPECT_EQ(config_parse_number(c.text), c.value) << std::wstring(c.text).size();
}

TEST_F(ConfigTest, GeneralKeys) {
  load(R"(<config><bindcpu>True</bindcpu><bindcpu>true</bindcpu>
      <rtp min="70000" max="60000"/>
      <nat><rtmp>1.2.3.4:1935</rtmp><http>1.2.3.4:8080</http><https>1.2.3.4:443</https><rtsp>:554</rtsp></nat>
      </config>)");
  // Two rules show here. Only the first of two duplicate keys is read, and a flag is true only for
  // the exact text "true", so "True" gives false.
  EXPECT_FALSE(g_general_config.bindcpu);  // first of duplicates, case-sensitive
  // rtp min is kept in 16 bits: 70000 - 65536 = 4464. Because 4464 is below max 60000, the pair
  // passes the min-below-max check and both are kept.
  EXPECT_EQ(g_general_config.rtp_min, 4464);  // low 16 bits of 70000
  EXPECT_EQ(g_general_config.rtp_max, 60000);
  EXPECT_EQ(g_general_config.rtp_que, 20000u);
  // A port suffix equal to the protocol's default is stripped: ":1935" goes for rtmp, while http
  // keeps ":8080". An https address keeps ":443" here and in the full sample.
  EXPECT_EQ(g_nat_config.rtmp, "1.2.3.4");
  EXPECT_EQ(g_nat_config.http, "1.2.3.4:8080");
  EXPECT_EQ(g_nat_config.https, "1.2.3.4:443");
  // ":554" is the rtsp default port with no host in front, so stripping it leaves an empty string.
  EXPECT_EQ(g_nat_config.rtsp, "");
}

TEST_F(ConfigTest, RtpRangeRule) {
  // An empty <rtp/> has no attributes, which read as 0, and the built-in range 30000..60000 stays.
  load(R"(<config><rtp/></config>)");
  EXPECT_EQ(g_general_config.rtp_min, 30000);
  EXPECT_EQ(g_general_config.rtp_max, 60000);
  EXPECT_EQ(g_general_config.rtp_que, 20000u);
  // min equal to max is not a valid range, so both go back to 30000 and 60000. que is checked on
  // its own and keeps 5.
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

// Socket buffer sizes are given in KB: 128 * 1024 = 131072.
TEST_F(ConfigTest, SockSizesAndMtu) {
  load(R"(<config><sock><sockrecv>128</sockrecv><socksend>-1</socksend><mtu>1473</mtu>
      <tcpsendcache>4194304</tcpsendcache><ipv6>true</ipv6></sock></config>)");
  EXPECT_EQ(g_sock_config.sockrecv, 131072u);
  EXPECT_EQ(g_sock_config.socksend, 65536u);        // -1 leaves the value
  // 1473 lies outside the accepted 209..1472, so the built-in 1500 is kept rather than clamped to
  // 1472.
  EXPECT_EQ(g_sock_config.mtu, 1500u);              // outside 209..1472
  // 4194304 KB times 1024 is 2^32, one more than fits in 32 bits. The stored value stops at
  // 4294967295 instead of wrapping to 0.
  EXPECT_EQ(g_sock_config.tcpsendcache, 4294967295u);  // saturates, never wraps to 0
  EXPECT_TRUE(g_sock_config.ipv6);
  // The second load shows that the bound 1472 is inclusive. It also shows that sockrecv 0 is
  // stored as 0, unlike keys where 0 means the built-in value.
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
  // Only the second <recv> element is used, so min is 20. That element has no mid or max, which
  // read as 0 and are replaced by 64 and 8.
  EXPECT_EQ(g_memory_config.recv_min, 20u);
  EXPECT_EQ(g_memory_config.recv_mid, 64u);  // absent attribute reads 0: substitute
  EXPECT_EQ(g_memory_config.recv_max, 8u);
}

TEST_F(ConfigTest, RtcSection) {
  load(R"(<config><rtc><codec audio="aac" video="H264"/><keyframeinterval>31</keyframeinterval>
      <keyframemode>2</keyframemode><host rtmp="a" http="b"/><host rtmp="c"/><port>0</port></rtc></config>)");
  // Codec names outside the accepted set fall back to opus and vp8. The check is case-sensitive:
  // "H264" is refused here, while "h264" passes in the full sample.
  EXPECT_EQ(g_rtc_config.codec_audio, "opus");
  EXPECT_EQ(g_rtc_config.codec_video, "vp8");
  // keyframeinterval 31 is brought down to 30, keyframemode 2 becomes 0 and port 0 becomes 8888.
  EXPECT_EQ(g_rtc_config.keyframeinterval, 30);
  EXPECT_EQ(g_rtc_config.keyframemode, 0);
  // Two <host> elements still give a single entry in hosts.
  ASSERT_EQ(g_rtc_config.hosts.size(), 1u);
  EXPECT_EQ(g_rtc_config.port, 8888);
  // The second load shows that "av1" is an accepted video codec. An interval of 0 becomes 3, not
  // the upper limit 30.
  load(R"(<config><rtc><codec video="av1"/><keyframeinterval>0</keyframeinterval></rtc></config>)");
  EXPECT_EQ(g_rtc_config.codec_video, "av1");
  EXPECT_EQ(g_rtc_config.keyframeinterval, 3);
}

TEST_F(ConfigTest, RtmpSection) {
  load(R"(<config><rtmp><live></live><chunksize>100</chunksize><gopque>0</gopque><maxsize>1000</maxsize>
      <rtp aac="100"/><webrtc vcodec="VP8"/><gopenable>true</gopenable><swapsize>5000</swapsize></rtmp></config>)");
  // An empty <live> keeps "live" rather than storing an empty stream name.
  EXPECT_EQ(g_rtmp_config.live, "live");
  // chunksize 100 is raised to 128 and maxsize 1000 is replaced by 1048576. gopque 0 is kept, so 0
  // is a legal queue length here.
  EXPECT_EQ(g_rtmp_config.chunksize, 128u);
  EXPECT_EQ(g_rtmp_config.gopque, 0u);
  EXPECT_EQ(g_rtmp_config.maxsize, 1048576u);
  // Attributes missing from <rtp> read as 0, so h264 and h265 become 0 rather than keeping
  // anything earlier.
  EXPECT_EQ(g_rtmp_config.rtp_aac, 100);
  EXPECT_EQ(g_rtmp_config.rtp_h264, 0);
  EXPECT_EQ(g_rtmp_config.rtp_h265, 0);
  // vcodec matching is case-sensitive: "VP8" maps to 0, while "vp8" in the second load maps to 2.
  EXPECT_EQ(g_rtmp_config.webrtc_vcodec, 0);
  EXPECT_TRUE(g_rtmp_config.gopenable);
  EXPECT_EQ(g_rtmp_config.swapsize, 1024u);
  load(R"(<config><rtmp><gopque>500</gopque><webrtc vcodec="vp8"/></rtmp></config>)");
  // gopque 500 is clamped to 240.
  EXPECT_EQ(g_rtmp_config.gopque, 240u);
  EXPECT_EQ(g_rtmp_config.webrtc_vcodec, 2);
}

TEST_F(ConfigTest, HttpSection) {
  std::string paths;
  // Builds 600 named paths, each followed by an empty one: 1200 <path> elements in all.
  for (int i = 0; i < 600; ++i) paths += "<path>/r" + std::to_string(i) + "</path><path></path>";
  load("<config><http><flvblock>0</flvblock><livepath>/srv/live</livepath><recmode>3</recmode>"
       "<recduration>0</recduration><hlsreccache>0</hlsreccache><hlsduration>0</hlsduration>"
       "<recparallel>" + paths + "</recparallel></http></config>");
  EXPECT_EQ(g_http_config.flvblock, 2097152u);
  // A separator is appended to livepath, so "/srv/live" becomes "/srv/live/".
  EXPECT_EQ(g_http_config.livepath, L"/srv/live/");
  // recmode 3 becomes 0. Zero durations and caches become 3, 30 and 3.
  EXPECT_EQ(g_http_config.recmode, 0u);
  EXPECT_EQ(g_http_config.recduration, 3u);
  EXPECT_EQ(g_http_config.hlsreccache, 30u);
  EXPECT_EQ(g_http_config.hlsduration, 3u);
  // The list holds 513 entries although 600 non-empty paths were given.
  EXPECT_EQ(g_http_config.recparallel.size(), 513u);
  load("<config><http><flvblock>4096</flvblock><livepath></livepath></http></config>");
  // 4096 KB * 1024 = 4194304 bytes.
  EXPECT_EQ(g_http_config.flvblock, 4194304u);
  // An empty livepath must not turn the filesystem root into the live folder.
  EXPECT_EQ(g_http_config.livepath, getModuleDir(true) + L"live/");
}

TEST_F(ConfigTest, SrtCenterImsSip) {
  load(R"(<config><srt><cache>0</cache></srt><center><reconnect>3</reconnect><heartbeat>0</heartbeat></center>
      <sip><mode>TCP</mode><port>0</port></sip><ims><tcpport>0</tcpport></ims></config>)");
  // srt cache 0 becomes 300, and later 5000 is cut to 2400. A value of 1 is kept, so there is no
  // lower bound other than zero.
  EXPECT_EQ(g_srt_config.cache, 300u);
  // reconnect 3 becomes 10, while 4 in the second load is kept. heartbeat 0 becomes 180.
  EXPECT_EQ(g_center_config.reconnect, 10);
  EXPECT_EQ(g_center_config.heartbeat, 180);
  // mode matching is case-sensitive: "TCP" is not taken and "udp" results. sip port 0 stays 0,
  // while ims tcpport 0 becomes 6666.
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
  // A port of 0 passed to these setters stores the built-in port, 1935 for rtmp and 8181 for the
  // https port. Any other value is stored as given.
  SetRtmpPort(0);
  SetHttpSport(0);
  SetSrtPort(7000);
  EXPECT_EQ(g_rtmp_config.port, 1935);
  EXPECT_EQ(g_http_config.sport, 8181);
  EXPECT_EQ(g_srt_config.port, 7000);
}

}  // namespace

namespace {

// A hand-edited config.xml as a user keeps it: declaration, comments, CRLF
// line ends, attributes, and every section with every key set to a value
// other than its built-in one.
const char kFullSample[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!-- streaming server settings -->\r\n"
    "<config>\r\n"
    "  <bindcpu>true</bindcpu>\r\n"
    "  <authurl timeout=\"5\">https://auth.example:8443/check?k=1</authurl>\r\n"
    "  <nat><rtmp>1.2.3.4:1935</rtmp><rtsp>1.2.3.4:554</rtsp><http>1.2.3.4:80</http>\r\n"
    "       <https>1.2.3.4:443</https><srt>1.2.3.5</srt><sip>1.2.3.6</sip><turn>1.2.3.7</turn>"
    "<rtp>1.2.3.8</rtp></nat>\r\n"
    "  <iocache size=\"64\" enable=\"true\"/>\r\n"
    "  <rtp min=\"20000\" max=\"40000\" que=\"5000\"/>\r\n"
    "  <sock><ipv6>true</ipv6><sockrecv>256</sockrecv><socksend>128</socksend><mtu>1400</mtu>"
    "<tcpsendcache>4096</tcpsendcache></sock>\r\n"
    "  <memory><send min=\"1024\" mid=\"128\" max=\"16\"/><recv min=\"1024\" mid=\"128\" max=\"16\"/></memory>\r\n"
    "  <rtc><ip>10.0.0.1</ip><port>8899</port><enable>false</enable><codec audio=\"opus\" video=\"h264\"/>"
    "<keyframemode>1</keyframemode><keyframeinterval>5</keyframeinterval>"
    "<host rtmp=\"r.example\" http=\"h.example\"/></rtc>\r\n"
    "  <rtmp><ip>10.0.0.2</ip><port>1936</port><ssl>true</ssl><live>cam</live><maxcount>50</maxcount>"
    "<chunksize>4096</chunksize><gopque>100</gopque><gopenable>true</gopenable><maxsize>2097152</maxsize>"
    "<maxidle>9</maxidle><fwdtimeout>3000</fwdtimeout><swapsize>256</swapsize><shrinksize>512</shrinksize>"
    "<codech265>7</codech265><hasflv>false</hasflv><hashls>false</hashls><hasdash>false</hasdash>"
    "<hasrtsp>false</hasrtsp><hassrt>true</hassrt><rtp aac=\"100\" h264=\"101\" h265=\"102\"/>"
    "<webrtc vcodec=\"vp8\" acodec=\"opus\"/></rtmp>\r\n"
    "  <rtsp><ip>10.0.0.3</ip><port>8554</port><enable>false</enable><ssl>true</ssl><maxidle>11</maxidle>"
    "<rtspmaxheader>16384</rtspmaxheader><hasrtmp>false</hasrtmp></rtsp>\r\n"
    "  <http><ip>10.0.0.4</ip><port>8081</port><sport>8182</sport><home>/srv/www</home><enable>false</enable>"
    "<ssl>true</ssl><ioshrink>48</ioshrink><httpchunk>4096</httpchunk><httpmaxbody>1048576</httpmaxbody>"
    "<httpmaxheader>4096</httpmaxheader><flvblock>1024</flvblock><denyfile>.db</denyfile>"
    "<denypath>/private</denypath><livepath>/srv/live</livepath><hlsreccache>10</hlsreccache>"
    "<hlslivecache>6</hlslivecache><hlssegment>4</hlssegment><hlsduration>6</hlsduration>"
    "<dashreccache>12</dashreccache><dashlivecache>9</dashlivecache><dashduration>4</dashduration>"
    "<recmode>2</recmode><recduration>15</recduration>"
    "<recparallel><path>/rec/a</path><path>/rec/b</path></recparallel></http>\r\n"
    "  <srt><ip>10.0.0.5</ip><port>9001</port><enable>false</enable><hasrtmp>false</hasrtmp>"
    "<maxidle>12</maxidle><cache>600</cache></srt>\r\n"
    "  <center><id>node-7</id><reconnect>30</reconnect><heartbeat>60</heartbeat>"
    "<url>http://center.example/api</url><rtmp>rtmp://center.example/live</rtmp>"
    "<http>http://center.example/</http></center>\r\n"
    "  <ims><ip>10.0.0.6</ip><tcpport>7777</tcpport><udpport>7778</udpport><enable>false</enable></ims>\r\n"
    "  <sip><mode>tcp</mode><ip>10.0.0.7</ip><port>5070</port><ssl>true</ssl><hasrtmp>false</hasrtmp>"
    "<maxidle>13</maxidle><enable>false</enable></sip>\r\n"
    "</config>\r\n";

}  // namespace

// Each key in kFullSample differs from its built-in value, so each assertion proves that key was
// actually read. The sample also has a declaration, a comment, CRLF line ends and attributes the
// loader must pass over.
TEST_F(ConfigTest, FullSampleSetsEveryKey) {
  load(kFullSample);
  const auto& g = g_general_config;
  EXPECT_TRUE(g.bindcpu);
  EXPECT_TRUE(g.auth_https);
  // An explicit port stays part of the host, and the query string stays in the path.
  EXPECT_EQ(g.auth_host, "auth.example:8443");
  EXPECT_EQ(g.auth_path, "/check?k=1");
  EXPECT_EQ(g.rtp_min, 20000);
  EXPECT_EQ(g.rtp_max, 40000);
  EXPECT_EQ(g.rtp_que, 5000u);
  EXPECT_TRUE(g.iocache_enable);
  const auto& n = g_nat_config;
  // 1935, 554 and 80 are the default ports of rtmp, rtsp and http, so they are dropped. https
  // keeps ":443".
  EXPECT_EQ(n.rtmp, "1.2.3.4");  // the default port suffixes are stripped
  EXPECT_EQ(n.rtsp, "1.2.3.4");
  EXPECT_EQ(n.http, "1.2.3.4");
  EXPECT_EQ(n.https, "1.2.3.4:443");
  EXPECT_EQ(n.srt, "1.2.3.5");
  EXPECT_EQ(n.sip, "1.2.3.6");
  EXPECT_EQ(n.turn, "1.2.3.7");
  EXPECT_EQ(n.rtp, "1.2.3.8");
  const auto& s = g_sock_config;
  EXPECT_TRUE(s.ipv6);
  // Sizes in KB: 256 * 1024 = 262144, 128 * 1024 = 131072 and 4096 * 1024 = 4194304.
  EXPECT_EQ(s.sockrecv, 262144u);
  EXPECT_EQ(s.socksend, 131072u);
  EXPECT_EQ(s.mtu, 1400u);
  EXPECT_EQ(s.tcpsendcache, 4194304u);
  const auto& m = g_memory_config;
  EXPECT_EQ(m.send_min, 1024u);
  EXPECT_EQ(m.send_mid, 128u);
  EXPECT_EQ(m.send_max, 16u);
  EXPECT_EQ(m.recv_min, 1024u);
  EXPECT_EQ(m.recv_mid, 128u);
  EXPECT_EQ(m.recv_max, 16u);
  const auto& c = g_rtc_config;
  EXPECT_EQ(c.ip, "10.0.0.1");
  EXPECT_EQ(c.port, 8899);
  EXPECT_FALSE(c.enable);
  EXPECT_EQ(c.codec_audio, "opus");
  EXPECT_EQ(c.codec_video, "h264");
  EXPECT_EQ(c.keyframemode, 1);
  EXPECT_EQ(c.keyframeinterval, 5);
  ASSERT_EQ(c.hosts.size(), 1u);
  // Host attributes are stored as wide strings, first the rtmp one and then the http one.
  EXPECT_EQ(c.hosts[0].first, L"r.example");
  EXPECT_EQ(c.hosts[0].second, L"h.example");
  const auto& r = g_rtmp_config;
  EXPECT_EQ(r.ip, "10.0.0.2");
  EXPECT_EQ(r.port, 1936);
  EXPECT_TRUE(r.ssl);
  EXPECT_EQ(r.live, "cam");
  EXPECT_EQ(r.maxcount, 50);
  EXPECT_EQ(r.chunksize, 4096u);
  EXPECT_EQ(r.gopque, 100u);
  EXPECT_TRUE(r.gopenable);
  EXPECT_EQ(r.maxsize, 2097152u);
  EXPECT_EQ(r.maxidle, 9u);
  EXPECT_EQ(r.fwdtimeout, 3000u);
  EXPECT_EQ(r.swapsize, 256u);
  EXPECT_EQ(r.shrinksize, 512u);
  EXPECT_EQ(r.codech265, 7u);
  EXPECT_FALSE(r.hasflv);
  EXPECT_FALSE(r.hashls);
  EXPECT_FALSE(r.hasdash);
  EXPECT_FALSE(r.hasrtsp);
  EXPECT_TRUE(r.hassrt);
  EXPECT_EQ(r.rtp_aac, 100);
  EXPECT_EQ(r.rtp_h264, 101);
  EXPECT_EQ(r.rtp_h265, 102);
  // "vp8" maps to the value 2.
  EXPECT_EQ(r.webrtc_vcodec, 2);
  const auto& t = g_rtsp_config;
  EXPECT_EQ(t.ip, "10.0.0.3");
  EXPECT_EQ(t.port, 8554);
  EXPECT_FALSE(t.enable);
  EXPECT_TRUE(t.ssl);
  EXPECT_EQ(t.maxidle, 11u);
  EXPECT_EQ(t.rtspmaxheader, 16384u);
  EXPECT_FALSE(t.hasrtmp);
  const auto& h = g_http_config;
  EXPECT_EQ(h.ip, "10.0.0.4");
  EXPECT_EQ(h.port, 8081);
  EXPECT_EQ(h.sport, 8182);
  EXPECT_EQ(h.home, L"/srv/www");
  EXPECT_FALSE(h.enable);
  EXPECT_TRUE(h.ssl);
  EXPECT_EQ(h.ioshrink, 48u);
  EXPECT_EQ(h.httpchunk, 4096u);
  EXPECT_EQ(h.httpmaxbody, 1048576u);
  EXPECT_EQ(h.httpmaxheader, 4096u);
  // 1024 KB * 1024 = 1048576 bytes.
  EXPECT_EQ(h.flvblock, 1048576u);  // KB
  EXPECT_EQ(h.denyfile, L".db");
  EXPECT_EQ(h.denypath, L"/private");
  EXPECT_EQ(h.livepath, L"/srv/live/");
  EXPECT_EQ(h.hlsreccache, 10u);
  EXPECT_EQ(h.hlslivecache, 6u);
  EXPECT_EQ(h.hlssegment, 4u);
  EXPECT_EQ(h.hlsduration, 6u);
  EXPECT_EQ(h.dashreccache, 12u);
  EXPECT_EQ(h.dashlivecache, 9u);
  EXPECT_EQ(h.dashduration, 4u);
  EXPECT_EQ(h.recmode, 2u);
  EXPECT_EQ(h.recduration, 15u);
  EXPECT_EQ(h.recparallel, (std::vector<std::wstring>{L"/rec/a", L"/rec/b"}));
  const auto& sr = g_srt_config;
  EXPECT_EQ(sr.ip, "10.0.0.5");
  EXPECT_EQ(sr.port, 9001);
  EXPECT_FALSE(sr.enable);
  EXPECT_FALSE(sr.hasrtmp);
  EXPECT_EQ(sr.maxidle, 12u);
  EXPECT_EQ(sr.cache, 600u);
  const auto& ce = g_center_config;
  EXPECT_EQ(ce.id, "node-7");
  EXPECT_EQ(ce.reconnect, 30);
  EXPECT_EQ(ce.heartbeat, 60);
  EXPECT_EQ(ce.url, "http://center.example/api");
  EXPECT_EQ(ce.rtmp, "rtmp://center.example/live");
  EXPECT_EQ(ce.http, "http://center.example/");
  const auto& i = g_ims_config;
  EXPECT_EQ(i.ip, "10.0.0.6");
  EXPECT_EQ(i.tcpport, 7777);
  EXPECT_EQ(i.udpport, 7778);
  EXPECT_FALSE(i.enable);
  const auto& sp = g_sip_config;
  EXPECT_EQ(sp.mode, "tcp");
  EXPECT_EQ(sp.ip, "10.0.0.7");
  EXPECT_EQ(sp.port, 5070);
  EXPECT_TRUE(sp.ssl);
  EXPECT_FALSE(sp.hasrtmp);
  EXPECT_EQ(sp.maxidle, 13u);
  EXPECT_FALSE(sp.enable);
}

TEST_F(ConfigTest, RtspSection) {
  // Absent keys keep the built-in values.
  load("<config><rtsp></rtsp></config>");
  EXPECT_EQ(g_rtsp_config.port, 554);
  EXPECT_TRUE(g_rtsp_config.enable);
  EXPECT_FALSE(g_rtsp_config.ssl);
  EXPECT_EQ(g_rtsp_config.maxidle, 3u);
  EXPECT_EQ(g_rtsp_config.rtspmaxheader, 8192u);
  EXPECT_TRUE(g_rtsp_config.hasrtmp);
  // Flags are true only when exactly "true"; a zero header limit means the
  // built-in one; the first of two keys wins.
  load("<config><rtsp><ssl>TRUE</ssl><enable>yes</enable><hasrtmp>1</hasrtmp>"
       "<rtspmaxheader>0</rtspmaxheader><maxidle>7</maxidle><maxidle>8</maxidle></rtsp></config>");
  // A flag that is present but not exactly "true" is set to false, not left at its default. That
  // is why enable and hasrtmp, both built-in true, become false.
  EXPECT_FALSE(g_rtsp_config.ssl);
  EXPECT_FALSE(g_rtsp_config.enable);
  EXPECT_FALSE(g_rtsp_config.hasrtmp);
  EXPECT_EQ(g_rtsp_config.rtspmaxheader, 8192u);
  EXPECT_EQ(g_rtsp_config.maxidle, 7u);
}

TEST_F(ConfigTest, ChangingOneValueOnDiskLeavesEveryOtherByte) {
  const auto path = dir_ / "config.xml";
  // The file starts with a UTF-8 byte-order mark, so the save must write it back unchanged.
  const std::string original = std::string("\xEF\xBB\xBF") + kFullSample;
  std::ofstream(path, std::ios::binary) << original;
  CXmlDoc doc;
  // Navigation goes level by level. find_element locates an element among the current siblings and
  // enter_element descends into it, so config, then rtsp, then port must be found and entered in
  // this order.
  ASSERT_TRUE(doc.load_file(path.wstring()));
  ASSERT_TRUE(doc.find_element(L"config"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.find_element(L"rtsp"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.find_element(L"port"));
  ASSERT_TRUE(doc.SetDataAt(L"10554"));
  ASSERT_TRUE(doc.save_file(path.wstring()));

  std::ifstream in(path, std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string expected = original;
  // The search is anchored on the rtsp <ip> because <port> occurs in several sections. Only the
  // rtsp port can match, and only its text may differ from the original bytes.
  const std::string from = "<rtsp><ip>10.0.0.3</ip><port>8554</port>";
  const size_t at = expected.find(from);
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, from.size(), "<rtsp><ip>10.0.0.3</ip><port>10554</port>");
  EXPECT_EQ(saved, expected);

  // Reloading the edited file checks that the new value parses and that another section's port is
  // unaffected by the edit.
  LoadConfigFrom(path.wstring());
  EXPECT_EQ(g_rtsp_config.port, 10554);
  EXPECT_EQ(g_http_config.port, 8081);
}
