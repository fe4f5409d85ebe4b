// The command-line port check: "tcp <port>" or "udp <port>" asks whether a
// port is free, prints the answer and ends the process with 1 (used),
// 0 (idle) or -1 (malformed request or port out of range). No window, no
// configuration and no log file are touched in this mode.
#pragma once

#include <string>

struct port_check_result {
  bool is_request = false;  // false: a normal start, nothing was done
  int exit_code = 0;        // 1 used, 0 idle, -1 refused
  std::string output;       // what goes to standard output
};

// The command line is the program's arguments joined by single blanks.
// Probes the port (once) when the request is well-formed.
port_check_result run_port_check(const std::string& command_line);

// Returns 0 when the command line is no port-check request; otherwise writes
// the answer to standard output and ends the process with its exit code.
int PortCheckMain(const std::string& command_line);
