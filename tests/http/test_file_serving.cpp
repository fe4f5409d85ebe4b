// Plain-file answers: validators and download heads, home pages, recorded
// segments and listings, and uploads held in memory. Paths that try to leave
// their folder are refused throughout.
#include <stdlib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "foundation/config.h"
#include "foundation/digest.h"
#include "foundation/file_util.h"
#include "http/file_download.h"
#include "http/rec_request.h"
#include "http/upload_request.h"
#include "net/send_buffer.h"
#include "support/temp_folder.h"

namespace {

// Each temporary folder in this file shares one name prefix.
struct temp_folder : test_support::temp_folder {
  temp_folder() : test_support::temp_folder("velmora_fs") {}
};

// This is the same generator as in the range tests: i * 131 covers each byte value per 256-byte
// block and i / 256 shifts each block, so a misplaced slice differs from the expected one.
std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return s;
}

// read_block appends to one buffer, so the loop gathers the whole body. The code that ends the
// loop is not checked here.
std::string drain(HttpFile& file) {
  Brennick::tcp_send_data* out = Brennick::new_tcp_send_data();
  out->add_ref();
  int rc;
  while ((rc = file.read_block(out)) == 0) {
  }
  std::string bytes(reinterpret_cast<const char*>(out->data), out->len);
  out->release();
  return bytes;
}

// Builds a GET request with the given headers; its version is echoed in the answer's status line.
HttpPackage request_with(const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& version = "HTTP/1.1") {
  HttpPackage request;
  request.set_method("GET");
  request.set_version(version);
  for (const auto& [name, value] : headers) request.add_header(name, value);
  return request;
}

// The line must be bounded by CRLF on both sides, so a header that only starts with the text, for
// example one with a longer value, does not match. The status line has no CRLF before it and is
// checked with rfind instead.
bool has_header(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

}  // namespace

// served_file_path joins the root with the request path. It returns an empty result for any path
// with . or .. pieces, percent-encoded dots, backslashes or control bytes, for a path without a
// leading slash or an empty path, and for an empty root.
TEST(FileDownload, ServedPathStaysUnderRoot) {
  const std::wstring root = L"/srv/app";
  EXPECT_EQ(served_file_path(root, "/vod/a.mp4"), L"/srv/app/vod/a.mp4");
  EXPECT_EQ(served_file_path(root, "/vod/sub/b c.mp4"), L"/srv/app/vod/sub/b c.mp4");
  const char* refused[] = {
      "/vod/../config.xml", "/vod/..",       "/vod/./a.mp4", "/vod/%2e%2e/x",
      "/vod/a\\..\\..\\b",  "vod/a.mp4",     "",             "/vod/a\x01.mp4",
  };
  for (const char* path : refused) EXPECT_EQ(served_file_path(root, path), L"") << path;
  EXPECT_EQ(served_file_path(L"", "/vod/a.mp4"), L"");
}

TEST(FileDownload, Validators) {
  temp_folder dir;
  std::wstring file = dir.file("a.txt", "x");
  file_validators v = file_validators_of(file);
  ASSERT_FALSE(v.last_modified.empty());
  // The tag is 34 characters: 32 hex digits in double quotes.
  EXPECT_EQ(v.etag.size(), 34u);
  EXPECT_EQ(v.etag.front(), '"');
  // Either validator alone is enough for a match, while two empty ones never match.
  EXPECT_TRUE(validators_match(v, v.etag, ""));
  EXPECT_TRUE(validators_match(v, "", v.last_modified));
  EXPECT_FALSE(validators_match(v, "", ""));
  EXPECT_FALSE(validators_match(v, "\"other\"", "Thu, 01 Jan 1970 00:00:00 GMT"));
  // A missing file still has a tag (of the empty text) but no date to match.
  file_validators missing = file_validators_of(dir.wide("none"));
  EXPECT_EQ(missing.last_modified, "");
  EXPECT_FALSE(validators_match(missing, "", ""));
  EXPECT_FALSE(validators_match(missing, missing.etag, ""));

}

