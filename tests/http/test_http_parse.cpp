// The incremental HTTP parser: real requests split at every byte boundary,
// pipelining, body framing, spooling and the limits with their log texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/string_util.h"
#include "http/http_parse.h"
#include "http_test_support.h"

namespace {

using http_test::log_capture;

// Captured raw from the real clients against a loopback listener.
const char kCurlGet[] =
    "GET /live/cam1.flv?token=a%20b&x=1 HTTP/1.1\r\n"
    "Host: 127.0.0.1:18081\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "\r\n";
// The body "name=value&other=%41" is exactly 20 bytes, matching Content-Length; the parser keeps
// it raw, without decoding.
const char kCurlPost[] =
    "POST /api/v1/set HTTP/1.1\r\n"
    "Host: 127.0.0.1:18082\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "Content-Length: 20\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "\r\n"
    "name=value&other=%41";
// The size 33 is hexadecimal: the chunk text, its final newline included, is 51 bytes.
const char kCurlChunked[] =
    "POST /upload/file.txt HTTP/1.1\r\n"
    "Host: 127.0.0.1:18083\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "\r\n"
    "33\r\n"
    "hello chunked world, this is a body sent in chunks\n"
    "\r\n"
    "0\r\n"
    "\r\n";
const char kFfmpegGet[] =
    "GET /live/cam1.flv HTTP/1.1\r\n"
    "User-Agent: Lavf/59.27.100\r\n"
    "Accept: */*\r\n"
    "Range: bytes=0-\r\n"
    "Connection: close\r\n"
    "Host: 127.0.0.1:18084\r\n"
    "Icy-MetaData: 1\r\n"
    "\r\n";
const char kChromiumGet[] =
    "GET /live/cam1.m3u8?token=abc%2Fdef HTTP/1.1\r\n"
    "Host: 127.0.0.1:18085\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Not:A-Brand\";v=\"8\", \"Chromium\";v=\"156\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/156.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/jxl,image/avif,image/webp,image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "\r\n";
const char kChromiumWebSocket[] =
    "GET /live/cam1.flv?k=1 HTTP/1.1\r\n"
    "Host: 127.0.0.1:18086\r\n"
    "Connection: Upgrade\r\n"
    "Pragma: no-cache\r\n"
    "Cache-Control: no-cache\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/156.0.0.0 Safari/537.36\r\n"
    "Upgrade: websocket\r\n"
    "Origin: http://127.0.0.1:18086\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Sec-WebSocket-Key: QS5R5PELORaNjtI/paVvHg==\r\n"
    "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
    "\r\n";

// Six captures in this order; the split test expects exactly six messages from their
// concatenation.
const char* const kCaptures[] = {kCurlGet,     kCurlPost,    kCurlChunked,
                                 kFfmpegGet,   kChromiumGet, kChromiumWebSocket};

// Everything a handler can see of a message, in one comparable text.
std::string describe(const HttpPackage& m) {
  // Packs every field a handler can read into one string, so two messages compare equal only if
  // they agree on all fields, including whether the body was spooled.
  std::string out = m.is_request ? "request|" : "response|";
  out += m.method() + "|" + m.url() + "|" + m.version() + "|" + m.code() + "|" + m.reason() + "|";
  for (const auto& q : m.query_pairs()) out += "q:" + q.first + "=" + q.second + "|";
  for (const auto& h : m.headers()) out += "h:" + h.first + "=" + h.second + "|";
  out += "body:" + m.body() + "|";
  for (const auto& c : m.chunks) out += "chunk:" + c + "|";
  out += m.spool_file ? "spooled" : "memory";
  return out;
}

// Pops until the queue is empty, keeping the messages in order.
std::vector<std::string> drain(HttpParse& parser) {
  std::vector<std::string> out;
  while (std::unique_ptr<HttpPackage> m = parser.pop()) out.push_back(describe(*m));
  return out;
}

int feed(HttpParse& parser, const std::string& bytes) {
  return parser.parse(bytes.data(), bytes.size());
}

// Messages are popped one at a time in arrival order; query values are percent-decoded (%20 to a
// space, %2F to a slash), and header lookup ignores case.
TEST(HttpParse, CapturedRequestsParse) {
  HttpParse parser;
  ASSERT_EQ(feed(parser, kCurlGet), 0);
  std::unique_ptr<HttpPackage> m = parser.pop();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->url(), "/live/cam1.flv");
  EXPECT_EQ(m->query("token"), "a b");
  EXPECT_EQ(m->query("x"), "1");
  EXPECT_EQ(m->header("host"), "127.0.0.1:18081");

