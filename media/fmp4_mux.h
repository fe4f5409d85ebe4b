// Fragmented-MP4 muxer over an fmp4_io table. Two modes:
//  - file mode: the first fragment is preceded by ftyp + moov, destroy
//    appends the mfra random-access index;
//  - segment mode (FMP4_FLAG_SEGMENT): the owner writes the initialisation
//    segment once, and every fragment is a self-contained media segment
//    (styp, one sidx per track, moof, mdat).
//
// Lifecycle: fmp4_mux_create -> fmp4_mux_add_audio / fmp4_mux_add_video ->
// [fmp4_mux_write_init_segment in segment mode] -> fmp4_mux_write_sample per
// frame (a video key frame cuts the queued fragment first) and
// fmp4_mux_flush_fragment on demand -> fmp4_mux_destroy (flushes, writes
// mfra in file mode, frees; the I/O target stays the owner's). Timestamps and
// the media timescale are milliseconds. Results: 0, or the io error, -2 bad
// track index, -12 out of memory. One thread at a time; no locks.
#pragma once

#include "media/mp4_box.h"

fmp4_mux* fmp4_mux_create(const fmp4_io* io, void* param, int flags);
void fmp4_mux_destroy(fmp4_mux* mux);
int fmp4_mux_add_audio(fmp4_mux* mux, uint8_t object_type, uint16_t channel_count, uint16_t bits_per_sample,
                       int32_t sample_rate, const void* config, size_t config_bytes);
int fmp4_mux_add_video(fmp4_mux* mux, uint8_t object_type, uint16_t width, uint16_t height, const void* config,
                       size_t config_bytes);
int fmp4_mux_write_sample(fmp4_mux* mux, int track, const void* data, size_t bytes, int64_t pts, int64_t dts,
                          int flags);
int fmp4_mux_flush_fragment(fmp4_mux* mux);
int fmp4_mux_write_init_segment(fmp4_mux* mux);

// The decode time that maps to 0 in tfdt, sidx and tfra for every track.
// Unless set, it is the lowest dts queued for the first fragment; a track
// that starts below the origin later is shifted to start at zero.
void fmp4_mux_set_time_origin(fmp4_mux* mux, int64_t origin);
// Forgets a reported io error so that the next fragment is tried afresh
// (for owners that discard the failed output, such as a memory buffer).
void fmp4_mux_clear_error(fmp4_mux* mux);
// True once a fragment (moof + mdat) has been written.
bool fmp4_mux_has_fragments(const fmp4_mux* mux);
