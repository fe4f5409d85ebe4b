// The outgoing HTTP client and the authorisation callback against a small
// scripted HTTP server on a loopback port.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netdb.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "http/http_config.h"
#include "http/http_manager.h"
#include "net/net_config.h"
#include "http_test_support.h"

namespace {

using http_test::log_capture;
using http_test::reply_with;
using http_test::scripted_reply;
using http_test::test_http_server;

using http_test::expected_get;
using http_test::first_line;

// Builds a complete reply with the given status text and a two-byte body "ok" (Content-Length: 2,
// Connection: close), so the client always gets a framed body whatever the status; for example,
// status_reply("403 Forbidden") still carries "ok".
scripted_reply status_reply(const std::string& status) {
  return reply_with("HTTP/1.1 " + status + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

// SetUp clears the authorisation URL and restores the default call limit kHttpCallLimitMs.
// TearDown runs SetUp again, so a test that changes either setting leaves nothing behind for the
// next test.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_authurl(false, "", "");
    set_authurl_call_limit(kHttpCallLimitMs);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(HttpClientTest, SplitHttpUrl) {
  struct url_case {
    std::string url;
    int result;
    bool tls;
    std::string host;
    std::string path;
  };
  const url_case cases[] = {
      {"http://192.0.2.10", 0, false, "192.0.2.10", "/"},
      {"https://192.0.2.10:8443/x?a=1", 0, true, "192.0.2.10:8443", "/x?a=1"},
      {"http://h/", 0, false, "h", "/"},
      {"ftp://h/x", 2003, false, "", ""},
      {"HTTP://h/x", 2003, false, "", ""},
  };
  for (const auto& c : cases) {
    bool tls = false;
    std::string host;
    std::string path;
    EXPECT_EQ(split_http_url(c.url, tls, host, path), c.result) << c.url;
    // tls, host and path are compared only for accepted URLs; the table gives no expected outputs
    // for refused ones.
    if (c.result != 0) continue;
    EXPECT_EQ(tls, c.tls) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
}

// Both requests are compared byte for byte with expected_get. The second URL has no path, so its
// request target must come out as "/".
TEST_F(HttpClientTest, ExactRequestLineAndHeaderOrder) {
  test_http_server server([](const std::string&) { return status_reply("200 OK"); });
  std::string body;
  EXPECT_EQ(http_get("http://" + server.base() + "/check/live/cam1?token=1", body), 0);
  EXPECT_EQ(body, "ok");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], expected_get("/check/live/cam1?token=1", server.base()));

  EXPECT_EQ(http_get("http://" + server.base(), body), 0);
  // requests() keeps every request in arrival order, so index 1 is the second call made on this
  // server.
  EXPECT_EQ(server.requests()[1], expected_get("/", server.base()));
}

// The same 404 reply is treated differently by the two calls. http_get returns 2018 but still
// fills body and logs the status with the body. http_post returns 0 and hands the body back
// unchanged.
TEST_F(HttpClientTest, NonOkStatusOnGetAndAnyStatusOnPost) {
  test_http_server server([](const std::string&) {
    return reply_with("HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing");
  });
  {
    // The capture is scoped to the GET, so only that call's log lines are searched.
    log_capture log;
    std::string body;
    EXPECT_EQ(http_get("http://" + server.base() + "/x", body), 2018);
    EXPECT_EQ(body, "missing");
    EXPECT_NE(log.text().find("get call return failed( 404:missing )"), std::string::npos);
  }
  std::string body;
  EXPECT_EQ(http_post("http://" + server.base() + "/register", "{\"a\":1}", body), 0);
  EXPECT_EQ(body, "missing");
  const std::string post = server.requests().back();
  EXPECT_EQ(first_line(post), "POST /register HTTP/1.1");
  // The body {"a":1} is 7 bytes, which is why Content-Length is 7. The blank line must come
  // directly before the body.
  EXPECT_NE(post.find("\r\nContent-Type: text/plain;charset=UTF-8\r\nContent-Length: 7\r\n\r\n{\"a\":1}"),
            std::string::npos);
}

// Each framing case from reply_framing_cases must give its body in under half the default call
// limit. A client that found the end of a body only by waiting for its deadline would fail the
// timing check.
TEST_F(HttpClientTest, ReplyFramings) {
  for (const auto& c : http_test::reply_framing_cases()) {
    test_http_server server([&](const std::string&) { return c.reply; });
    std::string body;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(http_get("http://" + server.base() + "/x", body), 0) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kHttpCallLimitMs / 2))
        << c.name;
  }
}

