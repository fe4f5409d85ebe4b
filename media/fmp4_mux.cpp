// Fragmented-MP4 muxer: sample queueing, fragment cutting and the tail index.
#include "media/fmp4_mux.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/clock.h"

namespace {

constexpr uint64_t kMp4EpochOffset = 2082844800;  // 1904-01-01 to 1970-01-01, seconds

// Grows the track array by one slot and fills it with defaults. track_count is left for the caller
// to raise once setup succeeds, so after a failure the next addition reuses the slot. Each track
// starts with exactly one zeroed sample entry, and first_dts and last_dts at INT64_MIN mean no
// sample has been queued yet.
fmp4_track* add_track(fmp4_mux* mux) {
  auto* grown = static_cast<fmp4_track*>(realloc(mux->tracks, sizeof(fmp4_track) * (mux->track_count + 1)));
  if (!grown) return nullptr;
  mux->tracks = grown;
  fmp4_track* t = &mux->tracks[mux->track_count];
  memset(t, 0, sizeof(*t));
  t->entries = static_cast<fmp4_sample_entry*>(calloc(1, sizeof(fmp4_sample_entry)));
  if (!t->entries) return nullptr;
  t->current_entry = t->entries;
  t->first_dts = INT64_MIN;
  t->last_dts = INT64_MIN;
  t->track_id = mux->next_track_id;
  t->track_flags = 3;
  t->creation_time = mux->creation_time;
  t->modification_time = mux->modification_time;
  t->media_timescale = 1000;
  t->language = 0x55C4;
  fmp4_sample_entry* e = t->entries;
  e->data_reference_index = 1;
  return t;
}

// Having no configuration is not an error. A configuration longer than 24 bits can express is
// refused, and the copy belongs to the entry until drop_track frees it.
bool copy_config(fmp4_sample_entry* e, const void* config, size_t bytes) {
  if (bytes == 0 || !config) return true;
  if (bytes > 0xFFFFFF) return false;
  e->config = static_cast<uint8_t*>(malloc(bytes));
  if (!e->config) return false;
  memcpy(e->config, config, bytes);
  e->config_bytes = uint32_t(bytes);
  return true;
}

void drop_track(fmp4_track* t) {
  if (t->entries) free(t->entries->config);
  free(t->entries);
  t->entries = nullptr;
}

uint32_t entry_type(uint8_t object_type) {
  switch (object_type) {
    case FMP4_OBJECT_H264: return fourcc("avc1");
    case FMP4_OBJECT_H265: return fourcc("hvc1");
    case FMP4_OBJECT_AAC: return fourcc("mp4a");
    case FMP4_OBJECT_G711A: return fourcc("alaw");
    case FMP4_OBJECT_G711U: return fourcc("ulaw");
    default: return 0;
  }
}

}  // namespace

fmp4_mux* fmp4_mux_create(const fmp4_io* io, void* param, int flags) {
  if (!io || !io->write || !io->seek || !io->tell) return nullptr;
  auto* mux = static_cast<fmp4_mux*>(calloc(1, sizeof(fmp4_mux)));
  if (!mux) return nullptr;
  mux->io = *io;
  mux->param = param;
  mux->flags = uint32_t(flags);
  mux->next_track_id = 1;
  mux->timescale = 1000;
  // MP4 times count seconds from 1904, so the Unix wall clock in seconds is moved by the epoch
  // offset.
  mux->creation_time = uint64_t(Brennick::wall_clock_ms() / 1000) + kMp4EpochOffset;
  mux->modification_time = mux->creation_time;
  if (flags & FMP4_FLAG_SEGMENT) {
    mux->major_brand = fourcc("msdh");
    mux->minor_version = 0;
    const uint32_t brands[] = {fourcc("isom"), fourcc("mp42"), fourcc("msdh"),
                               fourcc("msix"), fourcc("iso5"), fourcc("iso6")};
    memcpy(mux->compatible_brands, brands, sizeof(brands));
    mux->brand_count = 6;
  } else {
    mux->major_brand = fourcc("isom");
    mux->minor_version = 1;
    const uint32_t brands[] = {fourcc("isom"), fourcc("mp42"), fourcc("avc1"), fourcc("dash"), fourcc("iso5")};
    memcpy(mux->compatible_brands, brands, sizeof(brands));
    mux->brand_count = 5;
  }
  return mux;
}

int fmp4_mux_add_audio(fmp4_mux* mux, uint8_t object_type, uint16_t channel_count, uint16_t bits_per_sample,
                       int32_t sample_rate, const void* config, size_t config_bytes) {
  if (!mux) return -1;
  fmp4_track* t = add_track(mux);
  if (!t) return -12;
  fmp4_sample_entry* e = t->entries;
  e->object_type = object_type;
  e->stream_type = 5;
  e->channel_count = channel_count;
  e->sample_size = bits_per_sample;
  // The rate is stored as 16.16 fixed point, so 48000 becomes 48000 << 16. A rate above 65535,
  // such as 96000, cannot fit and is stored as 0.
  e->sample_rate = (sample_rate > 0 && sample_rate <= 65535) ? uint32_t(sample_rate) << 16 : 0;
  if (!copy_config(e, config, config_bytes)) {
    drop_track(t);
    return -12;
  }
  t->sample_entry_type = entry_type(object_type);
  t->handler_type = fourcc("soun");
  t->handler_name = "SoundHandler";
  t->volume = 0x0100;
  mux->next_track_id++;
  // Returns the new track's index and only then counts it, so a failed configuration copy above
  // leaves the count unchanged.
  return mux->track_count++;
}

