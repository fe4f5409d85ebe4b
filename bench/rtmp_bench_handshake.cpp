// RTMP handshakes: the cost of answering one digest C1, and complete
// handshakes per second against the listener on loopback, alone and while
// clients that never read their replies keep stalled queues on the server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "net/socket_base.h"
#include "rtmp/rtmp_handshake.h"
#include "rtmp/rtmp_server.h"
#include "tests/support/loopback.h"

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

int connect_loopback(uint16_t port) { return test_support::connect_loopback(port, 0); }
using test_support::free_port;

// One AMF0 command message (type 20, chunk stream 3, message stream 0) that
// the server answers without a connect: releaseStream.
std::string release_stream_chunk(double txid) {
  std::string body;
  body += '\x02';
  body += std::string("\x00\x0d", 2) + "releaseStream";
  body += '\x00';
  uint64_t bits;
  std::memcpy(&bits, &txid, 8);
  for (int i = 7; i >= 0; --i) body += static_cast<char>((bits >> (8 * i)) & 0xFF);
  body += '\x05';
  body += std::string("\x02\x00\x01", 3) + "s";
  std::string chunk;
  chunk += '\x03';                                   // fmt 0, chunk stream 3
  chunk += std::string(3, '\0');                     // timestamp
  chunk += static_cast<char>((body.size() >> 16) & 0xFF);
  chunk += static_cast<char>((body.size() >> 8) & 0xFF);
  chunk += static_cast<char>(body.size() & 0xFF);
  chunk += '\x14';                                   // command message
  chunk += std::string(4, '\0');                     // message stream 0
  return chunk + body;
}

// A client that shakes hands, then asks for far more replies than its tiny
// receive buffer and the server's socket buffer hold, and never reads them:
// its answers wait in the server's send queue for as long as it lives.
int stalled_reader(uint16_t port, const std::vector<uint8_t>& hello, const std::string& burst, size_t* sent) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 2048;  // the kernel's floor: about 4.5 KB
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  std::vector<uint8_t> answer(1 + 2 * kHandshakeBlockSize);
  size_t got = 0;
  while (got < answer.size()) {
    ssize_t n = recv(fd, answer.data() + got, answer.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::vector<uint8_t> c2(kHandshakeBlockSize, 0);
  send(fd, c2.data(), c2.size(), MSG_NOSIGNAL);
  // Time-limited: never hangs the bench when the server reads no more.
  size_t done = 0;
  while (done < burst.size()) {
    const ssize_t n = send(fd, burst.data() + done, burst.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  *sent += done;
  return fd;
}

// Argument: clients with stalled send queues on the server meanwhile.
void BM_LoopbackHandshakes(benchmark::State& state) {
  net_startup();
  CRtmpServer server;
  const uint16_t port = free_port();
  if (!server.start_server("127.0.0.1", port, 4).empty()) {
    state.SkipWithError("listener did not start");
    return;
  }
  const std::vector<uint8_t> c1 = signed_c1();
  std::vector<uint8_t> hello(1 + kHandshakeBlockSize);
  hello[0] = 3;
  std::memcpy(hello.data() + 1, c1.data(), c1.size());
  std::string burst;
  for (int i = 0; i < 8000; ++i) burst += release_stream_chunk(10 + i);  // ~340 KB of replies
  std::vector<int> slow;
  size_t burst_sent = 0;
  for (int64_t i = 0; i < state.range(0); ++i) {
    int fd = stalled_reader(port, hello, burst, &burst_sent);
    if (fd >= 0) slow.push_back(fd);
  }
  // What the stalled clients hold unread: a full receive buffer each means
  // the rest of their replies is still on the server.
  int unread = 0;
  for (int fd : slow) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    unread += n;
  }
  std::vector<uint8_t> answer(1 + 2 * kHandshakeBlockSize);
  std::vector<uint8_t> c2(kHandshakeBlockSize, 0);
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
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
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (got != answer.size()) {
      state.SkipWithError("short answer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
  }
  if (!slow.empty()) {
    // Requests the server took from each (answered or queued) against what
    // the client holds unread: the difference waits on the server.
    state.counters["requests_kb_each"] = burst_sent / 1024.0 / static_cast<double>(slow.size());
    state.counters["unread_kb_each"] = unread / 1024.0 / static_cast<double>(slow.size());
  }
  for (int fd : slow) ::close(fd);
  server.stop();
  net_cleanup();
}
BENCHMARK(BM_LoopbackHandshakes)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
