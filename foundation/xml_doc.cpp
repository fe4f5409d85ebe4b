// CXmlDoc: document model, tolerant parsing, navigation, element text and
// attribute reading, and the result entries.
#include "foundation/xml_doc.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <unordered_map>

#include "foundation/xml_scanner.h"

namespace {

// Result texts longer than this get no more entries. The check comes before each addition, so the
// final text can exceed it by one entry.
constexpr size_t kResultTextCap = 999;

// Finds, for an end tag, the top-most open element it closes. An end tag name
// closes an open element whose name equals it or continues after it with
// "=", "[" or "]", so every open element is registered under its whole name
// and under each prefix that ends before one of those characters. Keys are
// polynomial hashes modulo 2^61-1 with a per-process random base; a candidate
// is always confirmed against the text, so a collision costs time, never a
// wrong match. This keeps end-tag matching linear however deep the nesting.
class EndTagMatcher {
 public:
  // Only the pointer is kept, and names are read back from it by offset, so the text must stay
  // unchanged and alive while the matcher is used.
  explicit EndTagMatcher(const wchar_t* text) : text_(text) {}

  // Registers an open element at stack depth `depth`. Example: "a[1]" registers "a" (at the "["),
  // "a[1" (at the "]") and the whole "a[1]", so it adds three keys.
  void push(int32_t depth, int32_t name_start, int32_t name_length) {
    uint64_t hash = 0;
    int32_t registered = 0;
    for (int32_t i = 0; i < name_length; ++i) {
      wchar_t c = text_[name_start + i];
      // The i > 0 test means a name that begins with one of these characters gets no empty-prefix
      // key.
      if (i > 0 && (c == L'=' || c == L'[' || c == L']')) {
        add_key(key(hash, i), depth);
        ++registered;
      }
      hash = step(hash, c);
    }
    add_key(key(hash, name_length), depth);
    ++registered;
    // Storing the key count of each push lets pop remove exactly this element's keys.
    counts_.push_back(registered);
  }

  // Must undo the pushes in reverse order. Since pushed_ is a stack, each key's depth vector loses
  // its last entry, which is the depth this element added. Empty vectors are erased so find never
  // sees a key with no depths.
  void pop() {
    int32_t count = counts_.back();
    counts_.pop_back();
    for (int32_t i = 0; i < count; ++i) {
      uint64_t k = pushed_.back();
      pushed_.pop_back();
      auto it = keys_.find(k);
      it->second.pop_back();
      if (it->second.empty()) keys_.erase(it);
    }
  }

  // Stack depth of the matching open element, or -1.
  template <typename OpenName>
  int32_t find(int32_t name_start, int32_t name_length, OpenName open_name) const {
    // An empty end tag name matches nothing.
    if (name_length <= 0) return -1;
    uint64_t hash = 0;
    for (int32_t i = 0; i < name_length; ++i) hash = step(hash, text_[name_start + i]);
    auto it = keys_.find(key(hash, name_length));
    if (it == keys_.end()) return -1;
    // The deepest depth is tried first, so an end tag closes the innermost open element it fits.
    for (auto depth = it->second.rbegin(); depth != it->second.rend(); ++depth) {
      int32_t open_start = 0, open_length = 0;
      open_name(*depth, open_start, open_length);
      if (open_length < name_length) continue;
      // The text comparison rules out hash collisions. The open name must then end exactly here,
      // or continue with "=", "[" or "]".
      if (std::memcmp(text_ + open_start, text_ + name_start, sizeof(wchar_t) * size_t(name_length)) != 0) continue;
      if (open_length == name_length) return *depth;
      wchar_t after = text_[open_start + name_length];
      if (after == L'=' || after == L'[' || after == L']') return *depth;
    }
    return -1;
  }

 private:
  static constexpr uint64_t kModulus = (uint64_t(1) << 61) - 1;

  // Computed once per process on first use. The base lies between 500 and 500 below the modulus.
  static uint64_t base() {
    static const uint64_t value = [] {
      std::random_device device;
      uint64_t b = (uint64_t(device()) << 32) ^ device();
      return b % (kModulus - 1000) + 500;
    }();
    return value;
  }
  static uint64_t step(uint64_t hash, wchar_t c) {
    // The product is taken in 128 bits. Adding c + 1 means a zero character still changes the
    // hash.
    unsigned __int128 product = (unsigned __int128)hash * base() + uint32_t(c) + 1;
    // Because 2^61 is 1 modulo 2^61-1, the high bits fold onto the low 61 bits by addition. The
    // loop then brings the sum below the modulus.
    uint64_t low = uint64_t(product & kModulus), high = uint64_t(product >> 61);
    uint64_t sum = low + high;
    while (sum >= kModulus) sum -= kModulus;
    return sum;
  }
  // Mixing in the length also separates keys of names with different lengths.
  static uint64_t key(uint64_t hash, int32_t length) { return hash * 0x9E3779B97F4A7C15ull ^ uint64_t(length); }

