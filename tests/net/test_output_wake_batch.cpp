// A fan-out thread that queues output on many connections inside one
// output_wake_batch wakes each worker at most once, when the batch ends, and
// every connection still gets its bytes. Without the batch a worker that has
// drained what was armed so far is woken again by the next connection armed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "net/epoll_server.h"
#include "net/tcp_handler.h"
#include "handler_server.h"
#include "net_test_util.h"

using namespace Brennick;

namespace {

class quiet_handler : public CTcpHandler {
 public:
  quiet_handler(int fd, CIocpServer* server) : CTcpHandler(fd, false, server) {}
  int handleData() override {
    input.consume(input.used());
    return 0;
  }
};

using fan_server = net_test::handler_server<quiet_handler>;

}  // namespace

TEST(OutputWakeBatch, WakesEachWorkerOnceWhenTheOutermostBatchEnds) {
  constexpr int connections = 80;
  constexpr int few = 24;  // two sends each stay below the early wake
  static_assert(2 * few < output_wake_batch::early_wake_after && connections > output_wake_batch::early_wake_after);
  fan_server server{"wake batch"};
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  std::vector<int> peers;
  for (int i = 0; i < connections; ++i) {
    const int peer = net_test::connect_loopback(server.port);
    ASSERT_GE(peer, 0);
    peers.push_back(peer);
  }
  ASSERT_TRUE(net_test::wait_until([&] { return server.get_socket_count() == connections; }));
  std::vector<quiet_handler*> handlers;
  {
    std::lock_guard<std::mutex> guard(server.lock);
    handlers = server.handlers;
  }
  ASSERT_EQ(handlers.size(), static_cast<size_t>(connections));
  const bool all_listed = server.worker_count() <= output_wake_batch::max_pending;

  uint64_t before = server.wakes_written();
  {
    output_wake_batch outer;
    {
      output_wake_batch inner;
      for (int i = 0; i < few; ++i) EXPECT_EQ(handlers[i]->send_string("first,"), 0);
    }
    // An inner batch leaves the wakes to the outer one.
    for (int i = 0; i < few; ++i) EXPECT_EQ(handlers[i]->send_string("second"), 0);
    if (all_listed) {
      EXPECT_EQ(server.wakes_written(), before);
    }
  }
  EXPECT_LE(server.wakes_written() - before, static_cast<uint64_t>(server.worker_count()));
  for (int i = 0; i < few; ++i) EXPECT_EQ(net_test::read_exactly(peers[i], 12), "first,second") << i;

  // A long fan-out wakes the workers once on the way, so that sending
  // overlaps queuing, and once more at the end.
  ASSERT_TRUE(net_test::wait_until([&] {
    for (CTcpHandler* handler : handlers) {
      if (!handler->rearm.load()) return false;
    }
    return true;
  }));
  before = server.wakes_written();
  {
    output_wake_batch batch;
    for (CTcpHandler* handler : handlers) EXPECT_EQ(handler->send_string("fan"), 0);
    if (all_listed) {
      EXPECT_GE(server.wakes_written(), before + 1);
    }
  }
  EXPECT_LE(server.wakes_written() - before, 2u * static_cast<uint64_t>(server.worker_count()));
  for (int i = 0; i < connections; ++i) EXPECT_EQ(net_test::read_exactly(peers[i], 3), "fan") << i;

  // Outside a batch a send wakes its worker at once.
  ASSERT_TRUE(net_test::wait_until([&] { return handlers[0]->rearm.load(); }));
  EXPECT_EQ(handlers[0]->send_string("later"), 0);
  EXPECT_EQ(net_test::read_exactly(peers[0], 5), "later");

  for (int peer : peers) close(peer);
  EXPECT_TRUE(net_test::wait_until([&] { return server.get_socket_count() == 0; }, 3000));
}
