// The stream registry and the RTMP service's process-wide state.
#include "rtmp/rtmp_manager.h"

#include <chrono>
#include <ctime>
#include <new>

#include "foundation/clock.h"
#include "foundation/heap_trim.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "net/address.h"
#include "net/socket_base.h"
#include "net/thread_pool_manager.h"
#include "rtmp/hub_session.h"
#include "rtmp/rtmp_application.h"

namespace {

// Timer period in milliseconds: housekeeping runs about every 6 seconds.
constexpr uint16_t kHousekeepingPeriodMs = 6000;

// localtime_r fills a local copy, not a shared static. The 19-character "YYYY-MM-DD HH:MM:SS" text
// fits in 32 bytes.
std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// When rtmpStreamKey rejects a URL, the key is empty. Callers use it as is, so every such URL maps
// to the same registry entry.
std::string stream_key(const std::string& url) {
  std::string key;
  if (!rtmpStreamKey(url, key)) return std::string();
  return key;
}

}  // namespace

// The port allocator is handed the policy lock, so port allocation and policy changes serialize on
// one lock.
RTMPManager::RTMPManager() : ports_(policy_lock_) {
  registry_lock_.Init();
  webrtc_lock_.Init();
  policy_lock_.Init();
}

// Builders are stopped first so that none is inside build_forwards while the applications go.
// Sessions are detached under each application's lock before the map is cleared, and the swap-out
// workers shut down last.
RTMPManager::~RTMPManager() {
  stop_forward_builder();
  {
    std::lock_guard<std::mutex> guard(build_lock_);
    build_queue_.clear();
  }
  if (housekeeping_registered_) Brennick::CThreadPoolManager::instance().del_task(reinterpret_cast<int64_t>(this));
  // What stop() does for the applications, without touching other
  // process-wide objects that may already be gone at exit.
  {
    CAutoLock guard(registry_lock_);
    // Registry lock before the application's subscriber lock, the same order stop() and
    // get_stream_list use.
    for (auto& [key, application] : applications_) {
      CAutoLock app_guard(application->subscriber_lock);
      if (application->publisher) application->publisher->set_application(nullptr);
      for (RTMPSession* player : application->players) player->set_application(nullptr);
    }
    applications_.clear();
  }
  swap_out_.shutdown();
}

// A function-local static: built on first use, with initialization thread-safe under C++11.
RTMPManager& RTMPManager::instance() {
  static RTMPManager manager;
  return manager;
}

// ---- service ----

bool RTMPManager::init() {
  // The network layer (pool manager, local addresses) lives as long as the
  // process; the listener and the forwards need it.
  net_startup();
  // Success of init depends only on the swap-out workers starting.
  return start_swap_out();
}

bool RTMPManager::start_swap_out(int count) { return swap_out_.start(count); }

bool RTMPManager::shutdown() {
  stop_forward_builder();
  swap_out_.shutdown();
  return true;
}

// Returns at once when no builder was ever started. build_stop_ is set under the lock and the
// waiters are woken; each builder is then joined through stop() with the lock released, because a
// builder takes build_lock_ on its way out. Finally the counters and the flag are reset so that a
// later queue_forward_build can start fresh builders.
void RTMPManager::stop_forward_builder() {
  int started = 0;
  {
    std::lock_guard<std::mutex> guard(build_lock_);
    started = builders_started_;
    if (started == 0) return;
    build_stop_ = true;
  }
  build_wake_.notify_all();
  // A builder inside a pass finishes it (bounded by the connect and the two
  // waits) before it sees the stop.
  for (int i = 0; i < started; ++i) builders_[i].stop();
  std::lock_guard<std::mutex> guard(build_lock_);
  builders_started_ = 0;
  builders_idle_ = 0;
  build_stop_ = false;
}

