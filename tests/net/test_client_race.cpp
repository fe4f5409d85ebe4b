// The address-list connect keeps the host that answered fastest. Loopback
// answers in microseconds, so each host's answer time is staged on the
// replaceable clock: time moves on by a host's delay when its listener sees
// the client's connection. Silent hosts (a listener whose queue is full) are
// real and show that the time-out shrinks to the best time found.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <vector>

#include "foundation/clock.h"
#include "net/client_sock.h"
#include "net_test_util.h"

using namespace Brennick;

namespace {

int listen_on(const std::string& address, uint16_t port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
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

// Host list entries share one port, so the hosts are loopback addresses
// 127.0.0.2, .3, ... listening on the same port.
struct host_group {
  std::vector<int> listeners;
  uint16_t port = 0;

  explicit host_group(int count, int backlog = 16) {
    for (int attempt = 0; attempt < 50 && listeners.empty(); ++attempt) {
      const int first = listen_on(address(0), 0, backlog);
      if (first < 0) continue;
      listeners.push_back(first);
      port = port_of(first);
      for (int i = 1; i < count; ++i) {
        const int next = listen_on(address(i), port, backlog);
        if (next < 0) {
          for (int fd : listeners) close(fd);
          listeners.clear();
          break;
        }
        listeners.push_back(next);
      }
    }
  }
  ~host_group() {
    for (int fd : listeners) close(fd);
  }
  static std::string address(int i) { return "127.0.0." + std::to_string(2 + i); }
  std::string list() const {
    std::string text = address(0) + ":" + std::to_string(port);
    for (size_t i = 1; i < listeners.size(); ++i) text += (i == 1 ? ";" : "&") + address(static_cast<int>(i));
    return text;
  }
};

// The staged clock. Each call looks (briefly) for connections that reached a
// host's listener, accepts them and moves time on by that host's delay.
struct staged_answers {
  std::vector<int> listeners;
  std::vector<uint32_t> delays;
  std::vector<std::vector<int>> accepted;
  uint64_t now = 50000;
};
staged_answers* stage = nullptr;

uint64_t staged_tick() {
  std::vector<pollfd> waits;
  for (int fd : stage->listeners) waits.push_back({fd, POLLIN, 0});
  // The listener may see the final handshake step a moment after the client
  // is writable: a short wait catches it.
  if (poll(waits.data(), waits.size(), 20) > 0) {
    for (size_t i = 0; i < waits.size(); ++i) {
      if (!(waits[i].revents & POLLIN)) continue;
      const int peer = accept(waits[i].fd, nullptr, nullptr);
      if (peer < 0) continue;
      timeval tv{2, 0};
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      stage->accepted[i].push_back(peer);
      stage->now += stage->delays[i];
    }
  }
  return stage->now;
}

class staged_clock {
 public:
  staged_clock(const host_group& hosts, const std::vector<uint32_t>& delays) {
    answers_.listeners = hosts.listeners;
    answers_.delays = delays;
    answers_.accepted.resize(delays.size());
    stage = &answers_;
    clock_source source{&staged_tick, nullptr};
    set_clock_source(&source);
  }
  ~staged_clock() {
    set_clock_source(nullptr);
    stage = nullptr;
    for (auto& list : answers_.accepted) {
      for (int fd : list) close(fd);
    }
  }
  // The connections host i has taken.
  const std::vector<int>& accepted(size_t i) const { return answers_.accepted[i]; }

 private:
  staged_answers answers_;
};

// True when the peer sees the end of the connection (close or reset).
bool peer_closed(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool pending_connection(int listener) {
  pollfd wait{listener, POLLIN, 0};
  return poll(&wait, 1, 20) > 0;
}

}  // namespace

TEST(ClientRace, KeepsTheFastestHostAndClosesTheOthers) {
  struct race {
    std::vector<uint32_t> delays;  // staged answer time of each host
    size_t winner;
    size_t attempted;  // hosts the connect tried before it stopped
  } races[] = {
      {{20, 5}, 1, 2},      // the later, faster host wins
      {{5, 20}, 0, 2},      // a slower later host is dropped
      {{20, 20}, 0, 2},     // a tie is no improvement
      {{0, 5}, 0, 1},       // an instant answer ends the search
      {{20, 5, 10}, 1, 3},  // the best so far stays against a later, slower one
      {{30, 10, 2}, 2, 3},
  };
  for (const race& r : races) {
    const std::string label = ::testing::PrintToString(r.delays);
    host_group hosts(static_cast<int>(r.delays.size()));
    ASSERT_EQ(hosts.listeners.size(), r.delays.size());
    staged_clock clock(hosts, r.delays);
    CClientSock client;
    client.name = "race";
    std::string chosen;
    ASSERT_EQ(client.connect(hosts.list(), chosen, 3000), 0) << label;
    EXPECT_EQ(chosen, host_group::address(static_cast<int>(r.winner)) + ":" + std::to_string(hosts.port)) << label;
    ASSERT_NE(client.fd, -1);
    for (size_t i = 0; i < r.delays.size(); ++i) {
      if (i >= r.attempted) {
        EXPECT_TRUE(clock.accepted(i).empty()) << label << " host " << i << " was tried";
        EXPECT_FALSE(pending_connection(hosts.listeners[i])) << label << " host " << i << " was tried";
        continue;
      }
      ASSERT_EQ(clock.accepted(i).size(), 1u) << label << " host " << i;
      if (i != r.winner) {
        EXPECT_TRUE(peer_closed(clock.accepted(i)[0])) << label << " host " << i << " left open";
      }
    }
    // The kept socket is the winner's connection.
    EXPECT_EQ(client.send("ping", 4), 0);
    EXPECT_EQ(net_test::read_exactly(clock.accepted(r.winner)[0], 4), "ping") << label;
    client.disconnect();
    EXPECT_TRUE(peer_closed(clock.accepted(r.winner)[0])) << label;
  }
}

namespace {

// A listener whose accept queue is full: further handshakes are dropped, so
// a connect to it neither succeeds nor fails until its time-out.
struct silent_host {
  int listener = -1;
  std::vector<int> fillers;
  silent_host(const std::string& address, uint16_t port) {
    listener = listen_on(address, port, 0);
    if (listener < 0) return;
    for (int i = 0; i < 4; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~silent_host() {
    for (int fd : fillers) close(fd);
    if (listener >= 0) close(listener);
  }
};

}  // namespace

TEST(ClientRace, SilentHostAfterAnAnswerGetsTheBestTimeAsTimeOut) {
  // Host 0 answers (staged 20 ms); host 1 never does. The caller allows
  // 5000 ms, but once host 0 answered in 20 ms host 1 gets only that long.
  host_group hosts(1);
  ASSERT_EQ(hosts.listeners.size(), 1u);
  silent_host silent(host_group::address(1), hosts.port);
  ASSERT_GE(silent.listener, 0);
  staged_clock clock(hosts, {20});
  CClientSock client;
  std::string chosen;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.connect(hosts.list() + ";" + host_group::address(1), chosen, 5000), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(chosen, host_group::address(0) + ":" + std::to_string(hosts.port));
  EXPECT_LT(waited, std::chrono::milliseconds(1000)) << "the silent host was given the caller's time-out";
  client.disconnect();
}

TEST(ClientRace, SilentHostFirstCostsItsTimeOutThenTheNextAnswers) {
  // Real time: the silent host holds the connect for the caller's time-out,
  // the reachable host after it is still reached and kept.
  host_group hosts(1);
  ASSERT_EQ(hosts.listeners.size(), 1u);
  silent_host silent(host_group::address(1), hosts.port);
  ASSERT_GE(silent.listener, 0);
  CClientSock client;
  std::string chosen;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.connect(host_group::address(1) + ":" + std::to_string(hosts.port) + ";" + host_group::address(0),
                           chosen, 150),
            0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(chosen, host_group::address(0) + ":" + std::to_string(hosts.port));
  EXPECT_GE(waited, std::chrono::milliseconds(140));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  const int peer = accept(hosts.listeners[0], nullptr, nullptr);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(client.send("kept", 4), 0);
  EXPECT_EQ(net_test::read_exactly(peer, 4), "kept");
  close(peer);
  client.disconnect();
}

TEST(ClientRace, NoHostAnsweringWithinTheTimeOutGives102AndNoSocket) {
  host_group hosts(1);
  ASSERT_EQ(hosts.listeners.size(), 1u);
  silent_host silent(host_group::address(1), hosts.port);
  ASSERT_GE(silent.listener, 0);
  close(hosts.listeners[0]);  // host 0 now refuses
  hosts.listeners.clear();
  CClientSock client;
  std::string chosen;
  EXPECT_EQ(client.connect(host_group::address(0) + ":" + std::to_string(hosts.port) + ";" + host_group::address(1),
                           chosen, 100),
            102);
  EXPECT_EQ(chosen, "");
  EXPECT_EQ(client.fd, -1);
}
