/*
 * The dialog's logic without a toolkit: OnInitDialog prepares the tray, process parts, settings
 * and log, and each later handler changes the public state that the view redraws. Start parses the
 * port boxes, writes them back to the configuration file and hands the fixed service sequence to
 * ServiceControl, which Stop and destroy also use. Toolkit actions go through dialog_host and
 * process-wide effects through dialog_parts, so tests can replace both.
 */
#include "desktop/main_dialog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "foundation/sys_time.h"
#include "net/address.h"
#include "net/socket_base.h"
#include "net/tls_context.h"
#include "rtmp/rtmp_manager.h"

namespace {

constexpr const wchar_t* kAppTitle = L"Velmora";

}  // namespace

// Each lambda reaches its singleton only when the dialog calls it, not when the parts are built.
dialog_parts default_dialog_parts() {
  dialog_parts parts;
  parts.process_init = [] {
    RTMPManager::instance().init();
    ssl_startup();
  };
  parts.process_release = [] {
    RTMPManager::instance().shutdown();
    ssl_cleanup();
    net_cleanup();
  };
  // The pane is registered as a listener before the writer starts, so it receives the first lines.
  parts.log_start = [](LogPane& pane) {
    auto& log = Brennick::CLogFile::instance();
    log.AddListener(LogListener{&pane, &LogPane::on_log_line});
    log.SetLogDir(getModuleDir(true) + L"log");
    log.Start();
  };
  parts.log_stop = [] {
    auto& log = Brennick::CLogFile::instance();
    // The writer's stop drops what is still queued; the last lines (the
    // shutdown's own) are written first.
    log.WritePending();
    log.Stop();
  };
  parts.local_ips = [] { return Brennick::get_local_ips_text(); };
  parts.now_text = [] {
    CSysTime now;
    now.SetNow();
    return now.Format();
  };
  return parts;
}

// control_ can take parts_.services here because parts_ is declared before control_, so parts_ has
// already been moved in.
CVelmoraDlg::CVelmoraDlg(dialog_host& host, dialog_parts parts)
    : tray(host), host_(host), parts_(std::move(parts)), control_(parts_.services) {}

std::wstring CVelmoraDlg::welcome_text() {
  return L"欢迎使用 Velmora 直播服务器 ( welcome to Velmora live streaming server )\r\n"
         L"开机自启动加参数 start ( add the parameter start after booting the command line mode )";
}

// Reads the compiler's "Mmm dd yyyy" form: the year from the last four characters, the month from
// the first three letters and the day from positions 4 and 5, skipping a padding blank. Any part
// that is not found stays 0.
std::string CVelmoraDlg::GetBuildTimeText(const char* date, const char* time) {
  static const char* const kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const size_t length = std::strlen(date);
  int year = length >= 4 ? std::atoi(date + length - 4) : 0;
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (length >= 3 && std::strncmp(date, kMonths + i * 3, 3) == 0) month = i + 1;
  int day = 0;
  if (length >= 6) {
    char two[3] = {date[4], date[5], 0};
    day = std::atoi(two[0] == ' ' ? two + 1 : two);
  }
  char text[64];
  std::snprintf(text, sizeof text, "build time : %04d-%02d-%02d %s", year, month, day, time);
  return text;
}

std::wstring CVelmoraDlg::window_title() {
  return L"Velmora 最高效的直播服务器 --- Ver 1.0 ( " + utf8ToWide(GetBuildTimeText(__DATE__, __TIME__)) + L" )";
}

void CVelmoraDlg::show_message(const std::wstring& text, const std::wstring& caption) {
  last_message_ = text;
  host_.message_box(text, caption, kButtonsOk, kIconInformation);
}

void CVelmoraDlg::OnInitDialog(const std::vector<std::string>& words) {
  // The still image first; the animation timer is only wanted while running.
  if (tray.SetIconList(500)) tray.Create(0);
  if (tray.created()) tray.SetTooltipText(CTrayNotifyIcon::kTipStopped);
  tray.SetIcon(0);

  if (parts_.process_init) parts_.process_init();
  settings = settings_from_config();
  if (parts_.log_start) parts_.log_start(log);
  status_text = welcome_text();

  // Any word equal to "start", in any letter case, requests the automatic start that timer 2
  // performs.
  auto_start_ = false;
  for (const std::string& word : words)
    if (strcasecmp(word.c_str(), "start") == 0) auto_start_ = true;
}

