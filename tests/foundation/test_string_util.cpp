// Text conversions and the small text operations.
#include "foundation/string_util.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace {

// Every converter maps empty input to empty output, so callers need no special case for an empty
// string before converting.
TEST(Convert, EmptyInEmptyOut) {
  EXPECT_EQ(utf8ToWide(""), L"");
  EXPECT_EQ(narrowToWide(""), L"");
  EXPECT_EQ(wideToNarrow(L""), "");
  EXPECT_EQ(utf8ToWideOrEmpty(""), L"");
  EXPECT_EQ(utf8ToWideNoCheck(""), L"");
  EXPECT_EQ(wideToUtf8(L""), "");
}

// The explicit length 5 keeps the embedded NUL inside both strings; each converter returns only
// what comes before the first NUL, so "cd" is dropped rather than carried through.
TEST(Convert, StopsAtTheFirstNul) {
  std::string narrow("ab\0cd", 5);
  std::wstring wide(L"ab\0cd", 5);
  // Putting the four function addresses in one braced list only compiles while each has the same
  // single signature; an added overload would make the address ambiguous here.
  for (auto convert : {&utf8ToWide, &narrowToWide, &utf8ToWideOrEmpty, &utf8ToWideNoCheck})
    EXPECT_EQ(convert(narrow), L"ab");
  EXPECT_EQ(wideToUtf8(wide), "ab");
  EXPECT_EQ(wideToNarrow(wide), "ab");
}

TEST(Convert, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::wstring out;
  };
  // Each case pins how many U+FFFD characters one bad run produces: a truncated, overlong,
  // surrogate or out-of-range sequence gives one, while each stray continuation byte gives its
  // own, and a cut sequence keeps the ASCII byte that interrupted it.
  const Case cases[] = {
      {"a\xff" "b", L"a\uFFFDb"},
      {"\xc3", L"\uFFFD"},                      // truncated at the end
      {"\xc0\xaf", L"\uFFFD"},                  // overlong "/"
      {"\xed\xa0\x80", L"\uFFFD"},              // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", L"\uFFFD"},          // beyond U+10FFFF
      {"\xe2\x82x", L"\uFFFDx"},                // cut by an ASCII byte
      {"\x80\x80", L"\uFFFD\uFFFD"},            // stray continuation bytes
  };
  for (const Case& c : cases) {
    // PrintToString shows the raw input bytes in the failure message, so a failing case can be
    // identified.
    EXPECT_EQ(utf8ToWide(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8ToWideOrEmpty(c.in), c.out);
    EXPECT_EQ(utf8ToWideNoCheck(c.in), c.out);
    // narrowToWide reads its input as UTF-8 as well, giving the same output as the UTF-8
    // converters in every case.
    EXPECT_EQ(narrowToWide(c.in), c.out);
  }
}

TEST(Convert, WideIsUtf32AndRoundTrips) {
  std::string text = "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80";
  std::wstring wide = utf8ToWide(text);
  EXPECT_EQ(wide, L"caf\u00e9 \u4e2d \U0001F600");
  // Eight units for "caf", the accented letter, a space, the CJK character, a space and the emoji
  // shows that wchar_t holds one code point per unit, with no surrogate pairs.
  EXPECT_EQ(wide.size(), 8u);  // one unit per character
  EXPECT_EQ(wideToUtf8(wide), text);
  // wideToNarrow writes UTF-8 too, so it matches wideToUtf8 byte for byte.
  EXPECT_EQ(wideToNarrow(wide), text);

  // The fixed seed makes the 2000 random strings the same on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(123);
  for (int i = 0; i < 2000; ++i) {
    std::wstring random;
    for (int k = 0; k < 20; ++k) {
      // 1 + rng() % 0x10FFFF gives values from 1 to 0x10FFFF, leaving out 0 so that no NUL cuts
      // the string short.
      wchar_t c = static_cast<wchar_t>(1 + rng() % 0x10FFFF);
      // Surrogate code points cannot pass alone through UTF-8 or UTF-16 and come back unchanged,
      // so they are replaced with 'x'.
      if (c >= 0xD800 && c <= 0xDFFF) c = L'x';
      random.push_back(c);
    }
    ASSERT_EQ(utf8ToWide(wideToUtf8(random)), random);
    ASSERT_EQ(utf16_to_wide(wide_to_utf16(random)), random);
  }
}

TEST(Convert, Utf16BoundaryUsesSurrogatePairs) {
  // A code point above U+FFFF becomes a high and low surrogate pair: U+1F600 is D83D DE00, and
  // utf16_to_wide joins the pair back into one unit.
  EXPECT_EQ(wide_to_utf16(L"a\U0001F600"), std::u16string(u"a\xD83D\xDE00"));
  EXPECT_EQ(utf16_to_wide(u"\xD83D\xDE00"), L"\U0001F600");
  // An unpaired high surrogate becomes one U+FFFD and the following 'x' is kept, not taken as the
  // missing low half.
  EXPECT_EQ(utf16_to_wide(std::u16string(u"\xD83Dx")), L"\uFFFDx");  // unpaired high
  EXPECT_EQ(utf16_to_wide(std::u16string(u"\xDE00")), L"\uFFFD");    // lone low
  std::string bytes = "z";
  // append_utf16le adds to the existing bytes, low byte first: 'A' gives 41 00 and U+20AC gives AC
  // 20, after the leading 'z'.
  append_utf16le(L"A\u20AC", bytes);
  EXPECT_EQ(bytes, std::string("zA\0\xAC\x20", 5));
}

