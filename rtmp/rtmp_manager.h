// The stream hub's registry: every live stream keyed by "app/stream", owned
// as one RTMPApplication per key, created by its first publisher or player
// and deleted when its last participant leaves. Also the swap:out pool, the
// RTP port-pair pool, the forwarding rule tables, the watch callbacks of the
// WebRTC service, the WebRTC forward offers, and the 6000 ms housekeeping.
//
// Locks, in order: registry lock, port/policy lock, an application's
// subscriber lock, a connection's send queue. The WebRTC lock is taken alone.
// Watch callbacks and the central-server events run under the registry lock
// and must not call back into it. Removing a publisher waits for its stream's
// swap:out pass to end while the registry lock is held, so nothing the
// fan-out calls (players, outputs, notify listeners) may take the registry
// lock.
//
// Sessions leave the registry (delete_publisher/delete_player) in their close
// path, under the registry lock, before they are destroyed; a session the
// registry holds is therefore alive while the registry lock is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/jmutex.h"
#include "rtmp/center_stream.h"
#include "net/thread.h"
#include "rtmp/policy_tables.h"
#include "rtmp/rtp_port_pool.h"
#include "rtmp/stream_status.h"
#include "rtmp/swap_out_pool.h"

class flv_subscriber;
class RTMPApplication;
class RTMPSession;
class SwapOutTask;

// What the registry calls of the subsystems around it; each may be empty.
struct rtmp_service_hooks {
  // Starts the RTMP listener: an empty text on success, else the error text;
  // bound_ip receives the address actually bound.
  std::function<std::wstring(const std::string& ip, uint16_t port, std::string& bound_ip)> start_listener;
  std::function<void()> stop_listener;
  std::function<int32_t()> socket_count;
  // "stream-on", "stream-off", "stream-find" to the central server.
  std::function<void(const char* event, const std::string& protocol, const std::string& url, bool main)> center_event;
  // The other services' periodic work, before and after the hub's own.
  std::function<void()> housekeeping_before;
  std::function<void()> housekeeping_after;
};

class RTMPManager {
 public:
  using watch_fn = std::function<int(bool on, RTMPApplication* application)>;
  using application_ptr = std::shared_ptr<RTMPApplication>;

  // Memory only: no thread, socket or file.
  RTMPManager();
  RTMPManager(const RTMPManager&) = delete;
  RTMPManager& operator=(const RTMPManager&) = delete;
  virtual ~RTMPManager();

  static RTMPManager& instance();

  // ---- service ----
  // Starts the network layer and the swap:out pool (once, at process
  // start; TLS contexts come with the listener).
  bool init();
  bool start_swap_out(int count = 0);
  // Stops the swap:out pool and the forward builders.
  bool shutdown();
  std::wstring start();
  std::wstring stop();
  // The hub's part of the 6000 ms tick: every application's upkeep under the
  // registry lock; forward build passes are handed to the builder threads.
  void housekeeping();
  rtmp_service_hooks hooks;

  // ---- publishers ----
  bool add_publisher(const std::string& url, RTMPSession* session, bool main_stream);
  // Acts only for the stream's current publisher.
  bool delete_publisher(const std::string& url, RTMPSession* session);
  bool has_publisher(const std::string& url);
  bool reach_max_count();
  bool kick_publisher(const std::string& url);

  // ---- subscribers ----
  bool add_player(const std::string& url, RTMPSession* session);
  bool delete_player(const std::string& url, RTMPSession* session);
  bool add_flv(const std::string& url, flv_subscriber* session);
  bool delete_flv(const std::string& url, flv_subscriber* session);
  int get_flv_flags(const std::string& url);

  // ---- watches and WebRTC offers ----
  void add_watch(watch_fn callback);
  void delete_watch();
  bool add_webrtc(const std::string& url, const std::string& first, const std::string& second);
  bool find_webrtc(const std::string& url, std::string& first, std::string& second);
  bool delete_webrtc(const std::string& url);

  bool exec_forward_task(const center_stream& request);

  // ---- queries ----
  bool get_stream_list(std::deque<center_stream>& list);
  std::deque<std::string> get_app_urls();
  std::deque<std::string> find_app_urls(const std::string& text);
  stream_info get_stream_info(const std::string& url);
  std::deque<std::string> get_viewer_counts(const std::string& url);
  std::string get_start_time();
  std::string dump();
  application_ptr find_application(const std::string& url);
  // Queues a forward build pass of the url's stream on a builder thread
  // now, instead of at the next housekeeping pass (the stream's headers
  // have just become known).
  void build_forwards_now(const std::string& url);
  size_t application_count();

  // Null when memory is short; never throws.
  RTMPApplication* new_application();

  // ---- swap:out pool ----
  bool add_swap_task(SwapOutTask* task);
  bool remove_swap_task(SwapOutTask* task);
  SwapOutPool& swap_out_pool() { return swap_out_; }

  // ---- RTP port pairs ----
  uint16_t alloc_rtp_port();
  void free_rtp_port(uint16_t port);

  // ---- forwarding rules ----
  void load_policy();
  void reload_policy();
  void get_policy(policy_table& urls, policy_table& vhosts);
  // Re-evaluates the forwards of published streams, then installs the
  // tables; the caller's tables receive the previous ones.
  void set_policy(policy_table& urls, policy_table& vhosts);
  std::wstring policy_path = L"policy.xml";

  // Runs the queued forward build passes now, on the calling thread (tests);
  // the builder threads do the same one application at a time.
  void run_forward_builds();
  // Builder threads started so far (at most kForwardBuilders).
  int forward_builder_count();

  // A build pass can hold its thread for a connect plus two handshake and
  // publish waits when a target never answers; with several builders one
  // such target delays only its own stream.
  static constexpr int kForwardBuilders = 4;

 private:
  application_ptr find_or_create(const std::string& key, const std::string& url);
  void erase_if_empty(const std::string& key, const application_ptr& application);
  void queue_forward_build(std::vector<application_ptr>& due);
  static int housekeeping_task(struct timer_task* task);
  static int forward_builder_entry(task_args* args);
  void stop_forward_builder();
  // Takes the next queued application and runs its pass; false when none.
  bool run_one_forward_build();

  policy_table url_rules_;
  policy_table vhost_rules_;
  SwapOutPool swap_out_;
  std::string start_time_;
  JMutex registry_lock_;
  std::unordered_map<std::string, application_ptr> applications_;
  std::vector<watch_fn> watches_;
  JMutex webrtc_lock_;
  std::unordered_map<std::string, std::pair<std::string, std::string>> webrtc_;
  JMutex policy_lock_;  // also the port pool's
  RtpPortPool ports_;

  // Forward build passes block on connects: they run on a small pool of
  // builder threads, never on "thread:manager" and never under the registry
  // lock. An application is queued or in flight at most once (its
  // build_queued flag), so its passes never overlap; each queued or running
  // application is kept alive by its reference. Builders are started on
  // demand, one more only when every started one is busy.
  std::mutex build_lock_;
  std::condition_variable build_wake_;
  bool build_stop_ = false;
  int builders_started_ = 0;  // guarded by build_lock_
  int builders_idle_ = 0;     // started builders waiting for work
  std::deque<application_ptr> build_queue_;
  Brennick::CBaseThread builders_[kForwardBuilders];
  bool housekeeping_registered_ = false;
};
