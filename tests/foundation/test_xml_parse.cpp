// CXmlDoc parsing, navigation and reading: tolerant recovery, result entries,
// element texts, attributes, path syntax and references.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/xml_doc.h"
#include "xml_test_util.h"

using xml_test::count_entries;
using xml_test::entry_attribute;
using xml_test::entry_names;

namespace {

// Tag names of the children of the current parent, in order.
std::vector<std::wstring> child_names(CXmlDoc& doc) {
  std::vector<std::wstring> names;
  // rewind puts the list at the first child whatever the main position was, and a null name lets
  // find_element accept any tag.
  doc.rewind();
  while (doc.find_element(nullptr)) names.push_back(doc.get_tag_name());
  return names;
}

using Names = std::vector<std::wstring>;

}  // namespace

// Index 0 is the document record whose first_child starts the tree, so next_free_index() of 1
// means no element was recorded.
TEST(XmlParse, EmptyTextHasNoElementsAndNoEntry) {
  CXmlDoc doc(L"");
  EXPECT_FALSE(doc.is_well_formed());
  EXPECT_TRUE(doc.result_text.empty());
  EXPECT_FALSE(doc.find_element(nullptr));
  EXPECT_EQ(doc.next_free_index(), 1);
  // The cast picks the pointer constructor; a null text behaves like empty text, with nothing
  // found and no text read.
  CXmlDoc null_doc(static_cast<const wchar_t*>(nullptr));
  EXPECT_FALSE(null_doc.find_element(nullptr));
  EXPECT_TRUE(null_doc.get_text().empty());
}

TEST(XmlParse, TextOnlyAndTwoRoots) {
  CXmlDoc text(L"text only");
  EXPECT_FALSE(text.is_well_formed());
  EXPECT_EQ(entry_names(text.result_text), Names{L"no_root_element"});

  CXmlDoc two;
  // set_document reports false for two roots, yet both elements are still indexed and can be
  // found.
  EXPECT_FALSE(two.set_document(L"<a/><b/>"));
  EXPECT_EQ(entry_names(two.result_text), Names{L"root_has_sibling"});
  EXPECT_TRUE(two.find_element(L"a"));
  EXPECT_TRUE(two.find_element(L"b"));

  // A declaration, a comment and CRLF line breaks around a single root are not errors and add no
  // entry.
  CXmlDoc one(L"<?xml version=\"1.0\"?>\r\n<!-- c -->\r\n<a>x</a>\r\n");
  EXPECT_TRUE(one.is_well_formed());
  EXPECT_TRUE(one.result_text.empty());
}

TEST(XmlParse, UnendedElementIsLiftedToSiblings) {
  // Offsets in "<a><b><c/></a>": "<" of <b> is at 3 and "<" of </a> is at 10, so offset2 is 11,
  // and a spans all 14 characters.
  CXmlDoc doc(L"<a><b><c/></a>");
  EXPECT_FALSE(doc.is_well_formed());
  EXPECT_EQ(entry_attribute(doc.result_text, L"unended_start_tag", L"tagname"), L"b");
  EXPECT_EQ(entry_attribute(doc.result_text, L"unended_start_tag", L"offset"), L"3");
  EXPECT_EQ(entry_attribute(doc.result_text, L"unended_start_tag", L"offset2"), L"11");  // one past "<" of </a>
  ASSERT_TRUE(doc.find_element(L"a"));
  EXPECT_EQ(doc.record(doc.main_position()).length, 14);
  // The unended b keeps only its start tag, so c is lifted out of it and becomes b's next sibling
  // under a.
  ASSERT_TRUE(doc.enter_element());
  EXPECT_EQ(child_names(doc), (Names{L"b", L"c"}));
  doc.rewind();
  ASSERT_TRUE(doc.find_element(L"c"));
  // Level counts from the top: a is the root at level 0, so c as a's child sits at level 1 rather
  // than 2.
  EXPECT_EQ(doc.record(doc.main_position()).level(), 1);
  doc.rewind();
  ASSERT_TRUE(doc.find_element(L"b"));
  const XmlElementRecord& b = doc.record(doc.main_position());
  EXPECT_TRUE(b.has(XML_ELEM_NO_END_TAG));
  // b's length 3 covers just "<b>", so it has no children and its text is empty.
  EXPECT_EQ(b.length, 3);
  EXPECT_EQ(b.first_child, 0);
  EXPECT_TRUE(doc.get_text().empty());
}

