// Process logging: printf-style calls that format one line, write it to the
// developer sink (standard error when VELMORA_LOG_STDERR is set) and queue it
// for the once-a-second writer that feeds listeners and the daily file.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/jmutex.h"

#if defined(__GNUC__)
#define VELMORA_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define VELMORA_PRINTF(fmt_index, first_arg)
#endif

void LogInfo(const char* format, ...) VELMORA_PRINTF(1, 2);
void LogError(const char* format, ...) VELMORA_PRINTF(1, 2);
// Development-only texts: accepted and dropped.
inline void LogDebug(const char* /*format*/, ...) {}

// The 21-character local timestamp, "yy-mm-dd hh:mm:ss.mmm" with the day
// padded by a blank.
std::string LogTimestamp();

// Builds the full line (without line end) as the log calls do: 33-character
// prefix, level tag, text cut at 516 bytes. Exposed for tests.
std::string LogFormatLine(int level, const char* format, va_list args);

// Rate-limited logger for conditions that repeat at media rate: writes the
// 1st, 1001st, 2001st... call.
class LogHuge {
 public:
  virtual ~LogHuge() = default;
  void log(const char* format, ...) VELMORA_PRINTF(2, 3);

 private:
  uint32_t count_ = 0;
};

enum { LOG_LEVEL_INFO = 0, LOG_LEVEL_ERROR = -2 };

struct LogRecord {
  int32_t level = 0;
  wchar_t text[648] = {};
};

struct LogListener {
  void* context = nullptr;
  void (*callback)(int32_t level, const wchar_t* text, void* context) = nullptr;
};

namespace Brennick {

// Runs a periodic callback for the log object. The thread library installs the
// scheduler's version; until then the log object drives itself from a small
// thread of its own.
struct log_timer_hooks {
  void (*add)(uint64_t key, uint32_t period_ms, int (*callback)(void* user), void* user) = nullptr;
  void (*remove)(uint64_t key) = nullptr;
};

class CLogFile {
 public:
  CLogFile();
  virtual ~CLogFile();

  static CLogFile& instance();

  int Enqueue(int level, const char* line);
  void SetLogDir(const std::wstring& folder);
  void AddListener(const LogListener& listener);
  void Start();
  void Stop();
  int WritePending();
  int WriteToFile(const wchar_t* text);

  bool stopped() const;
  // Records waiting for reuse in the free list (status and tests).
  size_t pooled_records() const;
  static void set_timer_hooks(const log_timer_hooks& hooks);

 private:
  void append_to_day_file(const wchar_t* text);
  void open_day_file(int64_t now);

  struct impl;
  impl* impl_;
};

}  // namespace Brennick
