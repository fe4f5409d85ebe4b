// ISO-BMFF writing primitives and the boxes of the initialisation segment.
#include <cstring>

#include "media/mp4_box.h"

void mp4_write_bytes(fmp4_mux* mux, const void* data, size_t bytes) {
  // Nothing is written once io_error is set, so the first failure is the one kept. Zero-length
  // writes never call io.write.
  if (mux->io_error == 0 && bytes > 0) mux->io_error = mux->io.write(mux->param, data, bytes);
}

void mp4_write8(fmp4_mux* mux, uint32_t v) {
  uint8_t b = uint8_t(v);
  mp4_write_bytes(mux, &b, 1);
}

void mp4_write16(fmp4_mux* mux, uint32_t v) {
  uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
  mp4_write_bytes(mux, b, 2);
}

void mp4_write24(fmp4_mux* mux, uint32_t v) {
  uint8_t b[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  mp4_write_bytes(mux, b, 3);
}

void mp4_write32(fmp4_mux* mux, uint32_t v) {
  // Big-endian: the most significant byte goes first.
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  mp4_write_bytes(mux, b, 4);
}

void mp4_write64(fmp4_mux* mux, uint64_t v) {
  // The high 32 bits go first.
  mp4_write32(mux, uint32_t(v >> 32));
  mp4_write32(mux, uint32_t(v));
}

// A failed write stays reported until the owner has seen it: a later
// successful seek must not turn a short file into a "successful" fragment.
void mp4_seek(fmp4_mux* mux, int64_t offset) {
  int r = mux->io.seek(mux->param, offset);
  if (mux->io_error == 0) mux->io_error = r;
}

int64_t mp4_tell(fmp4_mux* mux) {
  // A negative position sets io_error to -1 and yields 0. The box writers keep running, and the
  // failure shows only in io_error.
  int64_t at = mux->io.tell(mux->param);
  if (at < 0) {
    if (mux->io_error == 0) mux->io_error = -1;
    return 0;
  }
  return at;
}

int64_t mp4_box_begin(fmp4_mux* mux, uint32_t type) {
  int64_t start = mp4_tell(mux);
  mp4_write32(mux, 0);
  mp4_write32(mux, type);
  return start;
}

uint64_t mp4_box_end(fmp4_mux* mux, int64_t start) {
  // Patches the size field at start with end - start, then returns to end. With start 100 and end
  // 180, it writes 80 at offset 100 and the cursor goes back to 180.
  int64_t end = mp4_tell(mux);
  mp4_seek(mux, start);
  mp4_write32(mux, uint32_t(end - start));
  mp4_seek(mux, end);
  return uint64_t(end - start);
}

namespace {

void full_box(fmp4_mux* mux, uint32_t size, uint32_t type, uint32_t version, uint32_t flags) {
  mp4_write32(mux, size);
  mp4_write32(mux, type);
  mp4_write8(mux, version);
  mp4_write24(mux, flags);
}

void write_matrix(fmp4_mux* mux) {
  // Unity matrix: 1.0 in 16.16 for a and d, and 1.0 in 2.30 for w.
  static const uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : kMatrix) mp4_write32(mux, v);
}

void write_zeros(fmp4_mux* mux, size_t n) {
  // n must not exceed 64, the size of this buffer; callers here pass at most 32.
  static const uint8_t kZeros[64] = {};
  mp4_write_bytes(mux, kZeros, n);
}

void write_mvhd(fmp4_mux* mux) {
  // The 108 bytes are a 12-byte header, four 32-bit times, timescale and duration, rate 1.0
  // (16.16), volume 1.0 (8.8), 10 reserved, a 36-byte matrix, 24 pre-defined and the next track
  // id. Version 0 truncates the times and duration to 32 bits.
  full_box(mux, 108, fourcc("mvhd"), 0, 0);
  mp4_write32(mux, uint32_t(mux->creation_time));
  mp4_write32(mux, uint32_t(mux->modification_time));
  mp4_write32(mux, mux->timescale);
  mp4_write32(mux, uint32_t(mux->duration));
  mp4_write32(mux, 0x00010000);
  mp4_write16(mux, 0x0100);
  write_zeros(mux, 2 + 8);
  write_matrix(mux);
  write_zeros(mux, 24);
  mp4_write32(mux, mux->next_track_id);
}

void write_tkhd(fmp4_mux* mux, const fmp4_track& t) {
  // The 92 bytes use version 0, so the times and duration are truncated to 32 bits. Width and
  // height are already 16.16.
  full_box(mux, 92, fourcc("tkhd"), 0, t.track_flags);
  mp4_write32(mux, uint32_t(t.creation_time));
  mp4_write32(mux, uint32_t(t.modification_time));
  mp4_write32(mux, t.track_id);
  mp4_write32(mux, 0);
  mp4_write32(mux, uint32_t(t.duration));
  write_zeros(mux, 8);
  mp4_write16(mux, t.layer);
  mp4_write16(mux, 0);
  mp4_write16(mux, t.volume);
  mp4_write16(mux, 0);
  write_matrix(mux);
  mp4_write32(mux, t.width);
  mp4_write32(mux, t.height);
}

void write_mdhd(fmp4_mux* mux, const fmp4_track& t) {
  full_box(mux, 32, fourcc("mdhd"), 0, 0);
  mp4_write32(mux, uint32_t(t.creation_time));
  mp4_write32(mux, uint32_t(t.modification_time));
  mp4_write32(mux, t.media_timescale);
  mp4_write32(mux, uint32_t(t.media_duration));
  // Language is a 15-bit packed code; the top bit is padding and stays zero.
  mp4_write16(mux, t.language & 0x7FFF);
  mp4_write16(mux, 0);
}

void write_hdlr(fmp4_mux* mux, const fmp4_track& t) {
  // 33 is a 12-byte header, 4 pre-defined, 4 handler type, 12 reserved and the terminating NUL,
  // which is written with the name. handler_name must be a NUL-terminated string.
  size_t name_length = strlen(t.handler_name);
  full_box(mux, uint32_t(33 + name_length), fourcc("hdlr"), 0, 0);
  mp4_write32(mux, 0);
  mp4_write32(mux, t.handler_type);
  write_zeros(mux, 12);
  mp4_write_bytes(mux, t.handler_name, name_length + 1);
}

void write_dinf(fmp4_mux* mux) {
  // 36 is the 8-byte dinf header plus a 28-byte dref (12 header, entry count, 12-byte url entry).
  // The url flag 1 marks the media as held in this file.
  mp4_write32(mux, 36);
  mp4_write32(mux, fourcc("dinf"));
  full_box(mux, 28, fourcc("dref"), 0, 0);
  mp4_write32(mux, 1);
  full_box(mux, 12, fourcc("url "), 0, 1);
}

void write_descriptor_header(fmp4_mux* mux, uint8_t tag, uint32_t length) {
  // The length always takes four 7-bit groups, with the continuation bit set on the first three.
  // So 27 is written as 80 80 80 1B, and lengths up to 2^28 - 1 fit.
  mp4_write8(mux, tag);
  mp4_write8(mux, 0x80 | ((length >> 21) & 0x7F));
  mp4_write8(mux, 0x80 | ((length >> 14) & 0x7F));
  mp4_write8(mux, 0x80 | ((length >> 7) & 0x7F));
  mp4_write8(mux, length & 0x7F);
}

void write_esds(fmp4_mux* mux, const fmp4_track& t, const fmp4_sample_entry& e) {
  uint32_t n = e.config_bytes;
  // The ES descriptor body is ES_ID 2 and flags 1, then DecoderConfig (5 header plus 13 fixed,
  // plus 5 + n for the specific info), then SLConfig 6. That gives 27 without config and 32 + n
  // with it. The box adds 12 for its header and 5 for the ES descriptor header.
  uint32_t es_length = n > 0 ? 32 + n : 27;
  full_box(mux, 12 + 5 + es_length, fourcc("esds"), 0, 0);
  write_descriptor_header(mux, 3, es_length);
  mp4_write16(mux, t.track_id & 0xFFFF);
  mp4_write8(mux, 0);
  write_descriptor_header(mux, 4, n > 0 ? 18 + n : 13);
  mp4_write8(mux, e.object_type);
  // Stream type goes in the upper six bits, upstream is 0 and the reserved bit is 1.
  mp4_write8(mux, e.stream_type * 4u + 1);
  mp4_write24(mux, 0);
  // Maximum and average bitrate are fixed values, not measured from the stream.
  mp4_write32(mux, 88360);
  mp4_write32(mux, 88360);
  if (n > 0) {
    write_descriptor_header(mux, 5, n);
    mp4_write_bytes(mux, e.config, n);
  }
  write_descriptor_header(mux, 6, 1);
  mp4_write8(mux, 2);
}

void write_sample_entry(fmp4_mux* mux, const fmp4_track& t, const fmp4_sample_entry& e) {
  if (e.stream_type == 4) {
    // 86 bytes of visual sample entry fields, followed by an 8-byte avcC or hvcC box holding the
    // raw config.
    mp4_write32(mux, 86 + 8 + e.config_bytes);
    mp4_write32(mux, t.sample_entry_type);
    write_zeros(mux, 6);
    mp4_write16(mux, e.data_reference_index);
    write_zeros(mux, 4 + 12);
    mp4_write16(mux, e.width);
    mp4_write16(mux, e.height);
    mp4_write32(mux, e.horizontal_resolution);
    mp4_write32(mux, e.vertical_resolution);
    mp4_write32(mux, 0);
    mp4_write16(mux, 1);
    write_zeros(mux, 32);
    // Depth 24, then pre-defined -1.
    mp4_write16(mux, 0x0018);
    mp4_write16(mux, 0xFFFF);
    mp4_write32(mux, 8 + e.config_bytes);
    // Only object type 0x23 gets hvcC; every other video object type is labelled avcC.
    mp4_write32(mux, e.object_type == 0x23 ? fourcc("hvcC") : fourcc("avcC"));
    mp4_write_bytes(mux, e.config, e.config_bytes);
    return;
  }
  bool has_esds = t.sample_entry_type == fourcc("mp4a");
  // This must match what write_esds produces: 12 + 5 plus the same 27 or 32 + n descriptor length.
  // Only mp4a entries carry an esds; other audio entries are the bare 36-byte audio sample entry.
  uint32_t esds_size = has_esds ? 17 + (e.config_bytes > 0 ? 32 + e.config_bytes : 27) : 0;
  mp4_write32(mux, 36 + esds_size);
  mp4_write32(mux, t.sample_entry_type);
  write_zeros(mux, 6);
  mp4_write16(mux, e.data_reference_index);
  write_zeros(mux, 4 + 4);
  mp4_write16(mux, e.channel_count);
  mp4_write16(mux, e.sample_size);
  mp4_write32(mux, 0);
  mp4_write32(mux, e.sample_rate);
  if (has_esds) write_esds(mux, t, e);
}

void write_stbl(fmp4_mux* mux, const fmp4_track& t) {
  int64_t stbl = mp4_box_begin(mux, fourcc("stbl"));
  int64_t stsd = mp4_box_begin(mux, fourcc("stsd"));
  // Version and flags 0, and one sample entry, taken from the track's current_entry.
  mp4_write32(mux, 0);
  mp4_write32(mux, 1);
  write_sample_entry(mux, t, *t.current_entry);
  mp4_box_end(mux, stsd);
  // The sample tables stay empty with zero counts because all samples live in fragments. stss is
  // added only when the track has both a width and a height.
  full_box(mux, 16, fourcc("stts"), 0, 0);
  mp4_write32(mux, 0);
  if (t.width != 0 && t.height != 0) {
    full_box(mux, 16, fourcc("stss"), 0, 0);
    mp4_write32(mux, 0);
  }
  full_box(mux, 16, fourcc("stsc"), 0, 0);
  mp4_write32(mux, 0);
  full_box(mux, 20, fourcc("stsz"), 0, 0);
  mp4_write32(mux, 0);
  mp4_write32(mux, 0);
  full_box(mux, 16, fourcc("stco"), 0, 0);
  mp4_write32(mux, 0);
  mp4_box_end(mux, stbl);
}

void write_trak(fmp4_mux* mux, const fmp4_track& t) {
  int64_t trak = mp4_box_begin(mux, fourcc("trak"));
  write_tkhd(mux, t);
  int64_t mdia = mp4_box_begin(mux, fourcc("mdia"));
  write_mdhd(mux, t);
  write_hdlr(mux, t);
  int64_t minf = mp4_box_begin(mux, fourcc("minf"));
  // Only vide tracks get vmhd (flags 1, graphics mode and colour zero); every other handler gets
  // smhd.
  if (t.handler_type == fourcc("vide")) {
    full_box(mux, 20, fourcc("vmhd"), 0, 1);
    write_zeros(mux, 8);
  } else {
    full_box(mux, 16, fourcc("smhd"), 0, 0);
    mp4_write32(mux, 0);
  }
  write_dinf(mux);
  write_stbl(mux, t);
  mp4_box_end(mux, minf);
  mp4_box_end(mux, mdia);
  mp4_box_end(mux, trak);
}

}  // namespace

