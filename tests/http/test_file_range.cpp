// Byte ranges, block reading and indexed sections of files sent over HTTP.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundation/config.h"
#include "foundation/file_util.h"
#include "http/file_range.h"
#include "net/send_buffer.h"
#include "support/temp_folder.h"

namespace {

// Each temporary folder in this file uses the same name prefix.
struct temp_folder : test_support::temp_folder {
  temp_folder() : test_support::temp_folder("velmora_fr") {}
};

std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  // 131 is odd, so i * 131 runs through all 256 byte values in each block of 256, and i / 256
  // shifts each block by one. For example, byte 0 is 0, byte 1 is 131 and byte 256 is 1, so a
  // slice taken from the wrong offset differs from the expected one.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return s;
}

struct send_buffer {
  // The extra reference taken here is dropped in the destructor. bytes copies the len bytes filled
  // so far.
  send_buffer() : data(Brennick::new_tcp_send_data()) { data->add_ref(); }
  ~send_buffer() { data->release(); }
  std::string bytes() const { return std::string(reinterpret_cast<const char*>(data->data), data->len); }
  Brennick::tcp_send_data* data;
};

}  // namespace

TEST(HttpFileRange, TableAgainstThousandByteFile) {
  struct row {
    const char* range;
    int result;
    const char* code;
    const char* reason;
    uint64_t start, length;
    const char* content_range;
  } rows[] = {
      {"bytes=0-499", 0, "206", "Partial Content", 0, 500, "bytes 0-499/1000"},
      {"bytes=500-999", 0, "206", "Partial Content", 500, 500, "bytes 500-999/1000"},
      {"bytes=500-", 0, "206", "Partial Content", 500, 500, "bytes 500-999/1000"},
      {"bytes=-200", 0, "206", "Partial Content", 800, 200, "bytes 800-999/1000"},
      {"bytes=-100", 0, "206", "Partial Content", 900, 100, "bytes 900-999/1000"},
      {"bytes=0-4999", 0, "200", "OK", 0, 1000, ""},
      {"bytes=990-5000", 0, "206", "Partial Content", 990, 10, "bytes 990-999/1000"},
      {"bytes=999-999", 0, "206", "Partial Content", 999, 1, "bytes 999-999/1000"},
      {"bytes=0-0", 0, "206", "Partial Content", 0, 1, "bytes 0-0/1000"},
      {"bytes= 0-1", 0, "206", "Partial Content", 0, 2, "bytes 0-1/1000"},
      {"BYTES=0-1", 0, "206", "Partial Content", 0, 2, "bytes 0-1/1000"},
      // Ranges that cover the whole file, and other units: the whole file.
      {"bytes=0-", 0, "200", "OK", 0, 1000, ""},
      {"bytes=-5000", 0, "200", "OK", 0, 1000, ""},
      {"items=0-1", 0, "200", "OK", 0, 1000, ""},
      {"=0-1", 0, "200", "OK", 0, 1000, ""},
      {"0-1", 0, "200", "OK", 0, 1000, ""},
      {"", 0, "200", "OK", 0, 1000, ""},
      // Several ranges: one when they touch or overlap, else the whole file.
      {"bytes=0-1,2-5", 0, "206", "Partial Content", 0, 6, "bytes 0-5/1000"},
      {"bytes=10-20,0-15", 0, "206", "Partial Content", 0, 21, "bytes 0-20/1000"},
      {"bytes=0-1,5-6", 0, "200", "OK", 0, 1000, ""},
      {"bytes=0-1,5-6,9-", 0, "200", "OK", 0, 1000, ""},
      {"bytes=2000-3000,100-199", 0, "206", "Partial Content", 100, 100, "bytes 100-199/1000"},
      {"bytes=0-1,", 0, "206", "Partial Content", 0, 2, "bytes 0-1/1000"},
      // Nothing satisfiable: 416 naming the size.
      {"bytes=1000-", 2003, "416", "Requested range not satisfiable", 0, 0, "bytes */1000"},
      {"bytes=1200-1300", 2003, "416", "Requested range not satisfiable", 0, 0, "bytes */1000"},
      {"bytes=600-500", 2003, "416", "Requested range not satisfiable", 0, 0, "bytes */1000"},
      {"bytes=-0", 2003, "416", "Requested range not satisfiable", 0, 0, "bytes */1000"},
      {"bytes=1000-,2000-", 2003, "416", "Requested range not satisfiable", 0, 0, "bytes */1000"},
      {"bytes=", 2003, "400", "Bad Request(rangeset)", 0, 0, ""},
      {"bytes=a-b", 2003, "400", "Bad Request(number)", 0, 0, ""},
      {"bytes=-", 2003, "400", "Bad Request(number)", 0, 0, ""},
      {"bytes=5", 2003, "400", "Bad Request(number)", 0, 0, ""},
      {"bytes=+1-2", 2003, "400", "Bad Request(number)", 0, 0, ""},
      {"bytes=-1-2", 2003, "400", "Bad Request(number)", 0, 0, ""},
      // Numbers beyond 32 and 64 bits neither wrap nor overflow.
      {"bytes=4294967296-", 2003, "416", "Requested range not satisfiable", 0, 0, "bytes */1000"},
      {"bytes=2147483648-2147483649", 2003, "416", "Requested range not satisfiable", 0, 0, "bytes */1000"},
      {"bytes=99999999999999999999999999-", 2003, "416", "Requested range not satisfiable", 0, 0, "bytes */1000"},
      {"bytes=18446744073709551615-", 2003, "416", "Requested range not satisfiable", 0, 0, "bytes */1000"},
      {"bytes=100-18446744073709551616", 0, "206", "Partial Content", 100, 900, "bytes 100-999/1000"},
      {"bytes=-99999999999999999999999999", 0, "200", "OK", 0, 1000, ""},
  };
  for (const auto& r : rows) {
    HttpFile file;
    file.remaining = 1000;
    uint64_t length = 12345;
    std::string content_range = "stale";
    http_status_pair status;
    // A suffix range counts back from the end: bytes=-200 on 1000 bytes gives start 800 and length
    // 200. A range covering the whole file, another unit, or ranges that neither touch nor overlap
    // all fall back to 200 OK with the full length.
    EXPECT_EQ(file.prepare_range(r.range, length, content_range, status), r.result) << r.range;
    EXPECT_EQ(status.code, r.code) << r.range;
    EXPECT_EQ(status.reason, r.reason) << r.range;
    EXPECT_EQ(content_range, r.content_range) << r.range;
    if (r.result == 0) {
      EXPECT_EQ(file.start, r.start) << r.range;
      EXPECT_EQ(length, r.length) << r.range;
      // Whatever the row, the chosen bytes never run past the end of the file.
      EXPECT_LE(file.start + length, 1000u) << r.range;
    }
  }
}

