// Plain socket helpers and the network start-up reference count.
#include "net/socket_base.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "foundation/clock.h"
#include "net/address.h"
#include "net/thread_pool_manager.h"
#include "net_test_util.h"

namespace {

// Owns a connected pair of local stream sockets. The destructor closes only descriptors that are
// still non-negative, so a test that closes one early sets it to -1.
struct stream_pair {
  int a = -1, b = -1;
  stream_pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~stream_pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

}  // namespace

TEST(SockSend, NonBlockingReportsPartialCount) {
  stream_pair pair;
  const int small = 4096;
  // A 4096-byte send buffer keeps the 1 MiB payload from going out in one call.
  setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  set_non_blocking(pair.a, true);
  std::string payload(1 << 20, 'p');
  int32_t length = static_cast<int32_t>(payload.size());
  int error = 0;
  // The non-blocking call returns 111, rewrites length to the bytes accepted and sets error to
  // EAGAIN. Reading back exactly that many bytes from the peer proves the count.
  EXPECT_EQ(sock_send(pair.a, payload.data(), &length, &error, false), 111);
  EXPECT_GT(length, 0);
  EXPECT_LT(length, static_cast<int32_t>(payload.size()));
  EXPECT_EQ(error, EAGAIN);
  std::string got = net_test::read_exactly(pair.b, static_cast<size_t>(length));
  EXPECT_EQ(got.size(), static_cast<size_t>(length));
}

TEST(SockSend, BlockingTimeOutStillReportsWhatWentOut) {
  stream_pair pair;
  const int small = 4096;
  setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  set_non_blocking(pair.a, true);
  Brennick::manual_clock clock;
  std::string payload(1 << 20, 'p');
  int32_t length = static_cast<int32_t>(payload.size());
  int error = 0;
  std::atomic<int> result{-1};
  // The blocking send runs on its own thread. The 50 ms real sleep lets it stall on the full
  // socket before the injected clock moves 3001 ms past it.
  std::thread sender([&] { result = sock_send(pair.a, payload.data(), &length, &error, true); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it stall
  clock.advance(3001);
  sender.join();
  EXPECT_EQ(result.load(), 112);
  EXPECT_GT(length, 0);  // the peer holds these bytes: the caller must know
  EXPECT_LT(length, static_cast<int32_t>(payload.size()));
}

TEST(SockSend, ErrorIs104) {
  stream_pair pair;
  // With the peer closed, the send fails and reports 104 with EPIPE.
  close(pair.b);
  pair.b = -1;
  int32_t length = 10;
  int error = 0;
  EXPECT_EQ(sock_send(pair.a, "0123456789", &length, &error, true), 104);
  EXPECT_EQ(error, EPIPE);
}

TEST(SockRecv, ResultsAndCappedTimeOut) {
  stream_pair pair;
  char buffer[16];
  int32_t length = 0;
  // A zero length or a null buffer is refused with 1001 before any read takes place.
  EXPECT_EQ(sock_recv(pair.a, buffer, &length, 100), 1001);
  length = sizeof(buffer);
  EXPECT_EQ(sock_recv(pair.a, nullptr, &length, 100), 1001);
  send(pair.b, "abc", 3, 0);
  length = sizeof(buffer);
  EXPECT_EQ(sock_recv(pair.a, buffer, &length, 100), 0);
  EXPECT_EQ(length, 3);
  {
    // 10000 ms asked, 3000 ms at most.
    Brennick::manual_clock clock;
    std::atomic<int> result{-1};
    std::thread receiver([&] {
      int32_t n = sizeof(buffer);
      result = sock_recv(pair.a, buffer, &n, 10000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // After 2990 injected ms the receiver is still waiting and result is still -1. The next 20 ms
    // bring the total to 3010, and it then returns 112.
    clock.advance(2990);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(result.load(), -1);
    clock.advance(20);
    receiver.join();
    EXPECT_EQ(result.load(), 112);
  }
  close(pair.b);
  pair.b = -1;
  length = sizeof(buffer);
  // A closed peer gives 106 and a length of 0, even with a timeout of -1.
  EXPECT_EQ(sock_recv(pair.a, buffer, &length, -1), 106);
  EXPECT_EQ(length, 0);
}

TEST(WaitSocket, ReadyTimeOutAndError) {
  stream_pair pair;
  // The wait with flag true on a fresh socket succeeds at once. The wait with flag false, where
  // the peer has sent nothing, runs out after 10 ms with 112.
  EXPECT_EQ(wait_socket(pair.a, true, 0), 0);
  EXPECT_EQ(wait_socket(pair.a, false, 10), 112);
  EXPECT_EQ(wait_socket(-1, false, 10), 112);  // poll ignores negative descriptors
  // A descriptor far beyond any open one gives 107 instead.
  EXPECT_EQ(wait_socket(1000000, false, 10), 107);
  EXPECT_EQ(sock_send_blocking("xy", 2, nullptr, pair.a), 2);
  EXPECT_EQ(net_test::read_exactly(pair.b, 2), "xy");
}

TEST(NetStartup, ReferenceCountDrivesTheManager) {
  // This needs no start-up reference left over from another test. The first startup starts the
  // manager, and the last cleanup stops it and empties the local address list.
  ASSERT_EQ(net_reference_count(), 0);
  EXPECT_EQ(net_startup(), 1);
  EXPECT_TRUE(Brennick::CThreadPoolManager::instance().is_started());
  EXPECT_EQ(net_startup(), 2);
  EXPECT_EQ(net_cleanup(), 1);
  EXPECT_TRUE(Brennick::CThreadPoolManager::instance().is_started());
  EXPECT_EQ(net_cleanup(), 0);
  EXPECT_FALSE(Brennick::CThreadPoolManager::instance().is_started());
  EXPECT_TRUE(Brennick::local_ip_list().empty());
  // A cleanup at zero stays at zero instead of going negative.
  EXPECT_EQ(net_cleanup(), 0);
}

TEST(TcpServerBase, PortZeroAndServerIp) {
  Brennick::CTcpServer server;
  server.name = "plain";
  // Port 0 lets the system choose a port. Success is an empty message, and the chosen port is
  // stored in port.
  EXPECT_EQ(server.start_at("127.0.0.1", 0, 1), L"");
  EXPECT_NE(server.port, 0);
  EXPECT_EQ(server.bound_port(), server.port);
  EXPECT_EQ(server.get_server_ip("x"), "127.0.0.1");
  EXPECT_EQ(server.stop(), L"");
  EXPECT_EQ(server.fd, -1);
  server.bind_address = "no-such-host.invalid";
  // rfind at position 0 tests for a prefix: the error message starts with the server name and the
  // bind failure text, and fd stays -1.
  EXPECT_EQ(server.start(1).rfind(L"plain bind socket failed( ", 0), 0u);
  EXPECT_EQ(server.fd, -1);
}
