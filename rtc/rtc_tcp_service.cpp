/*
 * Keeps one process-wide RTP-over-TCP listener behind service_lock, together with the port it
 * listens on. Start builds the server, sets bind_by_username as its binder and publishes it only
 * after start_server succeeds. Stop takes the server out under the lock and stops it outside the
 * lock, so a stop that waits for workers does not block rtc_tcp_server_port.
 */
#include "rtc/rtc_tcp_service.h"

#include <memory>
#include <mutex>

#include "http/http_manager.h"
#include "rtc/rtc_transport.h"
#include "rtc/stun_message.h"
#include "rtmp/rtmp_session.h"
#include "rtp/rtp_tcp_server.h"

namespace {

std::mutex service_lock;
std::unique_ptr<RTPTcpServer> server;
uint16_t server_port = 0;

// A message that fails to parse or has no USERNAME binds nothing. Otherwise the HTTP manager runs
// the lambda for the transport registered under that name. The lambda points the handler at that
// transport and gives the transport this connection's link.
void bind_by_username(const uint8_t* bytes, size_t length, RTPHandler& handler) {
  std::unique_ptr<stun_message, stun_message_deleter> message(stun_parse(bytes, length));
  if (!message || message->username.empty()) return;
  HTTPManager::instance().bind_tcp_handler(message->username, [&handler](RtcTransport* transport) {
    handler.bind_transport(transport);
    transport->attach_tcp_link(handler.link());
  });
}

}  // namespace

std::wstring start_rtc_tcp_server(const std::string& ip, uint16_t port, int threads) {
  std::lock_guard<std::mutex> guard(service_lock);
  // A second start while one is running reports success and leaves the running listener and its
  // port as they are.
  if (server) return std::wstring();
  auto made = std::make_unique<RTPTcpServer>();
  made->set_binder(&bind_by_username);
  // A connection not bound by a STUN request by then is a stranger's held
  // descriptor ("sock/conntimeout").
  made->admission_limit_ms = rtmp_admission_limit_ms();
  std::wstring error = made->start_server(ip, port, threads);
  if (!error.empty()) return error;
  server_port = port;
  server = std::move(made);
  return std::wstring();
}

void stop_rtc_tcp_server() {
  std::unique_ptr<RTPTcpServer> stopping;
  {
    std::lock_guard<std::mutex> guard(service_lock);
    stopping.swap(server);
    server_port = 0;
  }
  if (stopping) stopping->stop();
}

uint16_t rtc_tcp_server_port() {
  std::lock_guard<std::mutex> guard(service_lock);
  return server_port;
}
