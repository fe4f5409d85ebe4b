// Stream application: publisher life, outputs, metadata, upkeep, status.
#include "rtmp/rtmp_application.h"

#include <unistd.h>

#include <algorithm>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/stream_url.h"
#include "rtmp/flv_codec_util.h"
#include "rtmp/rtmp_manager.h"

namespace {
bool is_number(const AMFValue& value) { return value.kind() == AMF_NUMBER || value.kind() == AMF_INTEGER; }
double number_of(const AMFValue& value) {
  return value.kind() == AMF_INTEGER ? static_cast<double>(value.as_integer()) : value.as_number();
}
uint32_t to_u32(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(value);
}
}  // namespace

RTMPApplication::RTMPApplication(RTMPManager* manager) {
  manager_ = manager ? manager : &RTMPManager::instance();
  subscriber_lock.Init();
  // Installed once: a publisher replacing another must not swap the callable
  // under a pass that is running it.
  app_swap.consumer = [this](SwapOutTask::queue_type& queue) { consume(queue); };
  // A publisher's receive runs the fan-out itself when no pass is running
  // (one wake-up per message fewer); bridged sources still hand it over.
  app_swap.allow_caller_runs(true);
}

RTMPApplication::~RTMPApplication() {
  trim_gop(true);
  app_swap.stop();
  detached_state state;
  {
    CAutoLock guard(subscriber_lock);
    state.io_swap = std::exchange(io_swap, nullptr);
    if (flv_swap) flv_swap->close_all();
    state.flv_swap = std::exchange(flv_swap, nullptr);
    state.fwd_swap = std::exchange(fwd_swap, nullptr);
    state.srt_bridge = std::exchange(srt_bridge, nullptr);
    state.rtsp_bridge = std::exchange(rtsp_bridge, nullptr);
    state.forwards.swap(forwards);
    state.gop.swap(gop_cache);
  }
  release_detached(state);
}

void RTMPApplication::set_url(const std::string& stream_url) {
  if (!subscriber_lock.IsInitialized()) subscriber_lock.Init();
  {
    CAutoLock guard(subscriber_lock);
    url = stream_url;
    ready = true;
  }
  send_cache.prefill();
}

std::string RTMPApplication::get_url() {
  CAutoLock guard(subscriber_lock);
  return url;
}

void RTMPApplication::set_publisher(RTMPSession* session, bool is_main_stream) {
  // The swap runs before the publisher is visible, so its first message
  // already finds its thread.
  app_swap.set_policy(describe() + " app swap", g_rtmp_config.swapsize);
  app_swap.restart();
  manager_->add_swap_task(&app_swap);

  CAutoLock guard(subscriber_lock);
  main_stream = is_main_stream;
  publisher = session;
  if (!session) return;
  session->set_application(this);
  StreamUrl parsed;
  const std::string session_url = session->get_url();
  if (!parsed.parse(session_url)) {
    LogInfo("%s parse url failed(%s)", describe().c_str(), session_url.c_str());
    return;
  }
  resolve_forwards(session);
  start_outputs(parsed, session->source.kind);
  if ((session->source.kind == kSourceRtsp || session->source.kind == kSourceSrt) && !forwards_pending &&
      !pending_forwards.empty())
    forwards_pending = true;
  for (RTMPSession* player : players) {
    send_publish_notify(*player);
    player->gop_lag = 0;
    // Cached feeding belonged to the previous publisher's cache; the new
    // stream reaches the player live, its headers as changed headers.
    player->gop_catchup = false;
  }
}

