// CXmlDoc files: byte-order marks, declared encodings, UTF-8 detection, NUL
// removal, byte-identical round trips, and saves that replace the file whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/xml_doc.h"
#include "xml_test_util.h"

using xml_test::count_entries;
using xml_test::entry_attribute;
using xml_test::entry_names;

namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, created with mkdtemp and removed in TearDown; the
// helpers build narrow and wide paths inside it and write or read raw bytes.
class XmlFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmora_xml_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so after the call pattern holds the name of the
    // created folder.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing if the folder cannot be removed.
    fs::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::wstring wpath(const char* name) const { return (dir_ / name).wstring(); }
  void write(const char* name, const std::string& bytes) const {
    std::ofstream out(path(name), std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }
  std::string read(const char* name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Load, save under another name and compare the bytes.
  void expect_round_trip(const std::string& bytes, CXmlDoc& doc) {
    write("in.xml", bytes);
    // The load's return value is not checked here; only the save and the saved bytes are.
    doc.load_file(wpath("in.xml"));
    ASSERT_TRUE(doc.save_file(wpath("out.xml"))) << doc.result_text;
    EXPECT_EQ(read("out.xml"), bytes);
  }
  // Counts the entries in the folder, so a test can check that a save left no temporary file
  // beside its target.
  size_t file_count() const {
    return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
};

// Output of a shell command, empty when it fails.
std::string shell(const std::string& command) {
  std::string out;
  // popen runs the command through the shell and reads its standard output.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  // A nonzero exit status discards any partial output, so an empty result means the command was
  // unavailable or failed.
  if (pclose(pipe) != 0) out.clear();
  return out;
}

}  // namespace

TEST_F(XmlFile, Utf8WithMarkAndWithout) {
  CXmlDoc marked;
  std::string bytes = "\xEF\xBB\xBF<config>\r\n<name>caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80</name>\r\n</config>\r\n";
  expect_round_trip(bytes, marked);
  // After the save, result_text holds the save's entries only; XML_DOC_BOM_UTF8 stays set from the
  // load, so the mark is written back and the bytes match.
  EXPECT_EQ(entry_names(marked.result_text), (std::vector<std::wstring>{L"bom", L"converted_from", L"write"}));
  EXPECT_EQ(marked.document_flags(), XML_DOC_BOM_UTF8);
  ASSERT_TRUE(marked.find_element(L"config"));
  ASSERT_TRUE(marked.enter_element());
  ASSERT_TRUE(marked.find_element(L"name"));
  EXPECT_EQ(marked.get_text(), L"caf\u00e9 \u4e2d \U0001F600");

  CXmlDoc reader;
  write("in.xml", bytes);
  ASSERT_TRUE(reader.load_file(wpath("in.xml")));
  EXPECT_EQ(entry_names(reader.result_text), (std::vector<std::wstring>{L"bom", L"read", L"converted_to"}));
  EXPECT_EQ(entry_attribute(reader.result_text, L"read", L"encoding"), L"UTF-8");
  // The read length excludes the three mark bytes.
  EXPECT_EQ(entry_attribute(reader.result_text, L"read", L"length"), std::to_wstring(bytes.size() - 3));

  CXmlDoc plain;
  expect_round_trip("<config><a x=\"\xC3\xA9\"/></config>", plain);
  // With no mark the flags are 0 and the save writes UTF-8 again.
  EXPECT_EQ(plain.document_flags(), 0);
  EXPECT_EQ(entry_attribute(plain.result_text, L"write", L"encoding"), L"UTF-8");
}

TEST_F(XmlFile, Utf16LittleEndianLoadsWithoutConversion) {
  std::wstring text = L"<a>\u4e2d\U0001F600x</a>\r\n";
  std::string bytes = "\xFF\xFE";
  // Each UTF-16 unit goes into the file low byte first, after the FF FE mark.
  for (char16_t u : std::u16string(u"<a>\u4e2d\U0001F600x</a>\r\n")) {
    bytes += char(u & 0xFF);
    bytes += char(u >> 8);
  }
  CXmlDoc doc;
  write("in.xml", bytes);
  ASSERT_TRUE(doc.load_file(wpath("in.xml")));
  EXPECT_EQ(doc.document_text, text);
  EXPECT_EQ(entry_names(doc.result_text), (std::vector<std::wstring>{L"bom", L"read"}));
  // The read length counts 13 UTF-16 units: 3 for "<a>", 1 for the CJK character, 2 for the emoji,
  // 1 for "x", 4 for "</a>" and 2 for CRLF.
  EXPECT_EQ(entry_attribute(doc.result_text, L"read", L"length"), L"13");  // UTF-16 units
  EXPECT_EQ(doc.document_flags(), XML_DOC_BOM_UTF16LE);
  CXmlDoc again;
  expect_round_trip(bytes, again);
  // A lone surrogate survives the trip unchanged.
  CXmlDoc lone;
  // The file ends with the unit D800, an unpaired high surrogate written as 00 D8, which must come
  // back as the same two bytes.
  expect_round_trip(std::string("\xFF\xFE<\0a\0/\0>\0\x00\xD8", 12), lone);
}

TEST_F(XmlFile, Utf16BigEndianIsSwappedBothWays) {
  std::string bytes = "\xFE\xFF";
  // Each unit is written high byte first after FE FF, so the load must swap bytes and log one
  // endian_swap entry, and the save swaps them back.
  for (char16_t u : std::u16string(u"<a>\u00e9\u4e2d</a>")) {
    bytes += char(u >> 8);
    bytes += char(u & 0xFF);
  }
  CXmlDoc doc;
  expect_round_trip(bytes, doc);
  EXPECT_EQ(count_entries(doc.result_text, L"endian_swap"), 1);
  CXmlDoc reader;
  ASSERT_TRUE(reader.load_file(wpath("in.xml")));
  EXPECT_EQ(reader.document_text, L"<a>\u00e9\u4e2d</a>");
  EXPECT_EQ(count_entries(reader.result_text, L"endian_swap"), 1);
}

TEST_F(XmlFile, Gb2312DeclaredFileRoundTrips) {
  // "<a>" + U+4E2D U+6587 in code page 936.
  std::string bytes = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<a>\xD6\xD0\xCE\xC4</a>\r\n";
  CXmlDoc doc;
  write("in.xml", bytes);
  // The GB2312 declaration is reported as the read encoding, and the text decodes to the two CJK
  // characters.
  ASSERT_TRUE(doc.load_file(wpath("in.xml"))) << doc.result_text;
  EXPECT_EQ(entry_attribute(doc.result_text, L"read", L"encoding"), L"GB2312");
  ASSERT_TRUE(doc.find_element(L"a"));
  EXPECT_EQ(doc.get_text(), L"\u4e2d\u6587");
  // Edit, save, and check the bytes with the system's own converter too.
  ASSERT_TRUE(doc.set_text_at(doc.main_position(), L"\u4e2d\u6587\u00e9"));
  ASSERT_TRUE(doc.save_file(wpath("out.xml")));
  EXPECT_EQ(read("out.xml"), "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<a>\xD6\xD0\xCE\xC4\xA8\xA6</a>\r\n");
  // When iconv is missing or fails, shell returns empty and the cross-check is skipped.
  std::string via_iconv = shell("iconv -f GBK -t UTF-8 '" + path("out.xml") + "' 2>/dev/null");
  if (!via_iconv.empty()) {
    EXPECT_EQ(via_iconv, "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<a>\xE4\xB8\xAD\xE6\x96\x87\xC3\xA9</a>\r\n");
  }
  CXmlDoc again;
  expect_round_trip(bytes, again);
  // A declared encoding sets no document flag.
  EXPECT_EQ(again.document_flags(), 0);
}

TEST_F(XmlFile, Utf8DetectedByContentOrReadAsAnsi) {
  CXmlDoc doc;
  write("in.xml", " <a>\xC3\xA9</a>");
  ASSERT_TRUE(doc.load_file(wpath("in.xml")));
  // With no mark and no declaration, bytes that pass the UTF-8 check are read as UTF-8, and a
  // utf8_detection entry is logged.
  EXPECT_EQ(entry_names(doc.result_text),
            (std::vector<std::wstring>{L"read", L"utf8_detection", L"converted_to"}));
  EXPECT_EQ(entry_attribute(doc.result_text, L"read", L"encoding"), L"UTF-8");
  ASSERT_TRUE(doc.find_element(L"a"));
  EXPECT_EQ(doc.get_text(), L"\u00e9");

  CXmlDoc ansi;
  write("in.xml", " <a>\xC4\xE3\xBA\xC3</a>");  // not UTF-8: read with the ANSI fallback
  ASSERT_TRUE(ansi.load_file(wpath("in.xml")));
  // The fallback reads with no encoding name, yet still decodes the bytes; the save then writes
  // UTF-8, because nothing declares another encoding.
  EXPECT_EQ(entry_attribute(ansi.result_text, L"read", L"encoding"), L"");
  EXPECT_EQ(count_entries(ansi.result_text, L"utf8_detection"), 1);
  ASSERT_TRUE(ansi.find_element(L"a"));
  EXPECT_EQ(ansi.get_text(), L"\u4f60\u597d");
  ASSERT_TRUE(ansi.save_file(wpath("out.xml")));
  EXPECT_EQ(read("out.xml"), " <a>\xE4\xBD\xA0\xE5\xA5\xBD</a>");  // written back as UTF-8

  CXmlDoc single;
  // A single high byte fails the UTF-8 check, but the document still loads and is well-formed.
  write("in.xml", " <a>\xE9</a>");
  ASSERT_TRUE(single.load_file(wpath("in.xml")));
  ASSERT_TRUE(single.find_element(L"a"));
  EXPECT_TRUE(single.is_well_formed());
}

TEST_F(XmlFile, NulBytesAreRemovedAndCounted) {
  CXmlDoc doc;
  // Two NUL bytes inside the text and one at the end are removed, for a count of 3.
  write("in.xml", std::string("<a>1\0\0" "2</a>\0", 12));
  ASSERT_TRUE(doc.load_file(wpath("in.xml")));
  EXPECT_EQ(doc.document_text, L"<a>12</a>");
  EXPECT_EQ(entry_attribute(doc.result_text, L"nulls_removed", L"count"), L"3");
  CXmlDoc wide;
  // In the UTF-16 file the zero unit between "a" and "/" is the one removed, for a count of 1.
  write("in.xml", std::string("\xFF\xFE<\0a\0\0\0/\0>\0", 12));
  ASSERT_TRUE(wide.load_file(wpath("in.xml")));
  EXPECT_EQ(wide.document_text, L"<a/>");
  EXPECT_EQ(entry_attribute(wide.result_text, L"nulls_removed", L"count"), L"1");
}

TEST_F(XmlFile, DeclaredEncodingDecidesSavingAndReportsLoss) {
  // A declared single-byte encoding decides the saved bytes: a character it cannot hold becomes
  // '?' and one conversion_loss entry is logged, while the UTF-8 declaration below loses nothing.
  CXmlDoc latin(L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\u00e9\u4e2d</a>");
  ASSERT_TRUE(latin.save_file(wpath("out.xml")));
  EXPECT_EQ(read("out.xml"), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9?</a>");
  EXPECT_EQ(count_entries(latin.result_text, L"conversion_loss"), 1);
  EXPECT_EQ(entry_attribute(latin.result_text, L"converted_from", L"encoding"), L"UTF-16");

  CXmlDoc utf8(L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\u00e9\u4e2d</a>");
  ASSERT_TRUE(utf8.save_file(wpath("out.xml")));
  EXPECT_EQ(count_entries(utf8.result_text, L"conversion_loss"), 0);
  EXPECT_EQ(read("out.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\xA9\xE4\xB8\xAD</a>");

  // The declaration only counts at the very start of the text.
  CXmlDoc late(L" <?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\u00e9</a>");
  ASSERT_TRUE(late.save_file(wpath("out.xml")));
  // A declaration that is not at offset 0 is ignored, so the text is saved as UTF-8.
  EXPECT_EQ(read("out.xml"), " <?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>");
}

TEST_F(XmlFile, MissingAndEmptyFiles) {
  CXmlDoc missing;
  EXPECT_FALSE(missing.load_file(wpath("nope.xml")));
  // The file error entry carries errno 2 and its message, and the document is left with no text,
  // so navigation fails.
  EXPECT_EQ(entry_attribute(missing.result_text, L"file_error", L"n"), L"2");
  EXPECT_EQ(entry_attribute(missing.result_text, L"file_error", L"msg"), L"No such file or directory");
  EXPECT_TRUE(missing.document_text.empty());
  EXPECT_FALSE(missing.find_element(nullptr));

  CXmlDoc empty;
  write("empty.xml", "");
  // An empty file makes load_file fail after logging a read of length 0, while read_text_file on
  // its own still returns true.
  EXPECT_FALSE(empty.load_file(wpath("empty.xml")));
  EXPECT_EQ(entry_names(empty.result_text), std::vector<std::wstring>{L"read"});
  EXPECT_EQ(entry_attribute(empty.result_text, L"read", L"length"), L"0");
  std::wstring text, result;
  int32_t flags = 0;
  EXPECT_TRUE(CXmlDoc::read_text_file(wpath("empty.xml"), text, result, flags));

  // A loaded document replaced by a failed load cannot be navigated.
  CXmlDoc reused(L"<a><b/></a>");
  EXPECT_FALSE(reused.load_file(wpath("nope.xml")));
  // The failed load discards the earlier parse, so even the old root is no longer found.
  EXPECT_FALSE(reused.find_element(L"a"));
}

TEST_F(XmlFile, SaveReplacesTheFileWholeOrNotAtAll) {
  const std::string original = "<config><port>1935</port></config>\r\n";
  write("config.xml", original);
  ASSERT_EQ(chmod(path("config.xml").c_str(), 0640), 0);
  CXmlDoc doc;
  ASSERT_TRUE(doc.load_file(wpath("config.xml")));
  ASSERT_TRUE(doc.find_element(L"config"));
  ASSERT_TRUE(doc.enter_element());
  ASSERT_TRUE(doc.find_element(L"port"));
  ASSERT_TRUE(doc.set_text_at(doc.main_position(), std::wstring(4000, L'9')));

  // Make every write beyond 100 bytes fail, as a full disk would.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 100;
  // SIGXFSZ is ignored so that going over the limit makes the write fail with EFBIG instead of
  // ending the process.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool saved = doc.save_file(wpath("config.xml"));
  // The limit and the handler are restored before any assertion, so a failing check cannot leave
  // the process limited.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(saved);
  EXPECT_EQ(entry_attribute(doc.result_text, L"file_error", L"n"), std::to_wstring(EFBIG));
  // The failed save leaves the old bytes in place and removes its temporary file, so the folder
  // still holds exactly one entry.
  EXPECT_EQ(read("config.xml"), original);
  EXPECT_EQ(file_count(), 1u) << "temporary file left behind";

  ASSERT_TRUE(doc.save_file(wpath("config.xml")));
  // The new size is the old one plus 4000 nines, minus the four digits of 1935 that they replace.
  EXPECT_EQ(read("config.xml").size(), original.size() + 4000 - 4);
  EXPECT_EQ(file_count(), 1u);
  struct stat st;
  ASSERT_EQ(stat(path("config.xml").c_str(), &st), 0);
  // The replaced file keeps its 0640 permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Saving through a symbolic link keeps the link and updates its target.
  ASSERT_EQ(symlink(path("config.xml").c_str(), path("link.xml").c_str()), 0);
  CXmlDoc small_doc(L"<a/>");
  ASSERT_TRUE(small_doc.save_file(wpath("link.xml")));
  EXPECT_TRUE(fs::is_symlink(path("link.xml")));
  // The save writes through to the link's target, and the link stays a symbolic link.
  EXPECT_EQ(read("config.xml"), "<a/>");

  // A save into a missing folder fails cleanly.
  EXPECT_FALSE(small_doc.save_file(wpath("missing/x.xml")));
  // The failure is logged with errno 2.
  EXPECT_EQ(entry_attribute(small_doc.result_text, L"file_error", L"n"), L"2");
}

TEST_F(XmlFile, BackslashesSeparateFolders) {
  fs::create_directory(dir_ / "sub");
  write("sub/a.xml", "<a/>");
  // A backslash in the name works as a folder separator here too.
  std::wstring name = wpath("sub") + L"\\a.xml";
  CXmlDoc doc;
  EXPECT_TRUE(doc.load_file(name));
}

TEST(XmlEncoding, CodePageNames) {
  struct Case {
    const wchar_t* name;
    int32_t code_page;
  };
  // Spelling and case variants of UTF-8 all map to 65001, an empty name gives 0, and unknown names
  // give -1, as does the 100-letter name below.
  const Case cases[] = {
      {L"utf-8", 65001},     {L"UTF-8", 65001},    {L"Utf8", 65001},      {L"GB2312", 936},
      {L"gbk", 936},         {L"GB18030", 54936},  {L"big5", 950},        {L"Shift_JIS", 932},
      {L"ks_c_5601-1987", 949}, {L"windows-1252", 1252}, {L"ISO-8859-1", 28591}, {L"latin1", 28591},
      {L"us-ascii", 20127},  {L"utf-16", 1200},    {L"UTF-16BE", 1201},   {L"utf-32", 12000},
      {L"UTF-32", 65005},    {L"UTF-32BE", 65005}, {L"utf-7", 65000},     {L"", 0},
      {L"bogus", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(encodingToCodePage(c.name), c.code_page) << testing::PrintToString(std::wstring(c.name));
  EXPECT_EQ(encodingToCodePage(std::wstring(100, L'a')), -1);
}

TEST(XmlEncoding, Utf8Detection) {
  struct Case {
    std::string bytes;
    bool utf8;
  };
  // Text that stops partway through a multi-byte sequence fails, and so does a five-byte lead
  // byte.
  const Case cases[] = {
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", true},
      {"caf\xE9", false},
      {"\xC3", false},
      {"\xE4\xB8", false},
      {"\xF8\x80\x80\x80\x80", false},
      {std::string("ok\0\xFF", 4), true},  // stops at the first NUL
      {"\xC3\xC3", true},                  // continuation bytes are only checked for the top bit
  };
  for (const Case& c : cases)
    EXPECT_EQ(isUtf8Text(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.utf8)
        << testing::PrintToString(c.bytes);
}

TEST(XmlEncoding, DeclaredEncoding) {
  struct Case {
    const wchar_t* text;
    const wchar_t* encoding;
  };
  // The encoding is read only from an XML declaration at offset 0, whatever its case or quote
  // style, or from a charset in a meta tag inside head; a leading blank, an earlier processing
  // instruction, a meta tag outside head or a document that is not html all give empty.
  const Case cases[] = {
      {L"<?xml version=\"1.0\" encoding=\"GB2312\"?><a/>", L"GB2312"},
      {L"<?XML ENCODING='big5'?><a/>", L"big5"},
      {L"<?xml version=\"1.0\"?><a/>", L""},
      {L" <?xml version=\"1.0\" encoding=\"GB2312\"?><a/>", L""},
      {L"<?pi x?><?xml encoding=\"x\"?><a/>", L""},
      {L"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\"></head></html>",
       L"gb2312"},
      {L"<html><head></head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\"></html>", L""},
      {L"<a><meta http-equiv=\"Content-Type\" content=\"charset=gb2312\"></a>", L""},
      {L"", L""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(findDeclaredEncoding(c.text), c.encoding) << testing::PrintToString(std::wstring(c.text));
}

TEST(XmlEncoding, ConverterRoundTripsCodePages) {
  struct Case {
    const wchar_t* encoding;
    std::wstring text;
  };
  const std::wstring full = L"<a>\u00e9\u4e2d\u6587\U0001F600</a>";
  const std::wstring cjk = L"<a>\u4e2d\u6587</a>";
  const Case cases[] = {{L"UTF-8", full},    {L"GB18030", full}, {L"UTF-16LE", full}, {L"UTF-16BE", full},
                        {L"utf-32", full},   {L"UTF-32BE", full}, {L"GBK", cjk},      {L"BIG5", cjk},
                        {L"Shift_JIS", cjk}, {L"euc-kr", cjk}};
  for (const Case& c : cases) {
    // lost starts as true, so the check below proves that from_document clears it when nothing is
    // lost.
    bool lost = true;
    std::string bytes = XmlTextConverter::from_document(c.encoding, c.text, &lost);
    EXPECT_FALSE(lost) << testing::PrintToString(std::wstring(c.encoding));
    EXPECT_EQ(XmlTextConverter::to_document(c.encoding, bytes.data(), bytes.size()), c.text)
        << testing::PrintToString(std::wstring(c.encoding));
  }
  // Undecodable bytes become U+FFFD rather than failing.
  std::string bad = "a\xFF\xC3";
  // In both UTF-8 and ASCII decoding, \xFF and the cut-off lead byte at the end each become one
  // U+FFFD.
  EXPECT_EQ(XmlTextConverter::to_document(L"UTF-8", bad.data(), bad.size()), L"a\uFFFD\uFFFD");
  EXPECT_EQ(XmlTextConverter::to_document(L"us-ascii", bad.data(), bad.size()), L"a\uFFFD\uFFFD");
}

TEST_F(XmlFile, OddLengthUtf16FileReportsTheDroppedByte) {
  // A hand-edited or cut-off UTF-16 file: the last byte is half a unit.
  CXmlDoc little;
  write("in.xml", std::string("\xFF\xFE<\0a\0/\0>\0\x41", 11));
  ASSERT_TRUE(little.load_file(wpath("in.xml")));
  EXPECT_EQ(little.document_text, L"<a/>");
  // The offset 10 counts the two mark bytes, so it is the file position of the leftover byte.
  EXPECT_EQ(entry_attribute(little.result_text, L"odd_byte_dropped", L"offset"), L"10");
  ASSERT_TRUE(little.save_file(wpath("out.xml")));
  // The saved file holds whole units only; the dropped byte does not come back.
  EXPECT_EQ(read("out.xml"), std::string("\xFF\xFE<\0a\0/\0>\0", 10));

  CXmlDoc big;
  // The big-endian file likewise ends with one extra byte at offset 10.
  write("in.xml", std::string("\xFE\xFF\0<\0a\0/\0>\0", 11));
  ASSERT_TRUE(big.load_file(wpath("in.xml")));
  EXPECT_EQ(big.document_text, L"<a/>");
  EXPECT_EQ(entry_attribute(big.result_text, L"odd_byte_dropped", L"offset"), L"10");

  // Whole units report nothing.
  CXmlDoc even;
  write("in.xml", std::string("\xFF\xFE<\0a\0/\0>\0", 10));
  ASSERT_TRUE(even.load_file(wpath("in.xml")));
  EXPECT_EQ(count_entries(even.result_text, L"odd_byte_dropped"), 0);
}
