// Registries of a stream application and its forwarding state.
#include "rtmp/app_base.h"

#include <algorithm>
#include <cstdio>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "foundation/string_util.h"
#include "media/codec_config.h"
#include "media/hevc_hvcc.h"
#include "rtmp/flv_codec_util.h"
#include "rtmp/rtmp_application.h"
#include "rtmp/rtmp_manager.h"

// created_tick is where check_forward_retry counts its retry interval from.
RTMPAppBase::RTMPAppBase() : created_tick(Brennick::tick_count()) { notify_lock.Init(); }

RTMPAppBase::~RTMPAppBase() = default;

std::string RTMPAppBase::describe() const {
  char address[32];
  // The object's address tells apart applications that have the same URL in the log.
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(this));
  return std::string("rtmp-app(obj: ") + address + ", url: " + url + ")";
}

void RTMPAppBase::add_player(RTMPSession* session) {
  if (!session) return;
  CAutoLock guard(subscriber_lock);
  // A session already in the list is ignored, so its playback state is not reset again.
  if (std::find(players.begin(), players.end(), session) != players.end()) return;
  // The session's flags are reset, and it is added while subscriber_lock is held, so media
  // delivery under the same lock does not see it half set up.
  session->set_application(static_cast<RTMPApplication*>(this));
  // A (re)starting player begins from a key frame of its own.
  session->paused = false;
  session->video_started = false;
  session->audio_header_sent = false;
  session->gop_catchup = false;
  session->gop_lag = 0;
  session->waiting_since = Brennick::tick_count();
  players.push_back(session);
  if (publisher) {
    std::string body;
    publisher->build_metadata(body);
    // If a publisher is present, a new player first gets its metadata, built fresh, as message
    // type 18 (AMF0 data).
    session->send_packet(18, 1, body, 0, 5);
  }
}

void RTMPAppBase::delete_player(RTMPSession* session) {
  CAutoLock guard(subscriber_lock);
  auto it = std::find(players.begin(), players.end(), session);
  if (it != players.end()) players.erase(it);
}

void RTMPAppBase::add_flv(flv_subscriber* session) {
  CAutoLock guard(subscriber_lock);
  // Without flv_swap the session is silently ignored.
  if (flv_swap) flv_swap->add_flv(session);
}

void RTMPAppBase::delete_flv(flv_subscriber* session) {
  CAutoLock guard(subscriber_lock);
  if (flv_swap) flv_swap->delete_flv(session);
}

void RTMPAppBase::add_notify_audio(const void* key, notify_fn listener) {
  CAutoLock guard(notify_lock);
  // Adding does not look for duplicate keys; deleting removes only the first entry with that key.
  audio_notify.emplace_back(key, std::move(listener));
  LogInfo("%s add notify audio.", describe().c_str());
}

void RTMPAppBase::add_notify_video(const void* key, notify_fn listener) {
  CAutoLock guard(notify_lock);
  video_notify.emplace_back(key, std::move(listener));
  LogInfo("%s add notify video.", describe().c_str());
}

namespace {
// Removes at most one entry and reports whether one was found, so callers log only real removals.
bool remove_listener(std::vector<std::pair<const void*, RTMPAppBase::notify_fn>>& list, const void* key) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == key) {
      list.erase(it);
      return true;
    }
  }
  return false;
}
}  // namespace

void RTMPAppBase::delete_notify_audio(const void* key) {
  CAutoLock guard(notify_lock);
  if (remove_listener(audio_notify, key)) LogInfo("%s delete notify audio.", describe().c_str());
}

void RTMPAppBase::delete_notify_video(const void* key) {
  CAutoLock guard(notify_lock);
  if (remove_listener(video_notify, key)) LogInfo("%s delete notify video.", describe().c_str());
}

void RTMPAppBase::recycle_buffer(SharedBuffer* buffer) {
  // A null buffer is ignored.
  if (buffer) buffer_cache.put(buffer);
}

::audio_info RTMPAppBase::audio_description() {
  ::audio_info info;
  std::string header;
  uint32_t codec;
  {
    // The header and codec are copied under the lock and parsed after it is released, so parsing
    // does not hold up subscribers.
    CAutoLock guard(subscriber_lock);
    header = aac_header;
    codec = audio_codec;
  }
  info.text = flv_audio_codec_name(codec);
  // With a header of at least 4 bytes, the first byte gives the FLV sound flags and the rest is
  // parsed as AAC config.
  if (header.size() >= 4) {
    flv_parse_sound_flags(static_cast<uint8_t>(header[0]), info);
    aac_parse_flv_config(header, info);
  } else if (codec == 7 || codec == 8) {
    info.bits = 1;
    info.channels = 1;
    info.sample_rate = 8000;
  }
  return info;
}

