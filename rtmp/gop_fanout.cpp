// The fan-out of a stream application and its GOP cache: every message is
// chunk-encoded once into a pooled send buffer that all RTMP players share;
// new players start at the next key frame, or from the cached GOP.
#include <algorithm>

#include "foundation/config.h"
#include "net/epoll_server.h"
#include "rtmp/rtmp_application.h"

namespace {

constexpr uint32_t kMaxGopQueue = 240;

// The AAC header goes out just before the frame that needs it; stamped 20 ms
// earlier, but never below the start of the stream.
uint32_t header_time(uint32_t timestamp) { return timestamp >= 20 ? timestamp - 20 : 0; }

bool is_key_video(const SharedBuffer* buffer) { return buffer->type == 9 && buffer->is_key_frame(); }

}  // namespace

bool RTMPApplication::in_audio_set(uint32_t codec) const { return codec == 10 || codec == 7 || codec == 8; }

bool RTMPApplication::in_video_set(uint32_t codec) const {
  return codec == 7 || static_cast<int32_t>(codec) == kFourccHvc1 || (codec != 0 && codec == g_rtmp_config.codech265);
}

void RTMPApplication::consume(SwapOutTask::queue_type& queue) {
  // Players' workers are woken per pass (twice at most), not per player.
  Brennick::output_wake_batch wakes;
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
  if (to_listeners) notify(video_notify, buffer);
  return kept;
}

void RTMPApplication::send_aac_header(RTMPBase& peer, uint32_t timestamp) {
  peer.send_packet(8, 1, aac_header, header_time(timestamp), 6);
}

void RTMPApplication::audio_to_players(SharedBuffer* buffer) {
  for (RTMPSession* player : players) {
    if (player->paused || player->gop_catchup) continue;
    // Once the stream has video, audio waits for the player's first key frame.
    if (video_header_seen && !player->video_started) continue;
    if ((audio_header_changed && player->audio_header_sent) || (!player->audio_header_sent && !aac_header.empty())) {
      player->audio_header_sent = true;
      send_aac_header(*player, buffer->timestamp);
    }
    player->send_message(buffer);
  }
}

void RTMPApplication::video_to_players(SharedBuffer* buffer) {
  const bool handled = in_video_set(video_codec);
  const bool key = buffer->is_key_frame();
  for (RTMPSession* player : players) {
    if (player->paused) continue;
    if (!handled) {
      player->send_message(buffer);
      continue;
    }
    if (player->gop_catchup) continue;
    if ((video_header_changed && player->video_started) || (!player->video_started && key)) {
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
  for (RTMPForwardBase* forward : forwards) {
    if (forward->is_closed() || !forward->is_publishing()) continue;
    if (video_header_seen && !forward->video_started) continue;
    if ((audio_header_changed && forward->audio_header_sent) ||
        (!forward->audio_header_sent && !aac_header.empty())) {
      forward->audio_header_sent = true;
      send_aac_header(*forward, buffer->timestamp);
    }
    if (forward->audio_header_sent || g711) forward->send_message(buffer);
  }
}

void RTMPApplication::video_to_forwards(SharedBuffer* buffer) {
  if (!in_video_set(video_codec)) return;
  const bool key = buffer->is_key_frame();
  for (RTMPForwardBase* forward : forwards) {
    if (forward->is_closed() || !forward->is_publishing()) continue;
    if ((video_header_changed && forward->video_started) || (!forward->video_started && key)) {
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

void RTMPApplication::catch_up_send(RTMPSession* player) {
  const size_t size = gop_cache.size();
  if (size > player->gop_lag) player->send_message(gop_cache[size - 1 - player->gop_lag]);
}

void RTMPApplication::start_catch_up(RTMPSession* player) {
  uint32_t lag = 0;
  for (size_t i = gop_cache.size(); i-- > 0;) {
    SharedBuffer* cached = gop_cache[i];
    if (!is_key_video(cached)) {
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
  if (!g_rtmp_config.gopenable || !gop_enabled) return false;
  const uint32_t limit = std::min(g_rtmp_config.gopque, kMaxGopQueue);
  if (gop_cache.size() > limit) {
    gop_enabled = false;
    huge_log.log("%s drop gop queue(size: %d)", describe().c_str(), static_cast<int>(gop_cache.size()));
    // Nothing feeds cached players any more: they restart live at the next
    // key frame.
    for (RTMPSession* player : players) {
      if (!player->gop_catchup) continue;
      player->gop_catchup = false;
      player->video_started = false;
      player->gop_lag = 0;
    }
    return false;
  }
  gop_cache.push_back(buffer);
  ++buffer->hold_count;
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
  gop_cache.push_back(buffer);
  ++buffer->hold_count;
  for (RTMPSession* player : players) {
    if (!player->paused && player->gop_catchup) catch_up_send(player);
  }
  return true;
}

void RTMPApplication::trim_gop(bool all) {
  std::vector<SharedBuffer*> removed;
  {
    CAutoLock guard(subscriber_lock);
    if (gop_enabled && gop_key_frames < 3 && !all) return;
    while (!gop_cache.empty()) {
      SharedBuffer* oldest = gop_cache.front();
      if (gop_enabled && !all && is_key_video(oldest)) {
        if (gop_key_frames <= 2) break;
        --gop_key_frames;
      }
      gop_cache.pop_front();
      if (oldest->hold_count) --oldest->hold_count;
      removed.push_back(oldest);
    }
    if (gop_cache.empty()) gop_key_frames = 0;
  }
  for (SharedBuffer* buffer : removed) buffer_cache.put(buffer);
}