  ASSERT_EQ(feed(parser, kCurlPost), 0);
  m = parser.pop();
  EXPECT_EQ(m->body(), "name=value&other=%41");

  ASSERT_EQ(feed(parser, kCurlChunked), 0);
  m = parser.pop();
  ASSERT_EQ(m->chunks.size(), 1u);
  // A chunked body is kept as a list of chunks without the size lines.
  EXPECT_EQ(m->chunks[0], "hello chunked world, this is a body sent in chunks\n");

  ASSERT_EQ(feed(parser, kChromiumGet), 0);
  m = parser.pop();
  EXPECT_EQ(m->query("token"), "abc/def");
  EXPECT_EQ(m->header("Sec-Fetch-Mode"), "navigate");

  ASSERT_EQ(feed(parser, kChromiumWebSocket), 0);
  m = parser.pop();
  EXPECT_TRUE(m->connection_upgrade);
  EXPECT_TRUE(m->websocket_upgrade);
  EXPECT_EQ(m->header("Sec-WebSocket-Key"), "QS5R5PELORaNjtI/paVvHg==");
  // Every fed message has been taken, so the queue is empty.
  EXPECT_EQ(parser.pop(), nullptr);
}

TEST(HttpParse, EverySplitYieldsTheSameMessages) {
  std::string all;
  for (const char* c : kCaptures) all += c;
  // The whole concatenation, parsed in one feed, gives the reference messages every split must
  // reproduce.
  HttpParse whole_parser;
  ASSERT_EQ(feed(whole_parser, all), 0);
  const std::vector<std::string> expected = drain(whole_parser);
  ASSERT_EQ(expected.size(), 6u);

  for (size_t cut = 1; cut < all.size(); ++cut) {
    HttpParse parser;
    int first = feed(parser, all.substr(0, cut));
    // The first piece may end a message exactly, giving 0, or leave one unfinished, giving 2023;
    // anything else is a failure.
    ASSERT_TRUE(first == 0 || first == 2023) << cut;
    ASSERT_EQ(feed(parser, all.substr(cut)), 0) << "cut at " << cut;
    ASSERT_EQ(drain(parser), expected) << "cut at " << cut;
  }
  // And one byte at a time.
  HttpParse parser;
  // Feeding one byte at a time crosses every state boundary; only the last byte may complete the
  // sixth message.
  int last = 0;
  for (char c : all) {
    last = parser.parse(&c, 1);
    ASSERT_TRUE(last == 0 || last == 2023);
  }
  EXPECT_EQ(last, 0);
  EXPECT_EQ(drain(parser), expected);
}

TEST(HttpParse, Pipelining) {
  HttpParse parser;
  // Two messages in one feed are both queued by a single parse call.
  EXPECT_EQ(feed(parser, std::string(kCurlGet) + kFfmpegGet), 0);
  EXPECT_EQ(drain(parser).size(), 2u);

  std::string second = kChromiumGet;
  // The first request is complete and can be popped even though the call reports 2023 for the 40
  // bytes of the next one.
  EXPECT_EQ(feed(parser, kCurlGet + second.substr(0, 40)), 2023);
  EXPECT_EQ(drain(parser).size(), 1u);
  EXPECT_EQ(feed(parser, second.substr(40)), 0);
  EXPECT_EQ(drain(parser).size(), 1u);

  // Stray line ends between messages are skipped.
  EXPECT_EQ(feed(parser, std::string(kCurlPost) + "\r\n" + kCurlGet + "\r\n"), 0);
  EXPECT_EQ(drain(parser).size(), 2u);
}

// Empty input gives 1001, not the 2023 of an unfinished message.
TEST(HttpParse, EmptyInput) {
  HttpParse parser;
  EXPECT_EQ(parser.parse("", 0), 1001);
}

struct failure_case {
  std::string name;
  std::string input;
  std::string log_text;
};

