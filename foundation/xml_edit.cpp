// CXmlDoc editing: adding and removing elements, setting texts and
// attributes. Each edit is one replacement in the document text plus one walk
// that moves the records behind it, so the index stays valid without a parse.
#include <algorithm>
#include <string>

#include "foundation/xml_doc.h"
#include "foundation/xml_scanner.h"

namespace {

// Edits the document text in place and keeps the element index in step without a new parse. Each
// operation builds its markup, checks it against kXmlMaxDocumentUnits, and makes one splice
// through replace_text. It then corrects the tag lengths and flags that the splice changed on the
// edited element or its parent. replace_text moves every live record behind the splice and grows
// the edited element and each ancestor up to record 0, so the edited element must enclose the
// splice. add_element and remove_element also move main_, the element that later edits and
// additions start from.
constexpr wchar_t kLineBreak[] = L"\r\n";

// A name that would end early or break the tag it is written into is
// refused: otherwise the text and the index would disagree after the edit.
bool breaks_markup(wchar_t c) {
  // Control characters below U+0020, blanks, tag and attribute delimiters, quotes and reference
  // characters count; every other character, non-ASCII included, is allowed.
  return uint32_t(c) < 0x20 || xml_is_blank(c) || c == L'/' || c == L'>' || c == L'<' || c == L'=' ||
         c == L'"' || c == L'\'' || c == L'!' || c == L'?' || c == L';' || c == L'\\' || c == L'&' ||
         c == L'[' || c == L']';
}

// An element name also needs a first character that xml_starts_tag_name accepts, and it can hold
// no blank, '/' or '>', so end_tag_name reads back the whole name.
bool is_valid_element_name(std::wstring_view name) {
  if (name.empty() || !xml_starts_tag_name(name[0])) return false;
  return std::none_of(name.begin(), name.end(), breaks_markup);
}

// Attribute names have no first-character rule; only empty names and markup-breaking characters
// are refused.
bool is_valid_attribute_name(std::wstring_view name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), breaks_markup);
}

}  // namespace

// Moves the start of each live record at or behind at by delta. Record 0, removed records and skip
// are left alone, and only start changes. Example: after 6 units are inserted at 40, a sibling
// starting at 40 moves to 46, while its parent starting at 10 stays.
void CXmlDoc::shift_records(int32_t at, int32_t delta, int32_t skip) {
  if (delta == 0) return;
  for (int32_t i = 1; i < next_free_; ++i) {
    XmlElementRecord& r = index_[i];
    if (i == skip || r.has(XML_ELEM_REMOVED)) continue;
    if (r.start >= at) r.start += delta;
  }
}

// Records starting before at + removed keep their start, so element and its ancestors must start
// before the splice. Each of them, down to the root record 0, grows by delta; replacing 2 units
// with 6 adds 4 to every length on that chain.
void CXmlDoc::replace_text(int32_t at, int32_t removed, std::wstring_view inserted, int32_t element) {
  int32_t delta = int32_t(inserted.size()) - removed;
  size_t new_length = document_text.size() + size_t(int64_t(delta));
  // Capacity grows by half again plus 128 units, so a run of small edits does not reallocate the
  // text each time.
  if (new_length > document_text.capacity()) document_text.reserve(new_length + new_length / 2 + 128);
  document_text.replace(size_t(at), size_t(removed), inserted);
  shift_records(at + removed, delta, -1);
  // Follows parent links and stops after the root record 0; passing element 0 updates only the
  // root.
  for (int32_t p = element;; p = index_[p].parent) {
    index_[p].length += delta;
    if (p == 0) break;
  }
}

namespace {
// The name as the parser matches end tags: up to a blank, "/" or ">".
std::wstring end_tag_name(const std::wstring& text, const XmlElementRecord& r) {
  // Scans only inside the start tag, from just after '<'; both "<a/>" and "<a x='1'>" give "a".
  int32_t from = r.start + 1, end = r.start + r.start_tag_length;
  int32_t i = from;
  while (i < end && !xml_is_blank(text[size_t(i)]) && text[size_t(i)] != L'/' && text[size_t(i)] != L'>') ++i;
  return text.substr(size_t(from), size_t(i - from));
}
}  // namespace

