// SRT connections and hub outputs: the receive-buffer cache and the MPEG-TS
// output of hub streams.
#include "srt/srt_session.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "media/hevc_hvcc.h"
#include "srt/srt_application.h"
#include "srt/srt_manager.h"

namespace {

// Formats the object's address with "%p"; description uses it to tell sessions apart in the log.
std::string address_text(const void* object) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", object);
  return text;
}

// The codec != 0 test keeps a configured codech265 of 0 from matching a message whose codec field
// is 0.
bool is_h265_codec(int32_t codec) {
  return codec == kFourccHvc1 || (codec != 0 && codec == static_cast<int32_t>(g_rtmp_config.codech265));
}

// Work buffer of one ADTS frame: 7 header bytes and at most 2048 payload bytes.
constexpr size_t kAudioWorkSize = 2060;
// An audio message carries 2 FLV header bytes before the AAC payload, so 2050 bytes gives at most
// 2048 payload bytes; with the 7 ADTS header bytes that is 2055, inside kAudioWorkSize.
constexpr uint32_t kMaxAudioMessage = 2050;

}  // namespace

// A failed allocation leaves data null instead of throwing; get_free_buffer checks it and discards
// such a buffer.
cache_buffer::cache_buffer() : data(new (std::nothrow) uint8_t[kSrtPayloadSize]) {}

cache_buffer::~cache_buffer() { delete[] data; }

SRTSession::SRTSession(int socket, const std::string& resource)
    : socket_(socket), resource_(resource), creation_tick_(Brennick::tick_count()) {
  queue_lock_.Init();
  pool_lock_.Init();
}

SRTSession::SRTSession(const StreamUrl& url, void* owner)
    : hub_output_(true), resource_(url.srtAddress()), creation_tick_(Brennick::tick_count()), hub_owner_(owner) {
  queue_lock_.Init();
  pool_lock_.Init();
  // A hub output registers as the stream's publisher.
  player = 0;
  ts_buffer_ = new (std::nothrow) uint8_t[kSrtChunkSize];
  static const ts_mux_callbacks callbacks = {&SRTSession::ts_alloc, &SRTSession::ts_free, &SRTSession::ts_write};
  // Without the TS buffer no muxer is made, so has_muxer stays false and every muxing path returns
  // early.
  if (ts_buffer_) muxer_ = ts_mux_create(&callbacks, this);
}

SRTSession::~SRTSession() {
  if (hub_output_) {
    // The stream ended: leave the SRT registry. When the manager was stopped
    // meanwhile, the application is no longer registered and is ours to end.
    if (application.load() && !SRTManager::instance().delete_publisher(this)) {
      // The exchange hands the application to exactly one caller, so it cannot be ended twice.
      if (SRTApplication* app = application.exchange(nullptr)) {
        RTMPBridgeSession* none = nullptr;
        app->remove_publisher(this, none);
        app->close();
        delete app;
      }
    }
    // Held while the muxer is destroyed so teardown cannot overlap a set_codec, init or write
    // call, which all take this lock.
    std::lock_guard<std::mutex> guard(mux_lock_);
    if (muxer_) ts_mux_destroy(muxer_);
    muxer_ = nullptr;
    delete[] ts_buffer_;
    ts_buffer_ = nullptr;
  }
  for (cache_buffer* buffer : received_) delete buffer;
  for (cache_buffer* buffer : free_) delete buffer;
}

std::string SRTSession::description() const {
  return std::string(hub_output_ ? "rtmp-srt(obj: " : "srt-live(obj: ") + address_text(this) + ", url: " + get_url() +
         ")";
}

std::string SRTSession::get_url() const {
  const size_t slash = resource_.find('/');
  if (!g_nat_config.srt.empty() && slash != std::string::npos)
    return "srt://" + g_nat_config.srt + resource_.substr(slash);
  return "srt://" + resource_;
}

// ---- receive-buffer cache ----