TEST(HttpParse, MalformedInputFailsWithItsText) {
  // With max_header 64 below: 65 bytes without a line end are one past the limit; a 17-character
  // size line fails, so 16 is the most; 80000000 is rejected as a chunk size, so sizes must stay
  // below 2^31.
  const failure_case cases[] = {
      {"no line end past max_header", std::string(65, 'a'), "http-parse header length too long!!!"},
      {"line end but no HTTP", "hello\r\nworld", "http-parse bad data"},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", "http-parse no support version"},
      {"empty size line", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
       "http-parse parse the http chunked data has failed1"},
      {"17-character size line",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000005\r\n",
       "http-parse parse the http chunked data has failed2"},
      {"size of 2^31", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n",
       "http-parse parse the http chunked data has failed2"},
      {"size without digits", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
       "http-parse parse the http chunked data has failed2"},
      {"endless size line",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(40, 'f'),
       "http-parse parse the http chunked data has failed2"},
      {"chunk data not followed by CRLF",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n",
       "http-parse parse the http chunked data has failed3"},
      {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\nabc",
       "http-parse invalid content length( -1 )"},
      {"bad header line", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", "http-package header parse head failed"},
  };
  for (const auto& c : cases) {
    log_capture log;
    HttpParse parser;
    parser.max_header = 64;
    // Every case ends in 110 with its own log text, and no partial message is left to pop.
    EXPECT_EQ(feed(parser, c.input), 110) << c.name;
    EXPECT_NE(log.text().find(c.log_text), std::string::npos) << c.name;
    EXPECT_EQ(parser.pop(), nullptr) << c.name;
  }
}

// A server answers a refused request by its reason, so the parser keeps it.
TEST(HttpParse, RefusalsKeepTheirReason) {
  struct refusal_case {
    std::string input;
    HttpParse::refusal reason;
  };
  const std::string chunked = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // HTTP/1.1x and a message with both Content-Length and chunked are refused by_owner; a 100-byte
  // target passes max_header 64 even with a line end; a length of 65 exceeds max_spool 64; a chunk
  // size of 41 hexadecimal is 65 bytes, past max_body 16.
  const refusal_case cases[] = {
      {"hello\r\nworld", HttpParse::refusal::malformed},
      {"GET / HTTP/2.0\r\n\r\n", HttpParse::refusal::bad_version},
      {"GET / HTTP/1.1x\r\n\r\n", HttpParse::refusal::by_owner},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", HttpParse::refusal::by_owner},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", HttpParse::refusal::malformed},
      {std::string(65, 'a'), HttpParse::refusal::head_too_large},
      {"GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", HttpParse::refusal::head_too_large},
      {"POST /vod HTTP/1.1\r\nContent-Length: 65\r\n\r\n", HttpParse::refusal::body_too_large},
      {chunked + "41\r\n", HttpParse::refusal::body_too_large},
  };
  for (const auto& c : cases) {
    HttpParse parser;
    parser.max_header = 64;
    parser.max_body = 16;
    parser.max_spool = 64;
    EXPECT_EQ(feed(parser, c.input), 110) << c.input;
    EXPECT_EQ(parser.last_refusal(), c.reason) << c.input;
  }
  // A parser that has only ever succeeded reports no refusal.
  HttpParse fresh;
  EXPECT_EQ(feed(fresh, kCurlGet), 0);
  EXPECT_EQ(fresh.last_refusal(), HttpParse::refusal::none);
}

