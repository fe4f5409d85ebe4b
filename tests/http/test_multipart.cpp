// Multipart upload bodies: the split, the file-name checks, the streaming
// parser at every split point, and saving a spooled body into files.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/file_util.h"
#include "http/multipart_parser.h"
#include "support/temp_folder.h"

using namespace std::string_literals;

namespace {

// The delimiter lines in the body are "--" followed by this boundary.
const std::string kBoundary = "------------------------fcb249329439ec6a";

// Captured from curl 7.88 (-F file=@x.txt -F 'f2=@b c.bin' -F field=value).
// The first file's content holds a line that looks like a delimiter.
const std::string kCurlBody =
    "--------------------------fcb249329439ec6a\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"x.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "hello\r\n--not-a-boundary\r\nworld\n"
    "\r\n"
    "--------------------------fcb249329439ec6a\r\n"
    "Content-Disposition: form-data; name=\"f2\"; filename=\"b c.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "second file"
    "\r\n"
    "--------------------------fcb249329439ec6a\r\n"
    "Content-Disposition: form-data; name=\"field\"\r\n"
    "\r\n"
    "value"
    "\r\n"
    "--------------------------fcb249329439ec6a--\r\n";

// head is the part's header block without its closing blank line; data is every on_part_data chunk
// joined; ended and complete come from on_part_end.
struct recorded_part {
  std::string head, data;
  bool ended = false, complete = false;
};

// Records each callback and checks their order: a part may begin only after the previous one has
// ended, and data never arrives in empty chunks. Returning 0 lets the parse continue.
class recording_sink : public multipart_sink {
 public:
  int on_part_begin(const std::string& head) override {
    EXPECT_TRUE(parts.empty() || parts.back().ended) << "part began before the last one ended";
    parts.push_back({head, "", false, false});
    return 0;
  }
  int on_part_data(const char* bytes, size_t n) override {
    EXPECT_FALSE(parts.empty());
    EXPECT_GT(n, 0u);
    parts.back().data.append(bytes, n);
    return 0;
  }
  // complete is false when the body stopped before the part's closing delimiter.
  int on_part_end(bool complete) override {
    parts.back().ended = true;
    parts.back().complete = complete;
    return 0;
  }
  std::vector<recorded_part> parts;
};

// Heads keep the CR LF between header lines, and data excludes the CR LF that comes before each
// delimiter. So the first file keeps its bare LF and its fake delimiter line as content.
void expect_curl_parts(const std::vector<recorded_part>& parts, const std::string& where) {
  ASSERT_EQ(parts.size(), 3u) << where;
  EXPECT_EQ(parts[0].head,
            "Content-Disposition: form-data; name=\"file\"; filename=\"x.txt\"\r\nContent-Type: text/plain")
      << where;
  EXPECT_EQ(parts[0].data, "hello\r\n--not-a-boundary\r\nworld\n") << where;
  EXPECT_EQ(parts[1].data, "second file") << where;
  EXPECT_EQ(parts[2].head, "Content-Disposition: form-data; name=\"field\"") << where;
  EXPECT_EQ(parts[2].data, "value") << where;
  // The body ends with the closing delimiter, so every part must have ended complete.
  for (const auto& p : parts) EXPECT_TRUE(p.ended && p.complete) << where;
}

class temp_root : public test_support::temp_folder {
 public:
  // Upload folders in these tests sit under "/vod", so that folder is created up front; read and
  // exists take paths starting with "/" below the temp folder.
  temp_root() : test_support::temp_folder("velmora_mp") { std::filesystem::create_directory(path + "/vod"); }
  std::string read(const std::string& rel) const { return readFile(path + rel); }
  bool exists(const std::string& rel) const { return std::filesystem::exists(path + rel); }
};

// The caller owns the returned handle and must fclose it; on failure it is null, and the test has
// already recorded an EXPECT failure.
FILE* body_file(const std::string& body) {
  FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  if (f) std::fwrite(body.data(), 1, body.size(), f);
  return f;
}

}  // namespace

