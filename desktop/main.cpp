// Process entry. Until the service front end exists, `velmora start` runs the
// services that are built, headless, and stops on SIGINT/SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "foundation/log.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  bool start = false;
  for (int i = 1; i < argc; ++i)
    if (strcasecmp(argv[i], "start") == 0) start = true;
  if (!start) {
    std::fprintf(stderr, "usage: velmora start\n");
    return 2;
  }
  LogInfo("velmora started, pid %d", static_cast<int>(getpid()));
  while (!g_stop) pause();
  LogInfo("user stop service.");
  return 0;
}
