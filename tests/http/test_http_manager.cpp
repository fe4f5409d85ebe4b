// The HTTP service manager and its task pool: start and stop by the
// configuration's flags, the home-page address, the MIME table, the viewer
// registry, the worker count and swap-task placement, and the idle back-off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <fstream>
#include <sstream>

#include "foundation/config.h"
#include "foundation/string_util.h"
#include "http/http_manager.h"
#include "http/http_session.h"
#include "http_session_test_support.h"
#include "http_test_support.h"
#include "net/socket_base.h"
#include "support/loopback.h"

using namespace http_session_test;

namespace {

// Copies each byte into a wchar_t of the same value; no UTF-8 decoding is done, so the narrow and
// wide forms of a path match byte for byte only for ASCII text.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Reads the whole file in binary mode so the comparison in the home-page test sees line ends and
// non-ASCII bytes exactly as stored; a file that cannot be opened yields an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

using test_support::free_port;

// Saves and restores the "http" section and the rtc flag around a test.
class HttpService : public ::testing::Test {
 protected:
  // Copies the global configuration before touching it so TearDown can undo every field the tests
  // change, then binds both listeners to loopback on ports free at this moment and clears the
  // record paths.
  void SetUp() override {
    saved_ = g_http_config;
    saved_rtc_ = g_rtc_config.enable;
    // home_ is constructed with the fixture, before SetUp runs, so its folder already exists when
    // start() checks it.
    g_http_config.home = wide(home_.path);
    g_http_config.ip = "127.0.0.1";
    g_http_config.port = free_port();
    g_http_config.sport = free_port();
    g_http_config.recparallel.clear();
    g_rtc_config.enable = false;
  }
  // Restores the whole struct, including enable, ssl, home and recparallel, which individual tests
  // overwrite or which start() itself rewrites.
  void TearDown() override {
    g_http_config = saved_;
    g_rtc_config.enable = saved_rtc_;
  }

