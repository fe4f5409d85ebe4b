// SRT stream applications: players, the relay, and the bridge of an SRT
// publisher into the stream hub.
#include "srt/srt_application.h"

#include <srt/srt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "media/hevc_hvcc.h"
#include "rtmp/bridge_publisher.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "srt/srt_session.h"

SRTApplication::SRTApplication() { lock_.Init(); }

// stop_bridge already releases the demuxer; the second release finds demuxer_ null and does
// nothing.
SRTApplication::~SRTApplication() {
  stop_bridge();
  release_demuxer();
}

void SRTApplication::set_url(const std::string& url) {
  CAutoLock guard(lock_);
  url_ = url;
}

std::string SRTApplication::get_url() {
  CAutoLock guard(lock_);
  return url_;
}

std::string SRTApplication::describe() const {
  char text[48];
  std::snprintf(text, sizeof(text), "srt-app(%p)", static_cast<const void*>(this));
  return text;
}

bool SRTApplication::has_publisher() {
  CAutoLock guard(lock_);
  return publisher_ != nullptr;
}

bool SRTApplication::publisher_is(const SRTSession* session) {
  CAutoLock guard(lock_);
  return session && publisher_ == session;
}

bool SRTApplication::publisher_is_hub_output() {
  CAutoLock guard(lock_);
  return publisher_ && publisher_->is_hub_output();
}

// The start point is reset so that tables and key frames relayed to joining players come from this
// publisher. to_hub_ is a snapshot of the configuration taken when the publisher is set.
void SRTApplication::set_publisher(SRTSession* session) {
  CAutoLock guard(lock_);
  publisher_ = session;
  start_point_ = ts_start_point();
  session->application.store(this);
  to_hub_ = g_srt_config.hasrtmp;
}

int SRTApplication::start_bridge() {
  if (bridge_started_) return 0;
  if (bridge_.start([this](task_args* args) { return run_bridge(args); }) != 0) return -1;
  bridge_started_ = true;
  return 0;
}

void SRTApplication::stop_bridge() {
  if (bridge_started_) {
    bridge_.stop();
    bridge_started_ = false;
  }
  CAutoLock guard(lock_);
  release_demuxer();
}

void SRTApplication::release_demuxer() {
  if (demuxer_) ts_demux_destroy(demuxer_);
  demuxer_ = nullptr;
}

// Only the lookup of the publisher is done under lock_. Parsing the url and publishing reach the
// hub's locks, so lock_ is released during them and the state is checked again before the hub
// session is stored.
void SRTApplication::start_hub_publisher(SRTSession* session) {
  std::string url;
  {
    CAutoLock guard(lock_);
    if (publisher_ != session || !to_hub_ || hub_publisher_.load()) return;
    url = session->get_url();
  }
  StreamUrl parsed;
  const bool parsed_ok = parsed.parse(url);
  const std::string hub_url = parsed_ok ? parsed.rtmpStreamUrl() : std::string();
  // The stream must belong to one of the configured live applications or to the record
  // application.
  if (!parsed_ok || !checkUrlApp(url, g_rtmp_config.live + "," + kRecordAppName)) {
    LogInfo("srt-app(%p) to rtmp-publisher failed.(bad url, %s)", static_cast<void*>(this), url.c_str());
    return;
  }
  if (RTMPManager::instance().has_publisher(hub_url)) {
    LogInfo("srt-app(%p) to rtmp-publisher failed.(exist, %s)", static_cast<void*>(this), hub_url.c_str());
    return;
  }
  auto* hub = new (std::nothrow) RTMPBridgeSession();
  if (!hub) {
    LogInfo("srt-app(%p) to rtmp-publisher failed.(no memory)", static_cast<void*>(this));
    return;
  }
  hub->set_source(stream_source(kSourceSrt, url), parsed);
  // Another publisher may have taken the stream since the check above.
  if (hub->publish() != kAdmitOk) {
    LogInfo("srt-app(%p) to rtmp-publisher failed.(exist, %s)", static_cast<void*>(this), hub_url.c_str());
    delete hub;
    return;
  }
  CAutoLock guard(lock_);
  // The publisher was replaced, or another pass stored a hub session, while lock_ was free. The
  // new session is then discarded, after lock_ is released.
  if (publisher_ != session || hub_publisher_.load()) {
    guard.Unlock();
    delete hub;
    return;
  }
  hub_publisher_.store(hub);
}

// The hub session goes to the caller through hub_publisher, to be dealt with outside lock_.
// Remaining players are set to wait, so when a publisher comes back each restarts from tables and
// a key frame.
bool SRTApplication::remove_publisher(SRTSession* session, RTMPBridgeSession*& hub_publisher) {
  CAutoLock guard(lock_);
  if (!session || publisher_ != session) return false;
  hub_publisher = hub_publisher_.exchange(nullptr);
  publisher_ = nullptr;
  for (SRTSession* player : players_) player->waiting_key = true;
  return true;
}

