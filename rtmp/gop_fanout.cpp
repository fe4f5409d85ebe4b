// The fan-out of a stream application and its GOP cache: every message is
// chunk-encoded once into a pooled send buffer that all RTMP players share;
// new players start at the next key frame, or from the cached GOP.
#include <algorithm>

#include "foundation/config.h"
#include "net/epoll_server.h"
#include "net/tcp_handler.h"
#include "rtmp/rtmp_application.h"

namespace {

constexpr uint32_t kMaxGopQueue = 240;

// The AAC header goes out just before the frame that needs it; stamped 20 ms
// earlier, but never below the start of the stream.
uint32_t header_time(uint32_t timestamp) { return timestamp >= 20 ? timestamp - 20 : 0; }

bool is_key_video(const SharedBuffer* buffer) { return buffer->type == 9 && buffer->is_key_frame(); }

bool is_aac_header(const SharedBuffer* buffer) {
  return buffer->length >= 2 && (buffer->data[0] >> 4) == 10 && buffer->data[1] == 0;
}

}  // namespace

bool RTMPApplication::in_audio_set(uint32_t codec) const { return codec == 10 || codec == 7 || codec == 8; }

bool RTMPApplication::in_video_set(uint32_t codec) const {
  return codec == 7 || static_cast<int32_t>(codec) == kFourccHvc1 || (codec != 0 && codec == g_rtmp_config.codech265);
}

void RTMPApplication::consume(SwapOutTask::queue_type& queue) {
  // Players whose sockets take everything are written on this thread at the
  // end of the pass, one gathered write each for all the pass queued; only
  // those that would block are handed to their workers, woken per pass (twice
  // at most), not per player. Declared after the wake batch: closed first.
  Brennick::output_wake_batch wakes;
  direct_output_batch direct;
  for (SharedBuffer* buffer : queue) {
    bool kept = false;
    if (buffer->type == 8)
      kept = on_audio(buffer);
    else if (buffer->type == 9)
      kept = on_video(buffer);
    if (!kept) buffer_cache.put(buffer);
  }
}

Brennick::tcp_send_data* RTMPApplication::encode_once(SharedBuffer* buffer, int32_t margin) {
  Brennick::tcp_send_data* encoded = send_cache.get(static_cast<int32_t>(buffer->length) + margin);
  if (!encoded) return nullptr;
  encoded->add_ref();
  buffer->release_encoded();
  buffer->encoded = encoded;
  buffer->encode_chunks(encoded);
  return encoded;
}

bool RTMPApplication::on_audio(SharedBuffer* buffer) {
  if (!encode_once(buffer, 64)) return false;
  bool kept = false;
  bool to_listeners = false;
  {
    CAutoLock guard(subscriber_lock);
    if (buffer->length >= 2 && (buffer->data[0] >> 4) == 10 && buffer->data[1] == 0 &&
        buffer->copy_audio_header(aac_header)) {
      audio_header_seen = true;
      audio_header_changed = true;
      audio_codec = 10;
      LogInfo("%s inital audio(%s)", describe().c_str(), audio_description().describe(true).c_str());
    }
    audio_to_players(buffer);
    if (g_rtmp_config.hasflv && flv_swap && in_audio_set(audio_codec)) flv_swap->on_message(buffer);
    audio_to_forwards(buffer);
    audio_to_output(fwd_swap, buffer);
    kept = gop_add_audio(buffer);
    // The disk output copies into its own pool; done here rather than after
    // the lock because metadata may change the codec from another thread.
    audio_to_output(io_swap, buffer);
    to_listeners = in_audio_set(audio_codec);
    audio_header_changed = false;
  }
  // A cached message keeps its encoding: players that catch up from the
  // cache are sent the same bytes.
  if (!kept) buffer->release_encoded();
  release_gop_removed();
  if (to_listeners) notify(audio_notify, buffer);
  return kept;
}