TEST(XmlParse, NestedUnendedElementsFlattenInDocumentOrder) {
  // a and b both lack end tags; each one's contents rise one level in document order, so r ends up
  // with five children and tail stays a sibling of r.
  CXmlDoc doc(L"<r><a><x/><b><y/><z></z></r><tail/>");
  ASSERT_TRUE(doc.find_element(L"r"));
  ASSERT_TRUE(doc.enter_element());
  EXPECT_EQ(child_names(doc), (Names{L"a", L"x", L"b", L"y", L"z"}));
  EXPECT_EQ(count_entries(doc.result_text, L"unended_start_tag"), 2);
  doc.leave_element();
  EXPECT_TRUE(doc.find_element(L"tail"));

  CXmlDoc open(L"<a><b>");
  // With no end tag anywhere, offset2 is 6, the text length, and both elements become top-level
  // siblings.
  EXPECT_EQ(count_entries(open.result_text, L"unended_start_tag"), 2);
  EXPECT_EQ(entry_attribute(open.result_text, L"unended_start_tag", L"offset2"), L"6");
  EXPECT_EQ(child_names(open), (Names{L"a", L"b"}));
}

TEST(XmlParse, LoneEndTagIsListedAndIgnored) {
  // "</b>" at offset 3 has no open b; it is skipped, and a's length 11 still runs through its own
  // 4-character end tag.
  CXmlDoc doc(L"<a></b></a>");
  EXPECT_FALSE(doc.is_well_formed());
  EXPECT_EQ(entry_attribute(doc.result_text, L"lone_end_tag", L"tagname"), L"b");
  EXPECT_EQ(entry_attribute(doc.result_text, L"lone_end_tag", L"offset"), L"3");
  ASSERT_TRUE(doc.find_element(L"a"));
  EXPECT_EQ(doc.record(doc.main_position()).length, 11);
  EXPECT_EQ(doc.record(doc.main_position()).end_tag_length, 4);
}

TEST(XmlParse, EndTagMatchesNameContinuingWithBracketOrEquals) {
  // A tag name stops at "[" or "=", so "<a[1]>" is closed by "</a>"; in the second text "</a>"
  // does not close "<ab>" and is listed once as a lone end tag.
  CXmlDoc doc(L"<a[1]><b=2></b></a>");
  EXPECT_TRUE(doc.is_well_formed()) << doc.result_text;
  CXmlDoc other(L"<ab></a></ab>");
  EXPECT_EQ(count_entries(other.result_text, L"lone_end_tag"), 1);
}

TEST(XmlParse, AttributeValueMayHoldGreaterThan) {
  CXmlDoc doc(L"<a x=\"1>2\" y='3>4'/>");
  EXPECT_TRUE(doc.is_well_formed()) << doc.result_text;
  ASSERT_TRUE(doc.find_element(L"a"));
  // 2 means one element record after the document record; the self-closing tag gives
  // end_tag_length 0.
  EXPECT_EQ(doc.next_free_index(), 2);
  EXPECT_EQ(doc.record(doc.main_position()).end_tag_length, 0);
  EXPECT_EQ(doc.get_attribute(L"x"), L"1>2");
  EXPECT_EQ(doc.get_attribute(L"y"), L"3>4");
}

TEST(XmlParse, SlashAfterUnquotedValueBelongsToIt) {
  // An unquoted value runs up to blank or ">", so "c/" is the value and the tag is a start tag
  // closed by the 4-character "</a>"; with a blank before "/>" the tag is self-closing.
  CXmlDoc doc(L"<a b=c/></a>");
  ASSERT_TRUE(doc.find_element(L"a"));
  EXPECT_EQ(doc.get_attribute(L"b"), L"c/");
  EXPECT_EQ(doc.record(doc.main_position()).end_tag_length, 4);
  CXmlDoc empty(L"<a b=c />");
  ASSERT_TRUE(empty.find_element(L"a"));
  EXPECT_EQ(empty.record(empty.main_position()).end_tag_length, 0);
  EXPECT_TRUE(empty.is_well_formed());
}

