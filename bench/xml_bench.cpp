// CXmlDoc: parse throughput of a large generated document (it must stay
// linear: 1 MB and 10 MB are both measured), loading the same document from
// a UTF-8 file, and the cost of one edit in a document of 10,000 elements
// (each edit shifts the index records after the edited spot).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/xml_doc.h"

namespace {

// A config-like document: groups of entries with attributes, text, an
// occasional comment and entity reference, about `bytes` characters long.
std::wstring generated_document(size_t bytes, int* elements) {
  std::wstring text = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<config>\r\n";
  int count = 1;
  int group = 0;
  while (text.size() < bytes) {
    text += L"<group id=\"" + std::to_wstring(group) + L"\" enabled=\"1\">\r\n";
    ++count;
    for (int i = 0; i < 20; ++i) {
      const std::wstring n = std::to_wstring(group * 20 + i);
      text += L"  <entry name=\"stream" + n + L"\" port=\"" + std::to_wstring(1935 + i) +
              L"\" path=\"/live/app&amp;" + n + L"\">rtmp://127.0.0.1/live/s" + n + L"</entry>\r\n";
      ++count;
    }
    if (group % 8 == 0) text += L"  <!-- group " + std::to_wstring(group) + L" -->\r\n";
    text += L"</group>\r\n";
    ++group;
  }
  text += L"</config>\r\n";
  if (elements) *elements = count;
  return text;
}

void BM_XmlParse(benchmark::State& state) {
  int elements = 0;
  const std::wstring text = generated_document(static_cast<size_t>(state.range(0)) << 20, &elements);
  CXmlDoc doc;
  for (auto _ : state) {
    if (!doc.set_document(text)) {
      state.SkipWithError("generated document did not parse as well-formed");
      break;
    }
    benchmark::DoNotOptimize(doc.next_free_index());
  }
  // Throughput counted in characters of document text (the document is
  // ASCII, so one character is one byte of the UTF-8 file).
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["elements"] = elements;
}
BENCHMARK(BM_XmlParse)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// Reading the UTF-8 file adds decoding to wide text before the parse.
void BM_XmlLoadFile10MB(benchmark::State& state) {
  const std::wstring text = generated_document(10u << 20, nullptr);
  char pattern[] = "/tmp/velmora-bench-xml-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  const std::string narrow(text.begin(), text.end());  // ASCII only
  const bool written = write(fd, narrow.data(), narrow.size()) == static_cast<ssize_t>(narrow.size());
  close(fd);
  const std::string path = pattern;
  const std::wstring wide_path(path.begin(), path.end());
  for (auto _ : state) {
    if (!written) {
      state.SkipWithError("temporary file not written");
      break;
    }
    CXmlDoc doc;
    if (!doc.load_file(wide_path)) {
      state.SkipWithError("load_file failed");
      break;
    }
    benchmark::DoNotOptimize(doc.next_free_index());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * narrow.size()));
  std::remove(path.c_str());
}
BENCHMARK(BM_XmlLoadFile10MB)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// A document of about 10,000 elements with the main position on an entry
// in the middle.
class edit_fixture {
 public:
  edit_fixture() {
    std::wstring text = L"<config>\r\n";
    for (int g = 0; g < 100; ++g) {
      text += L"<group id=\"" + std::to_wstring(g) + L"\">\r\n";
      for (int i = 0; i < 99; ++i)
        text += L"<entry name=\"s" + std::to_wstring(g * 99 + i) + L"\" port=\"1935\">100</entry>\r\n";
      text += L"</group>\r\n";
    }
    text += L"</config>\r\n";
    doc.set_document(text);
    elements = doc.next_free_index() - 1;
    ok = doc.find_element(L"config") && doc.enter_element();
    for (int g = 0; ok && g <= 50; ++g) ok = doc.find_element(L"group");
    ok = ok && doc.enter_element();
    for (int i = 0; ok && i <= 50; ++i) ok = doc.find_element(L"entry");
  }
  CXmlDoc doc;
  int32_t elements = 0;
  bool ok = false;
};

void BM_XmlEditSetText(benchmark::State& state) {
  edit_fixture f;
  if (!f.ok) {
    state.SkipWithError("could not reach the middle entry");
    return;
  }
  const std::wstring values[2] = {L"200", L"100"};
  int turn = 0;
  for (auto _ : state) {
    if (!f.doc.set_text_at(f.doc.main_position(), values[turn ^= 1])) {
      state.SkipWithError("set_text_at failed");
      break;
    }
  }
  state.counters["elements"] = f.elements;
}
BENCHMARK(BM_XmlEditSetText);

// A value of a different length: the text moves and every later record shifts.
void BM_XmlEditSetAttributeGrowShrink(benchmark::State& state) {
  edit_fixture f;
  if (!f.ok) {
    state.SkipWithError("could not reach the middle entry");
    return;
  }
  const std::wstring values[2] = {L"19350", L"1935"};
  int turn = 0;
  for (auto _ : state) {
    if (!f.doc.set_attribute_at(f.doc.main_position(), L"port", values[turn ^= 1])) {
      state.SkipWithError("set_attribute_at failed");
      break;
    }
  }
  state.counters["elements"] = f.elements;
}
BENCHMARK(BM_XmlEditSetAttributeGrowShrink);

// One add and one remove per iteration, so the document stays the same size.
void BM_XmlEditAddThenRemove(benchmark::State& state) {
  edit_fixture f;
  if (!f.ok) {
    state.SkipWithError("could not reach the middle entry");
    return;
  }
  for (auto _ : state) {
    if (!f.doc.add_element(L"entry", L"300") || !f.doc.remove_element()) {
      state.SkipWithError("add_element/remove_element failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["elements"] = f.elements;
}
BENCHMARK(BM_XmlEditAddThenRemove);

}  // namespace
