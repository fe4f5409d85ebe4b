// Text conversion and the small text operations every subsystem uses.
//
// Narrow text is bytes: UTF-8 on the wire, in JSON and in logs. On Linux the
// "ANSI" and "OEM" system code pages are UTF-8 too, so narrowToWide and
// wideToNarrow are UTF-8 conversions. Wide text is std::wstring, which holds
// UTF-32 here; UTF-16 exists only at file boundaries (see to_utf16le).
//
// Every conversion stops at the input's first NUL and never yields a NUL.
// Ill-formed UTF-8 becomes U+FFFD rather than failing, like a lenient
// platform converter.
#pragma once

#include <string>
#include <vector>

// The three throwing converters raise std::runtime_error carrying one of the
// texts below. Ill-formed input is not a failure (it becomes U+FFFD), so in
// practice only memory exhaustion (kConversionErrorText) can reach a caller.
extern const char* const kInvalidUtf8Text;         // "Invalid UTF-8 sequence."
extern const char* const kConversionErrorText;     // "Error in conversion."
extern const char* const kConversionMismatchText;  // "La falla!"
std::wstring utf8ToWide(const std::string& text);
std::wstring narrowToWide(const std::string& text);    // system "ANSI" page (UTF-8)
std::string wideToNarrow(const std::wstring& text);    // system "OEM" page (UTF-8)
std::wstring utf8ToWideOrEmpty(const std::string& text);
std::wstring utf8ToWideNoCheck(const std::string& text);
std::string wideToUtf8(const std::wstring& text);

std::string strBefore(const std::string& text, const std::string& delimiter);
std::string strAfter(const std::string& text, const std::string& delimiter);
std::string strBeforeLast(const std::string& text, const std::string& delimiter);
std::wstring wstrBeforeLast(const std::wstring& text, const std::wstring& delimiter);
std::wstring wstrAfterLast(const std::wstring& text, const std::wstring& delimiter);
std::string strStripSuffix(const std::string& text, const std::string& suffix);
std::string strReplaceAll(const std::string& text, const std::string& from, const std::string& to);
std::wstring wstrReplaceAll(const std::wstring& text, const std::wstring& from, const std::wstring& to);
// Trims copies of the first character of `characters` from both ends.
std::string strTrim(const std::string& text, const std::string& characters);
// Appends the pieces to `out` (not cleared first).
void strSplit(const std::string& text, const std::string& delimiter, std::vector<std::string>& out);

// Decodes NUL-terminated UTF-8 into a caller's array without allocating;
// stops after max_chars characters and returns how many were written.
size_t utf8_to_wide_into(const char* text, wchar_t* out, size_t max_chars);

// Strict UTF-8 (RFC 3629: no overlongs, surrogates, values above U+10FFFF
// or truncated sequences) over the whole text, NULs included.
bool is_valid_utf8(const std::string& text);

// File-boundary helpers: wide text to and from UTF-16 code units, with
// surrogate pairs for characters beyond the BMP. Unpaired surrogates read from
// a file become U+FFFD.
std::u16string wide_to_utf16(const std::wstring& text);
std::wstring utf16_to_wide(const std::u16string& text);
// Appends the UTF-16LE bytes of `text` to `out`.
void append_utf16le(const std::wstring& text, std::string& out);
