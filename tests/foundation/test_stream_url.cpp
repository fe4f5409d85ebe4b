// The stream URL record, its builders, and the checks on names that become paths.
#include <gtest/gtest.h>

#include "foundation/config.h"
#include "foundation/stream_url.h"

namespace {

class StreamUrlTest : public ::testing::Test {
 protected:
  // The config globals are reset before and after each test, so the ports and addresses set here
  // do not leak into other tests.
  void SetUp() override { ResetConfig(); }
  void TearDown() override { ResetConfig(); }
};

TEST_F(StreamUrlTest, ParsesUserInformationAndQuery) {
  StreamUrl u;
  ASSERT_TRUE(u.parse("rtmp://u@host:1935/live/s?a=1"));
  EXPECT_EQ(u.scheme, "rtmp");
  EXPECT_EQ(u.user, "u");
  EXPECT_EQ(u.pass, "");
  EXPECT_EQ(u.authority, "host:1935");
  EXPECT_EQ(u.app, "live");
  EXPECT_EQ(u.stream, "s");
  EXPECT_EQ(u.query, "a=1");
  EXPECT_EQ(u.userAuthority(), "u@host:1935");

  // The user information is split at the last "@", so "a@b" stays the user and "host" the
  // authority.
  StreamUrl p("rtmp://a@b:pw@host/live/s");
  EXPECT_EQ(p.user, "a@b");  // split at the last "@"
  EXPECT_EQ(p.authority, "host");
  StreamUrl q("rtmp://user:pw@host/live/s");
  EXPECT_EQ(q.userAuthority(), "user:pw@host");
}

TEST_F(StreamUrlTest, RefusesMalformedUrls) {
  // Refused in turn: no stream, a stream with an extra segment, an empty stream before the query,
  // an empty host, an empty scheme and no scheme.
  for (const char* bad : {"rtmp://host/live", "rtmp://host/live/a/b", "rtmp://host/live/?a=1", "rtmp:///live/s",
                          "://host/live/s", "host/live/s"}) {
    StreamUrl u;
    EXPECT_FALSE(u.parse(bad)) << bad;
  }
}

TEST_F(StreamUrlTest, RecordUrlsMapToLive) {
  // Only the "rec" application is renamed, the query is kept, and a URL without a stream gives an
  // empty result.
  EXPECT_EQ(mapRecUrlToLive("rtmp://host/rec/s?a=1"), "rtmp://host/live/s?a=1");
  EXPECT_EQ(mapRecUrlToLive("rtmp://host/other/s"), "rtmp://host/other/s");
  EXPECT_EQ(mapRecUrlToLive("rtmp://host/rec"), "");
}

TEST_F(StreamUrlTest, RtspAndSrtAddresses) {
  StreamUrl u("rtmp://[::1]:1935/live/s");
  // The RTSP port appears only once configured, while the SRT address carries 9000 by default; the
  // NAT SRT entry replaces host and port together.
  EXPECT_EQ(u.rtspUrl(), "rtsp://[::1]/live/s");
  g_rtsp_config.port = 8554;
  EXPECT_EQ(u.rtspUrl(), "rtsp://[::1]:8554/live/s");
  EXPECT_EQ(u.srtAddress(), "[::1]:9000/live/s");
  g_nat_config.srt = "203.0.113.7:9999";
  EXPECT_EQ(u.srtAddress(), "203.0.113.7:9999/live/s");
}

TEST_F(StreamUrlTest, RtmpAppUrlOfBridgedSources) {
  StreamUrl cam("rtsp://cam:554/app/s");
  // For an RTSP source the host is taken without its port; the NAT RTSP entry is ignored, the RTMP
  // IP overrides the host and the NAT RTMP entry overrides both.
  EXPECT_EQ(cam.rtmpAppUrl(), "rtmp://cam/live");
  g_nat_config.rtsp = "1.1.1.1";
  g_rtmp_config.ip = "10.0.0.5";
  EXPECT_EQ(cam.rtmpAppUrl(), "rtmp://10.0.0.5/live");
  g_nat_config.rtmp = "203.0.113.7";
  EXPECT_EQ(cam.rtmpAppUrl(), "rtmp://203.0.113.7/live");
  EXPECT_EQ(cam.rtmpStreamUrl(), "rtmp://203.0.113.7/live/s");
  g_nat_config = NatConfig();
  g_rtmp_config.port = 1936;
  g_rtmp_config.ssl = true;
  EXPECT_EQ(cam.rtmpAppUrl(), "rtmps://cam:1936/live");
}

TEST_F(StreamUrlTest, RtmpToHttp) {
  struct Case {
    bool secure, websocket;
    const char* url;
    const char* out;
  } cases[] = {
      {false, false, "rtmp://h:1935/live/s", "http://h:8080/live/s.flv"},
      {true, true, "rtmp://h:1935/live/s", "wss://h:8181/live/s.flv"},
      {false, true, "rtmps://h/live/s", "ws://h:8080/live/s.flv"},
      {true, false, "rtmp://[::1]:1935/live/s", "https://[::1]:8181/live/s.flv"},
      {false, false, "rtsp://h/live/s", ""},
  };
  // secure selects port 8181 with https or wss, websocket selects ws or wss, and a non-RTMP source
  // gives an empty string.
  for (auto& c : cases) EXPECT_EQ(rtmpToHttpUrl(c.secure, c.url, c.websocket, ".flv"), c.out) << c.url;
}

TEST_F(StreamUrlTest, HttpToRtmpAndVirtualHosts) {
  EXPECT_EQ(httpToRtmpUrl("example:8080", "/live/s.flv", ".flv"), "rtmp://example/live/s");
  g_rtmp_config.port = 1936;
  EXPECT_EQ(httpToRtmpUrl("[::1]:8080", "/live/s.flv", ".flv"), "rtmp://[::1]:1936/live/s");
  // The virtual host path writes an IPv6 host with "-" in place of ":" and drops the port;
  // makeHttpUrl turns "[--1]" back into "[::1]".
  EXPECT_EQ(httpVhostPath("[::1]:8080", "/live/s.m3u8"), "[--1]/live/s.m3u8");
  EXPECT_EQ(makeHttpUrl(false, "[--1]/live/s", ""), "http://[::1]:8080/live/s");
  // The host is moved behind "/rec/" so recordings are kept apart per host.
  EXPECT_EQ(httpRecVhostPath("host:8080", "/rec/s/a.mp4"), "/rec/host/s/a.mp4");
}

TEST_F(StreamUrlTest, NamesThatBecomePathsAreChecked) {
  // A Host header or name that would leave the served folder gives no path.
  EXPECT_EQ(httpVhostPath("..", "/live/s.m3u8"), "");
  EXPECT_EQ(httpVhostPath("a/b", "/live/s.m3u8"), "");
  EXPECT_EQ(httpVhostPath("host", "/live/../../etc/passwd"), "");
  EXPECT_EQ(httpRecVhostPath("..:80", "/rec/s.mp4"), "");
  // Only a path under "/rec/" takes the host: elsewhere it would split an
  // element and leave "." behind ("/vmoa./x" became "/vmoahost/./x").
  EXPECT_EQ(httpRecVhostPath("host:8080", "/vmoa./dp/rec/live/a.m4a"), "");
  EXPECT_EQ(httpRecVhostPath("host:8080", "/rec"), "");
  // Rejected: empty names, "." and "..", either slash, control characters and an embedded NUL;
  // "...x" is not a parent reference and passes.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\nb", "a\x01"}) EXPECT_FALSE(is_safe_path_name(bad)) << bad;
  EXPECT_FALSE(is_safe_path_name(std::string("a\0b", 3)));
  for (const char* good : {"cam1", "my.stream", "...x", "[--1]"}) EXPECT_TRUE(is_safe_path_name(good)) << good;
}

TEST_F(StreamUrlTest, KeysAndApplicationChecks) {
  std::string key;
  EXPECT_TRUE(rtmpStreamKey("rtmps://h/live/s?a=1", key));
  EXPECT_EQ(key, "live/s");
  EXPECT_FALSE(rtmpStreamKey("http://h/live/s", key));
  EXPECT_TRUE(isRtmpAppUrl("rtmp://h/live"));
  EXPECT_FALSE(isRtmpAppUrl("rtmp://h/live/s"));
  EXPECT_FALSE(isRtmpAppUrl("rtmp://h/"));
  // Whole names from the comma list, never substrings.
  EXPECT_TRUE(checkUrlApp("rtmp://h/live/s", ""));
  EXPECT_TRUE(checkUrlApp("rtmp://h/live/s", "vod,live"));
  EXPECT_FALSE(checkUrlApp("rtmp://h/live/s", "mylive"));
  EXPECT_FALSE(checkUrlApp("rtmp://h/my/s", "mylive"));
  EXPECT_FALSE(checkUrlApp("rtmp://h/live", ""));
}

TEST_F(StreamUrlTest, SplitHelpers) {
  std::string scheme, host, rest, app, stream;
  ASSERT_TRUE(splitRtmpUrl("rtmps://h:1/live/s", scheme, host, rest));
  EXPECT_EQ(scheme, "rtmps://");
  EXPECT_EQ(host, "h:1");
  EXPECT_EQ(rest, "live/s");
  // The split happens after the application, so the stream part keeps later slashes and the query.
  ASSERT_TRUE(splitRtmpStreamUrl("rtmp://h/live/a/b?x", app, stream));
  EXPECT_EQ(app, "rtmp://h/live");
  EXPECT_EQ(stream, "a/b?x");
  std::string text = "a?b?c", query;
  // splitQuery cuts at the first "?", leaving any later "?" inside the query.
  splitQuery(text, query);
  EXPECT_EQ(text, "a");
  EXPECT_EQ(query, "b?c");
  std::string hp = "h";
  addDefaultRtmpPort(hp);
  EXPECT_EQ(hp, "h:1935");
  EXPECT_EQ(authorityHost("[::1]:5"), "[::1]");
  // A bracket that is never closed gives no host at all.
  EXPECT_EQ(authorityHost("[::1"), "");
  EXPECT_EQ(authorityHost("h:5"), "h");
  // The flag decides what a missing separator yields: the whole text or an empty string.
  EXPECT_EQ(strPrefix("abc", ":", true), "abc");
  EXPECT_EQ(strPrefix("abc", ":", false), "");
  EXPECT_EQ(strBeforeLastOrEmpty("a/b/c", "/"), "a/b");
}

}  // namespace
