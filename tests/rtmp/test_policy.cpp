// "policy.xml" rule tables: loading, entry checks and the loop-back filter.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "foundation/config.h"
#include "net/address.h"
#include "rtmp/policy_tables.h"
#include "rtmp/rtmp_manager.h"

namespace {

struct policy_fixture : ::testing::Test {
  void SetUp() override {
    ResetConfig();
    Brennick::set_local_ip_list({{0, "192.168.1.5"}});
  }
  void TearDown() override {
    Brennick::clear_local_ip_list();
    ResetConfig();
  }
  // Collects the forward targets of the named rule in their stored order. An unknown name gives an
  // empty vector, so a rule that was dropped and a rule left with no forwards compare the same
  // here.
  static std::vector<std::string> targets(const policy_table& table, const std::string& name) {
    std::vector<std::string> out;
    auto it = table.find(name);
    if (it != table.end())
      for (const policy_forward& f : it->second.forwards) out.push_back(f.target);
    return out;
  }
};

TEST_F(policy_fixture, NormalizeForwardUrl) {
  struct row {
    bool stream_mode;
    std::string in, out;
    bool ok;
  } rows[] = {
      {false, " rtmp://10.0.0.5:1935/live/* ", "rtmp://10.0.0.5/live", true},
      {false, "rtmp://10.0.0.5/live/", "rtmp://10.0.0.5/live", true},
      {false, "rtmp://10.0.0.5/live/a/b", "rtmp://10.0.0.5/live/a/b", false},
      {false, "rtmp://10.0.0.5:1936/live", "rtmp://10.0.0.5:1936/live", true},
      {true, "rtmp://10.0.0.5/live/cam1", "rtmp://10.0.0.5/live/cam1", true},
      {true, "rtmp://10.0.0.5/live", "rtmp://10.0.0.5/live", false},
      {true, "", "", false},
  };
  for (row r : rows) {
    std::string url = r.in;
    // Both the return value and the in-place text are checked; in the refused rows the text comes
    // back exactly as given.
    EXPECT_EQ(NormalizeForwardUrl(r.stream_mode, url), r.ok) << r.in;
    EXPECT_EQ(url, r.out) << r.in;
  }
}

// The listen port is 1936 here. Loopback and the local address count as self only with ":1936",
// because a bare address implies 1935. The NAT address matches with or without a port, even
// ":1935". The center address matches with its own configured port, 1940.
TEST_F(policy_fixture, IsSelfRtmpAddress) {
  g_rtmp_config.port = 1936;
  g_nat_config.rtmp = "203.0.113.9";
  g_center_config.rtmp = "center.example:1940";
  struct row {
    std::string text;
    bool self;
  } rows[] = {
      {"127.0.0.1:1936", true},    {"127.0.0.1", false},         {"192.168.1.5:1936", true},
      {"192.168.1.6:1936", false}, {"203.0.113.9", true},        {"203.0.113.9:1935", true},
      {"center.example:1940", true}, {"10.0.0.1:1936", false},
  };
  for (const row& r : rows) EXPECT_EQ(IsSelfRtmpAddress(r.text), r.self) << r.text;
  // With the listen port back at 1935, a bare address and the same address with ":1935" must give
  // the same answer.
  g_rtmp_config.port = 1935;
  EXPECT_EQ(IsSelfRtmpAddress("10.1.1.1"), IsSelfRtmpAddress("10.1.1.1:1935"));
}

TEST_F(policy_fixture, LoadsRulesAndChecksEntries) {
  const std::wstring text =
      L"<?xml version=\"1.0\"?><policy>"
      L"<vhosts>"
      L"<vhost name=\"rtmp://10.0.0.2:1935/live/*\">"
      L"<forward> 10.0.0.7 </forward>"
      L"<forward rewrite=\"rtmps://10.0.0.8/other\">10.0.0.8:443</forward>"
      L"<forward rewrite=\"not a url\">10.0.0.9</forward>"
      L"<forward>   </forward>"
      L"</vhost>"
      L"<vhost name=\"rtmp://bad/a/b\"><forward>10.0.0.7</forward></vhost>"
      L"</vhosts>"
      L"<urls>"
      L"<url name=\"rtmp://10.0.0.2/live/cam\"><forward rewrite=\"rtmp://10.0.0.3/live/x\">10.0.0.3</forward></url>"
      L"<url name=\"rtmp://10.0.0.2/live\"><forward>10.0.0.3</forward></url>"
      L"</urls></policy>";
  policy_table urls, vhosts;
  parse_policy_text(text, urls, vhosts);
  ASSERT_EQ(vhosts.size(), 1u);
  // at() throws when the key is absent, so this line also checks the normalized key.
  const policy_rule& vhost = vhosts.at("rtmp://10.0.0.2/live");
  EXPECT_EQ(vhost.kind, kRuleVhost);
  ASSERT_EQ(vhost.forwards.size(), 2u);
  EXPECT_EQ(vhost.forwards[0].target, "10.0.0.7");
  EXPECT_FALSE(vhost.forwards[0].rtmps);
  EXPECT_TRUE(vhost.forwards[0].rewrite.empty());
  EXPECT_TRUE(vhost.forwards[1].rtmps);
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls.at("rtmp://10.0.0.2/live/cam").kind, kRuleUrl);
  // Malformed text gives empty tables.
  parse_policy_text(L"<policy><vhosts><vhost", urls, vhosts);
  // urls held one rule before this call, so finding it empty shows that a failed parse replaces
  // the earlier contents instead of keeping them.
  EXPECT_TRUE(urls.empty());
}

