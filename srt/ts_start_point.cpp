// Join points of a relayed MPEG-TS stream.
#include "srt/ts_start_point.h"

namespace {

constexpr size_t kPacket = 188;

int pid_of(const uint8_t* p) { return ((p[1] & 0x1F) << 8) | p[2]; }
bool unit_start(const uint8_t* p) { return (p[1] & 0x40) != 0; }

// Offset of the payload in the packet; kPacket when there is none.
size_t payload_offset(const uint8_t* p) {
  const uint8_t control = (p[3] >> 4) & 0x03;
  if (!(control & 0x01)) return kPacket;
  size_t at = 4;
  if (control & 0x02) at += 1 + static_cast<size_t>(p[4]);
  return at < kPacket ? at : kPacket;
}

// The section that a unit-start packet carries, after its pointer field;
// false when it does not fit in this packet.
bool section_of(const uint8_t* p, const uint8_t*& section, size_t& length) {
  size_t at = payload_offset(p);
  if (at >= kPacket) return false;
  at += 1 + static_cast<size_t>(p[at]);
  if (at + 3 > kPacket) return false;
  const size_t section_length = ((p[at + 1] & 0x0F) << 8) | p[at + 2];
  if (at + 3 + section_length > kPacket || section_length < 9) return false;
  section = p + at;
  length = 3 + section_length;
  return true;
}

}  // namespace

void ts_start_point::read_pat(const uint8_t* p) {
  const uint8_t* section;
  size_t length;
  if (!unit_start(p) || !section_of(p, section, length) || section[0] != 0x00) return;
  // Program loop between the 8-byte header and the CRC.
  for (size_t at = 8; at + 4 <= length - 4; at += 4) {
    const int program = (section[at] << 8) | section[at + 1];
    if (program == 0) continue;
    const int pid = ((section[at + 2] & 0x1F) << 8) | section[at + 3];
    if (pid != pmt_pid_) {
      pmt_pid_ = pid;
      pmt_.clear();
      pmt_known_ = false;
      video_pid_ = -1;
    }
    break;
  }
  pat_.assign(reinterpret_cast<const char*>(p), kPacket);
}

void ts_start_point::read_pmt(const uint8_t* p) {
  const uint8_t* section;
  size_t length;
  if (!unit_start(p) || !section_of(p, section, length) || section[0] != 0x02 || length < 16) return;
  const size_t info_length = ((section[10] & 0x0F) << 8) | section[11];
  video_pid_ = -1;
  for (size_t at = 12 + info_length; at + 5 <= length - 4;) {
    const uint8_t type = section[at];
    const int pid = ((section[at + 1] & 0x1F) << 8) | section[at + 2];
    const size_t es_info = ((section[at + 3] & 0x0F) << 8) | section[at + 4];
    if (video_pid_ < 0 && (type == 0x1B || type == 0x24)) {
      video_pid_ = pid;
      video_h265_ = type == 0x24;
    }
    at += 5 + es_info;
  }
  pmt_.assign(reinterpret_cast<const char*>(p), kPacket);
  pmt_known_ = true;
}

bool ts_start_point::starts_key_frame(const uint8_t* p) const {
  const uint8_t control = (p[3] >> 4) & 0x03;
  // Encoders mark the packet that starts a random access point.
  if ((control & 0x02) && p[4] > 0 && (p[5] & 0x40)) return true;
  // Otherwise look at the NAL units that begin in this packet.
  size_t at = payload_offset(p);
  if (at + 9 > kPacket || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1) return false;
  at += 9 + static_cast<size_t>(p[at + 8]);
  for (; at + 3 < kPacket; ++at) {
    if (p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1) continue;
    const uint8_t header = p[at + 3];
    if (video_h265_) {
      const int type = (header >> 1) & 0x3F;
      if ((type >= 16 && type <= 21) || type == 32 || type == 33) return true;
    } else {
      const int type = header & 0x1F;
      if (type == 5 || type == 7) return true;
    }
  }
  return false;
}

bool ts_start_point::read_packet(const uint8_t* p) {
  const int pid = pid_of(p);
  if (pid == 0) {
    read_pat(p);
    return false;
  }
  if (pid == pmt_pid_) {
    read_pmt(p);
    return false;
  }
  if (!pmt_known_ || !unit_start(p)) return false;
  return video_pid_ < 0 || (pid == video_pid_ && starts_key_frame(p));
}

int ts_start_point::scan(const uint8_t* data, size_t size) {
  size_t at = 0;
  if (!partial_.empty()) {
    const size_t need = kPacket - partial_.size();
    if (size < need) {
      partial_.append(reinterpret_cast<const char*>(data), size);
      return -1;
    }
    partial_.append(reinterpret_cast<const char*>(data), need);
    // Its start lies in the last datagram: no join point, but its tables count.
    read_packet(reinterpret_cast<const uint8_t*>(partial_.data()));
    partial_.clear();
    at = need;
  }
  int start = -1;
  while (at < size) {
    if (data[at] != 0x47) {
      ++at;  // out of step: look for the next sync byte
      continue;
    }
    if (size - at < kPacket) {
      partial_.assign(reinterpret_cast<const char*>(data + at), size - at);
      break;
    }
    if (read_packet(data + at) && start < 0) start = static_cast<int>(at);
    at += kPacket;
  }
  return start;
}
