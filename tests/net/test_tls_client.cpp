// The outgoing client over TLS: a page from openssl s_server, the name it
// sends and checks against our own TLS listener, and a silent server.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/clock.h"
#include "net/client_sock.h"
#include "net_test_util.h"
#include "tls_test_server.h"
#include "tls_test_util.h"
#include "support/loopback.h"

using namespace Brennick;
using tls_test::scoped_tls;

namespace {

class TlsClient : public ::testing::Test {
 protected:
  // Every case needs the generated certificate and key, so a failed openssl run stops each test
  // here with one message instead of as handshake failures later.
  void SetUp() override { ASSERT_TRUE(tls_test::certificate().ok) << "openssl req failed"; }
};

using test_support::free_port;

// Reads with the client's blocking receive until the peer closes or fails.
std::string read_reply(CClientSock& client) {
  std::string reply;
  char buffer[8192];
  for (int i = 0; i < 200; ++i) {
    // length goes in as the buffer's capacity and comes back as the byte count received, so it has
    // to be reset every round.
    int32_t length = sizeof(buffer);
    const int result = client.recv(buffer, &length);
    if (length > 0) reply.append(buffer, static_cast<size_t>(length));
    // A short read ends the reply, so a 3000-byte page arrives as one read below 8192 and the loop
    // stops without another blocking receive; a nonzero result also stops it but keeps what was
    // read. At most 200 rounds cap the reply at 1,638,400 bytes.
    if (result != 0 || length < static_cast<int32_t>(sizeof(buffer))) break;
  }
  return reply;
}

}  // namespace

TEST_F(TlsClient, ReadsThePageOfAnOpensslServer) {
  // The true argument asks for the ssl section, and scoped_tls keeps that configuration in force
  // for the whole test.
  scoped_tls tls(tls_test::write_config("sserver.xml", true));
  const uint16_t port = free_port();
  // With -www, s_server answers a GET with a status page describing the session, which the checks
  // below search.
  tls_test::child_process server({"openssl", "s_server", "-accept", std::to_string(port), "-cert",
                                  tls_test::certificate().cert, "-key", tls_test::certificate().key, "-www"});
  ASSERT_TRUE(server.started());
  // The child needs time to bind, so the test probes with plain TCP connects, closing each probe
  // socket, until one succeeds.
  ASSERT_TRUE(net_test::wait_until(
      [&] {
        const int fd = net_test::connect_loopback(port);
        if (fd < 0) return false;
        close(fd);
        return true;
      },
      10000));
  CClientSock client(true);
  client.name = "tls client";
  std::string chosen;
  ASSERT_EQ(client.connect("127.0.0.1:" + std::to_string(port), chosen, 3000), 0);
  EXPECT_EQ(chosen, "127.0.0.1:" + std::to_string(port));
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(client.send(request.data(), static_cast<int32_t>(request.size())), 0);
  const std::string page = read_reply(client);
  // rfind starting at 0 checks that the page begins with the status line, not merely contains it.
  EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 200);
  EXPECT_NE(page.find("TLSv1.3"), std::string::npos) << "the page names the session's protocol";
  client.disconnect();
}

// The client names the host it dials (SNI) and, with "clientca", accepts
// only a certificate for that name.
TEST_F(TlsClient, SendsTheHostNameAndChecksItWhenVerifying) {
  // Each row gives the host dialled, whether clientca is set, whether connect should succeed, and
  // the SNI the listener should record.
  const struct {
    const char* host;
    bool verify;
    bool connects;
    const char* sni;
  } rows[] = {
      {"localhost", false, true, "localhost"},
      {"localhost", true, true, "localhost"},
      {"127.0.0.1", true, true, ""},  // named in the certificate; no SNI for an address
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.host) + (row.verify ? " verified" : ""));
    std::map<std::string, std::string> fields;
    if (row.verify) fields["clientca"] = tls_test::certificate().cert;
    // The config and the listener are rebuilt for each row, so that row's clientca takes effect
    // before anything connects.
    scoped_tls tls(tls_test::write_config("name.xml", true, fields));
    tls_test::tls_listener server;
    // Port 0 lets the system pick a port, read back through server.port; an empty wide string
    // means the listener started.
    ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
    CClientSock client(true);
    client.name = "tls client";
    std::string chosen;
    ASSERT_EQ(client.connect(std::string(row.host) + ":" + std::to_string(server.port), chosen, 3000),
              row.connects ? 0 : 102);
    if (!row.connects) continue;
    ASSERT_EQ(client.send("ping", 4), 0);
    char reply[4] = {};
    int32_t length = sizeof(reply);
    EXPECT_EQ(client.recv(reply, &length), 0);
    EXPECT_EQ(std::string(reply, 4), "ping");
    std::lock_guard<std::mutex> guard(server.stats.lock);
    EXPECT_EQ(server.stats.last_sni, row.sni);
  }
}