TEST(XmlParse, MarkupErrorsAreListedWithOffsetAndType) {
  struct Case {
    const wchar_t* text;
    const wchar_t* entry;
    const wchar_t* type;  // null: no "type" attribute
    const wchar_t* offset;
  };
  // Each text holds exactly one markup error; offsets are where the faulty tag's "<" sits, e.g. 4
  // right after "<r/>".
  const Case cases[] = {
      {L"<r>< a></r>", L"first_tag_syntax", nullptr, L"3"},
      {L"<r><!x></r>", L"exclamation_tag_syntax", nullptr, L"3"},
      {L"<r><!-x></r>", L"comment_tag_syntax", nullptr, L"3"},
      {L"<r><![x></r>", L"cdata_section_syntax", nullptr, L"3"},
      {L"<!DOCTYPE r <!x>><r/>", L"doctype_tag_syntax", nullptr, L"0"},
      {L"<r/><a x='1", L"unterminated_tag_syntax", L"start_tag", L"4"},
      {L"<r/></r", L"unterminated_tag_syntax", L"end_tag", L"4"},
      {L"<r/><!-- x", L"unterminated_tag_syntax", L"comment", L"4"},
      {L"<r/><!DOCTYPE r <!ELEMENT r ANY>", L"unterminated_tag_syntax", L"document_type", L"4"},
      {L"<r/><![CDATA[ x", L"unterminated_tag_syntax", L"cdata_section", L"4"},
      {L"<r/><?pi x", L"unterminated_tag_syntax", L"processing_instruction", L"4"},
      {L"<r/><", L"unterminated_tag_syntax", L"tag", L"4"},
      {L"<r/><!", L"unterminated_tag_syntax", L"tag", L"4"},
  };
  for (const Case& c : cases) {
    CXmlDoc doc(c.text);
    SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(std::wstring(c.text)));
    EXPECT_FALSE(doc.is_well_formed());
    // A case with null type expects an empty string, which is what get_attribute gives for a
    // missing attribute.
    EXPECT_EQ(count_entries(doc.result_text, c.entry), 1) << doc.result_text;
    EXPECT_EQ(entry_attribute(doc.result_text, c.entry, L"offset"), c.offset);
    EXPECT_EQ(entry_attribute(doc.result_text, c.entry, L"type"), c.type ? c.type : L"");
    // r must be found in every case, since an error is listed and the scan continues rather than
    // stopping.
    EXPECT_TRUE(doc.find_element(L"r"));
  }
}

TEST(XmlParse, ErrorNodeEndsAtNextTagSoScanningRecovers) {
  // The unclosed quote makes the tag unterminated; the erroneous node ends
  // at the first ">" and the following element is still found.
  CXmlDoc doc(L"<r><a x=\"1>2<b/></r>");
  ASSERT_TRUE(doc.find_element(L"r"));
  // The error is recorded on the enclosing element as a flag, while b after the first ">" is still
  // indexed as r's child.
  EXPECT_TRUE(doc.record(doc.main_position()).has(XML_ELEM_CONTENT_ERROR));
  ASSERT_TRUE(doc.enter_element());
  EXPECT_EQ(child_names(doc), Names{L"b"});
}

TEST(XmlParse, DoctypeWithInternalSubsetIsOneNode) {
  // Inside the bracketed internal subset, ">" in declarations, comments and processing
  // instructions does not end the doctype.
  CXmlDoc doc(L"<!DOCTYPE a [<!ELEMENT a ANY> <!-- x > y --> <?pi > ?>]><a>t</a>");
  EXPECT_TRUE(doc.is_well_formed()) << doc.result_text;
  ASSERT_TRUE(doc.find_element(L"a"));
  EXPECT_EQ(doc.get_text(), L"t");
}

