// WHIP/WHEP application registry and STUN-user registry.
#include "http/whip_registry.h"

#include <atomic>
#include <utility>

#include "foundation/log.h"

namespace {

// The prefix webrtc_url_key searches for; kSchemeLength leaves out the array's terminating NUL, so
// it counts the 9 visible characters.
const char kScheme[] = "webrtc://";
constexpr size_t kSchemeLength = sizeof(kScheme) - 1;

// The publisher's line, or null when the application has no publisher.
const sdp_line_values* publisher_line(const HttpWebRtcApplication& app,
                                      sdp_line_values WebRtcWhipEndpoint::*line) {
  // Takes a pointer to one of the publisher's sdp_line_values members, so the four publisher_*
  // accessors share one null check. The returned pointer is only valid while that publisher
  // endpoint lives.
  WebRtcWhipEndpoint* publisher = app.publisher();
  return publisher == nullptr ? nullptr : &(publisher->*line);
}

// Starts at 1 and only ever grows, so no endpoint gets id 0. fetch_add is atomic, so endpoints
// built on different threads still get distinct ids.
std::atomic<uint64_t> next_endpoint_id{1};

}  // namespace

WebRtcEndpoint::WebRtcEndpoint() : id_(next_endpoint_id.fetch_add(1)) {}

std::string sdp_fmtp_params(const sdp_line_values& line) {
  // Value 0 is the "fmtp:<pt>" token. A line with only that token, or an empty line, gives "".
  return line.size() > 1 ? line[1] : std::string();
}

std::string sdp_rtpmap_codec(const sdp_line_values& line) {
  // The first value must contain "rtpmap", so passing an fmtp line yields "" instead of its
  // parameters.
  if (line.size() < 2 || line[0].find("rtpmap") == std::string::npos) return std::string();
  const std::string& encoding = line[1];
  // A leading "/" is skipped as the SDP value splitter does.
  size_t begin = !encoding.empty() && encoding[0] == '/' ? 1 : 0;
  size_t slash = encoding.find('/', begin);
  // Examples: "H264/90000" has its slash at 4 and gives "H264". "/opus/48000/2" starts at 1, has
  // its slash at 5 and gives "opus". A value with no slash is returned whole from begin.
  return encoding.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
}

std::string HttpWebRtcApplication::publisher_audio_fmtp() const {
  const sdp_line_values* line = publisher_line(*this, &WebRtcWhipEndpoint::audio_fmtp);
  return line == nullptr ? std::string() : sdp_fmtp_params(*line);
}

std::string HttpWebRtcApplication::publisher_video_fmtp() const {
  const sdp_line_values* line = publisher_line(*this, &WebRtcWhipEndpoint::video_fmtp);
  return line == nullptr ? std::string() : sdp_fmtp_params(*line);
}

std::string HttpWebRtcApplication::publisher_audio_codec() const {
  const sdp_line_values* line = publisher_line(*this, &WebRtcWhipEndpoint::audio_rtpmap);
  return line == nullptr ? std::string() : sdp_rtpmap_codec(*line);
}

std::string HttpWebRtcApplication::publisher_video_codec() const {
  const sdp_line_values* line = publisher_line(*this, &WebRtcWhipEndpoint::video_rtpmap);
  return line == nullptr ? std::string() : sdp_rtpmap_codec(*line);
}

bool webrtc_url_key(const std::string& url, std::string& key) {
  // Set before any check, so both false returns leave key equal to the whole URL.
  key = url;
  size_t scheme = url.find(kScheme);
  if (scheme == std::string::npos) return false;
  size_t host_end = url.find('/', scheme + kSchemeLength);
  if (host_end == std::string::npos) return false;
  std::string rest = url.substr(host_end + 1);
  size_t query = rest.find('?');
  if (query != std::string::npos) rest.resize(query);
  key = std::move(rest);
  return true;
}

// ---- WebRtcApplicationRegistry ----

WebRtcApplicationRegistry::WebRtcApplicationRegistry() { application_lock.Init(); }

WebRtcApplicationRegistry::~WebRtcApplicationRegistry() { delete_all_applications(); }

void WebRtcApplicationRegistry::delete_all_applications() {
  std::unordered_map<std::string, HttpWebRtcApplication*> all;
  {
    CAutoLock guard(application_lock);
    // Swapping the whole map out empties the registry at once. The teardown below then runs
    // without the lock, and concurrent lookups find nothing.
    all.swap(applications);
  }
  for (auto& [key, app] : all) {
    std::deque<WebRtcWhepEndpoint*> players;
    // The players are taken before the publisher is removed. They are then deleted first, followed
    // by the publisher and then the application, the same order delete_publisher uses.
    app->take_players(players);
    WebRtcWhipEndpoint* publisher = app->publisher();
    if (publisher != nullptr) app->remove_publisher(publisher->id());
    app->stop_server();
    delete_players(players, app->url());
    if (publisher != nullptr) {
      LogInfo("http-manager delete publisher(obj: %p, url: %s)!", static_cast<void*>(publisher), app->url().c_str());
      delete publisher;
    }
    LogInfo("http-manager delete application(obj: %p, url: %s)!", static_cast<void*>(app), app->url().c_str());
    delete app;
  }
}

