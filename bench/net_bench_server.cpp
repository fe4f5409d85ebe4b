// The TCP server engine over loopback: accepts per second, bulk throughput
// from server to clients (1 and 8 connections) and from a client to the
// server, the delay from send_data to the peer's receive on an idle server,
// and the cost of 10,000 idle connections (memory per connection, CPU while
// they sit idle, which must not grow with the connection count).
//
// Clients run on their own threads of this process, except the idle ones,
// which a forked child holds; the server runs 4 workers. Everything stays
// on 127.0.0.1 and every wait is bounded.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "net/epoll_server.h"
#include "net/send_buffer.h"
#include "net/tcp_handler.h"
#include "tests/support/loopback.h"

using namespace Brennick;

namespace {

constexpr int kServerWorkers = 4;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <typename Pred>
bool wait_for(Pred pred, int timeout_ms) {
  const int64_t deadline = now_ns() + int64_t(timeout_ms) * 1000000;
  while (!pred()) {
    if (now_ns() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A bulk answer: on the first byte from its client the handler queues
// `egress_repeat` references to one shared 64 KiB buffer (no copies).
struct egress_plan {
  tcp_send_data* block = nullptr;
  int repeat = 0;
};

class bench_handler : public CTcpHandler {
 public:
  bench_handler(int fd, CIocpServer* owner, const egress_plan* plan) : CTcpHandler(fd, false, owner), plan_(plan) {}
  int handleData() override {
    const int32_t used = input.used();
    if (used <= 0) return 0;
    input.consume(used);
    received.fetch_add(used, std::memory_order_relaxed);
    if (plan_ && plan_->block && !answered_) {
      answered_ = true;
      for (int i = 0; i < plan_->repeat; ++i) send_data(plan_->block);
    }
    return 0;
  }
  std::atomic<int64_t> received{0};

 private:
  const egress_plan* plan_;
  bool answered_ = false;
};

class bench_server : public CAppTcpServer {
 public:
  bench_server() { name = "bench server"; }
  ~bench_server() override { stop(); }
  int on_accept(tcp_event* event) override {
    auto* handler = new bench_handler(event->fd, this, &plan);
    event->handler = handler;
    {
      std::lock_guard<std::mutex> guard(lock);
      live.insert(handler);
      last = handler;
    }
    accepts.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  int on_close(tcp_event* event) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      live.erase(static_cast<bench_handler*>(event->handler));
      if (last == event->handler) last = nullptr;
    }
    closes.fetch_add(1, std::memory_order_relaxed);
    event->handler->release_buffers();
    delete event->handler;
    return 0;
  }
  std::atomic<int64_t> accepts{0};
  std::atomic<int64_t> closes{0};
  std::mutex lock;
  std::unordered_set<bench_handler*> live;
  bench_handler* last = nullptr;
  egress_plan plan;
};

// Reads and writes give up after ten seconds.
int connect_loopback(uint16_t port) {
  const int fd = test_support::connect_loopback(port, 10);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return fd;
}

// Reset on close: thousands of benchmark connections must not fill the
// port range with TIME_WAIT entries.
void close_abortive(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  close(fd);
}

bool start_server(benchmark::State& state, bench_server& server) {
  server.backlog = 4096;
  const std::wstring text = server.start_server("127.0.0.1", 0, kServerWorkers);
  if (!text.empty() || server.port == 0) {
    state.SkipWithError("server did not start");
    return false;
  }
  return true;
}

// Accepts per second: 4 client threads connect and reset as fast as they can.
void BM_ServerAccepts(benchmark::State& state) {
  constexpr int kClients = 4;
  constexpr int kPerClient = 1000;
  bench_server server;
  if (!start_server(state, server)) return;
  int64_t failed = 0;
  for (auto _ : state) {
    const int64_t before = server.accepts.load();
    std::atomic<int64_t> refused{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < kPerClient; ++i) {
          const int fd = connect_loopback(server.port);
          if (fd < 0) {
            refused++;
            continue;
          }
          close_abortive(fd);
        }
      });
    }
    for (auto& t : clients) t.join();
    const int64_t expected = before + kClients * kPerClient - refused.load();
    if (!wait_for([&] { return server.accepts.load() >= expected; }, 10000)) {
      state.SkipWithError("accepts missing");
      break;
    }
    failed += refused.load();
  }
  wait_for([&] { return server.get_socket_count() == 0; }, 5000);
  state.SetItemsProcessed(state.iterations() * kClients * kPerClient);
  state.counters["connect_failures"] = static_cast<double>(failed);
}
BENCHMARK(BM_ServerAccepts)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Server to client: range(0) connections share 512 MiB of output queued as
// references to one 64 KiB buffer; each client reads its share to the end.
void BM_ServerEgress(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  constexpr int32_t kBlock = 65536;
  const int repeat = 8192 / connections;
  const int64_t per_connection = int64_t(kBlock) * repeat;
  bench_server server;
  tcp_send_data* block = new_tcp_send_data();
  block->add_ref();
  std::string pattern(kBlock, 'v');
  block->append(pattern.data(), kBlock);
  server.plan.block = block;
  server.plan.repeat = repeat;
  if (!start_server(state, server)) {
    block->release();
    return;
  }
  bool ok = true;
  for (auto _ : state) {
    std::vector<std::thread> clients;
    std::atomic<int> short_reads{0};
    for (int c = 0; c < connections; ++c) {
      clients.emplace_back([&] {
        const int fd = connect_loopback(server.port);
        if (fd < 0 || send(fd, "g", 1, MSG_NOSIGNAL) != 1) {
          short_reads++;
          if (fd >= 0) close(fd);
          return;
        }
        std::vector<char> chunk(1 << 18);
        int64_t got = 0;
        while (got < per_connection) {
          const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
          if (n <= 0) break;
          got += n;
        }
        if (got != per_connection) short_reads++;
        close_abortive(fd);
      });
    }
    for (auto& t : clients) t.join();
    if (short_reads.load() != 0) {
      state.SkipWithError("a client did not receive its whole share");
      ok = false;
      break;
    }
  }
  if (ok) wait_for([&] { return server.get_socket_count() == 0; }, 5000);
  server.stop();
  block->release();
  state.SetBytesProcessed(state.iterations() * per_connection * connections);
}
BENCHMARK(BM_ServerEgress)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Client to server: range(0) connections each write 64 MiB that the handler
// consumes; done when the handlers have counted every byte.
void BM_ServerIngress(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const int64_t per_connection = (512ll << 20) / connections;
  bench_server server;
  if (!start_server(state, server)) return;
  for (auto _ : state) {
    std::vector<int> fds;
    for (int c = 0; c < connections; ++c) fds.push_back(connect_loopback(server.port));
    if (!wait_for([&] { return server.get_socket_count() == connections; }, 5000)) {
      state.SkipWithError("connections not registered");
      for (int fd : fds)
        if (fd >= 0) close(fd);
      break;
    }
    std::vector<bench_handler*> handlers;
    {
      std::lock_guard<std::mutex> guard(server.lock);
      handlers.assign(server.live.begin(), server.live.end());
    }
    std::vector<std::thread> clients;
    for (int fd : fds) {
      clients.emplace_back([fd, per_connection] {
        std::vector<char> chunk(1 << 18, 'i');
        int64_t sent = 0;
        while (sent < per_connection) {
          const ssize_t n =
              send(fd, chunk.data(), std::min<int64_t>(chunk.size(), per_connection - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += n;
        }
      });
    }
    for (auto& t : clients) t.join();
    const bool all = wait_for(
        [&] {
          int64_t total = 0;
          for (bench_handler* h : handlers) total += h->received.load();
          return total >= per_connection * connections;
        },
        20000);
    for (int fd : fds) close_abortive(fd);
    wait_for([&] { return server.get_socket_count() == 0; }, 5000);
    if (!all) {
      state.SkipWithError("the server did not receive every byte");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * per_connection * connections);
}
BENCHMARK(BM_ServerIngress)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sends up to `samples` 8-byte time stamps through `send_stamp`, one at a
// time: the next goes 100 us after the reader on `fd` got the previous one.
// Stops after `budget_ms` so a server that loses wake-ups still ends; the
// percentiles go into the counters.
template <typename SendStamp>
bool measure_delays(benchmark::State& state, int fd, int samples, int budget_ms, SendStamp send_stamp) {
  std::vector<int64_t> delays;
  delays.reserve(static_cast<size_t>(samples));
  std::atomic<int> received{0};
  std::thread reader([&] {
    int64_t stamp = 0;
    for (;;) {
      size_t got = 0;
      while (got < sizeof(stamp)) {
        const ssize_t n = recv(fd, reinterpret_cast<char*>(&stamp) + got, sizeof(stamp) - got, 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      delays.push_back(now_ns() - stamp);
      received.fetch_add(1, std::memory_order_release);
    }
  });
  const int64_t deadline = now_ns() + int64_t(budget_ms) * 1000000;
  int sent = 0;
  while (sent < samples && now_ns() < deadline) {
    const int64_t stamp = now_ns();
    send_stamp(stamp);
    ++sent;
    while (received.load(std::memory_order_acquire) < sent && now_ns() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Let a last late stamp arrive, then end the reader.
  wait_for([&] { return received.load() >= sent; }, 100);
  shutdown(fd, SHUT_RD);
  reader.join();
  if (delays.empty()) {
    state.SkipWithError("no stamp arrived");
    return false;
  }
  std::sort(delays.begin(), delays.end());
  auto at = [&](double q) { return static_cast<double>(delays[static_cast<size_t>(q * (delays.size() - 1))]) / 1000.0; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["max_us"] = static_cast<double>(delays.back()) / 1000.0;
  state.counters["samples"] = static_cast<double>(delays.size());
  state.counters["lost_or_late"] = static_cast<double>(sent - static_cast<int>(delays.size()));
  return true;
}

// Delay from send_data (send_bytes of an 8-byte time stamp) to the client's
// receive. range(0) 0: on an idle server. range(0) N: on a one-worker server
// right after N other connections were sent 5,000 small messages each by 8
// threads in fan-out fashion (the worker's wake-up must still work after it).
void BM_ServerSendDelay(benchmark::State& state) {
  const int burst_connections = static_cast<int>(state.range(0));
  constexpr int kSamples = 2000;
  bench_server server;
  server.backlog = 4096;
  if (server.start_server("127.0.0.1", 0, burst_connections ? 1 : kServerWorkers) != L"" || server.port == 0) {
    state.SkipWithError("server did not start");
    return;
  }
  for (auto _ : state) {
    if (burst_connections > 0) {
      std::vector<int> fds;
      for (int c = 0; c < burst_connections; ++c) fds.push_back(connect_loopback(server.port));
      if (!wait_for([&] { return server.get_socket_count() == burst_connections; }, 5000)) {
        state.SkipWithError("burst connections not registered");
        for (int fd : fds)
          if (fd >= 0) close(fd);
        return;
      }
      std::vector<bench_handler*> handlers;
      {
        std::lock_guard<std::mutex> guard(server.lock);
        handlers.assign(server.live.begin(), server.live.end());
      }
      // Fan-out shape: 8 threads, each sending one message at a time to
      // each of its share of the connections in turn, so that most sends
      // find their connection drained and arm (and wake) its worker again.
      constexpr int kThreads = 8;
      constexpr int kRounds = 5000;
      std::vector<std::thread> threads;
      for (size_t c = 0; c < fds.size(); ++c) {
        threads.emplace_back([fd = fds[c]] {  // drains what its connection is sent
          std::vector<char> chunk(1 << 16);
          int64_t got = 0;
          while (got < int64_t(kRounds) * 64) {
            const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            got += n;
          }
        });
      }
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&handlers, t] {
          char message[64] = {};
          for (int round = 0; round < kRounds; ++round)
            for (size_t c = static_cast<size_t>(t); c < handlers.size(); c += kThreads)
              handlers[c]->send_bytes(message, sizeof(message));
        });
      }
      for (auto& t : threads) t.join();
      for (int fd : fds) close_abortive(fd);
      wait_for([&] { return server.get_socket_count() == 0; }, 5000);
    }
    const int fd = connect_loopback(server.port);
    if (fd < 0 || !wait_for([&] { return server.get_socket_count() == 1; }, 5000)) {
      state.SkipWithError("no connection");
      if (fd >= 0) close(fd);
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    bench_handler* handler = nullptr;
    {
      std::lock_guard<std::mutex> guard(server.lock);
      handler = server.last;
    }
    measure_delays(state, fd, kSamples, 3000,
                   [handler](int64_t stamp) { handler->send_bytes(&stamp, sizeof(stamp)); });
    close_abortive(fd);
    wait_for([&] { return server.get_socket_count() == 0; }, 5000);
  }
}
BENCHMARK(BM_ServerSendDelay)->Arg(0)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same stamps over a bare loopback TCP pair (send() straight from the
// stamping thread): the kernel's and the scheduler's share of the delay
// above, on this machine at this moment.
void BM_LoopbackBaselineDelay(benchmark::State& state) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    state.SkipWithError("no loopback listener");
    if (listener >= 0) close(listener);
    return;
  }
  const int fd = connect_loopback(ntohs(a.sin_port));
  const int peer = accept(listener, nullptr, nullptr);
  close(listener);
  if (fd < 0 || peer < 0) {
    state.SkipWithError("no loopback pair");
    if (fd >= 0) close(fd);
    if (peer >= 0) close(peer);
    return;
  }
  int one = 1;
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  for (auto _ : state) {
    measure_delays(state, fd, 2000, 3000,
                   [peer](int64_t stamp) { send(peer, &stamp, sizeof(stamp), MSG_NOSIGNAL); });
  }
  close(fd);
  close(peer);
}
BENCHMARK(BM_LoopbackBaselineDelay)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident size of this process, in bytes.
struct process_memory {
  int64_t resident = 0;
};

process_memory memory_now() {
  long pages = 0, resident = 0;
  process_memory out;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return out;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) == 2) out.resident = int64_t(resident) * sysconf(_SC_PAGESIZE);
  std::fclose(f);
  return out;
}

double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// The server side needs one descriptor per idle connection; raise the
// limit to fit `wanted_connections` or report how many fit.
int raise_descriptor_limit(int wanted_connections, std::string* note) {
  const rlim_t wanted = rlim_t(wanted_connections) + 256;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (raised.rlim_max < wanted) raised.rlim_max = wanted;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max > limit.rlim_cur) {
      raised.rlim_cur = limit.rlim_max;
      raised.rlim_max = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &raised);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur >= wanted) return wanted_connections;
  const int fit = static_cast<int>(limit.rlim_cur > 512 ? limit.rlim_cur - 256 : 0);
  *note = "descriptor limit " + std::to_string(limit.rlim_cur) + ": scaled down to " + std::to_string(fit);
  return fit;
}

// The clients of the idle test live in a child process, so that their
// descriptors, memory and CPU are not the server's. The child uses plain
// system calls only (it is forked from a threaded process): it connects up
// to `count` sockets, reports how many, and holds them until told to go.
struct idle_clients {
  pid_t pid = -1;
  int report = -1;  // child -> parent: the number connected
  int release = -1; // parent -> child: closing this ends the child

  int start(uint16_t port, int count) {
    int up[2], down[2];
    if (pipe(up) != 0) return -1;
    if (pipe(down) != 0) {
      close(up[0]);
      close(up[1]);
      return -1;
    }
    pid = fork();
    if (pid == 0) {
      close(up[0]);
      close(down[1]);
      rlimit limit{rlim_t(count) + 64, rlim_t(count) + 64};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_max > limit.rlim_cur) {
          limit.rlim_cur = limit.rlim_max;
          setrlimit(RLIMIT_NOFILE, &limit);
        }
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int connected = 0;
      for (; connected < count; ++connected) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
          close(fd);
          break;
        }
      }
      if (write(up[1], &connected, sizeof(connected)) != sizeof(connected)) _exit(1);
      char byte;
      while (read(down[0], &byte, 1) > 0) {
      }
      _exit(0);  // the kernel resets every held socket
    }
    close(up[1]);
    close(down[0]);
    report = up[0];
    release = down[1];
    if (pid < 0) {
      close(report);
      close(release);
      return -1;
    }
    int connected = -1;
    if (read(report, &connected, sizeof(connected)) != sizeof(connected)) connected = -1;
    return connected;
  }

  void finish() {
    if (release >= 0) close(release);
    if (report >= 0) close(report);
    release = report = -1;
    if (pid > 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      pid = -1;
    }
  }
  ~idle_clients() { finish(); }
};

