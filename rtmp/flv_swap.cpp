// HTTP-FLV and WebSocket-FLV delivery: one FLV tag per message, framed once
// per form, shared by reference among the subscribers of that form.
#include "rtmp/flv_swap.h"

#include <algorithm>
#include <new>

#include "foundation/log.h"
#include "net/send_buffer.h"
#include "rtmp/rtmp_application.h"

namespace {

// Room for the framing around a tag (chunk size line and CRLFs, or the
// WebSocket header).
constexpr int32_t kFramingMargin = 20;

// The AAC header goes just before the audio frame that needs it, 20 ms
// earlier, but never below the stream's start: a wrapped 32-bit timestamp
// would throw a player's clock four billion milliseconds ahead.
uint32_t header_time(uint32_t timestamp) { return timestamp >= 20 ? timestamp - 20 : 0; }

// Frame type 1 in bits 4 to 6 (the top bit flags the extended header).
bool key_frame_bits(const SharedBuffer* buffer) {
  return buffer->length > 0 && ((buffer->data[0] >> 4) & 0x07) == 1;
}

void release(Brennick::tcp_send_data* buffer) {
  if (buffer) buffer->release();
}

}  // namespace

RTMPSwapFlv::RTMPSwapFlv(RTMPApplication& owner, const flv_framing& framing)
    : writer_(new (std::nothrow) HTTPFlv()), owner_(&owner), framing_(framing) {
  kind = kSwapFlv;
}

RTMPSwapFlv::~RTMPSwapFlv() { discard_pending(); }

void RTMPSwapFlv::start() { set_policy(owner_->describe() + " flv swap", 0); }

std::deque<RTMPSwapFlv::entry>::iterator RTMPSwapFlv::find(flv_subscriber* session) {
  return std::find_if(subscribers_.begin(), subscribers_.end(),
                      [session](const entry& e) { return e.session == session; });
}

void RTMPSwapFlv::add_flv(flv_subscriber* session) {
  if (!session || find(session) != subscribers_.end()) return;
  const flv_form form = session->flv_type() != 1     ? flv_form::websocket
                        : session->flv_until_close() ? flv_form::plain
                                                     : flv_form::http_chunk;
  const entry added{session, form};
  subscribers_.push_back(added);
  LogInfo("%s add flv(%p)", owner_->describe().c_str(), static_cast<void*>(session));
  ++counts_[static_cast<int>(form)];
  if (!owner_->publisher || !writer_) return;
  std::string body;
  owner_->publisher->build_metadata(body);
  std::string tag;
  if (writer_->write_tag(18, body, 0, tag) != 0) return;
  send_alone(added, tag, true, true);
}

void RTMPSwapFlv::delete_flv(flv_subscriber* session) {
  auto it = find(session);
  if (it == subscribers_.end()) return;
  const flv_form form = it->form;
  subscribers_.erase(it);
  LogInfo("%s delete flv(%p)", owner_->describe().c_str(), static_cast<void*>(session));
  --counts_[static_cast<int>(form)];
}

void RTMPSwapFlv::describe_subscribers(std::vector<stream_output>& out) {
  for (const entry& e : subscribers_) out.push_back({kOutputHttpFlv, "", e.session->describe()});
}

void RTMPSwapFlv::close_all() {
  std::deque<entry> taken;
  taken.swap(subscribers_);
  for (uint32_t& count : counts_) count = 0;
  for (const entry& e : taken) e.session->close_flv();
}

Brennick::tcp_send_data* RTMPSwapFlv::frame(const std::string& tag, flv_form form) {
  const flv_frame_fn append = form == flv_form::http_chunk  ? framing_.http_chunk
                              : form == flv_form::websocket ? framing_.ws_binary
                                                            : framing_.plain;
  if (!append) return nullptr;
  Brennick::tcp_send_data* buffer = owner_->send_cache.get(static_cast<int32_t>(tag.size()) + kFramingMargin);
  if (!buffer) return nullptr;
  buffer->add_ref();
  if (append(tag.data(), tag.size(), buffer) != 0) {
    buffer->release();
    return nullptr;
  }
  return buffer;
}

