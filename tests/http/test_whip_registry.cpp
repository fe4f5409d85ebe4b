// WHIP/WHEP application registry and STUN-user registry, with scripted
// stand-ins for the WebRTC service's relay objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "http/http_test_support.h"
#include "http/whip_registry.h"

namespace {

// Shared counters for the lifetime checks. A count of zero at the end of a test means every
// endpoint or application handed over was destroyed. Each fake_app adds at most one to
// sockets_stopped.
struct lifetimes {
  int endpoints_alive = 0;
  int applications_alive = 0;
  int sockets_stopped = 0;
};

class fake_whip : public WebRtcWhipEndpoint {
 public:
  // Each construction adds one to endpoints_alive and the destructor takes it back. The offer
  // lines carry the codec as their second element: "opus/48000/2" for audio and "H264/90000" for
  // video.
  explicit fake_whip(lifetimes& life, bool has_transport = true) : life_(life), has_transport_(has_transport) {
    ++life_.endpoints_alive;
    app_name = "live";
    stream_name = "cam1";
    offer_audio_rtpmap = {"rtpmap:111", "opus/48000/2"};
    offer_video_rtpmap = {"rtpmap:96", "H264/90000"};
    offer_audio_fmtp = {"fmtp:111", "minptime=10;useinbandfec=1"};
    offer_video_fmtp = {"fmtp:96", "level-asymmetry-allowed=1;packetization-mode=1"};
  }
  ~fake_whip() override { --life_.endpoints_alive; }
  // Copies the offer lines into the answer lines and writes element 1 of each rtpmap to the
  // application as its description. Without transport it returns before touching anything,
  // including answer.
  void create_answer(std::string& answer) override;

  // Set by fake_app::set_publisher. create_answer dereferences it, so it must be set before the
  // registry asks for an answer.
  HttpWebRtcApplication* app = nullptr;
  sdp_line_values offer_audio_rtpmap, offer_video_rtpmap, offer_audio_fmtp, offer_video_fmtp;

 private:
  lifetimes& life_;
  // When false, create_answer leaves answer and all four answer lines as they were. The
  // bare-publisher case checks this.
  bool has_transport_;
};

class fake_whep : public WebRtcWhepEndpoint {
 public:
  explicit fake_whep(lifetimes& life) : life_(life) { ++life_.endpoints_alive; }
  ~fake_whep() override { --life_.endpoints_alive; }
  // Records the publisher's codec and fmtp as the application reports them, joined by "|". Tests
  // can then check what a player would be offered.
  void create_answer(std::string& answer) override;

  HttpWebRtcApplication* app = nullptr;
  // Makes fake_app::check_timeout move this player out as expired.
  bool idle = false;
  std::string seen_audio, seen_video;

 private:
  lifetimes& life_;
};

// Holds one publisher pointer and a deque of player pointers but never deletes them. The lifetime
// counters show whether the registry does.
class fake_app : public HttpWebRtcApplication {
 public:
  fake_app(lifetimes& life, bool init_ok) : life_(life), init_ok_(init_ok) { ++life_.applications_alive; }
  ~fake_app() override { --life_.applications_alive; }