::video_info RTMPAppBase::video_description() {
  ::video_info info;
  std::string header;
  uint32_t codec;
  {
    CAutoLock guard(subscriber_lock);
    header = video_header;
    codec = video_codec;
  }
  info.codec = flv_video_codec_name(codec);
  // A header of 13 bytes or fewer gives only the codec name, with width, height and fps left at
  // their defaults.
  if (header.size() <= 13) return info;
  // H.265 is recognised either by the hvc1 fourcc or by the configured codec id, and FLV codec id
  // 7 (AVC) goes to the SPS parser.
  if (static_cast<int32_t>(codec) == kFourccHvc1 || codec == g_rtmp_config.codech265) {
    hvcc_record record;
    video_param_sets sets;
    if (hevc_parse_hevc_seq_header(header, record, sets) == 0) {
      info.width = record.width;
      info.height = record.height;
      info.fps = record.fps;
    }
  } else if (codec == 7) {
    int32_t width = 0, height = 0, fps = 0;
    if (h264_parse_sps_size_fps(false, header, width, height, fps)) {
      info.width = width;
      info.height = height;
      info.fps = fps;
    }
  }
  return info;
}

size_t RTMPAppBase::player_count() {
  CAutoLock guard(subscriber_lock);
  return players.size();
}

size_t RTMPAppBase::forward_count() {
  CAutoLock guard(subscriber_lock);
  return forwards.size();
}

// ---- forwarding ----

namespace {
forward_task task_of(const policy_rule& rule, const policy_forward& entry) {
  forward_task task;
  task.rtmps = entry.rtmps;
  task.kind = rule.kind;
  task.target = entry.target;
  task.rewrite = entry.rewrite;
  return task;
}
}  // namespace

void RTMPAppBase::resolve_forwards(RTMPSession* session) {
  if (!session || !manager_) return;
  policy_table urls, vhosts;
  manager_->get_policy(urls, vhosts);
  if (urls.empty() && vhosts.empty()) return;
  const std::string app_key = strReplaceAll(session->app_url, ":1935/", "/");
  auto vhost = vhosts.find(app_key);
  if (vhost != vhosts.end()) {
    // The vhost rule matches the application and the URL rule matches app plus stream, and both
    // can add tasks. A kind that does not fit its table is logged but still used.
    if (vhost->second.kind != kRuleVhost)
      LogInfo("%s do you config wrong forward vhost(%s)???", describe().c_str(), vhost->first.c_str());
    for (const policy_forward& entry : vhost->second.forwards) pending_forwards.push_back(task_of(vhost->second, entry));
  }
  const std::string stream_key = strReplaceAll(session->app_url + "/" + session->stream_name, ":1935/", "/");
  auto rule = urls.find(stream_key);
  if (rule != urls.end()) {
    if (rule->second.kind == kRuleVhost)
      LogInfo("%s do you config wrong forward url(%s)???", describe().c_str(), rule->first.c_str());
    for (const policy_forward& entry : rule->second.forwards) pending_forwards.push_back(task_of(rule->second, entry));
  }
}

void RTMPAppBase::build_forwards() {
  std::deque<forward_task> tasks;
  std::string stream_name, peer;
  AMFObject connect_object;
  {
    // The publisher's details are copied and the pending tasks taken out under the lock;
    // connecting then runs without it.
    CAutoLock guard(subscriber_lock);
    if (!publisher) return;
    stream_name = publisher->stream_name;
    connect_object = publisher->connect_object;
    peer = publisher->peer_address_text();
    tasks.swap(pending_forwards);
  }
  std::deque<forward_task> kept;
  const auto factory = hub_outputs().start_forward;  // a copy: tests swap factories
  for (forward_task& task : tasks) {
    // A task with no tries left is dropped for good, since it is neither started nor kept.
    if (task.tries == 0) continue;
    bool running = false;
    {
      CAutoLock guard(subscriber_lock);
      for (RTMPForwardBase* forward : forwards) running = running || forward->matches(task);
    }
    // A task that is already running is also dropped from the queue and not kept.
    if (running) continue;
    --task.tries;
    std::string publish_url = task.rewrite;
    if (!publish_url.empty() && task.kind == kRuleVhost) publish_url += "/" + stream_name;
    // A stream that reached us through a forward of a server like this one
    // must not be sent back to where it came from.
    auto origin = connect_object.find("corvane");
    if (origin != connect_object.end()) {
      const std::string* port = origin->second.string_ptr();
      // A non-string value under the key drops the task.
      if (!port) continue;
      const std::string loop = strBeforeLast(peer, ":") + ":" + *port;
      if (task.target.find(loop) != std::string::npos) {
        LogInfo("%s filter loopback forward(%s)", describe().c_str(), loop.c_str());
        continue;
      }
    }
    RTMPForwardBase* forward = factory ? factory(*this, task, publish_url) : nullptr;
    if (!forward) {  // the factory has logged why; the task keeps its tries
      kept.push_back(task);
      continue;
    }
    bool attached = false;
    {
      CAutoLock guard(subscriber_lock);
      // The publisher may have left while we were connecting.
      if (publisher) {
        forwards.push_back(forward);
        attached = true;
        LogInfo("%s add forward(%p)", describe().c_str(), static_cast<void*>(forward));
      }
    }
    if (!attached) {
      // Not attached, so it is stopped and deleted here, outside the lock.
      forward->stop();
      delete forward;
    }
  }
  CAutoLock guard(subscriber_lock);
  // Kept tasks go back in front of any tasks queued while this ran.
  pending_forwards.insert(pending_forwards.begin(), kept.begin(), kept.end());
  build_requested = false;
}

