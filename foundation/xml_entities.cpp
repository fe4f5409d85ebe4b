// Entity and character references of XML texts: xmlUnescape and xmlEscape.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/xml_doc.h"

namespace {

// Translates between XML text and its entity and character references. xmlUnescape replaces
// references of up to nine ASCII units with the character they name, decoding "#" forms as
// numbers. Names are looked up in a table built once and sorted from the Latin-1, Greek and other
// entity lists. Anything it does not recognise stays as written. xmlEscape turns markup characters
// into references, quotes only in attribute mode.
struct NamedEntity {
  std::wstring_view name;
  char32_t code;
};

// ISO 8859-1 characters U+00A0 to U+00FF, in code order.
constexpr std::wstring_view kLatin1Names[96] = {
    L"nbsp",   L"iexcl",  L"cent",   L"pound",  L"curren", L"yen",    L"brvbar", L"sect",   L"uml",    L"copy",
    L"ordf",   L"laquo",  L"not",    L"shy",    L"reg",    L"macr",   L"deg",    L"plusmn", L"sup2",   L"sup3",
    L"acute",  L"micro",  L"para",   L"middot", L"cedil",  L"sup1",   L"ordm",   L"raquo",  L"frac14", L"frac12",
    L"frac34", L"iquest", L"Agrave", L"Aacute", L"Acirc",  L"Atilde", L"Auml",   L"Aring",  L"AElig",  L"Ccedil",
    L"Egrave", L"Eacute", L"Ecirc",  L"Euml",   L"Igrave", L"Iacute", L"Icirc",  L"Iuml",   L"ETH",    L"Ntilde",
    L"Ograve", L"Oacute", L"Ocirc",  L"Otilde", L"Ouml",   L"times",  L"Oslash", L"Ugrave", L"Uacute", L"Ucirc",
    L"Uuml",   L"Yacute", L"THORN",  L"szlig",  L"agrave", L"aacute", L"acirc",  L"atilde", L"auml",   L"aring",
    L"aelig",  L"ccedil", L"egrave", L"eacute", L"ecirc",  L"euml",   L"igrave", L"iacute", L"icirc",  L"iuml",
    L"eth",    L"ntilde", L"ograve", L"oacute", L"ocirc",  L"otilde", L"ouml",   L"divide", L"oslash", L"ugrave",
    L"uacute", L"ucirc",  L"uuml",   L"yacute", L"thorn",  L"yuml",
};

// Greek capitals U+0391.. and small letters U+03B1.. (U+03A2 is unassigned).
constexpr std::wstring_view kGreekNames[] = {
    L"Alpha", L"Beta", L"Gamma",   L"Delta", L"Epsilon", L"Zeta", L"Eta", L"Theta", L"Iota",
    L"Kappa", L"Lambda", L"Mu",    L"Nu",    L"Xi",      L"Omicron", L"Pi", L"Rho", L"",
    L"Sigma", L"Tau",  L"Upsilon", L"Phi",   L"Chi",     L"Psi",  L"Omega",
};

constexpr NamedEntity kOtherEntities[] = {
    // Markup-significant characters, plus "apos".
    {L"quot", 34}, {L"amp", 38}, {L"apos", 39}, {L"lt", 60}, {L"gt", 62},
    // Upper-case spellings of the XML five, accepted as they always were.
    {L"QUOT", 34}, {L"AMP", 38}, {L"APOS", 39}, {L"LT", 60}, {L"GT", 62},
    // Latin Extended and spacing modifiers.
    {L"OElig", 338}, {L"oelig", 339}, {L"Scaron", 352}, {L"scaron", 353}, {L"Yuml", 376},
    {L"fnof", 402}, {L"circ", 710}, {L"tilde", 732},
    // Greek symbols.
    {L"thetasym", 977}, {L"upsih", 978}, {L"piv", 982},
    // General punctuation.
    {L"ensp", 8194}, {L"emsp", 8195}, {L"thinsp", 8201}, {L"zwnj", 8204}, {L"zwj", 8205}, {L"lrm", 8206},
    {L"rlm", 8207}, {L"ndash", 8211}, {L"mdash", 8212}, {L"lsquo", 8216}, {L"rsquo", 8217}, {L"sbquo", 8218},
    {L"ldquo", 8220}, {L"rdquo", 8221}, {L"bdquo", 8222}, {L"dagger", 8224}, {L"Dagger", 8225},
    {L"bull", 8226}, {L"hellip", 8230}, {L"permil", 8240}, {L"prime", 8242}, {L"Prime", 8243},
    {L"lsaquo", 8249}, {L"rsaquo", 8250}, {L"oline", 8254}, {L"frasl", 8260}, {L"euro", 8364},
    // Letter-like symbols.
    {L"image", 8465}, {L"weierp", 8472}, {L"real", 8476}, {L"trade", 8482}, {L"alefsym", 8501},
    // Arrows.
    {L"larr", 8592}, {L"uarr", 8593}, {L"rarr", 8594}, {L"darr", 8595}, {L"harr", 8596}, {L"crarr", 8629},
    {L"lArr", 8656}, {L"uArr", 8657}, {L"rArr", 8658}, {L"dArr", 8659}, {L"hArr", 8660},
    // Mathematical operators.
    {L"forall", 8704}, {L"part", 8706}, {L"exist", 8707}, {L"empty", 8709}, {L"nabla", 8711},
    {L"isin", 8712}, {L"notin", 8713}, {L"ni", 8715}, {L"prod", 8719}, {L"sum", 8721}, {L"minus", 8722},
    {L"lowast", 8727}, {L"radic", 8730}, {L"prop", 8733}, {L"infin", 8734}, {L"ang", 8736}, {L"and", 8743},
    {L"or", 8744}, {L"cap", 8745}, {L"cup", 8746}, {L"int", 8747}, {L"there4", 8756}, {L"sim", 8764},
    {L"cong", 8773}, {L"asymp", 8776}, {L"ne", 8800}, {L"equiv", 8801}, {L"le", 8804}, {L"ge", 8805},
    {L"sub", 8834}, {L"sup", 8835}, {L"nsub", 8836}, {L"sube", 8838}, {L"supe", 8839}, {L"oplus", 8853},
    {L"otimes", 8855}, {L"perp", 8869}, {L"sdot", 8901},
    // Technical, geometric and miscellaneous symbols.
    {L"lceil", 8968}, {L"rceil", 8969}, {L"lfloor", 8970}, {L"rfloor", 8971}, {L"lang", 9001},
    {L"rang", 9002}, {L"loz", 9674}, {L"spades", 9824}, {L"clubs", 9827}, {L"hearts", 9829},
    {L"diams", 9830},
};

// Built once, on first use. Latin-1 names take codes upward from U+00A0, so "nbsp" is U+00A0 and
// "yuml" is U+00FF. The Greek capital at index i gets U+0391 + i, and its small form U+03B1 + i.
const std::vector<NamedEntity>& entity_table() {
  static const std::vector<NamedEntity> table = [] {
    std::vector<NamedEntity> all;
    for (int i = 0; i < 96; ++i) all.push_back({kLatin1Names[i], char32_t(0xA0 + i)});
    // Small letters share the capitals' order, with final sigma in the gap.
    static std::wstring small_names[std::size(kGreekNames)];
    // Small names add 32 to the first letter, turning "Alpha" into "alpha". They live in a static
    // array because the table keeps only views of them.
    for (size_t i = 0; i < std::size(kGreekNames); ++i) {
      // The empty entry at index 17 skips U+03A2. Its small slot, U+03B1 + 17 = U+03C2, is filled
      // by sigmaf below.
      if (kGreekNames[i].empty()) continue;
      all.push_back({kGreekNames[i], char32_t(0x391 + i)});
      small_names[i] = kGreekNames[i];
      small_names[i][0] = wchar_t(small_names[i][0] + 32);
      all.push_back({small_names[i], char32_t(0x3B1 + i)});
    }
    all.push_back({L"sigmaf", 0x3C2});
    for (const NamedEntity& e : kOtherEntities) all.push_back(e);
    // The ordinal, case-sensitive name order that lookup_entity's binary search relies on.
    std::sort(all.begin(), all.end(), [](const NamedEntity& a, const NamedEntity& b) { return a.name < b.name; });
    return all;
  }();
  return table;
}

// Only an exact, case-sensitive match counts: "amp" and "AMP" are found, "Amp" is not.
bool lookup_entity(std::wstring_view name, char32_t& code) {
  const std::vector<NamedEntity>& table = entity_table();
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const NamedEntity& e, std::wstring_view n) { return e.name < n; });
  if (it == table.end() || it->name != name) return false;
  code = it->code;
  return true;
}