// Adds the element as the next sibling of main_, or as the last child of parent_ when main_ is 0,
// and makes it main_. An empty value writes "<name/>"; any other value writes "<name>value</name>"
// with the value escaped. On an invalid name or record, a bad splice or an oversized text, it
// returns false and writes nothing.
bool CXmlDoc::add_element(std::wstring_view name, std::wstring_view value, bool no_line_breaks) {
  if (!is_valid_element_name(name)) return false;
  // An index with no capacity has not been built yet, so it is parsed first.
  if (index_.capacity() == 0) parse();
  int32_t main = main_;
  if (main != 0 && !valid_element(main)) return false;
  // The new element shares main_'s parent; without a main_ it goes under parent_, where 0 means
  // the top level.
  int32_t parent = main != 0 ? index_[main].parent : parent_;
  if (parent != 0 && !valid_element(parent)) return false;

  std::wstring markup = L"<";
  markup += name;
  int32_t start_tag_length, end_tag_length;
  if (value.empty()) {
    markup += L"/>";
    start_tag_length = int32_t(markup.size());
    end_tag_length = 0;
  } else {
    markup += L">";
    markup += xmlEscape(value, false);
    markup += L"</";
    markup += name;
    markup += L">";
    // The start tag is "<" + name + ">" and the end tag "</" + name + ">"; for "ab" these are 4
    // and 5 units.
    start_tag_length = int32_t(name.size()) + 2;
    end_tag_length = int32_t(name.size()) + 3;
  }
  std::wstring line_break = no_line_breaks ? L"" : kLineBreak;
  const int32_t text_length = int32_t(document_text.size());
  const XmlElementRecord& p = index_[parent];

  std::wstring inserted;
  int32_t at = 0, removed = 0, markup_offset = 0;
  enum { NONE, OPEN_EMPTY, OPEN_UNENDED } parent_change = NONE;
  bool after_main_or_at_end = false;
  if (main != 0) {
    at = index_[main].start + index_[main].length;
    after_main_or_at_end = true;
  } else if (parent != 0 && p.end_tag_length == 0 && !p.has(XML_ELEM_NO_END_TAG)) {
    // "<a/>" is opened: its "/" becomes ">", the new markup and "</a".
    at = p.start + p.start_tag_length - 2;
    // at must be the '/' of a "/>" ending; a start tag that ends any other way is left as it is
    // and the call fails.
    if (at <= p.start || document_text[size_t(at)] != L'/') return false;
    removed = 1;
    inserted = L">" + line_break;
    markup_offset = int32_t(inserted.size());
    // The parent's old '>' now closes the new end tag, so "<a/>" becomes "<a>", line, markup,
    // line, "</a>". markup_offset is where the new element begins inside inserted.
    inserted += markup + line_break + L"</" + end_tag_name(document_text, p);
    parent_change = OPEN_EMPTY;
  } else if (parent != 0 && p.has(XML_ELEM_NO_END_TAG)) {
    // A parent with no end tag gets the child right after its start tag, followed by a written end
    // tag.
    at = p.start + p.start_tag_length;
    inserted = line_break;
    markup_offset = int32_t(inserted.size());
    inserted += markup + line_break + L"</" + end_tag_name(document_text, p) + L">";
    parent_change = OPEN_UNENDED;
  } else if (parent != 0 && p.length == p.start_tag_length + p.end_tag_length) {
    at = p.start + p.start_tag_length;
    inserted = line_break;
    markup_offset = int32_t(inserted.size());
    inserted += markup + line_break;
  } else {
    // Otherwise the child goes just before the parent's end tag, or at the end of the text at the
    // top level.
    at = parent == 0 ? text_length : p.start + p.length - p.end_tag_length;
    after_main_or_at_end = true;
  }
  if (after_main_or_at_end) {
    if (!no_line_breaks) {
      // Land before the next tag, on a line of its own.
      int32_t j = at;
      while (j < text_length && xml_is_blank(document_text[size_t(j)])) ++j;
      // Only a following '<' moves the insertion point. After "<x/>\r\n</a>", at moves onto "</a>"
      // and "<y/>\r\n" goes there.
      if (j < text_length && document_text[size_t(j)] == L'<') at = j;
    }
    inserted = markup + line_break;
    markup_offset = 0;
  }
  if (at < 0 || at > text_length || removed > text_length - at) return false;
  if (document_text.size() + inserted.size() > kXmlMaxDocumentUnits) return false;

  // Read before the splice, while the parent's record still describes its text.
  std::wstring parent_name = parent != 0 ? end_tag_name(document_text, p) : std::wstring();
  replace_text(at, removed, inserted, parent);
  XmlElementRecord& pr = index_[parent];
  if (parent_change == OPEN_EMPTY) {
    // The start tag has lost its '/': "<a/>" of 4 units is now "<a>" of 3, and the new "</a>" is
    // 4.
    pr.start_tag_length -= 1;
    pr.end_tag_length = int32_t(parent_name.size()) + 3;
  } else if (parent_change == OPEN_UNENDED) {
    pr.flags_level &= ~XML_ELEM_NO_END_TAG;
    pr.end_tag_length = int32_t(parent_name.size()) + 3;
  }

  int32_t element = allocate_record();
  XmlElementRecord& r = index_[element];
  r.start = at + markup_offset;
  r.length = int32_t(markup.size());
  r.start_tag_length = start_tag_length;
  r.end_tag_length = end_tag_length;
  // Levels are capped at XML_ELEM_LEVEL_MASK, and top-level elements get 0. flags_level is reset
  // to the level alone.
  int32_t level = parent == 0 ? 0 : std::min(index_[parent].level() + 1, int32_t(XML_ELEM_LEVEL_MASK));
  r.flags_level = level;
  if (main != 0) {
    XmlElementRecord& m = index_[main];
    r.parent = parent;
    // The first child's previous_sibling holds the last child, so when main_ was last that back
    // link moves to the new element.
    r.previous_sibling = main;
    r.next_sibling = m.next_sibling;
    if (m.next_sibling != 0) index_[m.next_sibling].previous_sibling = element;
    else index_[index_[parent].first_child].previous_sibling = element;
    m.next_sibling = element;
  } else {
    link_last_child(parent, element);
  }
  main_ = element;
  child_ = 0;
  main_node_type_ = 1;
  return true;
}

