// The outgoing client: host lists, refused and silent peers, the poll thread
// with queued output, and the close hook.
#include "net/client_sock.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "net_test_util.h"

using namespace Brennick;

namespace {

// Binds to the given IPv4 address and listens; port 0 lets the kernel choose, and port_of reads it
// back. On a bind or listen failure the socket is closed and -1 returned. SO_REUSEADDR is set
// before the bind.
int listening_socket(const char* address, int backlog, uint16_t port = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Counts entries under /proc/self/fd. The count also holds ".", ".." and the directory's own
// descriptor, so only the difference between two calls means anything, since both carry the same
// extras.
int open_descriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) count++;
  closedir(dir);
  return count;
}

// A port nobody listens on: bound, never listening.
uint16_t refused_port() {
  // Created once and never closed: the port stays bound to loopback for the life of the process,
  // and because the socket never listens, a connect to it is refused. The port field is zero from
  // value-initialisation, so the kernel picks the port.
  static int holder = [] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
  }();
  return port_of(holder);
}

// Records what the poll thread delivers. handleData writes received and text() reads it, both
// under the same mutex. closes counts on_close calls so a test can check that the hook fires once.
// The destructor disconnects while these members still exist.
class recording_client : public CClientSock {
 public:
  recording_client() { name = "test client"; }
  ~recording_client() override { disconnect(); }
  int handleData(const uint8_t* bytes, int32_t n) override {
    std::lock_guard<std::mutex> guard(lock);
    received.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    return 0;
  }
  void on_close() override { closes++; }
  std::string text() {
    std::lock_guard<std::mutex> guard(lock);
    return received;
  }
  std::mutex lock;
  std::string received;
  std::atomic<int> closes{0};
};

}  // namespace

TEST(ClientSock, ConnectOneResults) {
  CClientSock client;
  EXPECT_EQ(client.connect_one("", 80, 100), 114);
  EXPECT_EQ(client.connect_one("127.0.0.1", 0, 100), 114);
  EXPECT_EQ(client.connect_one("no-such-host.invalid", 80, 100), 102);
  // Taken before the first count so the holder socket opened by this first call is in both counts.
  // The twenty refused attempts then leave the count unchanged only if each attempt closes its
  // socket.
  const uint16_t refused = refused_port();
  const int before = open_descriptors();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client.connect_one("127.0.0.1", refused, 1000), 113);
  EXPECT_EQ(client.fd, -1);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(ClientSock, SilentPeerTimesOut) {
  // A listener whose queue is full drops further handshakes: the connect
  // neither succeeds nor fails until the time-out.
  const int full = listening_socket("127.0.0.1", 0);
  const uint16_t port = port_of(full);
  std::vector<int> fillers;
  // Four non-blocking connects that nobody accepts fill the backlog-0 queue, so later handshakes
  // get no answer.
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    fillers.push_back(fd);
  }
  // Gives the kernel time to finish the fillers' handshakes, so the queue is full before the timed
  // connect starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  CClientSock client;
  const auto start = std::chrono::steady_clock::now();
  // 112 is the answer for a connect that ran out of time, unlike 113 for the refused port and 102
  // for an unresolvable name above.
  EXPECT_EQ(client.connect_one("127.0.0.1", port, 150), 112);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  // Bounded, not timed: a loaded machine may be slow, but never stuck.
  EXPECT_LT(waited, std::chrono::milliseconds(10000));
  EXPECT_EQ(client.fd, -1);
  for (int fd : fillers) close(fd);
  close(full);
}

