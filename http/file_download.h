// The answers to plain-file requests, apart from the connection that sends
// them: cache validators (Last-Modified and the entity tag made from it),
// the head of a download with its byte range, and the whole answer of a home
// page. The HTTP session queues what these build.
#pragma once

#include <cstdint>
#include <string>

#include "http/file_range.h"
#include "http/http_package.h"

struct file_validators {
  std::string last_modified;  // empty when the file cannot be examined
  std::string etag;           // "\"" + md5_hex(last_modified) + "\""
};

file_validators file_validators_of(const std::wstring& path);

// A conditional request matches when "If-None-Match" is not empty and equals
// the tag, or "If-Modified-Since" is not empty and equals the modification
// text (exact text comparison). Never for a file without a modification
// time (missing or unreadable).
bool validators_match(const file_validators& validators, const std::string& if_none_match,
                      const std::string& if_modified_since);

// Home pages: "/" or ".html" text/html, ".js" text/javascript, ".css"
// text/css (first substring that occurs), else application/octet-stream.
std::string home_content_type(const std::string& path);

// root followed by the request path; empty when the path could leave root
// (see is_safe_request_path) or does not convert to wide text.
std::wstring served_file_path(const std::wstring& root, const std::string& path);

// Steps of a download once the session has reset its file: validators, the
// open, the range and the head. Results:
//   0    head holds the response head; the file is open at its start and
//        remaining is the number of bytes to send.
//   304  a validator matched; nothing was opened.
//   other: status holds the refusal to answer (500 "open file failed", or
//        the range step's status); the file is reset.
// content_type names what the body is; origin is echoed in the CORS headers.
int prepare_download(HttpFile& file, const std::wstring& local, const HttpPackage& request,
                     const std::string& content_type, const std::string& origin, std::string& head,
                     http_status_pair& status);

// The whole answer (head and body, or the bodiless 304 or 404) to a GET of a
// home page; file is its local name (empty for none).
std::string build_home_answer(const std::string& path, const std::string& file, const HttpPackage& request,
                              const std::string& origin);
