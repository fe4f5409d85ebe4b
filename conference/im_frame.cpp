/*
 * Decodes IM frames from a ring buffer into pooled packet descriptors, and encodes outgoing
 * messages and file chunks into byte strings. input works as a resumable state machine. taken_,
 * seq_done_ and opt_done_ record how far into the current frame it got, so a later call can
 * continue once more bytes have arrived. Finished frames are appended to queue_. open_run_packets_
 * and open_run_bytes_ track the trailing run of message fragments that has not yet seen its last
 * frame, so that run can be bounded. pop_message links a complete run through next and hands it to
 * the caller, who frees it with release_im_message; shutdown and the destructor release whatever
 * is still queued.
 */
#include "conference/im_frame.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "conference/im_packet_pool.h"
#include "foundation/config.h"
#include "foundation/ring_buffer.h"

// A descriptor lives in a class-0 block, whose usable part is 170 - 8 bytes.
static_assert(sizeof(IMCSSPacket) <= 170 - IMCSSMemory::kHeaderSize, "descriptor outgrew its pool block");
static_assert(alignof(IMCSSPacket) <= IMCSSMemory::kHeaderSize, "pool blocks are only 8-byte aligned");

namespace {

// Indexed by the two-bit sequence code: code 0 carries no sequence number, and codes 1, 2 and 3
// carry 1, 2 and 4 bytes.
constexpr uint32_t kSequenceWidth[4] = {0, 1, 2, 4};

// Sequence-size code for a run of count fragments or chunks.
uint32_t sequence_code_for(uint32_t count) {
  // A run of 300 gives code 2, so indices are written in two bytes; 70000 gives code 3 and four
  // bytes.
  if (count < 256) return 1;
  if (count <= 65535) return 2;
  return 3;
}

// The length word goes out most significant byte first, the byte order input reassembles it in.
void append_header(std::string& out, uint8_t head, uint8_t opt_len, uint16_t length_word) {
  out.push_back(static_cast<char>(head));
  out.push_back(static_cast<char>(opt_len));
  out.push_back(static_cast<char>(length_word >> 8));
  out.push_back(static_cast<char>(length_word & 0xFF));
}

// The most significant byte comes first: value 300 with width 2 gives 0x01 0x2C, and width 0
// writes nothing.
void append_big_endian(std::string& out, uint32_t value, uint32_t width) {
  for (uint32_t i = width; i > 0; --i) out.push_back(static_cast<char>((value >> (8 * (i - 1))) & 0xFF));
}

void append_bytes(std::string& out, const uint8_t* data, size_t len) {
  if (len) out.append(reinterpret_cast<const char*>(data), len);
}

// One packet with its payload, ignoring next: queued packets are released
// one by one because a half-built run may still be linked.
void release_packet(IMCSSPacket* packet) {
  if (!packet) return;
  IMCSSMemory& pool = IMCSSMemory::instance();
  if (packet->payload) pool.put_block(packet->payload);
  pool.put_block(reinterpret_cast<uint8_t*>(packet));
}

// A chunk (message flag clear) is always a unit of its own, so it closes a fragment run as surely
// as a last frame does.
bool ends_message(const IMCSSPacket* packet) { return packet->is_last() || !packet->is_message(); }

}  // namespace

IMCSSParse::IMCSSParse() : IMCSSParse(g_sock_config.ipv6) {}

IMCSSParse::IMCSSParse(bool ipv6) : ipv6_(ipv6) { lock_.Init(); }

IMCSSParse::~IMCSSParse() { shutdown(); }

// Frees the half-read descriptor and clears the step flags, so the next byte input looks at is
// taken as a header.
void IMCSSParse::reset_frame() {
  if (current_) release_packet(current_);
  current_ = nullptr;
  taken_ = 0;
  seq_done_ = false;
  opt_done_ = false;
}

// Releases the trailing fragments counted in open_run_packets_ from the back of the queue,
// stopping early if the queue holds fewer.
void IMCSSParse::drop_open_run() {
  for (; open_run_packets_ > 0 && !queue_.empty(); --open_run_packets_) {
    release_packet(queue_.back());
    queue_.pop_back();
  }
  open_run_packets_ = 0;
  open_run_bytes_ = 0;
}

