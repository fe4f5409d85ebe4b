/*
 * Pulls the SHA-256 fingerprint out of a peer's SDP and connects a DTLS socket context to the
 * owner's callbacks. The constructor creates the context's connection and registers this object as
 * its receiver, and the destructor unregisters it. Datagrams enter through handle_packet. Output
 * and handshake results come back through the overridden receiver methods and go to whichever
 * callbacks are set. A callback that is not set is skipped.
 */
#include "rtc/dtls_transport.h"

#include <cctype>

std::string sdp_sha256_fingerprint(const std::string& sdp) {
  static const std::string key = "a=fingerprint:";
  // Every occurrence of the key is tried in turn. One that does not start a line (position 0 or
  // right after '\n') is skipped, so a later line can still match.
  for (size_t at = sdp.find(key); at != std::string::npos; at = sdp.find(key, at + 1)) {
    if (at != 0 && sdp[at - 1] != '\n') continue;
    size_t end = sdp.find_first_of("\r\n", at);
    if (end == std::string::npos) end = sdp.size();
    const std::string value = sdp.substr(at + key.size(), end - at - key.size());
    const size_t blank = value.find(' ');
    if (blank == std::string::npos) continue;
    std::string hash = value.substr(0, blank);
    // The hash name is compared case-insensitively, so "SHA-256" is accepted as well.
    for (char& c : hash) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (hash != "sha-256") continue;
    std::string digest = value.substr(blank + 1);
    while (!digest.empty() && (digest.back() == ' ' || digest.back() == '\t')) digest.pop_back();
    // 32 bytes as two hex digits each, colon-separated.
    if (digest.size() != 95) continue;
    // Positions 2, 5, 8 and so on must be colons, and all others hex digits. That makes 32 pairs
    // plus 31 colons, 95 characters.
    bool well_formed = true;
    for (size_t i = 0; i < digest.size() && well_formed; ++i)
      well_formed = (i % 3 == 2) ? digest[i] == ':' : std::isxdigit(static_cast<unsigned char>(digest[i])) != 0;
    // The first well-formed line wins. A malformed or non-SHA-256 line falls through to later
    // ones, and if none matches the result is empty.
    if (well_formed) return digest;
  }
  return {};
}

DtlsTransport::DtlsTransport() : context_(std::make_shared<dtls::DtlsSocketContext>()) {
  context_->create_connection();
  context_->set_receiver(this);
}

DtlsTransport::~DtlsTransport() {
  // The context may outlive us through another shared owner; it must not call back.
  if (context_) context_->set_receiver(nullptr);
}

bool DtlsTransport::handle_packet(const uint8_t* bytes, size_t length) {
  dtls::DtlsConnection* conn = connection();
  return conn ? conn->handle_packet(bytes, length) : false;
}

std::string DtlsTransport::get_fingerprint() const { return context_ ? context_->get_fingerprint() : std::string(); }

bool DtlsTransport::expect_peer_sdp(const std::string& sdp) {
  const std::string fingerprint = sdp_sha256_fingerprint(sdp);
  dtls::DtlsConnection* conn = connection();
  // Both a fingerprint and an existing connection are needed before anything is pinned.
  if (fingerprint.empty() || conn == nullptr) return false;
  return conn->set_expected_fingerprint(fingerprint);
}

void DtlsTransport::write_out(const uint8_t* bytes, size_t length) {
  if (on_write_) on_write_(bytes, length);
}

void DtlsTransport::on_handshake_done(const std::string& profile, const std::string& client_material,
                                      const std::string& server_material) {
  if (!on_done_) return;
  // The callback takes local material first. As server, the server material is what protects our
  // own output, so the order is swapped.
  if (acting_as_server_)
    on_done_(profile, server_material, client_material);
  else
    on_done_(profile, client_material, server_material);
}

void DtlsTransport::on_handshake_failed(const std::string& error_text) {
  if (on_failure_) on_failure_(error_text);
}
