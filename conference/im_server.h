// The IM listeners. IMTcpServer gives every accepted connection an IMHandler
// whose frame reader cuts the stream into messages; IMUdpServer reads every
// datagram on its own. Neither handles a message on an I/O thread: each
// complete message becomes a task of the IM manager's pools.
//
// Connections are known by a counter, never by their descriptor: a reply or
// a file task that outlives its connection finds nothing rather than a later
// connection that reused the descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "conference/im_frame.h"
#include "foundation/jmutex.h"
#include "net/epoll_server.h"
#include "net/ip_black_list.h"
#include "net/tcp_handler.h"
#include "net/udp_server.h"

class IMTcpServer;

class IMHandler : public CTcpHandler {
 public:
  enum Mark : uint32_t { kNoTask = 0, kFileTask = 1, kMediaTask = 2 };

  IMHandler(int fd, IMTcpServer* server, uint64_t connection);
  ~IMHandler() override;

  // Cuts received bytes into messages and posts them: 0, or 1005 when the
  // reader refuses the stream (the connection then closes).
  int handleData() override;
  void on_close();

  const uint64_t connection;
  IMCSSParse parser;
  uint32_t mark = kNoTask;
  uint32_t mark_id = 0;
  uint16_t mark_task = 0;
  std::string mark_token;

 private:
  IMTcpServer* owner_;
};

class IMTcpServer : public Brennick::CAppTcpServer {
 public:
  IMTcpServer();
  ~IMTcpServer() override;

  int on_accept(Brennick::tcp_event* event) override;
  int on_close(Brennick::tcp_event* event) override;
  std::wstring start_server(const std::string& ip, uint16_t port, int threads) override;

  // Queues bytes on a live connection: the send result, or 2017 when the
  // connection is gone.
  int send_to_connection(uint64_t connection, const std::string& bytes);
  int mark_file_task(uint64_t connection, uint32_t id, uint16_t task);
  int mark_media_task(uint64_t connection, uint32_t id, const std::string& token);
  size_t connection_count();

 private:
  JMutex map_lock_;
  std::unordered_map<uint64_t, IMHandler*> connections_;
  std::atomic<uint64_t> next_connection_{1};
};

class IMUdpServer : public Brennick::CAppUdpServer {
 public:
  IMUdpServer();
  ~IMUdpServer() override;

  // Reads the datagram's frames on their own: a datagram never mixes with
  // another sender's bytes, and one that ends inside a frame (cut short on
  // the way or by the receive buffer) is dropped whole. 0, or 1005 for a
  // datagram that breaks the format.
  int on_recv(Brennick::udp_event* event) override;

  // Reads one datagram's bytes (tests feed it directly). Complete messages go
  // to post; 0, 110 for a broken or truncated datagram, 1005 without memory.
  static int read_datagram(const uint8_t* data, size_t length, const sockaddr_storage& sender,
                           void (*post)(IMCSSPacket* message, void* user), void* user);

  uint64_t dropped_datagrams() const { return dropped_.load(); }

 private:
  std::atomic<uint64_t> dropped_{0};
  Brennick::udp_peer_verdicts black_list_;
};
