// The GB28181 service: platforms, the device registry and its housekeeping.
#include "sip/sip_manager.h"

#include <algorithm>
#include <functional>
#include <cstdio>

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "foundation/xml_doc.h"
#include "sip/sip_application.h"

namespace {

// Leading decimal digits; none gives 0.
uint32_t read_unsigned(const std::wstring& text) {
  // Accumulates in 64 bits and clamps at 0xFFFFFFFF on every digit, so a long run of digits
  // saturates instead of wrapping. For example, "12s" reads as 12, and "abc" or an empty text
  // reads as 0.
  uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') break;
    value = value * 10 + static_cast<uint64_t>(c - L'0');
    if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

// out is reset first, so after a false return, or for any element the file lacks, the caller sees
// the defaults with has_* false. Each lookup starts from ResetMainPos, so regtimeout, calltimeout
// and platforms are found in any order among the root's children.
bool gb28181_read_config(const std::wstring& file, gb28181_config& out) {
  out = gb28181_config();
  CXmlDoc doc;
  if (!doc.Load(file)) return false;
  doc.ResetMainPos();
  if (!doc.FindElem(L"gb28181") || !doc.IntoElem()) return false;
  doc.ResetMainPos();
  if (doc.FindElem(L"regtimeout")) {
    out.has_regtimeout = true;
    // A value with no leading digits is still marked present and is stored as 0.
    out.regtimeout = read_unsigned(doc.GetData());
  }
  doc.ResetMainPos();
  if (doc.FindElem(L"calltimeout")) {
    out.has_calltimeout = true;
    out.calltimeout = read_unsigned(doc.GetData());
  }
  doc.ResetMainPos();
  if (doc.FindElem(L"platforms")) {
    out.has_platforms = true;
    if (doc.IntoElem()) {
      // Every platform child becomes one entry, in document order. Attributes are copied without
      // checks, so empty or repeated ids are kept as they are.
      while (doc.FindElem(L"platform")) {
        SipPlatform platform;
        platform.name = doc.GetAttrib(L"name");
        platform.id = doc.GetAttrib(L"id");
        platform.devid = doc.GetAttrib(L"devid");
        platform.realm = doc.GetAttrib(L"realm");
        platform.passwd = doc.GetAttrib(L"passwd");
        out.platforms.push_back(std::move(platform));
      }
      doc.OutOfElem();
    }
  }
  return true;
}

// The file is loaded and edited in place, so every other child of the root survives. Only the old
// platforms element is removed, and a new one is appended in its stead.
bool gb28181_write_platforms(const std::wstring& file, const std::deque<SipPlatform>& platforms) {
  CXmlDoc doc;
  if (!doc.Load(file)) return false;
  doc.ResetMainPos();
  if (!doc.FindElem(L"gb28181") || !doc.IntoElem()) return false;
  doc.ResetMainPos();
  if (!doc.FindElem(L"platforms")) return false;
  doc.RemoveElem();
  // The new element goes after the root's last child.
  doc.ResetMainPos();
  // FindElem with no name moves one sibling per call, so this empty loop stops with the position
  // on the root's last child.
  while (doc.FindElem()) {
  }
  doc.AddElem(L"platforms");
  doc.IntoElem();
  for (const auto& platform : platforms) {
    doc.AddElem(L"platform");
    // Attributes are written in a different order from the one they are read in; reading looks
    // each one up by name, so the order does not matter.
    doc.SetAttribAt(L"id", platform.id);
    doc.SetAttribAt(L"name", platform.name);
    doc.SetAttribAt(L"devid", platform.devid);
    doc.SetAttribAt(L"realm", platform.realm);
    doc.SetAttribAt(L"passwd", platform.passwd);
  }
  // The first OutOfElem leaves platforms and the second leaves the root; then the whole document
  // is saved over the same file.
  doc.OutOfElem();
  doc.OutOfElem();
  return doc.Save(file);
}

SIPManager::SIPManager() { lock_.Init(); }

// The SIP server is stopped before any application. Each application is stopped with the URL built
// from its device's current server host and then deleted; unlike release_application, no hang-up
// is sent here.
SIPManager::~SIPManager() {
  server_.stop();
  for (auto& device : devices_) {
    for (auto& [channel_id, application] : device.applications) {
      application->stop(stream_url(device.server_host, channel_id));
      delete application;
    }
  }
}

// A function-local static: built on first use and destroyed at process exit, which runs the
// destructor above.
SIPManager& SIPManager::instance() {
  static SIPManager manager;
  return manager;
}

std::string SIPManager::stream_url(const std::string& host, const std::string& channel_id) {
  return "rtmp://" + host + "/live/" + channel_id;
}

// When the service is disabled nothing starts, and the empty result reads as success, the same as
// a clean start of the server.
std::wstring SIPManager::start() {
  if (!g_sip_config.enable) {
    LogInfo("the sip server disable");
    return {};
  }
  const std::string& ip = g_sip_config.ip;
  LogInfo("the sip server ip: %s, port is: %d",
          !ip.empty() ? ip.c_str() : (g_sock_config.ipv6 ? "::" : "0.0.0.0"), static_cast<int>(g_sip_config.port));
  std::wstring error = server_.start(ip);
  // On success the configured address is replaced by what the server reports as its local address.
  // On failure it stays as configured and the error text is returned.
  if (error.empty()) g_sip_config.ip = server_.local_address(std::string());
  // The configuration is loaded even when the server failed to start.
  load_config();
  return error;
}

std::wstring SIPManager::stop() {
  if (g_sip_config.enable) {
    LogInfo("the sip server stop");
    server_.stop();
  } else {
    LogInfo("the sip server disable");
  }
  return {};
}

// A missing or unreadable file changes nothing. Otherwise only the values present in the file
// replace the current ones. Only the platform list is taken under the lock, since the timeouts are
// atomics.
void SIPManager::load_config() {
  gb28181_config config;
  if (!gb28181_read_config(config_file, config)) return;
  if (config.has_regtimeout) regtimeout = config.regtimeout;
  if (config.has_calltimeout) calltimeout = config.calltimeout;
  if (config.has_platforms) {
    CAutoLock guard(lock_);
    platforms_ = std::move(config.platforms);
  }
}

std::string SIPManager::dump() {
  CAutoLock guard(lock_);
  std::string text = "------------------------------------ sip-manager ------------------------------------\r\n";
  text += "the gb28181 count: " + std::to_string(platforms_.size()) + "\r\n";
  for (const auto& platform : platforms_) {
    text += "  name: " + wideToUtf8(platform.name) + ", id: " + wideToUtf8(platform.id) +
            ", dev: " + wideToUtf8(platform.devid) + "\r\n";
  }
  return text;
}

// Appends to out without clearing it; always returns 0.
int SIPManager::get_platforms(std::deque<SipPlatform>& out) {
  CAutoLock guard(lock_);
  for (const auto& platform : platforms_) out.push_back(platform);
  return 0;
}

// Device ids are copied under the lock. Then each device whose id no platform lists as devid is
// deleted, each deletion taking the lock by itself, so its hang-ups and stops run unlocked. The
// new list replaces the old one only after that.
int SIPManager::set_platforms(const std::deque<SipPlatform>& platforms) {
  std::vector<std::string> ids = device_ids();
  for (const auto& id : ids) {
    const bool listed = std::any_of(platforms.begin(), platforms.end(),
                                    [&](const SipPlatform& p) { return wideToNarrow(p.devid) == id; });
    if (listed) continue;
    LogInfo("sip-manager device(url: %s) reset!", id.c_str());
    delete_device(id);
  }
  CAutoLock guard(lock_);
  platforms_ = platforms;
  return 0;
}

// A linear scan in which the first platform whose devid equals the user wins. An unknown user
// gives an empty string; find_passwd and find_platform_id below work the same way.
std::string SIPManager::find_realm(const std::string& user) {
  CAutoLock guard(lock_);
  for (const auto& platform : platforms_)
    if (wideToUtf8(platform.devid) == user) return wideToUtf8(platform.realm);
  return {};
}

std::string SIPManager::find_passwd(const std::string& user) {
  CAutoLock guard(lock_);
  for (const auto& platform : platforms_)
    if (wideToUtf8(platform.devid) == user) return wideToUtf8(platform.passwd);
  return {};
}

std::string SIPManager::find_platform_id(const std::string& device_id) {
  CAutoLock guard(lock_);
  for (const auto& platform : platforms_)
    if (wideToUtf8(platform.devid) == device_id) return wideToUtf8(platform.id);
  return {};
}

bool SIPManager::has_platform(const std::string& user) {
  CAutoLock guard(lock_);
  return std::any_of(platforms_.begin(), platforms_.end(),
                     [&](const SipPlatform& p) { return wideToUtf8(p.devid) == user; });
}

std::string SIPManager::server_host_of(const std::string& id) {
  CAutoLock guard(lock_);
  SipDevice* device = find_device_locked(id);
  return device ? device->server_host : std::string();
}

// The caller must hold lock_. The index stores std::list iterators, which stay valid while other
// entries are inserted or erased, so the pointer stays good until its own entry is erased.
SipDevice* SIPManager::find_device_locked(const std::string& id) {
  auto it = device_index_.find(id);
  return it == device_index_.end() ? nullptr : &*it->second;
}

bool SIPManager::add_device(const SipDevice& device) {
  std::deque<std::pair<std::string, SIPApplication*>> stale;
  std::string old_server_host;
  {
    CAutoLock guard(lock_);
    if (SipDevice* existing = find_device_locked(device.id)) {
      // A registration refreshes where the device is; a device that moved
      // (restarted, new port or connection) has lost its calls, so they are
      // hung up and the next housekeeping pass invites it where it is now.
      const bool moved = existing->host != device.host || existing->port != device.port ||
                         existing->connection != device.connection || existing->server_host != device.server_host;
      // The old server host is kept because the stream URLs of the stale applications were built
      // from it.
      old_server_host = existing->server_host;
      existing->host = device.host;
      existing->port = device.port;
      existing->server_host = device.server_host;
      existing->connection = device.connection;
      existing->tick = device.tick;
      // Clearing the backoff lets every channel without an application be invited on the next
      // housekeeping pass.
      existing->backoff.clear();
      if (moved) {
        // The channel list stays. Only the applications are taken out, to be hung up, stopped and
        // deleted after the lock is released.
        stale.swap(existing->applications);
        LogInfo("sip-manager device(url: %s) moved to %s:%s!", device.id.c_str(), device.host.c_str(),
                device.port.c_str());
      }
    } else {
      SipDevice entry;
      entry.id = device.id;
      entry.host = device.host;
      entry.port = device.port;
      entry.server_host = device.server_host;
      entry.connection = device.connection;
      entry.tick = device.tick;
      entry.channels = device.channels;
      // A new device goes to the front and its index entry points at begin(); that iterator stays
      // valid as later devices are pushed in front of it.
      devices_.push_front(std::move(entry));
      device_index_[device.id] = devices_.begin();
      LogInfo("sip-manager add device(url: %s, host: %s:%s)!", device.id.c_str(), device.host.c_str(),
              device.port.c_str());
    }
  }
  // For a device that did not move, stale is empty and nothing is released.
  for (auto& [channel_id, application] : stale)
    release_application(application, old_server_host, device.id, channel_id);
  return true;
}

bool SIPManager::refresh_device(const std::string& id) {
  CAutoLock guard(lock_);
  SipDevice* device = find_device_locked(id);
  if (!device) return false;
  device->tick = Brennick::tick_count();
  return true;
}

bool SIPManager::has_device(const std::string& id) {
  CAutoLock guard(lock_);
  return find_device_locked(id) != nullptr;
}

std::vector<std::string> SIPManager::device_ids() {
  CAutoLock guard(lock_);
  std::vector<std::string> ids;
  for (const auto& device : devices_) ids.push_back(device.id);
  return ids;
}

bool SIPManager::get_device(const std::string& id, SipDevice& out) {
  CAutoLock guard(lock_);
  SipDevice* device = find_device_locked(id);
  if (!device) return false;
  // out is cleared first, so applications or backoff left in it by an earlier use never survive
  // into the copy.
  out = SipDevice();
  out.id = device->id;
  out.host = device->host;
  out.port = device->port;
  out.server_host = device->server_host;
  out.connection = device->connection;
  out.tick = device->tick;
  out.channels = device->channels;
  return true;
}

SIPApplication* SIPManager::find_application(const std::string& device_id, const std::string& channel_id) {
  CAutoLock guard(lock_);
  SipDevice* device = find_device_locked(device_id);
  if (!device) return nullptr;
  for (auto& [id, application] : device->applications)
    if (id == channel_id) return application;
  return nullptr;
}

void SIPManager::release_application(SIPApplication* application, const std::string& server_host,
                                     const std::string& device_id, const std::string& channel_id) {
  LogInfo("sip-manager delete application(obj: %p, url: %s.%s)!", static_cast<void*>(application),
          device_id.c_str(), channel_id.c_str());
  // A hang-up is sent only when the call has a dialog, that is, when it was answered. Without one
  // the application is only stopped and deleted.
  SipCall call;
  call.call_id = application->call_id;
  call.dialog_id = application->dialog_id;
  call.route_target = application->route_target;
  if (call.dialog_id != 0) server_.hang_up(call);
  application->stop(stream_url(server_host, channel_id));
  delete application;
}

// The entry and its index are removed together under the lock. Its applications and channels are
// moved into locals, so hang-ups, stops and logging run after the lock is released.
bool SIPManager::delete_device(const std::string& id) {
  std::string server_host;
  std::deque<std::pair<std::string, SIPApplication*>> applications;
  std::deque<SipChannel> channels;
  {
    CAutoLock guard(lock_);
    auto indexed = device_index_.find(id);
    if (indexed == device_index_.end()) return false;
    auto it = indexed->second;
    server_host = it->server_host;
    applications.swap(it->applications);
    channels.swap(it->channels);
    devices_.erase(it);
    device_index_.erase(indexed);
  }
  for (auto& [channel_id, application] : applications) release_application(application, server_host, id, channel_id);
  for (const auto& channel : channels)
    LogInfo("sip-manager delete channel(url: %s.%s)!", id.c_str(), channel.id.c_str());
  LogInfo("sip-manager delete device(url: %s)!", id.c_str());
  return true;
}

// A channel that is already listed is replaced in place, and the call returns without inviting. A
// new channel is appended and invited at once, outside the lock.
bool SIPManager::add_channel(const std::string& device_id, const SipChannel& channel) {
  {
    CAutoLock guard(lock_);
    SipDevice* device = find_device_locked(device_id);
    if (!device) return false;
    for (auto& existing : device->channels) {
      if (existing.id == channel.id) {
        existing = channel;
        return true;
      }
    }
    device->channels.push_back(channel);
    LogInfo("sip-manager add channel(url: %s.%s)!", device_id.c_str(), channel.id.c_str());
  }
  add_application(device_id, channel.id);
  return true;
}

// Returns 2017 when the device or the channel is unknown and 2024 when the channel already has an
// application. It returns 1005 when no application could be made or it got no RTP port, and 0 once
// the INVITE is sent.
int SIPManager::add_application(const std::string& device_id, const std::string& channel_id) {
  SipCall call;
  SIPApplication* application = nullptr;
  {
    CAutoLock guard(lock_);
    SipDevice* device = find_device_locked(device_id);
    if (!device) return 2017;
    const bool listed = std::any_of(device->channels.begin(), device->channels.end(),
                                    [&](const SipChannel& c) { return c.id == channel_id; });
    if (!listed) return 2017;
    for (auto& [id, existing] : device->applications)
      if (id == channel_id) return 2024;
    application = new (std::nothrow) SIPApplication();
    if (!application) return 1005;
    application->start(stream_url(device->server_host, channel_id));
    if (application->rtp_port() == 0) {
      // An offer of port 0 would decline the media: the channel waits for
      // the next housekeeping pass instead.
      guard.Unlock();
      LogInfo("sip-manager add application(url: %s.%s) failed(no rtp port)!", device_id.c_str(), channel_id.c_str());
      // After Unlock the device pointer must not be used, so the host is looked up again through
      // server_host_of, which takes the lock itself.
      application->stop(stream_url(server_host_of(device_id), channel_id));
      delete application;
      return 1005;
    }
    // The application is registered before the INVITE is sent, so an answer that comes back at
    // once finds it.
    device->applications.emplace_front(channel_id, application);
    call.device_id = device_id;
    call.channel_id = channel_id;
    call.device_host = device->host;
    call.server_host = device->server_host;
    // A configured NAT RTP address takes the place of the server host as the media address offered
    // to the device.
    call.media_host = g_nat_config.rtp.empty() ? device->server_host : g_nat_config.rtp;
    call.connection = device->connection;
    // The device's port text is read as digits: "5060" gives 5060, and an empty port gives 0.
    call.device_port = static_cast<uint16_t>(read_unsigned(narrowToWide(device->port)));
    call.rtp_port = application->rtp_port();
    call.audio_rtp_port = application->audio_rtp_port();
    // Known before the INVITE leaves, so an early refusal finds its application.
    application->call_id = server_.reserve_call_id();
    call.call_id = application->call_id;
  }
  LogInfo("sip-manager add application(obj: %p, url: %s.%s)!", static_cast<void*>(application), device_id.c_str(),
          channel_id.c_str());
  // make_call runs after the guard has gone out of scope, which keeps the INVITE outside the
  // manager lock.
  server_.make_call(call);
  return 0;
}

int SIPManager::delete_application(const std::string& device_id, const std::string& channel_id) {
  return remove_application(device_id, channel_id, [](const SIPApplication&) { return true; });
}

int SIPManager::remove_application(const std::string& device_id, const std::string& channel_id,
                                   const std::function<bool(const SIPApplication&)>& matches,
                                   const std::function<void(SipDevice&)>& removed_locked) {
  SIPApplication* application = nullptr;
  std::string server_host;
  {
    CAutoLock guard(lock_);
    SipDevice* device = find_device_locked(device_id);
    if (!device) return 2017;
    // The entry must both belong to the channel and satisfy matches. When none does, 2017 is
    // returned and the registry is left unchanged.
    auto it = std::find_if(device->applications.begin(), device->applications.end(), [&](const auto& entry) {
      return entry.first == channel_id && matches(*entry.second);
    });
    if (it == device->applications.end()) return 2017;
    server_host = device->server_host;
    application = it->second;
    device->applications.erase(it);
    // Runs while the lock is still held, so a caller's bookkeeping lands in the same step as the
    // removal.
    if (removed_locked) removed_locked(*device);
  }
  LogInfo("sip-manager delete application(obj: %p, url: %s.%s)!", static_cast<void*>(application),
          device_id.c_str(), channel_id.c_str());
  application->stop(stream_url(server_host, channel_id));
  delete application;
  return 0;
}

int SIPManager::on_call_answered(const SipCall& call) {
  // Everything below runs under the lock, including on_answer. An accepted answer clears the
  // channel's invite backoff.
  CAutoLock guard(lock_);
  SipDevice* device = find_device_locked(call.device_id);
  if (!device) return 2017;
  for (auto& [id, application] : device->applications) {
    if (id != call.channel_id) continue;
    // The answer of an older call of the channel (its application is gone)
    // must not take over the current application's dialog.
    if (application->call_id != 0 && application->call_id != call.call_id) return 2017;
    device->backoff.erase(call.channel_id);
    application->call_id = call.call_id;
    application->dialog_id = call.dialog_id;
    application->route_target = call.route_target;
    // on_answer's result is not checked; the dialog is recorded either way and 0 is returned.
    application->on_answer(call.sdp, device->server_host);
    return 0;
  }
  return 2017;
}

int SIPManager::release_unanswered(const std::string& device_id, const std::string& channel_id, int32_t call_id) {
  // A device that refuses (or ignores) a channel's INVITE is asked again
  // at the next pass, then after 12 s, 24 s, ... up to kMaxInviteBackoff;
  // its next REGISTER starts over. The wait is set in the same step that
  // takes the application out, so no pass in between invites at once.
  return remove_application(
      device_id, channel_id,
      [call_id](const SIPApplication& application) {
        // Only an application still bound to this call and never answered is removed. An answered
        // one, or one of a newer call, stays, and 2017 comes back.
        return application.call_id == call_id && application.dialog_id == 0;
      },
      [&](SipDevice& device) {
        SipDevice::invite_backoff& entry = device.backoff[channel_id];
        if (entry.refusals < 32) ++entry.refusals;
        // With kHousekeepingPeriod 6000, the first refusal gives 0 ms, the second 6000<<1 = 12000
        // and the third 24000. The sixth gives 192000, and the seventh gives 384000, which is
        // capped to 300000. Capping refusals at 32 keeps the shift within 64 bits.
        uint64_t delay = 0;
        if (entry.refusals > 1)
          delay = std::min<uint64_t>(kMaxInviteBackoff, uint64_t{kHousekeepingPeriod} << (entry.refusals - 1));
        // not_before may wrap around 32 bits; on_timer compares it by signed difference, so the
        // wrap does no harm.
        entry.not_before = Brennick::tick_count() + static_cast<uint32_t>(delay);
        LogInfo("sip-manager channel(url: %s.%s) not answered %u time(s), next invite in %u ms", device_id.c_str(),
                channel_id.c_str(), entry.refusals, static_cast<unsigned>(delay));
      });
}

// Works in two stages. Under the lock it only decides and takes idle applications out of the
// registry; deletions, hang-ups and invites happen after the lock is released.
void SIPManager::on_timer() {
  if (!g_sip_config.enable) return;
  struct idle_entry {
    std::string device_id, channel_id, server_host;
    SIPApplication* application;
  };
  std::vector<std::string> timed_out;
  std::vector<std::pair<std::string, std::string>> to_invite;
  std::vector<idle_entry> idle;
  {
    CAutoLock guard(lock_);
    const uint32_t now = Brennick::tick_count();
    // calltimeout is taken in seconds, and three periods without a refresh time a device out: 12
    // gives 36000 ms. A limit of 2^31 ms or more turns the check off.
    const uint64_t limit = static_cast<uint64_t>(calltimeout.load()) * 3000;
    uint32_t maxidle = g_rtmp_config.maxidle;
    // A maxidle of 0 falls back to 24, that is, 24000 ms without a published frame.
    if (maxidle == 0) maxidle = 24;
    const uint64_t idle_limit = static_cast<uint64_t>(maxidle) * 1000;
    for (auto& device : devices_) {
      // now - device.tick is computed in 32 bits, so the elapsed time stays correct across a wrap
      // of the tick counter.
      if (limit < (1ull << 31) && static_cast<uint64_t>(now - device.tick) >= limit) timed_out.push_back(device.id);
      for (const auto& channel : device.channels) {
        const bool has_application =
            std::any_of(device.applications.begin(), device.applications.end(),
                        [&](const auto& entry) { return entry.first == channel.id; });
        auto waiting = device.backoff.find(channel.id);
        const bool backing_off =
            waiting != device.backoff.end() && static_cast<int32_t>(waiting->second.not_before - now) > 0;
        // Each channel with neither an application nor a pending backoff is queued for an invite.
        if (!has_application && !backing_off) to_invite.emplace_back(device.id, channel.id);
      }
      for (auto it = device.applications.begin(); it != device.applications.end();) {
        uint32_t last_frame = 0;
        // publisher_tick is false without a publisher, so an application that has no publisher yet
        // is never counted idle here.
        if (it->second->publisher_tick(last_frame) && static_cast<uint64_t>(now - last_frame) >= idle_limit) {
          idle.push_back({device.id, it->first, device.server_host, it->second});
          it = device.applications.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Timed-out devices are deleted first. A queued invite for one of their channels then finds no
  // device, and add_application returns 2017.
  for (const auto& id : timed_out) {
    LogInfo("sip-manager device(url: %s) timeout!", id.c_str());
    delete_device(id);
  }
  for (const auto& entry : idle)
    release_application(entry.application, entry.server_host, entry.device_id, entry.channel_id);
  for (const auto& [device_id, channel_id] : to_invite) add_application(device_id, channel_id);
}