  void add_key(uint64_t k, int32_t depth) {
    keys_[k].push_back(depth);
    pushed_.push_back(k);
  }

  const wchar_t* text_;
  std::unordered_map<uint64_t, std::vector<int32_t>> keys_;
  std::vector<uint64_t> pushed_;
  std::vector<int32_t> counts_;
};

// Characters allowed in a path name run: anything but blanks, "/", "=", "[" and "]".
bool is_path_name_char(wchar_t c) {
  return !xml_is_blank(c) && c != L'/' && c != L'=' && c != L'[' && c != L']';
}

// The path syntax accepted by find_element (only the first segment's name
// takes part in the match).
bool is_valid_path(std::wstring_view name) {
  // Examples: "", "a/b[2]/@id" and "a[@k='x]']" are accepted; "/a", "a/", "a[0]" and "a[" are
  // refused. An empty path is valid and matches any element.
  size_t n = name.size(), i = 0;
  if (n == 0) return true;
  if (name[0] == L'/') return false;
  auto name_run = [&]() {
    size_t from = i;
    while (i < n && is_path_name_char(name[i])) ++i;
    return i > from;
  };
  for (;;) {
    // An "@name" segment must be the last one.
    if (name[i] == L'@') {
      ++i;
      return name_run() && i == n;
    }
    if (!name_run()) return false;
    if (i < n && name[i] == L'[') {
      ++i;
      if (i < n && name[i] >= L'0' && name[i] <= L'9') {
        // Positions start at 1, and a leading zero is refused, so "[01]" fails too.
        if (name[i] == L'0') return false;
        while (i < n && name[i] >= L'0' && name[i] <= L'9') ++i;
      } else if (i < n && name[i] == L'@') {
        ++i;
        if (!name_run()) return false;
        if (i < n && name[i] == L'=') {
          ++i;
          // A quoted value may contain "]"; a quote left unclosed fails.
          if (i < n && (name[i] == L'"' || name[i] == L'\'')) {
            wchar_t quote = name[i++];
            while (i < n && name[i] != quote) ++i;
            if (i == n) return false;
            ++i;
          } else {
            while (i < n && name[i] != L']') ++i;
          }
        }
      } else if (!name_run()) {
        return false;
      }
      if (i >= n || name[i] != L']') return false;
      ++i;
    }
    if (i == n) return true;
    if (name[i] != L'/') return false;
    ++i;
    // A trailing "/" is refused.
    if (i == n) return false;
  }
}

// Characters that end the tag name token read by tag_name.
bool ends_tag_name(wchar_t c) {
  return xml_is_blank(c) || c == L'!' || c == L'"' || c == L'\'' || c == L'/' || c == L';' || c == L'<' ||
         c == L'=' || c == L'>' || c == L'?' || c == L'\\';
}

}  // namespace

// ---------------------------------------------------------------------------
// XmlElementIndex

void XmlElementIndex::reserve(int32_t records) {
  // Capacity never shrinks here.
  if (records <= capacity_) return;
  // Segments needed, rounded up: 70000 records need 2.
  size_t needed = (size_t(records) + kSegmentSize - 1) >> kSegmentBits;
  segments_.reserve(needed * 2 + 4);
  for (size_t s = 0; s < needed; ++s) {
    // Every segment except the last is full, and the last holds the remainder (70000 gives 65536
    // and 4464).
    int32_t desired = s + 1 < needed ? kSegmentSize : records - int32_t(s << kSegmentBits);
    int32_t current = 0;
    // The present size of segment s, derived from capacity_.
    if (s < segments_.size()) current = std::min<int32_t>(kSegmentSize, capacity_ - int32_t(s << kSegmentBits));
    if (desired <= current) continue;
    // A partly filled segment is replaced by a larger zeroed copy, so references into it are
    // invalid after growth. Full segments stay where they are.
    std::unique_ptr<XmlElementRecord[]> segment(new XmlElementRecord[size_t(desired)]());
    if (current > 0) std::copy(segments_[s].get(), segments_[s].get() + current, segment.get());
    if (s < segments_.size()) segments_[s] = std::move(segment);
    else segments_.push_back(std::move(segment));
  }
  capacity_ = records;
}

