// ISO-BMFF boxes of each fragment (sidx, moof, mdat header) and of the
// random-access index written at the end of a file (mfra).
#include "media/mp4_box.h"

namespace {

// Writes the 12-byte header of a full box: 32-bit size, type, 8-bit version and 24-bit flags. The
// caller passes the final size, so the body written after it must match that size.
void full_box(fmp4_mux* mux, uint32_t size, uint32_t type, uint32_t version, uint32_t flags) {
  mp4_write32(mux, size);
  mp4_write32(mux, type);
  mp4_write8(mux, version);
  mp4_write24(mux, flags);
}

// The duration of sample i is the gap to the next sample's dts. The last sample of the fragment
// has no successor and takes the track's last_duration. For dts 0, 40, 80 and last_duration 40,
// every sample lasts 40.
int64_t sample_duration(const fmp4_track& t, uint32_t i) {
  if (i + 1 < t.sample_count) return t.samples[i + 1].dts - t.samples[i].dts;
  return t.last_duration;
}

void write_tfhd(fmp4_mux* mux, fmp4_track& t) {
  // Flags 0x02003A select default-base-is-moof plus a default description index, duration, size
  // and flags, which gives the 32-byte box. The defaults come from the first sample, so write_trun
  // adds per-sample fields only where a sample differs. Sound samples default to not depending on
  // others; other tracks default to non-sync samples that do depend on others.
  t.tfhd_flags = 0x02003A;
  t.default_description_index = 1;
  t.default_duration = uint32_t(sample_duration(t, 0));
  t.default_size = t.samples[0].size;
  t.default_flags = t.handler_type == fourcc("soun") ? 0x02000000 : 0x01010000;
  full_box(mux, 32, fourcc("tfhd"), 0, t.tfhd_flags);
  mp4_write32(mux, t.track_id);
  mp4_write32(mux, t.default_description_index);
  mp4_write32(mux, t.default_duration);
  mp4_write32(mux, t.default_size);
  mp4_write32(mux, t.default_flags);
}

void write_tfdt(fmp4_mux* mux, const fmp4_track& t) {
  int64_t time = mp4_track_time(mux, t, t.samples[0].dts);
  // Version 1 with a 64-bit time is used only above 0x7FFFFFFF. Otherwise the 16-byte version 0
  // box holds the time in 32 bits.
  if (time > 0x7FFFFFFF) {
    full_box(mux, 20, fourcc("tfdt"), 1, 0);
    mp4_write64(mux, uint64_t(time));
  } else {
    full_box(mux, 16, fourcc("tfdt"), 0, 0);
    mp4_write32(mux, uint32_t(time));
  }
}

void write_trun(fmp4_mux* mux, const fmp4_track& t, uint32_t data_offset_base) {
  // The first pass collects which optional fields any sample needs (0x100 duration, 0x200 size,
  // 0x800 composition offset), so the size is known before the header is written. 0x004 marks a
  // key first sample, whose flags override the non-sync default. For example, 3 samples of
  // differing sizes with pts != dts give per_sample 8 and size 20 + 24 = 44.
  uint32_t flags = 0x001;
  if (t.samples[0].flags & FMP4_SAMPLE_KEY) flags |= 0x004;
  for (uint32_t i = 0; i < t.sample_count; ++i) {
    const fmp4_sample& s = t.samples[i];
    if (s.size != t.default_size) flags |= 0x200;
    if (uint32_t(sample_duration(t, i)) != t.default_duration) flags |= 0x100;
    if (s.pts != s.dts) flags |= 0x800;
  }
  uint32_t per_sample = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
  uint32_t size = 20 + ((flags & 0x004) ? 4 : 0) + per_sample * t.sample_count;
  full_box(mux, size, fourcc("trun"), 1, flags);
  mp4_write32(mux, t.sample_count);
  // The data offset is the caller's base plus the first sample's position in the payload, as laid
  // out by mp4_write_moof.
  mp4_write32(mux, uint32_t(data_offset_base + t.samples[0].offset));
  if (flags & 0x004) mp4_write32(mux, 0x02000000);
  for (uint32_t i = 0; i < t.sample_count; ++i) {
    const fmp4_sample& s = t.samples[i];
    if (flags & 0x100) mp4_write32(mux, uint32_t(sample_duration(t, i)));
    if (flags & 0x200) mp4_write32(mux, s.size);
    // Version 1 of the box lets this composition offset be negative.
    if (flags & 0x800) mp4_write32(mux, uint32_t(int32_t(s.pts - s.dts)));
  }
}

}  // namespace

// Until the origin is fixed, the dts passes through unchanged.
int64_t mp4_media_time(const fmp4_mux* mux, int64_t dts) { return mux->time_origin_set ? dts - mux->time_origin : dts; }