// A server that accepts and never answers: the handshake ends with the
// socket layer's time-out (on the test clock) and the connect with 102.
TEST_F(TlsClient, SilentServerEndsTheHandshakeWithinTheBound) {
  scoped_tls tls(tls_test::write_config("mute.xml", true));
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // accept is never called: the kernel completes connections into the backlog, so TCP connects
  // succeed while no TLS bytes ever come back.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof(a);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);

  // The engine's own answer over a connected socket.
  {
    const int fd = net_test::connect_loopback(port);
    ASSERT_GE(fd, 0);
    // Advancing this clock by 500 per 20 ms of real sleep lets the time-out arrive without waiting
    // it out in real time.
    manual_clock clock;
    ssl_handler session;
    session.server_name = "localhost";
    std::atomic<int> result{-1};
    int error = 0;
    // start blocks, so it runs on its own thread; -1 in result means it has not returned yet.
    std::thread handshake([&] { result.store(session.start(true, fd, &error)); });
    for (int i = 0; i < 400 && result.load() == -1; ++i) {
      clock.advance(500);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    handshake.join();
    // The same silence surfaces as 112 from the session here and as 102 from connect below.
    EXPECT_EQ(result.load(), 112);
    close(fd);
  }
  // The client's connect.
  {
    manual_clock clock;
    CClientSock client(true);
    std::string chosen;
    std::atomic<int> result{-1};
    const auto started = std::chrono::steady_clock::now();
    std::thread connecting([&] { result.store(client.connect("127.0.0.1:" + std::to_string(port), chosen, 3000)); });
    for (int i = 0; i < 400 && result.load() == -1; ++i) {
      clock.advance(500);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    connecting.join();
    EXPECT_EQ(result.load(), 102);
    // The 400 loop steps of 20 ms already add up to 8 seconds, so staying under 8 seconds shows
    // connect returned before the loop ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  }
  close(listener);
}

namespace {

// Receives on the poll thread, as the forwarding client does.
class polling_client : public CClientSock {
 public:
  polling_client() : CClientSock(true) { name = "tls poll client"; }
  // disconnect runs here, before lock and received are destroyed, since handleData uses both.
  ~polling_client() override { disconnect(); }
  int handleData(const uint8_t* bytes, int32_t n) override {
    std::lock_guard<std::mutex> guard(lock);
    // Appending under lock lets the test thread read the total size while data keeps arriving.
    received.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    return 0;
  }
  size_t received_size() {
    std::lock_guard<std::mutex> guard(lock);
    return received.size();
  }
  std::mutex lock;
  std::string received;
};

}  // namespace

// Queued output goes out through the session from the poll thread, and the
// echo comes back through handleData, whole and in order.
TEST_F(TlsClient, PollThreadSendsQueuedDataAndReceivesTheEcho) {
  scoped_tls tls(tls_test::write_config("poll.xml", true));
  tls_test::tls_listener server;
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  polling_client client;
  std::string chosen;
  ASSERT_EQ(client.connect("localhost:" + std::to_string(server.port), chosen, 3000), 0);
  ASSERT_EQ(client.start_poll(), 0);
  std::string sent;
  for (int i = 0; i < 64; ++i) {
    // Pieces run from 30000 to 30000 + 63*101 = 36363 bytes, for a total of 64*30000 + 101*2016 =
    // 2,123,616 bytes.
    std::string piece(30000 + i * 101, '\0');
    // The letters depend on both position and piece index, so a dropped, repeated or reordered
    // block changes the received string.
    for (size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    tcp_send_data* buffer = new_tcp_send_data();
    ASSERT_NE(buffer, nullptr);
    buffer->add_ref();
    ASSERT_EQ(buffer->append(piece.data(), static_cast<int32_t>(piece.size())), static_cast<int32_t>(piece.size()));
    EXPECT_EQ(client.send_data(buffer), 0);
    buffer->release();
    sent += piece;
  }
  // Only the size is polled; the contents are compared once, under the lock.
  EXPECT_TRUE(net_test::wait_until([&] { return client.received_size() >= sent.size(); }, 20000));
  std::lock_guard<std::mutex> guard(client.lock);
  EXPECT_EQ(client.received.size(), sent.size());
  // Plain == keeps a failure from printing two strings of about 2 MB each.
  EXPECT_TRUE(client.received == sent);
}
