// "multipart/form-data" upload bodies: the in-memory split, the resolution of
// a part's file name into a path under the program folder, and a resumable
// parser that streams a spooled body into files block by block, whatever the
// block boundaries are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// RFC 2046 allows 1 to 70 characters in a boundary.
constexpr size_t kMultipartMaxBoundary = 70;
// A part's header block longer than this ends the parse: it is never a real
// upload, and it would otherwise make the parser hold the whole body.
constexpr size_t kMultipartMaxHead = 16384;
// Text between a delimiter and its line end (RFC 2046 transport padding).
constexpr size_t kMultipartMaxPadding = 256;
// Longest file name a part may give (the usual file-system limit, in bytes).
constexpr size_t kMultipartMaxName = 255;
// Read block of multipart_save.
constexpr size_t kMultipartSaveBlock = 2097152;

// Parse failures of multipart_stream (beside the sink's own codes).
constexpr int kMultipartMalformed = 2003;

// Non-empty, at most 70 characters, no control characters.
bool multipart_boundary_valid(const std::string& boundary);

// The body cut at every "--" + boundary + "\r\n" (split_string rules); a last
// piece equal to "--" + boundary + "--" is dropped. An invalid boundary gives
// no pieces.
std::vector<std::string> multipart_split(const std::string& body, const std::string& boundary);

// The file name a part's header text gives ("filename=" with a quoted or a
// bare value, read as UTF-8). False when there is none or when it is not a
// safe single file name (is_safe_path_name, length bound).
bool upload_file_name(const std::string& part_head, std::string& name);

// 0 or 2018. folder is the request path ("/vod", "/ims" or below); path is
// the unique wide path of the file to create, name its file name (narrow).
// A folder that could leave the program folder, or an unsafe name, is 2018.
int upload_target(const std::string& folder, const std::string& part_head, std::string& name,
                  std::wstring& path);
// The same under root (a folder without a trailing separator) instead of
// the program folder.
int upload_target_in(const std::wstring& root, const std::string& folder, const std::string& part_head,
                     std::string& name, std::wstring& path);

// Saves every file part of a spooled body. 0, 1005 (no read buffer), 1006 (a
// target file cannot be created or written), 1007 (a read error). names gets
// each saved file's name followed by "\r\n". A malformed body saves the parts
// before the fault and returns 0.
int multipart_save(FILE* body, const std::string& folder, const std::string& boundary, std::string& names);
// The same under root, reading blocks of block_size bytes.
int multipart_save_in(const std::wstring& root, FILE* body, const std::string& folder,
                      const std::string& boundary, std::string& names, size_t block_size = kMultipartSaveBlock);

// Receives the parts of a multipart body in order. A non-zero return from any
// call stops the parser, which then reports that code.
class multipart_sink {
 public:
  virtual ~multipart_sink() = default;
  // head: the part's header lines without the blank line.
  virtual int on_part_begin(const std::string& head) = 0;
  virtual int on_part_data(const char* bytes, size_t n) = 0;
  // complete: false when the body ended before the part's closing delimiter.
  virtual int on_part_end(bool complete) = 0;
};

// Resumable parser of one multipart body (RFC 2046): feed it the body in
// pieces of any size. Content ends at "\r\n--boundary"; neither that line
// end nor the delimiter is ever handed to the sink, even when split between
// two pieces. The parser holds at most kMultipartMaxHead plus one piece.
class multipart_stream {
 public:
  // An invalid boundary makes every feed() fail with kMultipartMalformed.
  multipart_stream(const std::string& boundary, multipart_sink* sink);

  // 0, the sink's code, or kMultipartMalformed. After a non-zero result the
  // parser stays failed.
  int feed(const char* bytes, size_t n);
  // End of the body: a part still open gets what was held back and ends
  // incomplete. 0, or the sink's code.
  int finish();

  bool done() const { return state_ == state::epilogue; }
  int parts() const { return parts_; }

 private:
  enum class state { preamble, after_delimiter, padding, head, body, epilogue, failed };
  int run();
  int fail(int code);

  std::string delimiter_;       // "\r\n--" + boundary
  multipart_sink* sink_;
  std::string pending_;
  size_t pos_ = 0;              // parsed bytes at the front of pending_
  state state_ = state::preamble;
  bool at_body_start_ = true;   // a first delimiter may lack its line end
  int parts_ = 0;
  int error_ = 0;
};
