// Incremental HTTP/1.x parser.
#include "http/http_parse.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/file_util.h"
#include "foundation/log.h"
#include "foundation/string_util.h"
#include "http/url_coding.h"

namespace {

// What one queued chunk costs beyond its data (string header, deque slot):
// charged against max_body so that a flood of one-byte chunks is bounded too.
constexpr uint64_t kChunkOverhead = 48;
// "%x" of a size line never needs more than 16 characters.
constexpr size_t kMaxChunkSizeLine = 16;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The chunk size: leading blanks, hex digits up to the first other character
// (an extension after it is ignored). False without digits or at 2^31 and
// above.
bool read_chunk_size(const std::string& line, int32_t& size) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  uint64_t value = 0;
  bool any = false;
  for (; i < line.size(); ++i) {
    int d = hex_digit(line[i]);
    if (d < 0) break;
    any = true;
    value = value * 16 + static_cast<uint64_t>(d);
    if (value > 0x7FFFFFFFu) return false;
  }
  if (!any) return false;
  size = static_cast<int32_t>(value);
  return true;
}

bool is_bodiless_status(const std::string& code) {
  return (!code.empty() && code[0] == '1') || code == "204" || code == "304";
}

// RFC 9110 5.6.2 token characters (methods, header names).
bool is_token(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c >= '0' && c <= '9') continue;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == 0) return false;
  }
  return true;
}

std::string trim_blanks(const std::string& text) {
  size_t from = text.find_first_not_of(" \t");
  if (from == std::string::npos) return std::string();
  size_t to = text.find_last_not_of(" \t");
  return text.substr(from, to - from + 1);
}

std::atomic<uint64_t> g_memory_in_flight{0};
std::atomic<uint64_t> g_spool_in_flight{0};

bool reserve_spool(uint64_t bytes, uint64_t free_bytes) {
  uint64_t now = g_spool_in_flight.load();
  for (;;) {
    const uint64_t wanted = now + bytes;
    if (wanted < now || wanted + HttpParse::kSpoolFreeReserve > free_bytes) return false;
    if (g_spool_in_flight.compare_exchange_weak(now, wanted)) return true;
  }
}

}  // namespace

std::atomic<uint64_t> HttpParse::memory_total_limit{256ull << 20};

uint64_t HttpParse::memory_in_flight() { return g_memory_in_flight.load(); }
uint64_t HttpParse::spool_in_flight() { return g_spool_in_flight.load(); }

void http_release_body_memory(uint64_t bytes) {
  if (bytes != 0) g_memory_in_flight.fetch_sub(bytes);
}

void http_release_spool(uint64_t bytes) {
  if (bytes != 0) g_spool_in_flight.fetch_sub(bytes);
}

bool HttpParse::charge_memory(uint64_t bytes) {
  if (!charge_budget_ || bytes == 0) return true;
  const uint64_t limit = memory_total_limit.load();
  uint64_t now = g_memory_in_flight.load();
  for (;;) {
    if (bytes > limit || now > limit - bytes) return false;
    if (g_memory_in_flight.compare_exchange_weak(now, now + bytes)) break;
  }
  current_->memory_charge += bytes;
  return true;
}