TEST(HttpParse, HeadLimitsDoNotDependOnHowBytesArrive) {
  // Heads around both limits: the first line against max_header, the whole
  // head against kInHeadFactor * max_header.
  const uint32_t max_header = 32;
  std::vector<std::string> heads;
  for (size_t line = 28; line <= 34; ++line) {
    std::string first = "GET /" + std::string(line - 14, 'a') + " HTTP/1.1";
    heads.push_back(first + "\r\n\r\n");
  }
  for (size_t total = 120; total <= 136; ++total) {
    // Header lines of at most 30 bytes, the last padded to the exact total.
    std::string head = "GET / HTTP/1.1\r\n";
    while (total - head.size() > 2 + 30) head += "X-Pad: " + std::string(21, 'p') + "\r\n";
    // "Z: " plus n bytes plus CRLF, then the closing CRLF, gives n = total - size - 7. For total
    // 120: three pads bring 16 bytes to 106, n is 7, and the Z line of 12 bytes plus 2 makes 120.
    head += "Z: " + std::string(total - head.size() - 2 - 5, 'z') + "\r\n\r\n";
    EXPECT_EQ(head.size(), total);
    heads.push_back(head);
  }
  for (const auto& head : heads) {
    HttpParse whole;
    whole.max_header = max_header;
    // A single feed of the head is the reference: it either completes with 0 or is refused with
    // 110.
    const int expected = feed(whole, head);
    ASSERT_TRUE(expected == 0 || expected == 110);
    for (size_t cut = 1; cut < head.size(); ++cut) {
      HttpParse parser;
      parser.max_header = max_header;
      int r = feed(parser, head.substr(0, cut));
      // The second piece is fed only when the first asks for more, since a refused parser must not
      // go on to accept the rest.
      if (r == 2023) r = feed(parser, head.substr(cut));
      ASSERT_EQ(r, expected) << "head of " << head.size() << " bytes cut at " << cut;
    }
  }
}

TEST(HttpParse, ChunkedBody) {
  const std::string head = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  HttpParse parser;
  // Still 2023 after the five data bytes, because the CRLF that closes the chunk has not yet
  // arrived.
  EXPECT_EQ(feed(parser, head + "5\r\nhello"), 2023);
  EXPECT_EQ(feed(parser, "\r\n"), 2023);
  // A size-line extension after ';' is skipped, and the zero chunk with its blank line ends the
  // message.
  EXPECT_EQ(feed(parser, "3;ext=1\r\nabc\r\n0\r\n\r\n"), 0);
  std::unique_ptr<HttpPackage> m = parser.pop();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->chunks.size(), 2u);
  EXPECT_EQ(m->chunks[0], "hello");
  EXPECT_EQ(m->chunks[1], "abc");
  // For a chunked message the data lives only in chunks, so body() stays empty.
  EXPECT_EQ(m->body(), "");

  // Trailer fields after the last chunk are read past; the next message follows.
  EXPECT_EQ(feed(parser, head + "2\r\nhi\r\n0\r\nX-Check: 1\r\n\r\n" + kCurlGet), 0);
  EXPECT_EQ(drain(parser).size(), 2u);
}

TEST(HttpParse, ChunkedBodyIsCappedAtMaxBody) {
  const std::string head = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    log_capture log;
    HttpParse parser;
    parser.max_body = 1000;
    std::string chunk(600, 'x');
    // 258 hexadecimal is 600; the first chunk fits within max_body 1000.
    EXPECT_EQ(feed(parser, head + "258\r\n" + chunk + "\r\n"), 2023);
    // The second announcement already exceeds the cap: refused before its data.
    EXPECT_EQ(feed(parser, "258\r\n"), 110);
    EXPECT_NE(log.text().find("http-parse chunked body too big"), std::string::npos);
  }
  {
    // One-byte chunks cost more than their byte: a flood is bounded too.
    HttpParse parser;
    parser.max_body = 1000;
    int r = feed(parser, head);
    int sent = 0;
    while (r == 2023 && sent < 10000) {
      // Each one-byte chunk costs its size line and CRLFs as well; refusal before 100 of them
      // means each counts for more than 10 bytes against the 1000-byte cap.
      r = feed(parser, "1\r\nx\r\n");
      ++sent;
    }
    EXPECT_EQ(r, 110);
    EXPECT_LT(sent, 100);
  }
}

// Gives each test its own fresh temporary folder for spool files, removed with rm -rf once the
// test ends.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmora_spool_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot clean " << dir_;
  }
  // Opens the file by the package's stored path, separately from its FILE handle; a missing file
  // gives "<missing>".
  static std::string read_spool(HttpPackage& m) {
    std::string text;
    FILE* f = fopen(wideToNarrow(m.spool_path).c_str(), "rb");
    if (!f) return "<missing>";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
    fclose(f);
    return text;
  }
  // Counts the folder's entries through ls -A and wc -l; if the pipe cannot be opened or read, the
  // count is 0.
  size_t files_in_dir() const {
    std::string command = "ls -A '" + dir_ + "' | wc -l";
    FILE* p = popen(command.c_str(), "r");
    size_t count = 0;
    if (p) {
      if (fscanf(p, "%zu", &count) != 1) count = 0;
      pclose(p);
    }
    return count;
  }
  std::string dir_;
};