int fmp4_mux_add_video(fmp4_mux* mux, uint8_t object_type, uint16_t width, uint16_t height, const void* config,
                       size_t config_bytes) {
  if (!mux) return -1;
  fmp4_track* t = add_track(mux);
  if (!t) return -12;
  fmp4_sample_entry* e = t->entries;
  e->object_type = object_type;
  e->stream_type = 4;
  e->width = width;
  e->height = height;
  e->horizontal_resolution = 0x00480000;
  e->vertical_resolution = 0x00480000;
  if (!copy_config(e, config, config_bytes)) {
    drop_track(t);
    return -12;
  }
  t->sample_entry_type = entry_type(object_type);
  t->handler_type = fourcc("vide");
  t->handler_name = "VideoHandler";
  t->width = uint32_t(width) << 16;
  t->height = uint32_t(height) << 16;
  mux->next_track_id++;
  return mux->track_count++;
}

int fmp4_mux_write_sample(fmp4_mux* mux, int track, const void* data, size_t bytes, int64_t pts, int64_t dts,
                          int flags) {
  if (!mux || track < 0 || track >= mux->track_count) return -2;
  if (bytes > 0 && !data) return -1;
  // One fragment's media data is addressed with 32-bit offsets.
  if (bytes > 0x7FFFFFFF || uint64_t(mux->queued_bytes) + bytes > 0xFFFFFFF0ull) return -7;
  fmp4_track* t = &mux->tracks[track];
  // This is measured before the key-frame cut below, which leaves last_dts alone, so it still
  // spans the gap to this track's previous sample. A first sample or a non-increasing dts gives 0.
  int64_t last_duration = (t->last_dts != INT64_MIN && dts > t->last_dts) ? dts - t->last_dts : 0;
  // A video key frame closes the queued fragment before it is queued itself, so it opens the next
  // fragment. The flush result is not checked here, but a stored io error still comes back from
  // this call.
  if (t->handler_type == fourcc("vide") && (flags & FMP4_SAMPLE_KEY)) fmp4_mux_flush_fragment(mux);
  // Grows in steps of 1024 and always keeps at least one spare slot.
  if (t->sample_count + 1 >= t->sample_capacity) {
    auto* grown = static_cast<fmp4_sample*>(realloc(t->samples, sizeof(fmp4_sample) * (t->sample_capacity + 1024)));
    if (!grown) return -12;
    t->samples = grown;
    t->sample_capacity += 1024;
  }
  fmp4_sample& s = t->samples[t->sample_count];
  memset(&s, 0, sizeof(s));
  // An empty sample still gets a one-byte buffer, so every queued sample has a buffer to free.
  s.data = static_cast<uint8_t*>(malloc(bytes ? bytes : 1));
  if (!s.data) return -12;
  if (bytes) memcpy(s.data, data, bytes);
  s.pts = pts;
  s.dts = dts;
  s.flags = flags;
  s.size = uint32_t(bytes);
  s.sample_description_index = 1;
  t->last_duration = last_duration;
  if (t->first_dts == INT64_MIN) t->first_dts = dts;
  mux->queued_bytes += uint32_t(bytes);
  t->sample_count++;
  t->last_dts = dts;
  // The sample stays queued even after an earlier write failed; the stored io error is what gets
  // reported.
  return mux->io_error;
}

