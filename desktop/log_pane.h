// The dialog's log list: lines arrive from the log writer's thread into a
// pending queue; the dialog's 500 ms timer moves them into the list, newest
// first, keeping at most 500.
#pragma once

#include <deque>
#include <mutex>
#include <string>

class LogPane {
 public:
  static constexpr size_t kMaxLines = 500;

  // Any thread (the log writer's). The queue never holds more than the list
  // could show, so a dialog that stops draining cannot grow it without bound.
  void append(const std::wstring& line);
  // The dialog's thread: takes the whole pending queue and inserts it, oldest
  // line first, at the top; returns how many lines arrived.
  size_t drain();

  const std::deque<std::wstring>& lines() const { return lines_; }
  size_t pending_count();

  // The log writer's listener callback; context is the pane.
  static void on_log_line(int level, const wchar_t* text, void* context);

 private:
  std::mutex lock_;
  std::deque<std::wstring> pending_;  // guarded by lock_
  std::deque<std::wstring> lines_;    // the dialog's thread only
};