TEST(HttpFileRange, EmptyFileAndLargeFiles) {
  struct row {
    uint64_t size;
    const char* range;
    int result;
    const char* code;
    uint64_t start, length;
    const char* content_range;
  } rows[] = {
      {0, "bytes=0-", 0, "200", 0, 0, ""},
      {0, "bytes=0-10", 0, "200", 0, 0, ""},
      {0, "bytes=-10", 0, "200", 0, 0, ""},
      {0, "bytes=-0", 0, "200", 0, 0, ""},
      {0, "bytes=1-", 0, "200", 0, 0, ""},
      {1, "bytes=0-", 0, "200", 0, 1, ""},
      {1, "bytes=1-", 2003, "416", 0, 0, ""},
      // Past 4 GiB: 64-bit positions.
      {6000000000ull, "bytes=5000000000-", 0, "206", 5000000000ull, 1000000000ull,
       "bytes 5000000000-5999999999/6000000000"},
      {6000000000ull, "bytes=-1", 0, "206", 5999999999ull, 1, "bytes 5999999999-5999999999/6000000000"},
      {6000000000ull, "bytes=4294967295-4294967296", 0, "206", 4294967295ull, 2,
       "bytes 4294967295-4294967296/6000000000"},
  };
  // On an empty file every range becomes a 200 with length 0, even bytes=-0, which gives 416 on
  // 1000 bytes. Positions past 4 GiB stay exact: bytes=-1 on 6000000000 bytes starts at
  // 5999999999.
  for (const auto& r : rows) {
    HttpFile file;
    file.remaining = r.size;
    uint64_t length = 777;
    std::string content_range;
    http_status_pair status;
    EXPECT_EQ(file.prepare_range(r.range, length, content_range, status), r.result) << r.range;
    EXPECT_EQ(status.code, r.code) << r.range;
    if (r.result == 0) {
      EXPECT_EQ(file.start, r.start) << r.range;
      EXPECT_EQ(length, r.length) << r.range;
      EXPECT_EQ(content_range, r.content_range) << r.range;
    }
  }
}

