// CXmlDoc: the one XML class of the system. It keeps a document as one wide
// text plus an index of element positions, parses tolerantly (whatever could
// be understood is indexed; problems are listed in the result text), edits the
// text in place while keeping the index in step, and reads and writes files in
// the encoding and byte-order mark they came with.
//
// Offsets and lengths count wchar_t units of the document text. Result entries
// are empty XML elements with attributes, written one after another, capped at
// about a thousand characters so broken input cannot grow them without bound.
//
// Sources: xml_doc.cpp (model, parsing, navigation, result entries),
// xml_edit.cpp (editing), xml_entities.cpp (references and escaping),
// xml_encoding.cpp (encoding names and conversion), xml_file.cpp (reading and
// saving files), xml_scanner.{h,cpp} (the node scanner).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Document flags: the byte-order mark the document was read with.
enum : int32_t {
  XML_DOC_BOM_UTF8 = 0x1,
  XML_DOC_BOM_UTF16LE = 0x2,
  XML_DOC_BOM_UTF16BE = 0x4,
  XML_DOC_BOM_MASK = 0x7,
};

// Element record flags; the low 16 bits of flags_level hold the nesting level.
enum : int32_t {
  XML_ELEM_LEVEL_MASK = 0xFFFF,
  XML_ELEM_FIRST_CHILD = 0x10000,
  XML_ELEM_NO_END_TAG = 0x20000,
  XML_ELEM_CONTENT_ERROR = 0x40000,
  XML_ELEM_REMOVED = 0x80000,
  XML_ELEM_ILL_FORMED = 0x100000,  // record 0 only
};

// One element. The start and end tag lengths get a field each (rather than
// sharing one word) so that no tag length can be truncated.
struct XmlElementRecord {
  int32_t start = 0;             // offset of the "<" of the start tag
  int32_t length = 0;            // to the end of the end tag (or of "<a/>")
  int32_t start_tag_length = 0;
  int32_t end_tag_length = 0;    // 0 for "<a/>" and for unended start tags
  int32_t flags_level = 0;
  int32_t parent = 0;
  int32_t first_child = 0;
  int32_t next_sibling = 0;
  int32_t previous_sibling = 0;  // the first child holds the last child here

  int32_t level() const { return flags_level & XML_ELEM_LEVEL_MASK; }
  bool has(int32_t flag) const { return (flags_level & flag) != 0; }
};

// Records in segments of 65536 that never move once full, so the index can
// grow during a parse without copying what is already there.
class XmlElementIndex {
 public:
  static constexpr int32_t kSegmentBits = 16;
  static constexpr int32_t kSegmentSize = 1 << kSegmentBits;

  XmlElementRecord& operator[](int32_t i) { return segments_[size_t(i) >> kSegmentBits][i & (kSegmentSize - 1)]; }
  const XmlElementRecord& operator[](int32_t i) const {
    return segments_[size_t(i) >> kSegmentBits][i & (kSegmentSize - 1)];
  }
  int32_t capacity() const { return capacity_; }
  // Raises the capacity to at least `records` (new records are zeroed).
  void reserve(int32_t records);
  void release();

 private:
  std::vector<std::unique_ptr<XmlElementRecord[]>> segments_;
  int32_t capacity_ = 0;
};

// addXmlResult kinds: which attribute takes the text value and the number,
// and whether an existing entry of that name is updated instead of added.
enum : int32_t {
  XML_RESULT_TAGNAME = 0x0,  // text value into "tagname" (default)
  XML_RESULT_TYPE = 0x1,
  XML_RESULT_ENCODING = 0x2,
  XML_RESULT_MSG = 0x3,
  XML_RESULT_OFFSET = 0x00,  // number into "offset" (default)
  XML_RESULT_N = 0x10,
  XML_RESULT_COUNT = 0x20,
  XML_RESULT_LENGTH = 0x30,
  XML_RESULT_UPDATE = 0x100,
};

// Appends (or, with XML_RESULT_UPDATE, updates) one result entry. A null text
// value and numbers of -1 leave their attribute out. Nothing is added once the
// result text is longer than 999 characters.
void addXmlResult(std::wstring& result, int32_t kind, std::wstring_view name, const wchar_t* text_value,
                  int64_t number = -1, int64_t second_number = -1);

// Decodes entity and character references (names are case-sensitive; the
// upper-case spellings of the five XML entities are accepted too).
std::wstring xmlUnescape(const wchar_t* text, size_t length);
inline std::wstring xmlUnescape(std::wstring_view text) { return xmlUnescape(text.data(), text.size()); }
// Escapes "<", "&", ">" and, in attribute mode, both quotes.
std::wstring xmlEscape(std::wstring_view text, bool attribute_mode);

// Encodings (xml_encoding.cpp).
std::wstring findDeclaredEncoding(std::wstring_view text);
// Code page of an encoding name; -1 when unknown, 0 for an empty name,
// 65005 for names beginning "UTF-32" in capitals.
int32_t encodingToCodePage(std::wstring_view name);
bool isUtf8Text(const uint8_t* bytes, size_t length);

// Converts between document text and bytes in a named encoding. Undecodable
// bytes become U+FFFD; characters the target cannot hold become its default
// character and set `lost` (when the encoding can report it).
class XmlTextConverter {
 public:
  static std::wstring to_document(std::wstring_view encoding, const char* bytes, size_t length);
  static std::string from_document(std::wstring_view encoding, std::wstring_view text, bool* lost);
};

