// The TLS layer without the servers: start and release with the "ssl"
// section, the session over memory against an OpenSSL peer the test drives
// flight by flight, would-block ordering, concurrent use of one session, and
// the blocking client over a socket pair (SNI, host-name check, silence).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "foundation/clock.h"
#include "net/socket_base.h"
#include "net/ssl_handler.h"
#include "net/ssl_socket.h"
#include "net/tls_context.h"
#include "net/tls_engine.h"
#include "tls_test_util.h"

using namespace Brennick;
using tls_test::memory_peer;
using tls_test::scoped_tls;

namespace {

int collect_sink(void* context, const uint8_t* bytes, int32_t n) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  return 0;
}

// A server session whose ciphertext lands in `out`.
struct memory_server {
  CSSLSocket session{true};
  std::string out;
  std::string plain;
  int start() {
    return session.start_server(
        [this](const uint8_t* bytes, int32_t* length, bool) {
          out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(*length));
          return 0;
        },
        [](uint8_t*, int32_t* length, bool) {
          *length = 0;
          return 107;
        });
  }
  int feed(const std::string& ciphertext) {
    return session.handle_data(reinterpret_cast<const uint8_t*>(ciphertext.data()),
                               static_cast<int32_t>(ciphertext.size()), collect_sink, &plain);
  }
  std::string take() {
    std::string bytes;
    bytes.swap(out);
    return bytes;
  }
};

// Runs the handshake between the test's client and the session.
bool handshake(memory_peer& client, memory_server& server) {
  for (int round = 0; round < 10; ++round) {
    if (client.step() < 0) return false;
    const std::string hello = client.take();
    if (!hello.empty()) {
      const int result = server.feed(hello);
      if (result != 0 && result != 117) return false;
    }
    client.feed(server.take());
    if (client.step() < 0) return false;
    if (client.done() && server.session.handshake_done()) {
      // The client's last flight (TLS 1.3 Finished) still has to reach the server.
      const std::string rest = client.take();
      return rest.empty() || server.feed(rest) == 0;
    }
  }
  return false;
}

std::string pattern(size_t n, uint32_t seed) {
  std::string bytes(n, '\0');
  std::mt19937 generator(seed);
  for (auto& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// A socket that takes at most budget more bytes into wire: a longer write is
// cut short and answered as a would-block (111).
int write_within(int32_t& budget, const uint8_t* bytes, int32_t* length, std::string& wire) {
  const int32_t accepted = std::min(*length, budget);
  wire.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(accepted));
  budget -= accepted;
  if (accepted < *length) {
    *length = accepted;
    return 111;
  }
  return 0;
}

void wait_for_flag(const std::atomic<bool>& flag, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!flag.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

class TlsEngine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tls_test::certificate().ok) << "openssl req failed"; }
};

}  // namespace

TEST_F(TlsEngine, StartIsCountedAndTheLastReleaseFreesTheContexts) {
  Brennick::ssl_set_config_file(tls_test::widen(tls_test::write_config("counted.xml", true)));
  ASSERT_EQ(ssl_startup(), 0);
  SSL_CTX* first = ssl_acquire_server_context();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ssl_startup(), 2);
  SSL_CTX* second = ssl_acquire_server_context();
  EXPECT_EQ(first, second) << "a second start rebuilt the context";
  SSL_CTX_free(first);
  SSL_CTX_free(second);
  EXPECT_EQ(ssl_cleanup(), 0);
  EXPECT_TRUE(ssl_has_server_context());
  EXPECT_TRUE(ssl_has_client_context());
  EXPECT_EQ(ssl_cleanup(), 0);
  EXPECT_FALSE(ssl_has_server_context());
  EXPECT_FALSE(ssl_has_client_context());
  EXPECT_EQ(ssl_cleanup(), 0) << "a release below zero";
  EXPECT_EQ(ssl_start_count(), 0);
  Brennick::ssl_set_config_file(L"config.xml");
}

