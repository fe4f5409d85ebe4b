// Fuzz target for CXmlDoc: arbitrary bytes as document text (UTF-8, or raw
// 32-bit units including values beyond Unicode) through parsing, navigation,
// reading and a few edits whose result must re-parse to the same index; and
// the same bytes as a file through read_text_file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/xml_doc.h"

namespace {

std::wstring decode_utf8ish(const uint8_t* data, size_t size) {
  std::wstring text;
  text.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = data[i];
    if (b < 0x80 || i + 1 >= size) {
      text += wchar_t(b);
    } else {
      text += wchar_t(((b & 0x3F) << 6) | (data[i + 1] & 0x3F));
      ++i;
    }
  }
  return text;
}

std::wstring decode_units(const uint8_t* data, size_t size) {
  std::wstring text;
  for (size_t i = 0; i + 4 <= size; i += 4)
    text += wchar_t(uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16 |
                    uint32_t(data[i + 3]) << 24);
  return text;
}

// Visits every element without recursion, reading text and attributes.
void walk(CXmlDoc& doc) {
  int budget = 20000;
  doc.rewind();
  while (budget-- > 0) {
    if (doc.find_element(nullptr)) {
      (void)doc.get_text();
      (void)doc.get_attribute(L"a");
      (void)doc.get_attribute(L"encoding");
      if (!doc.enter_element()) break;
      continue;
    }
    if (!doc.leave_element()) break;
  }
}

bool same_index(const CXmlDoc& a, const CXmlDoc& b) {
  if (a.record(0).length != b.record(0).length) return false;
  // Compare the chains of top-level elements and their first children.
  int32_t x = a.record(0).first_child, y = b.record(0).first_child;
  for (int guard = 0; guard < 100000 && (x || y); ++guard) {
    if (!x || !y) return false;
    const XmlElementRecord& rx = a.record(x);
    const XmlElementRecord& ry = b.record(y);
    if (rx.start != ry.start || rx.length != ry.length || rx.start_tag_length != ry.start_tag_length ||
        rx.end_tag_length != ry.end_tag_length)
      return false;
    x = rx.next_sibling;
    y = ry.next_sibling;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0];
  const uint8_t* body = data + 1;
  size_t body_size = size - 1;
  std::wstring text = (mode & 1) ? decode_units(body, body_size) : decode_utf8ish(body, body_size);

  CXmlDoc doc(text);
  walk(doc);
  (void)findDeclaredEncoding(text);
  for (const wchar_t* path : {L"a", L"a/b", L"a[1]", L"@x", L"/a", L"a b", L"a[@x='1']/c"}) {
    doc.rewind();
    (void)doc.find_element(path);
  }

  // Edits must keep the index equal to a fresh parse of the edited text,
  // provided the original text parsed cleanly (a well-formed start).
  if (doc.is_well_formed() && (mode & 2)) {
    doc.rewind();
    doc.find_element(nullptr);
    doc.enter_element();
    doc.add_element(L"n", L"v<&>");
    doc.set_attribute_at(doc.main_position(), L"a", L"\"'");
    doc.leave_element();
    doc.set_attribute(L"b", -7);
    doc.enter_element();
    doc.rewind();
    if (doc.find_element(nullptr)) doc.remove_element();
    CXmlDoc fresh(doc.document_text);
    if (!same_index(doc, fresh)) __builtin_trap();
  }

  if (mode & 4) {
    static const std::string path = "/tmp/fuzz_xml_doc." + std::to_string(getpid()) + ".xml";
    if (FILE* f = fopen(path.c_str(), "wb")) {
      fwrite(body, 1, body_size, f);
      fclose(f);
      CXmlDoc file_doc;
      (void)file_doc.load_file(std::wstring(path.begin(), path.end()));
      walk(file_doc);
      (void)file_doc.save_file(std::wstring(path.begin(), path.end()));
      unlink(path.c_str());
    }
  }
  return 0;
}