// Static callback for the pool's timer: task->owner carries the manager, and a null task or owner
// does nothing. The optional hooks run immediately before and after each pass.
int RTMPManager::housekeeping_task(timer_task* task) {
  auto* manager = static_cast<RTMPManager*>(task ? task->owner : nullptr);
  if (!manager) return 0;
  if (manager->hooks.housekeeping_before) manager->hooks.housekeeping_before();
  manager->housekeeping();
  if (manager->hooks.housekeeping_after) manager->hooks.housekeeping_after();
  return 2023;
}

// Policy is reloaded before the listener starts. The housekeeping timer is registered first and
// removed again if the listener hook returns an error text. On success the configured ip is
// replaced by the address the hook reports as bound. An empty ip is logged as the IPv4 or IPv6
// wildcard, depending on g_sock_config.ipv6.
std::wstring RTMPManager::start() {
  const std::string ip = g_rtmp_config.ip;
  reload_policy();
  timer_task task;
  task.key = reinterpret_cast<int64_t>(this);
  task.owner = this;
  task.period = kHousekeepingPeriodMs;
  task.last_run = Brennick::tick_count();
  task.callback = &RTMPManager::housekeeping_task;
  housekeeping_registered_ = Brennick::CThreadPoolManager::instance().add_task(task);
  LogInfo("the rtmp server ip: %s, port is: %d",
          !ip.empty() ? ip.c_str() : (g_sock_config.ipv6 ? "::" : "0.0.0.0"), static_cast<int>(g_rtmp_config.port));
  {
    CAutoLock guard(registry_lock_);
    start_time_ = local_time_text();
  }
  std::wstring error;
  std::string bound_ip = ip;
  // Without a start_listener hook the error text stays empty, and start succeeds with no listener.
  if (hooks.start_listener) error = hooks.start_listener(ip, g_rtmp_config.port, bound_ip);
  if (!error.empty()) {
    Brennick::CThreadPoolManager::instance().del_task(task.key);
    housekeeping_registered_ = false;
    return error;
  }
  g_rtmp_config.ip = bound_ip;
  return std::wstring();
}

// Order: the timer goes, then the listener, then under the registry lock watchers are told about
// every stream that has a publisher, and every publisher and player is detached from its
// application. The map is swapped into a local one so the registry is empty before the lock is
// released.
std::wstring RTMPManager::stop() {
  if (housekeeping_registered_) Brennick::CThreadPoolManager::instance().del_task(reinterpret_cast<int64_t>(this));
  housekeeping_registered_ = false;
  if (hooks.stop_listener) hooks.stop_listener();
  std::unordered_map<std::string, application_ptr> removed;
  {
    CAutoLock guard(registry_lock_);
    start_time_.clear();
    // Bridge threads may still be feeding: their sessions stop reaching the
    // applications before the applications go.
    for (auto& [key, application] : applications_) {
      // Watchers (the WebRTC side) let go of a stream before it goes, as
      // when its publisher leaves; a bridge may hold the last reference.
      if (application->get_publisher())
        for (watch_fn& watch : watches_) watch(false, application.get());
      CAutoLock app_guard(application->subscriber_lock);
      if (application->publisher) application->publisher->set_application(nullptr);
      for (RTMPSession* player : application->players) player->set_application(nullptr);
    }
    removed.swap(applications_);
  }
  // The applications are released outside the registry lock; a bridge may still hold its own
  // reference to one.
  removed.clear();
  LogInfo("the rtmp server stop");
  return std::wstring();
}

// Each application's housekeeping() returning true marks it as due for a forward build. The due
// list is queued only after the registry lock is released, because queuing may start builder
// threads.
void RTMPManager::housekeeping() {
  std::vector<application_ptr> due;
  {
    CAutoLock guard(registry_lock_);
    // A snapshot: an idle check may close a session whose leave takes its
    // stream out of the map while we walk it.
    std::vector<application_ptr> all;
    all.reserve(applications_.size());
    for (auto& entry : applications_) all.push_back(entry.second);
    for (application_ptr& application : all) {
      if (application->housekeeping()) due.push_back(application);
    }
  }
  if (!due.empty()) queue_forward_build(due);
  // Players that left leave their buffers free in the heap; once most of it
  // is free the pages go back to the system.
  trim_free_heap();
}