// If a port box does not parse, the method stops there and no service starts. Otherwise the ports
// are stored and written back to the configuration file first, and the time is taken once.
bool CVelmoraDlg::start_services() {
  std::array<uint16_t, kPortCount> ports{};
  if (!parse_port_texts(settings, ports)) {
    show_message(kPortRangeText, kAppTitle);
    return false;
  }
  store_settings(ports, settings);
  // The boxes show what was stored: "80abc" became 80.
  for (int i = 0; i < kPortCount; ++i) settings.port_texts[i] = std::to_wstring(ports[i]);
  WriteBackConfig(parts_.config_file, ports, settings);
  const std::wstring time = utf8ToWide(parts_.now_text ? parts_.now_text() : std::string());

  std::wstring success;
  // The success text is built in the hook between RTMP and WebRTC, so it reports the configuration
  // as it stood at that moment. On failure the text is discarded and the caption stays at Start.
  std::wstring failure = control_.start_all([&] { success = success_text(time); });
  if (!failure.empty()) {
    show_message(failure, kAppTitle);
    return false;
  }
  tray.Animate();
  tray.SetTooltipText(CTrayNotifyIcon::kTipRunning);
  status_text = success;
  start_caption = kStopCaption;
  return true;
}

std::wstring CVelmoraDlg::success_text(const std::wstring& time) const {
  auto port = [](uint16_t p) { return std::to_wstring(p) + L" "; };
  std::wstring text = L"服务器启动成功! [ 时间:" + time + L" ]\r\n[ IP 地址:" +
                      utf8ToWide(parts_.local_ips ? parts_.local_ips() : std::string()) + L",  rtmp 端口:" +
                      port(g_rtmp_config.port);
  if (g_rtsp_config.enable) text += L",  rtsp 端口:" + port(g_rtsp_config.port);
  if (g_http_config.enable) text += L",  http 端口:" + port(g_http_config.port);
  if (g_http_config.ssl) text += L",  https 端口:" + port(g_http_config.sport);
  if (g_rtc_config.enable) text += L",  turn.tcp 端口:" + port(g_rtc_config.port);
  if (g_srt_config.enable) text += L",  srt 端口:" + port(g_srt_config.port);
  if (g_ims_config.enable) text += L",  ims 端口:" + port(g_ims_config.tcpport);
  if (g_sip_config.enable) text += L",  sip.gb28181 端口:" + port(g_sip_config.port);
  return text + L"]";
}

void CVelmoraDlg::stop_services() { control_.stop_all(); }

// The caption holds the running state. Stopping needs a Yes, and only then are the stopped icon,
// tooltip and welcome text restored.
void CVelmoraDlg::OnStartStop() {
  if (start_caption == kStartCaption) {
    start_services();
    return;
  }
  if (host_.message_box(L"Do you want to stop the service?", L"Warning", kButtonsYesNo, kIconInformation) !=
      kAnswerYes)
    return;
  stop_services();
  start_caption = kStartCaption;
  tray.SetIcon(0);
  tray.SetTooltipText(CTrayNotifyIcon::kTipStopped);
  status_text = welcome_text();
}

// Timer 2 calls OnStartStop, which starts the services while the caption reads Start. auto_start_
// is then cleared even if the start failed, so may_show_window allows the window again.
void CVelmoraDlg::OnTimer(int id) {
  if (id == 1) {
    log.drain();
  } else if (id == 2) {
    OnStartStop();
    auto_start_ = false;
    host_.show_owner(false);
  }
}

void CVelmoraDlg::OnHide() { host_.show_owner(false); }

void CVelmoraDlg::OnExitService() {
  if (host_.message_box(L"您要退出当前服务器吗？", L"提示", kButtonsOkCancel, kIconQuestion) != kAnswerOk) return;
  LogInfo("user stop service.");
  host_.end_dialog();
}

// destroyed_ makes repeated calls do nothing. The log line is written before log_stop flushes and
// stops the writer, and process_release runs last.
void CVelmoraDlg::OnDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  tray.Delete();
  // Every service's stop is called, started or not: each ignores a stop
  // when it is not running.
  stop_services();
  LogInfo("destroy rtmp service...");
  if (parts_.log_stop) parts_.log_stop();
  if (parts_.process_release) parts_.process_release();
}

// Each switch to the tree view rebuilds the tree from a fresh snapshot.
void CVelmoraDlg::OnSwitchView() {
  if (tree_view) {
    tree_view = false;
    view_caption = kShowTreeCaption;
    return;
  }
  tree_view = true;
  view_caption = kShowLogCaption;
  tree.build(parts_.streams);
}

// Only a detail line yields text to copy, because a root click expands the root instead. The
// confirmation appears only when the clipboard took the text.
void CVelmoraDlg::OnTreeDblClk(int item) {
  std::wstring copy;
  if (tree.double_click(item, parts_.streams, copy) != StreamTree::kClickCopy) return;
  if (!host_.set_clipboard(copy)) return;
  show_message(kCopiedText, L"提示");
}

void CVelmoraDlg::OnLogDblClk(int row) {
  const auto& lines = log.lines();
  if (row < 0 || static_cast<size_t>(row) >= lines.size()) return;
  show_message(lines[row], kAppTitle);
}
