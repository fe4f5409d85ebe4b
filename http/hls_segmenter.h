// HLS segmenter of one live stream: where segments end, the live window, the
// live and record playlist texts, and (HlsMakerImp) the files on disk with the
// dated backups of a stream recorded in HLS form.
//
// Lifecycle: construct -> new_segment at every cut, write_ts for the TS bytes
// in between -> destroy (final backup when recording, live folder cleared).
// No locks: one stream's calls all come from the one worker that serves it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "foundation/stream_url.h"

struct hls_segment {
  uint64_t duration_ms = 0;
  std::wstring name;  // "<n>.ts", no folder
};

// Playlist text over the first `count` entries of `segments` (all when count
// exceeds the list). `uri_prefix` goes before every segment name; the record
// form allows caching and ends with "#EXT-X-ENDLIST".
// A media_sequence of -1 takes the first segment's number; a target of 0
// the longest duration's ceiling.
std::string make_hls_playlist(const std::deque<hls_segment>& segments, size_t count, const std::string& uri_prefix,
                              bool record, int64_t media_sequence = -1, uint32_t target_seconds = 0);

class HlsMaker {
 public:
  HlsMaker(bool record, const std::string& app, const std::string& stream, int32_t rec_path_index);
  virtual ~HlsMaker();
  HlsMaker(const HlsMaker&) = delete;
  HlsMaker& operator=(const HlsMaker&) = delete;

  virtual void backup(bool final) = 0;
  virtual void write_live_m3u8(const std::string& text) = 0;
  virtual void write_ts(const void* data, size_t len) = 0;
  virtual void write_rec_m3u8(const std::string& text, const std::wstring& name) = 0;
  virtual void open_ts(std::wstring& name, int32_t n) = 0;
  virtual void delete_ts(int32_t n) = 0;
  // Closes the segment being written: false when it is not whole on disk
  // (it could not be created, or a write or the final flush failed).
  virtual bool finish_ts() { return true; }

  // start_ms: timestamp of the frame that begins the new segment;
  // finished_ms: length of the segment that ends here.
  void new_segment(uint64_t start_ms, uint64_t finished_ms);
  void trim_live();
  void update_live_m3u8();
  void update_rec_m3u8(const std::wstring& name);
  std::string app_name() const { return app; }
  // For the output that decides the cuts.
  uint64_t segment_start_ms() const { return segment_start; }
  bool has_segment() const { return segment_open; }
  uint32_t target_duration_ms() const { return duration_ms; }
  bool records() const { return records_hls(); }

 protected:
  // HLS backups are made here only in record mode 0.
  bool records_hls() const;

  bool record = false;
  uint32_t duration_ms = 0;
  uint32_t window = 0;
  int32_t sequence = 0;
  uint64_t segment_start = 0;
  bool segment_open = false;
  // Number of the first listed segment in playlist order: one more for every
  // segment that leaves the window (names may skip a segment never written).
  int64_t media_sequence = 0;
  // Whole seconds; never goes down, so players see one value throughout
  // unless a segment outgrows it.
  uint32_t target_seconds = 0;
  // A segment could not be written; logged once until one is again.
  bool write_failing = false;
  uint64_t segment_bytes = 0;
  std::string app;
  std::string stream;
  int32_t rec_path_index = -1;
  std::wstring current_name;
  uint32_t backup_tick = 0;
  std::deque<std::wstring> kept_files;
  std::deque<hls_segment> live_list;
  std::deque<hls_segment> rec_list;
};

using hls_file = std::shared_ptr<FILE>;
hls_file open_write_file(const std::wstring& path);
std::wstring make_date_dir_name();
std::wstring make_time_dir_name();
// The i-th configured record path; empty when there is no such path.
std::wstring get_rec_path(int32_t i);

class HlsMakerImp : public HlsMaker {
 public:
  // The fields of the stream output parameter that the segmenter uses. A
  // host or stream name that is not a safe single path name leaves dir()
  // empty and nothing is ever written.
  HlsMakerImp(int32_t rec_path_index, bool record, const StreamUrl& url);
  ~HlsMakerImp() override;

  void backup(bool final) override;
  void write_live_m3u8(const std::string& text) override;
  void write_ts(const void* data, size_t len) override;
  void write_rec_m3u8(const std::string& text, const std::wstring& name) override;
  void open_ts(std::wstring& name, int32_t n) override;
  void delete_ts(int32_t n) override;
  bool finish_ts() override;

  std::wstring dir() const { return dir_; }
  std::wstring segment_path(int32_t n) const;

 private:
  std::wstring relative_part() const;
  std::wstring record_base() const;

  std::wstring dir_;
  hls_file segment_file;
  bool segment_failed_ = false;
  // The stream's hub key and folder host, registered while this lives.
  std::string folder_key_;
  std::string folder_host_;
};
