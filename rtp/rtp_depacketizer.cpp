// RTP depacketizers (RFC 3640 AAC-hbr, RFC 6184 H.264, RFC 7798 H.265,
// G.711, and H.264 inside an MPEG program stream); see the header.
#include "rtp/rtp_depacketizer.h"

#include <cstring>
#include <new>

#include "media/codec_config.h"

namespace Brennick {

namespace {

// Size of the RTP fixed header; every offset below counts from the end of it.
constexpr size_t fixed_header = 12;

uint16_t read_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// Falls back to a per-thread logger when the context has none, so the depacketizers can log
// without checking for null.
LogHuge& logger(rtp_depack_context& context) {
  thread_local LogHuge fallback;
  return context.log ? *context.log : fallback;
}

// Uses the context's frame factory when one is set, otherwise a nothrow allocation; either way the
// result may be null, and callers treat null as failure.
depacketized_frame_ptr make_frame(rtp_depack_context& context) {
  if (context.new_frame) return context.new_frame();
  return depacketized_frame_ptr(new (std::nothrow) depacketized_frame());
}

// The payload of one converted packet; false when the CSRC list or the
// header extension does not fit it.
bool payload_of(const udp_event& packet, const uint8_t*& payload, size_t& size) {
  // Expects a packet already passed through rtp_depack_convert_in_place, so length counts only the
  // bytes after the fixed header.
  size_t length = packet.length;
  // The length field is the peer's word until checked against the record.
  if (length > size_t(udp_event::capacity) - fixed_header) return false;
  // Example: two CSRCs and no extension give offset 8, so a length of 100 yields the payload at
  // data + 20 with size 92.
  int offset = rtp_depack_payload_offset(packet.data, length);
  if (offset < 0) return false;
  payload = packet.data + fixed_header + offset;
  size = length - size_t(offset);
  return true;
}

// Appends a finished record; false when no record could be had.
bool emit(rtp_depack_context& context, std::vector<depacketized_frame_ptr>& frames, uint8_t type,
          uint32_t timestamp, const uint8_t* data, size_t size) {
  depacketized_frame_ptr frame = make_frame(context);
  if (!frame) return false;
  frame->type = type;
  frame->timestamp = timestamp;
  frame->data.assign(reinterpret_cast<const char*>(data), size);
  frames.push_back(std::move(frame));
  return true;
}

// Appends to a NAL unit under reassembly; false (and the unit is dropped)
// when it would pass the cap.
bool append_bounded(rtp_depack_context& context, depacketized_frame& unit, const uint8_t* data,
                    size_t size) {
  // Written so nothing can underflow: max_unit_bytes - size is computed only once size is known
  // not to exceed it. With a cap of 1000, a unit of 900 bytes and 200 more, 900 > 800 refuses the
  // append.
  if (size > context.max_unit_bytes || unit.data.size() > context.max_unit_bytes - size) return false;
  unit.data.append(reinterpret_cast<const char*>(data), size);
  return true;
}

}  // namespace

// length_after_header must already be known to fit the record, because the extension's length word
// is read once the 4-byte extension header is proven present. Example: one CSRC plus an extension
// of 3 words gives 4 + 4 + 12 = 20.
int rtp_depack_payload_offset(const uint8_t* packet, size_t length_after_header) {
  size_t csrc_bytes = size_t(packet[0] & 0x0F) * 4;
  if (length_after_header < csrc_bytes) return -1;
  if ((packet[0] & 0x10) == 0) return int(csrc_bytes);
  if (length_after_header < csrc_bytes + 4) return -1;
  size_t words = read_be16(packet + fixed_header + csrc_bytes + 2);
  size_t end = csrc_bytes + 4 + words * 4;
  if (length_after_header < end) return -1;
  return int(end);
}

// Rewrites sequence, timestamp and SSRC in host order in their own places and shortens length by
// the fixed header, leaving byte 0 (CSRC count, extension bit) as it was; the accessors below and
// payload_of read only this converted form.
bool rtp_depack_convert_in_place(udp_event& packet) {
  if (packet.length < fixed_header || packet.length > udp_event::capacity) return false;
  packet.length = uint16_t(packet.length - fixed_header);
  uint16_t sequence = read_be16(packet.data + 2);
  uint32_t timestamp = (uint32_t(packet.data[4]) << 24) | (uint32_t(packet.data[5]) << 16) |
                       (uint32_t(packet.data[6]) << 8) | packet.data[7];
  uint32_t ssrc = (uint32_t(packet.data[8]) << 24) | (uint32_t(packet.data[9]) << 16) |
                  (uint32_t(packet.data[10]) << 8) | packet.data[11];
  std::memcpy(packet.data + 2, &sequence, 2);
  std::memcpy(packet.data + 4, &timestamp, 4);
  std::memcpy(packet.data + 8, &ssrc, 4);
  return true;
}

uint16_t rtp_depack_sequence(const udp_event& packet) {
  uint16_t value;
  std::memcpy(&value, packet.data + 2, 2);
  return value;
}

uint32_t rtp_depack_timestamp(const udp_event& packet) {
  uint32_t value;
  std::memcpy(&value, packet.data + 4, 4);
  return value;
}

// Each packet becomes one type-0 frame holding its whole payload; on the first failure the call
// returns -1 and keeps the frames already appended.
int rtp_depack_g711(rtp_depack_context& context, std::span<const udp_event* const> packets,
                    std::vector<depacketized_frame_ptr>& frames) {
  for (const udp_event* packet : packets) {
    const uint8_t* payload;
    size_t size;
    if (!payload_of(*packet, payload, size)) return -1;
    if (!emit(context, frames, 0, rtp_depack_timestamp(*packet), payload, size)) return -1;
  }
  return 0;
}

// au_header_bits is the per-header width from the session; without a positive width nothing can be
// counted.
int rtp_depack_aac(rtp_depack_context& context, std::span<const udp_event* const> packets,
                   std::vector<depacketized_frame_ptr>& frames) {
  const int32_t header_bits = context.au_header_bits;
  if (header_bits <= 0) return -1;
  for (const udp_event* packet : packets) {
    const uint8_t* p;
    size_t n;
    if (!payload_of(*packet, p, n)) return -1;
    if (n < 2) return -1;
    // The first 16 bits give the total AU-header length in bits; the access units start right
    // after it. Example: 32 bits with 16-bit headers give 2 headers and data from byte 6.
    size_t headers_bits = read_be16(p);
    size_t count = headers_bits / size_t(header_bits);
    size_t unit = 2 + headers_bits / 8;
    // The AU-headers-length is the peer's: the data it points at must exist.
    if (unit > n) return -1;
    uint32_t timestamp = rtp_depack_timestamp(*packet);
    for (size_t i = 0; i < count; ++i) {
      size_t at = 2 + 2 * i;
      if (at + 2 > n) return -1;  // both header bytes must be present
      // Each header is read as two bytes, the size being the top 13 bits: bytes 0x00 0x50 give 10.
      // Units follow one another, so unit advances past each.
      size_t au_size = (size_t(p[at]) << 5) | (p[at + 1] >> 3);
      if (au_size > n - unit) return -1;
      if (!emit(context, frames, 0, timestamp, p + unit, au_size)) return -1;
      unit += au_size;
    }
  }
  return 0;
}

int rtp_depack_h264(rtp_depack_context& context, std::span<const udp_event* const> packets,
                    std::vector<depacketized_frame_ptr>& frames) {
  LogHuge& log = logger(context);
  depacketized_frame_ptr unit;  // FU-A under reassembly
  for (const udp_event* packet : packets) {
    const uint8_t* p;
    size_t n;
    if (!payload_of(*packet, p, n)) return -1;
    if (n == 0) continue;  // nothing to classify
    uint32_t timestamp = rtp_depack_timestamp(*packet);
    int sequence = rtp_depack_sequence(*packet);
    uint8_t type = p[0] & 0x1F;
    // Types 1 to 23 are single NAL units, emitted whole with the NAL header byte; type 0 takes the
    // same path.
    if (type <= 23) {
      if (!emit(context, frames, type, timestamp, p, n)) return -1;
    } else if (type == 24) {
      // STAP-A: after the one-byte header, each unit is a 16-bit size followed by that many bytes.
      // A size that overruns the payload ends the walk, keeping units already emitted.
      size_t at = 1;
      while (at + 2 <= n) {
        size_t size = read_be16(p + at);
        at += 2;
        if (size > n - at) {
          log.log("rtp(h264, seq: %d) bad fu_stap_a (nalu size too big)", sequence);
          break;
        }
        // Every aggregated unit is part of the access unit: encoders put
        // slices, SEI and delimiters in STAP-A as readily as parameter sets.
        if (size > 0 && !emit(context, frames, p[at] & 0x1F, timestamp, p + at, size)) return -1;
        at += size;
      }
      // Reached with at != n when the walk stopped early or one stray trailing byte was left.
      if (at != n) log.log("oh !!!!!!!!");
    } else if (type == 28) {
      if (n < 2) continue;  // no FU header: nothing to place
      uint8_t indicator = p[0];
      uint8_t header = p[1];
      // A start fragment replaces any unit still under reassembly, so an unfinished one is
      // dropped. The NAL header is rebuilt from the indicator's F and NRI bits and the FU header's
      // type.
      if (header & 0x80) {
        unit = make_frame(context);
        if (!unit) return -1;
        unit->type = header & 0x1F;
        unit->timestamp = timestamp;
        unit->data.assign(1, char((indicator & 0xE0) | (header & 0x1F)));
      } else if (!unit) {
        log.log("rtp(h264, seq: %d) fu_type_a the start fragment must is 1", sequence);
        continue;
      }
      if (!append_bounded(context, *unit, p + 2, n - 2)) {
        log.log("rtp(h264, seq: %d) fu_type_a nalu too big, dropped", sequence);
        unit.reset();
        continue;
      }
      // Only the end bit hands the unit over, stamped with the last fragment's timestamp; a unit
      // still open when the batch ends is lost with the local pointer, since reassembly never
      // spans calls.
      if (header & 0x40) {
        unit->timestamp = timestamp;
        frames.push_back(std::move(unit));
      }
    }
    // 25, 26, 27, 29 to 31: not produced by the senders we take; ignored.
  }
  return 0;
}

int rtp_depack_h265(rtp_depack_context& context, std::span<const udp_event* const> packets,
                    std::vector<depacketized_frame_ptr>& frames) {
  LogHuge& log = logger(context);
  depacketized_frame_ptr unit;
  for (const udp_event* packet : packets) {
    const uint8_t* p;
    size_t n;
    if (!payload_of(*packet, p, n)) return -1;
    if (n == 0) continue;
    uint32_t timestamp = rtp_depack_timestamp(*packet);
    int sequence = rtp_depack_sequence(*packet);
    // H.265 carries the type in bits 1 to 6 of the first byte of its two-byte NAL header.
    uint8_t type = (p[0] >> 1) & 0x3F;
    if (type == 48) {
      // RFC 7798 4.4.2 aggregation packet: 16-bit size before every unit
      // (senders that announce no DONL, the only ones we take).
      size_t at = 2;
      while (at + 2 <= n) {
        size_t size = read_be16(p + at);
        at += 2;
        if (size > n - at) {
          log.log("rtp(h265, seq: %d) bad aggregation packet (nalu size too big)", sequence);
          break;
        }
        // Units shorter than the two-byte NAL header are skipped rather than emitted.
        if (size >= 2 && !emit(context, frames, (p[at] >> 1) & 0x3F, timestamp, p + at, size)) return -1;
        at += size;
      }
      continue;
    }
    // Type 50 packets are dropped whole.
    if (type == 50) continue;
    if (type != 49) {
      if (!emit(context, frames, type, timestamp, p, n)) return -1;
      continue;
    }
    if (n < 3) continue;  // no FU header
    uint8_t header = p[2];
    // A new start fragment discards an unfinished unit; a continuation with no unit open is logged
    // and skipped.
    if ((header & 0x80) || !unit) {
      unit.reset();
      if (!(header & 0x80)) {
        log.log("rtp(h265, seq: %d) nal type(49) the start fragment must is 1.", sequence);
        continue;
      }
      unit = make_frame(context);
      if (!unit) return -1;
      unit->type = header & 0x3F;
      unit->timestamp = timestamp;
      // Rebuilds the NAL header: the FU type in bits 1 to 6, with the F bit and the top layer-id
      // bit kept from the payload header's first byte, then its second byte as is.
      unit->data.push_back(char(((header & 0x3F) << 1) | (p[0] & 0x81)));
      unit->data.push_back(char(p[1]));
    }
    if (!append_bounded(context, *unit, p + 3, n - 3)) {
      log.log("rtp(h265, seq: %d) nal type(49) nalu too big, dropped", sequence);
      unit.reset();
      continue;
    }
    if (header & 0x40) {
      unit->timestamp = timestamp;
      frames.push_back(std::move(unit));
    }
  }
  return 0;
}

bool rtp_depack_ps_extract_video(const uint8_t* pack, size_t size, std::string& elementary,
                                 size_t max_bytes, LogHuge& log) {
  if (size < 14) return false;
  // The pack header is 14 bytes plus a stuffing length held in the low 3 bits of byte 13.
  size_t at = 14 + (pack[13] & 0x07);
  while (at < size && size - at >= 4) {
    const uint8_t* u = pack + at;
    size_t left = size - at;
    // Anything other than a start code ends the walk with true, keeping the video gathered so far.
    if (u[0] != 0 || u[1] != 0 || u[2] != 1) return true;
    uint8_t id = u[3];
    if (id == 0xE0) {
      if (left <= 8) return false;
      size_t pes_length = read_be16(u + 4);
      size_t header_length = u[8];
      // The 3 bytes of PES flags and header length come before the header data. Example: PES
      // length 100 with 5 header bytes leaves 92 payload bytes from u + 14.
      if (pes_length < header_length + 3 || pes_length + 6 > left) return false;
      size_t payload = pes_length - header_length - 3;
      if (payload > 0) {
        if (payload > max_bytes || elementary.size() > max_bytes - payload) return false;
        elementary.append(reinterpret_cast<const char*>(u + 9 + header_length), payload);
      }
      at += pes_length + 6;
    } else if (id == 0xBB || id == 0xBC) {
      if (left < 6) return false;
      size_t skip = 6 + size_t(read_be16(u + 4));
      // A system header or stream map must leave bytes after it in the pack.
      if (skip >= left) return false;
      at += skip;
    } else if ((id >= 0xC0 && id <= 0xDF) || (id >= 0xBD && id <= 0xBF)) {
      // Audio, private and padding streams are not ours to carry, but the
      // video after them in the same pack is: step over by the PES length.
      if (left < 6) return false;
      size_t skip = 6 + size_t(read_be16(u + 4));
      if (skip > left) return false;
      at += skip;
    } else {
      // An unknown stream id stops extraction with false; what was appended before stays in
      // elementary.
      log.log("no know %x %x %x %x", u[0], u[1], u[2], u[3]);
      return false;
    }
  }
  return true;
}

namespace {

int emit_pack(rtp_depack_context& context, const std::string& pack, uint32_t timestamp,
              std::vector<depacketized_frame_ptr>& frames) {
  std::string elementary;
  // The result is not checked: video appended before a failure is still split and emitted.
  rtp_depack_ps_extract_video(reinterpret_cast<const uint8_t*>(pack.data()), pack.size(),
                              elementary, context.max_unit_bytes, logger(context));
  std::vector<nal_unit_ref> units;
  if (!annexb_split_nalus(reinterpret_cast<const uint8_t*>(elementary.data()), elementary.size(),
                          units)) {
    return 0;
  }
  for (const nal_unit_ref& unit : units) {
    if (unit.size <= 0) continue;
    // NAL types are taken as H.264's low five bits, the only codec this path carries.
    if (!emit(context, frames, unit.data[0] & 0x1F, timestamp, unit.data, size_t(unit.size))) {
      return -1;
    }
  }
  return 0;
}

// Checks for the MPEG program-stream pack start code.
bool starts_pack(const uint8_t* p, size_t n) {
  return n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA;
}

}  // namespace

int rtp_depack_mpeg_ps(rtp_depack_context& context, std::span<const udp_event* const> packets,
                       std::vector<depacketized_frame_ptr>& frames) {
  std::string pack;
  uint32_t previous_timestamp = 0;
  bool dropping = false;  // the current pack passed the cap: skip to the next
  for (const udp_event* packet : packets) {
    // Payload is taken right after the fixed header, with no CSRC or extension step, and length
    // counts the bytes after that header.
    size_t n = packet->length;
    if (n > size_t(udp_event::capacity) - fixed_header) return -1;
    const uint8_t* p = packet->data + fixed_header;
    // A new pack start closes the previous pack, which is emitted with the timestamp of the packet
    // that came before this one.
    if (starts_pack(p, n)) {
      if (!pack.empty() && !dropping) {
        if (emit_pack(context, pack, previous_timestamp, frames) < 0) return -1;
      }
      pack.clear();
      dropping = false;
    }
    if (!dropping) {
      // Once a pack passes the cap, its bytes are dropped until the next pack start code resets
      // dropping.
      if (n > context.max_unit_bytes || pack.size() > context.max_unit_bytes - n) {
        logger(context).log("rtp(ps, seq: %d) pack too big, dropped", rtp_depack_sequence(*packet));
        pack.clear();
        dropping = true;
      } else {
        pack.append(reinterpret_cast<const char*>(p), n);
      }
    }
    previous_timestamp = rtp_depack_timestamp(*packet);
  }
  // The last pack is emitted only if it begins with a pack start code, stamped with the last
  // packet's timestamp.
  if (!dropping && starts_pack(reinterpret_cast<const uint8_t*>(pack.data()), pack.size())) {
    return emit_pack(context, pack, previous_timestamp, frames);
  }
  return 0;
}

int rtp_depacketize(int32_t kind, rtp_depack_context& context,
                    std::span<const udp_event* const> packets,
                    std::vector<depacketized_frame_ptr>& frames) {
  // Kinds 1 AAC, 2 and 3 G.711, 10 H.264, 11 H.265, 12 program stream; any other kind is refused
  // with -1 and no frames.
  switch (kind) {
    case 1:
      return rtp_depack_aac(context, packets, frames);
    case 2:
    case 3:
      return rtp_depack_g711(context, packets, frames);
    case 10:
      return rtp_depack_h264(context, packets, frames);
    case 11:
      return rtp_depack_h265(context, packets, frames);
    case 12:
      return rtp_depack_mpeg_ps(context, packets, frames);
    default:
      return -1;
  }
}

}  // namespace Brennick
