// XML node scanner; see xml_scanner.h.
#include "foundation/xml_scanner.h"

#include <algorithm>

namespace {

// Walk states remembered in dead_states_. A walk is deterministic in (offset,
// state), so a state that once ran off the end of the text always will.
enum : uint8_t {
  // Each state is a separate bit so one byte per offset can hold all five; the first three are
  // indexed by walk_start_tag's state order.
  DEAD_TAG_OUTSIDE = 1,      // in a start tag, outside any value
  DEAD_TAG_AFTER_EQ = 2,     // after "=", before the value
  DEAD_TAG_UNQUOTED = 4,     // inside an unquoted value
  DEAD_DOCTYPE_OPEN = 8,     // doctype top level: ends unterminated
  DEAD_DOCTYPE_BAD = 16,     // doctype top level: ends at a bad "<!"
};

// Indexed by Terminator, so the order must match TERM_GT through TERM_SQUOTE.
const wchar_t* const kTerminators[] = {L">", L"-->", L"]]>", L"?>", L"\"", L"'"};

// Counts units from `from` up to the first blank, "/", ">" or, when asked, "?", never past `end`;
// for "<?x?>" the name is "x".
int32_t token_length(const wchar_t* text, int32_t from, int32_t end, bool stop_at_question) {
  int32_t i = from;
  while (i < end) {
    wchar_t c = text[i];
    if (xml_is_blank(c) || c == L'/' || c == L'>' || (stop_at_question && c == L'?')) break;
    ++i;
  }
  return i - from;
}

}  // namespace

// A negative length is treated as empty, so next() gives XML_NODE_END for any offset.
XmlNodeScanner::XmlNodeScanner(const wchar_t* text, int32_t length) : text_(text), length_(length < 0 ? 0 : length) {}

// Each terminator keeps its last hit, meaning none lies between cache.from and cache.found, and
// absent_from, the lowest start that found none. A search from 10 that found 40 answers a search
// from 25 with 40 without scanning; after a failed search from 50, any search from 50 on fails at
// once.
int32_t XmlNodeScanner::find_terminator(Terminator which, int32_t from) {
  SearchCache& cache = cache_[which];
  if (from >= cache.absent_from || from >= length_) {
    cache.absent_from = std::min(cache.absent_from, std::max(from, 0));
    return -1;
  }
  if (cache.from >= 0 && from >= cache.from && from <= cache.found) return cache.found;
  const wchar_t* pattern = kTerminators[which];
  int32_t pattern_length = 0;
  while (pattern[pattern_length]) ++pattern_length;
  for (int32_t i = from; i + pattern_length <= length_; ++i) {
    if (text_[i] != pattern[0]) continue;
    int32_t k = 1;
    while (k < pattern_length && text_[i + k] == pattern[k]) ++k;
    if (k == pattern_length) {
      cache.from = from;
      cache.found = i;
      return i;
    }
  }
  cache.absent_from = std::min(cache.absent_from, from);
  return -1;
}

// Walks from after "<" through names, "=" and values to the first ">" outside a quoted value,
// setting `end` one past it. Unmarked walks stop at any (offset, state) recorded as dead. Marking
// walks record each pair they pass and stop at one already recorded, so each pair is marked once
// over all calls. Quoted values are jumped over and not marked.
bool XmlNodeScanner::walk_start_tag(int32_t offset, int32_t& end, bool& empty, bool mark) {
  enum { OUTSIDE, AFTER_EQ, UNQUOTED } state = OUTSIDE;
  static const uint8_t bits[] = {DEAD_TAG_OUTSIDE, DEAD_TAG_AFTER_EQ, DEAD_TAG_UNQUOTED};
  // For "<a/>" the slash sits directly before ">", so empty is true; in "<a / >" it does not.
  int32_t empty_slash = -1;  // offset of a "/" that would make the tag empty
  int32_t i = offset + 1;
  while (i < length_) {
    if (!dead_states_.empty()) {
      uint8_t& cell = dead_states_[i];
      if (!mark && (cell & bits[state])) return false;
      if (mark) {
        if (cell & bits[state]) return false;
        cell |= bits[state];
      }
    }
    wchar_t c = text_[i];
    switch (state) {
      case OUTSIDE:
        if (c == L'>') {
          end = i + 1;
          empty = empty_slash == i - 1;
          return true;
        }
        if (c == L'=') state = AFTER_EQ;
        else if (c == L'/') empty_slash = i;
        ++i;
        break;
      case AFTER_EQ:
        if (xml_is_blank(c)) {
          ++i;
        } else if (c == L'>') {
          end = i + 1;
          empty = false;
          return true;
        } else if (c == L'"' || c == L'\'') {
          int32_t close = find_terminator(c == L'"' ? TERM_DQUOTE : TERM_SQUOTE, i + 1);
          if (close < 0) return false;
          i = close + 1;
          state = OUTSIDE;
        } else if (c == L'/' && i + 1 < length_ && text_[i + 1] == L'>') {
          empty_slash = i;
          state = OUTSIDE;
          ++i;
        } else {
          // An unquoted value runs until a blank or ">". A slash inside it is not tracked, so "<a
          // b=c/>" is not empty.
          state = UNQUOTED;
          ++i;
        }
        break;
      case UNQUOTED:
        if (c == L'>') {
          end = i + 1;
          empty = false;
          return true;
        }
        if (xml_is_blank(c)) state = OUTSIDE;
        ++i;
        break;
    }
  }
  return false;
}