// The framing rules of RFC 9112 that keep a request from being read one way
// here and another way by a proxy in front (request smuggling): one length,
// never both framings, tokens where tokens belong, one Host on 1.1. 0, or
// the status to refuse with.
int HttpParse::check_request_head() {
  const std::string version = current_->version();
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    const bool well_formed = version.size() == 8 && version.compare(0, 5, "HTTP/") == 0 &&
                             std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
                             std::isdigit(static_cast<unsigned char>(version[7]));
    LogInfo("http-parse no support version");
    return well_formed ? 505 : 400;
  }
  if (!is_token(current_->method())) return 400;
  int hosts = 0;
  int encodings = 0;
  std::string length_value;
  std::string encoding;
  for (const http_pair& h : current_->headers()) {
    if (!is_token(h.first)) {
      LogInfo("http-parse bad header name( %s )", h.first.c_str());
      return 400;
    }
    for (unsigned char c : h.second)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return 400;
    if (strcasecmp(h.first.c_str(), "Host") == 0) ++hosts;
    if (strcasecmp(h.first.c_str(), "Transfer-Encoding") == 0) {
      ++encodings;
      encoding = to_lower_copy(trim_blanks(h.second));
    }
    if (strcasecmp(h.first.c_str(), "Content-Length") == 0) {
      // A list of equal values is one length (RFC 9110 8.6); anything but
      // digits, or two different values, is not.
      size_t from = 0;
      const std::string& value = h.second;
      for (;;) {
        size_t comma = value.find(',', from);
        const std::string item = trim_blanks(value.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (item.empty() || item.size() > 19 || !all_digits(item) ||
            (item.size() == 19 && item > "9223372036854775807")) {
          LogInfo("http-parse invalid content length( %s )", value.c_str());
          return 400;
        }
        std::string canonical = item.substr(std::min(item.find_first_not_of('0'), item.size() - 1));
        if (!length_value.empty() && canonical != length_value) {
          LogInfo("http-parse conflicting content length( %s )", value.c_str());
          return 400;
        }
        length_value = canonical;
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
  }
  // Two names for the target's host would let two readers pick different ones.
  if (hosts > 1) return 400;
  if (encodings > 0) {
    // Both framings at once is how a body is smuggled past a proxy that
    // reads the other one; a 1.0 message has no transfer coding.
    if (!length_value.empty() || encodings > 1 || version == "HTTP/1.0") return 400;
    if (encoding != "chunked") return 501;
  }
  chunked_ = encodings > 0;
  has_length_ = !length_value.empty();
  length_ = has_length_ ? static_cast<int64_t>(std::stoull(length_value)) : 0;
  return 0;
}

HttpParse::~HttpParse() { drop_spool(); }

void HttpParse::drop_spool() {
  if (spool_file_) {
    fclose(spool_file_);
    spool_file_ = nullptr;
  }
  if (!spool_path_.empty()) {
    unlink(spool_path_.c_str());
    spool_path_.clear();
  }
  http_release_spool(spool_charge_);
  spool_charge_ = 0;
  spooled_ = 0;
}

std::unique_ptr<HttpPackage> HttpParse::pop() {
  if (completed_.empty()) return nullptr;
  std::unique_ptr<HttpPackage> message = std::move(completed_.front());
  completed_.pop_front();
  return message;
}

std::string HttpParse::spool_folder() const {
  std::string dir = spool_dir.empty() ? native_path(getModuleDir(true)) + "tmp/" : spool_dir;
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir;
}

bool HttpParse::open_spool() {
  const std::string dir = spool_folder();
  // A body that cannot fit would fill the disk for every other writer
  // (recordings, segments) before failing anyway.
  // Every body in flight counts, not just this one: concurrent uploads that
  // each fit would still fill the disk together.
  struct statvfs space {};
  if (statvfs(dir.c_str(), &space) != 0) return false;
  const uint64_t free_bytes = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
  if (!reserve_spool(static_cast<uint64_t>(length_), free_bytes)) {
    LogInfo("http-parse body( %llu ) exceeds the spool space( %llu free, %llu in flight )",
            static_cast<unsigned long long>(length_), static_cast<unsigned long long>(free_bytes),
            static_cast<unsigned long long>(spool_in_flight()));
    errno = ENOSPC;
    refusal_ = refusal::body_too_large;
    return false;
  }
  spool_charge_ = static_cast<uint64_t>(length_);
  // Exclusive create: two connections spooling at once must never pick the
  // same free name and write into one file.
  for (int n = 0; n < 10000; ++n) {
    std::string path = dir;
    if (n > 0) path.append("(").append(std::to_string(n)).append(")");
    path.append(".cache");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    FILE* file = fdopen(fd, "w+b");
    if (!file) {
      close(fd);
      unlink(path.c_str());
      break;
    }
    spool_file_ = file;
    spool_path_ = path;
    spooled_ = 0;
    return true;
  }
  http_release_spool(spool_charge_);
  spool_charge_ = 0;
  return false;
}

bool HttpParse::write_spool(const char* data, size_t length) {
  if (length == 0) return true;
  if (fwrite(data, 1, length, spool_file_) != length) {
    LogInfo("http-parse write spool file failed( %d )", errno);
    return false;
  }
  spooled_ += length;
  return true;
}

// Only the bytes the body still lacks go to the file; whatever follows the
// body's end stays pending as the start of the next message.
int HttpParse::spool_input(const char* data, size_t length) {
  if (!spool_file_ && !open_spool()) {
    LogInfo("http-parse open spool file failed( %d )", errno);
    return 1006;
  }
  const uint64_t wanted = static_cast<uint64_t>(length_);
  uint64_t missing = wanted > spooled_ ? wanted - spooled_ : 0;
  size_t from_pending = static_cast<size_t>(std::min<uint64_t>(missing, pending_.size()));
  if (!write_spool(pending_.data(), from_pending)) return 1006;
  pending_.erase(0, from_pending);
  missing -= from_pending;
  size_t from_data = static_cast<size_t>(std::min<uint64_t>(missing, length));
  if (!write_spool(data, from_data)) return 1006;
  pending_.append(data + from_data, length - from_data);
  return 0;
}

int HttpParse::parse(const void* data, size_t length, HttpPackage* target) {
  if (length == 0) return 1001;
  if (!data) return 110;
  target_ = target;
  refusal_ = refusal::none;
  const char* bytes = static_cast<const char*>(data);
  try {
    if (current_ && !chunked_ && !close_delimited() && static_cast<uint64_t>(length_) > message_max_memory_) {
      int r = spool_input(bytes, length);
      if (r != 0) return r;
    } else {
      pending_.append(bytes, length);
    }
    bool completed_any = false;
    int result = loop(completed_any);
    if (result == 110 && refusal_ == refusal::none) refusal_ = refusal::malformed;
    if (target_ && result != 0) {
      // A target must arrive whole; never keep a pointer to the caller's
      // message beyond this call.
      owned_current_.reset();
      current_ = nullptr;
      pending_.clear();
      drop_spool();
    }
    target_ = nullptr;
    return result;
  } catch (const std::bad_alloc&) {
    LogInfo("http-parse not enought memory");
    target_ = nullptr;
    return 1005;
  }
}

int HttpParse::start_message() {
  const uint64_t head_limit = static_cast<uint64_t>(max_header) * kInHeadFactor;
  size_t head_end = pending_.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    size_t line_end = pending_.find("\r\n");
    if (line_end != std::string::npos && pending_.find("HTTP") == std::string::npos) {
      LogInfo("http-parse bad data");
      return 110;
    }
    if ((line_end == std::string::npos && pending_.size() > max_header) ||
        pending_.size() > head_limit) {
      LogInfo("http-parse header length too long!!!");
      refusal_ = refusal::head_too_large;
      return 110;
    }
    return 2023;
  }
  // The same limits for a head that arrived whole, so that the outcome does
  // not depend on how the bytes were split.
  size_t first_line = pending_.find("\r\n");
  if (first_line + 1 > max_header || head_end + 3 > head_limit) {
    LogInfo("http-parse header length too long!!!");
    refusal_ = refusal::head_too_large;
    return 110;
  }

  if (target_) {
    current_ = target_;
  } else {
    owned_current_.reset(new (std::nothrow) HttpPackage());
    if (!owned_current_) {
      LogInfo("http-parse not enought memory");
      return 1005;
    }
    current_ = owned_current_.get();
  }
  if (!current_->parse_head(std::string_view(pending_).substr(0, head_end + 4))) return 110;
  pending_.erase(0, head_end + 4);
  chunk_bytes_ = 0;
  message_max_memory_ = max_body;
  message_may_spool_ = true;
  charge_budget_ = false;
  const std::string length_text = current_->header("Content-Length");
  if (current_->is_request) {
    const int status = check_request_head();
    if (status != 0) {
      refusal_ = status == 505 ? refusal::bad_version : refusal::by_owner;
      refused_status_ = status;
      return 110;
    }
  } else {
    if (current_->version().find("HTTP/1") == std::string::npos) {
      LogInfo("http-parse no support version");
      return 110;
    }
    // A negative length would compare as a huge unsigned size and spool
    // forever; chunked framing takes precedence over any Content-Length.
    chunked_ = current_->is_chunked();
    has_length_ = !length_text.empty();
    length_ = current_->content_length();
    if (!chunked_ && length_ < 0) {
      LogInfo("http-parse invalid content length( %s )", length_text.c_str());
      return 110;
    }
  }
  if (current_->is_request && on_request_head) {
    const body_rules rules = on_request_head(*current_);
    if (rules.refuse != 0) {
      refusal_ = refusal::by_owner;
      refused_status_ = rules.refuse;
      return 110;
    }
    message_max_memory_ = rules.max_memory;
    message_may_spool_ = rules.may_spool;
    charge_budget_ = true;
  }
  const uint64_t declared = chunked_ ? 0 : static_cast<uint64_t>(length_);
  if (declared > message_max_memory_ && (!message_may_spool_ || declared > max_spool)) {
    LogInfo("http-parse body too big( %s )", length_text.c_str());
    refusal_ = refusal::body_too_large;
    return 110;
  }
  if (declared <= message_max_memory_ && !charge_memory(declared)) {
    LogInfo("http-parse request bodies over their memory budget( %llu )",
            static_cast<unsigned long long>(memory_in_flight()));
    refusal_ = refusal::by_owner;
    refused_status_ = 503;
    return 110;
  }
  return 0;
}

bool HttpParse::close_delimited() const {
  return read_to_close && current_ && !current_->is_request && !chunked_ && !has_length_ &&
         !is_bodiless_status(current_->code());
}

HttpParse::body_state HttpParse::read_chunked(int& error) {
  for (;;) {
    size_t eol = pending_.find("\r\n");
    if (eol == std::string::npos) {
      if (pending_.size() > kMaxChunkSizeLine + 1) {
        LogInfo("http-parse parse the http chunked data has failed2");
        error = 110;
        return body_state::failed;
      }
      return body_state::need_more;
    }
    if (eol == 0) {
      LogInfo("http-parse parse the http chunked data has failed1");
      error = 110;
      return body_state::failed;
    }
    int32_t size = 0;
    if (eol > kMaxChunkSizeLine || !read_chunk_size(pending_.substr(0, eol), size)) {
      LogInfo("http-parse parse the http chunked data has failed2");
      error = 110;
      return body_state::failed;
    }
    if (size == 0) {
      // Last chunk: either "\r\n" at once or trailer fields up to a blank
      // line; trailers are read past and dropped.
      if (pending_.size() < eol + 4) return body_state::need_more;
      size_t end;
      if (pending_.compare(eol + 2, 2, "\r\n") == 0) {
        end = eol + 4;
      } else {
        size_t blank = pending_.find("\r\n\r\n", eol + 2);
        if (blank == std::string::npos) {
          if (pending_.size() > static_cast<uint64_t>(max_header) * kInHeadFactor) {
            LogInfo("http-parse header length too long!!!");
            refusal_ = refusal::head_too_large;
            error = 110;
            return body_state::failed;
          }
          return body_state::need_more;
        }
        end = blank + 4;
      }
      pending_.erase(0, end);
      return body_state::complete;
    }
    const uint64_t charged = static_cast<uint64_t>(size) + kChunkOverhead;
    if (chunk_bytes_ + charged > message_max_memory_) {
      LogInfo("http-parse chunked body too big( %llu )",
              static_cast<unsigned long long>(chunk_bytes_ + charged));
      refusal_ = refusal::body_too_large;
      error = 110;
      return body_state::failed;
    }
    const size_t need = eol + 2 + static_cast<size_t>(size) + 2;
    if (pending_.size() < need) return body_state::need_more;
    if (!charge_memory(charged)) {
      LogInfo("http-parse request bodies over their memory budget( %llu )",
              static_cast<unsigned long long>(memory_in_flight()));
      refusal_ = refusal::by_owner;
      refused_status_ = 503;
      error = 110;
      return body_state::failed;
    }
    if (pending_.compare(need - 2, 2, "\r\n") != 0) {
      LogInfo("http-parse parse the http chunked data has failed3");
      error = 110;
      return body_state::failed;
    }
    current_->chunks.emplace_back(pending_, eol + 2, static_cast<size_t>(size));
    chunk_bytes_ += charged;
    const size_t count = current_->chunks.size();
    if (count > 1024 && count % 1024 == 1) {
      LogInfo("http-package chunk count too big(%d)!!!", static_cast<int>(count));
    }
    pending_.erase(0, need);
  }
}

HttpParse::body_state HttpParse::read_sized() {
  if (close_delimited()) {
    if (pending_.size() > max_body) {
      LogInfo("http-parse body too big( %zu )", pending_.size());
      return body_state::failed;
    }
    return body_state::need_more;  // ends with finish()
  }
  const uint64_t length = static_cast<uint64_t>(length_);
  if (length == 0) return body_state::complete;
  if (spool_file_) {
    if (spooled_ < length) return body_state::need_more;
    fflush(spool_file_);
    current_->spool_file = spool_file_;
    current_->spool_path = narrowToWide(spool_path_);
    current_->spool_charge = spool_charge_;
    spool_charge_ = 0;
    spool_file_ = nullptr;
    spool_path_.clear();
    spooled_ = 0;
    return body_state::complete;
  }
  if (pending_.size() < length) {
    // A body above max_body that is still incomplete goes to a spool file
    // from the next call on.
    return body_state::need_more;
  }
  current_->assign_body(pending_.substr(0, static_cast<size_t>(length)));
  pending_.erase(0, static_cast<size_t>(length));
  return body_state::complete;
}

void HttpParse::complete_current() {
  if (current_ != target_) completed_.push_back(std::move(owned_current_));
  owned_current_.reset();
  current_ = nullptr;
}

int HttpParse::loop(bool& completed_any) {
  for (;;) {
    if (!current_) {
      // Blank lines between pipelined messages are tolerated (RFC 7230 3.5).
      size_t skip = 0;
      while (pending_.compare(skip, 2, "\r\n") == 0) skip += 2;
      if (skip) pending_.erase(0, skip);
      if (pending_.empty()) return completed_any ? 0 : 2023;
      int r = start_message();
      if (r != 0) return r;
    }
    body_state state;
    int error = 110;
    if (chunked_) {
      state = read_chunked(error);
    } else {
      state = read_sized();
    }
    if (state == body_state::failed) return error;
    if (state == body_state::need_more) return 2023;
    complete_current();
    completed_any = true;
    if (pending_.empty()) return 0;
  }
}

int HttpParse::finish() {
  if (current_ && close_delimited()) {
    current_->assign_body(std::move(pending_));
    pending_.clear();
    complete_current();
    return 0;
  }
  if (current_) return 110;
  size_t skip = 0;
  while (pending_.compare(skip, 2, "\r\n") == 0) skip += 2;
  return skip == pending_.size() ? 0 : 110;
}