// A player already in the list is not added twice, but its application pointer is still set to
// this one.
void SRTApplication::add_player(SRTSession* session) {
  CAutoLock guard(lock_);
  session->application.store(this);
  for (SRTSession* player : players_) {
    if (player == session) return;
  }
  players_.push_back(session);
}

bool SRTApplication::remove_player(SRTSession* session) {
  CAutoLock guard(lock_);
  for (auto it = players_.begin(); it != players_.end(); ++it) {
    if (*it == session) {
      players_.erase(it);
      return true;
    }
  }
  return false;
}

// Each player handed out has its back pointer cleared, so it no longer refers to this application.
void SRTApplication::take_players(std::deque<SRTSession*>& out) {
  CAutoLock guard(lock_);
  for (SRTSession* player : players_) {
    player->application.store(nullptr);
    out.push_back(player);
  }
  players_.clear();
}

bool SRTApplication::is_empty() {
  CAutoLock guard(lock_);
  return !publisher_ && players_.empty();
}

size_t SRTApplication::player_count() {
  CAutoLock guard(lock_);
  return players_.size();
}

bool SRTApplication::has_waiting_player() {
  CAutoLock guard(lock_);
  for (SRTSession* player : players_) {
    if (player->waiting_key) return true;
  }
  return false;
}

void SRTApplication::send_chunk(SRTSession* player, const uint8_t* data, size_t length) {
  // Non-blocking socket: a full send buffer loses this chunk for that player.
  srt_sendmsg2(player->socket(), reinterpret_cast<const char*>(data), static_cast<int>(length), nullptr);
}

// Type 0 is raw TS and goes through the relay. For type 9, a waiting player is skipped until a
// chunk with key set arrives, which clears its waiting flag. Every other type goes to each player
// that has a socket.
void SRTApplication::send_to_players(const uint8_t* data, size_t length, uint8_t type, bool key) {
  CAutoLock guard(lock_);
  if (type == 0) {
    relay_locked(data, length);
    return;
  }
  for (SRTSession* player : players_) {
    if (player->socket() < 0) continue;
    if (type == 9 && player->waiting_key) {
      if (!key) continue;
      player->waiting_key = false;
    }
    send_chunk(player, data, length);
  }
}

void SRTApplication::relay_locked(const uint8_t* data, size_t length) {
  // Every datagram is scanned, so that the tables are current when a
  // player joins.
  const int start = start_point_.scan(data, length);
  for (SRTSession* player : players_) {
    if (player->socket() < 0) continue;
    if (player->waiting_key) {
      // A joining player gets the tables and then the stream from a key
      // frame on: a decoder would otherwise see the middle of a picture
      // group, or PES data before knowing its stream.
      const std::string tables = start_point_.tables();
      if (start < 0 || tables.empty()) continue;
      player->waiting_key = false;
      send_chunk(player, reinterpret_cast<const uint8_t*>(tables.data()), tables.size());
      send_in_messages(player, data + start, length - static_cast<size_t>(start));
      continue;
    }
    send_in_messages(player, data, length);
  }
}

// A message longer than kSrtChunkSize is cut into chunks. With the 1316-byte payload named above,
// a 1456-byte message goes out as 1316 bytes and then 140 bytes.
void SRTApplication::send_in_messages(SRTSession* player, const uint8_t* data, size_t length) {
  // A publisher may send messages up to 1456 bytes, but a live-mode socket
  // of ours sends at most its payload size (1316): larger ones would fail.
  for (size_t at = 0; at < length; at += kSrtChunkSize)
    send_chunk(player, data + at, std::min<size_t>(kSrtChunkSize, length - at));
}

// The bridge is stopped first, so its thread no longer touches the publisher or the hub session.
// The tables are then emptied under lock_, and the objects are deleted outside it. A publisher
// that is a hub output is only detached, not deleted.
void SRTApplication::close() {
  stop_bridge();
  SRTSession* publisher = nullptr;
  RTMPBridgeSession* hub = nullptr;
  std::deque<SRTSession*> players;
  {
    CAutoLock guard(lock_);
    publisher = publisher_;
    publisher_ = nullptr;
    hub = hub_publisher_.exchange(nullptr);
    players.swap(players_);
  }
  delete hub;
  if (publisher && !publisher->is_hub_output()) {
    publisher->application.store(nullptr);
    delete publisher;
  } else if (publisher) {
    publisher->application.store(nullptr);
  }
  for (SRTSession* player : players) {
    player->application.store(nullptr);
    delete player;
  }
}

// ---- hub bridge ----

int SRTApplication::run_bridge(task_args* args) {
  // Idle passes sleep 1 ms for the first 49 in a row and 5 ms after that; any pass that handled
  // buffers resets the count.
  uint32_t idle = 0;
  while (!bridge_.stop_requested()) {
    if (bridge_pass()) {
      idle = 0;
      continue;
    }
    ++idle;
    usleep(idle < 50 ? 1000 : 5000);
  }
  // The demuxer is released when the thread exits; it is created again for the next publisher on a
  // later pass.
  CAutoLock guard(lock_);
  release_demuxer();
  return 0;
}

