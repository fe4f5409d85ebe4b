// RTCP structural checks and writers; see the header for the contract.
#include "rtp/rtcp_packets.h"

#include <algorithm>
#include <cstring>

namespace {

uint16_t read_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

void write_be16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void write_be24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}

void write_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

uint32_t read_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

int count_field(const uint8_t* packet) { return packet[0] & 0x1F; }

}  // namespace

int rtcp_packet_length(const uint8_t* data, size_t available) {
  if (!data || available < 4) return -1;
  if ((data[0] >> 6) != 2) return -1;
  if (data[1] < 192 || data[1] > 223) return -1;
  size_t length = (size_t(read_be16(data + 2)) + 1) * 4;
  if (length > available) return -1;
  return int(length);
}

// RFC 3550 gives 8 bytes plus 24 per block; profile extensions may follow.
int rtcp_parse_rr(const uint8_t* packet, size_t length) {
  if (!packet || length < 8) return -1;
  size_t needed = 8 + 24 * size_t(count_field(packet));
  return needed <= length ? 0 : -1;
}

// Each chunk is an SSRC and a list of items closed by a zero byte, padded
// with zeros to the next 32-bit boundary. A last item that ends the packet
// without its zero byte is tolerated.
int rtcp_parse_sdes(const uint8_t* packet, size_t length) {
  if (!packet || length < 4) return -1;
  int chunks = count_field(packet);
  size_t pos = 4;
  for (int c = 0; c < chunks; ++c) {
    if (length - pos < 4) return -1;
    pos += 4;
    bool first_item = true;
    for (;;) {
      if (pos >= length) {
        if (first_item) return -1;
        break;
      }
      uint8_t type = packet[pos];
      if (type == 0) {
        ++pos;
        for (; pos % 4 != 0 && pos < length; ++pos)
          if (packet[pos] != 0) return -1;
        break;
      }
      if (length - pos < 2) return -1;
      size_t text = packet[pos + 1];
      if (length - pos - 2 < text) return -1;
      pos += 2 + text;
      first_item = false;
    }
  }
  for (; pos < length; ++pos)
    if (packet[pos] != 0) return -1;
  return 0;
}

int rtcp_parse_bye(const uint8_t* packet, size_t length) {
  if (!packet || length < 4) return -1;
  size_t pos = 4 + 4 * size_t(count_field(packet));
  if (pos > length) return -1;
  if (pos == length) return 0;
  size_t reason = packet[pos];
  return length - pos - 1 >= reason ? 0 : -1;
}

int rtcp_parse_app(const uint8_t* packet, size_t length) {
  if (!packet || length < 4) return -1;
  size_t needed = 4 + 4 * size_t(count_field(packet));
  return needed <= length ? 0 : -1;
}

int rtcp_parse_rtpfb(const uint8_t* packet, size_t length) {
  if (!packet || length < 12) return -1;
  size_t body = length - 12;
  switch (count_field(packet)) {
    case 1:  // generic NACK: at least one PID/BLP entry
      return length >= 16 ? 0 : -1;
    case 3:  // TMMBR
    case 4:  // TMMBN
      return body % 8 == 0 ? 0 : -1;
    case 7:
      return body % 4 == 0 ? 0 : -1;
    case 8:  // ECN feedback
      return body % 20 == 0 ? 0 : -1;
    default:
      return 0;
  }
}

int rtcp_parse_psfb(const uint8_t* packet, size_t length, int& out_format, uint32_t out_ssrcs[2]) {
  if (!packet || length < 4) return -1;
  int format = count_field(packet);
  out_format = format;
  bool known = (format >= 1 && format <= 9) || format == 15 || format == 31;
  if (!known) return -1;
  if (format == 1) {
    if (length == 12) {
      out_ssrcs[0] = read_be32(packet + 4);
      out_ssrcs[1] = read_be32(packet + 8);
    } else {
      out_ssrcs[0] = 0;
      out_ssrcs[1] = 0;
    }
  }
  return 0;
}

int rtcp_parse_xr(const uint8_t* packet, size_t length) {
  if (!packet || length < 8) return -1;
  return (length - 8) % 4 == 0 ? 0 : -1;
}

