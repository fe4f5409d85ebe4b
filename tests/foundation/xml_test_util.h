// Helpers shared by the XML document tests: reading result entries and
// comparing a document's index with a fresh parse of its text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/xml_doc.h"

namespace xml_test {

// Number of result entries of that name.
inline int count_entries(const std::wstring& result, const wchar_t* name) {
  CXmlDoc entries(result);
  int count = 0;
  while (entries.find_element(name)) ++count;
  return count;
}

// An attribute of the first entry of that name; "<none>" without the entry.
inline std::wstring entry_attribute(const std::wstring& result, const wchar_t* name, const wchar_t* attribute) {
  CXmlDoc entries(result);
  if (!entries.find_element(name)) return L"<none>";
  return entries.get_attribute(attribute);
}

// Entry names in order.
inline std::vector<std::wstring> entry_names(const std::wstring& result) {
  CXmlDoc entries(result);
  std::vector<std::wstring> names;
  while (entries.find_element(nullptr)) names.push_back(entries.get_tag_name());
  return names;
}

// Walks both documents' element trees in document order and compares every
// record's position, tag lengths and links as seen through navigation.
inline void expect_same_tree(const CXmlDoc& edited, const CXmlDoc& fresh) {
  struct Pair {
    int32_t a, b;
  };
  std::vector<Pair> work{{edited.record(0).first_child, fresh.record(0).first_child}};
  while (!work.empty()) {
    Pair p = work.back();
    work.pop_back();
    while (p.a != 0 || p.b != 0) {
      ASSERT_NE(p.a, 0) << "fresh parse has an extra element";
      ASSERT_NE(p.b, 0) << "edited index has an extra element";
      const XmlElementRecord& ra = edited.record(p.a);
      const XmlElementRecord& rb = fresh.record(p.b);
      ASSERT_EQ(ra.start, rb.start);
      ASSERT_EQ(ra.length, rb.length);
      ASSERT_EQ(ra.start_tag_length, rb.start_tag_length);
      ASSERT_EQ(ra.end_tag_length, rb.end_tag_length);
      ASSERT_EQ(ra.level(), rb.level());
      ASSERT_EQ(ra.has(XML_ELEM_FIRST_CHILD), rb.has(XML_ELEM_FIRST_CHILD));
      ASSERT_EQ(ra.has(XML_ELEM_NO_END_TAG), rb.has(XML_ELEM_NO_END_TAG));
      if (ra.first_child || rb.first_child) work.push_back({ra.first_child, rb.first_child});
      p = {ra.next_sibling, rb.next_sibling};
    }
  }
  EXPECT_EQ(edited.record(0).length, fresh.record(0).length);
}

}  // namespace xml_test
