// MPEG-TS muxer: PSI tables and PES packetisation into 188-byte packets.
#include "media/ts_mux.h"

#include <cstdlib>
#include <cstring>
#include <new>

// Names copied into the single service descriptor by ts_mux_write_sdt; each length is written as
// one byte, and the whole SDT section, CRC included, must fit in the 183 bytes a packet leaves
// after the pointer field.
const char* const kTsSdtProvider = "Velmora";
const char* const kTsSdtService = "Velmora live";

namespace {

constexpr uint16_t kPidPat = 0x0000;
constexpr uint16_t kPidSdt = 0x0011;
constexpr uint16_t kPidNone = 0x1FFF;
constexpr int64_t kPsiInterval = 36000;  // 400 ms at 90 kHz
// Works together with kPsiInterval in ts_mux_input: the tables are sent again when either limit is
// reached, whichever comes first.
constexpr int32_t kPsiEveryFrames = 50;

// Lookup table for the MSB-first CRC in ts_crc32: entry i is the remainder left after byte i,
// placed in the top 8 bits, is shifted through eight rounds of the polynomial.
struct crc_table {
  uint32_t entries[256];
  crc_table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
      entries[i] = c;
    }
  }
};

// Built on the first call; C++ runs the initialisation of a function-local static only once.
const crc_table& table() {
  static const crc_table t;
  return t;
}

// Big-endian 16-bit store that drops bits above 16, so callers OR reserved bits in themselves, as
// in 0xE000 | pid.
void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Appends the CRC big-endian right after the first length bytes, so the section buffer needs 4
// spare bytes there; a receiver running the CRC over the whole section, CRC included, gets 0.
void put_crc(uint8_t* section, size_t length) {
  uint32_t crc = ts_crc32(section, length);
  section[length] = uint8_t(crc >> 24);
  section[length + 1] = uint8_t(crc >> 16);
  section[length + 2] = uint8_t(crc >> 8);
  section[length + 3] = uint8_t(crc);
}

// 33-bit time stamp in the 5-byte PES form with its 4-bit prefix and markers.
void put_timestamp(uint8_t* p, int prefix, int64_t ts) {
  // Splits the 33 bits into 3, 15 and 15, each group followed by a marker bit of 1; e.g. prefix 2
  // and ts = 2^30 give p[0] = 0x20 | 1 << 1 | 1 = 0x23.
  uint64_t t = uint64_t(ts) & 0x1FFFFFFFFull;
  p[0] = uint8_t((prefix << 4) | (((t >> 30) & 7) << 1) | 1);
  p[1] = uint8_t(t >> 22);
  p[2] = uint8_t((((t >> 15) & 0x7F) << 1) | 1);
  p[3] = uint8_t(t >> 7);
  p[4] = uint8_t(((t & 0x7F) << 1) | 1);
}

// Carries one whole section in a single packet: payload_unit_start set, payload only,
// pointer_field 0, the rest padded with 0xFF; section_length counts the CRC and must be at most
// 183. Returns 12 when alloc fails, else the write result, and the packet is freed on both
// outcomes.
int ts_mux_write_psi(ts_mux_ctx* ctx, uint16_t pid, uint8_t* counter, size_t section_length) {
  auto* packet = static_cast<uint8_t*>(ctx->callbacks.alloc(ctx->user, TS_PACKET_SIZE));
  if (!packet) return 12;
  packet[0] = 0x47;
  packet[1] = uint8_t(0x40 | ((pid >> 8) & 0x1F));
  packet[2] = uint8_t(pid);
  packet[3] = uint8_t(0x10 | (*counter & 0x0F));
  *counter = uint8_t((*counter + 1) & 0x0F);
  packet[4] = 0;  // pointer_field
  memcpy(packet + 5, ctx->section, section_length);
  memset(packet + 5 + section_length, 0xFF, TS_PACKET_SIZE - 5 - section_length);
  int r = ctx->callbacks.write(ctx->user, packet, TS_PACKET_SIZE);
  ctx->callbacks.free(ctx->user, packet);
  return r;
}

size_t ts_mux_write_pat(ts_mux_ctx* ctx) {
  uint8_t* s = ctx->section;
  // Counts the bytes after the length field: 5 of header, 4 per program and 4 of CRC; with one
  // program that is 13, and the function returns 3 + 13 = 16.
  uint32_t section_length = 9 + 4 * ctx->program_count;
  s[0] = 0x00;
  put16(s + 1, 0xB000 | section_length);
  put16(s + 3, ctx->transport_stream_id);
  // Version goes in bits 1-5, with current_next_indicator and the reserved top bits set.
  s[5] = uint8_t(0xC1 | ((ctx->pat_version & 0x1F) << 1));
  s[6] = 0;
  s[7] = 0;
  size_t n = 8;
  for (uint32_t i = 0; i < ctx->program_count; ++i) {
    put16(s + n, ctx->programs[i].program_number);
    put16(s + n + 2, 0xE000 | ctx->programs[i].pmt_pid);
    n += 4;
  }
  put_crc(s, n);
  return n + 4;
}

