#include "rtc/dtls_transport.h"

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

void DtlsTransport::write_out(const uint8_t* bytes, size_t length) {
  if (on_write_) on_write_(bytes, length);
}

void DtlsTransport::on_handshake_done(const std::string& profile, const std::string& client_material,
                                      const std::string& server_material) {
  if (!on_done_) return;
  if (acting_as_server_)
    on_done_(profile, server_material, client_material);
  else
    on_done_(profile, client_material, server_material);
}

void DtlsTransport::on_handshake_failed(const std::string& error_text) {
  if (on_failure_) on_failure_(error_text);
}