TEST(MultipartStream, CurlBodySplitAtEveryByte) {
  // The cut runs from 0 to size inclusive, so an empty first or second feed is covered, and every
  // delimiter and header is split at every byte.
  for (size_t cut = 0; cut <= kCurlBody.size(); ++cut) {
    recording_sink sink;
    multipart_stream parser(kBoundary, &sink);
    ASSERT_EQ(parser.feed(kCurlBody.data(), cut), 0);
    ASSERT_EQ(parser.feed(kCurlBody.data() + cut, kCurlBody.size() - cut), 0);
    // done() is already true once the closing delimiter has been read, before finish().
    EXPECT_TRUE(parser.done());
    ASSERT_EQ(parser.finish(), 0);
    expect_curl_parts(sink.parts, "cut at " + std::to_string(cut));
  }
}

TEST(MultipartStream, CurlBodyOneByteAtATimeAndInThirds) {
  recording_sink sink;
  multipart_stream parser(kBoundary, &sink);
  for (char c : kCurlBody) ASSERT_EQ(parser.feed(&c, 1), 0);
  ASSERT_EQ(parser.finish(), 0);
  expect_curl_parts(sink.parts, "bytewise");

  // Strides of 7 and 13 give a spread of cut pairs; b starts at a, so the middle feed can be
  // empty.
  for (size_t a = 1; a < kCurlBody.size(); a += 7) {
    for (size_t b = a; b < kCurlBody.size(); b += 13) {
      recording_sink s;
      multipart_stream p(kBoundary, &s);
      ASSERT_EQ(p.feed(kCurlBody.data(), a), 0);
      ASSERT_EQ(p.feed(kCurlBody.data() + a, b - a), 0);
      ASSERT_EQ(p.feed(kCurlBody.data() + b, kCurlBody.size() - b), 0);
      ASSERT_EQ(p.finish(), 0);
      expect_curl_parts(s.parts, "cuts " + std::to_string(a) + "," + std::to_string(b));
    }
  }
}

TEST(MultipartStream, PreambleEpilogueAndHeaderlessPart) {
  const std::string body =
      "preamble text --b not here\r\n--b\r\n\r\nno head\r\n--b  \r\nX: 1\r\n\r\n\r\n--b--\r\nepilogue --b\r\n";
  recording_sink sink;
  multipart_stream parser("b", &sink);
  ASSERT_EQ(parser.feed(body.data(), body.size()), 0);
  ASSERT_EQ(parser.finish(), 0);
  ASSERT_EQ(sink.parts.size(), 2u);
  EXPECT_EQ(sink.parts[0].head, "");
  EXPECT_EQ(sink.parts[0].data, "no head");
  EXPECT_EQ(sink.parts[1].head, "X: 1");
  EXPECT_EQ(sink.parts[1].data, "");  // empty content, delimiter right after the blank line
}

TEST(MultipartStream, MissingClosingDelimiterKeepsEverything) {
  // The trailing "\r\n--" could begin a delimiter; at finish it is given back as content and the
  // part ends incomplete.
  const std::string body = "--b\r\nH: v\r\n\r\ncontent up to the end\r\n--";
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    recording_sink sink;
    multipart_stream parser("b", &sink);
    ASSERT_EQ(parser.feed(body.data(), cut), 0);
    ASSERT_EQ(parser.feed(body.data() + cut, body.size() - cut), 0);
    ASSERT_EQ(parser.finish(), 0);
    ASSERT_EQ(sink.parts.size(), 1u);
    EXPECT_EQ(sink.parts[0].data, "content up to the end\r\n--");
    EXPECT_TRUE(sink.parts[0].ended);
    EXPECT_FALSE(sink.parts[0].complete);
  }
}