void RTMPApplication::start_outputs(const StreamUrl& parsed, uint8_t source_kind) {
  const hub_output_factories& factories = hub_outputs();
  if ((g_rtmp_config.hashls || g_rtmp_config.hasdash || g_http_config.recmode == 1) && !io_swap &&
      factories.new_swap_io)
    io_swap = factories.new_swap_io(*this, parsed);
  if (g_rtmp_config.hasflv && !flv_swap && factories.new_swap_flv) flv_swap = factories.new_swap_flv(*this);
  const bool want_rtsp = g_rtmp_config.hasrtsp && g_rtsp_config.enable && source_kind != kSourceRtsp;
  const bool want_srt = g_rtmp_config.hassrt && g_srt_config.enable && source_kind != kSourceSrt;
  if (!fwd_swap && (want_rtsp || want_srt) && factories.new_swap_fwd) fwd_swap = factories.new_swap_fwd(*this);
  if (want_rtsp && !rtsp_bridge && factories.new_rtsp_bridge) {
    rtsp_bridge = factories.new_rtsp_bridge(*this, parsed, fwd_swap);
    if (rtsp_bridge)
      LogInfo("%s add rtsp(%p)", describe().c_str(), static_cast<void*>(rtsp_bridge));
    else
      LogInfo("%s build rtsp source failed", describe().c_str());
  }
  if (want_srt && !srt_bridge && factories.new_srt_bridge) {
    if (!parsed.srtAddress().empty()) srt_bridge = factories.new_srt_bridge(*this, parsed, fwd_swap);
    if (srt_bridge)
      LogInfo("%s add srt(%p)", describe().c_str(), static_cast<void*>(srt_bridge));
    else
      LogInfo("%s build srt source failed", describe().c_str());
  }
}

RTMPSession* RTMPApplication::get_publisher() {
  CAutoLock guard(subscriber_lock);
  return publisher;
}

bool RTMPApplication::delete_publisher(RTMPSession* session) {
  {
    CAutoLock guard(subscriber_lock);
    // A second publisher that was refused, or a session that already left,
    // must not tear down the real publisher's stream.
    if (!session || publisher != session) return false;
  }
  // Stopped before the lock: no fan-out pass runs while the state goes.
  // What the publisher sent before it left still goes out first.
  app_swap.finish();
  detached_state state;
  {
    CAutoLock guard(subscriber_lock);
    if (publisher != session) return false;
    const uint8_t kind = session->source.kind;
    detach_publisher(state);
    // Players learn that the stream ended; those that stay are fed again
    // when a publisher returns.
    for (RTMPSession* player : players) {
      send_unpublish_notify(*player);
      player->waiting_since = Brennick::tick_count();
    }
    if (kind == kSourceSip || kind == kSourceMpegts) {
      for (RTMPSession* player : players) player->close_session();
    }
  }
  release_detached(state);
  return true;
}

namespace {

// User control event (0 Stream Begin, 1 Stream EOF) for message stream 1.
std::string user_control(uint8_t event) { return std::string("\x00", 1) + char(event) + std::string("\x00\x00\x00\x01", 4); }

}  // namespace

void RTMPApplication::send_unpublish_notify(RTMPSession& player) {
  std::string payload;
  amf_write_on_status(payload, "status", "NetStream.Play.UnpublishNotify", url + " is now unpublished.");
  player.send_packet(20, 1, payload, 0, 5);
  player.send_packet(4, 0, user_control(1), 0, 2);
}

void RTMPApplication::send_publish_notify(RTMPSession& player) {
  player.send_packet(4, 0, user_control(0), 0, 2);
  std::string payload;
  amf_write_on_status(payload, "status", "NetStream.Play.PublishNotify", url + " is now published.");
  player.send_packet(20, 1, payload, 0, 5);
}

RTMPSession* RTMPApplication::kick_publisher() {
  RTMPSession* session = get_publisher();
  return session && delete_publisher(session) ? session : nullptr;
}

void RTMPApplication::detach_publisher(detached_state& out) {
  forwards_pending = false;
  build_requested = false;
  pending_forwards.clear();
  if (publisher) publisher->set_application(nullptr);
  publisher = nullptr;
  // A returning publisher may bring other codecs: nothing of this one may
  // linger (a stale video flag would hold back audio from new players).
  aac_header.clear();
  video_header.clear();
  audio_codec = 17;
  video_codec = 0;
  audio_header_seen = false;
  video_header_seen = false;
  audio_header_changed = false;
  video_header_changed = false;
  gop_key_frames = 0;
  gop_video_frames = 0;
  gop_bytes = 0;
  frames_since_key = 0;
  gop_size = 0;
  last_key_time = 0;
  gop_duration = 0;
  out.io_swap = std::exchange(io_swap, nullptr);
  // Disconnected here, under the lock: a subscriber's close path removes it
  // through this lock before the connection is destroyed, so only now are
  // all listed subscribers certainly alive.
  if (flv_swap) flv_swap->close_all();
  out.flv_swap = std::exchange(flv_swap, nullptr);
  out.fwd_swap = std::exchange(fwd_swap, nullptr);
  out.srt_bridge = std::exchange(srt_bridge, nullptr);
  out.rtsp_bridge = std::exchange(rtsp_bridge, nullptr);
  out.gop.swap(gop_cache);
  out.forwards.swap(forwards);
}

