// Bridge delivery: copies of the stream's messages to the RTSP and SRT
// bridge sessions, on the swap's own swap:out thread.
#include "rtmp/bridge_swap.h"

#include <new>

#include "foundation/config.h"
#include "rtmp/rtmp_application.h"
#include "rtmp/rtmp_manager.h"

namespace {

// These are the FLV sound formats RTSP carries: 10 AAC, 7 A-law and 8 mu-law.
bool audio_for_rtsp(uint32_t codec) { return codec == 10 || codec == 7 || codec == 8; }

// The codec != 0 test keeps an unset codech265 of 0 from matching video_codec 0, which means
// unknown.
bool handled_video(uint32_t codec) {
  return codec == 7 || static_cast<int32_t>(codec) == kFourccHvc1 ||
         (codec != 0 && codec == g_rtmp_config.codech265);
}

}  // namespace

RTMPSwapFwd::RTMPSwapFwd() { kind = kSwapBridge; }

// Queued copies are freed only after stop, so no pass can still be reading them.
RTMPSwapFwd::~RTMPSwapFwd() {
  // Off the pool first: a pass must not run on a half-destroyed task.
  SwapOutTask::stop();
  discard_pending();
}

// owner_ and the consumer are set, and the task is named and limited, before the task joins the
// pool, because a pass or a push may follow at once.
void RTMPSwapFwd::start(RTMPApplication& owner) {
  owner_ = &owner;
  consumer = [this](queue_type& queue) { consume(queue); };
  set_policy(owner.describe() + " fwd swap", g_rtmp_config.swapsize);
  restart();
  if (RTMPManager* manager = owner.manager()) manager->add_swap_task(this);
}

// A sink that is not attached does not count. With no sinks at all the answer is false.
bool RTMPSwapFwd::lacks_audio() {
  hub_bridge_sink* srt = srt_.load();
  hub_bridge_sink* rtsp = rtsp_.load();
  return (srt && !srt->audio_ready()) || (rtsp && !rtsp->audio_ready());
}

bool RTMPSwapFwd::lacks_video() {
  hub_bridge_sink* srt = srt_.load();
  hub_bridge_sink* rtsp = rtsp_.load();
  return (srt && !srt->video_ready()) || (rtsp && !rtsp->video_ready());
}

// An empty header is ignored. Each sink is initialised again when the header changed, or while it
// is not ready yet.
void RTMPSwapFwd::on_aac_header(uint32_t codec, bool changed, const std::string& header) {
  if (header.empty()) return;
  if (hub_bridge_sink* srt = srt_.load(); srt && (changed || !srt->audio_ready())) srt->init_aac(header);
  if (hub_bridge_sink* rtsp = rtsp_.load(); rtsp && (changed || !rtsp->audio_ready())) rtsp->init_aac(header);
}

// Only RTSP uses G.711, and only until it is ready. FLV format 7 becomes the sink's 10 and 8
// becomes 11; other formats change nothing.
void RTMPSwapFwd::on_audio_format(uint32_t codec) {
  hub_bridge_sink* rtsp = rtsp_.load();
  if (!rtsp || rtsp->audio_ready()) return;
  if (codec == 7)
    rtsp->init_pcm(10);
  else if (codec == 8)
    rtsp->init_pcm(11);
}

// SRT is initialised even with an empty header; RTSP needs a non-empty one.
void RTMPSwapFwd::on_video_header(uint32_t codec, bool changed, const std::string& header) {
  if (hub_bridge_sink* srt = srt_.load(); srt && (changed || !srt->video_ready())) srt->init_video(codec, header);
  hub_bridge_sink* rtsp = rtsp_.load();
  if (rtsp && !header.empty() && (changed || !rtsp->video_ready())) rtsp->init_video(codec, header);
}

int RTMPSwapFwd::push(const SharedBuffer& message) {
  if (owner_) {
    // Under the application's lock here; consume reads these copies.
    audio_codec_.store(owner_->audio_codec, std::memory_order_relaxed);
    video_codec_.store(owner_->video_codec, std::memory_order_relaxed);
  }
  return push_copy(message, pool_);
}

// Codecs and targets are read once per batch. Every message goes back to pool_ whether it was
// delivered or not, including types other than 8 and 9.
void RTMPSwapFwd::consume(queue_type& queue) {
  const uint32_t audio = audio_codec_.load(std::memory_order_relaxed);
  const uint32_t video = video_codec_.load(std::memory_order_relaxed);
  hub_bridge_sink* rtsp = rtsp_.load();
  hub_bridge_sink* srt = srt_.load();
  for (SharedBuffer* message : queue) {
    if (message->type == 8) {
      // RTSP audio waits for the video track: its players start on video.
      if (rtsp && rtsp->video_ready() && audio_for_rtsp(audio) && rtsp->has_audio_track())
        rtsp->write_audio(message);
      // MPEG-TS for SRT carries AAC only.
      if (srt && srt->audio_ready() && audio == 10) srt->write_audio(message);
    } else if (message->type == 9) {
      if (rtsp && rtsp->video_ready() && handled_video(video) && rtsp->has_video_track())
        rtsp->write_video(message);
      if (srt && srt->video_ready() && handled_video(video)) srt->write_video(message);
    }
    pool_.put(message);
  }
}

// Only new_swap_fwd is replaced; the other factories are copied back unchanged. If allocation
// fails, the factory returns null and starts nothing.
void install_bridge_delivery() {
  hub_output_factories factories = hub_outputs();
  factories.new_swap_fwd = [](RTMPApplication& application) -> hub_media_output* {
    auto* swap = new (std::nothrow) RTMPSwapFwd();
    if (swap) swap->start(application);
    return swap;
  };
  set_hub_output_factories(factories);
}