TEST(MultipartStream, BadBoundariesAndOversizedHeadsFail) {
  recording_sink sink;
  // Refused boundaries: empty, 71 bytes, containing CR LF, and containing a NUL. The next line
  // accepts 70 bytes, so 70 is the longest allowed.
  for (const std::string& boundary : {std::string(), std::string(71, 'a'), std::string("a\r\nb"),
                                      std::string("a\0b", 3)}) {
    multipart_stream parser(boundary, &sink);
    EXPECT_EQ(parser.feed("--a\r\n", 5), kMultipartMalformed);
  }
  EXPECT_TRUE(multipart_boundary_valid(std::string(70, 'a')));

  // A head that never ends is refused once it passes the cap, not buffered.
  multipart_stream parser("b", &sink);
  ASSERT_EQ(parser.feed("--b\r\n", 5), 0);
  std::string filler(4096, 'h');
  int rc = 0;
  // At most 8 × 4096 = 32768 head bytes with no blank line are fed; the loop stops at the first
  // nonzero result.
  for (int i = 0; i < 8 && rc == 0; ++i) rc = parser.feed(filler.data(), filler.size());
  EXPECT_EQ(rc, kMultipartMalformed);
  EXPECT_EQ(parser.feed("x", 1), kMultipartMalformed);  // stays failed

  // Endless transport padding after a delimiter.
  multipart_stream padded("b", &sink);
  // "--b" followed by 1000 spaces never reaches CR LF, so it is refused instead of buffered.
  std::string padding = "--b" + std::string(1000, ' ');
  EXPECT_EQ(padded.feed(padding.data(), padding.size()), kMultipartMalformed);
  // None of the failed parsers sharing this sink ever began a part.
  EXPECT_TRUE(sink.parts.empty());
}

TEST(MultipartStream, SinkErrorStopsTheParse) {
  struct refusing_sink : recording_sink {
    // Any nonzero return from a callback stops the parse; feed passes that value through, and
    // finish returns it again.
    int on_part_data(const char*, size_t) override { return 1006; }
  } sink;
  multipart_stream parser(kBoundary, &sink);
  EXPECT_EQ(parser.feed(kCurlBody.data(), kCurlBody.size()), 1006);
  EXPECT_EQ(parser.finish(), 1006);
}

TEST(MultipartSplit, CurlBodyAndClosingPiece) {
  auto parts = multipart_split(kCurlBody, kBoundary);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].rfind("Content-Disposition: form-data; name=\"file\"", 0), 0u);
  // The last piece keeps the end marker; the upload handler strips it.
  EXPECT_EQ(parts[2], "Content-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n--" + kBoundary + "--\r\n");

  // The empty piece between "--b\r\n" and "--b--" is dropped. Unlike the stream parser, the kept
  // piece retains the CR LF before the next delimiter.
  auto dropped = multipart_split("--b\r\nH\r\n\r\nx\r\n--b\r\n--b--", "b");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], "H\r\n\r\nx\r\n");

  // Text before the first delimiter comes back as its own piece.
  auto lead = multipart_split("junk--b\r\npart", "b");
  ASSERT_EQ(lead.size(), 2u);
  EXPECT_EQ(lead[0], "junk");

  EXPECT_TRUE(multipart_split(kCurlBody, "").empty());
  // The split uses the same 70-byte boundary limit as the stream parser.
  EXPECT_TRUE(multipart_split(kCurlBody, std::string(71, '-')).empty());
}

