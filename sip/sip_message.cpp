// SIP messages over libosip2's parser.
#include "sip/sip_message.h"

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "http/digest_auth.h"

namespace {

// Owner of one string the parser allocated.
struct osip_text {
  char* text = nullptr;
  // Frees with osip_free, the parser's own allocator. An object whose pointer was left null frees
  // nothing.
  ~osip_text() {
    if (text) osip_free(text);
  }
  std::string str() const { return text ? std::string(text) : std::string(); }
};

// A null value gives an empty string. The unquoted copy the library makes is freed when plain goes
// out of scope.
std::string unquoted(const char* value) {
  if (!value) return {};
  osip_text plain;
  plain.text = osip_strdup_without_quote(value);
  return plain.str();
}

// Each call seeds a new Mersenne Twister from random_device and maps every output by modulo onto
// the 36 digits and lower-case letters; length 16 gives a 16-character token.
std::string random_text(size_t length) {
  static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::mt19937 generator(device());
  std::string text(length, '0');
  for (auto& c : text) c = kAlphabet[generator() % 36];
  return text;
}

// Accepts and discards every trace the library emits.
void drop_trace(const char*, int, osip_trace_level_t, const char*, va_list) {}

}  // namespace

void sip_parser_startup() {
  static std::once_flag once;
  // call_once makes the setup run once, however many threads parse or build first; both
  // sip_parse_message and sip_build_request call this.
  std::call_once(once, [] {
    parser_init();
    // Peers' junk is ours to report; the library's own traces stay quiet.
    osip_trace_initialize_func(OSIP_FATAL, &drop_trace);
    for (int level = 0; level < END_TRACE_LEVEL; ++level)
      osip_trace_disable_level(static_cast<osip_trace_level_t>(level));
  });
}

void sip_message_deleter::operator()(osip_message_t* message) const {
  if (message) osip_message_free(message);
}

sip_message_ptr sip_parse_message(const char* data, size_t length) {
  sip_parser_startup();
  if (!data || length == 0) return {};
  osip_message_t* raw = nullptr;
  if (osip_message_init(&raw) != 0) return {};
  // The smart pointer owns the message from here on, so every early return below frees it. Empty
  // input gives null before any allocation.
  sip_message_ptr message(raw);
  if (osip_message_parse(raw, data, length) != 0) return {};
  // A message is kept only with From, To, Call-ID, a CSeq holding both method and number, and at
  // least one Via. A request also needs a method and a request URI.
  if (!raw->from || !raw->to || !raw->call_id || !raw->cseq || !raw->cseq->method || !raw->cseq->number)
    return {};
  if (osip_list_size(&raw->vias) <= 0) return {};
  if (MSG_IS_REQUEST(raw) && (!raw->sip_method || !raw->req_uri)) return {};
  return message;
}

std::string sip_message_text(osip_message_t* message) {
  if (!message) return {};
  char* text = nullptr;
  size_t length = 0;
  // A null or unserializable message gives an empty string. The library's buffer is copied with
  // its reported length and then freed.
  if (osip_message_to_str(message, &text, &length) != 0 || !text) return {};
  std::string result(text, length);
  osip_free(text);
  return result;
}

// Copies every Via and the From, To, Call-ID and CSeq of the request into a response. The response
// carries the given code and the library's reason phrase, or "Unknown" when there is none. Any
// failed clone gives null.
sip_message_ptr sip_build_answer(const osip_message_t* request, int code, const std::string& to_tag) {
  if (!request || !request->from || !request->to || !request->call_id || !request->cseq) return {};
  osip_message_t* raw = nullptr;
  if (osip_message_init(&raw) != 0) return {};
  sip_message_ptr answer(raw);
  osip_message_set_version(raw, osip_strdup("SIP/2.0"));
  osip_message_set_status_code(raw, code);
  const char* reason = osip_message_get_reason(code);
  osip_message_set_reason_phrase(raw, osip_strdup(reason ? reason : "Unknown"));
  if (osip_list_clone(&request->vias, &raw->vias, reinterpret_cast<int (*)(void*, void**)>(&osip_via_clone)) != 0)
    return {};
  if (osip_from_clone(request->from, &raw->from) != 0 || osip_to_clone(request->to, &raw->to) != 0 ||
      osip_call_id_clone(request->call_id, &raw->call_id) != 0 || osip_cseq_clone(request->cseq, &raw->cseq) != 0)
    return {};
  osip_generic_param_t* tag = nullptr;
  // A To tag is added only for codes above 100, only when one is given, and only when the copied
  // To has none, so a tag the dialog already has is kept.
  if (code > 100 && !to_tag.empty() && osip_to_get_tag(raw->to, &tag) != 0)
    osip_to_set_tag(raw->to, osip_strdup(to_tag.c_str()));
  // Responses built here never carry a body.
  osip_message_set_content_length(raw, "0");
  return answer;
}