TEST_F(SpoolTest, SpoolsExactlyTheBodyAndKeepsTheNextRequest) {
  HttpParse parser;
  parser.max_body = 16;
  parser.spool_dir = dir_;
  std::string body;
  for (int i = 0; i < 100; ++i) body.push_back(static_cast<char>('A' + i % 26));
  const std::string head = "POST /up HTTP/1.1\r\nContent-Length: 100\r\n\r\n";

  // The head arrives with only 10 of the 100 body bytes, more than max_body 16 is announced, so
  // the parser spools and a file appears at once.
  EXPECT_EQ(feed(parser, head + body.substr(0, 10)), 2023);
  EXPECT_EQ(feed(parser, body.substr(10, 50)), 2023);
  EXPECT_EQ(files_in_dir(), 1u);
  // The body's end and a whole pipelined request in one piece.
  EXPECT_EQ(feed(parser, body.substr(60) + kCurlGet), 0);

  std::unique_ptr<HttpPackage> first = parser.pop();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->spool_file, nullptr);
  // A spooled message has an empty body(); its bytes are in the file only.
  EXPECT_EQ(first->body(), "");
  EXPECT_EQ(read_spool(*first), body);
  std::unique_ptr<HttpPackage> second = parser.pop();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->url(), "/live/cam1.flv");

  // A second spooled message on the same connection gets its own file.
  EXPECT_EQ(feed(parser, head), 2023);
  EXPECT_EQ(feed(parser, body.substr(0, 30)), 2023);
  EXPECT_EQ(feed(parser, body.substr(30)), 0);
  std::unique_ptr<HttpPackage> third = parser.pop();
  ASSERT_NE(third, nullptr);
  EXPECT_NE(third->spool_path, first->spool_path);
  EXPECT_EQ(read_spool(*third), body);
  // The second spool gets a new file, and the first file's content stays intact.
  EXPECT_EQ(read_spool(*first), body);

  // Once popped, each package owns its file; destroying both leaves the folder empty.
  first.reset();
  third.reset();
  EXPECT_EQ(files_in_dir(), 0u);
}

TEST_F(SpoolTest, BodyArrivingWithItsHeadStaysInMemory) {
  HttpParse parser;
  parser.max_body = 16;
  parser.spool_dir = dir_;
  // The head and all 20 body bytes arrive in one feed, so the body stays in memory although it
  // exceeds max_body 16 and no file is made.
  EXPECT_EQ(feed(parser, "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\n01234567890123456789"), 0);
  std::unique_ptr<HttpPackage> m = parser.pop();
  EXPECT_EQ(m->body(), "01234567890123456789");
  EXPECT_EQ(m->spool_file, nullptr);
  EXPECT_EQ(files_in_dir(), 0u);
}

TEST_F(SpoolTest, AbandonedSpoolIsRemovedWithTheParser) {
  {
    HttpParse parser;
    parser.max_body = 4;
    parser.spool_dir = dir_;
    // Destroying the parser halfway through the body deletes the partial spool file.
    EXPECT_EQ(feed(parser, "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n"), 2023);
    EXPECT_EQ(feed(parser, "0123456789"), 2023);
    EXPECT_EQ(files_in_dir(), 1u);
  }
  EXPECT_EQ(files_in_dir(), 0u);
}

TEST_F(SpoolTest, UnwritableSpoolFolderFailsWithoutConsuming) {
  HttpParse parser;
  parser.max_body = 4;
  parser.spool_dir = dir_ + "/missing";
  // The head is accepted; the missing folder is found only when the first body bytes must be
  // written, and they fail with 1006.
  EXPECT_EQ(feed(parser, "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n"), 2023);
  EXPECT_EQ(feed(parser, "0123456789"), 1006);
}

