// CXmlDoc editing: golden text for the line-break placement of added
// elements, attribute and text replacement, removal, and a randomized check
// that the edited index always equals a fresh parse of the edited text.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "foundation/xml_doc.h"
#include "xml_test_util.h"

using xml_test::expect_same_tree;

namespace {

// Re-parses the edited text and compares the two trees, so any difference between the
// incrementally updated index and the text shows up at once.
void expect_consistent(const CXmlDoc& doc) {
  CXmlDoc fresh(doc.document_text);
  expect_same_tree(doc, fresh);
}

}  // namespace

TEST(XmlEdit, AddToEmptyDocumentAndOpenEmptyElement) {
  CXmlDoc doc;
  // Adding to an empty document writes the element followed by CRLF.
  ASSERT_TRUE(doc.add_element(L"config"));
  EXPECT_EQ(doc.document_text, L"<config/>\r\n");
  ASSERT_TRUE(doc.enter_element());
  // Adding a child to the empty-element tag "<config/>" rewrites it as a start and end tag pair,
  // with the child on its own line between them.
  ASSERT_TRUE(doc.add_element(L"rtmp"));
  EXPECT_EQ(doc.document_text, L"<config>\r\n<rtmp/>\r\n</config>\r\n");
  expect_consistent(doc);
  // The second add goes after the current main element rtmp, and the value becomes the new
  // element's text.
  ASSERT_TRUE(doc.add_element(L"port", L"1935"));
  EXPECT_EQ(doc.document_text, L"<config>\r\n<rtmp/>\r\n<port>1935</port>\r\n</config>\r\n");
  expect_consistent(doc);
  EXPECT_EQ(doc.get_text(), L"1935");
}

TEST(XmlEdit, LineBreakPlacementGoldenText) {
  struct Case {
    const wchar_t* text;
    const wchar_t* find;   // element made main before the add (at the level of the root's children)
    const wchar_t* add;
    const wchar_t* value;
    bool no_line_breaks;
    const wchar_t* expected;
  };
  const Case cases[] = {
      // After a main element whose siblings stand one per line.
      {L"<l>\r\n<ip>1</ip>\r\n<ip>2</ip>\r\n</l>", L"ip", L"ip", L"3", false,
       L"<l>\r\n<ip>1</ip>\r\n<ip>3</ip>\r\n<ip>2</ip>\r\n</l>"},
      // At the end of the parent's content, before its end tag.
      {L"<l>\r\n<ip>1</ip>\r\n</l>", nullptr, L"ip", L"2", false, L"<l>\r\n<ip>1</ip>\r\n<ip>2</ip>\r\n</l>"},
      // Into an element with end tag but no content.
      {L"<l></l>", nullptr, L"x", nullptr, false, L"<l>\r\n<x/>\r\n</l>"},
      {L"<l></l>", nullptr, L"x", nullptr, true, L"<l><x/></l>"},
      // Into an empty-element tag, with attributes kept.
      {L"<l a=\"1\"/>", nullptr, L"x", nullptr, false, L"<l a=\"1\">\r\n<x/>\r\n</l>"},
      {L"<l/>", nullptr, L"x", L"v", true, L"<l><x>v</x></l>"},
      // Blanks after the main element that end in text: the point stays.
      {L"<l><a/>  text</l>", L"a", L"b", nullptr, false, L"<l><a/><b/>\r\n  text</l>"},
      // Without line breaks nothing is skipped.
      {L"<l><a/>\r\n</l>", L"a", L"b", nullptr, true, L"<l><a/><b/>\r\n</l>"},
  };
  // Each case enters the root "l", optionally makes one child main, adds, and checks the exact
  // text and that the new element is now main; with no main child the add goes to the end of the
  // parent's content.
  for (const Case& c : cases) {
    CXmlDoc doc(c.text);
    // SCOPED_TRACE attaches the case's input text to every failure in this iteration.
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
    ASSERT_TRUE(doc.find_element(L"l"));
    ASSERT_TRUE(doc.enter_element());
    if (c.find) {
      ASSERT_TRUE(doc.find_element(c.find));
    }
    ASSERT_TRUE(doc.add_element(c.add, c.value, c.no_line_breaks));
    EXPECT_EQ(doc.document_text, c.expected);
    // The added element becomes main, so a following add goes after it.
    EXPECT_EQ(doc.get_tag_name(), c.add);
    expect_consistent(doc);
  }
}

