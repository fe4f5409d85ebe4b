/*
 * Turns bytes from the IM listeners into messages for the IM manager's pools. Each TCP connection
 * gets an IMHandler, registered in a locked map under a counter id, and each complete message from
 * its stream is posted with that id. Each datagram is parsed alone by a fresh reader, and its
 * messages carry the sender's address. Sends and task marks find connections by id under the same
 * lock, so a closed connection answers 2017.
 */
#include "conference/im_server.h"

#include <new>

#include "conference/im_manager.h"
#include "foundation/config.h"
#include "foundation/ring_buffer.h"
#include "net/ip_black_list.h"
#include "rtmp/media_buffer.h"
#include "rtmp/rtmp_session.h"

namespace {

// Takes every complete message the reader holds; after a drop the queue may
// start with a complete message, so the reader is asked again.
template <typename Post>
void drain_messages(IMCSSParse& parser, Post post) {
  for (;;) {
    size_t dropped = 0;
    IMCSSPacket* message = parser.pop_message(&dropped);
    if (message == nullptr) {
      if (dropped != 0) continue;
      return;
    }
    // Type-4 messages are released here and never reach a pool.
    if (message->type() == IMManager::kDiscard) {
      release_im_message(message);
      continue;
    }
    post(message);
  }
}

}  // namespace

// ---------------------------------------------------------------- IMHandler

IMHandler::IMHandler(int fd, IMTcpServer* server, uint64_t id)
    : CTcpHandler(fd, false, server), connection(id), owner_(server) {}

IMHandler::~IMHandler() { parser.shutdown(); }

int IMHandler::handleData() {
  if (parser.input(input) != 0) return 1005;
  drain_messages(parser, [this](IMCSSPacket* message) {
    // A whole frame: the client speaks the protocol (no longer subject to
    // the admission deadline).
    admit();
    IMManager::instance().post_tcp_message(connection, message);
  });
  return 0;
}

void IMHandler::on_close() {
  // The manager reads this handler's mark fields to drop its file task or relay entry, so this
  // runs before the reader shuts down and the handler is deleted.
  IMManager::instance().connection_closed(*this);
  parser.shutdown();
  release_buffers();
}

// ---------------------------------------------------------------- IMTcpServer

IMTcpServer::IMTcpServer() {
  name = "im-tcp-server";
  map_lock_.Init();
}

IMTcpServer::~IMTcpServer() { stop(); }

std::wstring IMTcpServer::start_server(const std::string& ip, uint16_t listen_port, int threads) {
  // A connection that has not sent one whole frame by then is a stranger's
  // held descriptor ("sock/conntimeout").
  admission_limit_ms = rtmp_admission_limit_ms();
  return CAppTcpServer::start_server(ip, listen_port, threads);
}

int IMTcpServer::on_accept(Brennick::tcp_event* event) {
  if (low_memory()) return 1005;
  // fetch_add returns the old value, so the first connection gets 1 and each later one the next
  // value.
  auto* handler = new (std::nothrow) IMHandler(event->fd, this, next_connection_.fetch_add(1));
  if (handler == nullptr) return 1005;
  {
    CAutoLock guard(map_lock_);
    // From here on, sends and marks by this id reach the handler.
    connections_[handler->connection] = handler;
  }
  event->handler = handler;
  return 0;
}

int IMTcpServer::on_close(Brennick::tcp_event* event) {
  auto* handler = static_cast<IMHandler*>(event->handler);
  if (handler == nullptr) return 0;
  {
    CAutoLock guard(map_lock_);
    // Erasing under the lock that send_to_connection holds across send_string means no send is
    // still using this handler when it is deleted below.
    connections_.erase(handler->connection);
  }
  handler->on_close();
  delete handler;
  event->handler = nullptr;
  return 0;
}

int IMTcpServer::send_to_connection(uint64_t connection, const std::string& bytes) {
  CAutoLock guard(map_lock_);
  auto it = connections_.find(connection);
  if (it == connections_.end()) return 2017;
  // The send runs with the map lock held, so the handler cannot be erased and deleted meanwhile.
  return it->second->send_string(bytes);
}

int IMTcpServer::mark_file_task(uint64_t connection, uint32_t id, uint16_t task) {
  CAutoLock guard(map_lock_);
  auto it = connections_.find(connection);
  if (it == connections_.end()) return 2017;
  // A connection holds one mark; a later file or media mark replaces the earlier one.
  it->second->mark = IMHandler::kFileTask;
  it->second->mark_id = id;
  it->second->mark_task = task;
  return 0;
}

int IMTcpServer::mark_media_task(uint64_t connection, uint32_t id, const std::string& token) {
  CAutoLock guard(map_lock_);
  auto it = connections_.find(connection);
  if (it == connections_.end()) return 2017;
  it->second->mark = IMHandler::kMediaTask;
  it->second->mark_id = id;
  it->second->mark_token = token;
  return 0;
}

size_t IMTcpServer::connection_count() {
  CAutoLock guard(map_lock_);
  return connections_.size();
}

// ---------------------------------------------------------------- IMUdpServer

IMUdpServer::IMUdpServer() : Brennick::CAppUdpServer(true) { name = "im-udp-server"; }

IMUdpServer::~IMUdpServer() { stop(); }

int IMUdpServer::read_datagram(const uint8_t* data, size_t length, const sockaddr_storage& sender,
                               void (*post)(IMCSSPacket* message, void* user), void* user) {
  ring_buffer ring;
  if (ring.write(data, static_cast<int32_t>(length)) != 0) return 1005;
  IMCSSParse parser;
  const int result = parser.input(ring);
  if (result != 0) return result;
  // Bytes left over are a frame the datagram does not hold whole.
  if (!ring.empty()) return 110;
  drain_messages(parser, [&](IMCSSPacket* message) {
    // The sender's address rides with the message so a reply goes back to it.
    message->peer = sender;
    post(message, user);
  });
  return 0;
}

int IMUdpServer::on_recv(Brennick::udp_event* event) {
  // Black-listed senders are not read at all.
  if (black_list_.listed(event->peer)) {
    dropped_.fetch_add(1);
    return 0;
  }
  const int result = read_datagram(
      event->data, event->length, event->peer,
      [](IMCSSPacket* message, void*) { IMManager::instance().post_udp_message(message); }, nullptr);
  if (result == 0) return 0;
  dropped_.fetch_add(1);
  // Every failure of read_datagram is counted and reported as 1005, including a 110 truncation.
  return 1005;
}