// Rebuilt by walking back from the queue's end until a packet that ends a message; needed when
// pops from the front have eaten into the counted run.
void IMCSSParse::recount_open_run() {
  open_run_packets_ = 0;
  open_run_bytes_ = 0;
  for (auto it = queue_.rbegin(); it != queue_.rend() && !ends_message(*it); ++it) {
    ++open_run_packets_;
    open_run_bytes_ += (*it)->payload_length();
  }
}

int IMCSSParse::input(ring_buffer& ring) {
  // Checked before the lock to skip it after shutdown, and again after it because shutdown may
  // have run while this call waited.
  if (closed_.load(std::memory_order_acquire)) return kImReaderClosed;
  CAutoLock guard(lock_);
  if (closed_.load(std::memory_order_acquire)) return kImReaderClosed;
  IMCSSMemory& pool = IMCSSMemory::instance();

  while (ring.used() > 0) {
    if (taken_ == 0) {
      // Nothing is allocated until all four header bytes are present, so returning here leaves no
      // state behind.
      if (ring.used() < static_cast<int32_t>(IMCSSHeader::kSize)) return 0;
      uint8_t* block = pool.get_block(0);
      if (!block) return kImNoMemory;
      current_ = new (block) IMCSSPacket;
      // Zeroing clears payload, next and the options, so options shorter than eight bytes read as
      // zero.
      std::memset(current_, 0, sizeof *current_);
      // Only the family is set and the port stays 0, which im_packet_from_tcp reads as a TCP
      // packet.
      current_->peer.ss_family = ipv6_ ? AF_INET6 : AF_INET;
      uint8_t header[IMCSSHeader::kSize];
      ring.read_after(header, sizeof header, 0);
      current_->head = header[0];
      current_->opt_len = header[1];
      current_->length_word = static_cast<uint16_t>(header[2] << 8 | header[3]);
      current_->seq = -1;
      taken_ += IMCSSHeader::kSize;
    }

    const uint32_t payload_length = current_->payload_length();
    // The length field has 13 bits and could say up to 8191; anything over 4096 is a broken frame.
    if (payload_length > kImMaxPayload) {
      reset_frame();
      return kImFrameBroken;
    }

    if (!seq_done_) {
      // Code 0 gives width 0: nothing is read and seq stays -1.
      const uint32_t width = kSequenceWidth[current_->sequence_code()];
      if (ring.used() < static_cast<int32_t>(width)) return 0;
      if (width > 0) {
        uint8_t bytes[4] = {};
        ring.read_after(bytes, static_cast<int32_t>(width), 0);
        uint32_t value = 0;
        // Bytes 0x01 0x2C with width 2 build 300.
        for (uint32_t i = 0; i < width; ++i) value = value << 8 | bytes[i];
        // The sequence is kept signed with -1 meaning "none": a four-byte
        // number past the signed range would pass for "none" or for a
        // negative chunk index downstream.
        if (value > 0x7FFFFFFFu) {
          reset_frame();
          return kImFrameBroken;
        }
        current_->seq = static_cast<int32_t>(value);
      }
      taken_ += width + payload_length;
      seq_done_ = true;
    }

    if (!opt_done_) {
      const uint32_t n = current_->opt_len;
      if (n > 0) {
        if (ring.used() < static_cast<int32_t>(n)) return 0;
        // Only eight option bytes fit the descriptor; longer options are read into scratch and
        // discarded, so the stream stays aligned (opt_len tops out at 255).
        if (n <= sizeof current_->options) {
          ring.read_after(current_->options, static_cast<int32_t>(n), 0);
        } else {
          uint8_t scratch[255];
          ring.read_after(scratch, static_cast<int32_t>(n), 0);
        }
        taken_ += n;
      }
      opt_done_ = true;
    }

    // An unnumbered frame can only be a whole single-frame message; an unnumbered fragment could
    // never be placed in a run.
    if (current_->seq == -1 && !current_->is_last()) {
      reset_frame();
      return kImFrameBroken;
    }

    // Waiting for the payload keeps every step flag set, so the next call resumes right here.
    if (ring.used() < static_cast<int32_t>(payload_length)) return 0;

    // With the defaults, a run is cut at 4 MiB of payload or 4096 frames, whichever comes first.
    const bool opens_run = !ends_message(current_);
    if (opens_run && (open_run_bytes_ + payload_length > max_message_bytes_ ||
                      open_run_packets_ + 1 > kMaxOpenFragments)) {
      // A message that never ends would otherwise grow without bound; drop
      // it whole, and skip this payload so the next byte is a header.
      ring.skip(static_cast<int32_t>(payload_length));
      reset_frame();
      drop_open_run();
      return kImFrameBroken;
    }

    // The frame is complete from here on, so the flags are cleared before the payload is
    // allocated.
    taken_ = 0;
    seq_done_ = false;
    opt_done_ = false;
    if (payload_length > 0) {
      // The cast cannot truncate, because payload_length was already checked to be at most 4096.
      uint8_t* payload = pool.get_block(static_cast<uint16_t>(payload_length));
      if (!payload) {
        // Skipping the payload keeps the stream framed: read as a header it
        // would turn into garbage frames.
        ring.skip(static_cast<int32_t>(payload_length));
        reset_frame();
        return kImNoMemory;
      }
      ring.read_after(payload, static_cast<int32_t>(payload_length), 0);
      current_->payload = payload;
    }
    queue_.push_back(current_);
    if (opens_run) {
      ++open_run_packets_;
      open_run_bytes_ += payload_length;
    } else {
      open_run_packets_ = 0;
      open_run_bytes_ = 0;
    }
    current_ = nullptr;
  }
  return 0;
}

