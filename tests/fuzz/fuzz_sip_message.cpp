// A datagram as the SIP endpoint reads it: the message, every field the
// service takes from it, an answer built from it, and its MANSCDP body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/manscdp.h"
#include "sip/sip_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs over 65535 bytes, the 16-bit datagram limit, are skipped.
  if (size > 65535) return 0;
  sip_message_ptr message = sip_parse_message(reinterpret_cast<const char*>(data), size);
  // Input that does not parse ends the run; every call below assumes a message exists.
  if (!message) return 0;
  std::string host, port;
  sip_first_via(message.get(), host, port);
  (void)sip_is_safe_host(host);
  (void)sip_is_safe_port(port);
  (void)sip_method(message.get());
  (void)sip_header(message.get(), "expires");
  (void)sip_header(message.get(), "subject");
  (void)sip_via_branch(message.get());
  (void)sip_from_user(message.get());
  (void)sip_to_tag(message.get());
  (void)sip_call_id(message.get());
  (void)sip_first_contact(message.get());
  (void)sip_uri_host(message->req_uri);
  (void)sip_uri_port(message->req_uri);
  sip_authorization auth;
  // The digest is checked only when authorization fields were found; the expected response uses
  // the message's own method and the fixed password "secret".
  if (sip_get_authorization(message.get(), auth)) {
    const std::string expected = sip_expected_response(auth, sip_method(message.get()), "secret");
    (void)sip_response_matches(auth.response, expected);
    (void)sip_is_safe_token(auth.username);
  }
  if (MSG_IS_REQUEST(message.get())) {
    // Only requests get an answer built, and a null answer is tolerated.
    sip_message_ptr answer = sip_build_answer(message.get(), 200, "tag");
    if (answer) (void)sip_message_text(answer.get());
  }
  std::string body;
  // The MANSCDP body parser runs only when a body was extracted.
  if (sip_first_body(message.get(), body)) {
    manscdp_message parsed;
    manscdp_parse(body, parsed);
  }
  return 0;
}