void WebRtcApplicationRegistry::set_application_factory(application_factory factory) {
  CAutoLock guard(application_lock);
  factory_ = std::move(factory);
}

bool WebRtcApplicationRegistry::add_publisher(const std::string& url, WebRtcWhipEndpoint* endpoint,
                                              std::string& answer) {
  if (endpoint == nullptr) return false;
  std::string key;
  // The result is ignored: a URL that is not of the expected form keys by its full text.
  webrtc_url_key(url, key);
  CAutoLock guard(application_lock);
  HttpWebRtcApplication* app = nullptr;
  auto found = applications.find(key);
  if (found != applications.end()) {
    app = found->second;
    // Only one publisher per stream key. A second WHIP POST for the same key is refused, and the
    // existing application is left untouched.
    if (app->publisher() != nullptr) {
      LogError("http-manager has exist publisher(obj: %p, url: %s)!", static_cast<void*>(endpoint), url.c_str());
      return false;
    }
  } else {
    // With no factory installed, no application can be created; the failure is logged as no
    // memory.
    app = factory_ ? factory_() : nullptr;
    if (app == nullptr) {
      LogError("http-manager add application(url: %s) failed(no memory)!", url.c_str());
      return false;
    }
    // An application without its socket could take no media; never enter one.
    if (!app->init(url)) {
      LogError("http-manager add application(url: %s) failed(init)!", url.c_str());
      // The application was never put in the map, so deleting it leaves the registry as it was.
      delete app;
      return false;
    }
    applications.emplace(key, app);
    LogInfo("http-manager add application(obj: %p, url: %s)!", static_cast<void*>(app), url.c_str());
  }
  app->set_publisher(endpoint);
  LogInfo("http-manager add publisher(obj: %p, url: %s)!", static_cast<void*>(endpoint), url.c_str());
  // Cleared first so an endpoint without a transport hands back an empty answer. create_answer
  // runs while the registry's lock is still held.
  answer.clear();
  endpoint->create_answer(answer);
  return true;
}

bool WebRtcApplicationRegistry::delete_publisher(const std::string& url, uint64_t id) {
  std::string key;
  webrtc_url_key(url, key);
  CAutoLock guard(application_lock);
  auto found = applications.find(key);
  if (found == applications.end()) {
    LogError("http-manager delete publisher(obj: %p, url: %s) failed!", nullptr, url.c_str());
    return false;
  }
  HttpWebRtcApplication* app = found->second;
  WebRtcWhipEndpoint* endpoint = app->publisher();
  // The id is compared before remove_publisher is called, so a DELETE naming a stale or foreign id
  // leaves the live publisher in place.
  if (endpoint == nullptr || endpoint->id() != id || !app->remove_publisher(id)) {
    LogError("http-manager delete publisher(obj: %p, url: %s) failed(notfound)!", static_cast<void*>(endpoint),
             url.c_str());
    return false;
  }
  std::deque<WebRtcWhepEndpoint*> players;
  app->take_players(players);
  app->stop_server();
  // The players are taken and the socket stopped before the entry is erased, all under the lock.
  // After Unlock, no other call can reach this application.
  applications.erase(found);
  guard.Unlock();

  // Out of the map, nobody else can reach these any more: delete unlocked.
  delete_players(players, url);
  LogInfo("http-manager delete publisher(obj: %p, url: %s)!", static_cast<void*>(endpoint), url.c_str());
  delete endpoint;
  LogInfo("http-manager delete application(obj: %p, url: %s)!", static_cast<void*>(app), url.c_str());
  delete app;
  return true;
}

bool WebRtcApplicationRegistry::add_player(const std::string& url, WebRtcWhepEndpoint* endpoint,
                                           std::string& answer) {
  if (endpoint == nullptr) return false;
  std::string key;
  webrtc_url_key(url, key);
  CAutoLock guard(application_lock);
  auto found = applications.find(key);
  if (found == applications.end()) {
    LogError("http-manager add application(url: %s) failed(no application)!", url.c_str());
    return false;
  }
  // A player can only join an existing application, which has a publisher; that publisher is what
  // the player's answer describes.
  found->second->add_player(endpoint);
  LogInfo("http-manager add player(obj: %p, url: %s)!", static_cast<void*>(endpoint), url.c_str());
  answer.clear();
  endpoint->create_answer(answer);
  return true;
}