TEST(XmlParse, FindElementPathSyntax) {
  CXmlDoc doc(L"<config><Port>1</Port><port>2</port><port>3</port><a/></config>");
  ASSERT_TRUE(doc.find_element(L"config"));
  ASSERT_TRUE(doc.enter_element());
  struct Case {
    const wchar_t* name;
    const wchar_t* found_text;  // null: not found
  };
  // Only the leading name decides the match and names are case-sensitive: a well-formed predicate
  // or step after it is accepted but not applied, so "port[2]" and "port[@a]" find the first
  // lowercase port; a leading slash, blanks, a trailing "=", "]", "[" or "/", index 0 or an
  // unclosed quote make the call fail.
  const Case cases[] = {
      {L"port", L"2"},        {L"Port", L"1"},          {L"port[2]", L"2"},      {L"port/x", L"2"},
      {L"port[@a='1']", L"2"}, {L"port[@a=1]", L"2"},   {L"port[@a]", L"2"},     {L"port[x]", L"2"},
      {L"/config", nullptr},  {L"//port", nullptr},     {L"a b", nullptr},       {L"port=", nullptr},
      {L"port]", nullptr},    {L"port[", nullptr},      {L"port/", nullptr},     {L"port[0]", nullptr},
      {L"port[@a='1]", nullptr}, {L"PORT", nullptr},
  };
  for (const Case& c : cases) {
    // Each case starts before the first child so one failed or moved search cannot affect the
    // next.
    doc.rewind();
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    bool found = doc.find_element(c.name);
    EXPECT_EQ(found, c.found_text != nullptr);
    if (found && c.found_text) {
      EXPECT_EQ(doc.get_text(), c.found_text);
    }
    if (!found) {
      EXPECT_EQ(doc.main_position(), 0);  // positions unchanged
    }
  }
  doc.rewind();
  // Repeated searches continue after the current element: the second finds text 3, the third fails
  // and leaves the main position on that last port.
  ASSERT_TRUE(doc.find_element(L"port"));
  ASSERT_TRUE(doc.find_element(L"port"));
  EXPECT_EQ(doc.get_text(), L"3");
  EXPECT_FALSE(doc.find_element(L"port"));
  EXPECT_EQ(doc.get_text(), L"3");
}