TEST(Text, BeforeAfter) {
  // When the delimiter is absent, the Before forms return the whole text and the After forms
  // return empty; a delimiter is matched as a whole string, not as a set of characters.
  EXPECT_EQ(strBefore("a:b:c", ":"), "a");
  EXPECT_EQ(strAfter("a:b:c", ":"), "b:c");
  EXPECT_EQ(strBeforeLast("a:b:c", ":"), "a:b");
  EXPECT_EQ(strAfter("abc", ":"), "");
  EXPECT_EQ(strBefore("abc", ":"), "abc");
  EXPECT_EQ(strBeforeLast("abc", ":"), "abc");
  EXPECT_EQ(strBefore("rtmp://host/app", "://"), "rtmp");  // whole-text delimiters
  EXPECT_EQ(strAfter("rtmp://host/app", "://"), "host/app");
  EXPECT_EQ(wstrAfterLast(L"name.mp4", L"."), L"mp4");
  EXPECT_EQ(wstrAfterLast(L"name", L"."), L"");
  EXPECT_EQ(wstrBeforeLast(L"name", L"."), L"name");
  EXPECT_EQ(wstrBeforeLast(L"a.b.c", L"."), L"a.b");
}

TEST(Text, StripSuffixRemovesOneCopy) {
  // Only one copy of the suffix is removed, so "a//" keeps one slash, and a suffix longer than the
  // text leaves the text unchanged.
  EXPECT_EQ(strStripSuffix("rtmp://h/app/", "/"), "rtmp://h/app");
  EXPECT_EQ(strStripSuffix("a/b", "/"), "a/b");
  EXPECT_EQ(strStripSuffix("a//", "/"), "a/");
  EXPECT_EQ(strStripSuffix("x", "longer"), "x");
}

TEST(Text, ReplaceAllNeverRescansItsOutput) {
  // The search resumes after the inserted text: "aaa" with "a"→"aa" gives six a's and does not
  // loop, and "abab" with "ab"→"b" stops at "bb".
  EXPECT_EQ(strReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(strReplaceAll("a.b.c", ".", ""), "abc");
  EXPECT_EQ(strReplaceAll("abab", "ab", "b"), "bb");
  EXPECT_EQ(strReplaceAll("none", "x", "y"), "none");
  EXPECT_EQ(wstrReplaceAll(L"a\\b\\c", L"\\", L"/"), L"a/b/c");
}

TEST(Text, TrimUsesOnlyTheFirstCharacter) {
  EXPECT_EQ(strTrim("  a b  ", " "), "a b");
  // Only the first character of the set is trimmed, so " -" removes the leading space but keeps
  // the trailing '-'.
  EXPECT_EQ(strTrim(" a-", " -"), "a-");
  EXPECT_EQ(strTrim("    ", " "), "");
  EXPECT_EQ(strTrim("", ""), "");
  // An empty set with non-empty text throws std::out_of_range, while empty text with an empty set
  // returns empty without throwing.
  try {
    strTrim("x", "");
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid string position");
  }
}

TEST(Text, SplitKeepsInnerEmptyPieces) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  // Delimiters at the very start and at the very end produce no piece, but adjacent inner
  // delimiters give an empty piece; "//a" gives "" then "a" because only the first leading
  // delimiter is dropped.
  const Case cases[] = {
      {"a//b", {"a", "", "b"}},
      {"/a/b/", {"a", "b"}},
      {"//a", {"", "a"}},
      {"", {}},
      {"abc", {"abc"}},
      {"a::b", {"a::b"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out;
    strSplit(c.text, "/", out);
    EXPECT_EQ(out, c.pieces) << c.text;
  }
  // strSplit appends to the vector and does not clear it, so "kept" stays in front of the new
  // pieces.
  std::vector<std::string> out{"kept"};
  strSplit("x, y", ", ", out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "x", "y"}));
}

}  // namespace

TEST(Convert, ThrowingConvertersKeepTheirFailureTexts) {
  // The three failure texts are pinned word for word, because callers may compare against them.
  EXPECT_STREQ(kInvalidUtf8Text, "Invalid UTF-8 sequence.");
  EXPECT_STREQ(kConversionErrorText, "Error in conversion.");
  EXPECT_STREQ(kConversionMismatchText, "La falla!");
  // Ill-formed input is not a failure for any of them.
  EXPECT_NO_THROW(utf8ToWide("\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80"));
  EXPECT_NO_THROW(narrowToWide("\xFF\xFE"));
  // A wide value above U+10FFFF does not throw either.
  EXPECT_NO_THROW(wideToNarrow(std::wstring(1, static_cast<wchar_t>(0x110000))));
  EXPECT_EQ(utf8ToWide("a\xFF" "b"), L"a\uFFFDb");
}
