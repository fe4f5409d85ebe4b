// The protocol rules of the HTTP service that keep a request from being read
// two ways or from holding the server's resources: framing (RFC 9112
// smuggling cases, versions, Host), bodies decided from the head (limits per
// route, the gate before an upload body, 100-continue, the memory budget),
// the connection time-outs, decoded NULs, CORS preflights and HEAD answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/file_util.h"
#include "http/http_config.h"
#include "http/http_parse.h"
#include "http/http_session.h"
#include "http_session_test_support.h"
#include "http_test_support.h"

using http_session_test::detached_session;
using http_session_test::scoped_dir;
using http_session_test::status_lines;

namespace {

class HttpProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown puts this saved value back, because g_http_config is shared by the whole process
    // and later tests would otherwise serve from a scratch folder that no longer exists.
    saved_home_ = g_http_config.home;
    g_http_config.home = std::wstring(home_.path.begin(), home_.path.end());
    // The page is 17 bytes long: 6 for <html>, 4 for home and 7 for </html>.
    // HeadAnswersAsGetWithoutTheBody checks for exactly that Content-Length.
    http_session_test::write_text(home_.path + "/index.html", "<html>home</html>");
  }
  void TearDown() override {
    g_http_config.home = saved_home_;
    // This clears any authorisation URL a gate test pointed at its scripted server, so later tests
    // reach their routes without being refused.
    set_authurl(false, "", "");
  }

  scoped_dir home_;
  std::wstring saved_home_;
};

// The peer must not be local: HttpSessionAuth shows that a loopback peer skips the authorisation
// callback, so the gate tests would never reach the server without this.
void set_remote_peer(detached_session& s) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(5000);
  inet_pton(AF_INET, "198.51.100.20", &peer.sin_addr);
  // Only the first sizeof(sockaddr_in) bytes of the session's peer field are written.
  memcpy(&s.session.peer, &peer, sizeof(peer));
}

// An authorisation server that admits nobody.
http_test::scripted_reply refuse_everyone(const std::string&) {
  http_test::scripted_reply reply;
  // The reply is a single segment: a 403 with an empty body, which the session turns into its own
  // 401 answer.
  reply.segments = {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"};
  return reply;
}

bool has_header(const std::string& answer, const std::string& line) {
  // The line must have a CRLF on both sides. So "Content-Length: 17" does not match
  // "Content-Length: 170", and the status line, which has no CRLF before it, never matches.
  return answer.find("\r\n" + line + "\r\n") != std::string::npos;
}

}  // namespace

// Each row is a head that a server and a proxy could frame differently: Content-Length with
// chunked, two different lengths, a length list, signs or trailing junk, whitespace before a
// colon, a folded line, Host missing or repeated on 1.1, bad or unsupported versions, a bad method
// token, an unknown coding, chunked on 1.0, and an unknown Expect.
TEST_F(HttpProtocol, FramingThatCouldBeReadTwoWaysIsRefused) {
  const struct {
    const char* request;
    const char* status;
  } rows[] = {
      {"POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef",
       "HTTP/1.1 400 Bad Request"},
      {"POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\nabcdef", "HTTP/1.1 400 Bad Request"},
      {"POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nabcde", "HTTP/1.1 400 Bad Request"},
      {"POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 5x\r\n\r\nabcde", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A\t: 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\n folded: 1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1x\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET / HTTP/1.2\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"G@T / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /api/status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"POST /api/status HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    detached_session s;
    EXPECT_EQ(s.feed(row.request), 110);  // refused and closed
    // Exactly one status line is queued, so the refusal is the only answer and nothing after the
    // bad head was dispatched.
    EXPECT_EQ(status_lines(s.queued()), std::vector<std::string>{row.status});
  }
  // What stays accepted: one Host on 1.1, none on 1.0, equal lengths, the
  // chunked coding in any case.
  const char* accepted[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      "POST /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 03\r\n\r\nabc",
      "POST /api/nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
  };
  // Feed returns 0 and one answer is queued. That answer is 200 for the home page or 501 for
  // /api/nothing, which has no route. Either one shows the framing passed, including
  // Content-Length 3 and 03, which count as equal values.
  for (const char* request : accepted) {
    SCOPED_TRACE(request);
    detached_session s;
    EXPECT_EQ(s.feed(request), 0);
    const std::vector<std::string> lines = status_lines(s.queued());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].find(" 200 ") != std::string::npos || lines[0].find(" 501 ") != std::string::npos)
        << lines[0];
  }
}