void mp4_write_ftyp(fmp4_mux* mux, uint32_t type) {
  // 16 bytes for the header, major brand and minor version, plus 4 per compatible brand.
  // brand_count must stay within the 8 slots of compatible_brands.
  mp4_write32(mux, 16 + 4 * uint32_t(mux->brand_count));
  mp4_write32(mux, type);
  mp4_write32(mux, mux->major_brand);
  mp4_write32(mux, mux->minor_version);
  for (int i = 0; i < mux->brand_count; ++i) mp4_write32(mux, mux->compatible_brands[i]);
}

void mp4_write_moov(fmp4_mux* mux) {
  int64_t moov = mp4_box_begin(mux, fourcc("moov"));
  write_mvhd(mux);
  for (int i = 0; i < mux->track_count; ++i) write_trak(mux, mux->tracks[i]);
  int64_t mvex = mp4_box_begin(mux, fourcc("mvex"));
  // mehd version 1 holds a 64-bit fragment duration, in 20 bytes.
  full_box(mux, 20, fourcc("mehd"), 1, 0);
  mp4_write64(mux, mux->duration);
  for (int i = 0; i < mux->track_count; ++i) {
    // trex defaults are description index 1 and zero duration, size and flags; each fragment's
    // tfhd supplies its own defaults.
    full_box(mux, 32, fourcc("trex"), 0, 0);
    mp4_write32(mux, mux->tracks[i].track_id);
    mp4_write32(mux, 1);
    mp4_write32(mux, 0);
    mp4_write32(mux, 0);
    mp4_write32(mux, 0);
  }
  mp4_box_end(mux, mvex);
  mp4_box_end(mux, moov);
}
