/*
 * Buffers log lines under a mutex from any thread and moves them in batches into the dialog-owned
 * list, trimming both to kMaxLines.
 */
#include "desktop/log_pane.h"

void LogPane::append(const std::wstring& line) {
  std::lock_guard<std::mutex> guard(lock_);
  pending_.push_back(line);
  // Drops the oldest pending line, so a burst of 600 keeps the newest 500.
  if (pending_.size() > kMaxLines) pending_.pop_front();
}

size_t LogPane::drain() {
  std::deque<std::wstring> taken;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The lock is held only for the swap, not while inserting.
    taken.swap(pending_);
  }
  for (std::wstring& line : taken) {
    // Pushing each at the front leaves the newest on top: pending a, b, c gives c, b, a.
    lines_.push_front(std::move(line));
    if (lines_.size() > kMaxLines) lines_.pop_back();
  }
  while (lines_.size() > kMaxLines) lines_.pop_back();
  return taken.size();
}

size_t LogPane::pending_count() {
  std::lock_guard<std::mutex> guard(lock_);
  return pending_.size();
}

void LogPane::on_log_line(int /*level*/, const wchar_t* text, void* context) {
  if (text == nullptr || context == nullptr) return;
  std::wstring line(text);
  // The writer hands lines with their line end; the list shows one row each.
  while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
  static_cast<LogPane*>(context)->append(line);
}
