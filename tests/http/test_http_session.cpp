// The HTTP connection layer and the request dispatcher: parsing over the
// input ring (split requests, a wrapped ring, pipelining, malformed input),
// the answers of unmatched routes, the HTTP/1.0 close, the log prefix, the
// file output pump and the authorisation gate.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "foundation/config.h"
#include "http/http_config.h"
#include "http/http_session.h"
#include "http_session_test_support.h"
#include "http_test_support.h"

using http_session_test::detached_session;
using http_session_test::scoped_dir;
using http_session_test::status_lines;

namespace {

// The home folder points at a scratch folder for the test's life.
class HttpDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = g_http_config.home;
    g_http_config.home = std::wstring(home_.path.begin(), home_.path.end());
  }
  // This restores the shared home setting. No files are written here, so every home path in these
  // tests is missing unless a test writes it.
  void TearDown() override { g_http_config.home = saved_home_; }

  scoped_dir home_;
  std::wstring saved_home_;
};

std::string get(const std::string& target, const std::string& version = "HTTP/1.1") {
  // Host is always present, even when an HTTP/1.0 version is passed.
  return "GET " + target + " " + version + "\r\nHost: example.test\r\n\r\n";
}

}  // namespace

// Every unmatched method, path or home file gets the same 501. Date is the first header, with
// Server and Content-Length 0 present and no Connection header. Feed returns 0 and closing stays
// false, so the connection is kept.
TEST_F(HttpDispatch, UnmatchedRoutesAnswer501) {
  const struct {
    const char* request;
  } rows[] = {
      {"PUT /vod/a.mp4 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab"},
      {"OPTIONS /nothing-here HTTP/1.1\r\nHost: t\r\n\r\n"},  // no route to preflight
      {"DELETE /vod/a.mp4 HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"POST /other HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"},
      {"GET /missing.html HTTP/1.1\r\nHost: t\r\n\r\n"},  // no such home file: 501, not 404
      {"GET /livex/a HTTP/1.1\r\nHost: t\r\n\r\n"},       // not the live application
      {"GET /vodx HTTP/1.1\r\nHost: t\r\n\r\n"},          // not the download folder
      {"get /index.html HTTP/1.1\r\nHost: t\r\n\r\n"},    // methods compare with case
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    detached_session s;
    EXPECT_EQ(s.feed(row.request), 0);
    const std::string answer = s.queued();
    EXPECT_EQ(answer.rfind("HTTP/1.1 501 Not Implemented\r\nDate: ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nServer: Corvane\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
    // No Connection header appears at all on a 1.1 answer.
    EXPECT_EQ(answer.find("Connection"), std::string::npos) << answer;
    EXPECT_FALSE(s.session.closing.load());
  }
}

TEST_F(HttpDispatch, DeniedHomeFileFallsThroughTo501) {
  http_session_test::write_text(home_.path + "/secret.cfg", "x");
  const std::wstring saved = g_http_config.denyfile;
  // Files ending in cfg are denied, so the existing secret.cfg is answered exactly like a missing
  // file, with 501.
  g_http_config.denyfile = L"cfg";
  detached_session s;
  s.feed(get("/secret.cfg"));
  EXPECT_EQ(status_lines(s.queued()), std::vector<std::string>{"HTTP/1.1 501 Not Implemented"});
  g_http_config.denyfile = saved;
}

TEST_F(HttpDispatch, RequestInTwoSegmentsIsHandledOnce) {
  detached_session s;
  const std::string request = get("/nothing-here");
  // The first 17 bytes are "GET /nothing-here", ending just before the version. Nothing may be
  // answered until the rest arrives.
  EXPECT_EQ(s.feed(request.substr(0, 17)), 0);
  EXPECT_EQ(s.queued(), "");
  EXPECT_EQ(s.feed(request.substr(17)), 0);
  EXPECT_EQ(status_lines(s.queued()).size(), 1u);
  // After the single answer, the ring holds no leftover bytes that could be parsed a second time.
  EXPECT_TRUE(s.session.input.empty());
}

TEST_F(HttpDispatch, RequestWrappingTheInputRingIsParsedInOrder) {
  detached_session s;
  // Junk, then the head of the request, fill the ring to 20 bytes short of
  // its end; the junk is consumed and the rest of the request wraps.
  const int32_t capacity = s.session.input.capacity();
  const std::string request = "OPTIONS /wrapped HTTP/1.1\r\nHost: t\r\nOrigin: http://o.test\r\n\r\n";
  ASSERT_GT(capacity, static_cast<int32_t>(request.size()) + 40);
  const size_t head = 10;
  // The junk is capacity minus 30 bytes, so the junk plus 10 head bytes ends 20 bytes before the
  // ring's end.
  const std::string junk(static_cast<size_t>(capacity) - 20 - head, 'x');
  s.session.input.write((junk + request.substr(0, head)).data(), static_cast<int32_t>(junk.size() + head));
  // Consuming the junk moves the read position to the request's first byte and frees the front of
  // the ring for the wrap.
  s.session.input.consume(static_cast<int32_t>(junk.size()));
  // Of the remaining 51 bytes of the 61-byte request, 20 fill the ring up to its end and 31 wrap
  // to the start. The seam falls inside the Host line, and the whole Origin line is in the wrapped
  // part.
  s.session.input.write(request.data() + head, static_cast<int32_t>(request.size() - head));
  // A non-zero second region means the readable bytes really are split across the ring's end.
  ASSERT_GT(s.session.input.peek_regions().second_len, 0) << "the request does not wrap: the test proves nothing";
  // This parses what is already in the ring, without feeding new input.
  EXPECT_EQ(s.session.handleData(), 0);
  const std::string answer = s.queued();
  EXPECT_EQ(status_lines(answer), std::vector<std::string>{"HTTP/1.1 501 Not Implemented"});
  // The Origin line lies wholly past the seam, so seeing it echoed proves the wrapped bytes were
  // read in order.
  EXPECT_NE(answer.find("Access-Control-Allow-Origin: http://o.test"), std::string::npos) << answer;
}

TEST_F(HttpDispatch, PipelinedRequestsAreAnsweredInOrder) {
  detached_session s;
  // All three requests arrive in one feed and must be answered in order.
  s.feed("PUT /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\nOrigin: http://b.test\r\n\r\nDELETE /c HTTP/1.1\r\nHost: t\r\n\r\n");
  const std::string answers = s.queued();
  EXPECT_EQ(status_lines(answers).size(), 3u) << answers;
  // The second answer carries the second request's Origin, the others none.
  const size_t second = answers.find("HTTP/1.1", 1);
  const size_t third = answers.find("HTTP/1.1", second + 1);
  EXPECT_EQ(answers.substr(0, second).find("http://b.test"), std::string::npos);
  EXPECT_NE(answers.substr(second, third - second).find("Access-Control-Allow-Origin: http://b.test"),
            std::string::npos);
  EXPECT_EQ(answers.substr(third).find("http://b.test"), std::string::npos);
}

TEST_F(HttpDispatch, MalformedRequestClosesWithLogLine) {
  const char* rows[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nContent-Length: -5\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nno colon here\r\n\r\n",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    detached_session s;
    // The capture is made before feed so the failure's log line is recorded.
    http_test::log_capture log;
    EXPECT_EQ(s.feed(row), 110);
    const std::string text = log.text();
    EXPECT_NE(text.find("http-session(obj: "), std::string::npos) << text;
    EXPECT_NE(text.find(") parse data failed(110)"), std::string::npos) << text;
    // The unparsed rest of the input is thrown away with the close.
    EXPECT_TRUE(s.session.input.empty());
    // The peer learns why before the close.
    const std::string answer = s.queued();
    EXPECT_EQ(status_lines(answer), std::vector<std::string>{"HTTP/1.1 400 Bad Request"}) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nServer: Corvane\r\n"), std::string::npos) << answer;
  }
}

TEST_F(HttpDispatch, OversizedHeadClosesWith431) {
  detached_session s;
  // The target alone is five times the head limit, so the head can never fit.
  const std::string huge = "GET /" + std::string(g_http_config.httpmaxheader * 5, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n";
  EXPECT_EQ(s.feed(huge), 110);
  EXPECT_EQ(status_lines(s.queued()), std::vector<std::string>{"HTTP/1.1 431 Request Header Fields Too Large"});
}

TEST_F(HttpDispatch, BodyTooLargeClosesWith413) {
  {
    // A declared length above anything the server takes.
    detached_session s;
    // One byte over kMaxSpoolBody is refused on the head alone, before any body byte.
    EXPECT_EQ(s.feed("POST /vod/a.mp4 HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                     std::to_string(HttpParse::kMaxSpoolBody + 1) + "\r\n\r\n"),
              110);
    EXPECT_EQ(status_lines(s.queued()), std::vector<std::string>{"HTTP/1.1 413 Payload Too Large"});
  }
  {
    // A chunked body growing past the in-memory cap.
    detached_session s;
    s.session.parser.max_body = 1000;
    // Hex 800 is 2048 bytes, more than the 1000-byte cap, so the chunk-size line alone triggers
    // the refusal with no chunk data sent.
    EXPECT_EQ(s.feed("POST /vod/a.mp4 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n"), 110);
    EXPECT_EQ(status_lines(s.queued()), std::vector<std::string>{"HTTP/1.1 413 Payload Too Large"});
  }
}

TEST_F(HttpDispatch, SpoolFailureClosesWith500) {
  detached_session s;
  // With a cap of 16 bytes, the 100-byte body must go to a spool file in a folder that does not
  // exist.
  s.session.parser.max_body = 16;
  s.session.parser.spool_dir = home_.path + "/no/such/folder";
  EXPECT_EQ(s.feed("POST /vod/a.mp4 HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"), 0);
  // The head is accepted with 0. The failure only comes once 50 body bytes must be written, giving
  // 500 and a close.
  EXPECT_EQ(s.feed(std::string(50, 'x')), 110);
  EXPECT_EQ(status_lines(s.queued()), std::vector<std::string>{"HTTP/1.1 500 Internal Server Error"});
}

TEST_F(HttpDispatch, RefusalAnswerCarriesNoEarlierOrigin) {
  detached_session s;
  s.feed("PUT /x HTTP/1.1\r\nHost: t\r\nOrigin: http://o.test\r\n\r\n");
  // This discards the first answer, which carried the Origin.
  s.queued();
  EXPECT_EQ(s.feed("NOT HTTP\r\n\r\n"), 110);
  const std::string answer = s.queued();
  EXPECT_EQ(status_lines(answer), std::vector<std::string>{"HTTP/1.1 400 Bad Request"}) << answer;
  // The refused bytes carried no Origin of their own.
  EXPECT_EQ(answer.find("http://o.test"), std::string::npos) << answer;
}

TEST_F(HttpDispatch, RefusalDuringAStreamedReplySendsNoStatus) {
  // A status line in the middle of an FLV body would be taken for media.
  detached_session s;
  s.session.type = http_session_flv;
  EXPECT_EQ(s.feed("NOT HTTP\r\n\r\n"), 110);
  // Feed still returns 110, so the stream is closed without any bytes being added to it.
  EXPECT_EQ(s.queued(), "");
}

TEST_F(HttpDispatch, Http10AnswerClosesAfterwardsHttp11KeepsTheConnection) {
  {
    detached_session s;
    // The answer echoes 1.0 in its status line, adds Connection: Close and marks the session as
    // closing.
    s.feed("PUT /x HTTP/1.0\r\n\r\n");
    const std::string answer = s.queued();
    EXPECT_EQ(answer.rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: Close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(s.session.closing.load());
  }
  {
    detached_session s;
    s.feed("PUT /x HTTP/1.1\r\nHost: t\r\n\r\n");
    // Two 1.1 requests on one session get two answers, and the session stays open.
    s.feed("PUT /y HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(status_lines(s.queued()).size(), 2u);
    EXPECT_FALSE(s.session.closing.load());
  }
}

TEST(HttpSessionDescribe, PrefixFollowsTypeAndListener) {
  const struct {
    HttpSessionType type;
    bool https;
    const char* prefix;  // empty: no prefix at all
  } rows[] = {
      {http_session_plain, false, ""},
      {http_session_dash, true, ""},
      {http_session_wait_file, false, ""},
      {http_session_flv, false, "http-flv(obj: "},
      {http_session_flv, true, "https-flv(obj: "},
      {http_session_websocket, false, "websock-flv(obj: "},
      {http_session_websocket, true, "websocks-flv(obj: "},
      {http_session_hls, false, "http-hls(obj: "},
      {http_session_download, true, "https-file(obj: "},
  };
  for (const auto& row : rows) {
    // The flag chooses the secure listener, which shows in the prefix as https- or websocks-.
    detached_session s(row.https);
    s.session.type = row.type;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(4321);
    inet_pton(AF_INET, "192.0.2.7", &peer.sin_addr);
    memcpy(&s.session.peer, &peer, sizeof(peer));
    const std::string text = s.session.describe();
    SCOPED_TRACE(row.prefix);
    // An empty prefix means describe() returns an empty string, with no address part either.
    if (row.prefix[0] == '\0') {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_EQ(text.rfind(row.prefix, 0), 0u) << text;
    // The peer address and port appear after the prefix, and the detached session reports socket
    // 0.
    EXPECT_NE(text.find(", ip: 192.0.2.7:4321, sock: 0)"), std::string::npos) << text;
  }
}

TEST(HttpSessionOutput, OnlyFileSessionsStreamAndBlocksArriveWhole) {
  scoped_dir dir;
  std::string content;
  // The letters cycle a to z, so a repeated, skipped or reordered block changes the comparison at
  // the end.
  for (int i = 0; i < 20000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  http_session_test::write_text(dir.path + "/f.bin", content);
  const uint32_t saved_chunk = g_http_config.httpchunk;
  g_http_config.httpchunk = 8192;

  // Non-file session types refuse to pump at all, with -1.
  for (HttpSessionType type : {http_session_plain, http_session_flv, http_session_websocket, http_session_wait_file}) {
    detached_session s;
    s.session.type = type;
    EXPECT_EQ(s.session.fill_output(), -1);
  }
  for (HttpSessionType type : {http_session_hls, http_session_dash, http_session_download}) {
    SCOPED_TRACE(static_cast<int>(type));
    detached_session s;
    s.session.type = type;
    // A file session with no open file also gives -1.
    EXPECT_EQ(s.session.fill_output(), -1) << "no file open";
    ASSERT_EQ(s.session.file.open(std::wstring(dir.path.begin(), dir.path.end()) + L"/f.bin"), 0);
    EXPECT_EQ(s.session.fill_output(), 0);
    EXPECT_EQ(s.session.fill_output(), 0);
    // With httpchunk at 8192, the 20000-byte file is covered by three calls (8192, 8192, then
    // 3616). The third returns 2009 rather than 0.
    EXPECT_EQ(s.session.fill_output(), 2009);
    // After the third call the queue holds the whole file, in order and with nothing extra.
    EXPECT_EQ(s.queued(), content);
  }
  g_http_config.httpchunk = saved_chunk;
}

TEST(HttpSessionAuth, LocalPeersSkipTheCallbackOthersAreAsked) {
  http_test::test_http_server server([](const std::string&) {
    http_test::scripted_reply reply;
    reply.segments = {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"};
    return reply;
  });
  // The /check prefix shows up in the request the server sees, in front of the request's own path
  // and query.
  set_authurl(false, server.base(), "/check");

  HttpPackage request;
  request.set_method("GET");
  request.set_url("/vod/a.mp4?token=1");

  const struct {
    const char* address;
    bool admitted;
  } rows[] = {{"127.0.0.1", true}, {"198.51.100.20", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    const size_t asked_before = server.requests().size();
    detached_session s;
    // check_auth is called directly, with no parsed request, so the session's version is set by
    // hand.
    s.session.version = "HTTP/1.1";
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(5000);
    inet_pton(AF_INET, row.address, &peer.sin_addr);
    memcpy(&s.session.peer, &peer, sizeof(peer));
    // The role given here comes back as role=download in the callback's query.
    EXPECT_EQ(s.session.check_auth("download", request), row.admitted);
    const std::vector<std::string> asked = server.requests();
    if (row.admitted) {
      // The loopback peer is admitted without the server being asked and without anything queued.
      EXPECT_EQ(asked.size(), asked_before) << "a local peer was sent to the authorisation URL";
      EXPECT_EQ(s.queued(), "");
    } else {
      ASSERT_EQ(asked.size(), asked_before + 1);
      // The callback request is the request path and query under /check, with type=http and the
      // role added.
      EXPECT_NE(asked.back().find("GET /check/vod/a.mp4?token=1&type=http&role=download "), std::string::npos)
          << asked.back();
      EXPECT_EQ(status_lines(s.queued()), std::vector<std::string>{"HTTP/1.1 401 Unauthorized(third)"});
    }
  }
  // This test has no fixture, so it clears the authorisation URL itself to keep later tests from
  // being refused.
  set_authurl(false, "", "");
}