TEST(XmlEdit, AddIntoUnendedElementGivesItAnEndTag) {
  // "<u>" has no end tag; adding a child gives it one right after the new child and before the
  // sibling "<b/>", and the parent record drops XML_ELEM_NO_END_TAG.
  CXmlDoc doc(L"<r><u><b/></r>");
  ASSERT_TRUE(doc.find_element(L"r"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.find_element(L"u"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.add_element(L"x"));
  EXPECT_EQ(doc.document_text, L"<r><u>\r\n<x/>\r\n</u><b/></r>");
  EXPECT_FALSE(doc.record(doc.parent_position()).has(XML_ELEM_NO_END_TAG));
  expect_consistent(doc);
}

TEST(XmlEdit, NoLineBreaksAtDocumentLevel) {
  CXmlDoc doc(L"<bom/>");
  // At document level no_line_breaks keeps the new element directly after the existing root, with
  // no CRLF between them.
  ASSERT_TRUE(doc.add_element(L"read", nullptr, true));
  EXPECT_EQ(doc.document_text, L"<bom/><read/>");
}

TEST(XmlEdit, SetTextAt) {
  CXmlDoc doc(L"<r><k/><p><c/></p><e></e><t>old &amp; text</t></r>");
  ASSERT_TRUE(doc.find_element(L"r"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.find_element(L"k"));
  // set_text_at escapes markup, so "a<b" is stored as "a&lt;b" and get_text returns it unescaped.
  ASSERT_TRUE(doc.set_text_at(doc.main_position(), L"a<b"));
  EXPECT_EQ(doc.get_text(), L"a<b");
  ASSERT_TRUE(doc.find_element(L"p"));
  std::wstring before = doc.document_text;
  // An element with child elements is refused, and the text stays exactly as it was.
  EXPECT_FALSE(doc.set_text_at(doc.main_position(), L"x"));
  EXPECT_EQ(doc.document_text, before);
  ASSERT_TRUE(doc.find_element(L"e"));
  ASSERT_TRUE(doc.set_text_at(doc.main_position(), L""));
  ASSERT_TRUE(doc.find_element(L"t"));
  // SetIntData writes the decimal form, replacing the old escaped text.
  ASSERT_TRUE(doc.SetIntData(-42));
  EXPECT_EQ(doc.document_text, L"<r><k>a&lt;b</k><p><c/></p><e></e><t>-42</t></r>");
  // Position 0 is refused.
  EXPECT_FALSE(doc.set_text_at(0, L"x"));
  expect_consistent(doc);
}

TEST(XmlEdit, SetAttributeAt) {
  struct Case {
    const wchar_t* text;
    const wchar_t* name;
    const wchar_t* value;
    const wchar_t* expected;
  };
  // Values are always written in double quotes, with quotes, angle brackets and apostrophes
  // escaped; an existing attribute is rewritten in place whatever its quoting, and other
  // attributes keep their own form (y=2 stays unquoted).
  const Case cases[] = {
      {L"<a/>", L"name", L"say \"hi\"", L"<a name=\"say &quot;hi&quot;\"/>"},
      {L"<a x='1'/>", L"x", L"2", L"<a x=\"2\"/>"},
      {L"<a x=1 y=2></a>", L"x", L"<3>", L"<a x=\"&lt;3&gt;\" y=2></a>"},
      {L"<a x></a>", L"x", L"v", L"<a x=\"v\"></a>"},
      {L"<a  b=\"1\"  />", L"c", L"2", L"<a  b=\"1\" c=\"2\"  />"},
      {L"<a>t</a>", L"c", L"'", L"<a c=\"&apos;\">t</a>"},
      {L"<a b=c/></a>", L"d", L"1", L"<a b=c/ d=\"1\"></a>"},
  };
  for (const Case& c : cases) {
    CXmlDoc doc(c.text);
    ASSERT_TRUE(doc.find_element(L"a"));
    ASSERT_TRUE(doc.set_attribute_at(doc.main_position(), c.name, c.value));
    EXPECT_EQ(doc.document_text, c.expected);
    // get_attribute returns the unescaped value, equal to what was set.
    EXPECT_EQ(doc.get_attribute(c.name), c.value);
    expect_consistent(doc);
  }
  CXmlDoc doc(L"<a><b/></a>");
  ASSERT_TRUE(doc.find_element(L"a"));
  // The integer overload writes decimal text, so -1 reads back as "-1".
  ASSERT_TRUE(doc.set_attribute(L"port", -1));
  EXPECT_EQ(doc.get_attribute(L"port"), L"-1");
  ASSERT_TRUE(doc.SetAttribAt(L"host", L"h"));
  EXPECT_EQ(doc.document_text, L"<a port=\"-1\" host=\"h\"><b/></a>");
  // Position 0 and names with a blank or '>' are refused.
  EXPECT_FALSE(doc.set_attribute_at(0, L"x", L"1"));
  EXPECT_FALSE(doc.set_attribute_at(doc.main_position(), L"bad name", L"1"));
  EXPECT_FALSE(doc.set_attribute_at(doc.main_position(), L"x>", L"1"));
  expect_consistent(doc);
  CXmlDoc none(L"<a/>");
  // Without a find_element call no element is main, so set_attribute_at(1, ...) fails.
  EXPECT_FALSE(none.set_attribute_at(1, L"x", L"1"));  // no main element
}

TEST(XmlEdit, RemoveElement) {
  CXmlDoc doc(L"<l>\r\n<a/>\r\n<b>x</b>\r\n<c/>\r\n</l>");
  ASSERT_TRUE(doc.find_element(L"l"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.find_element(L"a"));
  // The removed element's trailing line break goes with it, and main is reset to 0, so
  // find_element(nullptr) then moves to the next sibling, which is now the first child.
  ASSERT_TRUE(doc.remove_element());
  EXPECT_EQ(doc.document_text, L"<l>\r\n<b>x</b>\r\n<c/>\r\n</l>");
  EXPECT_EQ(doc.main_position(), 0);
  ASSERT_TRUE(doc.find_element(nullptr));
  EXPECT_EQ(doc.get_tag_name(), L"b");
  EXPECT_TRUE(doc.record(doc.main_position()).has(XML_ELEM_FIRST_CHILD));
  expect_consistent(doc);
  // Removing a later element leaves the previous sibling as main, so an add
  // takes the removed element's place.
  ASSERT_TRUE(doc.find_element(L"c"));
  ASSERT_TRUE(doc.remove_element());
  EXPECT_EQ(doc.get_tag_name(), L"b");
  ASSERT_TRUE(doc.add_element(L"c2"));
  EXPECT_EQ(doc.document_text, L"<l>\r\n<b>x</b>\r\n<c2/>\r\n</l>");
  expect_consistent(doc);
  // Followed by text: only the element goes.
  CXmlDoc text(L"<l><a/> tail</l>");
  ASSERT_TRUE(text.find_element(L"l"));
  ASSERT_TRUE(text.enter_element());
  ASSERT_TRUE(text.find_element(L"a"));
  ASSERT_TRUE(text.RemoveElem());
  // Only the element is removed; the space before "tail" stays.
  EXPECT_EQ(text.document_text, L"<l> tail</l>");
  // With main reset to 0 nothing is selected, so a second remove fails.
  EXPECT_FALSE(text.remove_element());
}

TEST(XmlEdit, RejectsNamesThatWouldBreakTheMarkup) {
  CXmlDoc doc(L"<a/>");
  // Empty names, blanks, markup characters, a leading digit, a slash, a quote and '=' are all
  // refused, and the text stays unchanged.
  for (const wchar_t* bad : {L"", L"a b", L"a>", L"<a", L"1a", L"a/b", L"a\"", L"a=b"}) {
    EXPECT_FALSE(doc.add_element(bad)) << testing::PrintToString(std::wstring(bad));
  }
  EXPECT_EQ(doc.document_text, L"<a/>");
}

TEST(XmlEdit, PolicyStyleRewrite) {
  CXmlDoc doc(L"<policy>\r\n<vhost>\r\n<rule name=\"old\"/>\r\n</vhost>\r\n<url/>\r\n</policy>\r\n");
  ASSERT_TRUE(doc.FindElem(L"policy"));
  ASSERT_TRUE(doc.IntoElem());
  // ResetMainPos makes the following FindElem search from the first child of policy.
  doc.ResetMainPos();
  ASSERT_TRUE(doc.FindElem(L"vhost"));
  ASSERT_TRUE(doc.RemoveElem());
  // vhost was the first child, so removing it leaves main at 0, and AddElem then appends at the
  // end of policy, which puts the new vhost after url.
  ASSERT_TRUE(doc.AddElem(L"vhost"));
  ASSERT_TRUE(doc.IntoElem());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(doc.AddElem(L"rule"));
    ASSERT_TRUE(doc.SetAttribAt(L"name", L"r" + std::to_wstring(i)));
    ASSERT_TRUE(doc.IntoElem());
    // The '&' in the value is escaped as &amp; in the text.
    ASSERT_TRUE(doc.AddElem(L"target", L"rtmp://h/app?a=1&b=2"));
    // Leaving the rule makes that rule main again, so the next AddElem adds a sibling rule after
    // it.
    ASSERT_TRUE(doc.OutOfElem());
  }
  ASSERT_TRUE(doc.OutOfElem());
  EXPECT_EQ(doc.document_text,
            L"<policy>\r\n<url/>\r\n<vhost>\r\n"
            L"<rule name=\"r0\">\r\n<target>rtmp://h/app?a=1&amp;b=2</target>\r\n</rule>\r\n"
            L"<rule name=\"r1\">\r\n<target>rtmp://h/app?a=1&amp;b=2</target>\r\n</rule>\r\n"
            L"</vhost>\r\n</policy>\r\n");
  expect_consistent(doc);
}

TEST(XmlEdit, RandomEditsKeepIndexEqualToFreshParse) {
  // The fixed seed makes each round repeatable; 40 rounds of 60 random navigation and edit steps
  // are compared with a fresh parse after every step.
  std::mt19937 rng(20261212);
  const wchar_t* names[] = {L"a", L"b", L"item", L"x:y", L"_z", L"port"};
  const wchar_t* attributes[] = {L"id", L"name", L"v"};
  // The values include markup characters, both quote kinds, a line break and characters above
  // U+FFFF, so escaping and unit counting are exercised by every edit.
  const wchar_t* values[] = {L"", L"1", L"a<b>&c", L"\"q\" 'p'", L"\r\n", L"\u4e2d\U0001F600"};
  for (int round = 0; round < 40; ++round) {
    CXmlDoc doc(L"<root>\r\n<a id=\"1\">t</a>\r\n<b><item/><item>x</item></b>\r\n<c/>\r\n</root>\r\n");
    ASSERT_TRUE(doc.find_element(L"root"));
    for (int step = 0; step < 60; ++step) {
      const wchar_t* name = names[rng() % std::size(names)];
      const wchar_t* value = values[rng() % std::size(values)];
      // Nine actions with equal chance: rewind, find, enter, leave, add (one in four without line
      // breaks), set attribute, set text, remove, and a checked attribute and text edit.
      switch (rng() % 9) {
        case 0: doc.rewind(); break;
        case 1: doc.find_element(rng() % 2 ? nullptr : name); break;
        case 2: doc.enter_element(); break;
        case 3: doc.leave_element(); break;
        case 4: doc.add_element(name, value, rng() % 4 == 0); break;
        case 5: doc.set_attribute_at(doc.main_position(), attributes[rng() % 3], value); break;
        case 6: doc.set_text_at(doc.main_position(), value); break;
        case 7:
          // Removal only runs when parent_position is nonzero, so the root element itself is never
          // removed.
          if (doc.parent_position() != 0) doc.remove_element();
          break;
        case 8:
          if (doc.main_position() != 0) {
            std::wstring attribute = attributes[rng() % 3];
            std::wstring expected_text;
            // Whether main has children is read before the attribute edit, because set_text_at
            // refuses elements that have children and the text check is only meaningful when the
            // edit can succeed.
            bool has_children = doc.record(doc.main_position()).first_child != 0;
            if (doc.set_attribute_at(doc.main_position(), attribute, value)) {
              EXPECT_EQ(doc.get_attribute(attribute), value);
            }
            if (!has_children && doc.set_text_at(doc.main_position(), value)) {
              EXPECT_EQ(doc.get_text(), value);
            }
          }
          break;
      }
      expect_consistent(doc);
      // A fatal failure inside expect_same_tree does not end this test on its own, so the loop
      // stops here and reports the round, step and text, rather than producing a long run of
      // follow-on failures.
      if (testing::Test::HasFatalFailure()) {
        ADD_FAILURE() << "round " << round << " step " << step << " text "
                      << testing::PrintToString(doc.document_text);
        return;
      }
    }
  }
}