void RTMPApplication::release_detached(detached_state& state) {
  for (SharedBuffer* buffer : state.gop) {
    if (buffer->hold_count) --buffer->hold_count;
    buffer_cache.put(buffer);
  }
  state.gop.clear();
  for (RTMPForwardBase* forward : state.forwards) {
    LogInfo("%s delete forward(%p)!", describe().c_str(), static_cast<void*>(forward));
    forward->stop();
    delete forward;
  }
  state.forwards.clear();
  // Outputs and bridges are stopped outside the lock: stopping a swap waits
  // for its thread's pass, which may be waiting for this application.
  if (state.io_swap) {
    state.io_swap->stop();
    delete state.io_swap;
    remove_empty_live_folder();
  }
  // Its subscribers were disconnected when it was taken out, under the lock.
  delete state.flv_swap;
  if (state.fwd_swap) {
    state.fwd_swap->stop();
    delete state.fwd_swap;
  }
  if (state.srt_bridge) {
    state.srt_bridge->close();
    delete state.srt_bridge;
  }
  if (state.rtsp_bridge) {
    state.rtsp_bridge->close();
    delete state.rtsp_bridge;
  }
  state = detached_state();
}

// The segment writers leave their stream folder ("live/<host>/<stream>")
// behind once they have removed their files; an empty one, and its host
// folder when that is empty too, goes with the stream.
void RTMPApplication::remove_empty_live_folder() {
  StreamUrl parsed;
  if (g_http_config.livepath.empty() || !parsed.parse(get_url())) return;
  std::string host = parsed.host();
  for (char& c : host)
    if (c == ':') c = '-';
  if (!is_safe_path_name(host) || !is_safe_path_name(parsed.stream)) return;
  const std::string root = native_path(g_http_config.livepath);
  const std::string host_folder = root + (root.empty() || root.back() == '/' ? "" : "/") + host;
  // rmdir removes only empty folders: anything still written there stays.
  if (::rmdir((host_folder + "/" + parsed.stream).c_str()) == 0) ::rmdir(host_folder.c_str());
}

bool RTMPApplication::is_empty() {
  CAutoLock guard(subscriber_lock);
  if (publisher || !players.empty() || !forwards.empty()) return false;
  return !flv_swap || !g_rtmp_config.hasflv || flv_swap->subscriber_count() == 0;
}

bool RTMPApplication::on_media(SharedBuffer* buffer) {
  if (!buffer) return true;
  if (!app_swap.push(buffer)) buffer_cache.put(buffer);
  return true;
}

bool RTMPApplication::on_metadata() { return metadata_pass(false); }
bool RTMPApplication::update_metadata() {
  if (!metadata_pass(true)) return false;
  // Forwards start as soon as the stream is described, on a builder thread,
  // so that the target gets the stream from its start.
  if (forward_build_due()) manager_->build_forwards_now(get_url());
  return true;
}

