// Byte counter of a streaming session that renders its average bit rate,
// counting 40 bytes of TCP/IP header per started 1460-byte segment.
#pragma once

#include <cstdint>
#include <string>

// "%f" of the number cut (not rounded) after the second decimal: 3.14159 ->
// "3.14", 5 -> "5.00"; texts without a decimal point (inf, nan) stay as printed.
std::string two_decimal_text(double value);

class BitrateMeter {
 public:
  BitrateMeter();
  virtual ~BitrateMeter() = default;

  // Average rate since start_tick, in binary multiples: "11.71 Kb/s".
  std::string text() const;
  void restart();

  uint64_t bytes = 0;
  uint32_t start_tick = 0;
};
