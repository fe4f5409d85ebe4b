// CXmlDoc files: reading with byte-order-mark, declaration and content
// detection, and saving in the encoding and mark the file was read with,
// through a temporary file renamed over the original so that a failed or
// interrupted save never leaves a half-written file behind.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

#include "foundation/xml_doc.h"

namespace {

// Files are read whole; anything larger is refused before allocating for it.
constexpr uint64_t kMaxFileBytes = 256ull << 20;
// When a file has no byte-order mark, only this many leading bytes are decoded to look for an
// encoding declaration.
constexpr size_t kSniffBytes = 1024;

std::wstring from_utf8(const char* bytes, size_t length) {
  return XmlTextConverter::to_document(L"UTF-8", bytes, length);
}

// Backslashes become forward slashes before the path is encoded as UTF-8 for the POSIX calls, so
// dir\a.xml opens dir/a.xml.
std::string path_bytes(const std::wstring& file) {
  std::wstring path = file;
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return XmlTextConverter::from_document(L"UTF-8", path, nullptr);
}

// Uses the GNU strerror_r that returns a message pointer. The text is cut at its first line break
// and dropped when longer than 99 characters, but the errno value is attached either way.
void add_file_error(std::wstring& result, int error) {
  char buffer[256];
  const char* message = strerror_r(error, buffer, sizeof(buffer));
  std::string text = message ? message : "";
  size_t cut = text.find_first_of("\r\n");
  if (cut != std::string::npos) text.resize(cut);
  if (text.size() > 99) text.clear();
  std::wstring wide = from_utf8(text.data(), text.size());
  addXmlResult(result, XML_RESULT_MSG | XML_RESULT_N, L"file_error", wide.c_str(), error);
}

// Reads to end of file in 64 KiB chunks and retries reads interrupted by a signal. On failure
// `error` holds errno, or EFBIG past kMaxFileBytes, and `bytes` may hold a partial prefix.
bool read_all(int fd, std::string& bytes, int& error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    error = errno;
    return false;
  }
  if (uint64_t(st.st_size) > kMaxFileBytes) {
    error = EFBIG;
    return false;
  }
  bytes.clear();
  bytes.reserve(size_t(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) return true;
    // Checked again for each chunk because the file can grow after fstat; a file of exactly
    // kMaxFileBytes is still accepted.
    if (bytes.size() + size_t(n) > kMaxFileBytes) {
      error = EFBIG;
      return false;
    }
    bytes.append(chunk, size_t(n));
  }
}

bool write_all(int fd, const std::string& bytes, int& error) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

// Writes `bytes` to a new file beside `target` and renames it over the
// target, so readers see either the old file or the new one, never a part.
bool replace_file(const std::string& path, const std::string& bytes, int& error) {
  std::string target = path;
  struct stat link_info;
  // A symbolic link is resolved so the rename replaces the file it points to and the link
  // survives; if realpath fails, the link path is used unchanged.
  if (lstat(target.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
    // Keep the link: write the file it points to.
    char resolved[PATH_MAX];
    if (realpath(target.c_str(), resolved)) target = resolved;
  }
  // "/x.xml" gives directory "/" and base "x.xml"; a bare "x.xml" gives "." and "x.xml".
  size_t slash = target.rfind('/');
  std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  struct stat existing;
  bool exists = stat(target.c_str(), &existing) == 0;

  // The process id separates processes and this atomic counter separates saves within one process.
  // O_EXCL turns a name collision into EEXIST and the next name is tried, while any other open
  // error stops at once.
  static std::atomic<uint32_t> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = (slash == std::string::npos ? std::string() : directory + "/") + "." + base + ".tmp" +
           std::to_string(getpid()) + "." + std::to_string(counter++);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = errno;
    return false;
  }
  if (exists) (void)fchmod(fd, existing.st_mode & 07777);
  bool ok = write_all(fd, bytes, error);
  // The data is flushed before the rename so the contents reach the disk before the name points at
  // them.
  if (ok && fsync(fd) != 0) {
    error = errno;
    ok = false;
  }
  if (close(fd) != 0 && ok) {
    error = errno;
    ok = false;
  }
  if (ok && rename(temp.c_str(), target.c_str()) != 0) {
    error = errno;
    ok = false;
  }
  // On any failure the temporary file is removed and the target is left as it was.
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // Flushing the directory makes the rename durable; its errors are ignored because the target has
  // already been replaced.
  int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)fsync(dir_fd);
    close(dir_fd);
  }
  return true;
}