IMCSSPacket* IMCSSParse::pop_message(size_t* dropped) {
  if (dropped) *dropped = 0;
  CAutoLock guard(lock_);
  if (queue_.empty()) return nullptr;

  IMCSSPacket* first = queue_.front();
  // The queue head must begin something: fragment 0, a chunk, or an unnumbered single message.
  // Anything else is an orphan and is dropped alone.
  const bool acceptable = first->seq == 0 || !first->is_message() || (first->seq == -1 && first->is_last());
  if (!acceptable) {
    queue_.pop_front();
    release_packet(first);
    if (dropped) *dropped = 1;
    // The drop may have taken a packet counted in the open run; recounting keeps the counters
    // within the queue.
    if (queue_.size() < open_run_packets_) recount_open_run();
    return nullptr;
  }

  first->next = nullptr;
  IMCSSPacket* previous = first;
  size_t run = 1;
  bool complete = ends_message(first);
  while (!complete && run < queue_.size()) {
    IMCSSPacket* packet = queue_[run];
    // A data chunk is never a fragment of a message, even with a matching
    // type and number: splicing it in would hand file data to a control
    // message handler.
    if (packet->type() != first->type() || !packet->is_message() ||
        int64_t{packet->seq} != int64_t{first->seq} + static_cast<int64_t>(run)) {
      // Only the run gathered so far is dropped; the packet that broke the sequence stays queued
      // and may start the next message.
      for (size_t i = 0; i < run; ++i) queue_.pop_front();
      previous->next = nullptr;
      release_im_message(first);
      if (dropped) *dropped = run;
      if (queue_.size() < open_run_packets_) recount_open_run();
      return nullptr;
    }
    packet->next = nullptr;
    previous->next = packet;
    previous = packet;
    ++run;
    complete = ends_message(packet);
  }
  if (!complete) {
    // Not all there yet: leave the run queued and unlinked.
    for (size_t i = 0; i < run; ++i) queue_[i]->next = nullptr;
    return nullptr;
  }
  for (size_t i = 0; i < run; ++i) queue_.pop_front();
  if (queue_.size() < open_run_packets_) recount_open_run();
  return first;
}

void IMCSSParse::shutdown() {
  // closed_ is set first, so any input call from here on returns kImReaderClosed; the queue is
  // swapped out under the lock and freed outside it.
  closed_.exchange(true, std::memory_order_acq_rel);
  std::deque<IMCSSPacket*> queued;
  {
    CAutoLock guard(lock_);
    reset_frame();
    queued.swap(queue_);
    open_run_packets_ = 0;
    open_run_bytes_ = 0;
  }
  for (IMCSSPacket* packet : queued) release_packet(packet);
}

