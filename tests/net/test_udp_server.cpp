// The UDP server: worker limits, datagram sizes, pool return, counting a
// real RTP sender, silence after stop, and sending into a full buffer.
#include "net/udp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "net/net_config.h"
#include "net_test_util.h"

using namespace Brennick;

namespace {

class counting_server : public CAppUdpServer {
 public:
  explicit counting_server(bool single) : CAppUdpServer(single) { name = "count"; }
  int on_recv(udp_event* event) override {
    count++;
    bytes += event->length;
    last_length = event->length;
    {
      std::lock_guard<std::mutex> guard(lock);
      threads.insert(std::this_thread::get_id());
    }
    if (!single_event_) free_event(event);
    return 0;
  }
  std::atomic<int> count{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<int> last_length{0};
  std::mutex lock;
  std::set<std::thread::id> threads;
};

int udp_socket() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  const int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// 127.0.0.1:port as the server's send_to takes it.
sockaddr_storage loopback_peer(uint16_t port) {
  sockaddr_storage peer{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return peer;
}

void send_datagram(int fd, uint16_t port, size_t size) {
  std::string payload(size, 'd');
  const sockaddr_storage a = loopback_peer(port);
  sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(sockaddr_in));
}

}  // namespace

TEST(UdpServer, WorkerCountLimits) {
  for (int workers : {0, 1001}) {
    counting_server server(false);
    EXPECT_EQ(server.start(workers), L"count start udp-server work thread failed!\r\n");
    EXPECT_EQ(server.fd, -1);
  }
}

TEST(UdpServer, DatagramSizesInBothModes) {
  for (bool single : {true, false}) {
    counting_server server(single);
    ASSERT_EQ(server.start_on("127.0.0.1", 0), L"");
    ASSERT_NE(server.port, 0);
    const int fd = udp_socket();
    send_datagram(fd, server.port, 1536);
    ASSERT_TRUE(net_test::wait_until([&] { return server.count.load() == 1; }));
    EXPECT_EQ(server.last_length.load(), 1536);
    send_datagram(fd, server.port, 1537);
    send_datagram(fd, server.port, 9000);
    send_datagram(fd, server.port, 1);
    ASSERT_TRUE(net_test::wait_until([&] { return server.count.load() == 2; }));
    EXPECT_EQ(server.last_length.load(), 1);
    EXPECT_EQ(server.bytes.load(), 1537);
    close(fd);
    server.stop();
  }
}

TEST(UdpServer, FullPoolDeletesReturnedEvent) {
  net_config_values small;
  small.rtp_que = 2;
  set_net_config_override(&small);
  counting_server server(false);
  server.create_event_pools(1);
  udp_event* events[3] = {new_udp_event(), new_udp_event(), new_udp_event()};
  for (udp_event* e : events) server.free_event(e);  // the third is deleted (ASan checks)
  server.free_event(nullptr);
  udp_event* stray = new_udp_event();
  stray->worker = 7;  // no such worker: deleted
  server.free_event(stray);
  server.free_pools();
  set_net_config_override(nullptr);
}

TEST(UdpServer, CountsEveryRtpPacketOfFfmpeg) {
  counting_server server(false);
  ASSERT_EQ(server.start_at("127.0.0.1", 0, 2), L"");
  const int reference = udp_socket();
  const uint16_t reference_port = port_of(reference);
  const std::string command = "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=640x480:rate=25 -t 2 -c:v libx264 "
                              "-b:v 2M -g 25 -map 0:v -f tee \"[f=rtp]rtp://127.0.0.1:" +
                              std::to_string(server.port) + "|[f=rtp]rtp://127.0.0.1:" +
                              std::to_string(reference_port) + "\" 2>&1";
  EXPECT_EQ(net_test::run(command, 60), "");
  int sent = 0;
  char buffer[2048];
  while (recv(reference, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) sent++;
  close(reference);
  EXPECT_GT(sent, 50);
  EXPECT_TRUE(net_test::wait_until([&] { return server.count.load() >= sent; }));
  EXPECT_EQ(server.count.load(), sent);
  server.stop();
}

TEST(UdpServer, NoHookAfterStopAndRestart) {
  counting_server server(true);
  ASSERT_EQ(server.start_at("127.0.0.1", 0, 3), L"");
  EXPECT_EQ(server.worker_count(), 3);
  const uint16_t port = server.port;
  const int fd = udp_socket();
  for (int i = 0; i < 50; ++i) send_datagram(fd, port, 100);
  ASSERT_TRUE(net_test::wait_until([&] { return server.count.load() == 50; }));
  EXPECT_EQ(server.stop(), L"");
  EXPECT_EQ(server.worker_count(), 0);
  EXPECT_EQ(server.fd, -1);
  const int after_stop = server.count.load();
  for (int i = 0; i < 20; ++i) send_datagram(fd, port, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(server.count.load(), after_stop);
  ASSERT_EQ(server.start_at("127.0.0.1", port, 1), L"");
  send_datagram(fd, port, 10);
  EXPECT_TRUE(net_test::wait_until([&] { return server.count.load() == after_stop + 1; }));
  server.stop();
  close(fd);
}

TEST(UdpServer, SendToReachesPeer) {
  counting_server server(true);
  ASSERT_EQ(server.start_on("127.0.0.1", 0), L"");
  const int fd = udp_socket();
  const sockaddr_storage peer = loopback_peer(port_of(fd));
  EXPECT_EQ(server.send_to("hello", 5, peer), 0);
  char buffer[16] = {};
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  EXPECT_EQ(recv(fd, buffer, sizeof(buffer), 0), 5);
  sockaddr_storage nowhere{};
  nowhere.ss_family = AF_UNIX;
  EXPECT_EQ(server.send_to("x", 1, nowhere), -1);
  close(fd);
  server.stop();
}

// The socket's family is learnt at start: a dual-stack socket must map IPv4
// peers, and after a restart as plain IPv4 must send them unmapped.
TEST(UdpServer, SendToFollowsTheFamilyOfEachStart) {
  const int fd = udp_socket();
  const sockaddr_storage peer = loopback_peer(port_of(fd));
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buffer[16] = {};

  counting_server server(true);
  net_config_values dual;
  dual.ipv6 = true;
  set_net_config_override(&dual);
  const std::wstring started = server.start_on("", 0);
  set_net_config_override(nullptr);
  if (started.empty()) {  // hosts without IPv6 skip the dual-stack half
    EXPECT_EQ(server.send_to("mapped", 6, peer), 0);
    EXPECT_EQ(recv(fd, buffer, sizeof(buffer), 0), 6);
    server.stop();
  }
  ASSERT_EQ(server.start_on("127.0.0.1", 0), L"");
  EXPECT_EQ(server.send_to("plain", 5, peer), 0);
  EXPECT_EQ(recv(fd, buffer, sizeof(buffer), 0), 5);
  server.stop();
  close(fd);
}

TEST(UdpServer, WorkerNamesAreCut) {
  CBaseThread thread;
  thread.set_name("us:select:work10");
  EXPECT_EQ(thread.name(), "us:select:work10");
  thread.set_name("us:select:work100");
  EXPECT_EQ(thread.name(), "us:select:work1");
}

namespace {

// A socket whose send buffer is full and stays full: the stream socket of a
// loopback connection whose peer does not read. On Linux loopback a datagram
// socket never reports a full send buffer (the loopback device gives the
// sender's buffer space back as it transmits, and a full receiver drops), so
// this stands in for the server's datagram socket; send_to's handling of
// would-block only looks at the error, not at the socket type, and a
// connected stream socket ignores the destination address.
struct stalled_socket {
  int listener = -1;
  int sender = -1;
  int receiver = -1;
  size_t queued = 0;

  stalled_socket() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener, 1);
    a.sin_port = htons(port_of(listener));
    sender = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    if (connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
    receiver = accept(listener, nullptr, nullptr);
    set_non_blocking(sender, true);
    // Delayed acknowledgements and window updates free a little room after
    // the first would-block: fill until even one byte finds none once they
    // have come in.
    const std::string chunk(1000, 'f');
    for (int round = 0; round < 20; ++round) {
      ssize_t n;
      while ((n = send(sender, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0) queued += static_cast<size_t>(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      n = send(sender, chunk.data(), 1, MSG_NOSIGNAL);
      if (n <= 0) break;
      queued += static_cast<size_t>(n);
    }
  }
  ~stalled_socket() {
    if (sender >= 0) close(sender);
    if (receiver >= 0) close(receiver);
    if (listener >= 0) close(listener);
  }
  // Reads what the sender had queued, and any more that arrives, until the
  // stream ends or nothing comes for 200 ms.
  std::string drain() {
    std::string all;
    char chunk[65536];
    while (true) {
      pollfd wait{receiver, POLLIN, 0};
      if (poll(&wait, 1, 200) <= 0) break;
      const ssize_t n = recv(receiver, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      all.append(chunk, static_cast<size_t>(n));
    }
    return all;
  }
};

}  // namespace

TEST(UdpServer, SendToFullBufferWaitsBrieflyThenDrops) {
  stalled_socket stalled;
  ASSERT_GE(stalled.receiver, 0);
  ASSERT_GT(stalled.queued, 0u);
  pollfd probe{stalled.sender, POLLOUT, 0};
  ASSERT_EQ(poll(&probe, 1, 0), 0) << "the send buffer is not full";

  CUdpServer sender(true);
  sender.fd = stalled.sender;
  const sockaddr_storage peer = loopback_peer(port_of(stalled.listener));
  const std::string datagram(1200, 'u');
  using clock = std::chrono::steady_clock;
  auto attempt = std::async(std::launch::async, [&] {
    std::vector<std::pair<int, clock::duration>> results;
    for (int i = 0; i < 10; ++i) {
      const auto start = clock::now();
      const int result = sender.send_to(datagram.data(), static_cast<int32_t>(datagram.size()), peer);
      results.emplace_back(result, clock::now() - start);
    }
    return results;
  });
  if (attempt.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    ADD_FAILURE() << "send_to keeps retrying while the buffer stays full";
    stalled.drain();  // frees the sender so that the test can end
  }
  // A late acknowledgement may still open a little room, and a send that
  // finds it is a real send; once the room is gone every call must drop.
  size_t delivered = 0;
  int dropped = 0;
  for (const auto& [result, waited] : attempt.get()) {
    EXPECT_LT(waited, std::chrono::milliseconds(200));
    if (result == 0) {
      delivered += datagram.size();
      continue;
    }
    EXPECT_EQ(result, -1);
    ++dropped;
    // It gives the buffer a moment to drain, then drops the datagram.
    EXPECT_GE(waited, std::chrono::milliseconds(4));
  }
  EXPECT_GE(dropped, 5);
  // Dropped means nothing of those datagrams went out (the stream stand-in
  // may take part of a send that found a little room).
  const size_t drained = stalled.drain().size();
  EXPECT_GE(drained, stalled.queued);
  EXPECT_LE(drained, stalled.queued + delivered);
  sender.fd = -1;
}

TEST(UdpServer, SendToDeliversOnceTheBufferHasRoomAgain) {
  stalled_socket stalled;
  ASSERT_GE(stalled.receiver, 0);
  CUdpServer sender(true);
  sender.fd = stalled.sender;
  const sockaddr_storage peer = loopback_peer(port_of(stalled.listener));
  std::string received;
  std::thread reader([&] { received = stalled.drain(); });
  // The peer reads meanwhile: within a few tries a send finds room, at once
  // or during its short wait.
  int result = -1;
  for (int tries = 0; tries < 200 && result != 0; ++tries) result = sender.send_to("tail", 4, peer);
  EXPECT_EQ(result, 0);
  reader.join();
  ASSERT_GE(received.size(), stalled.queued + 4);
  EXPECT_EQ(received.substr(received.size() - 4), "tail");
  sender.fd = -1;
}
