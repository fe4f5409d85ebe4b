// Forwarding rules end to end inside the hub: a published stream's rules
// become forward tasks, build passes start RTMPPusher connections through the
// registered factory against scripted servers, and the stream names that
// arrive there follow the rewrite; failed targets are tried five times,
// broken forwards are recycled, the loop marker suppresses forwards back to
// the origin, policy changes start and stop forwards, central-server requests
// add one, and the fan-out's media reaches the target on its own stream id.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "hub_test_util.h"
#include "swap_io_test_util.h"
#include "rtmp/center_stream.h"
#include "rtmp/forward_rules.h"
#include "net/tls_context.h"
#include "support/loopback.h"
#include "rtmp/rtmp_pusher.h"
#include "test_pusher_server.h"

namespace {

using hub_test::fake_session;
using pusher_test::received;
using pusher_test::script_server;

const std::string kUrl = "rtmp://127.0.0.1/live/cam";
const std::string kAppUrl = "rtmp://127.0.0.1/live";

using test_support::wait_until;

// A port that refuses connections: bound, never listening.
class refused_port {
 public:
  refused_port() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~refused_port() { close(fd_); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }
  uint16_t port = 0;

 private:
  int fd_ = -1;
};

policy_rule rule_of(const std::string& name, uint8_t kind,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
  policy_rule rule;
  rule.name = name;
  rule.kind = kind;
  for (const auto& [target, rewrite] : entries) {
    policy_forward entry;
    entry.target = target;
    entry.rewrite = rewrite;
    entry.rtmps = rewrite.find("rtmps://") != std::string::npos;
    rule.forwards.push_back(entry);
  }
  return rule;
}

// What a publish on a scripted server looked like: connect's app and tcUrl,
// publish's stream name.
struct publish_seen {
  std::string app, tc_url, stream;
};

publish_seen seen_by(script_server& server) {
  publish_seen seen;
  const std::vector<received> all = server.messages();
  if (auto connect = server.find_command(all, "connect")) {
    AMFReader reader(connect->payload, "test");
    amf_read(reader);
    amf_read(reader);
    const AMFValue props = amf_read(reader);
    if (props.object_ptr()) {
      seen.app = amf_get(*props.object_ptr(), "app").as_string();
      seen.tc_url = amf_get(*props.object_ptr(), "tcUrl").as_string();
    }
  }
  if (auto publish = server.find_command(all, "publish")) {
    AMFReader reader(publish->payload, "test");
    for (int i = 0; i < 3; ++i) amf_read(reader);
    seen.stream = amf_read(reader).as_string();
  }
  return seen;
}

class ForwardRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConfig();
    saved_ = hub_outputs();
    install_rtmp_forwarding();
    g_rtmp_config.fwdtimeout = 2000;
    publisher.app_url = kAppUrl;
    publisher.stream_name = "cam";
    publisher.connect_object["app"] = AMFValue("live");
    publisher.connect_object["tcUrl"] = AMFValue(kAppUrl);
    publisher.metadata["width"] = AMFValue::number(160);
  }
  void TearDown() override {
    if (published_) manager.delete_publisher(kUrl, &publisher);
    manager.shutdown();
    set_hub_output_factories(saved_);
    ResetConfig();
  }

  // Publishes with the tables installed; the metadata makes the forwards
  // pending as an RTMP publisher's are.
  std::shared_ptr<RTMPApplication> publish(policy_table urls, policy_table vhosts) {
    manager.set_policy(urls, vhosts);
    EXPECT_TRUE(manager.add_publisher(kUrl, &publisher, true));
    published_ = true;
    auto app = manager.find_application(kUrl);
    app->update_metadata();
    EXPECT_TRUE(app->forward_build_due());
    return app;
  }

  // Wraps the factory to count the tries and the tries left they carry.
  void count_tries() {
    hub_output_factories factories = hub_outputs();
    factories.start_forward = [this](RTMPAppBase& app, const forward_task& task, const std::string& url) {
      {
        std::lock_guard<std::mutex> guard(tries_lock);
        tries.push_back(task.tries);
      }
      RTMPForwardBase* forward = start_rtmp_forward(app, task, url);
      finished_tries.fetch_add(1);
      return forward;
    };
    set_hub_output_factories(factories);
  }

  RTMPManager manager;
  fake_session publisher{"publisher"};
  std::mutex tries_lock;
  std::vector<int> tries;
  std::atomic<int> finished_tries{0};

 private:
  hub_output_factories saved_;
  bool published_ = false;
};

}  // namespace

