// The log line format and the day file, driven by hand: the writer pass is
// called directly and time comes from the manual clock.
#include "foundation/log.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "foundation/clock.h"
#include "foundation/string_util.h"

namespace fs = std::filesystem;
using Brennick::CLogFile;

namespace {

// The last two instants lie 200 ms apart on either side of midnight UTC (1796774400100 -
// 1796774399900 = 200), which is what the midnight test needs; the dates in these comments only
// match the log output because use_utc puts the process on UTC first.
constexpr int64_t kDec8At231118 = 1796771478123;   // 2026-12-08 23:11:18.123 UTC
constexpr int64_t kDec8At235959 = 1796774399900;   // 2026-12-08 23:59:59.900 UTC
constexpr int64_t kDec9At000000 = 1796774400100;   // 2026-12-09 00:00:00.100 UTC

// LogFormatLine takes a va_list, so this variadic wrapper lets the tests pass printf-style
// arguments; the list is closed with va_end only after the line has been built.
std::string format_line(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = LogFormatLine(level, format, args);
  va_end(args);
  return line;
}

// Builds the prefix every log line is expected to start with: the caller's kernel thread id in
// eight upper-case hex digits, so it only matches lines formatted on the same thread.
std::string thread_tag() {
  char tag[16];
  std::snprintf(tag, sizeof tag, "%08X", static_cast<unsigned>(syscall(SYS_gettid)));
  return tag;
}

// With TZ set to UTC and tzset applied to the running process, the timestamps and the day file
// names follow the UTC dates of the constants above, whatever zone the machine is in.
void use_utc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

// Lines as the file holds them: UTF-16LE, no byte-order mark, CR LF after each.
std::vector<std::wstring> file_lines(const fs::path& path, std::string* raw_out = nullptr) {
  // Reads the file as raw bytes; a missing file leaves the stream failed and the range empty, so
  // the caller gets no lines rather than an exception.
  std::ifstream in(path, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (raw_out) *raw_out = raw;
  std::u16string units;
  // Each pair of bytes becomes one little-endian UTF-16 unit, for example bytes 0x3d 0xd8 give
  // unit 0xd83d; the i + 1 < size bound drops a trailing odd byte.
  for (size_t i = 0; i + 1 < raw.size(); i += 2)
    units.push_back(static_cast<char16_t>(static_cast<uint8_t>(raw[i]) | (static_cast<uint8_t>(raw[i + 1]) << 8)));
  std::wstring text = utf16_to_wide(units);
  std::vector<std::wstring> lines;
  size_t at = 0;
  // Splits only at CR LF: each line is pushed without its terminator and at moves two characters
  // past it, so a lone LF stays inside a line.
  for (size_t end; (end = text.find(L"\r\n", at)) != std::wstring::npos; at = end + 2)
    lines.push_back(text.substr(at, end - at));
  // Anything after the last CR LF, such as a final line without its terminator, fails the test, so
  // every line written must end with CR LF.
  EXPECT_EQ(at, text.size()) << "text after the last CR LF";
  return lines;
}

// The prefix is 36 characters: 8 tag digits, a blank, "[", the 21-character timestamp, "]", a
// blank and the 3-character "I: " level mark; lines no longer than that give empty text.
std::wstring text_of(const std::wstring& line) { return line.size() > 36 ? line.substr(36) : L""; }

// Listeners are never removed, so one is registered for the whole binary
// and each test points it at its own record.
struct heard_line {
  int32_t level;
  std::wstring text;
};
// Stays null outside the fixture, so lines logged by tests that have no record are heard but not
// stored.
std::vector<heard_line>* g_heard = nullptr;
void remember(int32_t level, const wchar_t* text, void*) {
  if (g_heard) g_heard->push_back({level, text});
}

// The timestamp is year, month and day in two characters each, the day padded with a blank
// ("26-12- 8"), then the time to the millisecond.
TEST(LogFormat, PrefixTimestampAndTag) {
  use_utc();
  Brennick::manual_clock clock(1000, kDec8At231118);
  EXPECT_EQ(LogTimestamp(), "26-12- 8 23:11:18.123");
  EXPECT_EQ(format_line(LOG_LEVEL_INFO, "hello %d", 42), thread_tag() + " [26-12- 8 23:11:18.123] I: hello 42");
  EXPECT_EQ(format_line(LOG_LEVEL_ERROR, "bad %s", "thing"), thread_tag() + " [26-12- 8 23:11:18.123] E: bad thing");
  // 2 * 86400000 ms is two days, moving the 8th to the 10th so the day needs both digits.
  clock.set_wall(kDec8At231118 + 2 * 86400000LL);  // two-digit day: no blank
  EXPECT_EQ(LogTimestamp(), "26-12-10 23:11:18.123");
}

// The text part is cut to 516 bytes and the 36-character prefix comes on top: n = 2000 gives a
// 552-character line, n = 515 gives 551 and n = 0 gives the bare prefix.
TEST(LogFormat, TextIsCutAt516Bytes) {
  for (size_t n : {size_t{0}, size_t{515}, size_t{516}, size_t{517}, size_t{2000}}) {
    std::string text(n, 'a');
    std::string line = format_line(LOG_LEVEL_INFO, "%s", text.c_str());
    EXPECT_EQ(line.size(), 36 + std::min<size_t>(n, 516)) << n;
    EXPECT_EQ(line.substr(33, 3), "I: ");
    EXPECT_EQ(line.substr(36), text.substr(0, 516));
  }
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    use_utc();
    // No stand-in writer thread: the tests run the writer pass themselves.
    Brennick::log_timer_hooks hooks;
    // Hooks that do nothing keep Start from scheduling a writer pass, so the tests decide when
    // lines reach the file by calling WritePending.
    hooks.add = [](uint64_t, uint32_t, int (*)(void*), void*) {};
    hooks.remove = [](uint64_t) {};
    CLogFile::set_timer_hooks(hooks);
    static bool registered = false;
    if (!registered) {
      CLogFile::instance().AddListener(LogListener{nullptr, &remember});
      registered = true;
    }
    g_heard = &heard_;
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/velmora-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Stop first drops whatever a previous test left pending, so it cannot land in this test's
    // folder.
    CLogFile::instance().Stop();
    CLogFile::instance().SetLogDir(dir_.wstring());
  }
  void TearDown() override {
    // Stopping before the folder is removed keeps pending lines from being written into a deleted
    // directory; g_heard is cleared before heard_ goes away, and the error_code form keeps a
    // failed removal from throwing.
    CLogFile::instance().Stop();
    g_heard = nullptr;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  CLogFile& log() { return CLogFile::instance(); }

  fs::path dir_;
  std::vector<heard_line> heard_;
};

TEST_F(LogFile, DayFileIsUtf16LeWithoutBomEndingLinesWithCrLf) {
  Brennick::manual_clock clock(1000, kDec8At231118);
  log().Start();
  LogInfo("first %d", 1);
  LogError("caf\xc3\xa9 \xf0\x9f\x98\x80");  // a character beyond the BMP
  log().WritePending();
  std::string raw;
  auto lines = file_lines(dir_ / "20261208.log", &raw);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_GE(raw.size(), 2u);
  EXPECT_FALSE(raw[0] == '\xff' && raw[1] == '\xfe');
  // The file opens straight with the tag's first two ASCII digits, each followed by a zero byte,
  // which shows no byte-order mark or other header comes first.
  const std::string first_unit_pair = {thread_tag()[0], '\0', thread_tag()[1], '\0'};
  EXPECT_EQ(raw.substr(0, 4), first_unit_pair);
  EXPECT_EQ(lines[0], utf8ToWide(thread_tag() + " [26-12- 8 23:11:18.123] I: first 1"));
  EXPECT_EQ(text_of(lines[1]), L"caf\u00e9 \U0001F600");
  // The emoji is a surrogate pair in the file.
  EXPECT_NE(raw.find(std::string("\x3d\xd8\x00\xde", 4)), std::string::npos);
  // Listeners saw the same lines with their levels.
  ASSERT_EQ(heard_.size(), 2u);
  EXPECT_EQ(heard_[0].level, LOG_LEVEL_INFO);
  EXPECT_EQ(heard_[1].level, LOG_LEVEL_ERROR);
  EXPECT_EQ(heard_[1].text, lines[1]);
}

// The line carries its logging time 23:59:59.900 but is written at 00:00:00.100, so the file name
// follows the moment of writing while the text keeps the moment of logging.
TEST_F(LogFile, LineLoggedBeforeMidnightGoesToTheFileOfTheMomentOfWriting) {
  Brennick::manual_clock clock(1000, kDec8At235959);
  log().Start();
  LogInfo("late");
  clock.set_wall(kDec9At000000);
  log().WritePending();
  EXPECT_FALSE(fs::exists(dir_ / "20261208.log"));
  auto lines = file_lines(dir_ / "20261209.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(L"[26-12- 8 23:59:59.900] I: late"), std::wstring::npos);
}

TEST_F(LogFile, RecordsOfABurstAreFreedOnceTheBurstIsOver) {
  Brennick::manual_clock clock(1000, kDec8At231118);
  log().Start();
  for (int i = 0; i < 5000; ++i) LogInfo("burst %d", i);
  log().WritePending();
  // Right after the burst the records are kept for the next one.
  EXPECT_GE(log().pooled_records(), 5000u);
  // Quiet passes give them back, down to a small reserve.
  for (int pass = 0; pass < 16; ++pass) {
    LogInfo("quiet %d", pass);
    log().WritePending();
  }
  EXPECT_LE(log().pooled_records(), 64u);
  // 5016 lines are the 5000 of the burst plus the 16 quiet ones; giving the records back loses
  // none.
  EXPECT_EQ(file_lines(dir_ / "20261208.log").size(), 5016u);
}

// Of 2500 calls only calls 0, 1000 and 2000 are written, hence three lines.
TEST_F(LogFile, HugeLoggerWritesEveryThousandthCall) {
  Brennick::manual_clock clock(1000, kDec8At231118);
  log().Start();
  LogHuge huge;
  for (int i = 0; i < 2500; ++i) huge.log("huge %d", i);
  log().WritePending();
  auto lines = file_lines(dir_ / "20261208.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(text_of(lines[0]), L"huge 0");
  EXPECT_EQ(text_of(lines[1]), L"huge 1000");
  EXPECT_EQ(text_of(lines[2]), L"huge 2000");
}

TEST_F(LogFile, NothingBeforeStartAndPendingLinesDiscardedByStop) {
  Brennick::manual_clock clock(1000, kDec8At231118);
  LogInfo("before start");
  log().Start();
  EXPECT_FALSE(log().stopped());
  LogInfo("pending at stop");
  log().Stop();
  EXPECT_TRUE(log().stopped());
  LogInfo("while stopped");
  log().Start();
  LogInfo("after restart");
  log().WritePending();
  auto lines = file_lines(dir_ / "20261208.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text_of(lines[0]), L"after restart");
  // Listeners also missed the three lines logged before Start, pending at Stop and while stopped.
  ASSERT_EQ(heard_.size(), 1u);
}

TEST_F(LogFile, ExistingFileIsAppendedTo) {
  Brennick::manual_clock clock(1000, kDec8At231118);
  // The old content is "old" plus CR LF in UTF-16LE, ten bytes; appending must keep it at the
  // front and add no header after it.
  std::string old("o\0l\0d\0\r\0\n\0", 10);
  { std::ofstream(dir_ / "20261208.log", std::ios::binary) << old; }
  log().Start();
  LogInfo("new");
  log().WritePending();
  std::string raw;
  auto lines = file_lines(dir_ / "20261208.log", &raw);
  EXPECT_EQ(raw.substr(0, 10), old);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text_of(lines[1]), L"new");
}

TEST_F(LogFile, NewFolderTakesEffectAtTheNextWrite) {
  Brennick::manual_clock clock(1000, kDec8At231118);
  log().Start();
  LogInfo("one");
  log().WritePending();
  fs::create_directory(dir_ / "other");
  log().SetLogDir((dir_ / "other").wstring());
  LogInfo("two");
  log().WritePending();
  auto first = file_lines(dir_ / "20261208.log");
  auto second = file_lines(dir_ / "other" / "20261208.log");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(text_of(second[0]), L"two");
}

TEST_F(LogFile, UnwritableFolderIsRetriedUntilItWorks) {
  Brennick::manual_clock clock(1000, kDec8At231118);
  log().SetLogDir((dir_ / "later").wstring());
  log().Start();
  LogInfo("lost");
  // The missing folder only costs that line: the next pass tries the folder again and succeeds
  // once it exists, while listeners hear both lines.
  log().WritePending();  // no folder: dropped quietly
  fs::create_directory(dir_ / "later");
  LogInfo("found");
  log().WritePending();
  auto lines = file_lines(dir_ / "later" / "20261208.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text_of(lines[0]), L"found");
  EXPECT_EQ(heard_.size(), 2u);  // listeners saw both
}

TEST_F(LogFile, ConcurrentCallersLoseNoLine) {
  Brennick::manual_clock clock(1000, kDec8At231118);
  log().Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) LogInfo("thread %d line %d", t, i);
    });
  // Writer passes run while the threads are still logging, so draining and enqueueing overlap; the
  // last pass after join collects the rest, and 8 * 500 = 4000 lines must arrive.
  for (int round = 0; round < 5; ++round) log().WritePending();  // drains while they write
  for (auto& thread : threads) thread.join();
  log().WritePending();
  auto lines = file_lines(dir_ / "20261208.log");
  ASSERT_EQ(lines.size(), 4000u);
  std::wregex shape(L"[0-9A-F]{8} \\[26-12- 8 23:11:18\\.123\\] I: thread [0-7] line [0-9]+");
  std::vector<int> next(8, 0);
  for (const auto& line : lines) {
    ASSERT_TRUE(std::regex_match(line, shape)) << wideToUtf8(line);
    int t = 0, i = 0;
    ASSERT_EQ(std::swscanf(line.c_str() + 36, L"thread %d line %d", &t, &i), 2);
    // next[t] counts the lines seen from thread t, so any reordering or loss within one thread
    // shows as a mismatch.
    EXPECT_EQ(i, next[t]++);  // each thread's lines in order
  }
}

TEST_F(LogFile, RecordsKeepAtMost644Characters) {
  Brennick::manual_clock clock(1000, kDec8At231118);
  log().Start();
  std::string long_line(1000, 'w');
  // Enqueue takes finished text, so the file line has no tag or timestamp and is only the first
  // 644 of the 1000 characters.
  EXPECT_EQ(log().Enqueue(LOG_LEVEL_INFO, long_line.c_str()), 0);
  log().WritePending();
  auto lines = file_lines(dir_ / "20261208.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::wstring(644, L'w'));
}

// Global because the hook lambdas capture nothing; they record the arguments here for the test to
// inspect.
struct registered_task {
  uint64_t key = 0;
  uint32_t period = 0;
  int (*callback)(void*) = nullptr;
  void* user = nullptr;
  uint64_t removed = 0;
};
registered_task g_task;

TEST_F(LogFile, StartRegistersAOnceASecondWriterTaskAndStopRemovesIt) {
  Brennick::manual_clock clock(1000, kDec8At231118);
  Brennick::log_timer_hooks hooks;
  hooks.add = [](uint64_t key, uint32_t period, int (*callback)(void*), void* user) {
    g_task.key = key;
    g_task.period = period;
    g_task.callback = callback;
    g_task.user = user;
  };
  hooks.remove = [](uint64_t key) { g_task.removed = key; };
  CLogFile::set_timer_hooks(hooks);
  g_task = {};
  log().Start();
  // The task is keyed by the log object's own address, and Stop must remove it under the same key.
  const uint64_t key = reinterpret_cast<uint64_t>(&log());
  EXPECT_EQ(g_task.key, key);
  EXPECT_EQ(g_task.period, 1000u);
  ASSERT_NE(g_task.callback, nullptr);
  LogInfo("by the task");
  // Calling the registered callback runs a writer pass directly, which is why the line is in the
  // file without a WritePending call.
  EXPECT_EQ(g_task.callback(g_task.user), 2023);  // keep running
  auto lines = file_lines(dir_ / "20261208.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text_of(lines[0]), L"by the task");
  log().Stop();
  EXPECT_EQ(g_task.removed, key);
}

}  // namespace

TEST_F(LogFile, FolderTakesBackslashesAndEmptyMeansTheWorkingDirectory) {
  Brennick::manual_clock clock(1000, kDec8At231118);
  fs::create_directory(dir_ / "win");
  // A trailing backslash on the folder is accepted and the file still lands in that folder.
  log().SetLogDir((dir_ / "win").wstring() + L"\\");
  log().Start();
  LogInfo("backslash");
  log().WritePending();
  auto lines = file_lines(dir_ / "win" / "20261208.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text_of(lines[0]), L"backslash");

  // No folder: the bare day name, relative to the working directory.
  fs::create_directory(dir_ / "cwd");
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is restored before the assertions,
  // which could otherwise return early and leave it changed.
  fs::current_path(dir_ / "cwd");
  log().SetLogDir(L"");
  LogInfo("here");
  log().WritePending();
  fs::current_path(before);
  auto here = file_lines(dir_ / "cwd" / "20261208.log");
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(text_of(here[0]), L"here");
  // An empty folder must not turn into the root directory.
  EXPECT_FALSE(fs::exists("/20261208.log"));
}

TEST_F(LogFile, ClockGoingBackADayReopensThatDaysFile) {
  Brennick::manual_clock clock(1000, kDec8At231118);
  log().Start();
  LogInfo("eighth");
  log().WritePending();
  // 86'400'000 ms is one day back, so "seventh" goes to 20261207.log; going forward again appends
  // to the existing 20261208.log, which then holds two lines.
  clock.set_wall(kDec8At231118 - 86'400'000);
  LogInfo("seventh");
  log().WritePending();
  clock.set_wall(kDec8At231118 + 1000);
  LogInfo("eighth again");
  log().WritePending();
  ASSERT_EQ(file_lines(dir_ / "20261207.log").size(), 1u);
  auto eighth = file_lines(dir_ / "20261208.log");
  ASSERT_EQ(eighth.size(), 2u);
  EXPECT_EQ(text_of(eighth[1]), L"eighth again");
}

// A line whose text fills the whole buffer still gets its CR LF on the
// developer sink; run in a fresh process so the sink switch is read there.
TEST(LogDeveloperSink, FullLineWritesOnlyInsideItsBuffer) {
  // The threadsafe style runs the child as a fresh execution of the test binary, so the
  // environment switch set inside is read from the start there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string name(600, 'n');
  // stderr only has to contain 500 n's directly followed by CR LF; stderr is flushed because _Exit
  // ends the child without running exit handlers.
  EXPECT_EXIT(
      {
        setenv("VELMORA_LOG_STDERR", "1", 1);
        LogInfo("rtmp-none(obj: 0x1) play bad stream name( %s )", name.c_str());
        LogError("%s", name.c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), std::string(500, 'n') + "\r\n");
}