// A reply with no HTTP status line gives 110, and so does a body cut shorter than its
// Content-Length (9 bytes of a promised 50). A refused connect gives 102. Malformed URLs and
// headers give 2003.
TEST_F(HttpClientTest, FailuresHaveTheirCodes) {
  {
    test_http_server server([](const std::string&) { return reply_with("garbage\r\n\r\n"); });
    std::string body;
    EXPECT_EQ(http_get("http://" + server.base() + "/x", body), 110);
  }
  {
    test_http_server server([](const std::string&) {
      return reply_with("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\ncut short");
    });
    std::string body;
    EXPECT_EQ(http_get("http://" + server.base() + "/x", body), 110);
  }
  {
    // A port nobody listens on.
    uint16_t port;
    {
      // The server is destroyed at the end of this block, so its port was bound a moment ago and
      // now has no listener.
      test_http_server closed([](const std::string&) { return scripted_reply(); });
      port = closed.port();
    }
    std::string body;
    EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(port) + "/x", body), 102);
  }
  std::string body;
  EXPECT_EQ(http_get("ftp://127.0.0.1/x", body), 2003);
  // 99999 is outside the 16-bit port range and "bad host" contains a space; both give 2003.
  EXPECT_EQ(http_get("http://127.0.0.1:99999/x", body), 2003);
  EXPECT_EQ(http_get("http://bad host/x", body), 2003);
  // The URL here is well formed, so 2003 comes from the header value, which carries a CR LF.
  EXPECT_EQ(http_get("http://127.0.0.1:1/x", body, {{"X-Evil", "a\r\nInjected: 1"}}), 2003);
}

// Sockets follow the configured family; an IPv4 authorisation server stays
// reachable when the process runs in IPv6 mode.
TEST_F(HttpClientTest, ReachesAnIpv4ServerInIpv6Mode) {
  // Checks that an IPv6 socket can be created and skips the test if it cannot.
  const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 here";
  close(probe);
  test_http_server server([](const std::string&) { return status_reply("200 OK"); });
  Brennick::net_config_values ipv6;
  ipv6.ipv6 = true;
  // The first host is the server's IPv4 address. "localhost" is added only when getaddrinfo finds
  // no IPv6 address for it, so that name is then known to resolve to IPv4 only.
  std::vector<std::string> hosts = {server.base()};
  // A name with IPv4 addresses only, where this machine's "localhost" is one.
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  addrinfo* found = nullptr;
  if (getaddrinfo("localhost", nullptr, &hints, &found) != 0) {
    hosts.push_back("localhost:" + std::to_string(server.port()));
  } else {
    freeaddrinfo(found);
  }
  // The override is in force only around the calls and is cleared before any ASSERT can leave the
  // test early, so later tests never run in IPv6 mode.
  Brennick::set_net_config_override(&ipv6);
  std::vector<int> results;
  for (const auto& host : hosts) {
    std::string body;
    results.push_back(http_get("http://" + host + "/x", body));
  }
  Brennick::set_net_config_override(nullptr);
  ASSERT_EQ(server.requests().size(), hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(results[i], 0) << hosts[i];
    // The Host header must match the host exactly as written in the URL, for example
    // "localhost:port".
    EXPECT_EQ(server.requests()[i], expected_get("/x", hosts[i]));
  }
}

// An authorisation call with a 300 ms limit is refused at that limit, well
// before most_ms, and the log says the client gave up.
void expect_auth_gives_up(long most_ms) {
  log_capture log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(HTTPManager::check_auth_url("rtmp", "player", "/live/cam1"));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // With a 300 ms limit, the lower bound of 250 ms shows the call waited about its limit and did
  // not fail at once. The upper bound most_ms shows it did not wait for the default limit.
  EXPECT_LT(elapsed.count(), most_ms);
  EXPECT_GE(elapsed.count(), 250);
  EXPECT_NE(log.text().find("gave up after"), std::string::npos);
}