bool RTMPApplication::metadata_pass(bool to_players) {
  CAutoLock guard(subscriber_lock);
  if (!publisher) return false;
  std::string body;
  publisher->build_metadata(body);
  const AMFObject& metadata = publisher->metadata;
  AMFValue rate = amf_get(metadata, "framerate");
  if (!is_number(rate)) rate = amf_get(metadata, "fps");
  if (is_number(rate)) fps = to_u32(number_of(rate));
  const AMFValue video_id = amf_get(metadata, "videocodecid");
  if (video_codec == 0 && is_number(video_id)) video_codec = to_u32(number_of(video_id));
  const AMFValue audio_id = amf_get(metadata, "audiocodecid");
  if (audio_codec == 17 && is_number(audio_id)) audio_codec = to_u32(number_of(audio_id));
  if (to_players) {
    for (RTMPSession* player : players) player->send_packet(18, 1, body, 0, 5);
    for (RTMPForwardBase* forward : forwards) {
      if (!forward->is_closed() && forward->is_publishing()) forward->send_packet(18, 1, body, 0, 5);
    }
  }
  if (g_rtmp_config.hasflv && flv_swap) flv_swap->send_metadata(body);
  const uint8_t audio = metadata_codec(metadata, "audiocodecid");
  const uint8_t video = metadata_codec(metadata, "videocodecid");
  if (io_swap) io_swap->set_codecs(audio, video);
  if (srt_bridge) srt_bridge->set_codecs(audio, video);
  // An RTMP publisher's forwards are built once its metadata is known.
  if (to_players && !forwards_pending && !pending_forwards.empty()) forwards_pending = true;
  return true;
}

bool RTMPApplication::housekeeping() {
  trim_gop(false);
  check_idle();
  recycle_forwards();
  check_forward_retry();
  return forward_build_due();
}

void RTMPApplication::check_idle() {
  CAutoLock guard(subscriber_lock);
  // A copy: an idle close may take the session out of the list.
  RTMPSession* source = publisher;
  std::vector<RTMPSession*> list(players.begin(), players.end());
  if (source) {
    source->check_max_idle();
    for (RTMPSession* player : list) player->check_max_idle();
    return;
  }
  // Without a publisher players are silent by nature: they wait for one
  // (a publisher that reconnects, or one that has not started yet) up to
  // rtmp/playwait, then learn that the stream is not there.
  const uint32_t now = Brennick::tick_count();
  for (RTMPSession* player : list) {
    if (!player->has_socket() || now - player->waiting_since < g_rtmp_config.playwait * 1000u) continue;
    std::string payload;
    amf_write_on_status(payload, "error", "NetStream.Play.StreamNotFound", url + " is not published.");
    player->send_packet(20, 1, payload, 0, 5);
    std::string text;
    LogInfo("%s closed(no publisher for %u s).", player->describe(text, false).c_str(), g_rtmp_config.playwait);
    player->close_session();
  }
}

bool RTMPApplication::has_audio() {
  CAutoLock guard(subscriber_lock);
  return audio_header_seen || in_audio_set(audio_codec);
}

bool RTMPApplication::has_video() {
  CAutoLock guard(subscriber_lock);
  return video_header_seen;
}

size_t RTMPApplication::gop_cache_size() {
  CAutoLock guard(subscriber_lock);
  return gop_cache.size();
}

// ---- status ----

namespace {
template <typename List, typename Describe>
void list_outputs(std::vector<stream_output>& out, int32_t kind, const List& list, const char* summary,
                  Describe describe) {
  if (list.size() < 9) {
    for (auto* item : list) out.push_back({kind, "", describe(item)});
  } else {
    out.push_back({kind, "", std::string(summary) + "(obj: all, size: " + std::to_string(list.size()) + ")"});
  }
}
}  // namespace

