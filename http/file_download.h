// The answers to plain-file requests, apart from the connection that sends
// them: cache validators (Last-Modified and an entity tag), conditional
// requests, and the head of a download or home page with its byte range.
// The HTTP session queues what these build and streams the body from disk.
#pragma once

#include <cstdint>
#include <string>

#include "http/file_range.h"
#include "http/http_package.h"

struct file_validators {
  std::string last_modified;  // empty when the file cannot be examined
  // A double-quoted md5_hex of the modification time to the nanosecond and
  // the size: a file rewritten within the same second gets a new tag.
  std::string etag;
};

file_validators file_validators_of(const std::wstring& path);

// True when the request's conditions say the client's copy is current
// (RFC 9110 13.1.2, 13.1.3): "If-None-Match" ("*", a list, weak tags
// compared weakly) decides when present; otherwise "If-Modified-Since"
// equal to the modification text. Never for a file without a modification
// time (missing or unreadable).
bool validators_match(const file_validators& validators, const std::string& if_none_match,
                      const std::string& if_modified_since);

// True when an "If-Range" value lets the range apply: a strong tag equal to
// ours, or a date equal to the modification text; an empty value always.
bool if_range_matches(const file_validators& validators, const std::string& if_range);

// Type of a home page by its whole extension: "/" and html/htm text/html,
// js text/javascript, css text/css, json application/json; empty otherwise
// (the MIME table then decides).
std::string home_content_type(const std::string& path);

// root followed by the request path; empty when the path could leave root
// (see is_safe_request_path) or does not convert to wide text.
std::wstring served_file_path(const std::wstring& root, const std::string& path);

// Steps of a download once the session has reset its file: validators, the
// open, the range and the head. Results:
//   0    head holds the response head; the file is open at its start and
//        remaining is the number of bytes to send.
//   304  head holds the 304 answer (with its validators); nothing was opened.
//   other: head holds the bodiless refusal (404 "Not found" for a missing
//        file, 500 "open file failed", or the range step's status, a 416
//        with "Content-Range: bytes */size"); the file is reset. status
//        names it too.
// content_type names what the body is; origin is echoed in the CORS headers.
// empty_is_missing: an empty file answers 404 (home pages).
int prepare_download(HttpFile& file, const std::wstring& local, const HttpPackage& request,
                     const std::string& content_type, const std::string& origin, std::string& head,
                     http_status_pair& status, bool empty_is_missing = false);