TEST_F(TlsEngine, SectionIsReadWhateverTheOrder) {
  const std::string path = tls_test::write_config(
      "all.xml", true, {{"serverca", "/ca/s.pem"}, {"clientca", "/ca/c.pem"}, {"clientkey", "/k/c.pem"},
                        {"clientcert", "/c/c.pem"}});
  ssl_config config;
  ASSERT_TRUE(load_ssl_config(tls_test::widen(path), config));
  EXPECT_EQ(config.servercert, tls_test::certificate().cert);
  EXPECT_EQ(config.serverkey, tls_test::certificate().key);
  EXPECT_EQ(config.serverca, "/ca/s.pem");
  EXPECT_EQ(config.clientca, "/ca/c.pem");
  EXPECT_EQ(config.clientkey, "/k/c.pem");
  EXPECT_EQ(config.clientcert, "/c/c.pem");
  EXPECT_FALSE(load_ssl_config(L"/nonexistent/config.xml", config));
  EXPECT_TRUE(config.servercert.empty());
}

// Without a usable server key and certificate there is no server context:
// listeners must refuse and every server session fails to start.
TEST_F(TlsEngine, NoServerContextWithoutUsableSection) {
  struct row {
    const char* name;
    bool with_ssl;
    std::map<std::string, std::string> fields;
  };
  const row rows[] = {
      {"no section", false, {}},
      {"key file missing", true, {{"serverkey", "/nonexistent/key.pem"}}},
      {"certificate file missing", true, {{"servercert", "/nonexistent/cert.pem"}}},
      {"certificate given as key", true, {{"serverkey", tls_test::certificate().cert}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scoped_tls tls(tls_test::write_config("absent.xml", r.with_ssl, r.fields));
    EXPECT_FALSE(ssl_has_server_context());
    EXPECT_TRUE(ssl_has_client_context()) << "the client context needs no certificate";
    CSSLSocket session(true);
    EXPECT_EQ(session.start_server(nullptr, nullptr), 255);
    ASSERT_NE(tls_engine(), nullptr);
    int cell = 0;
    EXPECT_EQ(tls_engine()->create(3, true, &cell), nullptr);
  }
}

TEST_F(TlsEngine, HandshakeAndEchoOverMemory) {
  scoped_tls tls(tls_test::write_config("echo.xml", true));
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    memory_peer client(false, version);
    memory_server server;
    ASSERT_EQ(server.start(), 0);
    ASSERT_TRUE(handshake(client, server));
    EXPECT_EQ(server.session.requested_server_name(), "localhost");
    const std::string request = pattern(50000, 7);
    client.write(request);
    ASSERT_EQ(server.feed(client.take()), 0);
    EXPECT_EQ(server.plain, request);
    int32_t length = static_cast<int32_t>(server.plain.size());
    ASSERT_EQ(server.session.write_data(reinterpret_cast<const uint8_t*>(server.plain.data()), length, false), 0);
    EXPECT_EQ(length, static_cast<int32_t>(request.size()));
    client.feed(server.take());
    EXPECT_EQ(client.read_all(), request);
  }
}

// A TLS 1.3 client may send its request in the same flight as Finished and
// then wait: the request must reach the protocol in that same input.
TEST_F(TlsEngine, RequestSentWithFinishedIsDeliveredAtOnce) {
  scoped_tls tls(tls_test::write_config("flight.xml", true));
  memory_peer client(false, TLS1_3_VERSION);
  memory_server server;
  ASSERT_EQ(server.start(), 0);
  ASSERT_EQ(client.step(), 0);
  ASSERT_EQ(server.feed(client.take()), 0);  // ClientHello
  client.feed(server.take());                // ServerHello ... Finished
  ASSERT_EQ(client.step(), 1);
  client.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(server.session.handshake_done());
  ASSERT_EQ(server.feed(client.take()), 0);  // Finished + request, one input
  EXPECT_TRUE(server.session.handshake_done());
  EXPECT_EQ(server.plain, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
}

TEST_F(TlsEngine, WriteBeforeHandshakeIsRefused) {
  scoped_tls tls(tls_test::write_config("early.xml", true));
  memory_server server;
  ASSERT_EQ(server.start(), 0);
  int32_t length = 5;
  EXPECT_EQ(server.session.write_data(reinterpret_cast<const uint8_t*>("hello"), length, false), 2020);
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(server.out.empty());
}

TEST_F(TlsEngine, PeerCloseAndGarbageEndTheSession) {
  scoped_tls tls(tls_test::write_config("close.xml", true));
  {
    memory_peer client;
    memory_server server;
    ASSERT_EQ(server.start(), 0);
    ASSERT_TRUE(handshake(client, server));
    client.close_notify();
    EXPECT_EQ(server.feed(client.take()), 118);
  }
  {
    memory_server server;
    ASSERT_EQ(server.start(), 0);
    EXPECT_EQ(server.feed(std::string("GET / HTTP/1.1\r\n\r\n")), 118) << "plain HTTP on a TLS port";
    EXPECT_TRUE(server.plain.empty());
  }
  {
    // A record header announcing more than a record may hold.
    memory_peer client;
    memory_server server;
    ASSERT_EQ(server.start(), 0);
    ASSERT_TRUE(handshake(client, server));
    EXPECT_EQ(server.feed(std::string("\x17\x03\x03\xff\xff", 5) + std::string(300, 'x')), 118);
  }
}

// The socket takes only part of the ciphertext: what it refused must go out
// first at the next flush, in order, and a flush with nothing queued must
// still drain it.
TEST_F(TlsEngine, WouldBlockKeepsCiphertextInOrder) {
  scoped_tls tls(tls_test::write_config("block.xml", true));
  // The handshake goes out whole; afterwards the socket accepts a random
  // share of each write.
  std::mt19937 generator(3);
  std::string handshake_out;
  std::string wire;
  int32_t budget = 0;
  bool limit = false;
  CSSLSocket limited(true);
  ASSERT_EQ(limited.start_server(
                [&](const uint8_t* bytes, int32_t* length, bool) {
                  if (!limit) {
                    handshake_out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(*length));
                    return 0;
                  }
                  return write_within(budget, bytes, length, wire);
                },
                nullptr),
            0);
  memory_peer peer;
  std::string ignored;
  for (int round = 0; round < 10 && !(peer.done() && limited.handshake_done()); ++round) {
    ASSERT_GE(peer.step(), 0);
    const std::string c = peer.take();
    if (!c.empty()) {
      const int r = limited.handle_data(reinterpret_cast<const uint8_t*>(c.data()), static_cast<int32_t>(c.size()),
                                        collect_sink, &ignored);
      ASSERT_TRUE(r == 0 || r == 117) << r;
    }
    peer.feed(handshake_out);
    handshake_out.clear();
  }
  ASSERT_EQ(peer.step(), 1);
  const std::string fin = peer.take();
  if (!fin.empty()) {
    ASSERT_EQ(limited.handle_data(reinterpret_cast<const uint8_t*>(fin.data()), static_cast<int32_t>(fin.size()),
                                  collect_sink, &ignored),
              0);
  }
  peer.feed(handshake_out);
  limit = true;

  const std::string body = pattern(400000, 11);
  size_t at = 0;
  int would_blocks = 0;
  for (int guard = 0; guard < 100000 && (at < body.size() || limited.pending_bytes() > 0); ++guard) {
    budget = static_cast<int32_t>(generator() % 9000);
    // Every output pass starts with what is pending, as the connection does.
    const int flushed = limited.flush_pending();
    if (flushed == 111) {
      would_blocks++;
      continue;
    }
    ASSERT_EQ(flushed, 0);
    if (at >= body.size()) continue;
    int32_t length = static_cast<int32_t>(std::min<size_t>(body.size() - at, 1 + generator() % 20000));
    const int32_t asked = length;
    const int result = limited.write_data(reinterpret_cast<const uint8_t*>(body.data() + at), length, false);
    ASSERT_TRUE(result == 0 || result == 111) << result;
    ASSERT_EQ(length, asked) << "the plaintext is taken whole even when the socket blocks";
    at += static_cast<size_t>(length);
    if (result == 111) {
      would_blocks++;
      EXPECT_GT(limited.pending_bytes(), 0u);
    }
  }
  EXPECT_GT(would_blocks, 10);
  EXPECT_EQ(limited.pending_bytes(), 0u);
  peer.feed(wire);
  EXPECT_EQ(tls_test::sha1_hex(peer.read_all()), tls_test::sha1_hex(body));
}

// A peer that stops reading during its handshake: the server's flight is
// written without waiting and without the process-wide handshake lock, the
// rest is left for the output pass, and other handshakes go on meanwhile.
TEST_F(TlsEngine, ServerHandshakeFlightNeverWaitsForTheSocket) {
  scoped_tls tls(tls_test::write_config("stalled.xml", true));
  std::string wire;
  int32_t budget = 100;  // the socket takes the first 100 bytes only
  int blocking_writes = 0;
  // While the stalled session writes, another connection's handshake runs
  // on another thread and must finish.
  memory_peer other_client;
  memory_server other;
  ASSERT_EQ(other.start(), 0);
  std::atomic<bool> other_done{false};
  std::atomic<bool> other_ok{false};
  std::thread other_thread;
  bool other_started = false;
  bool other_finished_meanwhile = false;
  CSSLSocket stalled(true);
  ASSERT_EQ(stalled.start_server(
                [&](const uint8_t* bytes, int32_t* length, bool blocking) {
                  if (blocking) blocking_writes++;
                  if (!other_started) {
                    other_started = true;
                    other_thread = std::thread([&] {
                      other_ok = handshake(other_client, other);
                      other_done = true;
                    });
                    wait_for_flag(other_done, 3000);
                    other_finished_meanwhile = other_done.load();
                  }
                  return write_within(budget, bytes, length, wire);
                },
                nullptr),
            0);
  memory_peer peer(false, TLS1_3_VERSION);
  ASSERT_EQ(peer.step(), 0);
  const std::string hello = peer.take();
  std::string ignored;
  EXPECT_EQ(stalled.handle_data(reinterpret_cast<const uint8_t*>(hello.data()), static_cast<int32_t>(hello.size()),
                                collect_sink, &ignored),
            117);
  EXPECT_EQ(blocking_writes, 0);
  EXPECT_GT(stalled.pending_bytes(), 0u);
  ASSERT_TRUE(other_thread.joinable());
  other_thread.join();
  EXPECT_TRUE(other_finished_meanwhile) << "the flight was written under the process-wide handshake lock";
  EXPECT_TRUE(other_ok.load());

  // The socket has room again: the output pass sends the rest, in order.
  budget = 1 << 20;
  EXPECT_EQ(stalled.flush_pending(), 0);
  EXPECT_EQ(stalled.pending_bytes(), 0u);
  peer.feed(wire);
  EXPECT_EQ(peer.step(), 1);
  const std::string finished = peer.take();
  EXPECT_EQ(stalled.handle_data(reinterpret_cast<const uint8_t*>(finished.data()),
                                static_cast<int32_t>(finished.size()), collect_sink, &ignored),
            0);
  EXPECT_TRUE(stalled.handshake_done());
  EXPECT_EQ(blocking_writes, 0);
}

// The receive path and the output pass of one connection on two threads at
// once must not interleave inside the TLS object.
TEST_F(TlsEngine, ReceiveAndOutputOnTwoThreads) {
  scoped_tls tls(tls_test::write_config("threads.xml", true));
  memory_peer client;
  memory_server server;
  ASSERT_EQ(server.start(), 0);
  ASSERT_TRUE(handshake(client, server));
  // Records the client sends, prepared up front.
  std::vector<std::string> records;
  std::string expected_in;
  for (int i = 0; i < 600; ++i) {
    const std::string piece = pattern(700 + i % 300, 100 + i);
    expected_in += piece;
    client.write(piece);
    records.push_back(client.take());
  }
  CSSLSocket& session = server.session;
  // Only the output thread writes ciphertext (into server.out) from here on.
  std::atomic<bool> go{false};
  std::string expected_out;
  for (int i = 0; i < 600; ++i) expected_out += pattern(900 + i % 200, 5000 + i);
  std::thread output([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 600; ++i) {
      const std::string piece = pattern(900 + i % 200, 5000 + i);
      int32_t length = static_cast<int32_t>(piece.size());
      EXPECT_EQ(session.write_data(reinterpret_cast<const uint8_t*>(piece.data()), length, false), 0);
    }
  });
  std::string received;
  go.store(true);
  for (const std::string& record : records) {
    const int result = session.handle_data(reinterpret_cast<const uint8_t*>(record.data()),
                                           static_cast<int32_t>(record.size()), collect_sink, &received);
    ASSERT_EQ(result, 0);
  }
  output.join();
  EXPECT_EQ(received.size(), expected_in.size());
  EXPECT_TRUE(received == expected_in);
  client.feed(server.take());
  EXPECT_TRUE(client.read_all() == expected_out);
}