// Each builder waits up to one second for queued work or the stop flag, drains the queue, and
// loops while its task should run. It counted itself idle when it was created, so on exit it takes
// itself off the idle count.
int RTMPManager::forward_builder_entry(task_args* args) {
  auto* manager = static_cast<RTMPManager*>(args ? args->user : nullptr);
  if (!manager) return 0;
  while (args->should_run()) {
    {
      std::unique_lock<std::mutex> guard(manager->build_lock_);
      manager->build_wake_.wait_for(guard, std::chrono::seconds(1),
                                    [manager] { return !manager->build_queue_.empty() || manager->build_stop_; });
      if (manager->build_stop_) break;
    }
    while (manager->run_one_forward_build()) {
    }
  }
  std::lock_guard<std::mutex> guard(manager->build_lock_);
  --manager->builders_idle_;
  return 0;
}

// Pops one application and marks this builder busy by taking it off the idle count. build_forwards
// runs without build_lock_, and afterwards the builder counts as idle again. Returns false when
// the queue is empty or a stop is pending.
bool RTMPManager::run_one_forward_build() {
  application_ptr application;
  {
    std::lock_guard<std::mutex> guard(build_lock_);
    if (build_queue_.empty() || build_stop_) return false;
    application = std::move(build_queue_.front());
    build_queue_.pop_front();
    --builders_idle_;
  }
  application->build_forwards();
  // Cleared only now: a tick that comes while this pass is still connecting
  // must not start a second pass of the same stream on another builder.
  application->build_queued.store(false);
  std::lock_guard<std::mutex> guard(build_lock_);
  ++builders_idle_;
  return true;
}

// find_application keeps the application alive after the registry lock is released, so it can be
// queued safely.
void RTMPManager::build_forwards_now(const std::string& url) {
  // Only a running service builds off its housekeeping pass.
  if (!housekeeping_registered_) return;
  application_ptr application = find_application(url);
  if (!application) return;
  std::vector<application_ptr> due{application};
  queue_forward_build(due);
}

// build_queued.exchange(true) lets only the first request for a stream into the queue until its
// pass ends; repeats are dropped. Entries of due are moved from and left empty.
void RTMPManager::queue_forward_build(std::vector<application_ptr>& due) {
  std::unique_lock<std::mutex> guard(build_lock_);
  for (application_ptr& application : due) {
    if (!application->build_queued.exchange(true)) build_queue_.push_back(std::move(application));
  }
  // One more builder only when the queued passes outnumber the idle ones.
  while (builders_started_ < kForwardBuilders && static_cast<size_t>(builders_idle_) < build_queue_.size()) {
    Brennick::CBaseThread& builder = builders_[builders_started_];
    Brennick::task_sink sink;
    sink.user = this;
    sink.run = &RTMPManager::forward_builder_entry;
    builder.set_task(sink);
    builder.set_name("rtmp:forward");
    // Counted idle before it runs: it takes from the queue like the others.
    ++builders_idle_;
    ++builders_started_;
    // The lock is released around start so that the new thread can take build_lock_. If start
    // fails, both counters are rolled back and no further builder is tried.
    guard.unlock();
    const int started = builder.start(builders_started_ - 1);
    guard.lock();
    if (started != 0) {
      --builders_idle_;
      --builders_started_;
      LogError("rtmp-manager start forward builder failed!");
      break;
    }
  }
  guard.unlock();
  build_wake_.notify_all();
}

// Drains the queue on the calling thread, one build at a time, without touching the builder
// counters. The queued flag is cleared after each build, as the builders do.
void RTMPManager::run_forward_builds() {
  for (;;) {
    application_ptr application;
    {
      std::lock_guard<std::mutex> guard(build_lock_);
      if (build_queue_.empty()) return;
      application = std::move(build_queue_.front());
      build_queue_.pop_front();
    }
    application->build_forwards();
    application->build_queued.store(false);
  }
}

