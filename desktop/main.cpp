// Process entry. Until the desktop front end exists, `velmora start` runs the
// services that are built, headless, with config.xml from the working
// directory, and stops them on SIGINT/SIGTERM.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/startup.h"
#include "foundation/string_util.h"
#include "api/http_center.h"
#include "conference/im_manager.h"
#include "conference/im_packet_pool.h"
#include "http/http_manager.h"
#include "net/ip_black_list.h"
#include "net/socket_base.h"
#include "net/tls_context.h"
#include "net/thread.h"
#include "net/thread_pool_manager.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_server.h"
#include "rtmp/rtmp_session.h"
#include "rtc/rtc_tcp_service.h"
#include "rtc/webrtc_manager.h"
#include "sip/sip_manager.h"
#include "sip/sip_service.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_session.h"
#include "srt/srt_manager.h"

namespace {

// The process-wide objects after the log object, in construction order; a
// subsystem that brings a new manager adds it at its place here.
const process_object kProcessObjects[] = {
    {"thread-pool manager", [] { Brennick::CThreadPoolManager::instance(); }},
    {"HTTPManager", [] { HTTPManager::instance(); }},
    {"IMManager", [] { IMManager::instance(); }},
    {"IMCSSMemory", [] { IMCSSMemory::instance(); }},
    {"RTMPManager", [] { RTMPManager::instance(); }},
    {"RTSPManager", [] { RTSPManager::instance(); }},
    {"SIPManager", [] { SIPManager::instance(); }},
    {"SRTManager", [] { SRTManager::instance(); }},
};

// Services register here in their start order and stop in the reverse one;
// the headless stand-in for the dialog's Start and Stop.
struct service_entry {
  const char* name;
  std::wstring (*start)();
  void (*stop)();
};

// RTMP publishers and players ask the HTTP service's authorisation callback.
std::wstring start_rtmp() {
  set_rtmp_auth_check(&HTTPManager::check_auth_url);
  RTMPManager::instance().hooks.housekeeping_before = [] { IMManager::instance().on_timer(); };
  RTMPManager::instance().hooks.housekeeping_after = [] { HTTPManager::instance().check_applications(); };
  return start_rtmp_service();
}

// The HTTP service answers "/api/" through the management API and runs the
// central-server client.
std::wstring start_http() {
  install_api_services();
  HTTPManager::instance().hooks.start_rtc_tcp = &start_rtc_tcp_server;
  HTTPManager::instance().hooks.stop_rtc_tcp = &stop_rtc_tcp_server;
  return start_http_service();
}

std::vector<service_entry>& services() {
  static std::vector<service_entry> list = {
      {"im", &start_im_service, &stop_im_service},
      {"rtmp", &start_rtmp, &stop_rtmp_service},
      {"http", &start_http, &stop_http_service},
      {"rtsp", [] { set_rtsp_auth_check(&HTTPManager::check_auth_url); return start_rtsp_service(); },
       &stop_rtsp_service},
      {"srt", [] { return SRTManager::instance().start(); }, [] { SRTManager::instance().stop(); }},
      {"sip", &start_sip_service, &stop_sip_service},
      {"webrtc", &start_webrtc_service, [] { stop_webrtc_service(); }},
  };
  return list;
}

int wait_for_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int signal_number = 0;
  sigwait(&set, &signal_number);
  return signal_number;
}

}  // namespace

int main(int argc, char** argv) {
  ConstructProcessObjects(kProcessObjects);
  signal(SIGPIPE, SIG_IGN);
  // Block the stop signals in every thread; the main thread takes them with
  // sigwait, so no handler runs on a service thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  bool start = false;
  for (int i = 1; i < argc; ++i)
    if (strcasecmp(argv[i], "start") == 0) start = true;
  if (!start) {
    std::fprintf(stderr, "usage: velmora start\n");
    return 2;
  }

  CreateAppDirs();
  Brennick::install_ip_black_list();
  LoadConfig();
  Brennick::set_bind_cpu(g_general_config.bindcpu);
  net_startup();
  ssl_startup();

  auto& log = Brennick::CLogFile::instance();
  log.SetLogDir(getModuleDir(true) + L"log");
  log.Start();
  LogInfo("velmora started, pid %d", static_cast<int>(getpid()));

  std::vector<const service_entry*> started;
  for (auto& service : services()) {
    std::wstring error = service.start();
    if (!error.empty()) {
      LogError("start %s failed: %s", service.name, wideToUtf8(error).c_str());
      for (auto it = started.rbegin(); it != started.rend(); ++it) (*it)->stop();
      log.WritePending();
      ssl_cleanup();
      net_cleanup();
      return 1;
    }
    started.push_back(&service);
  }

  wait_for_stop_signal();
  LogInfo("user stop service.");
  for (auto it = started.rbegin(); it != started.rend(); ++it) (*it)->stop();
  log.WritePending();
  log.Stop();
  ssl_cleanup();
  net_cleanup();
  return 0;
}
