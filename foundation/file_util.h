// Files, folders and path texts: the folders beside the executable, file
// serving and uploads, recording and segment folders, configuration backups.
//
// Paths are wide text. "/" is the separator; "\" is accepted on input and
// turned into "/" before the file system sees a path, which it sees as UTF-8.
// Stateless; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The executable's full path (from /proc/self/exe) cut at its last "/",
// which remains when keep_separator is set.
std::wstring getModuleDir(bool keep_separator);
// getModuleDir(true) + "rec/".
std::wstring getRecordDir();

// From the last "." to the end, dot included; empty when there is no "." or
// a separator follows it.
std::wstring getFileExt(const std::wstring& path);
// After the last "/" or "\"; the whole path when it has neither.
std::wstring getFileName(const std::wstring& path);
// The part before the last "/" when there is one (even if a "\" follows),
// else before the last "\"; false when the path has neither.
bool getFileDir(const std::wstring& path, std::wstring& dir);
// The path when no such file exists, else the first free of name(1).ext,
// name(2).ext, ... (path(1), path(2), ... without an extension).
std::wstring getUniqueFileName(const std::wstring& path);

// The path as the file system takes it: separators turned into "/", UTF-8.
std::string native_path(const std::wstring& path);
std::string native_path(const std::string& path);

bool fileExists(const std::wstring& path);  // a file (not a folder) that opens for reading
bool isDirectory(const std::wstring& path); // false for names "." and ".."
int64_t getFileSize(const std::wstring& path);  // -1 when it does not exist
// Last modification in the form of an HTTP "Last-Modified" value; empty
// when the file cannot be examined.
std::string getFileHttpTime(const std::string& path);

struct file_info {
  std::wstring name;
  int64_t size = 0;
  double create_time = 0;  // UTC, as a CSysTime day number
};
// Appends the names of the sub-folders. 0; -1 for a null path; -2 when the
// folder cannot be listed.
int listDirectories(const wchar_t* path, std::vector<std::wstring>& names);
// Appends every entry that is not a folder and whose name contains filter
// (any name for a null filter). 0; -1 for a null path; -2 when the folder
// cannot be listed. The creation time is the birth time where the file
// system records one, else the last modification.
int listFiles(const wchar_t* path, const wchar_t* filter, std::vector<file_info>& files);

// Creates every missing level; true when the whole path is a folder after.
bool createDirectory(const std::wstring& path);
bool deleteFile(const std::wstring& path);  // always true
// Deletes the folder's files whose extension is one of the comma-separated
// extensions in filter (".ts,.m4s"; whole extensions, dot included), or every
// file for an empty filter. Without keep, sub-folders are deleted entirely
// and the folder itself is removed. Symbolic links are removed, never
// followed. False when path is not a folder.
bool deleteDirectory(const std::wstring& path, const std::wstring& filter, bool keep);
bool copyFile(const std::wstring& source, const std::wstring& target);

// The whole file; empty when it cannot be opened or read.
std::string readFile(const std::string& path);
std::string readFile(const std::wstring& path);
// Create or truncate and write: 0, or -1.
int writeFile(const std::wstring& path, const std::string& bytes);
int writeFile(const std::string& path, const std::string& bytes);
int writeFileBytes(const std::wstring& path, const void* data, size_t n);
// Append: 0, or -1.
int appendFileBytes(const std::wstring& path, const void* data, size_t n);