TEST(ClientSock, PicksReachableHostOfList) {
  const int server = listening_socket("127.0.0.1", 16);
  const uint16_t port = port_of(server);
  struct {
    std::string list;
    int result;
    std::string chosen;
  } cases[] = {
      {"127.0.0.2:" + std::to_string(port) + ";127.0.0.1", 0, "127.0.0.1:" + std::to_string(port)},
      {"127.0.0.1:" + std::to_string(port), 0, "127.0.0.1:" + std::to_string(port)},
      {"127.0.0.3:" + std::to_string(port) + ";&127.0.0.1", 0, "127.0.0.1:" + std::to_string(port)},
      {"127.0.0.2:" + std::to_string(port), 102, ""},
      {"no port here", 102, ""},
      {"", 102, ""},
  };
  for (const auto& c : cases) {
    CClientSock client;
    std::string chosen;
    EXPECT_EQ(client.connect(c.list, chosen, 1000), c.result) << c.list;
    EXPECT_EQ(chosen, c.chosen) << c.list;
    EXPECT_EQ(client.fd != -1, c.result == 0) << c.list;
    client.disconnect();
  }
  close(server);
}

TEST(ClientSock, PollThreadSendsQueuedDataAndSeesPeerClose) {
  const int server = listening_socket("127.0.0.1", 4);
  recording_client client;
  std::string chosen;
  ASSERT_EQ(client.connect("127.0.0.1:" + std::to_string(port_of(server)), chosen, 1000), 0);
  const int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  timeval tv{5, 0};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ASSERT_EQ(client.start_poll(), 0);
  // A second start while the poll thread runs is refused with -1.
  EXPECT_EQ(client.start_poll(), -1);

  std::string expected;
  std::vector<std::thread> producers;
  std::mutex order;
  // Three producers queue 200 lines each. The order mutex covers both the append to expected and
  // send_data, so expected follows the order in which buffers entered the queue, and the peer must
  // read exactly that order.
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 200; ++i) {
        tcp_send_data* buffer = new_tcp_send_data();
        buffer->add_ref();
        std::string line = std::to_string(p) + ":" + std::to_string(i) + "\n";
        buffer->append(line.data(), static_cast<int32_t>(line.size()));
        {
          std::lock_guard<std::mutex> guard(order);
          expected += line;
          client.send_data(buffer);
        }
        buffer->release();
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(net_test::read_exactly(peer, expected.size()), expected);

  // The peer writes 200000 bytes in as many sends as the socket needs. text() is polled until its
  // size matches, then compared whole.
  const std::string big(200000, 'q');
  size_t at = 0;
  while (at < big.size()) {
    const ssize_t n = send(peer, big.data() + at, big.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
  EXPECT_TRUE(net_test::wait_until([&] { return client.text().size() == big.size(); }));
  EXPECT_EQ(client.text(), big);
  // Closing the peer ends the poll thread, which calls on_close once. The later disconnect must
  // not call it a second time.
  close(peer);
  EXPECT_TRUE(net_test::wait_until([&] { return !client.is_poll_running(); }));
  EXPECT_EQ(client.closes.load(), 1);
  client.disconnect();
  EXPECT_EQ(client.closes.load(), 1);
  close(server);
}

TEST(ClientSock, BlockingSendAndReceive) {
  const int server = listening_socket("127.0.0.1", 4);
  CClientSock client;
  std::string chosen;
  ASSERT_EQ(client.connect("127.0.0.1:" + std::to_string(port_of(server)), chosen, 1000), 0);
  const int peer = accept(server, nullptr, nullptr);
  EXPECT_EQ(client.send("request", 7), 0);
  EXPECT_EQ(net_test::read_exactly(peer, 7), "request");
  send(peer, "answer", 6, MSG_NOSIGNAL);
  char buffer[32];
  int32_t length = sizeof(buffer);
  // length goes in as the buffer size (32) and comes back as the count received (6). After the
  // peer closes, the next recv answers 106.
  EXPECT_EQ(client.recv(buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "answer");
  close(peer);
  length = sizeof(buffer);
  EXPECT_EQ(client.recv(buffer, &length), 106);
  client.disconnect();
  close(server);
}

TEST(ClientSock, TlsWithoutEngineFailsTheConnect) {
  const int server = listening_socket("127.0.0.1", 4);
  CClientSock client(true);
  std::string chosen;
  EXPECT_EQ(client.connect("127.0.0.1:" + std::to_string(port_of(server)), chosen, 1000), 102);
  client.disconnect();
  close(server);
}
