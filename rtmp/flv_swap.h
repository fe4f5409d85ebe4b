// HTTP-FLV and WebSocket-FLV delivery of one stream: each audio and video
// message becomes one FLV tag, framed at most once per delivery form (an
// HTTP chunk, a binary WebSocket frame) and queued by reference on every
// subscriber of that form.
//
// The subscribers are HTTP connections, which sit above the hub; the hub
// sees them through flv_subscriber, and the HTTP service, which owns the
// framing helpers, hands them in as flv_framing when it creates the swap.
//
// Threads: every operation runs under the application's subscriber lock
// (the fan-out on the application's swap:out thread, add/delete from HTTP
// workers through the registry), so the fields need no lock of their own.
// A subscriber removes itself (delete_flv) before it is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "media/flv_tag_writer.h"
#include "media/media_meta.h"
#include "rtmp/hub_outputs.h"
#include "rtmp/swap_task.h"

class RTMPApplication;
namespace Brennick {
class tcp_send_data;
}

// An HTTP-FLV or WebSocket-FLV player as the FLV delivery sees it.
class flv_subscriber {
 public:
  virtual ~flv_subscriber() = default;

  // 1 HTTP-FLV (HTTP chunks); any other value gets WebSocket frames.
  virtual uint32_t flv_type() = 0;
  // An HTTP-FLV player whose protocol has no chunked coding (HTTP/1.0):
  // it gets the bare tags and the body ends with the connection.
  virtual bool flv_until_close() { return false; }
  // Per-subscriber delivery state: video_header_seen is "video started"
  // (its video sequence header went out), audio_header_seen "AAC header
  // sent". Both start clear and are only ever set by the delivery.
  virtual MediaMeta& flv_meta() = 0;
  // The printable name used in log lines and the stream status.
  virtual std::string describe() = 0;
  // Queues one framed piece (taking its own reference) unless the
  // subscriber's drop policy refuses it; keep marks a piece that must pass
  // (metadata, sequence headers, video key frames).
  virtual int send_frame(Brennick::tcp_send_data* buffer, bool is_audio, bool keep) = 0;
  // The stream ended: ends the body in its own form (the last chunk, a
  // Close frame) and closes the connection once that has left.
  virtual void close_flv() = 0;
};

// Appends bytes in one delivery form to a send buffer: 0, or -1 (the buffer
// may then hold a partial frame and is not sent).
using flv_frame_fn = int (*)(const void* data, size_t size, Brennick::tcp_send_data* buffer);

struct flv_framing {
  flv_frame_fn http_chunk = nullptr;  // one HTTP chunk
  flv_frame_fn ws_binary = nullptr;   // one unmasked final binary frame
  flv_frame_fn plain = nullptr;       // the bytes as they are (HTTP/1.0)
};

// How one subscriber's pieces are framed.
enum class flv_form : uint8_t { http_chunk, websocket, plain };

class RTMPSwapFlv : public SwapOutTask, public hub_flv_output {
 public:
  RTMPSwapFlv(RTMPApplication& owner, const flv_framing& framing);
  ~RTMPSwapFlv() override;

  // Names the swap "<application> flv swap" and enables it.
  void start();

  // A subscriber already listed is not added twice. A new one is sent the
  // publisher's metadata at once; video follows from the next key frame.
  void add_flv(flv_subscriber* session) override;
  void delete_flv(flv_subscriber* session) override;
  size_t subscriber_count() override { return subscribers_.size(); }
  void describe_subscribers(std::vector<stream_output>& out) override;
  // Audio (8) and video (9); anything else is ignored.
  void on_message(SharedBuffer* buffer) override;
  void send_metadata(const std::string& body) override;
  void close_all() override;

  bool waiting_for_key() const { return wait_for_key_; }
  uint32_t websocket_count() const { return counts_[static_cast<int>(flv_form::websocket)]; }
  uint32_t http_count() const { return counts_[static_cast<int>(flv_form::http_chunk)]; }
  uint32_t plain_count() const { return counts_[static_cast<int>(flv_form::plain)]; }

 private:
  struct entry {
    flv_subscriber* session;
    // The form chosen when the subscriber joined: its type may change later
    // on a keep-alive connection, the counters must not.
    flv_form form;
  };
  static constexpr int kForms = 3;
  // One framed buffer per form in use for the current tag.
  struct framed {
    Brennick::tcp_send_data* buffer[kForms] = {};
    Brennick::tcp_send_data* of(flv_form form) const { return buffer[static_cast<int>(form)]; }
  };
  // Frames tag once per form that has subscribers; false (nothing held)
  // when one of them could not be had.
  bool frame_all(const std::string& tag, framed& out);
  static void release_all(framed& pieces);

  void on_audio(SharedBuffer* buffer);
  void on_video(SharedBuffer* buffer);
  // A send buffer holding tag in one form, with one reference held by the
  // caller; null when none could be had or framing failed.
  Brennick::tcp_send_data* frame(const std::string& tag, flv_form form);
  // A tag for one subscriber alone; false when no buffer could be had.
  bool send_alone(const entry& e, const std::string& tag, bool is_audio, bool keep);
  std::deque<entry>::iterator find(flv_subscriber* session);

  bool wait_for_key_ = true;
  uint32_t counts_[kForms] = {};
  std::unique_ptr<HTTPFlv> writer_;
  std::string video_tag_;
  std::string audio_tag_;
  std::deque<entry> subscribers_;
  RTMPApplication* owner_;
  flv_framing framing_;
};