// After release the capacity is 0, which find_element and is_well_formed treat as no document.
void XmlElementIndex::release() {
  segments_.clear();
  segments_.shrink_to_fit();
  capacity_ = 0;
}

// ---------------------------------------------------------------------------
// Construction and parsing

CXmlDoc::CXmlDoc() { index_.reserve(8); }

// Reserving first makes record 0 addressable before any parse.
CXmlDoc::CXmlDoc(const wchar_t* text) {
  index_.reserve(8);
  set_document(text);
}

CXmlDoc::CXmlDoc(std::wstring_view text) {
  index_.reserve(8);
  set_document(text);
}

CXmlDoc::~CXmlDoc() = default;

bool CXmlDoc::set_document(const wchar_t* text) {
  // A null text empties the document and frees the index, so parse returns false.
  if (!text) {
    document_text.clear();
    document_text.shrink_to_fit();
    index_.release();
    result_text.clear();
    return parse();
  }
  return set_document(std::wstring_view(text));
}

bool CXmlDoc::set_document(std::wstring_view text) {
  // Results from earlier calls are dropped before the new parse.
  document_text.assign(text);
  result_text.clear();
  return parse();
}

int32_t CXmlDoc::allocate_record() {
  // Grows by half plus 8: 8 becomes 20, then 38, then 65.
  if (next_free_ >= index_.capacity()) {
    int64_t grown = int64_t(index_.capacity()) + index_.capacity() / 2 + 8;
    index_.reserve(int32_t(std::min<int64_t>(grown, INT32_MAX)));
  }
  int32_t element = next_free_++;
  // Reset, because the slot may still hold a record from an earlier parse.
  index_[element] = XmlElementRecord();
  return element;
}

// Appends in constant time: the first child's previous_sibling holds the last child, and a sole
// child points to itself.
void CXmlDoc::link_last_child(int32_t parent, int32_t element) {
  XmlElementRecord& p = index_[parent];
  XmlElementRecord& e = index_[element];
  e.parent = parent;
  e.next_sibling = 0;
  if (p.first_child == 0) {
    p.first_child = element;
    e.flags_level |= XML_ELEM_FIRST_CHILD;
    e.previous_sibling = element;
  } else {
    XmlElementRecord& first = index_[p.first_child];
    int32_t last = first.previous_sibling;
    index_[last].next_sibling = element;
    e.previous_sibling = last;
    first.previous_sibling = element;
  }
}

std::wstring_view CXmlDoc::tag_name(int32_t element) const {
  const XmlElementRecord& r = index_[element];
  // Clamped to the text size in case the text changed after the record was made.
  int32_t end = int32_t(std::min<int64_t>(int64_t(r.start) + r.start_tag_length, int64_t(document_text.size())));
  int32_t from = std::min(r.start + 1, end);
  int32_t i = from;
  while (i < end && !ends_tag_name(document_text[size_t(i)])) ++i;
  return std::wstring_view(document_text).substr(size_t(from), size_t(i - from));
}

bool CXmlDoc::tag_name_matches(int32_t element, std::wstring_view name) const {
  // Compares against xml_match_prefix of the path, the part that find_element matches on.
  return tag_name(element) == xml_match_prefix(name);
}

// Closes the unended elements `chain` (outermost first; chain[0] is the last
// child of `target`): each keeps only its start tag, and all their children
// become, in document order, following siblings under `target`. Every element
// is relinked at most once over a whole parse.
void CXmlDoc::end_unended(const std::vector<int32_t>& chain, int32_t target, int32_t offset2) {
  index_[0].flags_level |= XML_ELEM_ILL_FORMED;
  bool content_error = false;
  // Results are written innermost first. Each carries the offending end tag position as offset2.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    std::wstring name(tag_name(*it));
    XmlElementRecord& r = index_[*it];
    addXmlResult(result_text, XML_RESULT_TAGNAME, L"unended_start_tag", name.c_str(), r.start, offset2);
  }
  // Each element's children are spliced right after `last`. Since chain[k+1] is the last child of
  // chain[k], `last` then equals chain[k+1], and its own children follow it.
  int32_t last = chain.front();
  for (int32_t element : chain) {
    XmlElementRecord& r = index_[element];
    content_error = content_error || r.has(XML_ELEM_CONTENT_ERROR);
    r.flags_level |= XML_ELEM_NO_END_TAG;
    r.length = r.start_tag_length;
    r.end_tag_length = 0;
    int32_t child = r.first_child;
    r.first_child = 0;
    if (child == 0) continue;
    int32_t child_last = index_[child].previous_sibling;
    index_[last].next_sibling = child;
    index_[child].previous_sibling = last;
    index_[child].flags_level &= ~XML_ELEM_FIRST_CHILD;
    for (int32_t c = child; c != 0; c = index_[c].next_sibling) index_[c].parent = target;
    last = child_last;
  }
  // The first child of target must record its new last child.
  index_[index_[target].first_child].previous_sibling = last;
  // A content error anywhere in the chain carries over to target.
  if (content_error) index_[target].flags_level |= XML_ELEM_CONTENT_ERROR;
}