  // Stores the URL and returns the fixed init_ok. This lets a test make setup fail after the
  // factory has already built the application.
  bool init(const std::string& url) override {
    url_ = url;
    return init_ok_;
  }
  void set_publisher(WebRtcWhipEndpoint* endpoint) override {
    publisher_ = endpoint;
    // Links the endpoint back so its create_answer can write the descriptions. The cast assumes
    // every publisher passed here is a fake_whip.
    static_cast<fake_whip*>(endpoint)->app = this;
  }
  // Succeeds only for the current publisher's id. Clearing the publisher also stops the server,
  // which sockets_stopped counts.
  bool remove_publisher(uint64_t id) override {
    if (publisher_ == nullptr || publisher_->id() != id) return false;
    publisher_ = nullptr;
    stop_server();
    return true;
  }
  WebRtcWhipEndpoint* publisher() const override { return publisher_; }
  // Appends rather than replaces, so one deque can collect players from several calls. players_ is
  // left empty.
  void take_players(std::deque<WebRtcWhepEndpoint*>& out) override {
    out.insert(out.end(), players_.begin(), players_.end());
    players_.clear();
  }
  void add_player(WebRtcWhepEndpoint* endpoint) override {
    players_.push_back(endpoint);
    static_cast<fake_whep*>(endpoint)->app = this;
  }
  // Returns the detached pointer without deleting it, so disposal falls to the caller. An unknown
  // id gives nullptr.
  WebRtcWhepEndpoint* remove_player(uint64_t id) override {
    auto it = std::find_if(players_.begin(), players_.end(), [id](WebRtcWhepEndpoint* p) { return p->id() == id; });
    if (it == players_.end()) return nullptr;
    WebRtcWhepEndpoint* found = *it;
    players_.erase(it);
    return found;
  }
  // With an idle publisher, every player goes into dead and true reports the whole application as
  // expired. Otherwise only players flagged idle are moved, in order, and false keeps the
  // application.
  bool check_timeout(std::deque<WebRtcWhepEndpoint*>& dead) override {
    if (publisher_idle) {
      take_players(dead);
      return true;
    }
    // erase returns the next position, so the iterator advances only when nothing was removed.
    for (auto it = players_.begin(); it != players_.end();) {
      if (static_cast<fake_whep*>(*it)->idle) {
        dead.push_back(*it);
        it = players_.erase(it);
      } else {
        ++it;
      }
    }
    return false;
  }
  // stopped_ makes repeated calls count once, so sockets_stopped equals the number of applications
  // whose server was stopped.
  void stop_server() override {
    if (!stopped_) ++life_.sockets_stopped;
    stopped_ = true;
  }
  const std::string& url() const override { return url_; }

  // When set, the next check_timeout treats the whole application as expired.
  bool publisher_idle = false;
  size_t players() const { return players_.size(); }

 private:
  lifetimes& life_;
  bool init_ok_;
  bool stopped_ = false;
  std::string url_;
  WebRtcWhipEndpoint* publisher_ = nullptr;
  std::deque<WebRtcWhepEndpoint*> players_;
};

// The size checks keep an empty rtpmap from being indexed. A publisher with cleared video lines
// gets "" as its video description.
void fake_whip::create_answer(std::string& answer) {
  if (!has_transport_) return;
  audio_rtpmap = offer_audio_rtpmap;
  video_rtpmap = offer_video_rtpmap;
  audio_fmtp = offer_audio_fmtp;
  video_fmtp = offer_video_fmtp;
  app->audio_description = audio_rtpmap.size() > 1 ? audio_rtpmap[1] : "";
  app->video_description = video_rtpmap.size() > 1 ? video_rtpmap[1] : "";
  answer = "v=0 publisher answer";
}

// Runs after the player is attached, so the values come from whatever the publisher's
// create_answer stored. A video-less publisher yields "|".
void fake_whep::create_answer(std::string& answer) {
  seen_audio = app->publisher_audio_codec() + "|" + app->publisher_audio_fmtp();
  seen_video = app->publisher_video_codec() + "|" + app->publisher_video_fmtp();
  answer = "v=0 player answer";
}

const char kUrl[] = "webrtc://10.0.0.5:8080/live/cam1?token=1";

class WhipRegistryTest : public testing::Test {
 protected:
  // The factory reads init_ok at call time and records each new application in last_app. Setting
  // init_ok before add_publisher makes the next init fail.
  void SetUp() override {
    registry.set_application_factory([this]() -> HttpWebRtcApplication* {
      auto* app = new fake_app(life, init_ok);
      last_app = app;
      return app;
    });
  }

  // Expects acceptance and the scripted answer. From here the registry owns the endpoint, as the
  // counters at the end of the tests confirm.
  fake_whip* publish(const std::string& url = kUrl) {
    auto* endpoint = new fake_whip(life);
    std::string answer;
    EXPECT_TRUE(registry.add_publisher(url, endpoint, answer));
    EXPECT_EQ(answer, "v=0 publisher answer");
    return endpoint;
  }

  lifetimes life;
  bool init_ok = true;
  fake_app* last_app = nullptr;
  // Declared last so it is destroyed first, while life still exists for the destructors that
  // decrement it.
  WebRtcApplicationRegistry registry;
};

}  // namespace

