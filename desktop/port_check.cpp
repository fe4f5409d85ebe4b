/*
 * Recognises a port-check request, validates it and probes the port once. run_port_check only
 * builds the result, so tests can inspect it, while PortCheckMain prints the result and exits.
 */
#include "desktop/port_check.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "http/url_coding.h"
#include "net/address.h"

namespace {

// The port text's leading digits after an optional sign, as a C library
// conversion reads them; anything that does not fit an int is out of range.
long long leading_number(const std::string& text) {
  // Skips the blanks and control whitespace that a C conversion skips, then reads digits, so
  // "80abc" gives 80 and "abc" gives 0, which is later refused. The cap inside the loop keeps a
  // long run of digits from overflowing.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 1000000) value = 1000000;  // already out of range; no overflow
  }
  return negative ? -value : value;
}

}  // namespace

port_check_result run_port_check(const std::string& command_line) {
  port_check_result result;
  std::string line = command_line;
  for (char& c : line)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Case is folded first, so "TCP 80" counts. Only the prefix is tested, and any line not starting
  // with tcp or udp is a normal start with is_request false.
  const bool tcp = line.rfind("tcp", 0) == 0;
  const bool udp = line.rfind("udp", 0) == 0;
  if (!tcp && !udp) return result;
  result.is_request = true;
  // From here every early return is a refused request with exit code -1.
  result.exit_code = -1;

  std::vector<std::string> pieces;
  split_string(line, " ", pieces);
  if (pieces.size() != 2) {
    result.output = "bad port check parameter!\r\n";
    return result;
  }
  const long long port = leading_number(pieces[1]);
  // Example: "udp 70000" reads 70000, which is above 65535, so it is refused without a probe.
  if (port < 1 || port > 65535) {
    result.output = "bad port check range!\r\n";
    return result;
  }
  const bool used = Brennick::is_port_used(static_cast<uint16_t>(port), tcp ? SOCK_STREAM : SOCK_DGRAM);
  char text[128];
  std::snprintf(text, sizeof text, "%s:%d is %s", tcp ? "tcp" : "udp", static_cast<int>(port), used ? "used" : "idle");
  result.output = std::string(text) + "\n";
  result.exit_code = used ? 1 : 0;
  return result;
}

int PortCheckMain(const std::string& command_line) {
  port_check_result result = run_port_check(command_line);
  if (!result.is_request) return 0;
  std::fwrite(result.output.data(), 1, result.output.size(), stdout);
  std::fflush(stdout);
  std::exit(result.exit_code);
}
