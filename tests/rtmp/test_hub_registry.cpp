// The stream registry: creation and deletion of applications, the
// publisher's life with stray and kicked sessions, stop with bridges still
// feeding, watches, queries and the status dump, forward build passes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "hub_test_util.h"
#include "rtmp/policy_tables.h"

namespace {

using hub_test::fake_session;

const std::string kUrl = "rtmp://127.0.0.1/live/cam";

class registry_fixture : public ::testing::Test {
 protected:
  // Saves the output factories so tests that install their own get them restored in TearDown.
  void SetUp() override {
    ResetConfig();
    saved_ = hub_outputs();
  }
  void TearDown() override {
    set_hub_output_factories(saved_);
    ResetConfig();
  }
  RTMPManager manager;
  hub_output_factories saved_;
};

// An FLV output stand-in that records what the application asks of it.
struct fake_flv : hub_flv_output {
  std::atomic<int>* closed;
  explicit fake_flv(std::atomic<int>* counter) : closed(counter) {}
  size_t subscribers = 0;
  void add_flv(flv_subscriber*) override { ++subscribers; }
  void delete_flv(flv_subscriber*) override { --subscribers; }
  size_t subscriber_count() override { return subscribers; }
  void describe_subscribers(std::vector<stream_output>&) override {}
  void on_message(SharedBuffer*) override {}
  void send_metadata(const std::string&) override {}
  void close_all() override { ++*closed; }
};

// A player of a stream nobody publishes creates the application, and the last participant leaving
// removes it; a second leave then finds nothing and returns false.
TEST_F(registry_fixture, PlayerOfUnpublishedStreamCreatesAndDeletesApplication) {
  fake_session player("player");
  EXPECT_TRUE(manager.add_player(kUrl, &player));
  EXPECT_EQ(manager.application_count(), 1u);
  EXPECT_EQ(player.application(), manager.find_application(kUrl).get());
  EXPECT_TRUE(manager.delete_player(kUrl, &player));
  EXPECT_EQ(manager.application_count(), 0u);
  EXPECT_FALSE(manager.delete_player(kUrl, &player));
}

// add_flv only joins an existing application; for an unknown URL it fails and creates none.
TEST_F(registry_fixture, FlvSubscriberNeverCreates) {
  EXPECT_FALSE(manager.add_flv(kUrl, nullptr));
  EXPECT_EQ(manager.application_count(), 0u);
  EXPECT_EQ(manager.get_flv_flags(kUrl), 0);
}

// maxcount 0 never counts as reached; otherwise it is reached once the number of applications is
// at least maxcount, e.g. 2 streams with maxcount 2 or 1.
TEST_F(registry_fixture, ReachMaxCount) {
  fake_session a("a"), b("b");
  struct row {
    uint16_t maxcount;
    int streams;
    bool reached;
  } rows[] = {{0, 0, false}, {0, 2, false}, {2, 1, false}, {2, 2, true}, {1, 2, true}};
  for (const row& r : rows) {
    g_rtmp_config.maxcount = r.maxcount;
    if (r.streams > 0) manager.add_player("rtmp://h/live/a", &a);
    if (r.streams > 1) manager.add_player("rtmp://h/live/b", &b);
    EXPECT_EQ(manager.reach_max_count(), r.reached) << r.maxcount << "/" << r.streams;
    // Both players leave after each row, so every row starts with no application; a leave for a
    // stream that was not created only returns false.
    manager.delete_player("rtmp://h/live/a", &a);
    manager.delete_player("rtmp://h/live/b", &b);
  }
}

// Matches by substring on keys without scheme and host, so "cam" finds live/cam1 and live/cam2 but
// not live/other; the result is sorted because its order is not fixed.
TEST_F(registry_fixture, FindAppUrlsBySubstring) {
  fake_session a("a"), b("b"), c("c");
  manager.add_player("rtmp://h/live/cam1", &a);
  manager.add_player("rtmp://h/live/cam2", &b);
  manager.add_player("rtmp://h/live/other", &c);
  auto keys = manager.find_app_urls("cam");
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::deque<std::string>{"live/cam1", "live/cam2"}));
  manager.stop();
}

