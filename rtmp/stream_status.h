// What the stream hub tells people and status readers about a stream: the
// source of its publisher and the snapshot record of one stream (publisher,
// GOP statistics, codecs, outputs and viewer counts). The audio and video
// descriptions are the media layer's audio_info and video_info.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/stream_records.h"

class RTMPApplication;

enum : uint8_t {
  kSourceRtmp = 0,
  kSourceRtsp = 1,
  kSourceSrt = 2,
  kSourceForward = 3,
  kSourceSip = 4,
  kSourceMpegts = 5,
};

struct stream_source {
  stream_source() = default;
  stream_source(uint8_t kind, std::string text) : kind(kind), text(std::move(text)) {}
  uint8_t kind = kSourceRtmp;
  std::string text;  // a bridged source's own URL
};

// "rtmp", "rtsp", "srt", "forward", "sip", "mpegts"; "unknown" otherwise.
std::string stream_source_name(const stream_source& source);
std::string stream_source_name(uint8_t kind);

// Kinds of the outputs list.
enum : int32_t {
  kOutputRtmpPlayer = 2,
  kOutputRtmpPublisher = 3,
  kOutputWebRtc = 4,
  kOutputRtmpForward = 5,
  kOutputWebSocketFlv = 6,
  kOutputHttpFlv = 7,
  kOutputHls = 8,
  kOutputDash = 9,
  kOutputRtsp = 10,
  kOutputSrt = 11,
};

struct stream_output {
  int32_t kind = 0;
  std::string url;
  std::string description;
};

struct stream_viewers {
  int32_t count = 0;
  std::string kind;
};

struct stream_info {
  RTMPApplication* owner = nullptr;  // set only while the stream has a publisher
  bool record = false;
  std::string source;
  std::string address;
  std::string pools;
  std::string uptime;
  uint32_t frames_since_key = 0;
  uint32_t gop_key_frames = 0;
  uint32_t gop_size = 0;
  uint64_t last_key_time = 0;
  uint64_t gop_duration = 0;
  audio_info audio;
  video_info video;
  std::vector<stream_output> outputs;
  std::vector<stream_viewers> viewers;
};
