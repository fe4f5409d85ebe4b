// Helpers shared by the network tests: shell commands with a deadline,
// loopback sockets, waiting for a condition.
#pragma once

#include <cstdio>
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

}  // namespace net_test
