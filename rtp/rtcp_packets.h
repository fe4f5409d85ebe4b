// The RTCP packet layer of the WebRTC transport: structural checks for the
// packet types a browser sends (one packet at a time, after the caller has
// walked the compound packet), the report-block record produced by the
// receive statistics, and writers for receiver reports, picture loss
// indications and full intra requests. No state, no I/O: every check reads
// only inside the length it is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>

enum rtcp_packet_type : uint8_t {
  rtcp_sr = 200,
  rtcp_rr = 201,
  rtcp_sdes = 202,
  rtcp_bye = 203,
  rtcp_app = 204,
  rtcp_rtpfb = 205,
  rtcp_psfb = 206,
  rtcp_xr = 207,
};

// One report block in host byte order.
struct RtcpReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  uint32_t cumulative_lost = 0;  // 24 bits, 0..0x7FFFFF
  uint32_t ext_highest_seq = 0;  // cycles * 65536 + highest sequence number
  uint32_t jitter = 0;           // RTP timestamp units
  uint32_t lsr = 0;              // middle 32 bits of the last SR's NTP time
  uint32_t dlsr = 0;             // 1/65536 s since that SR
};

// One FIR entry as it goes on the wire: media sender SSRC, command sequence
// number, three reserved bytes.
using rtcp_fir_entry = std::array<uint8_t, 8>;

// Size of the buffer callers hand to the writers; it leaves room for the
// SRTCP trailer after the longest packet we write into it.
constexpr size_t rtcp_buffer_size = 1500;
constexpr int rtcp_rr_packet_size = 32;
constexpr int rtcp_max_rr_packets = 53;
constexpr size_t rtcp_max_fir_size = 1292;  // 12-byte head + 160 entries

// Length in bytes of the packet at the front of a compound packet: version
// must be 2, the type 192..223 and (length field + 1) * 4 must fit in
// `available`. -1 otherwise.
int rtcp_packet_length(const uint8_t* data, size_t available);

// Structural checks: 0 acceptable, -1 malformed. `length` is the packet's
// length in bytes; nothing past it is read.
int rtcp_parse_rr(const uint8_t* packet, size_t length);
int rtcp_parse_sdes(const uint8_t* packet, size_t length);
int rtcp_parse_bye(const uint8_t* packet, size_t length);
int rtcp_parse_app(const uint8_t* packet, size_t length);
int rtcp_parse_rtpfb(const uint8_t* packet, size_t length);
int rtcp_parse_xr(const uint8_t* packet, size_t length);
// Also gives the feedback format. For a 12-byte PLI (format 1) out_ssrcs is
// {sender, media} in host order; for format 1 of another length both are 0;
// other formats leave out_ssrcs untouched.
int rtcp_parse_psfb(const uint8_t* packet, size_t length, int& out_format, uint32_t out_ssrcs[2]);

// Writes one 32-byte receiver report per block, taking blocks from the front
// of the queue (and freeing them) while they fit in `buffer`, at most
// rtcp_max_rr_packets. out_count = packets, out_length = bytes. Call again
// while blocks remain.
void rtcp_make_rr(std::deque<std::unique_ptr<RtcpReportBlock>>& blocks, int& out_count,
                  std::span<uint8_t> buffer, size_t& out_length);

// PLI with the two SSRCs copied as given (network order). out_length is 12,
// or 0 when the buffer is shorter than that.
void rtcp_make_pli(const uint32_t ssrcs[2], std::span<uint8_t> buffer, size_t& out_length);

// FIR with the two SSRCs (network order) and one entry per request, copied as
// given. out_length is the packet length, or 0 when the packet would exceed
// rtcp_max_fir_size or the buffer; then nothing is to be sent.
void rtcp_make_fir(const uint32_t ssrcs[2], std::span<const rtcp_fir_entry> requests,
                   std::span<uint8_t> buffer, size_t& out_length);

// What a sender reports about one RTP stream (RFC 3550 6.4.1), host order.
struct RtcpSenderInfo {
  uint32_t ssrc = 0;
  uint64_t ntp = 0;  // NTP time: seconds in the high 32 bits, fraction below
  uint32_t rtp_timestamp = 0;  // the same instant on the stream's RTP clock
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;  // payload bytes, headers not counted
};

// A compound packet of one sender report without report blocks and an SDES
// with the CNAME item (RFC 3550 6.1: every compound packet carries one).
// Returns the length, or 0 when the buffer is too short or the CNAME longer
// than 255 bytes.
size_t rtcp_make_sr(const RtcpSenderInfo& info, const std::string& cname, std::span<uint8_t> buffer);

// The NTP time of a wall-clock instant in microseconds since 1970.
uint64_t rtcp_ntp_from_unix_us(uint64_t unix_us);