TEST_F(policy_fixture, LoopbackFilterTable) {
  struct row {
    uint16_t port;
    std::vector<std::string> in, out;
  } rows[] = {
      {1935, {"192.168.1.5", "192.168.1.5:1935", "192.168.1.6"}, {"192.168.1.6"}},
      {1936, {"192.168.1.5", "192.168.1.5:1936", "192.168.1.5:1937"}, {"192.168.1.5:1935", "192.168.1.5:1937"}},
  };
  for (const row& r : rows) {
    policy_table table;
    policy_rule& rule = table["rtmp://h/live"];
    rule.name = "rtmp://h/live";
    // Each input becomes a plain forward to t with no rewrite.
    for (const std::string& t : r.in) rule.forwards.push_back({false, t, ""});
    filter_loopback({"192.168.1.5"}, r.port, table);
    EXPECT_EQ(targets(table, "rtmp://h/live"), r.out) << r.port;
  }
}

TEST_F(policy_fixture, RegistryReloadsTheFileWithTheLocalAddressFilter) {
  g_rtmp_config.port = 1936;
  // The process id in the file name keeps parallel runs of the test binary from sharing one file.
  const std::string path = ::testing::TempDir() + "/" + std::to_string(::getpid()) + "-hub_policy.xml";
  {
    std::ofstream out(path);
    out << "<policy><vhosts><vhost name=\"rtmp://h/live\">"
           "<forward>192.168.1.5</forward><forward>192.168.1.5:1936</forward><forward>10.0.0.1</forward>"
           "</vhost></vhosts><urls><url name=\"rtmp://h/live/cam\"><forward>10.0.0.2</forward></url></urls></policy>";
  }
  RTMPManager manager;
  // The path is widened one char at a time, so each byte becomes one wide character.
  manager.policy_path = std::wstring(path.begin(), path.end());
  manager.reload_policy();
  policy_table urls, vhosts;
  manager.get_policy(urls, vhosts);
  EXPECT_EQ(targets(vhosts, "rtmp://h/live"), (std::vector<std::string>{"192.168.1.5:1935", "10.0.0.1"}));
  EXPECT_EQ(targets(urls, "rtmp://h/live/cam"), std::vector<std::string>{"10.0.0.2"});
  // Reloading from a file that does not exist leaves the manager with empty tables rather than the
  // previous rules.
  manager.policy_path = L"/nonexistent/policy.xml";
  manager.reload_policy();
  manager.get_policy(urls, vhosts);
  EXPECT_TRUE(urls.empty());
  EXPECT_TRUE(vhosts.empty());
}

}  // namespace
