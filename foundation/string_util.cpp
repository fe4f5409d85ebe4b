/*
 * Converts between UTF-8 byte strings and wide (UTF-32) strings, and provides the small string
 * helpers built on std::string. Every UTF-8 reader goes through one template decoder. The decoder
 * calls an emit callback per character, which may stop it, and an error callback per ill-formed
 * sequence. Decoding, counting, bounded copying and validation differ only in those callbacks. The
 * throwing converters first count the characters and then fill exactly that many. UTF-16 code
 * units and UTF-16LE bytes are produced from wide text for file boundaries.
 */
#include "foundation/string_util.h"

#include <cstring>
#include <stdexcept>

namespace {

// The Unicode replacement character, emitted for every ill-formed sequence or invalid code point.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8 up to the first NUL (or `end`); ill-formed sequences
// (overlongs, surrogates, values above U+10FFFF, truncated tails) each become
// U+FFFD. `emit` returns false to stop early; `on_error` hears of each
// ill-formed sequence.
template <class Emit, class OnError>
void decode_utf8_with(const unsigned char* s, size_t end, Emit emit, OnError on_error) {
  size_t i = 0;
  while (i < end) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (!emit(static_cast<wchar_t>(c))) return;
      ++i;
      continue;
    }
    int need;
    char32_t cp;
    char32_t min;
    // The lead byte sets how many continuation bytes follow and the smallest value that length may
    // encode. A lone continuation byte, or a byte of 0xF8 or above, is replaced and skipped on its
    // own.
    if ((c & 0xE0) == 0xC0) {
      need = 1; cp = c & 0x1F; min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      need = 2; cp = c & 0x0F; min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      need = 3; cp = c & 0x07; min = 0x10000;
    } else {
      on_error();
      if (!emit(static_cast<wchar_t>(kReplacement))) return;
      ++i;
      continue;
    }
    size_t j = i + 1;
    int got = 0;
    // Stops at the first byte that is not a continuation byte, so a truncated sequence consumes
    // only the continuation bytes actually present.
    while (got < need && j < end && (s[j] & 0xC0) == 0x80) {
      cp = (cp << 6) | (s[j] & 0x3F);
      ++j;
      ++got;
    }
    // `min` rejects overlong forms; C0 80 decodes to 0, which is below 0x80, and is replaced.
    if (got < need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      on_error();
      if (!emit(static_cast<wchar_t>(kReplacement))) return;
      // Both branches leave i at j. For E0 80 41, only one continuation byte is read, so the
      // decoder resumes at 41 and emits 'A' after the replacement.
      i = (got < need) ? j : i + 1 + need;
      continue;
    }
    if (!emit(static_cast<wchar_t>(cp))) return;
    i = j;
  }
}

std::wstring decode_utf8(const std::string& text) {
  std::wstring out;
  const size_t end = std::strlen(text.c_str());
  // Each byte yields at most one character, so this reserve is an upper bound.
  out.reserve(end);
  decode_utf8_with(
      reinterpret_cast<const unsigned char*>(text.data()), end,
      [&](wchar_t wc) {
        out.push_back(wc);
        return true;
      },
      [] {});
  return out;
}

std::string encode_utf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    // Output stops at the first wide NUL. A negative wchar_t becomes a large value and is
    // replaced, like surrogates and values above U+10FFFF.
    if (wc == 0) break;
    auto cp = static_cast<char32_t>(wc);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // U+00E9 gives C3 A9.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

template <class Text>
Text replace_all(const Text& text, const Text& from, const Text& to) {
  Text out = text;
  if (from.empty()) return out;
  size_t pos = 0;
  // Because the search resumes after the inserted text, replacing "a" with "aa" in "aaa" ends with
  // "aaaaaa" instead of looping forever.
  while ((pos = out.find(from, pos)) != Text::npos) {
    out.replace(pos, from.size(), to);
    pos += to.size();  // never search text that a replacement produced
  }
  return out;
}

}  // namespace

namespace {

// The throwing converters size the result first and then fill exactly that
// much, as a platform converter does. Decoding is lenient, so bad input never
// fails; what is left is running out of memory ("Error in conversion.") and a
// fill that disagrees with its size ("La falla!"). Nothing here reports "no
// Unicode translation", the one case kInvalidUtf8Text stands for.
size_t utf8_length(const std::string& text) {
  // The first pass of throwing_decode, run with the same decoder, so the count matches what the
  // fill pass will emit.
  size_t n = 0;
  decode_utf8_with(
      reinterpret_cast<const unsigned char*>(text.c_str()), std::strlen(text.c_str()),
      [&](wchar_t) {
        ++n;
        return true;
      },
      [] {});
  return n;
}

std::wstring throwing_decode(const std::string& text) {
  const size_t size = utf8_length(text);
  std::wstring out;
  try {
    out.assign(size, L'\0');
  } catch (const std::exception&) {
    throw std::runtime_error(kConversionErrorText);
  }
  size_t n = 0;
  decode_utf8_with(
      reinterpret_cast<const unsigned char*>(text.c_str()), std::strlen(text.c_str()),
      [&](wchar_t wc) {
        // Returning false stops the decoder rather than writing past the presized buffer.
        if (n >= size) return false;
        out[n++] = wc;
        return true;
      },
      [] {});
  // A short fill also throws, so callers never receive trailing NULs.
  if (n != size) throw std::runtime_error(kConversionMismatchText);
  return out;
}

std::string throwing_encode(const std::wstring& text) {
  try {
    return encode_utf8(text);
  } catch (const std::bad_alloc&) {
    // Only allocation failure is mapped; encode_utf8 itself never rejects input.
    throw std::runtime_error(kConversionErrorText);
  }
}

}  // namespace

