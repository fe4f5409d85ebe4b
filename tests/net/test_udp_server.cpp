// The UDP server: worker limits, datagram sizes, pool return, counting a
// real RTP sender, and silence after stop.
#include "net/udp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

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

void send_datagram(int fd, uint16_t port, size_t size) {
  std::string payload(size, 'd');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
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
  sockaddr_storage peer{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port_of(fd));
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

TEST(UdpServer, WorkerNamesAreCut) {
  CBaseThread thread;
  thread.set_name("us:select:work10");
  EXPECT_EQ(thread.name(), "us:select:work10");
  thread.set_name("us:select:work100");
  EXPECT_EQ(thread.name(), "us:select:work1");
}