int RTMPManager::forward_builder_count() {
  std::lock_guard<std::mutex> guard(build_lock_);
  return builders_started_;
}

// ---- registry ----

RTMPApplication* RTMPManager::new_application() { return new (std::nothrow) RTMPApplication(this); }

// The caller must hold the registry lock. Returns null only on allocation failure. The application
// is initialized with its URL before it enters the map.
RTMPManager::application_ptr RTMPManager::find_or_create(const std::string& key, const std::string& url) {
  auto it = applications_.find(key);
  if (it != applications_.end()) return it->second;
  RTMPApplication* created = new_application();
  if (!created) {
    LogError("rtmp-manager add application(url: %s) failed(no memory)!", url.c_str());
    return nullptr;
  }
  created->init(url);
  application_ptr application(created);
  applications_.emplace(key, application);
  LogInfo("rtmp-manager add application(obj: %p, url: %s)!", static_cast<void*>(created), url.c_str());
  return application;
}

// The caller must hold the registry lock. Only the map entry is erased, and the caller's
// application_ptr still refers to the application afterwards.
void RTMPManager::erase_if_empty(const std::string& key, const application_ptr& application) {
  if (!application->is_empty()) return;
  LogInfo("rtmp-manager delete application(%p, %s)!", static_cast<void*>(application.get()),
          application->get_url().c_str());
  applications_.erase(key);
}