bool RTMPApplication::on_video(SharedBuffer* buffer) {
  if (!encode_once(buffer, 240)) return false;
  bool kept = false;
  bool to_listeners = false;
  {
    CAutoLock guard(subscriber_lock);
    if (buffer->is_sequence_header() && buffer->copy_video_header(video_header)) {
      video_header_seen = true;
      video_header_changed = true;
      video_codec = static_cast<uint32_t>(buffer->video_codec());
      LogInfo("%s inital video(%s)", describe().c_str(), video_description().describe(true).c_str());
    }
    video_to_players(buffer);
    if (g_rtmp_config.hasflv && flv_swap && in_video_set(video_codec)) flv_swap->on_message(buffer);
    video_to_forwards(buffer);
    video_to_output(fwd_swap, buffer);
    kept = gop_add_video(buffer);
    video_to_output(io_swap, buffer);
    to_listeners = in_video_set(video_codec);
    video_header_changed = false;
  }
  if (!kept) buffer->release_encoded();
  release_gop_removed();
  if (to_listeners) notify(video_notify, buffer);
  return kept;
}

void RTMPApplication::send_aac_header(RTMPBase& peer, uint32_t timestamp) {
  peer.send_packet(8, 1, aac_header, header_time(timestamp), 6);
}

void RTMPApplication::audio_to_players(SharedBuffer* buffer) {
  // A header message is itself what the stored copy would repeat.
  const bool header_message = is_aac_header(buffer);
  for (RTMPSession* player : players) {
    if (player->paused || player->gop_catchup) continue;
    // Once the stream has video, audio waits for the player's first key frame.
    if (video_header_seen && !player->video_started) continue;
    if (header_message) {
      player->audio_header_sent = true;
    } else if ((audio_header_changed && player->audio_header_sent) ||
               (!player->audio_header_sent && !aac_header.empty())) {
      player->audio_header_sent = true;
      send_aac_header(*player, buffer->timestamp);
    }
    player->send_message(buffer);
  }
}

void RTMPApplication::video_to_players(SharedBuffer* buffer) {
  const bool handled = in_video_set(video_codec);
  // A sequence header is no picture: started players get the message itself
  // (not also the stored copy of it), others get the stored header with
  // their first key frame.
  const bool header_message = buffer->is_sequence_header();
  const bool key = buffer->is_key_frame() && !header_message;
  for (RTMPSession* player : players) {
    if (player->paused) continue;
    if (!handled) {
      player->send_message(buffer);
      continue;
    }
    if (player->gop_catchup) continue;
    if (header_message) {
      if (player->video_started) player->send_message(buffer);
      continue;
    }
    if (!player->video_started && key) {
      player->video_started = true;
      if (!video_header.empty()) {
        player->send_packet(9, 1, video_header, buffer->timestamp, 7);
        std::string text;
        LogInfo("%s inital video meta(sps)", player->describe(text, false).c_str());
      }
    }
    if (player->video_started) player->send_message(buffer);
  }
}

void RTMPApplication::audio_to_forwards(SharedBuffer* buffer) {
  if (!in_audio_set(audio_codec)) return;
  const bool g711 = audio_codec == 7 || audio_codec == 8;
  const bool header_message = is_aac_header(buffer);
  for (RTMPForwardBase* forward : forwards) {
    if (forward->is_closed() || !forward->is_publishing()) continue;
    if (video_header_seen && !forward->video_started) continue;
    if (header_message) {
      forward->audio_header_sent = true;
    } else if ((audio_header_changed && forward->audio_header_sent) ||
               (!forward->audio_header_sent && !aac_header.empty())) {
      forward->audio_header_sent = true;
      send_aac_header(*forward, buffer->timestamp);
    }
    if (forward->audio_header_sent || g711) forward->send_message(buffer);
  }
}

void RTMPApplication::video_to_forwards(SharedBuffer* buffer) {
  if (!in_video_set(video_codec)) return;
  const bool header_message = buffer->is_sequence_header();
  const bool key = buffer->is_key_frame() && !header_message;
  for (RTMPForwardBase* forward : forwards) {
    if (forward->is_closed() || !forward->is_publishing()) continue;
    if (header_message) {
      if (forward->video_started) forward->send_message(buffer);
      continue;
    }
    if (!forward->video_started && key) {
      if (key) forward->video_started = true;
      if (!video_header.empty()) {
        forward->send_packet(9, 1, video_header, 0, 7);
        std::string text;
        LogInfo("%s inital video spspps!", forward->describe(text, false).c_str());
      }
    }
    if (forward->video_started) forward->send_message(buffer);
  }
}

