// ISO-BMFF records of the fragmented-MP4 muxer and the writers of its boxes:
// ftyp/styp and the moov tree (mp4_box_movie.cpp), and the per-fragment and
// random-access boxes sidx, moof, mdat header and mfra (mp4_box_fragment.cpp).
//
// Writing rules: big-endian; a box whose size depends on its content is
// written with size 0, then patched by seeking back. Writes go through the
// muxer's fmp4_io only while its io error is 0; seeks always run. The first
// failure (write, seek or tell) stays in the io error until the owner clears
// it (fmp4_mux_clear_error), so a box writer always runs to its end and
// reports only through the io error. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

struct fmp4_io {
  int (*read)(void* param, void* data, uint64_t bytes);
  int (*write)(void* param, const void* data, uint64_t bytes);
  int (*seek)(void* param, int64_t offset);
  int64_t (*tell)(void* param);
};

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

enum {
  FMP4_OBJECT_H264 = 0x21,
  FMP4_OBJECT_H265 = 0x23,
  FMP4_OBJECT_AAC = 0x40,
  FMP4_OBJECT_G711A = 0xfd,
  FMP4_OBJECT_G711U = 0xfe,
  FMP4_FLAG_SEGMENT = 2,
  FMP4_SAMPLE_KEY = 1,
};

struct fmp4_sample_entry {
  uint16_t data_reference_index;
  uint8_t object_type;
  uint8_t stream_type;  // 4 video, 5 audio
  uint8_t* config;
  uint32_t config_bytes;
  uint16_t channel_count;
  uint16_t sample_size;
  uint32_t sample_rate;  // 16.16
  uint16_t width, height;
  uint32_t horizontal_resolution, vertical_resolution;
};

struct fmp4_sample {
  int32_t flags;
  int64_t pts, dts;
  uint8_t* data;
  uint64_t offset;
  uint32_t size;
  uint32_t sample_description_index;
};

struct fmp4_fragment_entry {
  uint64_t time;
  uint64_t moof_offset;
};

struct fmp4_track {
  uint32_t sample_entry_type;
  uint32_t handler_type;
  const char* handler_name;
  uint32_t track_id;
  uint32_t track_flags;
  uint64_t creation_time, modification_time;
  uint64_t duration;
  uint16_t layer;
  uint16_t volume;
  uint32_t width, height;  // 16.16
  uint32_t media_timescale;
  uint64_t media_duration;
  uint16_t language;
  fmp4_sample_entry* entries;
  fmp4_sample_entry* current_entry;
  fmp4_sample* samples;
  uint32_t sample_count, sample_capacity;
  uint32_t tfhd_flags, default_description_index, default_duration, default_size, default_flags;
  int64_t first_dts;
  // A track whose first fragment starts before the muxer's origin (its first
  // sample arrived after the origin was fixed) is moved later by this much,
  // so that its decode times never go below zero.
  int64_t time_shift;
  bool time_shift_set;
  int64_t last_dts, last_duration;
  uint64_t write_cursor;
  fmp4_fragment_entry* fragments;
  uint32_t fragment_count, fragment_capacity;
};

struct fmp4_mux {
  fmp4_io io;
  void* param;
  int32_t io_error;
  uint32_t major_brand, minor_version;
  uint32_t compatible_brands[8];
  int32_t brand_count;
  uint32_t timescale;
  uint64_t duration;
  uint64_t creation_time, modification_time;
  uint32_t next_track_id;
  uint32_t flags;
  uint64_t moof_offset;
  fmp4_track* tracks;
  int32_t track_count;
  uint32_t queued_bytes;
  bool movie_written;
  uint32_t fragment_sequence;
  // One decode-time origin for every track of the muxer, so tfdt, sidx and
  // tfra of all tracks stay on one timeline (a per-track origin would shift
  // video that starts later than audio back to zero).
  bool time_origin_set;
  int64_t time_origin;
  bool fragment_written;
};

// Low-level writers (io error rules above).
void mp4_write_bytes(fmp4_mux* mux, const void* data, size_t bytes);
void mp4_write8(fmp4_mux* mux, uint32_t v);
void mp4_write16(fmp4_mux* mux, uint32_t v);
void mp4_write24(fmp4_mux* mux, uint32_t v);
void mp4_write32(fmp4_mux* mux, uint32_t v);
void mp4_write64(fmp4_mux* mux, uint64_t v);
void mp4_seek(fmp4_mux* mux, int64_t offset);
int64_t mp4_tell(fmp4_mux* mux);
// Container helpers: begin writes a zero size and the type and returns the
// start; end patches the size.
int64_t mp4_box_begin(fmp4_mux* mux, uint32_t type);
uint64_t mp4_box_end(fmp4_mux* mux, int64_t start);

// Movie boxes.
void mp4_write_ftyp(fmp4_mux* mux, uint32_t type);  // "ftyp" or "styp"
void mp4_write_moov(fmp4_mux* mux);

// Fragment and index boxes.
void mp4_write_sidx(fmp4_mux* mux, int track_index);
uint32_t mp4_write_moof(fmp4_mux* mux, uint32_t data_offset_base);
void mp4_write_mdat_header(fmp4_mux* mux, uint32_t queued_bytes);
void mp4_write_mfra(fmp4_mux* mux);

// Decode time of a dts on the muxer's common timeline.
int64_t mp4_media_time(const fmp4_mux* mux, int64_t dts);
// The same for one track's tfdt and tfra: shifted by the track's time_shift
// and never below zero (an unsigned 64-bit field cannot carry it).
int64_t mp4_track_time(const fmp4_mux* mux, const fmp4_track& t, int64_t dts);