TEST(HttpFileRange, ReadsTheRangeBytesFromDisk) {
  temp_folder dir;
  const std::string bytes = pattern_bytes(1000);
  std::wstring path = dir.file("f.bin", bytes);
  // 64-byte chunks force several read_block calls per range; bytes=0-499 alone takes eight.
  g_http_config.httpchunk = 64;
  for (const char* range : {"bytes=0-499", "bytes=500-", "bytes=-200", "bytes=123-456", "bytes=999-"}) {
    HttpFile file;
    ASSERT_EQ(file.open(path), 0);
    EXPECT_EQ(file.remaining, 1000u);
    uint64_t length = 0;
    std::string content_range;
    http_status_pair status;
    ASSERT_EQ(file.prepare_range(range, length, content_range, status), 0) << range;
    // open sets remaining to the file size, while prepare_range only sets start and length. The
    // test therefore narrows remaining to length and positions the file with seek_start before
    // reading.
    file.remaining = length;
    ASSERT_EQ(file.seek_start(), 0);
    send_buffer out;
    int rc;
    // read_block appends to the same buffer and returns 0 while more remains. The loop ends on the
    // first other code, which must be 2009 once the range has been read.
    while ((rc = file.read_block(out.data)) == 0) {
    }
    EXPECT_EQ(rc, 2009) << range;
    EXPECT_EQ(out.bytes(), bytes.substr(file.start, length)) << range;
  }
  // This restores the global settings changed above, so the chunk size set here does not reach
  // later tests.
  ResetConfig();
}

TEST(HttpFileBlocks, ChunkSizesAndEnd) {
  temp_folder dir;
  const std::string bytes = pattern_bytes(20000);
  std::wstring path = dir.file("f.bin", bytes);
  g_http_config.httpchunk = 8192;
  HttpFile file;
  ASSERT_EQ(file.open(path), 0);
  std::string all;
  // 20000 bytes in 8192-byte chunks give blocks of 8192, 8192 and 20000 - 16384 = 3616. The block
  // that reaches the end already returns 2009 together with its data.
  int sizes[3] = {8192, 8192, 3616};
  for (int i = 0; i < 3; ++i) {
    send_buffer out;
    EXPECT_EQ(file.read_block(out.data), i == 2 ? 2009 : 0);
    EXPECT_EQ(out.data->len, sizes[i]);
    all += out.bytes();
  }
  EXPECT_EQ(all, bytes);
  // After the last block the file is closed and marked finished, and further reads return 2009 and
  // add nothing.
  EXPECT_TRUE(file.finished);
  EXPECT_EQ(file.file, nullptr);
  send_buffer more;
  EXPECT_EQ(file.read_block(more.data), 2009);
  EXPECT_EQ(more.data->len, 0);

  // A chunk setting above the buffer is capped at 262144.
  g_http_config.httpchunk = 1000000;
  std::wstring big = dir.file("big.bin", pattern_bytes(300000));
  ASSERT_EQ(file.open(big), 0);
  EXPECT_FALSE(file.finished);
  send_buffer first;
  EXPECT_EQ(file.read_block(first.data), 0);
  EXPECT_EQ(first.data->len, 262144);
  ResetConfig();

  // With nothing open, read_block gives -1 and seek_start gives 2020.
  file.reset();
  EXPECT_EQ(file.remaining, 0u);
  EXPECT_EQ(file.file, nullptr);
  send_buffer none;
  EXPECT_EQ(file.read_block(none.data), -1);
  EXPECT_EQ(file.seek_start(), 2020);
}

TEST(HttpFileBlocks, ShrunkFileReportsStoppedRead) {
  temp_folder dir;
  std::wstring path = dir.file("f.bin", pattern_bytes(5000));
  HttpFile file;
  // remaining was taken as 5000 at open, so cutting the file to 100 bytes afterwards leaves 4900
  // bytes that can never be read.
  ASSERT_EQ(file.open(path), 0);
  std::filesystem::resize_file(dir.path + "/f.bin", 100);
  send_buffer out;
  EXPECT_EQ(file.read_block(out.data), 0);  // the 100 bytes still there
  EXPECT_EQ(out.data->len, 100);
  // The first read returns the 100 remaining bytes with 0. The next read finds nothing although
  // bytes are still due, and returns 2020.
  EXPECT_EQ(file.read_block(out.data), 2020);
}

