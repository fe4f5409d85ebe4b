/*
 * Runs H.264-to-VP8 transcoding on a worker thread fed by a job queue guarded by lock_. configure
 * and push_frame append jobs under the lock and signal wake_; run pops one job at a time and
 * passes it to handle outside the lock. There the decoder's on_frame feeds the VP8 encoder, whose
 * on_packet counts the packet and forwards it to the owner's callback. Jobs are refused until
 * start has created the thread, and stop clears the queue, joins the thread and only then closes
 * both codecs.
 */
#include "rtc/vp8_transcoder.h"

#include <utility>

#include "net/thread.h"

// A capacity of 0 is raised to 1, so push_frame can always queue at least one frame.
Vp8Transcoder::Vp8Transcoder(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

Vp8Transcoder::~Vp8Transcoder() { stop(); }

bool Vp8Transcoder::start(packet_fn on_packet, failure_fn on_failure) {
  std::lock_guard<std::mutex> guard(lock_);
  // A second call returns true without replacing the callbacks already installed.
  if (thread_.joinable()) return true;
  on_packet_ = std::move(on_packet);
  on_failure_ = std::move(on_failure);
  stopping_ = false;
  // Wiring both codec callbacks here means they only ever run inside handle, on the transcoder's
  // thread.
  h264_.on_frame = [this](AVFrame* frame) { return vp8_.encode(frame); };
  vp8_.on_packet = [this](AVPacket* packet) {
    encoded_.fetch_add(1, std::memory_order_relaxed);
    if (on_packet_) on_packet_(packet);
  };
  try {
    // If std::thread cannot be created it throws; catching it leaves thread_ unjoinable, so later
    // pushes and configures are refused.
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    return false;
  }
  return true;
}

void Vp8Transcoder::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    queue_.clear();
    queued_frames_ = 0;
  }
  // Notifying after the lock is released lets run wake, see stopping_ and return; the codecs are
  // closed only after join, so they are never touched by two threads.
  wake_.notify_all();
  thread_.join();
  h264_.close();
  vp8_.close();
}

size_t Vp8Transcoder::queued() {
  std::lock_guard<std::mutex> guard(lock_);
  return queued_frames_;
}

void Vp8Transcoder::configure(int width, int height, int fps, std::string annexb_param_sets) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!thread_.joinable() || stopping_) return;
    // Frames still queued belong to the old stream setup, so they are counted as dropped. The
    // configure job itself is not counted in queued_frames_ and so never uses up capacity.
    dropped_.fetch_add(queued_frames_, std::memory_order_relaxed);
    queue_.clear();
    queued_frames_ = 0;
    skip_to_key_ = false;
    job item;
    item.configure = true;
    item.width = width;
    item.height = height;
    item.fps = fps;
    item.bytes = std::move(annexb_param_sets);
    queue_.push_back(std::move(item));
  }
  wake_.notify_one();
}

bool Vp8Transcoder::push_frame(std::string annexb, int64_t pts, int64_t dts, bool key_frame) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!thread_.joinable() || stopping_) return false;
    // A key frame ends skipping only when there is room for it; otherwise it is dropped too and
    // skipping continues.
    if (key_frame && queued_frames_ < capacity_) skip_to_key_ = false;
    if (skip_to_key_ || queued_frames_ >= capacity_) {
      skip_to_key_ = true;
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    job item;
    item.bytes = std::move(annexb);
    item.pts = pts;
    item.dts = dts;
    queue_.push_back(std::move(item));
    ++queued_frames_;
  }
  wake_.notify_one();
  return true;
}

void Vp8Transcoder::run() {
  name_thread_for_debugger(0, "webrtc:vp8");
  for (;;) {
    job item;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      // Only frame jobs were counted on push, so only they are uncounted here.
      if (!item.configure) --queued_frames_;
    }
    handle(item);
  }
}

void Vp8Transcoder::handle(job& item) {
  if (item.configure) {
    vp8_.close();
    // An fps of 0 or below falls back to 25 for the encoder.
    vp8_.init(item.width, item.height, item.fps > 0 ? item.fps : 25);
    h264_.close();
    h264_.init();
    const int result =
        h264_.decode(reinterpret_cast<const uint8_t*>(item.bytes.data()), item.bytes.size(), 0, 0);
    if (result != 0 && on_failure_) on_failure_(result);
    return;
  }
  // Frames that arrive before a configure has opened the decoder are discarded.
  if (!h264_.is_open()) return;
  h264_.decode(reinterpret_cast<const uint8_t*>(item.bytes.data()), item.bytes.size(), item.pts, item.dts);
}
