// MPEG-TS demuxer: PAT/PMT discovery, continuity checks and PES reassembly.
#include "media/ts_demux.h"

#include <new>

#include "foundation/log.h"

namespace {

// Stream types this demuxer assembles; a PMT entry of any other type is looked up but then ignored
// in ts_demux_input.
constexpr int kTypeAac = 15, kTypeH264 = 27, kTypeH265 = 36;
// Fixed packet size; ts_demux_input reads exactly this many bytes from each packet pointer.
constexpr int kPacket = 188;

struct ts_header {
  uint8_t sync_byte;
  uint8_t transport_error_indicator;
  uint8_t payload_unit_start_indicator;
  uint8_t transport_priority;
  uint16_t pid;
  uint8_t transport_scrambling_control;
  uint8_t adaptation_field_control;
  uint8_t continuity_counter;
};

// Needs at least 4 bytes; returns -1 when the sync byte is not 0x47, when the transport error bit
// is set, or when adaptation_field_control is 0, so such a packet is refused before its payload is
// read.
int ts_demux_parse_header(const uint8_t* p, ts_header* h) {
  h->sync_byte = p[0];
  h->transport_error_indicator = (p[1] >> 7) & 1;
  h->payload_unit_start_indicator = (p[1] >> 6) & 1;
  h->transport_priority = (p[1] >> 5) & 1;
  // The PID is 13 bits: the low 5 bits of byte 1 and all of byte 2, so bytes 0x41 0x00 give 0x100.
  h->pid = uint16_t(((p[1] & 0x1F) << 8) | p[2]);
  h->transport_scrambling_control = (p[3] >> 6) & 3;
  h->adaptation_field_control = (p[3] >> 4) & 3;
  h->continuity_counter = p[3] & 0x0F;
  if (h->sync_byte != 0x47 || h->transport_error_indicator || h->adaptation_field_control == 0) return -1;
  return 0;
}

uint32_t read32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Common section checks: returns the section_length or -1. The section must
// lie inside this one packet's payload and hold its header and CRC.
int section_length_of(const uint8_t* p, size_t n, size_t min_bytes, size_t min_length) {
  if (n < min_bytes) return -1;
  size_t section_length = size_t((p[1] & 0x0F) << 8) | p[2];
  // The 3 bytes through the length field plus section_length must fit in this payload, and the 184
  // cap keeps a single-packet section; for example, a PAT with section_length 13 needs n of at
  // least 16.
  if (section_length + 3 > n || section_length > 184 || section_length < min_length) return -1;
  return int(section_length);
}

int ts_demux_parse_pat(const uint8_t* p, size_t n, ts_pat_record* out) {
  // 5 header bytes after the length field plus the CRC.
  int len = section_length_of(p, n, 8, 9);
  if (len < 0) return -1;
  ts_pat_record pat;
  pat.table_id = p[0];
  pat.section_length = uint16_t(len);
  pat.transport_stream_id = uint16_t(p[3] << 8 | p[4]);
  pat.version = (p[5] >> 1) & 0x1F;
  pat.section_number = p[6];
  pat.last_section_number = p[7];
  // section_length counts from byte 3 and ends with the 4-byte CRC; with length 13, crc_at is 12
  // and the loop reads one 4-byte program entry at offset 8.
  size_t crc_at = 3 + size_t(len) - 4;
  pat.crc = read32(p + crc_at);
  for (size_t pos = 8; pos + 4 <= crc_at; pos += 4) {
    uint16_t number = uint16_t(p[pos] << 8 | p[pos + 1]);
    uint16_t pid = uint16_t(((p[pos + 2] & 0x1F) << 8) | p[pos + 3]);
    // Program number 0 carries the network PID rather than a PMT.
    if (number == 0)
      pat.network_pid = pid;
    else
      pat.programs.push_back({number, pid});
  }
  *out = std::move(pat);
  return 0;
}

// Only program number 1 is followed; without it, pmt_pid keeps its previous value (-1 at first),
// and no PMT or elementary stream is ever read.
void ts_demux_select_pmt(ts_demuxer* d) {
  for (const auto& program : d->pat.programs)
    if (program.program_number == 1) {
      d->pmt_pid = program.pmt_pid;
      return;
    }
}

int ts_demux_parse_pmt(const uint8_t* p, size_t n, ts_pmt_record* out) {
  // 12 bytes take the fixed header through program_info_length; a minimum length of 13 covers the
  // 9 header bytes after the length field plus the CRC.
  int len = section_length_of(p, n, 12, 13);
  if (len < 0) return -1;
  ts_pmt_record pmt;
  pmt.table_id = p[0];
  pmt.section_length = uint16_t(len);
  pmt.program_number = uint16_t(p[3] << 8 | p[4]);
  pmt.version = (p[5] >> 1) & 0x1F;
  pmt.section_number = p[6];
  pmt.last_section_number = p[7];
  pmt.pcr_pid = uint16_t(((p[8] & 0x1F) << 8) | p[9]);
  pmt.program_info_length = uint16_t(((p[10] & 0x0F) << 8) | p[11]);
  size_t crc_at = 3 + size_t(len) - 4;
  pmt.crc = read32(p + crc_at);
  // Every entry, with its descriptors, must end before the CRC.
  size_t pos = 12 + size_t(pmt.program_info_length);
  // Program-level descriptors are skipped, not kept; a descriptor run that reaches past the CRC
  // refuses the whole PMT.
  if (pos > crc_at) return -1;
  while (pos + 5 <= crc_at) {
    ts_pmt_stream st;
    st.stream_type = p[pos];
    st.elementary_pid = uint16_t(((p[pos + 1] & 0x1F) << 8) | p[pos + 2]);
    st.es_info_length = uint16_t(((p[pos + 3] & 0x0F) << 8) | p[pos + 4]);
    pos += 5;
    // Compared against the bytes left before the CRC, so a descriptor run that overflows rejects
    // the table and leaves *out untouched.
    if (st.es_info_length > crc_at - pos) return -1;
    st.descriptors.assign(reinterpret_cast<const char*>(p + pos), st.es_info_length);
    pos += st.es_info_length;
    // A PID listed twice keeps the later stream type.
    pmt.pid_types[st.elementary_pid] = st.stream_type;
    pmt.streams.push_back(std::move(st));
  }
  *out = std::move(pmt);
  return 0;
}

// Joins the 33-bit time from 3 + 15 + 15 bits, dropping the marker bit at the bottom of bytes 0, 2
// and 4; for example, 0x21 0x00 0x05 0x00 0x03 gives 2<<15 | 1 = 65537.
int64_t read_timestamp(const uint8_t* p) {
  return (int64_t(p[0] >> 1) & 7) << 30 | int64_t(p[1]) << 22 | int64_t(p[2] >> 1) << 15 | int64_t(p[3]) << 7 |
         int64_t(p[4] >> 1);
}

// The caller must set frame->stream_type first, because it picks the audio or video remembered
// times; those times stand in until the header supplies new ones.
int ts_demux_parse_pes(ts_demuxer* d, const uint8_t* p, size_t n, ts_demux_frame* frame) {
  if (n < 6) return -1;
  if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
    LogInfo("srt( %s ) parse_ts_pes start_code_prefix error.", d->name.c_str());
    return -1;
  }
  bool audio = frame->stream_type == kTypeAac;
  int64_t& last_pts = audio ? d->last_audio_pts : d->last_video_pts;
  int64_t& last_dts = audio ? d->last_audio_dts : d->last_video_dts;
  frame->pts = last_pts;
  frame->dts = last_dts;
  uint8_t stream_id = p[3];
  switch (stream_id) {
    // For these stream IDs the PES has no optional header, so the payload starts at byte 6 and the
    // remembered times are left as they were.
    case 0xBC: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
      if (n < 7) return -1;
      frame->payload.append(reinterpret_cast<const char*>(p + 6), n - 6);
      return 0;
    case 0xBE:
      // Padding stream: accepted, with nothing appended.
      return 0;
    default:
      break;
  }
  if (n < 9) return -1;
  // PTS_DTS_flags 2 means PTS only, so DTS copies it; 3 means both; 0 keeps the remembered times.
  int flags = p[7] >> 6;
  size_t header_length = p[8];
  if (flags == 2) {
    if (n < 14) return -1;
    frame->pts = frame->dts = read_timestamp(p + 9);
  } else if (flags == 3) {
    if (n < 19) return -1;
    frame->pts = read_timestamp(p + 9);
    frame->dts = read_timestamp(p + 14);
  }
  // The payload must hold at least one byte after the optional header; with n = 14 and
  // header_length 5, 9 + 5 >= 14 refuses the PES.
  if (9 + header_length >= n) return -1;
  // Remembered times move only when the PES is accepted.
  last_pts = frame->pts;
  last_dts = frame->dts;
  frame->payload.append(reinterpret_cast<const char*>(p + 9 + header_length), n - 9 - header_length);
  return 0;
}