TEST(XmlParse, EnterLeaveRewindPositions) {
  CXmlDoc doc(L"<r><a><x/></a><b><y/></b></r>");
  // Before any find there is no main element to enter, and at the top level there is no parent to
  // leave.
  EXPECT_FALSE(doc.enter_element());
  EXPECT_FALSE(doc.leave_element());
  ASSERT_TRUE(doc.find_element(L"r"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.find_element(L"b"));
  ASSERT_TRUE(doc.enter_element());
  // Entering sets the main position to 0, before the first child, so the next find starts from the
  // beginning.
  EXPECT_EQ(doc.main_position(), 0);
  ASSERT_TRUE(doc.find_element(L"y"));
  // Leaving makes the parent the main element again while remembering the child, which the next
  // enter restores.
  ASSERT_TRUE(doc.leave_element());
  EXPECT_EQ(doc.get_tag_name(), L"b");
  ASSERT_TRUE(doc.enter_element());
  EXPECT_EQ(doc.get_tag_name(), L"y");  // back to the element left
  ASSERT_TRUE(doc.leave_element());
  ASSERT_TRUE(doc.leave_element());
  EXPECT_EQ(doc.get_tag_name(), L"r");
  // Back at the top level the parent position is 0, so one more leave fails.
  EXPECT_EQ(doc.parent_position(), 0);
  EXPECT_FALSE(doc.leave_element());
  ASSERT_TRUE(doc.enter_element());
  doc.rewind();
  EXPECT_TRUE(doc.find_element(L"a"));
  // The same sequence through the service-layer spellings.
  CXmlDoc alias(L"<mime><item ext=\"mp4\" mime=\"video/mp4\"/><item ext=\"flv\"/></mime>");
  ASSERT_TRUE(alias.FindElem(L"mime"));
  ASSERT_TRUE(alias.IntoElem());
  ASSERT_TRUE(alias.FindElem(L"item"));
  EXPECT_EQ(alias.GetAttrib(L"mime"), L"video/mp4");
  ASSERT_TRUE(alias.FindElem(L"item"));
  EXPECT_EQ(alias.GetAttrib(L"ext"), L"flv");
  // ResetMainPos acts like rewind, so the first item is found again.
  alias.ResetMainPos();
  EXPECT_TRUE(alias.FindElem(L"item"));
  EXPECT_TRUE(alias.OutOfElem());
}

TEST(XmlParse, GetTextCases) {
  struct Case {
    const wchar_t* text;
    const wchar_t* expected;
  };
  // Comments and processing instructions are dropped, CDATA is copied without decoding references,
  // other text is decoded, and a child element yields empty; whitespace-only text split by a
  // comment gives empty while a lone "\r\n" is kept.
  const Case cases[] = {
      {L"<k> 12 </k>", L" 12 "},
      {L"<k>a<!--c-->b</k>", L"ab"},
      {L"<k><![CDATA[<x>]]></k>", L"<x>"},
      {L"<k><c/></k>", L""},
      {L"<k>\r\n</k>", L"\r\n"},
      {L"<k>\r\n<!--c-->\r\n</k>", L""},
      {L"<k> 1 <!--c--> 2 </k>", L" 1  2 "},
      {L"<k>a&amp;b &lt;c&gt;</k>", L"a&b <c>"},
      {L"<k>x<?pi?>y<![CDATA[&amp;]]></k>", L"x" L"y&amp;"},
      {L"<k/>", L""},
      {L"<k></k>", L""},
  };
  for (const Case& c : cases) {
    CXmlDoc doc(c.text);
    ASSERT_TRUE(doc.find_element(L"k"));
    EXPECT_EQ(doc.get_text(), c.expected) << testing::PrintToString(std::wstring(c.text));
  }
  // A default-constructed document has no main element, so get_text returns empty.
  CXmlDoc none;
  EXPECT_EQ(none.get_text(), L"");
}

TEST(XmlParse, GetAttributeCases) {
  struct Case {
    const wchar_t* text;
    const wchar_t* name;
    const wchar_t* expected;
  };
  // A valueless attribute returns its own name; unquoted values are decoded too; blanks around "="
  // are allowed; names are case-sensitive and the first of duplicates wins; a longer name never
  // matches a prefix; attributes after a stray "/" are not read; a "[1]" suffix on the name is
  // ignored; an empty name finds nothing.
  const Case cases[] = {
      {L"<rtc enable>", L"enable", L"enable"},
      {L"<a x=&amp;y>", L"x", L"&y"},
      {L"<a x = '1' y=\"2\">", L"y", L"2"},
      {L"<a x = '1' y=\"2\">", L"x", L"1"},
      {L"<a b=>", L"b", L""},
      {L"<a X=\"1\" x=\"2\">", L"x", L"2"},
      {L"<a x=\"1\" x=\"2\">", L"x", L"1"},
      {L"<a xy=\"1\">", L"x", L""},
      {L"<a x=\"&#x41;&eacute;\">", L"x", L"A\u00e9"},
      {L"<a/ x=\"1\">", L"x", L""},
      {L"<a x=\"1\"/>", L"x[1]", L"1"},
      {L"<a x=\"1\"/>", L"", L""},
  };
  for (const Case& c : cases) {
    CXmlDoc doc(c.text);
    // The "||" only reaches the rtc lookup for the one case whose element is not a.
    ASSERT_TRUE(doc.find_element(L"a") || doc.find_element(L"rtc"));
    EXPECT_EQ(doc.get_attribute(c.name), c.expected) << testing::PrintToString(std::wstring(c.text));
  }
  CXmlDoc none;
  EXPECT_EQ(none.get_attribute(L"x"), L"");
}

TEST(XmlParse, ResultTextStopsGrowingButParsingGoesOn) {
  std::wstring text = L"<root>";
  // Each "< x" is a first_tag_syntax error, giving 400 entries, far more than the result text
  // keeps.
  for (int i = 0; i < 400; ++i) text += L"< x";
  text += L"<last/></root>";
  CXmlDoc doc(text);
  // Entries stop once the result passes 999 characters; the last one added may overrun, bounded
  // here by 64.
  EXPECT_LE(doc.result_text.size(), 999u + 64u);
  EXPECT_GT(doc.result_text.size(), 999u);
  ASSERT_TRUE(doc.find_element(L"root"));
  ASSERT_TRUE(doc.enter_element());
  EXPECT_TRUE(doc.find_element(L"last"));
}

TEST(XmlParse, DeepNestingNeedsNoRecursion) {
  const int depth = 200000;
  std::wstring open;
  for (int i = 0; i < depth; ++i) open += L"<a>";
  CXmlDoc unended(open);
  // Every unended start tag still gets a record, so depth tags use indices 1 through depth.
  EXPECT_EQ(unended.next_free_index(), depth + 1);
  std::wstring closed = open;
  for (int i = 0; i < depth; ++i) closed += L"</a>";
  CXmlDoc nested(closed);
  EXPECT_TRUE(nested.is_well_formed());
  int levels = 0;
  while (nested.find_element(L"a") && nested.enter_element()) ++levels;
  EXPECT_EQ(levels, depth);
  // Records are numbered in document order, so index depth is the innermost a; its true level
  // 199999 is stored as 0xFFFF.
  EXPECT_EQ(nested.record(depth).level(), 0xFFFF);  // saturates
  // Leaving until it fails ends at the top level with the outermost a as the main element.
  while (nested.leave_element()) {
  }
  EXPECT_EQ(nested.get_tag_name(), L"a");
  nested.rewind();
  ASSERT_TRUE(nested.find_element(L"a"));
  // Removing the only root takes its whole text, nested ends included, leaving the document empty.
  EXPECT_TRUE(nested.remove_element());
  EXPECT_TRUE(nested.document_text.empty());
}

namespace {

// CPU time of this thread, so other work on a loaded machine does not
// count; the least of three runs drops cache and page-fault noise.
double parse_seconds(const std::wstring& text) {
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  };
  // Any real run is shorter than this start value, so the first run always replaces it.
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double begin = cpu_now();
    // Only parsing in the constructor is timed; the document is destroyed after the second clock
    // read.
    CXmlDoc doc(text);
    best = std::min(best, cpu_now() - begin);
  }
  return best;
}