sip_message_ptr sip_build_request(const sip_request_fields& fields) {
  sip_parser_startup();
  osip_message_t* raw = nullptr;
  if (osip_message_init(&raw) != 0) return {};
  sip_message_ptr request(raw);
  osip_message_set_method(raw, osip_strdup(fields.method.c_str()));
  osip_message_set_version(raw, osip_strdup("SIP/2.0"));
  osip_uri_t* uri = nullptr;
  if (osip_uri_init(&uri) != 0) return {};
  if (osip_uri_parse(uri, fields.request_uri.c_str()) != 0) {
    osip_uri_free(uri);
    return {};
  }
  osip_message_set_uri(raw, uri);
  std::string host = fields.via_host;
  // A host holding a colon and no bracket is taken as IPv6 and bracketed, so "::1" becomes "[::1]"
  // and the ":port" after it stays readable.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const std::string via = "SIP/2.0/" + fields.transport + " " + host + ":" + std::to_string(fields.via_port) +
                          ";rport;branch=" + fields.branch;
  if (osip_message_set_via(raw, via.c_str()) != 0) return {};
  if (osip_message_set_from(raw, fields.from.c_str()) != 0) return {};
  if (osip_message_set_to(raw, fields.to.c_str()) != 0) return {};
  if (osip_message_set_call_id(raw, fields.call_id.c_str()) != 0) return {};
  const std::string cseq = std::to_string(fields.cseq) + " " + fields.method;
  if (osip_message_set_cseq(raw, cseq.c_str()) != 0) return {};
  // Contact, Route, Subject, Content-Type and body are each optional and skipped when empty; a
  // non-empty one that fails to set gives null.
  if (!fields.contact.empty() && osip_message_set_contact(raw, fields.contact.c_str()) != 0) return {};
  if (!fields.route.empty() && osip_message_set_route(raw, fields.route.c_str()) != 0) return {};
  osip_message_set_max_forwards(raw, "70");
  if (!fields.subject.empty() && osip_message_set_header(raw, "Subject", fields.subject.c_str()) != 0) return {};
  if (!fields.content_type.empty() && osip_message_set_content_type(raw, fields.content_type.c_str()) != 0)
    return {};
  if (!fields.body.empty() && osip_message_set_body(raw, fields.body.data(), fields.body.size()) != 0) return {};
  // Content-Length always equals the body size, and 0 when there is no body.
  osip_message_set_content_length(raw, std::to_string(fields.body.size()).c_str());
  return request;
}

std::string sip_method(const osip_message_t* message) {
  return message && message->sip_method ? std::string(message->sip_method) : std::string();
}

std::string sip_header(const osip_message_t* message, const char* name) {
  osip_header_t* header = nullptr;
  if (!message || osip_message_header_get_byname(message, name, 0, &header) < 0 || !header || !header->hvalue)
    return {};
  return header->hvalue;
}

// Only the topmost Via is read. The result is empty when that Via has no branch with a value.
std::string sip_via_branch(const osip_message_t* message) {
  osip_via_t* via = nullptr;
  if (!message || osip_message_get_via(message, 0, &via) < 0 || !via) return {};
  osip_generic_param_t* branch = nullptr;
  if (osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch) != 0 || !branch || !branch->gvalue)
    return {};
  return branch->gvalue;
}

// True when the top Via carries rport, with or without a value.
bool sip_via_has_rport(const osip_message_t* message) {
  osip_via_t* via = nullptr;
  if (!message || osip_message_get_via(message, 0, &via) < 0 || !via) return false;
  osip_generic_param_t* rport = nullptr;
  return osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport) == 0 && rport;
}

