// Multipart upload bodies: split in memory, or streamed from a spool file
// into the target files through a resumable parser.
#include "http/multipart_parser.h"

#include <algorithm>
#include <memory>
#include <new>

#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/stream_url.h"
#include "foundation/string_util.h"
#include "http/url_coding.h"

bool multipart_boundary_valid(const std::string& boundary) {
  return !boundary.empty() && boundary.size() <= kMultipartMaxBoundary && !has_control_characters(boundary);
}

std::vector<std::string> multipart_split(const std::string& body, const std::string& boundary) {
  std::vector<std::string> parts;
  // With an invalid boundary the body is not split, so no piece comes from an empty or
  // control-laden separator.
  if (!multipart_boundary_valid(boundary)) return parts;
  split_string(body, "--" + boundary + "\r\n", parts);
  if (!parts.empty() && parts.back() == "--" + boundary + "--") parts.pop_back();
  return parts;
}

bool upload_file_name(const std::string& part_head, std::string& name) {
  static const std::string kKey = "filename=";
  // Only a parameter named exactly "filename" counts, not one that merely
  // ends with it or a value that contains it.
  size_t at = 0;
  // Each miss moves past the key, so "myfilename=" is skipped and the search goes on to a later
  // match.
  for (;;) {
    at = part_head.find(kKey, at);
    if (at == std::string::npos) return false;
    // A match at the very start has no preceding character and counts as if a ';' were there.
    char before = at == 0 ? ';' : part_head[at - 1];
    if (before == ';' || before == ' ' || before == '\t') break;
    at += kKey.size();
  }
  size_t begin = at + kKey.size();
  std::string value;
  // Quoted value: it ends at the next '"'. For `filename="a b.txt"` begin points at the quote and
  // value is "a b.txt".
  if (begin < part_head.size() && part_head[begin] == '"') {
    size_t close = part_head.find('"', begin + 1);
    if (close == std::string::npos) return false;
    value = part_head.substr(begin + 1, close - begin - 1);
    // A quote left open until a later header line is not a name.
    if (value.find_first_of("\r\n") != std::string::npos) return false;
  } else {
    // A bare value ends at the next ';', blank, tab or line end, or else at the end of the head.
    size_t stop = part_head.find_first_of("; \t\r\n", begin);
    value = part_head.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin);
  }
  if (value.size() > kMultipartMaxName || !is_safe_path_name(value)) return false;
  name = value;
  return true;
}

int upload_target_in(const std::wstring& root, const std::string& folder, const std::string& part_head,
                     std::string& name, std::wstring& path) {
  // The request path becomes folders under root: it must not climb out.
  if (folder.empty() || folder[0] != '/' || folder.size() > 1024 || has_control_characters(folder) ||
      !is_safe_relative_path(folder)) {
    LogError("multipart: unsafe upload folder");
    return 2018;
  }
  // Round-tripping through the wide form must give back the same bytes; text that the conversion
  // alters is refused.
  std::wstring wide_folder = narrowToWide(folder);
  if (wideToNarrow(wide_folder) != folder) return 2018;
  std::wstring target = root + wide_folder;
  // A folder of fewer than 6 bytes, such as "/vod" or "/ims", is not created here; deeper folders
  // like "/vod/a" are.
  if (folder.size() >= 6 && !createDirectory(target)) {
    LogError("multipart: cannot create folder %s", folder.c_str());
    return 2018;
  }
  if (target.back() != L'/') target += L'/';

  std::string file_name;
  if (!upload_file_name(part_head, file_name)) return 2018;
  std::wstring wide_name = utf8ToWideOrEmpty(file_name);
  // A name whose UTF-8 does not convert, or converts to something that does not map back to the
  // same bytes, is refused.
  if (wide_name.empty() || wideToNarrow(wide_name) != file_name) return 2018;

  path = getUniqueFileName(target + wide_name);
  // name is read back from the path that was actually chosen, not from file_name.
  name = wideToNarrow(getFileName(path));
  return 0;
}

int upload_target(const std::string& folder, const std::string& part_head, std::string& name,
                  std::wstring& path) {
  return upload_target_in(getModuleDir(false), folder, part_head, name, path);
}

// ---------------------------------------------------------------------------

multipart_stream::multipart_stream(const std::string& boundary, multipart_sink* sink)
    : delimiter_("\r\n--" + boundary), sink_(sink) {
  // An invalid boundary or a null sink puts the parser in the failed state at once, so every later
  // feed and finish returns kMultipartMalformed.
  if (!multipart_boundary_valid(boundary) || !sink) fail(kMultipartMalformed);
}