int64_t mp4_track_time(const fmp4_mux* mux, const fmp4_track& t, int64_t dts) {
  int64_t time = mp4_media_time(mux, dts) + t.time_shift;
  return time < 0 ? 0 : time;
}

void mp4_write_sidx(fmp4_mux* mux, int track_index) {
  const fmp4_track& t = mux->tracks[track_index];
  // The 52 bytes are a 12-byte header, reference id, timescale, 64-bit earliest time and first
  // offset, reserved and count 1, and one 12-byte reference.
  full_box(mux, 52, fourcc("sidx"), 1, 0);
  mp4_write32(mux, t.track_id);
  // Timescale 1000 is written while pts and dts go in unscaled, so those values are read as
  // milliseconds.
  mp4_write32(mux, 1000);
  int64_t earliest = 0, duration = 0;
  if (t.sample_count > 0) {
    earliest = mp4_media_time(mux, t.samples[0].pts);
    if (earliest < 0) earliest = 0;
    duration = t.samples[t.sample_count - 1].dts + t.last_duration - t.samples[0].dts;
  }
  mp4_write64(mux, uint64_t(earliest));
  // The first offset grows by one 52-byte sidx for each track after this one. With three tracks,
  // track 0 skips 104 bytes and track 2 skips none.
  mp4_write64(mux, 52ull * uint64_t(mux->track_count - track_index - 1));
  mp4_write16(mux, 0);
  mp4_write16(mux, 1);
  mp4_write32(mux, 0);  // referenced size, patched by the muxer
  mp4_write32(mux, uint32_t(duration));
  // Starts with SAP, SAP type 1.
  mp4_write32(mux, 0x90000000);
}

uint32_t mp4_write_moof(fmp4_mux* mux, uint32_t data_offset_base) {
  int64_t moof = mp4_box_begin(mux, fourcc("moof"));
  full_box(mux, 16, fourcc("mfhd"), 0, 0);
  mp4_write32(mux, mux->fragment_sequence);
  // Sample offsets run across tracks in track order. Track 0 sizes 100 and 50, then track 1 size
  // 30, give offsets 0, 100 and 150.
  uint64_t offset = 0;
  for (int i = 0; i < mux->track_count; ++i) {
    fmp4_track& t = mux->tracks[i];
    for (uint32_t j = 0; j < t.sample_count; ++j) {
      t.samples[j].offset = offset;
      offset += t.samples[j].size;
    }
  }
  for (int i = 0; i < mux->track_count; ++i) {
    fmp4_track& t = mux->tracks[i];
    // A track with no samples in this fragment gets no traf.
    if (t.sample_count == 0) continue;
    int64_t traf = mp4_box_begin(mux, fourcc("traf"));
    write_tfhd(mux, t);
    write_tfdt(mux, t);
    write_trun(mux, t, data_offset_base);
    mp4_box_end(mux, traf);
  }
  return uint32_t(mp4_box_end(mux, moof));
}

void mp4_write_mdat_header(fmp4_mux* mux, uint32_t queued_bytes) {
  // The 8 added bytes are the mdat header itself; the queued payload follows it.
  mp4_write32(mux, queued_bytes + 8);
  mp4_write32(mux, fourcc("mdat"));
}

void mp4_write_mfra(fmp4_mux* mux) {
  // The size is computed up front: 8 for the mfra header, 16 for mfro, and per track a 24-byte
  // tfra header plus 19 bytes per entry. Each entry is a 64-bit time and offset, then three 1-byte
  // numbers, since the length fields are 0.
  uint32_t total = 8 + 16;
  for (int i = 0; i < mux->track_count; ++i) total += 24 + 19 * mux->tracks[i].fragment_count;
  mp4_write32(mux, total);
  mp4_write32(mux, fourcc("mfra"));
  for (int i = 0; i < mux->track_count; ++i) {
    const fmp4_track& t = mux->tracks[i];
    full_box(mux, 24 + 19 * t.fragment_count, fourcc("tfra"), 1, 0);
    mp4_write32(mux, t.track_id);
    mp4_write32(mux, 0);
    mp4_write32(mux, t.fragment_count);
    for (uint32_t j = 0; j < t.fragment_count; ++j) {
      mp4_write64(mux, t.fragments[j].time);
      mp4_write64(mux, t.fragments[j].moof_offset);
      mp4_write8(mux, 1);
      mp4_write8(mux, 1);
      mp4_write8(mux, 1);
    }
  }
  full_box(mux, 16, fourcc("mfro"), 0, 0);
  // mfro repeats the whole mfra size, so a reader can locate mfra from the end of the file.
  mp4_write32(mux, total);
}
