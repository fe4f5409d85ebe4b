// The RTSP/1.0 message model: one request or response with its start line,
// decoded target and query, headers and body; its text form; the response
// builder with the fixed "Server" and "CSeq" headers; and the two helpers
// that take RTSP URL texts apart.
//
// Pure text handling: no sockets, no locks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using rtsp_text_pair = std::pair<std::string, std::string>;

class RTSPPackage {
 public:
  RTSPPackage();
  virtual ~RTSPPackage() = default;

  void set_method(const std::string& text) { method_.second = text; }
  void set_version(const std::string& text) { version_.second = text; }
  void set_status(const std::string& text) { status_.second = text; }
  void set_reason(const std::string& text) { reason_.second = text; }
  void set_body(const std::string& bytes) { body_ = bytes; }
  // Percent-decodes the raw target, fills the query list from it and keeps
  // the url without its query.
  void set_url(const std::string& raw_target);

  // Appends the pair only when both texts are non-empty.
  void add_header(const std::string& name, const std::string& value);

  std::string method() const { return method_.second; }
  std::string version() const { return version_.second; }
  std::string status() const { return status_.second; }
  std::string reason() const { return reason_.second; }
  std::string body() const { return body_; }
  // First header whose name matches without regard to ASCII case; empty when none.
  std::string header(const std::string& name) const;
  // The decoded url; with_query appends "?" and the decoded pairs (not re-encoded).
  std::string url(bool with_query) const;
  // "Content-Length" read like strtoll (leading blanks, a sign, digits); 0
  // when absent or without digits.
  int64_t content_length() const;
  const std::vector<rtsp_text_pair>& query() const { return query_; }
  const std::vector<rtsp_text_pair>& headers() const { return headers_; }

  bool is_options() const { return method_.second == "OPTIONS"; }
  bool is_announce() const { return method_.second == "ANNOUNCE"; }
  bool is_describe() const { return method_.second == "DESCRIBE"; }
  bool is_setup() const { return method_.second == "SETUP"; }
  bool is_play() const { return method_.second == "PLAY"; }
  bool is_record() const { return method_.second == "RECORD"; }
  bool is_pause() const { return method_.second == "PAUSE"; }
  bool is_teardown() const { return method_.second == "TEARDOWN"; }
  bool is_get_parameter() const { return method_.second == "GET_PARAMETER"; }
  bool is_set_parameter() const { return method_.second == "SET_PARAMETER"; }

  // Start line, header lines and the blank line; the body is not included.
  std::string head_text() const;
  // A head block (lines ending in CR LF, up to and including the blank
  // line). False, with an information log line, when it does not parse.
  bool parse_head(const std::string& block);
  bool parse_first_line(const std::string& line);

  bool is_request = true;

 private:
  void parse_query(const std::string& decoded_target);

  rtsp_text_pair method_{"method", ""};
  rtsp_text_pair version_{"version", ""};
  rtsp_text_pair url_{"url", ""};
  std::vector<rtsp_text_pair> query_;
  rtsp_text_pair status_{"status", ""};
  rtsp_text_pair reason_{"reason", ""};
  std::vector<rtsp_text_pair> headers_;
  std::string body_;
};

class RTSPResponse : public RTSPPackage {
 public:
  RTSPResponse() { is_request = false; }

  // "RTSP/1.0 200 OK", then "Server: Corvane" and "CSeq" (left out when
  // cseq is empty).
  void ok_200(const std::string& cseq);
  void build_status(const std::string& status, const std::string& reason, const std::string& cseq);
};

// Percent-decoding into the narrow code page (UTF-8): a decoded NUL ends the
// text and ill-formed UTF-8 gives an empty text; a "%" without two hex
// digits after it stays as it is.
std::string rtsp_url_decode(const std::string& text);

// The stream path of an RTSP URL: what follows the first "/" after the
// host, without the query ("rtsp://h:554/live/cam?k=v" gives "live/cam").
// False when the URL has no "rtsp://" or "rtsps://" or no "/" after the host.
bool rtsp_url_path(const std::string& url, std::string& path);

// "rtsp://" or "rtsps://", the host (with port) and the rest after the
// first "/" (query included). False without a scheme or a "/".
bool split_rtsp_url(const std::string& url, std::string& scheme, std::string& host, std::string& rest);