// While the output pass is inside the session (here: in its socket write),
// the receive path on another thread waits for it.
TEST_F(TlsEngine, ReceiveWaitsForAnOutputPassInProgress) {
  scoped_tls tls(tls_test::write_config("serial.xml", true));
  struct shared {
    std::atomic<bool> block_writes{false};
    std::atomic<bool> inside{false};
    std::atomic<bool> receiver_started{false};
    std::atomic<bool> sink_called{false};
    std::atomic<bool> sink_saw_writer_inside{false};
  } state;
  CSSLSocket session(true);
  std::string out;
  ASSERT_EQ(session.start_server(
                [&](const uint8_t* bytes, int32_t* length, bool) {
                  if (state.block_writes.load()) {
                    state.inside.store(true);
                    wait_for_flag(state.receiver_started, 3000);
                    wait_for_flag(state.sink_called, 100);  // give the receive path every chance to get in
                    state.inside.store(false);
                  }
                  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(*length));
                  return 0;
                },
                nullptr),
            0);
  memory_peer client;
  std::string ignored;
  for (int round = 0; round < 10 && !(client.done() && session.handshake_done()); ++round) {
    ASSERT_GE(client.step(), 0);
    const std::string c = client.take();
    if (!c.empty()) {
      ASSERT_EQ(session.handle_data(reinterpret_cast<const uint8_t*>(c.data()), static_cast<int32_t>(c.size()),
                                    collect_sink, &ignored),
                0);
    }
    client.feed(out);
    out.clear();
  }
  ASSERT_EQ(client.step(), 1);
  const std::string fin = client.take();
  ASSERT_EQ(session.handle_data(reinterpret_cast<const uint8_t*>(fin.data()), static_cast<int32_t>(fin.size()),
                                collect_sink, &ignored),
            0);
  client.write("in");
  const std::string record = client.take();
  state.block_writes.store(true);
  std::thread receiver([&] {
    wait_for_flag(state.inside, 3000);
    state.receiver_started.store(true);
    auto sink = [](void* context, const uint8_t*, int32_t) -> int {
      auto* s = static_cast<shared*>(context);
      if (s->inside.load()) s->sink_saw_writer_inside.store(true);
      s->sink_called.store(true);
      return 0;
    };
    EXPECT_EQ(session.handle_data(reinterpret_cast<const uint8_t*>(record.data()),
                                  static_cast<int32_t>(record.size()), sink, &state),
              0);
  });
  int32_t length = 3;
  EXPECT_EQ(session.write_data(reinterpret_cast<const uint8_t*>("out"), length, false), 0);
  receiver.join();
  EXPECT_TRUE(state.sink_called.load());
  EXPECT_FALSE(state.sink_saw_writer_inside.load()) << "the receive path ran inside the output pass";
}