// Writes into the top Via the address the request came from. An rport present gets the source port
// as its value. received is overwritten when it exists; otherwise it is added when the Via has no
// host, when its host differs from the source, or when rport was present.
void sip_stamp_received(osip_message_t* answer, const std::string& source_host, uint16_t source_port) {
  osip_via_t* via = nullptr;
  if (!answer || osip_message_get_via(answer, 0, &via) < 0 || !via) return;
  osip_generic_param_t* rport = nullptr;
  if (osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport) == 0 && rport) {
    osip_free(rport->gvalue);
    rport->gvalue = osip_strdup(std::to_string(source_port).c_str());
  }
  osip_generic_param_t* received = nullptr;
  if (osip_via_param_get_byname(via, const_cast<char*>("received"), &received) == 0 && received) {
    osip_free(received->gvalue);
    received->gvalue = osip_strdup(source_host.c_str());
  } else if (!via->host || source_host != via->host || rport) {
    osip_via_set_received(via, osip_strdup(source_host.c_str()));
  }
}

bool sip_first_via(const osip_message_t* message, std::string& host, std::string& port) {
  osip_via_t* via = nullptr;
  if (!message || osip_message_get_via(message, 0, &via) < 0 || !via || !via->host) return false;
  host = via->host;
  // port is empty when the Via gives none.
  port = via->port ? via->port : "";
  return true;
}

std::string sip_uri_host(const osip_uri_t* uri) { return uri && uri->host ? std::string(uri->host) : std::string(); }
std::string sip_uri_port(const osip_uri_t* uri) { return uri && uri->port ? std::string(uri->port) : std::string(); }

std::string sip_from_user(const osip_message_t* message) {
  if (!message || !message->from || !message->from->url || !message->from->url->username) return {};
  return message->from->url->username;
}

std::string sip_to_tag(const osip_message_t* message) {
  osip_generic_param_t* tag = nullptr;
  if (!message || !message->to || osip_to_get_tag(message->to, &tag) != 0 || !tag || !tag->gvalue) return {};
  return tag->gvalue;
}

std::string sip_call_id(const osip_message_t* message) {
  if (!message || !message->call_id) return {};
  osip_text text;
  if (osip_call_id_to_str(message->call_id, &text.text) != 0) return {};
  return text.str();
}

std::string sip_first_contact(const osip_message_t* message) {
  osip_contact_t* contact = nullptr;
  if (!message || osip_message_get_contact(message, 0, &contact) < 0 || !contact) return {};
  osip_text text;
  if (osip_contact_to_str(contact, &text.text) != 0) return {};
  return text.str();
}

bool sip_first_body(const osip_message_t* message, std::string& body) {
  osip_body_t* first = nullptr;
  // Only the first body is read, copied by its stored length, so it may contain NUL bytes.
  if (!message || osip_message_get_body(message, 0, &first) < 0 || !first || !first->body) return false;
  body.assign(first->body, first->length);
  return true;
}

bool sip_get_authorization(const osip_message_t* message, sip_authorization& out) {
  osip_authorization_t* auth = nullptr;
  // False when there is no Authorization header. Each field is copied without its quotes, and
  // absent fields become empty strings.
  if (!message || osip_message_get_authorization(message, 0, &auth) < 0 || !auth) return false;
  out.username = unquoted(auth->username);
  out.realm = unquoted(auth->realm);
  out.nonce = unquoted(auth->nonce);
  out.uri = unquoted(auth->uri);
  out.response = unquoted(auth->response);
  out.algorithm = unquoted(auth->algorithm);
  out.nonce_count = unquoted(auth->nonce_count);
  out.cnonce = unquoted(auth->cnonce);
  out.qop = unquoted(auth->message_qop);
  return true;
}

std::string sip_expected_response(const sip_authorization& auth, const std::string& method,
                                  const std::string& secret) {
  // HA1 takes the stored secret as the password; the response is computed by the digest helpers,
  // and its first 32 characters are returned.
  char ha1[kDigestHexSize];
  DigestCalcHA1(auth.algorithm.c_str(), auth.username.c_str(), auth.realm.c_str(), secret.c_str(),
                auth.nonce.c_str(), auth.cnonce.c_str(), ha1);
  // auth-int covers the body; REGISTER bodies are empty, so the entity hash
  // is taken as 32 zero characters.
  char entity[kDigestHexSize];
  std::memset(entity, '0', 32);
  entity[32] = '\0';
  char response[kDigestHexSize];
  DigestCalcResponse(ha1, auth.nonce.c_str(), auth.nonce_count.c_str(), auth.cnonce.c_str(),
                     auth.qop.empty() ? nullptr : auth.qop.c_str(), method.c_str(), auth.uri.c_str(), entity,
                     response);
  return std::string(response, 32);
}

