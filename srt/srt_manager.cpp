// The SRT service: start/stop, the stream registry and its status text.
#include "srt/srt_manager.h"

#include <srt/srt.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "foundation/string_util.h"
#include "rtmp/bridge_publisher.h"
#include "rtmp/rtmp_manager.h"
#include "srt/srt_application.h"
#include "srt/srt_session.h"

bool srtStreamKey(const std::string& url, std::string& key) {
  key.clear();
  const size_t scheme = url.find("srt://");
  if (scheme == std::string::npos) return false;
  std::string rest = url.substr(scheme + 6);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  rest.erase(0, slash + 1);
  const size_t query = rest.find('?');
  if (query != std::string::npos) rest.erase(query);
  key = rest;
  return !key.empty();
}

namespace {

constexpr int kCleanupSeconds = 3;

// Runs work on a thread of its own and waits at most seconds for it; false
// when it did not end in time (the thread is then left to itself).
bool run_bounded(std::function<void()> work, int seconds) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread worker([work = std::move(work), done] {
    work();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    worker.detach();
    return false;
  }
  worker.join();
  return true;
}

std::string session_key(SRTSession* session, std::string& url) {
  url = session->get_url();
  std::string key;
  srtStreamKey(mapRecUrlToLive(url), key);
  return key;
}

}  // namespace

SRTManager::SRTManager() { lock_.Init(); }

SRTManager::~SRTManager() = default;

SRTManager& SRTManager::instance() {
  // Never destroyed: hub outputs may unregister during process exit.
  static SRTManager* manager = new SRTManager();
  return *manager;
}

std::wstring SRTManager::start() {
  if (!g_srt_config.enable) {
    LogInfo("the srt server disable");
    return std::wstring();
  }
  if (running_.load()) return std::wstring();
  if (library_stuck_.load()) return L"srt create socket failed.";
  srt_startup();
  std::string shown = g_srt_config.ip;
  if (shown.empty()) shown = g_sock_config.ipv6 ? "::" : "0.0.0.0";
  LogInfo("the srt server ip: %s, port is: %d", shown.c_str(), static_cast<int>(g_srt_config.port));
  std::wstring error = server_.start(g_srt_config.ip, g_srt_config.port);
  if (!error.empty()) {
    srt_cleanup();
    return error;
  }
  g_srt_config.ip = server_.local_address();
  install_srt_hub_output();
  running_.store(true);
  return error;
}

std::wstring SRTManager::stop() {
  if (!g_srt_config.enable) {
    LogInfo("the srt server disable");
    return std::wstring();
  }
  if (!running_.exchange(false)) return std::wstring();
  LogInfo("the srt server stop");
  std::wstring error = server_.stop();
  std::vector<SRTApplication*> closing;
  std::deque<SRTSession*> detached;
  {
    CAutoLock guard(lock_);
    for (auto it = applications_.begin(); it != applications_.end();) {
      SRTApplication* app = it->second;
      // An application fed by a hub output is ended by that output when
      // the hub deletes it; its players go now, before the library's
      // cleanup closes their sockets and a later start reuses the numbers.
      // It stays registered, so that players after the next start find the
      // stream, which the hub goes on feeding.
      if (!app->has_publisher() || !app->publisher_is_hub_output()) {
        closing.push_back(app);
        it = applications_.erase(it);
      } else {
        app->take_players(detached);
        ++it;
      }
    }
  }
  for (SRTSession* player : detached) {
    player->application.store(nullptr);
    delete player;
  }
  if (!run_bounded([] { srt_cleanup(); }, kCleanupSeconds)) {
    // The library's threads are stuck (a peer can drive them into a loop):
    // the process goes on without them, and the service stays down.
    LogError("the srt library did not stop within %d s, its threads are left behind", kCleanupSeconds);
    library_stuck_.store(true);
  }
  for (SRTApplication* app : closing) {
    app->close();
    delete app;
  }
  return error;
}

SRTApplication* SRTManager::find_or_create(const std::string& key, const std::string& url) {
  auto it = applications_.find(key);
  if (it != applications_.end()) return it->second;
  auto* app = new (std::nothrow) SRTApplication();
  if (!app) {
    LogInfo("srt-manager add application(url: %s) failed(no memory)!", url.c_str());
    return nullptr;
  }
  app->set_url(url);
  applications_[key] = app;
  LogInfo("srt-manager add application(obj: %p, url: %s)!", static_cast<void*>(app), url.c_str());
  return app;
}

