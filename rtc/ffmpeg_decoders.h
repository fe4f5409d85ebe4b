// Decoders of the WebRTC delivery chain: AAC access units to planar float PCM
// and H.264 Annex-B to pictures. They know nothing of the transport: they
// hold the FFmpeg objects, carry the caller's timestamps into the produced
// frames (frame->pts for presentation, frame->pkt_dts for decode) and hand
// every frame to `on_frame`. Not thread-safe: one owner, one thread at a time.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class FFmpegAacDecoder {
 public:
  FFmpegAacDecoder() = default;
  FFmpegAacDecoder(const FFmpegAacDecoder&) = delete;
  FFmpegAacDecoder& operator=(const FFmpegAacDecoder&) = delete;
  virtual ~FFmpegAacDecoder();

  // Opens the decoder for raw access units (no ADTS header). Without an
  // AudioSpecificConfig the stream is taken as AAC-LC at the given rate and
  // channel count. Any failure leaves the decoder closed.
  void init(int sample_rate, int channels, int bits_per_sample, const uint8_t* asc = nullptr,
            size_t asc_size = 0);
  // One access unit; every frame it yields goes to on_frame with pts and
  // pkt_dts set to ts. Does nothing while closed.
  void decode(const uint8_t* data, int size, uint32_t ts);
  void close();
  bool is_open() const { return context_ != nullptr && packet_ != nullptr && frame_ != nullptr; }

  const AVCodec* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVCodecContext* context_ = nullptr;
  AVCodecParserContext* parser_ = nullptr;
  // The frame is only valid during the call; the result is ignored.
  std::function<int(AVFrame*)> on_frame;
};

// Results of FFmpegH264Decoder::decode.
enum h264_decode_result : int {
  h264_decode_ok = 0,
  h264_decode_not_open = -1,
  h264_decode_parser_error = -2,    // parser failed, or too many bytes without an access unit
  h264_decode_refused = -3,         // the decoder refused a parsed access unit
};

class FFmpegH264Decoder {
 public:
  // Bytes the parser may hold without finding the end of an access unit
  // before it is reset; a stream without start codes would grow it forever.
  static constexpr size_t max_pending_bytes = 8u << 20;

  FFmpegH264Decoder() = default;
  FFmpegH264Decoder(const FFmpegH264Decoder&) = delete;
  FFmpegH264Decoder& operator=(const FFmpegH264Decoder&) = delete;
  virtual ~FFmpegH264Decoder();

  void init();
  // Any cut of an Annex-B stream: incomplete units wait in the parser for the
  // next call. Each picture's pts is the one given with the call in which its
  // access unit began, also when the decoder hands it out later or reordered;
  // its pkt_dts is the given dts of the unit that released it, so it never
  // goes back.
  int decode(const uint8_t* data, size_t size, int64_t pts, int64_t dts);
  // Pushes out the unit still held by the parser and the pictures held by the
  // decoder (end of stream); the decoder stays open for more input.
  int flush();
  void close();
  bool is_open() const {
    return parser_ != nullptr && context_ != nullptr && packet_ != nullptr && frame_ != nullptr;
  }

  const AVCodec* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVCodecContext* context_ = nullptr;
  AVCodecParserContext* parser_ = nullptr;
  std::function<int(AVFrame*)> on_frame;

 private:
  int send_parsed();
  void drain();
  static constexpr size_t staging_slice = 64 * 1024;
  size_t pending_ = 0;  // bytes given to the parser since it last produced a unit
  std::vector<uint8_t> staging_;
  int64_t last_dts_ = AV_NOPTS_VALUE;
};