size_t ts_mux_write_pmt(ts_mux_ctx* ctx, const ts_mux_program& program) {
  uint8_t* s = ctx->section;
  // The length is only known once the stream loop is done, so bytes 1-2 are filled in at the end.
  s[0] = 0x02;
  put16(s + 3, program.program_number);
  s[5] = uint8_t(0xC1 | ((program.pmt_version & 0x1F) << 1));
  s[6] = 0;
  s[7] = 0;
  put16(s + 8, 0xE000 | program.pcr_pid);
  put16(s + 10, 0xF000);  // program_info_length 0
  size_t n = 12;
  for (uint32_t i = 0; i < program.stream_count; ++i) {
    const ts_mux_stream& st = program.streams[i];
    // Opus is written with stream_type 0x06 and a 10-byte descriptor loop; every other type is
    // written as given, with an empty loop.
    s[n] = st.stream_type == TS_STREAM_OPUS ? 0x06 : st.stream_type;
    put16(s + n + 1, 0xE000 | st.pid);
    if (st.stream_type == TS_STREAM_OPUS) {
      put16(s + n + 3, 0xF000 | 10);
      uint8_t* d = s + n + 5;
      d[0] = 0x05;
      d[1] = 4;
      memcpy(d + 2, "Opus", 4);
      d[6] = 0x7F;
      d[7] = 2;
      d[8] = 0x80;
      // Taken from byte 9 of extra_data when extra_data is longer than 8 bytes, else 2.
      d[9] = (st.extra_data && st.extra_data_length > 8) ? st.extra_data[9] : 2;
      // 5-byte stream entry plus its 10 descriptor bytes.
      n += 15;
    } else {
      put16(s + n + 3, 0xF000);
      n += 5;
    }
  }
  // e.g. one H.264 stream: n = 12 + 5 = 17, section_length 18, and 21 bytes are returned.
  put16(s + 1, uint32_t(0xB000 | (n + 4 - 3)));
  put_crc(s, n);
  return n + 4;
}

size_t ts_mux_write_sdt(ts_mux_ctx* ctx) {
  uint8_t* s = ctx->section;
  size_t p = strlen(kTsSdtProvider), q = strlen(kTsSdtService);
  s[0] = 0x42;
  // 18 + p + q bytes follow the length field up to the CRC, plus 4 of CRC.
  put16(s + 1, uint32_t(0xF000 | (22 + p + q)));
  put16(s + 3, ctx->transport_stream_id);
  // The SDT takes its version from pat_version, and its ids below all reuse transport_stream_id.
  s[5] = uint8_t(0xC1 | ((ctx->pat_version & 0x1F) << 1));
  s[6] = 0;
  s[7] = 0;
  put16(s + 8, ctx->transport_stream_id);  // original_network_id
  s[10] = 0xFF;
  put16(s + 11, ctx->transport_stream_id);  // service_id
  s[13] = 0xFC;
  put16(s + 14, uint32_t(0x8000 | (5 + p + q)));  // running, not scrambled
  s[16] = 0x48;
  // service_type byte plus two length bytes plus both names.
  s[17] = uint8_t(3 + p + q);
  s[18] = 0x01;
  s[19] = uint8_t(p);
  memcpy(s + 20, kTsSdtProvider, p);
  s[20 + p] = uint8_t(q);
  memcpy(s + 21 + p, kTsSdtService, q);
  size_t n = 21 + p + q;
  put_crc(s, n);
  return n + 4;
}

// The clock is reset before anything is written, so a failed write still starts a new interval.
// sdt_done is set before its write, so the SDT goes out on the first table write only and is not
// retried. The order is SDT, PAT, then each PMT.
int ts_mux_write_tables(ts_mux_ctx* ctx, int64_t now) {
  ctx->frames_since_psi = 0;
  ctx->last_psi_time = now;
  ctx->last_psi_set = true;
  if (!ctx->first_psi_set) {
    ctx->first_psi_set = true;
    ctx->first_psi_time = now;
  }
  if (!ctx->sdt_done) {
    ctx->sdt_done = true;
    int r = ts_mux_write_psi(ctx, kPidSdt, &ctx->sdt_continuity_counter, ts_mux_write_sdt(ctx));
    if (r != 0) return r;
  }
  int r = ts_mux_write_psi(ctx, kPidPat, &ctx->pat_continuity_counter, ts_mux_write_pat(ctx));
  if (r != 0) return r;
  for (uint32_t i = 0; i < ctx->program_count; ++i) {
    ts_mux_program& program = ctx->programs[i];
    r = ts_mux_write_psi(ctx, program.pmt_pid, &program.pmt_continuity_counter, ts_mux_write_pmt(ctx, program));
    if (r != 0) return r;
  }
  return 0;
}

