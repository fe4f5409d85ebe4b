// The outgoing client and the authorisation callback over TLS: openssl
// s_server, a scripted HTTPS server, and a server that never answers the
// handshake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "http/http_config.h"
#include "http/http_manager.h"
#include "https_test_support.h"
#include "net/tls_context.h"

namespace {

using http_test::expected_get;
using http_test::log_capture;
using http_test::reply_with;
using http_test::scripted_reply;
using http_test::test_http_server;

// Each char of the narrow string becomes one wchar_t unchanged, so only ASCII paths come through
// as written; this is how the generated config path reaches the TLS layer.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The body is exactly the two bytes "ok" with Content-Length 2 and Connection: close, so the reply
// is fully framed and the status line is the only thing that differs between cases.
scripted_reply status_reply(const std::string& status) {
  return reply_with("HTTP/1.1 " + status + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

// Auth URL and call limit are reset both before and after each test, so settings from one test
// never reach the next; each test begins with the TLS layer started on the generated certificate
// config.
class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test needs the files made by openssl req, so SetUp stops here if they are missing.
    ASSERT_TRUE(https_test::files().ok) << "openssl req failed";
    start_tls(https_test::files().config);
    set_authurl(false, "", "");
    set_authurl_call_limit(kHttpCallLimitMs);
  }
  void TearDown() override {
    stop_tls();
    set_authurl(false, "", "");
    set_authurl_call_limit(kHttpCallLimitMs);
  }
  // The TLS layer's contexts come from the configuration read by its first start.
  void start_tls(const std::string& config) {
    // The path must be set before ssl_startup, because startup reads whichever config file is set
    // at that moment.
    Brennick::ssl_set_config_file(widen(config));
    ssl_startup();
    started_ = true;
  }
  void stop_tls() {
    // started_ makes stop_tls a no-op when already stopped, so tests that stop early do not get a
    // second ssl_cleanup from TearDown.
    if (!started_) return;
    ssl_cleanup();
    // Restores the default config name so a later start reads the usual file again.
    Brennick::ssl_set_config_file(L"config.xml");
    started_ = false;
  }

  bool started_ = false;
};

TEST_F(HttpsClientTest, OpensslServerAnswersOverTls) {
  https_test::openssl_server server;
  ASSERT_TRUE(server.ready()) << "openssl s_server did not start";
  const std::string host = "localhost:" + std::to_string(server.port());
  std::string page;
  // Zero is the success result of http_get.
  EXPECT_EQ(http_get("https://" + host + "/x", page), 0);
  // The -www page describes the TLS session it was served over.
  EXPECT_NE(page.find("TLSv1"), std::string::npos) << page.substr(0, 300);
  EXPECT_NE(page.find("Ciphers"), std::string::npos) << page.substr(0, 300);

  // The same s_server is then used through the authorisation callback, which must admit on its
  // reply.
  set_authurl(true, host, "/check");
  EXPECT_TRUE(HTTPManager::check_auth_url("rtmp", "player", "/live/cam1"));
}

TEST_F(HttpsClientTest, AuthAdmitsOn200AndRefusesOtherwise) {
  struct status_case {
    std::string status;
    bool admitted;
  };
  const status_case cases[] = {{"200 OK", true}, {"401 Unauthorized", false}, {"302 Found", false}};
  for (const auto& c : cases) {
    // A fresh server per case, so requests() and server_names() hold only this case's traffic;
    // passing the identity makes the server speak TLS.
    test_http_server server([&](const std::string&) { return status_reply(c.status); },
                            &https_test::files().identity);
    const std::string host = "localhost:" + std::to_string(server.port());
    set_authurl(true, host, "/check");
    // The already-encoded query is kept as is and type and role follow it:
    // "/live/cam1?token=a%20b" becomes "/check/live/cam1?token=a%20b&type=rtmp&role=player".
    EXPECT_EQ(HTTPManager::check_auth_url("rtmp", "player", "/live/cam1?token=a%20b"), c.admitted)
        << c.status;
    ASSERT_EQ(server.requests().size(), 1u) << c.status;
    // The same request as over plain HTTP, and the URL's host name in the handshake.
    EXPECT_EQ(server.requests()[0],
              expected_get("/check/live/cam1?token=a%20b&type=rtmp&role=player", host))
        << c.status;
    ASSERT_EQ(server.server_names().size(), 1u) << c.status;
    // The name sent in the handshake is the host without its port: "localhost:NNNN" gives
    // "localhost".
    EXPECT_EQ(server.server_names()[0], "localhost") << c.status;
  }
}

TEST_F(HttpsClientTest, InjectionIsRefusedBeforeAnyConnection) {
  test_http_server server([](const std::string&) { return status_reply("200 OK"); },
                          &https_test::files().identity);
  set_authurl(true, "localhost:" + std::to_string(server.port()), "/check");
  // The path carries an encoded CR LF; zero connections shows the refusal comes before any socket
  // is opened.
  EXPECT_FALSE(HTTPManager::check_auth_url("rtmp", "player", "/live/cam1%0D%0AX-Forged:%201"));
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpsClientTest, ReplyFramingsOverTls) {
  for (const auto& c : http_test::reply_framing_cases()) {
    test_http_server server([&](const std::string&) { return c.reply; },
                            &https_test::files().identity);
    std::string body;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http_get("https://" + server.base() + "/x", body), 0) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
    // Staying under half the call limit shows the client ends on the reply's framing instead of
    // waiting for the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kHttpCallLimitMs / 2))
        << c.name;
  }
}