bool CXmlDoc::parse() {
  // The cursor is reset. Record 0 stands for the document, so allocation starts at 1.
  parent_ = main_ = child_ = 0;
  main_node_type_ = 0;
  next_free_ = 1;
  free_list_ = 0;
  size_t length = document_text.size();
  int32_t n = int32_t(std::min(length, kXmlMaxDocumentUnits));
  // An initial guess of one record per 64 units plus 8; allocate_record grows it on demand.
  index_.reserve(n / 64 + 8);
  index_[0] = XmlElementRecord();
  // An over-long text indexes no elements, is flagged ill-formed, and gets no result entry.
  if (length > kXmlMaxDocumentUnits) {
    index_[0].flags_level |= XML_ELEM_ILL_FORMED;
    return false;
  }
  index_[0].length = n;
  // An empty text gives false without any result entry.
  if (n == 0) return false;

  const wchar_t* text = document_text.data();
  XmlNodeScanner scanner(text, n);
  struct Open {
    int32_t element;
    int32_t name_start;
    int32_t name_length;
  };
  std::vector<Open> stack;
  EndTagMatcher matcher(text);
  std::vector<int32_t> chain;
  // Lets the matcher read the names of open elements by depth.
  auto open_name = [&stack](int32_t depth, int32_t& start, int32_t& len) {
    start = stack[size_t(depth)].name_start;
    len = stack[size_t(depth)].name_length;
  };

  int32_t pos = 0;
  for (;;) {
    XmlNode node = scanner.next(pos);
    if (node.type == XML_NODE_END) break;
    pos = node.start + node.length;
    switch (node.type) {
      case XML_NODE_ELEMENT: {
        int32_t element = allocate_record();
        // Top-level elements hang under record 0.
        int32_t parent = stack.empty() ? 0 : stack.back().element;
        XmlElementRecord& r = index_[element];
        r.start = node.start;
        r.start_tag_length = node.length;
        link_last_child(parent, element);
        // "<a/>" is complete at once, so it never enters the stack or the matcher.
        if (node.empty_element) {
          index_[element].length = node.length;
        } else {
          matcher.push(int32_t(stack.size()), node.name_start, node.name_length);
          stack.push_back({element, node.name_start, node.name_length});
        }
        break;
      }
      case XML_NODE_END_TAG: {
        int32_t depth = matcher.find(node.name_start, node.name_length, open_name);
        // An end tag with no open match is reported and otherwise ignored.
        if (depth < 0) {
          index_[0].flags_level |= XML_ELEM_ILL_FORMED;
          std::wstring name(text + node.name_start, size_t(node.name_length));
          addXmlResult(result_text, XML_RESULT_TAGNAME, L"lone_end_tag", name.c_str(), node.start);
          break;
        }
        int32_t matched = stack[size_t(depth)].element;
        // Elements opened above the matched one become unended. Their offset2 points one past the
        // "<" of this end tag.
        if (size_t(depth) + 1 < stack.size()) {
          chain.clear();
          for (size_t k = size_t(depth) + 1; k < stack.size(); ++k) chain.push_back(stack[k].element);
          end_unended(chain, stack[size_t(depth)].element, node.start + 1);
        }
        // Pops the matched element too, keeping the stack and the matcher in step.
        while (stack.size() > size_t(depth)) {
          matcher.pop();
          stack.pop_back();
        }
        XmlElementRecord& closed = index_[matched];
        // The length runs to the end of the end tag.
        closed.length = node.start + node.length - closed.start;
        closed.end_tag_length = node.length;
        break;
      }
      case XML_NODE_ERROR:
        index_[0].flags_level |= XML_ELEM_ILL_FORMED;
        // The error is charged to the innermost open element.
        if (!stack.empty()) index_[stack.back().element].flags_level |= XML_ELEM_CONTENT_ERROR;
        if (node.error_type)
          addXmlResult(result_text, XML_RESULT_TYPE, node.error, node.error_type, node.start);
        else
          addXmlResult(result_text, XML_RESULT_TAGNAME, node.error, nullptr, node.start);
        break;
      default:
        break;
    }
  }
  // Elements still open at the end become unended under record 0, with offset2 at the end of the
  // text.
  if (!stack.empty()) {
    chain.clear();
    for (const Open& open : stack) chain.push_back(open.element);
    end_unended(chain, 0, n);
  }
  index_[0].length = n;
  // Parents always have lower indexes than their children, so one pass in
  // index order settles every level after the lifting of unended elements.
  for (int32_t i = 1; i < next_free_; ++i) {
    XmlElementRecord& r = index_[i];
    // Top-level elements get level 0, and levels stop rising at 0xFFFF.
    int32_t level = r.parent == 0 ? 0 : std::min(index_[r.parent].level() + 1, int32_t(XML_ELEM_LEVEL_MASK));
    r.flags_level = (r.flags_level & ~XML_ELEM_LEVEL_MASK) | level;
  }
  // Either of these conditions also makes is_well_formed false.
  if (index_[0].first_child == 0)
    addXmlResult(result_text, XML_RESULT_TAGNAME, L"no_root_element", nullptr);
  else if (index_[index_[0].first_child].next_sibling != 0)
    addXmlResult(result_text, XML_RESULT_TAGNAME, L"root_has_sibling", nullptr);
  parent_ = main_ = child_ = 0;
  main_node_type_ = 0;
  return is_well_formed();
}

