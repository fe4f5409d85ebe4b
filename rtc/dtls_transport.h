// DTLS-SRTP endpoint of one peer connection. The owner does all socket I/O:
// it passes received DTLS datagrams to connection()->handle_packet, transmits
// what the write callback hands it, and installs SRTP keys from the done
// callback. The server always takes the DTLS server role.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtc/dtls_socket.h"

// The "a=fingerprint:sha-256" value of a peer's SDP (session or first media
// level), empty when it names none. Other hash functions are not taken.
std::string sdp_sha256_fingerprint(const std::string& sdp);

class DtlsTransport : public dtls::DtlsReceiver {
 public:
  using write_callback = std::function<void(const uint8_t* bytes, size_t length)>;
  using failure_callback = std::function<void(const std::string& error_text)>;
  // local material protects what we send, remote material unprotects what we receive.
  using done_callback = std::function<void(const std::string& profile, const std::string& local_material,
                                           const std::string& remote_material)>;

  DtlsTransport();
  ~DtlsTransport() override;

  // Set before the first datagram can arrive; they are not locked.
  void set_write_callback(write_callback callback) { on_write_ = std::move(callback); }
  void set_failure_callback(failure_callback callback) { on_failure_ = std::move(callback); }
  void set_done_callback(done_callback callback) { on_done_ = std::move(callback); }

  dtls::DtlsConnection* connection() const { return context_ ? context_->connection() : nullptr; }
  // Shortcut for the owner's receive path.
  bool handle_packet(const uint8_t* bytes, size_t length);
  std::string get_fingerprint() const;
  // Binds the handshake to the certificate the peer's SDP names. False when
  // the SDP names no SHA-256 fingerprint, or when the handshake already
  // completed with another certificate.
  bool expect_peer_sdp(const std::string& sdp);

  void write_out(const uint8_t* bytes, size_t length) override;
  void on_handshake_done(const std::string& profile, const std::string& client_material,
                         const std::string& server_material) override;
  void on_handshake_failed(const std::string& error_text) override;

 private:
  bool acting_as_server_ = true;
  std::shared_ptr<dtls::DtlsSocketContext> context_;
  write_callback on_write_;
  failure_callback on_failure_;
  done_callback on_done_;
};