void RTMPAppBase::recycle_forwards() {
  std::deque<RTMPForwardBase*> closed;
  {
    CAutoLock guard(subscriber_lock);
    for (auto it = forwards.begin(); it != forwards.end();) {
      if ((*it)->is_closed()) {
        // A closed forward is queued again as a task, so the next build can restart it.
        pending_forwards.push_back((*it)->make_task());
        closed.push_back(*it);
        it = forwards.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Stopping and deleting happen after the lock is released.
  for (RTMPForwardBase* forward : closed) {
    LogInfo("%s recycle forward(%p)!", describe().c_str(), static_cast<void*>(forward));
    forward->stop();
    delete forward;
  }
}

void RTMPAppBase::check_forward_retry() {
  CAutoLock guard(subscriber_lock);
  if (build_requested) return;
  // The interval counts from when the application was created, not from the last attempt, so once
  // it has passed every call with pending tasks requests a build.
  if (Brennick::tick_count() - created_tick < retry_interval) return;
  if (!pending_forwards.empty()) build_requested = true;
}

void RTMPAppBase::reevaluate_forwards(const policy_table& urls, const policy_table& vhosts) {
  std::deque<RTMPForwardBase*> dropped;
  {
    CAutoLock guard(subscriber_lock);
    if (!publisher) return;
    std::vector<forward_task> wanted;
    auto vhost = vhosts.find(strReplaceAll(publisher->app_url, ":1935/", "/"));
    if (vhost != vhosts.end())
      for (const policy_forward& entry : vhost->second.forwards) wanted.push_back(task_of(vhost->second, entry));
    auto rule = urls.find(strReplaceAll(publisher->app_url + "/" + publisher->stream_name, ":1935/", "/"));
    if (rule != urls.end()) {
      for (const policy_forward& entry : rule->second.forwards) {
        wanted.push_back(task_of(rule->second, entry));
        // Tasks from the URL rule are marked as URL tasks, so matches compares them under that
        // kind.
        wanted.back().kind = kRuleUrl;
      }
    }
    for (const forward_task& task : wanted) {
      bool running = false;
      for (RTMPForwardBase* forward : forwards) running = running || forward->matches(task);
      if (running) continue;
      // Any wanted task that is not running is queued, and build_requested is set so the next
      // build starts it.
      pending_forwards.push_back(task);
      build_requested = true;
      LogInfo("%s dynamic add forward(%s)", describe().c_str(), task.target.c_str());
    }
    // A forward that matches no wanted task is removed from the list, then stopped and deleted
    // after the lock is released.
    for (auto it = forwards.begin(); it != forwards.end();) {
      bool keep = false;
      for (const forward_task& task : wanted) keep = keep || (*it)->matches(task);
      if (keep) {
        ++it;
      } else {
        dropped.push_back(*it);
        it = forwards.erase(it);
      }
    }
  }
  for (RTMPForwardBase* forward : dropped) {
    LogInfo("%s dynamic recycle forward(%p)!", describe().c_str(), static_cast<void*>(forward));
    forward->stop();
    delete forward;
  }
}

void RTMPAppBase::exec_forward(const forward_task& request) {
  CAutoLock guard(subscriber_lock);
  // A duplicate is found by target alone in the queue, but by matches against running forwards.
  for (const forward_task& task : pending_forwards)
    if (task.target == request.target) return;
  for (RTMPForwardBase* forward : forwards)
    if (forward->matches(request)) return;
  build_requested = true;
  pending_forwards.push_back(request);
  LogInfo("%s exec forward task(%s)", describe().c_str(), request.target.c_str());
}

void RTMPAppBase::add_forward(RTMPForwardBase* forward) {
  CAutoLock guard(subscriber_lock);
  // Duplicates are not checked.
  forwards.push_back(forward);
  LogInfo("%s add forward(%p)", describe().c_str(), static_cast<void*>(forward));
}

void RTMPAppBase::delete_forward(RTMPForwardBase* forward) {
  CAutoLock guard(subscriber_lock);
  auto it = std::find(forwards.begin(), forwards.end(), forward);
  if (it == forwards.end()) return;
  // The forward is only taken off the list; it is not stopped or deleted here.
  forwards.erase(it);
  LogInfo("%s delete forward(%p)", describe().c_str(), static_cast<void*>(forward));
}

bool RTMPAppBase::forward_build_due() {
  CAutoLock guard(subscriber_lock);
  // True when either flag asks for a build; build_forwards clears only build_requested.
  return forwards_pending || build_requested;
}