bool RTMPSwapFlv::frame_all(const std::string& tag, framed& out) {
  for (int i = 0; i < kForms; ++i) {
    if (!counts_[i]) continue;
    out.buffer[i] = frame(tag, static_cast<flv_form>(i));
    if (!out.buffer[i]) {
      // One form missing means the frame goes to nobody, so that every kind
      // of subscriber keeps the same stream.
      release_all(out);
      return false;
    }
  }
  return true;
}

void RTMPSwapFlv::release_all(framed& pieces) {
  for (Brennick::tcp_send_data*& buffer : pieces.buffer) {
    release(buffer);
    buffer = nullptr;
  }
}

bool RTMPSwapFlv::send_alone(const entry& e, const std::string& tag, bool is_audio, bool keep) {
  Brennick::tcp_send_data* buffer = frame(tag, e.form);
  if (!buffer) return false;
  e.session->send_frame(buffer, is_audio, keep);
  buffer->release();
  return true;
}

void RTMPSwapFlv::send_metadata(const std::string& body) {
  if (subscribers_.empty() || !writer_) return;
  std::string tag;
  if (writer_->write_tag(18, body, 0, tag) != 0) return;
  framed pieces;
  if (!frame_all(tag, pieces)) return;
  for (const entry& e : subscribers_) e.session->send_frame(pieces.of(e.form), true, true);
  release_all(pieces);
}

void RTMPSwapFlv::on_message(SharedBuffer* buffer) {
  if (!buffer) return;
  if (buffer->type == 8)
    on_audio(buffer);
  else if (buffer->type == 9)
    on_video(buffer);
}

void RTMPSwapFlv::on_audio(SharedBuffer* buffer) {
  if (subscribers_.empty() || !writer_) return;
  audio_tag_.clear();
  if (writer_->write_frame(*buffer, audio_tag_) != 0) return;
  framed pieces;
  if (!frame_all(audio_tag_, pieces)) return;
  const bool g711 = owner_->audio_codec == 7 || owner_->audio_codec == 8;
  std::string header_tag;
  for (const entry& e : subscribers_) {
    MediaMeta& meta = e.session->flv_meta();
    // Once the stream has video, audio waits for this subscriber's first key
    // frame so that its playback starts on a picture.
    if (owner_->video_header_seen && !meta.video_header_seen) continue;
    if (!meta.audio_header_seen && !owner_->aac_header.empty()) {
      if (header_tag.empty() &&
          writer_->write_tag(8, owner_->aac_header, header_time(buffer->timestamp), header_tag) != 0)
        header_tag.clear();
      if (!header_tag.empty() && send_alone(e, header_tag, true, true)) {
        meta.audio_header_seen = true;
        LogInfo("%s inital audio meta(aac)!", e.session->describe().c_str());
      }
    }
    if (meta.audio_header_seen || g711) e.session->send_frame(pieces.of(e.form), true, false);
  }
  release_all(pieces);
}

void RTMPSwapFlv::on_video(SharedBuffer* buffer) {
  if (subscribers_.empty()) {
    wait_for_key_ = true;
    return;
  }
  if (!writer_) return;
  // Nobody can use a frame before the next key frame: not even written.
  if (wait_for_key_ && !key_frame_bits(buffer)) return;
  wait_for_key_ = false;
  video_tag_.clear();
  if (writer_->write_frame(*buffer, video_tag_) != 0) return;
  framed pieces;
  if (!frame_all(video_tag_, pieces)) return;
  const bool key = buffer->is_key_frame();
  std::string header_tag;
  for (const entry& e : subscribers_) {
    MediaMeta& meta = e.session->flv_meta();
    if (!meta.video_header_seen && key) {
      if (owner_->video_header.empty()) continue;
      if (header_tag.empty() && writer_->write_tag(9, owner_->video_header, 0, header_tag) != 0) {
        header_tag.clear();
        continue;
      }
      // Sent as an audio-class piece so that it never starts the drop
      // policy's wait for a video key frame.
      if (!send_alone(e, header_tag, true, true)) continue;
      meta.video_header_seen = true;
      LogInfo("%s inital video meta(sps)!", e.session->describe().c_str());
    }
    if (meta.video_header_seen) e.session->send_frame(pieces.of(e.form), false, key);
  }
  release_all(pieces);
}
