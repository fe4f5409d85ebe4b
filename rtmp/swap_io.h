// The disk and segment output of one stream (RTMPSwapIo): the fan-out only
// copies each audio and video message into the swap's own queue; an
// "http:task" thread of the HTTP service drains it into the stream's HLS and
// DASH writers and, in recording mode 1, into a fragmented-MP4 recording cut
// into a new file every "recduration" minutes.
//
// The hub sits below the HTTP service, so the writers and the thread that
// flushes the swap are reached through swap_io_services, which the HTTP
// service installs at start-up. Without them the swap still records, but
// nothing flushes it.
//
// Life: built and opened by the stream application when its publisher is set
// (the hub factory installed by install_swap_io), stop() when the publisher
// leaves, then deleted.
//
// Threads and locks: push and the header operations run on the
// application's swap:out thread under its subscriber lock; flush_io runs on
// one http:task thread under that thread's list lock. io_lock serialises the
// header operations with the frames being written (order: subscriber lock or
// list lock, then io_lock, then the task's queue lock). Nothing under io_lock
// takes another hub lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/jmutex.h"
#include "foundation/stream_url.h"
#include "media/fmp4_writer.h"
#include "media/media_meta.h"
#include "media/stream_records.h"
#include "rtmp/hub_outputs.h"
#include "rtmp/media_buffer.h"
#include "rtmp/swap_task.h"

class RTMPApplication;
class RTMPSwapIo;

struct stream_output_param {
  int32_t rec_path_index = -1;
  bool record = false;  // the stream is to be recorded
  StreamUrl url;
  RTMPApplication* owner = nullptr;
  // Whether the stream has video, readable from the writer's thread without
  // the application's lock (audio-only streams cut their segments on audio).
  // Empty when the owner is not known.
  std::function<bool()> has_video;
};

// One segment writer behind the swap: the HLS or the DASH output. Headers,
// codecs and frames arrive through the swap, never at the same time.
class stream_segment_writer : public MediaMeta {
 public:
  ~stream_segment_writer() override = default;
  // G.711 sound format 7 or 8 (FLV); writers that cannot carry it ignore it.
  virtual int on_audio_format(uint32_t sound_format) { return 0; }
  // The AAC sequence header (FLV audio tag body).
  virtual int on_audio_header(const std::string& header) = 0;
  // The video sequence header (FLV video tag body) of the codec (FLV id or
  // extended FourCC).
  virtual int on_video_header(uint32_t codec, const std::string& header) = 0;
  // Codec numbers from the metadata; -1 leaves one unchanged.
  virtual int set_codecs(int32_t audio, int32_t video) { return 0; }
  // The publisher left.
  virtual void reset() {}
  virtual int write_audio(const SharedBuffer& message) = 0;
  virtual int write_video(const SharedBuffer& message) = 0;
  virtual std::string url() = 0;
  virtual std::string describe(bool with_rec) = 0;
};

// What the HTTP service lends the swap. Installed once at start-up (and by
// tests); not guarded.
struct swap_io_services {
  // Puts the swap on the work list of its http:task thread / takes it off;
  // removal returns only after a flush_io running on the swap has ended.
  std::function<void(RTMPSwapIo*)> add_swap_io;
  std::function<void(RTMPSwapIo*)> remove_swap_io;
  // The writers; null when they cannot be built.
  std::function<stream_segment_writer*(const stream_output_param&)> new_hls;
  std::function<stream_segment_writer*(const stream_output_param&)> new_dash;
  // HLS and DASH viewers registered under a stream URL.
  std::function<void(const std::string& url, size_t& hls, size_t& dash)> count_viewers;
};

void set_swap_io_services(const swap_io_services& services);
const swap_io_services& swap_io_hooks();

// Installs the hub factory that builds and opens an RTMPSwapIo for every
// published stream.
void install_swap_io();

// The record-path index of a stream: the absolute sum of its name's bytes
// (each a signed 8-bit value) modulo the number of paths; -1 without paths.
int32_t stream_name_sum(const std::string& stream);
int32_t record_path_index(const std::string& stream, size_t path_count);

class RTMPSwapIo : public SwapOutTask, public hub_media_output {
 public:
  RTMPSwapIo();
  ~RTMPSwapIo() override;

  // Once, by the application (under its lock). The record-path index is
  // written back into param for the writers.
  void open(stream_output_param& param, const std::string& owner_name, const std::string& owner_url);

  // ---- hub_media_output (fan-out thread) ----
  bool lacks_audio() override;
  bool lacks_video() override;
  void on_aac_header(uint32_t codec, bool changed, const std::string& header) override;
  void on_audio_format(uint32_t codec) override;
  void on_video_header(uint32_t codec, bool changed, const std::string& header) override;
  int push(const SharedBuffer& message) override;
  void set_codecs(uint8_t audio, uint8_t video) override;
  std::string pool_status(const std::string& prefix) override;
  void describe_outputs(std::vector<stream_output>& out) override;
  size_t viewer_count(int32_t kind) override;
  // Off the http:task thread (waiting out a running flush), queued messages
  // dropped, writers reset.
  void stop() override;

  // ---- http:task thread ----
  // Writes one taken queue; the number of messages handled (0: it was empty).
  // Virtual so that tests of the task pool can stand in for it.
  virtual int flush_io();

  // Record-path index of the stream: which record path and which http:task
  // worker serve it; -1 without record paths. Set by open().
  int32_t path_index = -1;

  int32_t rec_path_index() const { return path_index; }
  bool recording() const { return recording_; }
  stream_segment_writer* hls() const { return hls_; }
  stream_segment_writer* dash() const { return dash_; }
  int32_t record_audio_codec() const { return audio_codec_; }
  int32_t record_video_codec() const { return video_codec_; }
  // The path of the recording file being written (empty when none).
  const std::wstring& record_path() const { return record_path_; }

 private:
  int record_audio(const SharedBuffer& message);
  int record_video(const SharedBuffer& message);
  int open_record_file();
  void close_record_file();
  std::wstring make_record_file_name();
  void parse_aac_header(uint32_t format, const std::string& header);
  int parse_video_header(uint32_t codec, const std::string& header);
  int add_video_track();
  int add_audio_track();
  bool rotation_due() const;
  bool is_h265(int32_t codec) const;

  bool recording_ = false;
  StreamUrl url_;
  std::string owner_url_;
  // Record media description.
  int32_t audio_codec_ = 17;  // FLV sound format; 17 no audio track
  int32_t video_codec_ = 8;   // FLV codec id or FourCC; 8 no video track
  audio_info audio_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::string video_config_;  // decoder configuration record
  std::string audio_config_;  // AudioSpecificConfig
  fmp4_writer writer_;
  std::wstring record_path_;
  uint32_t open_tick_ = 0;
  // A rotation failed: the next key frame (or, without video, the next
  // audio frame a second later) tries again with the tracks saved here.
  bool reopen_pending_ = false;
  int32_t reopen_audio_codec_ = 17;
  int32_t reopen_video_codec_ = 8;
  stream_segment_writer* hls_ = nullptr;
  stream_segment_writer* dash_ = nullptr;
  RTMPApplication* owner_ = nullptr;
  // Set once the stream's video header reached the swap; read by the
  // writers' thread.
  std::atomic<bool> has_video_{false};
  bool registered_ = false;
  SharedBufferCache pool_;
  JMutex io_lock_;
};