void BM_ServerIdleConnections(benchmark::State& state) {
  std::string note;
  const int connections = raise_descriptor_limit(static_cast<int>(state.range(0)), &note);
  if (connections <= 0) {
    state.SkipWithError("no descriptors for idle connections");
    return;
  }
  bench_server server;
  if (!start_server(state, server)) return;
  // Settle, then the baseline: the idle server alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double cpu_before = process_cpu_ms();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle_cpu_empty = process_cpu_ms() - cpu_before;
  const process_memory memory_before = memory_now();

  idle_clients clients;
  for (auto _ : state) {
    const int64_t start = now_ns();
    const int opened = clients.start(server.port, connections);
    if (opened <= 0) {
      state.SkipWithError("the client process connected nothing");
      break;
    }
    if (opened < connections) note += (note.empty() ? "" : "; ") + std::string("client side stopped at ") +
                                      std::to_string(opened);
    if (!wait_for([&] { return server.get_socket_count() == opened; }, 20000)) {
      state.SkipWithError("connections not all registered");
      break;
    }
    state.counters["connect_all_ms"] = static_cast<double>(now_ns() - start) / 1e6;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const process_memory memory_after = memory_now();
    cpu_before = process_cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle_cpu_full = process_cpu_ms() - cpu_before;
    const double n = static_cast<double>(opened);
    state.counters["connections"] = n;
    state.counters["rss_per_conn_bytes"] = static_cast<double>(memory_after.resident - memory_before.resident) / n;
    state.counters["cpu_ms_per_s_0_conns"] = idle_cpu_empty;
    state.counters["cpu_ms_per_s_idle_conns"] = idle_cpu_full;
  }
  clients.finish();
  if (!note.empty()) state.SetLabel(note);
  wait_for([&] { return server.get_socket_count() == 0; }, 20000);
}
BENCHMARK(BM_ServerIdleConnections)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
