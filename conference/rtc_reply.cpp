// Shared pieces of the signalling command handlers.
#include "conference/rtc_reply.h"

#include <json/json.h>

#include <climits>

#include "foundation/string_util.h"

namespace rtc_reply {

Json::Value make(const char* word) {
  Json::Value reply;
  reply["msg"] = word;
  return reply;
}

Json::Value without_msg(const Json::Value& data) {
  Json::Value copy = data;
  if (copy.isObject()) copy.removeMember("msg");
  return copy;
}

namespace {

// Bytes below 0x20 (which include NUL) and DEL count as control characters. Bytes of 0x80 and up
// pass, so multibyte UTF-8 is not refused here.
bool has_control(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A non-empty text is valid only if the wide conversion yields something; a conversion that comes
// back empty counts as invalid.
bool valid_utf8(const std::string& text) { return text.empty() || !utf8ToWideOrEmpty(text).empty(); }

}  // namespace

bool is_safe_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  // Any "..", even inside a name such as "a..b", is refused.
  if (name.find("..") != std::string::npos) return false;
  return !has_control(name) && valid_utf8(name);
}

bool is_safe_relative_path(const std::string& path) {
  if (path.find('\\') != std::string::npos || has_control(path) || !valid_utf8(path)) return false;
  size_t start = 0;
  // Walks the "/"-separated segments and refuses only an exact ".." segment. "a/../b" fails on its
  // second segment, while "", "a/" and "./x" pass.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

int32_t leading_int32(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\f' || text[i] == '\v'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  bool any = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    any = true;
    value = value * 10 + (text[i++] - '0');
    // Capping at INT_MAX + 1 keeps value*10+9 inside 64 bits and still lets "-2147483648" give
    // INT_MIN; "99999999999" clamps to INT_MAX.
    if (value > int64_t{INT_MAX} + 1) value = int64_t{INT_MAX} + 1;
  }
  if (!any) return 0;
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace rtc_reply
