// The main dialog's logic, free of any toolkit: the port boxes and switches,
// Start and Stop with the fixed service order and roll-back, the write-back
// of "config.xml", the status text, the log list, the stream tree and the
// tray icon's state. A view (the GTK window, or the headless console) draws
// this state and forwards the user's actions; what it must do for the
// dialog (message boxes, the clipboard, showing and ending the window) it
// does through dialog_host.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "desktop/dialog_settings.h"
#include "desktop/log_pane.h"
#include "desktop/service_control.h"
#include "desktop/stream_tree.h"
#include "desktop/tray_icon.h"

enum message_buttons { kButtonsOk, kButtonsYesNo, kButtonsOkCancel };
enum message_answer { kAnswerOk, kAnswerCancel, kAnswerYes, kAnswerNo };
enum message_icon { kIconInformation, kIconQuestion };

class dialog_host : public tray_shell {
 public:
  virtual int message_box(const std::wstring& text, const std::wstring& caption, message_buttons buttons,
                          message_icon icon) = 0;
  // False when the clipboard could not take the text.
  virtual bool set_clipboard(const std::wstring& text) = 0;
  // The dialog ends (accepted): the view leaves its loop and runs OnDestroy.
  virtual void end_dialog() = 0;
};

// What the dialog drives beyond the services; the defaults are the real
// process parts, tests replace them.
struct dialog_parts {
  service_table services = default_service_table();
  stream_tree_sources streams = hub_stream_tree_sources();
  std::wstring config_file = L"config.xml";
  // RTMPManager::init, TLS start; and their release at destroy.
  std::function<void()> process_init;
  std::function<void()> process_release;
  // Registers the log pane as listener, starts and stops the log writer.
  std::function<void(LogPane&)> log_start;
  std::function<void()> log_stop;
  std::function<std::string()> local_ips;
  std::function<std::string()> now_text;
};
dialog_parts default_dialog_parts();

class CVelmoraDlg {
 public:
  static constexpr const wchar_t* kStartCaption = L"启动 ( start )";
  static constexpr const wchar_t* kStopCaption = L"停止 ( stop )";
  static constexpr const wchar_t* kBackgroundCaption = L"后台运行 ( background )";
  static constexpr const wchar_t* kShowTreeCaption = L"日志 ---> 流通道";
  static constexpr const wchar_t* kShowLogCaption = L"流通道 ---> 日志";
  static constexpr const wchar_t* kLogColumn = L"日志信息";
  static constexpr const wchar_t* kPortRangeText = L"端口范围( Port range )是 1 ~ 65535 之间";
  static constexpr const wchar_t* kCopiedText = L"内容已复制到剪切板(text copy to clipboard)";

  CVelmoraDlg(dialog_host& host, dialog_parts parts);

  // Timer 1 drains the log every 500 ms; timer 2 (1000 ms, once) is the
  // automatic start, wanted when wants_auto_start() after initialisation.
  void OnInitDialog(const std::vector<std::string>& words);
  void OnStartStop();
  void OnTimer(int id);
  void OnHide();
  void OnExitService();
  void OnDestroy();
  void OnSwitchView();
  void OnTreeDblClk(int item);
  void OnLogDblClk(int row);
  int OnTrayNotify(int id, tray_mouse message) { return tray.handle_tray_message(id, message); }
  // While the automatic start is pending the window stays hidden.
  bool may_show_window() const { return !auto_start_; }

  bool running() const { return start_caption == kStopCaption; }
  bool wants_auto_start() const { return auto_start_; }
  const std::wstring& last_message() const { return last_message_; }

  static std::wstring welcome_text();
  static std::wstring window_title();
  // "build time : YYYY-MM-DD hh:mm:ss" from the compiler's date and time.
  static std::string GetBuildTimeText(const char* date, const char* time);

  // The state the view draws.
  dialog_settings settings;
  std::wstring status_text;
  std::wstring start_caption = kStartCaption;
  std::wstring view_caption = kShowTreeCaption;
  bool tree_view = false;
  LogPane log;
  StreamTree tree;
  CTrayNotifyIcon tray;

 private:
  bool start_services();
  void stop_services();
  std::wstring success_text(const std::wstring& time) const;
  void show_message(const std::wstring& text, const std::wstring& caption);

  dialog_host& host_;
  dialog_parts parts_;
  ServiceControl control_;
  bool auto_start_ = false;
  bool destroyed_ = false;
  std::wstring last_message_;
};
