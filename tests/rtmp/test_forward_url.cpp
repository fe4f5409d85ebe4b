// The checks on forward targets and rule URLs: whether a target names this
// server (central-server address, public address, own addresses with the
// RTMP port) and how rule and rewrite URLs are cleaned and validated; and the
// entry checks of "policy.xml" built on them.
#include <gtest/gtest.h>

#include "foundation/config.h"
#include "net/address.h"
#include "rtmp/policy_tables.h"

namespace {

// Installs a known local address list and configuration, restores both.
class ForwardUrl : public ::testing::Test {
 protected:
  // Swaps in two known local addresses, the default port 1935 and empty central and public
  // addresses, so every self-address answer below depends only on these values.
  void SetUp() override {
    saved_list_ = Brennick::local_ip_list();
    Brennick::set_local_ip_list({{0, "192.168.1.5"}, {0, "10.0.0.7"}});
    g_rtmp_config.port = 1935;
    g_center_config.rtmp.clear();
    g_nat_config.rtmp.clear();
  }
  void TearDown() override {
    Brennick::set_local_ip_list(saved_list_);
    g_rtmp_config = rtmp_;
    g_center_config = center_;
    g_nat_config = nat_;
  }

 private:
  std::vector<Brennick::local_ip> saved_list_;
  // These copies are taken when the fixture is built, before SetUp changes the globals, so
  // TearDown puts back the values the test started with.
  RtmpConfig rtmp_ = g_rtmp_config;
  CenterConfig center_ = g_center_config;
  NatConfig nat_ = g_nat_config;
};

}  // namespace

TEST_F(ForwardUrl, SelfAddressOnTheDefaultPort) {
  const struct {
    const char* target;
    bool self;
  } cases[] = {
      {"192.168.1.5", true},       {"192.168.1.5:1935", true}, {"192.168.1.5:1936", false},
      {"10.0.0.7", true},          {"192.168.1.6", false},     {"192.168.1.50", false},  // exact match only
      {"92.168.1.5", false},       {"127.0.0.1", true},        {"127.0.0.1:1940", false},
      {"example.org", false},      {"", true},  // empty text: callers test for it first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(IsSelfRtmpAddress(c.target), c.self);
  }
}

TEST_F(ForwardUrl, SelfAddressOnAnotherPort) {
  // With the RTMP port moved to 1936, a bare address implies 1935 and so no longer names this
  // server; only the explicit 1936 forms do.
  g_rtmp_config.port = 1936;
  EXPECT_TRUE(IsSelfRtmpAddress("127.0.0.1:1936"));
  EXPECT_FALSE(IsSelfRtmpAddress("127.0.0.1"));
  EXPECT_FALSE(IsSelfRtmpAddress("192.168.1.5"));
  EXPECT_TRUE(IsSelfRtmpAddress("192.168.1.5:1936"));
}

// The central address matches only as the whole text with its port, while a public address given
// without a port matches both its bare form and the default port; once the public address carries
// 8935, only that exact form matches.
TEST_F(ForwardUrl, CentralAndPublicAddresses) {
  g_center_config.rtmp = "cdn.example:2935";
  g_nat_config.rtmp = "203.0.113.9";
  EXPECT_TRUE(IsSelfRtmpAddress("cdn.example:2935"));
  EXPECT_FALSE(IsSelfRtmpAddress("cdn.example"));
  EXPECT_TRUE(IsSelfRtmpAddress("203.0.113.9"));
  EXPECT_TRUE(IsSelfRtmpAddress("203.0.113.9:1935"));
  EXPECT_FALSE(IsSelfRtmpAddress("203.0.113.9:1936"));
  // With a central or public address set, empty text is not this server, unlike the first test
  // where both were empty.
  EXPECT_FALSE(IsSelfRtmpAddress(""));
  g_nat_config.rtmp = "203.0.113.9:8935";
  EXPECT_TRUE(IsSelfRtmpAddress("203.0.113.9:8935"));
  EXPECT_FALSE(IsSelfRtmpAddress("203.0.113.9"));
}