bool SRTManager::add_publisher(SRTSession* session) {
  std::string url;
  const std::string key = session_key(session, url);
  if (key.empty()) return false;
  if (!session->is_hub_output() && RTMPManager::instance().reach_max_count()) {
    LogInfo("srt-manager add application(url: %s) failed( maxcount )!", url.c_str());
    return false;
  }
  SRTApplication* app;
  {
    CAutoLock guard(lock_);
    app = find_or_create(key, url);
    if (!app) return false;
    if (app->has_publisher()) {
      LogInfo("srt-manager has exist publisher(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
      return false;
    }
    session->player = 0;
    app->set_publisher(session);
    LogInfo("srt-manager add publisher(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
  }
  // Only the listener thread removes an SRT caller's publisher or deletes
  // its application, so the application outlives these two calls; they run
  // without the manager's lock because they reach the hub's registry.
  if (!session->is_hub_output()) {
    app->start_bridge();
    app->start_hub_publisher(session);
  }
  return true;
}

bool SRTManager::delete_publisher(SRTSession* session) {
  std::string url;
  const std::string key = session_key(session, url);
  SRTApplication* app = nullptr;
  {
    CAutoLock guard(lock_);
    auto it = applications_.find(key);
    if (it != applications_.end()) app = it->second;
  }
  if (!app) {
    LogInfo("srt-manager delete publisher(obj: %p, url: %s) failed!", static_cast<void*>(session), url.c_str());
    return false;
  }
  // The bridge thread may be inside the hub: it is stopped with no lock held.
  if (!session->is_hub_output() && app->publisher_is(session)) app->stop_bridge();

  RTMPBridgeSession* hub = nullptr;
  SRTApplication* removed = nullptr;
  {
    CAutoLock guard(lock_);
    auto it = applications_.find(key);
    if (it == applications_.end() || it->second != app) {
      LogInfo("srt-manager delete publisher(obj: %p, url: %s) failed!", static_cast<void*>(session), url.c_str());
      return false;
    }
    if (!app->remove_publisher(session, hub)) {
      LogInfo("srt-manager delete publisher(obj: %p, url: %s) failed(notfound)!", static_cast<void*>(session),
              url.c_str());
      return false;
    }
    session->application.store(nullptr);
    LogInfo("srt-manager delete publisher(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
    if (app->is_empty()) {
      LogInfo("srt-manager delete application(obj: %p, url: %s)!", static_cast<void*>(app), url.c_str());
      applications_.erase(it);
      removed = app;
    }
  }
  delete hub;  // leaves the hub's registry
  if (removed) {
    removed->close();
    delete removed;
  }
  return true;
}

bool SRTManager::add_player(SRTSession* session) {
  std::string url;
  const std::string key = session_key(session, url);
  if (key.empty()) return false;
  CAutoLock guard(lock_);
  SRTApplication* app = find_or_create(key, url);
  if (!app) return false;
  session->player = 1;
  session->waiting_key = true;
  app->add_player(session);
  LogInfo("srt-manager add player(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
  return true;
}

bool SRTManager::delete_player(SRTSession* session) {
  std::string url;
  const std::string key = session_key(session, url);
  SRTApplication* removed = nullptr;
  {
    CAutoLock guard(lock_);
    auto it = applications_.find(key);
    if (it == applications_.end()) {
      LogInfo("srt-manager delete player(obj: %p, url: %s) failed.", static_cast<void*>(session), url.c_str());
      return false;
    }
    SRTApplication* app = it->second;
    if (!app->remove_player(session)) {
      LogInfo("srt-manager delete player(obj: %p, url: %s) failed(notfound).", static_cast<void*>(session),
              url.c_str());
      return false;
    }
    session->application.store(nullptr);
    LogInfo("srt-manager delete player(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
    if (app->is_empty()) {
      LogInfo("srt-manager delete application(obj: %p, url: %s)!", static_cast<void*>(app), url.c_str());
      applications_.erase(it);
      removed = app;
    }
  }
  if (removed) {
    removed->close();
    delete removed;
  }
  return true;
}

std::string SRTManager::dump() {
  std::string text = "------------------------------------ srt-manager ------------------------------------\r\n";
  text += "srt server socket count is : " + std::to_string(server_.connection_count()) + "\r\n";
  CAutoLock guard(lock_);
  text += "the application count: " + std::to_string(applications_.size()) + "\r\n";
  for (auto& entry : applications_) text += "  url: " + entry.first + "\r\n";
  return text;
}

size_t SRTManager::application_count() {
  CAutoLock guard(lock_);
  return applications_.size();
}

SRTApplication* SRTManager::find_application(const std::string& key) {
  CAutoLock guard(lock_);
  auto it = applications_.find(key);
  return it == applications_.end() ? nullptr : it->second;
}