// With last_psi_set cleared, the next ts_mux_input sends the tables whatever the time or frame
// count.
void ts_mux_reset_psi_clock(ts_mux_ctx* ctx) {
  ctx->last_psi_set = false;
  ctx->frames_since_psi = 0;
}

// Returns the PES header length (without the access unit delimiter).
size_t ts_mux_write_pes_header(const ts_mux_stream& st, uint8_t* h) {
  h[0] = 0;
  h[1] = 0;
  h[2] = 1;
  h[3] = st.stream_id;
  h[4] = 0;
  h[5] = 0;
  // 0x80 holds the fixed '10' marker bits; 0x84 also sets data_alignment_indicator for key frames.
  h[6] = st.key_frame ? 0x84 : 0x80;
  int64_t pts = st.pts != TS_TIME_NONE ? st.pts : st.dts;
  // DTS is written only when both times exist and differ; a lone DTS is sent as the PTS.
  bool has_dts = st.dts != TS_TIME_NONE && pts != TS_TIME_NONE && st.dts != pts;
  if (pts == TS_TIME_NONE) {
    h[7] = 0;
    h[8] = 0;
    return 9;
  }
  h[7] = has_dts ? 0xC0 : 0x80;
  h[8] = has_dts ? 10 : 5;
  // Prefix 3 marks a PTS followed by a DTS, 2 a PTS alone; the header is 9, 14 or 19 bytes.
  put_timestamp(h + 9, has_dts ? 3 : 2, pts);
  if (!has_dts) return 14;
  put_timestamp(h + 14, 1, st.dts);
  return 19;
}