TEST_F(ForwardUrl, NormalizeApplicationUrls) {
  const struct {
    const char* in;
    const char* out;
    bool ok;
  } cases[] = {
      {" rtmp://10.0.0.5:1935/live/* ", "rtmp://10.0.0.5/live", true},
      {"rtmp://10.0.0.5/live/", "rtmp://10.0.0.5/live", true},
      {"rtmp://10.0.0.5:1936/live", "rtmp://10.0.0.5:1936/live", true},
      {"rtmps://edge.example/app2", "rtmps://edge.example/app2", true},
      {"rtmp://10.0.0.5/live/a/b", "rtmp://10.0.0.5/live/a/b", false},
      {"rtmp://10.0.0.5", "rtmp://10.0.0.5", false},
      {"http://10.0.0.5/live", "http://10.0.0.5/live", false},
      {"   ", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string url = c.in;
    EXPECT_EQ(NormalizeForwardUrl(false, url), c.ok);
    EXPECT_EQ(url, c.out);
  }
}

// Passing true asks for a stream URL, so an application-only URL fails, while trimming and
// dropping :1935 work as for applications.
TEST_F(ForwardUrl, NormalizeStreamUrls) {
  const struct {
    const char* in;
    const char* out;
    bool ok;
  } cases[] = {
      {"rtmp://10.0.0.5/live/cam1", "rtmp://10.0.0.5/live/cam1", true},
      {" rtmp://10.0.0.5:1935/live/cam1", "rtmp://10.0.0.5/live/cam1", true},
      {"rtmp://10.0.0.5/live", "rtmp://10.0.0.5/live", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string url = c.in;
    EXPECT_EQ(NormalizeForwardUrl(true, url), c.ok);
    EXPECT_EQ(url, c.out);
  }
}

TEST_F(ForwardUrl, ForwardEntryChecks) {
  const struct {
    const char* target;
    const char* rewrite;
    uint8_t kind;
    bool ok;
    bool rtmps;
    const char* stored_target;
    const char* stored_rewrite;
  } cases[] = {
      {" 10.9.9.9:1940 ", "", kRuleVhost, true, false, "10.9.9.9:1940", ""},
      {"10.9.9.9", "rtmps://r.example:1935/app2", kRuleVhost, true, true, "10.9.9.9", "rtmps://r.example/app2"},
      {"10.9.9.9", "rtmp://r.example/app2/x", kRuleUrl, true, false, "10.9.9.9", "rtmp://r.example/app2/x"},
      {"10.9.9.9", "rtmp://r.example/app2/x", kRuleVhost, false, false, "10.9.9.9", ""},  // not an app URL
      {"10.9.9.9", "rtmp://r.example/app2", kRuleUrl, false, false, "10.9.9.9", ""},      // no stream
      {"192.168.1.5", "", kRuleVhost, false, false, "192.168.1.5", ""},                  // this server
      {"   ", "", kRuleVhost, false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.rewrite);
    policy_forward entry;
    entry.target = c.target;
    entry.rewrite = c.rewrite;
    // With &&, check_rewrite runs only after the target passes, so the blank-target case never
    // reaches the rewrite.
    const bool ok = entry.check_target() && entry.check_rewrite(c.kind, "rule");
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(entry.target, c.stored_target);
    if (ok) {
      EXPECT_EQ(entry.rtmps, c.rtmps);
      EXPECT_EQ(entry.rewrite, c.stored_rewrite);
    }
  }
}

TEST_F(ForwardUrl, PolicyTextRules) {
  const std::wstring text =
      L"<policy><vhosts>"
      L"<vhost name=\"rtmp://10.0.0.2:1935/live/*\"><forward>10.9.9.9</forward>"
      L"<forward rewrite=\"rtmps://r.example/app2\">10.9.9.8:1936</forward>"
      L"<forward>192.168.1.5</forward></vhost>"
      L"<vhost name=\"rtmp://10.0.0.2/a/b\"><forward>10.9.9.9</forward></vhost>"
      L"</vhosts><urls>"
      L"<url name=\"rtmp://10.0.0.2/live/cam\"><forward rewrite=\"rtmp://r.example/app2/x\">10.9.9.7</forward></url>"
      L"<url name=\"rtmp://10.0.0.2/live\"><forward>10.9.9.7</forward></url>"
      L"</urls></policy>";
  policy_table urls, vhosts;
  parse_policy_text(text, urls, vhosts);
  ASSERT_EQ(vhosts.size(), 1u);
  const policy_rule& vhost = vhosts.at("rtmp://10.0.0.2/live");
  EXPECT_EQ(vhost.kind, kRuleVhost);
  ASSERT_EQ(vhost.forwards.size(), 2u);  // the entry naming this server is dropped
  EXPECT_EQ(vhost.forwards[0].target, "10.9.9.9");
  EXPECT_FALSE(vhost.forwards[0].rtmps);
  EXPECT_TRUE(vhost.forwards[1].rtmps);
  ASSERT_EQ(urls.size(), 1u);
  const policy_rule& url = urls.at("rtmp://10.0.0.2/live/cam");
  EXPECT_EQ(url.kind, kRuleUrl);
  ASSERT_EQ(url.forwards.size(), 1u);
  EXPECT_EQ(url.forwards[0].rewrite, "rtmp://r.example/app2/x");
}