struct ByteOrderMark {
  const char* bytes;
  size_t length;
  const wchar_t* encoding;
  int32_t flag;
  int32_t unit_size;
};

// Tried in this order and the first match wins, both when matching file bytes and when choosing a
// mark from flags to write.
const ByteOrderMark kMarks[] = {
    {"\xEF\xBB\xBF", 3, L"UTF-8", XML_DOC_BOM_UTF8, 1},
    {"\xFF\xFE", 2, L"UTF-16LE", XML_DOC_BOM_UTF16LE, 2},
    {"\xFE\xFF", 2, L"UTF-16BE", XML_DOC_BOM_UTF16BE, 2},
};

}  // namespace

// A mark decides the encoding; without one, a declaration near the start decides, then a leading
// "<", then a UTF-8 test. On success only the mark bits of `flags` change; on failure `text` is
// empty and `flags` is untouched.
bool CXmlDoc::read_text_file(const std::wstring& file, std::wstring& text, std::wstring& result, int32_t& flags) {
  result.clear();
  text.clear();
  std::string path = path_bytes(file);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    add_file_error(result, errno);
    return false;
  }
  std::string bytes;
  int error = 0;
  if (!read_all(fd, bytes, error)) {
    close(fd);
    add_file_error(result, error);
    return false;
  }

  std::wstring encoding;
  int32_t mark_flag = 0, unit_size = 1;
  size_t position = 0;
  for (const ByteOrderMark& mark : kMarks) {
    if (bytes.size() >= mark.length && bytes.compare(0, mark.length, mark.bytes, mark.length) == 0) {
      mark_flag = mark.flag;
      encoding = mark.encoding;
      unit_size = mark.unit_size;
      position = mark.length;
      addXmlResult(result, XML_RESULT_TAGNAME, L"bom", nullptr);
      break;
    }
  }
  // Without a mark or a declaration, a file starting with "<" is taken as UTF-8; otherwise
  // `encoding` stays empty for the UTF-8 test below.
  if (!mark_flag && !bytes.empty()) {
    size_t head = std::min(bytes.size(), kSniffBytes);
    std::wstring start = from_utf8(bytes.data(), head);
    encoding = findDeclaredEncoding(start);
    if (encoding.empty() && bytes[0] == '<') encoding = L"UTF-8";
  }

  size_t count = bytes.size() - position;
  if (count == 0) {
    addXmlResult(result, XML_RESULT_ENCODING | XML_RESULT_LENGTH, L"read", encoding.c_str(), 0);
  } else if (unit_size == 2) {
    bool big_endian = mark_flag == XML_DOC_BOM_UTF16BE;
    size_t units = count / 2;
    addXmlResult(result, XML_RESULT_ENCODING | XML_RESULT_LENGTH, L"read", encoding.c_str(), int64_t(units));
    // Drop NUL units, keeping the file's byte order for the conversion.
    std::string data;
    data.reserve(units * 2);
    int64_t nulls = 0;
    // A unit is dropped only when both of its bytes are zero, so little-endian "A\0" stays and
    // "\0\0" is counted.
    for (size_t i = 0; i < units; ++i) {
      char a = bytes[position + 2 * i], b = bytes[position + 2 * i + 1];
      if (a == 0 && b == 0) ++nulls;
      else data += {a, b};
    }
    if (nulls) addXmlResult(result, XML_RESULT_COUNT, L"nulls_removed", nullptr, nulls);
    if (big_endian) addXmlResult(result, XML_RESULT_TAGNAME, L"endian_swap", nullptr);
    // Half a unit cannot be text; say where it was, so a save that comes out
    // one byte shorter is explained.
    if (count % 2) addXmlResult(result, XML_RESULT_OFFSET, L"odd_byte_dropped", nullptr, int64_t(bytes.size() - 1));
    text = XmlTextConverter::to_document(big_endian ? L"UTF-16BE" : L"UTF-16LE", data.data(), data.size());
  } else {
    addXmlResult(result, XML_RESULT_ENCODING | XML_RESULT_LENGTH, L"read", encoding.c_str(), int64_t(count));
    std::string data;
    data.reserve(count);
    int64_t nulls = 0;
    for (size_t i = position; i < bytes.size(); ++i) {
      if (bytes[i] == 0) ++nulls;
      else data += bytes[i];
    }
    if (nulls) addXmlResult(result, XML_RESULT_COUNT, L"nulls_removed", nullptr, nulls);
    // Still empty means no mark, no declaration and no leading "<". Valid UTF-8 then selects UTF-8
    // and updates the read entry; otherwise the converter gets the empty name.
    if (encoding.empty()) {
      if (isUtf8Text(reinterpret_cast<const uint8_t*>(data.data()), data.size())) {
        encoding = L"UTF-8";
        addXmlResult(result, XML_RESULT_ENCODING | XML_RESULT_UPDATE, L"read", encoding.c_str());
      }
      addXmlResult(result, XML_RESULT_TAGNAME, L"utf8_detection", nullptr);
    }
    text = XmlTextConverter::to_document(encoding, data.data(), data.size());
    addXmlResult(result, XML_RESULT_ENCODING | XML_RESULT_LENGTH, L"converted_to", L"UTF-16", int64_t(text.size()));
  }
  // The descriptor stays open through the conversion; a close failure discards the text and fails
  // the read.
  if (close(fd) != 0) {
    add_file_error(result, errno);
    text.clear();
    return false;
  }
  // Only the mark bits are replaced, so a file without a mark clears an earlier mark bit while
  // other flags keep their values.
  flags = (flags & ~XML_DOC_BOM_MASK) | mark_flag;
  return true;
}

