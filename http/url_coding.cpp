// URL percent-coding and text splitting helpers.
#include "http/url_coding.h"

#include "foundation/string_util.h"

#include <cstdint>

namespace {

// Indexed by a nibble (0-15), so a byte is always encoded as exactly two upper-case digits.
const char kHexUpper[] = "0123456789ABCDEF";

// A non-digit counts as -1: "%4z" is 4 * 16 - 1 = "?" (the sum wraps mod 256).
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_unreserved(unsigned char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The high nibble comes first, so 0x2F becomes "%2F".
void append_escape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 0x0F]);
}

}  // namespace

// Only alnum, "/" and "." are kept here, so "-", "_" and "~" are escaped, unlike in
// url_encode_path.
std::string url_encode(const std::string& text) {
  std::string out;
  // Three output bytes per input byte is the worst case, so the output never reallocates.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '/' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::string percent_decode_bytes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    char c = text[i];
    // Two characters must follow; a short tail keeps its "%" literally so
    // nothing past the end is ever read as a digit.
    if (c == '%' && n - i > 2) {
      // Masking keeps even an invalid pair inside one byte: "%zz" gives -16 - 1 = -17, which
      // becomes 0xEF.
      int value = hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]);
      out.push_back(static_cast<char>(static_cast<unsigned char>(value & 0xFF)));
      i += 3;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string url_decode(const std::string& text) {
  std::string bytes = percent_decode_bytes(text);
  // The narrow code page is UTF-8 here, so the conversion is a check: the
  // text must be well-formed, and like any terminated-text conversion it
  // stops at the first NUL.
  size_t nul = bytes.find('\0');
  // The cut happens before the UTF-8 check, so bytes after a NUL can never make the result empty.
  if (nul != std::string::npos) bytes.resize(nul);
  // Invalid UTF-8 yields an empty string, not a partial one, so callers cannot tell it apart from
  // an empty input.
  if (!is_valid_utf8(bytes)) return std::string();
  return bytes;
}

std::string url_encode_path(const std::string& path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (unsigned char c : path) {
    if (is_unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::string url_encode_component(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

bool has_control_characters(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Only ASCII A-Z are changed. Bytes above 0x7F, such as UTF-8 sequences, pass through unchanged.
std::string to_lower_copy(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// head and tail are assigned only on success, so on false they keep whatever the caller put in
// them.
bool split_once(const std::string& text, const std::string& separator, std::string& head,
                std::string& tail) {
  if (text.empty() || separator.empty()) return false;
  size_t pos = text.find(separator);
  if (pos == std::string::npos) return false;
  head = text.substr(0, pos);
  tail = text.substr(pos + separator.size());
  return true;
}

// For "/a//b/" with "/": the leading "/" is skipped, then the pieces are "a", "" and "b", and the
// trailing "/" ends the loop with nothing added. An empty text appends nothing.
void split_string(const std::string& text, const std::string& separator,
                  std::vector<std::string>& out) {
  if (separator.empty()) return;
  size_t pos = 0;
  if (text.compare(0, separator.size(), separator) == 0) pos = separator.size();
  while (pos < text.size()) {
    size_t next = text.find(separator, pos);
    if (next == std::string::npos) {
      out.push_back(text.substr(pos));
      return;
    }
    out.push_back(text.substr(pos, next - pos));
    pos = next + separator.size();
  }
}

std::vector<std::string> split_string_n(const std::string& text, const std::string& separator,
                                        int max_parts) {
  std::vector<std::string> out;
  if (separator.empty()) return out;
  size_t pos = 0;
  if (text.compare(0, separator.size(), separator) == 0) pos = separator.size();
  while (pos < text.size()) {
    // With max_parts 2 and "a:b:c" split at ":", "a" is taken first. Then 1 + 1 >= 2, so "b:c"
    // becomes the last piece.
    if (max_parts > 0 && out.size() + 1 >= static_cast<size_t>(max_parts)) {
      out.push_back(text.substr(pos));
      return out;
    }
    size_t next = text.find(separator, pos);
    if (next == std::string::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, next - pos));
    pos = next + separator.size();
  }
  return out;
}

// An empty result is ambiguous: it comes both from a missing separator and from a separator at
// position 0.
std::string substr_before(const std::string& text, const std::string& separator) {
  size_t pos = text.find(separator);
  if (pos == std::string::npos) return std::string();
  return text.substr(0, pos);
}

std::wstring substr_after(const std::wstring& text, const std::wstring& separator) {
  size_t pos = text.find(separator);
  if (pos == std::wstring::npos) return std::wstring();
  return text.substr(pos + separator.size());
}

// For L"a,b," with L",", the pieces are "a", "b" and a final empty piece, so an empty item is
// found. An empty list matches only an empty item.
bool list_contains(const std::wstring& list, const std::wstring& separator,
                   const std::wstring& item) {
  // An empty separator is not searched for, since find would match at every position. The whole
  // list is compared instead.
  if (separator.empty()) return list == item;
  size_t pos = 0;
  while (true) {
    size_t next = list.find(separator, pos);
    size_t end = next == std::wstring::npos ? list.size() : next;
    // The comparison covers the exact piece length, so "ab" does not match the item "a".
    if (list.compare(pos, end - pos, item) == 0) return true;
    if (next == std::wstring::npos) return false;
    pos = next + separator.size();
  }
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool all_digits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
