#include "rtc/ffmpeg_encoders.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

// ---------------------------------------------------------------------------
// FFmpegOpusEncoder

FFmpegOpusEncoder::~FFmpegOpusEncoder() { close(); }

void FFmpegOpusEncoder::init() {
  close();
  // The lookup passes over experimental encoders, so a library-backed Opus
  // encoder is taken when there is one.
  codec_ = avcodec_find_encoder(AV_CODEC_ID_OPUS);
  if (!codec_) return close();
  context_ = avcodec_alloc_context3(codec_);
  if (!context_) return close();
  context_->codec_type = AVMEDIA_TYPE_AUDIO;
  context_->sample_rate = 48000;
  av_channel_layout_default(&context_->ch_layout, 2);
  context_->sample_fmt = AV_SAMPLE_FMT_FLT;
  context_->thread_count = 1;
  if (avcodec_open2(context_, codec_, nullptr) < 0) return close();
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (!frame_ || !packet_) return close();

  frame_->nb_samples = context_->frame_size;
  frame_->format = context_->sample_fmt;
  frame_->sample_rate = context_->sample_rate;
  if (av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) < 0) return close();
  frame_bytes_ = av_samples_get_buffer_size(nullptr, context_->ch_layout.nb_channels,
                                            context_->frame_size, context_->sample_fmt, 1);
  if (frame_bytes_ <= 0) return close();
  next_pts_ = 0;
  stamps_.clear();
}

void FFmpegOpusEncoder::receive() {
  while (avcodec_receive_packet(context_, packet_) == 0) {
    // One packet per frame, in order: the oldest frame in flight is its source.
    if (!stamps_.empty()) {
      packet_->pts = stamps_.front().first;
      packet_->dts = stamps_.front().second;
      stamps_.pop_front();
    }
    if (on_packet) on_packet(packet_);
    av_packet_unref(packet_);
  }
}

void FFmpegOpusEncoder::encode(uint32_t ts) {
  if (!is_open() || frame_bytes_ <= 0) {
    pcm.clear();
    return;
  }
  size_t consumed = 0;
  const int channels = context_->ch_layout.nb_channels;
  while (pcm.size() - consumed >= static_cast<size_t>(frame_bytes_)) {
    const uint8_t* start = reinterpret_cast<const uint8_t*>(pcm.data()) + consumed;
    consumed += static_cast<size_t>(frame_bytes_);
    frame_->nb_samples = context_->frame_size;
    // The frame borrows the buffer; sending copies it, so erasing later is safe.
    if (avcodec_fill_audio_frame(frame_, channels, context_->sample_fmt, start, frame_bytes_, 1) <
        0) {
      break;
    }
    frame_->pts = next_pts_;
    next_pts_ += context_->frame_size;
    int rc = avcodec_send_frame(context_, frame_);
    if (rc == AVERROR(EAGAIN)) {
      receive();
      rc = avcodec_send_frame(context_, frame_);
    }
    if (rc >= 0) {
      stamps_.emplace_back(static_cast<int64_t>(ts), static_cast<int64_t>(ts));
      receive();
    }
  }
  // Whole frames leave from the front; a failed fill drops its frame rather
  // than stalling the buffer.
  pcm.erase(0, consumed);
}

void FFmpegOpusEncoder::close() {
  codec_ = nullptr;
  avcodec_free_context(&context_);
  if (packet_) {
    av_packet_unref(packet_);
    av_packet_free(&packet_);
  }
  if (frame_) {
    av_frame_unref(frame_);
    av_frame_free(&frame_);
  }
  frame_bytes_ = 0;
  stamps_.clear();
}

// ---------------------------------------------------------------------------
// FFmpegVp8Encoder

FFmpegVp8Encoder::~FFmpegVp8Encoder() { close(); }