// Returns the code, so that callers can write "return fail(rc)" and the failure stays sticky.
int multipart_stream::fail(int code) {
  state_ = state::failed;
  error_ = code;
  return code;
}

int multipart_stream::feed(const char* bytes, size_t n) {
  if (state_ == state::failed) return error_;
  if (state_ == state::epilogue) return 0;  // text after the closing delimiter is ignored
  // After the closing delimiter the bytes are dropped and never stored.
  if (n) pending_.append(bytes, n);
  int rc = run();
  // Consumed bytes are erased once per feed, so pending_ only holds the undecided tail and pos_
  // restarts at 0.
  pending_.erase(0, pos_);
  pos_ = 0;
  return rc;
}

// Each case either advances pos_ and changes state, then loops, or returns 0 to wait for more
// bytes. Sink pointers into pending_ stay valid because pending_ is not changed during a callback.
int multipart_stream::run() {
  const size_t dlen = delimiter_.size();
  for (;;) {
    const size_t avail = pending_.size() - pos_;
    switch (state_) {
      case state::preamble: {
        if (at_body_start_) {
          // The first delimiter may open the body without a line end.
          const size_t bare = dlen - 2;
          const size_t have = std::min(avail, bare);
          if (pending_.compare(pos_, have, delimiter_, 2, have) == 0) {
            if (have < bare) return 0;
            pos_ += bare;
            at_body_start_ = false;
            state_ = state::after_delimiter;
            break;
          }
          at_body_start_ = false;
        }
        size_t at = pending_.find(delimiter_, pos_);
        if (at == std::string::npos) {
          // Keep only what could still be the start of a delimiter.
          if (avail >= dlen) pos_ = pending_.size() - (dlen - 1);
          return 0;
        }
        pos_ = at + dlen;
        state_ = state::after_delimiter;
        break;
      }
      case state::after_delimiter:
        if (avail < 2) return 0;
        // "--" right after a delimiter closes the body; anything after it is epilogue and is
        // skipped.
        if (pending_.compare(pos_, 2, "--") == 0) {
          state_ = state::epilogue;
          pos_ = pending_.size();
          return 0;
        }
        state_ = state::padding;
        break;
      case state::padding: {
        size_t at = pending_.find("\r\n", pos_);
        if (at == std::string::npos) {
          // The padding cap applies before a line end has arrived too, so a body without one
          // cannot grow pending_ without limit.
          if (avail > kMultipartMaxPadding) return fail(kMultipartMalformed);
          return 0;
        }
        if (at - pos_ > kMultipartMaxPadding) return fail(kMultipartMalformed);
        pos_ = at + 2;
        state_ = state::head;
        break;
      }
      case state::head: {
        std::string head;
        if (avail < 2) return 0;
        // An immediate CRLF means the header block is empty, and the sink gets an empty head.
        if (pending_.compare(pos_, 2, "\r\n") == 0) {
          pos_ += 2;  // a part without header lines
        } else {
          size_t at = pending_.find("\r\n\r\n", pos_);
          if (at == std::string::npos) {
            if (avail > kMultipartMaxHead) return fail(kMultipartMalformed);
            return 0;
          }
          if (at - pos_ > kMultipartMaxHead) return fail(kMultipartMalformed);
          head = pending_.substr(pos_, at - pos_);
          pos_ = at + 4;
        }
        // The state moves to body before the sink call, so a failing sink still ends in failed
        // through fail.
        ++parts_;
        state_ = state::body;
        if (int rc = sink_->on_part_begin(head)) return fail(rc);
        break;
      }
      case state::body: {
        size_t at = pending_.find(delimiter_, pos_);
        if (at == std::string::npos) {
          // Hold back what could be the start of "\r\n--boundary", so that a
          // delimiter split between two pieces never reaches the file.
          if (avail > dlen - 1) {
            // Boundary "ab" (dlen 6) with 10 bytes available and no delimiter: 4 bytes go to the
            // sink and 5 stay held.
            size_t give = avail - (dlen - 1);
            const char* from = pending_.data() + pos_;
            pos_ += give;
            if (int rc = sink_->on_part_data(from, give)) return fail(rc);
          }
          return 0;
        }
        // Data found before the delimiter is sent first, then the part ends complete;
        // after_delimiter then decides between the next part and the close.
        size_t give = at - pos_;
        const char* from = pending_.data() + pos_;
        pos_ = at + dlen;
        state_ = state::after_delimiter;
        if (give)
          if (int rc = sink_->on_part_data(from, give)) return fail(rc);
        if (int rc = sink_->on_part_end(true)) return fail(rc);
        break;
      }
      case state::epilogue:
        pos_ = pending_.size();
        return 0;
      case state::failed:
        return error_;
    }
  }
}

