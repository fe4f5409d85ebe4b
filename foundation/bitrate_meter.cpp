/*
 * Renders BitrateMeter's byte count as an average rate over the ticks since start_tick, with
 * two_decimal_text formatting the scaled number.
 */
#include "foundation/bitrate_meter.h"

#include <cstdio>

#include "foundation/clock.h"

std::string two_decimal_text(double value) {
  char text[400];
  std::snprintf(text, sizeof text, "%f", value);
  std::string result(text);
  size_t dot = result.find('.');
  if (dot != std::string::npos && result.size() > dot + 3) result.resize(dot + 3);
  return result;
}

BitrateMeter::BitrateMeter() : start_tick(Brennick::tick_count()) {}

void BitrateMeter::restart() {
  bytes = 0;
  start_tick = Brennick::tick_count();
}

std::string BitrateMeter::text() const {
  // Unsigned subtraction stays correct across the 32-bit tick wrap. A zero interval becomes 1 ms
  // so that the division is defined.
  uint32_t elapsed = Brennick::tick_count() - start_tick;
  if (elapsed == 0) elapsed = 1;
  // For 1500 bytes over 1000 ms there are 2 segments and 1580 wire bytes, giving 12640 b/s, shown
  // as "12.34 Kb/s".
  uint64_t segments = (bytes + 1459) / 1460;
  double wire_bytes = static_cast<double>(bytes) + 40.0 * static_cast<double>(segments);
  double rate = wire_bytes * 8000.0 / elapsed;
  constexpr double kKilo = 1024.0, kMega = 1024.0 * 1024.0, kGiga = 1024.0 * 1024.0 * 1024.0;
  if (rate > kGiga) return two_decimal_text(rate / kGiga) + " Gb/s";
  if (rate > kMega) return two_decimal_text(rate / kMega) + " Mb/s";
  if (rate > kKilo) return two_decimal_text(rate / kKilo) + " Kb/s";
  return two_decimal_text(rate) + " b/s";
}
