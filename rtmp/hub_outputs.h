// The places where the delivery subsystems plug into a stream application:
// FLV delivery (HTTP-FLV, WebSocket-FLV), the disk and segment output
// (recording, HLS, DASH), the bridge delivery that feeds the RTSP and SRT
// sessions of a stream, the bridge sessions themselves, and the forwards.
// Those subsystems sit above the hub; they register their factories here at
// start-up, before any stream exists. A factory that is not registered (or
// that answers null) leaves that output absent, which the fan-out skips.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/stream_url.h"
#include "rtmp/media_buffer.h"
#include "rtmp/stream_status.h"

class flv_subscriber;
class RTMPApplication;
class RTMPAppBase;
class RTMPForwardBase;
struct forward_task;

// HTTP-FLV and WebSocket-FLV delivery of one stream (RTMPSwapFlv; its
// subscribers are flv_subscriber, rtmp/flv_swap.h). Every call runs under the
// application's subscriber lock.
class hub_flv_output {
 public:
  virtual ~hub_flv_output() = default;
  virtual void add_flv(flv_subscriber* session) = 0;
  virtual void delete_flv(flv_subscriber* session) = 0;
  virtual size_t subscriber_count() = 0;
  // One status entry per subscriber (kind 7, empty url, description).
  virtual void describe_subscribers(std::vector<stream_output>& out) = 0;
  // One audio or video message of the stream.
  virtual void on_message(SharedBuffer* buffer) = 0;
  // The "onMetaData" body for every subscriber.
  virtual void send_metadata(const std::string& body) = 0;
  // Disconnects every subscriber (the publisher left).
  virtual void close_all() = 0;
};

// A copying output with its own queue: the disk/segment output and the bridge
// delivery. Audio/video readiness is per output behind it (HLS and DASH, or the
// RTSP and SRT targets).
class hub_media_output {
 public:
  virtual ~hub_media_output() = default;
  virtual bool lacks_audio() = 0;
  virtual bool lacks_video() = 0;
  virtual void on_aac_header(uint32_t codec, bool changed, const std::string& header) = 0;
  virtual void on_audio_format(uint32_t codec) = 0;
  virtual void on_video_header(uint32_t codec, bool changed, const std::string& header) = 0;
  // Copies the message into the output's own pool; 0 queued, -1 dropped.
  virtual int push(const SharedBuffer& message) = 0;
  // Codec codes from the metadata (0 H.264, 1 H.265, 10/11 G.711, 12 AAC,
  // 255 unknown).
  virtual void set_codecs(uint8_t audio, uint8_t video) = 0;
  // prefix + the fill levels of its buffer pools.
  virtual std::string pool_status(const std::string& prefix) = 0;
  // HLS and DASH status entries.
  virtual void describe_outputs(std::vector<stream_output>& out) = 0;
  virtual size_t viewer_count(int32_t kind) = 0;
  // The publisher left: resets the writers and stops the queue. The owner
  // deletes the output afterwards, outside the application's lock.
  virtual void stop() = 0;
};

// The internal RTSP or SRT session that offers a stream to that protocol's
// players.
class hub_bridge {
 public:
  virtual ~hub_bridge() = default;
  virtual std::string get_url() = 0;
  virtual std::string describe() = 0;
  virtual size_t player_count() = 0;
  virtual void set_codecs(uint8_t audio, uint8_t video) = 0;
  virtual void close() = 0;
};

struct hub_output_factories {
  std::function<hub_media_output*(RTMPApplication&, const StreamUrl&)> new_swap_io;
  std::function<hub_flv_output*(RTMPApplication&)> new_swap_flv;
  std::function<hub_media_output*(RTMPApplication&)> new_swap_fwd;
  // The bridge registers itself with its service and attaches to the bridge
  // delivery (may be null); null when it cannot.
  std::function<hub_bridge*(RTMPApplication&, const StreamUrl&, hub_media_output*)> new_rtsp_bridge;
  std::function<hub_bridge*(RTMPApplication&, const StreamUrl&, hub_media_output*)> new_srt_bridge;
  // One try of a pending forward: a connected forward that is publishing, or
  // null (the task keeps its remaining tries). Runs on the forward builder
  // thread without any hub lock held.
  std::function<RTMPForwardBase*(RTMPAppBase&, const forward_task&, const std::string& publish_url)> start_forward;
};

// Installed once at start-up (and by tests); not guarded.
void set_hub_output_factories(const hub_output_factories& factories);
const hub_output_factories& hub_outputs();