int fmp4_mux_flush_fragment(fmp4_mux* mux) {
  if (!mux) return -1;
  if (mux->queued_bytes == 0) {
    // Empty samples still have to go (their buffers), but make no fragment.
    for (int i = 0; i < mux->track_count; ++i) {
      fmp4_track& t = mux->tracks[i];
      for (uint32_t j = 0; j < t.sample_count; ++j) free(t.samples[j].data);
      t.sample_count = 0;
      t.write_cursor = 0;
    }
    return 0;
  }
  // Live sources interleave tracks loosely (audio at 990 may follow a video
  // key frame at 1000), so the origin is the lowest dts of the first
  // fragment rather than the first sample that happened to arrive.
  if (!mux->time_origin_set) {
    int64_t lowest = INT64_MAX;
    for (int i = 0; i < mux->track_count; ++i) {
      const fmp4_track& t = mux->tracks[i];
      for (uint32_t j = 0; j < t.sample_count; ++j)
        if (t.samples[j].dts < lowest) lowest = t.samples[j].dts;
    }
    mux->time_origin_set = true;
    mux->time_origin = lowest;
  }
  for (int i = 0; i < mux->track_count; ++i) {
    fmp4_track& t = mux->tracks[i];
    // Each track's shift is fixed at the first flush that holds samples for it. If its first dts
    // maps to a media time of -10, the shift is 10, so that the track starts at 0.
    if (t.sample_count == 0 || t.time_shift_set) continue;
    int64_t start = mp4_media_time(mux, t.samples[0].dts);
    t.time_shift = start < 0 ? -start : 0;
    t.time_shift_set = true;
  }
  bool segment = (mux->flags & FMP4_FLAG_SEGMENT) != 0;
  if (segment) {
    // In segment mode every fragment carries its own styp and per-track sidx, so it can be
    // delivered alone. In file mode ftyp and moov are written once, before the first fragment.
    mp4_write_ftyp(mux, fourcc("styp"));
    for (int i = 0; i < mux->track_count; ++i) mp4_write_sidx(mux, i);
  } else if (!mux->movie_written) {
    mp4_write_ftyp(mux, fourcc("ftyp"));
    mp4_write_moov(mux);
    mux->movie_written = true;
  }
  // The moof is written twice. The first pass, with a zero base, only measures its size. The
  // second rewrites it in place with the moof size plus 8, the distance from the moof to the first
  // media byte past the mdat header.
  mux->moof_offset = uint64_t(mp4_tell(mux));
  mux->fragment_sequence++;
  uint32_t moof_size = mp4_write_moof(mux, 0);
  mp4_seek(mux, int64_t(mux->moof_offset));
  mp4_write_moof(mux, moof_size + 8);

  for (int i = 0; i < mux->track_count; ++i) {
    fmp4_track& t = mux->tracks[i];
    if (!segment) {
      // File mode records one index entry per track per fragment: the track time of its first
      // sample and the moof position. destroy later writes these out as mfra.
      if (t.sample_count > 0) {
        if (t.fragment_count == t.fragment_capacity) {
          auto* grown = static_cast<fmp4_fragment_entry*>(
              realloc(t.fragments, sizeof(fmp4_fragment_entry) * (t.fragment_capacity + 64)));
          if (grown) {
            t.fragments = grown;
            t.fragment_capacity += 64;
          }
        }
        if (t.fragment_count < t.fragment_capacity)
          t.fragments[t.fragment_count++] = {uint64_t(mp4_track_time(mux, t, t.samples[0].dts)), mux->moof_offset};
      }
    } else {
      int64_t here = mp4_tell(mux);
      // Patches the referenced size in track i's sidx, which was written before the sizes were
      // known. The arithmetic takes each sidx as 52 bytes laid end to end just before the moof,
      // with the size word 40 bytes in. The mask keeps the top reference-type bit at 0.
      mp4_seek(mux, int64_t(mux->moof_offset) - 52 * int64_t(mux->track_count - i) + 40);
      mp4_write32(mux, (moof_size + 8 + mux->queued_bytes) & 0x7FFFFFFFu);
      mp4_seek(mux, here);
    }
    t.write_cursor = 0;
  }

  mp4_write_mdat_header(mux, mux->queued_bytes);
  // Offsets run through the tracks in order, so writing track by track
  // reproduces the layout the trun boxes announced.
  for (int i = 0; i < mux->track_count; ++i) {
    fmp4_track& t = mux->tracks[i];
    for (; t.write_cursor < t.sample_count; ++t.write_cursor) {
      fmp4_sample& s = t.samples[t.write_cursor];
      mp4_write_bytes(mux, s.data, s.size);
      free(s.data);
      s.data = nullptr;
    }
    t.sample_count = 0;
    t.write_cursor = 0;
  }
  mux->queued_bytes = 0;
  mux->fragment_written = true;
  return mux->io_error;
}

int fmp4_mux_write_init_segment(fmp4_mux* mux) {
  if (!mux) return -1;
  // Writes ftyp and moov at the current position. Setting movie_written stops a later file-mode
  // flush from writing them a second time.
  mp4_write_ftyp(mux, fourcc("ftyp"));
  mp4_write_moov(mux);
  mux->movie_written = true;
  return mux->io_error;
}

void fmp4_mux_destroy(fmp4_mux* mux) {
  if (!mux) return;
  // Pending samples become one last fragment first, so the index below can include it.
  fmp4_mux_flush_fragment(mux);
  // An index without any fragment describes nothing.
  if (!(mux->flags & FMP4_FLAG_SEGMENT) && mux->fragment_written) mp4_write_mfra(mux);
  for (int i = 0; i < mux->track_count; ++i) {
    fmp4_track& t = mux->tracks[i];
    for (uint32_t j = 0; j < t.sample_count; ++j) free(t.samples[j].data);
    free(t.samples);
    free(t.fragments);
    drop_track(&t);
  }
  free(mux->tracks);
  free(mux);
}

void fmp4_mux_set_time_origin(fmp4_mux* mux, int64_t origin) {
  if (!mux) return;
  // Setting the origin before the first flush stops that flush from deriving it from the queued
  // samples.
  mux->time_origin_set = true;
  mux->time_origin = origin;
}

void fmp4_mux_clear_error(fmp4_mux* mux) {
  if (mux) mux->io_error = 0;
}

bool fmp4_mux_has_fragments(const fmp4_mux* mux) { return mux && mux->fragment_written; }
