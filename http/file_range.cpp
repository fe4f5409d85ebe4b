// Sending files and file sections in blocks, and byte ranges (RFC 7233).
#include "http/file_range.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "foundation/config.h"
#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "http/url_coding.h"
#include "net/send_buffer.h"

namespace {

constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

// Decimal digits to a number; a value beyond 64 bits saturates, since for
// a range it only has to compare as "past the end of any file".
uint64_t parse_saturating(const std::string& digits) {
  uint64_t value = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (kUnbounded - d) / 10) return kUnbounded;
    value = value * 10 + d;
  }
  return value;
}

// A non-negative decimal that fits in an off_t; false otherwise.
bool parse_offset(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 18 || !all_digits(text)) return false;
  value = parse_saturating(text);
  return true;
}

bool seek_to(FILE* file, uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

}  // namespace

void set_status_pair(http_status_pair& status, const std::string& code, const std::string& reason) {
  status.code = code;
  status.reason = reason;
}

HttpFile::~HttpFile() {
  close_file();
  delete[] buffer;
}

void HttpFile::close_file() {
  if (file) std::fclose(file);
  file = nullptr;
}

void HttpFile::reset() {
  close_file();
  start = end = remaining = 0;
  finished = false;
}

int HttpFile::open(const std::wstring& path) {
  close_file();
  finished = false;
  FILE* f = std::fopen(native_path(path).c_str(), "rb");
  if (!f) return 1006;
  // Size from the opened file itself, so the size and the bytes sent belong
  // to the same file even if the name is replaced meanwhile; a folder opens
  // on Linux but cannot be read.
  struct stat info;
  if (fstat(fileno(f), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fclose(f);
    return 1006;
  }
  file = f;
  remaining = static_cast<uint64_t>(info.st_size);
  return 0;
}

int HttpFile::read_section_info(const std::wstring& index_base, const std::wstring& section_name) {
  FILE* index = std::fopen(native_path(index_base + L".info").c_str(), "rb");
  if (!index) return 1006;
  const std::string wanted = wideToNarrow(section_name);
  char line[kHttpFileIndexLine + 1];
  int result = 2017;
  while (std::fgets(line, sizeof line, index)) {
    size_t n = std::strlen(line);
    bool whole = n && line[n - 1] == '\n';
    if (!whole && !std::feof(index)) {
      // Too long for an index line: skip the rest of it, it names nothing.
      int c;
      while ((c = std::fgetc(index)) != EOF && c != '\n') {
      }
      continue;
    }
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    std::string text(line, n);
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
      size_t bar = text.find('|', from);
      fields.push_back(text.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    // The whole name must match: "2.ts" is not the segment "12.ts".
    if (fields[0] != wanted) continue;
    uint64_t length = 0, offset = 0;
    if (fields.size() == 3 && parse_offset(fields[1], length) && parse_offset(fields[2], offset)) {
      remaining = length;
      start = offset;
      result = 0;
    }
    break;
  }
  std::fclose(index);
  return result;
}

int HttpFile::open_section(const std::wstring& container_path, const std::wstring& index_base,
                           const std::wstring& section_name) {
  close_file();
  finished = false;
  FILE* f = std::fopen(native_path(container_path).c_str(), "rb");
  if (!f) return 1006;
  struct stat info;
  if (fstat(fileno(f), &info) != 0 || !S_ISREG(info.st_mode) ||
      read_section_info(index_base, section_name) != 0) {
    std::fclose(f);
    return 1006;
  }
  // An index that points past the container would make the reader stop
  // short after the head announced the full length.
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (start > size || remaining > size - start || !seek_to(f, start)) {
    LogError("http-file: section outside its container");
    std::fclose(f);
    remaining = start = 0;
    return 1006;
  }
  file = f;
  return 0;
}

int HttpFile::seek_start() {
  if (!file) return 2020;
  return seek_to(file, start) ? 0 : 2020;
}

int HttpFile::read_block(Brennick::tcp_send_data* out) {
  if (finished) return 2009;
  if (!file || remaining == 0 || !out) return -1;
  if (!buffer) {
    buffer = new (std::nothrow) char[kHttpFileBuffer];
    if (!buffer) return 1005;
  }
  uint64_t block = g_http_config.httpchunk ? g_http_config.httpchunk : 8192;
  if (block > kHttpFileBuffer) block = kHttpFileBuffer;
  if (block > remaining) block = remaining;

  size_t got = std::fread(buffer, 1, static_cast<size_t>(block), file);
  if (got == 0) {
    if (std::ferror(file)) close_file();
    return 2020;
  }
  if (out->append(buffer, static_cast<int32_t>(got)) != static_cast<int32_t>(got)) {
    // Give the bytes back to the file so a later call sends them.
    fseeko(file, -static_cast<off_t>(got), SEEK_CUR);
    return 1005;
  }
  remaining -= got;
  if (remaining == 0) {
    close_file();
    finished = true;
    return 2009;
  }
  return 0;
}

int HttpFile::prepare_range(const std::string& range, uint64_t& length, std::string& content_range,
                            http_status_pair& status) {
  const uint64_t size = remaining;
  const std::string total = std::to_string(size);
  content_range.clear();
  length = size;
  start = 0;
  end = size == 0 ? 0 : size - 1;
  // The whole file, as if no range had been asked for.
  const auto whole = [&]() {
    set_status_pair(status, "200", "OK");
    return 0;
  };
  const auto unsatisfiable = [&]() {
    set_status_pair(status, "416", "Requested range not satisfiable");
    content_range = "bytes */" + total;
    length = 0;
    return 2003;
  };

  size_t eq = range.find('=');
  std::string unit = eq == std::string::npos ? std::string() : to_lower_copy(range.substr(0, eq));
  while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\t')) unit.pop_back();
  // A unit this server does not know is ignored (RFC 9110 14.2).
  if (unit != "bytes") return whole();
  std::string set = range.substr(eq + 1);
  if (set.find_first_not_of(" \t,") == std::string::npos) {
    set_status_pair(status, "400", "Bad Request(rangeset)");
    return 2003;
  }

  // Every range of the set, clipped to the file; unsatisfiable ones drop out.
  struct span {
    uint64_t first;
    uint64_t last;
  };
  std::vector<span> spans;
  size_t count = 0;
  for (const std::string& raw : split_string_n(set, ",", 0)) {
    std::string item = raw;
    item.erase(0, std::min(item.find_first_not_of(" \t"), item.size()));
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
    if (item.empty()) continue;
    // Many tiny ranges are a way to make a server do a lot for little.
    if (++count > kMaxRanges) return whole();
    size_t dash = item.find('-');
    std::string first_text = dash == std::string::npos ? item : item.substr(0, dash);
    std::string last_text = dash == std::string::npos ? std::string() : item.substr(dash + 1);
    if (dash == std::string::npos || !all_digits(first_text) || !all_digits(last_text) ||
        (first_text.empty() && last_text.empty())) {
      set_status_pair(status, "400", "Bad Request(number)");
      return 2003;
    }
    if (!first_text.empty()) {
      const uint64_t first = parse_saturating(first_text);
      uint64_t last = last_text.empty() ? kUnbounded : parse_saturating(last_text);
      // A range that ends before it starts points at nothing.
      if (last < first || first >= size) continue;
      if (last > size - 1) last = size - 1;
      spans.push_back({first, last});
    } else {
      const uint64_t n = parse_saturating(last_text);
      if (n == 0 || size == 0) continue;
      spans.push_back({n > size ? 0 : size - n, size - 1});
    }
  }
  // An empty file has no byte to point at; its whole (empty) body is the answer.
  if (size == 0) return whole();
  if (spans.empty()) return unsatisfiable();

  // Overlapping or adjacent ranges are one; several disjoint ones are
  // answered with the whole file, which every client takes.
  std::sort(spans.begin(), spans.end(), [](const span& a, const span& b) { return a.first < b.first; });
  span merged = spans[0];
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first > merged.last + 1) return whole();
    merged.last = std::max(merged.last, spans[i].last);
  }
  if (merged.first == 0 && merged.last == size - 1) return whole();
  start = merged.first;
  end = merged.last;
  length = end - start + 1;
  content_range = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + total;
  set_status_pair(status, "206", "Partial Content");
  return 0;
}
