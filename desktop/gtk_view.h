// The GTK 3 window of the main dialog and its notification-area icon
// (an application indicator where a status-notifier host runs, a plain
// status icon otherwise).
#pragma once

#include <string>
#include <vector>

// True when a display can be opened (GTK is then initialised).
bool gtk_view_available();
// Runs the dialog until the tray menu's exit command or SIGINT/SIGTERM;
// returns the process exit code. The caller has blocked both signals in
// every thread; this view takes them on the main thread.
int run_gtk_view(const std::vector<std::string>& words);
