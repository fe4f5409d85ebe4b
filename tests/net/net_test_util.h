// Helpers shared by the network tests: shell commands with a deadline,
// loopback sockets, waiting for a condition.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/loopback.h"
#include "support/temp_folder.h"

namespace net_test {

// Runs a shell command (bounded by `timeout`), returns its standard output.
inline std::string run(const std::string& command, int seconds = 30) {
  std::string full = "timeout " + std::to_string(seconds) + " " + command;
  std::string out;
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
  pclose(pipe);
  return out;
}

using test_support::connect_loopback;
using test_support::read_exactly;
using test_support::wait_until;

// A fresh folder left in place (the certificates made in it outlive a test).
inline std::string temp_dir() {
  const std::string made = test_support::make_temp_dir("velmora_net");
  return made.empty() ? "/tmp" : made;
}

// Context switches so far of this process's threads whose name starts with
// prefix: how often they woke.
inline long long thread_switches(const std::string& prefix) {
  long long total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(base + "/comm"), name);
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos)
        total += std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  closedir(dir);
  return total;
}

}  // namespace net_test
