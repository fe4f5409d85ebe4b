// H.264 to VP8 for the WebRTC viewers of one stream, on a thread of its own:
// the stream's fan-out thread only queues each access unit and returns, so a
// slow encode never stalls the stream's other subscribers. The queue holds at
// most `capacity` frames; a frame that finds it full is dropped (counted), and
// so is every following frame until the next key frame, since the decoder
// cannot use pictures whose references it never saw.
//
// Threads: configure/push from the fan-out thread, stop from the owner's; the
// codecs and the packet callback run only on the transcoder's own thread.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "rtc/ffmpeg_decoders.h"
#include "rtc/ffmpeg_encoders.h"

class Vp8Transcoder {
 public:
  // Every VP8 packet, with the pts and dts of the access unit it came from.
  using packet_fn = std::function<void(AVPacket*)>;
  // Told when the decoder could not take the parameter sets (text for the log).
  using failure_fn = std::function<void(int result)>;

  static constexpr size_t default_capacity = 30;

  explicit Vp8Transcoder(size_t capacity = default_capacity);
  virtual ~Vp8Transcoder();
  Vp8Transcoder(const Vp8Transcoder&) = delete;
  Vp8Transcoder& operator=(const Vp8Transcoder&) = delete;

  // Starts the thread (a second call does nothing). False when it cannot run.
  bool start(packet_fn on_packet, failure_fn on_failure = nullptr);
  // Ends the thread after the job in hand, drops what is queued, closes the
  // codecs. The callbacks are not called after it returns.
  void stop();

  // A new sequence header: reopens both codecs at the next turn of the thread
  // and feeds them the Annex-B parameter sets. Frames still queued belong to
  // the old configuration and are dropped.
  void configure(int width, int height, int fps, std::string annexb_param_sets);
  // One Annex-B access unit; false when it was dropped.
  bool push_frame(std::string annexb, int64_t pts, int64_t dts, bool key_frame);

  uint64_t dropped_frames() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t encoded_packets() const { return encoded_.load(std::memory_order_relaxed); }
  size_t capacity() const { return capacity_; }
  size_t queued();

 private:
  struct job {
    bool configure = false;
    int width = 0, height = 0, fps = 0;
    std::string bytes;  // Annex-B unit, or the parameter sets of a configure job
    int64_t pts = 0, dts = 0;
  };

  void run();
  void handle(job& item);

  const size_t capacity_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<job> queue_;
  size_t queued_frames_ = 0;
  bool skip_to_key_ = false;
  bool stopping_ = false;
  std::thread thread_;
  packet_fn on_packet_;
  failure_fn on_failure_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> encoded_{0};
  // Only on the transcoder's thread.
  FFmpegH264Decoder h264_;
  FFmpegVp8Encoder vp8_;
};