int multipart_stream::finish() {
  if (state_ == state::failed) return error_;
  // In a part that is still open, the held-back tail may be the start of a delimiter that never
  // came; it is handed over as data before on_part_end(false).
  if (state_ == state::body) {
    size_t give = pending_.size() - pos_;
    state_ = state::epilogue;
    if (give)
      if (int rc = sink_->on_part_data(pending_.data() + pos_, give)) return fail(rc);
    pending_.clear();
    pos_ = 0;
    if (int rc = sink_->on_part_end(false)) return fail(rc);
    return 0;
  }
  // In any other state, finishing discards what is held and succeeds, even if no part was ever
  // seen.
  state_ = state::epilogue;
  pending_.clear();
  pos_ = 0;
  return 0;
}

// ---------------------------------------------------------------------------

namespace {

// Writes each file part into its upload target; parts without a usable
// name are read past.
class save_sink : public multipart_sink {
 public:
  save_sink(const std::wstring& root, const std::string& folder, std::string& names)
      : root_(root), folder_(folder), names_(names) {}
  ~save_sink() override { close(); }

  int on_part_begin(const std::string& head) override {
    // A previous part's file still open is closed first. A part without a usable target returns 0
    // with out_ null, so its data and end are skipped.
    close();
    if (upload_target_in(root_, folder_, head, name_, path_) != 0) return 0;
    // A target that cannot be opened stops the whole parse with 1006 and does not skip only that
    // part.
    out_ = std::fopen(native_path(path_).c_str(), "wb");
    if (!out_) {
      LogError("multipart: cannot create %s", name_.c_str());
      return 1006;
    }
    return 0;
  }
  int on_part_data(const char* bytes, size_t n) override {
    if (!out_) return 0;
    // After a short write the file is closed at once, so no later callback writes to it.
    if (std::fwrite(bytes, 1, n, out_) != n) {
      LogError("multipart: write of %s failed", name_.c_str());
      close();
      return 1006;
    }
    return 0;
  }
  // complete is ignored: a part cut short by the end of the body is still listed in names_ when
  // its close succeeds.
  int on_part_end(bool) override {
    if (!out_) return 0;
    bool ok = std::fclose(out_) == 0;
    out_ = nullptr;
    if (!ok) {
      LogError("multipart: write of %s failed", name_.c_str());
      return 1006;
    }
    names_ += name_ + "\r\n";
    return 0;
  }

 private:
  void close() {
    if (out_) std::fclose(out_);
    out_ = nullptr;
  }
  std::wstring root_;
  std::string folder_;
  // A reference into the caller's string, which must outlive the sink.
  std::string& names_;
  FILE* out_ = nullptr;
  std::string name_;
  std::wstring path_;
};

}  // namespace

int multipart_save_in(const std::wstring& root, FILE* body, const std::string& folder,
                      const std::string& boundary, std::string& names, size_t block_size) {
  // A null body is 1007, the code for a read error.
  if (!body) return 1007;
  if (block_size == 0) block_size = kMultipartSaveBlock;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[block_size]);
  if (!buffer) return 1005;
  // The spool file is read from its start whatever its current position.
  std::rewind(body);

  save_sink sink(root, folder, names);
  multipart_stream parser(boundary, &sink);
  for (;;) {
    size_t n = std::fread(buffer.get(), 1, block_size, body);
    if (n == 0 && std::ferror(body)) return 1007;
    if (n == 0) break;
    int rc = parser.feed(buffer.get(), n);
    // Parts already written stay on disk, and the malformed body still counts as success.
    if (rc == kMultipartMalformed) {
      LogError("multipart: malformed body, %d part(s) read", parser.parts());
      return 0;
    }
    if (rc != 0) return rc;
    // After the closing delimiter the rest of the file is not read.
    if (parser.done()) return 0;
  }
  int rc = parser.finish();
  // A malformed result from finish, as with an invalid boundary and an empty body, is also
  // reported as 0.
  return rc == kMultipartMalformed ? 0 : rc;
}

int multipart_save(FILE* body, const std::string& folder, const std::string& boundary, std::string& names) {
  // Saves under the program folder with the default block size.
  return multipart_save_in(getModuleDir(false), body, folder, boundary, names, kMultipartSaveBlock);
}