// vhost rewrite: the rewrite's application with the publisher's stream name;
// url rewrite: exactly the rewrite; no rewrite: the publisher's own names.
TEST_F(ForwardRules, RewriteGivesThePublishedNames) {
  script_server server;
  server.start();
  const std::string base = "rtmp://" + server.target();
  const struct {
    uint8_t kind;
    std::string rewrite;
    publish_seen expected;
  } cases[] = {
      {kRuleVhost, base + "/app2", {"app2", base + "/app2", "cam"}},
      {kRuleUrl, base + "/app2/x", {"app2", base + "/app2", "x"}},
      {kRuleVhost, "", {"live", kAppUrl, "cam"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rewrite);
    script_server target;
    target.start();
    policy_table urls, vhosts;
    std::string rewrite = c.rewrite;
    if (!rewrite.empty()) rewrite.replace(0, base.size(), "rtmp://" + target.target());
    if (c.kind == kRuleVhost)
      vhosts[kAppUrl] = rule_of(kAppUrl, kRuleVhost, {{target.target(), rewrite}});
    else
      urls[kUrl] = rule_of(kUrl, kRuleUrl, {{target.target(), rewrite}});
    auto app = publish(urls, vhosts);
    app->build_forwards();
    EXPECT_EQ(app->forward_count(), 1u);
    const publish_seen seen = seen_by(target);
    std::string tc_url = c.expected.tc_url;
    if (!c.rewrite.empty()) tc_url.replace(0, base.size(), "rtmp://" + target.target());
    EXPECT_EQ(seen.app, c.expected.app);
    EXPECT_EQ(seen.tc_url, tc_url);
    EXPECT_EQ(seen.stream, c.expected.stream);
    manager.delete_publisher(kUrl, &publisher);
    EXPECT_TRUE(target.wait_for([&] { return target.peer_closed.load(); }));
  }
}

TEST_F(ForwardRules, FailedTargetIsTriedFiveTimes) {
  refused_port refused;
  count_tries();
  policy_table urls, vhosts;
  vhosts[kAppUrl] = rule_of(kAppUrl, kRuleVhost, {{refused.target(), ""}});
  auto app = publish(urls, vhosts);
  for (int pass = 0; pass < 8; ++pass) app->build_forwards();
  EXPECT_EQ(tries, (std::vector<int>{4, 3, 2, 1, 0}));
  EXPECT_EQ(app->forward_count(), 0u);
  CAutoLock guard(app->subscriber_lock);
  EXPECT_TRUE(app->pending_forwards.empty());
}

// A target that refuses the publish costs a try, said so in the log, and is
// not reported as a time-out.
TEST_F(ForwardRules, RefusedPublishIsLoggedAsAFailedTry) {
  script_server target;
  target.status_code = "NetStream.Publish.BadName";
  target.status_level = "error";
  target.start();
  policy_table urls, vhosts;
  vhosts[kAppUrl] = rule_of(kAppUrl, kRuleVhost, {{target.target(), ""}});
  auto app = publish(urls, vhosts);
  swap_io_test::log_capture log;
  app->build_forwards();
  const std::string text = log.text();
  EXPECT_NE(text.find("build forward(" + target.target() + ") failed(try: 4)!"), std::string::npos) << text;
  EXPECT_NE(text.find("publish refused(NetStream.Publish.BadName)"), std::string::npos) << text;
  EXPECT_EQ(text.find("timeout"), std::string::npos) << text;
  EXPECT_EQ(app->forward_count(), 0u);
  CAutoLock guard(app->subscriber_lock);
  ASSERT_EQ(app->pending_forwards.size(), 1u);
  EXPECT_EQ(app->pending_forwards.front().tries, 4);
}

TEST_F(ForwardRules, SameTargetAndRewriteStartOneForward) {
  script_server target;
  target.start();
  count_tries();
  policy_table urls, vhosts;
  vhosts[kAppUrl] = rule_of(kAppUrl, kRuleVhost, {{target.target(), ""}, {target.target(), ""}});
  auto app = publish(urls, vhosts);
  app->build_forwards();
  EXPECT_EQ(app->forward_count(), 1u);
  EXPECT_EQ(tries.size(), 1u);
  CAutoLock guard(app->subscriber_lock);
  EXPECT_TRUE(app->pending_forwards.empty());
}

TEST_F(ForwardRules, BrokenForwardIsRecycledWithFreshTries) {
  auto target = std::make_unique<script_server>();
  target->start();
  const std::string address = target->target();
  policy_table urls, vhosts;
  vhosts[kAppUrl] = rule_of(kAppUrl, kRuleVhost, {{address, ""}});
  auto app = publish(urls, vhosts);
  app->build_forwards();
  ASSERT_EQ(app->forward_count(), 1u);
  RTMPForwardBase* forward = nullptr;
  {
    CAutoLock guard(app->subscriber_lock);
    forward = app->forwards.front();
  }
  target.reset();  // the target goes away
  ASSERT_TRUE(wait_until([&] { return forward->is_closed(); }));
  app->recycle_forwards();
  EXPECT_EQ(app->forward_count(), 0u);
  CAutoLock guard(app->subscriber_lock);
  ASSERT_EQ(app->pending_forwards.size(), 1u);
  EXPECT_EQ(app->pending_forwards.front().tries, 5);
  EXPECT_EQ(app->pending_forwards.front().target, address);
}

// A stream that came from a server of this kind (its connect object carries
// that server's RTMP port) is not sent back to that address and port.
TEST_F(ForwardRules, LoopMarkerStopsTheForwardBack) {
  script_server other;
  other.start();
  count_tries();
  publisher.connect_object["corvane"] = AMFValue("1935");  // peer is 127.0.0.1:50000
  policy_table urls, vhosts;
  vhosts[kAppUrl] = rule_of(kAppUrl, kRuleVhost, {{"127.0.0.1:1935", ""}, {other.target(), ""}});
  auto app = publish(urls, vhosts);
  app->build_forwards();
  EXPECT_EQ(tries.size(), 1u);  // only the other server was tried
  EXPECT_EQ(app->forward_count(), 1u);
  // Our own forward carries the marker with this server's port.
  const auto connect = other.find_command(other.messages(), "connect");
  ASSERT_TRUE(connect);
  AMFReader reader(connect->payload, "test");
  amf_read(reader);
  amf_read(reader);
  EXPECT_EQ(amf_get(*amf_read(reader).object_ptr(), "corvane").as_string(), std::to_string(g_rtmp_config.port));
}

TEST_F(ForwardRules, PolicyChangeStartsAndStopsForwards) {
  script_server first, second;
  first.start();
  second.start();
  policy_table urls, vhosts;
  vhosts[kAppUrl] = rule_of(kAppUrl, kRuleVhost, {{first.target(), ""}});
  auto app = publish(urls, vhosts);
  app->build_forwards();
  ASSERT_EQ(app->forward_count(), 1u);

  policy_table new_urls, new_vhosts;
  new_vhosts[kAppUrl] = rule_of(kAppUrl, kRuleVhost, {{second.target(), ""}});
  manager.set_policy(new_urls, new_vhosts);
  EXPECT_TRUE(first.wait_for([&] { return first.peer_closed.load(); }));  // stopped
  EXPECT_EQ(app->forward_count(), 0u);
  EXPECT_TRUE(app->forward_build_due());
  app->build_forwards();
  EXPECT_EQ(app->forward_count(), 1u);
  EXPECT_EQ(seen_by(second).stream, "cam");

  policy_table empty_urls, empty_vhosts;
  manager.set_policy(empty_urls, empty_vhosts);
  EXPECT_TRUE(second.wait_for([&] { return second.peer_closed.load(); }));
  EXPECT_EQ(app->forward_count(), 0u);
}

TEST_F(ForwardRules, CentralServerRequestAddsAForward) {
  script_server target;
  target.start();
  policy_table urls, vhosts;
  manager.set_policy(urls, vhosts);
  ASSERT_TRUE(manager.add_publisher(kUrl, &publisher, true));
  auto app = manager.find_application(kUrl);
  center_stream request;
  request.type = kCenterForwardTask;
  request.url = kUrl;
  request.target = target.target();
  request.rewrite = "rtmp://" + target.target() + "/edge";
  EXPECT_TRUE(manager.exec_forward_task(request));
  EXPECT_TRUE(manager.exec_forward_task(request));  // the same again: nothing more
  app->build_forwards();
  EXPECT_EQ(app->forward_count(), 1u);
  const publish_seen seen = seen_by(target);
  EXPECT_EQ(seen.app, "edge");
  EXPECT_EQ(seen.stream, "cam");
  manager.delete_publisher(kUrl, &publisher);
}

// The fan-out hands the forward the stream's shared encodings and sends the
// sequence headers with message stream 1; the target, which assigned stream
// 3, must see everything on stream 3 with the right timestamps.
TEST_F(ForwardRules, FanOutReachesTheTargetOnItsStream) {
  ASSERT_TRUE(manager.start_swap_out(1));
  script_server target;
  target.assigned_stream = 3;
  target.start();
  policy_table urls, vhosts;
  vhosts[kAppUrl] = rule_of(kAppUrl, kRuleVhost, {{target.target(), ""}});
  auto app = publish(urls, vhosts);
  app->build_forwards();
  ASSERT_EQ(app->forward_count(), 1u);

  SharedBufferCache pool{64, 16, 4};
  auto feed = [&](uint8_t type, uint32_t ts, const std::string& body) {
    app->on_media(hub_test::make_message(pool, type, ts, body));
  };
  feed(9, 0, hub_test::avc_header());
  feed(8, 0, hub_test::aac_header());
  feed(9, 1000, hub_test::key_frame('a'));
  feed(8, 1010, hub_test::aac_frame('b'));
  feed(9, 1040, hub_test::inter_frame('c'));
  feed(8, 1033, hub_test::aac_frame('d'));
  feed(9, 1080, hub_test::inter_frame('e'));
  auto media = [&] {
    std::vector<received> out;
    for (const received& m : target.messages())
      if (m.type == 8 || m.type == 9) out.push_back(m);
    return out;
  };
  ASSERT_TRUE(wait_until([&] {
    const auto got = media();
    return !got.empty() && got.back().payload == hub_test::inter_frame('e');
  }));
  const std::vector<received> got = media();
  // Every message on the stream the target assigned, headers included.
  for (const received& m : got) EXPECT_EQ(m.stream_id, 3u);
  // The frames with their own timestamps, in order, after the headers.
  const std::vector<std::pair<std::string, uint32_t>> frames = {
      {hub_test::key_frame('a'), 1000}, {hub_test::aac_frame('b'), 1010}, {hub_test::inter_frame('c'), 1040},
      {hub_test::aac_frame('d'), 1033}, {hub_test::inter_frame('e'), 1080}};
  size_t next = 0;
  bool video_header_first = false, audio_header_first = false, audio_seen = false;
  for (const received& m : got) {
    if (m.payload == hub_test::avc_header() && next == 0) video_header_first = true;
    if (m.payload == hub_test::aac_header() && !audio_seen) audio_header_first = true;
    if (m.type == 8 && m.payload != hub_test::aac_header()) audio_seen = true;
    if (next < frames.size() && m.payload == frames[next].first) {
      EXPECT_EQ(m.timestamp, frames[next].second) << next;
      ++next;
    }
  }
  EXPECT_EQ(next, frames.size());
  EXPECT_TRUE(video_header_first);
  EXPECT_TRUE(audio_header_first);
}

TEST_F(ForwardRules, RtmpsRewriteConnectsWithTls) {
  std::string cert, key;
  if (!pusher_test::make_test_certificate(cert, key)) GTEST_SKIP() << "openssl not available";
  ssl_startup();
  {
    script_server target;
    target.tls_cert = cert;
    target.tls_key = key;
    target.start();
    policy_table urls, vhosts;
    vhosts[kAppUrl] = rule_of(kAppUrl, kRuleVhost, {{target.target(), "rtmps://" + target.target() + "/secure"}});
    ASSERT_TRUE(vhosts[kAppUrl].forwards[0].rtmps);
    auto app = publish(urls, vhosts);
    app->build_forwards();
    EXPECT_EQ(app->forward_count(), 1u);
    EXPECT_TRUE(target.tls_accepted.load());
    const publish_seen seen = seen_by(target);
    EXPECT_EQ(seen.tc_url, "rtmps://" + target.target() + "/secure");
    EXPECT_EQ(seen.stream, "cam");
    manager.delete_publisher(kUrl, &publisher);
  }
  ssl_cleanup();
}

// A target that accepts the connection and never answers holds a build pass
// for the handshake wait; the scheduler's upkeep and the registry must not
// wait for it.
TEST_F(ForwardRules, SilentTargetNeverBlocksTheScheduler) {
  g_rtmp_config.fwdtimeout = 1500;
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(silent, 4);  // never accepted: the kernel completes the connect
  socklen_t len = sizeof(a);
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  count_tries();
  policy_table urls, vhosts;
  vhosts[kAppUrl] = rule_of(kAppUrl, kRuleVhost, {{"127.0.0.1:" + std::to_string(ntohs(a.sin_port)), ""}});
  auto app = publish(urls, vhosts);

  auto timed = [](const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_LT(timed([&] { manager.housekeeping(); }), std::chrono::milliseconds(200));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> guard(tries_lock);
    return !tries.empty();
  }));
  // The try is now waiting for the handshake answer.
  EXPECT_EQ(finished_tries.load(), 0);
  fake_session other("other");
  EXPECT_LT(timed([&] {
    manager.housekeeping();
    EXPECT_TRUE(manager.add_publisher("rtmp://127.0.0.1/live/other", &other, true));
    EXPECT_TRUE(manager.delete_publisher("rtmp://127.0.0.1/live/other", &other));
  }), std::chrono::milliseconds(200));
  EXPECT_TRUE(wait_until([&] { return finished_tries.load() == 1; }, 5000));
  EXPECT_EQ(app->forward_count(), 0u);
  close(silent);
}

