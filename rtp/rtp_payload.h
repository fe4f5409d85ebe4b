// RTP payload inspection without decoding: header extensions in both RFC
// 8285 forms, and the layer and key-frame facts of a video packet from the
// VP8 (RFC 7741) and VP9 payload descriptors or the H.264 frame-marking
// extension (with the NAL unit type as fallback).
//
// Packets are udp_event records holding the whole RTP packet, whose length
// counts the bytes after the 12-byte fixed header and whose header-offset
// field (`rtp`) holds the CSRC list plus extension size (-1: inconsistent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "net/udp_server.h"

namespace Brennick {

// Descriptors are plain values built on the stack for one packet and never
// deleted through the base, so the base has no virtual destructor.
class rtp_payloadDescriptor {
 public:
  virtual uint8_t get_spatial_layer() = 0;
  virtual uint8_t get_temporal_layer() = 0;
  virtual uint8_t is_key_frame() = 0;

 protected:
  ~rtp_payloadDescriptor() = default;
};

class vp8_payloadDescriptor final : public rtp_payloadDescriptor {
 public:
  uint8_t get_spatial_layer() override { return 0; }
  uint8_t get_temporal_layer() override { return has_tid_keyidx ? tid : 0; }
  uint8_t is_key_frame() override { return key_frame; }

  uint8_t x = 0, n = 0, s = 0, pid = 0;
  uint8_t i = 0, l = 0, t = 0, k = 0;
  uint16_t picture_id = 0;
  uint8_t has_picture_id = 0, long_picture_id = 0;
  uint8_t tl0_pic_idx = 0, has_tl0_pic_idx = 0;
  uint8_t tid = 0, y = 0, key_idx = 0, has_tid_keyidx = 0;
  uint8_t key_frame = 0;
};

class vp9_payloadDescriptor final : public rtp_payloadDescriptor {
 public:
  uint8_t get_spatial_layer() override { return has_spatial ? sid : 0; }
  uint8_t get_temporal_layer() override { return has_temporal ? tid : 0; }
  uint8_t is_key_frame() override { return key_frame; }

  uint8_t i = 0, p = 0, l = 0, f = 0, b = 0, e = 0, v = 0;
  uint16_t picture_id = 0;
  uint8_t has_picture_id = 0, long_picture_id = 0;
  uint8_t sid = 0, tid = 0, u = 0, d = 0;
  uint8_t has_spatial = 0, has_temporal = 0;
  uint8_t tl0_pic_idx = 0, has_tl0_pic_idx = 0;
  uint8_t key_frame = 0;
};

class h264_payloadDescriptor final : public rtp_payloadDescriptor {
 public:
  uint8_t get_spatial_layer() override { return 0; }
  uint8_t get_temporal_layer() override { return has_frame_marking ? tid : 0; }
  uint8_t is_key_frame() override { return key_frame; }

  uint8_t s = 0, e = 0, i = 0, d = 0, b = 0, tid = 0;
  uint8_t lid = 0, has_lid = 0;
  uint8_t tl0_pic_idx = 0, has_tl0_pic_idx = 0;
  uint8_t has_frame_marking = 0;
  uint8_t key_frame = 0;
};

// One-byte form: element header addresses indexed by id - 1.
using rtp_extension_slots = const uint8_t* [14];
// Two-byte form: element addresses by id.
using rtp_extension_map = std::unordered_map<uint8_t, const uint8_t*>;

// -1: no extension, or the CSRC list or extension does not fit the packet;
// 1: one-byte form (fills `slots`); 2: two-byte form (fills `map`); 0: any
// other profile. Slots and map are cleared first.
int rtp_parse_header_extensions(const udp_event& packet, rtp_extension_slots& slots,
                                rtp_extension_map& map);

// The data of extension element `id`, with its length; null when absent.
const uint8_t* rtp_find_header_extension(const udp_event& packet, uint8_t id, size_t& out_length);

// 0, or -1 when the descriptor is cut short (what was parsed stays set).
int vp8_parse_descriptor(const uint8_t* payload, size_t length, vp8_payloadDescriptor& descriptor);
int vp9_parse_descriptor(const uint8_t* payload, size_t length, vp9_payloadDescriptor& descriptor);
// Always 0.
int h264_parse_descriptor(const udp_event& packet, h264_payloadDescriptor& descriptor);

}  // namespace Brennick
