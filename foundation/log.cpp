#include "foundation/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "foundation/clock.h"
#include "foundation/string_util.h"

namespace {

constexpr size_t kPrefixLength = 33;   // "%08X [%s] " with a 21-character stamp
constexpr size_t kTextLimit = 516;     // bytes of caller text kept per line
constexpr size_t kRecordChars = 644;   // wide characters kept per record
constexpr size_t kFreeListCap = 1000000;
// What the free list keeps once the lines stop coming: a burst (a thousand
// players arriving) leaves thousands of 2.6 KB records behind otherwise.
constexpr size_t kFreeListFloor = 64;
constexpr size_t kListenerBatchCap = 1000000;

// The developer sink stands in for a debugger output window: standard error,
// when VELMORA_LOG_STDERR asks for it.
bool developer_sink_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("VELMORA_LOG_STDERR");
    return v && *v && std::strcmp(v, "0") != 0;
  }();
  return enabled;
}

uint32_t current_thread_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

bool local_time_of(int64_t wall_ms, struct tm& out) {
  time_t seconds = static_cast<time_t>(wall_ms / 1000);
  return localtime_r(&seconds, &out) != nullptr;
}

constexpr size_t kLineBytes = kPrefixLength + 3 + kTextLimit + 1;

// Writes the 21-character stamp and its NUL into out[32]; no allocation.
void format_timestamp(char* out) {
  int64_t now = Brennick::wall_clock_ms();
  struct tm t {};
  local_time_of(now, t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%2d %02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(now % 1000));
  std::snprintf(out, 32, "%s", buf + 2);
}

// Formats a whole line into a zeroed line[kLineBytes]; returns its length.
size_t format_line(char* line, int level, const char* format, va_list args) {
  char stamp[32];
  format_timestamp(stamp);
  std::snprintf(line, kPrefixLength + 1, "%08X [%s] ", current_thread_id(), stamp);
  std::memcpy(line + kPrefixLength, level == LOG_LEVEL_ERROR ? "E: " : "I: ", 3);
  va_list copy;
  va_copy(copy, args);
  std::vsnprintf(line + kPrefixLength + 3, kTextLimit + 1, format, copy);
  va_end(copy);
  return std::strlen(line);
}

// Callers pay for formatting into a stack buffer and one short lock; with a
// recycled record nothing is allocated.
void emit_line(int level, const char* format, va_list args) {
  // Room for the developer sink's CR LF after a line that fills the text.
  char line[kLineBytes + 2] = {};
  size_t length = format_line(line, level, format, args);
  if (developer_sink_enabled()) {
    std::memcpy(line + length, "\r\n", 2);
    std::fwrite(line, 1, length + 2, stderr);
    line[length] = 0;
  }
  Brennick::CLogFile::instance().Enqueue(level, line);
}

Brennick::log_timer_hooks g_hooks;
std::mutex g_hooks_mutex;

}  // namespace

std::string LogTimestamp() {
  char stamp[32];
  format_timestamp(stamp);
  return stamp;
}

std::string LogFormatLine(int level, const char* format, va_list args) {
  char line[kLineBytes] = {};
  format_line(line, level, format, args);
  return line;
}

void LogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit_line(LOG_LEVEL_INFO, format, args);
  va_end(args);
}

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit_line(LOG_LEVEL_ERROR, format, args);
  va_end(args);
}

void LogHuge::log(const char* format, ...) {
  if (count_ % 1000 == 0) {
    va_list args;
    va_start(args, format);
    emit_line(LOG_LEVEL_INFO, format, args);
    va_end(args);
  }
  ++count_;
}

namespace Brennick {

struct CLogFile::impl {
  JMutex free_lock;     // lock A: the free list
  JMutex pending_lock;  // lock B: the pending queue and the listener list
  std::vector<LogRecord*> free_list;
  std::vector<LogRecord*> pending;
  std::vector<LogRecord*> spare;  // the writer's batch; keeps its capacity
  size_t recent_peak = 0;         // records a writer pass needed, decaying by half per pass
  std::vector<LogListener> listeners;
  std::atomic<bool> stopped{true};
  std::wstring folder;
  std::wstring path;
  FILE* file = nullptr;
  int year = 0, month = 0, day = 0;
  // The wall-clock span of the open file's local day, so that most lines
  // skip the time-zone conversion.
  int64_t day_begin_ms = 0, day_end_ms = 0;