// The protocol step runs outside the session: it may write through it from
// another thread and wait for that write (a close waits for the output pass).
TEST_F(TlsEngine, ProtocolStepMayWaitForTheOutputPass) {
  scoped_tls tls(tls_test::write_config("nested.xml", true));
  memory_peer client;
  memory_server server;
  ASSERT_EQ(server.start(), 0);
  ASSERT_TRUE(handshake(client, server));
  struct shared {
    CSSLSocket* session;
    std::atomic<bool> write_returned{false};
  } state{&server.session};
  std::thread output;
  auto sink = [](void* context, const uint8_t*, int32_t) -> int {
    auto* s = static_cast<shared*>(context);
    std::thread pass([s] {
      int32_t length = 5;
      s->session->write_data(reinterpret_cast<const uint8_t*>("reply"), length, false);
      s->write_returned.store(true);
    });
    wait_for_flag(s->write_returned, 3000);
    pass.join();
    return 0;
  };
  client.write("request");
  const std::string record = client.take();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(server.session.handle_data(reinterpret_cast<const uint8_t*>(record.data()),
                                       static_cast<int32_t>(record.size()), sink, &state),
            0);
  EXPECT_TRUE(state.write_returned.load());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  client.feed(server.take());
  EXPECT_EQ(client.read_all(), "reply");
}

