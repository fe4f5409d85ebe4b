// RTP header extensions and video payload descriptors; see the header.
#include "rtp/rtp_payload.h"

#include <algorithm>

namespace Brennick {

namespace {

constexpr size_t fixed_header = 12;

uint16_t read_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// Bytes after the fixed header that really lie in the record.
size_t checked_length(const udp_event& packet) {
  // Clamps the stated length to the record, so a length field larger than the data area cannot
  // lead reads past it.
  return std::min<size_t>(packet.length, size_t(udp_event::capacity) - fixed_header);
}

// Picture ID of VP8 and VP9 (same layout): 7 bits, or 15 when M is set.
template <typename Descriptor>
bool read_picture_id(const uint8_t* payload, size_t length, size_t& at, Descriptor& descriptor) {
  if (at >= length) return false;
  if (payload[at] & 0x80) {
    if (at + 2 > length) return false;
    descriptor.picture_id = uint16_t(((payload[at] & 0x7F) << 8) | payload[at + 1]);
    descriptor.long_picture_id = 1;
    at += 2;
  } else {
    descriptor.picture_id = payload[at] & 0x7F;
    at += 1;
  }
  descriptor.has_picture_id = 1;
  return true;
}

}  // namespace

// Outputs are cleared first, so -1 (no X bit, or an extension longer than the packet) leaves them
// empty. The result is 1 for the one-byte form, 2 for the two-byte form and 0 for another profile;
// the length word counts 32-bit words.
int rtp_parse_header_extensions(const udp_event& packet, rtp_extension_slots& slots,
                                rtp_extension_map& map) {
  std::fill(std::begin(slots), std::end(slots), nullptr);
  map.clear();
  const uint8_t* data = packet.data;
  if ((data[0] & 0x10) == 0) return -1;
  size_t length = checked_length(packet);
  size_t csrc_bytes = size_t(data[0] & 0x0F) * 4;
  if (length < csrc_bytes + 4) return -1;
  const uint8_t* header = data + fixed_header + csrc_bytes;
  uint16_t profile = read_be16(header);
  size_t size = size_t(read_be16(header + 2)) * 4;
  if (length - csrc_bytes - 4 < size) return -1;
  const uint8_t* ext = header + 4;

  if (profile == 0xBEDE) {
    size_t at = 0;
    while (at < size) {
      uint8_t byte = ext[at];
      if (byte >= 0xF0) break;  // id 15: the rest must not be read
      if (byte <= 0x0F) {
        ++at;
        continue;
      }
      // One-byte element: the high nibble is the id and the low nibble the length minus 1. Byte
      // 0x32 puts id 3 in slot 2, pointing at that header byte, and skips 4 bytes. A repeated id
      // overwrites its slot, and an element running past the end stops the walk.
      size_t element = size_t(byte & 0x0F) + 1;
      if (element > size - at - 1) break;
      slots[(byte >> 4) - 1] = ext + at;
      at += 1 + element;
      while (at < size && ext[at] == 0) ++at;
    }
    return 1;
  }
  if ((profile & 0xFFF0) == 0x1000) {
    size_t at = 0;
    while (at < size) {
      uint8_t id = ext[at];
      if (id == 0) {
        ++at;
        continue;
      }
      if (size - at < 2) break;
      // Two-byte element: an id byte, then a full length byte. The map points at the id byte, and
      // a later duplicate id replaces the earlier one.
      size_t element = ext[at + 1];
      if (element > size - at - 2) break;
      map[id] = ext + at;
      at += 2 + element;
    }
    return 2;
  }
  return 0;
}

// Reparses the whole extension on each call. A one-byte element yields the data after its header
// byte, with length nibble + 1; a two-byte element of length 0 counts as absent.
const uint8_t* rtp_find_header_extension(const udp_event& packet, uint8_t id, size_t& out_length) {
  out_length = 0;
  if (id == 0) return nullptr;
  rtp_extension_slots slots;
  rtp_extension_map map;
  int form = rtp_parse_header_extensions(packet, slots, map);
  if (form == 1) {
    if (id > 14 || slots[id - 1] == nullptr) return nullptr;
    out_length = size_t(slots[id - 1][0] & 0x0F) + 1;
    return slots[id - 1] + 1;
  }
  if (form == 2) {
    auto found = map.find(id);
    if (found == map.end() || found->second[1] == 0) return nullptr;
    out_length = found->second[1];
    return found->second + 2;
  }
  return nullptr;
}

// Fields and flags are only set, never cleared, so the caller passes a fresh descriptor. T and K
// share one byte holding TID, Y and KEYIDX; any optional field that is flagged but cut off returns
// -1.
int vp8_parse_descriptor(const uint8_t* payload, size_t length, vp8_payloadDescriptor& descriptor) {
  if (payload == nullptr || length == 0) return -1;
  descriptor.x = (payload[0] >> 7) & 1;
  descriptor.n = (payload[0] >> 5) & 1;
  descriptor.s = (payload[0] >> 4) & 1;
  descriptor.pid = payload[0] & 0x07;
  size_t at = 1;
  if (descriptor.x) {
    if (length < 2) return -1;
    descriptor.i = (payload[1] >> 7) & 1;
    descriptor.l = (payload[1] >> 6) & 1;
    descriptor.t = (payload[1] >> 5) & 1;
    descriptor.k = (payload[1] >> 4) & 1;
    at = 2;
    if (descriptor.i && !read_picture_id(payload, length, at, descriptor)) return -1;
    if (descriptor.l) {
      if (at >= length) return -1;
      descriptor.tl0_pic_idx = payload[at++];
      descriptor.has_tl0_pic_idx = 1;
    }
    if (descriptor.t || descriptor.k) {
      if (at >= length) return -1;
      descriptor.tid = payload[at] >> 6;
      descriptor.y = (payload[at] >> 5) & 1;
      descriptor.key_idx = payload[at] & 0x1F;
      descriptor.has_tid_keyidx = 1;
      ++at;
    }
  }
  // The extension byte is optional (RFC 7741): a one-byte descriptor still
  // carries S and PID, so key frames are recognised without it too.
  if (at < length && descriptor.s && descriptor.pid == 0 && (payload[at] & 0x01) == 0) {
    descriptor.key_frame = 1;
  }
  return 0;
}

// With L, the byte after the layer byte must be present even in flexible mode, but it is stored as
// TL0PICIDX only when F is clear. A key frame is not inter-predicted (P clear), starts a frame (B)
// and is on spatial layer 0.
int vp9_parse_descriptor(const uint8_t* payload, size_t length, vp9_payloadDescriptor& descriptor) {
  if (payload == nullptr || length == 0) return -1;
  uint8_t b0 = payload[0];
  descriptor.i = (b0 >> 7) & 1;
  descriptor.p = (b0 >> 6) & 1;
  descriptor.l = (b0 >> 5) & 1;
  descriptor.f = (b0 >> 4) & 1;
  descriptor.b = (b0 >> 3) & 1;
  descriptor.e = (b0 >> 2) & 1;
  descriptor.v = (b0 >> 1) & 1;
  size_t at = 1;
  if (descriptor.i && !read_picture_id(payload, length, at, descriptor)) return -1;
  if (descriptor.l) {
    if (at >= length) return -1;
    uint8_t layer = payload[at++];
    descriptor.tid = layer >> 5;
    descriptor.u = (layer >> 4) & 1;
    descriptor.sid = (layer >> 1) & 0x07;
    descriptor.d = layer & 1;
    descriptor.has_spatial = 1;
    descriptor.has_temporal = 1;
    if (at >= length) return -1;
    if (!descriptor.f) {
      descriptor.tl0_pic_idx = payload[at];
      descriptor.has_tl0_pic_idx = 1;
    }
    ++at;
  }
  if (!descriptor.p && descriptor.b && descriptor.sid == 0) descriptor.key_frame = 1;
  return 0;
}

int h264_parse_descriptor(const udp_event& packet, h264_payloadDescriptor& descriptor) {
  size_t marking_length = 0;
  const uint8_t* marking = rtp_find_header_extension(packet, 7, marking_length);
  if (marking == nullptr) marking = rtp_find_header_extension(packet, 6, marking_length);
  if (marking != nullptr && marking_length >= 1 && marking_length <= 3) {
    descriptor.has_frame_marking = 1;
    descriptor.s = (marking[0] >> 7) & 1;
    descriptor.e = (marking[0] >> 6) & 1;
    descriptor.i = (marking[0] >> 5) & 1;
    descriptor.d = (marking[0] >> 4) & 1;
    descriptor.b = (marking[0] >> 3) & 1;
    descriptor.tid = marking[0] & 0x07;
    if (marking_length >= 2) {
      descriptor.lid = marking[1];
      descriptor.has_lid = 1;
    }
    if (marking_length >= 3) {
      descriptor.tl0_pic_idx = marking[2];
      descriptor.has_tl0_pic_idx = 1;
    }
    if (descriptor.s && descriptor.i) {
      descriptor.key_frame = 1;
      return 0;
    }
  }

  // The header offset is the receiver's word; it must lie inside the packet.
  size_t length = checked_length(packet);
  if (packet.rtp < 0 || size_t(packet.rtp) >= length) return 0;
  const uint8_t* p = packet.data + fixed_header + packet.rtp;
  size_t n = length - size_t(packet.rtp);
  // Otherwise an SPS marks a key frame: as the unit itself (type 7), inside a STAP-A (24), or as
  // the original type in a starting FU-A or FU-B (28, 29).
  uint8_t type = p[0] & 0x1F;
  if (type == 7) {
    descriptor.key_frame = 1;
  } else if (type == 24) {
    size_t at = 1;
    // Each STAP-A unit is a 2-byte size followed by its bytes. The loop needs three bytes left so
    // that a size and one header byte exist, and a zero or overlong size ends the walk.
    while (n - at > 2) {
      size_t size = read_be16(p + at);
      at += 2;
      if (size == 0 || size > n - at) break;
      if ((p[at] & 0x1F) == 7) {
        descriptor.key_frame = 1;
        break;
      }
      at += size;
      if (at >= n) break;
    }
  } else if (type == 28 || type == 29) {
    if (n >= 2 && (p[1] & 0x80) && (p[1] & 0x1F) == 7) descriptor.key_frame = 1;
  }
  return 0;
}

}  // namespace Brennick
