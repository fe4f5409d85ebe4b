// Resampler of the WebRTC audio chain: the AAC decoder's planar float PCM to
// 48000 Hz interleaved stereo float, the input of the Opus encoder.
#pragma once

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <climits>
#include <cstdint>
#include <string>

// Results of FFmpegSwr::init and FFmpegSwr::convert.
enum swr_result : int {
  swr_ok = 0,
  swr_not_initialised = -1,   // init: no context could be made
  swr_init_refused = -2,      // init; convert: output buffer allocation failed
  swr_realloc_failed = -3,
  swr_convert_failed = -4,
  swr_size_failed = -5,
  swr_input_mismatch = -6,    // the frame is not what the resampler was set up for
};

class FFmpegSwr {
 public:
  FFmpegSwr() = default;
  FFmpegSwr(const FFmpegSwr&) = delete;
  FFmpegSwr& operator=(const FFmpegSwr&) = delete;
  virtual ~FFmpegSwr();

  // Input: planar float at in_rate with in_layout (a channel mask; 0 means
  // the default layout of its channel count is unknown, so it is refused).
  // Replaces any earlier context.
  int init(int in_rate, uint64_t in_layout);
  // Appends the converted samples to `out` and stores their count. The planes
  // must hold in_count samples for every channel of the input layout.
  int convert(const uint8_t* const* in_planes, int in_count, std::string& out, int& out_count);
  // The same for a decoded frame, after checking that its format, rate and
  // channel count are those given to init: a decoder that changed its output
  // would otherwise make the resampler read past its planes.
  int convert(const AVFrame* frame, std::string& out, int& out_count);
  void close();
  bool is_open() const { return context_ != nullptr; }

  int32_t in_rate_ = 44100;
  int32_t out_rate_ = 48000;
  uint64_t in_layout_ = AV_CH_LAYOUT_STEREO;
  uint64_t out_layout_ = AV_CH_LAYOUT_STEREO;
  int in_channels_ = 0;
  int out_channels_ = 0;
  int out_linesize_ = 0;
  AVSampleFormat in_format_ = AV_SAMPLE_FMT_S16;
  AVSampleFormat out_format_ = AV_SAMPLE_FMT_S16;
  SwrContext* context_ = nullptr;
};