TEST_F(HttpClientTest, DeadServerIsBoundedAndLogged) {
  scripted_reply silent;
  // hold_open is meant to make the server accept the request but never answer, so only the 300 ms
  // limit set below ends the call.
  silent.hold_open = true;
  test_http_server server([&](const std::string&) { return silent; });
  set_authurl(false, server.base(), "/check");
  set_authurl_call_limit(300);
  expect_auth_gives_up(2000);
}

TEST_F(HttpClientTest, UnansweredConnectIsBoundedAndLogged) {
  // A listener that never accepts, its queue filled: further connects hang.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t size = sizeof(address);
  // The port was 0 at bind, so the kernel chose one; getsockname writes it back into address.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers.push_back(fd);
  }
  log_capture log;
  std::string body;
  auto start = std::chrono::steady_clock::now();
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
  // The fourth argument is a 300 ms limit for this call. A connect that never completes ends with
  // 102, the same code as a refused connect, and the log names it.
  EXPECT_EQ(http_get(url, body, {}, 300), 102);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_LT(elapsed.count(), 2000);
  EXPECT_NE(log.text().find("without a connection"), std::string::npos);
  for (int fd : fillers) close(fd);
  close(listener);
}

// A name lookup that hangs (a dead DNS server) is part of the call's time:
// the caller gives up at its limit while the lookup is still stuck.
std::atomic<bool> lookup_released{false};
// Resolver hook that blocks until lookup_released is set and then reports failure. It polls every
// 5 ms, so a release is noticed almost at once.
bool stuck_lookup(const std::string&, bool, std::string&) {
  while (!lookup_released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return false;
}
bool loopback_lookup(const std::string& host, bool ipv6, std::string& address) {
  if (host != "auth.example") return false;
  address = ipv6 ? "::ffff:127.0.0.1" : "127.0.0.1";
  return true;
}

// First phase: the stuck resolver holds the lookup, so check_auth_url must give up at its 300 ms
// limit. The server must see no connection at all.
TEST_F(HttpClientTest, NameResolutionIsBoundedByTheCallLimit) {
  test_http_server server([](const std::string&) { return status_reply("200 OK"); });
  const std::string port = std::to_string(server.port());
  lookup_released = false;
  set_http_name_resolver(&stuck_lookup);
  set_authurl(false, "auth.example:" + port, "/check");
  set_authurl_call_limit(300);
  expect_auth_gives_up(1500);
  EXPECT_EQ(server.connections(), 0);
  // Once lookups answer again, a named server is reached through them.
  set_http_name_resolver(&loopback_lookup);
  lookup_released = true;
  set_authurl_call_limit(kHttpCallLimitMs);
  EXPECT_TRUE(HTTPManager::check_auth_url("rtmp", "player", "/live/cam1"));
  ASSERT_EQ(server.requests().size(), 1u);
  // The auth request is the configured path "/check", then the stream path, then a query carrying
  // type and role.
  EXPECT_EQ(first_line(server.requests()[0]), "GET /check/live/cam1?type=rtmp&role=player HTTP/1.1");
  // Clears the hook so that later tests resolve names the normal way.
  set_http_name_resolver(nullptr);
}

// Counts this process's threads by listing /proc/self/task and skipping dot entries. Returns 0 if
// the directory cannot be opened.
size_t thread_count() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
  }
  return count;
}

