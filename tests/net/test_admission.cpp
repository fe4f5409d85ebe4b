// Admission deadlines, idle limits, resumed input and shedding at the
// descriptor limit, on a real server with raw sockets; time moves by the
// manual clock.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "net/epoll_server.h"
#include "net/tcp_handler.h"
#include "net_test_util.h"

using namespace Brennick;

namespace {

enum class mode { never_admit, admit_on_data, idle_after_data, hold_until_resumed };

std::atomic<bool> release_held{false};

class admission_handler : public CTcpHandler {
 public:
  admission_handler(int fd, CIocpServer* server, mode m) : CTcpHandler(fd, false, server), mode_(m) {}
  int handleData() override {
    if (mode_ == mode::hold_until_resumed && !release_held.load()) return 0;
    std::string text;
    if (input.used() > 0 && input.read_string(text, input.used())) send_string(text);
    if (mode_ == mode::admit_on_data) admit();
    if (mode_ == mode::idle_after_data) {
      admit();
      set_idle(true, 2000);
    }
    return 0;
  }

 private:
  mode mode_;
};

class admission_server : public CAppTcpServer {
 public:
  explicit admission_server(mode m) : mode_(m) { name = "admission server"; }
  ~admission_server() override { stop(); }
  int on_accept(tcp_event* event) override {
    auto* handler = new admission_handler(event->fd, this, mode_);
    last.store(handler);
    event->handler = handler;
    accepts++;
    return 0;
  }
  int on_close(tcp_event* event) override {
    if (last.load() == event->handler) last.store(nullptr);
    delete event->handler;
    closes++;
    return 0;
  }
  std::atomic<int> accepts{0};
  std::atomic<int> closes{0};
  std::atomic<admission_handler*> last{nullptr};

 private:
  mode mode_;
};

int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closed (or reset) the connection within about a second.
bool closed_by_server(int fd) {
  timeval wait{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  char byte;
  for (int i = 0; i < 4; ++i) {
    const ssize_t n = recv(fd, &byte, 1, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

struct deadline_case {
  const char* what;
  mode m;
  bool send_first;
  uint64_t advance_ms;
  bool closed;
};

}  // namespace

TEST(Admission, DeadlineAndIdleLimitCloseWhatTheyShould) {
  const deadline_case cases[] = {
      {"unadmitted, before its deadline", mode::never_admit, true, 4000, false},
      {"unadmitted, past its deadline, however it trickles", mode::never_admit, true, 6000, true},
      {"admitted, long past the deadline", mode::admit_on_data, true, 60000, false},
      {"idle, past its idle limit", mode::idle_after_data, true, 3000, true},
      {"idle, within its idle limit", mode::idle_after_data, true, 1000, false},
  };
  for (const deadline_case& c : cases) {
    manual_clock clock;
    admission_server server(c.m);
    server.admission_limit_ms = 5000;
    ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"") << c.what;
    const int fd = connect_to(server.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(net_test::wait_until([&] { return server.accepts.load() == 1; })) << c.what;
    if (c.send_first) {
      ASSERT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1);
      char echo;
      ASSERT_EQ(recv(fd, &echo, 1, 0), 1) << c.what;
    }
    clock.advance(c.advance_ms);
    if (c.m == mode::never_admit) send(fd, "y", 1, MSG_NOSIGNAL);  // a trickle renews nothing
    EXPECT_EQ(closed_by_server(fd), c.closed) << c.what;
    // Counted just after the close is requested.
    if (c.closed) EXPECT_TRUE(net_test::wait_until([&] { return server.timed_out.load() == 1; })) << c.what;
    EXPECT_EQ(server.timed_out.load(), c.closed ? 1u : 0u) << c.what;
    close(fd);
    server.stop();
  }
}

// A worker whose connections are all admitted sweeps rarely; a connection
// that arrives then brings the sweep forward, so its deadline is not missed
// (the clock stands still unless advanced: a sweep left a second away would
// never come). Silent connections on consecutive descriptors reach every
// worker's set, the quiet one among them.
TEST(Admission, AConnectionArrivingAtAQuietWorkerIsSweptInTime) {
  manual_clock clock;
  admission_server server(mode::admit_on_data);
  server.admission_limit_ms = 200;
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  const int busy = connect_to(server.port);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(send(busy, "x", 1, MSG_NOSIGNAL), 1);
  char echo;
  ASSERT_EQ(recv(busy, &echo, 1, 0), 1);
  // Sweeps until one finds only the admitted connection and goes quiet.
  for (int i = 0; i < 3; ++i) {
    clock.advance(250);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) {
    silent.push_back(connect_to(server.port));
    ASSERT_GE(silent.back(), 0);
  }
  ASSERT_TRUE(net_test::wait_until([&] { return server.accepts.load() == 17; }));
  clock.advance(300);
  EXPECT_TRUE(net_test::wait_until([&] { return server.timed_out.load() == 16; })) << server.timed_out.load();
  for (int fd : silent) close(fd);
  close(busy);
}

TEST(Admission, ResumeRunsHeldInputOnTheConnectionsWorker) {
  release_held = false;
  admission_server server(mode::hold_until_resumed);
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  const int fd = connect_to(server.port);
  ASSERT_TRUE(net_test::wait_until([&] { return server.last.load() != nullptr; }));
  admission_handler* handler = server.last.load();
  ASSERT_EQ(send(fd, "held", 4, MSG_NOSIGNAL), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t id = handler->connection_id();
  ASSERT_NE(id, 0u);
  // Another identity on the same descriptor is not this connection.
  EXPECT_EQ(server.resume_input(handler->fd, id + 1), 2017);
  release_held = true;
  std::thread other([&] { EXPECT_EQ(server.resume_input(handler->fd, id), 0); });
  other.join();
  char echo[8] = {};
  timeval wait{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  EXPECT_EQ(recv(fd, echo, sizeof(echo), MSG_WAITALL), 4);
  EXPECT_EQ(std::string(echo), "held");
  close(fd);
}

TEST(Admission, OutOfDescriptorsShedsTheOldestUnadmittedFirst) {
  admission_server server(mode::admit_on_data);
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");
  // One admitted connection and several unadmitted ones.
  const int admitted = connect_to(server.port);
  ASSERT_EQ(send(admitted, "a", 1, MSG_NOSIGNAL), 1);
  char echo;
  ASSERT_EQ(recv(admitted, &echo, 1, 0), 1);
  std::vector<int> strangers;
  for (int i = 0; i < 10; ++i) strangers.push_back(connect_to(server.port));
  ASSERT_TRUE(net_test::wait_until([&] { return server.accepts.load() == 11; }));

  // The shedding logs: the log object and the sanitizer's type checks want
  // descriptors of their own the first time, so they come before the limit.
  LogError("admission test: out of descriptors next");
  rlimit original{};
  getrlimit(RLIMIT_NOFILE, &original);
  rlimit tight = original;
  tight.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = eventfd(0, 0)) >= 0;) fillers.push_back(fd);
  // Room for the client's own socket only.
  close(fillers.back());
  fillers.pop_back();
  const int late = connect_to(server.port);
  ASSERT_GE(late, 0);
  const bool accepted = net_test::wait_until([&] { return server.accepts.load() == 12; });
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &original);
  EXPECT_TRUE(accepted) << "the new connection was not served";
  EXPECT_GE(server.shed.load(), 1u);
  EXPECT_TRUE(closed_by_server(strangers.front())) << "the oldest stranger was kept";
  EXPECT_FALSE(closed_by_server(admitted)) << "an admitted connection was shed";
  for (int fd : strangers) close(fd);
  close(admitted);
  close(late);
}