bool sip_response_matches(const std::string& client_response, const std::string& expected) {
  // The client value needs at least 32 characters, and its first 32 must equal expected;
  // characters after them are not compared.
  if (client_response.size() < 32 || expected.size() != 32) return false;
  return client_response.compare(0, 32, expected) == 0;
}

std::string sip_make_nonce() { return random_text(16); }

std::string sip_random_token(size_t length) { return random_text(length); }

// Accepts text of 1 to 128 characters, each alphanumeric or one of the listed marks. c == 0 is
// tested because strchr also finds the terminating NUL, so a NUL byte would otherwise pass.
bool sip_is_safe_token(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  for (unsigned char c : text) {
    if (std::isalnum(c)) continue;
    if (!std::strchr("-_.!~*'/+$&=?%", c) || c == 0) return false;
  }
  return true;
}

// Allows 1 to 128 letters, digits, '.', '-', ':' and brackets, so host names, IPv4 and bracketed
// IPv6 all pass.
bool sip_is_safe_host(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
  return true;
}

bool sip_is_safe_port(const std::string& text) {
  // Digits only and at most five of them; an empty text passes.
  if (text.size() > 5) return false;
  for (unsigned char c : text)
    if (!std::isdigit(c)) return false;
  return true;
}

// Gives local time as yyyy-mm-ddThh:mm:ss.mmm, with the milliseconds taken from gettimeofday's
// microseconds.
std::string sip_local_date_text() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  const time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
  return text;
}

// Returns how many bytes to take from the front. Leading CR or LF bytes come back alone as a count
// to skip, and 0 means more data is needed. kSipFrameBad means the buffer cannot be framed within
// max_head and max_body.
size_t sip_frame_length(const std::string& buffer, size_t max_head, size_t max_body) {
  size_t blank = 0;
  while (blank < buffer.size() && (buffer[blank] == '\r' || buffer[blank] == '\n')) ++blank;
  if (blank > 0) return blank;
  const size_t end = buffer.find("\r\n\r\n");
  // While the blank line has not arrived, a buffer already longer than max_head is rejected rather
  // than waited on.
  if (end == std::string::npos) return buffer.size() > max_head ? kSipFrameBad : 0;
  if (end + 4 > max_head) return kSipFrameBad;
  // Content-Length, or its compact form "l", at the start of a head line.
  size_t body = 0;
  bool seen = false;
  // Scanning starts after the start line and ends with the last head line, whose CRLF opens the
  // terminator at end.
  for (size_t line = buffer.find("\r\n") + 2; line < end + 2;) {
    const size_t line_end = buffer.find("\r\n", line);
    const size_t colon = buffer.find(':', line);
    if (colon != std::string::npos && colon < line_end) {
      std::string name = buffer.substr(line, colon - line);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length" || name == "l") {
        size_t at = colon + 1;
        while (at < line_end && (buffer[at] == ' ' || buffer[at] == '\t')) ++at;
        size_t value = 0, digits = 0;
        for (; at < line_end && buffer[at] >= '0' && buffer[at] <= '9'; ++at, ++digits) {
          value = value * 10 + static_cast<size_t>(buffer[at] - '0');
          // The limit is checked after every digit, so an overlong value is rejected before it can
          // overflow.
          if (value > max_body) return kSipFrameBad;
        }
        while (at < line_end && (buffer[at] == ' ' || buffer[at] == '\t')) ++at;
        // A value with no digits or with trailing text is bad, and so is a second Content-Length
        // that differs from the first.
        if (digits == 0 || at != line_end || (seen && value != body)) return kSipFrameBad;
        body = value;
        seen = true;
      }
    }
    line = line_end + 2;
  }
  // For example, a terminator found at 100 with Content-Length 20 needs 124 bytes: with fewer, 0
  // is returned, and otherwise 124. Without Content-Length the body counts as empty.
  if (buffer.size() < end + 4 + body) return 0;
  return end + 4 + body;
}
