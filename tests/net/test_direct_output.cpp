// send_now: a producer that queued output writes it on its own thread when no
// output pass owns the connection's queue, without waking the worker; inside
// a direct_output_batch it waits for the close of the batch and goes out in
// one write with everything else the batch queued. What the socket refuses
// is left to the worker, and nothing is lost or reordered on the way.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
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
  // What a fan-out producer does: queue, then ask for the write.
  int queue_and_send(const std::string& text) {
    tcp_send_data* buffer = get_send_data();
    if (buffer == nullptr) return 1005;
    buffer->add_ref();
    buffer->append(text.data(), static_cast<int32_t>(text.size()));
    {
      CAutoLock guard(output.lock);
      output.active_queue().push(buffer);
    }
    buffer->release();
    return send_now();
  }
};

using direct_server = net_test::handler_server<quiet_handler>;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

struct connected {
  direct_server server{"direct output"};
  std::vector<int> peers;
  std::vector<quiet_handler*> handlers;

  void open(int count) {
    ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
    for (int i = 0; i < count; ++i) {
      const int peer = net_test::connect_loopback(server.port);
      ASSERT_GE(peer, 0);
      peers.push_back(peer);
    }
    ASSERT_TRUE(net_test::wait_until([&] { return server.get_socket_count() == count; }));
    std::lock_guard<std::mutex> guard(server.lock);
    handlers = server.handlers;
  }
  ~connected() {
    // The test body read the handlers' flags; a worker deletes each handler
    // once its peer closes, after taking this lock in on_close.
    { std::lock_guard<std::mutex> guard(server.lock); }
    for (int peer : peers) close(peer);
    net_test::wait_until([&] { return server.get_socket_count() == 0; }, 3000);
  }
};

}  // namespace

TEST(DirectOutput, WritesOnTheCallingThreadWithoutWakingTheWorker) {
  connected c;
  c.open(4);
  const uint64_t before = c.server.wakes_written();
  for (size_t i = 0; i < c.handlers.size(); ++i) {
    ASSERT_EQ(c.handlers[i]->queue_and_send("now" + std::to_string(i)), 0);
    // Already on the wire when the call returns.
    EXPECT_TRUE(readable(c.peers[i])) << i;
    EXPECT_TRUE(c.handlers[i]->rearm.load()) << i;
  }
  for (size_t i = 0; i < c.peers.size(); ++i) EXPECT_EQ(net_test::read_exactly(c.peers[i], 4), "now" + std::to_string(i));
  EXPECT_EQ(c.server.wakes_written(), before);
}

TEST(DirectOutput, ABatchWritesEachConnectionOnceWhenItCloses) {
  connected c;
  c.open(8);
  const uint64_t before = c.server.wakes_written();
  {
    direct_output_batch batch;
    for (quiet_handler* handler : c.handlers) {
      ASSERT_EQ(handler->queue_and_send("audio,"), 0);
      ASSERT_EQ(handler->queue_and_send("video"), 0);
    }
    // Held until the batch closes, claimed meanwhile.
    for (size_t i = 0; i < c.peers.size(); ++i) {
      EXPECT_FALSE(readable(c.peers[i])) << i;
      EXPECT_FALSE(c.handlers[i]->rearm.load()) << i;
    }
  }
  for (size_t i = 0; i < c.peers.size(); ++i) {
    EXPECT_EQ(net_test::read_exactly(c.peers[i], 11), "audio,video") << i;
    EXPECT_TRUE(c.handlers[i]->rearm.load()) << i;
  }
  EXPECT_EQ(c.server.wakes_written(), before);
}

