// The HTTP and HTTPS listener.
#include "http/http_server.h"

#include <new>

#include "http/http_session.h"
#include "net/tls_context.h"
#include "rtmp/media_buffer.h"

CHttpServer::CHttpServer() { name = "http server"; }

CHttpServer::~CHttpServer() { stop(); }

int CHttpServer::on_accept(Brennick::tcp_event* event) {
  if (low_memory()) return 1005;
  HTTPSession* session = new (std::nothrow) HTTPSession(event->fd, this, https);
  if (session == nullptr) return 1005;
  event->handler = session;
  return 0;
}

int CHttpServer::on_close(Brennick::tcp_event* event) {
  if (event->handler == nullptr) return 0;
  auto* session = static_cast<HTTPSession*>(event->handler);
  session->on_close();
  delete session;
  event->handler = nullptr;
  return 0;
}

std::wstring CHttpServer::start_server(const std::string& ip, uint16_t listen_port, int threads) {
  if (https && !Brennick::ssl_has_server_context()) return L"https server no ssl config.";
  return CAppTcpServer::start_server(ip, listen_port, threads);
}
