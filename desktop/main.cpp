// Process entry: the command-line port check, then the working folders, the
// configuration and the network layer, then the main dialog: drawn with GTK
// when a display is there and "start" was not asked for, otherwise run on
// the console.
#include <signal.h>
#include <strings.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "api/http_center.h"
#include "conference/im_manager.h"
#include "conference/im_packet_pool.h"
#include "conference/rtc_manager.h"
#include "desktop/gtk_view.h"
#include "desktop/headless_view.h"
#include "desktop/port_check.h"
#include "foundation/config.h"
#include "foundation/startup.h"
#include "http/http_manager.h"
#include "net/ip_black_list.h"
#include "net/socket_base.h"
#include "net/thread.h"
#include "net/thread_pool_manager.h"
#include "rtc/webrtc_manager.h"
#include "rtmp/rtmp_manager.h"
#include "rtsp/rtsp_manager.h"
#include "sip/sip_manager.h"
#include "srt/srt_manager.h"

namespace {

// The process-wide objects after the log object, in construction order; a
// subsystem that brings a new manager adds it at its place here.
const process_object kProcessObjects[] = {
    {"thread-pool manager", [] { Brennick::CThreadPoolManager::instance(); }},
    {"HTTPCenter", [] { HTTPCenter::instance(); }},
    {"HTTPManager", [] { HTTPManager::instance(); }},
    {"RtcManager", [] { RtcManager::instance(); }},
    {"IMManager", [] { IMManager::instance(); }},
    {"IMCSSMemory", [] { IMCSSMemory::instance(); }},
    {"RTMPManager", [] { RTMPManager::instance(); }},
    {"RTSPManager", [] { RTSPManager::instance(); }},
    {"SIPManager", [] { SIPManager::instance(); }},
    {"SRTManager", [] { SRTManager::instance(); }},
    {"WebRtcManager", [] { WebRtcManager::instance(); }},
};

}  // namespace

int main(int argc, char** argv) {
  ConstructProcessObjects(kProcessObjects);

  std::string command_line;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += ' ';
    command_line += argv[i];
    words.emplace_back(argv[i]);
  }
  PortCheckMain(command_line);

  signal(SIGPIPE, SIG_IGN);
  // The stop signals are blocked in every thread started from here on; the
  // view takes them on the main thread alone.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  bool start = false;
  for (const std::string& word : words)
    if (strcasecmp(word.c_str(), "start") == 0) start = true;

  CreateAppDirs();
  Brennick::install_ip_black_list();
  LoadConfig();
  Brennick::set_bind_cpu(g_general_config.bindcpu);
  net_startup();

  int code;
  if (!start && gtk_view_available()) code = run_gtk_view(words);
  else code = run_headless(words);

  net_cleanup();
  return code;
}