// A declared length beyond what the server takes is refused at the head,
// before any byte reaches the disk; a length up to the bound still spools.
TEST_F(SpoolTest, DeclaredBodyAboveTheSpoolBoundIsRefused) {
  {
    HttpParse parser;
    parser.max_body = 16;
    parser.max_spool = 64;
    parser.spool_dir = dir_;
    log_capture log;
    // 65 exceeds max_spool 64, so the refusal comes at the head and no file is ever created.
    EXPECT_EQ(feed(parser, "POST /vod HTTP/1.1\r\nContent-Length: 65\r\n\r\n"), 110);
    EXPECT_NE(log.text().find("http-parse body too big( 65 )"), std::string::npos);
    EXPECT_EQ(files_in_dir(), 0u);
  }
  {
    HttpParse parser;
    parser.max_body = 16;
    parser.max_spool = 64;
    parser.spool_dir = dir_;
    EXPECT_EQ(feed(parser, "POST /vod HTTP/1.1\r\nContent-Length: 64\r\n\r\n"), 2023);
    EXPECT_EQ(feed(parser, std::string(64, 'x')), 0);
    std::unique_ptr<HttpPackage> message = parser.pop();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(read_spool(*message), std::string(64, 'x'));
  }
  {
    // The built-in bound: large uploads pass, absurd lengths do not.
    HttpParse parser;
    parser.max_body = 16;
    parser.spool_dir = dir_;
    // A length equal to the built-in kMaxSpoolBody is accepted at the head when no max_spool is
    // set.
    EXPECT_EQ(feed(parser, "POST /vod HTTP/1.1\r\nContent-Length: " +
                               std::to_string(HttpParse::kMaxSpoolBody) + "\r\n\r\n"),
              2023);
  }
  HttpParse parser;
  parser.max_body = 16;
  // The largest int64 length is refused at the head even with no spool folder set.
  EXPECT_EQ(feed(parser, "POST /vod HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\n"), 110);
}

// A body larger than the spool folder's free space is refused before any
// of it is written.
TEST_F(SpoolTest, BodyLargerThanTheFreeSpaceIsRefused) {
  HttpParse parser;
  parser.max_body = 16;
  // UINT64_MAX removes the per-parser bound, so the free-space check is the one that refuses 2^62
  // bytes.
  parser.max_spool = UINT64_MAX;
  parser.spool_dir = dir_;
  log_capture log;
  EXPECT_EQ(feed(parser, "POST /vod HTTP/1.1\r\nContent-Length: 4611686018427387904\r\n\r\n"), 2023);
  // The space check runs on the first body bytes, not at the head; it fails with 1006, records
  // body_too_large, and leaves no file.
  EXPECT_EQ(feed(parser, "0123456789"), 1006);
  EXPECT_NE(log.text().find("exceeds the spool space"), std::string::npos);
  EXPECT_EQ(parser.last_refusal(), HttpParse::refusal::body_too_large);
  EXPECT_EQ(files_in_dir(), 0u);
}

// Concurrent bodies that each fit the free space but not together: the
// second is refused while the first is in flight, and taken once it is gone.
TEST_F(SpoolTest, BodiesInFlightShareTheFreeSpace) {
  struct statvfs space {};
  ASSERT_EQ(statvfs(dir_.c_str(), &space), 0);
  // Free space is the blocks available to unprivileged users times the fragment size; each body
  // declares 3/5 of it, so one fits and two (6/5) do not.
  const uint64_t free_bytes = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
  ASSERT_GT(free_bytes, 4 * HttpParse::kSpoolFreeReserve);
  const std::string head =
      "POST /vod HTTP/1.1\r\nContent-Length: " + std::to_string(free_bytes / 5 * 3) + "\r\n\r\n";
  // spool_in_flight is shared by all parsers in the process, so it is read first and compared
  // relative to this value.
  const uint64_t before = HttpParse::spool_in_flight();
  auto first = std::make_unique<HttpParse>();
  first->max_body = 16;
  first->max_spool = UINT64_MAX;
  first->spool_dir = dir_;
  EXPECT_EQ(feed(*first, head), 2023);
  EXPECT_EQ(feed(*first, "0123456789"), 2023);
  // After the first body bytes, the whole declared length is reserved, not just the 10 bytes
  // written.
  EXPECT_EQ(HttpParse::spool_in_flight(), before + free_bytes / 5 * 3);
  {
    HttpParse second;
    second.max_body = 16;
    second.max_spool = UINT64_MAX;
    second.spool_dir = dir_;
    log_capture log;
    EXPECT_EQ(feed(second, head), 2023);
    EXPECT_EQ(feed(second, "0123456789"), 1006);
    EXPECT_NE(log.text().find("exceeds the spool space"), std::string::npos);
  }
  // Destroying the first parser releases its reservation, so the third body of the same size is
  // accepted.
  first.reset();
  EXPECT_EQ(HttpParse::spool_in_flight(), before);
  HttpParse third;
  third.max_body = 16;
  third.max_spool = UINT64_MAX;
  third.spool_dir = dir_;
  EXPECT_EQ(feed(third, head), 2023);
  EXPECT_EQ(feed(third, "0123456789"), 2023);
}

