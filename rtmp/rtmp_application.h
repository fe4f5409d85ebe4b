// One live stream: its publisher, stored sequence headers, codecs and frame
// rate, and the fan-out of every message to RTMP players, forwards, delivery
// outputs, bridges and listeners, with the GOP cache that lets a new player
// start at the last key frame.
//
// Threads: the publisher's thread calls on_media (one queue append). The
// fan-out (consume, on_audio, on_video) runs one pass at a time: on the
// publisher's own receive thread when it finds no pass running (the media of
// one receive in one pass, see swap_caller_scope), otherwise on the
// application's "swap:out" thread. Players, FLV subscribers and the publisher come and go
// from the registry's callers; housekeeping runs on the scheduler thread.
// Life: created by RTMPManager (new_application, set_url), deleted by it
// when is_empty() after a removal; the registry holds it by shared_ptr so a
// forward build pass can keep it alive.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "net/send_buffer.h"
#include "rtmp/app_base.h"
#include "rtmp/stream_status.h"

class RTMPApplication : public RTMPAppBase {
 public:
  // manager: the registry that owns it (null: the process-wide one).
  explicit RTMPApplication(RTMPManager* manager = nullptr);
  ~RTMPApplication() override;

  // Stores the URL and prefills the send-buffer pools; once, right after
  // construction.
  void set_url(const std::string& stream_url);
  void init(const std::string& stream_url) { set_url(stream_url); }
  std::string get_url();

  // Starts the stream's swap, makes the session the publisher and builds
  // the outputs, bridges and pending forwards.
  void set_publisher(RTMPSession* session, bool main_stream);
  // Only the current publisher is removed: a stray or refused session
  // changes nothing (false). Stops the swap, tears the outputs down, keeps
  // the RTMP players.
  bool delete_publisher(RTMPSession* session);
  RTMPSession* get_publisher();
  // Removes the current publisher as delete_publisher does and returns it
  // (null when there was none); the registry then closes it.
  RTMPSession* kick_publisher();
  bool is_empty();

  // Publisher's thread: takes the buffer (queued, or back to the pool when
  // the swap is stopped). Always true.
  bool on_media(SharedBuffer* buffer);
  // Bridged sources after a codec change: metadata to the outputs only.
  bool on_metadata();
  // RTMP publishers on "@setDataFrame"/"onMetaData": also to players and
  // forwards.
  bool update_metadata();

  // The 6000 ms upkeep: GOP trim, idle checks, forward recycling and retry.
  // True when a forward build pass is due (the registry runs it elsewhere).
  bool housekeeping();

  void fill_stream_info(stream_info& info);
  void viewer_counts(std::deque<std::string>& list);

  // ---- fan-out (swap:out thread) ----
  void consume(SwapOutTask::queue_type& queue);
  // True when the GOP cache kept the buffer.
  bool on_audio(SharedBuffer* buffer);
  bool on_video(SharedBuffer* buffer);
  // Empties the GOP cache when caching is off or all is set; with caching on
  // each key frame has already trimmed the cache to the current GOP and
  // what catching-up players are still owed.
  void trim_gop(bool all);

  bool has_audio();
  bool has_video();
  size_t gop_cache_size();

  // ---- fields (under subscriber_lock) ----
  bool ready = false;
  bool main_stream = false;
  bool gop_enabled = true;
  bool audio_header_seen = false;
  bool video_header_seen = false;
  bool audio_header_changed = false;
  bool video_header_changed = false;
  uint32_t fps = 0;
  LogHuge huge_log;
  uint32_t frames_since_key = 0;
  uint32_t gop_key_frames = 0;
  uint32_t gop_size = 0;
  uint64_t last_key_time = 0;
  uint64_t gop_duration = 0;
  std::deque<SharedBuffer*> gop_cache;
  uint64_t gop_bytes = 0;          // payload bytes in gop_cache
  uint32_t gop_video_frames = 0;   // video frames of the current GOP in the cache
  // Taken out of the cache under the lock, returned to the pool after it.
  std::vector<SharedBuffer*> gop_released;
  Brennick::tcp_send_cache send_cache;

 private:
  // What detach takes out of the application, torn down after the lock.
  struct detached_state {
    hub_media_output* io_swap = nullptr;
    hub_flv_output* flv_swap = nullptr;
    hub_media_output* fwd_swap = nullptr;
    hub_bridge* srt_bridge = nullptr;
    hub_bridge* rtsp_bridge = nullptr;
    std::deque<SharedBuffer*> gop;
    std::deque<RTMPForwardBase*> forwards;
  };
  // With subscriber_lock held.
  void detach_publisher(detached_state& out);
  void release_detached(detached_state& state);
  void start_outputs(const StreamUrl& parsed, uint8_t source_kind);
  bool metadata_pass(bool to_players);

  Brennick::tcp_send_data* encode_once(SharedBuffer* buffer, int32_t margin);
  bool in_video_set(uint32_t codec) const;
  bool in_audio_set(uint32_t codec) const;
  void audio_to_players(SharedBuffer* buffer);
  void video_to_players(SharedBuffer* buffer);
  void audio_to_forwards(SharedBuffer* buffer);
  void video_to_forwards(SharedBuffer* buffer);
  void audio_to_output(hub_media_output* output, SharedBuffer* buffer);
  void video_to_output(hub_media_output* output, SharedBuffer* buffer);
  bool gop_add_audio(SharedBuffer* buffer);
  bool gop_add_video(SharedBuffer* buffer);
  void send_aac_header(RTMPBase& peer, uint32_t timestamp);
  void catch_up_send(RTMPSession* player);
  // "onStatus" and the user control event a player gets when the publisher
  // leaves (UnpublishNotify, Stream EOF) or arrives (Stream Begin,
  // PublishNotify).
  void send_unpublish_notify(RTMPSession& player);
  void send_publish_notify(RTMPSession& player);
  void gop_remove_front();
  void gop_start_new(SharedBuffer* key);
  void gop_overflow(SharedBuffer* current);
  bool gop_fits(const SharedBuffer* buffer, bool video) const;
  void gop_append(SharedBuffer* buffer);
  void release_gop_removed();
  void start_catch_up(RTMPSession* player);
  void notify(std::vector<std::pair<const void*, notify_fn>>& list, SharedBuffer* buffer);
  void check_idle();
  void remove_empty_live_folder();
};
