// Small pure helpers that interpret FLV audio/video headers and RTMP metadata:
// the FLV sound flags, codec names by FLV id, and the mapping of metadata
// codec ids to the system's codec numbers.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/stream_url.h"
#include "media/stream_records.h"
#include "rtmp/amf.h"

// Bits, channels and sample rate from the first byte of an FLV audio body;
// the sound format is not examined. Always 0.
int flv_parse_sound_flags(uint8_t flags, audio_info& info);

std::string flv_audio_codec_name(uint32_t id);
// Ids above 9 may be an extended-header FourCC (first character low).
std::string flv_video_codec_name(uint32_t id);

// System codec number of a metadata property ("videocodecid" or
// "audiocodecid"): video 0 H.264, 1 H.265; audio 10 A-law, 11 mu-law, 12 AAC;
// -1 for anything else.
int32_t amf_codec_id(const AMFObject& metadata, const std::string& key);

// The same mapping with 255 for anything unknown, as the HLS writer's codec
// setter expects.
uint8_t metadata_codec(const AMFObject& metadata, const std::string& key);

// Today's recording folder of a stream, created on disk: the record path of
// index (the folder "rec/" beside the executable for -1), the URL's host,
// its stream and the local date "%Y-%m-%d". Empty when the folder cannot be
// made, the index names no configured path, or the host or stream is not a
// safe folder name.
std::wstring record_dir_path(int32_t index, const StreamUrl& url);