// Creates the stream if needed and sets the publisher; a stream-on event follows the watchers. A
// null session, or a source that is not a forward, reports the stream as main.
bool RTMPManager::add_publisher(const std::string& url, RTMPSession* session, bool main_stream) {
  const std::string key = stream_key(url);
  CAutoLock guard(registry_lock_);
  application_ptr application = find_or_create(key, url);
  if (!application) return false;
  application->set_publisher(session, main_stream);
  LogInfo("rtmp-manager add publisher(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
  for (watch_fn& watch : watches_) watch(true, application.get());
  const bool main = !session || session->source.kind != kSourceForward;
  if (hooks.center_event) hooks.center_event("stream-on", "rtmp", url, main);
  return true;
}

// Only the stream's current publisher can remove it. Watchers and the stream-off event see the
// stream before the publisher is detached, and the stream goes from the map once nothing is left
// on it.
bool RTMPManager::delete_publisher(const std::string& url, RTMPSession* session) {
  const std::string key = stream_key(url);
  CAutoLock guard(registry_lock_);
  auto it = applications_.find(key);
  // A refused second publisher, or one whose stream went with stop(), must
  // not take the stream's real publisher down.
  if (it == applications_.end() || !session || it->second->get_publisher() != session) {
    LogInfo("rtmp-manager delete publisher(obj: %p, url: %s) failed!", static_cast<void*>(session), url.c_str());
    return false;
  }
  application_ptr application = it->second;
  for (watch_fn& watch : watches_) watch(false, application.get());
  if (hooks.center_event) hooks.center_event("stream-off", "rtmp", url, session->source.kind != kSourceForward);
  application->delete_publisher(session);
  LogInfo("rtmp-manager delete publisher(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
  erase_if_empty(key, application);
  return true;
}

bool RTMPManager::has_publisher(const std::string& url) {
  const std::string key = stream_key(url);
  CAutoLock guard(registry_lock_);
  auto it = applications_.find(key);
  return it != applications_.end() && it->second->get_publisher() != nullptr;
}

// A maxcount of 0 means no limit. The count covers every stream in the registry, including those
// that only have waiting players.
bool RTMPManager::reach_max_count() {
  CAutoLock guard(registry_lock_);
  return g_rtmp_config.maxcount != 0 && applications_.size() >= g_rtmp_config.maxcount;
}

// Returns true even when the stream or its publisher is missing. The closer is taken while the
// registry lock keeps the session alive; it is called only after the lock is released.
bool RTMPManager::kick_publisher(const std::string& url) {
  const std::string key = stream_key(url);
  std::function<void()> close_connection;
  const void* kicked = nullptr;
  {
    CAutoLock guard(registry_lock_);
    auto it = applications_.find(key);
    if (it == applications_.end()) return true;
    application_ptr application = it->second;
    RTMPSession* session = application->get_publisher();
    if (!session) return true;
    kicked = session;
    for (watch_fn& watch : watches_) watch(false, application.get());
    if (hooks.center_event) hooks.center_event("stream-off", "rtmp", url, session->source.kind != kSourceForward);
    // Detached here, under the lock, so that the session's own leave finds it
    // no longer the publisher and nothing touches it after it is gone.
    application->kick_publisher();
    erase_if_empty(key, application);
    // The session is alive while we hold the registry lock (it leaves the
    // registry before it dies); the closer keeps its connection for the
    // close below. Bridged sources have no connection to close.
    close_connection = session->closer();
  }
  // Closing waits for the connection's output pass: never under the lock
  // every publisher and player needs.
  if (close_connection) close_connection();
  LogInfo("rtmp-manager kike publisher(obj: %p, url: %s)!", kicked, url.c_str());
  return true;
}

// A player may arrive before its publisher, so the stream is created for it. stream-find is sent
// only when there is no publisher, all four center settings are set and the hook exists.
bool RTMPManager::add_player(const std::string& url, RTMPSession* session) {
  const std::string key = stream_key(url);
  CAutoLock guard(registry_lock_);
  application_ptr application = find_or_create(key, url);
  if (!application) return false;
  application->add_player(session);
  LogInfo("rtmp-manager add player(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
  if (!application->get_publisher() && !g_center_config.id.empty() && !g_center_config.url.empty() &&
      !g_center_config.rtmp.empty() && !g_center_config.http.empty() && hooks.center_event)
    hooks.center_event("stream-find", "rtmp", url, true);
  return true;
}

// The application is kept in a local reference so that erase_if_empty can drop the map entry while
// it is still in use here.
bool RTMPManager::delete_player(const std::string& url, RTMPSession* session) {
  const std::string key = stream_key(url);
  CAutoLock guard(registry_lock_);
  auto it = applications_.find(key);
  if (it == applications_.end()) {
    LogInfo("rtmp-manager delete player(obj: %p, url: %s) failed", static_cast<void*>(session), url.c_str());
    return false;
  }
  application_ptr application = it->second;
  application->delete_player(session);
  LogInfo("rtmp-manager delete player(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
  erase_if_empty(key, application);
  return true;
}

// Unlike add_player, this never creates a stream: an FLV subscriber needs an existing one.
bool RTMPManager::add_flv(const std::string& url, flv_subscriber* session) {
  const std::string key = stream_key(url);
  CAutoLock guard(registry_lock_);
  auto it = applications_.find(key);
  if (it == applications_.end()) {
    LogInfo("rtmp-manager add flv(obj: %p, url: %s) failed!", static_cast<void*>(session), url.c_str());
    return false;
  }
  it->second->add_flv(session);
  LogInfo("rtmp-manager add flv(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
  return true;
}

bool RTMPManager::delete_flv(const std::string& url, flv_subscriber* session) {
  const std::string key = stream_key(url);
  CAutoLock guard(registry_lock_);
  auto it = applications_.find(key);
  if (it == applications_.end()) {
    LogInfo("rtmp-manager delete flv(obj: %p, url: %s) failed!", static_cast<void*>(session), url.c_str());
    return false;
  }
  application_ptr application = it->second;
  application->delete_flv(session);
  LogInfo("rtmp-manager delete flv(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
  erase_if_empty(key, application);
  return true;
}

// These are the FLV header's audio (4) and video (1) bits: both give 5, and a missing stream gives
// 0.
int RTMPManager::get_flv_flags(const std::string& url) {
  const std::string key = stream_key(url);
  CAutoLock guard(registry_lock_);
  auto it = applications_.find(key);
  if (it == applications_.end()) return 0;
  RTMPApplication& application = *it->second;
  // G.711 has no sequence header: its codec alone says the stream has audio.
  return (application.has_audio() ? 4 : 0) | (application.has_video() ? 1 : 0);
}

// At most one watch is kept; another add is ignored while one is present.
void RTMPManager::add_watch(watch_fn callback) {
  CAutoLock guard(registry_lock_);
  if (!watches_.empty()) return;
  watches_.push_back(std::move(callback));
  LogInfo("rtmp-manager add watch.");
}

void RTMPManager::delete_watch() {
  CAutoLock guard(registry_lock_);
  if (watches_.empty()) return;
  watches_.clear();
  LogInfo("rtmp-manager delete watch.");
}

// Entries are keyed by stream key under their own lock; adding again for the same stream
// overwrites the pair.
bool RTMPManager::add_webrtc(const std::string& url, const std::string& first, const std::string& second) {
  CAutoLock guard(webrtc_lock_);
  webrtc_[stream_key(url)] = {first, second};
  LogInfo("rtmp-manager add webrtc(%s).", url.c_str());
  return true;
}

bool RTMPManager::find_webrtc(const std::string& url, std::string& first, std::string& second) {
  CAutoLock guard(webrtc_lock_);
  auto it = webrtc_.find(stream_key(url));
  if (it == webrtc_.end()) return false;
  first = it->second.first;
  second = it->second.second;
  return true;
}

bool RTMPManager::delete_webrtc(const std::string& url) {
  CAutoLock guard(webrtc_lock_);
  webrtc_.erase(stream_key(url));
  LogInfo("rtmp-manager delete webrtc(%s).", url.c_str());
  return true;
}

// Needs both the stream and its publisher. The request becomes a vhost-kind forward task that uses
// the request's target, rewrite and ssl flag.
bool RTMPManager::exec_forward_task(const center_stream& request) {
  const std::string key = stream_key(request.url);
  CAutoLock guard(registry_lock_);
  auto it = applications_.find(key);
  if (it == applications_.end()) {
    LogInfo("rtmp-manager exec forward task(%s, %s) no application!", request.url.c_str(), request.target.c_str());
    return false;
  }
  if (!it->second->get_publisher()) {
    LogInfo("rtmp-manager exec forward task(%s, %s) no publisher!", request.url.c_str(), request.target.c_str());
    return false;
  }
  forward_task task;
  task.rtmps = request.ssl;
  task.kind = kRuleVhost;
  task.target = request.target;
  task.rewrite = request.rewrite;
  it->second->exec_forward(task);
  return true;
}

// ---- queries ----

bool RTMPManager::get_stream_list(std::deque<center_stream>& list) {
  // Appends to list without clearing it, and only for streams that have a publisher; it always
  // returns true.
  CAutoLock guard(registry_lock_);
  for (auto& [key, application] : applications_) {
    CAutoLock app_guard(application->subscriber_lock);
    if (!application->publisher) continue;
    center_stream entry;
    entry.type = kCenterStreamOn;
    entry.kind = "rtmp";
    entry.url = application->url;
    entry.main = application->publisher->source.kind != kSourceForward;
    list.push_back(entry);
  }
  return true;
}

std::deque<std::string> RTMPManager::get_app_urls() {
  std::deque<std::string> urls;
  CAutoLock guard(registry_lock_);
  for (auto& [key, application] : applications_) urls.push_back(application->get_url());
  return urls;
}

// Substring match on the stream keys; the keys are returned, not the URLs.
std::deque<std::string> RTMPManager::find_app_urls(const std::string& text) {
  std::deque<std::string> keys;
  CAutoLock guard(registry_lock_);
  for (auto& [key, application] : applications_)
    if (key.find(text) != std::string::npos) keys.push_back(key);
  return keys;
}

stream_info RTMPManager::get_stream_info(const std::string& url) {
  stream_info info;
  const std::string key = stream_key(url);
  CAutoLock guard(registry_lock_);
  auto it = applications_.find(key);
  // An unknown stream leaves info default-constructed.
  if (it != applications_.end()) it->second->fill_stream_info(info);
  return info;
}

std::deque<std::string> RTMPManager::get_viewer_counts(const std::string& url) {
  std::deque<std::string> list;
  const std::string key = stream_key(url);
  CAutoLock guard(registry_lock_);
  auto it = applications_.find(key);
  if (it != applications_.end()) it->second->viewer_counts(list);
  return list;
}

std::string RTMPManager::get_start_time() {
  CAutoLock guard(registry_lock_);
  return start_time_;
}

std::string RTMPManager::dump() {
  // The URL snapshot takes the registry lock on its own, so the count printed below is the
  // snapshot's size.
  std::deque<std::string> urls = get_app_urls();
  const int32_t sockets = hooks.socket_count ? hooks.socket_count() : 0;
  std::string text = "------------------------------------ rtmp-manager ------------------------------------\r\n";
  text += "the rtmp socket count is : " + std::to_string(sockets) + "\r\n";
  text += "the share buffer count: " + std::to_string(shared_buffer_live_count()) +
          ", max buffer len: " + std::to_string(largest_payload_request()) + "\r\n";
  text += "the application count: " + std::to_string(urls.size()) + "\r\n";
  for (const std::string& url : urls) text += "  url: " + url + "\r\n";
  return text;
}

RTMPManager::application_ptr RTMPManager::find_application(const std::string& url) {
  const std::string key = stream_key(url);
  CAutoLock guard(registry_lock_);
  auto it = applications_.find(key);
  return it == applications_.end() ? nullptr : it->second;
}

size_t RTMPManager::application_count() {
  CAutoLock guard(registry_lock_);
  return applications_.size();
}

// ---- swap:out, ports, rules ----

bool RTMPManager::add_swap_task(SwapOutTask* task) { return swap_out_.add(task); }
bool RTMPManager::remove_swap_task(SwapOutTask* task) { return swap_out_.remove(task); }

// Ports come from the configured RTP range, through an allocator guarded by the policy lock.
uint16_t RTMPManager::alloc_rtp_port() { return ports_.alloc(g_general_config.rtp_min, g_general_config.rtp_max); }
void RTMPManager::free_rtp_port(uint16_t port) { ports_.free(port); }

// Only reads the policy file. reload_policy also drops invalid URL rules and passes the local
// addresses and the RTMP port to filter_loopback for both tables.
void RTMPManager::load_policy() {
  CAutoLock guard(policy_lock_);
  load_policy_file(policy_path, url_rules_, vhost_rules_);
}

void RTMPManager::reload_policy() {
  CAutoLock guard(policy_lock_);
  load_policy_file(policy_path, url_rules_, vhost_rules_);
  drop_invalid_url_rules(url_rules_);
  std::deque<std::string> addresses;
  Brennick::append_local_ips(addresses);
  filter_loopback(addresses, g_rtmp_config.port, url_rules_);
  filter_loopback(addresses, g_rtmp_config.port, vhost_rules_);
}

void RTMPManager::get_policy(policy_table& urls, policy_table& vhosts) {
  CAutoLock guard(policy_lock_);
  urls = url_rules_;
  vhosts = vhost_rules_;
}

// Registry lock first, then policy lock, as elsewhere. Streams with a publisher are re-evaluated
// against the new tables before the swap; afterwards the caller's tables hold the previous rules.
void RTMPManager::set_policy(policy_table& urls, policy_table& vhosts) {
  CAutoLock guard(registry_lock_);
  for (auto& [key, application] : applications_) {
    if (application->get_publisher()) application->reevaluate_forwards(urls, vhosts);
  }
  CAutoLock policy_guard(policy_lock_);
  url_rules_.swap(urls);
  vhost_rules_.swap(vhosts);
}