TEST(DirectOutput, WhatTheSocketRefusesIsLeftToTheWorkerInOrder) {
  connected c;
  c.open(1);
  const int peer = c.peers[0];
  int small = 4096;
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Until the socket buffers are full while the peer reads nothing: then
  // the worker owns the rest and the claim stays taken until it drains.
  const std::string block(64 * 1024, 'x');
  std::string expected;
  bool handed_over = false;
  for (int i = 0; i < 512 && !handed_over; ++i) {
    std::string piece = block;
    piece[0] = static_cast<char>('A' + i % 26);
    expected += piece;
    ASSERT_EQ(c.handlers[0]->queue_and_send(piece), 0);
    handed_over = !c.handlers[0]->rearm.load();
  }
  ASSERT_TRUE(handed_over);
  const std::string got = net_test::read_exactly(peer, expected.size());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_TRUE(net_test::wait_until([&] { return c.handlers[0]->rearm.load(); }));
  // Afterwards a send goes direct again.
  ASSERT_EQ(c.handlers[0]->queue_and_send("tail"), 0);
  EXPECT_EQ(net_test::read_exactly(peer, 4), "tail");
}

TEST(DirectOutput, APassOverItsBudgetHandsTheRestToTheWorkers) {
  connected c;
  c.open(200);
  const int32_t saved = direct_output_batch::budget_us.load();
  // No budget at all: the first 64 connections are written here, the rest
  // by their workers.
  direct_output_batch::budget_us = 0;
  const uint64_t before = c.server.wakes_written();
  {
    direct_output_batch batch;
    for (quiet_handler* handler : c.handlers) ASSERT_EQ(handler->queue_and_send("spill"), 0);
  }
  direct_output_batch::budget_us = saved;
  for (size_t i = 0; i < c.peers.size(); ++i) EXPECT_EQ(net_test::read_exactly(c.peers[i], 5), "spill") << i;
  EXPECT_GT(c.server.wakes_written(), before);
  for (quiet_handler* handler : c.handlers) EXPECT_TRUE(net_test::wait_until([&] { return handler->rearm.load(); }));
}

// Batches that helpers join: every connection gets its bytes once and in
// order, also when the next batch is queued while helpers may still be
// writing the last one; a batch this thread finishes within the target
// recruits nobody.
TEST(DirectOutput, HelpersJoinOnlyBatchesThatWouldOutlastTheTarget) {
  connected c;
  c.open(120);
  const int32_t saved_from = direct_output_batch::helper_from.load();
  const int32_t saved_target = direct_output_batch::helper_target_us.load();
  const int32_t saved_most = direct_output_batch::max_helpers.load();
  struct setting {
    int32_t target_us, most;
    bool recruits;
  };
  const setting settings[] = {{0, 3, true}, {0, 1, true}, {10'000'000, 3, false}};
  int round = 0;
  for (const setting& s : settings) {
    direct_output_batch::helper_from = 16;
    direct_output_batch::helper_target_us = s.target_us;
    direct_output_batch::max_helpers = s.most;
    const uint64_t before = direct_output_batch::recruited.load();
    std::string want;
    for (int batch_no = 0; batch_no < 3; ++batch_no, ++round) {
      direct_output_batch batch;
      for (quiet_handler* handler : c.handlers) {
        ASSERT_EQ(handler->queue_and_send("a" + std::to_string(round % 10)), 0);
        ASSERT_EQ(handler->queue_and_send("v" + std::to_string(round % 10)), 0);
      }
      want += "a" + std::to_string(round % 10) + "v" + std::to_string(round % 10);
    }
    const uint64_t recruits = direct_output_batch::recruited.load() - before;
    if (s.recruits) {
      EXPECT_GE(recruits, 3u) << "target " << s.target_us;
      EXPECT_LE(recruits, 3u * static_cast<uint64_t>(s.most)) << "target " << s.target_us;
    } else {
      EXPECT_EQ(recruits, 0u) << "target " << s.target_us;
    }
    for (size_t i = 0; i < c.peers.size(); ++i)
      EXPECT_EQ(net_test::read_exactly(c.peers[i], want.size()), want) << i << " target " << s.target_us;
  }
  direct_output_batch::helper_from = saved_from;
  direct_output_batch::helper_target_us = saved_target;
  direct_output_batch::max_helpers = saved_most;
  for (quiet_handler* handler : c.handlers) EXPECT_TRUE(net_test::wait_until([&] { return handler->rearm.load(); }));
}