// One stream's forward that hangs on a silent target (connected, never
// answering the handshake) must not hold back another stream's forward:
// passes of different streams run side by side, while the hanging stream
// gets no second pass of its own until its first one ends.
TEST_F(ForwardRules, SilentTargetDoesNotDelayAnotherStreamsForward) {
  g_rtmp_config.fwdtimeout = 4000;
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(silent, 4);
  socklen_t len = sizeof(a);
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string silent_target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  script_server working;
  working.start();

  const std::string other_url = "rtmp://127.0.0.1/live/other";
  count_tries();
  policy_table urls, vhosts;
  urls[kUrl] = rule_of(kUrl, kRuleUrl, {{silent_target, ""}});
  urls[other_url] = rule_of(other_url, kRuleUrl, {{working.target(), ""}});
  auto hanging = publish(urls, vhosts);
  manager.housekeeping();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> guard(tries_lock);
    return !tries.empty();
  }));
  const auto hang_start = std::chrono::steady_clock::now();

  fake_session other("other");
  other.app_url = kAppUrl;
  other.stream_name = "other";
  other.connect_object = publisher.connect_object;
  other.metadata = publisher.metadata;
  ASSERT_TRUE(manager.add_publisher(other_url, &other, true));
  auto prompt = manager.find_application(other_url);
  ASSERT_TRUE(prompt);
  prompt->update_metadata();
  manager.housekeeping();
  EXPECT_TRUE(wait_until([&] { return prompt->forward_count() == 1; }, 2500));
  EXPECT_LT(std::chrono::steady_clock::now() - hang_start, std::chrono::milliseconds(3000));
  // Only the prompt stream's try has ended; the silent one is still waiting.
  EXPECT_EQ(finished_tries.load(), 1);
  EXPECT_EQ(hanging->forward_count(), 0u);
  EXPECT_EQ(seen_by(working).stream, "other");
  // Another tick while the pass hangs queues no second pass of that stream.
  EXPECT_TRUE(hanging->build_queued.load());
  manager.housekeeping();
  EXPECT_LE(manager.forward_builder_count(), RTMPManager::kForwardBuilders);

  EXPECT_TRUE(wait_until([&] { return finished_tries.load() == 2; }, 8000));
  {
    std::lock_guard<std::mutex> guard(tries_lock);
    EXPECT_EQ(tries, (std::vector<int>{4, 4}));
  }
  EXPECT_TRUE(wait_until([&] { return !hanging->build_queued.load(); }, 2000));
  manager.delete_publisher(other_url, &other);
  close(silent);
}
