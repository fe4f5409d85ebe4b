// Helpers of the conferencing tests: a scratch folder and the sqlite3 tool
// as an independent reader of "ims.db".
#pragma once

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace conference_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "imsdb-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs the sqlite3 tool on `db` with the script on its standard input and
// returns what it printed (one row a line, '|' between values).
inline std::string sqlite_cli(const std::string& db, const std::string& script) {
  const std::string script_file = db + ".script";
  {
    std::ofstream out(script_file, std::ios::binary);
    out << script << "\n";
  }
  const std::string command = "sqlite3 -batch -noheader -separator '|' '" + db + "' < '" + script_file + "' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    pclose(pipe);
  }
  fs::remove(script_file);
  return output;
}

}  // namespace conference_test