TEST_F(HttpProtocol, DecodedNulInThePathIsRefused) {
  // The NUL only appears after percent-decoding. Feed returns 0 here, so the connection stays
  // open, unlike the framing refusals that return 110.
  for (const char* target : {"/vod/f.txt%00.jpg", "/index.html%00", "/live/a%00.flv"}) {
    SCOPED_TRACE(target);
    detached_session s;
    EXPECT_EQ(s.feed(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"), 0);
    EXPECT_EQ(status_lines(s.queued()), std::vector<std::string>{"HTTP/1.1 400 Bad Request"});
  }
}

TEST_F(HttpProtocol, BodiesAreBoundedByTheirRouteBeforeTheyAreRead) {
  // 1 << 20 is 1048576 bytes. The third row asks for 64u << 20, which is 67108864 bytes, on
  // /api/status.
  const std::string big = std::to_string(1 << 20);
  const struct {
    std::string request;
    const char* status;
  } rows[] = {
      // No route takes a megabyte here: refused on the head alone.
      {"POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: " + big + "\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"GET /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: " + big + "\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(64u << 20) + "\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
  };
  // The spool counter is read before the rows. Every refusal must leave it unchanged, which shows
  // the 413 was decided from the head without reserving spool space.
  const uint64_t spooled_before = HttpParse::spool_in_flight();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    detached_session s;
    EXPECT_EQ(s.feed(row.request), 110);
    EXPECT_EQ(status_lines(s.queued()), std::vector<std::string>{row.status});
    EXPECT_EQ(HttpParse::spool_in_flight(), spooled_before);
  }
}

TEST_F(HttpProtocol, UploadGateRunsBeforeTheBody) {
  http_test::test_http_server server(refuse_everyone);
  // The session asks the scripted server at /check. As HttpSessionAuth shows, the request path and
  // query are appended to /check.
  set_authurl(false, server.base(), "/check");
  detached_session s;
  set_remote_peer(s);
  // Only the head: the refusal must not wait for a body it will never use.
  EXPECT_EQ(s.feed("POST /vod HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                   "Content-Length: 500000000\r\n\r\n"),
            110);
  EXPECT_EQ(status_lines(s.queued()), std::vector<std::string>{"HTTP/1.1 401 Unauthorized(third)"});
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpProtocol, WebSocketUpgradeOfAStreamPassesTheGate) {
  http_test::test_http_server server(refuse_everyone);
  set_authurl(false, server.base(), "/check");
  detached_session s;
  set_remote_peer(s);
  // Unlike the refused upload, feed returns 0 here, so the connection is not closed by this
  // refusal.
  EXPECT_EQ(s.feed("GET /live/cam1.flv?token=bad HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                   "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"),
            0);
  EXPECT_EQ(status_lines(s.queued()), std::vector<std::string>{"HTTP/1.1 401 Unauthorized(third)"});
  // No websocket object is created, so the upgrade is never carried out once the gate refuses.
  EXPECT_EQ(s.session.websocket, nullptr);
  ASSERT_EQ(server.requests().size(), 1u);
  // The gate names the stream reader role=player, while the direct download check in
  // HttpSessionAuth sends role=download.
  EXPECT_NE(server.requests()[0].find("role=player"), std::string::npos) << server.requests()[0];
}

TEST_F(HttpProtocol, ExpectContinueIsAnsweredBeforeTheBody) {
  detached_session s;
  EXPECT_EQ(s.feed("POST /api/nothing HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"), 0);
  // The interim answer is queued from the head alone, before any of the 3 body bytes arrive. The
  // body then completes the request and only the final 501 follows.
  EXPECT_EQ(s.queued(), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(s.feed("abc"), 0);
  EXPECT_EQ(status_lines(s.queued()), std::vector<std::string>{"HTTP/1.1 501 Not Implemented"});
}

TEST_F(HttpProtocol, BodiesInMemoryShareOneBudget) {
  const uint64_t saved = HttpParse::memory_total_limit.load();
  // The budget is 1000 bytes above whatever is already in flight, so leftovers from other tests do
  // not change the arithmetic.
  HttpParse::memory_total_limit.store(HttpParse::memory_in_flight() + 1000);
  detached_session holder;
  // A body announced and half sent holds its share until it is done.
  EXPECT_EQ(holder.feed("POST /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\nabc"), 0);
  detached_session second;
  // The holder already reserves its full 800 bytes after sending 3 of them. A second 800 would
  // need 1600 of the 1000, so it is refused with 503 and the connection closes.
  EXPECT_EQ(second.feed("POST /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\n"), 110);
  EXPECT_EQ(status_lines(second.queued()), std::vector<std::string>{"HTTP/1.1 503 Service Unavailable"});
  // 797 is 800 minus the 3 bytes already sent. Completing the body releases the holder's share, so
  // the third 800-byte head fits and gets 0.
  EXPECT_EQ(holder.feed(std::string(797, 'x')), 0);
  detached_session third;
  EXPECT_EQ(third.feed("POST /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n\r\n"), 0);
  // The EXPECTs above do not return early, so this restore always runs and later tests see the
  // normal budget.
  HttpParse::memory_total_limit.store(saved);
}

TEST_F(HttpProtocol, TimeOutsOfHeadBodyAndIdleConnections) {
  // Every timed_out call takes an absolute tick built from this one reading.
  const uint32_t now = Brennick::tick_count();
  {
    detached_session s;
    EXPECT_EQ(s.session.timed_out(now + 1000), nullptr);
    EXPECT_STREQ(s.session.timed_out(now + HTTPHandler::kIdleTimeoutMs + 1000), "idle time-out");
  }
  {
    // A head that trickles in is given its time from the first byte, however
    // steadily the bytes come.
    detached_session s;
    // Eight bytes of a head start the head timer.
    EXPECT_EQ(s.feed("GET / HT"), 0);
    // At half the head allowance, there is no time-out yet.
    EXPECT_EQ(s.session.timed_out(now + HTTPHandler::kHeadTimeoutMs / 2), nullptr);
    EXPECT_STREQ(s.session.timed_out(now + HTTPHandler::kHeadTimeoutMs + 1000), "request head time-out");
  }
  {
    detached_session s;
    // The head is complete and 2 of 10 body bytes are in. From here the body-stall limit applies,
    // so passing the head allowance alone is not a time-out.
    EXPECT_EQ(s.feed("POST /api/nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"), 0);
    EXPECT_EQ(s.session.timed_out(now + HTTPHandler::kHeadTimeoutMs + 1000), nullptr);
    EXPECT_STREQ(s.session.timed_out(now + HTTPHandler::kBodyStallMs + 1000), "request body stalled");
  }
  {
    // A finished request leaves the connection idle again.
    detached_session s;
    EXPECT_EQ(s.feed("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"), 0);
    EXPECT_EQ(s.session.timed_out(now + HTTPHandler::kHeadTimeoutMs + 1000), nullptr);
  }
}

TEST_F(HttpProtocol, PreflightIsAnsweredForRoutesPagesCall) {
  detached_session s;
  EXPECT_EQ(s.feed("OPTIONS /live/cam1.m3u8 HTTP/1.1\r\nHost: x\r\nOrigin: https://page.example\r\n"
                   "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: range\r\n\r\n"),
            0);
  const std::string answer = s.queued();
  // Comparing rfind at position 0 to 0 checks that the answer starts with the 200 status line.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_TRUE(has_header(answer, "Access-Control-Allow-Origin: https://page.example")) << answer;
  EXPECT_TRUE(has_header(answer, "Access-Control-Allow-Headers: range")) << answer;
  // Allow-Credentials must be absent entirely, not merely set to false.
  EXPECT_EQ(answer.find("Allow-Credentials"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Access-Control-Expose-Headers: "), std::string::npos) << answer;

  detached_session other;
  EXPECT_EQ(other.feed("OPTIONS /nothing HTTP/1.1\r\nHost: x\r\n\r\n"), 0);
  // OPTIONS on a path with no route gets no preflight answer and falls to the 501 answer.
  EXPECT_EQ(status_lines(other.queued()), std::vector<std::string>{"HTTP/1.1 501 Not Implemented"});
}

TEST_F(HttpProtocol, HeadAnswersAsGetWithoutTheBody) {
  detached_session get;
  EXPECT_EQ(get.feed("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"), 0);
  const std::string whole = get.queued();
  detached_session head;
  EXPECT_EQ(head.feed("HEAD /index.html HTTP/1.1\r\nHost: x\r\n\r\n"), 0);
  const std::string answer = head.queued();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  // HEAD carries the same length and type that GET would, taken from the 17-byte home page.
  EXPECT_TRUE(has_header(answer, "Content-Length: 17")) << answer;
  EXPECT_TRUE(has_header(answer, "Content-Type: text/html")) << answer;
  // The answer ends at the blank line after the head, so no body bytes follow.
  EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");
  // In the GET answer the page is exactly the last 17 bytes, matching the Content-Length that HEAD
  // reports.
  EXPECT_EQ(whole.find("<html>home</html>"), whole.size() - 17) << whole;
  EXPECT_EQ(answer.find("<html>"), std::string::npos);
}
