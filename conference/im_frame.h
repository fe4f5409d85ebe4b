// The IM frame: a 4-byte header, an optional big-endian sequence number, up
// to 255 option bytes and up to 4096 payload bytes, over TCP and UDP alike.
//
// IMCSSParse is the resumable reader: it takes whole frames from a ring
// buffer (a frame may arrive in any number of pieces), queues them as packet
// descriptors and reassembles fragmented messages. write_im_message and
// write_im_chunk encode outgoing messages and file-transfer chunks.
// Descriptors and payload buffers come from IMCSSMemory and go back there
// through release_im_message.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "foundation/jmutex.h"

class ring_buffer;

constexpr uint32_t kImMaxPayload = 4096;

// Results of IMCSSParse::input.
constexpr int kImFrameBroken = 110;
constexpr int kImNoMemory = 1005;
constexpr int kImReaderClosed = 2020;

struct IMCSSHeader {
  uint8_t head = 0;          // bit 7 message flag, bits 0-6 type
  uint8_t opt_len = 0;       // option bytes
  uint16_t length_word = 0;  // host order: bits 3-15 payload length, 1-2 sequence code, 0 last frame

  static constexpr size_t kSize = 4;
  static uint16_t make_length_word(uint32_t payload_length, uint32_t sequence_code, bool last) {
    return static_cast<uint16_t>((payload_length << 3) | (sequence_code << 1) | (last ? 1u : 0u));
  }
};

struct IMCSSPacket {
  uint8_t head;
  uint8_t opt_len;
  uint16_t length_word;
  uint8_t options[8];
  int32_t seq;  // -1: the frame has no sequence number
  sockaddr_storage peer;
  uint8_t* payload;  // pool block, nullptr when the payload is empty
  IMCSSPacket* next;

  uint8_t type() const { return head & 0x7F; }
  bool is_message() const { return (head & 0x80) != 0; }
  uint32_t payload_length() const { return length_word >> 3; }
  uint32_t sequence_code() const { return (length_word >> 1) & 3u; }
  bool is_last() const { return (length_word & 1u) != 0; }
};

struct IMCSSOutMessage {
  uint8_t type = 0;
  uint32_t index = 0;  // chunk writer only
  uint32_t count = 0;  // chunk writer only
  uint8_t opt_len = 0;
  const uint8_t* options = nullptr;
  uint32_t length = 0;
  const uint8_t* payload = nullptr;
};

class IMCSSParse {
 public:
  // A fragmented message still missing its last fragment may hold at most
  // this many payload bytes (and kMaxOpenFragments frames) in the queue.
  static constexpr uint64_t kDefaultMaxMessageBytes = 4u << 20;
  static constexpr size_t kMaxOpenFragments = 4096;

  // ipv6 picks the family of the empty address TCP packets carry.
  IMCSSParse();
  explicit IMCSSParse(bool ipv6);
  IMCSSParse(const IMCSSParse&) = delete;
  IMCSSParse& operator=(const IMCSSParse&) = delete;
  virtual ~IMCSSParse();

  // Reads every whole frame the ring holds: 0 (possibly stopping inside a
  // frame), 110 for a frame that breaks the format or the size limits,
  // 1005 when the pool has no block, 2020 after shutdown.
  int input(ring_buffer& ring);
  // First packet of the next complete message (fragments linked through
  // next), or nullptr. *dropped, when given, receives the number of packets
  // discarded by this call: after a drop with nullptr the caller should ask
  // again, as the queue may now start with a complete message.
  IMCSSPacket* pop_message(size_t* dropped = nullptr);
  void shutdown();

  void set_max_message_bytes(uint64_t limit) { max_message_bytes_ = limit; }
  size_t queued_packets();

 private:
  void reset_frame();
  void drop_open_run();
  void recount_open_run();

  JMutex lock_;
  bool seq_done_ = false;
  bool opt_done_ = false;
  uint64_t taken_ = 0;
  IMCSSPacket* current_ = nullptr;
  std::atomic<bool> closed_{false};
  std::deque<IMCSSPacket*> queue_;
  bool ipv6_ = false;
  uint64_t max_message_bytes_ = kDefaultMaxMessageBytes;
  // The unfinished fragment run at the back of the queue.
  uint64_t open_run_bytes_ = 0;
  size_t open_run_packets_ = 0;
};

int write_im_message(std::string& out, const IMCSSOutMessage& message);
int write_im_chunk(std::string& out, const IMCSSOutMessage& message);
void append_im_payload(const IMCSSPacket* message, std::string& out);
void release_im_message(IMCSSPacket* message);
bool im_packet_from_tcp(const IMCSSPacket* packet);
