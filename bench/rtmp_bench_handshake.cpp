// RTMP handshakes: the cost of answering one digest C1, and complete
// handshakes per second against the listener on loopback while a few clients
// that never read their answers sit on the same server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "foundation/config.h"
#include "net/socket_base.h"
#include "rtmp/rtmp_handshake.h"
#include "rtmp/rtmp_server.h"

namespace {

std::vector<uint8_t> signed_c1() {
  std::vector<uint8_t> c1(kHandshakeBlockSize);
  for (size_t i = 0; i < c1.size(); ++i) c1[i] = static_cast<uint8_t>(i * 13 + 5);
  c1[4] = 9;
  const size_t pos = handshake_digest_at(c1.data(), handshake_digest_part(1), nullptr);
  handshake_block_digest(c1.data(), pos, handshake_client_key(), kHandshakeClientKeySize, c1.data() + pos);
  return c1;
}

void BM_HandshakeAnswerDigest(benchmark::State& state) {
  const std::vector<uint8_t> c1 = signed_c1();
  std::vector<uint8_t> answer(2 * kHandshakeBlockSize);
  for (auto _ : state) {
    int schema;
    bool failed;
    handshake_answer_c1(c1.data(), answer.data(), &schema, &failed);
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeAnswerDigest);

int connect_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t pick_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void BM_LoopbackHandshakes(benchmark::State& state) {
  net_startup();
  CRtmpServer server;
  const uint16_t port = pick_port();
  if (!server.start_server("127.0.0.1", port, 4).empty()) {
    state.SkipWithError("listener did not start");
    return;
  }
  const std::vector<uint8_t> c1 = signed_c1();
  std::vector<uint8_t> hello(1 + kHandshakeBlockSize);
  hello[0] = 3;
  std::memcpy(hello.data() + 1, c1.data(), c1.size());
  // Slow readers: their answers stay queued on the server.
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
      slow.push_back(fd);
    }
  }
  std::vector<uint8_t> answer(1 + 2 * kHandshakeBlockSize);
  std::vector<uint8_t> c2(kHandshakeBlockSize, 0);
  for (auto _ : state) {
    int fd = connect_loopback(port);
    if (fd < 0) {
      state.SkipWithError("connect failed");
      break;
    }
    send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    size_t got = 0;
    while (got < answer.size()) {
      ssize_t n = recv(fd, answer.data() + got, answer.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    send(fd, c2.data(), c2.size(), MSG_NOSIGNAL);
    ::close(fd);
    if (got != answer.size()) {
      state.SkipWithError("short answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  for (int fd : slow) ::close(fd);
  server.stop();
  net_cleanup();
}
BENCHMARK(BM_LoopbackHandshakes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