// A reconnect storm with an authorisation URL must not cost a thread per
// call: deadlines and lookups are served by long-lived helpers. The server
// counts the process's threads while each call is blocked sending a request
// too large for the socket buffers, that is while its deadline is armed.
TEST_F(HttpClientTest, ManyCallsStartNoThreads) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Backlog 64 holds every connection from the 14 sequential calls, while the single server thread
  // accepts them one at a time.
  ASSERT_EQ(listen(listener, 64), 0);
  socklen_t size = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string port = std::to_string(ntohs(address.sin_port));
  std::atomic<int> served{0};
  std::atomic<size_t> most_threads{0};
  std::atomic<bool> stop{false};
  // One thread answers the connections one after another.
  std::thread server([&] {
    // The 50 ms poll timeout lets the loop notice stop soon after the main thread sets it.
    while (!stop) {
      pollfd entry{listener, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      int peer = accept(listener, nullptr, nullptr);
      if (peer < 0) continue;
      // The 30 ms pause before counting lets the client get into its blocked send, with its
      // deadline armed, before the thread count is taken.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      size_t now = thread_count();
      if (now > most_threads) most_threads = now;
      std::string request;
      std::vector<char> buffer(1 << 16);
      // Reads until the request ends with a blank line. The 16 MiB padding header sits in the
      // head, so the client's send finishes only once this loop has drained it. A 3 s silence or a
      // closed peer ends reading early.
      while (request.size() < 4 || request.compare(request.size() - 4, 4, "\r\n\r\n") != 0) {
        pollfd wait{peer, POLLIN, 0};
        if (poll(&wait, 1, 3000) <= 0) break;
        ssize_t n = recv(peer, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        request.append(buffer.data(), static_cast<size_t>(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(peer);
      ++served;
    }
  });
  const std::vector<std::string> urls = {"http://127.0.0.1:" + port + "/x",
                                         "http://localhost:" + port + "/x"};
  // 16 << 20 is 16 MiB of 'p', far more than socket buffers hold, so every padded call blocks in
  // its send while the server reads.
  const http_pair_list bulky = {{"X-Padding", std::string(16 << 20, 'p')}};
  std::string body;
  // The first calls may start the shared helpers.
  for (const auto& url : urls) EXPECT_EQ(http_get(url, body), 0) << url;
  const size_t before = thread_count();
  int failures = 0;
  for (int i = 0; i < 12; ++i) {
    if (http_get(urls[i % 2], body, bulky) != 0) ++failures;
  }
  const size_t after = thread_count();
  stop = true;
  server.join();
  close(listener);
  EXPECT_EQ(failures, 0);
  // 2 warm-up calls plus 12 padded calls give 14 requests served.
  EXPECT_EQ(served.load(), 14);
  // before already includes the server thread, so equality means no call added a thread, both
  // while blocked and afterwards.
  EXPECT_EQ(most_threads.load(), before);
  EXPECT_EQ(after, before);
}

// SetUp left no authorisation URL, so every call is admitted, even one whose target holds an
// encoded CR LF. The server, which would answer 403, is never contacted.
TEST_F(HttpClientTest, AuthNotConfiguredAdmitsWithoutTraffic) {
  test_http_server server([](const std::string&) { return status_reply("403 Forbidden"); });
  EXPECT_TRUE(HTTPManager::check_auth_url("rtmp", "publisher", "/live/cam1"));
  EXPECT_TRUE(HTTPManager::check_auth_url("http", "player", "/live/cam1.flv?x=%0D%0A"));
  EXPECT_EQ(server.connections(), 0);
}

// Only status 200 admits; 201, 204, 302, 404 and 500 all deny. Each case has a fresh server, and
// exactly one connection shows the client made a single attempt with no retry.
TEST_F(HttpClientTest, AuthAdmitsOnlyOnStatus200) {
  struct status_case {
    std::string status;
    bool admitted;
  };
  const status_case cases[] = {{"200 OK", true},         {"302 Found", false},
                               {"204 No Content", false}, {"404 Not Found", false},
                               {"500 Internal", false},   {"201 Created", false}};
  for (const auto& c : cases) {
    test_http_server server([&](const std::string&) {
      // rfind with position 0 is a prefix test. The 204 case gets a reply with no body and no
      // Content-Length, unlike status_reply's "ok".
      if (c.status.rfind("204", 0) == 0) {
        return reply_with("HTTP/1.1 204 No Content\r\n\r\n");
      }
      return status_reply(c.status);
    });
    set_authurl(false, server.base(), "/check");
    EXPECT_EQ(HTTPManager::check_auth_url("rtmp", "player", "/live/cam1"), c.admitted) << c.status;
    EXPECT_EQ(server.connections(), 1) << c.status;
  }
}

// A target that already has a query keeps it, and "&type=…&role=…" is appended after it. With an
// empty configured path, the request target is just the stream path.
TEST_F(HttpClientTest, AuthRequestShape) {
  test_http_server server([](const std::string&) { return status_reply("200 OK"); });
  set_authurl(false, server.base(), "/check");
  EXPECT_TRUE(HTTPManager::check_auth_url("rtmp", "player", "/live/cam1"));
  EXPECT_TRUE(HTTPManager::check_auth_url("http", "player", "/live/cam1.flv?token=1"));
  set_authurl(false, server.base(), "");
  EXPECT_TRUE(HTTPManager::check_auth_url("rtsp", "publisher", "/live/cam2"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], expected_get("/check/live/cam1?type=rtmp&role=player", server.base()));
  EXPECT_EQ(first_line(requests[1]), "GET /check/live/cam1.flv?token=1&type=http&role=player HTTP/1.1");
  EXPECT_EQ(first_line(requests[2]), "GET /live/cam2?type=rtsp&role=publisher HTTP/1.1");
}

// Cases with an empty line must be refused without any connection. These are encoded or raw CR/LF,
// a NUL, dot segments (plain or percent-encoded), encoded backslashes and %FF. The accepted cases
// show the rewriting: spaces become %20, and the caller's own type and role parameters are dropped
// and replaced. Encoded & and = stay encoded, %25 is not decoded a second time, and '#' and an
// encoded '?' are encoded into the path. A bare parameter such as x gets "=".
TEST_F(HttpClientTest, InjectionAttemptsAreEncodedOrRefused) {
  struct injection_case {
    std::string target;
    std::string line;  // empty: refused without any request
  };
  const injection_case cases[] = {
      {"/live/cam1%0D%0AX-Forged:%201", ""},
      {"/live/cam1\r\nX-Forged: 1", ""},
      {"/live/a%20HTTP/1.1%0D%0AHost:%20x%0D%0A%0D%0AGET%20/admit", ""},
      {"/live/cam1?x=%0A", ""},
      {"/live/cam1%00.flv", ""},
      {"/live/../../health", ""},
      {"/live/%2E%2E/%2e%2e/health", ""},
      {"/live/..%5C..%5Chealth", ""},
      {"/live/cam1%FF", ""},
      {"/live/a%20b", "GET /check/live/a%20b?type=rtmp&role=player HTTP/1.1"},
      {"/live/a b", "GET /check/live/a%20b?type=rtmp&role=player HTTP/1.1"},
      {"/live/cam1?x=1%26role%3Dpublisher",
       "GET /check/live/cam1?x=1%26role%3Dpublisher&type=rtmp&role=player HTTP/1.1"},
      {"/live/cam1?role=publisher&k=v&type=http",
       "GET /check/live/cam1?k=v&type=rtmp&role=player HTTP/1.1"},
      {"/live/cam1?role=publisher", "GET /check/live/cam1?type=rtmp&role=player HTTP/1.1"},
      {"/live/cam1?t=%2541", "GET /check/live/cam1?t=%2541&type=rtmp&role=player HTTP/1.1"},
      {"/live/cam1#frag?x", "GET /check/live/cam1%23frag?x=&type=rtmp&role=player HTTP/1.1"},
      {"/live/cam1%3Ftype=rtmp", "GET /check/live/cam1%3Ftype%3Drtmp?type=rtmp&role=player HTTP/1.1"},
  };
  for (const auto& c : cases) {
    test_http_server server([](const std::string&) { return status_reply("200 OK"); });
    set_authurl(false, server.base(), "/check");
    const bool admitted = HTTPManager::check_auth_url("rtmp", "player", c.target);
    if (c.line.empty()) {
      EXPECT_FALSE(admitted) << c.target;
      EXPECT_EQ(server.connections(), 0) << c.target;
      continue;
    }
    EXPECT_TRUE(admitted) << c.target;
    ASSERT_EQ(server.requests().size(), 1u) << c.target;
    const std::string request = server.requests()[0];
    EXPECT_EQ(first_line(request), c.line) << c.target;
    // Nothing but our own headers follows the request line.
    EXPECT_EQ(request.substr(request.find("\r\n") + 2),
              expected_get("/", server.base()).substr(expected_get("/", server.base()).find("\r\n") + 2))
        << c.target;
  }
}

// The role string carries extra query parameters, including a password. They reach the server
// verbatim in the query, but the failure log written for the 403 must not contain the password
// value.
TEST_F(HttpClientTest, CredentialsStayOutOfTheLog) {
  test_http_server server([](const std::string&) { return status_reply("403 Forbidden"); });
  set_authurl(false, server.base(), "/check");
  log_capture log;
  EXPECT_FALSE(HTTPManager::check_auth_url("rtc", "guest&meeting=room1&passwd=s3cret", "/tamberly"));
  const std::string text = log.text();
  EXPECT_NE(text.find("get call return failed"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(first_line(server.requests()[0]),
            "GET /check/tamberly?type=rtc&role=guest&meeting=room1&passwd=s3cret HTTP/1.1");
}

}  // namespace