void RTMPApplication::audio_to_output(hub_media_output* output, SharedBuffer* buffer) {
  if (!output || !in_audio_set(audio_codec)) return;
  const bool lacks = output->lacks_audio();
  if (audio_header_changed || (lacks && !aac_header.empty()))
    output->on_aac_header(audio_codec, audio_header_changed, aac_header);
  else if (lacks && (audio_codec == 7 || audio_codec == 8))
    output->on_audio_format(audio_codec);
  output->push(*buffer);
}

void RTMPApplication::video_to_output(hub_media_output* output, SharedBuffer* buffer) {
  if (!output || !in_video_set(video_codec)) return;
  if (!video_header.empty() && (video_header_changed || output->lacks_video()))
    output->on_video_header(video_codec, video_header_changed, video_header);
  output->push(*buffer);
}

void RTMPApplication::notify(std::vector<std::pair<const void*, notify_fn>>& list, SharedBuffer* buffer) {
  CAutoLock guard(notify_lock);
  for (auto& entry : list) entry.second(buffer);
}

// ---- GOP cache (all with subscriber_lock held) ----
//
// The cache holds the current GOP, from its key frame on, plus whatever
// players started from the cache are still owed of the previous one: each
// such player stays gop_lag messages behind the newest cached message and is
// sent one cached message per new one. A new key frame trims the cache to
// itself and those owed messages. A GOP that outgrows the bounds (video
// frames, all messages, bytes) is not cached further: players that were
// being fed from it get what they are owed at once and go on live, and
// caching resumes at the next key frame.

namespace {

constexpr uint32_t kGopMessageLimit = 4 * kMaxGopQueue;  // audio and video together
constexpr uint64_t kGopByteLimit = 32ull << 20;

bool is_cache_key(const SharedBuffer* buffer) { return is_key_video(buffer) && !buffer->is_sequence_header(); }

}  // namespace

void RTMPApplication::catch_up_send(RTMPSession* player) {
  const size_t size = gop_cache.size();
  if (size > player->gop_lag) player->send_message(gop_cache[size - 1 - player->gop_lag]);
}

void RTMPApplication::start_catch_up(RTMPSession* player) {
  uint32_t lag = 0;
  for (size_t i = gop_cache.size(); i-- > 0;) {
    SharedBuffer* cached = gop_cache[i];
    if (!is_cache_key(cached)) {
      ++lag;
      continue;
    }
    player->video_started = true;
    player->gop_catchup = true;
    player->gop_lag = lag;
    // Cached audio follows the key frame, but the AAC header came before it
    // and would never reach this player otherwise.
    if (audio_codec == 10 && !aac_header.empty()) {
      player->audio_header_sent = true;
      send_aac_header(*player, cached->timestamp);
    }
    if (!video_header.empty()) player->send_packet(9, 1, video_header, cached->timestamp, 7);
    player->send_message(cached);
    return;
  }
  player->gop_lag = 0;  // no key frame cached: the player starts live
}

void RTMPApplication::gop_remove_front() {
  SharedBuffer* oldest = gop_cache.front();
  gop_cache.pop_front();
  if (is_cache_key(oldest) && gop_key_frames) --gop_key_frames;
  gop_bytes -= std::min<uint64_t>(gop_bytes, oldest->length);
  if (oldest->hold_count) --oldest->hold_count;
  gop_released.push_back(oldest);
}

void RTMPApplication::gop_start_new(SharedBuffer* key) {
  uint32_t owed = 0;
  for (RTMPSession* player : players) {
    if (player->gop_catchup && !player->paused) owed = std::max(owed, player->gop_lag);
  }
  while (gop_cache.size() > owed) gop_remove_front();
  gop_video_frames = 0;
  if (!gop_enabled) {
    gop_enabled = true;
    LogInfo("%s gop cache resumes at key frame(%u)", describe().c_str(), key->timestamp);
  }
}