  // Probes by connecting: the connect succeeds only while a listener is bound to the port, and the
  // socket is closed at once so the probe holds nothing open.
  bool port_open(uint16_t port) {
    const int fd = connect_loopback(port);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  scoped_dir home_;
  HttpConfig saved_;
  bool saved_rtc_ = false;
};

// Test double for a swap: flush_io counts its calls and reports how many frames were waiting,
// letting the tests see which worker polled which swap and how often.
class counting_swap : public RTMPSwapIo {
 public:
  int flush_io() override {
    ++flushes;
    // exchange(0) reads and clears in one step, so frames the test thread sets between polls are
    // neither lost nor reported twice.
    return pending.exchange(0);
  }
  std::atomic<int> flushes{0};
  std::atomic<int> pending{0};
};

}  // namespace

TEST_F(HttpService, PlainServiceStartsServesAndStops) {
  g_http_config.enable = true;
  g_http_config.ssl = false;
  HTTPManager manager;
  http_test::log_capture log;
  // start() returns an empty wide string on success; the other tests show it returning an error or
  // status text instead.
  ASSERT_EQ(manager.start(), L"");
  EXPECT_TRUE(port_open(g_http_config.port));
  EXPECT_FALSE(port_open(g_http_config.sport));
  const int fd = connect_loopback(g_http_config.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "PUT /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  // rfind with position 0 can only match at the start, so this is a prefix check on the status
  // line of the answer.
  EXPECT_EQ(read_answer(fd).rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u);
  close(fd);
  const std::string dump = manager.dump();
  EXPECT_NE(dump.find("the http socket count is : "), std::string::npos) << dump;
  EXPECT_NE(dump.find("  default rec path is "), std::string::npos) << dump;
  // A fresh manager has no m3u8 cache entries and no swaps registered, so both counts in the dump
  // read zero.
  EXPECT_NE(dump.find("  the m3u8 cache count: 0\r\n  the swap io count: 0\r\n"), std::string::npos) << dump;
  EXPECT_EQ(manager.stop(), L"");
  // After stop() the plain port refuses connections again, so the listener has been closed and not
  // just left idle.
  EXPECT_FALSE(port_open(g_http_config.port));
  const std::string text = log.text();
  EXPECT_NE(text.find("the http server ip: 127.0.0.1, port is: " + std::to_string(g_http_config.port)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("the http url http://127.0.0.1:"), std::string::npos) << text;
  // With ssl false the HTTPS listener is never started, so its start line must not appear in the
  // log at all.
  EXPECT_EQ(text.find("the https server ip"), std::string::npos) << text;
  EXPECT_NE(text.find("the http server stop"), std::string::npos) << text;
}

TEST_F(HttpService, FlagsDecideWhatStarts) {
  const struct {
    bool enable;
    bool ssl;
    const wchar_t* start_text;
  } rows[] = {
      {false, false, L"the http server disable\r\n"},
      // No server certificate: nothing may stay open.
      {true, true, L"the https server must config key & cert."},
      {false, true, L"the https server must config key & cert."},
  };
  // Each row either disables the service or asks for HTTPS without key and certificate; in every
  // case nothing may listen, the task pool may not run, and the manager must be left in its
  // stopping state.
  for (const auto& row : rows) {
    SCOPED_TRACE(wideToUtf8(row.start_text));
    g_http_config.enable = row.enable;
    g_http_config.ssl = row.ssl;
    // Read before the manager exists, so the comparison after stop() shows whether the failed
    // start and the stop together left the network layer's reference count unchanged.
    const int network_references = net_reference_count();
    HTTPManager manager;
    EXPECT_EQ(manager.start(), row.start_text);
    EXPECT_FALSE(port_open(g_http_config.port));
    EXPECT_FALSE(port_open(g_http_config.sport));
    EXPECT_FALSE(manager.task.running());
    EXPECT_TRUE(manager.stopping);
    // stop() is called even though start() failed, as a caller would, and it must be harmless
    // here.
    manager.stop();
    // A stop after a failed start must not release the network layer again.
    EXPECT_EQ(net_reference_count(), network_references);
  }
}

TEST_F(HttpService, MissingRecordPathFailsTheStart) {
  g_http_config.enable = true;
  // The first record path exists and the second does not; one missing entry is enough to fail the
  // whole start.
  g_http_config.recparallel = {wide(home_.path), wide(home_.path + "/not-there")};
  HTTPManager manager;
  // The task pool's own start reports 2017 for the missing path, before any listener is opened.
  EXPECT_EQ(manager.task.start(nullptr), 2017);
  // The manager turns that pool failure into its cache error text, and the plain port stays closed
  // afterwards.
  EXPECT_EQ(manager.start(), L"the http server start failed(cache).");
  EXPECT_FALSE(port_open(g_http_config.port));
}

TEST_F(HttpService, HomePageKeepsItsPlaceholderWithoutHttps) {
  // Only a started HTTPS listener has an address; writing the address of one
  // that never started would put port 0 into the page for good.
  g_http_config.enable = true;
  g_http_config.ssl = false;
  const std::string page = home_.path + "/index.html";
  // The page holds both an HTTPS link and a bare host:port, plus two non-ASCII bytes, so any
  // rewrite or re-encoding of the page would change what is read back.
  const std::string original = "<a href=\"https://192.168.1.1:8181/\">x</a> and 192.168.1.1:8181 \xC3\xA9";
  write_text(page, original);
  HTTPManager manager;
  ASSERT_EQ(manager.start(), L"");
  // The page must come back byte-identical because the HTTPS listener never started.
  EXPECT_EQ(read_text(page), original);
  manager.stop();
}

TEST_F(HttpService, InvalidHomeFolderFallsBackToProgramHtml) {
  g_http_config.enable = true;
  // Points home at a folder that does not exist; start() still succeeds, logs the rejected path
  // and replaces the setting.
  g_http_config.home = wide(home_.path + "/missing");
  HTTPManager manager;
  http_test::log_capture log;
  ASSERT_EQ(manager.start(), L"");
  EXPECT_NE(log.text().find("the http server home path invalid(" + home_.path + "/missing)."), std::string::npos);
  // The replacement home path ends in "html"; the last four wide characters are compared, and
  // TearDown restores the original setting afterwards.
  EXPECT_EQ(g_http_config.home.substr(g_http_config.home.size() - 4), L"html");
  manager.stop();
}

TEST(HttpMime, FirstEntryOfAnExtensionWins) {
  scoped_dir dir;
  // One file lists mp4 twice and a second file lists it again, so both the in-file duplicate and
  // the cross-file duplicate must lose to the first entry.
  write_text(dir.path + "/mime.xml",
             "<mime><item ext=\"mp4\" mime=\"video/mp4\"/><item ext=\"m3u8\" mime=\"application/x-mpegURL\"/>"
             "<item ext=\"mp4\" mime=\"application/octet-stream\"/></mime>");
  write_text(dir.path + "/later.xml", "<mime><item ext=\"mp4\" mime=\"text/plain\"/></mime>");
  HTTPManager manager;
  EXPECT_TRUE(manager.load_mime(wide(dir.path + "/mime.xml")));
  EXPECT_TRUE(manager.load_mime(wide(dir.path + "/later.xml")));
  // A missing file makes load_mime return false without disturbing entries already loaded, as the
  // lookups below show.
  EXPECT_FALSE(manager.load_mime(wide(dir.path + "/absent.xml")));
  EXPECT_EQ(manager.find_mime("mp4"), "video/mp4");
  EXPECT_EQ(manager.find_mime("m3u8"), "application/x-mpegURL");
  // An extension that was never loaded gives an empty MIME string and not a default type.
  EXPECT_EQ(manager.find_mime("flv"), "");
}

TEST(HttpViewers, CountedByTheirSessionType) {
  HTTPManager manager;
  // Both counters start at 9 so the first call proves that an unknown URL overwrites them with
  // zero instead of leaving them alone.
  uint32_t hls = 9, dash = 9;
  manager.count_hls_dash_players("rtmp://h/live/none", hls, dash);
  EXPECT_EQ(hls, 0u);
  EXPECT_EQ(dash, 0u);

  detached_session a, b, c, d;
  a.session.type = http_session_hls;
  b.session.type = http_session_hls;
  c.session.type = http_session_dash;
  d.session.type = http_session_download;
  const std::string url = "rtmp://h/live/cam";
  // Session a is added twice and still counts once: hls ends at 2 from a and b; d has the download
  // type and is counted in neither total.
  for (HTTPSession* s : {&a.session, &a.session, &b.session, &c.session, &d.session})
    manager.add_hls_dash_player(url, s);
  manager.count_hls_dash_players(url, hls, dash);
  EXPECT_EQ(hls, 2u);
  EXPECT_EQ(dash, 1u);
  // Removing a drops the HLS count from 2 to 1 and leaves the DASH count at 1.
  manager.remove_hls_dash_player(url, &a.session);
  // A removal under a different URL leaves b counted under the camera URL.
  manager.remove_hls_dash_player("rtmp://h/live/other", &b.session);
  manager.count_hls_dash_players(url, hls, dash);
  EXPECT_EQ(hls, 1u);
  EXPECT_EQ(dash, 1u);
}

TEST(HttpTaskPool, WorkersPerRecordPathAndSwapPlacement) {
  scoped_dir dir;
  const HttpConfig saved = g_http_config;
  g_http_config.enable = true;
  // The same folder listed twice still gives two workers, so the worker count follows the number
  // of entries and not the number of distinct folders.
  g_http_config.recparallel = {wide(dir.path), wide(dir.path)};
  HTTPTask task;
  std::atomic<bool> stop{false};
  // Each worker runs this loop until the test sets stop or the pool's keep_running check turns
  // false; start() returning 0 means both workers were launched.
  ASSERT_EQ(task.start([&](int, const std::function<int()>& keep_running) {
              while (!stop && keep_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              return 0;
            }),
            0);
  EXPECT_EQ(task.worker_count(), 2);
  counting_swap none, first, second, beyond;
  none.path_index = -1;  // no record path: worker 0
  first.path_index = 0;
  second.path_index = 1;
  beyond.path_index = 2;  // not below the worker count: never registered
  for (RTMPSwapIo* io : {static_cast<RTMPSwapIo*>(&none), static_cast<RTMPSwapIo*>(&first),
                         static_cast<RTMPSwapIo*>(&second), static_cast<RTMPSwapIo*>(&beyond)})
    task.add_swap_io(io);
  // Only first has frames waiting, so it alone can make a slice report work done.
  first.pending = 3;
  // Worker 0 polls both none (path -1) and first (path 0); first returns 3 frames, so the slice
  // reports 1.
  EXPECT_EQ(task.run_slice(0), 1);  // first had frames
  EXPECT_EQ(task.run_slice(0), 0);  // idle now
  EXPECT_EQ(task.run_slice(1), 0);
  // Index 7 matches no worker: nothing is flushed, yet the slice still returns 1. The totals
  // traced so far are none 2, first 2, second 1, beyond 0.
  EXPECT_EQ(task.run_slice(7), 1);  // outside the workers
  EXPECT_EQ(none.flushes, 2);
  EXPECT_EQ(first.flushes, 2);
  EXPECT_EQ(second.flushes, 1);
  EXPECT_EQ(beyond.flushes, 0);
  // After removal only none is left on worker 0, so the next slice raises none to 3 and leaves
  // first at 2.
  task.remove_swap_io(&first);
  task.run_slice(0);
  EXPECT_EQ(first.flushes, 2);
  EXPECT_EQ(none.flushes, 3);

  // Sessions are only taken while the pool runs.
  stop = true;
  // stop() ends both worker loops; afterwards the pool has no workers, add_session ignores the
  // session, and slice 0 is treated like any other index without a worker.
  task.stop();
  detached_session s;
  task.add_session(&s.session);
  EXPECT_EQ(task.worker_count(), 0);
  EXPECT_EQ(task.run_slice(0), 1);
  // This test does not use the fixture, so it restores the configuration itself.
  g_http_config = saved;
}

TEST_F(HttpService, IdleWorkerSleepsUntilWorkIsListedAndWakesForStop) {
  // Without a central-server hook worker 0 sleeps with no time-out: a lost
  // wake-up leaves the swap unflushed, or stop hanging.
  g_http_config.enable = true;
  g_http_config.ssl = false;
  HTTPManager manager;
  ASSERT_EQ(manager.start(), L"");
  // Polls up to 2000 times at 10 ms, about 20 seconds in all, then checks once more so the last
  // state decides the result.
  const auto eventually = [](const std::function<bool()>& condition) {
    for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
  };
  // Waits until worker 0 has actually gone to sleep, so the add below has to wake a sleeping
  // worker and not one that is still spinning.
  ASSERT_TRUE(eventually([&] { return manager.task.idle_sleeps(0) >= 1; }));
  counting_swap swap;
  swap.pending = 3;
  manager.task.add_swap_io(&swap);
  // This passes only if adding the swap woke worker 0, since the sleep has no time-out.
  EXPECT_TRUE(eventually([&] { return swap.pending == 0 && swap.flushes >= 1; }));
  // Listed, the swap is polled: frames that arrive later are flushed too.
  swap.pending = 2;
  EXPECT_TRUE(eventually([&] { return swap.pending == 0; }));
  // With the swap gone worker 0 has nothing to poll and must fall asleep again, which raises its
  // sleep count above the value read before.
  manager.task.remove_swap_io(&swap);
  const uint64_t sleeps = manager.task.idle_sleeps(0);
  EXPECT_TRUE(eventually([&] { return manager.task.idle_sleeps(0) > sleeps; }));
  // stop() must wake the sleeping worker; if the wake-up is lost, this call never returns.
  EXPECT_EQ(manager.stop(), L"");
}

TEST(HttpTaskPool, IdleBackOff) {
  // Thirty passes at 1 ms, thirty at 5 ms, then 20 ms (the counter rises by 2).
  std::vector<uint32_t> sleeps;
  // Samples even counters 0 to 128, 65 values; index i is counter 2i. Indices 0-29 (counters 0-58)
  // give 1 ms, indices 30-59 (counters 60-118) give 5 ms, and index 60 (counter 120) through the
  // last one (counter 128) give 20 ms.
  for (uint32_t counter = 0; counter < 130; counter += 2) sleeps.push_back(http_task_idle_sleep(counter));
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.begin() + 30, 1u), 30);
  EXPECT_EQ(std::count(sleeps.begin() + 30, sleeps.begin() + 60, 5u), 30);
  EXPECT_EQ(sleeps[60], 20u);
  EXPECT_EQ(sleeps.back(), 20u);
}