std::wstring repeat(const std::wstring& piece, size_t count) {
  std::wstring out;
  // Reserving the final size avoids regrowth while appending count copies.
  out.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

}  // namespace

// Inputs that make naive tolerant parsers quadratic: the time for four
// times the input must stay near four times the time, not sixteen.
TEST(XmlParse, AdversarialInputsParseInLinearTime) {
  // make builds an input of about n characters: each maker divides n by its piece length, e.g. n/5
  // copies of the 5-character "<!--<".
  struct Pattern {
    const char* what;
    std::wstring (*make)(size_t n);
  };
  const Pattern patterns[] = {
      {"lone end tags under deep nesting",
       [](size_t n) { return repeat(L"<a>", n / 6) + repeat(L"</b>", n / 8); }},
      {"unterminated comments", [](size_t n) { return repeat(L"<!--<", n / 5); }},
      {"unterminated quoted values", [](size_t n) { return repeat(L"<a b ", n / 5) + L"x=\">"; }},
      {"unterminated end tags", [](size_t n) { return repeat(L"</a", n / 3); }},
      {"unterminated start tags", [](size_t n) { return repeat(L"<a x=", n / 5); }},
      {"doctype declarations", [](size_t n) { return repeat(L"<!D<!E", n / 6) + L">"; }},
      {"names full of brackets", [](size_t n) { return L"<a" + repeat(L"=", n) + L"></a>"; }},
      {"unended lifting", [](size_t n) { return L"<b>" + repeat(L"<a>", n / 6) + repeat(L"<c/>", n / 8) + L"</b>"; }},
      {"nested unended chains", [](size_t n) { return repeat(L"<x><u>", n / 10) + repeat(L"</x>", n / 10); }},
  };
  const size_t small = 50000;
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.what);
    std::wstring input = p.make(small);
    double t1 = parse_seconds(input);
    // A quadratic parser would take minutes on the larger input; stop here.
    ASSERT_LT(t1, 2.0);
    input = p.make(small * 4);
    double t4 = parse_seconds(input);
    // Linear is about 4x; quadratic would be about 16x.
    EXPECT_LT(t4, 10 * t1 + 0.1) << t1 << " s, then " << t4 << " s";
    // The growth ratio is written to the test report under the pattern's name.
    RecordProperty(p.what, testing::PrintToString(t4 / t1));
  }
}