size_t IMCSSParse::queued_packets() {
  CAutoLock guard(lock_);
  return queue_.size();
}

int write_im_message(std::string& out, const IMCSSOutMessage& message) {
  // Returns -1 when a length is given without its buffer.
  if ((message.length > 0 && !message.payload) || (message.opt_len > 0 && !message.options)) return -1;
  // Setting bit 7 marks the frame as a message rather than a file chunk.
  const uint8_t head = static_cast<uint8_t>((message.type & 0x7F) | 0x80);
  if (message.length <= kImMaxPayload) {
    out.reserve(out.size() + IMCSSHeader::kSize + message.opt_len + message.length);
    // A single frame has sequence code 0 and the last bit set, which is exactly the unnumbered
    // case input accepts.
    append_header(out, head, message.opt_len, IMCSSHeader::make_length_word(message.length, 0, true));
    append_bytes(out, message.options, message.opt_len);
    append_bytes(out, message.payload, message.length);
    return 0;
  }
  // For 10000 bytes: count 3, pieces of 4096, 4096 and 1808, code 1 with indices 0, 1 and 2; only
  // the third piece is marked last. Every piece repeats the options.
  const uint32_t count = static_cast<uint32_t>((uint64_t{message.length} + kImMaxPayload - 1) / kImMaxPayload);
  const uint32_t code = sequence_code_for(count);
  const uint32_t width = kSequenceWidth[code];
  out.reserve(out.size() + uint64_t{count} * (IMCSSHeader::kSize + width + message.opt_len) + message.length);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t offset = uint64_t{i} * kImMaxPayload;
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kImMaxPayload, message.length - offset));
    append_header(out, head, message.opt_len, IMCSSHeader::make_length_word(piece, code, i + 1 == count));
    append_big_endian(out, i, width);
    append_bytes(out, message.options, message.opt_len);
    append_bytes(out, message.payload + offset, piece);
  }
  return 0;
}

int write_im_chunk(std::string& out, const IMCSSOutMessage& message) {
  if (message.length > kImMaxPayload) return -1;
  if ((message.length > 0 && !message.payload) || (message.opt_len > 0 && !message.options)) return -1;
  // An index outside the transfer would be cut to the sequence width and
  // arrive as some other chunk.
  if (message.index >= message.count) return -1;
  // With count 300 and index 299, the index goes out as 0x01 0x2B with the last bit set.
  const uint32_t code = sequence_code_for(message.count);
  const uint8_t head = static_cast<uint8_t>(message.type & 0x7F);
  out.reserve(out.size() + IMCSSHeader::kSize + kSequenceWidth[code] + message.opt_len + message.length);
  append_header(out, head, message.opt_len,
                IMCSSHeader::make_length_word(message.length, code, message.index == message.count - 1));
  append_big_endian(out, message.index, kSequenceWidth[code]);
  append_bytes(out, message.options, message.opt_len);
  append_bytes(out, message.payload, message.length);
  return 0;
}

void append_im_payload(const IMCSSPacket* message, std::string& out) {
  // Fragments are appended in link order; empty payloads add nothing.
  for (const IMCSSPacket* p = message; p; p = p->next)
    if (p->payload) out.append(reinterpret_cast<const char*>(p->payload), p->payload_length());
}

void release_im_message(IMCSSPacket* message) {
  // Frees the whole chain through next; null is a no-op.
  while (message) {
    IMCSSPacket* next = message->next;
    release_packet(message);
    message = next;
  }
}

// True only for an IPv4 or IPv6 address whose port is 0, as input leaves it. Null and any other
// family give false.
bool im_packet_from_tcp(const IMCSSPacket* packet) {
  if (!packet) return false;
  if (packet->peer.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&packet->peer)->sin_port == 0;
  if (packet->peer.ss_family == AF_INET6)
    return reinterpret_cast<const sockaddr_in6*>(&packet->peer)->sin6_port == 0;
  return false;
}
