// The MPEG program stream of GB28181 channels.
#include "sip/ps_demux.h"

namespace {

// These are the stream_type numbers that SIPApplication::on_frame switches on.
constexpr uint8_t kTypeH264 = 0x1B;
constexpr uint8_t kTypeH265 = 0x24;
constexpr uint8_t kTypeAac = 0x0F;
constexpr uint8_t kTypeAlaw = 0x90;
constexpr uint8_t kTypeMulaw = 0x91;

// Rebuilds the 33-bit time from 5 bytes, skipping the marker bits. For example, bytes 21 00 05 00
// 03 give (4 << 14) | (3 >> 1) = 65537.
int64_t read_time(const uint8_t* p) {
  return (int64_t{p[0] & 0x0E} << 29) | (int64_t{p[1]} << 22) | (int64_t{p[2] & 0xFE} << 14) |
         (int64_t{p[3]} << 7) | (p[4] >> 1);
}

bool start_code(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// H.265 or H.264 from the first NAL unit that tells them apart.
uint8_t guess_video(const std::string& data) {
  for (size_t at = 0; at + 4 < data.size(); ++at) {
    if (data[at] != 0 || data[at + 1] != 0 || data[at + 2] != 1) continue;
    const uint8_t header = static_cast<uint8_t>(data[at + 3]);
    // H.265 puts the NAL type in bits 1 to 6, where 32, 33 and 34 are VPS, SPS and PPS. H.265 is
    // tested first.
    const int h265 = (header >> 1) & 0x3F;
    if (h265 == 32 || h265 == 33 || h265 == 34) return kTypeH265;
    const int h264 = header & 0x1F;
    // H.264 puts the NAL type in the low 5 bits, where 7 and 8 are SPS and PPS, 5 is IDR and 9 is
    // the access unit delimiter.
    if (h264 == 7 || h264 == 8 || h264 == 5 || h264 == 9) return kTypeH264;
  }
  return 0;
}

}  // namespace

void ps_demux::discontinuity() {
  // The learned video_type_ and audio_type_ are kept across a discontinuity.
  pending_.clear();
  video_.payload.clear();
  video_open_ = false;
  video_dropping_ = false;
}

void ps_demux::input(const uint8_t* data, size_t size) {
  pending_.append(reinterpret_cast<const char*>(data), size);
  size_t used = 0;
  while (used < pending_.size()) {
    const size_t n = parse_unit(reinterpret_cast<const uint8_t*>(pending_.data()) + used, pending_.size() - used);
    // Zero means the unit at `used` is incomplete. It stays in pending_ until the next input call
    // completes it.
    if (n == 0) break;
    used += n;
  }
  pending_.erase(0, used);
  // A unit that claims more than any real one is dropped with what it holds.
  if (pending_.size() > kMaxPending) discontinuity();
}

size_t ps_demux::parse_unit(const uint8_t* p, size_t n) {
  if (n < 4) return 0;
  // Anything that is not a start code is skipped one byte at a time until sync is found.
  if (!start_code(p)) return 1;
  const uint8_t id = p[3];
  if (id == 0xBA) {
    // Pack header: MPEG-2 form, 14 bytes and its stuffing.
    if (n < 14) return 0;
    // Only the 4-byte start code is consumed here, and the search for sync goes on after it.
    if ((p[4] & 0xC0) != 0x40) return 4;  // MPEG-1 packs are not sent by devices
    // The low 3 bits of byte 13 give the stuffing length. For example, p[13] = 0xFA gives 2, so
    // the pack header is 16 bytes.
    const size_t length = 14 + (p[13] & 0x07);
    return n < length ? 0 : length;
  }
  if (id == 0xB9) return 4;  // end of stream
  if (id < 0xB9) return 1;   // a start code inside data we are skipping
  if (n < 6) return 0;
  // The 16-bit length counts the bytes after byte 6, so a unit is at most 65541 bytes.
  const size_t length = 6 + ((size_t{p[4]} << 8) | p[5]);
  if (n < length) return 0;
  if (id == 0xBC) {
    read_stream_map(p, length);
  } else if ((id >= 0xE0 && id <= 0xEF) || (id >= 0xC0 && id <= 0xDF)) {
    on_pes(id, p, length);
  }
  // 0xBB system header, 0xBD private, 0xBE padding and the rest: skipped.
  return length;
}

void ps_demux::read_stream_map(const uint8_t* p, size_t n) {
  if (n < 16) return;
  const size_t info = (size_t{p[8]} << 8) | p[9];
  size_t at = 10 + info;
  if (at + 2 > n) return;
  const size_t map_length = (size_t{p[at]} << 8) | p[at + 1];
  at += 2;
  const size_t end = at + map_length;
  if (end > n) return;
  // Each entry is 4 bytes plus its es_info. A later entry overrides an earlier one for the same
  // kind of stream.
  for (; at + 4 <= end;) {
    const uint8_t type = p[at];
    const uint8_t stream = p[at + 1];
    const size_t es_info = (size_t{p[at + 2]} << 8) | p[at + 3];
    if (stream >= 0xE0 && stream <= 0xEF && (type == kTypeH264 || type == kTypeH265)) video_type_ = type;
    if (stream >= 0xC0 && stream <= 0xDF && (type == kTypeAac || type == kTypeAlaw || type == kTypeMulaw))
      audio_type_ = type;
    at += 4 + es_info;
  }
}

void ps_demux::flush_video() {
  if (video_open_ && !video_dropping_ && !video_.payload.empty()) {
    // A type guessed once is kept. If no NAL unit tells the codecs apart, the frame is dropped and
    // the next frame is tried.
    if (video_type_ == 0) video_type_ = guess_video(video_.payload);
    if (video_type_ != 0) {
      video_.stream_type = video_type_;
      sink_(video_);
    }
  }
  // The frame state is reset whether or not a frame was delivered.
  video_.payload.clear();
  video_open_ = false;
  video_dropping_ = false;
}

void ps_demux::on_pes(uint8_t stream_id, const uint8_t* p, size_t n) {
  // The two top bits of byte 6 must be '10'. Byte 7 holds the flags and byte 8 the header length.
  if (n < 9 || (p[6] & 0xC0) != 0x80) return;  // MPEG-2 PES header only
  const uint8_t flags = p[7];
  const size_t header_length = p[8];
  if (9 + header_length > n) return;
  const uint8_t* payload = p + 9 + header_length;
  const size_t payload_length = n - 9 - header_length;
  bool has_time = false;
  int64_t pts = 0, dts = 0;
  if ((flags & 0x80) && header_length >= 5) {
    has_time = true;
    pts = dts = read_time(p + 9);
    // The DTS is read only when its flag is set, and otherwise stays equal to the PTS.
    if ((flags & 0x40) && header_length >= 10) dts = read_time(p + 14);
  }
  if (stream_id >= 0xE0) {
    // A timed PES closes the previous frame and opens a new one. PES packets without a time extend
    // the open frame.
    if (has_time) {
      flush_video();
      video_open_ = true;
      video_.pts = pts;
      video_.dts = dts;
    }
    // Data that comes before the first timed PES, or after the frame went over the cap, is
    // discarded.
    if (!video_open_ || video_dropping_) return;
    // Once the frame goes over kMaxFrame, it is dropped whole until the next timed PES.
    if (video_.payload.size() + payload_length > kMaxFrame) {
      video_dropping_ = true;
      video_.payload.clear();
      return;
    }
    video_.payload.append(reinterpret_cast<const char*>(payload), payload_length);
    return;
  }
  if (!has_time || payload_length == 0) return;
  ps_frame audio;
  audio.pts = audio.dts = pts;
  audio.payload.assign(reinterpret_cast<const char*>(payload), payload_length);
  uint8_t type = audio_type_;
  // Without a stream map, a payload that starts with the ADTS sync bits (such as FF F1) is taken
  // as AAC. Anything else is taken as A-law.
  if (type == 0) type = payload_length >= 2 && payload[0] == 0xFF && (payload[1] & 0xF0) == 0xF0 ? kTypeAac : kTypeAlaw;
  audio.stream_type = type;
  sink_(audio);
}