class CXmlDoc {
 public:
  CXmlDoc();
  explicit CXmlDoc(const wchar_t* text);
  explicit CXmlDoc(std::wstring_view text);
  ~CXmlDoc();
  CXmlDoc(const CXmlDoc&) = delete;
  CXmlDoc& operator=(const CXmlDoc&) = delete;

  // The whole document; callers may read it, or assign it and call parse().
  std::wstring document_text;
  // Result entries of the last load, save, set or parse.
  std::wstring result_text;

  // Model, parsing, navigation.
  bool set_document(const wchar_t* text);  // null: empty text, index released
  bool set_document(std::wstring_view text);
  bool parse();
  bool is_well_formed() const;
  bool find_element(const wchar_t* name = nullptr);
  bool find_element(std::wstring_view name);
  bool enter_element();
  bool leave_element();
  void rewind();
  std::wstring get_text() const;
  std::wstring get_attribute(std::wstring_view name) const;
  // Name token of the main element; empty when there is none.
  std::wstring get_tag_name() const;

  // Editing.
  bool add_element(std::wstring_view name, const wchar_t* value = nullptr, bool no_line_breaks = false);
  bool add_element(std::wstring_view name, std::wstring_view value, bool no_line_breaks = false);
  bool set_attribute_at(int32_t index, std::wstring_view name, std::wstring_view value);
  bool set_attribute(std::wstring_view name, int64_t value);
  bool set_text_at(int32_t index, std::wstring_view text);
  bool remove_element();

  // Files.
  bool load_file(const std::wstring& file);
  bool save_file(const std::wstring& file);
  static bool read_text_file(const std::wstring& file, std::wstring& text, std::wstring& result, int32_t& flags);
  static bool write_text_file(const std::wstring& file, const std::wstring& text, std::wstring& result,
                              int32_t& flags);

  // State, for callers and tests.
  int32_t main_position() const { return main_; }
  int32_t parent_position() const { return parent_; }
  int32_t child_position() const { return child_; }
  int32_t next_free_index() const { return next_free_; }
  int32_t document_flags() const { return flags_; }
  void set_document_flags(int32_t flags) { flags_ = flags; }
  // Index must be below next_free_index().
  const XmlElementRecord& record(int32_t index) const { return index_[index]; }

  // The spellings used by the service layers; each forwards to the above.
  bool Load(const std::wstring& file) { return load_file(file); }
  bool Save(const std::wstring& file) { return save_file(file); }
  bool ReadTextFile(const std::wstring& file) {
    return read_text_file(file, document_text, result_text, flags_);
  }
  bool ParseDoc() { return parse(); }
  bool SetDoc(const wchar_t* text) { return set_document(text); }
  bool SetDoc(std::wstring_view text) { return set_document(text); }
  bool FindElem(const wchar_t* name = nullptr) { return find_element(name); }
  bool FindElem(std::wstring_view name) { return find_element(name); }
  bool IntoElem() { return enter_element(); }
  bool OutOfElem() { return leave_element(); }
  void ResetMainPos() { rewind(); }
  std::wstring GetData() const { return get_text(); }
  std::wstring GetAttrib(std::wstring_view name) const { return get_attribute(name); }
  std::wstring GetTagName() const { return get_tag_name(); }
  bool AddElem(std::wstring_view name, const wchar_t* value = nullptr) { return add_element(name, value); }
  bool AddElem(std::wstring_view name, std::wstring_view value) { return add_element(name, value); }
  bool SetDataAt(std::wstring_view text) { return set_text_at(main_, text); }
  bool SetIntData(int64_t value) { return set_text_at(main_, std::to_wstring(value)); }
  bool SetAttrib(std::wstring_view name, int64_t value) { return set_attribute(name, value); }
  bool SetAttribAt(std::wstring_view name, std::wstring_view value) { return set_attribute_at(main_, name, value); }
  bool RemoveElem() { return remove_element(); }

 private:
  // A live record that lies within the text (a caller may have replaced the
  // text without parsing it again; stale records are then refused).
  bool valid_element(int32_t index) const {
    if (index <= 0 || index >= next_free_) return false;
    const XmlElementRecord& r = index_[index];
    return !r.has(XML_ELEM_REMOVED) && r.start >= 0 && r.start_tag_length > 0 &&
           r.start_tag_length <= r.length && r.end_tag_length <= r.length - r.start_tag_length &&
           size_t(int64_t(r.start) + r.length) <= document_text.size();
  }
  int32_t allocate_record();
  void link_last_child(int32_t parent, int32_t element);
  void end_unended(const std::vector<int32_t>& chain, int32_t target, int32_t offset2);
  bool tag_name_matches(int32_t element, std::wstring_view name) const;
  std::wstring_view tag_name(int32_t element) const;
  // Replaces text[at, at + removed) by `inserted` and shifts every record
  // after `at` plus the lengths of `element` and its ancestors.
  void replace_text(int32_t at, int32_t removed, std::wstring_view inserted, int32_t element);
  void shift_records(int32_t at, int32_t delta, int32_t skip);

  int32_t parent_ = 0;
  int32_t main_ = 0;
  int32_t child_ = 0;
  int32_t next_free_ = 1;
  int32_t free_list_ = 0;
  int32_t main_node_type_ = 0;
  int32_t flags_ = 0;
  XmlElementIndex index_;
};