// With no ">" after the "<", this fails without walking. When the plain walk fails, dead_states_
// gets one byte per unit and the walk is repeated with marking, so later tags reaching those
// states stop at once; its outcome is already known to be failure.
bool XmlNodeScanner::scan_start_tag(int32_t offset, int32_t& end, bool& empty) {
  if (find_terminator(TERM_GT, offset + 1) < 0) return false;
  if (walk_start_tag(offset, end, empty, false)) return true;
  if (dead_states_.empty()) dead_states_.assign(static_cast<size_t>(length_), 0);
  walk_start_tag(offset, end, empty, true);
  return false;
}

// Returns the end of the declaration, or -1 (unterminated) or -2 (bad "<!").
int32_t XmlNodeScanner::scan_doctype(int32_t offset) {
  // Walks the top level from just after "<!D" to its first ">". Comments, processing instructions
  // and "<!" constructs whose next character is A, E or N are skipped whole. Any other "<!" gives
  // -2; reaching the end or an unclosed skipped construct gives -1.
  auto walk = [this](int32_t from) -> int32_t {
    int32_t i = from;
    while (i < length_) {
      // An offset marked by an earlier failed walk returns that walk's outcome, since the walk
      // from a given top-level offset goes the same way each time.
      if (!dead_states_.empty()) {
        uint8_t cell = dead_states_[i];
        if (cell & DEAD_DOCTYPE_OPEN) return -1;
        if (cell & DEAD_DOCTYPE_BAD) return -2;
      }
      wchar_t c = text_[i];
      if (c == L'>') return i + 1;
      if (c == L'<' && i + 1 < length_) {
        if (text_[i + 1] == L'!') {
          if (i + 2 >= length_) return -1;
          wchar_t kind = text_[i + 2];
          if (kind == L'-' && i + 3 < length_ && text_[i + 3] == L'-') {
            int32_t close = find_terminator(TERM_COMMENT, i + 4);
            if (close < 0) return -1;
            i = close + 3;
            continue;
          }
          if (kind == L'A' || kind == L'E' || kind == L'N') {
            int32_t close = find_terminator(TERM_GT, i + 2);
            if (close < 0) return -1;
            i = close + 1;
            continue;
          }
          return -2;
        }
        if (text_[i + 1] == L'?') {
          int32_t close = find_terminator(TERM_PI, i + 2);
          if (close < 0) return -1;
          i = close + 2;
          continue;
        }
      }
      ++i;
    }
    return -1;
  };
  int32_t result = walk(offset + 3);
  if (result >= 0) return result;
  // Remember the outcome at every top-level offset this walk passed, so that
  // a later declaration starting inside it does not walk the same way again.
  if (dead_states_.empty()) dead_states_.assign(static_cast<size_t>(length_), 0);
  // Retraces the failed walk's top-level offsets, skipping the same constructs, and marks each
  // with the outcome. It stops at an offset marked before or where the walk itself stopped.
  uint8_t bit = result == -1 ? DEAD_DOCTYPE_OPEN : DEAD_DOCTYPE_BAD;
  int32_t i = offset + 3;
  while (i < length_) {
    uint8_t& cell = dead_states_[i];
    if (cell & (DEAD_DOCTYPE_OPEN | DEAD_DOCTYPE_BAD)) break;
    cell |= bit;
    wchar_t c = text_[i];
    if (c == L'<' && i + 2 < length_ && text_[i + 1] == L'!') {
      wchar_t kind = text_[i + 2];
      int32_t close = -1;
      if (kind == L'-' && i + 3 < length_ && text_[i + 3] == L'-') {
        close = find_terminator(TERM_COMMENT, i + 4);
        if (close >= 0) close += 3;
      } else if (kind == L'A' || kind == L'E' || kind == L'N') {
        close = find_terminator(TERM_GT, i + 2);
        if (close >= 0) close += 1;
      }
      if (close < 0) break;
      i = close;
      continue;
    }
    if (c == L'<' && i + 1 < length_ && text_[i + 1] == L'?') {
      int32_t close = find_terminator(TERM_PI, i + 2);
      if (close < 0) break;
      i = close + 2;
      continue;
    }
    ++i;
  }
  return result;
}