cache_buffer* SRTSession::get_free_buffer() {
  CAutoLock guard(pool_lock_);
  if (!free_.empty()) {
    cache_buffer* buffer = free_.front();
    free_.pop_front();
    buffer->start = buffer->end = 0;
    return buffer;
  }
  // The test is strict, so with cache 4 the counts 0 through 4 pass and five buffers can be made
  // before null is returned.
  if (made_ > g_srt_config.cache) return nullptr;
  auto* buffer = new (std::nothrow) cache_buffer();
  if (!buffer) return nullptr;
  // The shell is deleted without counting it, so a failed block does not use up the cache limit.
  if (!buffer->data) {
    delete buffer;
    return nullptr;
  }
  ++made_;
  return buffer;
}

// Players get the datagram first; the buffer then waits for the hub bridge only when RTMP output
// is configured, otherwise it goes straight back to the pool.
void SRTSession::push_received(cache_buffer* buffer) {
  if (SRTApplication* app = application.load())
    app->send_to_players(buffer->data + buffer->start, buffer->end - buffer->start, 0, true);
  if (g_srt_config.hasrtmp) {
    CAutoLock guard(queue_lock_);
    received_.push_back(buffer);
    return;
  }
  return_buffer(buffer);
}

void SRTSession::return_buffer(cache_buffer* buffer) {
  if (!buffer) return;
  CAutoLock guard(pool_lock_);
  // When the free list is already over the limit, the buffer is deleted and made_ lowered so
  // get_free_buffer may allocate again later.
  if (free_.size() > g_srt_config.cache) {
    delete buffer;
    if (made_) --made_;
    return;
  }
  free_.push_back(buffer);
}

// The caller owns every buffer moved out and gives each back through return_buffer.
bool SRTSession::take_received(std::deque<cache_buffer*>& out) {
  CAutoLock guard(queue_lock_);
  if (received_.empty()) return false;
  while (!received_.empty()) {
    out.push_back(received_.front());
    received_.pop_front();
  }
  return true;
}

size_t SRTSession::buffers_made() {
  CAutoLock guard(pool_lock_);
  return made_;
}

size_t SRTSession::free_buffers() {
  CAutoLock guard(pool_lock_);
  return free_.size();
}

size_t SRTSession::player_count() {
  SRTApplication* app = application.load();
  return app ? app->player_count() : 0;
}

// ---- hub output ----

void* SRTSession::ts_alloc(void* user, size_t bytes) {
  auto* self = static_cast<SRTSession*>(user);
  // Each packet is built in place in the next 188-byte slot of the chunk buffer; any other size,
  // or a full buffer, gets null, and ts_free has nothing to release.
  if (bytes != TS_PACKET_SIZE || self->fill_ + TS_PACKET_SIZE > kSrtChunkSize) return nullptr;
  return self->ts_buffer_ + self->fill_;
}

int SRTSession::ts_write(void* user, const void* packet, size_t bytes) {
  auto* self = static_cast<SRTSession*>(user);
  // The packet already sits in the buffer (ts_alloc gave its slot), so writing only advances
  // fill_.
  const uint32_t before = self->fill_;
  self->fill_ += TS_PACKET_SIZE;
  // Type 9 is an FLV video message; one video packet marks the whole chunk as video.
  if (self->frame_type_ == 9) self->chunk_video_ = true;
  // The seventh packet starts at 1128 (1316 − 188); once it lands the chunk is full and goes out.
  if (before == kSrtChunkSize - TS_PACKET_SIZE) self->send_chunk(kSrtChunkSize);
  return 0;
}

void SRTSession::send_chunk(uint32_t length) {
  if (SRTApplication* app = application.load())
    app->send_to_players(ts_buffer_, length, chunk_video_ ? 9 : frame_type_, chunk_key_);
  // The per-chunk flags reset with the fill so the next chunk is judged only by its own packets.
  fill_ = 0;
  chunk_video_ = false;
  chunk_key_ = false;
}

