// RTP receive queues; see rtp_queue.h.
#include "rtp/rtp_queue.h"

#include <ctime>
#include <cstring>
#include <new>
#include <span>

#include "foundation/config.h"

namespace Brennick {

namespace {

// Size of the RTP fixed header: two flag bytes, the 16-bit sequence number at offset 2, the
// timestamp at 4 and the SSRC at 8, all big-endian.
constexpr size_t fixed_header = 12;

// Whether sequence number s comes after b. Plain numeric order, except that
// within 20 of the wrap the side past 0 is the later one. Both directions use
// the same rule so that a late packet from just before the wrap is not
// appended behind packets from just after it.
bool sequence_after(uint16_t s, uint16_t b) {
  // Examples: s=100, b=50 gives 50 <= 65515, so s is later. s=65530, b=3 gives 65527 > 65515, so s
  // is not later. s=3, b=65530 falls to the next line, where 65527 > 65515 makes s later. Equal
  // numbers are never after each other.
  if (s > b) return s - b <= 65515;
  return b - s > 65515;
}

// No bounds check: the caller must have four readable bytes at p.
uint32_t read_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Needs two readable bytes at p.
uint16_t read_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

}  // namespace

// ---------------------------------------------------------------- RTPStream

RTPStream* RTPStream::create(rtp_payload_kind kind) { return new (std::nothrow) RTPStream(kind); }

// Both locks are initialised before any put, assemble or pool call can take them.
RTPStream::RTPStream(rtp_payload_kind kind) : kind_(kind) {
  queue_lock_.Init();
  pool_lock_.Init();
}

RTPStream::~RTPStream() {
  {
    CAutoLock lock(queue_lock_);
    free_queue_locked();
  }
  // Pooled records go back to their worker's pool, not to the heap: the pool
  // would otherwise keep shrinking and the next get() would allocate.
  for (udp_event* packet : output_) release_packet(packet);
  output_.clear();
}

// The caller must hold queue_lock_. The cached frame count describes the queue, so it goes to 0
// with it.
void RTPStream::free_queue_locked() {
  for (udp_event* packet : queue_) release_packet(packet);
  queue_.clear();
  frame_count_ = 0;
}

// A packet returns to a worker pool only when it came from one (worker is not rtp_no_pool) and a
// release function is set. Otherwise it is deleted.
void RTPStream::release_packet(udp_event* packet) {
  if (packet == nullptr) return;
  packet_count_ -= 1;
  if (packet->worker != rtp_no_pool && release_) {
    release_(packet);
  } else {
    delete packet;
  }
}

// The two locks are taken one after the other and never nested. The new SSRC is stored only after
// both the queue and the pool are empty.
void RTPStream::reset(uint32_t ssrc) {
  {
    CAutoLock lock(queue_lock_);
    free_queue_locked();
  }
  {
    CAutoLock lock(pool_lock_);
    frame_pool_.clear();
  }
  ssrc_ = ssrc;
}

void RTPStream::put(udp_event* packet, uint32_t limit) {
  if (packet == nullptr) return;
  // The SSRC is read before rtp_depack_convert_in_place touches the packet, while the header is
  // still in the network order put's contract gives. It is 0 when the datagram is shorter than the
  // fixed header.
  const uint32_t packet_ssrc = packet->length >= fixed_header ? read_be32(packet->data + 8) : 0;
  if (!rtp_depack_convert_in_place(*packet)) {
    log_.log("rtp stream(%p) bad packet length(%d)!", static_cast<void*>(this), int(packet->length));
    release_packet(packet);
    return;
  }
  // The first packet fixes the SSRC. A packet with a different SSRC empties the queue and the
  // frame pool before it is queued itself, so the old source's frames never mix with the new
  // one's.
  if (ssrc_ == 0) {
    ssrc_ = packet_ssrc;
  } else if (ssrc_ != packet_ssrc) {
    reset(packet_ssrc);
    LogInfo("rtp stream(%p) ssrc is changed", static_cast<void*>(this));
  }
  // The payload offset is cached in the packet's header-offset field for the depacketizer.
  packet->rtp = int16_t(rtp_depack_payload_offset(packet->data, packet->length));
  const uint16_t s = rtp_depack_sequence(*packet);

  CAutoLock lock(queue_lock_);
  // Most packets arrive in order and are appended. A copy of the tail's sequence number is dropped
  // at once.
  if (queue_.empty() || sequence_after(s, rtp_depack_sequence(*queue_.back()))) {
    queue_.push_back(packet);
  } else if (s == rtp_depack_sequence(*queue_.back())) {
    log_.log("rtp stream seq_num no equal(%d)!", int(s));
    release_packet(packet);
    return;
  } else {
    // Walks back from the tail to the first packet that s follows and inserts just after it; an
    // equal number anywhere is dropped. Example: queue 10,11,13 and s=12: 13 is passed, 11 is
    // preceded, so the result is 10,11,12,13.
    auto it = queue_.end();
    bool placed = false;
    while (it != queue_.begin()) {
      --it;
      const uint16_t q = rtp_depack_sequence(**it);
      if (q == s) {
        log_.log("rtp stream seq_num no equal1(%d)!", int(s));
        release_packet(packet);
        return;
      }
      if (sequence_after(s, q)) {
        // The insert invalidates the iterator, so the loop ends right after it.
        queue_.insert(it + 1, packet);
        placed = true;
        break;
      }
    }
    // Older than every queued packet, so it goes to the front.
    if (!placed) queue_.push_front(packet);
  }
  packet_count_ += 1;

  // Drops from the front, the oldest sequence numbers, until exactly `limit` remain. With a limit
  // of 0 the packet just queued is dropped too.
  if (queue_.size() > limit) {
    size_t excess = queue_.size() - limit;
    while (excess-- > 0) {
      udp_event* old = queue_.front();
      queue_.pop_front();
      release_packet(old);
    }
    frame_count_ = 0;  // dropped packets may have been whole frames: recount
    log_.log("rtp stream(%p) data queue too big and recycle buffer!!!", static_cast<void*>(this));
  }
}

int RTPStream::pop() {
  CAutoLock lock(queue_lock_);
  // Nothing is released until at least depth_ packets are queued.
  if (queue_.size() < depth_ || queue_.empty()) return -1;
  // frame_count_ is a cached count of distinct timestamps. It is recounted only when it no longer
  // exceeds depth_, so most pops skip the walk.
  if (frame_count_ <= depth_) {
    uint32_t recent[5] = {};
    size_t recent_count = 0;
    size_t next_slot = 0;
    uint32_t count = 0;
    for (const udp_event* packet : queue_) {
      const uint32_t ts = rtp_depack_timestamp(*packet);
      bool seen = false;
      // Only the last five distinct timestamps are remembered. A timestamp that comes back after
      // five others counts as a new frame.
      for (size_t i = 0; i < recent_count; ++i) seen = seen || recent[i] == ts;
      if (seen) continue;
      count += 1;
      if (ts > highest_timestamp_) highest_timestamp_ = ts;
      recent[next_slot] = ts;
      next_slot = (next_slot + 1) % 5;
      if (recent_count < 5) recent_count += 1;
    }
    frame_count_ = count;
    // The front frame is released only when more than depth_ frames are queued. Example: depth 2
    // with timestamps 100,100,200,300 counts 3, so the two packets of 100 go.
    if (frame_count_ <= depth_) return -1;
  }
  frame_count_ -= 1;
  const uint32_t ts = rtp_depack_timestamp(*queue_.front());
  int result = 0;
  // Moves only the run at the front that shares the front timestamp. A packet with that timestamp
  // further back stays queued.
  while (!queue_.empty() && rtp_depack_timestamp(*queue_.front()) == ts) {
    udp_event* packet = queue_.front();
    queue_.pop_front();
    // Consecutive means one more modulo 65536, so 65535 followed by 0 passes. A gap sets -1, but
    // every packet of the frame is still moved so that assemble drops it whole.
    if (!output_.empty() &&
        rtp_depack_sequence(*packet) != uint16_t(rtp_depack_sequence(*output_.back()) + 1)) {
      result = -1;
    }
    output_.push_back(packet);
  }
  return result;
}

int RTPStream::assemble(std::vector<depacketized_frame_ptr>& frames) {
  // An AAC stream cannot be depacketized without its AU-header size, so its queue is left
  // untouched.
  if (kind_ == rtp_kind_aac && au_header_size_ == 0) return -1;
  output_.clear();
  const int popped = pop();
  if (output_.empty()) return 0;
  // Only a frame without sequence gaps is depacketized. new_frame lets the depacketizer draw
  // records from this stream's pool.
  if (popped == 0) {
    rtp_depack_context context;
    context.au_header_bits = au_header_size_;
    context.new_frame = [this] { return new_frame(); };
    context.log = &log_;
    std::span<const udp_event* const> packets(const_cast<const udp_event* const*>(output_.data()),
                                              output_.size());
    rtp_depacketize(kind_, context, packets, frames);
  }
  // The packets are released whether or not the frame was depacketized. Returns 0 even when no
  // frame was ready.
  for (udp_event* packet : output_) release_packet(packet);
  output_.clear();
  return 0;
}

// The pool lock is dropped before allocating. Kinds without a depacketized record, and a failed
// nothrow allocation, give null.
depacketized_frame_ptr RTPStream::new_frame() {
  {
    CAutoLock lock(pool_lock_);
    if (!frame_pool_.empty()) {
      depacketized_frame_ptr frame = std::move(frame_pool_.back());
      frame_pool_.pop_back();
      return frame;
    }
  }
  switch (kind_) {
    case rtp_kind_aac:
    case rtp_kind_pcmu:
    case rtp_kind_pcma:
    case rtp_kind_h264:
    case rtp_kind_h265:
    case rtp_kind_ps_h264:
      return depacketized_frame_ptr(new (std::nothrow) depacketized_frame);
    default:
      return nullptr;
  }
}

void RTPStream::release_frame(depacketized_frame_ptr frame) {
  if (!frame) return;
  // A pooled record is emptied so that its reuse starts with no data, type or timestamp.
  frame->data.clear();
  frame->type = 0;
  frame->timestamp = 0;
  CAutoLock lock(pool_lock_);
  // The pool keeps at most max_pooled_frames records. A record beyond that is not kept and ends
  // with the parameter.
  if (frame_pool_.size() < max_pooled_frames) frame_pool_.push_back(std::move(frame));
}

size_t RTPStream::queued_count() {
  CAutoLock lock(queue_lock_);
  return queue_.size();
}

std::vector<uint16_t> RTPStream::queued_sequences() {
  CAutoLock lock(queue_lock_);
  std::vector<uint16_t> out;
  // A snapshot taken under the queue lock, so the order stays consistent while put runs on other
  // threads.
  for (const udp_event* packet : queue_) out.push_back(rtp_depack_sequence(*packet));
  return out;
}

size_t RTPStream::pooled_frames() {
  CAutoLock lock(pool_lock_);
  return frame_pool_.size();
}

// ---------------------------------------------------------------- RTPDecoder

RTPDecoder::RTPDecoder(std::string name) : name_(std::move(name)) { lock_.Init(); }

// Each stream releases its own packets in its destructor. Datagrams queued in queue mode are
// released here.
RTPDecoder::~RTPDecoder() {
  delete_streams();
  CAutoLock lock(lock_);
  for (udp_event* packet : queue_) release_packet(packet);
  queue_.clear();
}

// Pointers are nulled so a later payload-type setter creates a fresh stream.
void RTPDecoder::delete_streams() {
  delete audio_;
  delete video_;
  audio_ = nullptr;
  video_ = nullptr;
}

// Unlike RTPStream, the worker field is not checked: any packet goes to the release function when
// one is set.
void RTPDecoder::release_packet(udp_event* packet) {
  if (packet == nullptr) return;
  if (release_) {
    release_(packet);
  } else {
    delete packet;
  }
}

// Existing streams get a copy now. Streams created later get it from the payload-type setters.
void RTPDecoder::set_release_function(rtp_release_function release) {
  release_ = std::move(release);
  if (audio_ != nullptr) audio_->set_release_function(release_);
  if (video_ != nullptr) video_->set_release_function(release_);
}

void RTPDecoder::start(bool queue_mode) {
  started_ = 1;
  queue_mode_ = queue_mode ? 1 : 0;
}

void RTPDecoder::reset() {
  // A zero last sequence means "none yet", so the first packet after a restart is not reported as
  // a gap.
  last_video_seq_ = 0;
  last_audio_seq_ = 0;
  delete_streams();
  // Streams are deleted even when the decoder is not started. The datagram queue is emptied only
  // for a started queue-mode decoder.
  if (started_ == 0) return;
  started_ = 0;
  if (queue_mode_ != 0) {
    queue_mode_ = 0;
    // Every queued datagram goes: left queued, stale media of the old session
    // would be drained after the next start.
    CAutoLock lock(lock_);
    for (udp_event* packet : queue_) release_packet(packet);
    queue_.clear();
  }
}

void RTPDecoder::set_aac_payload_type(uint16_t type) {
  aac_type_ = type;
  // Only the first audio setter creates the stream, and with its own kind. A later
  // set_aac_payload_type changes only the type, and the G.711 stream is always of the mu-law kind.
  if (audio_ == nullptr) {
    audio_ = RTPStream::create(rtp_kind_aac);
    if (audio_ != nullptr) audio_->set_release_function(release_);
  }
}

void RTPDecoder::set_g711_payload_type(uint16_t type) {
  g711_type_ = type;
  if (audio_ == nullptr) {
    audio_ = RTPStream::create(rtp_kind_pcmu);
    if (audio_ != nullptr) audio_->set_release_function(release_);
  }
}

void RTPDecoder::set_h264_payload_type(uint16_t type) {
  h264_type_ = type;
  // The first video setter fixes the kind. Example: after set_h264_payload_type,
  // set_h265_payload_type changes only the type and the stream stays H.264.
  if (video_ == nullptr) {
    video_ = RTPStream::create(rtp_kind_h264);
    if (video_ != nullptr) video_->set_release_function(release_);
  }
}

void RTPDecoder::set_h265_payload_type(uint16_t type) {
  h265_type_ = type;
  if (video_ == nullptr) {
    video_ = RTPStream::create(rtp_kind_h265);
    if (video_ != nullptr) video_->set_release_function(release_);
  }
}

namespace {
uint32_t process_clock_ms() {
  const std::clock_t c = std::clock();
  // Processor time from std::clock, converted to milliseconds. A failed or zero clock gives 0,
  // which becomes 1. Example: 2500 ticks at 1000000 per second give 2.
  const uint32_t ms = c <= 0 ? 0 : uint32_t(uint64_t(c) * 1000 / CLOCKS_PER_SEC);
  return ms == 0 ? 1 : ms;  // 0 means "not yet chosen"
}
}  // namespace

uint32_t RTPDecoder::audio_clock_ssrc() {
  // Chosen once on first use and kept until destruction; reset does not clear it.
  if (audio_clock_ssrc_ == 0) audio_clock_ssrc_ = process_clock_ms();
  return audio_clock_ssrc_;
}

uint32_t RTPDecoder::video_clock_ssrc() {
  if (video_clock_ssrc_ == 0) video_clock_ssrc_ = process_clock_ms();
  return video_clock_ssrc_;
}

udp_event* RTPDecoder::pop_queued() {
  CAutoLock lock(lock_);
  if (queue_.empty()) return nullptr;
  udp_event* packet = queue_.front();
  queue_.pop_front();
  return packet;
}

size_t RTPDecoder::queued_count() {
  CAutoLock lock(lock_);
  return queue_.size();
}

int RTPDecoder::input(udp_event* packet) {
  if (packet == nullptr) return 1001;
  if (packet->length < fixed_header) {
    release_packet(packet);
    return 1001;
  }
  if (packet->length > max_datagram) {
    log_.log("rtp parse(%p) recv data too big(%d)!", static_cast<void*>(this), int(packet->length));
    release_packet(packet);
    return 110;
  }
  // 0x10 in the first byte is the RTP extension bit. Packets carrying a header extension are
  // refused.
  if ((packet->data[0] & 0x10) != 0) {
    log_.log("rtp parse(%p) no supported extension header.", static_cast<void*>(this));
    release_packet(packet);
    return 110;
  }
  // The marker bit is masked off, leaving the 7-bit payload type.
  const uint16_t type = packet->data[1] & 0x7F;

  if (queue_mode_ != 0) {
    CAutoLock lock(lock_);
    uint16_t* last = nullptr;
    const char* medium = nullptr;
    // Video types match only when nonzero. The G.711 type matches even when unset, so payload type
    // 0 is queued as audio.
    if ((h264_type_ != 0 && type == h264_type_) || (h265_type_ != 0 && type == h265_type_)) {
      last = &last_video_seq_;
      medium = "video";
    } else if ((aac_type_ != 0 && type == aac_type_) || type == g711_type_ ||
               (other_audio_type_ != 0 && type == other_audio_type_)) {
      last = &last_audio_seq_;
      medium = "audio";
    } else if (other_video_type_ != 0 && type == other_video_type_) {
      last = &last_video_seq_;
      medium = "video";
    } else {
      release_packet(packet);
      return 110;
    }
    const uint16_t seq = read_be16(packet->data + 2);
    // Gap check modulo 65536: after 65535 the expected next number is 0. Only a log is written,
    // and the packet is still queued.
    if (*last != 0 && seq != uint16_t(*last + 1)) {
      log_.log("rtp parse( %s ) %s maybe drop package!!!", name_.c_str(), medium);
    }
    *last = seq;
    queue_.push_back(packet);
    // Each input drops at most one oldest datagram, so the queue stays at the configured limit.
    if (queue_.size() > g_general_config.rtp_que) {
      log_.log("rtp parse( %s ) %s recv queue too big!!!", name_.c_str(), medium);
      udp_event* old = queue_.front();
      queue_.pop_front();
      release_packet(old);
    }
    return 0;
  }

  // Video types match only when set: an unset type of 0 would otherwise pull
  // G.711 mu-law (payload type 0) into the video stream.
  RTPStream* target = nullptr;
  if ((h264_type_ != 0 && type == h264_type_) || (h265_type_ != 0 && type == h265_type_) ||
      (other_video_type_ != 0 && type == other_video_type_)) {
    target = video_;
  } else if (type == aac_type_ || type == g711_type_) {
    target = audio_;
  }
  // A type whose stream was never created falls through to the release below.
  if (target != nullptr) {
    target->put(packet, direct_limit_);
    return 0;
  }
  // 0 and 8 are the static G.711 types. 72 to 76 are RTCP packet types 200 to 204 with their top
  // bit masked, as happens on a shared port.
  const bool rtcp = type == 0 || type == 8 || (type >= 72 && type <= 76);
  if (type != h264_type_ && type != h265_type_ && type != aac_type_ && type != other_video_type_ &&
      !rtcp) {
    log_.log("unknown rtp payload type(%d).", int(type));
  }
  release_packet(packet);
  return 0;
}

}  // namespace Brennick
