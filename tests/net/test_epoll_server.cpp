// The TCP server engine with real peers: curl against a small HTTP-like
// handler, an echo handler over raw sockets, black-listing, stop/start.
#include "net/epoll_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "net/address.h"
#include "net/net_config.h"
#include "net/tcp_handler.h"
#include "net_test_util.h"

using namespace Brennick;

namespace {

// Shared by every test in the file. live_handlers rises and falls with counted_handler objects, so
// a test can check that all it created were destroyed. next_serial gives each handler a distinct
// serial for the double-close check. would_block_answers counts handleOutput results equal to 111.
std::atomic<int> live_handlers{0};
std::atomic<int> next_serial{0};
std::atomic<int> would_block_answers{0};

// Built once: 10 MiB from a linear congruential step seeded with 12345, keeping the top byte of
// each state. Because the bytes are the same on every run, the digest of what curl received can be
// compared with sha1_hex of this body.
const std::string& big_body() {
  static const std::string body = [] {
    std::string b(10 * 1024 * 1024, '\0');
    uint32_t x = 12345;
    for (auto& c : b) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    return b;
  }();
  return body;
}

// Computes SHA-1 through OpenSSL's EVP_Digest and writes it as two lowercase hex digits per byte,
// the form of the first 40 characters that sha1sum prints.
std::string sha1_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    snprintf(two, sizeof(two), "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

class counted_handler : public CTcpHandler {
 public:
  counted_handler(int fd, CIocpServer* server) : CTcpHandler(fd, false, server), serial(next_serial++) {
    live_handlers++;
  }
  ~counted_handler() override { live_handlers--; }
  int handleOutput() override {
    const int result = CTcpHandler::handleOutput();
    // The base result is passed on unchanged; only its value is counted.
    if (result == 111) would_block_answers++;
    return result;
  }
  const int serial;
};

// Answers GET requests: "/" a short text, "/big" 10 MB, "/deny" a 401 and
// a protocol-initiated close.
class http_handler : public counted_handler {
 public:
  using counted_handler::counted_handler;
  // Loops so that several requests already buffered are all answered in one call. The whole input
  // is peeked. With no blank line yet, it waits for more bytes, or gives up with -1 once more than
  // 16384 bytes are buffered. Only the head, up to and including the blank line, is consumed. The
  // path lies between the first two spaces: for "GET /big HTTP/1.1" the spaces are at 3 and 8, so
  // substr(4, 4) gives "/big".
  int handleData() override {
    while (true) {
      std::string text;
      if (input.used() == 0 || !input.peek_string(text, input.used())) return 0;
      const size_t end = text.find("\r\n\r\n");
      if (end == std::string::npos) return input.used() > 16384 ? -1 : 0;
      input.consume(static_cast<int32_t>(end + 4));
      const size_t space = text.find(' ');
      const std::string path = text.substr(space + 1, text.find(' ', space + 1) - space - 1);
      // The reply is queued before close(), and ProtocolCloseDeliversQueuedReply expects it to
      // reach the peer in full.
      if (path == "/deny") {
        send_string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndenied");
        close();
        return 0;
      }
      const std::string& body = path == "/big" ? big_body() : std::string("hello\n");
      send_string("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
      // Sent in pieces of at most 65536 bytes: the 10 MiB body takes 160 send_bytes calls, the
      // short body a single call.
      for (size_t at = 0; at < body.size(); at += 65536) {
        send_bytes(body.data() + at, static_cast<int32_t>(std::min<size_t>(65536, body.size() - at)));
      }
    }
  }
};

class echo_handler : public counted_handler {
 public:
  using counted_handler::counted_handler;
  int handleData() override {
    std::string text;
    // Everything buffered is read out and sent back at once; an empty input sends nothing.
    if (input.used() > 0 && input.read_string(text, input.used())) send_string(text);
    return 0;
  }
};

// Wants TLS; with no engine installed every receive answers 115.
class tls_handler : public CTcpHandler {
 public:
  tls_handler(int fd, CIocpServer* server) : CTcpHandler(fd, true, server) {}
  int handleData() override {
    data_calls++;
    return 0;
  }
  static inline std::atomic<int> data_calls{0};
};

// Keeps every byte it receives.
class hoarding_handler : public counted_handler {
 public:
  using counted_handler::counted_handler;
  // Never consumes, so input only grows, which PeerCannotGrowUnconsumedInputWithoutBound relies
  // on.
  int handleData() override { return 0; }
};

// Answers its first bytes with a refusal and ends the connection, taking a
// moment over it as a real command would while the peer goes on writing.
class refusing_handler : public counted_handler {
 public:
  using counted_handler::counted_handler;
  // Drops the input, waits 100 ms while the peer may keep writing, queues "refused" and answers -1
  // to end the connection.
  int handleData() override {
    input.consume(input.used());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send_string("refused");
    return -1;
  }
};

// kind picks the handler that on_accept creates. For refuse_first, the first accept answers 1005
// with no handler set, and each later one gets an echo handler. From on_accept to on_close the
// server owns the handler, and on_close frees its buffers and deletes it. closed records serials,
// so a second close hook for one handler fails the test.
class test_server : public CAppTcpServer {
 public:
  enum kind { http, echo, tls, refuse_first, hoard, refuse };
  explicit test_server(kind k) : kind_(k) { name = "test server"; }
  ~test_server() override { stop(); }
  int on_accept(tcp_event* event) override {
    accepts++;
    if (kind_ == refuse_first && accepts.load() == 1) return 1005;
    if (kind_ == hoard) {
      event->handler = new hoarding_handler(event->fd, this);
    } else if (kind_ == refuse) {
      event->handler = new refusing_handler(event->fd, this);
    } else if (kind_ == tls) {
      event->handler = new tls_handler(event->fd, this);
    } else if (kind_ == http) {
      event->handler = new http_handler(event->fd, this);
    } else {
      event->handler = new echo_handler(event->fd, this);
    }
    return 0;
  }
  int on_close(tcp_event* event) override {
    closes++;
    std::lock_guard<std::mutex> guard(lock);
    if (auto* counted = dynamic_cast<counted_handler*>(event->handler)) {
      EXPECT_TRUE(closed.insert(counted->serial).second) << "close hook twice for one handler";
    }
    event->handler->release_buffers();
    delete event->handler;
    return 0;
  }
  std::atomic<int> accepts{0};
  std::atomic<int> closes{0};
  std::mutex lock;
  std::set<int> closed;

 private:
  kind kind_;
};

std::string url(uint16_t port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

// 0 and 101 threads are both refused with the same text, and no socket is left open.
TEST(EpollServer, RefusesBadThreadCounts) {
  test_server server(test_server::http);
  EXPECT_EQ(server.start_at("127.0.0.1", 0, 0), L"test server the thread number invalid!\r\n");
  EXPECT_EQ(server.start_at("127.0.0.1", 0, 101), L"test server the thread number invalid!\r\n");
  EXPECT_EQ(server.fd, -1);
}

// First waits until the worker has switched at least once, so it is running, and lets it settle
// for 50 ms. Over the next 300 ms an idle worker may switch at most twice.
TEST(EpollServer, IdleWorkersSleepUntilAConnectionComes) {
  test_server server(test_server::http);
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  ASSERT_TRUE(net_test::wait_until([] { return net_test::thread_switches("ts:iocp:work") > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Waits with a period would wake every worker dozens of times here.
  const long long before = net_test::thread_switches("ts:iocp:work");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(net_test::thread_switches("ts:iocp:work") - before, 2);
  // The first connection still gets served.
  EXPECT_EQ(net_test::run("curl -s -m 5 " + url(server.port, "/")), "hello\n");
}

// The second server asks for the first one's port. Its error text must begin with the bind prefix,
// and its fd stays -1.
TEST(EpollServer, BindFailureReportsAndCloses) {
  test_server first(test_server::http);
  ASSERT_EQ(first.start_server("127.0.0.1", 0, 1), L"");
  first.reuse_address = 0;
  test_server second(test_server::http);
  second.reuse_address = 0;
  const std::wstring text = second.start_server("127.0.0.1", first.port, 1);
  EXPECT_EQ(text.rfind(L"test server bind socket failed( ", 0), 0u) << std::string(text.begin(), text.end());
  EXPECT_EQ(second.fd, -1);
}

TEST(EpollServer, CurlGetsAnswersInParallel) {
  test_server server(test_server::http);
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  ASSERT_NE(server.port, 0);
  EXPECT_EQ(net_test::run("curl -s " + url(server.port, "/")), "hello\n");

  // Writes 2000 URLs to a curl config, each sent to /dev/null. -Z with --parallel-max 200 keeps up
  // to 200 transfers at once, and -w prints one status code per line, which are then counted.
  const std::string dir = net_test::temp_dir();
  {
    std::ofstream config(dir + "/urls");
    for (int i = 0; i < 2000; ++i) config << "url = \"" << url(server.port, "/?" + std::to_string(i)) << "\"\noutput = \"/dev/null\"\n";
  }
  const std::string codes =
      net_test::run("curl -s -Z --parallel-max 200 -w '%{http_code}\\n' -K " + dir + "/urls", 60);
  std::istringstream lines(codes);
  std::string line;
  int ok = 0, other = 0;
  while (std::getline(lines, line)) (line == "200" ? ok : other)++;
  EXPECT_EQ(ok, 2000);
  EXPECT_EQ(other, 0);
  std::remove((dir + "/urls").c_str());
  rmdir(dir.c_str());
}

TEST(EpollServer, SlowReaderGetsLargeAnswerIntact) {
  test_server server(test_server::http);
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  would_block_answers = 0;
  // --limit-rate makes curl read slower than the server writes, so output meets a full socket. At
  // least one 111 from handleOutput shows that this path ran, and the digest shows nothing was
  // lost or reordered.
  const std::string digest = net_test::run("curl -s --limit-rate 10M " + url(server.port, "/big") + " | sha1sum", 60);
  EXPECT_EQ(digest.substr(0, 40), sha1_hex(big_body()));
  EXPECT_GT(would_block_answers.load(), 0);
}

TEST(EpollServer, ProtocolCloseDeliversQueuedReply) {
  test_server server(test_server::http);
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  for (int i = 0; i < 20; ++i) {
    // Expects the body "denied" followed by the " 401" that -w prints. The close hook must then
    // have run once per request.
    EXPECT_EQ(net_test::run("curl -s -w ' %{http_code}' " + url(server.port, "/deny")), "denied 401");
  }
  EXPECT_TRUE(net_test::wait_until([&] { return server.closes.load() == 20; }));
}

// A peer that wrote more after the command the server refuses is not reset:
// it reads the refusal and a clean end of stream, and a write of its own in
// between (an acknowledgement, a ping's answer) does not fail with a broken
// pipe before it gets there.
TEST(EpollServer, RefusalReachesAPeerThatKeptWriting) {
  // Timing of each round: "first" starts the handler's 100 ms sleep, and "second" arrives
  // meanwhile and is never consumed. By the third send, about 430 ms in, the server has closed.
  // The peer must still be able to write, then read "refused" and a clean end (n == 0) rather than
  // a reset.
  test_server server(test_server::refuse);
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  for (int round = 0; round < 3; ++round) {
    const int fd = net_test::connect_loopback(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "first", 5, MSG_NOSIGNAL), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(send(fd, "second", 6, MSG_NOSIGNAL), 6);  // unread when the server closes
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(send(fd, "third", 5, MSG_NOSIGNAL), 5) << round << ": " << std::strerror(errno);
    std::string got;
    char buffer[64];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(got, "refused") << round;
    EXPECT_EQ(n, 0) << round << ": " << std::strerror(errno);
    close(fd);
  }
}

TEST(EpollServer, EchoAndPeerCloseCallsHookOnce) {
  test_server server(test_server::echo);
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      const int fd = net_test::connect_loopback(server.port);
      ASSERT_GE(fd, 0);
      // Sizes differ per client (300000 + c * 777) and the pattern mixes in c, so a reply
      // delivered to the wrong connection would not compare equal.
      std::string payload(300000 + c * 777, '\0');
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 31 + c) & 0xff);
      // Writes on its own thread while this thread reads, so the echo drains as the bytes go out.
      // Writing everything first could fill the buffers in both directions and stall.
      std::thread writer([&] {
        size_t at = 0;
        while (at < payload.size()) {
          const ssize_t n = send(fd, payload.data() + at, std::min<size_t>(7000, payload.size() - at), MSG_NOSIGNAL);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
      });
      const std::string back = net_test::read_exactly(fd, payload.size());
      writer.join();
      if (back == payload) good++;
      close(fd);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 8);
  // After all peers close, the close hook must have run once per connection, and the server must
  // hold no sockets.
  EXPECT_TRUE(net_test::wait_until([&] { return server.closes.load() == 8; }));
  EXPECT_EQ(server.accepts.load(), 8);
  EXPECT_EQ(server.get_socket_count(), 0);
}

TEST(EpollServer, BlackListedPeerNeverReachesAcceptHook) {
  set_black_list_check([](const sockaddr_storage& address) {
    return address.ss_family == AF_INET &&
           reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  });
  test_server server(test_server::http);
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  const std::string code = net_test::run("curl -s -o /dev/null -w '%{http_code}' " + url(server.port, "/"));
  EXPECT_EQ(code, "000");
  EXPECT_EQ(server.accepts.load(), 0);
  set_black_list_check(nullptr);
  EXPECT_EQ(net_test::run("curl -s " + url(server.port, "/")), "hello\n");
  EXPECT_EQ(server.accepts.load(), 1);
}

TEST(EpollServer, StopWithOpenConnectionsThenStartAgain) {
  test_server server(test_server::echo);
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  // Read after start so that handlers left by earlier tests do not skew the comparison below.
  const int before = live_handlers.load();
  std::vector<int> sockets;
  for (int i = 0; i < 50; ++i) sockets.push_back(net_test::connect_loopback(server.port));
  ASSERT_TRUE(net_test::wait_until([&] { return server.get_socket_count() == 50; }));
  // stop() with 50 open connections runs the close hook for each and destroys every handler. Each
  // peer then sees a reset or an end of stream.
  EXPECT_EQ(server.stop(), L"");
  EXPECT_EQ(server.closes.load(), 50);
  EXPECT_EQ(live_handlers.load(), before);
  for (int fd : sockets) {
    char byte;
    EXPECT_LE(recv(fd, &byte, 1, 0), 0);  // reset or end of stream
    close(fd);
  }
  server.port = 0;
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  const int fd = net_test::connect_loopback(server.port);
  ASSERT_GE(fd, 0);
  send(fd, "ping", 4, MSG_NOSIGNAL);
  EXPECT_EQ(net_test::read_exactly(fd, 4), "ping");
  close(fd);
  EXPECT_EQ(server.stop(), L"");
  // The second stop adds one close to the earlier 50.
  EXPECT_EQ(server.closes.load(), 51);
}

namespace {

// Queued from another thread while the server writes: the reply of every
// producer arrives, in order per producer.
class silent_handler : public counted_handler {
 public:
  using counted_handler::counted_handler;
  int handleData() override {
    input.consume(input.used());
    return 0;
  }
};

// Remembers the latest handler for the test. on_close counts and deletes under handler_lock, so a
// test holding that lock keeps the handler alive while it uses it.
class producer_server : public CAppTcpServer {
 public:
  producer_server() { name = "producer"; }
  ~producer_server() override { stop(); }
  int on_accept(tcp_event* event) override {
    event->handler = new silent_handler(event->fd, this);
    handler.store(event->handler);
    return 0;
  }
  int on_close(tcp_event* event) override {
    std::lock_guard<std::mutex> guard(handler_lock);
    closes++;
    delete event->handler;
    return 0;
  }
  // Held by the test while it touches the handler, so that the close hook
  // cannot free it meanwhile.
  std::mutex handler_lock;
  std::atomic<CTcpHandler*> handler{nullptr};
  std::atomic<int> closes{0};
};

// Installed as a buffer's release callback. When the last reference drops, it closes the handler,
// marks done and deletes the buffer itself.
struct close_on_release {
  CTcpHandler* handler;
  std::atomic<bool> done{false};
  static void callback(void* owner, tcp_send_data* buffer) {
    auto* self = static_cast<close_on_release*>(owner);
    self->handler->close();  // runs inside the handler's own output pass
    self->done = true;
    delete buffer;
  }
};

}  // namespace

TEST(TcpHandler, QueuedFromOtherThreadsAndCongestion) {
  net_config_values limits;
  // Caps the send cache at 1000 bytes for this test only; the override is cleared at the end.
  limits.tcpsendcache = 1000;
  set_net_config_override(&limits);
  producer_server server;
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  const int fd = net_test::connect_loopback(server.port);
  ASSERT_TRUE(net_test::wait_until([&] { return server.handler.load() != nullptr; }));
  // Held for the whole body so the close hook cannot delete the handler while the producers and
  // the test use it.
  std::unique_lock<std::mutex> in_use(server.handler_lock);
  CTcpHandler* handler = server.handler.load();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([handler, p] {
      for (int i = 0; i < 500; ++i) {
        char line[32];
        // Each line is 7 bytes, for example "3:0042\n", so 4 producers × 500 lines give 14000
        // bytes. The parse below checks that each producer's numbers arrive as 0, 1, 2 and so on,
        // in order.
        const int n = snprintf(line, sizeof(line), "%d:%04d\n", p, i);
        handler->send_bytes(line, n);
      }
    });
  }
  for (auto& t : producers) t.join();
  const std::string all = net_test::read_exactly(fd, 4 * 500 * 7);
  ASSERT_EQ(all.size(), 4u * 500 * 7);
  int next[4] = {0, 0, 0, 0};
  std::istringstream lines(all);
  std::string line;
  while (std::getline(lines, line)) {
    const int p = line[0] - '0';
    ASSERT_EQ(std::stoi(line.substr(2)), next[p]++) << line;
  }
  // The flag follows the active queue at each queuing.
  std::string big(1001, 'b');
  // 1001 bytes, one over the 1000 cap. With the output lock held no pass can drain the queue, so
  // congested must be set when the buffer is queued. Once the peer has read it, a 1-byte send
  // finds a small queue and clears the flag.
  tcp_send_data* buffer = new_tcp_send_data();
  buffer->add_ref();
  buffer->append(big.data(), 1001);
  {
    CAutoLock hold(handler->output.lock);  // keep the pass from draining it
    handler->send_data(buffer);
    EXPECT_TRUE(handler->congested.load());
  }
  buffer->release();
  EXPECT_EQ(net_test::read_exactly(fd, 1001), big);
  handler->send_bytes("x", 1);
  EXPECT_FALSE(handler->congested.load());
  in_use.unlock();
  set_net_config_override(nullptr);
  close(fd);
}

// The handler's close() is called from the buffer's release callback, inside its own output pass.
// The test passes only if that close completes and the close hook runs within 3 s.
TEST(TcpHandler, CloseFromInsideOwnOutputPassDoesNotWaitForItself) {
  producer_server server;
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  const int fd = net_test::connect_loopback(server.port);
  ASSERT_TRUE(net_test::wait_until([&] { return server.handler.load() != nullptr; }));
  close_on_release hook;
  hook.handler = server.handler.load();
  tcp_send_data* buffer = new_tcp_send_data();
  buffer->owner = &hook;
  buffer->on_release = &close_on_release::callback;
  buffer->add_ref();
  buffer->append("bye", 3);
  hook.handler->send_data(buffer);
  buffer->release();  // the queue now holds the last reference
  EXPECT_TRUE(net_test::wait_until([&] { return hook.done.load(); }, 3000));
  EXPECT_TRUE(net_test::wait_until([&] { return server.closes.load() == 1; }, 3000));
  close(fd);
}

// Eighteen buffers are taken and then all released; the handler's free list ends with 17.
TEST(TcpHandler, FreeListKeepsSeventeen) {
  echo_handler handler(1000, nullptr);  // never registered, never sends
  std::vector<tcp_send_data*> taken;
  for (int i = 0; i < 18; ++i) {
    tcp_send_data* b = handler.get_send_data();
    b->add_ref();
    b->append("x", 1);
    taken.push_back(b);
  }
  for (tcp_send_data* b : taken) b->release();
  CAutoLock guard(handler.free_lock);
  EXPECT_EQ(handler.free_buffers.size(), 17u);
}

// The buffer is still queued elsewhere when its handler is destroyed; the pop drops the last
// reference after that.
TEST(TcpHandler, BufferOutlivingItsHandlerIsDestroyedNotRecycled) {
  tcp_send_queue elsewhere;
  {
    echo_handler handler(1000, nullptr);
    tcp_send_data* b = handler.get_send_data();
    b->add_ref();
    b->append("abc", 3);
    elsewhere.push(b);
    b->release();
  }
  elsewhere.pop();  // ASan reports a use of the dead handler if this recycles
  SUCCEED();
}

namespace {

// Returns the user plus system CPU time of the whole process, in seconds.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// Out of descriptors, a pending connection keeps the listening socket
// readable: the accept loop must pause instead of spinning on it, and take
// the connection once descriptors are free again.
TEST(EpollServer, AcceptBacksOffWhenOutOfDescriptors) {
  test_server server(test_server::echo);
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  // Opened before the limit is lowered, so the client already has its descriptor.
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  rlimit original{};
  getrlimit(RLIMIT_NOFILE, &original);
  std::vector<int> fillers;
  rlimit tight = original;
  // Sets a limit of 256, then creates eventfds until creation fails, so the process has no
  // descriptor left for accept.
  tight.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  while (true) {
    const int fd = eventfd(0, 0);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  // Over 300 ms of wall time the process may use under 0.1 s of CPU, while a loop retrying accept
  // would use far more.
  const double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double spent = cpu_seconds() - before;
  EXPECT_EQ(server.accepts.load(), 0);
  // Freeing the fillers and restoring the limit lets the pending connection be accepted.
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &original);
  EXPECT_LT(spent, 0.1) << "accept loop spun while out of descriptors";
  EXPECT_TRUE(net_test::wait_until([&] { return server.accepts.load() == 1; }));
  close(client);
}

// The handler wants TLS and no engine is installed. The peer's ten bytes never reach handleData,
// and the connection is closed.
TEST(EpollServer, TlsWithoutEngineIsClosedBeforeTheProtocol) {
  test_server server(test_server::tls);
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  const int fd = net_test::connect_loopback(server.port);
  send(fd, "\x16\x03\x01 hello", 10, MSG_NOSIGNAL);
  char byte;
  EXPECT_LE(recv(fd, &byte, 1, 0), 0);
  EXPECT_TRUE(net_test::wait_until([&] { return server.closes.load() == 1; }));
  EXPECT_EQ(tls_handler::data_calls.load(), 0);
  close(fd);
}

TEST(EpollServer, RefusedAcceptClosesAndKeepsAccepting) {
  test_server server(test_server::refuse_first);
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  // The first connection's accept hook answers 1005, so the peer sees an end or a reset. The
  // second connection is echoed, and both reached the hook.
  const int refused = net_test::connect_loopback(server.port);
  char byte;
  EXPECT_LE(recv(refused, &byte, 1, 0), 0);
  close(refused);
  const int fd = net_test::connect_loopback(server.port);
  send(fd, "again", 5, MSG_NOSIGNAL);
  EXPECT_EQ(net_test::read_exactly(fd, 5), "again");
  close(fd);
  EXPECT_EQ(server.accepts.load(), 2);
}

TEST(EpollServer, PeerCannotGrowUnconsumedInputWithoutBound) {
  // A static limit shared by every server: set to 1 MiB here and put back to 64 MiB at the end.
  CIocpServer::max_unconsumed_input = 1 << 20;
  test_server server(test_server::hoard);
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  const int fd = net_test::connect_loopback(server.port);
  const std::string chunk(65536, 'h');
  size_t sent = 0;
  // Sends until 8 MiB have gone or the server resets the connection. The hoarding handler never
  // consumes, so stopping short of 8 MiB shows that the limit closed it.
  while (sent < (8u << 20)) {
    const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // reset by the server
    sent += static_cast<size_t>(n);
  }
  EXPECT_LT(sent, 8u << 20);
  EXPECT_TRUE(net_test::wait_until([&] { return server.closes.load() == 1; }));
  close(fd);
  CIocpServer::max_unconsumed_input = 64 * 1024 * 1024;
}

namespace {

// Keeps every handler alive after its close hook, as a protocol object that
// outlives its connection would, so that a late close() can reach it.
class keeping_server : public CAppTcpServer {
 public:
  // Handlers stay alive after on_close, in kept, and are deleted only after stop() in the
  // destructor. accepted lists handlers in accept order for accepted_at.
  keeping_server() { name = "keeping"; }
  ~keeping_server() override {
    stop();
    for (CTcpHandler* handler : kept) delete handler;
  }
  int on_accept(tcp_event* event) override {
    event->handler = new echo_handler(event->fd, this);
    std::lock_guard<std::mutex> guard(lock);
    accepted.push_back(event->handler);
    return 0;
  }
  int on_close(tcp_event* event) override {
    event->handler->release_buffers();
    std::lock_guard<std::mutex> guard(lock);
    kept.push_back(event->handler);
    closes++;
    return 0;
  }
  CTcpHandler* accepted_at(size_t i) {
    std::lock_guard<std::mutex> guard(lock);
    return i < accepted.size() ? accepted[i] : nullptr;
  }
  std::mutex lock;
  std::vector<CTcpHandler*> accepted;
  std::vector<CTcpHandler*> kept;
  std::atomic<int> closes{0};
};

}  // namespace

// The kernel hands a released fd to the next connection at once: a close()
// of the old handler that comes late must not shut the new connection.
TEST(TcpHandler, LateCloseLeavesTheConnectionThatReusedItsFd) {
  keeping_server server;
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  const int first = net_test::connect_loopback(server.port);
  ASSERT_TRUE(net_test::wait_until([&] { return server.accepted_at(0) != nullptr; }));
  CTcpHandler* old_handler = server.accepted_at(0);
  // The first handler's fd, kept to check whether the next connection gets the same number.
  const int old_fd = old_handler->fd;
  close(first);
  ASSERT_TRUE(net_test::wait_until([&] { return server.closes.load() == 1; }));
  // The close hook runs just before the worker closes the descriptor: wait
  // for the descriptor itself, or the next accept may get another number.
  ASSERT_TRUE(net_test::wait_until([&] { return fcntl(old_fd, F_GETFD) == -1; }));

  const int second = net_test::connect_loopback(server.port);
  ASSERT_TRUE(net_test::wait_until([&] { return server.accepted_at(1) != nullptr; }));
  send(second, "ping", 4, MSG_NOSIGNAL);
  ASSERT_EQ(net_test::read_exactly(second, 4), "ping");
  ASSERT_EQ(server.accepted_at(1)->fd, old_handler->fd) << "the server did not reuse the descriptor";

  // A late close() on the old handler, whose fd now belongs to the second connection. The close
  // count must stay 1, and the second connection must still echo.
  old_handler->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.closes.load(), 1);
  send(second, "pong", 4, MSG_NOSIGNAL);
  EXPECT_EQ(net_test::read_exactly(second, 4), "pong");
  close(second);
  EXPECT_TRUE(net_test::wait_until([&] { return server.closes.load() == 2; }));
}