// With "clientca" the client checks the certificate against the URL's host.
TEST_F(HttpsClientTest, VerifiesTheServerWhenConfigured) {
  // A restart is needed to read ca_config, since the contexts come from the config read at
  // startup.
  stop_tls();
  start_tls(https_test::files().ca_config);
  ASSERT_TRUE(Brennick::ssl_current_config().clientca.size() > 0);
  test_http_server server([](const std::string&) { return status_reply("200 OK"); },
                          &https_test::files().identity);
  // Both a host name and an IP literal must pass verification against the server's certificate.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    std::string body;
    EXPECT_EQ(http_get("https://" + host + ":" + std::to_string(server.port()) + "/x", body), 0)
        << host;
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

// Callers on several threads at once, with no other holder of the TLS layer:
// each call starts and releases it around its own session.
TEST_F(HttpsClientTest, ConcurrentCallsHoldTheirOwnTlsReference) {
  // With the fixture's reference dropped, ssl_start_count reflects only the callers' own
  // references.
  stop_tls();
  test_http_server server([](const std::string&) { return status_reply("200 OK"); },
                          &https_test::files().identity);
  set_authurl(true, "localhost:" + std::to_string(server.port()), "/check");
  std::atomic<int> admitted{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 2; ++i) {
        if (HTTPManager::check_auth_url("rtmp", "player", "/live/cam1")) ++admitted;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  // Four threads times two calls gives 8 admissions and 8 connections, one connection per call.
  EXPECT_EQ(admitted.load(), 8);
  EXPECT_EQ(server.connections(), 8);
  // Once every thread has joined, the count is back to zero, so each call released what it took.
  EXPECT_EQ(Brennick::ssl_start_count(), 0);
}

// A server that accepts and never answers the handshake holds the caller no
// longer than the call's limit.
TEST_F(HttpsClientTest, SilentServerIsBoundedAndLogged) {
  scripted_reply silent;
  // hold_open keeps the socket open without replying; with no identity the server never answers
  // the client's handshake.
  silent.hold_open = true;
  test_http_server server([&](const std::string&) { return silent; });
  set_authurl(true, server.base(), "/check");
  set_authurl_call_limit(300);
  log_capture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HTTPManager::check_auth_url("rtmp", "player", "/live/cam1"));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_LT(elapsed.count(), 2000);
  // With a 300 ms limit, at least 250 ms shows the caller waited near the limit, and under 2000 ms
  // shows it did not hang.
  EXPECT_GE(elapsed.count(), 250);
  EXPECT_NE(log.text().find("without a connection"), std::string::npos);
}

}  // namespace
