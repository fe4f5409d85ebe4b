// Live MPEG-DASH packaging of one stream: one adaptation set (and one
// segment-mode fragmented-MP4 muxer writing into memory) per elementary
// stream, cut into media segments at video key frames or on request, with a
// SegmentTimeline per set and the MPD text on request. No file or network
// I/O: segments go to the owner's callback as named blocks of bytes.
//
// Lifecycle: dash_mpd_create -> dash_mpd_add_video / dash_mpd_add_audio
// (each delivers its "init.m4v"/"init.m4a") -> dash_mpd_input per frame (a
// video key frame cuts every set; no bytes = end-of-input cut) and
// dash_mpd_flush on demand -> dash_mpd_write for the MPD text ->
// dash_mpd_destroy (delivers pending segments, signals a last update).
// Times are milliseconds; segment times, tfdt and segment names all use the
// stream's own dts. One thread at a time; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "media/fmp4_mux.h"

// adaptation: the set count after an addition (init segment), the set index
// (media segment) or 0 with no data and no name (playlist update).
typedef int (*dash_segment_callback)(void* param, int adaptation, const void* data, size_t bytes, int64_t pts,
                                     int64_t dts, int64_t duration, const char* name);

enum {
  DASH_MAX_SETS = 7,
  DASH_MPD_BUFFER = 262144,
  DASH_BUFFER_MAXIMUM = 104857600,
  DASH_BUFFER_HEADROOM = 4194304,
  DASH_DYNAMIC_TIMELINE = 5,
};

struct dash_timeline_entry {
  int64_t t;
  int64_t d;
};

struct dash_adaptation_set {
  fmp4_mux* muxer = nullptr;
  char prefix[128] = {};
  uint8_t* data = nullptr;
  size_t size = 0, capacity = 0, position = 0, maximum = DASH_BUFFER_MAXIMUM;
  int64_t segment_first_pts = INT64_MIN, segment_first_dts = INT64_MIN;
  int64_t last_dts = INT64_MIN;
  uint64_t segment_bytes = 0;
  int32_t bandwidth = 0;
  int32_t track = -1;
  int32_t index = 0;
  uint8_t object_type = 0;
  char representation_id[8] = {};
  char codecs[64] = {};
  int32_t width = 0, height = 0, frame_rate = 0;
  int32_t channel_count = 0, bits_per_sample = 0, sample_rate = 0;
  std::deque<dash_timeline_entry> timeline;
  // The newest frame and its distance to the one before, so that a segment
  // cut without a following frame still lasts to the end of its last frame.
  int64_t newest_frame_dts = INT64_MIN;
  int64_t newest_frame_duration = 0;
};

struct dash_mpd {
  int32_t dynamic = 1;
  int64_t availability_start = 0;  // Unix seconds
  // The stream time (ms) that the presentation's time 0 stands for: the
  // first frame's. Publishers rarely start at 0; without it a live timeline
  // would be placed long before the segments exist.
  int64_t time_origin = INT64_MIN;
  int64_t presentation_duration = 0;
  int64_t max_segment_duration = 0;
  dash_segment_callback callback = nullptr;
  void* param = nullptr;
  int32_t set_count = 0;
  dash_adaptation_set sets[DASH_MAX_SETS + 1];
};

dash_mpd* dash_mpd_create(int dynamic, dash_segment_callback callback, void* param);
void dash_mpd_destroy(dash_mpd* mpd);
int dash_mpd_add_video(dash_mpd* mpd, const char* prefix, uint8_t object_type, int width, int height,
                       const void* config, size_t bytes);
int dash_mpd_add_audio(dash_mpd* mpd, const char* prefix, uint8_t object_type, int channel_count,
                       int bits_per_sample, int sample_rate, const void* config, size_t bytes);
int dash_mpd_input(dash_mpd* mpd, int set, const void* data, size_t bytes, int64_t pts, int64_t dts, int flags);
int dash_mpd_flush(dash_mpd* mpd);
// Writes into a DASH_MPD_BUFFER-byte buffer; the text length, or 0 when it
// did not fit.
size_t dash_mpd_write(dash_mpd* mpd, char* buffer);