bool CXmlDoc::is_well_formed() const {
  // Without an index (after set_document(nullptr)) the document counts as not well-formed.
  if (index_.capacity() == 0) return false;
  const XmlElementRecord& root = index_[0];
  if (root.has(XML_ELEM_ILL_FORMED) || root.first_child == 0) return false;
  return index_[root.first_child].next_sibling == 0;
}

// ---------------------------------------------------------------------------
// Navigation and reading

bool CXmlDoc::find_element(const wchar_t* name) {
  // A null name becomes an empty path, which matches any element.
  return find_element(name ? std::wstring_view(name) : std::wstring_view());
}

bool CXmlDoc::find_element(std::wstring_view name) {
  if (!is_valid_path(name)) return false;
  if (index_.capacity() == 0) return false;
  int32_t candidate = 0;
  // With a main element the search continues after it; otherwise it starts at the first child of
  // parent_. Calling this repeatedly with "item" visits each "item" sibling in turn.
  if (main_ != 0) {
    if (!valid_element(main_)) return false;
    candidate = index_[main_].next_sibling;
  } else {
    if (parent_ != 0 && !valid_element(parent_)) return false;
    candidate = index_[parent_].first_child;
  }
  // The bounds on c keep stale links inside the index. Invalid records are skipped rather than
  // ending the search.
  for (int32_t c = candidate; c > 0 && c < next_free_; c = index_[c].next_sibling) {
    if (!valid_element(c)) continue;
    if (name.empty() || tag_name_matches(c, name)) {
      main_ = c;
      parent_ = index_[c].parent;
      child_ = 0;
      main_node_type_ = 1;
      return true;
    }
  }
  return false;
}

bool CXmlDoc::enter_element() {
  // Re-entering resumes at child_, the element left by leave_element, if it is still a child.
  // Otherwise the next find starts at the first child. Returns true even when there are no
  // children.
  if (main_ == 0 || !valid_element(main_)) return false;
  int32_t child = child_;
  if (child != 0 && (!valid_element(child) || index_[child].parent != main_)) child = 0;
  parent_ = main_;
  main_ = child;
  child_ = 0;
  main_node_type_ = main_ != 0 ? 1 : 0;
  return true;
}

bool CXmlDoc::leave_element() {
  // Fails at top level, where parent_ is 0.
  if (parent_ == 0 || !valid_element(parent_)) return false;
  // child_ remembers where enter_element should resume.
  child_ = main_;
  main_ = parent_;
  parent_ = index_[main_].parent;
  main_node_type_ = 1;
  return true;
}

// parent_ is kept, so the next find_element starts again at the first child of the current parent.
void CXmlDoc::rewind() {
  main_ = 0;
  child_ = 0;
  main_node_type_ = 0;
}

