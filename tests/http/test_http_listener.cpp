// The HTTP listener and the connection's output pump over real loopback
// sockets: a streamed file closes an HTTP/1.0 connection with an orderly end
// of stream once its last block has left and keeps an HTTP/1.1 one open for
// the next request; a malformed request ends the connection; the HTTPS
// listener refuses to start without a server TLS context.
#include <gtest/gtest.h>

#include <new>

#include "foundation/config.h"
#include "http/http_package.h"
#include "http/http_server.h"
#include "http/http_session.h"
#include "http_session_test_support.h"
#include "net/socket_base.h"

using namespace http_session_test;

namespace {

// Streams the file named at construction for every request, with the
// session's own output pump; HTTP/1.0 requests close after the last block.
class streaming_session : public HTTPSession {
 public:
  streaming_session(int fd, Brennick::CIocpServer* server, const std::wstring& path)
      : HTTPSession(fd, server, false), path_(path) {}

  int handle_message() override {
    std::unique_ptr<HttpPackage> request = parser.pop();
    if (!request) return 0;
    version = request->version();
    close_after_output = version == "HTTP/1.0";
    type = http_session_download;
    file.reset();
    const std::wstring path = request->url() == "/empty" ? path_ + L".empty" : path_;
    if (file.open(path) != 0) {
      send_status("500", "open file failed");
      return 0;
    }
    HttpResponse head(version);
    head.ok_200("application/octet-stream", std::to_string(file.remaining), origin);
    send_string(head.head_text());
    return 0;
  }

 private:
  std::wstring path_;
};

class streaming_server : public CHttpServer {
 public:
  explicit streaming_server(const std::wstring& path) : path_(path) {}
  int on_accept(Brennick::tcp_event* event) override {
    event->handler = new (std::nothrow) streaming_session(event->fd, this, path_);
    return event->handler ? 0 : 1005;
  }

 private:
  std::wstring path_;
};

class HttpListener : public ::testing::Test {
 protected:
  void SetUp() override { net_startup(); }
  void TearDown() override { net_cleanup(); }
};

std::string big_content() {
  std::string content(3 * 1024 * 1024 + 123, '\0');
  uint32_t x = 12345;
  for (char& c : content) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return content;
}

}  // namespace

TEST_F(HttpListener, StreamedFileHttp10ClosesHttp11KeepsAlive) {
  scoped_dir dir;
  const std::string content = big_content();
  write_text(dir.path + "/big.bin", content);
  streaming_server server(std::wstring(dir.path.begin(), dir.path.end()) + L"/big.bin");
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 2), L"");
  const uint16_t port = server.bound_port();

  {
    SCOPED_TRACE("HTTP/1.1");
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(send_all(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
      const std::string answer = read_answer(fd);
      const size_t body = answer.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos);
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
      EXPECT_EQ(answer.find("Connection"), std::string::npos);
      EXPECT_TRUE(answer.compare(body + 4, std::string::npos, content) == 0) << "round " << round;
    }
    // Still open: a read times out instead of seeing the end of stream.
    timeval tv{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(end_of_stream(fd), -1);
    close(fd);
  }
  {
    SCOPED_TRACE("HTTP/1.0");
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /big.bin HTTP/1.0\r\n\r\n"));
    const std::string answer = read_answer(fd);
    EXPECT_NE(answer.find("\r\nConnection: Close\r\n"), std::string::npos);
    const size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_TRUE(answer.compare(body + 4, std::string::npos, content) == 0);
    // An orderly end of stream, not a reset that could cut the reply short.
    EXPECT_EQ(end_of_stream(fd), 0);
    close(fd);
  }
  server.stop();
}

// An empty file has no block to send: it must neither keep an HTTP/1.0
// connection open nor hold back the next HTTP/1.1 request.
TEST_F(HttpListener, EmptyStreamedFileClosesOrContinues) {
  scoped_dir dir;
  write_text(dir.path + "/f.bin", "0123456789");
  write_text(dir.path + "/f.bin.empty", "");
  streaming_server server(std::wstring(dir.path.begin(), dir.path.end()) + L"/f.bin");
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  {
    const int fd = connect_loopback(server.bound_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /empty HTTP/1.0\r\n\r\n"));
    EXPECT_NE(read_answer(fd).find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(end_of_stream(fd), 0);
    close(fd);
  }
  {
    const int fd = connect_loopback(server.bound_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /empty HTTP/1.1\r\nHost: t\r\n\r\nGET /f.bin HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_NE(read_answer(fd).find("Content-Length: 0\r\n"), std::string::npos);
    const std::string second = read_answer(fd);
    EXPECT_EQ(second.substr(second.size() - 10), "0123456789") << second;
    close(fd);
  }
  server.stop();
}

TEST_F(HttpListener, MalformedRequestIsAnsweredThenEndsTheConnection) {
  CHttpServer server;
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  const int fd = connect_loopback(server.bound_port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "PUT /a HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(read_answer(fd).rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u);
  ASSERT_TRUE(send_all(fd, "NOT-HTTP\r\n\r\n"));
  // Told why first, then a graceful end.
  EXPECT_EQ(read_answer(fd).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  const int end = end_of_stream(fd);
  EXPECT_TRUE(end == 0 || end == ECONNRESET) << end;
  close(fd);
  EXPECT_TRUE(wait_until([&] { return server.get_socket_count() == 0; }));
  server.stop();
}

TEST_F(HttpListener, HttpsWithoutServerContextRefusesToStart) {
  CHttpServer https;
  https.https = true;
  EXPECT_EQ(https.start_server("127.0.0.1", 0, 1), L"https server no ssl config.");
  EXPECT_LT(https.fd, 0);
  CHttpServer plain;
  EXPECT_EQ(plain.start_server("127.0.0.1", 0, 1), L"");
  EXPECT_GT(plain.bound_port(), 0);
  plain.stop();
}