bool WebRtcApplicationRegistry::delete_player(const std::string& url, uint64_t id) {
  std::string key;
  webrtc_url_key(url, key);
  CAutoLock guard(application_lock);
  auto found = applications.find(key);
  if (found == applications.end()) {
    LogError("http-manager delete player(obj: %p, url: %s) failed.", nullptr, url.c_str());
    return false;
  }
  // remove_player only detaches the player. The application stays even after its last player is
  // gone.
  WebRtcWhepEndpoint* endpoint = found->second->remove_player(id);
  if (endpoint == nullptr) return false;
  LogInfo("http-manager delete player(obj: %p, url: %s)!", static_cast<void*>(endpoint), url.c_str());
  delete endpoint;
  return true;
}

void WebRtcApplicationRegistry::delete_players(std::deque<WebRtcWhepEndpoint*>& players, const std::string& url) {
  for (WebRtcWhepEndpoint* player : players) {
    LogInfo("http-manager delete player(obj: %p, url: %s)!", static_cast<void*>(player), url.c_str());
    delete player;
  }
  // Cleared so the caller's deque holds no pointers to deleted players.
  players.clear();
}

void WebRtcApplicationRegistry::check_applications() {
  // The whole sweep, deletions included, runs under the registry's lock, unlike delete_publisher.
  CAutoLock guard(application_lock);
  for (auto it = applications.begin(); it != applications.end();) {
    HttpWebRtcApplication* app = it->second;
    std::deque<WebRtcWhepEndpoint*> dead;
    // False means the application stays; dead then holds only the idle players, freed here.
    if (!app->check_timeout(dead)) {
      delete_players(dead, app->url());
      ++it;
      continue;
    }
    // erase returns the next iterator, so the loop continues correctly after the removal.
    it = applications.erase(it);
    const std::string url = app->url();
    WebRtcWhipEndpoint* publisher = app->publisher();
    // remove_publisher stops the socket itself, so stop_server is only called when there is no
    // publisher.
    if (publisher != nullptr) {
      app->remove_publisher(publisher->id());
      LogInfo("http-manager delete publisher(obj: %p, url: %s)!", static_cast<void*>(publisher), url.c_str());
      delete publisher;
    } else {
      app->stop_server();
    }
    // Players detached by the publisher's removal are not lost.
    std::deque<WebRtcWhepEndpoint*> rest;
    app->take_players(rest);
    // Merging the two lists lets one delete_players call free the idle players and the detached
    // ones.
    dead.insert(dead.end(), rest.begin(), rest.end());
    delete_players(dead, url);
    LogInfo("http-manager delete application(obj: %p, url: %s)!", static_cast<void*>(app), url.c_str());
    delete app;
  }
}

std::deque<std::string> WebRtcApplicationRegistry::list_whip_streams() {
  std::deque<std::string> out;
  CAutoLock guard(application_lock);
  for (auto& [key, app] : applications) {
    WebRtcWhipEndpoint* publisher = app->publisher();
    // Applications without a publisher are left out of the list.
    if (publisher != nullptr) out.push_back(publisher->app_name + ";" + publisher->stream_name);
  }
  return out;
}

std::deque<std::string> WebRtcApplicationRegistry::list_application_urls() {
  std::deque<std::string> out;
  CAutoLock guard(application_lock);
  for (auto& [key, app] : applications) out.push_back(app->url());
  return out;
}

webrtc_application_info WebRtcApplicationRegistry::find_application(const std::string& url) {
  webrtc_application_info info;
  std::string key;
  webrtc_url_key(url, key);
  CAutoLock guard(application_lock);
  auto found = applications.find(key);
  if (found == applications.end()) return info;
  // The descriptions are copied under the lock. The application pointer stays valid only until
  // another call removes that application.
  info.application = found->second;
  info.audio_description = found->second->audio_description;
  info.video_description = found->second->video_description;
  return info;
}

size_t WebRtcApplicationRegistry::application_count() {
  CAutoLock guard(application_lock);
  return applications.size();
}

// ---- StunUserRegistry ----

StunUserRegistry::StunUserRegistry() { stun_lock.Init(); }

bool StunUserRegistry::add_stun_user(const std::string& name, RtcTransport* transport) {
  if (transport == nullptr) return false;
  CAutoLock guard(stun_lock);
  // emplace never overwrites. A second registration of a name returns false and keeps the first
  // transport.
  return stun_users.emplace(name, transport).second;
}

bool StunUserRegistry::remove_stun_user(const std::string& name, RtcTransport* transport) {
  CAutoLock guard(stun_lock);
  auto found = stun_users.find(name);
  if (found == stun_users.end()) return false;
  // A null transport removes whichever transport holds the name.
  if (transport != nullptr && found->second != transport) return false;
  stun_users.erase(found);
  return true;
}

bool StunUserRegistry::bind_tcp_handler(const std::string& name, const std::function<void(RtcTransport*)>& bind) {
  CAutoLock guard(stun_lock);
  auto found = stun_users.find(name);
  if (found == stun_users.end()) return false;
  // bind runs under stun_lock. An empty function still returns true for a known name.
  if (bind) bind(found->second);
  return true;
}

size_t StunUserRegistry::stun_user_count() {
  CAutoLock guard(stun_lock);
  return stun_users.size();
}