// The encoding comes from the first mark bit set in `flags`, then a declaration in the text, then
// UTF-8. Empty text without a mark writes an empty file.
bool CXmlDoc::write_text_file(const std::wstring& file, const std::wstring& text, std::wstring& result,
                              int32_t& flags) {
  result.clear();
  std::string bytes;
  std::wstring encoding;
  int32_t mark_flag = 0;
  // The mark's bytes start the output, so a file read with a mark is saved with the same one.
  for (const ByteOrderMark& mark : kMarks) {
    if (flags & mark.flag) {
      mark_flag = mark.flag;
      encoding = mark.encoding;
      bytes.assign(mark.bytes, mark.length);
      addXmlResult(result, XML_RESULT_TAGNAME, L"bom", nullptr);
      break;
    }
  }
  if (!mark_flag && !text.empty()) {
    encoding = findDeclaredEncoding(text);
    if (encoding.empty()) encoding = L"UTF-8";
  }
  if (text.empty()) {
    addXmlResult(result, XML_RESULT_ENCODING | XML_RESULT_LENGTH, L"write", encoding.c_str(), 0);
  } else if (mark_flag == XML_DOC_BOM_UTF16LE || mark_flag == XML_DOC_BOM_UTF16BE) {
    bool big_endian = mark_flag == XML_DOC_BOM_UTF16BE;
    std::string units = XmlTextConverter::from_document(encoding, text, nullptr);
    if (big_endian) addXmlResult(result, XML_RESULT_TAGNAME, L"endian_swap", nullptr);
    addXmlResult(result, XML_RESULT_ENCODING | XML_RESULT_LENGTH, L"write", encoding.c_str(),
                 int64_t(units.size() / 2));
    bytes += units;
  } else {
    addXmlResult(result, XML_RESULT_ENCODING | XML_RESULT_LENGTH, L"converted_from", L"UTF-16",
                 int64_t(text.size()));
    bool lost = false;
    std::string converted = XmlTextConverter::from_document(encoding, text, &lost);
    if (lost) addXmlResult(result, XML_RESULT_TAGNAME, L"conversion_loss", nullptr);
    addXmlResult(result, XML_RESULT_ENCODING | XML_RESULT_LENGTH, L"write", encoding.c_str(),
                 int64_t(converted.size()));
    bytes += converted;
  }
  int error = 0;
  if (!replace_file(path_bytes(file), bytes, error)) {
    add_file_error(result, error);
    return false;
  }
  (void)flags;  // the mark bits are kept as they are
  return true;
}

// Both branches store the read entries before parsing; on failure read_text_file has already
// emptied document_text.
bool CXmlDoc::load_file(const std::wstring& file) {
  std::wstring entries;
  if (!read_text_file(file, document_text, entries, flags_)) {
    result_text = std::move(entries);
    parse();  // empty text: no elements to navigate
    return false;
  }
  result_text = std::move(entries);
  return parse();
}

// The mark bits kept in flags_ since loading decide the saved mark, and result_text is replaced by
// the write entries.
bool CXmlDoc::save_file(const std::wstring& file) { return write_text_file(file, document_text, result_text, flags_); }
