/*
 * Turns wide-text paths into UTF-8 paths with "/" separators through native_path, then runs them
 * through POSIX and C stdio calls. These cover existence and size checks, folder listing,
 * recursive creation and filtered deletion, copying, and whole-file reads and writes. Files and
 * directory streams are held in unique_ptr with closers, so every early return closes them.
 * Listing uses listing_folder to end the folder with "/", while deletion builds child paths itself
 * and recurses through delete_tree. All write helpers go through write_bytes. Failures come back
 * as false, -1 or an empty string, and some are logged.
 */
#include "foundation/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "foundation/log.h"
#include "foundation/string_util.h"
#include "foundation/sys_time.h"

namespace {

bool is_separator(wchar_t c) { return c == L'/' || c == L'\\'; }

struct file_closer {
  void operator()(FILE* file) const {
    if (file) std::fclose(file);
  }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Null when fopen fails; the closer then does nothing.
file_ptr open_file(const std::string& path, const char* mode) { return file_ptr(std::fopen(path.c_str(), mode)); }

// The folder of a listing with its trailing "/".
std::string listing_folder(const wchar_t* path) {
  // Appending an entry name then gives a full path: "a/b" becomes "a/b/".
  std::string folder = native_path(path);
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  return folder;
}

struct dir_closer {
  void operator()(DIR* dir) const {
    if (dir) closedir(dir);
  }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

bool is_dot_name(const char* name) {
  // Skips only "." and ".."; other names starting with a dot are kept.
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Birth time where the file system keeps it, else last modification.
time_t creation_time(const std::string& path, const struct stat& info) {
#ifdef STATX_BTIME
  // Birth time is used only when statx exists at build time and the file system sets it in the
  // returned mask.
  struct statx extended;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &extended) == 0 && (extended.stx_mask & STATX_BTIME))
    return static_cast<time_t>(extended.stx_btime.tv_sec);
#endif
  return info.st_mtime;
}

std::vector<std::wstring> split_extensions(const std::wstring& filter) {
  std::vector<std::wstring> items;
  size_t start = 0;
  // The <= lets the item after the last comma be read. Items are trimmed of spaces and tabs and
  // blank ones are dropped: " .ts, ,.m4s" gives ".ts" and ".m4s".
  while (start <= filter.size()) {
    size_t comma = filter.find(L',', start);
    if (comma == std::wstring::npos) comma = filter.size();
    std::wstring item = filter.substr(start, comma - start);
    size_t first = item.find_first_not_of(L" \t");
    size_t last = item.find_last_not_of(L" \t");
    if (first != std::wstring::npos) items.push_back(item.substr(first, last - first + 1));
    start = comma + 1;
  }
  return items;
}

bool delete_tree(const std::string& folder, const std::vector<std::wstring>& extensions, bool keep) {
  // Returns false only when the folder cannot be opened; entries that fail are skipped silently.
  dir_ptr dir(opendir(folder.c_str()));
  if (!dir) return false;
  while (dirent* entry = readdir(dir.get())) {
    if (is_dot_name(entry->d_name)) continue;
    std::string child = folder + "/" + entry->d_name;
    struct stat info;
    // lstat, so a symbolic link to a folder counts as a file and is unlinked, not descended into.
    if (lstat(child.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      if (!keep) {
        // An empty extension list removes every file below, then the emptied folder.
        delete_tree(child, {}, false);
        rmdir(child.c_str());
      }
      continue;
    }
    bool remove = extensions.empty();
    if (!remove) {
      // Whole extensions only: ".t" must not match ".ts", and a file without
      // an extension is not matched by any filter.
      std::wstring ext = getFileExt(utf8ToWideNoCheck(entry->d_name));
      for (const auto& wanted : extensions) remove = remove || (!ext.empty() && ext == wanted);
    }
    if (remove) unlink(child.c_str());
  }
  // Closes the stream before the folder itself is removed.
  dir.reset();
  if (!keep) rmdir(folder.c_str());
  return true;
}

}  // namespace

std::string native_path(const std::wstring& path) { return wideToUtf8(wstrReplaceAll(path, L"\\", L"/")); }
std::string native_path(const std::string& path) { return strReplaceAll(path, "\\", "/"); }

std::wstring getModuleDir(bool keep_separator) {
  char buffer[4096];
  // readlink adds no terminator, so the returned length n builds the string.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::wstring();
  std::wstring path = utf8ToWideNoCheck(std::string(buffer, static_cast<size_t>(n)));
  size_t slash = path.rfind(L'/');
  if (slash == std::wstring::npos) return path;
  return path.substr(0, keep_separator ? slash + 1 : slash);
}

std::wstring getRecordDir() { return getModuleDir(true) + L"rec/"; }

std::wstring getFileExt(const std::wstring& path) {
  size_t dot = path.rfind(L'.');
  if (dot == std::wstring::npos) return std::wstring();
  // A dot before the last separator, as in "a.b/c", belongs to a folder and gives empty.
  if (path.find_first_of(L"/\\", dot) != std::wstring::npos) return std::wstring();
  return path.substr(dot);
}

std::wstring getFileName(const std::wstring& path) {
  size_t separator = path.find_last_of(L"/\\");
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

bool getFileDir(const std::wstring& path, std::wstring& dir) {
  size_t separator = path.rfind(L'/');
  if (separator == std::wstring::npos) separator = path.rfind(L'\\');
  if (separator == std::wstring::npos) return false;
  dir = path.substr(0, separator);
  return true;
}

std::wstring getUniqueFileName(const std::wstring& path) {
  // Example: if "clip.ts" is taken, "clip(1).ts" is tried, then "clip(2).ts", and so on.
  if (!fileExists(path)) return path;
  std::wstring ext = getFileExt(path);
  std::wstring stem = path.substr(0, path.size() - ext.size());
  std::wstring candidate;
  for (int i = 1; i < 1000000; ++i) {
    candidate = stem + L"(" + std::to_wstring(i) + L")" + ext;
    if (!fileExists(candidate)) break;
  }
  return candidate;
}

bool fileExists(const std::wstring& path) {
  // Opening the file, rather than calling stat, also requires read permission; O_CLOEXEC keeps the
  // descriptor out of child processes.
  int fd = open(native_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool file = fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);
  close(fd);
  return file;
}

bool isDirectory(const std::wstring& path) {
  std::wstring trimmed = path;
  // One trailing separator is dropped so that "a/b/" checks the name "b"; the size test keeps "/"
  // itself.
  if (trimmed.size() > 1 && is_separator(trimmed.back())) trimmed.pop_back();
  std::wstring name = getFileName(trimmed);
  if (name == L"." || name == L"..") return false;
  struct stat info;
  return stat(native_path(trimmed).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int64_t getFileSize(const std::wstring& path) {
  struct stat info;
  if (stat(native_path(path).c_str(), &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

std::string getFileHttpTime(const std::string& path) {
  struct stat info;
  if (path.empty() || stat(native_path(path).c_str(), &info) != 0) return std::string();
  std::tm utc{};
  // The modification time broken down in UTC.
  if (!gmtime_r(&info.st_mtime, &utc)) return std::string();
  // English names whatever the process locale: this is a protocol value.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  // The % 7 and % 12 keep the table indexes in range; the fields are zero-padded to fixed widths.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7], utc.tm_mday,
                kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

int listDirectories(const wchar_t* path, std::vector<std::wstring>& names) {
  if (!path) return -1;
  std::string folder = listing_folder(path);
  dir_ptr dir(opendir(folder.c_str()));
  if (!dir) return -2;
  while (dirent* entry = readdir(dir.get())) {
    if (is_dot_name(entry->d_name)) continue;
    struct stat info;
    // stat follows links, so a link to a folder is listed as a folder.
    if (stat((folder + entry->d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      names.push_back(utf8ToWideNoCheck(entry->d_name));
  }
  return 0;
}

int listFiles(const wchar_t* path, const wchar_t* filter, std::vector<file_info>& files) {
  if (!path) return -1;
  std::string folder = listing_folder(path);
  dir_ptr dir(opendir(folder.c_str()));
  if (!dir) return -2;
  while (dirent* entry = readdir(dir.get())) {
    if (is_dot_name(entry->d_name)) continue;
    std::string child = folder + entry->d_name;
    struct stat info;
    // lstat is the fallback for a link whose target is missing; such a link is still listed as a
    // file, with the link's own size.
    if (stat(child.c_str(), &info) != 0 && lstat(child.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) continue;
    std::wstring name = utf8ToWideNoCheck(entry->d_name);
    // A case-sensitive substring match anywhere in the name.
    if (filter && name.find(filter) == std::wstring::npos) continue;
    time_t created = creation_time(child, info);
    std::tm utc{};
    gmtime_r(&created, &utc);
    file_info record;
    record.name = std::move(name);
    record.size = static_cast<int64_t>(info.st_size);
    // Converts tm's 0-based month and its years since 1900 into calendar values for to_day_number.
    record.create_time = to_day_number(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                       utc.tm_sec);
    files.push_back(std::move(record));
  }
  return 0;
}

bool createDirectory(const std::wstring& path) {
  if (path.empty()) return false;
  std::string target = native_path(path);
  // An existing folder succeeds at once, without any mkdir.
  if (isDirectory(path)) return true;
  // The trailing "/" makes the full path the last level visited.
  if (target.back() != '/') target.push_back('/');
  bool result = false;
  // Each level is the prefix ending before a "/"; the last one decides.
  for (size_t slash = target.find('/', 1); slash != std::string::npos; slash = target.find('/', slash + 1)) {
    // Example: "/a/b" becomes "/a/b/", and the levels are "/a" then "/a/b". The search starts at
    // 1, so the leading "/" gives no empty level.
    std::string level = target.substr(0, slash);
    // Doubled separators, as in "a//b", give a prefix ending in "/", which is skipped.
    if (level.empty() || level.back() == '/') continue;
    struct stat info;
    // An existing level counts only if it is a folder; a file of that name fails the level.
    if (mkdir(level.c_str(), 0755) == 0 || (errno == EEXIST && stat(level.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
      result = true;
      continue;
    }
    // errno is saved before logging can change it.
    int error = errno;
    LogError("createDirectory - %s failed ( %d )!", level.c_str(), error);
    result = false;
  }
  return result;
}

bool deleteFile(const std::wstring& path) {
  unlink(native_path(path).c_str());
  return true;
}

bool deleteDirectory(const std::wstring& path, const std::wstring& filter, bool keep) {
  if (!isDirectory(path)) return false;
  // Trailing "/" are stripped, keeping a lone "/", because delete_tree adds its own separator
  // before each child name.
  std::string folder = native_path(path);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The result of delete_tree is not passed on; true here means only that path was a folder.
  delete_tree(folder, split_extensions(filter), keep);
  return true;
}

bool copyFile(const std::wstring& source, const std::wstring& target) {
  std::string from = native_path(source);
  std::string to = native_path(target);
  file_ptr in = open_file(from, "rb");
  if (!in) return false;
  // The size is measured first, and the loop copies at most that many bytes.
  if (fseeko(in.get(), 0, SEEK_END) != 0) return false;
  off_t size = ftello(in.get());
  if (size < 0 || fseeko(in.get(), 0, SEEK_SET) != 0) return false;
  file_ptr out = open_file(to, "wb");
  if (!out) return false;

  constexpr size_t kBlock = 4196;
  char block[kBlock];
  int64_t remaining = size;
  while (remaining > 0) {
    // Each read asks for a full block or for what remains, whichever is smaller.
    size_t want = remaining < static_cast<int64_t>(kBlock) ? static_cast<size_t>(remaining) : kBlock;
    size_t got = std::fread(block, 1, want, in.get());
    // A short read without a stream error is end of file, and those bytes are still written.
    if (got < want && std::ferror(in.get())) {
      LogInfo("copy src file( %s ) failed( %d )", from.c_str(), errno);
      return false;
    }
    size_t put = std::fwrite(block, 1, got, out.get());
    if (put != got) {
      if (std::ferror(out.get())) {
        LogInfo("copy dst file( %s ) failed( %d )", to.c_str(), errno);
      } else {
        LogInfo("copy dst file(%s) failed(%d)", to.c_str(), errno);
      }
      return false;
    }
    if (got < kBlock) break;  // a short block is the end of the file
    remaining -= static_cast<int64_t>(got);
  }
  // Buffered bytes reach the disk only at close; a failure there is a failed copy.
  return std::fclose(out.release()) == 0;
}

std::string readFile(const std::string& path) {
  file_ptr in = open_file(native_path(path), "rb");
  std::string bytes;
  if (!in) return bytes;
  char block[8192];
  for (;;) {
    // Reads in 8 KiB blocks until fread returns 0, at end of file or on error; ferror then tells
    // which.
    size_t got = std::fread(block, 1, sizeof block, in.get());
    if (got == 0) break;
    bytes.append(block, got);
  }
  if (std::ferror(in.get())) {
    LogInfo("read file( %s ) failed( %d )", path.c_str(), errno);
    return std::string();
  }
  return bytes;
}

std::string readFile(const std::wstring& path) { return readFile(native_path(path)); }

namespace {

// Mode "wb" creates or truncates the file. With n zero the file is still created or truncated and
// nothing is written.
int write_bytes(const std::string& path, const char* mode, const void* data, size_t n) {
  file_ptr out = open_file(path, mode);
  if (!out) return -1;
  if (n > 0 && std::fwrite(data, 1, n, out.get()) != n) return -1;
  // release hands the FILE to fclose so the closer does not close it again; a buffered write that
  // fails at close gives -1.
  return std::fclose(out.release()) == 0 ? 0 : -1;
}

}  // namespace

int writeFile(const std::wstring& path, const std::string& bytes) {
  return write_bytes(native_path(path), "wb", bytes.data(), bytes.size());
}
int writeFile(const std::string& path, const std::string& bytes) {
  return write_bytes(native_path(path), "wb", bytes.data(), bytes.size());
}
int writeFileBytes(const std::wstring& path, const void* data, size_t n) {
  return write_bytes(native_path(path), "wb", data, n);
}
// Append mode keeps an existing file's contents and creates a missing file.
int appendFileBytes(const std::wstring& path, const void* data, size_t n) {
  return write_bytes(native_path(path), "ab", data, n);
}