bool CXmlDoc::add_element(std::wstring_view name, const wchar_t* value, bool no_line_breaks) {
  // A null value counts as empty and gives a self-closing element.
  return add_element(name, value ? std::wstring_view(value) : std::wstring_view(), no_line_breaks);
}

// Replaces an existing value, gives a bare attribute name a value, or appends the attribute. It
// fails when index or main_ is 0. The value is escaped in attribute mode, so quotes become
// references.
bool CXmlDoc::set_attribute_at(int32_t index, std::wstring_view name, std::wstring_view value) {
  if (index == 0 || main_ == 0 || !valid_element(index) || !is_valid_attribute_name(name)) return false;
  const XmlElementRecord& r = index_[index];
  std::wstring escaped = xmlEscape(value, true);
  int32_t from = r.start + 1 + int32_t(tag_name(index).size());
  int32_t tag_end = r.start + r.start_tag_length;
  XmlAttributeSpan span;
  int32_t at, removed = 0;
  std::wstring inserted;
  if (xml_find_attribute(document_text.data(), from, tag_end, name, span)) {
    if (span.has_value) {
      at = span.span_start;
      // The span from span_start to span_end is swapped for the value in double quotes.
      removed = span.span_end - span.span_start;
      inserted = L"\"" + escaped + L"\"";
    } else {
      at = span.name_start + span.name_length;
      inserted = L"=\"" + escaped + L"\"";
    }
  } else {
    // After the last attribute, before the blanks ahead of ">" or "/>".
    int32_t end = tag_end - 1;
    bool empty_element = r.end_tag_length == 0 && !r.has(XML_ELEM_NO_END_TAG);
    // A self-closing tag keeps its '/'. In '<a x="1" />' the end moves from '>' to '/', then back
    // over the blank, so ' y="2"' lands right after '"1"'.
    if (empty_element && end - 1 >= from && document_text[size_t(end - 1)] == L'/') --end;
    at = end;
    while (at > from && xml_is_blank(document_text[size_t(at - 1)])) --at;
    inserted = L" ";
    inserted += name;
    inserted += L"=\"" + escaped + L"\"";
  }
  if (document_text.size() + inserted.size() > kXmlMaxDocumentUnits) return false;
  int32_t delta = int32_t(inserted.size()) - removed;
  replace_text(at, removed, inserted, index);
  // replace_text already added delta to the element's length; the start tag grows by the same
  // amount.
  index_[index].start_tag_length += delta;
  return true;
}

bool CXmlDoc::set_attribute(std::wstring_view name, int64_t value) {
  return set_attribute_at(main_, name, std::to_wstring(value));
}

