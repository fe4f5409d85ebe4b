// The service steps bound to the managers of this process.
#include "desktop/service_control.h"
#include "api/http_center.h"
#include "conference/im_manager.h"
#include "conference/rtc_manager.h"
#include "foundation/config.h"
#include "http/http_manager.h"
#include "rtc/rtc_tcp_service.h"
#include "rtc/webrtc_manager.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_server.h"
#include "rtmp/rtmp_session.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_session.h"
#include "sip/sip_service.h"
#include "srt/srt_manager.h"

namespace {

// The HTTP service answers "/api/" through the management API, runs the
// central-server client and starts and stops the conferencing service.
void install_http_companions() {
  install_api_services();
  install_conference_service();
  // The WebRTC-over-TCP listener starts with the HTTP service when WebRTC is on.
  HTTPManager::instance().hooks.start_rtc_tcp = &start_rtc_tcp_server;
  HTTPManager::instance().hooks.stop_rtc_tcp = &stop_rtc_tcp_server;
}

std::wstring start_http_step() {
  install_http_companions();
  return start_http_service();
}

// RTMP and RTSP publishers and players ask the HTTP service's authorisation
// callback.
std::wstring start_rtmp_step() {
  set_rtmp_auth_check(&HTTPManager::check_auth_url);
  set_rtmp_auth_check_async(&HTTPManager::check_auth_url_async);
  // The hub's housekeeping runs the IM service's timer first.
  RTMPManager::instance().hooks.housekeeping_before = [] { IMManager::instance().on_timer(); };
  // And, after the hub's own work, closes WHIP/WHEP endpoints gone silent.
  RTMPManager::instance().hooks.housekeeping_after = [] { HTTPManager::instance().check_applications(); };
  return start_rtmp_service();
}

std::wstring start_rtsp_step() {
  set_rtsp_auth_check(&HTTPManager::check_auth_url);
  set_rtsp_auth_check_async(&HTTPManager::check_auth_url_async);
  return start_rtsp_service();
}

}  // namespace

service_table default_service_table() {
  service_table table;
  table[kServiceIm] = {"im", [] { return g_ims_config.enable; }, &start_im_service, &stop_im_service};
  table[kServiceSrt] = {"srt", [] { return g_srt_config.enable; }, [] { return SRTManager::instance().start(); },
                        [] { SRTManager::instance().stop(); }};
  table[kServiceHttp] = {"http", [] { return g_http_config.enable || g_http_config.ssl; }, &start_http_step,
                         &stop_http_service};
  table[kServiceRtsp] = {"rtsp", [] { return g_rtsp_config.enable; }, &start_rtsp_step, &stop_rtsp_service};
  table[kServiceSip] = {"sip", [] { return g_sip_config.enable; }, &start_sip_service, &stop_sip_service};
  table[kServiceRtmp] = {"rtmp", nullptr, &start_rtmp_step, &stop_rtmp_service};
  table[kServiceWebRtc] = {"webrtc", nullptr, &start_webrtc_service, [] { stop_webrtc_service(); }};
  return table;
}
