// TLS connections on the application server with real peers: openssl
// s_client, curl over TLS 1.2 and 1.3, a rate-limited 10 MB download, a
// request sent with the client's Finished, the listener without a server
// context, and the TLS layer stopped and started again.
#include <gtest/gtest.h>

#include "net_test_util.h"
#include "tls_test_server.h"
#include "tls_test_util.h"

using namespace Brennick;
using tls_test::scoped_tls;
using tls_test::tls_listener;

namespace {

class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tls_test::certificate().ok) << "openssl req failed"; }
};

std::string https(uint16_t port, const std::string& path) {
  return "https://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

TEST_F(TlsServer, OpensslClientCompletesAndEchoes) {
  scoped_tls tls(tls_test::write_config("sclient.xml", true));
  tls_listener server;
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  tls_test::child_process client(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port), "-quiet"});
  ASSERT_TRUE(client.started());
  client.write("echo over tls\n");
  EXPECT_NE(client.read_until("echo over tls", 10000).find("echo over tls"), std::string::npos);
}

TEST_F(TlsServer, CurlOverTls12And13) {
  scoped_tls tls(tls_test::write_config("curl.xml", true));
  tls_listener server;
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  const struct {
    const char* options;
    const char* version;
  } rows[] = {{"--tlsv1.2 --tls-max 1.2", "TLSv1.2"}, {"--tlsv1.3", "TLSv1.3"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    const std::string out =
        net_test::run("curl -k -s -v " + std::string(row.options) + " " + https(server.port, "/") + " 2>&1", 20);
    EXPECT_NE(out.find(std::string("SSL connection using ") + row.version), std::string::npos) << out;
    EXPECT_NE(out.find("< HTTP/1.1 200 OK"), std::string::npos) << out;
    EXPECT_NE(out.find("\nhello\n"), std::string::npos) << out;
  }
}

// A slow reader makes the socket refuse ciphertext again and again; the
// last of it must still go out although nothing more is queued. "/one" is
// the certain case: a single 4 MB buffer is taken whole, the queue is empty
// after the first pass and nearly all its ciphertext is still pending.
TEST_F(TlsServer, RateLimitedDownloadArrivesIntact) {
  scoped_tls tls(tls_test::write_config("download.xml", true));
  const struct {
    const char* path;
    std::string expected;
  } rows[] = {
      {"/big", tls_test::sha1_hex(tls_test::big_body())},
      {"/one", tls_test::sha1_hex(tls_test::big_body().substr(0, tls_test::one_buffer_size))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    tls_listener server;
    ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
    const std::string digest =
        net_test::run("curl -k -s --max-time 15 --limit-rate 6M " + https(server.port, row.path) + " | sha1sum", 20);
    EXPECT_EQ(digest.substr(0, 40), row.expected);
    EXPECT_GT(server.stats.would_blocks.load(), 0) << "the socket never blocked: the test proves nothing";
    EXPECT_EQ(server.stats.stranded.load(), 0) << "an output pass ended with ciphertext still pending";
  }
}

// The client sends Finished and its request in one segment and then waits.
TEST_F(TlsServer, RequestSentWithFinishedIsAnswered) {
  scoped_tls tls(tls_test::write_config("finished.xml", true));
  tls_listener server;
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  const int fd = net_test::connect_loopback(server.port);
  ASSERT_GE(fd, 0);
  tls_test::memory_peer client(false, TLS1_3_VERSION);
  auto send_all = [&](const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  };
  ASSERT_EQ(client.step(), 0);
  send_all(client.take());
  char chunk[16384];
  while (client.step() == 0) {
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    ASSERT_GT(n, 0) << "server flight did not arrive";
    client.feed(std::string(chunk, static_cast<size_t>(n)));
  }
  ASSERT_TRUE(client.done());
  client.write("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  send_all(client.take());  // Finished + request
  std::string answer;
  while (answer.find("hello\n") == std::string::npos) {
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);  // 5 s receive time-out
    if (n <= 0) break;
    client.feed(std::string(chunk, static_cast<size_t>(n)));
    answer += client.read_all();
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  close(fd);
}

// A protocol step answering 2023 keeps the connection; the next record must
// still decrypt.
TEST_F(TlsServer, ConnectionKeptBy2023GoesOnDecrypting) {
  scoped_tls tls(tls_test::write_config("keep.xml", true));
  tls_listener server;
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  tls_test::child_process client(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port), "-quiet"});
  ASSERT_TRUE(client.started());
  client.write("first keep!\n");
  ASSERT_NE(client.read_until("first keep!", 10000).find("first keep!"), std::string::npos);
  client.write("second line\n");
  EXPECT_NE(client.read_until("second line", 10000).find("second line"), std::string::npos);
  EXPECT_EQ(server.stats.closes.load(), 0);
}

TEST_F(TlsServer, ListenerRefusesWithoutServerContext) {
  scoped_tls tls(tls_test::write_config("nossl.xml", false));
  tls_listener server;
  EXPECT_EQ(server.start_server("127.0.0.1", 0, 1), L"https server no ssl config.");
  EXPECT_EQ(server.fd, -1);
}

TEST_F(TlsServer, FailedHandshakeClosesBeforeTheProtocol) {
  scoped_tls tls(tls_test::write_config("plain.xml", true));
  tls_listener server;
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  const int fd = net_test::connect_loopback(server.port);
  ASSERT_GE(fd, 0);
  send(fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
  char byte;
  EXPECT_LE(recv(fd, &byte, 1, 0), 0);
  EXPECT_TRUE(net_test::wait_until([&] { return server.stats.closes.load() == 1; }));
  EXPECT_EQ(server.stats.data_calls.load(), 0);
  close(fd);
}

TEST_F(TlsServer, StopAndStartTwiceKeepsTlsWorking) {
  const std::string config = tls_test::write_config("cycle.xml", true);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    scoped_tls tls(config);
    ASSERT_EQ(tls.first_result(), 0);
    tls_listener server;
    ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
    EXPECT_EQ(net_test::run("curl -k -s " + https(server.port, "/"), 20), "hello\n");
    EXPECT_EQ(server.stop(), L"");
  }
}