bool SRTApplication::bridge_pass() {
  SRTSession* publisher;
  std::deque<cache_buffer*> buffers;
  {
    CAutoLock guard(lock_);
    publisher = publisher_;
    if (!publisher) return false;
    // The demuxer is created on the first pass that has a publisher, from its url. If creation
    // fails, or no buffers were received, the pass counts as idle.
    if (!demuxer_) {
      demuxer_ = ts_demux_create(publisher->get_url());
      if (!demuxer_) return false;
    }
    if (!publisher->take_received(buffers)) return false;
  }
  // The publisher outlives this pass: it is removed only after the bridge
  // stopped. Publishing reaches the hub's locks, so no SRT lock is held.
  for (cache_buffer* buffer : buffers) {
    // Datagrams need not hold whole packets: a packet cut by the end of one
    // is completed from the start of the next.
    uint32_t pos = buffer->start;
    // Worked case: if a buffer ends with 100 bytes of a packet, those 100 are kept, and the first
    // 88 bytes of the next buffer complete the 188-byte packet. If a buffer is shorter than the
    // remainder, everything it has is appended and the packet stays partial.
    if (!bridge_partial_.empty()) {
      const uint32_t need = static_cast<uint32_t>(TS_PACKET_SIZE - bridge_partial_.size());
      const uint32_t take = std::min(need, buffer->end - pos);
      bridge_partial_.append(reinterpret_cast<const char*>(buffer->data + pos), take);
      pos += take;
      if (bridge_partial_.size() == TS_PACKET_SIZE) {
        ts_demux_input(reinterpret_cast<const uint8_t*>(bridge_partial_.data()), demuxer_);
        bridge_partial_.clear();
      }
    }
    while (pos < buffer->end) {
      if (buffer->data[pos] != 0x47) {
        ++pos;  // out of step: look for the next sync byte
        continue;
      }
      if (buffer->end - pos < TS_PACKET_SIZE) {
        bridge_partial_.assign(reinterpret_cast<const char*>(buffer->data + pos), buffer->end - pos);
        break;
      }
      // A packet the demuxer refuses ends the scan of this buffer; the rest of its bytes are
      // dropped.
      if (ts_demux_input(buffer->data + pos, demuxer_) != 0) break;
      pos += TS_PACKET_SIZE;
    }
    // Frames are taken in the order they completed. Only AAC, H.264 and H.265 reach the hub; other
    // stream types are released unused.
    while (!demuxer_->completed.empty()) {
      ts_demux_frame* frame = demuxer_->completed.front();
      demuxer_->completed.pop_front();
      switch (frame->stream_type) {
        case TS_STREAM_AAC:
          put_aac(*frame);
          break;
        case TS_STREAM_H264:
          put_h264(*frame);
          break;
        case TS_STREAM_H265:
          put_h265(*frame);
          break;
        default:
          break;
      }
      ts_demux_release_frame(demuxer_, frame);
    }
    // Every buffer taken this pass goes back to the publisher once it has been demuxed.
    publisher->return_buffer(buffer);
  }
  return true;
}

// The sink side of the converter: messages go to the hub session only while one is stored.
bool SRTApplication::hub_ready() { return hub_publisher_.load() != nullptr; }

void SRTApplication::hub_set_audio_codec(int32_t codec) {
  RTMPBridgeSession* hub = hub_publisher_.load();
  // The codec is set only while it is still -1, so the first codec reported stays for the life of
  // the hub session.
  if (hub && hub->audio_codec == -1) hub->set_audio_codec(codec);
}

void SRTApplication::hub_set_video_codec(int32_t codec) {
  RTMPBridgeSession* hub = hub_publisher_.load();
  if (hub && hub->video_codec == -1) hub->set_video_codec(codec);
}

void SRTApplication::hub_put_audio(const uint8_t* data, uint32_t length, const rtmp_audio_hdr& header) {
  if (RTMPBridgeSession* hub = hub_publisher_.load()) hub->put_audio(data, length, header);
}

void SRTApplication::hub_put_video(const uint8_t* data, uint32_t length, const rtmp_video_hdr& header) {
  if (RTMPBridgeSession* hub = hub_publisher_.load()) hub->put_video(data, length, header);
}

int SRTApplication::put_aac(const ts_demux_frame& frame) {
  return converter_.put_aac(reinterpret_cast<const uint8_t*>(frame.payload.data()), frame.payload.size(), frame.pts);
}

int SRTApplication::put_h264(const ts_demux_frame& frame) {
  return converter_.put_video(true, reinterpret_cast<const uint8_t*>(frame.payload.data()), frame.payload.size(),
                              frame.pts, frame.dts);
}

int SRTApplication::put_h265(const ts_demux_frame& frame) {
  return converter_.put_video(false, reinterpret_cast<const uint8_t*>(frame.payload.data()), frame.payload.size(),
                              frame.pts, frame.dts);
}
