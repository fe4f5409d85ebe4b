// The receive side of one RTSP connection: RTSPDecoder splits the TCP byte
// stream into text messages and "$"-interleaved frames (RFC 2326 10.12),
// RTSPTcpData holds one received frame, and send_interleaved() writes one
// RTP or RTCP packet as a frame on a connection.
//
// Interleaved frame: 0x24, channel, payload length (16 bits, big-endian),
// payload (one RTP or RTCP packet, at most 1536 bytes when received).
//
// Threads: decode() and the message queue belong to the connection's I/O
// worker. The frame queue is filled by that worker and, for a publisher,
// emptied by its stream's swap:in thread; frame_lock guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "foundation/jmutex.h"
#include "foundation/log.h"
#include "net/udp_server.h"
#include "rtsp/rtsp_package.h"

class CTcpHandler;
class ring_buffer;

// Where a frame's payload buffer comes from; null when none can be had.
using rtsp_packet_source = std::function<Brennick::udp_event*()>;

class RTSPTcpData {
 public:
  RTSPTcpData() = default;
  RTSPTcpData(const RTSPTcpData&) = delete;
  RTSPTcpData& operator=(const RTSPTcpData&) = delete;
  // Frees the packet it still holds.
  virtual ~RTSPTcpData();

  // Takes one whole frame from the front of `bytes` (starting at *offset,
  // which advances past what was taken). 0 complete, 2023 incomplete (nothing
  // taken), 2003 payload over 1536 bytes (prefix taken), 1005 no packet
  // buffer (the whole frame is skipped so the stream stays in step).
  int fill(const std::string& bytes, size_t* offset, const rtsp_packet_source& source);

  // The frame as on the wire, built on the first call; empty without a packet.
  const std::string& frame_bytes();

  // Hands the packet over to the caller (null when none is held).
  Brennick::udp_event* take_packet() {
    Brennick::udp_event* out = packet;
    packet = nullptr;
    return out;
  }

  uint32_t consumed = 0;
  uint8_t marker = 0;
  uint8_t channel = 0;
  uint16_t length = 0;
  Brennick::udp_event* packet = nullptr;
  std::string frame_text;
};

class RTSPDecoder {
 public:
  // Largest received frame payload (the data area of a udp_event).
  static constexpr uint32_t max_frame_payload = 1536;
  // Largest message body; a peer-declared length is checked against it
  // before anything is buffered for it.
  static constexpr int64_t max_body = 262144;
  // Most frames kept waiting for the stream's reader (seconds of media at
  // any real rate); past it the oldest go, so a stalled or absent reader
  // cannot let a peer grow the queue without end.
  static constexpr size_t max_queued_frames = 4096;

  RTSPDecoder();
  RTSPDecoder(const RTSPDecoder&) = delete;
  RTSPDecoder& operator=(const RTSPDecoder&) = delete;
  // Deletes every queued message and frame.
  virtual ~RTSPDecoder();

  // Takes every readable byte of input. 0 all consumed (messages or frames
  // may be queued), 2023 more bytes needed (whatever was complete is
  // queued), 110 head too long, unparsable, or a bad Content-Length,
  // 1005 no memory, 2003 frame payload over 1536 bytes.
  int decode(ring_buffer& input);
  // The same over bytes already in hand (tests and fuzzing).
  int decode_bytes(const void* bytes, size_t length);

  // Oldest queued message, owned by the caller; null when none.
  RTSPPackage* pop_message();
  // Oldest queued frame, owned by the caller; null when none. Any thread.
  RTSPTcpData* pop_frame();
  // Deletes every queued frame. Any thread.
  void drop_frames();
  size_t message_count() const { return messages_.size(); }
  size_t frame_count();
  size_t buffered() const { return accumulator_.size() - offset_; }

  bool frame_mode = false;
  uint32_t max_header = 0;
  JMutex frame_lock;
  rtsp_packet_source packet_source;

 private:
  int run();
  void compact();

  std::string accumulator_;
  size_t offset_ = 0;  // bytes of accumulator_ already consumed
  std::deque<RTSPPackage*> messages_;
  std::deque<RTSPTcpData*> frames_;
  LogHuge overflow_log_;
};

// Queues one packet on the connection as an interleaved frame, prefix and
// payload in one send buffer so that frames of different senders never mix.
// 110 for channel -1, 1005 when no buffer can be had, else send_data's result.
int send_interleaved(CTcpHandler* connection, int channel, const Brennick::udp_event* packet);