// The expected counts are read just before dump() runs so the buffer numbers match; every line
// ends in CRLF.
TEST_F(registry_fixture, DumpTextsAreExact) {
  std::string expected = "------------------------------------ rtmp-manager ------------------------------------\r\n";
  expected += "the rtmp socket count is : 0\r\n";
  expected += "the share buffer count: " + std::to_string(shared_buffer_live_count()) +
              ", max buffer len: " + std::to_string(largest_payload_request()) + "\r\n";
  expected += "the application count: 0\r\n";
  EXPECT_EQ(manager.dump(), expected);

  fake_session player("player");
  manager.add_player(kUrl, &player);
  // Replaces the socket count hook so the dump shows a known value.
  manager.hooks.socket_count = [] { return 7; };
  const std::string text = manager.dump();
  EXPECT_NE(text.find("the rtmp socket count is : 7\r\n"), std::string::npos);
  // Each application's url follows the count line, indented by two spaces.
  EXPECT_NE(text.find("the application count: 1\r\n  url: " + kUrl + "\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  manager.delete_player(kUrl, &player);
}

// Only the first watch is kept: it adds 1 on publish and subtracts 10 on leave, so 1 and then 1 -
// 10 = -9; the second never runs and after delete_watch nothing is called.
TEST_F(registry_fixture, WatchKeepsOnlyTheFirstCallback) {
  int first = 0, second = 0;
  manager.add_watch([&](bool on, RTMPApplication*) { first += on ? 1 : -10; return 0; });
  manager.add_watch([&](bool, RTMPApplication*) { ++second; return 0; });
  fake_session publisher("publisher");
  manager.add_publisher(kUrl, &publisher, true);
  EXPECT_EQ(first, 1);
  manager.delete_publisher(kUrl, &publisher);
  EXPECT_EQ(first, -9);
  EXPECT_EQ(second, 0);
  manager.delete_watch();
  manager.add_publisher(kUrl, &publisher, true);
  EXPECT_EQ(first, -9);
  manager.delete_publisher(kUrl, &publisher);
}

// A player leaving does not remove the application while a publisher holds it; the publisher
// leaving as last participant does.
TEST_F(registry_fixture, PublisherLeavesApplicationWithoutParticipantsGoes) {
  fake_session publisher("publisher"), player("player");
  ASSERT_TRUE(manager.add_publisher(kUrl, &publisher, true));
  EXPECT_TRUE(manager.has_publisher(kUrl));
  manager.add_player(kUrl, &player);
  manager.delete_player(kUrl, &player);
  EXPECT_EQ(manager.application_count(), 1u);  // the publisher keeps it
  EXPECT_TRUE(manager.delete_publisher(kUrl, &publisher));
  EXPECT_EQ(manager.application_count(), 0u);
}

// A leave from a session that is not the publisher is refused: no FLV close, no stream-off event,
// swap still running. The real publisher's leave later does each once.
TEST_F(registry_fixture, StrayPublisherCannotTearDownTheStream) {
  std::atomic<int> flv_closed{0};
  hub_output_factories factories;
  factories.new_swap_flv = [&](RTMPApplication&) -> hub_flv_output* { return new fake_flv(&flv_closed); };
  set_hub_output_factories(factories);
  fake_session real("real"), refused("refused"), player("player");
  ASSERT_TRUE(manager.add_publisher(kUrl, &real, true));
  manager.add_player(kUrl, &player);
  int offs = 0;
  // Counts only "stream-off" events from the central notifier.
  manager.hooks.center_event = [&](const char* event, const std::string&, const std::string&, bool) {
    offs += std::string(event) == "stream-off";
  };
  EXPECT_FALSE(manager.delete_publisher(kUrl, &refused));
  EXPECT_TRUE(manager.has_publisher(kUrl));
  auto app = manager.find_application(kUrl);
  EXPECT_EQ(app->get_publisher(), &real);
  EXPECT_EQ(flv_closed.load(), 0);
  EXPECT_EQ(offs, 0);
  EXPECT_FALSE(app->app_swap.stopped());
  // Adding the same swap task again leaves it placed once.
  ASSERT_TRUE(manager.start_swap_out(2));
  // Both adds return true, but the task is placed on one pool thread only.
  EXPECT_TRUE(manager.add_swap_task(&app->app_swap));
  EXPECT_TRUE(manager.add_swap_task(&app->app_swap));
  EXPECT_EQ(manager.swap_out_pool().task_count(0) + manager.swap_out_pool().task_count(1), 1u);
  // The test's reference is dropped so the real leave can release the application.
  app.reset();
  EXPECT_TRUE(manager.delete_publisher(kUrl, &real));
  EXPECT_EQ(flv_closed.load(), 1);
  EXPECT_EQ(offs, 1);
  manager.delete_player(kUrl, &player);
  manager.shutdown();
}

// Each row is a fresh publisher: with a socket it is closed once, without one not at all; it is
// detached either way, and the application stays only while a player keeps it.
TEST_F(registry_fixture, KickDetachesAndClosesOnlySessionsWithASocket) {
  struct row {
    bool socket;
    bool with_player;
    int closes;
    size_t applications;
  } rows[] = {{true, false, 1, 0}, {false, false, 0, 0}, {true, true, 1, 1}};
  for (const row& r : rows) {
    fake_session publisher("publisher", r.socket), player("player");
    ASSERT_TRUE(manager.add_publisher(kUrl, &publisher, true));
    if (r.with_player) manager.add_player(kUrl, &player);
    EXPECT_TRUE(manager.kick_publisher(kUrl));
    EXPECT_EQ(publisher.closes, r.closes);
    EXPECT_EQ(publisher.application(), nullptr);
    EXPECT_FALSE(manager.has_publisher(kUrl));
    EXPECT_EQ(manager.application_count(), r.applications);
    // The kicked session's own leave later is a stray one.
    EXPECT_FALSE(manager.delete_publisher(kUrl, &publisher));
    if (r.with_player) manager.delete_player(kUrl, &player);
    EXPECT_EQ(manager.application_count(), 0u);
  }
  // Kicking a stream that does not exist still returns true.
  EXPECT_TRUE(manager.kick_publisher("rtmp://h/live/none"));
}

// Closing a connection waits for its output pass; done under the registry
// lock it would stall every publisher and player meanwhile.
TEST_F(registry_fixture, KickClosesAfterLettingGoOfTheRegistry) {
  // close_session asks the registry for its count from another thread and waits up to 500 ms; an
  // answer in time shows kick no longer held the registry while closing.
  struct probing_session : fake_session {
    explicit probing_session(RTMPManager& m) : fake_session("publisher", true), manager(m) {}
    void close_session() override {
      fake_session::close_session();
      prober = std::thread([this] {
        manager.application_count();
        answered.store(true);
      });
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (!answered.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      registry_free = answered.load();
    }
    RTMPManager& manager;
    // Joined by the test once kick has returned (and the lock is free).
    std::thread prober;
    std::atomic<bool> answered{false};
    bool registry_free = false;
  };
  probing_session publisher(manager);
  ASSERT_TRUE(manager.add_publisher(kUrl, &publisher, true));
  EXPECT_TRUE(manager.kick_publisher(kUrl));
  EXPECT_EQ(publisher.closes, 1);
  // The prober is joined only after kick returns, so even if the registry was held during close
  // the join does not deadlock.
  EXPECT_TRUE(publisher.registry_free);
  if (publisher.prober.joinable()) publisher.prober.join();
  EXPECT_FALSE(manager.has_publisher(kUrl));
}

// A publisher without a socket and an RTSP source keeps feeding from its own thread and its own
// buffer cache while the registry is stopped.
TEST_F(registry_fixture, StopWhileABridgeIsFeeding) {
  ASSERT_TRUE(manager.start_swap_out(2));
  fake_session bridge("bridge", false), player("player");
  bridge.source = stream_source(kSourceRtsp, "rtsp://10.0.0.1/cam");
  ASSERT_TRUE(manager.add_publisher(kUrl, &bridge, true));
  manager.add_player(kUrl, &player);
  SharedBufferCache own{64, 16, 4};
  std::atomic<bool> running{true};
  std::atomic<int> fed{0};
  std::thread feeder([&] {
    uint32_t ts = 0;
    bridge.feed_media(hub_test::make_message(own, 9, 0, hub_test::avc_header()));
    while (running.load()) {
      bridge.feed_media(hub_test::make_message(own, 9, ts += 40, hub_test::key_frame('k')));
      ++fed;
    }
  });
  while (fed.load() < 50) std::this_thread::yield();
  // stop() detaches every session and removes every application while media is still arriving.
  manager.stop();
  EXPECT_EQ(bridge.application(), nullptr);
  EXPECT_EQ(player.application(), nullptr);
  EXPECT_EQ(manager.application_count(), 0u);
  const int after_stop = fed.load();
  while (fed.load() < after_stop + 50) std::this_thread::yield();  // goes on harmlessly
  running = false;
  feeder.join();
  // The bridge is no longer the publisher of any application, so its leave returns false.
  EXPECT_FALSE(manager.delete_publisher(kUrl, &bridge));
  manager.shutdown();
}

// Eight applications over four swap threads come out two per thread, and every task is removed
// when its publisher leaves.
TEST_F(registry_fixture, ManyApplicationsSpreadOverEverySwapThread) {
  ASSERT_TRUE(manager.start_swap_out(4));
  std::vector<std::unique_ptr<fake_session>> publishers;
  for (int i = 0; i < 8; ++i) {
    publishers.push_back(std::make_unique<fake_session>("p" + std::to_string(i)));
    ASSERT_TRUE(manager.add_publisher("rtmp://h/live/s" + std::to_string(i), publishers.back().get(), true));
  }
  for (int t = 0; t < 4; ++t) EXPECT_EQ(manager.swap_out_pool().task_count(t), 2u) << t;
  for (int i = 0; i < 8; ++i) manager.delete_publisher("rtmp://h/live/s" + std::to_string(i), publishers[i].get());
  for (int t = 0; t < 4; ++t) EXPECT_EQ(manager.swap_out_pool().task_count(t), 0u) << t;
  manager.shutdown();
}

// The forward factory blocks until released; housekeeping must return at once and the build must
// run on another thread, so the registry stays usable and the stream can even be deleted
// meanwhile.
TEST_F(registry_fixture, ForwardBuildRunsOffTheRegistryAndKeepsTheApplication) {
  std::mutex lock;
  std::condition_variable cond;
  bool entered = false, release = false, done = false;
  std::thread::id build_thread;
  std::string seen_name;
  hub_output_factories factories;
  factories.start_forward = [&](RTMPAppBase& application, const forward_task& task,
                                const std::string& publish_url) -> RTMPForwardBase* {
    std::unique_lock<std::mutex> guard(lock);
    build_thread = std::this_thread::get_id();
    entered = true;
    cond.notify_all();
    cond.wait(guard, [&] { return release; });
    // The application must still be alive although the registry let it go.
    seen_name = application.describe() + " " + task.target + " " + publish_url;
    done = true;
    cond.notify_all();
    return nullptr;
  };
  set_hub_output_factories(factories);

  policy_table urls, vhosts;
  policy_rule rule;
  // A vhost rule named by scheme, host and app, matching kUrl, with one forward target and a
  // rewrite base.
  rule.name = "rtmp://127.0.0.1/live";
  rule.kind = kRuleVhost;
  policy_forward entry;
  entry.target = "10.9.9.9:1935";
  entry.rewrite = "rtmp://10.9.9.9/relay";
  rule.forwards.push_back(entry);
  vhosts[rule.name] = rule;
  manager.set_policy(urls, vhosts);

  fake_session publisher("publisher");
  ASSERT_TRUE(manager.add_publisher(kUrl, &publisher, true));
  auto app = manager.find_application(kUrl);
  ASSERT_TRUE(app->update_metadata());  // an RTMP publisher's forwards wait for it
  // Only a weak reference is kept, so the test can see when the last owner lets the application
  // go.
  std::weak_ptr<RTMPApplication> watch = app;
  app.reset();

  const auto start = std::chrono::steady_clock::now();
  manager.housekeeping();
  // Housekeeping must not wait for the blocked build.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(cond.wait_for(guard, std::chrono::seconds(5), [&] { return entered; }));
  }
  EXPECT_NE(build_thread, std::this_thread::get_id());
  // The registry is free while the build blocks: the stream can go.
  EXPECT_TRUE(manager.delete_publisher(kUrl, &publisher));
  EXPECT_EQ(manager.application_count(), 0u);
  {
    std::unique_lock<std::mutex> guard(lock);
    release = true;
    cond.notify_all();
    ASSERT_TRUE(cond.wait_for(guard, std::chrono::seconds(5), [&] { return done; }));
  }
  EXPECT_NE(seen_name.find("rtmp-app(obj: "), std::string::npos);
  EXPECT_NE(seen_name.find("10.9.9.9:1935 rtmp://10.9.9.9/relay/cam"), std::string::npos);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Once the build returns, nothing else holds the application, so the weak reference should
  // expire.
  while (!watch.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(watch.expired());
  manager.shutdown();
}

// A session that leaves its stream from inside its idle check, as a
// connection closed synchronously would.
struct leaving_session : fake_session {
  leaving_session(RTMPManager& manager, std::string url) : fake_session("leaving"), manager_(manager), url_(url) {}
  void check_max_idle() override {
    fake_session::check_max_idle();
    manager_.delete_player(url_, this);
  }
  RTMPManager& manager_;
  std::string url_;
};

// Three applications: kUrl and live/a with publishers, live/b with only a player; housekeeping
// checks the sessions of published streams once each, and live/a survives first leaving because
// its publisher stays.
TEST_F(registry_fixture, HousekeepingChecksIdlenessAndSurvivesLeavingSessions) {
  fake_session publisher("publisher"), player("player");
  leaving_session first(manager, "rtmp://h/live/a"), second(manager, "rtmp://h/live/b");
  fake_session other_publisher("other publisher");
  manager.add_publisher(kUrl, &publisher, true);
  manager.add_publisher("rtmp://h/live/a", &other_publisher, true);
  manager.add_player(kUrl, &player);
  manager.add_player("rtmp://h/live/a", &first);
  manager.add_player("rtmp://h/live/b", &second);
  manager.housekeeping();
  EXPECT_EQ(publisher.idle_checks, 1);
  EXPECT_EQ(player.idle_checks, 1);
  EXPECT_EQ(first.idle_checks, 1);
  // A player of a stream without publisher waits for one instead.
  EXPECT_EQ(second.idle_checks, 0);
  EXPECT_EQ(manager.application_count(), 3u);
  manager.delete_player("rtmp://h/live/b", &second);
  manager.delete_publisher("rtmp://h/live/a", &other_publisher);
  manager.delete_player(kUrl, &player);
  manager.delete_publisher(kUrl, &publisher);
}

// set_policy swaps tables with the caller: the passed tables come back holding the previous, here
// empty, ones.
TEST_F(registry_fixture, SetPolicyHandsBackThePreviousTables) {
  policy_table urls, vhosts;
  policy_rule rule;
  rule.name = "rtmp://h/live";
  vhosts[rule.name] = rule;
  manager.set_policy(urls, vhosts);
  EXPECT_TRUE(vhosts.empty());
  policy_table got_urls, got_vhosts;
  manager.get_policy(got_urls, got_vhosts);
  EXPECT_EQ(got_vhosts.count("rtmp://h/live"), 1u);
}

// A second add for the same URL replaces the first pair; delete removes it, after which find fails
// again.
TEST_F(registry_fixture, WebRtcOffers) {
  std::string a, b;
  EXPECT_FALSE(manager.find_webrtc(kUrl, a, b));
  manager.add_webrtc(kUrl, "offer", "answer");
  manager.add_webrtc(kUrl, "offer2", "answer2");
  ASSERT_TRUE(manager.find_webrtc(kUrl, a, b));
  EXPECT_EQ(a + b, "offer2answer2");
  EXPECT_TRUE(manager.delete_webrtc(kUrl));
  EXPECT_FALSE(manager.find_webrtc(kUrl, a, b));
}

}  // namespace
