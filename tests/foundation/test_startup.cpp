// The process objects: one construction order, the log object first and
// therefore destroyed last, and construction that starts no thread and opens
// no file.
#include "foundation/startup.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/log.h"

namespace {

int entries_in(const char* folder) {
  int n = 0;
  if (DIR* d = opendir(folder)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

int g_report_fd = -1;
void report(const std::string& text) {
  std::string line = text + "\n";
  if (write(g_report_fd, line.data(), line.size()) < 0) _exit(3);
}

// Stands in for a manager: says when it is built and torn down, and logs from
// its destructor, which needs the log object still alive.
template <int Id>
struct fake_manager {
  fake_manager() { report("construct " + std::to_string(Id)); }
  ~fake_manager() {
    LogInfo("manager %d going", Id);
    report("destroy " + std::to_string(Id));
  }
  static fake_manager& instance() {
    static fake_manager manager;
    return manager;
  }
};

const process_object kObjects[] = {
    {"first", [] { fake_manager<1>::instance(); }},
    {"second", [] { fake_manager<2>::instance(); }},
    {"third", [] { fake_manager<3>::instance(); }},
};

}  // namespace

TEST(ProcessObjects, ConstructedInListOrderAndTornDownInReverseWithTheLogLast) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    g_report_fd = fds[1];
    const int threads = entries_in("/proc/self/task");
    const int files = entries_in("/proc/self/fd");
    ConstructProcessObjects(kObjects);
    report("threads " + std::to_string(entries_in("/proc/self/task") - threads));
    report("files " + std::to_string(entries_in("/proc/self/fd") - files));
    // The log is started and stopped like the entry does, then the process
    // ends through the ordinary exit path that runs the static destructors.
    Brennick::CLogFile::instance().Start();
    LogInfo("running");
    Brennick::CLogFile::instance().Stop();
    std::exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out,
            "construct 1\nconstruct 2\nconstruct 3\n"
            "threads 0\nfiles 0\n"
            "destroy 3\ndestroy 2\ndestroy 1\n");
}
