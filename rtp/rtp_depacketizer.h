// RTP depacketizers: the packets of one frame (one RTP timestamp, in
// sequence order, already checked to be consecutive) become frame records,
// one per audio frame or per video NAL unit, appended to a caller's list.
//
// Packets arrive in the receive queue's converted form: a udp_event whose
// length counts the bytes after the 12-byte fixed header and whose sequence
// number (bytes 2-3) and timestamp (bytes 4-7) were rewritten in host order
// (rtp_depack_convert_in_place does that conversion). The packets are only
// read; whoever queued them releases them afterwards.
//
// Pure code: no sockets, no threads, no globals besides the fallback logger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "net/udp_server.h"

namespace Brennick {

// One depacketized frame: for video the NAL unit type, the RTP timestamp
// (host order) and the bytes of one audio frame or one NAL unit without
// start code.
struct depacketized_frame {
  uint8_t type = 0;
  uint32_t timestamp = 0;
  std::string data;
};

using depacketized_frame_ptr = std::unique_ptr<depacketized_frame>;

// A NAL unit or PS pack larger than this is not reassembled: a peer that
// never sends the end fragment must not grow a buffer without limit.
constexpr size_t rtp_depack_default_max_unit = 4 * 1024 * 1024;

struct rtp_depack_context {
  // Bits per AAC AU header (sizelength + indexlength); AAC needs it positive.
  int32_t au_header_bits = 0;
  // Supplies an empty record (normally from the stream's pool); null when
  // none can be had, which stops the depacketizer with -1. Empty: allocate.
  std::function<depacketized_frame_ptr()> new_frame;
  size_t max_unit_bytes = rtp_depack_default_max_unit;
  // Per-packet complaints go here; null uses a per-thread fallback.
  LogHuge* log = nullptr;
};

// Offset of the payload after the fixed header: 4 * CSRC count plus the
// header extension; -1 when they do not fit `length_after_header` bytes.
int rtp_depack_payload_offset(const uint8_t* packet, size_t length_after_header);

// Turns a freshly received packet (length = whole datagram, fields in network
// order) into the converted form above. False, leaving it untouched, when it
// is shorter than the fixed header or longer than the data area.
bool rtp_depack_convert_in_place(udp_event& packet);

// Host-order fields of a converted packet.
uint16_t rtp_depack_sequence(const udp_event& packet);
uint32_t rtp_depack_timestamp(const udp_event& packet);

// Each returns 0 when every packet was processed, -1 when it stopped early
// (records appended before the stop stay in `frames`).
int rtp_depack_g711(rtp_depack_context& context, std::span<const udp_event* const> packets,
                    std::vector<depacketized_frame_ptr>& frames);
int rtp_depack_aac(rtp_depack_context& context, std::span<const udp_event* const> packets,
                   std::vector<depacketized_frame_ptr>& frames);
int rtp_depack_h264(rtp_depack_context& context, std::span<const udp_event* const> packets,
                    std::vector<depacketized_frame_ptr>& frames);
int rtp_depack_h265(rtp_depack_context& context, std::span<const udp_event* const> packets,
                    std::vector<depacketized_frame_ptr>& frames);
int rtp_depack_mpeg_ps(rtp_depack_context& context, std::span<const udp_event* const> packets,
                       std::vector<depacketized_frame_ptr>& frames);

// Dispatches on the receive stream's payload kind (1 AAC, 2 and 3 G.711,
// 10 H.264, 11 H.265, 12 MPEG-PS); -1 for a kind without a depacketizer.
int rtp_depacketize(int32_t kind, rtp_depack_context& context,
                    std::span<const udp_event* const> packets,
                    std::vector<depacketized_frame_ptr>& frames);

// Video of one assembled PS pack appended to `elementary` (exposed for
// tests): returns false when the pack ended on a unit it does not handle.
bool rtp_depack_ps_extract_video(const uint8_t* pack, size_t size, std::string& elementary,
                                 size_t max_bytes, LogHuge& log);

}  // namespace Brennick