TEST(HttpFileOpen, MissingFilesAndFolders) {
  temp_folder dir;
  HttpFile file;
  // A missing file and a folder are both refused with 1006 and leave no file open.
  EXPECT_EQ(file.open(dir.wide("missing")), 1006);
  EXPECT_EQ(file.open(dir.wide("")), 1006);  // the folder itself
  EXPECT_EQ(file.file, nullptr);
  std::wstring a = dir.file("a", "aaaa");
  std::wstring b = dir.file("b", "bb");
  ASSERT_EQ(file.open(a), 0);
  // Opening b on the same object replaces a's state, so remaining becomes b's 2 bytes.
  ASSERT_EQ(file.open(b), 0);  // the first one is closed, not leaked
  EXPECT_EQ(file.remaining, 2u);
}

TEST(HttpFileSection, IndexLookupAndBounds) {
  temp_folder dir;
  std::string box = pattern_bytes(8192);
  std::wstring container = dir.file("seg.ts", box);
  // Index lines have the form name|length|offset. The 2000 x's run into the first long.ts line, so
  // its name does not match and the later long.ts|3|5 is used. last.ts has no line end and is
  // still read.
  dir.file("seg.info",
           "12.ts|2048|4096\r\n"
           "2.ts|100|0\r\n"
           "bad.ts|1|2|3\r\n"
           "neg.ts|-5|0\r\n"
           "past.ts|4096|8000\r\n"
           "wide.ts|99999999999999999999|0\r\n" +
               std::string(2000, 'x') + "long.ts|1|0\r\n"
               "long.ts|3|5\r\n"
               "last.ts|10|8182");
  const std::wstring base = dir.wide("seg");

  struct row {
    const wchar_t* name;
    int info;
    uint64_t length, offset;
    int open;
  } rows[] = {
      {L"12.ts", 0, 2048, 4096, 0},
      {L"2.ts", 0, 100, 0, 0},  // a whole-name match, not the "12.ts" line
      {L"bad.ts", 2017, 0, 0, 1006},
      {L"neg.ts", 2017, 0, 0, 1006},
      {L"past.ts", 0, 4096, 8000, 1006},
      {L"wide.ts", 2017, 0, 0, 1006},
      {L"long.ts", 0, 3, 5, 0},
      {L"last.ts", 0, 10, 8182, 0},
      {L"none.ts", 2017, 0, 0, 1006},
      {L"", 2017, 0, 0, 1006},
  };
  // 1000-byte chunks split the 2048-byte 12.ts section into three reads.
  g_http_config.httpchunk = 1000;
  for (const auto& r : rows) {
    HttpFile info;
    // read_section_info only parses the index and needs exactly three fields, so bad.ts, neg.ts
    // and wide.ts give 2017. past.ts passes here with offset 8000, although 8000 + 4096 exceeds
    // the 8192-byte container; only open_section refuses it.
    EXPECT_EQ(info.read_section_info(base, r.name), r.info) << r.name;
    if (r.info == 0) {
      EXPECT_EQ(info.remaining, r.length) << r.name;
      EXPECT_EQ(info.start, r.offset) << r.name;
    }
    HttpFile file;
    // open_section reads the same index and opens the container at the entry's offset, limited to
    // its length. On failure no file stays open.
    EXPECT_EQ(file.open_section(container, base, r.name), r.open) << r.name;
    if (r.open != 0) {
      EXPECT_EQ(file.file, nullptr) << r.name;
      continue;
    }
    send_buffer out;
    int rc;
    while ((rc = file.read_block(out.data)) == 0) {
    }
    EXPECT_EQ(rc, 2009);
    // last.ts ends at 8182 + 10 = 8192, the very end of the container.
    EXPECT_EQ(out.bytes(), box.substr(r.offset, r.length)) << r.name;
  }
  ResetConfig();

  HttpFile file;
  // A missing index file gives 1006 and an empty one 2017, as for a missing entry. A missing
  // container gives 1006 even though its index is fine.
  EXPECT_EQ(file.read_section_info(dir.wide("nothing"), L"12.ts"), 1006);
  dir.file("empty.info", "");
  EXPECT_EQ(file.read_section_info(dir.wide("empty"), L"12.ts"), 2017);
  EXPECT_EQ(file.open_section(dir.wide("nobox"), base, L"12.ts"), 1006);
}