TEST(WebRtcUrlKey, Forms) {
  struct row {
    const char* url;
    bool ok;
    const char* key;
  };
  const row rows[] = {
      {"webrtc://h/live/cam1?x=1", true, "live/cam1"},
      {"webrtc://10.0.0.5:8080/live/cam1", true, "live/cam1"},
      {"webrtc://h/", true, ""},
      {"webrtc://host-only", false, "webrtc://host-only"},
      {"live/cam1", false, "live/cam1"},
      {"", false, ""},
  };
  for (const row& r : rows) {
    std::string key = "stale";
    EXPECT_EQ(webrtc_url_key(r.url, key), r.ok) << r.url;
    EXPECT_EQ(key, r.key) << r.url;
  }
}

// The codec is the text before the first '/' of the second value, and only an "rtpmap:" first
// value counts. "VP8" without a slash comes back whole.
TEST(SdpLineValues, CodecAndFormatParameters) {
  EXPECT_EQ(sdp_rtpmap_codec({"rtpmap:96", "H264/90000"}), "H264");
  EXPECT_EQ(sdp_rtpmap_codec({"rtpmap:111", "opus/48000/2"}), "opus");
  EXPECT_EQ(sdp_rtpmap_codec({"rtpmap:96", "VP8"}), "VP8");
  EXPECT_EQ(sdp_rtpmap_codec({"fmtp:96", "H264/90000"}), "");
  EXPECT_EQ(sdp_rtpmap_codec({}), "");
  // Parameters written with "; " come out as their first value only.
  EXPECT_EQ(sdp_fmtp_params({"fmtp:96", "packetization-mode=1;", "profile-level-id=42e01f"}),
            "packetization-mode=1;");
  EXPECT_EQ(sdp_fmtp_params({"fmtp:96"}), "");
}

// The player's URL differs only in host, yet it joins the publisher's application. Its answer
// shows codec names cut at '/' and fmtp values as given.
TEST_F(WhipRegistryTest, PublishPlayAndWhepSeesPublisherDescription) {
  fake_whip* publisher = publish();
  ASSERT_NE(last_app, nullptr);
  EXPECT_EQ(registry.application_count(), 1u);

  auto* player = new fake_whep(life);
  std::string answer;
  ASSERT_TRUE(registry.add_player("webrtc://other-host/live/cam1", player, answer));
  EXPECT_EQ(answer, "v=0 player answer");
  EXPECT_EQ(player->seen_audio, "opus|minptime=10;useinbandfec=1");
  EXPECT_EQ(player->seen_video, "H264|level-asymmetry-allowed=1;packetization-mode=1");

  // The descriptions are the full second rtpmap values stored by fake_whip::create_answer, not
  // just the codec names.
  webrtc_application_info info = registry.find_application(kUrl);
  EXPECT_EQ(info.application, last_app);
  EXPECT_EQ(info.audio_description, "opus/48000/2");
  EXPECT_EQ(info.video_description, "H264/90000");
  // Streams are listed as app;stream from the publisher's names, and applications by the URL that
  // created them.
  EXPECT_EQ(registry.list_whip_streams(), std::deque<std::string>{"live;cam1"});
  EXPECT_EQ(registry.list_application_urls(), std::deque<std::string>{kUrl});

  const uint64_t player_id = player->id();
  EXPECT_TRUE(registry.delete_player(kUrl, player_id));
  EXPECT_FALSE(registry.delete_player(kUrl, player_id));  // already gone, deleted
  // Removing the publisher removes the application, so both counters reach zero and the URL no
  // longer resolves.
  EXPECT_TRUE(registry.delete_publisher(kUrl, publisher->id()));
  EXPECT_EQ(registry.application_count(), 0u);
  EXPECT_EQ(life.endpoints_alive, 0);
  EXPECT_EQ(life.applications_alive, 0);
  EXPECT_EQ(registry.find_application(kUrl).application, nullptr);
}