void RTMPApplication::gop_overflow(SharedBuffer* current) {
  gop_enabled = false;
  huge_log.log("%s drop gop queue(size: %d, bytes: %llu)", describe().c_str(), static_cast<int>(gop_cache.size()),
               static_cast<unsigned long long>(gop_bytes));
  const size_t size = gop_cache.size();
  for (RTMPSession* player : players) {
    if (!player->gop_catchup) continue;
    player->gop_catchup = false;
    if (player->paused) {
      // Resuming restarts it from a key frame anyway.
      player->video_started = false;
    } else {
      // Everything it is owed, then the message the live path held back
      // from it: it goes on live without a gap.
      for (size_t i = size - std::min<size_t>(size, player->gop_lag); i < size; ++i)
        player->send_backlog(gop_cache[i]);
      if (current->type == 9 || player->audio_header_sent) player->send_backlog(current);
    }
    player->gop_lag = 0;
  }
  while (!gop_cache.empty()) gop_remove_front();
  gop_video_frames = 0;
}

bool RTMPApplication::gop_fits(const SharedBuffer* buffer, bool video) const {
  const uint32_t video_limit = std::min(g_rtmp_config.gopque, kMaxGopQueue);
  if (video && gop_video_frames >= video_limit) return false;
  if (gop_cache.size() >= kGopMessageLimit) return false;
  return gop_bytes + buffer->length <= kGopByteLimit;
}

void RTMPApplication::gop_append(SharedBuffer* buffer) {
  gop_cache.push_back(buffer);
  ++buffer->hold_count;
  gop_bytes += buffer->length;
}

bool RTMPApplication::gop_add_video(SharedBuffer* buffer) {
  if (!in_video_set(video_codec)) return false;
  const bool key = buffer->is_key_frame();
  if (key) {
    if (last_key_time) gop_duration = static_cast<uint64_t>(buffer->timestamp) - last_key_time;
    if (frames_since_key) gop_size = frames_since_key + 1;
    frames_since_key = 0;
    last_key_time = buffer->timestamp;
  } else {
    ++frames_since_key;
  }
  if (!g_rtmp_config.gopenable || buffer->is_sequence_header()) return false;
  if (key) gop_start_new(buffer);
  if (!gop_enabled) return false;
  // Frames before the first key frame start nothing.
  if (gop_key_frames == 0 && !key) return false;
  if (!gop_fits(buffer, true)) {
    gop_overflow(buffer);
    return false;
  }
  gop_append(buffer);
  ++gop_video_frames;
  if (key) ++gop_key_frames;
  for (RTMPSession* player : players) {
    if (player->paused) continue;
    if (player->gop_catchup)
      catch_up_send(player);
    else if (!player->video_started && !key)
      start_catch_up(player);
  }
  return true;
}

bool RTMPApplication::gop_add_audio(SharedBuffer* buffer) {
  if (!g_rtmp_config.gopenable || !video_header_seen || !gop_enabled || audio_codec != 10) return false;
  if (gop_key_frames == 0 || is_aac_header(buffer)) return false;
  if (!gop_fits(buffer, false)) {
    gop_overflow(buffer);
    return false;
  }
  gop_append(buffer);
  for (RTMPSession* player : players) {
    if (!player->paused && player->gop_catchup) catch_up_send(player);
  }
  return true;
}

void RTMPApplication::release_gop_removed() {
  std::vector<SharedBuffer*> removed;
  {
    CAutoLock guard(subscriber_lock);
    removed.swap(gop_released);
  }
  for (SharedBuffer* buffer : removed) buffer_cache.put(buffer);
}

void RTMPApplication::trim_gop(bool all) {
  {
    CAutoLock guard(subscriber_lock);
    // With caching on, every key frame already trimmed what nobody needs.
    if (all || !gop_enabled || !g_rtmp_config.gopenable) {
      while (!gop_cache.empty()) gop_remove_front();
      gop_key_frames = 0;
      gop_video_frames = 0;
      gop_bytes = 0;
    }
  }
  release_gop_removed();
}
