// Records one stream (at most one audio and one video track) into one
// fragmented MP4 file; video is refused until its first key frame so that
// the file starts with a decodable picture.
//
// Lifecycle: construct (closed) -> open(path) -> add_*_track -> write_audio /
// write_video ... -> close() (last fragment + mfra index). A file that never
// received a fragment is removed by close(), since it could not be played.
// Reopen only after close, and add the tracks again. Results: 0, -1 (no open
// file or muxer, no such track, frame refused while waiting for a key
// frame), or the muxer's error. One thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "media/fmp4_mux.h"
#include "media/stream_records.h"

class fmp4_writer {
 public:
  fmp4_writer() = default;
  // Releases nothing: the owner closes the writer first.
  virtual ~fmp4_writer() = default;
  fmp4_writer(const fmp4_writer&) = delete;
  fmp4_writer& operator=(const fmp4_writer&) = delete;

  int open(const std::wstring& path);
  int close();
  int add_g711_track(bool mu_law);
  int add_aac_track(const audio_info& info, const uint8_t* config, size_t config_bytes);
  int add_h264_track(int width, int height, const uint8_t* avcc, size_t avcc_bytes);
  int add_h265_track(int width, int height, const uint8_t* hvcc, size_t hvcc_bytes);
  int write_audio(const uint8_t* data, size_t bytes, int64_t pts, int64_t dts);
  int write_video(const uint8_t* data, size_t bytes, int64_t pts, int64_t dts, int flags);

  // Audio without video, or before the video's first key frame, is cut into
  // fragments of about this length, so that memory stays bounded and a crash
  // loses at most one fragment instead of the whole file.
  static constexpr int64_t kAudioOnlyFragmentMs = 2000;

  int audio_track = -1;
  int video_track = -1;
  bool waiting_for_key_frame = false;
  FILE* file = nullptr;
  fmp4_mux* muxer = nullptr;

 private:
  void sync_fragment(uint32_t fragments_before);
  int add_video(uint8_t object_type, int width, int height, const uint8_t* config, size_t bytes);
  std::string path_;
  int64_t audio_fragment_start_ = INT64_MIN;
};
