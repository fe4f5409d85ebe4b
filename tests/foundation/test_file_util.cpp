// File and path utilities, on a scratch folder per test.
#include "foundation/file_util.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "foundation/sys_time.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh folder from mkdtemp. at() turns a relative name into a wide path inside
// it, and touch() fails the test if writeFile does not return 0.
class FileUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmora-file-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::wstring at(const std::string& name) const { return fs::path(root_ / name).wstring(); }
  void touch(const std::string& name, const std::string& bytes = "x") {
    ASSERT_EQ(writeFile(at(name), bytes), 0) << name;
  }
  bool exists(const std::string& name) const { return fs::exists(root_ / name); }

  fs::path root_;
};

TEST(PathText, Extensions) {
  struct Case {
    const wchar_t* path;
    const wchar_t* ext;
  };
  // The extension starts at the last '.' after the last '/' or '\'. A dot only in a folder name
  // gives "", and a trailing dot gives ".".
  for (Case c : {Case{L"a.b/c", L""}, Case{L"a.b\\c", L""}, Case{L"name.tar.gz", L".gz"}, Case{L"name", L""},
                 Case{L"dir/seg.ts", L".ts"}, Case{L"trailing.", L"."}}) {
    EXPECT_EQ(getFileExt(c.path), c.ext) << c.path;
  }
}

TEST(PathText, NamesAndFolders) {
  EXPECT_EQ(getFileName(L"dir\\sub/file.txt"), L"file.txt");
  EXPECT_EQ(getFileName(L"file.txt"), L"file.txt");
  EXPECT_EQ(getFileName(L"dir/"), L"");
  std::wstring dir;
  // The folder ends at the last separator of either kind.
  EXPECT_TRUE(getFileDir(L"a/b\\c", dir));
  EXPECT_EQ(dir, L"a");
  EXPECT_TRUE(getFileDir(L"a\\b\\c", dir));
  EXPECT_EQ(dir, L"a\\b");
  dir = L"unchanged";
  // With no separator, getFileDir returns false and leaves the output untouched.
  EXPECT_FALSE(getFileDir(L"plain", dir));
  EXPECT_EQ(dir, L"unchanged");
  // native_path turns backslashes into '/' and encodes non-ASCII characters as UTF-8.
  EXPECT_EQ(native_path(L"a\\b/c"), "a/b/c");
  EXPECT_EQ(native_path(L"caf\u00e9"), "caf\xc3\xa9");
}