// Reuses a pooled frame when one exists; every field except stream_type is reset here, and the
// caller sets stream_type.
ts_demux_frame* ts_demux_new_frame(ts_demuxer* d) {
  ts_demux_frame* frame;
  if (!d->pool.empty()) {
    frame = d->pool.back();
    d->pool.pop_back();
  } else {
    frame = new (std::nothrow) ts_demux_frame;
    if (!frame) return nullptr;
  }
  frame->payload.clear();
  frame->damaged = false;
  frame->pts = frame->dts = 0;
  return frame;
}

// Hands a finished frame on, or back to the pool when it is empty or lost
// packets: a picture or ADTS run cut by a gap would feed the decoder garbage.
void finish_frame(ts_demuxer* d, ts_demux_frame*& frame) {
  // Nulls the caller's pointer, so the stream's next unit start begins a new frame.
  if (!frame) return;
  if (!frame->payload.empty() && !frame->damaged)
    d->completed.push_back(frame);
  else
    d->pool.push_back(frame);
  frame = nullptr;
}

// Any type other than AAC and H.264 is named h265; callers pass only the three handled types.
const char* codec_name(int type) { return type == kTypeAac ? "aac" : type == kTypeH264 ? "h264" : "h265"; }

}  // namespace

ts_demuxer* ts_demux_create(const std::string& name) {
  auto* d = new (std::nothrow) ts_demuxer;
  if (d) d->name = name;
  return d;
}

