// Forwarding: from a build pass of a published stream to its first key frame
// arriving at the target (connect, handshake, publish exchange, then the
// fan-out through the swap:out thread), and how long the scheduler's
// housekeeping takes while a target accepts and never answers.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "rtmp/forward_rules.h"
#include "rtmp/hub_outputs.h"
#include "rtmp/hub_session.h"
#include "rtmp/policy_tables.h"
#include "rtmp/rtmp_application.h"
#include "rtmp/rtmp_manager.h"
#include "tests/rtmp/test_pusher_server.h"

namespace {

const std::string kAppUrl = "rtmp://127.0.0.1/live";
const std::string kStreamUrl = kAppUrl + "/cam";

// A publisher session without a socket: handling and sending do nothing, so the manager only sees
// the app, tcUrl and width that the constructor sets.
class bench_publisher : public RTMPSession {
 public:
  bench_publisher() {
    app_url = kAppUrl;
    stream_name = "cam";
    connect_object["app"] = AMFValue("live");
    connect_object["tcUrl"] = AMFValue(kAppUrl);
    metadata["width"] = AMFValue::number(320);
  }
  bool handle_message() override { return false; }
  int send_message(SharedBuffer*) override { return 0; }
  std::string describe(std::string& text, bool) override { return text = "bench-publisher"; }
  bool has_socket() const override { return false; }
  void close_session() override {}
  void check_max_idle() override {}
  std::string peer_address_text() const override { return "127.0.0.1:1"; }
  std::string uptime_text() const override { return ""; }
};

using rtmp_test::make_message;

// Builds a vhost-kind rule named after the app URL, with a single forward entry aimed at target.
policy_rule vhost_rule(const std::string& target) {
  policy_rule rule;
  rule.name = kAppUrl;
  rule.kind = kRuleVhost;
  policy_forward entry;
  entry.target = target;
  rule.forwards.push_back(entry);
  return rule;
}

// The explicit length of 22 is needed because the bytes contain NULs; without it the string would
// end at the first zero byte.
const std::string kAvcHeader("\x17\x00\x00\x00\x00\x01\x42\x00\x1e\xff\xe1\x00\x04\x67\x42\x00\x1e\x01\x00\x02\x68\xce",
                             22);

// Each iteration builds a fresh manager, target server and publisher, then times from
// build_forwards until the target has received a video message starting with 0x17 0x01.
void BM_ForwardFirstKeyFrame(benchmark::State& state) {
  ResetConfig();
  // The forwarding outputs are installed for this benchmark only; the saved factories are put back
  // at the end so later benchmarks see the previous set.
  const hub_output_factories saved = hub_outputs();
  install_rtmp_forwarding();
  std::vector<double> millis;
  for (auto _ : state) {
    RTMPManager manager;
    manager.start_swap_out(1);
    pusher_test::script_server target;
    target.start();
    policy_table urls, vhosts;
    vhosts[kAppUrl] = vhost_rule(target.target());
    manager.set_policy(urls, vhosts);
    bench_publisher publisher;
    manager.add_publisher(kStreamUrl, &publisher, true);
    auto app = manager.find_application(kStreamUrl);
    app->update_metadata();
    SharedBufferCache pool{64, 16, 4};
    // The sequence header goes in before the clock starts, so only the forward build and the key
    // frame's trip through the fan-out are timed.
    app->on_media(make_message(pool, 9, 0, kAvcHeader));
    const auto start = std::chrono::steady_clock::now();
    app->build_forwards();
    // The publisher's next key frame after the forward is up.
    app->on_media(make_message(pool, 9, 40, "\x17\x01\x00\x00\x00" + std::string(4000, 'k')));
    bool arrived = false;
    // Polls every 200 µs for up to 10 s, so each sample can read up to about 0.2 ms late.
    while (!arrived && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      for (const pusher_test::received& m : target.messages())
        if (m.type == 9 && m.payload.size() > 1 && m.payload[0] == 0x17 && m.payload[1] == 0x01) arrived = true;
      if (!arrived) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!arrived) {
      state.SkipWithError("no key frame at the target");
      break;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    manager.delete_publisher(kStreamUrl, &publisher);
    manager.shutdown();
  }
  // Sorting lets p50 be the element at size/2: with 20 samples that is index 10, the upper of the
  // two middle values.
  std::sort(millis.begin(), millis.end());
  if (!millis.empty()) {
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["max_ms"] = millis.back();
  }
  set_hub_output_factories(saved);
}
BENCHMARK(BM_ForwardFirstKeyFrame)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A listener that accepts (the kernel does) and never says a word.
struct silent_target {
  int fd = -1;
  uint16_t port = 0;
  silent_target() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, 16);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~silent_target() { ::close(fd); }
};

void BM_HousekeepingWithSilentTarget(benchmark::State& state) {
  ResetConfig();
  g_rtmp_config.fwdtimeout = 2000;
  const hub_output_factories saved = hub_outputs();
  install_rtmp_forwarding();
  silent_target silent;
  RTMPManager manager;
  policy_table urls, vhosts;
  // The forward can connect to this port but never gets a reply, so every housekeeping pass runs
  // while a forward is still waiting.
  vhosts[kAppUrl] = vhost_rule("127.0.0.1:" + std::to_string(silent.port));
  manager.set_policy(urls, vhosts);
  bench_publisher publisher;
  manager.add_publisher(kStreamUrl, &publisher, true);
  manager.find_application(kStreamUrl)->update_metadata();
  // Holds the single slowest pass, reported as max_us beside the benchmark's mean time per
  // iteration.
  double worst = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    manager.housekeeping();
    worst = std::max(worst, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["max_us"] = worst;
  manager.delete_publisher(kStreamUrl, &publisher);
  manager.shutdown();
  set_hub_output_factories(saved);
}
BENCHMARK(BM_HousekeepingWithSilentTarget)->Iterations(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
