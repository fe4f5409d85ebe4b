// HLS output of one live stream (HTTPHls): RTMP audio and video messages
// become MPEG-TS, cut into segments by the stream's HlsMakerImp. Video
// streams cut at the first key frame at or past "hlsduration" seconds after
// the segment start; audio-only streams cut on audio.
//
// Lifecycle: built by the stream's disk-I/O swap -> codec information and
// sequence headers (set_codecs, set_audio_format, on_aac_header,
// on_video_header) -> write_audio / write_video per frame -> reset when the
// publisher leaves -> destroyed (the segmenter makes its final backup and
// clears the live folder). No lock inside: the swap never lets a header call
// meet a frame being written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/log.h"
#include "http/hls_segmenter.h"
#include "media/codec_config.h"
#include "media/ts_mux.h"
#include "rtmp/swap_io.h"

class HTTPHls : public stream_segment_writer {
 public:
  explicit HTTPHls(const stream_output_param& param);
  ~HTTPHls() override;
  HTTPHls(const HTTPHls&) = delete;
  HTTPHls& operator=(const HTTPHls&) = delete;

  // FLV sound format 7, 8 or 10; 0 or -1.
  int set_audio_format(uint32_t sound_format);
  // The AAC sequence header (FLV audio tag body); 0 or -1.
  int on_aac_header(const std::string& message);
  // 0, or -1 on any failure.
  int on_video_header(uint32_t codec, const std::string& data) override;
  int set_codecs(int32_t audio, int32_t video) override;
  void reset() override;
  int write_audio(const SharedBuffer& message) override;
  int write_video(const SharedBuffer& message) override;
  std::string url() override;
  std::string describe(bool with_rec) override;
  // Adds the muxer stream of a system codec number (0, 1, 10, 11, 12).
  int add_track(int32_t codec);

  int on_audio_format(uint32_t sound_format) override { return set_audio_format(sound_format); }
  int on_audio_header(const std::string& header) override { return on_aac_header(header); }

  HlsMakerImp* segmenter() const { return maker.get(); }

  int32_t audio_track = -1;
  int32_t video_track = -1;
  int32_t nal_length_size = 0;
  adts_header adts;
  LogHuge log_limit;
  std::string url_text;
  std::string parameter_sets;
  std::string frame_buffer;
  std::shared_ptr<HlsMakerImp> maker;
  // Whether the stream has video (audio-only streams cut on audio); empty
  // when the owner is not known.
  std::function<bool()> owner_has_video;
  ts_mux_ctx* mux = nullptr;
  int32_t ts_pending = 0;
  uint8_t* ts_buffer = nullptr;

  static constexpr int32_t kTsBufferSize = 22 * TS_PACKET_SIZE;

 private:
  static void* ts_alloc(void* user, size_t bytes);
  static void ts_free(void* user, void* packet);
  static int ts_write(void* user, const void* packet, size_t bytes);
  void flush_pending();
  void cut_if_due(uint64_t ts);
  bool stream_has_video() const;
};