// Frames the caller took from completed and has not released are not freed here.
void ts_demux_destroy(ts_demuxer* d) {
  if (!d) return;
  delete d->current_aac;
  delete d->current_h264;
  delete d->current_h265;
  for (auto* f : d->completed) delete f;
  for (auto* f : d->pool) delete f;
  delete d;
}

// The frame is not cleared here; ts_demux_new_frame clears it on reuse.
void ts_demux_release_frame(ts_demuxer* d, ts_demux_frame* frame) {
  if (d && frame) d->pool.push_back(frame);
}

void ts_demux_flush(ts_demuxer* d) {
  if (!d) return;
  // Empty or damaged frames go to the pool instead of completed, as in mid-stream.
  finish_frame(d, d->current_aac);
  finish_frame(d, d->current_h264);
  finish_frame(d, d->current_h265);
}

int ts_demux_input(const uint8_t* packet, ts_demuxer* d) {
  if (!packet || !d) return -1;
  ts_header h;
  if (ts_demux_parse_header(packet, &h) != 0) return -1;
  size_t offset = 4;
  // The adaptation field length is at byte 4; a length of 7 puts the payload at offset 12, leaving
  // 176 bytes.
  if (h.adaptation_field_control & 2) offset = 5 + size_t(packet[4]);
  if (offset > kPacket) return -1;
  // Adaptation field only, with no payload.
  if (h.adaptation_field_control == 2) return 0;
  if (offset == kPacket) return 0;  // payload flagged but empty: nothing to use
  const uint8_t* payload = packet + offset;
  size_t n = kPacket - offset;

  // pmt_pid and network_pid stay -1 until known, and -1 never equals a 13-bit PID.
  bool psi = h.pid == 0 || h.pid == 1 || int(h.pid) == d->pmt_pid || int(h.pid) == d->pat.network_pid;
  if (psi && h.payload_unit_start_indicator) {
    // The pointer field is there whether or not an adaptation field is.
    size_t skip = 1 + size_t(payload[0]);
    if (skip >= n) return -1;
    payload += skip;
    n -= skip;
  }

  if (h.pid == 0) {
    if (!h.payload_unit_start_indicator) return 0;  // multi-packet sections are not carried
    if (ts_demux_parse_pat(payload, n, &d->pat) != 0) return -1;
    // Every PAT reselects the PMT PID.
    ts_demux_select_pmt(d);
    return 0;
  }
  if (h.pid == 1 || h.pid == 2 || h.pid == 0x11 || h.pid == 0x1FFF) return 0;
  if (int(h.pid) == d->pmt_pid) {
    // The PMT is parsed once: later ones are ignored while streams is non-empty, and a failed
    // parse leaves streams empty, so the next unit start retries.
    if (!h.payload_unit_start_indicator || !d->pmt.streams.empty()) return 0;
    return ts_demux_parse_pmt(payload, n, &d->pmt) == 0 ? 0 : -1;
  }
  if (psi) return 0;  // network PID

  // Null packets, EIT, PCR-only and undeclared PIDs are no concern of ours.
  auto it = d->pmt.pid_types.find(h.pid);
  if (it == d->pmt.pid_types.end()) return 0;
  int type = it->second;
  ts_demux_frame** current;
  int* state;
  bool* repeated;
  // H.264 and H.265 share one video continuity state.
  switch (type) {
    case kTypeAac: current = &d->current_aac; state = &d->audio_continuity; repeated = &d->audio_repeated; break;
    case kTypeH264: current = &d->current_h264; state = &d->video_continuity; repeated = &d->video_repeated; break;
    case kTypeH265: current = &d->current_h265; state = &d->video_continuity; repeated = &d->video_repeated; break;
    default: return 0;
  }

  int cc = h.continuity_counter;
  // A signalled discontinuity restarts the counter: whatever it is now, it
  // is not a loss.
  bool discontinuity = (h.adaptation_field_control & 2) && packet[4] > 0 && (packet[5] & 0x80);
  // A packet may be sent twice in a row with the same counter; the copy
  // carries nothing new. A third copy is a fault like any other jump.
  if (!discontinuity && *state >= 0 && cc == *state && !*repeated) {
    *repeated = true;
    return 0;
  }
  // Logs once per gap, since state -2 silences repeats until the next unit start, and marks the
  // frame in progress damaged so finish_frame drops it.
  auto lose = [&] {
    if (*state != -2) {
      if (type == kTypeAac)
        LogInfo("srt( %s ) had been drop aac package", d->name.c_str());
      else
        LogInfo("srt( %s ) had been drop %s package(%d : %d)", d->name.c_str(), codec_name(type), cc, *state);
    }
    if (*current) (*current)->damaged = true;
  };
  // The counter wraps from 15 to 0; from the initial -1, only 0 is expected.
  bool in_sequence = discontinuity || cc == ((*state + 1) & 0x0F);

  if (!h.payload_unit_start_indicator) {
    // State -2 fails this test, so after a gap every continuation packet is dropped until the next
    // unit start.
    if (*state >= -1 && in_sequence) {
      // A continuation with no frame in progress, such as counter 0 before any unit start, is
      // refused.
      if (!*current) return -1;
      *state = cc;
      *repeated = false;
      // Past the cap the frame is marked damaged and stops growing, so finish_frame discards it.
      if ((*current)->payload.size() + n > TS_DEMUX_MAX_FRAME_BYTES) (*current)->damaged = true;
      if (!(*current)->damaged) (*current)->payload.append(reinterpret_cast<const char*>(payload), n);
      return 0;
    }
    lose();
    *state = -2;
    return 0;
  }

  // Packets lost just before a unit start were the tail of the frame in
  // progress.
  if (*state >= 0 && !in_sequence) lose();
  *repeated = false;
  finish_frame(d, *current);
  ts_demux_frame* frame = ts_demux_new_frame(d);
  if (!frame) return -1;
  frame->stream_type = type;
  // On a refused PES, the frame goes back to the pool, *current stays null after finish_frame, and
  // the continuity state is left as it was.
  if (ts_demux_parse_pes(d, payload, n, frame) != 0) {
    LogInfo("srt( %s ) bad %s ts stream", d->name.c_str(), codec_name(type));
    d->pool.push_back(frame);
    return -1;
  }
  *current = frame;
  *state = h.continuity_counter;
  return 0;
}

int ts_demux_input_buffer(ts_demuxer* d, const uint8_t* data, size_t bytes) {
  int refused = 0;
  // Trailing bytes short of a whole packet are ignored and not carried over to the next call.
  for (size_t pos = 0; pos + kPacket <= bytes; pos += kPacket)
    if (ts_demux_input(data + pos, d) != 0) ++refused;
  return refused;
}