TEST(XmlParse, TenMegabyteDocument) {
  std::wstring text = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<config>\r\n";
  int items = 0;
  while (text.size() < 10'000'000) {
    text += L"<item id=\"" + std::to_wstring(items) + L"\" name='n&amp;" + std::to_wstring(items) +
            L"'><value>v" + std::to_wstring(items) + L"</value><!-- c --><flag/></item>\r\n";
    ++items;
  }
  text += L"</config>\r\n";
  CXmlDoc doc(text);
  EXPECT_TRUE(doc.is_well_formed());
  // One document record, one for config and three per item (item, value, flag); comments get no
  // record.
  EXPECT_EQ(doc.next_free_index(), 1 + 1 + items * 3);
  ASSERT_TRUE(doc.find_element(L"config"));
  ASSERT_TRUE(doc.enter_element());
  int seen = 0;
  while (doc.find_element(L"item")) ++seen;
  EXPECT_EQ(seen, items);
  // After the failing search the main position stays on the last item, whose name value has
  // "&amp;" decoded.
  EXPECT_EQ(doc.get_attribute(L"name"), L"n&" + std::to_wstring(items - 1));
}

TEST(XmlUnescape, References) {
  struct Case {
    const wchar_t* text;
    std::wstring expected;
  };
  // The five XML names are also accepted in all capitals, but mixed-case forms are not; numeric
  // references above 0x10FFFF, surrogates, zero, empty digits or over nine characters between "&"
  // and ";", unknown names and references without ";" are kept literally.
  const Case cases[] = {
      {L"&#65;", L"A"},
      {L"&#x41;&#X41;", L"AA"},
      {L"&LT;&GT;&AMP;&QUOT;&APOS;", L"<>&\"'"},
      {L"&lt;&gt;&amp;&quot;&apos;", L"<>&\"'"},
      {L"&eacute;", std::wstring(1, wchar_t(0xE9))},
      {L"&Eacute;", std::wstring(1, wchar_t(0xC9))},
      {L"&alpha;&Alpha;&sigmaf;&omega;", std::wstring{wchar_t(0x3B1), wchar_t(0x391), wchar_t(0x3C2), wchar_t(0x3C9)}},
      {L"&dagger;&Dagger;&euro;&nbsp;&yuml;&Yuml;", std::wstring{wchar_t(0x2020), wchar_t(0x2021), wchar_t(0x20AC),
                                                                 wchar_t(0xA0), wchar_t(0xFF), wchar_t(0x178)}},
      {L"&#x1F600;", std::wstring(1, wchar_t(0x1F600))},
      {L"&#x10FFFF;", std::wstring(1, wchar_t(0x10FFFF))},
      {L"&#x110000;", L"&#x110000;"},
      {L"&#99999999;", L"&#99999999;"},
      {L"&#xD800;", L"&#xD800;"},
      {L"&bogus;", L"&bogus;"},
      {L"&#0;", L"&#0;"},
      {L"&#;&#x;", L"&#;&#x;"},
      {L"& x", L"& x"},
      {L"&amp", L"&amp"},
      {L"&Lt;&EACUTE;", L"&Lt;&EACUTE;"},
      {L"&#x0000041;", L"A"},                // nine characters
      {L"&#x00000041;", L"&#x00000041;"},    // ten characters: not a reference
      {L"&thetasym;", std::wstring(1, wchar_t(977))},
      {L"&\u00e9;&amp;", L"&\u00e9;&"},
      {L"a & b &amp; c", L"a & b & c"},
      {L"  keep  blanks  ", L"  keep  blanks  "},
  };
  for (const Case& c : cases) EXPECT_EQ(xmlUnescape(c.text), c.expected) << testing::PrintToString(std::wstring(c.text));
}