int FFmpegVp8Encoder::init(int width, int height, int fps) {
  close();
  codec_ = avcodec_find_encoder(AV_CODEC_ID_VP8);
  if (!codec_) return vp8_no_encoder;
  packet_ = av_packet_alloc();
  if (!packet_) {
    close();
    return vp8_no_packet;
  }
  context_ = avcodec_alloc_context3(codec_);
  if (!context_) {
    close();
    return vp8_no_context;
  }
  if (width <= 0 || height <= 0 || fps <= 0) {
    close();
    return vp8_open_failed;
  }
  context_->codec_id = AV_CODEC_ID_VP8;
  context_->codec_type = AVMEDIA_TYPE_VIDEO;
  context_->width = width;
  context_->height = height;
  context_->time_base = AVRational{1, fps};
  context_->qcompress = 1.0f;
  context_->qblur = 1.0f;
  context_->qmin = 4;
  context_->qmax = 51;
  context_->ticks_per_frame = 2;
  context_->keyint_min = 2;
  context_->gop_size = fps;
  context_->max_b_frames = 0;
  // One encoder thread: libvpx's VP8 row workers spin while they wait for
  // each other, which on a busy host costs five times the CPU of a single
  // thread (measured at 720p30); the transcode already has its own thread.
  context_->thread_count = 1;
  context_->pix_fmt = AV_PIX_FMT_YUV420P;
  context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // Live viewers wait for every frame: the real-time deadline, a fast speed
  // setting and no look-ahead, so each picture leaves as its own packet at
  // once instead of after the encoder's default 25-frame lag.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "deadline", "realtime", 0);
  av_dict_set_int(&options, "cpu-used", vp8_realtime_cpu_used, 0);
  av_dict_set_int(&options, "lag-in-frames", 0, 0);
  const int opened = avcodec_open2(context_, codec_, &options);
  av_dict_free(&options);
  if (opened < 0) {
    close();
    return vp8_open_failed;
  }
  next_pts_ = 0;
  stamps_.clear();
  return vp8_ok;
}

void FFmpegVp8Encoder::receive() {
  while (avcodec_receive_packet(context_, packet_) == 0) {
    // The encoder returns our own pts; find the caller's stamps it stands for
    // and forget those of frames it dropped.
    while (!stamps_.empty() && stamps_.front().first < packet_->pts) stamps_.pop_front();
    if (!stamps_.empty() && stamps_.front().first == packet_->pts) {
      packet_->pts = stamps_.front().second.first;
      packet_->dts = stamps_.front().second.second;
      stamps_.pop_front();
    } else {
      packet_->pts = AV_NOPTS_VALUE;
      packet_->dts = AV_NOPTS_VALUE;
    }
    if (on_packet) on_packet(packet_);
    av_packet_unref(packet_);
  }
}

int FFmpegVp8Encoder::encode(AVFrame* frame) {
  if (!is_open()) return -1;
  // The encoder reads the picture with the context's size and layout; a
  // smaller or different one would be read past its end.
  if (!frame || frame->width != context_->width || frame->height != context_->height ||
      frame->format != context_->pix_fmt || !frame->data[0] || !frame->data[1] ||
      !frame->data[2]) {
    return -2;
  }
  const int64_t caller_pts = frame->pts;
  const int64_t caller_dts = frame->pkt_dts;
  // The encoder's rate control wants a steady frame clock; the caller's
  // timestamps travel beside it.
  frame->pts = next_pts_;
  int rc = avcodec_send_frame(context_, frame);
  if (rc == AVERROR(EAGAIN)) {
    receive();
    rc = avcodec_send_frame(context_, frame);
  }
  frame->pts = caller_pts;
  if (rc < 0) return -2;
  stamps_.emplace_back(next_pts_, std::make_pair(caller_pts, caller_dts));
  ++next_pts_;
  receive();
  return vp8_ok;
}

int FFmpegVp8Encoder::flush() {
  if (!is_open()) return -1;
  avcodec_send_frame(context_, nullptr);
  receive();
  return vp8_ok;
}

void FFmpegVp8Encoder::close() {
  codec_ = nullptr;
  avcodec_free_context(&context_);
  if (packet_) {
    av_packet_unref(packet_);
    av_packet_free(&packet_);
  }
  stamps_.clear();
}
