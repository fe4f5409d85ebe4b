// Write interest is counted once however often it is requested before the
// output pass runs: one reference on the socket record, one pass, and the
// reference gone again when the pass drains. A second reference would keep
// the record alive after the peer leaves, and the close hook would never run.
//
// The connection's worker is held inside the protocol step (a receive) while
// the test arms, so no pass can run in between: the receive and the write
// pass of a connection share one worker thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "net/epoll_server.h"
#include "net/tcp_handler.h"
#include "net_test_util.h"

using namespace Brennick;

namespace {

class gated_handler : public CTcpHandler {
 public:
  gated_handler(int fd, CIocpServer* server) : CTcpHandler(fd, false, server) {}
  int handleData() override {
    input.consume(input.used());
    std::unique_lock<std::mutex> hold(lock);
    if (!open) {
      entered = true;
      changed.notify_all();
      changed.wait_for(hold, std::chrono::seconds(5), [this] { return open; });
    }
    return 0;
  }
  int handleOutput() override {
    passes++;
    return CTcpHandler::handleOutput();
  }
  void close_gate() {
    std::lock_guard<std::mutex> hold(lock);
    open = false;
    entered = false;
  }
  void open_gate() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    changed.notify_all();
  }
  bool worker_held() {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(5), [this] { return entered; });
  }
  std::atomic<int> passes{0};

 private:
  std::mutex lock;
  std::condition_variable changed;
  bool open = true;
  bool entered = false;
};

class gated_server : public CAppTcpServer {
 public:
  gated_server() { name = "arming"; }
  ~gated_server() override { stop(); }
  int on_accept(tcp_event* event) override {
    auto* handler = new gated_handler(event->fd, this);
    event->handler = handler;
    // Queued before the connection is registered: the interest is granted
    // at registration, once.
    for (int i = 0; i < greetings; ++i) handler->send_string("hello");
    last.store(handler);
    return 0;
  }
  int on_close(tcp_event* event) override {
    closes++;
    event->handler->release_buffers();
    delete event->handler;
    return 0;
  }
  int greetings = 0;
  std::atomic<gated_handler*> last{nullptr};
  std::atomic<int> closes{0};
};

}  // namespace

TEST(OutputArming, ArmingTwiceBeforeAPassTakesOneReferenceAndOnePass) {
  enum way { send_twice, ref_output_twice, arm_then_send };
  struct {
    way how;
    const char* label;
    std::string expected;
  } cases[] = {
      {send_twice, "send_data twice", "firstsecond"},
      {ref_output_twice, "ref_output arm twice", ""},
      {arm_then_send, "arm_output then send_data", "after"},
  };
  for (const auto& c : cases) {
    gated_server server;
    ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
    const int peer = net_test::connect_loopback(server.port);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(net_test::wait_until([&] { return server.get_socket_count() == 1; })) << c.label;
    gated_handler* handler = server.last.load();
    ASSERT_NE(handler, nullptr);

    handler->close_gate();
    ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(handler->worker_held()) << c.label;

    switch (c.how) {
      case send_twice:
        EXPECT_EQ(handler->send_string("first"), 0);
        EXPECT_EQ(handler->send_string("second"), 0);
        break;
      case ref_output_twice:
        EXPECT_EQ(server.ref_output(handler, CIocpServer::arm), 0);
        EXPECT_EQ(server.ref_output(handler, CIocpServer::arm), 0);
        break;
      case arm_then_send:
        EXPECT_EQ(handler->arm_output(), 0);
        EXPECT_EQ(handler->send_string("after"), 0);
        break;
    }
    // Once more straight at the server: still the same single interest.
    EXPECT_EQ(server.ref_output(handler, CIocpServer::arm), 0);
    // The worker is parked, so nobody else touches the record now; the
    // server's lock taken by ref_output orders these reads after its writes.
    ASSERT_NE(handler->record, nullptr);
    EXPECT_TRUE(handler->record->write_armed) << c.label;
    EXPECT_EQ(static_cast<int>(handler->record->refs), 2) << c.label << ": the receive and one write interest";
    EXPECT_EQ(handler->passes.load(), 0) << c.label;

    handler->open_gate();
    if (!c.expected.empty()) {
      EXPECT_EQ(net_test::read_exactly(peer, c.expected.size()), c.expected) << c.label;
    }
    EXPECT_TRUE(net_test::wait_until([&] { return handler->passes.load() >= 1; })) << c.label;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // three worker cycles
    EXPECT_EQ(handler->passes.load(), 1) << c.label;
    // "done" leaves a record holding only its receive reference untouched and
    // answers 107; with a write reference left over it would answer 0.
    EXPECT_EQ(server.ref_output(handler, CIocpServer::done), 107) << c.label;

    close(peer);
    EXPECT_TRUE(net_test::wait_until([&] { return server.closes.load() == 1; }, 3000)) << c.label;
    EXPECT_EQ(server.get_socket_count(), 0) << c.label;
  }
}

TEST(OutputArming, ArmingAgainAfterADrainedPassRunsAnotherPass) {
  // The interest is granted again once the pass has released it: each
  // drained period costs exactly one request and one pass.
  gated_server server;
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  const int peer = net_test::connect_loopback(server.port);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(net_test::wait_until([&] { return server.get_socket_count() == 1; }));
  gated_handler* handler = server.last.load();
  ASSERT_NE(handler, nullptr);
  for (int round = 1; round <= 3; ++round) {
    const std::string text = "round" + std::to_string(round);
    EXPECT_EQ(handler->send_string(text), 0);
    EXPECT_EQ(net_test::read_exactly(peer, text.size()), text);
    EXPECT_TRUE(net_test::wait_until([&] { return handler->rearm.load(); })) << round;
    EXPECT_EQ(handler->passes.load(), round);
  }
  EXPECT_EQ(server.ref_output(handler, CIocpServer::done), 107);
  close(peer);
  EXPECT_TRUE(net_test::wait_until([&] { return server.closes.load() == 1; }, 3000));
}

TEST(OutputArming, OutputQueuedByTheAcceptHookIsArmedOnce) {
  gated_server server;
  server.greetings = 2;
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  const int peer = net_test::connect_loopback(server.port);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(net_test::read_exactly(peer, 10), "hellohello");
  ASSERT_TRUE(net_test::wait_until([&] { return server.get_socket_count() == 1; }));
  gated_handler* handler = server.last.load();
  ASSERT_NE(handler, nullptr);
  EXPECT_TRUE(net_test::wait_until([&] { return handler->rearm.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(handler->passes.load(), 1);
  EXPECT_EQ(server.ref_output(handler, CIocpServer::done), 107);
  close(peer);
  EXPECT_TRUE(net_test::wait_until([&] { return server.closes.load() == 1; }, 3000));
  EXPECT_EQ(server.get_socket_count(), 0);
}
