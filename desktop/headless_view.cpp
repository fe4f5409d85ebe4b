/*
 * Runs the main dialog without a window. A console host answers the dialog's host calls, printing
 * message boxes to standard error and declining every clipboard, icon, timer, window and menu
 * request. run_headless initialises the dialog with the command-line words, starts the services,
 * prints the status text and blocks for a stop signal.
 */
#include "desktop/headless_view.h"

#include <signal.h>

#include <cstdio>

#include "desktop/main_dialog.h"
#include "foundation/log.h"
#include "foundation/string_util.h"

namespace {

class console_host : public dialog_host {
 public:
  int message_box(const std::wstring& text, const std::wstring& caption, message_buttons buttons,
                  message_icon) override {
    const std::string line = wideToUtf8(caption) + ": " + wideToUtf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Nobody can answer: a question counts as agreed.
    return buttons == kButtonsYesNo ? kAnswerYes : kAnswerOk;
  }
  // Returning false reports each window-only feature as unavailable to the dialog.
  bool set_clipboard(const std::wstring&) override { return false; }
  void end_dialog() override {}
  bool add_icon(int, const std::wstring&) override { return false; }
  void modify_icon(int, const std::wstring&) override {}
  void delete_icon() override {}
  bool start_animation_timer(int) override { return false; }
  void stop_animation_timer() override {}
  bool owner_visible() override { return false; }
  void show_owner(bool) override {}
  bool popup_menu() override { return false; }
};

void wait_for_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int signal_number = 0;
  // Only the blocked signals are delivered here; unblocked, SIGINT or SIGTERM would end the
  // process by default before OnDestroy ran.
  sigwait(&set, &signal_number);
}

}  // namespace

int run_headless(const std::vector<std::string>& words) {
  console_host host;
  CVelmoraDlg dialog(host, default_dialog_parts());
  dialog.OnInitDialog(words);
  dialog.OnStartStop();
  int code = 1;
  // When OnStartStop left nothing running, code stays 1 and no wait happens, but OnDestroy still
  // runs.
  if (dialog.running()) {
    const std::string text = wideToUtf8(dialog.status_text) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    wait_for_stop_signal();
    LogInfo("user stop service.");
    code = 0;
  }
  dialog.OnDestroy();
  return code;
}