std::wstring CXmlDoc::get_tag_name() const {
  if (!valid_element(main_)) return std::wstring();
  return std::wstring(tag_name(main_));
}

std::wstring CXmlDoc::get_text() const {
  if (!valid_element(main_)) return std::wstring();
  const XmlElementRecord& r = index_[main_];
  // Elements with child elements give empty text.
  if (r.first_child != 0) return std::wstring();
  int64_t content_start = int64_t(r.start) + r.start_tag_length;
  int64_t content_end = int64_t(r.start) + r.length - r.end_tag_length;
  content_end = std::min<int64_t>(content_end, int64_t(document_text.size()));
  // This also covers "<a/>" and unended tags, whose content length works out to zero.
  if (content_end <= content_start) return std::wstring();
  const wchar_t* content = document_text.data() + content_start;
  int32_t length = int32_t(content_end - content_start);
  // Without markup, the whole content is unescaped in one step.
  if (std::wstring_view(content, size_t(length)).find(L'<') == std::wstring_view::npos)
    return xmlUnescape(content, size_t(length));
  std::wstring out;
  XmlNodeScanner scanner(content, length);
  int32_t pos = 0;
  for (;;) {
    XmlNode node = scanner.next(pos);
    if (node.type == XML_NODE_END) break;
    pos = node.start + node.length;
    // Only text and CDATA nodes contribute; other node types are dropped.
    if (node.type == XML_NODE_TEXT) {
      out += xmlUnescape(content + node.start, size_t(node.length));
    } else if (node.type == XML_NODE_CDATA) {
      static const wchar_t kOpen[] = L"<![CDATA[";
      int32_t inner = node.start + 3;
      // Example "<![CDATA[x]]>": 13 units; the inner part begins after the 9-unit opener and ends
      // 3 before the end, giving "x", which is appended without unescaping.
      if (node.length >= 12 && std::wstring_view(content + node.start, 9) == kOpen) inner = node.start + 9;
      int32_t inner_end = node.start + node.length - 3;
      if (inner_end > inner) out.append(content + inner, size_t(inner_end - inner));
    }
  }
  return out;
}

std::wstring CXmlDoc::get_attribute(std::wstring_view name) const {
  if (!valid_element(main_)) return std::wstring();
  const XmlElementRecord& r = index_[main_];
  // The search begins after "<" and the tag name, so the name itself is never taken for an
  // attribute.
  int32_t from = r.start + 1 + int32_t(tag_name(main_).size());
  int32_t end = r.start + r.start_tag_length;
  XmlAttributeSpan span;
  if (!xml_find_attribute(document_text.data(), from, end, name, span)) return std::wstring();
  // An attribute written without a value yields its own name.
  if (!span.has_value) return std::wstring(document_text, size_t(span.name_start), size_t(span.name_length));
  return xmlUnescape(document_text.data() + span.value_start, size_t(span.value_length));
}

// ---------------------------------------------------------------------------
// Result entries

void addXmlResult(std::wstring& result, int32_t kind, std::wstring_view name, const wchar_t* text_value,
                  int64_t number, int64_t second_number) {
  // Entries with an empty name are never written.
  if (result.size() > kResultTextCap || name.empty()) return;
  CXmlDoc entries;
  // The result text is parsed as a document of its own, whose top-level elements are the entries.
  // Problems found there go to entries.result_text, which is discarded.
  entries.document_text = result;
  entries.parse();
  bool found = false;
  // With XML_RESULT_UPDATE, the first entry of that name is reused.
  if (kind & XML_RESULT_UPDATE) found = entries.find_element(name);
  if (!found) {
    entries.rewind();
    // The rewind clears the main position before add_element is called.
    entries.add_element(name, nullptr, true);
  }
  int32_t element = entries.main_position();
  static const wchar_t* const kTextAttributes[] = {L"tagname", L"type", L"encoding", L"msg"};
  static const wchar_t* const kNumberAttributes[] = {L"offset", L"n", L"count", L"length"};
  // Bits 0-1 of kind choose the text attribute and bits 4-5 the number attribute. For example,
  // XML_RESULT_MSG | XML_RESULT_N (0x13) puts the text in "msg" and the number in "n".
  if (text_value) entries.set_attribute_at(element, kTextAttributes[kind & 0x3], text_value);
  if (number != -1)
    entries.set_attribute_at(element, kNumberAttributes[(kind >> 4) & 0x3], std::to_wstring(number));
  if (second_number != -1) entries.set_attribute_at(element, L"offset2", std::to_wstring(second_number));
  result = std::move(entries.document_text);
}