TEST(HttpParse, TargetMessageMustArriveWhole) {
  HttpParse parser;
  HttpPackage target;
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  // With a target given, the complete message is written into it instead of the queue, so pop
  // finds nothing.
  EXPECT_EQ(parser.parse(reply.data(), reply.size(), &target), 0);
  EXPECT_EQ(target.code(), "200");
  EXPECT_EQ(target.body(), "hello");
  EXPECT_EQ(parser.pop(), nullptr);

  HttpPackage partial;
  // A target message still missing two bytes gives 2023 and is not kept.
  EXPECT_EQ(parser.parse(reply.data(), reply.size() - 2, &partial), 2023);
  // The parser forgot the partial target: a fresh whole message parses.
  HttpPackage again;
  EXPECT_EQ(parser.parse(reply.data(), reply.size(), &again), 0);
  EXPECT_EQ(again.body(), "hello");
}

TEST(HttpParse, ReplyBodyEndedByClose) {
  HttpParse parser;
  parser.read_to_close = true;
  // With read_to_close and no length, the body has no end until finish(); feeds keep returning
  // 2023 and nothing is queued.
  EXPECT_EQ(feed(parser, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nallow"), 2023);
  EXPECT_EQ(feed(parser, "ed"), 2023);
  EXPECT_EQ(parser.pop(), nullptr);
  // finish() completes the close-delimited body, joining the pieces "allow" and "ed" into one
  // message.
  EXPECT_EQ(parser.finish(), 0);
  std::unique_ptr<HttpPackage> m = parser.pop();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->body(), "allowed");

  // Statuses without a body complete at once.
  EXPECT_EQ(feed(parser, "HTTP/1.1 204 No Content\r\n\r\n"), 0);
  EXPECT_EQ(parser.pop()->code(), "204");
  // A sized reply cut short is not complete at the close.
  EXPECT_EQ(feed(parser, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"), 2023);
  // A reply with Content-Length 9 but only 3 bytes is not complete at the close, so finish()
  // refuses it.
  EXPECT_EQ(parser.finish(), 110);
}

TEST(HttpParse, ReplyBodyEndedByCloseIsCapped) {
  HttpParse parser;
  parser.read_to_close = true;
  parser.max_body = 10;
  EXPECT_EQ(feed(parser, "HTTP/1.0 200 OK\r\n\r\n0123456789"), 2023);
  // Ten bytes reach max_body 10 exactly and are accepted; the eleventh is refused.
  EXPECT_EQ(feed(parser, "x"), 110);
}

TEST(HttpParse, LargeChunkedBodyInPieces) {
  // 64 KiB in 4 KiB chunks, fed in 1000-byte pieces.
  std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string expected;
  for (int i = 0; i < 16; ++i) {
    std::string chunk(4096, static_cast<char>('a' + i));
    expected += chunk;
    // 1000 hexadecimal is 4096, so each size line announces exactly one 4 KiB chunk of a single
    // letter.
    wire += "1000\r\n" + chunk + "\r\n";
  }
  wire += "0\r\n\r\n";
  HttpParse parser;
  int r = 2023;
  // 1000-byte pieces cut through size lines, data and CRLFs at varying offsets, and the last piece
  // is shorter; only the final feed may return 0.
  for (size_t at = 0; at < wire.size(); at += 1000) r = feed(parser, wire.substr(at, 1000));
  EXPECT_EQ(r, 0);
  std::unique_ptr<HttpPackage> m = parser.pop();
  ASSERT_NE(m, nullptr);
  std::string joined;
  for (const auto& c : m->chunks) joined += c;
  EXPECT_EQ(joined, expected);
}

}  // namespace
