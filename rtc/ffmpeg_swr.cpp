/*
 * Converts planar float audio of a configured rate and channel mask to 48000 Hz interleaved stereo
 * float, appended to a byte string. init fixes the formats, then builds and opens the SwrContext,
 * and frees it again if any setting is refused. Each convert call allocates a fresh output array
 * sized for the input plus the samples the resampler still buffers. It converts, appends only the
 * bytes produced, and frees the array on every path. The frame overload checks the frame against
 * the init settings before it delegates.
 */
#include "rtc/ffmpeg_swr.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace {

// Returns 0 for a mask the library rejects, which init then refuses.
int mask_channels(uint64_t mask) {
  AVChannelLayout layout{};
  if (av_channel_layout_from_mask(&layout, mask) < 0) return 0;
  int n = layout.nb_channels;
  av_channel_layout_uninit(&layout);
  return n;
}

bool set_layout(SwrContext* ctx, const char* name, uint64_t mask) {
  AVChannelLayout layout{};
  if (av_channel_layout_from_mask(&layout, mask) < 0) return false;
  bool ok = av_opt_set_chlayout(ctx, name, &layout, 0) >= 0;
  av_channel_layout_uninit(&layout);
  return ok;
}

// Frees a sample array made by av_samples_alloc_array_and_samples.
void free_samples(uint8_t**& planes) {
  if (!planes) return;
  // All samples live in one block pointed to by planes[0]. That block is freed before the pointer
  // array that refers to it.
  av_freep(&planes[0]);
  av_freep(&planes);
}

}  // namespace

FFmpegSwr::~FFmpegSwr() { close(); }

void FFmpegSwr::close() { swr_free(&context_); }

int FFmpegSwr::init(int in_rate, uint64_t in_layout) {
  close();
  in_rate_ = in_rate;
  out_rate_ = 48000;
  in_layout_ = in_layout;
  out_layout_ = AV_CH_LAYOUT_STEREO;
  in_format_ = AV_SAMPLE_FMT_FLTP;
  out_format_ = AV_SAMPLE_FMT_FLT;
  in_channels_ = mask_channels(in_layout_);
  out_channels_ = mask_channels(out_layout_);
  context_ = swr_alloc();
  if (!context_) return swr_not_initialised;
  // The && chain stops at the first refused setting. The context is then freed below, so after a
  // failed init, is_open is false.
  bool ok = in_rate > 0 && in_channels_ > 0 && set_layout(context_, "in_chlayout", in_layout_) &&
            av_opt_set_int(context_, "in_sample_rate", in_rate_, 0) >= 0 &&
            av_opt_set_sample_fmt(context_, "in_sample_fmt", in_format_, 0) >= 0 &&
            set_layout(context_, "out_chlayout", out_layout_) &&
            av_opt_set_int(context_, "out_sample_rate", out_rate_, 0) >= 0 &&
            av_opt_set_sample_fmt(context_, "out_sample_fmt", out_format_, 0) >= 0;
  if (!ok || swr_init(context_) < 0) {
    swr_free(&context_);
    return swr_init_refused;
  }
  return swr_ok;
}

int FFmpegSwr::convert(const uint8_t* const* in_planes, int in_count, std::string& out,
                       int& out_count) {
  out_count = 0;
  if (!context_) return swr_not_initialised;
  if (!in_planes || in_count <= 0) return swr_ok;
  in_channels_ = mask_channels(in_layout_);
  out_channels_ = mask_channels(out_layout_);

  // Room for this input plus what the resampler still holds from the last.
  int64_t delay = swr_get_delay(context_, in_rate_);
  // Example: 1024 input samples at 44100 Hz with no delay give 1024*48000/44100 = 1114.56, rounded
  // up to 1115 output samples.
  int64_t want = av_rescale_rnd(delay + in_count, out_rate_, in_rate_, AV_ROUND_UP);
  // Counts above INT32_MAX / 64 are refused before the int casts below.
  if (want <= 0 || want > INT32_MAX / 64) return swr_init_refused;
  uint8_t** planes = nullptr;
  if (av_samples_alloc_array_and_samples(&planes, &out_linesize_, out_channels_,
                                         static_cast<int>(want), out_format_, 1) < 0) {
    return swr_init_refused;
  }
  // The call may return fewer than want samples, holding the rest back in its delay for the next
  // call.
  int got = swr_convert(context_, planes, static_cast<int>(want),
                        const_cast<const uint8_t**>(in_planes), in_count);
  if (got < 0) {
    free_samples(planes);
    return swr_convert_failed;
  }
  // With an interleaved format and alignment 1, every channel sits in planes[0]. So 1115 stereo
  // float samples come to 1115*2*4 = 8920 bytes.
  int bytes = av_samples_get_buffer_size(nullptr, out_channels_, got, out_format_, 1);
  if (bytes < 0) {
    free_samples(planes);
    return swr_size_failed;
  }
  out.append(reinterpret_cast<const char*>(planes[0]), static_cast<size_t>(bytes));
  out_count = got;
  free_samples(planes);
  return swr_ok;
}

int FFmpegSwr::convert(const AVFrame* frame, std::string& out, int& out_count) {
  out_count = 0;
  if (!context_) return swr_not_initialised;
  if (!frame) return swr_input_mismatch;
  // The channel count is compared with the init mask, not with the cached count.
  if (frame->format != in_format_ || frame->sample_rate != in_rate_ ||
      frame->ch_layout.nb_channels != mask_channels(in_layout_)) {
    return swr_input_mismatch;
  }
  return convert(frame->extended_data, frame->nb_samples, out, out_count);
}