// A sink that refuses (2023 keeps a connection) leaves the rest of the
// plaintext for the next input, in order.
TEST_F(TlsEngine, RefusedPlaintextWaitsForTheNextInput) {
  scoped_tls tls(tls_test::write_config("refuse.xml", true));
  memory_peer client;
  memory_server server;
  ASSERT_EQ(server.start(), 0);
  ASSERT_TRUE(handshake(client, server));
  const std::string first = pattern(5000, 21);
  client.write(first);
  const std::string record = client.take();
  struct refusing {
    std::string got;
    int refusals = 1;
  } state;
  auto sink = [](void* context, const uint8_t* bytes, int32_t n) -> int {
    auto* s = static_cast<refusing*>(context);
    s->got.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    return s->refusals-- > 0 ? 2023 : 0;
  };
  EXPECT_EQ(server.session.handle_data(reinterpret_cast<const uint8_t*>(record.data()),
                                       static_cast<int32_t>(record.size()), sink, &state),
            2023);
  EXPECT_EQ(state.got.size(), static_cast<size_t>(CSSLSocket::block_size));
  client.write("tail");
  const std::string more = client.take();
  EXPECT_EQ(server.session.handle_data(reinterpret_cast<const uint8_t*>(more.data()),
                                       static_cast<int32_t>(more.size()), sink, &state),
            0);
  EXPECT_TRUE(state.got == first + "tail");
}

