// Log capture for the unit tests: the log is mirrored on standard error, and
// a log_capture object collects what is written there while it lives.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace test_support {

// Decided once, before the first log line of the process, so every test
// binary that includes this header sees its log on standard error.
inline const bool kLogToStderr = (setenv("VELMORA_LOG_STDERR", "1", 1), true);

class log_capture {
 public:
  log_capture() { testing::internal::CaptureStderr(); }
  ~log_capture() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  // What was written since construction; ends the capture.
  std::string text() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

}  // namespace test_support