// The value of a decimal digit, or of a hex digit in either case when hex is set; otherwise -1.
int digit_value(wchar_t c, bool hex) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (hex && c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (hex && c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// A character reference: "#" and decimal digits, or "#x" and hex digits.
bool decode_character_reference(std::wstring_view name, char32_t& code) {
  // "#" alone or "#x" with no digits is refused.
  if (name.size() < 2 || name[0] != L'#') return false;
  bool hex = name[1] == L'x' || name[1] == L'X';
  size_t i = hex ? 2 : 1;
  if (i >= name.size()) return false;
  uint64_t value = 0;  // at most eight digits fit in a nine-character name
  for (; i < name.size(); ++i) {
    int d = digit_value(name[i], hex);
    if (d < 0) return false;
    // "#x41" and "#65" both give 'A'; any other character among the digits refuses the reference.
    value = value * (hex ? 16 : 10) + uint64_t(d);
  }
  // Zero is no reference; values beyond Unicode and surrogate code points
  // cannot be held as one character, so the reference stays as written.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  code = char32_t(value);
  return true;
}

}  // namespace

// An unrecognised reference keeps its '&', and scanning resumes right after it. So "AT&T" and
// "&bogus;" come out unchanged, and "&amp;lt;" becomes "&lt;".
std::wstring xmlUnescape(const wchar_t* text, size_t length) {
  std::wstring out;
  out.reserve(length);
  size_t i = 0;
  while (i < length) {
    wchar_t c = text[i];
    if (c != L'&') {
      out += c;
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool terminated = false;
    while (j < length) {
      wchar_t n = text[j];
      if (n == L';') {
        terminated = true;
        break;
      }
      // A name may hold at most nine ASCII units before ';'. A non-ASCII unit or a tenth unit ends
      // the search, and the '&' is copied as text.
      if (uint32_t(n) >= 128 || j - (i + 1) >= 9) break;
      ++j;
    }
    char32_t code = 0;
    if (terminated) {
      std::wstring_view name(text + i + 1, j - (i + 1));
      // Numeric references are tried before the named table.
      if (decode_character_reference(name, code) || lookup_entity(name, code)) {
        out += wchar_t(code);
        i = j + 1;
        continue;
      }
    }
    out += L'&';
    ++i;
  }
  return out;
}

// '<', '&' and '>' are always escaped. Double and single quotes are escaped only in
// attribute_mode, as &quot; and &apos;.
std::wstring xmlEscape(std::wstring_view text, bool attribute_mode) {
  std::wstring out;
  // Reserves about ten percent extra for the longer references.
  out.reserve(text.size() + text.size() / 10 + 7);
  for (wchar_t c : text) {
    switch (c) {
      case L'<': out += L"&lt;"; break;
      case L'&': out += L"&amp;"; break;
      case L'>': out += L"&gt;"; break;
      case L'"':
        if (attribute_mode) out += L"&quot;";
        else out += c;
        break;
      case L'\'':
        if (attribute_mode) out += L"&apos;";
        else out += c;
        break;
      default: out += c; break;
    }
  }
  return out;
}
