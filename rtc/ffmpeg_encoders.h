// Encoders of the WebRTC delivery chain: 48000 Hz stereo float PCM to Opus
// and decoded pictures to VP8. Each produced packet goes to `on_packet` with
// the caller's timestamps of the input it came from (pts and dts), also when
// the encoder hands it out later. Not thread-safe: one owner, one thread.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

class FFmpegOpusEncoder {
 public:
  FFmpegOpusEncoder() = default;
  FFmpegOpusEncoder(const FFmpegOpusEncoder&) = delete;
  FFmpegOpusEncoder& operator=(const FFmpegOpusEncoder&) = delete;
  virtual ~FFmpegOpusEncoder();

  void init();
  // Encodes every whole encoder frame waiting in `pcm`, each stamped with ts;
  // a shorter tail stays for the next call. While closed the waiting PCM is
  // dropped, so a failed init does not make the buffer grow without end.
  void encode(uint32_t ts);
  void close();
  bool is_open() const { return frame_ != nullptr && context_ != nullptr && packet_ != nullptr; }

  AVFrame* frame_ = nullptr;
  const AVCodec* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVCodecContext* context_ = nullptr;
  std::string pcm;         // interleaved float samples, appended by the resampler
  int frame_bytes_ = 0;    // bytes of pcm that make one encoder frame
  std::function<void(AVPacket*)> on_packet;

 private:
  void receive();
  int64_t next_pts_ = 0;   // samples sent so far: the encoder's own clock
  std::deque<std::pair<int64_t, int64_t>> stamps_;  // caller pts/dts per frame in flight
};

// Results of FFmpegVp8Encoder::init and FFmpegVp8Encoder::encode.
enum vp8_result : int {
  vp8_ok = 0,
  vp8_no_encoder = -1,     // init; encode: not open
  vp8_no_packet = -2,      // init; encode: frame refused (also a frame of another size or format)
  vp8_no_context = -3,
  vp8_open_failed = -4,
};

// Speed setting of the real-time VP8 encoder (libvpx accepts up to 16 for
// real time; 6 to 8 keep the quality a viewer expects at a live frame rate).
inline constexpr int vp8_realtime_cpu_used = 8;

class FFmpegVp8Encoder {
 public:
  FFmpegVp8Encoder() = default;
  FFmpegVp8Encoder(const FFmpegVp8Encoder&) = delete;
  FFmpegVp8Encoder& operator=(const FFmpegVp8Encoder&) = delete;
  virtual ~FFmpegVp8Encoder();

  int init(int width, int height, int fps);
  // A YUV 4:2:0 picture of the size given to init; its pts and pkt_dts go to
  // the packet it becomes. The frame is left as it was given.
  int encode(AVFrame* frame);
  // Takes out what the encoder still holds (end of stream); it must be
  // initialised again before the next picture.
  int flush();
  void close();
  bool is_open() const { return context_ != nullptr && packet_ != nullptr; }

  const AVCodec* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVCodecContext* context_ = nullptr;
  std::function<void(AVPacket*)> on_packet;

 private:
  void receive();
  int64_t next_pts_ = 0;
  std::deque<std::pair<int64_t, std::pair<int64_t, int64_t>>> stamps_;  // own pts -> caller's
};