int ts_mux_write_pes(ts_mux_ctx* ctx, const ts_mux_program& program, ts_mux_stream& st, const uint8_t* data,
                     size_t bytes) {
  static const uint8_t kAudH264[] = {0, 0, 0, 1, 0x09, 0xF0};
  static const uint8_t kAudH265[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};
  // Only the first packet of a frame carries payload_unit_start, the adaptation field and the PES
  // header; with bytes 0 nothing is written and 0 is returned.
  bool first = true;
  while (bytes > 0) {
    auto* packet = static_cast<uint8_t*>(ctx->callbacks.alloc(ctx->user, TS_PACKET_SIZE));
    if (!packet) return 12;
    packet[0] = 0x47;
    packet[1] = uint8_t((st.pid >> 8) & 0x1F);
    packet[2] = uint8_t(st.pid);
    packet[3] = uint8_t(0x10 | st.continuity_counter);
    st.continuity_counter = uint8_t((st.continuity_counter + 1) & 0x0F);

    // Adaptation field content (after its length byte) and the PES prefix.
    uint8_t af[8];
    size_t af_len = 0;
    bool has_af = false;
    uint8_t prefix[32];
    size_t prefix_len = 0;
    if (first) {
      int64_t pts = st.pts != TS_TIME_NONE ? st.pts : st.dts;
      // The PCR is built from DTS, else PTS, and only on the program's PCR PID.
      int64_t pcr_time = st.dts != TS_TIME_NONE ? st.dts : st.pts;
      if (st.pid == program.pcr_pid && pcr_time != TS_TIME_NONE) {
        uint64_t base = uint64_t(pcr_time) & 0x1FFFFFFFFull;
        has_af = true;
        af[0] = 0x10;
        af[1] = uint8_t(base >> 25);
        af[2] = uint8_t(base >> 17);
        af[3] = uint8_t(base >> 9);
        af[4] = uint8_t(base >> 1);
        // The 33-bit base spreads over af[1..4] and the top bit of af[5]; the 6 reserved bits are
        // set and the 9-bit extension is 0.
        af[5] = uint8_t(((base & 1) << 7) | 0x7E);
        af[6] = 0;
        af_len = 7;
      }
      // Key frames set random_access_indicator; without a PCR the field is just this flags byte.
      if (st.key_frame && pts != TS_TIME_NONE) {
        if (!has_af) {
          has_af = true;
          af[0] = 0;
          af_len = 1;
        }
        af[0] |= 0x40;
      }
      packet[1] |= 0x40;
      prefix_len = ts_mux_write_pes_header(st, prefix);
      size_t pes_after_length = prefix_len - 6;
      // The delimiter goes in front of every H.264/H.265 frame unless that frame's flags carried
      // TS_MUX_FLAG_HAS_AUD.
      if (!ctx->aud_present && st.stream_type == TS_STREAM_H264) {
        memcpy(prefix + prefix_len, kAudH264, sizeof(kAudH264));
        prefix_len += sizeof(kAudH264);
      } else if (!ctx->aud_present && st.stream_type == TS_STREAM_H265) {
        memcpy(prefix + prefix_len, kAudH265, sizeof(kAudH265));
        prefix_len += sizeof(kAudH265);
      }
      // Equals prefix_len - 6 + bytes; e.g. a 1000-byte H.264 frame with PTS only: 14-byte header
      // plus 6 delimiter bytes gives prefix_len 20 and pes_length 1014. Above 0xFFFF it is written
      // as 0, meaning unbounded.
      size_t pes_length = pes_after_length + (prefix_len - (pes_after_length + 6)) + bytes;
      if (pes_length > 0xFFFF) pes_length = 0;
      put16(prefix + 4, uint32_t(pes_length));
      first = false;
    }

    // e.g. a first packet with a 7-byte PCR field and a 20-byte prefix leaves 188 - 4 - 8 - 20 =
    // 156.
    size_t room = TS_PACKET_SIZE - 4 - (has_af ? 1 + af_len : 0) - prefix_len;
    size_t pos = 4;
    // On the last packet the adaptation field is padded so the payload ends exactly at byte 188.
    if (bytes < room) {
      size_t stuffing = room - bytes;
      packet[3] |= 0x20;
      if (has_af) {
        packet[pos] = uint8_t(af_len + stuffing);
        memcpy(packet + pos + 1, af, af_len);
        memset(packet + pos + 1 + af_len, 0xFF, stuffing);
        pos += 1 + af_len + stuffing;
      } else if (stuffing == 1) {
        packet[pos++] = 0;
      } else {
        // e.g. 100 bytes left and no prefix: stuffing 84, length byte 83, flags 0, then 82 bytes
        // of 0xFF, and the payload starts at 88.
        packet[pos] = uint8_t(stuffing - 1);
        packet[pos + 1] = 0;
        memset(packet + pos + 2, 0xFF, stuffing - 2);
        pos += stuffing;
      }
    } else if (has_af) {
      packet[3] |= 0x20;
      packet[pos] = uint8_t(af_len);
      memcpy(packet + pos + 1, af, af_len);
      pos += 1 + af_len;
    }
    memcpy(packet + pos, prefix, prefix_len);
    pos += prefix_len;
    // Equals room, or exactly the bytes left when stuffing was added.
    size_t chunk = TS_PACKET_SIZE - pos;
    memcpy(packet + pos, data, chunk);
    data += chunk;
    bytes -= chunk;
    int r = ctx->callbacks.write(ctx->user, packet, TS_PACKET_SIZE);
    ctx->callbacks.free(ctx->user, packet);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace

uint32_t ts_crc32(const uint8_t* data, size_t bytes) {
  const crc_table& t = table();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < bytes; ++i) crc = (crc << 8) ^ t.entries[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

bool ts_stream_type_is_video(int t) {
  switch (t) {
    case 0x01: case 0x02: case 0x10: case 0x1B: case 0x24: case 0x42: case 0x80:
    case 0x9D: case 0x9E: case 0x9F: case 0xD1: case 0xEA:
      return true;
    default:
      return false;
  }
}

bool ts_stream_type_is_audio(int t) {
  switch (t) {
    case 0x03: case 0x04: case 0x0F: case 0x11: case 0x1C: case 0x81: case 0x87: case 0x8A:
    case 0x90: case 0x91: case 0x92: case 0x93: case 0x99: case 0x9B: case 0x9C:
      return true;
    default:
      return false;
  }
}

ts_mux_ctx* ts_mux_create(const ts_mux_callbacks* callbacks, void* user) {
  // All three callbacks are required; programs points at the inline slot, so programs[0] is valid
  // once program_count is 1.
  if (!callbacks || !callbacks->alloc || !callbacks->free || !callbacks->write) return nullptr;
  auto* ctx = new (std::nothrow) ts_mux_ctx;
  if (!ctx) return nullptr;
  ctx->programs = &ctx->inline_program;
  ctx->callbacks = *callbacks;
  ctx->user = user;
  return ctx;
}

int ts_mux_destroy(ts_mux_ctx* ctx) {
  if (!ctx) return 0;
  for (uint32_t i = 0; i < ctx->program_count; ++i)
    for (uint32_t j = 0; j < ctx->programs[i].stream_count; ++j) free(ctx->programs[i].streams[j].extra_data);
  delete ctx;
  return 0;
}

int ts_mux_add_stream(ts_mux_ctx* ctx, int stream_type) {
  if (!ctx || stream_type < 0 || stream_type > 0xFF) return -1;
  if (ctx->program_count == 0) {
    // Only program 1 is ever made; it lives in the inline slot.
    ts_mux_program& program = ctx->inline_program;
    program = ts_mux_program{};
    // The PMT takes the first PID, 0x100, so the first stream gets 0x101, the next 0x102.
    program.pmt_pid = ctx->next_pid++;
    ctx->program_count = 1;
    ts_mux_reset_psi_clock(ctx);
  }
  ts_mux_program& program = ctx->programs[0];
  // At most TS_MUX_MAX_STREAMS streams, and PIDs stop below 0x1FFF.
  if (program.stream_count >= TS_MUX_MAX_STREAMS || ctx->next_pid >= kPidNone) return -1;
  ts_mux_stream& st = program.streams[program.stream_count++];
  st = ts_mux_stream{};
  st.pid = ctx->next_pid++;
  st.stream_type = uint8_t(stream_type);
  // Streams of the same kind share a stream_id and differ only by PID.
  st.stream_id = ts_stream_type_is_video(stream_type) ? 0xE0 : ts_stream_type_is_audio(stream_type) ? 0xC0 : 0xBD;
  // Wraps at 32 because the version field has 5 bits; the clock reset sends the new PMT before the
  // next frame.
  program.pmt_version = (program.pmt_version + 1) % 32;
  ts_mux_reset_psi_clock(ctx);
  return st.pid;
}

void ts_mux_force_tables(ts_mux_ctx* ctx) {
  if (ctx) ts_mux_reset_psi_clock(ctx);
}

int ts_mux_input(ts_mux_ctx* ctx, int pid, int flags, int64_t pts, int64_t dts, const void* data, size_t bytes) {
  if (!ctx) return -1;
  ts_mux_program* program = nullptr;
  ts_mux_stream* st = nullptr;
  for (uint32_t i = 0; i < ctx->program_count && !st; ++i)
    for (uint32_t j = 0; j < ctx->programs[i].stream_count; ++j)
      if (ctx->programs[i].streams[j].pid == pid) {
        program = &ctx->programs[i];
        st = &program->streams[j];
        break;
      }
  if (!st) return -2;
  // Null data with 0 bytes is accepted and writes no packet.
  if (bytes > 0 && !data) return -1;

  st->pts = pts;
  st->dts = dts;
  st->key_frame = (flags & TS_MUX_FLAG_KEY_FRAME) != 0;
  // Set from each frame's flags, so it applies to that frame alone.
  ctx->aud_present = (flags & TS_MUX_FLAG_HAS_AUD) != 0;

  // A video stream takes the PCR over from an audio one, but two video
  // streams do not take it from each other on every frame.
  bool is_video = (st->stream_id & 0xE0) == 0xE0;
  bool pcr_is_video = false;
  for (uint32_t j = 0; j < program->stream_count; ++j)
    if (program->streams[j].pid == program->pcr_pid) pcr_is_video = (program->streams[j].stream_id & 0xE0) == 0xE0;
  // pcr_pid starts as 0x1FFF, so the first frame of any stream claims the PCR; e.g. with audio
  // first, audio holds it until the first video frame, and after that a second video stream never
  // takes it.
  if (program->pcr_pid == kPidNone || (is_video && st->pid != program->pcr_pid && !pcr_is_video)) {
    program->pcr_pid = st->pid;
    ts_mux_reset_psi_clock(ctx);
  }

  // e.g. DTS absent and PTS 90000 give 90000; with neither, 0.
  int64_t now = dts != TS_TIME_NONE ? dts : (pts != TS_TIME_NONE ? pts : 0);
  ctx->frames_since_psi++;
  // e.g. with tables last sent at 90000, they are due again at 126000 unless 50 frames arrive
  // sooner.
  if (ctx->frames_since_psi % kPsiEveryFrames == 0 || !ctx->last_psi_set || now >= ctx->last_psi_time + kPsiInterval) {
    int r = ts_mux_write_tables(ctx, now);
    if (r != 0) return r;
  }
  return ts_mux_write_pes(ctx, *program, *st, static_cast<const uint8_t*>(data), bytes);
}
