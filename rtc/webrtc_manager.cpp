#include "rtc/webrtc_manager.h"

#include <json/json.h>

#include <cstring>
#include <sstream>
#include <utility>

#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "http/http_gate_hooks.h"
#include "rtc/whip_relay.h"
#include "http/http_package.h"
#include "rtc/rtc_shared_state.h"
#include "rtc/webrtc_application.h"
#include "rtmp/media_buffer.h"
#include "rtmp/rtmp_application.h"
#include "rtmp/rtmp_manager.h"

namespace {

// Styled JSON with a tab per level and a closing newline: the form every
// signalling reply of the server takes.
std::string styled_json(const Json::Value& value) {
  std::ostringstream out;
  Json::StyledStreamWriter writer("\t");
  writer.write(out, value);
  return out.str();
}

}  // namespace

WebRtcManager& WebRtcManager::instance() {
  static WebRtcManager manager;
  return manager;
}

WebRtcManager::WebRtcManager() {
  lock_.Init();
  make_application = [] { return new WebRtcApplication(); };
}

WebRtcManager::~WebRtcManager() { stop(); }

std::string WebRtcManager::key_of(const std::string& url) {
  // The hub's own key (application and stream name), so that the URL the
  // HTTP side derives from a request finds the stream whatever host or port
  // text the publisher and the viewer each used.
  std::string key;
  if (!rtmpStreamKey(url, key)) return {};
  return key;
}

std::wstring WebRtcManager::start() {
  {
    CAutoLock guard(lock_);
    if (started_) return {};
  }
  std::wstring error = rtc_shared_state_acquire();
  if (!error.empty()) return error;
  {
    CAutoLock guard(lock_);
    started_ = true;
  }
  RTMPManager::instance().add_watch(
      [this](bool on, RTMPApplication* app) { return on_publisher(on, app); });
  adopt_publishing_streams();
  set_wms_handler([this](const std::string& url, const std::string& local_address, const HttpPackage& request) {
    return handle_wms(url, local_address, request);
  });
  install_whip_relay();
  LogInfo("webrtc-manager(%p) started", static_cast<void*>(this));
  return {};
}

std::wstring WebRtcManager::stop() {
  {
    CAutoLock guard(lock_);
    if (!started_) return {};
    started_ = false;
  }
  set_wms_handler(nullptr);
  remove_whip_relay();
  RTMPManager::instance().delete_watch();
  // Streams still publishing (the hub may stop after us) lose their WebRTC
  // side now: nothing may keep using the shared state we release below.
  std::map<std::string, WebRtcApplication*> left;
  {
    CAutoLock guard(lock_);
    left.swap(applications_);
  }
  for (auto& entry : left) {
    LogInfo("webrtc-manager(%p) delete application(%p)", static_cast<void*>(this), static_cast<void*>(entry.second));
    entry.second->close();
    delete entry.second;
  }
  rtc_shared_state_release();
  LogInfo("webrtc-manager(%p) stopped", static_cast<void*>(this));
  return {};
}

void WebRtcManager::adopt_publishing_streams() {
  // Publishers that came while the shared state was made (a new certificate
  // takes a while) were reported to no watch of ours: take them now. The
  // hub application is held while it is adopted; the second look under the
  // hub's lock tells whether its stop report (which runs under that lock,
  // before the publisher leaves) already went by without us.
  RTMPManager& hub = RTMPManager::instance();
  for (const std::string& url : hub.get_app_urls()) {
    RTMPManager::application_ptr app = hub.find_application(url);
    if (!app || app->get_publisher() == nullptr) continue;
    on_publisher(true, app.get());
    replay_sequence_headers(*app);
    if (!hub.has_publisher(url)) on_publisher(false, app.get());
  }
}

