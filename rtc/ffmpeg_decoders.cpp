#include "rtc/ffmpeg_decoders.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <cstdio>
#include <cstring>

namespace {

// Releases what both decoders hold, in the same order.
void release_decoder(const AVCodec*& codec, AVPacket*& packet, AVFrame*& frame,
                     AVCodecParserContext*& parser, AVCodecContext*& context) {
  codec = nullptr;
  if (packet) {
    av_packet_unref(packet);
    av_packet_free(&packet);
  }
  if (frame) {
    av_frame_unref(frame);
    av_frame_free(&frame);
  }
  if (parser) {
    av_parser_close(parser);
    parser = nullptr;
  }
  avcodec_free_context(&context);
}

}  // namespace

// ---------------------------------------------------------------------------
// FFmpegAacDecoder

FFmpegAacDecoder::~FFmpegAacDecoder() { close(); }

void FFmpegAacDecoder::init(int sample_rate, int channels, int bits_per_sample, const uint8_t* asc,
                            size_t asc_size) {
  close();
  // The layout table ends at 64 channels; a rate of 0 would stall the decoder.
  if (sample_rate <= 0 || channels <= 0 || channels > 64 || asc_size > (1u << 16)) return;
  packet_ = av_packet_alloc();
  codec_ = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!packet_ || !codec_) return close();
  parser_ = av_parser_init(codec_->id);
  context_ = avcodec_alloc_context3(codec_);
  if (!parser_ || !context_) return close();

  context_->codec_type = AVMEDIA_TYPE_AUDIO;
  context_->sample_rate = sample_rate;
  context_->sample_fmt = bits_per_sample == 8    ? AV_SAMPLE_FMT_U8
                         : bits_per_sample == 16 ? AV_SAMPLE_FMT_S16
                                                 : AV_SAMPLE_FMT_NONE;
  av_channel_layout_default(&context_->ch_layout, channels);
  context_->thread_count = 2;
  if (asc && asc_size > 0) {
    context_->extradata =
        static_cast<uint8_t*>(av_mallocz(asc_size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context_->extradata) return close();
    memcpy(context_->extradata, asc, asc_size);
    context_->extradata_size = static_cast<int>(asc_size);
  }
  if (avcodec_open2(context_, codec_, nullptr) < 0) return close();
  frame_ = av_frame_alloc();
  if (!frame_) return close();
}

void FFmpegAacDecoder::decode(const uint8_t* data, int size, uint32_t ts) {
  if (!is_open() || !data || size <= 0) return;
  // The packet borrows the caller's bytes: the decoder copies what it keeps
  // before send returns.
  packet_->data = const_cast<uint8_t*>(data);
  packet_->size = size;
  int rc = avcodec_send_packet(context_, packet_);
  packet_->data = nullptr;
  packet_->size = 0;
  if (rc < 0) {
    printf("FFmpegSrc::decodeH264 --- avcodec_send_packet %d\n", rc);
    return;
  }
  // Take every frame the unit gave, so none is left behind to block the next send.
  for (;;) {
    rc = avcodec_receive_frame(context_, frame_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc < 0) {
      printf("FFmpegSrc::decodeH264 --- avcodec_receive_frame %d\n", rc);
      return;
    }
    if (on_frame) {
      frame_->pts = static_cast<int64_t>(ts);
      frame_->pkt_dts = static_cast<int64_t>(ts);
      on_frame(frame_);
    }
    av_frame_unref(frame_);
  }
}

void FFmpegAacDecoder::close() { release_decoder(codec_, packet_, frame_, parser_, context_); }

// ---------------------------------------------------------------------------
// FFmpegH264Decoder

FFmpegH264Decoder::~FFmpegH264Decoder() { close(); }

void FFmpegH264Decoder::init() {
  close();
  packet_ = av_packet_alloc();
  codec_ = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!packet_ || !codec_) return close();
  parser_ = av_parser_init(codec_->id);
  context_ = avcodec_alloc_context3(codec_);
  if (!parser_ || !context_) return close();
  // Encoder-style options: a decoder without them just says no, which is fine.
  av_opt_set(context_->priv_data, "preset", "ultrafast", 0);
  av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(context_, codec_, nullptr) < 0) return close();
  frame_ = av_frame_alloc();
  if (!frame_) return close();
  pending_ = 0;
  last_dts_ = AV_NOPTS_VALUE;
}