void SRTSession::add_track(int32_t kind) {
  const std::string name = description();
  if (!muxer_) return;
  switch (kind) {
    case 0:
    case 1:
      // The first video track stays: a later codec change keeps muxing on it.
      if (video_track_ < 0)
        video_track_ = ts_mux_add_stream(muxer_, kind == 0 ? TS_STREAM_H264 : TS_STREAM_H265);
      else
        LogInfo("%s add %s track failed", name.c_str(), kind == 0 ? "h264" : "h265");
      break;
    case 12:
      if (audio_track_ < 0)
        audio_track_ = ts_mux_add_stream(muxer_, TS_STREAM_AAC);
      else
        LogInfo("%s add aac track failed", name.c_str());
      break;
    default:
      LogInfo("%s ignore add track", name.c_str());
      break;
  }
}

int SRTSession::set_codec(int32_t audio, int32_t video) {
  std::lock_guard<std::mutex> guard(mux_lock_);
  if (audio != -1 && audio != audio_codec) {
    audio_codec = audio;
    add_track(audio);
  }
  if (video != -1 && video != video_codec) {
    video_codec = video;
    add_track(video);
  }
  return 0;
}

int SRTSession::init_audio(const uint8_t* payload, size_t size) {
  std::lock_guard<std::mutex> guard(mux_lock_);
  // Two FLV header bytes plus at least a two-byte AudioSpecificConfig are needed; the ADTS
  // template is built from the bytes after the header.
  if (!payload || size < 4) {
    audio_codec = -1;
    error_log_.log("rtmp-srt(%p) - bad aac header", static_cast<void*>(this));
    return -1;
  }
  aac_adts_from_config(payload + 2, size - 2, adts_);
  audio_codec = 12;
  if (audio_track_ < 0) add_track(12);
  return 0;
}

int SRTSession::init_video(int32_t codec, const uint8_t* payload, size_t size) {
  std::lock_guard<std::mutex> guard(mux_lock_);
  video_param_sets sets;
  // FLV codec id 7 is H.264; the parser may change length_size from its default of 4.
  if (codec == 7) {
    int length_size = 4;
    const int result = payload ? h264_parse_avc_seq_header(payload, size, length_size, sets) : -1;
    if (result != 0) {
      param_sets_.clear();
      video_codec = -1;
      error_log_.log("rtmp-srt(%p) - get_sps_pps failed(%d)", static_cast<void*>(this), result);
      return -1;
    }
    nal_length_size_ = length_size;
    param_sets_ = sets.h264_annexb();
    video_codec = 0;
    if (video_track_ < 0) add_track(0);
    return 0;
  }
  if (is_h265_codec(codec)) {
    hvcc_record record;
    hevc_hvcc_init(record);
    const int result = payload ? hevc_parse_hevc_seq_header(payload, size, record, sets) : -1;
    if (result != 0) {
      error_log_.log("rtmp-srt(%p) - get_vps_sps_pps failed(%d)", static_cast<void*>(this), result);
      return -1;
    }
    param_sets_ = sets.h265_annexb();
    video_codec = 1;
    // The hvcC record stores the NAL length size minus one, so 3 gives 4-byte prefixes.
    nal_length_size_ = record.lengthSizeMinusOne + 1;
    if (video_track_ < 0) add_track(1);
    return 0;
  }
  param_sets_.clear();
  video_codec = -1;
  error_log_.log("rtmp-srt(%p) - bad sps_pps(codec).", static_cast<void*>(this));
  return -1;
}

bool SRTSession::audio_ready() {
  std::lock_guard<std::mutex> guard(mux_lock_);
  return audio_codec == 12;
}

bool SRTSession::video_ready() {
  std::lock_guard<std::mutex> guard(mux_lock_);
  return video_codec == 0 || video_codec == 1;
}