void rtcp_make_rr(std::deque<std::unique_ptr<RtcpReportBlock>>& blocks, int& out_count,
                  std::span<uint8_t> buffer, size_t& out_length) {
  out_count = 0;
  out_length = 0;
  // A 1500-byte buffer holds 46 reports, not the 53 that the protocol's
  // count would allow: never write past what the caller gave us.
  size_t fit = std::min<size_t>(buffer.size() / rtcp_rr_packet_size, rtcp_max_rr_packets);
  while (!blocks.empty() && size_t(out_count) < fit) {
    std::unique_ptr<RtcpReportBlock> block = std::move(blocks.front());
    blocks.pop_front();
    if (!block) continue;
    uint8_t* p = buffer.data() + out_length;
    p[0] = 0x81;
    p[1] = rtcp_rr;
    write_be16(p + 2, 7);
    write_be32(p + 4, 0);
    write_be32(p + 8, block->ssrc);
    p[12] = block->fraction_lost;
    write_be24(p + 13, std::min<uint32_t>(block->cumulative_lost, 0x7FFFFF));
    write_be32(p + 16, block->ext_highest_seq);
    write_be32(p + 20, block->jitter);
    write_be32(p + 24, block->lsr);
    write_be32(p + 28, block->dlsr);
    out_length += rtcp_rr_packet_size;
    ++out_count;
  }
}

void rtcp_make_pli(const uint32_t ssrcs[2], std::span<uint8_t> buffer, size_t& out_length) {
  out_length = 0;
  if (buffer.size() < 12) return;
  uint8_t* p = buffer.data();
  p[0] = 0x81;
  p[1] = rtcp_psfb;
  write_be16(p + 2, 2);
  std::memcpy(p + 4, &ssrcs[0], 4);
  std::memcpy(p + 8, &ssrcs[1], 4);
  out_length = 12;
}

void rtcp_make_fir(const uint32_t ssrcs[2], std::span<const rtcp_fir_entry> requests,
                   std::span<uint8_t> buffer, size_t& out_length) {
  out_length = 0;
  size_t limit = std::min(rtcp_max_fir_size, buffer.size());
  if (limit < 12) return;
  uint8_t* p = buffer.data();
  p[0] = 0x80;
  p[1] = rtcp_psfb;
  write_be16(p + 2, 0);
  std::memcpy(p + 4, &ssrcs[0], 4);
  std::memcpy(p + 8, &ssrcs[1], 4);
  size_t total = 12;
  for (const rtcp_fir_entry& entry : requests) {
    if (total + entry.size() > limit) return;  // out_length stays 0: send nothing
    std::memcpy(p + total, entry.data(), entry.size());
    total += entry.size();
  }
  p[0] = 0x84;
  write_be16(p + 2, uint32_t(total / 4 - 1));
  out_length = total;
}

uint64_t rtcp_ntp_from_unix_us(uint64_t unix_us) {
  // 70 years (17 of them leap) between the NTP era and the Unix epoch.
  constexpr uint64_t kEpochOffsetSeconds = 2208988800ull;
  const uint64_t seconds = unix_us / 1000000 + kEpochOffsetSeconds;
  const uint64_t fraction = ((unix_us % 1000000) << 32) / 1000000;
  return seconds << 32 | fraction;
}

size_t rtcp_make_sr(const RtcpSenderInfo& info, const std::string& cname, std::span<uint8_t> buffer) {
  if (cname.size() > 255) return 0;
  // SDES: 4-byte header, SSRC, CNAME item (type, length, text), a null item,
  // padded to a 32-bit boundary.
  const size_t sdes = (4 + 4 + 2 + cname.size() + 1 + 3) / 4 * 4;
  const size_t total = 28 + sdes;
  if (buffer.size() < total) return 0;
  uint8_t* p = buffer.data();
  std::memset(p, 0, total);
  p[0] = 0x80;  // version 2, no report blocks
  p[1] = 200;
  write_be16(p + 2, 6);
  write_be32(p + 4, info.ssrc);
  write_be32(p + 8, uint32_t(info.ntp >> 32));
  write_be32(p + 12, uint32_t(info.ntp));
  write_be32(p + 16, info.rtp_timestamp);
  write_be32(p + 20, info.packet_count);
  write_be32(p + 24, info.octet_count);
  uint8_t* s = p + 28;
  s[0] = 0x81;  // one chunk
  s[1] = 202;
  write_be16(s + 2, uint32_t(sdes / 4 - 1));
  write_be32(s + 4, info.ssrc);
  s[8] = 1;  // CNAME
  s[9] = uint8_t(cname.size());
  std::memcpy(s + 10, cname.data(), cname.size());
  // The rest is already zero: the end item and the padding.
  return total;
}
