// Bridge delivery of one stream: the messages that the internal RTSP bridge
// session (RTSP players) and the internal SRT session (SRT players) need,
// copied into the swap's own pool on the application's fan-out and handed
// to the packetisers on the swap's own swap:out thread, so that a slow
// packetiser never holds the application's lock.
//
// The bridge sessions live in the RTSP and SRT services above the hub; each
// attaches itself as a hub_bridge_sink (set_rtsp_target / set_srt_target)
// when its factory creates it, and the application stops this swap before it
// deletes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "rtmp/hub_outputs.h"
#include "rtmp/media_buffer.h"
#include "rtmp/swap_task.h"

class RTMPApplication;

// What the bridge delivery needs of a bridge session. The init operations
// run on the application's fan-out thread, the writes on the swap's own
// thread, and the readiness and track questions on both: a sink guards the
// state they share, and keeps the questions cheap.
class hub_bridge_sink {
 public:
  virtual ~hub_bridge_sink() = default;

  // The session has set up its audio (video) from a sequence header or a
  // G.711 format.
  virtual bool audio_ready() = 0;
  virtual bool video_ready() = 0;
  // The session's description has an audio (video) track. The SRT session
  // answers true.
  virtual bool has_audio_track() = 0;
  virtual bool has_video_track() = 0;

  // 10 G.711 A-law, 11 G.711 mu-law (RTSP only).
  virtual void init_pcm(uint32_t codec) {}
  // The FLV AAC sequence header payload.
  virtual void init_aac(const std::string& header) = 0;
  // FLV video codec id (or FourCC) and the FLV video sequence header payload.
  virtual void init_video(uint32_t codec, const std::string& header) = 0;
  // One RTMP message; it stays the caller's.
  virtual void write_audio(SharedBuffer* message) = 0;
  virtual void write_video(SharedBuffer* message) = 0;
};

class RTMPSwapFwd : public SwapOutTask, public hub_media_output {
 public:
  RTMPSwapFwd();
  ~RTMPSwapFwd() override;

  // Names the swap "<application> fwd swap" with the rtmp/swapsize limit,
  // installs consume() and puts the task on the owner's swap:out pool.
  void start(RTMPApplication& owner);

  void set_rtsp_target(hub_bridge_sink* target) { rtsp_.store(target); }
  void set_srt_target(hub_bridge_sink* target) { srt_.store(target); }
  hub_bridge_sink* rtsp_target() const { return rtsp_.load(); }
  hub_bridge_sink* srt_target() const { return srt_.load(); }

  // ---- hub_media_output (fan-out, under the application's lock) ----
  bool lacks_audio() override;
  bool lacks_video() override;
  void on_aac_header(uint32_t codec, bool changed, const std::string& header) override;
  void on_audio_format(uint32_t codec) override;
  void on_video_header(uint32_t codec, bool changed, const std::string& header) override;
  // The copying push into the swap's own pool: 0 queued, -1 dropped.
  int push(const SharedBuffer& message) override;
  void set_codecs(uint8_t audio, uint8_t video) override {}
  std::string pool_status(const std::string& prefix) override { return pool_.status(prefix); }
  void describe_outputs(std::vector<stream_output>& out) override {}
  size_t viewer_count(int32_t kind) override { return 0; }
  void stop() override { SwapOutTask::stop(); }

  // ---- swap:out thread ----
  // Delivers a batch to the targets and returns every message to the pool.
  void consume(queue_type& queue);

  SharedBufferCache& pool() { return pool_; }

 private:
  std::atomic<hub_bridge_sink*> srt_{nullptr};
  std::atomic<hub_bridge_sink*> rtsp_{nullptr};
  RTMPApplication* owner_ = nullptr;
  // The application's codecs as of the last push: consume runs without the
  // application's lock (taking it there could deadlock against a publisher
  // being set, which adds tasks to the pool under that lock).
  std::atomic<uint32_t> audio_codec_{17};
  std::atomic<uint32_t> video_codec_{0};
  SharedBufferCache pool_;
};

// Registers the bridge delivery factory with the hub (new_swap_fwd). The
// RTSP and SRT services call it when they install their bridge factories:
// without a bridge the copies would feed nobody.
void install_bridge_delivery();