// ------------------------------------------------------------ blocking client

namespace {

// Serves TLS on one end of a socket pair from a thread, echoing plaintext.
class pair_server {
 public:
  explicit pair_server(bool answer = true) : answer_(answer) {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
    thread_ = std::thread([this] { run(); });
  }
  ~pair_server() {
    stop_.store(true);
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int client_fd() const { return fds_[0]; }
  std::string sni() {
    std::lock_guard<std::mutex> guard(lock_);
    return sni_;
  }

 private:
  void run() {
    ssl_handler session;
    int error = 0;
    const bool started = answer_ && session.start(false, fds_[1], &error) == 0;
    uint8_t buffer[4096];
    while (!stop_.load()) {
      pollfd p{fds_[1], POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fds_[1], buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      if (!started) continue;  // silent: swallow the hello
      auto echo = [](void* context, const uint8_t* bytes, int32_t length) -> int {
        int32_t taken = length;
        return static_cast<CSSLSocket*>(context)->write_data(bytes, taken, true);
      };
      const int result = session.engine->handle_data(buffer, static_cast<int32_t>(n), echo, session.engine.get());
      {
        std::lock_guard<std::mutex> guard(lock_);
        sni_ = session.engine->requested_server_name();
      }
      if (result != 0 && result != 117) break;
    }
  }

  int fds_[2] = {-1, -1};
  bool answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::string sni_;
};

}  // namespace

TEST_F(TlsEngine, ClientSendsNameAndChecksItWhenVerifying) {
  struct row {
    const char* host;
    bool verify;
    bool succeeds;
    const char* sni;
  };
  const row rows[] = {
      {"localhost", false, true, "localhost"},
      {"other.example", false, true, "other.example"},  // no check without clientca
      {"localhost", true, true, "localhost"},
      {"127.0.0.1", true, true, ""},  // address literals are not sent as SNI
      {"other.example", true, false, "other.example"},
      {"127.0.0.2", true, false, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.host) + (r.verify ? " verified" : " unverified"));
    std::map<std::string, std::string> fields;
    if (r.verify) fields["clientca"] = tls_test::certificate().cert;
    scoped_tls tls(tls_test::write_config("client.xml", true, fields));
    ASSERT_TRUE(ssl_has_client_context());
    pair_server server;
    ssl_handler client;
    client.server_name = r.host;
    int error = 0;
    const int result = client.start(true, server.client_fd(), &error);
    if (!r.succeeds) {
      EXPECT_NE(result, 0);
      continue;
    }
    ASSERT_EQ(result, 0);
    int32_t length = 11;
    ASSERT_EQ(client.engine->write_data(reinterpret_cast<const uint8_t*>("hello world"), length, true), 0);
    char reply[11] = {};
    length = sizeof(reply);
    ASSERT_EQ(client.engine->read(reinterpret_cast<uint8_t*>(reply), length), 0);
    EXPECT_EQ(std::string(reply, 11), "hello world");
    EXPECT_EQ(server.sni(), r.sni);  // the echo came after the hello was seen
  }
}

// A server that never answers the hello: the handshake gives up with 112
// after the socket layer's wait (on the test clock, without waiting it out).
TEST_F(TlsEngine, SilentServerTimesOutTheClientHandshake) {
  scoped_tls tls(tls_test::write_config("silent.xml", true));
  pair_server server(false);
  manual_clock clock;
  ssl_handler client;
  client.server_name = "localhost";
  std::atomic<int> result{-1};
  std::thread handshake([&] {
    int error = 0;
    result.store(client.start(true, server.client_fd(), &error));
  });
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 400 && result.load() == -1; ++i) {
    clock.advance(500);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  handshake.join();
  EXPECT_EQ(result.load(), 112);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(client.engine->handshake_done());
}

// A peer that finishes the handshake and then says nothing: a blocking read
// ends with 112 instead of retrying for ever.
TEST_F(TlsEngine, SilentPeerEndsABlockingRead) {
  scoped_tls tls(tls_test::write_config("quiet.xml", true));
  pair_server server;
  ssl_handler client;
  client.server_name = "localhost";
  int error = 0;
  ASSERT_EQ(client.start(true, server.client_fd(), &error), 0);
  manual_clock clock;
  std::atomic<int> result{-1};
  int32_t length = 100;
  uint8_t buffer[100];
  std::thread reader([&] { result.store(client.engine->read(buffer, length)); });
  for (int i = 0; i < 400 && result.load() == -1; ++i) {
    clock.advance(500);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reader.join();
  EXPECT_EQ(result.load(), 112);
  EXPECT_EQ(length, 0);
}

TEST_F(TlsEngine, StopAndStartTwiceKeepsTlsWorking) {
  const std::string config = tls_test::write_config("restart.xml", true);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    scoped_tls tls(config);
    EXPECT_EQ(tls.first_result(), 0);
    memory_peer client;
    memory_server server;
    ASSERT_EQ(server.start(), 0);
    ASSERT_TRUE(handshake(client, server));
    client.write("ping");
    ASSERT_EQ(server.feed(client.take()), 0);
    EXPECT_EQ(server.plain, "ping");
  }
}
