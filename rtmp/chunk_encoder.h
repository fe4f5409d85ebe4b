// RTMP chunk stream encoder and the sending half of an RTMP connection.
//
// Live media is chunk-encoded once per message (SharedBuffer::encode_chunks)
// and the same bytes are queued on every player. Only connections that
// encode for themselves (the forward client) compress headers against what
// they last sent on each chunk stream.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/jmutex.h"
#include "rtmp/chunk_decoder.h"
#include "rtmp/media_buffer.h"

namespace Brennick {
class tcp_send_data;
}

class RTMPBase;

// Bytes a message of n payload bytes takes with fmt 0 and fmt 3 headers.
uint32_t rtmp_encoded_size(uint32_t n, uint32_t chunk_size, uint32_t chunk_stream_id, bool extended);

class RTMPEncoder {
 public:
  RTMPEncoder() = default;
  RTMPEncoder(uint8_t type, uint32_t stream_id, uint32_t timestamp, uint32_t chunk_stream_id, uint32_t chunk_size)
      : type(type), stream_id(stream_id), timestamp(timestamp), chunk_stream_id(chunk_stream_id), chunk_size(chunk_size) {}
  virtual ~RTMPEncoder() = default;

  // One message with a fmt 0 header and fmt 3 continuations. 110 when the
  // payload or the destination is missing, else 0.
  int write_message(uint32_t length, const uint8_t* payload, Brennick::tcp_send_data* destination) const;

  // One media message with the header format chosen from what base last sent
  // on the message's chunk stream. Returns the bytes written.
  int write_compressed(RTMPBase& base, const SharedBuffer& buffer, Brennick::tcp_send_data* destination) const;

  uint8_t type = 0;
  uint32_t stream_id = 0;
  uint32_t timestamp = 0;
  uint32_t chunk_stream_id = 3;  // 2..65599
  uint32_t chunk_size = 128;
};

// What a compressing connection last sent per kind (audio; video and data).
struct rtmp_last_sent {
  uint64_t timestamp = 0;  // 0 = nothing sent yet
  uint32_t length = 0;
  uint8_t type = 0;
};

class RTMPBase : public RTMPDecoder {
 public:
  RTMPBase();
  ~RTMPBase() override;

  // Queues one message (its encoded copy) on the connection.
  virtual int send_message(SharedBuffer* buffer) = 0;
  // Queues a message the connection is owed from a cache it is leaving:
  // bounded by that cache, so the frame-drop policy does not apply.
  virtual int send_backlog(SharedBuffer* buffer) { return send_message(buffer); }
  // The connection's log prefix.
  virtual std::string describe(std::string& text, bool detail) = 0;

  // Encodes a media buffer for this connection by the encoding mode; the
  // bytes written (0 for a buffer that is not media).
  int encode_media(SharedBuffer& buffer, Brennick::tcp_send_data* destination);

  // The lock a connection queues its output under, when it has one that
  // other threads send through. send_packet encodes and queues under it,
  // so an output chunk size changed under it never falls between the two.
  virtual JMutex* send_lock() { return nullptr; }

  // Builds one command or control message and sends it.
  void send_packet(uint8_t type, uint32_t stream_id, const std::string& payload, uint32_t timestamp,
                   uint32_t chunk_stream_id);

  bool closed = false;
  bool paused = false;
  uint16_t encoding_mode = 1;  // 1 shared encoding, else per-connection compression
  uint32_t stream_id = 1;
  rtmp_last_sent last_audio;
  rtmp_last_sent last_video;
  ShrinkPolicy shrink;
};
