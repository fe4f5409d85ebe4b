// Multipart uploads held in memory.
#include "http/upload_request.h"

#include <vector>

#include "foundation/file_util.h"
#include "foundation/log.h"
#include "http/multipart_parser.h"
#include "http/url_coding.h"

namespace {

// Returns false when the suffix is longer than the text, so compare is never given an offset
// before the start.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The part's "Content-Disposition" line, or its last header line when none
// names it.
std::string disposition_line(const std::string& head) {
  // A max_parts of 0 means no limit, so every CRLF-separated header line of the part becomes its
  // own piece.
  std::vector<std::string> lines = split_string_n(head, "\r\n", 0);
  for (const std::string& line : lines)
    if (line.find("Content-Disposition") != std::string::npos) return line;
  // With no Content-Disposition line, the last header line is handed to upload_target_in, which
  // then decides whether the part can be stored.
  return lines.empty() ? std::string() : lines.back();
}

}  // namespace

std::string multipart_boundary_of(const std::string& content_type) {
  static const std::string kKey = "boundary=";
  size_t at = content_type.find(kKey);
  if (at == std::string::npos) return std::string();
  std::string boundary = content_type.substr(at + kKey.size());
  size_t semicolon = boundary.find(';');
  if (semicolon != std::string::npos) boundary.resize(semicolon);
  while (!boundary.empty() && (boundary.back() == ' ' || boundary.back() == '\t')) boundary.pop_back();
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  return boundary;
}

int store_upload_parts(const std::wstring& root, const std::string& folder, const std::string& body,
                       const std::string& boundary, std::string& names) {
  std::vector<std::string> parts = multipart_split(body, boundary);
  // This is checked before anything is written, so a body without parts creates no file.
  if (parts.empty()) return 2003;
  const std::string end_marker = "\r\n--" + boundary + "--";

  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    // The first blank line ends the part's headers. A part without one has no content and is
    // skipped rather than failing the request.
    size_t blank = part.find("\r\n\r\n");
    if (blank == std::string::npos) continue;
    const std::string line = disposition_line(part.substr(0, blank));
    if (line.empty()) continue;

    std::string name;
    std::wstring path;
    // The first part with no derivable target ends the whole request with 2018. Files stored by
    // earlier parts are not removed.
    if (upload_target_in(root, folder, line, name, path) != 0) return 2018;

    std::string content = part.substr(blank + 4);
    // Only the last part can still carry the closing delimiter. With boundary "xy" the marker
    // "\r\n--xy--" is 8 bytes, so "abc\r\n--xy--\r\n" (15 bytes) is cut to 15 - 8 - 2 = 3, giving
    // "abc". Every other part only loses the CRLF that came before the next delimiter.
    if (i + 1 == parts.size()) {
      // The closing delimiter, with or without its own line end.
      if (ends_with(content, end_marker + "\r\n"))
        content.resize(content.size() - end_marker.size() - 2);
      else if (ends_with(content, end_marker))
        content.resize(content.size() - end_marker.size());
    } else if (ends_with(content, "\r\n")) {
      content.resize(content.size() - 2);
    }

    // A file that failed to write is deleted so no partial file is left behind, and the loop moves
    // on to the next part.
    if (writeFile(path, content) != 0) {
      LogError("http upload write %s failed", name.c_str());
      deleteFile(path);
      continue;
    }
    names += name + "\r\n";
  }
  return 0;
}