TEST(UploadFileName, Table) {
  // The filename may be quoted or bare. A bare name ends at ';' or at the end of its header line,
  // and "filename=" inside another parameter's quoted value does not count. Empty, unterminated,
  // control characters, path separators, "." or "..", and names longer than 255 bytes are refused;
  // exactly 255 is accepted.
  struct row {
    std::string head;
    bool ok;
    std::string name;
  } rows[] = {
      {"Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"", true, "a.txt"},
      {"Content-Disposition: form-data; name=\"f\"; filename=a.txt", true, "a.txt"},
      {"Content-Disposition: form-data; filename=a.txt; size=3\r\nX: y", true, "a.txt"},
      {"Content-Disposition: form-data; filename=\"b c.bin\"\r\nContent-Type: x", true, "b c.bin"},
      {"Content-Disposition: form-data; filename=\"\xe4\xbd\xa0\xe5\xa5\xbd.txt\"", true,
       "\xe4\xbd\xa0\xe5\xa5\xbd.txt"},
      {"Content-Disposition: form-data; name=\"xfilename=evil\"; filename=\"ok.txt\"", true, "ok.txt"},
      {"Content-Disposition: form-data; name=\"f\"", false, ""},
      {"Content-Disposition: form-data; filename=\"\"", false, ""},
      {"Content-Disposition: form-data; filename=", false, ""},
      {"Content-Disposition: form-data; filename=\"a.txt", false, ""},
      {"Content-Disposition: form-data; filename=\"a\r\nX: \"", false, ""},
      {"Content-Disposition: form-data; filename=\"../../etc/passwd\"", false, ""},
      {"Content-Disposition: form-data; filename=\"..\"", false, ""},
      {"Content-Disposition: form-data; filename=\".\"", false, ""},
      {"Content-Disposition: form-data; filename=\"sub/a.txt\"", false, ""},
      {"Content-Disposition: form-data; filename=\"C:\\\\Users\\\\a.txt\"", false, ""},
      {"Content-Disposition: form-data; filename=\"/etc/passwd\"", false, ""},
      {"Content-Disposition: form-data; filename=\"a\tb\"", false, ""},
      {"Content-Disposition: form-data; filename=\"a\0b\""s, false, ""},
      {"Content-Disposition: form-data; filename=\"" + std::string(256, 'n') + "\"", false, ""},
      {"Content-Disposition: form-data; filename=\"" + std::string(255, 'n') + "\"", true, std::string(255, 'n')},
  };
  for (const auto& r : rows) {
    // On refusal the name is not checked; only accepted rows compare it.
    std::string name = "untouched";
    EXPECT_EQ(upload_file_name(r.head, name), r.ok) << r.head;
    if (r.ok) {
      EXPECT_EQ(name, r.name) << r.head;
    }
  }
}

TEST(UploadTarget, UniqueNamesFoldersAndRefusals) {
  temp_root root;
  const std::string head = "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"";
  std::string name;
  std::wstring path;
  ASSERT_EQ(upload_target_in(root.wide(), "/vod", head, name, path), 0);
  EXPECT_EQ(name, "a.txt");
  EXPECT_EQ(native_path(path), root.path + "/vod/a.txt");
  // Creating a.txt forces the next call to pick "a(1).txt", with the counter placed before the
  // extension; the trailing slash in "/vod/" does not change the folder.
  ASSERT_EQ(writeFile(path, "1"), 0);
  ASSERT_EQ(upload_target_in(root.wide(), "/vod/", head, name, path), 0);
  EXPECT_EQ(name, "a(1).txt");

  // Missing nested folders are created below root.
  ASSERT_EQ(upload_target_in(root.wide(), "/vod/new/dir", head, name, path), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root.path + "/vod/new/dir"));
  EXPECT_EQ(native_path(path), root.path + "/vod/new/dir/a.txt");

  // Each of these returns 2018: an empty folder, no leading slash, ".." with either kind of slash,
  // a control byte, and a path leading out of root.
  for (const std::string folder : {"", "vod", "/vod/../..", "/vod/..", "/vod/a\\..\\..", "/vod/\x01x",
                                   "/ims/../../../tmp"}) {
    EXPECT_EQ(upload_target_in(root.wide(), folder, head, name, path), 2018) << folder;
  }
  // The refused escape left nothing behind below root.
  EXPECT_FALSE(root.exists("/tmp"));
  // A head without a filename, and one whose name holds the bytes shown, get the same 2018 as the
  // bad folders.
  EXPECT_EQ(upload_target_in(root.wide(), "/vod", "Content-Disposition: form-data; name=\"f\"", name, path), 2018);
  EXPECT_EQ(upload_target_in(root.wide(), "/vod", "Content-Disposition: form-data; filename=\"\xff\xfe.txt\"",
                             name, path),
            2018);
}