  // Stand-in driver used when no scheduler hooks are installed.
  std::thread driver;
  std::mutex driver_mutex;
  std::condition_variable driver_cv;
  bool driver_quit = false;
};

CLogFile::CLogFile() : impl_(new impl) {
  impl_->free_lock.Init();
  impl_->pending_lock.Init();
}

CLogFile::~CLogFile() {
  Stop();
  if (impl_->file) std::fclose(impl_->file);
  for (auto* r : impl_->pending) delete r;
  for (auto* r : impl_->free_list) delete r;
  delete impl_;
}

CLogFile& CLogFile::instance() {
  // Constructed on first use, which is before any other singleton can log,
  // and destroyed after them.
  static CLogFile log;
  return log;
}

bool CLogFile::stopped() const { return impl_->stopped.load(); }

void CLogFile::set_timer_hooks(const log_timer_hooks& hooks) {
  std::lock_guard<std::mutex> guard(g_hooks_mutex);
  g_hooks = hooks;
}

int CLogFile::Enqueue(int level, const char* line) {
  if (impl_->stopped.load()) return 0;
  LogRecord* record = nullptr;
  {
    CAutoLock lock(impl_->free_lock);
    if (!impl_->free_list.empty()) {
      record = impl_->free_list.back();
      impl_->free_list.pop_back();
    }
  }
  if (!record) {
    record = new (std::nothrow) LogRecord();
    if (!record) return 0;
  }
  record->level = level;
  size_t n = utf8_to_wide_into(line, record->text, kRecordChars);
  record->text[n] = 0;
  record->text[n + 1] = 0;
  CAutoLock lock(impl_->pending_lock);
  impl_->pending.push_back(record);
  return 0;
}

void CLogFile::SetLogDir(const std::wstring& folder) {
  // "\" is a separator on input; an empty folder means the working directory,
  // never the filesystem root.
  impl_->folder = wstrReplaceAll(folder, L"\\", L"/");
  if (!impl_->folder.empty() && impl_->folder.back() != L'/') impl_->folder += L'/';
  impl_->year = impl_->month = impl_->day = 0;
  impl_->day_begin_ms = impl_->day_end_ms = 0;
}

void CLogFile::AddListener(const LogListener& listener) {
  CAutoLock lock(impl_->pending_lock);
  impl_->listeners.push_back(listener);
}

void CLogFile::Start() {
  if (!impl_->stopped.exchange(false)) return;
  log_timer_hooks hooks;
  {
    std::lock_guard<std::mutex> guard(g_hooks_mutex);
    hooks = g_hooks;
  }
  auto callback = [](void* user) -> int {
    static_cast<CLogFile*>(user)->WritePending();
    return 2023;  // keep running
  };
  if (hooks.add) {
    hooks.add(reinterpret_cast<uint64_t>(this), 1000, callback, this);
    return;
  }
  if (impl_->driver.joinable()) {
    // A Stop issued from the writer's own thread could not join it.
    if (impl_->driver.get_id() == std::this_thread::get_id()) impl_->driver.detach();
    else impl_->driver.join();
  }
  std::lock_guard<std::mutex> guard(impl_->driver_mutex);
  impl_->driver_quit = false;
  impl_->driver = std::thread([this] {
    std::unique_lock<std::mutex> lock(impl_->driver_mutex);
    while (!impl_->driver_quit) {
      impl_->driver_cv.wait_for(lock, std::chrono::milliseconds(1000));
      if (impl_->driver_quit) break;
      lock.unlock();
      WritePending();
      lock.lock();
    }
  });
}

void CLogFile::Stop() {
  if (impl_->stopped.exchange(true)) return;
  log_timer_hooks hooks;
  {
    std::lock_guard<std::mutex> guard(g_hooks_mutex);
    hooks = g_hooks;
  }
  if (hooks.remove) hooks.remove(reinterpret_cast<uint64_t>(this));
  {
    std::lock_guard<std::mutex> guard(impl_->driver_mutex);
    impl_->driver_quit = true;
  }
  impl_->driver_cv.notify_all();
  if (impl_->driver.joinable() && impl_->driver.get_id() != std::this_thread::get_id()) impl_->driver.join();

  std::vector<LogRecord*> pending;
  std::vector<LogRecord*> spare;  // the writer's batch; keeps its capacity
  {
    CAutoLock lock(impl_->pending_lock);
    pending.swap(impl_->pending);
  }
  for (auto* r : pending) delete r;
  std::vector<LogRecord*> pool;
  {
    CAutoLock lock(impl_->free_lock);
    pool.swap(impl_->free_list);
  }
  for (auto* r : pool) delete r;
}

int CLogFile::WritePending() {
  size_t written = 0;
  while (true) {
    std::vector<LogRecord*>& batch = impl_->spare;
    batch.clear();
    {
      CAutoLock lock(impl_->pending_lock);
      if (impl_->pending.empty()) break;
      batch.swap(impl_->pending);
    }
    const size_t taken = batch.size();
    written += taken;
    for (LogRecord* record : batch) {
      // Read without the lock: listeners are only ever appended, before Start.
      if (!impl_->listeners.empty() && taken < kListenerBatchCap) {
        for (auto& listener : impl_->listeners) {
          if (impl_->stopped.load()) break;
          if (listener.callback) listener.callback(record->level, record->text, listener.context);
        }
      }
      append_to_day_file(record->text);
      CAutoLock lock(impl_->free_lock);
      if (impl_->free_list.size() > kFreeListCap) {
        delete record;
      } else {
        impl_->free_list.push_back(record);
      }
    }
    batch.clear();
    if (impl_->file) std::fflush(impl_->file);
  }
  // The free list keeps twice what recent passes needed: while a flood goes
  // on nothing is given back, once it is over the surplus goes in a few
  // passes.
  impl_->recent_peak = std::max(written, impl_->recent_peak / 2);
  const size_t keep = std::max(kFreeListFloor, 2 * impl_->recent_peak);
  std::vector<LogRecord*> surplus;
  {
    CAutoLock lock(impl_->free_lock);
    if (impl_->free_list.size() > keep) {
      surplus.assign(impl_->free_list.begin() + static_cast<std::ptrdiff_t>(keep), impl_->free_list.end());
      impl_->free_list.resize(keep);
      impl_->free_list.shrink_to_fit();
    }
  }
  for (LogRecord* record : surplus) delete record;
  return 0;
}

size_t CLogFile::pooled_records() const {
  CAutoLock lock(impl_->free_lock);
  return impl_->free_list.size();
}

int CLogFile::WriteToFile(const wchar_t* text) {
  append_to_day_file(text);
  if (impl_->file) std::fflush(impl_->file);
  return 0;
}

// The writer pass flushes once per batch rather than once per line: a line
// costs no system call, which keeps the drain well ahead of a flood.
void CLogFile::append_to_day_file(const wchar_t* text) {
  const int64_t now = wall_clock_ms();
  if (!impl_->file || now < impl_->day_begin_ms || now >= impl_->day_end_ms) open_day_file(now);
  if (!impl_->file) return;
  // Two UTF-16 units per character at most, plus CR LF.
  char bytes[(kRecordChars + 2) * 4 + 4];
  size_t n = 0;
  for (size_t i = 0; text[i] && i < kRecordChars + 2; ++i) {
    auto cp = static_cast<char32_t>(text[i]);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    char16_t units[2];
    int count = 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
      units[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
      count = 2;
    } else {
      units[0] = static_cast<char16_t>(cp);
    }
    for (int k = 0; k < count; ++k) {
      bytes[n++] = static_cast<char>(units[k] & 0xFF);
      bytes[n++] = static_cast<char>(units[k] >> 8);
    }
  }
  std::memcpy(bytes + n, "\r\0\n\0", 4);
  std::fwrite(bytes, 1, n + 4, impl_->file);
}

void CLogFile::open_day_file(int64_t now) {
  struct tm t {};
  if (!local_time_of(now, t)) {
    impl_->day_begin_ms = impl_->day_end_ms = 0;
    return;
  }
  const int year = t.tm_year + 1900, month = t.tm_mon + 1, day = t.tm_mday;
  bool changed = false;
  if (year != impl_->year || month != impl_->month || day != impl_->day) {
    impl_->year = year;
    impl_->month = month;
    impl_->day = day;
    wchar_t name[32];
    std::swprintf(name, 32, L"%04d%02d%02d.log", year, month, day);
    impl_->path = impl_->folder + name;
    if (impl_->file) {
      std::fclose(impl_->file);
      impl_->file = nullptr;
    }
    changed = true;
  }
  if (!impl_->file || changed) {
    // An unwritable folder is retried on every record, so logging resumes
    // as soon as the folder becomes usable.
    impl_->file = std::fopen(wideToUtf8(impl_->path).c_str(), "a+b");
  }
  if (!impl_->file) {
    impl_->year = impl_->month = impl_->day = 0;
    impl_->day_begin_ms = impl_->day_end_ms = 0;
    return;
  }
  struct tm midnight = t;
  midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
  midnight.tm_isdst = -1;
  const time_t begin = mktime(&midnight);
  midnight = t;
  midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
  midnight.tm_mday += 1;
  midnight.tm_isdst = -1;
  const time_t end = mktime(&midnight);
  if (begin == static_cast<time_t>(-1) || end == static_cast<time_t>(-1) || now < int64_t{begin} * 1000 ||
      now >= int64_t{end} * 1000) {
    impl_->day_begin_ms = impl_->day_end_ms = 0;  // no span known: convert every line
  } else {
    impl_->day_begin_ms = int64_t{begin} * 1000;
    impl_->day_end_ms = int64_t{end} * 1000;
  }
}

}  // namespace Brennick