TEST(XmlUnescape, EveryHtmlEntityRoundTripsThroughItsCodePoint) {
  // Spot check: each Latin-1 name decodes to its own code, and escaping the
  // decoded text and decoding again changes nothing.
  const wchar_t* latin1[] = {L"nbsp", L"copy", L"reg", L"frac34", L"iquest", L"Agrave", L"THORN", L"szlig",
                             L"eth", L"divide", L"yuml"};
  // codes pairs with latin1 by index, so both arrays must keep the same order and length.
  const int codes[] = {0xA0, 0xA9, 0xAE, 0xBE, 0xBF, 0xC0, 0xDE, 0xDF, 0xF0, 0xF7, 0xFF};
  for (size_t i = 0; i < std::size(latin1); ++i) {
    std::wstring ref = L"&" + std::wstring(latin1[i]) + L";";
    EXPECT_EQ(xmlUnescape(ref), std::wstring(1, wchar_t(codes[i]))) << testing::PrintToString(ref);
  }
  std::wstring sample = L"<a href=\"x\">&'";
  // Escaping with true also turns double quotes and apostrophes into references; with false they
  // stay literal, yet both forms decode back to the sample.
  EXPECT_EQ(xmlUnescape(xmlEscape(sample, true)), sample);
  EXPECT_EQ(xmlUnescape(xmlEscape(sample, false)), sample);
  EXPECT_EQ(xmlEscape(sample, false), L"&lt;a href=\"x\"&gt;&amp;'");
  EXPECT_EQ(xmlEscape(sample, true), L"&lt;a href=&quot;x&quot;&gt;&amp;&apos;");
  // Line breaks, tabs and other control characters pass through escaping unchanged.
  EXPECT_EQ(xmlEscape(L"\r\n\t\x01", false), L"\r\n\t\x01");
}

TEST(XmlResult, EntriesAppendUpdateAndCap) {
  std::wstring result;
  // Flags choose which attributes an entry writes; a null value gives a bare entry such as
  // "<bom/>".
  addXmlResult(result, XML_RESULT_TAGNAME, L"bom", nullptr);
  addXmlResult(result, XML_RESULT_ENCODING | XML_RESULT_LENGTH, L"read", L"", 12);
  // XML_RESULT_UPDATE changes the existing "read" entry in place, adding its encoding while
  // keeping the length written before.
  addXmlResult(result, XML_RESULT_ENCODING | XML_RESULT_UPDATE, L"read", L"UTF-8");
  addXmlResult(result, XML_RESULT_MSG | XML_RESULT_N, L"file_error", L"a \"quoted\" <msg>", 2);
  // Without a length or n flag, trailing numbers become offset and offset2; the -1 in the next
  // call writes no offset.
  addXmlResult(result, XML_RESULT_TAGNAME, L"unended_start_tag", L"b", 3, 11);
  addXmlResult(result, XML_RESULT_TYPE, L"unterminated_tag_syntax", L"tag", -1);
  EXPECT_EQ(result,
            L"<bom/><read encoding=\"UTF-8\" length=\"12\"/>"
            L"<file_error msg=\"a &quot;quoted&quot; &lt;msg&gt;\" n=\"2\"/>"
            L"<unended_start_tag tagname=\"b\" offset=\"3\" offset2=\"11\"/>"
            L"<unterminated_tag_syntax type=\"tag\"/>");
  // The message was escaped when stored, and reading the entry decodes it back.
  EXPECT_EQ(entry_attribute(result, L"file_error", L"msg"), L"a \"quoted\" <msg>");
  while (result.size() <= 999) addXmlResult(result, XML_RESULT_TAGNAME, L"no_root_element", nullptr);
  std::wstring capped = result;
  addXmlResult(result, XML_RESULT_TAGNAME, L"no_root_element", nullptr);
  addXmlResult(result, XML_RESULT_ENCODING | XML_RESULT_UPDATE, L"read", L"X");
  EXPECT_EQ(result, capped);
}

TEST(XmlParse, TextReplacedWithoutParseIsNotReadThroughStaleRecords) {
  CXmlDoc doc(L"<config><name>a long enough value</name></config>");
  ASSERT_TRUE(doc.find_element(L"config"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.find_element(L"name"));
  // The records still describe the old text, so reads must return empty and edits fail until parse
  // rebuilds them.
  doc.document_text = L"<c/>";  // caller forgot to parse
  EXPECT_EQ(doc.get_text(), L"");
  EXPECT_EQ(doc.get_attribute(L"x"), L"");
  EXPECT_FALSE(doc.set_text_at(doc.main_position(), L"v"));
  EXPECT_FALSE(doc.remove_element());
  EXPECT_FALSE(doc.add_element(L"x"));
  EXPECT_FALSE(doc.leave_element());
  doc.rewind();
  EXPECT_FALSE(doc.find_element(L"name"));
  // parse reindexes the new text, after which its root is found.
  EXPECT_TRUE(doc.parse());
  EXPECT_TRUE(doc.find_element(L"c"));
}