int SRTSession::write_audio(const SharedBuffer& message) {
  std::lock_guard<std::mutex> guard(mux_lock_);
  if (audio_codec != 12) return -1;
  SRTApplication* app = application.load();
  // Without an application or players nothing is muxed and the caller gets -2.
  if (!app || app->player_count() == 0) return -2;
  if (message.length < 3 || message.length > kMaxAudioMessage) return 0;
  // The AudioSpecificConfig travels as an audio message too; muxed as a
  // frame it would reach players as a corrupt ADTS frame.
  if (message.data[1] == 0) return 0;
  if (!muxer_ || audio_track_ < 0) return 0;
  adts_header header = adts_;
  // Frame length is 7 header bytes plus length − 2 payload bytes: a 302-byte message gives 307.
  header.aac_frame_length = static_cast<int32_t>(message.length + 5);
  audio_work_.resize(kAudioWorkSize);
  uint8_t* work = reinterpret_cast<uint8_t*>(audio_work_.data());
  aac_write_adts_header(header, work);
  std::memcpy(work + 7, message.data + 2, message.length - 2);
  frame_type_ = message.type;
  frame_key_ = false;
  // Millisecond timestamps become 90 kHz ticks (1000 ms gives 90000); audio uses the same value
  // for pts and dts.
  const int64_t time = static_cast<int64_t>(message.timestamp) * 90;
  last_timestamp_ = message.timestamp;
  ts_mux_input(muxer_, audio_track_, 0, time, time, work, message.length + 5);
  return 0;
}

int SRTSession::write_video(const SharedBuffer& message) {
  std::lock_guard<std::mutex> guard(mux_lock_);
  if (video_codec != 0 && video_codec != 1) return -1;
  SRTApplication* app = application.load();
  if (!app || app->player_count() == 0) return -2;
  const int32_t offset = message.video_data_offset();
  // -3 to -6 reject messages with no payload offset, no payload, no codec, FLV frame type 5 or a
  // codec other than H.264/H.265.
  if (offset < 0) return -3;
  if (message.length <= static_cast<uint32_t>(offset)) return -4;
  const int32_t codec = message.video_codec();
  if (codec == 0) return -5;
  if (message.frame_type() == 5) return -6;
  if (codec != 7 && !is_h265_codec(codec)) return -6;
  if (message.is_sequence_header()) {
    // Byte 9 is the fifth byte of the AVC decoder configuration record after the 5-byte FLV video
    // header; its low two bits are the length size minus one, so 0xFF gives 4.
    if (codec == 7 && message.length > 9) nal_length_size_ = (message.data[9] & 3) + 1;
    return 0;
  }
  access_unit_.clear();
  // The presentation time includes the composition offset, so B-frames get pts above dts.
  const int64_t pts = static_cast<int64_t>(message.presentation_time()) * 90;
  const int64_t dts = static_cast<int64_t>(message.timestamp) * 90;
  last_timestamp_ = message.timestamp;
  // Conversion to Annex B uses the current NAL length size and parameter sets; a failure drops the
  // frame but still returns 0.
  if (!message.avcc_to_annexb(nal_length_size_, param_sets_, access_unit_) || !muxer_ || video_track_ < 0) return 0;
  const bool key = message.is_key_frame();
  if (key && app->has_waiting_player()) {
    // A waiting player starts at a key chunk: one that begins with the
    // tables and the key frame itself, never with its tail or with inter
    // frames from before it. The partial chunk goes out first, as what it
    // holds.
    if (fill_ > 0) send_chunk(fill_);
    // Clearing last_psi_set lets the muxer write the tables again, so they open the new key chunk.
    muxer_->last_psi_set = false;
    chunk_key_ = true;
  }
  frame_type_ = message.type;
  frame_key_ = key;
  ts_mux_input(muxer_, video_track_, frame_key_ ? TS_MUX_FLAG_KEY_FRAME : 0, pts, dts, access_unit_.data(),
               access_unit_.size());
  return 0;
}
