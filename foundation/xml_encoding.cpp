// Text encodings of XML files: code-page names, UTF-8 detection, the
// encoding an XML declaration names, and conversion between a file's bytes
// and the document text.
//
// Document text is UTF-32 (wchar_t); UTF-16 exists only in files. The Unicode
// forms are converted here so that files round-trip byte for byte (a lone
// surrogate in a UTF-16 file stays one unit); other code pages go through
// iconv, and the "ANSI" fallback for unknown names is GB18030.
#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <bit>
#include <string>
#include <string_view>

#include "foundation/xml_doc.h"
#include "foundation/xml_scanner.h"

namespace {

// Converts between a file's bytes and the UTF-32 document text, and finds the encoding a document
// declares. Names map to code pages through kEncodingNames, and code pages map to iconv charsets
// through kCharsets. UTF-8 and UTF-16 are converted by the functions here and every other code
// page by iconv, with GB18030 for unknown names. Ill-formed input decodes to U+FFFD instead of
// failing. When encoding, characters the target cannot hold become its '?', which can be reported
// through a flag. Names beginning "UTF-32" get kCodePageUtf32, and charset_for takes the byte
// order from the name.
constexpr int32_t kCodePageUtf32 = 65005;

// The native byte order of wchar_t, so iconv reads and writes the document's units directly.
const char* const kWideCharset = std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE";

void append_utf8(std::string& out, uint32_t c) {
  // Surrogates and values above U+10FFFF are written as U+FFFD. Everything else takes 1 to 4
  // bytes; U+00E9 becomes C3 A9.
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  if (c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

std::string utf8_encode(std::wstring_view text) {
  std::string out;
  // One and a half bytes per unit is only a first guess; the string grows beyond it when needed.
  out.reserve(text.size() + text.size() / 2);
  for (wchar_t c : text) append_utf8(out, uint32_t(c));
  return out;
}

// Lenient decoder: each ill-formed sequence becomes one U+FFFD.
std::wstring utf8_decode(const uint8_t* p, size_t n) {
  std::wstring out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    uint8_t b = p[i];
    if (b < 0x80) {
      out += wchar_t(b);
      ++i;
      continue;
    }
    int need;
    uint32_t c, min;
    // Lead bytes C2 to DF, E0 to EF and F0 to F4 start sequences of 2, 3 and 4 bytes. min is the
    // smallest value each length may hold, which rejects overlong forms. C0, C1, F5 to FF and
    // stray continuation bytes each become one U+FFFD.
    if (b >= 0xC2 && b <= 0xDF) { need = 1; c = b & 0x1F; min = 0x80; }
    else if (b >= 0xE0 && b <= 0xEF) { need = 2; c = b & 0x0F; min = 0x800; }
    else if (b >= 0xF0 && b <= 0xF4) { need = 3; c = b & 0x07; min = 0x10000; }
    else { out += wchar_t(0xFFFD); ++i; continue; }
    size_t k = 1;
    bool ok = true;
    for (; k <= size_t(need); ++k) {
      // A missing or non-continuation byte stops the sequence, with k at that byte.
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) { ok = false; break; }
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      out += wchar_t(0xFFFD);
      // Skips the lead byte and the continuation bytes read before the failure. E2 82 41 gives
      // U+FFFD and then 'A'; the overlong E0 80 80 gives a single U+FFFD.
      i += std::max<size_t>(1, k);
      continue;
    }
    out += wchar_t(c);
    i += size_t(need) + 1;
  }
  return out;
}

// UTF-16 units to text: pairs join, a lone surrogate stays as it is.
std::wstring utf16_units_to_text(const std::u16string& units) {
  std::wstring out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    // A high surrogate followed by a low one joins: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
    // = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      out += wchar_t(0x10000 + ((u - 0xD800) << 10) + (uint32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else {
      // Lone surrogates pass through unchanged, so they are written back as the same unit.
      out += wchar_t(u);
    }
  }
  return out;
}