void RTMPApplication::fill_stream_info(stream_info& info) {
  info = stream_info();
  std::string pools = buffer_cache.status("task: ");
  info.audio = audio_description();
  info.video = video_description();
  CAutoLock guard(subscriber_lock);
  if (fwd_swap) pools += fwd_swap->pool_status(", fwd: ");
  if (publisher) {
    info.owner = this;
    info.frames_since_key = frames_since_key;
    info.gop_key_frames = gop_key_frames;
    info.gop_size = gop_size;
    info.last_key_time = last_key_time;
    info.gop_duration = gop_duration;
    info.pools = pools;
    info.record = publisher->record;
    info.source = stream_source_name(publisher->source);
    info.address = publisher->peer_address_text();
    info.uptime = publisher->uptime_text();
    info.viewers.push_back({static_cast<int32_t>(players.size()), "rtmp"});
    info.viewers.push_back({static_cast<int32_t>(forwards.size()), "fwd"});
    if (g_rtmp_config.hashls || g_rtmp_config.hasdash) {
      info.viewers.push_back({io_swap ? static_cast<int32_t>(io_swap->viewer_count(kOutputHls)) : 0, "hls"});
      info.viewers.push_back({io_swap ? static_cast<int32_t>(io_swap->viewer_count(kOutputDash)) : 0, "dash"});
    }
    if (g_rtmp_config.hasflv && flv_swap)
      info.viewers.push_back({static_cast<int32_t>(flv_swap->subscriber_count()), "flv"});
    if (g_rtmp_config.hasrtsp && rtsp_bridge)
      info.viewers.push_back({static_cast<int32_t>(rtsp_bridge->player_count()), "rtsp"});
    if (g_rtmp_config.hassrt && srt_bridge)
      info.viewers.push_back({static_cast<int32_t>(srt_bridge->player_count()), "srt"});
    std::string text;
    const std::string publisher_url = publisher->get_url();
    info.outputs.push_back({kOutputRtmpPublisher, publisher_url, publisher->describe(text, true)});
    if (g_http_config.enable || g_http_config.ssl) {
      const bool secure = g_http_config.ssl;
      std::string flv = rtmpToHttpUrl(secure, publisher_url, false, ".flv");
      info.outputs.push_back({kOutputHttpFlv, flv, "http-flv(obj: all, url: " + flv + ")"});
      std::string ws = rtmpToHttpUrl(secure, publisher_url, true, ".flv");
      info.outputs.push_back({kOutputWebSocketFlv, ws, "websock-flv(obj: all, url: " + ws + ")"});
      std::string rtc = rtmpToHttpUrl(secure, publisher_url, false, ".wms");
      info.outputs.push_back({kOutputWebRtc, rtc, "rtmp-webrtc(obj: all, url: " + rtc + ")"});
    }
  }
  if (io_swap) io_swap->describe_outputs(info.outputs);
  const stream_source* source = publisher ? &publisher->source : nullptr;
  if (rtsp_bridge)
    info.outputs.push_back({kOutputRtsp, rtsp_bridge->get_url(), rtsp_bridge->describe()});
  else if (source && source->kind == kSourceRtsp)
    info.outputs.push_back({kOutputRtsp, source->text, "rtsp-src(obj: all, url: " + source->text + ")"});
  if (srt_bridge)
    info.outputs.push_back({kOutputSrt, srt_bridge->get_url(), srt_bridge->describe()});
  else if (source && source->kind == kSourceSrt)
    info.outputs.push_back({kOutputSrt, source->text, "srt-src(obj: all, url: " + source->text + ")"});
  list_outputs(info.outputs, kOutputRtmpPlayer, players, "rtmp-player", [](RTMPSession* player) {
    std::string text;
    return player->describe(text, true);
  });
  list_outputs(info.outputs, kOutputRtmpForward, forwards, "rtmp-forward", [](RTMPForwardBase* forward) {
    std::string text;
    return forward->describe(text, false);
  });
  if (g_rtmp_config.hasflv && flv_swap) {
    std::vector<stream_output> subscribers;
    flv_swap->describe_subscribers(subscribers);
    if (subscribers.size() < 9)
      info.outputs.insert(info.outputs.end(), subscribers.begin(), subscribers.end());
    else
      info.outputs.push_back(
          {kOutputHttpFlv, "", "http-flv(obj: all, size: " + std::to_string(subscribers.size()) + ")"});
  }
}

void RTMPApplication::viewer_counts(std::deque<std::string>& list) {
  CAutoLock guard(subscriber_lock);
  list.push_back("rtmp:" + std::to_string(players.size()));
  list.push_back("fwd:" + std::to_string(forwards.size()));
  if (g_rtmp_config.hashls || g_rtmp_config.hasdash) {
    list.push_back("hls:" + std::to_string(io_swap ? io_swap->viewer_count(kOutputHls) : 0));
    list.push_back("dash:" + std::to_string(io_swap ? io_swap->viewer_count(kOutputDash) : 0));
  }
  if (g_rtmp_config.hasflv && flv_swap) list.push_back("flv:" + std::to_string(flv_swap->subscriber_count()));
  if (g_rtmp_config.hasrtsp && rtsp_bridge) list.push_back("rtsp:" + std::to_string(rtsp_bridge->player_count()));
  if (g_rtmp_config.hassrt && srt_bridge) list.push_back("srt:" + std::to_string(srt_bridge->player_count()));
}