const char* const kInvalidUtf8Text = "Invalid UTF-8 sequence.";
const char* const kConversionErrorText = "Error in conversion.";
const char* const kConversionMismatchText = "La falla!";

std::wstring utf8ToWide(const std::string& text) { return throwing_decode(text); }
std::wstring narrowToWide(const std::string& text) { return throwing_decode(text); }
std::string wideToNarrow(const std::wstring& text) { return throwing_encode(text); }

std::wstring utf8ToWideOrEmpty(const std::string& text) { return decode_utf8(text); }

// The same as utf8ToWideOrEmpty, except that an allocation failure yields empty text instead of
// propagating.
std::wstring utf8ToWideNoCheck(const std::string& text) {
  try {
    return decode_utf8(text);
  } catch (const std::bad_alloc&) {
    return std::wstring();
  }
}

std::string wideToUtf8(const std::wstring& text) { return encode_utf8(text); }

// Gives the whole text when the delimiter is absent, whereas strAfter gives empty text in that
// case.
std::string strBefore(const std::string& text, const std::string& delimiter) {
  size_t pos = text.find(delimiter);
  return pos == std::string::npos ? text : text.substr(0, pos);
}

std::string strAfter(const std::string& text, const std::string& delimiter) {
  size_t pos = text.find(delimiter);
  return pos == std::string::npos ? std::string() : text.substr(pos + delimiter.size());
}

std::string strBeforeLast(const std::string& text, const std::string& delimiter) {
  size_t pos = text.rfind(delimiter);
  return pos == std::string::npos ? text : text.substr(0, pos);
}

std::wstring wstrBeforeLast(const std::wstring& text, const std::wstring& delimiter) {
  size_t pos = text.rfind(delimiter);
  return pos == std::wstring::npos ? text : text.substr(0, pos);
}

std::wstring wstrAfterLast(const std::wstring& text, const std::wstring& delimiter) {
  size_t pos = text.rfind(delimiter);
  return pos == std::wstring::npos ? std::wstring() : text.substr(pos + delimiter.size());
}

std::string strStripSuffix(const std::string& text, const std::string& suffix) {
  // An empty suffix always matches, and the text comes back unchanged.
  if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
    return text.substr(0, text.size() - suffix.size());
  return text;
}

std::string strReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  return replace_all(text, from, to);
}

std::wstring wstrReplaceAll(const std::wstring& text, const std::wstring& from, const std::wstring& to) {
  return replace_all(text, from, to);
}

std::string strTrim(const std::string& text, const std::string& characters) {
  // Empty text returns before the check, so an empty `characters` throws only for non-empty text.
  if (text.empty()) return text;
  if (characters.empty()) throw std::out_of_range("invalid string position");
  const char c = characters[0];
  size_t begin = 0, end = text.size();
  while (begin < end && text[begin] == c) ++begin;
  while (end > begin && text[end - 1] == c) --end;
  return text.substr(begin, end - begin);
}

void strSplit(const std::string& text, const std::string& delimiter, std::vector<std::string>& out) {
  // An empty delimiter adds the whole text as a single piece.
  if (delimiter.empty()) {
    if (!text.empty()) out.push_back(text);
    return;
  }
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(delimiter, pos);
    if (hit == std::string::npos) break;
    // Only a piece at index 0 is skipped, so a leading delimiter adds nothing, while a doubled
    // delimiter inside the text adds an empty piece. ",a,,b," gives "a", "" and "b".
    if (hit != 0) out.push_back(text.substr(pos, hit - pos));
    pos = hit + delimiter.size();
  }
  // A trailing delimiter leaves pos at the end, so no empty last piece is added.
  if (pos < text.size()) out.push_back(text.substr(pos));
}

std::u16string wide_to_utf16(const std::wstring& text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    auto cp = static_cast<char32_t>(wc);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    // U+1F600 minus 0x10000 is 0xF600, which gives the high unit D83D (from 0xF600 >> 10 = 0x3D)
    // and the low unit DE00 (from 0xF600 & 0x3FF = 0x200).
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::wstring utf16_to_wide(const std::u16string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    // A high surrogate followed by a low one is combined into a single character and both are
    // consumed. Any other surrogate is replaced on its own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      char32_t cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
      out.push_back(static_cast<wchar_t>(cp));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(kReplacement));
    } else {
      out.push_back(static_cast<wchar_t>(u));
    }
  }
  return out;
}

void append_utf16le(const std::wstring& text, std::string& out) {
  for (char16_t u : wide_to_utf16(text)) {
    // Low byte first, for little-endian order.
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
}

// No terminating NUL is written; `out` must have room for max_chars characters.
size_t utf8_to_wide_into(const char* text, wchar_t* out, size_t max_chars) {
  size_t n = 0;
  decode_utf8_with(
      reinterpret_cast<const unsigned char*>(text), std::strlen(text),
      [&](wchar_t wc) {
        if (n >= max_chars) return false;
        out[n++] = wc;
        return true;
      },
      [] {});
  return n;
}

bool is_valid_utf8(const std::string& text) {
  bool valid = true;
  // Uses size() rather than strlen, so NULs and everything after them are checked. Returning
  // `valid` stops the decoder at the first error.
  decode_utf8_with(
      reinterpret_cast<const unsigned char*>(text.data()), text.size(),
      [&](wchar_t) { return valid; }, [&] { valid = false; });
  return valid;
}
