// DASH output of one live stream (HTTPDash): H.264 video and AAC audio are
// packaged by the DASH MPD module into fragmented-MP4 segments; this class
// decides the cuts, stores the segment files and the live MPD in the
// stream's live folder, trims old segments, and in record mode 2 makes dated
// backups (static MPD, init segments, segments gathered in one data file
// with an index).
//
// Lifecycle: built by the stream's disk-I/O swap -> on_audio_header /
// on_video_header (adaptation sets) -> write_audio / write_video per frame
// -> destroyed (final backup when recording, live files removed). No lock
// inside: the swap never lets a header call meet a frame being written.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "foundation/log.h"
#include "media/dash_mpd.h"
#include "rtmp/swap_io.h"

struct dash_segment {
  uint64_t start_ms = 0;
  std::wstring path;
};

class HTTPDash : public stream_segment_writer {
 public:
  explicit HTTPDash(const stream_output_param& param);
  ~HTTPDash() override;
  HTTPDash(const HTTPDash&) = delete;
  HTTPDash& operator=(const HTTPDash&) = delete;

  // 0 or -1.
  int on_audio_header(const std::string& message) override;
  // 0, -1 or -2 (the SPS does not parse).
  int on_video_header(uint32_t codec, const std::string& message) override;
  void reset() override;
  int write_audio(const SharedBuffer& message) override;
  int write_video(const SharedBuffer& message) override;
  std::string url() override;
  std::string describe(bool with_rec) override;

  // The MPD module's segment callback (a segment or, without data, an MPD
  // update).
  int on_segment(int set, const void* data, size_t bytes, int64_t pts, int64_t dts, int64_t duration,
                 const char* name);
  void backup();

  const std::wstring& dir() const { return dir_; }
  bool records() const;

  bool record = false;
  int32_t audio_set = -1;
  int32_t video_set = -1;
  dash_mpd* mpd = nullptr;
  LogHuge log_limit;
  std::string url_text;
  std::function<bool()> owner_has_video;
  std::deque<std::wstring> audio_kept;
  std::deque<std::wstring> video_kept;
  std::deque<dash_segment> audio_segments;
  std::deque<dash_segment> video_segments;
  std::unique_ptr<char[]> mpd_buffer;
  uint64_t last_cut = 0;
  uint32_t duration_ms = 0;
  std::string app;
  std::string stream;
  uint32_t backup_tick = 0;

 private:
  static int segment_callback(void* param, int set, const void* data, size_t bytes, int64_t pts, int64_t dts,
                              int64_t duration, const char* name);
  void trim(std::deque<dash_segment>& list, uint64_t newest);
  bool write_live_mpd();
  void copy_segments(std::deque<dash_segment>& list, std::deque<std::wstring>& kept, FILE* data_file,
                     const std::wstring& data_path, std::string& index, int32_t& offset);

  std::wstring dir_;
  std::wstring relative_;  // host + "/" + stream
  // The stream's hub key and folder host, registered while this lives.
  std::string folder_key_;
  std::string folder_host_;
};
