// The registries of one live stream: its publisher, RTMP players, forwards,
// delivery outputs and bridges, its own swap task and buffer pools, and the
// listener lists through which WebRTC delivery sees every message. Also the
// stream's printable name, the descriptions of its stored sequence headers,
// and its forwarding state (pending forward tasks and the build pass).
//
// Locks: subscriber_lock guards the publisher, the lists, the outputs, the
// headers and codecs, the forwarding state and (in RTMPApplication) the GOP
// cache. notify_lock guards the listener lists and is never taken with
// subscriber_lock held. Order: registry lock, subscriber_lock, then a
// session's or forward's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/jmutex.h"
#include "media/stream_records.h"
#include "net/send_buffer.h"
#include "rtmp/hub_outputs.h"
#include "rtmp/hub_session.h"
#include "rtmp/media_buffer.h"
#include "rtmp/policy_tables.h"
#include "rtmp/swap_task.h"

class flv_subscriber;
class RTMPManager;

class RTMPAppBase {
 public:
  using notify_fn = std::function<int(SharedBuffer*)>;

  RTMPAppBase();
  RTMPAppBase(const RTMPAppBase&) = delete;
  RTMPAppBase& operator=(const RTMPAppBase&) = delete;
  // Outputs, bridges and forwards are torn down by RTMPApplication first.
  virtual ~RTMPAppBase();

  // "rtmp-app(obj: <address>, url: <url>)": the prefix of every log line.
  std::string describe() const;

  // A player already listed is not added twice. A new player's play state is
  // reset and, when there is a publisher, it receives the metadata at once.
  void add_player(RTMPSession* session);
  void delete_player(RTMPSession* session);
  // Nothing without an FLV output.
  void add_flv(flv_subscriber* session);
  void delete_flv(flv_subscriber* session);

  // Listeners are registered under a key (their owner) and removed by it.
  void add_notify_audio(const void* key, notify_fn listener);
  void add_notify_video(const void* key, notify_fn listener);
  void delete_notify_audio(const void* key);
  void delete_notify_video(const void* key);

  // Back to buffer_cache by capacity class (deleted when that pool is full).
  void recycle_buffer(SharedBuffer* buffer);

  // Descriptions of the stored sequence headers (codec name, rate, size...).
  ::audio_info audio_description();
  ::video_info video_description();

  size_t player_count();
  size_t forward_count();

  // ---- forwarding ----
  // With subscriber_lock held: turns the rules that match the publisher's
  // application and stream URLs into pending tasks.
  void resolve_forwards(RTMPSession* publisher);
  // One build pass: tries each pending task once through the registered
  // forward factory. Connecting blocks, so it runs on the registry's forward
  // builder threads with no registry or application lock held.
  void build_forwards();
  // Closed forwards back to pending tasks with fresh tries.
  void recycle_forwards();
  // Requests a build pass while tasks are pending (after the retry interval).
  void check_forward_retry();
  // A policy change: tasks for rules no forward serves yet.
  void reevaluate_forwards(const policy_table& urls, const policy_table& vhosts);
  // A central-server request for one more forward.
  void exec_forward(const forward_task& task);
  void add_forward(RTMPForwardBase* forward);
  void delete_forward(RTMPForwardBase* forward);
  // A build pass is due (forwards pending or a build requested).
  bool forward_build_due();

  // The registry that owns the application (its swap:out pool).
  RTMPManager* manager() const { return manager_; }

  // ---- fields (guarded by subscriber_lock unless said otherwise) ----
  std::string url;
  std::string aac_header;
  std::string video_header;
  uint32_t video_codec = 0;   // FLV codec id or extended FourCC; 0 unknown
  uint32_t audio_codec = 17;  // FLV sound format; 17 unknown
  JMutex subscriber_lock;
  hub_bridge* srt_bridge = nullptr;
  hub_media_output* io_swap = nullptr;
  hub_flv_output* flv_swap = nullptr;
  hub_media_output* fwd_swap = nullptr;
  hub_bridge* rtsp_bridge = nullptr;
  RTMPSession* publisher = nullptr;
  std::deque<RTMPForwardBase*> forwards;
  std::deque<RTMPSession*> players;
  SwapOutTask app_swap;
  SharedBufferCache buffer_cache;
  uint32_t created_tick;
  JMutex notify_lock;
  std::vector<std::pair<const void*, notify_fn>> audio_notify;
  std::vector<std::pair<const void*, notify_fn>> video_notify;

  std::deque<forward_task> pending_forwards;
  bool forwards_pending = false;
  bool build_requested = false;
  uint32_t retry_interval = 5000;
  // Set while the application waits for or runs its forward build pass.
  std::atomic<bool> build_queued{false};

 protected:
  // The registry that owns the application (swap:out pool, rule tables).
  RTMPManager* manager_ = nullptr;
};
