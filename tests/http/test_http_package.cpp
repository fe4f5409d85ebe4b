// The HTTP message model: head parsing, target splitting, serialisation and
// the fixed response builders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "http/http_package.h"
#include "http/url_coding.h"
#include "http_test_support.h"
#include "net/send_buffer.h"

namespace {

using http_test::log_capture;

// The builder test sets its manual clock to the same instant in milliseconds; the date test
// formats 1700000000 seconds to this text and shows that 999 extra milliseconds do not change it.
const char kDate[] = "Tue, 14 Nov 2023 22:13:20 GMT";  // wall clock 1700000000000 ms

// Parses a head and serialises it again, so a test can compare input and output text; a parse
// failure is reported, but whatever head text results is still returned.
std::string head_of(const std::string& block) {
  HttpPackage p;
  EXPECT_TRUE(p.parse_head(block));
  return p.head_text();
}

// Blanks after the colon are dropped from the value (B), but a blank before the colon stays part
// of the name (C ), so a lookup of "C" finds nothing.
TEST(HttpPackage, HeaderValueBlanksAndNames) {
  HttpPackage p;
  ASSERT_TRUE(p.parse_head("GET / HTTP/1.1\r\nA:value\r\nB:   value\r\nC :value\r\n\r\n"));
  EXPECT_EQ(p.header("A"), "value");
  EXPECT_EQ(p.header("B"), "value");
  EXPECT_EQ(p.header("C "), "value");
  EXPECT_EQ(p.header("C"), "");
}

// Header names are matched without regard to case and query names with it: "id" is found and "ID"
// is not.
TEST(HttpPackage, HeaderLookupIgnoresCaseQueryDoesNot) {
  HttpPackage p;
  ASSERT_TRUE(p.parse_head("GET /x?id=7 HTTP/1.1\r\nContent-Type: text/plain\r\n\r\n"));
  EXPECT_EQ(p.header("content-type"), "text/plain");
  EXPECT_EQ(p.query("id"), "7");
  EXPECT_EQ(p.query("ID"), "");
  // A lookup leaves the stored name as it was.
  EXPECT_NE(p.head_text().find("Content-Type: text/plain\r\n"), std::string::npos);
}

// The raw target is split at an unescaped '?', then at '&' and the first '=', before any
// percent-decoding, and each part is decoded exactly once: "%2541" becomes "%41", never "A". Empty
// pairs are skipped, and when the decoding of /%FF fails here, url and value come out empty while
// the name ok is kept.
TEST(HttpPackage, TargetIsSplitBeforeDecodingAndDecodedOnce) {
  struct target_case {
    std::string raw;
    std::string url;
    http_pair_list query;
  };
  const target_case cases[] = {
      {"/a%20b?x=%2541", "/a b", {{"x", "%41"}}},
      // Escaped separators stay data.
      {"/p?a=1%262&b%3D=3", "/p", {{"a", "1&2"}, {"b=", "3"}}},
      {"/dir%3Fnot-query?q=1", "/dir?not-query", {{"q", "1"}}},
      // A bare name is a pair with an empty value and hides nothing after it.
      {"/p?a&b=2&c=3", "/p", {{"a", ""}, {"b", "2"}, {"c", "3"}}},
      {"/p?&&x=1&", "/p", {{"x", "1"}}},
      {"/p?", "/p", {}},
      {"/p?k=v=w", "/p", {{"k", "v=w"}}},
      {"/%FF?ok=%FF", "", {{"ok", ""}}},
  };
  for (const auto& c : cases) {
    HttpPackage p;
    p.set_url(c.raw);
    EXPECT_EQ(p.url(), c.url) << c.raw;
    EXPECT_EQ(p.query_pairs(), c.query) << c.raw;
  }
}

TEST(HttpPackage, RequestLineParsing) {
  HttpPackage p;
  ASSERT_TRUE(p.parse_first_line("GET /a%20b?x=%2541 HTTP/1.1"));
  EXPECT_TRUE(p.is_request);
  EXPECT_TRUE(p.is_get());
  EXPECT_EQ(p.url(), "/a b");
  EXPECT_EQ(p.query("x"), "%41");
  // url(true) rejoins the decoded path and the decoded query, so it differs from the raw target
  // whenever escapes were present.
  EXPECT_EQ(p.url(true), "/a b?x=%41");
  EXPECT_EQ(p.version(), "HTTP/1.1");
}

// Each bad first line fails with its own log text; the request and response checks are told apart
// by where the HTTP tag stands.
TEST(HttpPackage, FirstLineFailuresAndTheirTexts) {
  struct fail_case {
    std::string line;
    std::string text;
  };
  const fail_case cases[] = {
      {"GET / FTP/1.0", "http-package first line not include http tag"},
      {"xHTTP", "http-package first line request not include method"},
      {"GET xHTTP", "http-package first line request not include url"},
      {"HTTP/1.1", "http-package first line response not include version"},
      {"HTTP/1.1 200", "http-package first line response not include status"},
  };
  for (const auto& c : cases) {
    log_capture log;
    HttpPackage p;
    EXPECT_FALSE(p.parse_first_line(c.line)) << c.line;
    EXPECT_NE(log.text().find(c.text), std::string::npos) << c.line;
  }
  HttpPackage ok;
  // With a space after the status, the line parses as a response with an empty reason; without
  // that space, as in "HTTP/1.1 200" above, it fails.
  EXPECT_TRUE(ok.parse_first_line("HTTP/1.1 200 "));
  EXPECT_FALSE(ok.is_request);
  EXPECT_EQ(ok.code(), "200");
  EXPECT_EQ(ok.reason(), "");
}

TEST(HttpPackage, HeadFailures) {
  {
    log_capture log;
    HttpPackage p;
    // A header line with no colon fails the head as a whole.
    EXPECT_FALSE(p.parse_head("GET / HTTP/1.1\r\nNoColon\r\n\r\n"));
    EXPECT_NE(log.text().find("http-package header parse head failed"), std::string::npos);
  }
  {
    log_capture log;
    HttpPackage p;
    // A head without its closing line end fails on the unfinished header line instead.
    EXPECT_FALSE(p.parse_head("GET / HTTP/1.1\r\nA: b"));
    EXPECT_NE(log.text().find("http-package header parse line failed"), std::string::npos);
  }
}

TEST(HttpPackage, ContentLengthReading) {
  struct length_case {
    std::string value;
    int64_t expected;
  };
  // The value is read like strtoll: leading blanks and a sign are accepted, trailing junk is
  // ignored, no digits give 0, a negative value is returned as is, and overflow clamps to
  // INT64_MAX.
  const length_case cases[] = {
      {"12abc", 12}, {"abc", 0}, {"", 0}, {"  42", 42}, {"+7", 7}, {"-5", -5},
      {"99999999999999999999", INT64_MAX},
  };
  for (const auto& c : cases) {
    HttpPackage p;
    p.add_header("Content-Length", c.value);
    EXPECT_EQ(p.content_length(), c.expected) << c.value;
  }
  HttpPackage none;
  EXPECT_EQ(none.content_length(), 0);
}

// set_body adds a Content-Length only when none is set and the body is not empty; an existing "10"
// is kept unchanged even for a three-byte body.
TEST(HttpPackage, SetBodyAddsLengthOnlyWhenNoneSet) {
  HttpPackage p;
  p.set_body("abc");
  EXPECT_EQ(p.header("Content-Length"), "3");
  HttpPackage q;
  q.add_header("Content-Length", "10");
  q.set_body("abc");
  EXPECT_EQ(q.headers().size(), 1u);
  HttpPackage e;
  e.set_body("");
  EXPECT_TRUE(e.headers().empty());
}

// The flags are set by add_header itself and values match exactly with case: only "Upgrade",
// "websocket" and "chunked" count.
TEST(HttpPackage, UpgradeFlagsAndChunkedAreExact) {
  HttpPackage p;
  p.add_header("Connection", "upgrade");
  p.add_header("Upgrade", "WebSocket");
  p.add_header("Transfer-Encoding", "Chunked");
  EXPECT_FALSE(p.connection_upgrade);
  EXPECT_FALSE(p.websocket_upgrade);
  EXPECT_FALSE(p.is_chunked());
  HttpPackage q;
  q.add_header("Connection", "Upgrade");
  q.add_header("Upgrade", "websocket");
  q.add_header("Transfer-Encoding", "chunked");
  EXPECT_TRUE(q.connection_upgrade);
  EXPECT_TRUE(q.websocket_upgrade);
  EXPECT_TRUE(q.is_chunked());
}

TEST(HttpPackage, DuplicateHeadersSerialiseInOrder) {
  // Headers with the same name are stored as separate entries and written back in the order they
  // arrived.
  EXPECT_EQ(head_of("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n");
}

TEST(HttpPackage, RequestLineIsReEncodedSoDecodedBytesCannotReshapeIt) {
  // Each of these, decoded and written back raw, would split the request
  // line, add a header or a second request, or move a query separator.
  struct encode_case {
    std::string target;
    std::string line;
  };
  // Decoded CR, LF, colon and space are escaped again; %26 and %3D in a value stay escaped; a '?'
  // decoded from the path is written as %3F, so no query appears; a bare name gains "="; and an
  // empty target becomes "/".
  const encode_case cases[] = {
      {"/live/cam1%0D%0AX-Admin:%201", "GET /live/cam1%0D%0AX-Admin%3A%201 HTTP/1.1\r\n"},
      {"/a%20b%20HTTP/1.1%0D%0A%0D%0AGET%20/x", "GET /a%20b%20HTTP/1.1%0D%0A%0D%0AGET%20/x HTTP/1.1\r\n"},
      {"/p?v=1%26role%3Dpublisher", "GET /p?v=1%26role%3Dpublisher HTTP/1.1\r\n"},
      {"/p?x=%2541", "GET /p?x=%2541 HTTP/1.1\r\n"},
      {"/p%3Fq=1", "GET /p%3Fq%3D1 HTTP/1.1\r\n"},
      {"/live/cam1?token=abc&flag", "GET /live/cam1?token=abc&flag= HTTP/1.1\r\n"},
      {"", "GET / HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    HttpRequest r("GET", c.target);
    std::string head = r.head_text();
    // Only the text up to the first line end is the request line; the next check covers everything
    // after it.
    EXPECT_EQ(head.substr(0, head.find("\r\n") + 2), c.line) << c.target;
    // Exactly one request line, the User-Agent header and the blank line.
    EXPECT_EQ(head.substr(head.find("\r\n") + 2), "User-Agent: Corvane\r\n\r\n") << c.target;
  }
}

TEST(HttpPackage, EncodedTargetParsesBackToTheSameMessage) {
  // Covers escapes that are themselves percent signs, separators inside values, multi-byte UTF-8
  // in the path, a bare name, and CR and LF in both path and value.
  const std::string targets[] = {"/a%20b?x=%2541&y=%26%3D", "/live/%E4%BD%A0.flv?t=1",
                                 "/p?a&b=2", "/x%0Dy?z=%0A"};
  for (const auto& t : targets) {
    HttpPackage first;
    first.set_url(t);
    HttpPackage second;
    // Re-parsing the encoded target must give the same decoded path and pairs; the bare name a
    // comes back with "=" added, which still parses to an empty value.
    second.set_url(first.encoded_target());
    EXPECT_EQ(second.url(), first.url()) << t;
    EXPECT_EQ(second.query_pairs(), first.query_pairs()) << t;
  }
}

TEST(HttpPackage, RequestConstructor) {
  // The constructor sets HTTP/1.1 and one User-Agent header, and splits the target into path and
  // query just as set_url does.
  HttpRequest r("POST", "/api?a=1");
  EXPECT_TRUE(r.is_request);
  EXPECT_TRUE(r.is_post());
  EXPECT_EQ(r.version(), "HTTP/1.1");
  EXPECT_EQ(r.url(), "/api");
  EXPECT_EQ(r.query("a"), "1");
  ASSERT_EQ(r.headers().size(), 1u);
  EXPECT_EQ(r.headers()[0], http_pair("User-Agent", "Corvane"));
  r.set_body("xyz");
  // set_body appends Content-Length after the User-Agent header, and head_and_body is the head
  // text followed directly by the body.
  EXPECT_EQ(r.head_and_body(), "POST /api?a=1 HTTP/1.1\r\nUser-Agent: Corvane\r\nContent-Length: 3\r\n\r\nxyz");
}

TEST(HttpPackage, MethodTestsAreExact) {
  const char* methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE"};
  for (const char* m : methods) {
    HttpPackage p;
    p.set_method(m);
    // Each upper-case method makes exactly one predicate true, and the lower-case copy below makes
    // none true, so method names match exactly and with case.
    int hits = p.is_get() + p.is_head() + p.is_post() + p.is_put() + p.is_delete();
    EXPECT_EQ(hits, 1) << m;
    HttpPackage lower;
    lower.set_method(to_lower_copy(m));
    EXPECT_FALSE(lower.is_get() || lower.is_head() || lower.is_post() || lower.is_put() ||
                 lower.is_delete());
  }
}

struct builder_case {
  std::string name;
  std::string version;
  std::string origin;
  std::string expected;
};

// Builds the CORS block the builders are expected to write: the wildcard alone when no origin is
// given, otherwise the origin echoed back with Vary and the fixed allow and expose lists.
std::string cors(const std::string& origin) {
  if (origin.empty()) return "Access-Control-Allow-Origin: *\r\n";
  // An echoed origin never comes with Access-Control-Allow-Credentials.
  return "Access-Control-Allow-Origin: " + origin +
         "\r\nVary: Origin\r\n"
         "Access-Control-Allow-Methods: GET, POST, HEAD, PUT, DELETE, OPTIONS\r\n"
         "Access-Control-Allow-Headers: Cache-Control,X-Proxy-Authorization,X-Requested-With,"
         "Content-Type,Range,WebRtc\r\n"
         "Access-Control-Expose-Headers: Content-Length,Content-Range,Accept-Ranges,ETag,Last-Modified,"
         "Date,Location\r\n";
}

// The clock is fixed so every Date header equals kDate. Every builder runs for both versions and
// with and without an origin: Date and Server always come first, and only HTTP/1.0 adds
// Connection: Close.
TEST(HttpResponse, BuilderHeaderOrder) {
  Brennick::manual_clock clock(1000, 1700000000000);
  const std::string date = std::string("Date: ") + kDate + "\r\nServer: Corvane\r\n";
  const std::string origin = "https://player.example";
  for (const char* version_text : {"HTTP/1.0", "HTTP/1.1"}) {
    const std::string version = version_text;
    const bool v10 = version == "HTTP/1.0";
    for (const std::string& o : {std::string(), origin}) {
      {
        HttpResponse r(version);
        // The second argument is the Transfer-Encoding value, written right after Content-Type.
        r.ok_200("video/x-flv", "chunked", o);
        EXPECT_EQ(r.head_text(), version + " 200 OK\r\n" + date +
                                     (v10 ? "Connection: Close\r\n" : "") +
                                     "Content-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\n" +
                                     cors(o) + "\r\n");
      }
      {
        HttpResponse r(version);
        // The reason phrase comes from the status code, so "201" gives "Created", and the length
        // is written as the given text.
        r.build_ok("201", "application/json", "12", o);
        EXPECT_EQ(r.head_text(), version + " 201 Created\r\n" + date +
                                     (v10 ? "Connection: Close\r\n" : "") +
                                     "Content-Type: application/json\r\nContent-Length: 12\r\n" +
                                     cors(o) + "\r\n");
      }
      {
        HttpResponse r(version);
        // An error keeps the caller's reason verbatim, always carries Content-Length 0, and places
        // Connection: Close after it, not right after Date.
        r.build_error("401", "Unauthorized(third)", o);
        EXPECT_EQ(r.head_text(), version + " 401 Unauthorized(third)\r\n" + date +
                                     "Content-Length: 0\r\n" +
                                     (v10 ? "Connection: Close\r\n" : "") + cors(o) + "\r\n");
      }
      {
        HttpResponse r(version);
        // The accept value is copied verbatim; with an empty protocol argument no protocol header
        // is written, and a 101 never adds Connection: Close.
        r.build_101("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "", o);
        EXPECT_EQ(r.head_text(), version + " 101 Switching Protocols\r\n" + date +
                                     "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                     "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n" +
                                     cors(o) + "\r\n");
      }
    }
  }
  HttpResponse r("HTTP/1.1");
  // With a protocol given, its header follows the accept header directly.
  r.build_101("key", "chat", "");
  EXPECT_NE(r.head_text().find("Sec-WebSocket-Accept: key\r\nSec-WebSocket-Protocol: chat\r\n"),
            std::string::npos);
}

TEST(HttpResponse, HttpDateIsEnglishRfc1123Utc) {
  // http_date_at takes whole seconds since the epoch and gives English day and month names in GMT;
  // the third case is a leap day.
  EXPECT_EQ(http_date_at(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date_at(1700000000), kDate);
  EXPECT_EQ(http_date_at(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  Brennick::manual_clock clock(1000, 1700000000999);
  EXPECT_EQ(http_date(), kDate);
}

TEST(HttpChunk, Framing) {
  // The buffer is referenced before use and released at the end, so the test holds one balanced
  // reference.
  Brennick::tcp_send_data* buffer = Brennick::new_tcp_send_data();
  ASSERT_NE(buffer, nullptr);
  buffer->add_ref();
  std::string data(300, 'x');
  // 300 bytes are framed with the hexadecimal size "12c" (256 + 32 + 12), then the data, then
  // CRLF.
  EXPECT_EQ(http_chunk_append(buffer, data.data(), 300), 0);
  EXPECT_EQ(http_chunk_append(buffer, nullptr, 0), 0);
  EXPECT_EQ(http_chunk_append_string("", buffer), 0);
  EXPECT_EQ(http_chunk_append_string("hi", buffer), 0);
  // A negative length is refused with -1 and adds nothing; the output below ends with the "hi"
  // chunk.
  EXPECT_EQ(http_chunk_append(buffer, data.data(), -1), -1);
  std::string out(reinterpret_cast<char*>(buffer->data), static_cast<size_t>(buffer->len));
  // The two empty appends add one terminating "0" chunk between them, and framing still continues
  // after it.
  EXPECT_EQ(out, "12c\r\n" + data + "\r\n0\r\n\r\n2\r\nhi\r\n");
  buffer->release();
}

TEST(HttpPackage, MoveCarriesSpoolFileAndDestructionRemovesIt) {
  char path[] = "/tmp/velmora_http_spoolXXXXXX";
  // mkstemp creates an empty file; the descriptor is closed because the package opens its own
  // handle below.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    HttpPackage a;
    a.spool_file = fopen(path, "r+b");
    a.spool_path = std::wstring(path, path + strlen(path));
    // The move leaves a with no file and no path, so only b deletes the file, and it does so once.
    HttpPackage b(std::move(a));
    EXPECT_EQ(a.spool_file, nullptr);
    EXPECT_TRUE(a.spool_path.empty());
    EXPECT_NE(b.spool_file, nullptr);
    EXPECT_EQ(access(path, F_OK), 0);
  }
  EXPECT_NE(access(path, F_OK), 0);
}

}  // namespace