void WebRtcManager::replay_sequence_headers(RTMPApplication& app) {
  // A stream adopted mid-way has already passed its sequence headers: hand
  // the stored ones over as the fan-out would, under the hub's listener lock
  // so that they never run beside its own deliveries.
  std::string audio, video, url;
  {
    CAutoLock guard(app.subscriber_lock);
    audio = app.aac_header;
    video = app.video_header;
    url = app.url;
  }
  CAutoLock listeners(app.notify_lock);
  CAutoLock guard(lock_);
  auto it = applications_.find(key_of(url));
  if (it == applications_.end()) return;
  for (const auto& [type, body] : {std::pair<uint8_t, const std::string*>{8, &audio}, {9, &video}}) {
    if (body->empty() || body->size() > UINT32_MAX - 1) continue;
    SharedBuffer msg;
    if (!msg.reserve(uint32_t(body->size() + 1))) continue;
    std::memcpy(msg.data, body->data(), body->size());
    msg.length = uint32_t(body->size());
    msg.type = type;
    msg.timestamp = 0;
    if (type == 8)
      it->second->on_audio(&msg);
    else
      it->second->on_video(&msg);
  }
}

bool WebRtcManager::started() {
  CAutoLock guard(lock_);
  return started_;
}

int WebRtcManager::on_publisher(bool started, RTMPApplication* app) {
  if (app == nullptr) return 0;
  const std::string key = key_of(app->get_url());
  if (key.empty()) return 0;
  WebRtcApplication* gone = nullptr;
  {
    CAutoLock guard(lock_);
    auto it = applications_.find(key);
    if (started) {
      if (!started_ || it != applications_.end()) return 0;
      WebRtcApplication* created = make_application ? make_application() : nullptr;
      if (created == nullptr) return 0;
      created->init(app);
      applications_.emplace(key, created);
      LogInfo("webrtc-manager(%p) add application(%p)", static_cast<void*>(this), static_cast<void*>(created));
      return 0;
    }
    if (it == applications_.end()) return 0;
    gone = it->second;
    applications_.erase(it);
  }
  LogInfo("webrtc-manager(%p) delete application(%p)", static_cast<void*>(this), static_cast<void*>(gone));
  gone->close();
  delete gone;
  return 0;
}

std::string WebRtcManager::handle_wms(const std::string& url, const std::string& local_address,
                                      const HttpPackage& request) {
  const std::string type = request.query("type");
  if (type == "getoffer") return get_offer(url, local_address);
  if (type == "setcandidate") return "{OK}";
  if (type == "setoffer") return set_answer(url, request.query("token"), request.body_ref());
  return {};
}

std::string WebRtcManager::get_offer(const std::string& url, const std::string& local_address) {
  std::string offer;
  uint32_t token = 0;
  {
    // Held while the transport is made, so the application cannot go away.
    CAutoLock guard(lock_);
    auto it = applications_.find(key_of(url));
    if (it == applications_.end()) return {};
    if (!it->second->create_transport(local_address, offer, token)) return {};
  }
  Json::Value reply(Json::objectValue);
  reply["sdp"] = offer;
  reply["token"] = std::to_string(token);
  return styled_json(reply);
}

std::string WebRtcManager::set_answer(const std::string& url, const std::string& token, const std::string& sdp) {
  // The viewer's answer names the certificate its DTLS side will present;
  // once known, no other certificate may key the viewer's SRTP.
  char* end = nullptr;
  const unsigned long value = std::strtoul(token.c_str(), &end, 10);
  if (token.empty() || end == nullptr || *end != '\0' || value > 0xFFFFFFFFul) return {};
  CAutoLock guard(lock_);
  auto it = applications_.find(key_of(url));
  if (it == applications_.end()) return {};
  return it->second->set_viewer_answer(uint32_t(value), sdp) ? "{OK}" : std::string();
}

size_t WebRtcManager::application_count() {
  CAutoLock guard(lock_);
  return applications_.size();
}

bool WebRtcManager::with_application(const std::string& url, const std::function<void(WebRtcApplication&)>& fn) {
  CAutoLock guard(lock_);
  auto it = applications_.find(key_of(url));
  if (it == applications_.end()) return false;
  fn(*it->second);
  return true;
}

std::wstring start_webrtc_service() { return WebRtcManager::instance().start(); }

std::wstring stop_webrtc_service() { return WebRtcManager::instance().stop(); }
