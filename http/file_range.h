// A file (or a section of a container file) being sent over one HTTP
// connection: its block reader, the reading of a "Range" header into a
// start, a length, a "Content-Range" text and a status, and the lookup of a
// section in the container's ".info" index.
//
// Not thread-safe: the connection's output path owns it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Brennick {
class tcp_send_data;
}

// The (code, reason) texts of an HTTP status chosen while serving a file.
struct http_status_pair {
  std::string code;
  std::string reason;
};
void set_status_pair(http_status_pair& status, const std::string& code, const std::string& reason);

constexpr size_t kHttpFileBuffer = 262144;
// Index lines are at most this long; a longer line is never a match.
constexpr size_t kHttpFileIndexLine = 1023;
// Most ranges read from one "Range" value; more are answered with the whole file.
constexpr size_t kMaxRanges = 64;

class HttpFile {
 public:
  HttpFile() = default;
  HttpFile(const HttpFile&) = delete;
  HttpFile& operator=(const HttpFile&) = delete;
  virtual ~HttpFile();

  // Closes the file; start, end and remaining become 0; finished is cleared.
  void reset();
  // remaining becomes the file's size. 0, or 1006 (missing, a folder, or
  // cannot be opened). A file opened before is closed first.
  int open(const std::wstring& path);
  // Opens the section named section_name of the container through the index
  // index_base + ".info"; the file is positioned at the section. 0, or 1006
  // (container missing, section not found, or section beyond the container).
  int open_section(const std::wstring& container_path, const std::wstring& index_base,
                   const std::wstring& section_name);
  // Sets remaining (length) and start (offset) from the first index line
  // "name|length|offset" whose name equals section_name. 0, 1006 (no index
  // file) or 2017 (empty index, no such line, or a malformed one).
  int read_section_info(const std::wstring& index_base, const std::wstring& section_name);
  // Positions the open file at start: 0, or 2020 when no file is open.
  int seek_start();
  // Appends the next block ("httpchunk" bytes, at most kHttpFileBuffer and at
  // most remaining) to out. 0 more to come; 2009 the last block was appended
  // or everything was sent before; -1 no file or nothing to send; 1005 no
  // read buffer (or out cannot grow: the bytes stay in the file for the next
  // call); 2020 the read returned nothing.
  int read_block(Brennick::tcp_send_data* out);
  // Reads a "Range" value against the opened file (remaining = its size)
  // (RFC 9110 14). 0 with the status 206, length and the whole
  // "Content-Range" value ("bytes 0-99/1000"); or 0 with 200 "OK" and
  // the whole file (another unit, several disjoint ranges, a range that
  // covers the file, an empty file); or 2003 with an error status: 416 with
  // content_range "bytes */size" when no range is satisfiable, 400 for a
  // malformed set. Sets start and end; the caller sets remaining to length
  // and seeks to start. Numbers are 64-bit; a number too large for that
  // counts as unbounded.
  int prepare_range(const std::string& range, uint64_t& length, std::string& content_range,
                    http_status_pair& status);

  bool finished = false;
  char* buffer = nullptr;
  FILE* file = nullptr;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t remaining = 0;

 private:
  void close_file();
};