std::u16string text_to_utf16_units(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    uint32_t c = uint32_t(wc);
    // Values above U+10FFFF become U+FFFD; surrogates in the text stay single units.
    if (c > 0x10FFFF) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

std::string utf16_bytes(std::wstring_view text, bool big_endian) {
  std::u16string units = text_to_utf16_units(text);
  std::string out;
  out.resize(units.size() * 2);
  for (size_t i = 0; i < units.size(); ++i) {
    uint16_t u = units[i];
    // Big-endian puts the high byte first: unit 0x1234 is written 12 34, little-endian 34 12.
    out[2 * i + (big_endian ? 1 : 0)] = char(u & 0xFF);
    out[2 * i + (big_endian ? 0 : 1)] = char(u >> 8);
  }
  return out;
}

std::wstring utf16_decode(const uint8_t* p, size_t n, bool big_endian) {
  // An odd last byte is dropped.
  std::u16string units(n / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = big_endian ? char16_t((p[2 * i] << 8) | p[2 * i + 1]) : char16_t(p[2 * i] | (p[2 * i + 1] << 8));
  return utf16_units_to_text(units);
}

// ASCII-only case folding; all other characters compare as they are.
wchar_t fold(wchar_t c) { return (c >= L'A' && c <= L'Z') ? wchar_t(c + 32) : c; }

bool equals_ignore_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Encoding names and code pages.

struct EncodingName {
  const wchar_t* name;
  int32_t code_page;
};

// Aliases are lower case and searched in order by encodingToCodePage; several names share one code
// page.
const EncodingName kEncodingNames[] = {
    {L"utf-8", 65001}, {L"utf8", 65001}, {L"cp65001", 65001}, {L"unicode-1-1-utf-8", 65001},
    {L"unicode-2-0-utf-8", 65001}, {L"x-unicode-2-0-utf-8", 65001},
    {L"utf-16", 1200}, {L"utf-16le", 1200}, {L"utf16", 1200}, {L"utf16le", 1200}, {L"unicode", 1200},
    {L"ucs-2", 1200}, {L"ucs-2le", 1200}, {L"cp1200", 1200},
    {L"utf-16be", 1201}, {L"utf16be", 1201}, {L"ucs-2be", 1201}, {L"unicodefffe", 1201}, {L"cp1201", 1201},
    {L"utf-32", 12000}, {L"utf-32le", 12000}, {L"utf32", 12000}, {L"utf32le", 12000}, {L"cp12000", 12000},
    {L"utf-32be", 12001}, {L"utf32be", 12001}, {L"cp12001", 12001},
    {L"utf-7", 65000}, {L"unicode-1-1-utf-7", 65000}, {L"csunicode11utf7", 65000}, {L"x-unicode-2-0-utf-7", 65000},
    {L"gb2312", 936}, {L"gbk", 936}, {L"cp936", 936}, {L"chinese", 936}, {L"cn-gb", 936}, {L"csgb2312", 936},
    {L"gb_2312-80", 936}, {L"windows-936", 936}, {L"csgb231280", 936}, {L"csiso58gb231280", 936},
    {L"iso-ir-58", 936}, {L"x-gbk", 936}, {L"ms936", 936},
    {L"gb18030", 54936},
    {L"big5", 950}, {L"big5-hkscs", 950}, {L"cn-big5", 950}, {L"cp950", 950}, {L"csbig5", 950},
    {L"x-x-big5", 950},
    {L"shift_jis", 932}, {L"shift-jis", 932}, {L"sjis", 932}, {L"ms_kanji", 932}, {L"cp932", 932},
    {L"windows-31j", 932}, {L"csshiftjis", 932}, {L"cswindows31j", 932}, {L"x-sjis", 932}, {L"x-ms-cp932", 932},
    {L"ks_c_5601-1987", 949}, {L"korean", 949}, {L"ksc_5601", 949}, {L"uhc", 949}, {L"cp949", 949},
    {L"csksc56011987", 949}, {L"iso-ir-149", 949}, {L"ks_c_5601", 949}, {L"ks_c_5601_1987", 949},
    {L"ksc5601", 949}, {L"windows-949", 949},
    {L"windows-1252", 1252}, {L"cp1252", 1252}, {L"x-ansi", 1252}, {L"ms-ansi", 1252},
    {L"iso-8859-1", 28591}, {L"latin1", 28591}, {L"l1", 28591}, {L"iso_8859-1:1987", 28591}, {L"cp819", 28591},
    {L"iso8859-1", 28591}, {L"iso_8859-1", 28591}, {L"iso-ir-100", 28591}, {L"csisolatin1", 28591},
    {L"ibm819", 28591},
    {L"us-ascii", 20127}, {L"ascii", 20127}, {L"us", 20127}, {L"iso646-us", 20127}, {L"ansi_x3.4-1968", 20127},
    {L"ansi_x3.4-1986", 20127}, {L"cp367", 20127}, {L"csascii", 20127}, {L"ibm367", 20127},
    {L"iso-ir-6", 20127}, {L"iso_646.irv:1991", 20127},
    {L"ibm437", 437}, {L"cp437", 437}, {L"437", 437}, {L"cspc8codepage437", 437},
    {L"ibm850", 850}, {L"cp850", 850}, {L"ibm852", 852}, {L"cp852", 852}, {L"ibm855", 855}, {L"cp855", 855},
    {L"ibm857", 857}, {L"cp857", 857}, {L"ibm860", 860}, {L"cp860", 860}, {L"ibm861", 861}, {L"cp861", 861},
    {L"ibm862", 862}, {L"cp862", 862}, {L"ibm863", 863}, {L"cp863", 863}, {L"ibm864", 864}, {L"cp864", 864},
    {L"ibm865", 865}, {L"cp865", 865}, {L"ibm866", 866}, {L"cp866", 866}, {L"ibm869", 869}, {L"cp869", 869},
    {L"windows-874", 874}, {L"cp874", 874}, {L"tis-620", 874}, {L"dos-874", 874},
    {L"windows-1250", 1250}, {L"cp1250", 1250}, {L"x-cp1250", 1250},
    {L"windows-1251", 1251}, {L"cp1251", 1251}, {L"x-cp1251", 1251},
    {L"windows-1253", 1253}, {L"cp1253", 1253}, {L"windows-1254", 1254}, {L"cp1254", 1254},
    {L"windows-1255", 1255}, {L"cp1255", 1255}, {L"windows-1256", 1256}, {L"cp1256", 1256},
    {L"windows-1257", 1257}, {L"cp1257", 1257}, {L"windows-1258", 1258}, {L"cp1258", 1258},
    {L"johab", 1361},
    {L"macintosh", 10000}, {L"mac", 10000}, {L"x-mac-roman", 10000}, {L"csmacintosh", 10000},
    {L"koi8-r", 20866}, {L"koi8r", 20866}, {L"cskoi8r", 20866}, {L"koi", 20866}, {L"koi8", 20866},
    {L"koi8-u", 21866}, {L"koi8-ru", 21866},
    {L"gb_2312", 20936}, {L"x-cp20936", 20936},
    {L"euc-jp", 51932}, {L"x-euc-jp", 51932}, {L"cseucpkdfmtjapanese", 51932}, {L"x-euc", 51932},
    {L"euc-kr", 51949}, {L"cseuckr", 51949}, {L"euc-cn", 51936}, {L"x-euc-cn", 51936},
    {L"iso-2022-jp", 50220}, {L"csiso2022jp", 50221}, {L"iso-2022-kr", 50225}, {L"csiso2022kr", 50225},
    {L"hz-gb-2312", 52936},
    {L"iso-8859-2", 28592}, {L"latin2", 28592}, {L"l2", 28592}, {L"iso_8859-2", 28592}, {L"csisolatin2", 28592},
    {L"iso-8859-3", 28593}, {L"latin3", 28593}, {L"iso-8859-4", 28594}, {L"latin4", 28594},
    {L"iso-8859-5", 28595}, {L"cyrillic", 28595}, {L"iso-8859-6", 28596}, {L"arabic", 28596},
    {L"iso-8859-7", 28597}, {L"greek", 28597}, {L"iso-8859-8", 28598}, {L"hebrew", 28598},
    {L"iso-8859-8-i", 38598}, {L"iso-8859-9", 28599}, {L"latin5", 28599}, {L"iso-8859-13", 28603},
    {L"iso-8859-15", 28605}, {L"latin-9", 28605}, {L"latin9", 28605}, {L"l9", 28605},
};

// Maps a code page to the charset name passed to iconv_open.
struct CodePageCharset {
  int32_t code_page;
  const char* charset;
};

// Searched in order by charset_for; some code pages share a charset, as 20936 and 51936 both use
// EUC-CN.
const CodePageCharset kCharsets[] = {
    {936, "GBK"}, {54936, "GB18030"}, {950, "BIG5"}, {932, "CP932"}, {949, "CP949"}, {1252, "CP1252"},
    {28591, "ISO-8859-1"}, {20127, "ASCII"}, {1200, "UTF-16LE"}, {1201, "UTF-16BE"}, {12000, "UTF-32LE"},
    {12001, "UTF-32BE"}, {65001, "UTF-8"}, {65000, "UTF-7"}, {437, "CP437"}, {850, "CP850"}, {852, "CP852"},
    {855, "CP855"}, {857, "CP857"}, {860, "CP860"}, {861, "CP861"}, {862, "CP862"}, {863, "CP863"},
    {864, "CP864"}, {865, "CP865"}, {866, "CP866"}, {869, "CP869"}, {874, "CP874"}, {1250, "CP1250"},
    {1251, "CP1251"}, {1253, "CP1253"}, {1254, "CP1254"}, {1255, "CP1255"}, {1256, "CP1256"},
    {1257, "CP1257"}, {1258, "CP1258"}, {1361, "JOHAB"}, {10000, "MACINTOSH"}, {20866, "KOI8-R"},
    {21866, "KOI8-U"}, {20936, "EUC-CN"}, {51936, "EUC-CN"}, {51932, "EUC-JP"}, {51949, "EUC-KR"},
    {50220, "ISO-2022-JP"}, {50221, "ISO-2022-JP"}, {50222, "ISO-2022-JP"}, {50225, "ISO-2022-KR"},
    {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"}, {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"}, {28598, "ISO-8859-8"}, {38598, "ISO-8859-8"},
    {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
};

// Code pages for which replaced characters cannot be reported.
bool loss_undetectable(int32_t code_page) {
  // from_document reports no loss for these code pages, even when iconv replaced characters.
  switch (code_page) {
    case 50220: case 50221: case 50222: case 50225: case 50227: case 50229:
    case 52936: case 54936: case 65000: case 65001:
      return true;
    default:
      return code_page >= 57002 && code_page <= 57011;
  }
}

// The iconv charset for an encoding name; the ANSI fallback when unknown.
const char* charset_for(std::wstring_view encoding, int32_t code_page) {
  // The order is big-endian when the name has at least 8 units and ends in "be" in any case. So
  // "UTF-32BE" is big-endian and "UTF-32" little-endian.
  if (code_page == kCodePageUtf32) {
    bool big = encoding.size() >= 8 && fold(encoding[encoding.size() - 2]) == L'b' &&
               fold(encoding[encoding.size() - 1]) == L'e';
    return big ? "UTF-32BE" : "UTF-32LE";
  }
  for (const CodePageCharset& entry : kCharsets)
    if (entry.code_page == code_page) return entry.charset;
  // Every code page not in kCharsets, including -1 and 0 from encodingToCodePage, uses GB18030.
  return "GB18030";
}

// Owns one iconv descriptor and closes it on destruction when iconv_open succeeded.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  // iconv_open reports failure as iconv_t(-1).
  bool ok() const { return cd_ != iconv_t(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Decodes bytes in charset with iconv. If charset cannot be opened, GB18030 is used; if that fails
// as well, the bytes are read as UTF-8.
std::wstring iconv_decode(const char* charset, const char* bytes, size_t length) {
  Iconv converter(kWideCharset, charset);
  if (!converter.ok()) {
    Iconv fallback(kWideCharset, "GB18030");
    if (!fallback.ok()) return utf8_decode(reinterpret_cast<const uint8_t*>(bytes), length);
    return iconv_decode("GB18030", bytes, length);
  }
  std::wstring out;
  out.reserve(length);
  // Output goes through a fixed buffer of 16384 units. E2BIG only means the buffer is full, so its
  // contents are appended and conversion resumes.
  wchar_t chunk[16384];
  char* in = const_cast<char*>(bytes);
  size_t in_left = length;
  bool flushing = false;
  for (;;) {
    char* out_ptr = reinterpret_cast<char*>(chunk);
    size_t out_left = sizeof(chunk);
    // Once all input is consumed, one call with null input lets a stateful charset emit what it
    // still holds; the loop ends after that call.
    size_t r = flushing ? iconv(converter.get(), nullptr, nullptr, &out_ptr, &out_left)
                        : iconv(converter.get(), &in, &in_left, &out_ptr, &out_left);
    int error = r == size_t(-1) ? errno : 0;
    out.append(chunk, size_t(reinterpret_cast<wchar_t*>(out_ptr) - chunk));
    if (error == E2BIG) continue;
    if (flushing) break;
    // An invalid sequence costs one U+FFFD and one input byte, and conversion goes on from the
    // next byte.
    if (error == EILSEQ) {
      out += wchar_t(0xFFFD);
      ++in;
      --in_left;
      continue;
    }
    // iconv reports an incomplete sequence only at the end of the input, so it becomes one U+FFFD
    // and the input counts as consumed.
    if (error == EINVAL) {
      out += wchar_t(0xFFFD);
      in_left = 0;
    } else if (error != 0) {
      // Any other error ends the conversion, keeping what was converted so far.
      break;
    }
    if (in_left == 0) flushing = true;
  }
  return out;
}

// Encodes text into charset and sets *lost when a character was replaced. If charset cannot be
// opened, the result is UTF-8 and no loss is reported.
std::string iconv_encode(const char* charset, std::wstring_view text, bool* lost) {
  Iconv converter(charset, kWideCharset);
  if (!converter.ok()) return utf8_encode(text);
  // The target's default character for what it cannot hold.
  std::string fallback = "?";
  {
    // A separate descriptor converts L'?' alone, so the fallback is '?' as the target encodes it,
    // such as two bytes in UTF-16. If that conversion fails, the ASCII '?' stays.
    Iconv question(charset, kWideCharset);
    wchar_t q = L'?';
    char buffer[16];
    char* in = reinterpret_cast<char*>(&q);
    size_t in_left = sizeof(q);
    char* out = buffer;
    size_t out_left = sizeof(buffer);
    if (question.ok() && iconv(question.get(), &in, &in_left, &out, &out_left) != size_t(-1))
      fallback.assign(buffer, size_t(out - buffer));
  }
  std::string out;
  out.reserve(text.size() + text.size() / 100 + 16);
  char chunk[65536];
  // iconv reads the text as raw bytes of native-order wchar_t units, matching kWideCharset.
  char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(text.data()));
  size_t in_left = text.size() * sizeof(wchar_t);
  bool flushing = false;
  for (;;) {
    char* out_ptr = chunk;
    size_t out_left = sizeof(chunk);
    size_t r = flushing ? iconv(converter.get(), nullptr, nullptr, &out_ptr, &out_left)
                        : iconv(converter.get(), &in, &in_left, &out_ptr, &out_left);
    int error = r == size_t(-1) ? errno : 0;
    out.append(chunk, size_t(out_ptr - chunk));
    if (error == E2BIG) continue;
    if (flushing) break;
    // A unit the target cannot hold becomes the fallback and is skipped, one wchar_t at a time, or
    // whatever input remains if that is less.
    if (error == EILSEQ || error == EINVAL) {
      out += fallback;
      if (lost) *lost = true;
      size_t skip = std::min(in_left, sizeof(wchar_t));
      in += skip;
      in_left -= skip;
      continue;
    }
    if (error != 0) break;
    if (in_left == 0) flushing = true;
  }
  return out;
}

}  // namespace

// Returns 0 for an empty name and kCodePageUtf32 for any name starting with "UTF-32" in exactly
// that case. Names of 100 or more units, and names not in the table, give -1. Otherwise the first
// case-insensitive match wins, so "UTF-8" gives 65001 and "utf-32be" gives 12001.
int32_t encodingToCodePage(std::wstring_view name) {
  if (name.empty()) return 0;
  if (name.substr(0, 6) == L"UTF-32") return kCodePageUtf32;
  if (name.size() >= 100) return -1;
  for (const EncodingName& entry : kEncodingNames)
    if (equals_ignore_case(name, entry.name)) return entry.code_page;
  return -1;
}

// Checks only lead-byte structure, up to the first zero byte or the end. For a byte at or above
// 0x80, the first clear bit among bits 5, 4 and 3 gives 1, 2 or 3 following bytes, each of which
// must be at least 0x80. C3 A9 passes.
bool isUtf8Text(const uint8_t* bytes, size_t length) {
  size_t i = 0;
  while (i < length && bytes[i] != 0) {
    uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t follow;
    if (!(b & 0x20)) follow = 1;
    else if (!(b & 0x10)) follow = 2;
    else if (!(b & 0x08)) follow = 3;
    else return false;
    // A sequence must end before length, so one cut off at the end of the buffer fails.
    if (i + follow >= length) return false;
    for (size_t k = 1; k <= follow; ++k)
      if (bytes[i + k] < 0x80) return false;
    i += follow + 1;
  }
  return true;
}

// Returns the encoding the text names, or an empty string. An "xml" processing instruction counts
// only at offset 0, and its encoding value is returned as written. Otherwise the first element
// must be html; meta elements with http-equiv Content-Type are then searched for charset until
// </head>, the end or a scanner error.
std::wstring findDeclaredEncoding(std::wstring_view text) {
  // The scanner takes int32_t offsets, so longer text is cut to INT32_MAX units.
  if (text.size() > size_t(INT32_MAX)) text = text.substr(0, size_t(INT32_MAX));
  const wchar_t* t = text.data();
  XmlNodeScanner scanner(t, int32_t(text.size()));
  bool in_html = false;
  auto name_of = [t](const XmlNode& node) {
    return std::wstring_view(t + node.name_start, size_t(node.name_length));
  };
  int32_t pos = 0;
  for (;;) {
    XmlNode node = scanner.next(pos);
    if (node.type == XML_NODE_END || node.type == XML_NODE_ERROR) return std::wstring();
    pos = node.start + node.length;
    XmlAttributeSpan span;
    int32_t attributes = node.name_start + node.name_length;
    int32_t end = node.start + node.length;
    if (node.type == XML_NODE_PROCESSING) {
      if (node.start != 0 || !equals_ignore_case(name_of(node), L"xml")) continue;
      if (!xml_find_attribute(t, attributes, end, L"encoding", span, true) || !span.has_value)
        return std::wstring();
      return std::wstring(t + span.value_start, size_t(span.value_length));
    }
    if (node.type == XML_NODE_ELEMENT) {
      if (!in_html) {
        // Only the first element decides: anything but html ends the search.
        if (!equals_ignore_case(name_of(node), L"html")) return std::wstring();
        in_html = true;
        continue;
      }
      if (!equals_ignore_case(name_of(node), L"meta")) continue;
      if (!xml_find_attribute(t, attributes, end, L"http-equiv", span, true) ||
          !equals_ignore_case(std::wstring_view(t + span.value_start, size_t(span.value_length)), L"Content-Type"))
        continue;
      if (!xml_find_attribute(t, attributes, end, L"content", span, true)) continue;
      std::wstring content(t + span.value_start, size_t(span.value_length));
      std::wstring lower = content;
      // fold maps one unit to one unit, so offsets found in the folded copy hold for the original,
      // whose case the result keeps.
      for (wchar_t& c : lower) c = fold(c);
      size_t at = lower.find(L"charset");
      if (at == std::wstring::npos) continue;
      size_t i = at + 7;
      while (i < content.size() && xml_is_blank(content[i])) ++i;
      if (i >= content.size() || content[i] != L'=') continue;
      ++i;
      while (i < content.size() && xml_is_blank(content[i])) ++i;
      size_t value_end = i;
      // The value runs up to a blank, ';' or quote: "text/html; charset=GBK" yields "GBK".
      while (value_end < content.size() && !xml_is_blank(content[value_end]) && content[value_end] != L';' &&
             content[value_end] != L'"' && content[value_end] != L'\'')
        ++value_end;
      if (value_end > i) return content.substr(i, value_end - i);
      continue;
    }
    if (node.type == XML_NODE_END_TAG && in_html && equals_ignore_case(name_of(node), L"head"))
      return std::wstring();
  }
}

// Code page 65001 and the UTF-16 code pages 1200 and 1201 use the decoders here. "utf-16" maps to
// 1200 and so reads as little-endian. Every other name goes to iconv through charset_for.
std::wstring XmlTextConverter::to_document(std::wstring_view encoding, const char* bytes, size_t length) {
  int32_t code_page = encodingToCodePage(encoding);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  if (code_page == 65001) return utf8_decode(p, length);
  if (code_page == 1200 || code_page == 1201) return utf16_decode(p, length, code_page == 1201);
  return iconv_decode(charset_for(encoding, code_page), bytes, length);
}

// *lost, when given, is cleared first. It is set only on the iconv path, when a character was
// replaced and the code page is not in loss_undetectable.
std::string XmlTextConverter::from_document(std::wstring_view encoding, std::wstring_view text, bool* lost) {
  int32_t code_page = encodingToCodePage(encoding);
  if (lost) *lost = false;
  if (code_page == 65001) return utf8_encode(text);
  if (code_page == 1200 || code_page == 1201) return utf16_bytes(text, code_page == 1201);
  bool replaced = false;
  std::string out = iconv_encode(charset_for(encoding, code_page), text, &replaced);
  if (lost) *lost = replaced && !loss_undetectable(code_page);
  return out;
}

