// The XML node scanner: reads one node (tag, text, comment, ...) at a time from
// a bounded range of wide text. Shared by the document parser, element text
// extraction and the declared-encoding sniffer.
//
// Every search the scanner makes is cached, and walks through start tags that
// run off the end of the text are remembered, so scanning a whole text is
// linear in its length even when it is full of unterminated markup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

enum XmlNodeType : int32_t {
  XML_NODE_END_TAG = 0,
  XML_NODE_ELEMENT = 1,
  XML_NODE_TEXT = 2,
  XML_NODE_WHITESPACE = 4,
  XML_NODE_CDATA = 8,
  XML_NODE_PROCESSING = 16,
  XML_NODE_COMMENT = 32,
  XML_NODE_DOCTYPE = 64,
  XML_NODE_ERROR = -1,
  XML_NODE_END = -2,
};

struct XmlNode {
  int32_t type = XML_NODE_END;
  int32_t start = 0;   // offset of the node's first character
  int32_t length = 0;  // units up to and including its end marker
  // Tags and processing instructions: the name token.
  int32_t name_start = 0;
  int32_t name_length = 0;
  bool empty_element = false;  // start tag written as "<a/>"
  // Errors: the result entry name and, for unterminated markup, what was open.
  const wchar_t* error = nullptr;
  const wchar_t* error_type = nullptr;
};

inline bool xml_is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// Characters that may follow "<" to begin a start tag: ":", "_", and
// everything above "@" except "[" to "`" (letters and non-ASCII).
inline bool xml_starts_tag_name(wchar_t c) {
  if (c == L':' || c == L'_') return true;
  return c > L'@' && !(c >= L'[' && c <= L'`');
}

// Documents are indexed with 32-bit offsets; longer texts are not indexed
// and edits may not grow a text beyond this.
constexpr size_t kXmlMaxDocumentUnits = 0x7FFF0000;

// One attribute of a tag as found by xml_find_attribute.
struct XmlAttributeSpan {
  int32_t name_start = 0;
  int32_t name_length = 0;
  bool has_value = false;  // written with "="
  int32_t value_start = 0;  // the value without its quotes
  int32_t value_length = 0;
  int32_t span_start = 0;  // the value with its quotes, when it has them
  int32_t span_end = 0;
};

// Looks for attribute `name` in text[from, end), the part of a tag after its
// name. Names compare up to the requested name's first blank, "/", "=", "["
// or "]"; the first match wins. The scan stops at "/", ">" or "?" outside a
// value.
bool xml_find_attribute(const wchar_t* text, int32_t from, int32_t end, std::wstring_view name,
                        XmlAttributeSpan& found, bool ignore_case = false);

// The part of a requested element or attribute name that takes part in a
// match: up to its first blank, "/", "=", "[" or "]".
std::wstring_view xml_match_prefix(std::wstring_view name);

class XmlNodeScanner {
 public:
  // Scans text[0, length); offsets reported are relative to `text`.
  XmlNodeScanner(const wchar_t* text, int32_t length);

  // The node that starts at `offset` (end of text gives XML_NODE_END).
  XmlNode next(int32_t offset);

 private:
  // Cached search for a fixed terminator; returns its offset or -1.
  enum Terminator { TERM_GT, TERM_COMMENT, TERM_CDATA, TERM_PI, TERM_DQUOTE, TERM_SQUOTE, TERM_COUNT };
  int32_t find_terminator(Terminator which, int32_t from);
  bool scan_start_tag(int32_t offset, int32_t& end, bool& empty);
  bool walk_start_tag(int32_t offset, int32_t& end, bool& empty, bool mark);
  int32_t scan_doctype(int32_t offset);
  void make_error(XmlNode& node, int32_t offset, const wchar_t* error, const wchar_t* type);

  struct SearchCache {
    int32_t from = -1;           // a search from `from` found `found`
    int32_t found = -1;
    int32_t absent_from = INT32_MAX;  // no occurrence starts at or after this
  };

  const wchar_t* text_;
  int32_t length_;
  SearchCache cache_[TERM_COUNT];
  // One bit per start-tag walk state for each offset that a walk which ran off
  // the end of the text has passed; allocated on the first such walk.
  std::vector<uint8_t> dead_states_;
};