// The error node runs from "<" to the next "<" or through the next ">", and is at least one unit
// long, so moving to start + length advances. For example "<!x a> b" gives the six units "<!x a>".
void XmlNodeScanner::make_error(XmlNode& node, int32_t offset, const wchar_t* error, const wchar_t* type) {
  node.type = XML_NODE_ERROR;
  node.start = offset;
  node.error = error;
  node.error_type = type;
  int32_t i = offset + 1;
  while (i < length_ && text_[i] != L'<' && text_[i] != L'>') ++i;
  if (i < length_ && text_[i] == L'>') ++i;
  node.length = i - offset;
}

// Text not starting with "<" runs to the next "<", and it is whitespace only when every unit up to
// there is blank.
XmlNode XmlNodeScanner::next(int32_t offset) {
  XmlNode node;
  node.start = offset;
  if (offset < 0 || offset >= length_) {
    node.type = XML_NODE_END;
    node.start = length_;
    return node;
  }
  const wchar_t* t = text_;
  if (t[offset] != L'<') {
    int32_t i = offset;
    while (i < length_ && xml_is_blank(t[i])) ++i;
    if (i == length_ || t[i] == L'<') {
      node.type = XML_NODE_WHITESPACE;
    } else {
      node.type = XML_NODE_TEXT;
      while (i < length_ && t[i] != L'<') ++i;
    }
    node.length = i - offset;
    return node;
  }
  if (offset + 1 >= length_) {
    make_error(node, offset, L"unterminated_tag_syntax", L"tag");
    return node;
  }
  wchar_t c = t[offset + 1];
  if (c == L'!') {
    if (offset + 2 >= length_) {
      make_error(node, offset, L"unterminated_tag_syntax", L"tag");
      return node;
    }
    wchar_t kind = t[offset + 2];
    // "<!-" without a second "-" is a comment syntax error; a comment's length includes its "-->".
    if (kind == L'-') {
      if (offset + 3 >= length_ || t[offset + 3] != L'-') {
        make_error(node, offset, L"comment_tag_syntax", nullptr);
        return node;
      }
      int32_t close = find_terminator(TERM_COMMENT, offset + 4);
      if (close < 0) {
        make_error(node, offset, L"unterminated_tag_syntax", L"comment");
        return node;
      }
      node.type = XML_NODE_COMMENT;
      node.length = close + 3 - offset;
      return node;
    }
    if (kind == L'[') {
      if (offset + 3 >= length_ || t[offset + 3] != L'C') {
        make_error(node, offset, L"cdata_section_syntax", nullptr);
        return node;
      }
      int32_t close = find_terminator(TERM_CDATA, offset + 4);
      if (close < 0) {
        make_error(node, offset, L"unterminated_tag_syntax", L"cdata_section");
        return node;
      }
      node.type = XML_NODE_CDATA;
      node.length = close + 3 - offset;
      return node;
    }
    if (kind == L'D') {
      int32_t end = scan_doctype(offset);
      if (end == -1) {
        make_error(node, offset, L"unterminated_tag_syntax", L"document_type");
      } else if (end == -2) {
        make_error(node, offset, L"doctype_tag_syntax", nullptr);
      } else {
        node.type = XML_NODE_DOCTYPE;
        node.length = end - offset;
      }
      return node;
    }
    make_error(node, offset, L"exclamation_tag_syntax", nullptr);
    return node;
  }
  // An end tag ends at the first ">". Its name stops at a blank or "/", so "</a >" has a one-unit
  // name.
  if (c == L'/') {
    int32_t close = find_terminator(TERM_GT, offset + 2);
    if (close < 0) {
      make_error(node, offset, L"unterminated_tag_syntax", L"end_tag");
      return node;
    }
    node.type = XML_NODE_END_TAG;
    node.length = close + 1 - offset;
    node.name_start = offset + 2;
    node.name_length = token_length(t, offset + 2, close, false);
    return node;
  }
  if (c == L'?') {
    int32_t close = find_terminator(TERM_PI, offset + 2);
    if (close < 0) {
      make_error(node, offset, L"unterminated_tag_syntax", L"processing_instruction");
      return node;
    }
    node.type = XML_NODE_PROCESSING;
    node.length = close + 2 - offset;
    node.name_start = offset + 2;
    node.name_length = token_length(t, offset + 2, close, true);
    return node;
  }
  // The name is measured up to end - 1, the ">", so "<a/>" has the name "a".
  if (xml_starts_tag_name(c)) {
    int32_t end = 0;
    bool empty = false;
    if (!scan_start_tag(offset, end, empty)) {
      make_error(node, offset, L"unterminated_tag_syntax", L"start_tag");
      return node;
    }
    node.type = XML_NODE_ELEMENT;
    node.length = end - offset;
    node.empty_element = empty;
    node.name_start = offset + 1;
    node.name_length = token_length(t, offset + 1, end - 1, false);
    return node;
  }
  make_error(node, offset, L"first_tag_syntax", nullptr);
  return node;
}

