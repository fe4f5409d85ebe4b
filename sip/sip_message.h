// The SIP message layer of the GB28181 service over libosip2's parser:
// parsing a datagram into a message, building answers and requests through
// the header setters, reading the fields the service acts on, and the
// Digest check of a REGISTER. Pure code: no sockets, no threads.
#pragma once

#include <osipparser2/osip_message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Runs the parser's one-time set-up (safe from any thread, any number of times).
void sip_parser_startup();

struct sip_message_deleter {
  void operator()(osip_message_t* message) const;
};
using sip_message_ptr = std::unique_ptr<osip_message_t, sip_message_deleter>;

// Null when the bytes are no SIP message, or a request lacks the headers a
// transaction needs (Via, From, To, Call-ID, CSeq).
sip_message_ptr sip_parse_message(const char* data, size_t length);
// The wire text; empty when the message cannot be written.
std::string sip_message_text(osip_message_t* message);

// An answer with the request's Via list, From, To (with `to_tag` added when
// the To has none and the code is above 100), Call-ID and CSeq.
sip_message_ptr sip_build_answer(const osip_message_t* request, int code, const std::string& to_tag);

struct sip_request_fields {
  std::string method;
  std::string transport = "UDP";  // of the Via
  std::string request_uri;  // "sip:..."
  std::string via_host;
  uint16_t via_port = 0;
  std::string branch;
  std::string from;  // header values, "<sip:...>;tag=..."
  std::string to;
  std::string call_id;
  uint32_t cseq = 1;
  std::string contact;  // empty: none
  std::string route;    // empty: none
  std::string subject;  // empty: none
  std::string content_type;
  std::string body;
};
// Null when a field does not parse.
sip_message_ptr sip_build_request(const sip_request_fields& fields);

// Readers; every text is empty when the field is absent.
std::string sip_method(const osip_message_t* message);
std::string sip_header(const osip_message_t* message, const char* name);
std::string sip_via_branch(const osip_message_t* message);
bool sip_first_via(const osip_message_t* message, std::string& host, std::string& port);
// The top Via asks for the source port (RFC 3581 "rport").
bool sip_via_has_rport(const osip_message_t* message);
// On an answer's top Via: "received" with the request's source address
// (when it differs from the sent-by host, or rport was asked), and the
// source port as the value of an "rport" the request carried.
void sip_stamp_received(osip_message_t* answer, const std::string& source_host, uint16_t source_port);
std::string sip_uri_host(const osip_uri_t* uri);
std::string sip_uri_port(const osip_uri_t* uri);
std::string sip_from_user(const osip_message_t* message);
std::string sip_to_tag(const osip_message_t* message);
std::string sip_call_id(const osip_message_t* message);
std::string sip_first_contact(const osip_message_t* message);
// The first body, bytes as sent.
bool sip_first_body(const osip_message_t* message, std::string& body);

// The Authorization parameters with their quotes removed.
struct sip_authorization {
  std::string username, realm, nonce, uri, response, algorithm, nonce_count, cnonce, qop;
};
// False when the request has no Authorization header.
bool sip_get_authorization(const osip_message_t* message, sip_authorization& out);

// RFC 2617 request digest the client should have sent, from its own
// parameters and our secret: 32 lower-case hex digits.
std::string sip_expected_response(const sip_authorization& auth, const std::string& method,
                                  const std::string& secret);
// The first 32 characters of the client's response equal the expected
// digest, case-sensitively; a shorter response never matches.
bool sip_response_matches(const std::string& client_response, const std::string& expected);

// 16 characters of [0-9a-z] drawn from a freshly seeded MT19937.
std::string sip_make_nonce();
// Random [0-9a-z] text for tags, branches and call ids.
std::string sip_random_token(size_t length);

// A peer-supplied id or host that may go into a URI, a header or an SDP
// line we build: printable ASCII without blanks or the characters that
// delimit URIs and header parameters; at most 128 characters.
bool sip_is_safe_token(const std::string& text);
// Host text of a URI we build: letters, digits, ".", "-", ":" and brackets.
bool sip_is_safe_host(const std::string& text);
// Port text: empty, or up to five digits.
bool sip_is_safe_port(const std::string& text);

// Framing of SIP over a stream (RFC 3261 18.3): the length of the first
// message in buffer (head, blank line and Content-Length bytes of body;
// leading CRLF keep-alives count as a message of their own), 0 when more
// bytes are needed, kSipFrameBad when the head or the body is larger than
// allowed or the Content-Length is not a plain number.
constexpr size_t kSipFrameBad = static_cast<size_t>(-1);
size_t sip_frame_length(const std::string& buffer, size_t max_head, size_t max_body);

// "%04d-%02d-%02dT%02d:%02d:%02d.%03d" of the local time.
std::string sip_local_date_text();