TEST(MultipartSave, CurlBodyAtManyBlockSizes) {
  temp_root root;
  std::vector<size_t> sizes;
  // Block sizes 1 to 80 put the read boundary at many points inside delimiters and heads; size
  // minus one and kMultipartSaveBlock are added. Each size saves into its own folder so names
  // never collide.
  for (size_t s = 1; s <= 80; ++s) sizes.push_back(s);
  sizes.push_back(kCurlBody.size() - 1);
  sizes.push_back(kMultipartSaveBlock);
  for (size_t block : sizes) {
    std::string folder = "/vod/b" + std::to_string(block);
    FILE* body = body_file(kCurlBody);
    ASSERT_NE(body, nullptr);
    std::string names;
    EXPECT_EQ(multipart_save_in(root.wide(), body, folder, kBoundary, names, block), 0) << block;
    std::fclose(body);
    // Each saved file name is followed by CR LF; the plain "field" part writes no file and adds no
    // name.
    EXPECT_EQ(names, "x.txt\r\nb c.bin\r\n") << block;
    EXPECT_EQ(root.read(folder + "/x.txt"), "hello\r\n--not-a-boundary\r\nworld\n") << block;
    EXPECT_EQ(root.read(folder + "/b c.bin"), "second file") << block;
  }
  // The same names again get fresh names, and the old files stay.
  FILE* body = body_file(kCurlBody);
  std::string names;
  EXPECT_EQ(multipart_save_in(root.wide(), body, "/vod/b1", kBoundary, names, 4096), 0);
  std::fclose(body);
  EXPECT_EQ(names, "x(1).txt\r\nb c(1).bin\r\n");
}

TEST(MultipartSave, DelimiterStraddlingTwoLargeBlocks) {
  temp_root root;
  // With content sized block minus head minus 3, the first read ends with "\r\n-" and the second
  // starts "-q--", so the delimiter crosses reads.
  const size_t block = 65536;
  std::string head = "--q\r\nContent-Disposition: form-data; filename=\"big.bin\"\r\n\r\n";
  std::string content(block - head.size() - 3, 'z');  // "\r\n--q" begins 3 bytes before the block end
  std::string body = head + content + "\r\n--q--\r\n";
  FILE* f = body_file(body);
  std::string names;
  EXPECT_EQ(multipart_save_in(root.wide(), f, "/vod", "q", names, block), 0);
  std::fclose(f);
  EXPECT_EQ(names, "big.bin\r\n");
  EXPECT_EQ(root.read("/vod/big.bin"), content);
}

TEST(MultipartSave, MissingCloseUnsafeNamesAndMalformedHeads) {
  temp_root root;
  std::string body =
      "--b\r\nContent-Disposition: form-data; filename=\"../escape.txt\"\r\n\r\nevil\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"plain\"\r\n\r\nfield\r\n"
      "--b\r\nContent-Disposition: form-data; filename=\"good.txt\"\r\n\r\nkept to the end";
  FILE* f = body_file(body);
  std::string names;
  // A 7-byte block splits every head and delimiter across reads.
  EXPECT_EQ(multipart_save_in(root.wide(), f, "/vod", "b", names, 7), 0);
  std::fclose(f);
  EXPECT_EQ(names, "good.txt\r\n");
  EXPECT_EQ(root.read("/vod/good.txt"), "kept to the end");
  EXPECT_FALSE(root.exists("/escape.txt"));
  // The escaping file landed neither below root nor in the system's /tmp.
  EXPECT_FALSE(std::filesystem::exists("/tmp/escape.txt") && readFile(std::string("/tmp/escape.txt")) == "evil");

  // One complete file, then a head longer than kMultipartMaxHead: the call still returns 0 and
  // keeps the file written before the bad head.
  std::string malformed = "--b\r\nContent-Disposition: form-data; filename=\"one.txt\"\r\n\r\n1\r\n--b\r\n" +
                          std::string(kMultipartMaxHead + 10, 'h');
  f = body_file(malformed);
  names.clear();
  EXPECT_EQ(multipart_save_in(root.wide(), f, "/vod", "b", names, 1000), 0);
  std::fclose(f);
  EXPECT_EQ(names, "one.txt\r\n");

  names.clear();
  // A null FILE* gives 1007.
  EXPECT_EQ(multipart_save_in(root.wide(), nullptr, "/vod", "b", names), 1007);

  // A folder that cannot be created below root (a file is in the way).
  ASSERT_EQ(writeFile(root.wide() + L"/vod/file", "x"), 0);
  f = body_file("--b\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nx\r\n--b--\r\n");
  names.clear();
  // The folder cannot be created because "/vod/file" is a regular file; the call still returns 0
  // and reports no names.
  EXPECT_EQ(multipart_save_in(root.wide(), f, "/vod/file/sub", "b", names), 0);
  std::fclose(f);
  EXPECT_EQ(names, "");
}