std::wstring_view xml_match_prefix(std::wstring_view name) {
  size_t i = 0;
  while (i < name.size()) {
    wchar_t c = name[i];
    if (xml_is_blank(c) || c == L'/' || c == L'=' || c == L'[' || c == L']') break;
    ++i;
  }
  return name.substr(0, i);
}

namespace {
// Folds only A to Z, by adding 32, and leaves every other character unchanged.
wchar_t fold_ascii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? wchar_t(c + 32) : c; }
}  // namespace

// Parses each name, an optional "=" with blanks around it, and its value, then compares the name,
// so a non-matching attribute's value is skipped. Lengths must be equal, so "id" does not match
// "idx"; an empty prefix returns false.
bool xml_find_attribute(const wchar_t* text, int32_t from, int32_t end, std::wstring_view name,
                        XmlAttributeSpan& found, bool ignore_case) {
  std::wstring_view wanted = xml_match_prefix(name);
  if (wanted.empty()) return false;
  int32_t i = from;
  while (i < end) {
    wchar_t c = text[i];
    if (xml_is_blank(c)) {
      ++i;
      continue;
    }
    if (c == L'/' || c == L'>' || c == L'?') break;
    XmlAttributeSpan span;
    span.name_start = i;
    while (i < end) {
      wchar_t n = text[i];
      if (xml_is_blank(n) || n == L'/' || n == L'=' || n == L'>' || n == L'?') break;
      ++i;
    }
    span.name_length = i - span.name_start;
    int32_t j = i;
    while (j < end && xml_is_blank(text[j])) ++j;
    if (j < end && text[j] == L'=') {
      ++j;
      while (j < end && xml_is_blank(text[j])) ++j;
      span.has_value = true;
      if (j < end && (text[j] == L'"' || text[j] == L'\'')) {
        wchar_t quote = text[j];
        int32_t k = j + 1;
        while (k < end && text[k] != quote) ++k;
        span.value_start = j + 1;
        span.value_length = k - (j + 1);
        span.span_start = j;
        span.span_end = k < end ? k + 1 : end;
      } else if (j + 1 < end && text[j] == L'/' && text[j + 1] == L'>') {
        // For "a=/>" the value is empty at the slash, and leaving `i` there lets the loop stop on
        // it.
        span.value_start = span.span_start = span.span_end = j;
      } else {
        int32_t k = j;
        while (k < end && !xml_is_blank(text[k]) && text[k] != L'>') ++k;
        span.value_start = span.span_start = j;
        span.value_length = k - j;
        span.span_end = k;
      }
      i = span.span_end;
    } else if (span.name_length == 0) {
      ++i;  // cannot happen for a scanned tag; keeps the loop moving
      continue;
    }
    if (span.name_length == int32_t(wanted.size())) {
      bool same = true;
      for (int32_t k = 0; k < span.name_length && same; ++k) {
        wchar_t a = text[span.name_start + k], b = wanted[k];
        same = ignore_case ? fold_ascii(a) == fold_ascii(b) : a == b;
      }
      if (same) {
        found = span;
        return true;
      }
    }
  }
  return false;
}