TEST_F(WhipRegistryTest, PublisherWithoutVideoOrTransportGivesEmptyDescription) {
  auto* publisher = new fake_whip(life);
  publisher->offer_video_rtpmap.clear();
  publisher->offer_video_fmtp.clear();
  std::string answer;
  ASSERT_TRUE(registry.add_publisher(kUrl, publisher, answer));
  auto* player = new fake_whep(life);
  ASSERT_TRUE(registry.add_player(kUrl, player, answer));
  // Cleared video lines give an empty codec and an empty fmtp around the "|".
  EXPECT_EQ(player->seen_video, "|");
  EXPECT_EQ(player->seen_audio, "opus|minptime=10;useinbandfec=1");

  auto* bare = new fake_whip(life, /*has_transport=*/false);
  ASSERT_TRUE(registry.add_publisher("webrtc://h/live/bare", bare, answer));
  // answer still held "v=0 player answer" here. Expecting "" shows add_publisher empties it even
  // when create_answer writes nothing.
  EXPECT_EQ(answer, "");
  webrtc_application_info info = registry.find_application("webrtc://h/live/bare");
  EXPECT_EQ(info.audio_description, "");
  EXPECT_EQ(info.application->publisher_audio_codec(), "");
}

// Refused endpoints sit in unique_ptr, so the registry is expected not to delete them on refusal.
TEST_F(WhipRegistryTest, RefusalsLeaveStateAndOwnershipAlone) {
  fake_whip* first = publish();
  http_test::log_capture log;

  // A second publisher for the same stream stays the caller's.
  auto second = std::make_unique<fake_whip>(life);
  std::string answer;
  EXPECT_FALSE(registry.add_publisher(kUrl, second.get(), answer));
  EXPECT_EQ(last_app->publisher(), first);

  // WHEP for a stream without application.
  auto player = std::make_unique<fake_whep>(life);
  EXPECT_FALSE(registry.add_player("webrtc://h/live/none", player.get(), answer));

  // WHIP DELETE with an endpoint that is not the publisher.
  EXPECT_FALSE(registry.delete_publisher(kUrl, second->id()));
  // An id of 0 is refused like any unknown id.
  EXPECT_FALSE(registry.delete_publisher(kUrl, 0));
  EXPECT_FALSE(registry.delete_publisher("webrtc://h/live/none", first->id()));
  EXPECT_FALSE(registry.delete_player("webrtc://h/live/none", player->id()));
  EXPECT_FALSE(registry.delete_player(kUrl, first->id()));  // the publisher is no player
  EXPECT_EQ(registry.application_count(), 1u);

  // Checks that each refusal path above wrote its log message.
  std::string text = log.text();
  EXPECT_NE(text.find("http-manager has exist publisher(obj: "), std::string::npos);
  EXPECT_NE(text.find("failed(no application)!"), std::string::npos);
  EXPECT_NE(text.find("failed(notfound)!"), std::string::npos);
  EXPECT_NE(text.find("http-manager delete player(obj: "), std::string::npos);
}

// Covers two failures before anything is registered. When init returns false, the application the
// factory built must be destroyed again. With no factory at all, the failure is logged as "no
// memory". In both cases the endpoint stays with the test.
TEST_F(WhipRegistryTest, NoFactoryOrFailedInitEntersNothing) {
  auto endpoint = std::make_unique<fake_whip>(life);
  std::string answer;
  init_ok = false;
  EXPECT_FALSE(registry.add_publisher(kUrl, endpoint.get(), answer));
  EXPECT_EQ(life.applications_alive, 0);

  registry.set_application_factory(nullptr);
  http_test::log_capture log;
  EXPECT_FALSE(registry.add_publisher(kUrl, endpoint.get(), answer));
  EXPECT_NE(log.text().find("failed(no memory)!"), std::string::npos);
  EXPECT_EQ(registry.application_count(), 0u);
}

TEST_F(WhipRegistryTest, DeletePublisherEndsPlayers) {
  fake_whip* publisher = publish();
  std::string answer;
  // Three players plus the publisher make four live endpoints.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(registry.add_player(kUrl, new fake_whep(life), answer));
  EXPECT_EQ(life.endpoints_alive, 4);
  // Deleting the publisher is expected to delete its players too and to stop the server exactly
  // once.
  EXPECT_TRUE(registry.delete_publisher(kUrl, publisher->id()));
  EXPECT_EQ(life.endpoints_alive, 0);
  EXPECT_EQ(life.sockets_stopped, 1);
}

