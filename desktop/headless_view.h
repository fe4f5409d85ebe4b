// The console stand-in for the dialog, used without a display or when the
// command line asks for "start": the enabled services start at once, the
// success or failure text is printed, message boxes go to standard error,
// and SIGINT or SIGTERM ends the process through the dialog's exit path.
#pragma once

#include <string>
#include <vector>

// The caller has blocked SIGINT and SIGTERM in every thread. Returns the
// process exit code: 0 after a clean stop, 1 when the start failed.
int run_headless(const std::vector<std::string>& words);
