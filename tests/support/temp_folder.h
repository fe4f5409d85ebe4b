// A private scratch folder under /tmp for the unit tests, removed with the
// object, and the files a test writes into it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

// Makes a fresh folder /tmp/PREFIX_XXXXXX; empty when that fails.
inline std::string make_temp_dir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "_XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = mkdtemp(buffer.data());
  return made != nullptr ? std::string(made) : std::string();
}

class temp_folder {
 public:
  explicit temp_folder(const std::string& prefix = "velmora_test") : path(make_temp_dir(prefix)) {
    EXPECT_FALSE(path.empty()) << "cannot make a folder under /tmp";
    // Never fall back to removing a shared folder.
    owned_ = !path.empty();
    if (!owned_) path = "/tmp";
  }
  ~temp_folder() {
    std::error_code ignored;
    if (owned_) std::filesystem::remove_all(path, ignored);
  }
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;

  std::string operator/(const std::string& name) const { return path + "/" + name; }

  // The folder, or a name inside it, in the wide form the file API takes.
  std::wstring wide(const std::string& name = "") const {
    const std::string full = name.empty() ? path : *this / name;
    return std::wstring(full.begin(), full.end());
  }

  // Writes bytes to NAME (its folders made first); the wide path of it.
  std::wstring file(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path full = *this / name;
    std::error_code ignored;
    std::filesystem::create_directories(full.parent_path(), ignored);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << full;
    return wide(name);
  }

  std::string path;

 private:
  bool owned_ = false;
};

}  // namespace test_support
