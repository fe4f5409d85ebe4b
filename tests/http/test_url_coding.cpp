// URL percent-coding and the splitting helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/url_coding.h"

namespace {

// One input and the exact bytes a coder must return for it.
struct coding_case {
  std::string input;
  std::string expected;
};

// Every byte other than ASCII letters, digits, "/" and "." becomes "%" and two uppercase hex
// digits, so "-" gives "%2D" and 0xFF gives "%FF"; the explicit length keeps the leading NUL in
// the last input.
TEST(UrlCoding, EncodeKeepsOnlyAlphanumericsSlashAndDot) {
  const coding_case cases[] = {
      {"a b/c.d", "a%20b/c.d"},
      {"x-y_z", "x%2Dy%5Fz"},
      {"+", "%2B"},
      {"\xE4", "%E4"},
      {"", ""},
      {"AZaz09/.", "AZaz09/."},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_encode(c.input), c.expected) << c.input;
}

// Each "%" followed by two characters becomes one byte, high digit times 16 plus low digit, where
// a non-hex digit counts as -1. Decoding is done once. The whole result must then be well-formed
// UTF-8 or it is replaced by "", and the result ends at the first decoded NUL.
TEST(UrlCoding, DecodeTable) {
  const coding_case cases[] = {
      {"%E4%BD%A0", "\xE4\xBD\xA0"},  // one CJK character, UTF-8 is the narrow page here
      {"%4z", "?"},                    // 4 * 16 + (-1) = 63
      {"a+b", "a+b"},                  // "+" is not a blank in a path
      {"%FF", ""},                     // not UTF-8: the whole text is dropped
      {"%zz", ""},                     // (-1 * 16 - 1) mod 256 = 0xEF, a lone lead byte
      {"%2541", "%41"},                // one decoding only
      {"a%20b", "a b"},
      {"%41%42%43", "ABC"},
      {"plain", "plain"},
      {"", ""},
      // A trailing "%" with fewer than two characters is kept, never read past.
      {"abc%", "abc%"},
      {"abc%4", "abc%4"},
      {"%", "%"},
      // Ill-formed UTF-8 of every kind empties the result.
      {"%C0%AF", ""},           // overlong "/"
      {"%ED%A0%80", ""},        // surrogate
      {"%F4%90%80%80", ""},     // above U+10FFFF
      {"%E4%BD", ""},           // truncated
      {"ok%80", ""},            // lone continuation byte
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      // Decoded text ends at a NUL like every terminated-text conversion.
      {"ab%00cd", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_decode(c.input), c.expected) << c.input;
}

// Component encoding escapes "/" as well, while path encoding keeps it; neither leaves "&", "=",
// "?", "#", blanks or line breaks in its output. Both must decode back to the sample, so "%41"
// round-trips only because its "%" is escaped too.
TEST(UrlCoding, ComponentAndPathEncodersRoundTripThroughDecode) {
  const std::string samples[] = {
      "a b", "x&y=z", "?#", "\r\n", "%41", "caf\xC3\xA9", "/live/cam 1", "~-._", "a/b",
  };
  for (const auto& s : samples) {
    std::string component = url_encode_component(s);
    EXPECT_EQ(component.find_first_of("&=?# \r\n/"), std::string::npos) << s;
    EXPECT_EQ(url_decode(component), s) << s;
    std::string path = url_encode_path(s);
    EXPECT_EQ(path.find_first_of("&=?# \r\n"), std::string::npos) << s;
    EXPECT_EQ(url_decode(path), s) << s;
  }
  EXPECT_EQ(url_encode_path("/live/a b?c"), "/live/a%20b%3Fc");
  EXPECT_EQ(url_encode_component("a/b&c=d"), "a%2Fb%26c%3Dd");
}

// CR, an embedded NUL and DEL are all flagged. percent_decode_bytes returns the decoded bytes, so
// "%0D%0A" becomes CR LF and is flagged, while "%20" gives a blank and is not.
TEST(UrlCoding, ControlCharacters) {
  EXPECT_FALSE(has_control_characters("plain text /?&="));
  EXPECT_TRUE(has_control_characters("a\rb"));
  EXPECT_TRUE(has_control_characters(std::string("a\0b", 3)));
  EXPECT_TRUE(has_control_characters("\x7F"));
  EXPECT_TRUE(has_control_characters(percent_decode_bytes("x%0D%0Ay")));
  EXPECT_FALSE(has_control_characters(percent_decode_bytes("x%20y")));
}

TEST(UrlCoding, ToLowerCopyLeavesArgument) {
  std::string name = "Content-Type";
  EXPECT_EQ(to_lower_copy(name), "content-type");
  EXPECT_EQ(name, "Content-Type");
}

// The cut is at the first separator, so "a=b=c" gives "a" and "b=c" and an empty head is allowed;
// an empty text, an empty separator or a missing separator returns false and leaves head as it
// was.
TEST(UrlCoding, SplitOnce) {
  std::string head = "untouched";
  std::string tail = "untouched";
  EXPECT_FALSE(split_once("key", "=", head, tail));
  EXPECT_EQ(head, "untouched");
  EXPECT_FALSE(split_once("", "=", head, tail));
  EXPECT_FALSE(split_once("a=b", "", head, tail));
  EXPECT_TRUE(split_once("=v", "=", head, tail));
  EXPECT_EQ(head, "");
  EXPECT_EQ(tail, "v");
  EXPECT_TRUE(split_once("a=b=c", "=", head, tail));
  EXPECT_EQ(head, "a");
  EXPECT_EQ(tail, "b=c");
}

// max_parts is read only by split_string_n.
struct split_case {
  std::string text;
  std::string separator;
  int max_parts;
  std::vector<std::string> expected;
};

// split_string appends to out, so the "kept" element must survive. One leading and one trailing
// separator add no piece, but a doubled separator inside gives an empty piece, and "//a" gives ""
// then "a"; a multi-character separator such as "--" is matched whole.
TEST(UrlCoding, SplitString) {
  const split_case cases[] = {
      {"/a//b/", "/", 0, {"a", "", "b"}},
      {"a", "/", 0, {"a"}},
      {"", "/", 0, {}},
      {"a--b--", "--", 0, {"a", "b"}},
      {"//a", "/", 0, {"", "a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out = {"kept"};
    split_string(c.text, c.separator, out);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected) << c.text;
  }
}

// split_string_n returns a new vector. max_parts 2 leaves the rest, separators included, in the
// last piece; 1 returns the whole text; 0 or a count above the number of pieces splits everywhere;
// an empty text gives no pieces.
TEST(UrlCoding, SplitStringN) {
  const split_case cases[] = {
      {"a;b;c", ";", 2, {"a", "b;c"}},
      {"a;b;c", ";", 0, {"a", "b", "c"}},
      {"a;b;c", ";", 1, {"a;b;c"}},
      {";a;;b;", ";", 0, {"a", "", "b"}},
      {"a;b;c", ";", 5, {"a", "b", "c"}},
      {"", ";", 3, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_string_n(c.text, c.separator, c.max_parts), c.expected)
        << c.text << " max " << c.max_parts;
  }
}

// Both substr helpers cut at the first separator and return "" when it is missing; all_digits is
// true for an empty text and false for a minus sign.
TEST(UrlCoding, SubstrAndPredicates) {
  EXPECT_EQ(substr_before("a=b=c", "="), "a");
  EXPECT_EQ(substr_before("abc", "="), "");
  EXPECT_EQ(substr_after(L"name.mp4.tmp", L"."), L"mp4.tmp");
  EXPECT_EQ(substr_after(L"name", L"."), L"");
  EXPECT_TRUE(starts_with("http://x", "http://"));
  EXPECT_FALSE(starts_with("htt", "http://"));
  EXPECT_TRUE(all_digits(""));
  EXPECT_TRUE(all_digits("0123456789"));
  EXPECT_FALSE(all_digits("12a"));
  EXPECT_FALSE(all_digits("-1"));
}

// Items are compared whole and case-sensitively, so "ba" and "exe" against "Exe" fail; an empty
// needle matches only a list with an empty item, made by a leading, trailing or doubled comma.
TEST(UrlCoding, ListContains) {
  EXPECT_TRUE(list_contains(L"exe,bat", L",", L"bat"));
  EXPECT_TRUE(list_contains(L"exe,bat", L",", L"exe"));
  EXPECT_FALSE(list_contains(L"exe,bat", L",", L"ba"));
  EXPECT_TRUE(list_contains(L"exe,", L",", L""));
  EXPECT_TRUE(list_contains(L",exe", L",", L""));
  EXPECT_TRUE(list_contains(L"a,,b", L",", L""));
  EXPECT_FALSE(list_contains(L"a,b", L",", L""));
  EXPECT_FALSE(list_contains(L"Exe", L",", L"exe"));
}

}  // namespace