TEST(PathText, ModuleDirIsTheTestBinarysFolder) {
  std::wstring dir = getModuleDir(false);
  std::wstring with = getModuleDir(true);
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(with, dir + L"/");
  // The folder must be the parent of the running executable as /proc reports it.
  EXPECT_EQ(fs::path(dir), fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(getRecordDir(), with + L"rec/");
}

TEST_F(FileUtil, UniqueNames) {
  touch("x.mp4");
  touch("x(1).mp4");
  // "(n)" goes before the extension, counting up from 1 while the name is taken. With x(1) present
  // the next free name is x(2). A free name comes back unchanged.
  EXPECT_EQ(getUniqueFileName(at("x.mp4")), at("x(2).mp4"));
  EXPECT_EQ(getUniqueFileName(at("free.mp4")), at("free.mp4"));
  touch("x");
  EXPECT_EQ(getUniqueFileName(at("x")), at("x(1)"));
}

TEST_F(FileUtil, Queries) {
  touch("a.bin", std::string(1234, 'z'));
  fs::create_directory(root_ / "sub");
  EXPECT_TRUE(fileExists(at("a.bin")));
  EXPECT_FALSE(fileExists(at("missing")));
  // fileExists is false for a folder.
  EXPECT_FALSE(fileExists(at("sub")));
  EXPECT_TRUE(isDirectory(at("sub")));
  // isDirectory accepts either trailing separator but rejects paths ending in "/.." or "/.".
  EXPECT_TRUE(isDirectory(at("sub") + L"/"));
  EXPECT_TRUE(isDirectory(at("sub") + L"\\"));
  EXPECT_FALSE(isDirectory(at("a.bin")));
  EXPECT_FALSE(isDirectory(at("sub") + L"/.."));
  EXPECT_FALSE(isDirectory(at("sub") + L"/."));
  EXPECT_EQ(getFileSize(at("a.bin")), 1234);
  EXPECT_EQ(getFileSize(at("missing")), -1);
  // Backslashes on input reach the same file.
  std::wstring mixed = root_.wstring() + L"\\a.bin";
  EXPECT_TRUE(fileExists(mixed));
}

TEST_F(FileUtil, HttpTimeIsRfc1123Gmt) {
  touch("page.html");
  std::string path = (root_ / "page.html").string();
  // The access and modification times are both set to a fixed second. The expected string is that
  // instant in RFC 1123 form, GMT.
  struct timespec times[2] = {{784111777, 0}, {784111777, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(getFileHttpTime(path), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(getFileHttpTime(path + ".missing"), "");
}

TEST_F(FileUtil, CreateDirectoryMakesEveryLevel) {
  // A mixed-separator path is created one level at a time. An existing path returns true, while an
  // empty path or a file in the way returns false.
  std::wstring target = root_.wstring() + L"/a\\b/c";
  EXPECT_TRUE(createDirectory(target));
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "c"));
  EXPECT_TRUE(createDirectory(target));  // existing: true at once
  EXPECT_TRUE(createDirectory(at("a/b/c/")));
  EXPECT_FALSE(createDirectory(L""));
  touch("file");
  EXPECT_FALSE(createDirectory(at("file/below")));  // a file is in the way
}

TEST_F(FileUtil, DeleteDirectoryMatchesWholeExtensions) {
  // Whole extensions: ".ts" must not take ".t" or ".tsx" files with it, and
  // a file without an extension matches no filter.
  fs::create_directory(root_ / "hls");
  fs::create_directory(root_ / "hls" / "sub");
  for (const char* name : {"hls/seg1.ts", "hls/seg2.m4s", "hls/noext", "hls/index.m3u8", "hls/short.t",
                           "hls/long.tsx", "hls/sub/inner.ts"})
    touch(name);
  // The filter list is comma-separated and works on whole extensions. Only files directly inside
  // the folder are deleted, and with true the folder itself stays.
  EXPECT_TRUE(deleteDirectory(at("hls"), L".ts, .m4s", true));
  EXPECT_FALSE(exists("hls/seg1.ts"));
  EXPECT_FALSE(exists("hls/seg2.m4s"));
  EXPECT_TRUE(exists("hls/noext"));
  EXPECT_TRUE(exists("hls/index.m3u8"));
  EXPECT_TRUE(exists("hls/short.t"));
  EXPECT_TRUE(exists("hls/long.tsx"));
  EXPECT_TRUE(exists("hls/sub/inner.ts"));  // keep: sub-folders untouched
  EXPECT_TRUE(exists("hls"));

  // An empty filter with false removes the folder and everything in it. A second call on the
  // vanished folder returns false.
  EXPECT_TRUE(deleteDirectory(at("hls"), L"", false));
  EXPECT_FALSE(exists("hls"));
  EXPECT_FALSE(deleteDirectory(at("hls"), L"", false));
}

TEST_F(FileUtil, DeleteDirectoryDoesNotFollowLinks) {
  fs::create_directory(root_ / "outside");
  touch("outside/precious.ts");
  fs::create_directory(root_ / "rec");
  fs::create_directory_symlink(root_ / "outside", root_ / "rec" / "link");
  // The link inside rec is removed as a link; the folder it points to keeps its files.
  EXPECT_TRUE(deleteDirectory(at("rec"), L"", false));
  EXPECT_FALSE(exists("rec"));
  EXPECT_TRUE(exists("outside/precious.ts"));
}

TEST_F(FileUtil, CopyFileOfBlockMultiplesAndRemainders) {
  std::mt19937 rng(4196);
  // Sizes sit on both sides of 4196 and its double, plus empty and one-byte files.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4195}, size_t{4196}, size_t{4197}, size_t{8392}, size_t{20000}}) {
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    touch("src.bin", bytes);
    ASSERT_TRUE(copyFile(at("src.bin"), at("dst.bin"))) << size;
    EXPECT_EQ(readFile(at("dst.bin")), bytes) << size;
  }
  // A failed copy from a missing source leaves no destination file behind.
  EXPECT_FALSE(copyFile(at("missing"), at("dst2.bin")));
  EXPECT_FALSE(exists("dst2.bin"));
  EXPECT_FALSE(copyFile(at("src.bin"), at("no/such/dir/dst.bin")));
}

TEST_F(FileUtil, ReadWriteAppend) {
  // The embedded NUL checks that writing and reading use lengths, not C strings.
  std::string bytes("a\0b", 3);
  ASSERT_EQ(writeFile(at("f"), bytes), 0);
  ASSERT_EQ(appendFileBytes(at("f"), "cd", 2), 0);
  EXPECT_EQ(readFile((root_ / "f").string()), bytes + "cd");
  // writeFileBytes replaces the whole content, unlike appendFileBytes.
  ASSERT_EQ(writeFileBytes(at("f"), "z", 1), 0);  // truncates
  EXPECT_EQ(readFile(at("f")), "z");
  std::string big(100000, 'q');
  ASSERT_EQ(writeFile((root_ / "big").string(), big), 0);
  EXPECT_EQ(readFile(at("big")), big);
  EXPECT_EQ(readFile(at("missing")), "");
  EXPECT_EQ(readFile(at("")), "");  // a folder reads as nothing
  EXPECT_EQ(writeFile(at("no/such/dir/f"), "x"), -1);
  EXPECT_EQ(appendFileBytes(at("no/such/dir/f"), "x", 1), -1);
}

TEST_F(FileUtil, Listings) {
  fs::create_directory(root_ / "d1");
  fs::create_directory(root_ / "rec_dir");
  touch("rec_1.flv", "12345");
  touch("live.flv");
  std::vector<file_info> files;
  // The "rec" filter picks rec_1.flv only. live.flv does not match, and the rec_dir folder is not
  // listed as a file.
  ASSERT_EQ(listFiles(root_.wstring().c_str(), L"rec", files), 0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, L"rec_1.flv");
  EXPECT_EQ(files[0].size, 5);
  CSysTime now;
  now.SetNow();
  // Created just now (UTC); within a day of the local clock either way.
  EXPECT_NEAR(files[0].create_time, now.DayNumber(), 1.0);

  files.clear();
  // A trailing separator is accepted, and a null filter lists both files.
  ASSERT_EQ(listFiles((root_.wstring() + L"/").c_str(), nullptr, files), 0);
  EXPECT_EQ(files.size(), 2u);

  std::vector<std::wstring> names{L"kept"};
  // listDirectories appends to the vector it is given, so "kept" stays alongside the two folders.
  ASSERT_EQ(listDirectories(root_.wstring().c_str(), names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"d1", L"kept", L"rec_dir"}));

  // A null folder returns -1, and a missing folder returns -2.
  EXPECT_EQ(listFiles(nullptr, nullptr, files), -1);
  EXPECT_EQ(listDirectories(nullptr, names), -1);
  EXPECT_EQ(listFiles(at("missing").c_str(), nullptr, files), -2);
  EXPECT_EQ(listDirectories(at("missing").c_str(), names), -2);
}

}  // namespace

namespace {

TEST_F(FileUtil, NarrowPathsAcceptBackslashes) {
  std::string folder = root_.string();
  // The narrow-string overloads also accept backslash separators and reach the same file as the
  // '/' form.
  ASSERT_EQ(writeFile(folder + "\\narrow.txt", "n"), 0);
  EXPECT_EQ(readFile(folder + "\\narrow.txt"), "n");
  EXPECT_EQ(readFile(folder + "/narrow.txt"), "n");
  EXPECT_FALSE(getFileHttpTime(folder + "\\narrow.txt").empty());
}

}  // namespace