// The first sweep deletes only cam1's idle player, leaving 2 publishers + 2 players = 4 endpoints.
// The second sweep drops cam2 with its publisher and player, leaving 2 endpoints and 1
// application.
TEST_F(WhipRegistryTest, SweepRemovesIdlePlayersAndDeadPublishers) {
  publish();
  fake_app* cam1 = last_app;
  publish("webrtc://h/live/cam2");
  fake_app* cam2 = last_app;
  std::string answer;
  auto* idle = new fake_whep(life);
  idle->idle = true;
  ASSERT_TRUE(registry.add_player(kUrl, idle, answer));
  ASSERT_TRUE(registry.add_player(kUrl, new fake_whep(life), answer));
  ASSERT_TRUE(registry.add_player("webrtc://h/live/cam2", new fake_whep(life), answer));

  registry.check_applications();
  EXPECT_EQ(registry.application_count(), 2u);
  EXPECT_EQ(cam1->players(), 1u);
  EXPECT_EQ(life.endpoints_alive, 4);

  cam2->publisher_idle = true;
  registry.check_applications();
  EXPECT_EQ(registry.application_count(), 1u);
  EXPECT_EQ(life.endpoints_alive, 2);
  EXPECT_EQ(life.applications_alive, 1);
  EXPECT_EQ(registry.find_application("webrtc://h/live/cam2").application, nullptr);
}

// A registry going out of scope is expected to delete its applications and every endpoint they
// hold.
TEST_F(WhipRegistryTest, DestructorReleasesEverything) {
  {
    WebRtcApplicationRegistry local;
    local.set_application_factory([this]() -> HttpWebRtcApplication* { return new fake_app(life, true); });
    std::string answer;
    ASSERT_TRUE(local.add_publisher(kUrl, new fake_whip(life), answer));
    ASSERT_TRUE(local.add_player(kUrl, new fake_whep(life), answer));
  }
  EXPECT_EQ(life.endpoints_alive, 0);
  EXPECT_EQ(life.applications_alive, 0);
}

// A name maps to one transport at a time and a null transport is refused. bind_tcp_handler calls
// the handler only for a registered name, passing that name's transport.
TEST(StunUserRegistry, AddRemoveBind) {
  StunUserRegistry registry;
  auto* first = reinterpret_cast<RtcTransport*>(0x1000);
  auto* second = reinterpret_cast<RtcTransport*>(0x2000);
  EXPECT_TRUE(registry.add_stun_user("abc:def", first));
  EXPECT_FALSE(registry.add_stun_user("abc:def", second));  // duplicate name
  EXPECT_FALSE(registry.add_stun_user("x:y", nullptr));

  RtcTransport* bound = nullptr;
  EXPECT_TRUE(registry.bind_tcp_handler("abc:def", [&](RtcTransport* t) { bound = t; }));
  EXPECT_EQ(bound, first);
  bound = nullptr;
  EXPECT_FALSE(registry.bind_tcp_handler("nobody:here", [&](RtcTransport* t) { bound = t; }));
  EXPECT_EQ(bound, nullptr);

  // The refused duplicate cannot unregister the owner of the name.
  EXPECT_FALSE(registry.remove_stun_user("abc:def", second));
  EXPECT_EQ(registry.stun_user_count(), 1u);
  EXPECT_TRUE(registry.remove_stun_user("abc:def", first));
  // Without a transport argument, removal goes by name alone and fails once the name is gone.
  EXPECT_FALSE(registry.remove_stun_user("abc:def"));
  // After removal the name is free for a different transport.
  EXPECT_TRUE(registry.add_stun_user("abc:def", second));
  EXPECT_TRUE(registry.remove_stun_user("abc:def"));
}

// The writer adds u:(i%16) and removes u:((i+8)%16) while the main thread binds, so names appear
// and vanish concurrently. Any handler that runs must still get the one registered transport.
TEST(StunUserRegistry, ConcurrentAddRemoveAndBind) {
  StunUserRegistry registry;
  auto* transport = reinterpret_cast<RtcTransport*>(0x1000);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      registry.add_stun_user("u:" + std::to_string(i % 16), transport);
      registry.remove_stun_user("u:" + std::to_string((i + 8) % 16), transport);
    }
  });
  int binds = 0;
  for (int i = 0; i < 2000; ++i) {
    registry.bind_tcp_handler("u:" + std::to_string(i % 16), [&](RtcTransport* t) {
      EXPECT_EQ(t, transport);
      ++binds;
    });
  }
  writer.join();
  // Only u:0 to u:15 are ever added, so at most 16 can remain. The exact count and binds depend on
  // interleaving.
  EXPECT_LE(registry.stun_user_count(), 16u);
  EXPECT_GE(binds, 0);
}
