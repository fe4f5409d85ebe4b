// Pieces of the descriptions the server writes for RTSP players of a bridged
// RTMP stream; the builders themselves are SdpParse members (sdp_parse.h).
#pragma once

#include <string>

#include "media/codec_config.h"

// Bytes 2 and 3 of an FLV AAC sequence-header payload (the first two
// AudioSpecificConfig bytes) as four upper-case hex digits; "" when shorter
// than four bytes.
std::string sdp_aac_config_hex(const std::string& header);
// profile_idc, constraint flags and level_idc of a raw SPS as six upper-case
// hex digits; "" when shorter than four bytes.
std::string sdp_h264_profile_level_id(const std::string& sps);
// Base64(SPS) "," Base64(PPS) ";"
std::string sdp_h264_sprop_sets(const video_param_sets& sets);