void FFmpegH264Decoder::drain() {
  while (avcodec_receive_frame(context_, frame_) == 0) {
    // pts and pkt_dts are the parsed packets', carried by the decoder to its
    // picture (also when it comes out later or reordered). Pictures pushed out
    // at the end have no packet of their own: they keep the last dts.
    if (frame_->pkt_dts == AV_NOPTS_VALUE) frame_->pkt_dts = last_dts_;
    last_dts_ = frame_->pkt_dts;
    if (on_frame) on_frame(frame_);
    av_frame_unref(frame_);
  }
}

int FFmpegH264Decoder::send_parsed() {
  int rc = avcodec_send_packet(context_, packet_);
  if (rc == AVERROR(EAGAIN)) {
    // Output was not taken yet: take it and offer the unit once more.
    drain();
    rc = avcodec_send_packet(context_, packet_);
  }
  av_packet_unref(packet_);
  if (rc < 0) return h264_decode_refused;
  drain();
  return h264_decode_ok;
}

int FFmpegH264Decoder::decode(const uint8_t* data, size_t size, int64_t pts, int64_t dts) {
  if (!is_open()) return h264_decode_not_open;
  if (!data) return h264_decode_ok;
  int result = h264_decode_ok;
  while (size > 0) {
    // The parser reads a padding's worth past the bytes it is given, which
    // the caller's buffer need not have: it gets a padded copy, slice by slice.
    const size_t slice = size < staging_slice ? size : staging_slice;
    if (staging_.size() < slice + AV_INPUT_BUFFER_PADDING_SIZE) {
      staging_.assign(staging_slice + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    }
    memcpy(staging_.data(), data, slice);
    memset(staging_.data() + slice, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    data += slice;
    size -= slice;
    const uint8_t* in = staging_.data();
    int left = static_cast<int>(slice);
    while (left > 0) {
      uint8_t* out = nullptr;
      int out_size = 0;
      // The parser ties the timestamps to the unit that starts in these
      // bytes, so a unit completed by a later call keeps its own.
      int used = av_parser_parse2(parser_, context_, &out, &out_size, in, left, pts, dts, 0);
      if (used < 0) return h264_decode_parser_error;
      in += used;
      left -= used;
      pending_ += static_cast<size_t>(used);
      if (out_size > 0) {
        pending_ = 0;
        packet_->data = out;
        packet_->size = out_size;
        packet_->pts = parser_->pts;
        packet_->dts = parser_->dts;
        int rc = send_parsed();
        if (rc != h264_decode_ok) result = rc;
      } else if (pending_ > max_pending_bytes) {
        // No unit boundary in all these bytes: not H.264. Start over.
        av_parser_close(parser_);
        parser_ = av_parser_init(AV_CODEC_ID_H264);
        pending_ = 0;
        if (!parser_) {
          close();
          return h264_decode_not_open;
        }
        result = h264_decode_parser_error;
      } else if (used == 0) {
        break;  // nothing taken and nothing given: avoid spinning
      }
    }
  }
  return result;
}

int FFmpegH264Decoder::flush() {
  if (!is_open()) return h264_decode_not_open;
  uint8_t* out = nullptr;
  int out_size = 0;
  av_parser_parse2(parser_, context_, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                   0);
  pending_ = 0;
  int result = h264_decode_ok;
  if (out_size > 0) {
    packet_->data = out;
    packet_->size = out_size;
    packet_->pts = parser_->pts;
    packet_->dts = parser_->dts;
    result = send_parsed();
  }
  avcodec_send_packet(context_, nullptr);
  drain();
  avcodec_flush_buffers(context_);
  // A fresh parser: the old one has seen the end of its stream.
  av_parser_close(parser_);
  parser_ = av_parser_init(AV_CODEC_ID_H264);
  if (!parser_) {
    close();
    return h264_decode_not_open;
  }
  return result;
}

void FFmpegH264Decoder::close() {
  release_decoder(codec_, packet_, frame_, parser_, context_);
  pending_ = 0;
}