// Only elements without child elements are accepted; their whole content becomes the escaped text.
bool CXmlDoc::set_text_at(int32_t index, std::wstring_view text) {
  if (index == 0 || !valid_element(index)) return false;
  const XmlElementRecord& r = index_[index];
  if (r.first_child != 0) return false;
  std::wstring escaped = xmlEscape(text, false);
  std::wstring name = end_tag_name(document_text, r);
  int32_t at, removed;
  std::wstring inserted;
  enum { KEEP, OPEN_EMPTY, OPEN_UNENDED } change = KEEP;
  if (r.end_tag_length == 0 && !r.has(XML_ELEM_NO_END_TAG)) {
    // "/>" gives way to ">", the text and an end tag. "<a/>" with text "x" becomes "<a>x</a>":
    // delta 4, start tag 3, end tag 4.
    at = r.start + r.start_tag_length - 2;
    if (at <= r.start || document_text[size_t(at)] != L'/') return false;
    removed = 2;
    inserted = L">" + escaped + L"</" + name + L">";
    change = OPEN_EMPTY;
  } else if (r.has(XML_ELEM_NO_END_TAG)) {
    at = r.start + r.start_tag_length;
    removed = 0;
    inserted = escaped + L"</" + name + L">";
    change = OPEN_UNENDED;
  } else {
    at = r.start + r.start_tag_length;
    removed = r.length - r.start_tag_length - r.end_tag_length;
    // A negative gap means the tag lengths exceed the record's length, so nothing is written.
    if (removed < 0) return false;
    inserted = escaped;
  }
  if (document_text.size() + inserted.size() > kXmlMaxDocumentUnits) return false;
  replace_text(at, removed, inserted, index);
  XmlElementRecord& w = index_[index];
  if (change == OPEN_EMPTY) {
    w.start_tag_length -= 1;
    w.end_tag_length = int32_t(name.size()) + 3;
  } else if (change == OPEN_UNENDED) {
    w.flags_level &= ~XML_ELEM_NO_END_TAG;
    w.end_tag_length = int32_t(name.size()) + 3;
  }
  // Content just written by this method clears the content-error flag.
  w.flags_level &= ~XML_ELEM_CONTENT_ERROR;
  return true;
}

// Removes main_ and its whole subtree from the text and the index. The previous sibling then
// becomes main_, or 0 when the removed element was a first child.
bool CXmlDoc::remove_element() {
  if (!valid_element(main_)) return false;
  int32_t element = main_;
  XmlElementRecord& r = index_[element];
  int32_t parent = r.parent;
  int32_t text_length = int32_t(document_text.size());
  int32_t begin = r.start;
  int32_t end = std::min(r.start + r.length, text_length);
  // Take the line the element stood on when only blanks follow it up to
  // the next tag (or the end of the text).
  int32_t j = end;
  while (j < text_length && xml_is_blank(document_text[size_t(j)])) ++j;
  // In "<x/>\r\n  <y/>", removing x takes "<x/>\r\n  ", so y starts where x did. If other text
  // follows x, only x's own units go.
  if (j == text_length || document_text[size_t(j)] == L'<') end = j;

  bool was_first = r.has(XML_ELEM_FIRST_CHILD);
  int32_t previous = r.previous_sibling, next = r.next_sibling;
  XmlElementRecord& p = index_[parent];
  // A removed first child hands first_child, the first-child flag and the back link to the last
  // child on to its next sibling. Otherwise the previous sibling skips over it, and removing the
  // last child moves the first child's back link.
  if (was_first) {
    p.first_child = next;
    if (next != 0) {
      index_[next].flags_level |= XML_ELEM_FIRST_CHILD;
      index_[next].previous_sibling = previous == element ? next : previous;
    }
  } else {
    index_[previous].next_sibling = next;
    if (next != 0) index_[next].previous_sibling = previous;
    else index_[p.first_child].previous_sibling = previous;
  }

  // Flag the subtree without recursion, then chain it into the free list.
  std::vector<int32_t> subtree{element};
  // This breadth-first walk must finish before the loop below reuses next_sibling as the free-list
  // link.
  for (size_t k = 0; k < subtree.size(); ++k) {
    int32_t node = subtree[k];
    int32_t child = node == element ? r.first_child : index_[node].first_child;
    for (; child != 0; child = index_[child].next_sibling) subtree.push_back(child);
  }
  for (int32_t node : subtree) {
    XmlElementRecord& d = index_[node];
    d.flags_level |= XML_ELEM_REMOVED;
    d.next_sibling = free_list_;
    free_list_ = node;
  }

  // The subtree is already flagged as removed, so shift_records leaves its stale starts alone; the
  // parent chain shrinks by the removed length.
  replace_text(begin, end - begin, std::wstring_view(), parent);
  main_ = was_first ? 0 : previous;
  child_ = 0;
  main_node_type_ = main_ != 0 ? 1 : 0;
  return true;
}
