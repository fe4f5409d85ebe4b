// Authorisation of HTTP requests off the I/O workers, over real loopback
// sockets: while the authorisation server holds two clients' calls, other
// connections on every worker are answered; the held
// request is answered with the verdict once it comes, and the requests
// pipelined behind it follow in order; a connection that leaves while its
// call is out is simply gone when the verdict arrives.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <new>
#include <thread>
#include <string>
#include <vector>

#include "http/http_config.h"
#include "http/http_manager.h"
#include "http/http_server.h"
#include "http/http_session.h"
#include "http_session_test_support.h"
#include "http_test_support.h"
#include "net/socket_base.h"

using namespace http_session_test;

namespace {

// Loopback peers are admitted without a call: these sessions take the
// address of a remote client before their first request is read.
class remote_session : public HTTPSession {
 public:
  remote_session(int fd, Brennick::CIocpServer* server) : HTTPSession(fd, server, false) {}
  int handleData() override {
    if (!remote_) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(5000);
      inet_pton(AF_INET, "198.51.100.20", &address.sin_addr);
      memcpy(&peer, &address, sizeof(address));
      remote_ = true;
    }
    return HTTPSession::handleData();
  }

 private:
  bool remote_ = false;
};

class remote_server : public CHttpServer {
 public:
  int on_accept(Brennick::tcp_event* event) override {
    event->handler = new (std::nothrow) remote_session(event->fd, this);
    return event->handler ? 0 : 1005;
  }
};

// An authorisation server that refuses, but only once the test lets it.
class held_checker {
 public:
  http_test::scripted_reply answer(const std::string&) {
    std::unique_lock<std::mutex> guard(lock_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(guard, std::chrono::seconds(15), [this] { return released_; });
    --waiting_;
    http_test::scripted_reply reply;
    reply.segments = {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"};
    return reply;
  }
  bool wait_for_calls(int count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return waiting_ == count; });
  }
  int waiting() {
    std::lock_guard<std::mutex> guard(lock_);
    return waiting_;
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
};

class HttpAdmission : public ::testing::Test {
 protected:
  void SetUp() override { net_startup(); }
  void TearDown() override {
    set_authurl(false, "", "");
    set_authurl_call_limit(5000);
    net_cleanup();
  }
};

}  // namespace

TEST_F(HttpAdmission, HeldCallLeavesTheWorkerFreeAndAnswersInOrder) {
  held_checker checker;
  http_test::test_http_server auth([&](const std::string& request) { return checker.answer(request); });
  set_authurl(false, auth.base(), "/check");
  set_authurl_call_limit(20000);
  remote_server server;
  ASSERT_EQ(server.start_server("127.0.0.1", 0, 1), L"");

  // A download asked for, with a second request pipelined behind it.
  const int held = connect_loopback(server.bound_port());
  ASSERT_GE(held, 0);
  ASSERT_TRUE(send_all(held, "GET /vod/a.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  // One that leaves before its verdict.
  const int leaving = connect_loopback(server.bound_port());
  ASSERT_GE(leaving, 0);
  ASSERT_TRUE(send_all(leaving, "GET /live/cam.flv HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(checker.wait_for_calls(2));
  close(leaving);

  // Every worker answers other connections meanwhile, those of the two
  // waiting ones included (a worker serves the descriptors of one residue:
  // twice as many connections as workers reach each of them).
  const int count = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> others;
  for (int i = 0; i < count; ++i) {
    const int other = connect_loopback(server.bound_port());
    ASSERT_GE(other, 0);
    others.push_back(other);
    timeval wait{1, 0};
    setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    ASSERT_TRUE(send_all(other, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int other : others) {
    const std::string answer = read_answer(other);
    EXPECT_EQ(answer.rfind("HTTP/1.1 501 ", 0), 0u) << answer;
    close(other);
  }
  EXPECT_EQ(checker.waiting(), 2);

  // Nothing for the held connection until its verdict: then the refusal,
  // then the request behind it.
  timeval short_wait{0, 200000};
  setsockopt(held, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof(short_wait));
  EXPECT_EQ(end_of_stream(held), -1);
  timeval long_wait{10, 0};
  setsockopt(held, SOL_SOCKET, SO_RCVTIMEO, &long_wait, sizeof(long_wait));
  checker.release();
  EXPECT_EQ(read_answer(held).rfind("HTTP/1.1 401 Unauthorized(third)\r\n", 0), 0u);
  EXPECT_EQ(read_answer(held).rfind("HTTP/1.1 501 ", 0), 0u);
  ASSERT_TRUE(wait_until([&] { return checker.waiting() == 0; }));
  close(held);
  server.stop();
}

// Calls posted together run together: none waits for a worker that is busy
// with a slow one.
TEST_F(HttpAdmission, CallsPostedTogetherAreAllOut) {
  // A worker that has answered once and waits for more.
  {
    http_test::test_http_server quick([](const std::string&) {
      http_test::scripted_reply reply;
      reply.segments = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
      return reply;
    });
    set_authurl(false, quick.base(), "/check");
    std::atomic<bool> answered{false};
    HTTPManager::check_auth_url_async("http", "player", "/live/warm.flv", [&](bool) { answered = true; });
    ASSERT_TRUE(wait_until([&] { return answered.load(); }));
  }
  held_checker checker;
  http_test::test_http_server auth([&](const std::string& request) { return checker.answer(request); });
  set_authurl(false, auth.base(), "/check");
  set_authurl_call_limit(20000);
  constexpr int kCalls = 6;
  std::atomic<int> refused{0};
  for (int i = 0; i < kCalls; ++i) {
    HTTPManager::check_auth_url_async("http", "player", "/live/cam" + std::to_string(i) + ".flv",
                                      [&](bool granted) { refused += granted ? 0 : 1; });
  }
  EXPECT_TRUE(checker.wait_for_calls(kCalls));
  checker.release();
  EXPECT_TRUE(wait_until([&] { return refused.load() == kCalls; }));
}
