// SRTSession: one SRT connection (a caller that publishes or plays) or one
// hub output (the SRT form of a stream published into the hub).
//
// A publishing connection owns a cache of 1456-byte receive buffers: the
// listener reads datagrams straight into them, relays them to the stream's
// SRT players and queues them for the hub bridge, which gives them back.
//
// A hub output muxes the stream's AAC and H.264/H.265 messages into MPEG-TS
// and hands 1316-byte chunks (7 packets, one SRT live-mode message) to the
// stream's players; it muxes only while the stream has players.
//
// Threads: a connection is created, registered, read and deleted on the
// "srt:server" thread; its received queue is shared with the bridge thread
// (queue lock) and its pool with both (pool lock). A hub output is called on
// the hub's threads: headers and codecs from the fan-out, messages from the
// bridge delivery swap; the mux lock serialises them. Lock order: mux lock,
// then the application's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/jmutex.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "media/codec_config.h"
#include "media/media_meta.h"
#include "media/ts_mux.h"
#include "rtmp/media_buffer.h"

class SRTApplication;

constexpr uint32_t kSrtPayloadSize = 1456;  // largest live-mode message
constexpr uint32_t kSrtChunkSize = 1316;    // 7 TS packets

class cache_buffer {
 public:
  cache_buffer();
  cache_buffer(const cache_buffer&) = delete;
  cache_buffer& operator=(const cache_buffer&) = delete;
  virtual ~cache_buffer();

  uint8_t* data = nullptr;  // null when the block could not be had
  uint32_t capacity = kSrtPayloadSize;
  uint32_t start = 0;
  uint32_t end = 0;
};

class SRTSession : public MediaMeta {
 public:
  // An SRT connection; resource is host:port/app/stream.
  SRTSession(int socket, const std::string& resource);
  // The hub output of a stream; owner is the hub-side object that deletes it.
  SRTSession(const StreamUrl& url, void* owner);
  ~SRTSession() override;

  SRTSession(const SRTSession&) = delete;
  SRTSession& operator=(const SRTSession&) = delete;

  bool is_hub_output() const { return hub_output_; }
  bool has_muxer() const { return muxer_ != nullptr; }
  int socket() const { return socket_; }
  const std::string& resource() const { return resource_; }
  // "srt-live(obj: ..., url: ...)" or "rtmp-srt(obj: ..., url: ...)".
  std::string description() const;
  // "srt://" + resource, with the public SRT address when one is configured.
  std::string get_url() const;
  uint32_t creation_tick() const { return creation_tick_; }

  // 0 publisher, 1 player; set before registration.
  uint8_t player = 1;
  // Guarded by the application's lock.
  bool waiting_key = true;
  std::atomic<SRTApplication*> application{nullptr};
  // Datagrams lost for the hub bridge since the last successful read
  // (listener thread only).
  int32_t dropped = 0;

  // ---- receive-buffer cache (publishing connection) ----
  // A free buffer, a new one while no more than "cache" were made, else null.
  cache_buffer* get_free_buffer();
  // Relays to the players, then queues for the hub bridge (or returns it).
  void push_received(cache_buffer* buffer);
  void return_buffer(cache_buffer* buffer);
  // Moves every queued buffer to out; false when none waited.
  bool take_received(std::deque<cache_buffer*>& out);
  size_t buffers_made();
  size_t free_buffers();

  // Players of its application; 0 without one.
  size_t player_count();

  // ---- hub output ----
  // Codec numbers 12 AAC, 0 H.264, 1 H.265; -1 leaves one unchanged.
  int set_codec(int32_t audio, int32_t video);
  // The AAC sequence-header message payload (FLV audio header first).
  int init_audio(const uint8_t* payload, size_t size);
  // codec: 7, the FourCC "hvc1" or "codech265"; the sequence-header payload.
  int init_video(int32_t codec, const uint8_t* payload, size_t size);
  int write_audio(const SharedBuffer& message);
  int write_video(const SharedBuffer& message);
  bool audio_ready();
  bool video_ready();

 private:
  static void* ts_alloc(void* user, size_t bytes);
  static void ts_free(void* user, void* packet) {}
  static int ts_write(void* user, const void* packet, size_t bytes);
  // The first length bytes of the TS buffer to the players; empties it.
  void send_chunk(uint32_t length);
  void add_track(int32_t kind);

  bool hub_output_ = false;
  int audio_track_ = -1;  // muxer PIDs
  int video_track_ = -1;
  int nal_length_size_ = 4;
  adts_header adts_{};
  LogHuge error_log_;
  JMutex queue_lock_;
  JMutex pool_lock_;
  uint32_t made_ = 0;
  int socket_ = -1;
  std::string resource_;
  std::string param_sets_;
  std::string access_unit_;
  uint32_t creation_tick_ = 0;
  void* hub_owner_ = nullptr;
  std::deque<cache_buffer*> received_;
  std::deque<cache_buffer*> free_;

  // Hub output: muxer state under mux_lock_.
  std::mutex mux_lock_;
  ts_mux_ctx* muxer_ = nullptr;
  bool frame_key_ = false;
  uint8_t frame_type_ = 0;
  // What the partial chunk holds. A chunk is completed by whichever frame
  // happens to be muxed, so a chunk finished by audio may still carry a whole
  // inter frame: it is sent as video when any of its packets is video, and
  // as a key chunk only when it begins with the tables and a key frame.
  bool chunk_video_ = false;
  bool chunk_key_ = false;
  int64_t last_timestamp_ = 0;
  uint32_t fill_ = 0;
  uint8_t* ts_buffer_ = nullptr;
  std::string audio_work_;
};
