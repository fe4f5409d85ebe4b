// The SIP message layer: Digest checks of REGISTER (RFC 2617 vectors), the
// nonce, answers and requests built through the parser library, and the
// id/host checks applied to peer texts before they reach our URIs.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "sip/sip_message.h"

namespace {

// Fills a sip_authorization with the Digest example from RFC 2617 (user, realm, nonce, uri, qop
// "auth", nc and cnonce), so each test can copy it and change one field.
sip_authorization rfc2617_auth() {
  sip_authorization auth;
  auth.username = "Mufasa";
  auth.realm = "testrealm@host.com";
  auth.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  auth.uri = "/dir/index.html";
  auth.qop = "auth";
  auth.nonce_count = "00000001";
  auth.cnonce = "0a4f113b";
  return auth;
}

TEST(SipDigest, Rfc2617Vector) {
  // With qop set, the response must follow the standard Digest rule
  // MD5(HA1:nonce:nc:cnonce:qop:HA2), where HA1 = MD5(user:realm:password) and HA2 =
  // MD5(method:uri), so an exact match shows that every field is used in the right order.
  EXPECT_EQ(sip_expected_response(rfc2617_auth(), "GET", "Circle Of Life"), "6629fae49393a05397450978507c4ef1");
}

TEST(SipDigest, WithoutQopAndWrongSecret) {
  sip_authorization auth = rfc2617_auth();
  // Clearing qop takes the path without nc and cnonce. The checks then show the result is still 32
  // characters long and that it changes with both the password and the method.
  auth.qop.clear();
  const std::string plain = sip_expected_response(auth, "REGISTER", "12345678");
  EXPECT_EQ(plain.size(), 32u);
  EXPECT_NE(plain, sip_expected_response(auth, "REGISTER", "12345679"));
  EXPECT_NE(plain, sip_expected_response(auth, "INVITE", "12345678"));
}

// sip_response_matches is case-sensitive and compares only the first 32 characters of the client
// text: an uppercase copy of the same digits fails, a 31-character prefix fails, and an empty
// string fails.
TEST(SipDigest, ResponseComparison) {
  const std::string expected = "6629fae49393a05397450978507c4ef1";
  struct row {
    std::string client;
    bool match;
  } rows[] = {
      {expected, true},
      {expected + "trailing", true},  // only the first 32 characters count
      {"6629FAE49393A05397450978507C4EF1", false},
      {expected.substr(0, 31), false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(sip_response_matches(r.client, expected), r.match) << r.client;
}

// Twenty draws must give twenty different nonces, each 16 characters of 0-9 or a-z. The set
// catches any repeat, because its size drops below 20.
TEST(SipDigest, NonceIsFreshLowerAlphanumeric) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string nonce = sip_make_nonce();
    ASSERT_EQ(nonce.size(), 16u);
    for (char c : nonce) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << nonce;
    seen.insert(nonce);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// A REGISTER as a camera would send it, with Expires 0 and an all-zero Digest response. The parser
// only reads the fields and does not check the response.
const char kRegister[] =
    "REGISTER sip:34020000002000000001@192.168.1.10:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.64:5061;rport;branch=z9hG4bK1\r\n"
    "From: <sip:34020000001320000001@3402000000>;tag=abc\r\n"
    "To: <sip:34020000001320000001@3402000000>\r\n"
    "Call-ID: 42@192.168.1.64\r\n"
    "CSeq: 1 REGISTER\r\n"
    "Contact: <sip:34020000001320000001@192.168.1.64:5061>\r\n"
    "Authorization: Digest username=\"34020000001320000001\", realm=\"3402000000\", "
    "nonce=\"0123456789abcdef\", uri=\"sip:34020000002000000001@3402000000\", "
    "response=\"00000000000000000000000000000000\", algorithm=MD5\r\n"
    "Max-Forwards: 70\r\n"
    "Expires: 0\r\n"
    "Content-Length: 0\r\n\r\n";

TEST(SipMessage, ReadsRegisterFields) {
  // sizeof minus one leaves out the array's closing NUL, so the parser sees exactly the message
  // bytes.
  sip_message_ptr message = sip_parse_message(kRegister, sizeof(kRegister) - 1);
  ASSERT_TRUE(message);
  EXPECT_EQ(sip_method(message.get()), "REGISTER");
  EXPECT_EQ(sip_uri_host(message->req_uri), "192.168.1.10");
  std::string host, port;
  // Host and port are returned through the reference arguments. The port is the one from the Via
  // sent-by (5061), because rport carries no value here.
  ASSERT_TRUE(sip_first_via(message.get(), host, port));
  EXPECT_EQ(host, "192.168.1.64");
  EXPECT_EQ(port, "5061");
  EXPECT_EQ(sip_via_branch(message.get()), "z9hG4bK1");
  EXPECT_EQ(sip_from_user(message.get()), "34020000001320000001");
  // Generic header lookup takes the name in lowercase.
  EXPECT_EQ(sip_header(message.get(), "expires"), "0");
  EXPECT_NE(sip_first_contact(message.get()).find("192.168.1.64:5061"), std::string::npos);
  sip_authorization auth;
  ASSERT_TRUE(sip_get_authorization(message.get(), auth));
  EXPECT_EQ(auth.username, "34020000001320000001");
  EXPECT_EQ(auth.realm, "3402000000");
  EXPECT_EQ(auth.nonce, "0123456789abcdef");
  EXPECT_EQ(auth.uri, "sip:34020000002000000001@3402000000");
  EXPECT_EQ(auth.algorithm, "MD5");
  // The Authorization line has no qop, so qop stays empty. That tells the caller to use the Digest
  // form without nc and cnonce.
  EXPECT_TRUE(auth.qop.empty());
}

TEST(SipMessage, RefusesBrokenInput) {
  // Each of these inputs must give a null pointer. That includes a well-formed request line with
  // none of the mandatory headers after it.
  const char* inputs[] = {
      "",
      "hello",
      "REGISTER sip:a@b SIP/2.0\r\n\r\n",  // no Via, From, To, Call-ID, CSeq
      "\r\n\r\n",
  };
  for (const char* text : inputs) EXPECT_FALSE(sip_parse_message(text, std::strlen(text))) << text;
}

TEST(SipMessage, AnswerCopiesTransactionHeadersAndAddsTag) {
  sip_message_ptr request = sip_parse_message(kRegister, sizeof(kRegister) - 1);
  ASSERT_TRUE(request);
  // Status 401 with the to-tag "totag1". The checks below confirm that Via (with its branch),
  // Call-ID and CSeq are copied from the request, and that the tag is added to To.
  sip_message_ptr answer = sip_build_answer(request.get(), 401, "totag1");
  ASSERT_TRUE(answer);
  const std::string text = sip_message_text(answer.get());
  // rfind with start position 0 only matches at the beginning, so this checks the status line is
  // the first line.
  EXPECT_EQ(text.rfind("SIP/2.0 401 Unauthorized\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("branch=z9hG4bK1"), std::string::npos);
  EXPECT_NE(text.find("tag=totag1"), std::string::npos);
  EXPECT_NE(text.find("Call-ID: 42@192.168.1.64"), std::string::npos);
  EXPECT_NE(text.find("CSeq: 1 REGISTER"), std::string::npos);
  // And what we write reads back.
  sip_message_ptr again = sip_parse_message(text.data(), text.size());
  ASSERT_TRUE(again);
  EXPECT_EQ(sip_to_tag(again.get()), "totag1");
}

TEST(SipMessage, RequestRoundTrip) {
  sip_request_fields fields;
  fields.method = "INVITE";
  fields.request_uri = "sip:34020000001320000011@192.168.1.64:5061";
  fields.via_host = "192.168.1.10";
  fields.via_port = 5060;
  fields.branch = "z9hG4bKabc";
  fields.from = "<sip:34020000002000000001@192.168.1.10:5060>;tag=f1";
  fields.to = "<sip:34020000001320000011@192.168.1.64:5061>";
  fields.call_id = "c1";
  fields.cseq = 20;
  fields.subject = "34020000001320000001.34020000001320000011";
  fields.route = "<sip:192.168.1.64:5061;lr>";
  fields.content_type = "APPLICATION/SDP";
  fields.body = "v=0\r\n";
  // The request is built from fields, turned into text, and parsed again. Each EXPECT then
  // compares a field after this full round trip.
  sip_message_ptr request = sip_build_request(fields);
  ASSERT_TRUE(request);
  const std::string text = sip_message_text(request.get());
  sip_message_ptr parsed = sip_parse_message(text.data(), text.size());
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(sip_method(parsed.get()), "INVITE");
  EXPECT_EQ(sip_header(parsed.get(), "subject"), fields.subject);
  EXPECT_EQ(sip_via_branch(parsed.get()), "z9hG4bKabc");
  std::string body;
  ASSERT_TRUE(sip_first_body(parsed.get(), body));
  EXPECT_EQ(body, "v=0\r\n");
  // Content-Length is stored in its own content_length slot and not among the generic headers, so
  // sip_header returns empty. The value "5" is the byte length of "v=0\r\n".
  EXPECT_EQ(sip_header(parsed.get(), "content-length"), "");  // a known header, not a generic one
  ASSERT_TRUE(parsed->content_length && parsed->content_length->value) << text;
  EXPECT_STREQ(parsed->content_length->value, "5");

  // A request URI the library cannot parse makes sip_build_request return null instead of building
  // a message.
  fields.request_uri = "not a uri";
  EXPECT_FALSE(sip_build_request(fields));
}

// A token and a host accept different characters. "cam/1" passes as a token but not as a host, and
// "[::1]" passes only as a host. Text with spaces, CRLF, @, >, ; or no characters at all fails
// both checks, and so does a 129-character string.
TEST(SipMessage, PeerTextChecks) {
  struct row {
    std::string text;
    bool token, host;
  } rows[] = {
      {"34020000001320000001", true, true},
      {"cam/1", true, false},  // the stream layer refuses it later, with its own log line
      {"192.168.1.64", true, true},
      {"[::1]", false, true},
      {"a b", false, false},
      {"a\r\nVia: x", false, false},
      {"a@b", false, false},
      {"a>b", false, false},
      {"a;tag=1", false, false},
      {"", false, false},
      {std::string(129, '1'), false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(sip_is_safe_token(r.text), r.token) << r.text;
    EXPECT_EQ(sip_is_safe_host(r.text), r.host) << r.text;
  }
  // An empty port is accepted. Trailing non-digits or six digits are refused.
  EXPECT_TRUE(sip_is_safe_port(""));
  EXPECT_TRUE(sip_is_safe_port("5060"));
  EXPECT_FALSE(sip_is_safe_port("50600x"));
  EXPECT_FALSE(sip_is_safe_port("123456"));
}

// 23 characters with '-' at 4, 'T' at 10 and '.' at 19 fits a shape like 2024-01-02T03:04:05.678.
TEST(SipMessage, DateText) {
  const std::string date = sip_local_date_text();
  ASSERT_EQ(date.size(), 23u) << date;
  EXPECT_EQ(date[4], '-');
  EXPECT_EQ(date[10], 'T');
  EXPECT_EQ(date[19], '.');
}

}  // namespace

namespace {

// sip_frame_length returns the byte length of the first complete message in a stream buffer. It
// returns 0 when more bytes are needed, and kSipFrameBad when the buffer can never be framed.
// Example: head plus "Content-Length: 3\r\n" (19) plus "\r\n" (2) plus 3 body bytes gives
// head.size() + 24, and the following "MESSAGE" is left for the next call.
TEST(SipFraming, ContentLengthFramesStreamMessages) {
  const std::string head = "MESSAGE sip:a@b SIP/2.0\r\nVia: SIP/2.0/TCP h:1;branch=z9hG4bK1\r\n";
  const struct {
    std::string buffer;
    size_t expected;
  } cases[] = {
      {"\r\n\r\n", 4},                                                       // keep-alive
      {head + "Content-Length: 3\r\n\r\nabcMESSAGE", head.size() + 24},      // the next one waits
      {head + "Content-Length: 3\r\n\r\nab", 0},                             // body not complete
      {head + "l: 2\r\n\r\nxy", head.size() + 10},                           // compact form
      {head + "content-length:   0 \r\n\r\n", head.size() + 24},             // case and blanks
      {head + "\r\n", head.size() + 2},                                      // none: no body
      {head + "Content-Length: 1", 0},                                       // head not complete
      {head + "Content-Length: +3\r\n\r\nabc", kSipFrameBad},
      {head + "Content-Length: 3x\r\n\r\nabc", kSipFrameBad},
      {head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", kSipFrameBad},
      {head + "Content-Length: 99999999999999999999\r\n\r\n", kSipFrameBad},
      {head + "Content-Length: 70000\r\n\r\n", kSipFrameBad},              // over the body limit
      {std::string(20000, 'a'), kSipFrameBad},                               // head never ends
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffer.substr(0, 80));
    // 16384 limits the head and 65536 the body. That is why 20000 bytes with no blank line, or a
    // declared length of 70000, are refused rather than waited on.
    EXPECT_EQ(sip_frame_length(c.buffer, 16384, 65536), c.expected);
  }
}

}  // namespace

namespace {

// There is no qop, so the response uses the Digest form without nc and cnonce. The same vector is
// then passed through sip_response_matches, as the server does when a REGISTER arrives.
TEST(SipDigest, Gb28181RegisterVector) {
  // A camera's REGISTER answer: user 34020000001320000001, realm
  // 3402000000, password 12345678, nonce 9bd8f2a3c1e04d57.
  sip_authorization auth;
  auth.username = "34020000001320000001";
  auth.realm = "3402000000";
  auth.nonce = "9bd8f2a3c1e04d57";
  auth.uri = "sip:34020000002000000001@3402000000";
  const std::string expected = sip_expected_response(auth, "REGISTER", "12345678");
  EXPECT_EQ(expected, "9de7986764bb578f78ab6aac6ea8e33c");
  EXPECT_TRUE(sip_response_matches("9de7986764bb578f78ab6aac6ea8e33c", expected));
}

}  // namespace