TEST(FileDownload, RangesHeadsAndRefusals) {
  temp_folder dir;
  const std::string bytes = pattern_bytes(1000);
  std::wstring local = dir.file("a.mp4", bytes);
  // 300-byte chunks split the full 1000-byte body into four reads.
  g_http_config.httpchunk = 300;
  const file_validators v = file_validators_of(local);

  struct row {
    std::vector<std::pair<std::string, std::string>> headers;
    int result;
    const char* status_line;
    const char* content_range;  // null: no header
    size_t start, length;
  } rows[] = {
      {{}, 0, "HTTP/1.1 200 OK", nullptr, 0, 1000},
      {{{"Range", "bytes=0-99"}}, 0, "HTTP/1.1 206 Partial Content", "Content-Range: bytes 0-99/1000", 0, 100},
      {{{"Range", "bytes=500-"}}, 0, "HTTP/1.1 206 Partial Content", "Content-Range: bytes 500-999/1000", 500, 500},
      {{{"Range", "bytes=-100"}}, 0, "HTTP/1.1 206 Partial Content", "Content-Range: bytes 900-999/1000", 900, 100},
      {{{"Range", "bytes=0-"}}, 0, "HTTP/1.1 200 OK", nullptr, 0, 1000},
      {{{"Range", "bytes=990-5000"}}, 0, "HTTP/1.1 206 Partial Content", "Content-Range: bytes 990-999/1000", 990,
       10},
      {{{"Range", "bytes=0-1,5-6"}}, 0, "HTTP/1.1 200 OK", nullptr, 0, 1000},
      {{{"Range", "items=0-1"}}, 0, "HTTP/1.1 200 OK", nullptr, 0, 1000},
      // If-Range: the range applies only to the copy the client has.
      {{{"Range", "bytes=100-"}, {"If-Range", v.etag}}, 0, "HTTP/1.1 206 Partial Content",
       "Content-Range: bytes 100-999/1000", 100, 900},
      {{{"Range", "bytes=100-"}, {"If-Range", v.last_modified}}, 0, "HTTP/1.1 206 Partial Content",
       "Content-Range: bytes 100-999/1000", 100, 900},
      {{{"Range", "bytes=100-"}, {"If-Range", "\"other\""}}, 0, "HTTP/1.1 200 OK", nullptr, 0, 1000},
      {{{"Range", "bytes=100-"}, {"If-Range", "W/" + v.etag}}, 0, "HTTP/1.1 200 OK", nullptr, 0, 1000},
      {{{"Range", "bytes=100-"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 0, "HTTP/1.1 200 OK", nullptr, 0,
       1000},
      // Conditions that hold: 304 with the validators, nothing opened.
      {{{"If-None-Match", v.etag}}, 304, "HTTP/1.1 304 Not Modified", nullptr, 0, 0},
      {{{"If-None-Match", "W/" + v.etag}}, 304, "HTTP/1.1 304 Not Modified", nullptr, 0, 0},
      {{{"If-None-Match", "\"a\", " + v.etag + ", \"b\""}}, 304, "HTTP/1.1 304 Not Modified", nullptr, 0, 0},
      {{{"If-None-Match", "*"}}, 304, "HTTP/1.1 304 Not Modified", nullptr, 0, 0},
      {{{"If-Modified-Since", v.last_modified}}, 304, "HTTP/1.1 304 Not Modified", nullptr, 0, 0},
      // If-None-Match decides alone when present.
      {{{"If-None-Match", "\"a\""}, {"If-Modified-Since", v.last_modified}}, 0, "HTTP/1.1 200 OK", nullptr, 0,
       1000},
      {{{"Range", "bytes=1000-"}}, 2003, "HTTP/1.1 416 Requested range not satisfiable",
       "Content-Range: bytes */1000", 0, 0},
      {{{"Range", "bytes=600-500"}}, 2003, "HTTP/1.1 416 Requested range not satisfiable",
       "Content-Range: bytes */1000", 0, 0},
      {{{"Range", "bytes=-"}}, 2003, "HTTP/1.1 400 Bad Request(number)", nullptr, 0, 0},
  };
  // In the rows above, If-Range with a weak tag or an old date drops the range and sends the whole
  // file. If-None-Match accepts a weak tag, a list or *, and when it is present a matching
  // If-Modified-Since is ignored.
  for (const row& r : rows) {
    HttpPackage request = request_with(r.headers);
    // The label for failure messages is the first header's value, or "plain" when there are no
    // headers.
    const std::string name = r.headers.empty() ? "plain" : r.headers[0].second;
    HttpFile file;
    std::string head;
    http_status_pair status;
    // prepare_download writes the whole head into head. On success it leaves file open at the
    // chosen range.
    int rc = prepare_download(file, local, request, "video/mp4", "", head, status);
    ASSERT_EQ(rc, r.result) << name;
    EXPECT_EQ(head.rfind(r.status_line, 0), 0u) << head;
    if (r.content_range) EXPECT_TRUE(has_header(head, r.content_range)) << head;
    else EXPECT_EQ(head.find("Content-Range"), std::string::npos) << head;
    // Every head, refusals included, ends with the blank line.
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
    // Refusals open nothing, and only the 304 answer carries the ETag.
    if (rc != 0) {
      EXPECT_EQ(file.file, nullptr);
      EXPECT_EQ(has_header(head, "ETag: " + v.etag), rc == 304) << head;
      continue;
    }
    EXPECT_TRUE(has_header(head, "Content-Length: " + std::to_string(r.length))) << head;
    EXPECT_TRUE(has_header(head, "Content-Type: video/mp4"));
    EXPECT_TRUE(has_header(head, "Accept-Ranges: bytes")) << head;
    EXPECT_TRUE(has_header(head, "ETag: " + v.etag));
    EXPECT_TRUE(has_header(head, "Last-Modified: " + v.last_modified));
    // The body must be exactly the range the head announced.
    EXPECT_TRUE(drain(file) == bytes.substr(r.start, r.length)) << name;
  }

  // Missing files answer 404 and are never "not modified", whatever tag the
  // client guesses; folders and refused paths cannot be opened.
  {
    HttpFile file;
    std::string head;
    http_status_pair status;
    // The guess is the tag a missing file has, the quoted MD5 of the empty text, yet the answer is
    // still 404 and never 304.
    HttpPackage guess = request_with({{"If-None-Match", "\"" + md5_hex("") + "\""}});
    EXPECT_EQ(prepare_download(file, dir.wide("missing.mp4"), guess, "video/mp4", "", head, status), 404);
    EXPECT_EQ(head.rfind("HTTP/1.1 404 Not found\r\n", 0), 0u) << head;
  }
  // The folder itself and an empty path both fail to open, giving 1006 with status 500.
  for (const std::wstring& path : {dir.wide(), std::wstring()}) {
    HttpFile file;
    std::string head;
    http_status_pair status;
    EXPECT_EQ(prepare_download(file, path, request_with({}), "video/mp4", "", head, status), 1006);
    EXPECT_EQ(status.code + " " + status.reason, "500 open file failed");
  }

  // HTTP/1.0 heads carry the close mark.
  HttpFile file;
  std::string head;
  http_status_pair status;
  // An HTTP/1.0 request gets an HTTP/1.0 status line and Connection: Close.
  ASSERT_EQ(prepare_download(file, local, request_with({}, "HTTP/1.0"), "video/mp4", "", head, status), 0);
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_TRUE(has_header(head, "Connection: Close"));
  ResetConfig();
}

TEST(FileDownload, EntityTagChangesWithinTheSameSecond) {
  temp_folder dir;
  std::wstring local = dir.file("a.bin", "first");
  const std::string name = dir.path + "/a.bin";
  // Both writes get the same whole second, 1700000000, with 0.1 s and then 0.9 s added.
  // Last-Modified shows whole seconds only, so only the tag can tell the two versions apart.
  struct timespec times[2] = {{1700000000, 100000000}, {1700000000, 100000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
  const file_validators before = file_validators_of(local);
  {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << "second!";
  }
  times[0].tv_nsec = times[1].tv_nsec = 900000000;
  ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
  const file_validators after = file_validators_of(local);
  EXPECT_EQ(before.last_modified, after.last_modified);
  // The date text is the same but the tag differs, so a cached copy of "first" is not taken for
  // "second!".
  EXPECT_NE(before.etag, after.etag);
}

TEST(FileDownload, HomeContentTypesMatchWholeExtensions) {
  struct row {
    const char* path;
    const char* type;
  } rows[] = {{"/", "text/html"}, {"/a.html", "text/html"}, {"/a.htm", "text/html"},
              {"/app.js", "text/javascript"}, {"/app.json", "application/json"}, {"/s.css", "text/css"},
              {"/x.jsx", ""}, {"/a.html.bak", ""}, {"/dir.js/file", ""}, {"/noext", ""}};
  // Only the whole last extension counts: .jsx, .html.bak, a folder called dir.js and a name
  // without an extension get no type, while / counts as an HTML page.
  for (const row& r : rows) EXPECT_EQ(home_content_type(r.path), r.type) << r.path;
}

TEST(FileDownload, HomePagesAreFilesToo) {
  temp_folder dir;
  std::wstring page = dir.file("index.html", "<html>hi</html>");
  std::wstring empty = dir.file("empty.html", "");
  HttpFile file;
  std::string head;
  http_status_pair status;
  // The last argument marks a home page. Ranges still apply, so bytes=6-7 of <html>hi</html> is
  // "hi".
  ASSERT_EQ(prepare_download(file, page, request_with({{"Range", "bytes=6-7"}}), "text/html", "", head, status,
                             true),
            0);
  EXPECT_EQ(head.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << head;
  EXPECT_EQ(drain(file), "hi");
  // An empty home page file answers 404 rather than an empty 200.
  EXPECT_EQ(prepare_download(file, empty, request_with({}), "text/html", "", head, status, true), 404);
  EXPECT_EQ(head.rfind("HTTP/1.1 404 Not found\r\n", 0), 0u) << head;
}

TEST(RecRequest, ClassifyAndPieces) {
  // Routes follow the extension: .mp4 goes to mp4, .m3u8 and .mpd to playlist, .ts and .m4v to
  // segment, and anything else to other.
  EXPECT_EQ(classify_rec_path("/rec/h/live/cam1/x.mp4"), rec_route::mp4);
  EXPECT_EQ(classify_rec_path("/rec/h/live/cam1.m3u8"), rec_route::playlist);
  EXPECT_EQ(classify_rec_path("/rec/h/live/cam1/a.mpd"), rec_route::playlist);
  EXPECT_EQ(classify_rec_path("/rec/h/live/cam1/a/b/c/7.ts"), rec_route::segment);
  EXPECT_EQ(classify_rec_path("/rec/h/live/cam1/v.m4v"), rec_route::segment);
  EXPECT_EQ(classify_rec_path("/rec/h/live/cam1"), rec_route::other);
  // The path is split on /. The leading empty piece and a trailing one are dropped, while an empty
  // piece inside is kept.
  EXPECT_EQ(rec_path_pieces("/rec/h/"), (std::vector<std::string>{"rec", "h"}));
  EXPECT_EQ(rec_path_pieces("/rec/h//x"), (std::vector<std::string>{"rec", "h", "", "x"}));
}

TEST(RecRequest, SegmentsFromBoxFilesAndPlainFiles) {
  temp_folder dir;
  const std::wstring module = dir.wide() + L"/";
  const std::wstring record = module + L"rec/";
  const std::string box = pattern_bytes(6000);
  dir.file("rec/h/live/cam1/c.ts", box);
  // c.ts is a container and c.info is its index; 7.ts is 2048 bytes at offset 1000.
  dir.file("rec/h/live/cam1/c.info", "6.ts|1000|0\r\n7.ts|2048|1000\r\n");

  rec_segment segment;
  // In /rec/h/live/cam1/a/b/c/7.ts the a and b pieces are dropped and c names the container, so
  // the local name is rec/h/live/cam1/c/7.ts under the module folder.
  ASSERT_EQ(locate_rec_segment(module, record, "/rec/h/live/cam1/a/b/c/7.ts", segment), 0);
  EXPECT_EQ(segment.content_type, "video/MP2T");
  EXPECT_TRUE(segment.ts);
  EXPECT_EQ(segment.local_name, module + L"rec/h/live/cam1/c/7.ts");
  HttpFile file;
  ASSERT_EQ(open_rec_box_entry(file, segment), 0);
  EXPECT_EQ(file.remaining, 2048u);
  // 700-byte chunks read the 2048-byte entry in three blocks.
  g_http_config.httpchunk = 700;
  EXPECT_TRUE(drain(file) == box.substr(1000, 2048));
  ResetConfig();

  // Locating succeeds for any name of this shape. 9.ts is missing only from the index, so opening
  // fails with 1006 and nothing stays open.
  ASSERT_EQ(locate_rec_segment(module, record, "/rec/h/live/cam1/a/b/c/9.ts", segment), 0);
  EXPECT_EQ(open_rec_box_entry(file, segment), 1006);
  EXPECT_EQ(file.file, nullptr);

  // Too few or too many pieces before the file name, or an .mp4 path, do not make a segment and
  // give 400.
  for (const char* bad : {"/rec/h/live/cam1/b/c/7.ts", "/rec/h/live/cam1/a/b/c/d/7.ts", "/rec/h/x.mp4"})
    EXPECT_EQ(locate_rec_segment(module, record, bad, segment), 400) << bad;

  ASSERT_EQ(locate_rec_segment(module, record, "/rec/h/live/cam1/v.m4v", segment), 0);
  EXPECT_EQ(segment.content_type, "video/mp4");
  EXPECT_FALSE(segment.dash);
  // v.m4v under /rec/h/live/cam1 is not marked dash, while /rec/rec/live/a.m4a is. The latter maps
  // to record + rec/live/a.m4a instead of the module folder.
  ASSERT_EQ(locate_rec_segment(module, record, "/rec/rec/live/a.m4a", segment), 0);
  EXPECT_EQ(segment.content_type, "audio/mp4");
  EXPECT_TRUE(segment.dash);
  EXPECT_EQ(segment.local_name, record + L"rec/live/a.m4a");

  rec_segment no_slash;
  no_slash.local_name = L"7.ts";
  // A local name with no folder part is refused with 400.
  EXPECT_EQ(open_rec_box_entry(file, no_slash), 400);
}

TEST(RecRequest, Listings) {
  temp_folder dir;
  dir.file("rec/h/live/cam1/a.mp4", "x");
  dir.file("rec/h/live/cam1/b.mpd", "x");
  dir.file("rec/h/live/cam1/c.m3u8", "x");
  dir.file("rec/h/live/cam1/d.mp4.m3u8", "x");
  dir.file("rec/h/live/cam1/notes.txt", "x");
  dir.file("rec/h/live/cam2/a.mp4", "x");
  // This folder has a name that looks like a recording, and the file list must leave it out.
  createDirectory(dir.wide("rec/h/live/cam1/sub.mp4"));

  std::string json, error;
  // An empty stream name lists subfolders under dirs. Their order is not fixed, so the test sorts
  // them.
  ASSERT_TRUE(build_rec_listing(dir.wide("rec/h/live"), L"", json, error));
  Json::Value root;
  Json::Reader().parse(json, root);
  ASSERT_TRUE(root["dirs"].isArray());
  std::vector<std::string> dirs;
  for (const auto& d : root["dirs"]) dirs.push_back(d.asString());
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"cam1", "cam2"}));

  ASSERT_TRUE(build_rec_listing(dir.wide("rec/h/live/cam1"), L"cam1", json, error));
  Json::Reader().parse(json, root);
  ASSERT_TRUE(root["files"].isArray());
  std::multiset<std::string> files;
  // Files are filtered by name: notes.txt and the folder sub.mp4 are left out, and d.mp4.m3u8
  // passes two filters, so it is listed twice.
  for (const auto& f : root["files"]) files.insert(f.asString());
  // A name matching two filters is listed twice; folders never are.
  EXPECT_EQ(files, (std::multiset<std::string>{"a.mp4", "b.mpd", "c.m3u8", "d.mp4.m3u8", "d.mp4.m3u8"}));

  // A folder that does not exist still succeeds, with dirs or files present but null.
  ASSERT_TRUE(build_rec_listing(dir.wide("rec/h/none"), L"", json, error));
  Json::Reader().parse(json, root);
  EXPECT_TRUE(root.isMember("dirs"));
  EXPECT_TRUE(root["dirs"].isNull());
  ASSERT_TRUE(build_rec_listing(dir.wide("rec/h/none"), L"none", json, error));
  Json::Reader().parse(json, root);
  EXPECT_TRUE(root["files"].isNull());
}

TEST(UploadRequest, Boundary) {
  struct row {
    const char* content_type;
    const char* boundary;
  } rows[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data; boundary=\"abc\"", "abc"},
      {"multipart/form-data; boundary=abc; charset=utf-8", "abc"},
      {"multipart/form-data; boundary=\"a b\" ", "a b"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=\"", "\""},
  };
  // Quotes around the value are dropped and parameters after ; are ignored. A quoted value keeps
  // its space, no boundary gives an empty result, and a lone quote is kept as the value.
  for (const row& r : rows) EXPECT_EQ(multipart_boundary_of(r.content_type), r.boundary) << r.content_type;
}

namespace {

std::string part(const std::string& head, const std::string& content, const std::string& boundary = "XyZ") {
  // Builds a part: the delimiter line, the part head, a blank line, the content, then the CRLF
  // that belongs to the next delimiter.
  return "--" + boundary + "\r\n" + head + "\r\n\r\n" + content + "\r\n";
}
const std::string kClose = "--XyZ--\r\n";

}  // namespace

TEST(UploadRequest, StoresPartsExactly) {
  temp_folder dir;
  createDirectory(dir.wide("vod"));  // made beside the program at start-up
  // The content holds a CRLF and then --XyZnot, which starts like a delimiter. The part must still
  // be stored byte for byte.
  const std::string first = "line one\r\n--XyZnot\r\nend";
  const std::string second = pattern_bytes(5000);
  const std::string body = part("Content-Disposition: form-data; name=\"a\"; filename=\"a.txt\"", first) +
                           part("Content-Type: application/octet-stream\r\n"
                                "Content-Disposition: form-data; name=\"b\"; filename=\"b c.bin\"",
                                second) +
                           kClose;
  std::string names;
  // Stored names come back joined by CRLF, in part order.
  ASSERT_EQ(store_upload_parts(dir.wide(), "/vod", body, "XyZ", names), 0);
  EXPECT_EQ(names, "a.txt\r\nb c.bin\r\n");
  EXPECT_EQ(readFile(dir.wide("vod/a.txt")), first);
  EXPECT_TRUE(readFile(dir.wide("vod/b c.bin")) == second);

  // The same name again becomes name(1).ext; a sub-folder is created.
  names.clear();
  // A second a.txt in the same folder becomes a(1).txt instead of replacing the first.
  ASSERT_EQ(store_upload_parts(dir.wide(), "/vod", part("Content-Disposition: form-data; filename=\"a.txt\"", "2") + kClose,
                               "XyZ", names),
            0);
  EXPECT_EQ(names, "a(1).txt\r\n");
  names.clear();
  // A folder not yet present, vod/new/sub, is created. This body ends with --XyZ-- and no line end
  // after it.
  ASSERT_EQ(store_upload_parts(dir.wide(), "/vod/new/sub",
                               part("Content-Disposition: form-data; filename=\"x.bin\"", "3") + "--XyZ--", "XyZ",
                               names),
            0);
  EXPECT_EQ(names, "x.bin\r\n");
  EXPECT_EQ(readFile(dir.wide("vod/new/sub/x.bin")), "3");  // closing delimiter without line end
}

TEST(UploadRequest, RefusalsAndSkips) {
  temp_folder dir;
  createDirectory(dir.wide("vod"));
  createDirectory(dir.wide("ims"));
  std::string names;
  // An empty body, and a body with only the closing delimiter, both give 2003.
  EXPECT_EQ(store_upload_parts(dir.wide(), "/vod", "", "XyZ", names), 2003);
  EXPECT_EQ(store_upload_parts(dir.wide(), "/vod", "--XyZ--", "XyZ", names), 2003);

  // A part without a file name stops processing; earlier parts stay stored.
  std::string body = part("Content-Disposition: form-data; filename=\"k.txt\"", "kept") +
                     part("Content-Disposition: form-data; name=\"field\"", "value") +
                     part("Content-Disposition: form-data; filename=\"never.txt\"", "x") + kClose;
  names.clear();
  // The field part has no file name, so processing stops with 2018 after k.txt is stored and
  // before never.txt.
  EXPECT_EQ(store_upload_parts(dir.wide(), "/ims", body, "XyZ", names), 2018);
  EXPECT_EQ(readFile(dir.wide("ims/k.txt")), "kept");
  EXPECT_FALSE(fileExists(dir.wide("ims/never.txt")));

  // Names and folders that would leave the upload folder.
  const char* bad_names[] = {"../../etc/x", "..", "a/b.txt", "a\\b.txt", "", "x\x01.txt"};
  for (const char* name : bad_names) {
    names.clear();
    std::string head = std::string("Content-Disposition: form-data; filename=\"") + name + "\"";
    // Names with folders, .., backslashes or control bytes, and an empty name, give 2018 and store
    // nothing.
    EXPECT_EQ(store_upload_parts(dir.wide(), "/vod", part(head, "x") + kClose, "XyZ", names), 2018) << name;
    EXPECT_EQ(names, "");
  }
  const std::string f_part = part("Content-Disposition: form-data; filename=\"f.txt\"", "x") + kClose;
  for (const char* folder : {"/vod/../..", "/vod/..", "/vod/..\\x", "vod", "/vod/a\x01"}) {
    names.clear();
    // Folders that climb out, that contain backslashes or control bytes, or that lack a leading
    // slash give 2018 as well.
    EXPECT_EQ(store_upload_parts(dir.wide(), folder, f_part, "XyZ", names), 2018) << folder;
  }
  // The request parser decoded the path already: "%2e%2e" here is a plain name.
  names.clear();
  // The path arrives already decoded, so %2e%2e is a literal folder name inside vod, and nothing
  // lands beside the temporary folder.
  EXPECT_EQ(store_upload_parts(dir.wide(), "/vod/%2e%2e", f_part, "XyZ", names), 0);
  EXPECT_TRUE(fileExists(dir.wide("vod/%2e%2e/f.txt")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path).parent_path() / "f.txt"));

  // Parts without a blank line or without header lines are skipped.
  names.clear();
  // A part with no blank line after its head, or with no head lines, is skipped: the result is 0
  // and no names are returned.
  EXPECT_EQ(store_upload_parts(dir.wide(), "/vod", "--XyZ\r\nno blank line\r\n" + kClose, "XyZ", names), 0);
  EXPECT_EQ(names, "");
  EXPECT_EQ(store_upload_parts(dir.wide(), "/vod", "--XyZ\r\n\r\n\r\ncontent\r\n" + kClose, "XyZ", names), 0);
  EXPECT_EQ(names, "");
}
